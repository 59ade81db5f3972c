// Connection events from the kernel's conntrack (ctnetlink): new, update
// and destroy, subscribed to through libnetfilter_conntrack; each message's
// attributes are walked in place, checked, into the keys of the connection
// records below, which the command registers in the registry like any
// module's. A flow then goes through the runtime's cycle and out to the
// destinations as a packet does.
#pragma once

#include "sources/message.h"
#include "sources/nflog_live.h"

#include <voreld/voreld.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

struct nfct_handle;
struct nlmsghdr;

namespace voreld {

// Which events to subscribe to (--ct-events).
enum CtEvent : uint32_t {
    kCtNew = 1u << 0,
    kCtUpdate = 1u << 1,
    kCtDestroy = 1u << 2,
};

// "new,update,destroy" in any order and subset: false for anything else.
bool parse_ct_events(const std::string &list, uint32_t &mask);

// The keys of one connection, in four records: what both families have
// first (event, id, family, protocol), the addresses of each family (one
// record for IPv4, one for IPv6, under the same key names), then the rest.
// The source writes the values and their presence; each record's
// interpreter only answers with its array.
class ConntrackRecords {
  public:
    // Keys of the "ct" record.
    enum Head : uint32_t { kEvent, kId, kFamily, kProtocol, kHeadKeys };
    // Keys of "ct_ip4" and "ct_ip6".
    enum Address : uint32_t { kOrigSaddr, kOrigDaddr, kReplySaddr, kReplyDaddr, kAddressKeys };
    // Keys of "ct_flow".
    enum Flow : uint32_t {
        kOrigSport,
        kOrigDport,
        kReplySport,
        kReplyDport,
        kIcmpType,
        kIcmpCode,
        kIcmpId,
        kOrigPackets,
        kOrigBytes,
        kReplyPackets,
        kReplyBytes,
        kStart,
        kStop,
        kMark,
        kZone,
        kStatus,
        kTcpState,
        kTimeout,
        kSnat,
        kDnat,
        kFlowKeys
    };

    ConntrackRecords();
    ConntrackRecords(const ConntrackRecords &) = delete;
    ConntrackRecords &operator=(const ConntrackRecords &) = delete;

    // In registration order: ct, ct_ip4, ct_ip6, ct_flow.
    static constexpr size_t kRecords = 4;
    vorel_interpreter *record(size_t i) { return &records_[i]; }
    // Which families each record takes, ended by an empty name.
    const vorel_family *families() const { return families_; }

    // Clears every key's presence.
    void clear();
    // The keys of one event message (its length checked against the bytes
    // there by the caller); event is one CtEvent bit. time_ns comes as the
    // time of receipt and leaves as the event's own. False when the message
    // is malformed: an attribute runs past its bytes or one read is of
    // another size than the kernel's, or it lacks what every flow has (an
    // original tuple of IPv4 or IPv6 with its protocol).
    bool fill(const nlmsghdr *nlh, uint32_t event, uint32_t &family, uint64_t &time_ns);

  private:
    vorel_iret head_[kHeadKeys];
    vorel_iret ip4_[kAddressKeys];
    vorel_iret ip6_[kAddressKeys];
    vorel_iret flow_[kFlowKeys];
    vorel_interpreter records_[kRecords];
    vorel_family families_[kRecords + 1];
    uint8_t addresses_[kAddressKeys][16]; // the IPv6 keys point here
};

// What the event channel could not deliver, and what it could not parse.
struct CtStats {
    uint64_t events = 0;    // event messages received and handed on
    uint64_t malformed = 0; // messages that could not be parsed, skipped
    uint64_t overruns = 0;  // times the kernel said ENOBUFS: the socket buffer was full
    uint64_t lost = 0;      // events the kernel dropped for this socket (its drop counter)
};

class ConntrackReceiver {
  public:
    struct Config {
        uint32_t events = kCtNew | kCtDestroy;
        // Ask the kernel to keep destroy events it could not deliver and
        // send them again (NETLINK_BROADCAST_ERROR), with no ENOBUFS
        // reports (NETLINK_NO_ENOBUFS), since nothing needs a resync then.
        bool reliable = false;
        uint32_t rcvbuf = 8u << 20;
    };
    enum class Status { Ok, Interrupted, Error };
    // At a stop, what comes within this long after the last event is still
    // taken.
    static constexpr int kDrainQuietMs = 50;

    explicit ConntrackReceiver(ConntrackRecords &records);
    ~ConntrackReceiver();
    ConntrackReceiver(const ConntrackReceiver &) = delete;
    ConntrackReceiver &operator=(const ConntrackReceiver &) = delete;

    // Opens the socket, sizes its buffer, sets the delivery options and
    // joins the event groups. Needs CAP_NET_ADMIN; error says why not.
    bool open(const Config &config, std::string &error);
    // Empty, or what the caller should tell (a receive buffer capped).
    const std::string &warning() const { return warning_; }

    // Waits up to wait_ms (-1: for ever) for event messages and hands each
    // flow to handler. Ok after an overrun too (counted).
    Status receive(PacketHandler &handler, int wait_ms);
    // At a stop: takes what the socket holds and what comes within
    // kDrainQuietMs more; from deadline_ns (CLOCK_MONOTONIC) on it waits no
    // more and reads only what is queued. A further signal does not cut it
    // short. Then reads the drop counter once more.
    Status drain(PacketHandler &handler, int64_t deadline_ns);

    // The messages of one datagram: what receive() does after each recv.
    // received_at is the time of an event that carries none of its own.
    // False when handler asked to stop.
    bool take_datagram(const uint8_t *data, size_t len, const timespec &received_at,
                       PacketHandler &handler);

    const CtStats &stats() const { return stats_; }
    const std::string &error() const { return error_; }
    // Reads the socket's drop counter once more (after the last receive).
    void update_drops();

  private:
    enum class Take { Datagram, Overrun, Empty, Interrupted, Error };
    Take take_one(PacketHandler &handler, bool &go_on);
    bool message(const nlmsghdr *nlh, const timespec &received_at, PacketHandler &handler);
    void close_socket();

    ConntrackRecords &records_;
    nfct_handle *handle_ = nullptr;
    int fd_ = -1; // the handle's socket
    uint32_t events_ = 0;
    uint32_t drops_read_ = 0;
    std::unique_ptr<uint8_t[]> buf_;
    MessageBuffer message_; // the flow's message: its time stamp, no payload
    CtStats stats_;
    std::string warning_;
    std::string error_;
};

} // namespace voreld
