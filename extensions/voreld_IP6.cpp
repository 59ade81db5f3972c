// IP6: interpreters for IPv6 packet messages: the fixed header, the chain
// of extension headers behind it, and the TCP, UDP, ICMPv6 and AH/ESP
// headers where the chain ends.
//
// The link-layer bytes and the out-of-band data of an IPv6 message are
// what BASE's "raw" and "oob" give for any message: this module's family
// table has the host run those two records for IPv6 messages as well,
// rather than a second copy of them here.
//
// As in BASE, every interpreter checks the bytes it reads against data_len
// before it writes a key: a message too short for a header yields none of
// that header's keys, never a read past the packet.

#include <voreld/voreld.h>

#include "module_keys.h"
#include "register_table.h"

#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

using namespace voreld_module;

// ---- the header chain ------------------------------------------------------

constexpr size_t kIpv6HeaderLen = 40;
constexpr size_t kNextHeaderOffset = 6;

// Extension headers the walk steps over (RFC 8200, RFC 4302).
constexpr uint8_t kHopByHop = 0;
constexpr uint8_t kRouting = 43;
constexpr uint8_t kFragment = 44;
constexpr uint8_t kAh = 51;
constexpr uint8_t kDestOptions = 60;
constexpr uint8_t kIcmpv6 = 58;

constexpr size_t kFragmentHeaderLen = 8;
constexpr uint16_t kFragOffsetMask = 0xfff8; // the 13-bit offset above the flags

// Whether the walk steps over a header of this number.
inline bool is_extension(uint8_t next) {
    return next == kHopByHop || next == kRouting || next == kFragment || next == kAh ||
           next == kDestOptions;
}

// Where the chain of one message leads. Each interpreter walks it for
// itself, as they do not read one another's keys; a message without
// extension headers, most of them, takes the short way in each.
struct Chain {
    bool reached = false;        // the walk got to the upper layer within data_len
    uint8_t protocol = 0;        // the number it stopped at
    size_t upper = 0;            // payload offset of the upper-layer header
    bool fragment = false;       // a fragment header is in the chain
    bool later_fragment = false; // ... and its offset is not 0
    uint16_t fragoff = 0;        // the first fragment header's offset-and-flags word
    uint32_t fragid = 0;
    const uint8_t *spi = nullptr; // the first AH's or ESP's SPI, when captured
};

// Steps over hop-by-hop, routing and destination options ((n+1) x 8
// bytes), fragment (8 bytes) and AH ((n+2) x 4 bytes) headers as far as the
// captured bytes go. Stops at any other number, ESP and "no next header"
// included, and behind a fragment header whose offset is not 0: what
// follows that is the middle of a datagram.
Chain walk_chain(const vorel_packet_msg *pkt) {
    Chain c;
    const uint8_t *p = pkt->payload;
    const size_t len = pkt->data_len;
    if (len < kIpv6HeaderLen) return c;
    uint8_t next = p[kNextHeaderOffset];
    size_t off = kIpv6HeaderLen;
    for (;;) {
        const size_t left = len - off;
        size_t header_len = 0;
        switch (next) {
        case kHopByHop:
        case kRouting:
        case kDestOptions:
            if (left < 2) return c;
            header_len = (size_t{p[off + 1]} + 1) * 8;
            break;
        case kAh:
            if (left < 2) return c;
            if (c.spi == nullptr && left >= kAhSpiOffset + kSpiLen) c.spi = p + off + kAhSpiOffset;
            header_len = (size_t{p[off + 1]} + 2) * 4;
            break;
        case kFragment:
            if (left < kFragmentHeaderLen) return c;
            if (!c.fragment) {
                c.fragment = true;
                c.fragoff = load_be<uint16_t>(p + off + 2);
                c.fragid = load_be<uint32_t>(p + off + 4);
            }
            header_len = kFragmentHeaderLen;
            break;
        default:
            if (next == IPPROTO_ESP && c.spi == nullptr && left >= kEspSpiOffset + kSpiLen)
                c.spi = p + off + kEspSpiOffset;
            c.reached = true;
            c.protocol = next;
            c.upper = off;
            return c;
        }
        if (header_len > left) return c;
        const bool stop_here =
            next == kFragment && (load_be<uint16_t>(p + off + 2) & kFragOffsetMask) != 0;
        next = p[off];
        off += header_len;
        if (stop_here) {
            c.later_fragment = true;
            c.reached = true;
            c.protocol = next;
            c.upper = off;
            return c;
        }
    }
}

// The upper-layer header's bytes when the chain ends in `protocol` and the
// packet is not a later fragment; empty otherwise.
struct Upper {
    const uint8_t *data = nullptr;
    size_t size = 0;
};
Upper upper_behind_chain(const vorel_packet_msg *pkt, uint8_t protocol) {
    const Chain c = walk_chain(pkt);
    if (!c.reached || c.later_fragment || c.protocol != protocol) return {};
    return {pkt->payload + c.upper, pkt->data_len - c.upper};
}
// The short way, inline in each interpreter, for a message without
// extension headers.
inline Upper upper_layer(const vorel_packet_msg *pkt, uint8_t protocol) {
    if (pkt->data_len < kIpv6HeaderLen) return {};
    const uint8_t next = pkt->payload[kNextHeaderOffset];
    if (is_extension(next)) return upper_behind_chain(pkt, protocol);
    if (next != protocol) return {};
    return {pkt->payload + kIpv6HeaderLen, pkt->data_len - kIpv6HeaderLen};
}

// ---- ip6 -------------------------------------------------------------------

namespace ip6_key {
enum : unsigned {
    saddr,
    daddr,
    tc,
    flowlabel,
    payloadlen,
    nexthdr,
    hoplimit,
    protocol,
    fragoff,
    fragid,
    key_count
};
}

constexpr std::array<vorel_iret, ip6_key::key_count> ip6_table() {
    std::array<vorel_iret, ip6_key::key_count> t{};
    t[ip6_key::saddr] = make_key("ip6.saddr", VTYPE_IPV6);
    t[ip6_key::daddr] = make_key("ip6.daddr", VTYPE_IPV6);
    t[ip6_key::tc] = make_key("ip6.tc", VTYPE_UINT8);
    t[ip6_key::flowlabel] = make_key("ip6.flowlabel", VTYPE_UINT32);
    t[ip6_key::payloadlen] = make_key("ip6.payloadlen", VTYPE_UINT16);
    t[ip6_key::nexthdr] = make_key("ip6.nexthdr", VTYPE_UINT8);
    t[ip6_key::hoplimit] = make_key("ip6.hoplimit", VTYPE_UINT8);
    t[ip6_key::protocol] = make_key("ip6.protocol", VTYPE_UINT8);
    t[ip6_key::fragoff] = make_key("ip6.fragoff", VTYPE_UINT16);
    t[ip6_key::fragid] = make_key("ip6.fragid", VTYPE_UINT32);
    return t;
}
static_assert(all_named(ip6_table()));
constinit std::array<vorel_iret, ip6_key::key_count> ip6_rets = ip6_table();

constexpr size_t kSaddrOffset = 8;
constexpr size_t kDaddrOffset = 24;

vorel_iret *_interp_ip6hdr(vorel_interpreter *ip, vorel_packet_msg *pkt) {
    if (pkt->data_len < kIpv6HeaderLen) return nullptr;
    vorel_iret *ret = ip->result;
    uint8_t *h = pkt->payload;

    // The addresses stay where they lie, like the packet bytes of "raw.pkt".
    ret[ip6_key::saddr].value.ptr = h + kSaddrOffset;
    set_present(ret[ip6_key::saddr]);
    ret[ip6_key::daddr].value.ptr = h + kDaddrOffset;
    set_present(ret[ip6_key::daddr]);
    // Version (4 bits), traffic class (8), flow label (20).
    set_u8(ret[ip6_key::tc], static_cast<uint8_t>((h[0] & 0x0f) << 4 | h[1] >> 4));
    set_u32(ret[ip6_key::flowlabel], load_be<uint32_t>(h) & 0x000fffff);
    set_u16(ret[ip6_key::payloadlen], load_be<uint16_t>(h + 4));
    set_u8(ret[ip6_key::nexthdr], h[kNextHeaderOffset]);
    set_u8(ret[ip6_key::hoplimit], h[7]);

    if (!is_extension(h[kNextHeaderOffset])) {
        set_u8(ret[ip6_key::protocol], h[kNextHeaderOffset]); // the upper layer at once
        return ret;
    }
    const Chain c = walk_chain(pkt);
    if (c.reached) set_u8(ret[ip6_key::protocol], c.protocol);
    if (c.fragment) {
        set_u16(ret[ip6_key::fragoff], c.fragoff);
        set_u32(ret[ip6_key::fragid], c.fragid);
    }
    return ret;
}

// ---- tcp6 and udp6 ----------------------------------------------------------

// The keys, names and conversions of BASE's "tcp" and "udp", so that one
// query serves both families.
constinit std::array<vorel_iret, tcp_key::key_count> tcp6_rets = tcp_table();
constinit std::array<vorel_iret, udp_key::key_count> udp6_rets = udp_table();

vorel_iret *_interp_tcp6(vorel_interpreter *ip, vorel_packet_msg *pkt) {
    const Upper t = upper_layer(pkt, IPPROTO_TCP);
    return tcp_keys(ip->result, t.data, t.size);
}

vorel_iret *_interp_udp6(vorel_interpreter *ip, vorel_packet_msg *pkt) {
    const Upper u = upper_layer(pkt, IPPROTO_UDP);
    return udp_keys(ip->result, u.data, u.size);
}

// ---- icmp6 -----------------------------------------------------------------

namespace icmp6_key {
enum : unsigned { type, code, csum, echoid, echoseq, mtu, key_count };
}

constexpr std::array<vorel_iret, icmp6_key::key_count> icmp6_table() {
    std::array<vorel_iret, icmp6_key::key_count> t{};
    t[icmp6_key::type] = make_key("icmp6.type", VTYPE_UINT8);
    t[icmp6_key::code] = make_key("icmp6.code", VTYPE_UINT8);
    t[icmp6_key::csum] = make_key("icmp6.csum", VTYPE_UINT16);
    t[icmp6_key::echoid] = make_key("icmp6.echoid", VTYPE_UINT16);
    t[icmp6_key::echoseq] = make_key("icmp6.echoseq", VTYPE_UINT16);
    t[icmp6_key::mtu] = make_key("icmp6.mtu", VTYPE_UINT32);
    return t;
}
static_assert(all_named(icmp6_table()));
constinit std::array<vorel_iret, icmp6_key::key_count> icmp6_rets = icmp6_table();

// ICMPv6 types (RFC 4443) whose bytes 4-7 this interpreter reads.
constexpr uint8_t kPacketTooBig = 2;
constexpr uint8_t kEchoRequest = 128;
constexpr uint8_t kEchoReply = 129;
constexpr size_t kIcmpFixedLen = 4; // type, code, checksum
constexpr size_t kIcmpHeaderLen = 8;

vorel_iret *_interp_icmp6(vorel_interpreter *ip, vorel_packet_msg *pkt) {
    const Upper u = upper_layer(pkt, kIcmpv6);
    if (u.size < kIcmpFixedLen) return nullptr;
    const uint8_t *h = u.data;
    const bool echo = h[0] == kEchoRequest || h[0] == kEchoReply;
    const bool too_big = h[0] == kPacketTooBig;
    if ((echo || too_big) && u.size < kIcmpHeaderLen) return nullptr;
    vorel_iret *ret = ip->result;

    set_u8(ret[icmp6_key::type], h[0]);
    set_u8(ret[icmp6_key::code], h[1]);
    set_u16(ret[icmp6_key::csum], load_be<uint16_t>(h + 2));
    if (echo) {
        set_u16(ret[icmp6_key::echoid], load_be<uint16_t>(h + 4));
        set_u16(ret[icmp6_key::echoseq], load_be<uint16_t>(h + 6));
    }
    if (too_big) set_u32(ret[icmp6_key::mtu], load_be<uint32_t>(h + 4));
    return ret;
}

// ---- ahesp6 ----------------------------------------------------------------

constinit std::array<vorel_iret, ahesp_key::key_count> ahesp6_rets = ahesp_table();

// Null for a packet without AH or ESP, so that the host skips the array.
vorel_iret *_interp_ahesp6(vorel_interpreter *ip, vorel_packet_msg *pkt) {
    if (pkt->data_len < kIpv6HeaderLen) return nullptr;
    const uint8_t next = pkt->payload[kNextHeaderOffset];
    if (!is_extension(next) && next != IPPROTO_ESP) return nullptr;
    const Chain c = walk_chain(pkt);
    if (c.spi == nullptr) return nullptr;
    vorel_iret *ret = ip->result;
    set_u32(ret[ahesp_key::spi], load_be<uint32_t>(c.spi));
    return ret;
}

// ---- registry --------------------------------------------------------------

// In registration order; next and id stay 0 for the host's use. The names
// differ from BASE's, which the host already holds; the keys do not.
// clang-format off
constinit vorel_interpreter ip6_ip[] = {
    {.next = nullptr, .name = "ip6",    .id = 0, .interp = _interp_ip6hdr, .key_num = ip6_key::key_count,   .result = ip6_rets.data()},
    {.next = nullptr, .name = "tcp6",   .id = 0, .interp = _interp_tcp6,   .key_num = tcp_key::key_count,   .result = tcp6_rets.data()},
    {.next = nullptr, .name = "udp6",   .id = 0, .interp = _interp_udp6,   .key_num = udp_key::key_count,   .result = udp6_rets.data()},
    {.next = nullptr, .name = "icmp6",  .id = 0, .interp = _interp_icmp6,  .key_num = icmp6_key::key_count, .result = icmp6_rets.data()},
    {.next = nullptr, .name = "ahesp6", .id = 0, .interp = _interp_ahesp6, .key_num = ahesp_key::key_count, .result = ahesp6_rets.data()},
    {}, // terminator: a null interp ends the walk
};
// clang-format on

} // namespace

extern "C" {

// IPv6 messages go through BASE's "raw" and "oob", which read nothing of
// the packet but its length, and through this module's records; IPv4
// messages through BASE's alone.
__attribute__((visibility("default"))) extern const vorel_family vorel_families[] = {
    {"raw", VOREL_FAMILY_IPV4 | VOREL_FAMILY_IPV6},
    {"oob", VOREL_FAMILY_IPV4 | VOREL_FAMILY_IPV6},
    {"ip6", VOREL_FAMILY_IPV6},
    {"tcp6", VOREL_FAMILY_IPV6},
    {"udp6", VOREL_FAMILY_IPV6},
    {"icmp6", VOREL_FAMILY_IPV6},
    {"ahesp6", VOREL_FAMILY_IPV6},
    {"", 0},
};

__attribute__((visibility("default"))) void _ip6_reg_ip(void) {
    vorel_register_table(ip6_ip);
}

// The shared object's load-time entry: the dynamic loader runs it once per
// load, before dlopen returns.
__attribute__((visibility("default"))) void _init(void) {
    _ip6_reg_ip();
}

} // extern "C"
