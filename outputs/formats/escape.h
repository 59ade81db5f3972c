// Escaping of texts for logfmt values and JSON strings. Both formats share
// one routine, so a byte is written the same way in either.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The longest text that put_plain_text() takes.
inline constexpr size_t kPlainTextMax = 48;

// The writers' fastest path, inlined into their loops: a text of 1 to
// kPlainTextMax bytes that needs no escape, loaded once into registers,
// looked at there and stored bare or in quotes (always in quotes unless
// kLogfmt; in logfmt where a space or '=' asks for them). Returns the end,
// or null, having written nothing that counts, when a byte needs more than
// a copy: then escape() or logfmt_value() writes it. Stores up to n + 2
// bytes from o.
template <bool kLogfmt>
[[gnu::always_inline]] inline char *put_plain_text(char *o, const unsigned char *p, size_t n) {
#if defined(__SSE2__)
    const auto escapes_in = [](__m128i x) {
        // The control bytes, DEL and every byte from 0x80 in one signed
        // compare: one more than each is below 0x21.
        const __m128i e = _mm_cmpgt_epi8(_mm_set1_epi8(0x21), _mm_add_epi8(x, _mm_set1_epi8(1)));
        return _mm_or_si128(e, _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')),
                                            _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))));
    };
    const auto quotes_in = [](__m128i x) {
        return _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8(' ')),
                            _mm_cmpeq_epi8(x, _mm_set1_epi8('=')));
    };
    // The opening quote goes first; a bare text's copy overwrites it.
    *o = '"';
    if (n >= 16) {
        // Three pieces of sixteen, the middle and the last overlapping
        // the others as n asks (a byte seen twice changes nothing).
        const size_t mid = n > 32 ? 16 : n - 16;
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + mid));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + n - 16));
        const __m128i e = _mm_or_si128(escapes_in(a), _mm_or_si128(escapes_in(b), escapes_in(c)));
        if (_mm_movemask_epi8(e) != 0) return nullptr;
        bool quoted = true;
        if constexpr (kLogfmt)
            quoted = _mm_movemask_epi8(
                         _mm_or_si128(quotes_in(a), _mm_or_si128(quotes_in(b), quotes_in(c)))) != 0;
        char *d = o + (quoted ? 1 : 0);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(d), a);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(d + mid), b);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(d + n - 16), c);
        d[n] = '"';
        return d + n + (quoted ? 1 : 0);
    }
    // Shorter: two overlapping pieces, looked at in one register.
    __m128i x;
    char *d;
    bool quoted = true;
    const auto judge = [&](__m128i v) {
        if (_mm_movemask_epi8(escapes_in(v)) != 0) return false;
        if constexpr (kLogfmt) quoted = _mm_movemask_epi8(quotes_in(v)) != 0;
        d = o + (quoted ? 1 : 0);
        return true;
    };
    if (n >= 8) {
        const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
        const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p + n - 8));
        x = _mm_unpacklo_epi64(a, b);
        if (!judge(x)) return nullptr;
        _mm_storel_epi64(reinterpret_cast<__m128i *>(d), a);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(d + n - 8), b);
    } else if (n >= 4) {
        uint32_t a, b;
        std::memcpy(&a, p, 4);
        std::memcpy(&b, p + n - 4, 4);
        x = _mm_cvtsi32_si128(static_cast<int>(a));
        x = _mm_unpacklo_epi32(x, _mm_cvtsi32_si128(static_cast<int>(b)));
        // The upper half repeats the lower, so that no zero byte is judged.
        x = _mm_unpacklo_epi64(x, x);
        if (!judge(x)) return nullptr;
        std::memcpy(d, &a, 4);
        std::memcpy(d + n - 4, &b, 4);
    } else {
        const uint32_t w = uint32_t{p[0]} | uint32_t{p[n / 2]} << 8 | uint32_t{p[n - 1]} << 16 |
                           uint32_t{p[0]} << 24;
        x = _mm_set1_epi32(static_cast<int>(w));
        if (!judge(x)) return nullptr;
        d[0] = static_cast<char>(p[0]);
        d[n / 2] = static_cast<char>(p[n / 2]);
        d[n - 1] = static_cast<char>(p[n - 1]);
    }
    d[n] = '"';
    return d + n + (quoted ? 1 : 0);
#else
    (void)o, (void)p, (void)n;
    return nullptr;
#endif
}

// Upper bound of what escape() writes for n bytes of input. An escaped byte
// takes six characters ("\u00NN"); a UTF-8 sequence that starts before
// stop may run up to three bytes past it.
constexpr size_t escaped_bound(size_t n) {
    return 6 * n + 3;
}

// Writes the text [p, end) with \" \\ \n \r \t, with \u00NN (lower-case
// hex) for every other control byte and DEL, with \ufffd for every byte
// that is not part of valid UTF-8 (each one), with \uNNNN for the C1
// controls, U+2028, U+2029 and the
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
