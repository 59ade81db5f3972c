// BASE: interpreters for what every IPv4 packet message carries: the
// link-layer bytes, the out-of-band data, the IPv4 header and the TCP, ICMP,
// UDP and AH/ESP headers behind it.
//
// Every interpreter checks the bytes it reads against data_len before it
// writes a key: a message too short for them yields null (or, for "ahesp",
// an absent key), never a read past the packet.

#include <voreld/voreld.h>

#include "module_keys.h"
#include "register_table.h"

#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

namespace {

using namespace voreld_module;

// ---- helpers ---------------------------------------------------------------

inline void clear_present(vorel_iret &key) {
    key.flags &= static_cast<uint16_t>(~KEYF_PRESENT);
}

// True when text holds a NUL within its field, so handing out its address
// cannot send a reader past the field. The field is read eight bytes at a
// time: a word w holds a zero byte exactly when
// (w - 0x0101...01) & ~w & 0x8080...80 is not zero.
template <size_t N> bool terminated(const char (&text)[N]) {
    static_assert(N % 8 == 0);
    constexpr uint64_t ones = 0x0101010101010101;
    constexpr uint64_t highs = 0x8080808080808080;
    uint64_t zero_bytes = 0;
    for (size_t i = 0; i < N; i += 8) {
        uint64_t w;
        std::memcpy(&w, text + i, sizeof w);
        zero_bytes |= (w - ones) & ~w & highs;
    }
    return zero_bytes != 0;
}

constexpr size_t kIpv4HeaderLen = 20;
constexpr size_t kIpv4ProtocolOffset = 9;

// The bytes of the message behind the IPv4 header, 4 * ihl into the
// payload, when the packet's protocol byte is `protocol`; empty when it is
// another or the message ends before them. ihl is used as it stands: no
// minimum of 5 is applied.
std::span<const uint8_t> transport_bytes(const vorel_packet_msg *pkt, uint8_t protocol) {
    if (pkt->data_len <= kIpv4ProtocolOffset || pkt->payload[kIpv4ProtocolOffset] != protocol)
        return {};
    const size_t offset = 4u * (pkt->payload[0] & 0x0fu);
    if (pkt->data_len < offset) return {};
    return {pkt->payload + offset, pkt->data_len - offset};
}

// ---- raw -------------------------------------------------------------------

namespace raw_key {
enum : unsigned { mac, pkt, pktlen, key_count };
}

constexpr std::array<vorel_iret, raw_key::key_count> raw_table() {
    std::array<vorel_iret, raw_key::key_count> t{};
    t[raw_key::mac] = make_key("raw.mac", VTYPE_STRING, KEYF_RELEASE);
    t[raw_key::pkt] = make_key("raw.pkt", VTYPE_BYTES);
    t[raw_key::pktlen] = make_key("raw.pktlen", VTYPE_UINT32);
    return t;
}
static_assert(all_named(raw_table()));
constinit std::array<vorel_iret, raw_key::key_count> raw_rets = raw_table();

// "xx:" in lower-case hex for every byte value, padded to four bytes so
// that one store writes each: the next byte's text overwrites the padding.
constexpr std::array<std::array<char, 4>, 256> hex_colon = [] {
    constexpr char digits[] = "0123456789abcdef";
    std::array<std::array<char, 4>, 256> t{};
    for (size_t i = 0; i < 256; ++i)
        t[i] = {digits[i >> 4], digits[i & 15], ':', '\0'};
    return t;
}();

vorel_iret *_interp_raw(vorel_interpreter *ip, vorel_packet_msg *pkt) {
    vorel_iret *ret = ip->result;

    // mac_len may count up to 255 while mac holds 80: format what is there.
    const size_t mac_len = pkt->mac_len < VOREL_MAC_CAPACITY ? pkt->mac_len : VOREL_MAC_CAPACITY;
    if (mac_len != 0) {
        // "xx:" for each byte, the last one "xx " instead, then the NUL.
        char *text = static_cast<char *>(std::malloc(3 * mac_len + 1));
        if (text == nullptr) {
            __voreld_log(VOREL_LOG_ERROR, "voreld_BASE", __LINE__, "OOM!!!\n");
            return nullptr;
        }
        // The last byte's padding lands on the NUL's place, inside the text.
        // Unrolled: the loop's own steps cost more than the store.
#pragma GCC unroll 4
        for (size_t i = 0; i < mac_len; ++i)
            std::memcpy(text + 3 * i, hex_colon[pkt->mac[i]].data(), 4);
        text[3 * mac_len - 1] = ' ';
        text[3 * mac_len] = '\0';
        ret[raw_key::mac].value.ptr = text; // the host owns it from here on
        set_present(ret[raw_key::mac]);
    }

    ret[raw_key::pkt].value.ptr = pkt->payload;
    set_present(ret[raw_key::pkt]);
    ret[raw_key::pktlen].value.ui32 = static_cast<uint32_t>(pkt->data_len);
    set_present(ret[raw_key::pktlen]);
    return ret;
}

// ---- oob -------------------------------------------------------------------

namespace oob_key {
enum : unsigned { prefix, time_sec, time_usec, mark, in, out, key_count };
}

constexpr std::array<vorel_iret, oob_key::key_count> oob_table() {
    std::array<vorel_iret, oob_key::key_count> t{};
    t[oob_key::prefix] = make_key("oob.prefix", VTYPE_STRING);
    t[oob_key::time_sec] = make_key("oob.time.sec", VTYPE_UINT32);
    t[oob_key::time_usec] = make_key("oob.time.usec", VTYPE_UINT32);
    t[oob_key::mark] = make_key("oob.mark", VTYPE_UINT32);
    t[oob_key::in] = make_key("oob.in", VTYPE_STRING);
    t[oob_key::out] = make_key("oob.out", VTYPE_STRING);
    return t;
}
static_assert(all_named(oob_table()));
constinit std::array<vorel_iret, oob_key::key_count> oob_rets = oob_table();

vorel_iret *_interp_oob(vorel_interpreter *ip, vorel_packet_msg *pkt) {
    vorel_iret *ret = ip->result;

    // A text field without a NUL is left absent rather than handed out.
    if (terminated(pkt->prefix)) {
        ret[oob_key::prefix].value.ptr = pkt->prefix;
        set_present(ret[oob_key::prefix]);
    }

    // Seconds of 0 mean "no time stamp"; clearing here keeps an earlier
    // packet's time from passing for this one's.
    if (pkt->timestamp_sec != 0) {
        ret[oob_key::time_sec].value.ui32 = static_cast<uint32_t>(pkt->timestamp_sec);
        set_present(ret[oob_key::time_sec]);
        ret[oob_key::time_usec].value.ui32 = static_cast<uint32_t>(pkt->timestamp_usec);
        set_present(ret[oob_key::time_usec]);
    } else {
        clear_present(ret[oob_key::time_sec]);
        clear_present(ret[oob_key::time_usec]);
    }

    ret[oob_key::mark].value.ui32 = static_cast<uint32_t>(pkt->mark);
    set_present(ret[oob_key::mark]);

    if (terminated(pkt->indev_name)) {
        ret[oob_key::in].value.ptr = pkt->indev_name;
        set_present(ret[oob_key::in]);
    }
    if (terminated(pkt->outdev_name)) {
        ret[oob_key::out].value.ptr = pkt->outdev_name;
        set_present(ret[oob_key::out]);
    }
    return ret;
}

// ---- ip --------------------------------------------------------------------

namespace ip_key {
enum : unsigned { saddr, daddr, protocol, tos, ttl, totlen, ihl, csum, id, fragoff, key_count };
}

constexpr std::array<vorel_iret, ip_key::key_count> ip_table() {
    std::array<vorel_iret, ip_key::key_count> t{};
    t[ip_key::saddr] = make_key("ip.saddr", VTYPE_IPV4);
    t[ip_key::daddr] = make_key("ip.daddr", VTYPE_IPV4);
    t[ip_key::protocol] = make_key("ip.protocol", VTYPE_UINT8);
    t[ip_key::tos] = make_key("ip.tos", VTYPE_UINT8);
    t[ip_key::ttl] = make_key("ip.ttl", VTYPE_UINT8);
    t[ip_key::totlen] = make_key("ip.totlen", VTYPE_UINT16);
    t[ip_key::ihl] = make_key("ip.ihl", VTYPE_UINT8);
    t[ip_key::csum] = make_key("ip.csum", VTYPE_UINT16);
    t[ip_key::id] = make_key("ip.id", VTYPE_UINT16);
    t[ip_key::fragoff] = make_key("ip.fragoff", VTYPE_UINT16);
    return t;
}
static_assert(all_named(ip_table()));
constinit std::array<vorel_iret, ip_key::key_count> iphdr_rets = ip_table();

vorel_iret *_interp_iphdr(vorel_interpreter *ip, vorel_packet_msg *pkt) {
    if (pkt->data_len < kIpv4HeaderLen) return nullptr;
    vorel_iret *ret = ip->result;
    const uint8_t *h = pkt->payload;

    ret[ip_key::saddr].value.ui32 = load_be<uint32_t>(h + 12);
    set_present(ret[ip_key::saddr]);
    ret[ip_key::daddr].value.ui32 = load_be<uint32_t>(h + 16);
    set_present(ret[ip_key::daddr]);
    ret[ip_key::protocol].value.ui8 = h[9];
    set_present(ret[ip_key::protocol]);
    ret[ip_key::tos].value.ui8 = h[1];
    set_present(ret[ip_key::tos]);
    ret[ip_key::ttl].value.ui8 = h[8];
    set_present(ret[ip_key::ttl]);
    ret[ip_key::totlen].value.ui16 = load_be<uint16_t>(h + 2);
    set_present(ret[ip_key::totlen]);
    ret[ip_key::ihl].value.ui8 = h[0] & 0x0f;
    set_present(ret[ip_key::ihl]);
    ret[ip_key::csum].value.ui16 = load_be<uint16_t>(h + 10);
    set_present(ret[ip_key::csum]);
    ret[ip_key::id].value.ui16 = load_be<uint16_t>(h + 4);
    set_present(ret[ip_key::id]);
    // The whole flags-and-offset word, flag bits included.
    ret[ip_key::fragoff].value.ui16 = load_be<uint16_t>(h + 6);
    set_present(ret[ip_key::fragoff]);
    return ret;
}

// ---- tcp -------------------------------------------------------------------

constinit std::array<vorel_iret, tcp_key::key_count> tcphdr_rets = tcp_table();

vorel_iret *_interp_tcphdr(vorel_interpreter *ip, vorel_packet_msg *pkt) {
    const std::span<const uint8_t> t = transport_bytes(pkt, IPPROTO_TCP);
    return tcp_keys(ip->result, t.data(), t.size());
}

// ---- icmp ------------------------------------------------------------------

namespace icmp_key {
enum : unsigned { type, code, echoid, echoseq, gateway, fragmtu, csum, key_count };
}

constexpr std::array<vorel_iret, icmp_key::key_count> icmp_table() {
    std::array<vorel_iret, icmp_key::key_count> t{};
    t[icmp_key::type] = make_key("icmp.type", VTYPE_UINT8);
    t[icmp_key::code] = make_key("icmp.code", VTYPE_UINT8);
    t[icmp_key::echoid] = make_key("icmp.echoid", VTYPE_UINT16);
    t[icmp_key::echoseq] = make_key("icmp.echoseq", VTYPE_UINT16);
    t[icmp_key::gateway] = make_key("icmp.gateway", VTYPE_IPV4);
    t[icmp_key::fragmtu] = make_key("icmp.fragmtu", VTYPE_UINT16);
    t[icmp_key::csum] = make_key("icmp.csum", VTYPE_UINT16);
    return t;
}
static_assert(all_named(icmp_table()));
constinit std::array<vorel_iret, icmp_key::key_count> icmphdr_rets = icmp_table();

// What bytes 4-7 of an ICMP header hold, by type (and code, for type 3).
enum class IcmpRest { None, Echo, Gateway, FragMtu };

IcmpRest icmp_rest(uint8_t type, uint8_t code) {
    switch (type) {
    case 0: // echo reply
    case 8: // echo request
        return IcmpRest::Echo;
    case 5:  // redirect
    case 12: // parameter problem: its pointer byte lands in the top byte
        return IcmpRest::Gateway;
    case 3: // destination unreachable; code 4 is "fragmentation needed"
        return code == 4 ? IcmpRest::FragMtu : IcmpRest::None;
    default:
        return IcmpRest::None;
    }
}

constexpr size_t kIcmpFixedLen = 4; // type, code, checksum
constexpr size_t kIcmpHeaderLen = 8;

vorel_iret *_interp_icmp(vorel_interpreter *ip, vorel_packet_msg *pkt) {
    const std::span<const uint8_t> t = transport_bytes(pkt, IPPROTO_ICMP);
    if (t.size() < kIcmpFixedLen) return nullptr;
    const uint8_t *h = t.data();
    const IcmpRest rest = icmp_rest(h[0], h[1]);
    if (rest != IcmpRest::None && t.size() < kIcmpHeaderLen) return nullptr;
    vorel_iret *ret = ip->result;

    ret[icmp_key::type].value.ui8 = h[0];
    set_present(ret[icmp_key::type]);
    ret[icmp_key::code].value.ui8 = h[1];
    set_present(ret[icmp_key::code]);
    switch (rest) {
    case IcmpRest::Echo:
        ret[icmp_key::echoid].value.ui16 = load_be<uint16_t>(h + 4);
        set_present(ret[icmp_key::echoid]);
        ret[icmp_key::echoseq].value.ui16 = load_be<uint16_t>(h + 6);
        set_present(ret[icmp_key::echoseq]);
        break;
    case IcmpRest::Gateway:
        ret[icmp_key::gateway].value.ui32 = load_be<uint32_t>(h + 4);
        set_present(ret[icmp_key::gateway]);
        break;
    case IcmpRest::FragMtu:
        ret[icmp_key::fragmtu].value.ui16 = load_be<uint16_t>(h + 6);
        set_present(ret[icmp_key::fragmtu]);
        break;
    case IcmpRest::None:
        break;
    }
    // Kept as the bytes lie, unlike every other 16-bit key: consumers of
    // this key have always read it that way.
    uint8_t *csum = reinterpret_cast<uint8_t *>(&ret[icmp_key::csum].value.ui16);
    csum[0] = h[2];
    csum[1] = h[3];
    set_present(ret[icmp_key::csum]);
    return ret;
}

// ---- udp -------------------------------------------------------------------

constinit std::array<vorel_iret, udp_key::key_count> udphdr_rets = udp_table();

vorel_iret *_interp_udp(vorel_interpreter *ip, vorel_packet_msg *pkt) {
    const std::span<const uint8_t> t = transport_bytes(pkt, IPPROTO_UDP);
    return udp_keys(ip->result, t.data(), t.size());
}

// ---- ahesp -----------------------------------------------------------------

constinit std::array<vorel_iret, ahesp_key::key_count> ahesphdr_rets = ahesp_table();

vorel_iret *_interp_ahesp(vorel_interpreter *ip, vorel_packet_msg *pkt) {
    vorel_iret *ret = ip->result;
    const uint8_t *spi = nullptr;
    if (const auto esp = transport_bytes(pkt, IPPROTO_ESP); esp.size() >= kEspSpiOffset + kSpiLen)
        spi = esp.data() + kEspSpiOffset;
    else if (const auto ah = transport_bytes(pkt, IPPROTO_AH); ah.size() >= kAhSpiOffset + kSpiLen)
        spi = ah.data() + kAhSpiOffset;
    if (spi != nullptr) set_u32(ret[ahesp_key::spi], load_be<uint32_t>(spi));
    // Every packet gets the array, an IPsec one or not.
    return ret;
}

// ---- registry --------------------------------------------------------------

// In registration order; next and id stay 0 for the host's use.
// clang-format off
constinit vorel_interpreter base_ip[] = {
    {.next = nullptr, .name = "raw",   .id = 0, .interp = _interp_raw,    .key_num = raw_key::key_count,   .result = raw_rets.data()},
    {.next = nullptr, .name = "oob",   .id = 0, .interp = _interp_oob,    .key_num = oob_key::key_count,   .result = oob_rets.data()},
    {.next = nullptr, .name = "ip",    .id = 0, .interp = _interp_iphdr,  .key_num = ip_key::key_count,    .result = iphdr_rets.data()},
    {.next = nullptr, .name = "tcp",   .id = 0, .interp = _interp_tcphdr, .key_num = tcp_key::key_count,   .result = tcphdr_rets.data()},
    {.next = nullptr, .name = "icmp",  .id = 0, .interp = _interp_icmp,   .key_num = icmp_key::key_count,  .result = icmphdr_rets.data()},
    {.next = nullptr, .name = "udp",   .id = 0, .interp = _interp_udp,    .key_num = udp_key::key_count,   .result = udphdr_rets.data()},
    {.next = nullptr, .name = "ahesp", .id = 0, .interp = _interp_ahesp,  .key_num = ahesp_key::key_count, .result = ahesphdr_rets.data()},
    {}, // terminator: a null interp ends the walk
};
// clang-format on

} // namespace

extern "C" {

__attribute__((visibility("default"))) void _base_reg_ip(void) {
    vorel_register_table(base_ip);
}

// The shared object's load-time entry: the dynamic loader runs it once per
// load, before dlopen returns.
__attribute__((visibility("default"))) void _init(void) {
    _base_reg_ip();
}

} // extern "C"
