#include "sources/conntrack_events.h"

#include <libmnl/libmnl.h>
#include <libnetfilter_conntrack/libnetfilter_conntrack.h>
#include <linux/netfilter/nf_conntrack_common.h>
#include <linux/netfilter/nf_conntrack_tcp.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_compat.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstring>

namespace voreld {

namespace {

// Each event is a datagram of its own, a few hundred bytes: one
// recvmmsg takes up to kBatch of them, each into a slot of kSlot bytes
// (a longer one is cut, and counted as malformed).
constexpr size_t kBatch = 32;
constexpr size_t kSlot = 16u << 10;
constexpr size_t kRecvBufferSize = kBatch * kSlot;
constexpr size_t kCleanSize = kSlot;

// Event names as the conntrack tool writes them, lower case.
const char kNew[] = "new";
const char kUpdate[] = "update";
const char kDestroy[] = "destroy";

// TCP states by the kernel's numbers, as the conntrack tool names them.
const char *const kTcpStates[] = {"NONE",     "SYN_SENT",   "SYN_RECV", "ESTABLISHED",
                                  "FIN_WAIT", "CLOSE_WAIT", "LAST_ACK", "TIME_WAIT",
                                  "CLOSE",    "SYN_SENT2"};

struct KeySpec {
    const char *name;
    uint16_t type;
};

constexpr KeySpec kHeadSpecs[] = {
    {"ct.event", VTYPE_STRING},
    {"ct.id", VTYPE_UINT32},
    {"ct.family", VTYPE_UINT8},
    {"ct.protocol", VTYPE_UINT8},
};
constexpr const char *kAddressNames[] = {"orig.saddr", "orig.daddr", "reply.saddr", "reply.daddr"};
constexpr KeySpec kFlowSpecs[] = {
    {"orig.sport", VTYPE_UINT16},    {"orig.dport", VTYPE_UINT16},   {"reply.sport", VTYPE_UINT16},
    {"reply.dport", VTYPE_UINT16},   {"ct.icmp.type", VTYPE_UINT8},  {"ct.icmp.code", VTYPE_UINT8},
    {"ct.icmp.id", VTYPE_UINT16},    {"orig.packets", VTYPE_UINT64}, {"orig.bytes", VTYPE_UINT64},
    {"reply.packets", VTYPE_UINT64}, {"reply.bytes", VTYPE_UINT64},  {"ct.start", VTYPE_TIME_NS},
    {"ct.stop", VTYPE_TIME_NS},      {"ct.mark", VTYPE_UINT32},      {"ct.zone", VTYPE_UINT16},
    {"ct.status", VTYPE_UINT32},     {"ct.tcp.state", VTYPE_STRING}, {"ct.timeout", VTYPE_UINT32},
    {"ct.snat", VTYPE_BOOL},         {"ct.dnat", VTYPE_BOOL},
};
static_assert(sizeof kHeadSpecs / sizeof *kHeadSpecs == ConntrackRecords::kHeadKeys);
static_assert(sizeof kAddressNames / sizeof *kAddressNames == ConntrackRecords::kAddressKeys);
static_assert(sizeof kFlowSpecs / sizeof *kFlowSpecs == ConntrackRecords::kFlowKeys);

constexpr const char *kRecordNames[ConntrackRecords::kRecords] = {"ct", "ct_ip4", "ct_ip6",
                                                                  "ct_flow"};
constexpr uint32_t kRecordFamilies[ConntrackRecords::kRecords] = {
    VOREL_FAMILY_IPV4 | VOREL_FAMILY_IPV6, VOREL_FAMILY_IPV4, VOREL_FAMILY_IPV6,
    VOREL_FAMILY_IPV4 | VOREL_FAMILY_IPV6};

void init_key(vorel_iret &k, const char *name, uint16_t type) {
    k = vorel_iret{};
    std::strncpy(k.key, name, VOREL_NAME_LEN - 1);
    k.type = type;
}

// The values are in place already: the record only answers.
vorel_iret *answer(vorel_interpreter *ip, vorel_packet_msg *) {
    return ip->result;
}

void set_u8(vorel_iret &k, uint8_t v) {
    k.value.ui8 = v;
    k.flags |= KEYF_PRESENT;
}
void set_u16(vorel_iret &k, uint16_t v) {
    k.value.ui16 = v;
    k.flags |= KEYF_PRESENT;
}
void set_u32(vorel_iret &k, uint32_t v) {
    k.value.ui32 = v;
    k.flags |= KEYF_PRESENT;
}
void set_u64(vorel_iret &k, uint64_t v) {
    k.value.ui64 = v;
    k.flags |= KEYF_PRESENT;
}
void set_text(vorel_iret &k, const char *s) {
    k.value.ptr = const_cast<char *>(s);
    k.flags |= KEYF_PRESENT;
}

bool has_ports(uint8_t protocol) {
    return protocol == IPPROTO_TCP || protocol == IPPROTO_UDP || protocol == IPPROTO_UDPLITE ||
           protocol == IPPROTO_SCTP || protocol == IPPROTO_DCCP;
}

// Attributes that become a key of the same width when present.
struct Optional {
    enum nf_conntrack_attr attr;
    ConntrackRecords::Flow key;
};
constexpr Optional kOptional32[] = {
    {ATTR_MARK, ConntrackRecords::kMark},
    {ATTR_STATUS, ConntrackRecords::kStatus},
    {ATTR_TIMEOUT, ConntrackRecords::kTimeout},
};
constexpr Optional kOptional64[] = {
    {ATTR_ORIG_COUNTER_PACKETS, ConntrackRecords::kOrigPackets},
    {ATTR_ORIG_COUNTER_BYTES, ConntrackRecords::kOrigBytes},
    {ATTR_REPL_COUNTER_PACKETS, ConntrackRecords::kReplyPackets},
    {ATTR_REPL_COUNTER_BYTES, ConntrackRecords::kReplyBytes},
    {ATTR_TIMESTAMP_START, ConntrackRecords::kStart},
    {ATTR_TIMESTAMP_STOP, ConntrackRecords::kStop},
};

// The attributes handed to the library, each of the size the kernel sends:
// libnetfilter_conntrack ends the process (its "ABI breakage" exit) on an
// attribute of another size, so a message reaches it only as a copy that
// holds these and nothing else. size 0: nested, see nested.
struct AttrSpec {
    uint16_t type;
    uint16_t size;
    const AttrSpec *nested = nullptr;
    size_t count = 0;
};
constexpr AttrSpec kTupleIp[] = {
    {CTA_IP_V4_SRC, 4}, {CTA_IP_V4_DST, 4}, {CTA_IP_V6_SRC, 16}, {CTA_IP_V6_DST, 16}};
constexpr AttrSpec kTupleProto[] = {
    {CTA_PROTO_NUM, 1},       {CTA_PROTO_SRC_PORT, 2},    {CTA_PROTO_DST_PORT, 2},
    {CTA_PROTO_ICMP_ID, 2},   {CTA_PROTO_ICMP_TYPE, 1},   {CTA_PROTO_ICMP_CODE, 1},
    {CTA_PROTO_ICMPV6_ID, 2}, {CTA_PROTO_ICMPV6_TYPE, 1}, {CTA_PROTO_ICMPV6_CODE, 1}};
constexpr AttrSpec kTuple[] = {{CTA_TUPLE_IP, 0, kTupleIp, 4},
                               {CTA_TUPLE_PROTO, 0, kTupleProto, 9}};
constexpr AttrSpec kTcpInfo[] = {{CTA_PROTOINFO_TCP_STATE, 1}};
constexpr AttrSpec kProtoInfo[] = {{CTA_PROTOINFO_TCP, 0, kTcpInfo, 1}};
constexpr AttrSpec kCounters[] = {{CTA_COUNTERS_PACKETS, 8}, {CTA_COUNTERS_BYTES, 8}};
constexpr AttrSpec kTimestamp[] = {{CTA_TIMESTAMP_START, 8}, {CTA_TIMESTAMP_STOP, 8}};
constexpr AttrSpec kTop[] = {
    {CTA_TUPLE_ORIG, 0, kTuple, 2},
    {CTA_TUPLE_REPLY, 0, kTuple, 2},
    {CTA_STATUS, 4},
    {CTA_PROTOINFO, 0, kProtoInfo, 1},
    {CTA_TIMEOUT, 4},
    {CTA_MARK, 4},
    {CTA_COUNTERS_ORIG, 0, kCounters, 2},
    {CTA_COUNTERS_REPLY, 0, kCounters, 2},
    {CTA_ID, 4},
    {CTA_ZONE, 2},
    {CTA_TIMESTAMP, 0, kTimestamp, 2},
};

uint16_t load_u16(const uint8_t *p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

// Copies the attributes of [p, p + n) that spec names into out, nested ones
// rebuilt the same way; written is what it wrote. False when a named one
// is of another size, or an attribute runs past the bytes.
bool copy_attributes(const uint8_t *p, size_t n, const AttrSpec *spec, size_t count, uint8_t *out,
                     size_t room, size_t &written) {
    written = 0;
    while (n >= NLA_HDRLEN) {
        const size_t len = load_u16(p);
        const uint16_t type = load_u16(p + 2);
        if (len < NLA_HDRLEN || len > n) return false;
        const AttrSpec *s = nullptr;
        for (size_t i = 0; i < count; ++i)
            if (spec[i].type == (type & NLA_TYPE_MASK)) s = &spec[i];
        if (s != nullptr) {
            if (room - written < NLA_ALIGN(len)) return false;
            uint8_t *head = out + written;
            size_t body = len - NLA_HDRLEN;
            if (s->nested != nullptr) {
                if (!copy_attributes(p + NLA_HDRLEN, len - NLA_HDRLEN, s->nested, s->count,
                                     head + NLA_HDRLEN, room - written - NLA_HDRLEN, body))
                    return false;
            } else if (body != s->size) {
                return false;
            } else {
                std::memcpy(head + NLA_HDRLEN, p + NLA_HDRLEN, body);
            }
            const auto total = static_cast<uint16_t>(NLA_HDRLEN + body);
            std::memcpy(head, &total, 2);
            std::memcpy(head + 2, &type, 2);
            for (size_t pad = total; pad < static_cast<size_t>(NLA_ALIGN(total)); ++pad)
                head[pad] = 0;
            written += NLA_ALIGN(total);
        }
        const size_t step = std::min(n, static_cast<size_t>(NLA_ALIGN(len)));
        p += step;
        n -= step;
    }
    return true;
}

// The time stamp of the event itself, an attribute the library does not
// know (newer kernels send it; older headers lack its name): a big-endian
// count of nanoseconds. ns is left as it is without one.
constexpr uint16_t kCtaTimestampEvent = 27;

void event_time(const nlmsghdr *nlh, uint64_t &ns) {
    constexpr size_t head = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg));
    const auto *p = reinterpret_cast<const uint8_t *>(nlh) + head;
    size_t n = nlh->nlmsg_len - head; // the caller checked the length
    while (n >= NLA_HDRLEN) {
        const size_t len = load_u16(p);
        if (len < NLA_HDRLEN || len > n) return;
        if ((load_u16(p + 2) & NLA_TYPE_MASK) == kCtaTimestampEvent && len == NLA_HDRLEN + 8) {
            uint64_t v = 0;
            for (size_t i = 0; i < 8; ++i)
                v = v << 8 | p[NLA_HDRLEN + i];
            if (v != 0) ns = v;
            return;
        }
        const size_t step = std::min(n, static_cast<size_t>(NLA_ALIGN(len)));
        p += step;
        n -= step;
    }
}

} // namespace

bool parse_ct_events(const std::string &list, uint32_t &mask) {
    mask = 0;
    size_t at = 0;
    while (at <= list.size()) {
        const size_t comma = std::min(list.find(',', at), list.size());
        const std::string word = list.substr(at, comma - at);
        if (word == kNew)
            mask |= kCtNew;
        else if (word == kUpdate)
            mask |= kCtUpdate;
        else if (word == kDestroy)
            mask |= kCtDestroy;
        else
            return false;
        at = comma + 1;
    }
    return mask != 0;
}

ConntrackRecords::ConntrackRecords() {
    for (size_t i = 0; i < kHeadKeys; ++i)
        init_key(head_[i], kHeadSpecs[i].name, kHeadSpecs[i].type);
    for (size_t i = 0; i < kAddressKeys; ++i) {
        init_key(ip4_[i], kAddressNames[i], VTYPE_IPV4);
        init_key(ip6_[i], kAddressNames[i], VTYPE_IPV6);
        ip6_[i].value.ptr = addresses_[i];
    }
    for (size_t i = 0; i < kFlowKeys; ++i)
        init_key(flow_[i], kFlowSpecs[i].name, kFlowSpecs[i].type);
    vorel_iret *arrays[kRecords] = {head_, ip4_, ip6_, flow_};
    const uint32_t counts[kRecords] = {kHeadKeys, kAddressKeys, kAddressKeys, kFlowKeys};
    for (size_t r = 0; r < kRecords; ++r) {
        records_[r] = vorel_interpreter{};
        std::strncpy(records_[r].name, kRecordNames[r], VOREL_NAME_LEN - 1);
        records_[r].interp = answer;
        records_[r].key_num = counts[r];
        records_[r].result = arrays[r];
        families_[r] = vorel_family{};
        std::strncpy(families_[r].name, kRecordNames[r], VOREL_NAME_LEN - 1);
        families_[r].families = kRecordFamilies[r];
    }
    families_[kRecords] = vorel_family{};
}

void ConntrackRecords::clear() {
    const auto clear_all = [](vorel_iret *keys, size_t n) {
        for (size_t i = 0; i < n; ++i)
            keys[i].flags &= static_cast<uint16_t>(~KEYF_PRESENT);
    };
    clear_all(head_, kHeadKeys);
    clear_all(ip4_, kAddressKeys);
    clear_all(ip6_, kAddressKeys);
    clear_all(flow_, kFlowKeys);
}

bool ConntrackRecords::fill(const nf_conntrack *ct, uint32_t event, uint32_t &family) {
    clear();
    if (!nfct_attr_is_set(ct, ATTR_L3PROTO) || !nfct_attr_is_set(ct, ATTR_L4PROTO)) return false;
    const uint8_t l3 = nfct_get_attr_u8(ct, ATTR_L3PROTO);
    const bool v6 = l3 == AF_INET6;
    if (l3 != AF_INET && !v6) return false;
    // The tuples, as the library holds them: addresses and ports in
    // network order.
    constexpr nf_conntrack_attr v4_attrs[kAddressKeys] = {ATTR_ORIG_IPV4_SRC, ATTR_ORIG_IPV4_DST,
                                                          ATTR_REPL_IPV4_SRC, ATTR_REPL_IPV4_DST};
    constexpr nf_conntrack_attr v6_attrs[kAddressKeys] = {ATTR_ORIG_IPV6_SRC, ATTR_ORIG_IPV6_DST,
                                                          ATTR_REPL_IPV6_SRC, ATTR_REPL_IPV6_DST};
    const nf_conntrack_attr *attrs = v6 ? v6_attrs : v4_attrs;
    if (!nfct_attr_is_set(ct, attrs[kOrigSaddr]) || !nfct_attr_is_set(ct, attrs[kOrigDaddr]))
        return false;
    family = v6 ? VOREL_FAMILY_IPV6 : VOREL_FAMILY_IPV4;
    for (size_t i = 0; i < kAddressKeys; ++i) {
        if (!nfct_attr_is_set(ct, attrs[i])) continue;
        if (v6) {
            std::memcpy(addresses_[i], nfct_get_attr(ct, attrs[i]), 16);
            ip6_[i].flags |= KEYF_PRESENT;
        } else {
            set_u32(ip4_[i], ntohl(nfct_get_attr_u32(ct, attrs[i])));
        }
    }

    set_text(head_[kEvent], event == kCtNew ? kNew : event == kCtUpdate ? kUpdate : kDestroy);
    if (nfct_attr_is_set(ct, ATTR_ID)) set_u32(head_[kId], nfct_get_attr_u32(ct, ATTR_ID));
    set_u8(head_[kFamily], v6 ? 6 : 4);
    const uint8_t protocol = nfct_get_attr_u8(ct, ATTR_L4PROTO);
    set_u8(head_[kProtocol], protocol);

    const bool ports = has_ports(protocol);
    if (ports) {
        constexpr nf_conntrack_attr port_attrs[] = {ATTR_ORIG_PORT_SRC, ATTR_ORIG_PORT_DST,
                                                    ATTR_REPL_PORT_SRC, ATTR_REPL_PORT_DST};
        for (size_t i = 0; i < 4; ++i)
            if (nfct_attr_is_set(ct, port_attrs[i]))
                set_u16(flow_[kOrigSport + i], ntohs(nfct_get_attr_u16(ct, port_attrs[i])));
    } else if (protocol == IPPROTO_ICMP || protocol == IPPROTO_ICMPV6) {
        if (nfct_attr_is_set(ct, ATTR_ICMP_TYPE))
            set_u8(flow_[kIcmpType], nfct_get_attr_u8(ct, ATTR_ICMP_TYPE));
        if (nfct_attr_is_set(ct, ATTR_ICMP_CODE))
            set_u8(flow_[kIcmpCode], nfct_get_attr_u8(ct, ATTR_ICMP_CODE));
        if (nfct_attr_is_set(ct, ATTR_ICMP_ID))
            set_u16(flow_[kIcmpId], ntohs(nfct_get_attr_u16(ct, ATTR_ICMP_ID)));
    }
    for (const Optional &o : kOptional64)
        if (nfct_attr_is_set(ct, o.attr)) set_u64(flow_[o.key], nfct_get_attr_u64(ct, o.attr));
    for (const Optional &o : kOptional32)
        if (nfct_attr_is_set(ct, o.attr)) set_u32(flow_[o.key], nfct_get_attr_u32(ct, o.attr));
    if (nfct_attr_is_set(ct, ATTR_ZONE)) set_u16(flow_[kZone], nfct_get_attr_u16(ct, ATTR_ZONE));
    if (protocol == IPPROTO_TCP && nfct_attr_is_set(ct, ATTR_TCP_STATE)) {
        const uint8_t state = nfct_get_attr_u8(ct, ATTR_TCP_STATE);
        if (state < sizeof kTcpStates / sizeof *kTcpStates)
            set_text(flow_[kTcpState], kTcpStates[state]);
    }

    // NAT shows as a reply tuple that is not the original one turned round.
    const vorel_iret *addr = v6 ? ip6_ : ip4_;
    if ((addr[kReplySaddr].flags & KEYF_PRESENT) && (addr[kReplyDaddr].flags & KEYF_PRESENT)) {
        bool snat, dnat;
        if (v6) {
            snat = std::memcmp(addresses_[kOrigSaddr], addresses_[kReplyDaddr], 16) != 0;
            dnat = std::memcmp(addresses_[kOrigDaddr], addresses_[kReplySaddr], 16) != 0;
        } else {
            snat = ip4_[kOrigSaddr].value.ui32 != ip4_[kReplyDaddr].value.ui32;
            dnat = ip4_[kOrigDaddr].value.ui32 != ip4_[kReplySaddr].value.ui32;
        }
        const auto port = [this](size_t k) -> int {
            return flow_[k].flags & KEYF_PRESENT ? flow_[k].value.ui16 : -1;
        };
        if (ports) {
            snat = snat || port(kOrigSport) != port(kReplyDport);
            dnat = dnat || port(kOrigDport) != port(kReplySport);
        }
        set_u8(flow_[kSnat], snat);
        set_u8(flow_[kDnat], dnat);
    }
    return true;
}

ConntrackReceiver::ConntrackReceiver(ConntrackRecords &records)
    : records_(records), ct_(nfct_new()), blank_(nfct_new()), buf_(new uint8_t[kRecvBufferSize]),
      clean_(new uint8_t[kCleanSize]) {}

ConntrackReceiver::~ConntrackReceiver() {
    close_socket();
    if (ct_ != nullptr) nfct_destroy(ct_);
    if (blank_ != nullptr) nfct_destroy(blank_);
}

void ConntrackReceiver::close_socket() {
    if (nl_ != nullptr) mnl_socket_close(nl_);
    nl_ = nullptr;
}

bool ConntrackReceiver::open(const Config &config, std::string &error) {
    close_socket();
    stats_ = {};
    warning_.clear();
    events_ = config.events;
    if (ct_ == nullptr || blank_ == nullptr) {
        error = "cannot make a conntrack object: out of memory";
        return false;
    }
    nl_ = mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC);
    if (nl_ == nullptr) {
        error = "cannot open a netfilter netlink socket: " + std::string(std::strerror(errno));
        return false;
    }
    const int fd = mnl_socket_get_fd(nl_);
    const int want = config.rcvbuf > INT_MAX / 2 ? INT_MAX / 2 : static_cast<int>(config.rcvbuf);
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want) != 0 &&
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof want) != 0) {
        error = "cannot set the socket receive buffer: " + std::string(std::strerror(errno));
        close_socket();
        return false;
    }
    int got = 0;
    socklen_t len = sizeof got;
    if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &len) == 0 && got / 2 < want)
        warning_ = "socket receive buffer is " + std::to_string(got / 2) + " bytes, not the " +
                   std::to_string(want) + " asked for: net.core.rmem_max caps it";
    if (config.reliable) {
        const int on = 1;
        if (setsockopt(fd, SOL_NETLINK, NETLINK_BROADCAST_ERROR, &on, sizeof on) != 0 ||
            setsockopt(fd, SOL_NETLINK, NETLINK_NO_ENOBUFS, &on, sizeof on) != 0) {
            error = "--ct-reliable: cannot set the socket's delivery options: " +
                    std::string(std::strerror(errno));
            close_socket();
            return false;
        }
    }
    unsigned groups = 0;
    if (events_ & kCtNew) groups |= NF_NETLINK_CONNTRACK_NEW;
    if (events_ & kCtUpdate) groups |= NF_NETLINK_CONNTRACK_UPDATE;
    if (events_ & kCtDestroy) groups |= NF_NETLINK_CONNTRACK_DESTROY;
    if (mnl_socket_bind(nl_, groups, MNL_SOCKET_AUTOPID) < 0) {
        const int err = errno;
        error = err == EPERM
                    ? "missing privileges (CAP_NET_ADMIN) to receive conntrack events"
                    : "cannot subscribe to conntrack events: " + std::string(std::strerror(err));
        close_socket();
        return false;
    }
    update_drops();
    stats_.lost = 0;
    return true;
}

void ConntrackReceiver::update_drops() {
    if (nl_ == nullptr) return;
    uint32_t info[SK_MEMINFO_VARS] = {};
    socklen_t len = sizeof info;
    if (getsockopt(mnl_socket_get_fd(nl_), SOL_SOCKET, SO_MEMINFO, info, &len) != 0 ||
        len <= SK_MEMINFO_DROPS * sizeof(uint32_t))
        return;
    // A 32-bit counter that only grows: each of its steps is one event.
    stats_.lost += static_cast<uint32_t>(info[SK_MEMINFO_DROPS] - drops_read_);
    drops_read_ = info[SK_MEMINFO_DROPS];
}

bool ConntrackReceiver::message(const nlmsghdr *nlh, const timespec &received_at,
                                PacketHandler &handler) {
    if (NFNL_SUBSYS_ID(nlh->nlmsg_type) != NFNL_SUBSYS_CTNETLINK) return true;
    uint32_t event;
    switch (NFNL_MSG_TYPE(nlh->nlmsg_type)) {
    case IPCTNL_MSG_CT_NEW:
        event = nlh->nlmsg_flags & (NLM_F_CREATE | NLM_F_EXCL) ? kCtNew : kCtUpdate;
        break;
    case IPCTNL_MSG_CT_DELETE:
        event = kCtDestroy;
        break;
    default:
        return true;
    }
    // The library reads the family header without looking at the length,
    // and takes the attributes only as a checked copy (see AttrSpec).
    uint32_t family = 0;
    constexpr size_t head = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg));
    size_t attrs = 0;
    bool ok =
        nlh->nlmsg_len >= head &&
        copy_attributes(reinterpret_cast<const uint8_t *>(nlh) + head, nlh->nlmsg_len - head, kTop,
                        sizeof kTop / sizeof *kTop, clean_.get() + head, kCleanSize - head, attrs);
    if (ok) {
        std::memcpy(clean_.get(), nlh, head);
        auto *copy = reinterpret_cast<nlmsghdr *>(clean_.get());
        copy->nlmsg_len = static_cast<uint32_t>(head + attrs);
        ok = nfct_nlmsg_parse(copy, ct_) >= 0 && records_.fill(ct_, event, family);
    }
    if (!ok) {
        ++stats_.malformed;
        records_.clear();
        return true;
    }
    ++stats_.events;

    // The event's own time: at destroy the kernel's stop stamp (with
    // nf_conntrack_timestamp), else the time the kernel stamped the event
    // with (newer kernels), else the time of receipt. The message holds nothing but the time:
    // cleared once, when made.
    vorel_packet_msg &msg = *message_.msg();
    uint64_t ns = uint64_t(received_at.tv_sec) * 1000000000u + uint64_t(received_at.tv_nsec);
    if (event == kCtDestroy && nfct_attr_is_set(ct_, ATTR_TIMESTAMP_STOP))
        ns = nfct_get_attr_u64(ct_, ATTR_TIMESTAMP_STOP);
    else
        event_time(nlh, ns);
    msg.timestamp_sec = static_cast<int64_t>(ns / 1000000000u);
    msg.timestamp_usec = static_cast<int64_t>(ns % 1000000000u / 1000u);
    message_.set_family(family);
    return handler.packet(msg, family);
}

bool ConntrackReceiver::take_datagram(const uint8_t *data, size_t len, const timespec &received_at,
                                      PacketHandler &handler) {
    // The walk is ours, in unsigned sizes: libmnl's takes a length past
    // INT_MAX for a negative one and jumps that far.
    size_t left = len;
    while (left >= NLMSG_HDRLEN) {
        const auto *m = reinterpret_cast<const nlmsghdr *>(data + (len - left));
        const size_t size = m->nlmsg_len;
        if (size < NLMSG_HDRLEN || size > left) break;
        left -= std::min(left, static_cast<size_t>(NLMSG_ALIGN(size)));
        // No attribute of one event may stand in for one the next lacks:
        // the object starts blank for each, copied over rather than made
        // anew. The checked copy never holds an attribute that the library
        // keeps in memory of its own (helper, labels, security context).
        nfct_copy(ct_, blank_, NFCT_CP_OVERRIDE);
        if (!message(m, received_at, handler)) return false;
    }
    // Bytes behind the last whole message: framing that does not add up.
    if (left > 0) ++stats_.malformed;
    return true;
}

ConntrackReceiver::Take ConntrackReceiver::take_one(PacketHandler &handler, bool &go_on) {
    go_on = true;
    iovec iov[kBatch];
    mmsghdr msgs[kBatch];
    for (size_t i = 0; i < kBatch; ++i) {
        iov[i] = {buf_.get() + i * kSlot, kSlot};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = recvmmsg(mnl_socket_get_fd(nl_), msgs, kBatch, MSG_DONTWAIT, nullptr);
    if (n < 0 && errno == ENOBUFS) {
        ++stats_.overruns;
        update_drops();
        return Take::Overrun;
    }
    if (n < 0 && errno == EINTR) return Take::Interrupted;
    if (n < 0 && errno == EAGAIN) {
        update_drops();
        return Take::Empty;
    }
    if (n < 0) {
        error_ = "receiving conntrack events failed: " + std::string(std::strerror(errno));
        return Take::Error;
    }
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    for (int i = 0; i < n && go_on; ++i) {
        if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) {
            ++stats_.malformed;
            continue;
        }
        go_on = take_datagram(static_cast<const uint8_t *>(iov[i].iov_base), msgs[i].msg_len, now,
                              handler);
    }
    return Take::Datagram;
}

ConntrackReceiver::Status ConntrackReceiver::receive(PacketHandler &handler, int wait_ms) {
    if (nl_ == nullptr) {
        error_ = "the conntrack event socket is not open";
        return Status::Error;
    }
    // Everything queued, then one wait.
    bool waited = false;
    for (;;) {
        bool go_on;
        switch (take_one(handler, go_on)) {
        case Take::Datagram:
            if (!go_on) return Status::Ok;
            continue;
        case Take::Overrun:
            continue;
        case Take::Interrupted:
            return Status::Interrupted;
        case Take::Error:
            return Status::Error;
        case Take::Empty:
            break;
        }
        if (waited) return Status::Ok;
        pollfd pfd{mnl_socket_get_fd(nl_), POLLIN, 0};
        const int ready = poll(&pfd, 1, wait_ms);
        if (ready == 0) return Status::Ok;
        if (ready < 0 && errno == EINTR) return Status::Interrupted;
        if (ready < 0) {
            error_ = "waiting for conntrack events failed: " + std::string(std::strerror(errno));
            return Status::Error;
        }
        waited = true;
    }
}

ConntrackReceiver::Status ConntrackReceiver::drain(PacketHandler &handler, int64_t deadline_ns) {
    if (nl_ == nullptr) return Status::Ok;
    for (bool last = false; !last;) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const int64_t left_ms =
            (deadline_ns - (int64_t{now.tv_sec} * 1000000000 + now.tv_nsec)) / 1000000;
        last = left_ms <= 0;
        const uint64_t before = stats_.events + stats_.malformed;
        const Status s = receive(
            handler, last ? 0 : static_cast<int>(std::min<int64_t>(left_ms, kDrainQuietMs)));
        if (s == Status::Error) return s;
        if (s == Status::Ok && stats_.events + stats_.malformed == before) break;
    }
    update_drops();
    return Status::Ok;
}

} // namespace voreld
