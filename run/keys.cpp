#include "run/keys.h"

#include <algorithm>
#include <vector>

namespace voreld {
namespace {

// A few words each. Keys that both families register mean the same there.
constexpr KeyMeaning kKeyMeanings[] = {
    {"raw.mac", "link-layer header as hex pairs joined by ':', ending with a space"},
    {"raw.pkt", "the IP packet's bytes, as hex, written only when named in --keys"},
    {"raw.pktlen", "IP bytes captured"},
    {"oob.prefix", "the log rule's prefix"},
    {"oob.time.sec", "time stamp, seconds since 1970"},
    {"oob.time.usec", "time stamp, microseconds within the second"},
    {"oob.mark", "packet mark"},
    {"oob.in", "input interface"},
    {"oob.out", "output interface"},
    {"ip.saddr", "IPv4 source address"},
    {"ip.daddr", "IPv4 destination address"},
    {"ip.protocol", "IPv4 protocol number"},
    {"ip.tos", "type-of-service byte"},
    {"ip.ttl", "time to live"},
    {"ip.totlen", "IPv4 total length"},
    {"ip.ihl", "IPv4 header length in 32-bit words"},
    {"ip.csum", "IPv4 header checksum"},
    {"ip.id", "IPv4 identification"},
    {"ip.fragoff", "flags and fragment offset: the whole 16-bit word (DF is 0x4000, MF 0x2000)"},
    {"tcp.sport", "TCP source port"},
    {"tcp.dport", "TCP destination port"},
    {"tcp.seq", "TCP sequence number"},
    {"tcp.ackseq", "TCP acknowledgement number"},
    {"tcp.offset", "TCP header length in 32-bit words"},
    {"tcp.reserved", "TCP reserved bits (low nibble of byte 12)"},
    {"tcp.window", "TCP window"},
    {"tcp.urg", "URG flag"},
    {"tcp.urgp", "TCP urgent pointer, when URG is set"},
    {"tcp.ack", "ACK flag"},
    {"tcp.psh", "PSH flag"},
    {"tcp.rst", "RST flag"},
    {"tcp.syn", "SYN flag"},
    {"tcp.fin", "FIN flag"},
    {"tcp.res1", "the reserved nibble again, 0 to 15"},
    {"tcp.res2", "CWR and ECE flags as a number, 0 to 3"},
    {"tcp.csum", "TCP checksum"},
    {"icmp.type", "ICMP type"},
    {"icmp.code", "ICMP code"},
    {"icmp.echoid", "echo identifier"},
    {"icmp.echoseq", "echo sequence number"},
    {"icmp.gateway", "redirect gateway address"},
    {"icmp.fragmtu", "next-hop MTU of fragmentation needed"},
    {"icmp.csum", "ICMP checksum"},
    {"udp.sport", "UDP source port"},
    {"udp.dport", "UDP destination port"},
    {"udp.len", "UDP length"},
    {"udp.csum", "UDP checksum"},
    {"ahesp.spi", "SPI of the first AH or ESP header (IPv4 leaves it unset)"},
    {"ip6.saddr", "IPv6 source address"},
    {"ip6.daddr", "IPv6 destination address"},
    {"ip6.tc", "traffic class"},
    {"ip6.flowlabel", "flow label"},
    {"ip6.payloadlen", "IPv6 payload length"},
    {"ip6.nexthdr", "the fixed header's next header"},
    {"ip6.hoplimit", "hop limit"},
    {"ip6.protocol", "upper-layer protocol, where the extension-header chain ends"},
    {"ip6.fragoff", "the fragment header's offset and flags word"},
    {"ip6.fragid", "the fragment header's identification"},
    {"icmp6.type", "ICMPv6 type"},
    {"icmp6.code", "ICMPv6 code"},
    {"icmp6.csum", "ICMPv6 checksum"},
    {"icmp6.echoid", "echo identifier"},
    {"icmp6.echoseq", "echo sequence number"},
    {"icmp6.mtu", "MTU of packet too big"},
    // The connection records of --conntrack.
    {"ct.event", "new, update or destroy"},
    {"ct.id", "the kernel's id of the connection"},
    {"ct.family", "4 or 6"},
    {"ct.protocol", "protocol number"},
    {"orig.saddr", "source address, original direction"},
    {"orig.daddr", "destination address, original direction"},
    {"reply.saddr", "source address, reply direction"},
    {"reply.daddr", "destination address, reply direction (the public address after source NAT)"},
    {"orig.sport", "source port, original direction"},
    {"orig.dport", "destination port, original direction"},
    {"reply.sport", "source port, reply direction"},
    {"reply.dport", "destination port, reply direction (the public port after source NAT)"},
    {"ct.icmp.type", "ICMP or ICMPv6 type"},
    {"ct.icmp.code", "ICMP or ICMPv6 code"},
    {"ct.icmp.id", "ICMP or ICMPv6 echo identifier"},
    {"orig.packets", "packets in the original direction (nf_conntrack_acct)"},
    {"orig.bytes", "bytes in the original direction (nf_conntrack_acct)"},
    {"reply.packets", "packets in the reply direction (nf_conntrack_acct)"},
    {"reply.bytes", "bytes in the reply direction (nf_conntrack_acct)"},
    {"ct.start", "start, nanoseconds since 1970 (nf_conntrack_timestamp)"},
    {"ct.stop", "end, nanoseconds since 1970 (nf_conntrack_timestamp)"},
    {"ct.mark", "connection mark"},
    {"ct.zone", "conntrack zone"},
    {"ct.status", "status bits (IPS_*)"},
    {"ct.tcp.state", "TCP state, as the conntrack tool names it"},
    {"ct.timeout", "seconds left before the kernel ends the connection"},
    {"ct.snat", "the source was translated: the reply tuple does not mirror the original"},
    {"ct.dnat", "the destination was translated"},
};

struct TypeName {
    uint16_t type;
    const char *name;
};
constexpr TypeName kTypeNames[] = {
    {VTYPE_UINT8, "uint8"},     {VTYPE_UINT16, "uint16"}, {VTYPE_UINT32, "uint32"},
    {VTYPE_BOOL, "bool"},       {VTYPE_IPV4, "ipv4"},     {VTYPE_IPV6, "ipv6"},
    {VTYPE_STRING, "string"},   {VTYPE_BYTES, "bytes"},   {VTYPE_UINT64, "uint64"},
    {VTYPE_TIME_NS, "time_ns"},
};

// One line of the list: a key name and type, and who registers it.
struct Row {
    std::string key;
    std::string type;
    std::string records;
};

void pad(std::string &out, size_t have, size_t width) {
    out.append(width - have + 2, ' ');
}

} // namespace

std::span<const KeyMeaning> key_meanings() {
    return kKeyMeanings;
}

std::string_view key_meaning(std::string_view key) {
    for (const KeyMeaning &m : kKeyMeanings)
        if (m.key == key) return m.meaning;
    return {};
}

std::string type_name(uint16_t type) {
    for (const TypeName &t : kTypeNames)
        if (t.type == type) return t.name;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string code = "0x";
    for (int shift = 12; shift >= 0; shift -= 4)
        code += kHex[(type >> shift) & 0xf];
    return code;
}

std::string key_list(const Registry &registry) {
    std::vector<Row> rows;
    for (const vorel_interpreter *ip : registry.interpreters()) {
        for (uint32_t i = 0; i < ip->key_num; ++i) {
            const vorel_iret &k = ip->result[i];
            const std::string type = type_name(k.type);
            const auto same = std::find_if(rows.begin(), rows.end(), [&](const Row &r) {
                return r.key == k.key && r.type == type;
            });
            if (same != rows.end())
                same->records += std::string(",") + ip->name;
            else
                rows.push_back({k.key, type, ip->name});
        }
    }
    size_t key_width = 0, type_width = 0, records_width = 0;
    for (const Row &r : rows) {
        key_width = std::max(key_width, r.key.size());
        type_width = std::max(type_width, r.type.size());
        records_width = std::max(records_width, r.records.size());
    }
    std::string out;
    for (const Row &r : rows) {
        const std::string_view meaning = key_meaning(r.key);
        out += r.key;
        pad(out, r.key.size(), key_width);
        out += r.type;
        pad(out, r.type.size(), type_width);
        out += r.records;
        pad(out, r.records.size(), records_width);
        out += meaning.empty() ? "-" : meaning;
        out += '\n';
    }
    return out;
}

} // namespace voreld
