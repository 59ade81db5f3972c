// What both interpreter modules build their key tables from, and the TCP,
// UDP and AH/ESP keys they share: IPv4 and IPv6 carry the same transport
// headers, and one query serves both families only if the keys are decoded
// alike. Each module compiles its own copy (nothing here is exported).
#pragma once

#include <voreld/voreld.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace voreld_module {

// Reads a big-endian field of 2 or 4 bytes at any alignment. Spelled out,
// so that the compiler turns it into one load and a byte swap.
template <typename T> inline T load_be(const uint8_t *p) {
    static_assert(sizeof(T) == 2 || sizeof(T) == 4);
    if constexpr (sizeof(T) == 2)
        return static_cast<T>(p[0] << 8 | p[1]);
    else
        return static_cast<T>(uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 |
                              uint32_t{p[3]});
}

inline void set_present(vorel_iret &key) {
    key.flags |= KEYF_PRESENT;
}
inline void set_u8(vorel_iret &key, uint8_t v) {
    key.value.ui8 = v;
    set_present(key);
}
inline void set_u16(vorel_iret &key, uint16_t v) {
    key.value.ui16 = v;
    set_present(key);
}
inline void set_u32(vorel_iret &key, uint32_t v) {
    key.value.ui32 = v;
    set_present(key);
}

template <size_t N>
constexpr vorel_iret make_key(const char (&name)[N], uint16_t type, uint16_t flags = 0) {
    static_assert(N <= VOREL_NAME_LEN, "key name longer than 31 characters");
    vorel_iret key{};
    key.type = type;
    key.flags = flags;
    for (size_t i = 0; i < N; ++i)
        key.key[i] = name[i];
    return key;
}

// A key table is built by index, so each name stands beside the index that
// the interpreter uses for it; every slot must be filled.
template <size_t N> constexpr bool all_named(const std::array<vorel_iret, N> &table) {
    for (const vorel_iret &key : table)
        if (key.key[0] == '\0' || key.type == 0) return false;
    return true;
}

// ---- tcp -------------------------------------------------------------------

namespace tcp_key {
enum : unsigned {
    sport,
    dport,
    seq,
    ackseq,
    offset,
    reserved,
    window,
    urg,
    urgp,
    ack,
    psh,
    rst,
    syn,
    fin,
    res1,
    res2,
    csum,
    key_count
};
}

constexpr std::array<vorel_iret, tcp_key::key_count> tcp_table() {
    std::array<vorel_iret, tcp_key::key_count> t{};
    t[tcp_key::sport] = make_key("tcp.sport", VTYPE_UINT16);
    t[tcp_key::dport] = make_key("tcp.dport", VTYPE_UINT16);
    t[tcp_key::seq] = make_key("tcp.seq", VTYPE_UINT32);
    t[tcp_key::ackseq] = make_key("tcp.ackseq", VTYPE_UINT32);
    t[tcp_key::offset] = make_key("tcp.offset", VTYPE_UINT8);
    t[tcp_key::reserved] = make_key("tcp.reserved", VTYPE_UINT8);
    t[tcp_key::window] = make_key("tcp.window", VTYPE_UINT16);
    t[tcp_key::urg] = make_key("tcp.urg", VTYPE_BOOL);
    t[tcp_key::urgp] = make_key("tcp.urgp", VTYPE_UINT16);
    t[tcp_key::ack] = make_key("tcp.ack", VTYPE_BOOL);
    t[tcp_key::psh] = make_key("tcp.psh", VTYPE_BOOL);
    t[tcp_key::rst] = make_key("tcp.rst", VTYPE_BOOL);
    t[tcp_key::syn] = make_key("tcp.syn", VTYPE_BOOL);
    t[tcp_key::fin] = make_key("tcp.fin", VTYPE_BOOL);
    // Typed BOOL, yet they carry the whole reserved fields (0-15 and 0-3).
    t[tcp_key::res1] = make_key("tcp.res1", VTYPE_BOOL);
    t[tcp_key::res2] = make_key("tcp.res2", VTYPE_BOOL);
    t[tcp_key::csum] = make_key("tcp.csum", VTYPE_UINT16);
    return t;
}
static_assert(all_named(tcp_table()));

constexpr size_t kTcpFixedLen = 18;   // through the checksum
constexpr size_t kTcpWithUrgPtr = 20; // the urgent pointer is read only with URG
constexpr uint8_t kTcpUrgBit = 0x20;

// The TCP keys into ret from the header at th, of which size bytes are in
// the message; null, with no key written, when they do not hold it.
inline vorel_iret *tcp_keys(vorel_iret *ret, const uint8_t *th, size_t size) {
    if (size < kTcpFixedLen) return nullptr;
    // Read once: the key writes could alias the packet bytes, as far as the
    // compiler knows, and would have it read them again.
    const uint8_t offset_byte = th[12]; // data offset (4 bits), reserved (4)
    const uint8_t flags = th[13];
    const bool urg = (flags & kTcpUrgBit) != 0;
    if (urg && size < kTcpWithUrgPtr) return nullptr;

    set_u16(ret[tcp_key::sport], load_be<uint16_t>(th));
    set_u16(ret[tcp_key::dport], load_be<uint16_t>(th + 2));
    set_u32(ret[tcp_key::seq], load_be<uint32_t>(th + 4));
    set_u32(ret[tcp_key::ackseq], load_be<uint32_t>(th + 8));
    set_u8(ret[tcp_key::offset], offset_byte >> 4);
    set_u8(ret[tcp_key::reserved], offset_byte & 0x0f);
    set_u16(ret[tcp_key::window], load_be<uint16_t>(th + 14));
    set_u8(ret[tcp_key::urg], urg);
    if (urg) set_u16(ret[tcp_key::urgp], load_be<uint16_t>(th + 18));
    set_u8(ret[tcp_key::ack], (flags >> 4) & 1);
    set_u8(ret[tcp_key::psh], (flags >> 3) & 1);
    set_u8(ret[tcp_key::rst], (flags >> 2) & 1);
    set_u8(ret[tcp_key::syn], (flags >> 1) & 1);
    set_u8(ret[tcp_key::fin], flags & 1);
    set_u8(ret[tcp_key::res1], offset_byte & 0x0f);
    set_u8(ret[tcp_key::res2], flags >> 6);
    set_u16(ret[tcp_key::csum], load_be<uint16_t>(th + 16));
    return ret;
}

// ---- udp -------------------------------------------------------------------

namespace udp_key {
enum : unsigned { sport, dport, len, csum, key_count };
}

constexpr std::array<vorel_iret, udp_key::key_count> udp_table() {
    std::array<vorel_iret, udp_key::key_count> t{};
    t[udp_key::sport] = make_key("udp.sport", VTYPE_UINT16);
    t[udp_key::dport] = make_key("udp.dport", VTYPE_UINT16);
    t[udp_key::len] = make_key("udp.len", VTYPE_UINT16);
    t[udp_key::csum] = make_key("udp.csum", VTYPE_UINT16);
    return t;
}
static_assert(all_named(udp_table()));

constexpr size_t kUdpHeaderLen = 8;

// The UDP keys, as tcp_keys() does TCP's.
inline vorel_iret *udp_keys(vorel_iret *ret, const uint8_t *h, size_t size) {
    if (size < kUdpHeaderLen) return nullptr;
    set_u16(ret[udp_key::sport], load_be<uint16_t>(h));
    set_u16(ret[udp_key::dport], load_be<uint16_t>(h + 2));
    set_u16(ret[udp_key::len], load_be<uint16_t>(h + 4));
    set_u16(ret[udp_key::csum], load_be<uint16_t>(h + 6));
    return ret;
}

// ---- ahesp -----------------------------------------------------------------

namespace ahesp_key {
enum : unsigned { spi, key_count };
}

constexpr std::array<vorel_iret, ahesp_key::key_count> ahesp_table() {
    std::array<vorel_iret, ahesp_key::key_count> t{};
    t[ahesp_key::spi] = make_key("ahesp.spi", VTYPE_UINT32);
    return t;
}
static_assert(all_named(ahesp_table()));

// The security parameters index: bytes 0-3 of an ESP header, 4-7 of an AH
// header (behind next header, payload length and two reserved bytes).
constexpr size_t kEspSpiOffset = 0;
constexpr size_t kAhSpiOffset = 4;
constexpr size_t kSpiLen = 4;

} // namespace voreld_module
