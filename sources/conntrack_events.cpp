#include "sources/conntrack_events.h"

#include <fcntl.h>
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

uint16_t load_u16(const uint8_t *p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

// The attributes of one nest, one after the other, read in place.
class Attrs {
  public:
    Attrs(const uint8_t *p, size_t n) : p_(p), n_(n) {}
    // The next one; false at the end, or when one runs past the nest's
    // bytes or is shorter than its header (bad() then). Fewer bytes than a
    // header at the end are padding.
    bool next() {
        if (n_ < NLA_HDRLEN) return false;
        // One test for both: a length below the header's wraps round.
        const size_t len = load_u16(p_) - size_t{NLA_HDRLEN};
        if (len > n_ - NLA_HDRLEN) {
            bad_ = true;
            return false;
        }
        type_ = load_u16(p_ + 2) & NLA_TYPE_MASK;
        data_ = p_ + NLA_HDRLEN;
        len_ = len;
        // The last one's padding may be missing.
        const size_t step = std::min(n_, NLA_ALIGN(len + NLA_HDRLEN));
        p_ += step;
        n_ -= step;
        return true;
    }
    uint16_t type() const { return type_; }
    const uint8_t *data() const { return data_; }
    size_t len() const { return len_; }
    bool bad() const { return bad_; }

  private:
    const uint8_t *p_;
    size_t n_;
    const uint8_t *data_ = nullptr;
    size_t len_ = 0;
    uint16_t type_ = 0;
    bool bad_ = false;
};

// A nest of values: each of a type that sizes names (non-zero) must be of
// that size, and lands in slots by its type, the last of a type standing;
// other types are passed over. False when one is of another size or the
// nest's framing does not add up: nothing is read past a value, nor a short
// one taken.
template <size_t N>
bool take_values(const uint8_t *p, size_t n, const uint8_t (&sizes)[N],
                 const uint8_t *(&slots)[N]) {
    Attrs a(p, n);
    while (a.next()) {
        const uint16_t t = a.type();
        if (t >= N || sizes[t] == 0) continue;
        if (a.len() != sizes[t]) return false;
        slots[t] = a.data();
    }
    return !a.bad();
}

// The value sizes the kernel sends, by type.
constexpr uint8_t kIpSizes[CTA_IP_MAX + 1] = {0, 4, 4, 16, 16};
constexpr uint8_t kProtoSizes[CTA_PROTO_MAX + 1] = {0, 1, 2, 2, 2, 1, 1, 2, 1, 1};
constexpr uint8_t kCounterSizes[CTA_COUNTERS_MAX + 1] = {0, 8, 8};
constexpr uint8_t kTimestampSizes[CTA_TIMESTAMP_MAX + 1] = {0, 8, 8};
constexpr uint8_t kTcpSizes[CTA_PROTOINFO_TCP_MAX + 1] = {0, 1};
static_assert(CTA_IP_V6_DST == 4 && CTA_PROTO_ICMPV6_CODE == 9 && CTA_COUNTERS_BYTES == 2 &&
              CTA_TIMESTAMP_STOP == 2 && CTA_PROTOINFO_TCP_STATE == 1);

// The time stamp of the event itself, an attribute older headers lack the
// name of (kernels before 6.2 do not send it): a big-endian count of
// nanoseconds.
constexpr uint16_t kCtaTimestampEvent = 27;

// Where the values of one message are, by type, pointers into it; null
// for those it lacks.
struct Seen {
    const uint8_t *ip[2][CTA_IP_MAX + 1] = {};       // original and reply tuple
    const uint8_t *proto[2][CTA_PROTO_MAX + 1] = {}; // the same
    const uint8_t *counters[2][CTA_COUNTERS_MAX + 1] = {};
    const uint8_t *stamps[CTA_TIMESTAMP_MAX + 1] = {};
    const uint8_t *tcp[CTA_PROTOINFO_TCP_MAX + 1] = {};
    const uint8_t *top[CTA_MAX + 1] = {}; // values of the message's own level
    const uint8_t *event_stamp = nullptr;
};
struct TopSizes {
    uint8_t of[CTA_MAX + 1] = {};
    constexpr TopSizes() {
        of[CTA_STATUS] = of[CTA_TIMEOUT] = of[CTA_MARK] = of[CTA_ID] = 4;
        of[CTA_ZONE] = 2;
    }
};
constexpr TopSizes kTopSizes;

bool take_tuple(const uint8_t *p, size_t n, size_t dir, Seen &s) {
    Attrs a(p, n);
    while (a.next()) {
        if (a.type() == CTA_TUPLE_IP) {
            if (!take_values(a.data(), a.len(), kIpSizes, s.ip[dir])) return false;
        } else if (a.type() == CTA_TUPLE_PROTO) {
            if (!take_values(a.data(), a.len(), kProtoSizes, s.proto[dir])) return false;
        }
    }
    return !a.bad();
}

// The attributes of a message (after its family header) into s. One walk,
// three levels deep at most, whatever the message says.
bool take_message(const uint8_t *p, size_t n, Seen &s) {
    Attrs a(p, n);
    while (a.next()) {
        const uint16_t t = a.type();
        const uint8_t *d = a.data();
        const size_t len = a.len();
        bool ok = true;
        switch (t) {
        case CTA_TUPLE_ORIG:
        case CTA_TUPLE_REPLY:
            ok = take_tuple(d, len, t == CTA_TUPLE_ORIG ? 0 : 1, s);
            break;
        case CTA_COUNTERS_ORIG:
        case CTA_COUNTERS_REPLY:
            ok = take_values(d, len, kCounterSizes, s.counters[t == CTA_COUNTERS_ORIG ? 0 : 1]);
            break;
        case CTA_TIMESTAMP:
            ok = take_values(d, len, kTimestampSizes, s.stamps);
            break;
        case CTA_PROTOINFO: {
            Attrs info(d, len);
            while (ok && info.next())
                if (info.type() == CTA_PROTOINFO_TCP)
                    ok = take_values(info.data(), info.len(), kTcpSizes, s.tcp);
            ok = ok && !info.bad();
            break;
        }
        case kCtaTimestampEvent:
            // Not among what the kernel has always sent: one of another
            // size is passed over, the time of receipt standing.
            if (len == 8) s.event_stamp = d;
            break;
        default:
            if (t <= CTA_MAX && kTopSizes.of[t] != 0) {
                ok = len == kTopSizes.of[t];
                s.top[t] = d;
            }
            break;
        }
        if (!ok) return false;
    }
    return !a.bad();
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

bool ConntrackRecords::fill(const nlmsghdr *nlh, uint32_t event, uint32_t &family,
                            uint64_t &time_ns) {
    clear();
    constexpr size_t head = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg));
    if (nlh->nlmsg_len < head) return false;
    const auto *msg = reinterpret_cast<const uint8_t *>(nlh);
    Seen seen;
    if (!take_message(msg + head, nlh->nlmsg_len - head, seen)) return false;

    // Every flow has an original tuple with its protocol and both
    // addresses of the message's family.
    const uint8_t l3 = reinterpret_cast<const nfgenmsg *>(msg + NLMSG_HDRLEN)->nfgen_family;
    const bool v6 = l3 == AF_INET6;
    const uint8_t *const *orig = seen.proto[0];
    if ((l3 != AF_INET && !v6) || orig[CTA_PROTO_NUM] == nullptr) return false;
    const uint16_t src = v6 ? CTA_IP_V6_SRC : CTA_IP_V4_SRC;
    const uint16_t dst = v6 ? CTA_IP_V6_DST : CTA_IP_V4_DST;
    const uint8_t *addrs[kAddressKeys] = {seen.ip[0][src], seen.ip[0][dst], seen.ip[1][src],
                                          seen.ip[1][dst]};
    if (addrs[kOrigSaddr] == nullptr || addrs[kOrigDaddr] == nullptr) return false;
    family = v6 ? VOREL_FAMILY_IPV6 : VOREL_FAMILY_IPV4;
    for (size_t i = 0; i < kAddressKeys; ++i) {
        if (addrs[i] == nullptr) continue;
        if (v6) {
            std::memcpy(addresses_[i], addrs[i], 16);
            ip6_[i].flags |= KEYF_PRESENT;
        } else {
            set_u32(ip4_[i], load_be32(addrs[i]));
        }
    }

    set_text(head_[kEvent], event == kCtNew ? kNew : event == kCtUpdate ? kUpdate : kDestroy);
    if (const uint8_t *id = seen.top[CTA_ID]) set_u32(head_[kId], load_be32(id));
    set_u8(head_[kFamily], v6 ? 6 : 4);
    const uint8_t protocol = *orig[CTA_PROTO_NUM];
    set_u8(head_[kProtocol], protocol);

    const bool ports = has_ports(protocol);
    if (ports) {
        const uint8_t *port[] = {orig[CTA_PROTO_SRC_PORT], orig[CTA_PROTO_DST_PORT],
                                 seen.proto[1][CTA_PROTO_SRC_PORT],
                                 seen.proto[1][CTA_PROTO_DST_PORT]};
        for (size_t i = 0; i < 4; ++i)
            if (port[i] != nullptr) set_u16(flow_[kOrigSport + i], load_be16(port[i]));
    } else if (protocol == IPPROTO_ICMP || protocol == IPPROTO_ICMPV6) {
        // ICMPv6's field where there is one, else ICMP's, as the library
        // took them.
        const auto icmp = [orig](uint16_t v4, uint16_t v6) {
            return orig[v6] != nullptr ? orig[v6] : orig[v4];
        };
        if (const uint8_t *v = icmp(CTA_PROTO_ICMP_TYPE, CTA_PROTO_ICMPV6_TYPE))
            set_u8(flow_[kIcmpType], *v);
        if (const uint8_t *v = icmp(CTA_PROTO_ICMP_CODE, CTA_PROTO_ICMPV6_CODE))
            set_u8(flow_[kIcmpCode], *v);
        if (const uint8_t *v = icmp(CTA_PROTO_ICMP_ID, CTA_PROTO_ICMPV6_ID))
            set_u16(flow_[kIcmpId], load_be16(v));
    }
    // Values that become a key of the same width when present.
    const struct {
        const uint8_t *value;
        Flow key;
    } wide[] =
        {
            {seen.counters[0][CTA_COUNTERS_PACKETS], kOrigPackets},
            {seen.counters[0][CTA_COUNTERS_BYTES], kOrigBytes},
            {seen.counters[1][CTA_COUNTERS_PACKETS], kReplyPackets},
            {seen.counters[1][CTA_COUNTERS_BYTES], kReplyBytes},
            {seen.stamps[CTA_TIMESTAMP_START], kStart},
            {seen.stamps[CTA_TIMESTAMP_STOP], kStop},
        },
      narrow[] = {
          {seen.top[CTA_MARK], kMark},
          {seen.top[CTA_STATUS], kStatus},
          {seen.top[CTA_TIMEOUT], kTimeout},
      };
    for (const auto &w : wide)
        if (w.value != nullptr) set_u64(flow_[w.key], load_be64(w.value));
    for (const auto &w : narrow)
        if (w.value != nullptr) set_u32(flow_[w.key], load_be32(w.value));
    if (const uint8_t *zone = seen.top[CTA_ZONE]) set_u16(flow_[kZone], load_be16(zone));
    if (protocol == IPPROTO_TCP && seen.tcp[CTA_PROTOINFO_TCP_STATE] != nullptr) {
        const uint8_t state = *seen.tcp[CTA_PROTOINFO_TCP_STATE];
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

    // The event's own time: at destroy the kernel's stop stamp (with
    // nf_conntrack_timestamp), else the time the kernel stamped the event
    // with (newer kernels), else the time of receipt, as time_ns came.
    const uint8_t *stop = seen.stamps[CTA_TIMESTAMP_STOP];
    if (event == kCtDestroy && stop != nullptr)
        time_ns = load_be64(stop);
    else if (seen.event_stamp != nullptr && load_be64(seen.event_stamp) != 0)
        time_ns = load_be64(seen.event_stamp);
    return true;
}

ConntrackReceiver::ConntrackReceiver(ConntrackRecords &records)
    : records_(records), buf_(new uint8_t[kRecvBufferSize]) {}

ConntrackReceiver::~ConntrackReceiver() {
    close_socket();
}

void ConntrackReceiver::close_socket() {
    if (handle_ != nullptr) nfct_close(handle_);
    handle_ = nullptr;
    fd_ = -1;
}

bool ConntrackReceiver::open(const Config &config, std::string &error) {
    close_socket();
    stats_ = {};
    warning_.clear();
    events_ = config.events;
    unsigned groups = 0;
    if (events_ & kCtNew) groups |= NF_NETLINK_CONNTRACK_NEW;
    if (events_ & kCtUpdate) groups |= NF_NETLINK_CONNTRACK_UPDATE;
    if (events_ & kCtDestroy) groups |= NF_NETLINK_CONNTRACK_DESTROY;
    // The library opens the socket and joins the event groups; the events
    // are then read from its descriptor, many to a system call.
    handle_ = nfct_open(CONNTRACK, groups);
    if (handle_ == nullptr) {
        const int err = errno;
        error = err == EPERM
                    ? "missing privileges (CAP_NET_ADMIN) to receive conntrack events"
                    : "cannot subscribe to conntrack events: " + std::string(std::strerror(err));
        return false;
    }
    fd_ = nfct_fd(handle_);
    const int fd = fd_;
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
        error =
            "cannot set close-on-exec on the event socket: " + std::string(std::strerror(errno));
        close_socket();
        return false;
    }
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
    update_drops();
    stats_.lost = 0;
    return true;
}

void ConntrackReceiver::update_drops() {
    if (fd_ < 0) return;
    uint32_t info[SK_MEMINFO_VARS] = {};
    socklen_t len = sizeof info;
    if (getsockopt(fd_, SOL_SOCKET, SO_MEMINFO, info, &len) != 0 ||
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
    uint32_t family = 0;
    uint64_t ns = uint64_t(received_at.tv_sec) * 1000000000u + uint64_t(received_at.tv_nsec);
    if (!records_.fill(nlh, event, family, ns)) {
        ++stats_.malformed;
        records_.clear();
        return true;
    }
    ++stats_.events;
    // The message holds nothing but the time: cleared once, when made.
    vorel_packet_msg &msg = *message_.msg();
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
    const int n = recvmmsg(fd_, msgs, kBatch, MSG_DONTWAIT, nullptr);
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
    if (fd_ < 0) {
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
        pollfd pfd{fd_, POLLIN, 0};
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
    if (fd_ < 0) return Status::Ok;
    // Past the deadline, what the socket holds is still read to the end,
    // without waiting for more, for at most this long should events keep
    // coming; a drain that begins late (the run was held up) still reads it.
    constexpr int64_t kPastDeadlineMs = 500;
    int64_t late_until_ms = 0;
    for (;;) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const int64_t now_ms = (int64_t{now.tv_sec} * 1000000000 + now.tv_nsec) / 1000000;
        const int64_t left_ms = deadline_ns / 1000000 - now_ms;
        const bool late = left_ms <= 0;
        if (late && late_until_ms == 0) late_until_ms = now_ms + kPastDeadlineMs;
        if (late && now_ms >= late_until_ms) break;
        const uint64_t before = stats_.events + stats_.malformed;
        const Status s = receive(
            handler, late ? 0 : static_cast<int>(std::min<int64_t>(left_ms, kDrainQuietMs)));
        if (s == Status::Error) return s;
        if (s == Status::Ok && stats_.events + stats_.malformed == before) break;
    }
    update_drops();
    return Status::Ok;
}

} // namespace voreld
