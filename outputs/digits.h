// Decimal numbers and dotted quads from small tables, for the per-packet
// path: no division loops, no formatting calls.
#pragma once

#include <array>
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

// Two lower-case hex digits for every byte value.
constexpr std::array<Pair, 256> make_hex_pairs() {
    constexpr char d[] = "0123456789abcdef";
    std::array<Pair, 256> t{};
    for (unsigned b = 0; b < 256; ++b)
        t[b] = {{d[b >> 4], d[b & 0x0f]}};
    return t;
}
inline constexpr std::array<Pair, 256> kHexPairs = make_hex_pairs();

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

// The leading part (below 256) from the byte table, the rest in pairs.
inline char *put_number(char *o, uint32_t v) {
    if (v < 256) return put_byte(o, v);
    if (v < 10000) return put_pair(put_byte(o, v / 100), v % 100);
    if (v < 1000000) {
        const uint32_t r = v % 10000;
        return put_pair(put_pair(put_byte(o, v / 10000), r / 100), r % 100);
    }
    uint32_t r;
    if (v < 100000000) {
        r = v % 1000000;
        o = put_pair(put_byte(o, v / 1000000), r / 10000);
    } else {
        r = v % 100000000;
        o = put_pair(put_byte(o, v / 100000000), r / 1000000);
        r %= 1000000;
        o = put_pair(o, r / 10000);
    }
    r %= 10000;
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

} // namespace voreld::digits
