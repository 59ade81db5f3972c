#include "outputs/formats/escape.h"
#include "outputs/formats/digits.h"

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

bool continuation(unsigned char b) {
    return (b & 0xc0) == 0x80;
}

// Valid UTF-8 that a terminal or a reader of JSON acts on: the C1 controls
// (U+0080 to U+009F), the line and paragraph separators U+2028 and U+2029
// (line ends to JavaScript), and the bidirectional embeddings, overrides and
// isolates (U+202A to U+202E, U+2066 to U+2069), which reorder what is
// shown. Returns the code point to write as \uNNNN, or 0 to copy the
// sequence of len bytes at p as it is.
unsigned shown_as_escape(const unsigned char *p, unsigned len) {
    if (len == 2) return p[0] == 0xc2 && p[1] <= 0x9f ? p[1] : 0;
    if (len != 3 || p[0] != 0xe2) return 0;
    if ((p[1] == 0x80 && p[2] >= 0xa8 && p[2] <= 0xae) ||
        (p[1] == 0x81 && p[2] >= 0xa6 && p[2] <= 0xa9))
        return 0x2000u | (p[1] & 0x3fu) << 6 | (p[2] & 0x3fu);
    return 0;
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
            if (len == 0 || shown_as_escape(p, len) != 0) return true;
            p += len;
        }
    }
    return false;
}

unsigned copy_plain(const unsigned char *p, size_t n, char *out) {
#if defined(__SSE2__)
    const auto escapes_in = [](__m128i x) {
        // A signed compare: the control bytes and every byte from 0x80.
        __m128i e = _mm_or_si128(_mm_cmplt_epi8(x, _mm_set1_epi8(0x20)),
                                 _mm_cmpeq_epi8(x, _mm_set1_epi8(0x7f)));
        return _mm_or_si128(e, _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')),
                                            _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))));
    };
    const auto quotes_in = [](__m128i x) {
        return _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8(' ')),
                            _mm_cmpeq_epi8(x, _mm_set1_epi8('=')));
    };
    const auto needs = [](__m128i escapes, __m128i quotes) {
        return (_mm_movemask_epi8(escapes) != 0 ? kNeedsEscape : 0) |
               (_mm_movemask_epi8(quotes) != 0 ? kNeedsQuotes : 0);
    };
    if (n >= 16) {
        __m128i escapes = _mm_setzero_si128(), quotes = _mm_setzero_si128();
        // Sixteen at a time, the last sixteen overlapping the ones before.
        const size_t last = n - 16;
        for (size_t i = 0;; i += 16) {
            if (i > last) i = last;
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), x);
            escapes = _mm_or_si128(escapes, escapes_in(x));
            quotes = _mm_or_si128(quotes, quotes_in(x));
            if (i == last) break;
        }
        return needs(escapes, quotes);
    }
    // Shorter: the text in two overlapping pieces, looked at in one
    // register (a byte seen twice changes nothing).
    __m128i x;
    if (n >= 8) {
        const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
        const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p + n - 8));
        _mm_storel_epi64(reinterpret_cast<__m128i *>(out), a);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(out + n - 8), b);
        x = _mm_unpacklo_epi64(a, b);
    } else if (n >= 4) {
        uint32_t a, b;
        std::memcpy(&a, p, 4);
        std::memcpy(&b, p + n - 4, 4);
        std::memcpy(out, &a, 4);
        std::memcpy(out + n - 4, &b, 4);
        x = _mm_set_epi32(static_cast<int>(a), static_cast<int>(b), static_cast<int>(a),
                          static_cast<int>(b));
    } else if (n > 0) {
        out[0] = static_cast<char>(p[0]);
        out[n / 2] = static_cast<char>(p[n / 2]);
        out[n - 1] = static_cast<char>(p[n - 1]);
        const uint32_t w = uint32_t{p[0]} | uint32_t{p[n / 2]} << 8 | uint32_t{p[n - 1]} << 16 |
                           uint32_t{p[0]} << 24;
        x = _mm_set1_epi32(static_cast<int>(w));
    } else {
        return 0;
    }
    return needs(escapes_in(x), quotes_in(x));
#else
    unsigned seen = 0;
    for (size_t i = 0; i < n; ++i) {
        out[i] = static_cast<char>(p[i]);
        seen |= kClass[p[i]];
    }
    return ((seen & (kEscape | kHigh)) != 0 ? kNeedsEscape : 0) |
           ((seen & kQuote) != 0 ? kNeedsQuotes : 0);
#endif
}

namespace {

// The escaping loop. For logfmt it also notes, in *quote, whether the text
// needs quotes.
template <bool kLogfmt>
const unsigned char *escape_text(const unsigned char *p, const unsigned char *stop,
                                 const unsigned char *end, char *out, char **out_end, bool *quote) {
    constexpr unsigned char stops = kEscape | kHigh | (kLogfmt ? kQuote : 0);
#if defined(__SSE2__)
    const __m128i below = _mm_set1_epi8(0x20);
    const __m128i del = _mm_set1_epi8(0x7f);
    const __m128i dquote = _mm_set1_epi8('"');
    const __m128i bslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(' ');
    const __m128i equals = _mm_set1_epi8('=');
    // Bytes that need more than a copy, one bit for each of sixteen.
    const auto hits = [&](__m128i x) {
        // A signed compare: the control bytes and every byte from 0x80.
        __m128i hit = _mm_or_si128(_mm_cmplt_epi8(x, below), _mm_cmpeq_epi8(x, del));
        hit = _mm_or_si128(hit, _mm_or_si128(_mm_cmpeq_epi8(x, dquote), _mm_cmpeq_epi8(x, bslash)));
        if constexpr (kLogfmt)
            hit = _mm_or_si128(hit,
                               _mm_or_si128(_mm_cmpeq_epi8(x, space), _mm_cmpeq_epi8(x, equals)));
        return static_cast<unsigned>(_mm_movemask_epi8(hit));
    };
#endif
    while (p < stop) {
#if defined(__SSE2__)
        // Each round begins behind a byte that was not copied as it is.
        const unsigned char *const run = p;
        // Sixteen bytes at a time: copy them, then look whether one of them
        // needs more than a copy. Reads only [p, stop); the room for the
        // escaped text leaves space for the copy.
        unsigned mask = 0;
        while (stop - p >= 16) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out), x);
            mask = hits(x);
            if (mask != 0) break;
            p += 16;
            out += 16;
        }
        // Fewer than sixteen left, behind at least sixteen copied as they
        // are: the last sixteen are looked at at once, those before p
        // copied again unchanged.
        if (mask == 0 && p < stop && stop - run >= 16) {
            const size_t back = static_cast<size_t>(16 - (stop - p));
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(stop - 16));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out - back), x);
            mask = hits(x) >> back;
            if (mask == 0) {
                out += stop - p;
                p = stop;
                break;
            }
        }
        if (mask != 0) {
            const unsigned plain = static_cast<unsigned>(__builtin_ctz(mask));
            p += plain;
            out += plain;
        }
#endif
        while (p < stop && (kClass[*p] & stops) == 0)
            *out++ = static_cast<char>(*p++);
        if (p == stop) break;

        const unsigned char b = *p;
        const unsigned char c = kClass[b];
        if (c & kHigh) {
            const unsigned len = utf8_sequence_length(p, end);
            const unsigned shown = len != 0 ? shown_as_escape(p, len) : 0;
            if (len != 0 && shown == 0) {
                for (unsigned i = 0; i < len; ++i)
                    out[i] = static_cast<char>(p[i]);
                out += len;
                p += len;
                continue;
            }
            if (shown != 0) { // six characters for two or three bytes
                std::memcpy(out, "\\u", 2);
                std::memcpy(out + 2, digits::kHexPairs[shown >> 8].c, 2);
                std::memcpy(out + 4, digits::kHexPairs[shown & 0xff].c, 2);
                out += 6;
                p += len;
                if constexpr (kLogfmt) *quote = true;
                continue;
            }
        }
        if constexpr (kLogfmt) {
            if (c == kQuote) { // space or '=': plain inside the quotes
                *out++ = static_cast<char>(b);
                ++p;
                *quote = true;
                continue;
            }
            if (b != '\\') *quote = true; // a backslash alone reads back bare
        }
        if (kShortEscape[b] != 0) {
            out[0] = '\\';
            out[1] = kShortEscape[b];
            out += 2;
        } else if (c & kHigh) {
            // Not part of valid UTF-8: the replacement character, so that
            // it reads back as no character the text could have held.
            std::memcpy(out, "\\ufffd", 6);
            out += 6;
        } else {
            std::memcpy(out, "\\u00", 4);
            std::memcpy(out + 4, digits::kHexPairs[b].c, 2);
            out += 6;
        }
        ++p;
    }
    *out_end = out;
    return p;
}

} // namespace

const unsigned char *escape(const unsigned char *p, const unsigned char *stop,
                            const unsigned char *end, char *out, char **out_end) {
    return escape_text<false>(p, stop, end, out, out_end, nullptr);
}

char *logfmt_value(const unsigned char *p, size_t n, char *out) {
    // Escape behind a place kept for the opening quote, then see whether
    // the quotes are needed after all.
    bool quote = n == 0;
    char *end;
    escape_text<true>(p, p + n, p + n, out + 1, &end, &quote);
    if (quote) {
        out[0] = '"';
        *end++ = '"';
        return end;
    }
    // Bare: nothing in the text needed escaping but backslashes, which stay
    // single, so it goes out as it is.
    std::memcpy(out, p, n);
    return out + n;
}

} // namespace voreld
