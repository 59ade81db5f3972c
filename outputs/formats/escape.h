// Escaping of texts for logfmt values and JSON strings. Both formats share
// one routine, so a byte is written the same way in either.
#pragma once

#include <cstddef>

namespace voreld {

// Length (2 to 4) of the well-formed UTF-8 sequence that starts at p, or 0
// when the bytes at p do not start one: a stray continuation byte, an
// overlong form, a surrogate, a code point above U+10FFFF, or a sequence
// cut short by end. Reads nothing at or past end; needs p < end.
unsigned utf8_sequence_length(const unsigned char *p, const unsigned char *end);

// Whether a logfmt value must be written in quotes: it is empty, or holds a
// space, '=', '"', a control byte, a byte that is not valid UTF-8, or a
// character that escape() writes as \uNNNN.
bool needs_quotes(const unsigned char *p, size_t n);

// Copies the n bytes at p to out as they are (out needs room for n) and
// says, as bits, what the text needs beyond that copy: kNeedsEscape when a
// byte of it is escaped in a JSON string or a quoted logfmt value, or may
// be (any byte from 0x80: the escaping judges its UTF-8); kNeedsQuotes when
// a space or '=' makes logfmt quote it. The writers' fast path: a text
// that needs no escape is done; escape() and logfmt_value() do the others.
inline constexpr unsigned kNeedsEscape = 1;
inline constexpr unsigned kNeedsQuotes = 2;
unsigned copy_plain(const unsigned char *p, size_t n, char *out);

// Upper bound of what escape() writes for n bytes of input. An escaped byte
// takes six characters ("\u00NN"); a UTF-8 sequence that starts before
// stop may run up to three bytes past it.
constexpr size_t escaped_bound(size_t n) {
    return 6 * n + 3;
}

// Writes the text [p, end) with \" \\ \n \r \t, with \u00NN (lower-case
// hex) for every other control byte, DEL and every byte that is not part of
// valid UTF-8, with \uNNNN for the C1 controls, U+2028, U+2029 and the
// bidirectional overrides and isolates, and with other valid UTF-8
// unchanged. Handles only the sequences
// that start before stop (p <= stop <= end), so long texts can be done in
// pieces; returns where it stopped, the start of the next sequence. out
// needs room for escaped_bound(stop - p) bytes; *out_end is set behind the
// last byte written.
const unsigned char *escape(const unsigned char *p, const unsigned char *stop,
                            const unsigned char *end, char *out, char **out_end);

// A whole logfmt value in one pass: the text bare when it needs no quotes,
// else in quotes and escaped. out needs room for escaped_bound(n) + 2
// bytes. Returns the end of what it wrote.
char *logfmt_value(const unsigned char *p, size_t n, char *out);

} // namespace voreld
