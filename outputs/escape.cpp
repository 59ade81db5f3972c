#include "outputs/escape.h"

#include <array>
#include <cstring>

namespace voreld {
namespace {

// Byte classes. A byte of class 0 is copied as it is in either format.
constexpr unsigned char kEscape = 1; // escaped in a quoted value or JSON string
constexpr unsigned char kQuote = 2;  // forces quotes around a logfmt value
constexpr unsigned char kHigh = 4;   // part of a multi-byte sequence, to be checked

constexpr std::array<unsigned char, 256> make_classes() {
    std::array<unsigned char, 256> c{};
    for (unsigned b = 0; b < 0x20; ++b)
        c[b] = kEscape | kQuote;
    c[0x7f] = kEscape | kQuote;
    c['"'] = kEscape | kQuote;
    c['\\'] = kEscape; // a bare backslash reads back literally in an unquoted value
    c[' '] = kQuote;
    c['='] = kQuote;
    for (unsigned b = 0x80; b < 0x100; ++b)
        c[b] = kHigh;
    return c;
}
constexpr std::array<unsigned char, 256> kClass = make_classes();

// The two-character escapes; 0 where the byte takes the \u00NN form.
constexpr std::array<char, 256> make_short_escapes() {
    std::array<char, 256> e{};
    e['"'] = '"';
    e['\\'] = '\\';
    e['\n'] = 'n';
    e['\r'] = 'r';
    e['\t'] = 't';
    return e;
}
constexpr std::array<char, 256> kShortEscape = make_short_escapes();

constexpr char kHexDigits[] = "0123456789abcdef";

bool continuation(unsigned char b) {
    return (b & 0xc0) == 0x80;
}

} // namespace

unsigned utf8_sequence_length(const unsigned char *p, const unsigned char *end) {
    const unsigned char b0 = p[0];
    const size_t avail = static_cast<size_t>(end - p);
    // The second byte's allowed range excludes overlongs (E0, F0),
    // surrogates (ED) and code points above U+10FFFF (F4).
    unsigned len;
    unsigned char lo = 0x80, hi = 0xbf;
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        len = 2;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        len = 3;
        if (b0 == 0xe0) lo = 0xa0;
        if (b0 == 0xed) hi = 0x9f;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        len = 4;
        if (b0 == 0xf0) lo = 0x90;
        if (b0 == 0xf4) hi = 0x8f;
    } else {
        return 0; // continuation byte, C0, C1, F5 to FF
    }
    if (avail < len) return 0;
    if (p[1] < lo || p[1] > hi) return 0;
    for (unsigned i = 2; i < len; ++i)
        if (!continuation(p[i])) return 0;
    return len;
}

bool needs_quotes(const unsigned char *p, size_t n) {
    if (n == 0) return true;
    const unsigned char *end = p + n;
    while (p < end) {
        const unsigned char c = kClass[*p];
        if (c == 0 || c == kEscape) {
            ++p;
        } else if (c & kQuote) {
            return true;
        } else {
            const unsigned len = utf8_sequence_length(p, end);
            if (len == 0) return true;
            p += len;
        }
    }
    return false;
}

const unsigned char *escape(const unsigned char *p, const unsigned char *stop,
                            const unsigned char *end, char *out, char **out_end) {
    while (p < stop) {
        const unsigned char *run = p;
        while (p < stop && (kClass[*p] & (kEscape | kHigh)) == 0)
            ++p;
        std::memcpy(out, run, static_cast<size_t>(p - run));
        out += p - run;
        if (p == stop) break;

        const unsigned char b = *p;
        if (kClass[b] & kHigh) {
            const unsigned len = utf8_sequence_length(p, end);
            if (len != 0) {
                std::memcpy(out, p, len);
                out += len;
                p += len;
                continue;
            }
        }
        if (kShortEscape[b] != 0) {
            out[0] = '\\';
            out[1] = kShortEscape[b];
            out += 2;
        } else {
            std::memcpy(out, "\\u00", 4);
            out[4] = kHexDigits[b >> 4];
            out[5] = kHexDigits[b & 0x0f];
            out += 6;
        }
        ++p;
    }
    *out_end = out;
    return p;
}

} // namespace voreld
