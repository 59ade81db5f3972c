// Live packets from a netfilter log group (nfnetlink_log): bound and
// configured through libnetfilter_log's libmnl helpers, its packet messages
// read in place.
#pragma once

#include "sources/ifnames.h"
#include "sources/message.h"

#include <voreld/voreld.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

struct mnl_socket;
struct nlmsghdr;

namespace voreld {

// Receives the messages of one batch, each with its family
// (VOREL_FAMILY_IPV4 or _IPV6). Returning false stops the batch (for
// instance when --count is reached); the rest of that batch is dropped
// uncounted, since the run ends.
struct PacketHandler {
    virtual bool packet(vorel_packet_msg &msg, uint32_t family) = 0;
    // The stop's time is up: what the socket still holds is handed on only
    // to be counted, not written, so that reading it to the end is quick.
    virtual void time_up() {}

  protected:
    ~PacketHandler() = default;
};

// What the kernel could not deliver. The socket's own drop counter counts
// datagrams (batches of packets); the sequence numbers count the packets
// of those dropped ones, but only once a later packet arrives. Datagrams
// dropped after the last packet that arrived are counted apart, since
// how many packets they held is unknown.
struct LiveStats {
    uint64_t overruns = 0;           // datagrams the kernel dropped: the socket buffer was full
    uint64_t seq_lost = 0;           // packets missing from the sequence numbers
    uint64_t dropped_after_last = 0; // of overruns, datagrams dropped after the last one received
};

class NflogReceiver {
  public:
    struct Config {
        uint16_t group = 0;
        // Socket receive buffer. It absorbs bursts while the packet loop is
        // busy, so it is large by default.
        uint32_t rcvbuf = 8u << 20;
        // Kernel side batching: the kernel sends a batch when it holds
        // qthresh packets, when its buffer of nlbufsiz bytes is full, or after
        // timeout hundredths of a second. The kernel caps nlbufsiz at 128 KiB.
        uint32_t nlbufsiz = 128u << 10;
        uint32_t qthresh = 1000;
        uint32_t timeout = 1;
    };

    enum class Status { Ok, Interrupted, Error };
    // How long drain() waits for the kernel's last batch beyond its flush
    // timeout.
    static constexpr int kDrainGraceMs = 50;
    // How long past its deadline drain() goes on counting what the socket
    // holds, should packets keep coming faster than it counts them.
    static constexpr int64_t kDrainPastDeadlineMs = 500;
    // The longest a receive leaves the socket to fill under a flood, and
    // the share of the socket buffer it lets the flood take meanwhile.
    static constexpr int64_t kMaxFloodNapMs = 20;
    static constexpr uint32_t kFloodNapShare = 4;

    NflogReceiver();
    ~NflogReceiver();
    NflogReceiver(const NflogReceiver &) = delete;
    NflogReceiver &operator=(const NflogReceiver &) = delete;

    // Opens the socket, sizes its buffer and binds the group with whole
    // packet copies and sequence numbers. On failure, error says why (a group
    // held by another listener and missing privileges are told apart).
    bool open(const Config &config, std::string &error);

    // Empty, or one line saying that net.core.rmem_max capped the socket
    // buffer below what was asked (set by open).
    const std::string &warning() const { return warning_; }
    // The socket buffer size in effect: the kernel's figure, less the
    // doubling it adds for its own bookkeeping.
    uint32_t rcvbuf() const { return rcvbuf_; }

    int fd() const;

    // Waits for one batch from the kernel and hands each of its packets to
    // handler. Ok also after an overrun (counted, nothing handed on) and
    // when wait_ms (-1: no limit) passed with nothing to read; Interrupted
    // when a signal cut the wait; Error with error() set. Under a flood
    // (full batches), a socket read empty is first left to fill for up to
    // kMaxFloodNapMs, as long as the flood takes no more than a
    // kFloodNapShare-th of its buffer meanwhile.
    Status receive(PacketHandler &handler, SourceStats &source_stats, int wait_ms = -1);

    // At a stop: hands on what the socket holds, then the batch that the
    // kernel still holds (its flush timer sends it), so that every packet
    // logged before the stop is handed on or counted. Ends once nothing
    // more comes within the flush timeout (and kDrainGraceMs); from
    // deadline_ns (CLOCK_MONOTONIC) on it waits no more, reading only what
    // is queued; a further signal does not cut it short. Then reads the drop counter once more:
    // what the kernel dropped after the last receive is counted too.
    Status drain(PacketHandler &handler, SourceStats &source_stats, int64_t deadline_ns);

    // Hands the packets of one datagram, as the kernel sends it, to handler:
    // what receive() does after each recv. received_at stands in for the
    // time stamp that the kernel leaves out on its output side.
    void take_batch(const uint8_t *data, size_t len, const timespec &received_at,
                    PacketHandler &handler, SourceStats &source_stats);

    const LiveStats &stats() const { return stats_; }
    const std::string &error() const { return error_; }

  private:
    void close_socket();
    bool set_rcvbuf(uint32_t bytes, std::string &error);
    int bind_group(const Config &config);
    enum class Take { Datagram, Overrun, Empty, Interrupted, Error };
    Take take_one(PacketHandler &handler, SourceStats &source_stats);
    Status step(PacketHandler &handler, SourceStats &source_stats, int wait_ms, bool may_nap,
                bool &quiet);
    int64_t flood_nap_ns(int64_t now_ns);
    uint32_t socket_drops() const;
    void count_drops(uint32_t drops);
    bool packet(const nlmsghdr *nlh, const timespec &received_at, PacketHandler &handler,
                SourceStats &source_stats);

    mnl_socket *nl_ = nullptr;
    uint16_t group_ = 0;
    uint32_t rcvbuf_ = 0;
    uint32_t next_seq_ = 0;    // the sequence number the next packet should carry
    uint32_t timeout_ms_ = 10; // the kernel's flush timeout
    // Drop accounting: the socket's counter as last read, as read after the
    // last receive that was no overrun, the part of it whose packets the
    // sequence numbers have shown, and the overruns reported (ENOBUFS)
    // whose jump has not been seen yet.
    uint32_t drops_read_ = 0;
    uint32_t drops_after_receive_ = 0;
    uint32_t drops_shown_ = 0;
    uint32_t overruns_pending_ = 0;
    // Whether the socket may be congested, so that its counter may grow:
    // from an ENOBUFS (or the bind) until a receive finds the queue empty.
    bool drops_may_grow_ = true;
    bool gap_ = false; // the datagram being taken jumped in sequence
    // Under a flood, the socket is left to fill for a while once read empty,
    // so that a wake-up takes several batches: the kernel's batch size, the
    // bytes and the time since the socket was last found empty, and whether
    // the last datagram was a full batch.
    uint32_t qthresh_ = 0;
    uint32_t nlbufsiz_ = 0;
    uint64_t cycle_bytes_ = 0;
    int64_t cycle_start_ns_ = 0;
    int64_t nap_cap_ns_ = kMaxFloodNapMs * 1'000'000;
    bool full_batch_ = false;
    std::unique_ptr<uint8_t[]> buf_; // one datagram from the kernel
    IfNames names_;
    MessageBuffer message_;
    LiveStats stats_;
    std::string warning_;
    std::string error_;
};

} // namespace voreld
