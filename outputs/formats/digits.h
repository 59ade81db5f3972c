// Decimal numbers, dotted quads and IPv6 texts from small tables, for the
// per-packet path: no division loops, no formatting calls.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace voreld::digits {

// The digits of a byte value followed by a dot, copied four bytes at a
// time; len counts the digits only. Serves 8-bit keys and address octets.
struct ByteText {
    char c[4];
    uint32_t len; // as wide as c, so that an entry is eight bytes
};

constexpr std::array<ByteText, 256> make_byte_texts() {
    std::array<ByteText, 256> t{};
    for (unsigned b = 0; b < 256; ++b) {
        ByteText d{};
        unsigned n = 0;
        if (b >= 100) d.c[n++] = static_cast<char>('0' + b / 100);
        if (b >= 10) d.c[n++] = static_cast<char>('0' + b / 10 % 10);
        d.c[n++] = static_cast<char>('0' + b % 10);
        d.c[n] = '.';
        d.len = n;
        t[b] = d;
    }
    return t;
}
inline constexpr std::array<ByteText, 256> kByteTexts = make_byte_texts();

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

// v < 1000.
inline char *put_triple(char *o, uint32_t v) {
    uint32_t t;
    std::memcpy(&t, kTriples[v].c, 4);
    std::memcpy(o, &t, 4);
    return o + static_cast<uint8_t>(kTriples[v].c[3]);
}

// v < 100000: the part above the last two digits from the triples.
inline char *put_below_100000(char *o, uint32_t v) {
    if (v < 1000) return put_triple(o, v);
    const uint32_t q = v / 100;
    return put_pair(put_triple(o, q), v - q * 100);
}

// Any 32-bit number: up to five digits as above (all a 16-bit value can
// have), then four more in two pairs, and the tenth digit's two in one.
inline char *put_number(char *o, uint32_t v) {
    if (v < 100000) return put_below_100000(o, v);
    uint32_t r;
    if (v < 1000000000) {
        const uint32_t q = v / 10000;
        o = put_below_100000(o, q);
        r = v - q * 10000;
    } else {
        const uint32_t q = v / 100000000;
        o = put_pair(o, q);
        r = v - q * 100000000;
        const uint32_t m = r / 10000;
        o = put_pair(put_pair(o, m / 100), m % 100);
        r -= m * 10000;
    }
    return put_pair(put_pair(o, r / 100), r % 100);
}

// Most significant byte first.
inline char *put_ipv4(char *o, uint32_t v) {
    // Each byte's copy brings its dot along.
    o = put_byte(o, v >> 24) + 1;
    o = put_byte(o, (v >> 16) & 0xff) + 1;
    o = put_byte(o, (v >> 8) & 0xff) + 1;
    return put_byte(o, v & 0xff);
}

// A 16-bit group in lower-case hex without leading zeros.
inline char *put_hex_group(char *o, uint32_t v) {
    constexpr char d[] = "0123456789abcdef";
    if (v >= 0x1000) *o++ = d[v >> 12];
    if (v >= 0x100) *o++ = d[(v >> 8) & 0xf];
    if (v >= 0x10) *o++ = d[(v >> 4) & 0xf];
    *o++ = d[v & 0xf];
    return o;
}

// The longest IPv6 text: eight groups of four digits and seven colons.
inline constexpr size_t kIpv6TextMax = 39;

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
    uint32_t g[8];
    for (unsigned i = 0; i < 8; ++i)
        g[i] = uint32_t{a[2 * i]} << 8 | a[2 * i + 1];
    unsigned best = 8, best_len = 0; // no run: nothing is compressed
    for (unsigned i = 0; i < 8;) {
        if (g[i] != 0) {
            ++i;
            continue;
        }
        unsigned j = i;
        while (j < 8 && g[j] == 0)
            ++j;
        if (j - i >= 2 && j - i > best_len) best = i, best_len = j - i;
        i = j;
    }
    for (unsigned i = 0; i < 8;) {
        if (i == best) {
            *o++ = ':';
            *o++ = ':';
            i += best_len;
            continue;
        }
        // "::" already stands between the run and the group behind it.
        if (i != 0 && i != best + best_len) *o++ = ':';
        o = put_hex_group(o, g[i]);
        ++i;
    }
    return o;
}

} // namespace voreld::digits
