#include "outputs/formats/kernel_format.h"

#include "outputs/formats/digits.h"

#include <voreld/voreld.h>

#include <array>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace voreld {
namespace {

using KF = KernelFormat;

struct FieldSpec {
    const char *name;
    uint16_t type;
};

constexpr std::array<FieldSpec, KF::kFieldCount> field_table() {
    std::array<FieldSpec, KF::kFieldCount> t{};
    t[KF::kPrefix] = {"oob.prefix", VTYPE_STRING};
    t[KF::kIn] = {"oob.in", VTYPE_STRING};
    t[KF::kOut] = {"oob.out", VTYPE_STRING};
    t[KF::kMark] = {"oob.mark", VTYPE_UINT32};
    t[KF::kSaddr] = {"ip.saddr", VTYPE_IPV4};
    t[KF::kDaddr] = {"ip.daddr", VTYPE_IPV4};
    t[KF::kProtocol] = {"ip.protocol", VTYPE_UINT8};
    t[KF::kTos] = {"ip.tos", VTYPE_UINT8};
    t[KF::kTtl] = {"ip.ttl", VTYPE_UINT8};
    t[KF::kTotlen] = {"ip.totlen", VTYPE_UINT16};
    t[KF::kIhl] = {"ip.ihl", VTYPE_UINT8};
    t[KF::kId] = {"ip.id", VTYPE_UINT16};
    t[KF::kFragoff] = {"ip.fragoff", VTYPE_UINT16};
    t[KF::kTcpSport] = {"tcp.sport", VTYPE_UINT16};
    t[KF::kTcpDport] = {"tcp.dport", VTYPE_UINT16};
    t[KF::kTcpReserved] = {"tcp.reserved", VTYPE_UINT8};
    t[KF::kTcpWindow] = {"tcp.window", VTYPE_UINT16};
    t[KF::kTcpUrg] = {"tcp.urg", VTYPE_BOOL};
    t[KF::kTcpUrgp] = {"tcp.urgp", VTYPE_UINT16};
    t[KF::kTcpAck] = {"tcp.ack", VTYPE_BOOL};
    t[KF::kTcpPsh] = {"tcp.psh", VTYPE_BOOL};
    t[KF::kTcpRst] = {"tcp.rst", VTYPE_BOOL};
    t[KF::kTcpSyn] = {"tcp.syn", VTYPE_BOOL};
    t[KF::kTcpFin] = {"tcp.fin", VTYPE_BOOL};
    t[KF::kTcpRes2] = {"tcp.res2", VTYPE_BOOL}; // CWR and ECE
    t[KF::kUdpSport] = {"udp.sport", VTYPE_UINT16};
    t[KF::kUdpDport] = {"udp.dport", VTYPE_UINT16};
    t[KF::kUdpLen] = {"udp.len", VTYPE_UINT16};
    t[KF::kIcmpType] = {"icmp.type", VTYPE_UINT8};
    t[KF::kIcmpCode] = {"icmp.code", VTYPE_UINT8};
    t[KF::kIcmpEchoid] = {"icmp.echoid", VTYPE_UINT16};
    t[KF::kIcmpEchoseq] = {"icmp.echoseq", VTYPE_UINT16};
    t[KF::kIcmpGateway] = {"icmp.gateway", VTYPE_IPV4};
    t[KF::kIcmpFragmtu] = {"icmp.fragmtu", VTYPE_UINT16};
    t[KF::kIp6Saddr] = {"ip6.saddr", VTYPE_IPV6};
    t[KF::kIp6Daddr] = {"ip6.daddr", VTYPE_IPV6};
    t[KF::kIp6Tc] = {"ip6.tc", VTYPE_UINT8};
    t[KF::kIp6Flowlabel] = {"ip6.flowlabel", VTYPE_UINT32};
    t[KF::kIp6Payloadlen] = {"ip6.payloadlen", VTYPE_UINT16};
    t[KF::kIp6Nexthdr] = {"ip6.nexthdr", VTYPE_UINT8};
    t[KF::kIp6Hoplimit] = {"ip6.hoplimit", VTYPE_UINT8};
    t[KF::kIcmp6Type] = {"icmp6.type", VTYPE_UINT8};
    t[KF::kIcmp6Code] = {"icmp6.code", VTYPE_UINT8};
    t[KF::kIcmp6Echoid] = {"icmp6.echoid", VTYPE_UINT16};
    t[KF::kIcmp6Echoseq] = {"icmp6.echoseq", VTYPE_UINT16};
    t[KF::kIcmp6Mtu] = {"icmp6.mtu", VTYPE_UINT32};
    return t;
}
constexpr std::array<FieldSpec, KF::kFieldCount> kFields = field_table();

constexpr bool all_named() {
    for (const FieldSpec &f : kFields)
        if (f.name == nullptr || f.type == 0) return false;
    return true;
}
static_assert(all_named());

constexpr uint64_t bit(KF::Field f) {
    return uint64_t{1} << f;
}
static_assert(KF::kFieldCount <= 64);

constexpr uint64_t kIpFields = bit(KF::kSaddr) | bit(KF::kDaddr) | bit(KF::kProtocol) |
                               bit(KF::kTos) | bit(KF::kTtl) | bit(KF::kTotlen) | bit(KF::kIhl) |
                               bit(KF::kId) | bit(KF::kFragoff);
constexpr uint64_t kTcpFields = bit(KF::kTcpSport) | bit(KF::kTcpDport) | bit(KF::kTcpReserved) |
                                bit(KF::kTcpWindow) | bit(KF::kTcpUrg) | bit(KF::kTcpAck) |
                                bit(KF::kTcpPsh) | bit(KF::kTcpRst) | bit(KF::kTcpSyn) |
                                bit(KF::kTcpFin) | bit(KF::kTcpRes2);
constexpr uint64_t kUdpFields = bit(KF::kUdpSport) | bit(KF::kUdpDport) | bit(KF::kUdpLen);
constexpr uint64_t kIcmpFields = bit(KF::kIcmpType) | bit(KF::kIcmpCode);
constexpr uint64_t kEchoFields = bit(KF::kIcmpEchoid) | bit(KF::kIcmpEchoseq);
constexpr uint64_t kIp6Fields = bit(KF::kIp6Saddr) | bit(KF::kIp6Daddr) | bit(KF::kIp6Tc) |
                                bit(KF::kIp6Flowlabel) | bit(KF::kIp6Payloadlen) |
                                bit(KF::kIp6Nexthdr) | bit(KF::kIp6Hoplimit);
constexpr uint64_t kIcmp6Fields = bit(KF::kIcmp6Type) | bit(KF::kIcmp6Code);
constexpr uint64_t kEcho6Fields = bit(KF::kIcmp6Echoid) | bit(KF::kIcmp6Echoseq);

// The kernel builds a line in a buffer of about 1 KiB, the log level's
// bytes included, and cuts off what does not fit: this many bytes from the
// prefix on are left (as its log shows). Only IPv6 packets with long
// chains of extension headers come near it.
constexpr size_t kKernelLineMax = 1016;
// Room for a line: up to kKernelLineMax bytes, 183 more where the escapes
// of 61 bytes of prefix and names widen it, then what may be written past
// the cut before the walk of extension headers sees it (the last header
// named, a transport header, a quoted packet's fixed part): well under 800.
constexpr size_t kLineRoom = 2048;
static_assert(kLineRoom <= Output::kMaxReserve);

constexpr uint32_t kIpHeaderLen = 20;
constexpr uint32_t kTcpHeaderLen = 20;
constexpr uint32_t kUdpHeaderLen = 8;
constexpr uint32_t kIcmpHeaderLen = 8;
constexpr uint32_t kAhHeaderLen = 12;
constexpr uint32_t kEspHeaderLen = 8;
constexpr uint32_t kIp6HeaderLen = 40;
constexpr uint32_t kIp6FragmentLen = 8;

constexpr uint16_t kFlagCe = 0x8000;
constexpr uint16_t kFlagDf = 0x4000;
constexpr uint16_t kFlagMf = 0x2000;
constexpr uint16_t kFragOffset = 0x1fff;
constexpr unsigned kIpFlagShift = 13; // the flags above the offset

enum : uint8_t {
    kIp6HopByHop = 0,
    kProtoIcmp = 1,
    kProtoTcp = 6,
    kProtoUdp = 17,
    kIp6Routing = 43,
    kIp6Fragment = 44,
    kProtoEsp = 50,
    kProtoAh = 51,
    kProtoIcmp6 = 58,
    kIp6DestOptions = 60,
    kProtoUdplite = 136,
};

// The headers the kernel's walk of an IPv6 packet steps through.
constexpr bool is_ip6_extension(uint8_t h) {
    return h == kIp6HopByHop || h == kIp6Routing || h == kIp6Fragment || h == kProtoEsp ||
           h == kProtoAh || h == kIp6DestOptions;
}

enum : uint8_t {
    kIcmpEchoReply = 0,
    kIcmpDestUnreach = 3,
    kIcmpSourceQuench = 4,
    kIcmpRedirect = 5,
    kIcmpEcho = 8,
    kIcmpTimeExceeded = 11,
    kIcmpParameterProb = 12,
    kIcmpTimestamp = 13,
    kIcmpTimestampReply = 14,
    kIcmpAddress = 17,
    kIcmpAddressReply = 18,
    kIcmpFragNeeded = 4, // a code of kIcmpDestUnreach
};

enum : uint8_t {
    kIcmp6DestUnreach = 1,
    kIcmp6PacketTooBig = 2,
    kIcmp6TimeExceeded = 3,
    kIcmp6ParameterProb = 4,
    kIcmp6EchoRequest = 128,
    kIcmp6EchoReply = 129,
};

// The bytes an ICMP message of each type needs from its header on before
// the kernel decodes it; 0: no minimum beyond the header.
constexpr std::array<uint8_t, 19> icmp_required() {
    std::array<uint8_t, 19> t{};
    t[kIcmpEchoReply] = 4;
    t[kIcmpDestUnreach] = 8 + kIpHeaderLen;
    t[kIcmpSourceQuench] = 8 + kIpHeaderLen;
    t[kIcmpRedirect] = 8 + kIpHeaderLen;
    t[kIcmpEcho] = 4;
    t[kIcmpTimeExceeded] = 8 + kIpHeaderLen;
    t[kIcmpParameterProb] = 8 + kIpHeaderLen;
    t[kIcmpTimestamp] = 20;
    t[kIcmpTimestampReply] = 20;
    t[kIcmpAddress] = 12;
    t[kIcmpAddressReply] = 12;
    return t;
}
constexpr std::array<uint8_t, 19> kIcmpRequired = icmp_required();

uint16_t be16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
uint32_t be32(const uint8_t *p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

template <size_t N> char *put(char *o, const char (&s)[N]) {
    std::memcpy(o, s, N - 1);
    return o + N - 1;
}

char *put_upper(char *o, uint8_t v) {
    std::memcpy(o, digits::kUpperHexPairs[v].c, 2);
    return o + 2;
}
char *put_lower(char *o, uint8_t v) {
    std::memcpy(o, digits::kHexPairs[v].c, 2);
    return o + 2;
}
// "xx:" for every byte value, copied four bytes at a time.
struct HexColon {
    char c[4];
};
constexpr std::array<HexColon, 256> make_hex_colons() {
    std::array<HexColon, 256> t{};
    for (unsigned b = 0; b < 256; ++b)
        t[b] = {{digits::kHexPairs[b].c[0], digits::kHexPairs[b].c[1], ':', '\0'}};
    return t;
}
constexpr std::array<HexColon, 256> kHexColons = make_hex_colons();

template <size_t N> char *put_hex_colons(char *o, const uint8_t *b) {
#pragma GCC unroll 16
    for (size_t i = 0; i < N; ++i)
        std::memcpy(o + 3 * i, kHexColons[b[i]].c, 4);
    return o + 3 * N;
}

// The link-layer header, "xx:" a byte; Ethernet's, nearly every packet's,
// in fixed stores.
constexpr size_t kEthernetHeaderLen = 14;
char *put_mac(char *o, const uint8_t *mac, size_t n) {
    if (n == kEthernetHeaderLen) return put_hex_colons<kEthernetHeaderLen>(o, mac);
    for (size_t i = 0; i < n; ++i)
        o = put_hex_colons<1>(o, mac + i);
    return o;
}

// The TCP flags of header byte 13 as the kernel names them, highest bit
// first, four bytes a flag: a set's text is one copy of 32 bytes, of
// which len are kept.
struct TcpFlagTexts {
    char c[32];
};
struct TcpFlags {
    std::array<TcpFlagTexts, 256> text;
    std::array<uint8_t, 256> len;
};
constexpr TcpFlags make_tcp_flags() {
    constexpr char names[8][5] = {"CWR ", "ECE ", "URG ", "ACK ", "PSH ", "RST ", "SYN ", "FIN "};
    TcpFlags t{};
    for (unsigned flags = 0; flags < 256; ++flags) {
        unsigned n = 0;
        for (unsigned i = 0; i < 8; ++i)
            if (flags & (0x80u >> i))
                for (unsigned j = 0; j < 4; ++j)
                    t.text[flags].c[n++] = names[i][j];
        t.len[flags] = static_cast<uint8_t>(n);
    }
    return t;
}
constexpr TcpFlags kTcpFlags = make_tcp_flags();

char *put_tcp_flags(char *o, uint8_t flags) {
    std::memcpy(o, kTcpFlags.text[flags].c, sizeof(TcpFlagTexts));
    return o + kTcpFlags.len[flags];
}

// IPv4's CE, DF and MF (the top three bits of the fragment word), three
// bytes a flag: one copy of 12, of which len are kept.
struct IpFlagTexts {
    char c[12];
    uint32_t len;
};
constexpr std::array<IpFlagTexts, 8> make_ip_flags() {
    constexpr char names[3][4] = {"CE ", "DF ", "MF "};
    constexpr uint16_t bits[3] = {kFlagCe, kFlagDf, kFlagMf};
    std::array<IpFlagTexts, 8> t{};
    for (unsigned flags = 0; flags < 8; ++flags) {
        unsigned n = 0;
        for (unsigned i = 0; i < 3; ++i)
            if ((flags << kIpFlagShift) & bits[i])
                for (unsigned j = 0; j < 3; ++j)
                    t[flags].c[n++] = names[i][j];
        t[flags].len = n;
    }
    return t;
}
constexpr std::array<IpFlagTexts, 8> kIpFlags = make_ip_flags();

char *put_ip_flags(char *o, uint16_t frag) {
    const IpFlagTexts &f = kIpFlags[frag >> kIpFlagShift];
    std::memcpy(o, f.c, sizeof f.c);
    return o + f.len;
}

// Lower-case hex without leading zeros: the eight digits from four pairs
// in one word, the leading zeros shifted out, stored in one (what it
// stores behind the digits lies beyond the end returned).
char *put_hex(char *o, uint32_t v) {
    constexpr bool little = std::endian::native == std::endian::little;
    uint64_t w = 0;
#pragma GCC unroll 4
    for (unsigned i = 0; i < 4; ++i) {
        uint16_t pair;
        std::memcpy(&pair, digits::kHexPairs[(v >> (24 - 8 * i)) & 0xff].c, 2);
        w |= uint64_t{pair} << (little ? 16 * i : 48 - 16 * i);
    }
    const unsigned n = (static_cast<unsigned>(std::bit_width(v | 1)) + 3) / 4;
    const unsigned skip = 8 * (8 - n);
    w = little ? w >> skip : w << skip;
    std::memcpy(o, &w, 8);
    return o + n;
}

// Eight hex digits, leading zeros kept.
char *put_hex8(char *o, uint32_t v) {
#pragma GCC unroll 4
    for (int shift = 24; shift >= 0; shift -= 8)
        o = put_lower(o, static_cast<uint8_t>(v >> shift));
    return o;
}

// What follows an ICMP or ICMPv6 type and code: "ID= SEQ= " of an echo,
// from bytes 4-7.
char *put_echo(char *o, uint32_t rest) {
    o = digits::put_number(put(o, "ID="), rest >> 16);
    o = digits::put_number(put(o, " SEQ="), rest & 0xffff);
    *o++ = ' ';
    return o;
}

// The quoted packet of an error, and the MTU of one that carries it.
template <typename Quote> char *put_quoted(char *o, bool outer, Quote quote) {
    // The kernel goes into the quoted packet once, not deeper.
    if (outer) {
        *o++ = '[';
        quote(o);
        o = put(o, "] ");
    }
    return o;
}
char *put_mtu(char *o, uint32_t mtu) {
    o = digits::put_number(put(o, "MTU="), mtu);
    *o++ = ' ';
    return o;
}

// A text as the kernel log shows it: control bytes, bytes above 0x7e and
// the backslash as \xNN. At most max bytes, up to the NUL; widened grows
// by the bytes that the escapes add.
constexpr std::array<bool, 256> make_shown_plain() {
    std::array<bool, 256> t{};
    for (unsigned c = 0x20; c < 0x7f; ++c)
        t[c] = c != '\\';
    return t;
}
// The bytes the kernel log shows as they are; the NUL is not one of them.
constexpr std::array<bool, 256> kShownPlain = make_shown_plain();

char *put_text(char *o, const char *s, size_t max, size_t &widened) {
    for (size_t i = 0; i < max; ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (kShownPlain[c]) {
            *o++ = static_cast<char>(c);
            continue;
        }
        if (c == '\0') break;
        o = put_lower(put(o, "\\x"), c);
        widened += 3;
    }
    return o;
}

// The same for a text in one of the message's own fields, all of whose
// Size bytes can be read, the last never shown: sixteen bytes at a time
// looked at in registers and stored whole, up to the NUL, while all are
// shown as they are; from a block that holds another byte on, the way
// above. Stores up to 16 bytes behind the end it returns.
template <size_t Size> char *put_field_text(char *o, const char *s, size_t &widened) {
#if defined(__SSE2__)
    static_assert(Size % 16 == 0);
    if (s[0] == '\0') return o; // the most common text of all
    for (size_t at = 0; at < Size; at += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + at));
        // Signed bytes: above 0x1f and below 0x7f is what the log shows,
        // the backslash apart.
        const __m128i shown =
            _mm_andnot_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('\\')),
                             _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8(0x1f)),
                                           _mm_cmplt_epi8(x, _mm_set1_epi8(0x7f))));
        auto ends = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_setzero_si128())));
        if (at + 16 == Size) ends |= 1u << 15; // the field's last byte
        const unsigned n = static_cast<unsigned>(std::countr_zero(ends | 1u << 16));
        const unsigned wanted = (1u << n) - 1;
        if ((static_cast<unsigned>(_mm_movemask_epi8(shown)) & wanted) != wanted)
            return put_text(o, s + at, Size - 1 - at, widened);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(o), x);
        o += n;
        if (n < 16) break;
    }
    return o;
#else
    return put_text(o, s, Size - 1, widened);
#endif
}

struct Ip4 {
    uint32_t saddr, daddr;
    uint16_t totlen, id, frag;
    uint8_t tos, ttl, protocol, ihl;
};
struct Ip6 {
    const uint8_t *saddr, *daddr;
    uint32_t flowlabel;
    uint16_t payloadlen;
    uint8_t tc, nexthdr, hoplimit;
};
struct Tcp {
    uint16_t sport, dport, window, urgp;
    uint8_t reserved; // the low nibble of byte 12
    uint8_t flags;    // byte 13: CWR ECE URG ACK PSH RST SYN FIN
};
struct Udp {
    uint16_t sport, dport, len;
};
struct Icmp {
    uint8_t type, code;
    uint32_t rest; // bytes 4-7: echo id and sequence, gateway, pointer, MTU
};

// Full-length groups, as the kernel's %pI6 writes them.
char *put_ipv6_full(char *o, const uint8_t *a) {
#pragma GCC unroll 8
    for (int i = 0; i < 16; i += 2) {
        o = put_lower(put_lower(o, a[i]), a[i + 1]);
        *o++ = ':';
    }
    return o - 1;
}

// One packet as the kernel's dump of it walks it: the message's bytes, and
// the keys of the outer packet.
class Dump {
  public:
    Dump(const vorel_iret *const *keys, uint64_t present, const vorel_packet_msg &msg,
         const char *stop)
        : k_(keys), present_(present), p_(msg.payload),
          len_(msg.data_len > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(msg.data_len)),
          stop_(stop) {}

    // The IPv4 or IPv6 part from off on. False where the kernel stops
    // before the mark (a header cut short, and the like).
    bool ipv4(char *&o, uint32_t iphoff);
    bool ipv6(char *&o, uint32_t ip6hoff);

  private:
    bool has(uint32_t off, uint32_t n) const { return off <= len_ && len_ - off >= n; }
    bool keys_hold(uint64_t fields) const { return (present_ & fields) == fields; }
    const vorel_iret &key(KF::Field f) const { return *k_[f]; }

    bool ip_header(uint32_t iphoff, Ip4 &ih) const;
    Ip6 ip6_header(uint32_t ip6hoff) const;
    Tcp tcp(uint32_t off, bool outer) const;
    Udp udp(uint32_t off, bool outer) const;
    Icmp icmp(uint32_t off, bool outer) const;
    Icmp icmp6(uint32_t off, bool outer) const;
    // Each part writes its header's fields at o and moves o behind them;
    // false where the kernel stops the line there.
    bool ip_fields(char *&o, uint32_t iphoff, Ip4 &ih) const;
    bool icmp_part(char *&o, uint32_t off, bool outer);
    bool ah_part(char *&o, uint32_t off, bool fragment) const;
    bool esp_part(char *&o, uint32_t off, bool fragment) const;
    bool ip6_fields(char *&o, uint32_t ip6hoff, Ip6 &ih) const;
    bool ip6_extensions(char *&o, uint32_t &ptr, uint8_t &current, bool &fragment) const;
    bool icmp6_part(char *&o, uint32_t off, bool fragment, bool outer);
    bool tcp_part(char *&o, uint32_t off, bool fragment, bool outer) const;
    bool udp_part(char *&o, uint8_t protocol, uint32_t off, bool fragment, bool outer) const;
    bool transport_part(char *&o, uint8_t protocol, uint32_t off, bool fragment, bool outer) const;

    // The kernel's count of what is left, in its own unsigned arithmetic.
    char *incomplete(char *o, uint32_t off) const {
        o = digits::put_number(put(o, "INCOMPLETE ["), len_ - off);
        return put(o, " bytes] ");
    }

    const vorel_iret *const *k_;
    uint64_t present_;
    const uint8_t *p_;
    uint32_t len_;
    const char *stop_; // the kernel's line ends before this: no more to walk
};

bool Dump::ip_header(uint32_t iphoff, Ip4 &ih) const {
    if (iphoff == 0 && keys_hold(kIpFields)) {
        ih.saddr = key(KF::kSaddr).value.ui32;
        ih.daddr = key(KF::kDaddr).value.ui32;
        ih.totlen = key(KF::kTotlen).value.ui16;
        ih.id = key(KF::kId).value.ui16;
        ih.frag = key(KF::kFragoff).value.ui16;
        ih.tos = key(KF::kTos).value.ui8;
        ih.ttl = key(KF::kTtl).value.ui8;
        ih.protocol = key(KF::kProtocol).value.ui8;
        ih.ihl = key(KF::kIhl).value.ui8 & 0x0f;
        return true;
    }
    if (!has(iphoff, kIpHeaderLen)) return false;
    const uint8_t *h = p_ + iphoff;
    ih.saddr = be32(h + 12);
    ih.daddr = be32(h + 16);
    ih.totlen = be16(h + 2);
    ih.id = be16(h + 4);
    ih.frag = be16(h + 6);
    ih.tos = h[1];
    ih.ttl = h[8];
    ih.protocol = h[9];
    ih.ihl = h[0] & 0x0f;
    return true;
}

// Callers have checked that the 40 bytes are there.
Ip6 Dump::ip6_header(uint32_t ip6hoff) const {
    if (ip6hoff == 0 && keys_hold(kIp6Fields) && key(KF::kIp6Saddr).value.ptr != nullptr &&
        key(KF::kIp6Daddr).value.ptr != nullptr)
        return {static_cast<const uint8_t *>(key(KF::kIp6Saddr).value.ptr),
                static_cast<const uint8_t *>(key(KF::kIp6Daddr).value.ptr),
                key(KF::kIp6Flowlabel).value.ui32 & 0xfffff,
                key(KF::kIp6Payloadlen).value.ui16,
                key(KF::kIp6Tc).value.ui8,
                key(KF::kIp6Nexthdr).value.ui8,
                key(KF::kIp6Hoplimit).value.ui8};
    const uint8_t *h = p_ + ip6hoff;
    const uint32_t word = be32(h);
    return {h + 8, h + 24, word & 0xfffff, be16(h + 4), static_cast<uint8_t>(word >> 20),
            h[6],  h[7]};
}

// Callers have checked that the whole header is there.
Tcp Dump::tcp(uint32_t off, bool outer) const {
    const uint8_t *h = p_ + off;
    if (outer && keys_hold(kTcpFields)) {
        const uint8_t flags = static_cast<uint8_t>(
            (key(KF::kTcpRes2).value.b & 3) << 6 | (key(KF::kTcpUrg).value.b & 1) << 5 |
            (key(KF::kTcpAck).value.b & 1) << 4 | (key(KF::kTcpPsh).value.b & 1) << 3 |
            (key(KF::kTcpRst).value.b & 1) << 2 | (key(KF::kTcpSyn).value.b & 1) << 1 |
            (key(KF::kTcpFin).value.b & 1));
        // The urgent pointer is a key only with URG; the kernel prints it always.
        const uint16_t urgp =
            keys_hold(bit(KF::kTcpUrgp)) ? key(KF::kTcpUrgp).value.ui16 : be16(h + 18);
        return {key(KF::kTcpSport).value.ui16,
                key(KF::kTcpDport).value.ui16,
                key(KF::kTcpWindow).value.ui16,
                urgp,
                static_cast<uint8_t>(key(KF::kTcpReserved).value.ui8 & 0x0f),
                flags};
    }
    return {be16(h), be16(h + 2), be16(h + 14), be16(h + 18), static_cast<uint8_t>(h[12] & 0x0f),
            h[13]};
}

Udp Dump::udp(uint32_t off, bool outer) const {
    if (outer && keys_hold(kUdpFields))
        return {key(KF::kUdpSport).value.ui16, key(KF::kUdpDport).value.ui16,
                key(KF::kUdpLen).value.ui16};
    const uint8_t *h = p_ + off;
    return {be16(h), be16(h + 2), be16(h + 4)};
}

Icmp Dump::icmp(uint32_t off, bool outer) const {
    const uint8_t *h = p_ + off;
    Icmp c{h[0], h[1], be32(h + 4)};
    if (!outer || !keys_hold(kIcmpFields)) return c;
    c.type = key(KF::kIcmpType).value.ui8;
    c.code = key(KF::kIcmpCode).value.ui8;
    // Of bytes 4-7 the kernel prints only what these keys hold.
    if ((c.type == kIcmpEcho || c.type == kIcmpEchoReply) && keys_hold(kEchoFields))
        c.rest = uint32_t{key(KF::kIcmpEchoid).value.ui16} << 16 | key(KF::kIcmpEchoseq).value.ui16;
    else if ((c.type == kIcmpRedirect || c.type == kIcmpParameterProb) &&
             keys_hold(bit(KF::kIcmpGateway)))
        c.rest = key(KF::kIcmpGateway).value.ui32;
    else if (c.type == kIcmpDestUnreach && c.code == kIcmpFragNeeded &&
             keys_hold(bit(KF::kIcmpFragmtu)))
        c.rest = key(KF::kIcmpFragmtu).value.ui16;
    return c;
}

Icmp Dump::icmp6(uint32_t off, bool outer) const {
    const uint8_t *h = p_ + off;
    Icmp c{h[0], h[1], be32(h + 4)};
    if (!outer || !keys_hold(kIcmp6Fields)) return c;
    c.type = key(KF::kIcmp6Type).value.ui8;
    c.code = key(KF::kIcmp6Code).value.ui8;
    if ((c.type == kIcmp6EchoRequest || c.type == kIcmp6EchoReply) && keys_hold(kEcho6Fields))
        c.rest =
            uint32_t{key(KF::kIcmp6Echoid).value.ui16} << 16 | key(KF::kIcmp6Echoseq).value.ui16;
    else if (c.type == kIcmp6PacketTooBig && keys_hold(bit(KF::kIcmp6Mtu)))
        c.rest = key(KF::kIcmp6Mtu).value.ui32;
    return c;
}

bool Dump::tcp_part(char *&out, uint32_t off, bool fragment, bool outer) const {
    char *o = put(out, "PROTO=TCP ");
    if (fragment) {
        out = o;
        return true;
    }
    if (!has(off, kTcpHeaderLen)) {
        out = incomplete(o, off);
        return false;
    }
    const Tcp t = tcp(off, outer);
    o = digits::put_number(put(o, "SPT="), t.sport);
    o = digits::put_number(put(o, " DPT="), t.dport);
    o = digits::put_number(put(o, " WINDOW="), t.window);
    // The lowest reserved bit is AE (accurate ECN), a flag of its own.
    o = put_lower(put(o, " RES=0x"), static_cast<uint8_t>((t.reserved & 0x0e) << 2));
    *o++ = ' ';
    if (t.reserved & 0x01) o = put(o, "AE ");
    o = digits::put_number(put(put_tcp_flags(o, t.flags), "URGP="), t.urgp);
    *o++ = ' ';
    out = o;
    return true;
}

bool Dump::udp_part(char *&out, uint8_t protocol, uint32_t off, bool fragment, bool outer) const {
    char *o = protocol == kProtoUdp ? put(out, "PROTO=UDP ") : put(out, "PROTO=UDPLITE ");
    if (fragment) {
        out = o;
        return true;
    }
    if (!has(off, kUdpHeaderLen)) {
        out = incomplete(o, off);
        return false;
    }
    const Udp u = udp(off, outer && protocol == kProtoUdp);
    o = digits::put_number(put(o, "SPT="), u.sport);
    o = digits::put_number(put(o, " DPT="), u.dport);
    o = digits::put_number(put(o, " LEN="), u.len);
    *o++ = ' ';
    out = o;
    return true;
}

// What both families write behind their own part: TCP, UDP and UDP-Lite,
// or the number of a protocol the kernel does not decode.
bool Dump::transport_part(char *&o, uint8_t protocol, uint32_t off, bool fragment,
                          bool outer) const {
    switch (protocol) {
    case kProtoTcp:
        return tcp_part(o, off, fragment, outer);
    case kProtoUdp:
    case kProtoUdplite:
        return udp_part(o, protocol, off, fragment, outer);
    default:
        o = digits::put_byte(put(o, "PROTO="), protocol);
        *o++ = ' ';
        return true;
    }
}

// The IPv4 header's fields, with the flags and the fragment offset.
bool Dump::ip_fields(char *&out, uint32_t iphoff, Ip4 &ih) const {
    if (!ip_header(iphoff, ih)) {
        out = put(out, "TRUNCATED");
        return false;
    }
    char *o = digits::put_ipv4(put(out, "SRC="), ih.saddr);
    o = digits::put_ipv4(put(o, " DST="), ih.daddr);
    o = digits::put_number(put(o, " LEN="), ih.totlen);
    o = put_upper(put(o, " TOS=0x"), ih.tos & 0x1e);
    o = put_upper(put(o, " PREC=0x"), ih.tos & 0xe0);
    o = digits::put_byte(put(o, " TTL="), ih.ttl);
    o = digits::put_number(put(o, " ID="), ih.id);
    *o++ = ' ';
    o = put_ip_flags(o, ih.frag);
    const uint16_t fragment = ih.frag & kFragOffset;
    if (fragment != 0) {
        o = digits::put_number(put(o, "FRAG:"), fragment);
        *o++ = ' ';
    }
    out = o;
    return true;
}

// ICMP behind an IPv4 header at off, a fragment's first part: type and
// code, then what the type carries, the quoted packet of an error included.
bool Dump::icmp_part(char *&out, uint32_t off, bool outer) {
    char *o = out;
    if (!has(off, kIcmpHeaderLen)) {
        out = incomplete(o, off);
        return true;
    }
    const Icmp c = icmp(off, outer);
    o = digits::put_byte(put(o, "TYPE="), c.type);
    o = digits::put_byte(put(o, " CODE="), c.code);
    *o++ = ' ';
    if (c.type < kIcmpRequired.size() && kIcmpRequired[c.type] != 0 &&
        !has(off, kIcmpRequired[c.type])) {
        out = incomplete(o, off);
        return true;
    }
    switch (c.type) {
    case kIcmpEchoReply:
    case kIcmpEcho:
        o = put_echo(o, c.rest);
        break;
    case kIcmpParameterProb:
        o = digits::put_byte(put(o, "PARAMETER="), c.rest >> 24);
        *o++ = ' ';
        break;
    case kIcmpRedirect:
        o = digits::put_ipv4(put(o, "GATEWAY="), c.rest);
        *o++ = ' ';
        [[fallthrough]];
    case kIcmpDestUnreach:
    case kIcmpSourceQuench:
    case kIcmpTimeExceeded:
        o = put_quoted(o, outer, [&](char *&q) { ipv4(q, off + kIcmpHeaderLen); });
        if (c.type == kIcmpDestUnreach && c.code == kIcmpFragNeeded)
            o = put_mtu(o, c.rest & 0xffff);
        break;
    default:
        break;
    }
    out = o;
    return true;
}

// AH's SPI; a later fragment shows nothing of it.
bool Dump::ah_part(char *&o, uint32_t off, bool fragment) const {
    if (fragment) return true;
    o = put(o, "PROTO=AH ");
    if (!has(off, kAhHeaderLen)) {
        o = incomplete(o, off);
        return true;
    }
    o = put_hex(put(o, "SPI=0x"), be32(p_ + off + 4));
    *o++ = ' ';
    return true;
}

bool Dump::esp_part(char *&o, uint32_t off, bool fragment) const {
    o = put(o, "PROTO=ESP ");
    if (fragment) return true;
    if (!has(off, kEspHeaderLen)) {
        o = incomplete(o, off);
        return true;
    }
    o = put_hex(put(o, "SPI=0x"), be32(p_ + off));
    *o++ = ' ';
    return true;
}

bool Dump::ipv4(char *&o, uint32_t iphoff) {
    Ip4 ih;
    if (!ip_fields(o, iphoff, ih)) return false;
    const bool outer = iphoff == 0;
    const bool fragment = (ih.frag & kFragOffset) != 0;
    const uint32_t toff = iphoff + 4u * ih.ihl;
    switch (ih.protocol) {
    case kProtoIcmp:
        o = put(o, "PROTO=ICMP ");
        return fragment || icmp_part(o, toff, outer);
    case kProtoAh:
        return ah_part(o, toff, fragment);
    case kProtoEsp:
        return esp_part(o, toff, fragment);
    default:
        return transport_part(o, ih.protocol, toff, fragment, outer);
    }
}

// The IPv6 fixed header's fields.
bool Dump::ip6_fields(char *&out, uint32_t ip6hoff, Ip6 &ih) const {
    if (!has(ip6hoff, kIp6HeaderLen)) {
        out = put(out, "TRUNCATED");
        return false;
    }
    ih = ip6_header(ip6hoff);
    char *o = put_ipv6_full(put(out, "SRC="), ih.saddr);
    o = put_ipv6_full(put(o, " DST="), ih.daddr);
    o = digits::put_number(put(o, " LEN="), ih.payloadlen + kIp6HeaderLen);
    o = digits::put_byte(put(o, " TC="), ih.tc);
    o = digits::put_byte(put(o, " HOPLIMIT="), ih.hoplimit);
    o = digits::put_number(put(o, " FLOWLBL="), ih.flowlabel);
    *o++ = ' ';
    out = o;
    return true;
}

// The extension headers from ptr on, walked as the kernel walks them: each
// needs only its first two bytes (a fragment header its eight) to be
// there. Leaves ptr and current at the upper layer, and fragment set
// behind a fragment header with an offset.
bool Dump::ip6_extensions(char *&out, uint32_t &ptr, uint8_t &current, bool &fragment) const {
    char *o = out;
    while (is_ip6_extension(current)) {
        if (o >= stop_) break; // past where the kernel cuts the line
        if (!has(ptr, 2)) {
            out = put(o, "TRUNCATED");
            return false;
        }
        const uint8_t *h = p_ + ptr;
        uint32_t hdrlen = 0;
        switch (current) {
        case kIp6Fragment: {
            o = put(o, "FRAG:");
            if (!has(ptr, kIp6FragmentLen)) {
                out = put(o, "TRUNCATED ");
                return false;
            }
            const uint16_t word = be16(h + 2);
            o = digits::put_number(o, word & 0xfff8);
            *o++ = ' ';
            if (word & 0x0001) o = put(o, "INCOMPLETE ");
            o = put_hex8(put(o, "ID:"), be32(h + 4));
            *o++ = ' ';
            if (word & 0xfff8) fragment = true;
            hdrlen = kIp6FragmentLen;
            break;
        }
        case kIp6HopByHop:
        case kIp6Routing:
        case kIp6DestOptions:
            if (fragment) {
                out = o;
                return false;
            }
            hdrlen = (uint32_t{h[1]} + 1) * 8;
            break;
        case kProtoAh:
            hdrlen = (uint32_t{h[1]} + 2) * 4;
            break;
        default: // ESP: what follows is encrypted
            out = o;
            return false;
        }
        current = h[0];
        ptr += hdrlen;
    }
    out = o;
    return true;
}

// ICMPv6 at off: type and code, then what the type carries.
bool Dump::icmp6_part(char *&out, uint32_t off, bool fragment, bool outer) {
    char *o = put(out, "PROTO=ICMPv6 ");
    if (fragment) {
        out = o;
        return true;
    }
    if (!has(off, kIcmpHeaderLen)) {
        out = incomplete(o, off);
        return false;
    }
    const Icmp c = icmp6(off, outer);
    o = digits::put_byte(put(o, "TYPE="), c.type);
    o = digits::put_byte(put(o, " CODE="), c.code);
    *o++ = ' ';
    switch (c.type) {
    case kIcmp6EchoRequest:
    case kIcmp6EchoReply:
        o = put_echo(o, c.rest);
        break;
    case kIcmp6ParameterProb:
        o = put_hex8(put(o, "POINTER="), c.rest);
        *o++ = ' ';
        [[fallthrough]];
    case kIcmp6DestUnreach:
    case kIcmp6PacketTooBig:
    case kIcmp6TimeExceeded:
        o = put_quoted(o, outer, [&](char *&q) { ipv6(q, off + kIcmpHeaderLen); });
        if (c.type == kIcmp6PacketTooBig) o = put_mtu(o, c.rest);
        break;
    default:
        break;
    }
    out = o;
    return true;
}

bool Dump::ipv6(char *&o, uint32_t ip6hoff) {
    Ip6 ih;
    if (!ip6_fields(o, ip6hoff, ih)) return false;
    bool fragment = false;
    uint32_t ptr = ip6hoff + kIp6HeaderLen;
    uint8_t current = ih.nexthdr;
    if (!ip6_extensions(o, ptr, current, fragment)) return false;
    if (current == kProtoIcmp6) return icmp6_part(o, ptr, fragment, ip6hoff == 0);
    return transport_part(o, current, ptr, fragment, ip6hoff == 0);
}

} // namespace

KernelFormat::KernelFormat(const std::vector<KeyColumn> &columns, Output &out) : out_(out) {
    slot_fields_.assign(columns.size(), kNoSlot);
    for (size_t slot = 0; slot < columns.size(); ++slot)
        for (uint8_t f = 0; f < kFieldCount; ++f)
            if (columns[slot].name == kFields[f].name)
                slot_fields_[slot] = uint32_t{kFields[f].type} << 8 | f;
}

void KernelFormat::gather(const PacketView &packet, Fields &fields) const {
    // One look per key: a slot that is no field, and a key of another
    // type than its field's, fail the same compare. The slots ascend, so
    // the last one tells whether each has an entry.
    const uint32_t *const slot_fields = slot_fields_.data();
    const uint32_t n = packet.count;
    const uint32_t checked = n == 0 || packet.keys[n - 1].slot < slot_fields_.size() ? n : 0;
    uint64_t present = 0;
    const auto take = [&](const KeyRef &r) {
        const uint32_t e = slot_fields[r.slot];
        if (e >> 8 != r.key->type) return;
        fields.keys_of[e & 0xff] = r.key;
        present |= uint64_t{1} << (e & 0xff);
    };
    for (uint32_t i = 0; i < checked; ++i)
        take(packet.keys[i]);
    for (uint32_t i = checked; i < n; ++i)
        if (packet.keys[i].slot < slot_fields_.size()) take(packet.keys[i]);
    fields.present = present;
}

const KernelFormat::Fields &KernelFormat::fields_of(const PacketView &packet) {
    if (packet.shape == PacketView::kNoShape) {
        gather(packet, unshaped_);
        return unshaped_;
    }
    if (shapes_.empty()) shapes_.resize(kShapes);
    Fields &fields = shapes_[packet.shape % kShapes];
    if (fields.shape == packet.shape && fields.keys == packet.keys) return fields;
    // Met for the first time (or its place was another's).
    fields.shape = packet.shape;
    fields.keys = packet.keys;
    gather(packet, fields);
    return fields;
}

void KernelFormat::write(const PacketView &packet) {
    const vorel_packet_msg &msg = *packet.msg;
    const Fields &fields = fields_of(packet);
    const vorel_iret *const *const k = fields.keys_of.data();
    const uint64_t present = fields.present;
    auto text = [&](Field f, const char *fallback) {
        return (present & bit(f)) != 0 && k[f]->value.ptr != nullptr
                   ? static_cast<const char *>(k[f]->value.ptr)
                   : fallback;
    };
    // The message's own fields may lack their NUL: the texts stop at
    // their size. A key's text that is one of them (as the module that
    // reads them gives it) is read as the field.
    const char *const prefix = text(kPrefix, msg.prefix);
    const char *const in = text(kIn, msg.indev_name);
    const char *const out = text(kOut, msg.outdev_name);

    char *const start = out_.reserve(kLineRoom);
    size_t widened = 0;
    char *o = prefix == msg.prefix
                  ? put_field_text<sizeof msg.prefix>(start, prefix, widened)
                  : put_text(start, prefix, sizeof msg.prefix - 1, widened);
    o = put(o, "IN=");
    o = in == msg.indev_name ? put_field_text<sizeof msg.indev_name>(o, in, widened)
                             : put_text(o, in, sizeof msg.indev_name - 1, widened);
    o = put(o, " OUT=");
    o = out == msg.outdev_name ? put_field_text<sizeof msg.outdev_name>(o, out, widened)
                               : put_text(o, out, sizeof msg.outdev_name - 1, widened);
    *o++ = ' ';
    // The kernel writes the link-layer header for packets that came in
    // through a device; a capture without devices still shows what it has.
    const size_t mac_len = msg.mac_len < VOREL_MAC_CAPACITY ? msg.mac_len : VOREL_MAC_CAPACITY;
    if (in[0] != '\0' || mac_len != 0) {
        o = put_mac(put(o, "MAC="), msg.mac, mac_len);
        if (mac_len != 0) --o;
        *o++ = ' ';
    }

    // The kernel's line buffer ends the line here, wherever that falls.
    char *const cut = start + kKernelLineMax + widened;
    Dump dump(k, present, msg, cut);
    // IPv6 by its keys, or by the version when no module decoded it.
    const bool ipv6 =
        (present & bit(kIp6Saddr)) != 0 ||
        ((present & bit(kSaddr)) == 0 && msg.data_len > 0 && msg.payload[0] >> 4 == 6);
    if (ipv6 ? dump.ipv6(o, 0) : dump.ipv4(o, 0)) {
        const uint32_t mark =
            (present & bit(kMark)) != 0 ? k[kMark]->value.ui32 : static_cast<uint32_t>(msg.mark);
        if (mark != 0) {
            o = put_hex(put(o, "MARK=0x"), mark);
            *o++ = ' ';
        }
    }
    out_.commit(o < cut ? o : cut);
    out_.end_line();
}

} // namespace voreld
