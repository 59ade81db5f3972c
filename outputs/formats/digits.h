// Decimal numbers, dotted quads and IPv6 texts from small tables, for the
// per-packet path: no division loops, no formatting calls.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace voreld::digits {

// The digits of a byte value followed by a dot, copied four bytes at a
// time; len counts the digits only. Serves 8-bit keys and address octets.
struct ByteText {
    char c[4];
    uint32_t len; // as wide as c, so that an entry is eight bytes
};

// behind: the byte behind the digits; counted: whether len counts it.
constexpr std::array<ByteText, 256> make_byte_texts(char behind = '.', bool counted = false) {
    std::array<ByteText, 256> t{};
    for (unsigned b = 0; b < 256; ++b) {
        ByteText d{};
        unsigned n = 0;
        if (b >= 100) d.c[n++] = static_cast<char>('0' + b / 100);
        if (b >= 10) d.c[n++] = static_cast<char>('0' + b / 10 % 10);
        d.c[n++] = static_cast<char>('0' + b % 10);
        d.c[n] = behind;
        d.len = n + (counted ? 1 : 0);
        t[b] = d;
    }
    return t;
}
inline constexpr std::array<ByteText, 256> kByteTexts = make_byte_texts();
// An 8-bit key's value with the separator behind it, for the line writer:
// one copy and one add for the most common kind of key.
inline constexpr std::array<ByteText, 256> kByteSpaced = make_byte_texts(' ', true);
inline constexpr std::array<ByteText, 256> kByteCommaed = make_byte_texts(',', true);

struct Pair {
    char c[2];
};
// 00 to 99.
constexpr std::array<Pair, 100> make_pairs() {
    std::array<Pair, 100> t{};
    for (unsigned v = 0; v < 100; ++v)
        t[v] = {{static_cast<char>('0' + v / 10), static_cast<char>('0' + v % 10)}};
    return t;
}
inline constexpr std::array<Pair, 100> kPairs = make_pairs();

// Two hex digits for every byte value, from the sixteen digits given.
constexpr std::array<Pair, 256> make_hex_pairs(const char (&d)[17]) {
    std::array<Pair, 256> t{};
    for (unsigned b = 0; b < 256; ++b)
        t[b] = {{d[b >> 4], d[b & 0x0f]}};
    return t;
}
inline constexpr std::array<Pair, 256> kHexPairs = make_hex_pairs("0123456789abcdef");
inline constexpr std::array<Pair, 256> kUpperHexPairs = make_hex_pairs("0123456789ABCDEF");

// Each writer may store up to three bytes behind the end it returns; the
// caller's room must allow for them.

// v < 256.
inline char *put_byte(char *o, uint32_t v) {
    std::memcpy(o, kByteTexts[v].c, 4);
    return o + kByteTexts[v].len;
}

inline char *put_pair(char *o, uint32_t v) {
    std::memcpy(o, kPairs[v].c, 2);
    return o + 2;
}

// The digits of 0 to 999 with their count in the fourth byte, copied four
// bytes at a time: the count lands behind the digits, where the next store
// or the separator overwrites it.
struct Triple {
    char c[4];
};
constexpr std::array<Triple, 1000> make_triples() {
    std::array<Triple, 1000> t{};
    for (unsigned v = 0; v < 1000; ++v) {
        Triple d{};
        unsigned n = 0;
        if (v >= 100) d.c[n++] = static_cast<char>('0' + v / 100);
        if (v >= 10) d.c[n++] = static_cast<char>('0' + v / 10 % 10);
        d.c[n++] = static_cast<char>('0' + v % 10);
        d.c[3] = static_cast<char>(n);
        t[v] = d;
    }
    return t;
}
inline constexpr std::array<Triple, 1000> kTriples = make_triples();

// 000 to 999, three digits each, in four bytes for one fixed-size copy.
constexpr std::array<Triple, 1000> make_padded_triples() {
    std::array<Triple, 1000> t{};
    for (unsigned v = 0; v < 1000; ++v)
        t[v] = {{static_cast<char>('0' + v / 100), static_cast<char>('0' + v / 10 % 10),
                 static_cast<char>('0' + v % 10), 0}};
    return t;
}
inline constexpr std::array<Triple, 1000> kPaddedTriples = make_padded_triples();

// v < 1000, always three digits; stores four bytes.
inline char *put_padded_triple(char *o, uint32_t v) {
    std::memcpy(o, kPaddedTriples[v].c, 4);
    return o + 3;
}

// v < 1000.
inline char *put_triple(char *o, uint32_t v) {
    uint32_t t;
    std::memcpy(&t, kTriples[v].c, 4);
    std::memcpy(o, &t, 4);
    return o + static_cast<uint8_t>(kTriples[v].c[3]);
}

// v < 1000000: up to three digits, then three more padded.
inline char *put_below_million(char *o, uint32_t v) {
    if (v < 1000) return put_triple(o, v);
    const uint32_t q = v / 1000;
    return put_padded_triple(put_triple(o, q), v - q * 1000);
}

// Any 32-bit number in groups of three digits, the first of one to three
// and the others padded: one division by a constant a group.
inline char *put_number(char *o, uint32_t v) {
    if (v < 1000000) return put_below_million(o, v);
    uint32_t r;
    if (v < 1000000000) {
        const uint32_t q = v / 1000000;
        o = put_triple(o, q);
        r = v - q * 1000000;
    } else {
        const uint32_t q = v / 1000000000;
        *o++ = static_cast<char>('0' + q);
        r = v - q * 1000000000;
        const uint32_t m = r / 1000000;
        o = put_padded_triple(o, m);
        r -= m * 1000000;
    }
    const uint32_t m = r / 1000;
    return put_padded_triple(put_padded_triple(o, m), r - m * 1000);
}

// A 64-bit number: up to 20 digits, the low eight of each step in pairs.
inline char *put_number64(char *o, uint64_t v) {
    if (v <= UINT32_MAX) return put_number(o, static_cast<uint32_t>(v));
    constexpr uint64_t kEight = 100000000;
    o = put_number64(o, v / kEight);
    const auto r = static_cast<uint32_t>(v % kEight);
    o = put_pair(o, r / 1000000);
    o = put_pair(o, r / 10000 % 100);
    o = put_pair(o, r / 100 % 100);
    return put_pair(o, r % 100);
}

// Most significant byte first.
inline char *put_ipv4(char *o, uint32_t v) {
    // Each byte's copy brings its dot along.
    o = put_byte(o, v >> 24) + 1;
    o = put_byte(o, (v >> 16) & 0xff) + 1;
    o = put_byte(o, (v >> 8) & 0xff) + 1;
    return put_byte(o, v & 0xff);
}

// A 16-bit group in lower-case hex without leading zeros: its four digits
// from two hex pairs in one word, the leading zeros shifted out. Stores
// four bytes.
inline char *put_hex_group(char *o, uint32_t v) {
    char d[4];
    std::memcpy(d, kHexPairs[v >> 8].c, 2);
    std::memcpy(d + 2, kHexPairs[v & 0xff].c, 2);
    uint32_t w;
    std::memcpy(&w, d, 4);
    const unsigned n = (static_cast<unsigned>(std::bit_width(v | 1)) + 3) / 4;
    const unsigned skip = 8 * (4 - n);
    if constexpr (std::endian::native == std::endian::little)
        w >>= skip;
    else
        w <<= skip;
    std::memcpy(o, &w, 4);
    return o + n;
}

// The longest IPv6 text: eight groups of four digits and seven colons.
inline constexpr size_t kIpv6TextMax = 39;

// For each set of zero groups (bit i: group i is zero), the longest run of
// two or more, the first of equal ones: where it starts and how long it
// is; a length of 0 where there is none.
struct ZeroRun {
    uint8_t start, length;
};
constexpr std::array<ZeroRun, 256> make_zero_runs() {
    std::array<ZeroRun, 256> t{};
    for (unsigned mask = 0; mask < 256; ++mask) {
        ZeroRun best{8, 0};
        for (unsigned i = 0; i < 8;) {
            unsigned j = i;
            while (j < 8 && (mask >> j & 1) != 0)
                ++j;
            if (j - i >= 2 && j - i > best.length)
                best = {static_cast<uint8_t>(i), static_cast<uint8_t>(j - i)};
            i = j == i ? i + 1 : j;
        }
        t[mask] = best;
    }
    return t;
}
inline constexpr std::array<ZeroRun, 256> kZeroRuns = make_zero_runs();

// Bit i set where group i of the address is zero.
inline unsigned zero_groups(const uint8_t *a) {
#if defined(__SSE2__)
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(a));
    const auto bytes =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_setzero_si128())));
    // A group is zero where both its bytes are; its bit moved to bit i.
    unsigned z = bytes & bytes >> 1 & 0x5555u;
    z = (z | z >> 1) & 0x3333u;
    z = (z | z >> 2) & 0x0f0fu;
    return (z | z >> 4) & 0xffu;
#else
    unsigned zeros = 0;
    for (unsigned i = 0; i < 8; ++i)
        zeros |= (a[2 * i] == 0 && a[2 * i + 1] == 0 ? 1u : 0u) << i;
    return zeros;
#endif
}

// An IPv6 address (16 bytes, network order) in the text of RFC 5952: lower
// case, no leading zeros, the longest run of two or more zero groups (the
// first of equal ones) as "::", and an IPv4-mapped address as
// ::ffff:a.b.c.d.
inline char *put_ipv6(char *o, const uint8_t *a) {
    static constexpr uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(a, mapped, sizeof mapped) == 0) {
        std::memcpy(o, "::ffff:", 7);
        const uint32_t v4 =
            uint32_t{a[12]} << 24 | uint32_t{a[13]} << 16 | uint32_t{a[14]} << 8 | a[15];
        return put_ipv4(o + 7, v4);
    }
    const ZeroRun run = kZeroRuns[zero_groups(a)];
    // Each group is followed by a colon; the run writes the second colon
    // of "::" (both at the start), and the last colon goes again unless
    // the run ends the address.
    for (unsigned i = 0; i < 8;) {
        if (i == run.start) {
            if (i == 0) *o++ = ':';
            *o++ = ':';
            i += run.length;
            continue;
        }
        o = put_hex_group(o, uint32_t{a[2 * i]} << 8 | a[2 * i + 1]);
        *o++ = ':';
        ++i;
    }
    if (run.length == 0 || run.start + run.length != 8) --o;
    return o;
}

} // namespace voreld::digits
