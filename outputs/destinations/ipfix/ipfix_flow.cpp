#include "outputs/destinations/ipfix/ipfix_flow.h"

#include "outputs/destinations/big_endian.h"

#include <netinet/in.h>

#include <cstring>
#include <string_view>

namespace voreld::ipfix {

namespace {

// What a key is to a record.
enum Role : uint8_t {
    kNone,
    kEvent,
    kProtocol,
    kOrigSaddr,
    kOrigDaddr,
    kReplySaddr,
    kReplyDaddr,
    kOrigSport,
    kOrigDport,
    kReplySport,
    kReplyDport,
    kIcmpType,
    kIcmpCode,
    kOrigPackets,
    kOrigBytes,
    kReplyPackets,
    kReplyBytes,
    kStart,
    kStop,
    kZone,
    kSnat,
    kDnat,
    kTcpState,
    kRoles
};

struct KeyRole {
    const char *name;
    uint16_t type;
    Role role;
};
// The addresses come under the same names in both families, told apart
// by their type.
constexpr KeyRole kKeyRoles[] = {
    {"ct.event", VTYPE_STRING, kEvent},         {"ct.protocol", VTYPE_UINT8, kProtocol},
    {"orig.saddr", VTYPE_IPV4, kOrigSaddr},     {"orig.daddr", VTYPE_IPV4, kOrigDaddr},
    {"reply.saddr", VTYPE_IPV4, kReplySaddr},   {"reply.daddr", VTYPE_IPV4, kReplyDaddr},
    {"orig.saddr", VTYPE_IPV6, kOrigSaddr},     {"orig.daddr", VTYPE_IPV6, kOrigDaddr},
    {"reply.saddr", VTYPE_IPV6, kReplySaddr},   {"reply.daddr", VTYPE_IPV6, kReplyDaddr},
    {"orig.sport", VTYPE_UINT16, kOrigSport},   {"orig.dport", VTYPE_UINT16, kOrigDport},
    {"reply.sport", VTYPE_UINT16, kReplySport}, {"reply.dport", VTYPE_UINT16, kReplyDport},
    {"ct.icmp.type", VTYPE_UINT8, kIcmpType},   {"ct.icmp.code", VTYPE_UINT8, kIcmpCode},
    {"orig.packets", VTYPE_UINT64, kOrigPackets}, {"orig.bytes", VTYPE_UINT64, kOrigBytes},
    {"reply.packets", VTYPE_UINT64, kReplyPackets}, {"reply.bytes", VTYPE_UINT64, kReplyBytes},
    {"ct.start", VTYPE_TIME_NS, kStart},        {"ct.stop", VTYPE_TIME_NS, kStop},
    {"ct.zone", VTYPE_UINT16, kZone},           {"ct.snat", VTYPE_BOOL, kSnat},
    {"ct.dnat", VTYPE_BOOL, kDnat},             {"ct.tcp.state", VTYPE_STRING, kTcpState},
};

// TCP states in which the kernel saw the connection closed.
constexpr const char *kClosedStates[] = {"FIN_WAIT", "CLOSE_WAIT", "LAST_ACK", "TIME_WAIT",
                                         "CLOSE"};

bool has_ports(uint8_t protocol) {
    return protocol == IPPROTO_TCP || protocol == IPPROTO_UDP || protocol == IPPROTO_UDPLITE ||
           protocol == IPPROTO_SCTP || protocol == IPPROTO_DCCP;
}

void put_address(uint8_t *to, const vorel_iret *k) {
    if (k->type == VTYPE_IPV6) {
        std::memcpy(to, k->value.ptr, 16);
        return;
    }
    put_be32(to, k->value.ui32); // held in host order
}

} // namespace

FlowReader::FlowReader(const std::vector<KeyColumn> &columns) : role_(columns.size(), kNone) {
    for (size_t slot = 0; slot < columns.size(); ++slot)
        for (const KeyRole &r : kKeyRoles)
            if (columns[slot].name == r.name && columns[slot].type == r.type) role_[slot] = r.role;
}

bool FlowReader::read(const PacketView &p, uint32_t events, Flow &f) const {
    const vorel_iret *k[kRoles] = {};
    for (uint32_t i = 0; i < p.count; ++i) {
        const uint32_t slot = p.keys[i].slot;
        if (slot < role_.size() && role_[slot] != kNone) k[role_[slot]] = p.keys[i].key;
    }
    if (k[kEvent] == nullptr || k[kProtocol] == nullptr || k[kOrigSaddr] == nullptr ||
        k[kOrigDaddr] == nullptr)
        return false;
    const std::string_view event = static_cast<const char *>(k[kEvent]->value.ptr);
    const bool end = event == "destroy";
    const uint32_t wanted = end ? kRecordDestroy : event == "new" ? kRecordNew : 0u;
    if ((events & wanted) == 0) return false;

    f = Flow{};
    const bool v6 = k[kOrigSaddr]->type == VTYPE_IPV6;
    f.shape = v6 ? uint32_t{kShapeV6} : 0u;
    f.protocol = k[kProtocol]->value.ui8;
    put_address(f.src, k[kOrigSaddr]);
    put_address(f.dst, k[kOrigDaddr]);
    const bool ports = has_ports(f.protocol) && k[kOrigSport] != nullptr && k[kOrigDport] != nullptr;
    if (ports) {
        f.shape |= kShapePorts;
        f.sport = k[kOrigSport]->value.ui16;
        f.dport = k[kOrigDport]->value.ui16;
    } else if (k[kIcmpType] != nullptr) {
        f.shape |= kShapeIcmp;
        const uint8_t code = k[kIcmpCode] != nullptr ? k[kIcmpCode]->value.ui8 : 0;
        f.icmp_type_code = static_cast<uint16_t>(k[kIcmpType]->value.ui8 << 8 | code);
    }

    // Translated: what the reply tuple says the connection became.
    const bool nat = (k[kSnat] != nullptr && k[kSnat]->value.ui8) ||
                     (k[kDnat] != nullptr && k[kDnat]->value.ui8);
    if (nat && k[kReplySaddr] != nullptr && k[kReplyDaddr] != nullptr &&
        (!ports || (k[kReplySport] != nullptr && k[kReplyDport] != nullptr))) {
        f.shape |= kShapeNat;
        put_address(f.post_src, k[kReplyDaddr]);
        put_address(f.post_dst, k[kReplySaddr]);
        if (ports) {
            f.post_sport = k[kReplyDport]->value.ui16;
            f.post_dport = k[kReplySport]->value.ui16;
        }
        f.nat_event = v6 ? (end ? kNatDelete : kNatCreate)
                         : (end ? kNat44SessionDelete : kNat44SessionCreate);
    }

    // The event's time, as the source stamped it: the end where the kernel
    // gave no stop stamp, the start of a new connection (whose event
    // carries no start stamp).
    const uint64_t event_ms = static_cast<uint64_t>(p.msg->timestamp_sec) * 1000u +
                              static_cast<uint64_t>(p.msg->timestamp_usec) / 1000u;
    if (k[kStart] != nullptr && k[kStart]->value.ui64 != 0) {
        f.shape |= kShapeStart;
        f.start_ms = k[kStart]->value.ui64 / 1000000u;
    } else if (!end) {
        f.shape |= kShapeStart;
        f.start_ms = event_ms;
    }
    if (end) {
        f.shape |= kShapeEnd;
        f.end_ms = k[kStop] != nullptr && k[kStop]->value.ui64 != 0
                       ? k[kStop]->value.ui64 / 1000000u
                       : event_ms;
        f.end_reason = kEndIdleTimeout;
        if (f.protocol == IPPROTO_TCP && k[kTcpState] != nullptr) {
            const std::string_view state = static_cast<const char *>(k[kTcpState]->value.ptr);
            for (const char *closed : kClosedStates)
                if (state == closed) f.end_reason = kEndOfFlowDetected;
        }
        // The counts a connection ends with are its whole deltas; a start
        // record carries none, so that a collector adding them up counts
        // each packet once.
        if (k[kOrigPackets] != nullptr && k[kOrigBytes] != nullptr) {
            f.shape |= kShapeCounts;
            f.packets = k[kOrigPackets]->value.ui64;
            f.bytes = k[kOrigBytes]->value.ui64;
            if (k[kReplyPackets] != nullptr) f.reply_packets = k[kReplyPackets]->value.ui64;
            if (k[kReplyBytes] != nullptr) f.reply_bytes = k[kReplyBytes]->value.ui64;
        }
    }
    if (k[kZone] != nullptr && k[kZone]->value.ui16 != 0) {
        f.shape |= kShapeVrf;
        f.vrf = k[kZone]->value.ui16;
    }
    return true;
}

} // namespace voreld::ipfix
