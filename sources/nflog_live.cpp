#include "sources/nflog_live.h"

#include "sources/nflog_message.h"

#include <libmnl/libmnl.h>
#include <libnetfilter_log/libnetfilter_log.h>
#include <linux/capability.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/sock_diag.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstring>

namespace voreld {

namespace {

// One recv returns one datagram. The kernel fills a batch up to the skb it
// allocated for nlbufsiz (at most 128 KiB, rounded up by the allocator to
// 256 KiB), or sends a single packet of up to 64 KiB in one of its own, so
// 1 MiB holds any datagram with room to spare.
constexpr size_t recv_buffer_size = 1u << 20;

// The kernel refuses larger batch buffers.
constexpr uint32_t max_nlbufsiz = 128u << 10;

// The whole packet: the most that NFULA_PAYLOAD can carry.
constexpr uint32_t copy_range = 0xffff;

// The config answer comes at once; waiting longer means the kernel is not
// answering at all.
constexpr int ack_timeout_ms = 5000;

std::string errno_text(int err) {
    return std::strerror(err);
}

// With CAP_NET_ADMIN, the kernel's EPERM for a bind means the group belongs
// to another socket; without it, the privilege check refused us first.
bool have_net_admin() {
    __user_cap_header_struct header{};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    if (syscall(SYS_capget, &header, data) != 0) return false;
    return (data[CAP_NET_ADMIN / 32].effective >> (CAP_NET_ADMIN % 32)) & 1u;
}

// The packet message's attributes, by type. False when the message is too
// short for its headers or an attribute runs past it.
bool parse_attributes(const nlmsghdr *nlh, NflogAttrs &attrs) {
    constexpr size_t at = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg));
    if (nlh->nlmsg_len < at) {
        clear_nflog_attrs(attrs);
        return false;
    }
    return walk_nflog_tlvs(reinterpret_cast<const uint8_t *>(nlh) + at, nlh->nlmsg_len - at, attrs);
}

bool is_packet_message(const nlmsghdr *nlh) {
    return NFNL_SUBSYS_ID(nlh->nlmsg_type) == NFNL_SUBSYS_ULOG &&
           NFNL_MSG_TYPE(nlh->nlmsg_type) == NFULNL_MSG_PACKET;
}

} // namespace

NflogReceiver::NflogReceiver() = default;

NflogReceiver::~NflogReceiver() {
    close_socket();
}

void NflogReceiver::close_socket() {
    // Closing the socket also ends the kernel's instance of the group.
    if (nl_) mnl_socket_close(nl_);
    nl_ = nullptr;
}

int NflogReceiver::fd() const {
    return nl_ ? mnl_socket_get_fd(nl_) : -1;
}

bool NflogReceiver::open(const Config &config, std::string &error) {
    close_socket();
    group_ = config.group;
    stats_ = {};
    next_seq_ = 0;
    timeout_ms_ = config.timeout * 10;
    qthresh_ = config.qthresh;
    nlbufsiz_ = config.nlbufsiz > max_nlbufsiz ? max_nlbufsiz : config.nlbufsiz;
    cycle_bytes_ = 0;
    cycle_start_ns_ = 0;
    full_batch_ = false;
    nap_cap_ns_ = kMaxFloodNapMs * 1'000'000;
    drops_read_ = drops_shown_ = drops_after_receive_ = overruns_pending_ = 0;
    drops_may_grow_ = true; // the bind's answer may have come after an overrun
    warning_.clear();
    names_.clear();
    if (!buf_) buf_.reset(new uint8_t[recv_buffer_size]);

    nl_ = mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC);
    if (!nl_) {
        error = "cannot open a netfilter netlink socket: " + errno_text(errno);
        return false;
    }
    if (mnl_socket_bind(nl_, 0, MNL_SOCKET_AUTOPID) < 0) {
        error = "cannot bind the netfilter netlink socket: " + errno_text(errno);
        close_socket();
        return false;
    }
    // Sized before the bind, so that the first packets already have room.
    if (!set_rcvbuf(config.rcvbuf, error)) {
        close_socket();
        return false;
    }

    const int err = bind_group(config);
    if (err == 0) return true;

    const std::string group = std::to_string(group_);
    if (err == EBUSY || (err == EPERM && have_net_admin()))
        error = "netfilter log group " + group + " is held by another listener";
    else if (err == EPERM)
        error = "missing privileges (CAP_NET_ADMIN) to bind netfilter log group " + group;
    else if (err == ETIMEDOUT)
        error = "no answer from the kernel when binding netfilter log group " + group;
    else
        error = "cannot bind netfilter log group " + group + ": " + errno_text(err);
    close_socket();
    return false;
}

bool NflogReceiver::set_rcvbuf(uint32_t bytes, std::string &error) {
    const int fd = mnl_socket_get_fd(nl_);
    const int want = bytes > INT_MAX / 2 ? INT_MAX / 2 : static_cast<int>(bytes);
    // SO_RCVBUFFORCE passes net.core.rmem_max, given CAP_NET_ADMIN.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want) != 0 &&
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof want) != 0) {
        error = "cannot set the socket receive buffer to " + std::to_string(want) +
                " bytes: " + errno_text(errno);
        return false;
    }
    int got = 0;
    socklen_t len = sizeof got;
    if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &len) != 0) got = 0;
    // The kernel reports twice the figure set, the rest being its own
    // bookkeeping allowance.
    rcvbuf_ = static_cast<uint32_t>(got / 2);
    if (rcvbuf_ < static_cast<uint32_t>(want))
        warning_ = "socket receive buffer is " + std::to_string(rcvbuf_) + " bytes, not the " +
                   std::to_string(want) +
                   " asked for: net.core.rmem_max caps it (raise it, or run with CAP_NET_ADMIN)";
    return true;
}

// Binds the group and sets copy mode, sequence numbers and batching in one
// config message, so that every packet of the instance carries a sequence
// number. Returns 0 or the errno of the kernel's answer.
int NflogReceiver::bind_group(const Config &config) {
    alignas(nlmsghdr) char req[MNL_SOCKET_BUFFER_SIZE];
    nlmsghdr *nlh = nflog_nlmsg_put_header(req, NFULNL_MSG_CONFIG, AF_INET, group_);
    nlh->nlmsg_flags |= NLM_F_ACK;
    const uint32_t seq = 1;
    nlh->nlmsg_seq = seq;
    nflog_attr_put_cfg_cmd(nlh, NFULNL_CFG_CMD_BIND);
    nflog_attr_put_cfg_mode(nlh, NFULNL_COPY_PACKET, copy_range);
    mnl_attr_put_u16(nlh, NFULA_CFG_FLAGS, htons(NFULNL_CFG_F_SEQ));
    const uint32_t nlbufsiz = config.nlbufsiz > max_nlbufsiz ? max_nlbufsiz : config.nlbufsiz;
    mnl_attr_put_u32(nlh, NFULA_CFG_NLBUFSIZ, htonl(nlbufsiz));
    mnl_attr_put_u32(nlh, NFULA_CFG_TIMEOUT, htonl(config.timeout));
    mnl_attr_put_u32(nlh, NFULA_CFG_QTHRESH, htonl(config.qthresh));

    if (mnl_socket_sendto(nl_, nlh, nlh->nlmsg_len) < 0) return errno;

    // Packets may come before the answer if the group is busy at once;
    // they are dropped here, and the sequence numbers count them as lost.
    const int fd = mnl_socket_get_fd(nl_);
    for (;;) {
        pollfd pfd{fd, POLLIN, 0};
        const int ready = poll(&pfd, 1, ack_timeout_ms);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return errno;
        if (ready == 0) return ETIMEDOUT;
        const ssize_t n = recv(fd, buf_.get(), recv_buffer_size, 0);
        if (n < 0) {
            if (errno == EINTR || errno == ENOBUFS) continue;
            return errno;
        }
        int left = static_cast<int>(n);
        for (auto *m = reinterpret_cast<const nlmsghdr *>(buf_.get()); mnl_nlmsg_ok(m, left);
             m = mnl_nlmsg_next(m, &left)) {
            if (m->nlmsg_type != NLMSG_ERROR || m->nlmsg_seq != seq) continue;
            if (m->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return EPROTO;
            const auto *answer = static_cast<const nlmsgerr *>(mnl_nlmsg_get_payload(m));
            return -answer->error;
        }
    }
}

// The socket's count of the datagrams it had no room for (the kernel's
// sk_drops, the same figure /proc/net/netlink shows).
uint32_t NflogReceiver::socket_drops() const {
    uint32_t info[SK_MEMINFO_VARS] = {};
    socklen_t len = sizeof info;
    if (getsockopt(mnl_socket_get_fd(nl_), SOL_SOCKET, SO_MEMINFO, info, &len) != 0 ||
        len <= SK_MEMINFO_DROPS * sizeof(uint32_t))
        return drops_read_;
    return info[SK_MEMINFO_DROPS];
}

void NflogReceiver::count_drops(uint32_t drops) {
    // The counter is 32 bits wide and only grows.
    stats_.overruns += static_cast<uint32_t>(drops - drops_read_);
    drops_read_ = drops;
    stats_.dropped_after_last = static_cast<uint32_t>(drops_read_ - drops_shown_);
}

// One datagram, without waiting, and the drop counter read after it. A
// full buffer drops every datagram from its first drop (which the next
// receive reports as ENOBUFS) until the queue has been read empty; the
// first datagram after that jumps in sequence by all their packets. So when
// a jump comes while an overrun waits for one, every drop counted after the
// previous receive (the one that emptied the queue) has shown up in the
// sequence numbers; the same holds for the drops counted when the queue is
// found empty and no overrun waits. Drops beyond those came after the last
// datagram that arrived.
NflogReceiver::Take NflogReceiver::take_one(PacketHandler &handler, SourceStats &source_stats) {
    const ssize_t n = recv(mnl_socket_get_fd(nl_), buf_.get(), recv_buffer_size, MSG_DONTWAIT);
    if (n < 0 && errno == ENOBUFS) {
        // Should a nap have let the socket overflow, the next ones are shorter.
        full_batch_ = false;
        nap_cap_ns_ /= 2;
        ++overruns_pending_;
        drops_may_grow_ = true;
        count_drops(socket_drops());
        return Take::Overrun;
    }
    if (n < 0 && errno == EINTR) return Take::Interrupted;
    if (n < 0 && errno != EAGAIN) {
        error_ = "receiving from netfilter log group " + std::to_string(group_) +
                 " failed: " + errno_text(errno);
        return Take::Error;
    }
    const uint32_t before = drops_after_receive_;
    // The counter is read while it may grow: the kernel drops only while
    // the socket is congested, which starts with an ENOBUFS and ends when
    // a receive finds the queue empty. Otherwise it stands where last read,
    // and two system calls a datagram are saved.
    drops_after_receive_ = drops_may_grow_ ? socket_drops() : drops_read_;
    if (n < 0) {
        if (overruns_pending_ == 0) drops_shown_ = drops_after_receive_;
        count_drops(drops_after_receive_);
        drops_may_grow_ = false;
        return Take::Empty;
    }

    // The kernel stamps packets only on its input side; the others get the
    // time their batch arrived.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    gap_ = false;
    const uint64_t read_before = source_stats.read;
    take_batch(buf_.get(), static_cast<size_t>(n), now, handler, source_stats);
    // The kernel sent it because its batch was full, not because its timer
    // ran out: packets come faster than it flushes.
    full_batch_ =
        source_stats.read - read_before >= qthresh_ || static_cast<size_t>(n) >= nlbufsiz_ / 2;
    cycle_bytes_ += static_cast<size_t>(n);
    if (gap_ && overruns_pending_ > 0) {
        --overruns_pending_;
        drops_shown_ = before;
    }
    count_drops(drops_after_receive_);
    return Take::Datagram;
}

namespace {

int64_t monotonic_now_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

} // namespace

// The socket has just been read empty. Under a flood (full batches), how
// long to let it fill before reading again: each wake-up of the packet
// thread then takes several batches, and a wake-up costs more than the
// system calls. The flood's rate since the socket was last found empty
// may take a share of the buffer, counted at twice the bytes received (the
// kernel charges what it allocated for a batch, up to twice what it
// holds); 0 when not flooded or when that is under a millisecond. Each
// overrun halves the longest nap.
int64_t NflogReceiver::flood_nap_ns(int64_t now_ns) {
    const uint64_t bytes = cycle_bytes_;
    const int64_t elapsed = now_ns - cycle_start_ns_;
    cycle_bytes_ = 0;
    cycle_start_ns_ = now_ns;
    if (!full_batch_ || bytes == 0 || elapsed <= 0) return 0;
    const double per_ns = 2.0 * static_cast<double>(bytes) / static_cast<double>(elapsed);
    const double nap = static_cast<double>(rcvbuf_) / kFloodNapShare / per_ns;
    if (nap < 1e6) return 0;
    return nap > static_cast<double>(nap_cap_ns_) ? nap_cap_ns_ : static_cast<int64_t>(nap);
}

// One datagram (or overrun), waiting up to wait_ms (-1: for ever) for one
// when none is queued; quiet tells that the wait ran out. With may_nap,
// a socket read empty under a flood is left to fill first (flood_nap_ns).
NflogReceiver::Status NflogReceiver::step(PacketHandler &handler, SourceStats &source_stats,
                                          int wait_ms, bool may_nap, bool &quiet) {
    quiet = false;
    for (;;) {
        switch (take_one(handler, source_stats)) {
        case Take::Datagram:
        case Take::Overrun:
            return Status::Ok;
        case Take::Interrupted:
            return Status::Interrupted;
        case Take::Error:
            return Status::Error;
        case Take::Empty:
            break;
        }
        if (may_nap && wait_ms != 0) {
            int64_t nap = flood_nap_ns(monotonic_now_ns());
            if (wait_ms > 0) nap = std::min<int64_t>(nap, int64_t{wait_ms} * 1'000'000);
            if (nap > 0) {
                full_batch_ = false; // until the next datagram says so again
                const timespec t{0, static_cast<long>(nap)};
                if (nanosleep(&t, nullptr) != 0 && errno == EINTR) return Status::Interrupted;
                continue;
            }
        }
        pollfd pfd{mnl_socket_get_fd(nl_), POLLIN, 0};
        const int ready = poll(&pfd, 1, wait_ms);
        if (ready == 0) {
            quiet = true;
            return Status::Ok;
        }
        if (ready < 0 && errno == EINTR) return Status::Interrupted;
        if (ready < 0) {
            error_ = "waiting for netfilter log group " + std::to_string(group_) +
                     " failed: " + errno_text(errno);
            return Status::Error;
        }
        // The flood's time runs from here, not from when the socket was
        // read empty: the wait may have been a quiet spell.
        if (may_nap) {
            cycle_bytes_ = 0;
            cycle_start_ns_ = monotonic_now_ns();
        }
    }
}

NflogReceiver::Status NflogReceiver::receive(PacketHandler &handler, SourceStats &source_stats,
                                             int wait_ms) {
    if (!nl_) {
        error_ = "the netfilter log socket is not open";
        return Status::Error;
    }
    // A bounded wait, so that the caller's periodic work is done on time
    // when no packet comes.
    bool quiet;
    return step(handler, source_stats, wait_ms, true, quiet);
}

NflogReceiver::Status NflogReceiver::drain(PacketHandler &handler, SourceStats &source_stats,
                                           int64_t deadline_ns) {
    if (!nl_) return Status::Ok;
    bool counting = false;
    int64_t counting_ends_ns = 0;
    for (;;) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const int64_t now_ns = static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
        const int64_t left_ns = deadline_ns - now_ns;
        // Past the deadline, what the socket holds is still read to the end,
        // without waiting for more, and counted rather than written; a
        // drain that begins late (the run was held up) still reads it.
        if (left_ns <= 0 && !counting) {
            handler.time_up();
            counting = true;
            counting_ends_ns = now_ns + kDrainPastDeadlineMs * 1'000'000;
        }
        if (counting && now_ns >= counting_ends_ns) break;
        const int64_t wait_ms =
            left_ns <= 0 ? 0
                         : std::min<int64_t>(static_cast<int64_t>(timeout_ms_) + kDrainGraceMs,
                                             (left_ns + 999'999) / 1'000'000);
        bool quiet;
        const Status s = step(handler, source_stats, static_cast<int>(wait_ms), false, quiet);
        if (s == Status::Error) return s;
        if (s == Status::Ok && quiet) break;
    }
    // Drops that came while the last wait ran count as after the last packet.
    count_drops(socket_drops());
    return Status::Ok;
}

void NflogReceiver::take_batch(const uint8_t *data, size_t len, const timespec &received_at,
                               PacketHandler &handler, SourceStats &source_stats) {
    // A datagram never exceeds the receive buffer, far below INT_MAX.
    int left = len > INT_MAX ? INT_MAX : static_cast<int>(len);
    names_.tick();
    for (auto *m = reinterpret_cast<const nlmsghdr *>(data); mnl_nlmsg_ok(m, left);
         m = mnl_nlmsg_next(m, &left)) {
        if (is_packet_message(m) && !packet(m, received_at, handler, source_stats)) break;
    }
}

bool NflogReceiver::packet(const nlmsghdr *nlh, const timespec &received_at, PacketHandler &handler,
                           SourceStats &source_stats) {
    ++source_stats.read;

    NflogAttrs attrs;
    const bool parsed = parse_attributes(nlh, attrs);

    // Gaps are counted before the packet is handed on, so that a handler
    // that stops at a count sees them.
    uint32_t seq = 0;
    if (nflog_seq(attrs, seq)) {
        if (seq != next_seq_) gap_ = true;
        stats_.seq_lost += static_cast<uint32_t>(seq - next_seq_);
        next_seq_ = seq + 1;
    }

    if (!parsed) {
        ++source_stats.malformed;
        return true;
    }
    if (build_nflog_message(attrs, names_, message_, source_stats) != NflogResult::Delivered)
        return true;

    vorel_packet_msg &msg = *message_.msg();
    settle_time(msg, received_at.tv_sec, received_at.tv_nsec / 1000);
    return handler.packet(msg, message_.family());
}

} // namespace voreld
