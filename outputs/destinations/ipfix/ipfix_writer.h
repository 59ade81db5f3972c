// The synchronous side of an IPFIX destination: records into messages,
// messages to the collector, templates ahead of the records that use
// them. Over UDP the templates go again every template_s seconds and after
// any send error; over TCP once a connection, and a connection that goes
// away is made again, the message that did not get through sent on it.
#pragma once

#include "outputs/destinations/ipfix/ipfix_message.h"
#include "outputs/destinations/ipfix/ipfix_transport.h"

#include <atomic>
#include <bitset>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

namespace voreld::ipfix {

struct WriterConfig {
    Target target;
    uint32_t domain = 0;
    uint32_t template_s = 60;
    size_t udp_limit = 1400; // the largest message over UDP; TCP takes kMaxMessage
};

class Writer {
  public:
    explicit Writer(WriterConfig config);

    // Makes the socket. False with why set when the host does not resolve
    // or no socket can be made; a TCP collector that does not answer yet
    // is not that (a notice, then connections are tried with each message).
    bool open(std::string &why);
    // Adds a record to the open message, sending it first when full.
    void write(const Flow &flow);
    // Sends the open message.
    void flush();
    void close();

    // Records in messages the socket took, and those it did not (what was
    // not sent by the stop's deadline, what the socket refused).
    uint64_t sent() const { return sent_.load(std::memory_order_relaxed); }
    uint64_t lost() const { return lost_.load(std::memory_order_relaxed); }
    uint64_t messages() const { return messages_.load(std::memory_order_relaxed); }
    uint64_t bytes() const { return bytes_.load(std::memory_order_relaxed); }

    // Faults as they come and go, for the destination to tell.
    using Fault = void (*)(void *context, const std::string &why, bool passed);
    void on_fault(Fault fault, void *context) {
        fault_ = fault;
        fault_context_ = context;
    }

  private:
    size_t limit() const;
    bool add(const Flow &flow);
    void send_message();
    bool reconnect();
    void refresh_templates(); // UDP: after template_s seconds
    void tell(const std::string &why);
    void passed(const char *what);

    WriterConfig config_;
    Transport transport_;
    std::unique_ptr<MessageBuilder> builder_;
    // The records of the open message, to build it again for a new
    // connection with its templates.
    std::unique_ptr<Flow[]> pending_;
    size_t pending_count_ = 0;
    size_t pending_room_ = 0;
    std::bitset<kShapes> announced_; // templates the collector has in this session
    uint32_t sequence_ = 0;          // data records sent in this session
    time_t refreshed_at_ = 0;        // CLOCK_MONOTONIC seconds
    bool faulty_ = false;
    time_t faulted_at_ = 0; // CLOCK_MONOTONIC seconds
    Fault fault_ = nullptr;
    void *fault_context_ = nullptr;

    std::atomic<uint64_t> sent_{0};
    std::atomic<uint64_t> lost_{0};
    std::atomic<uint64_t> messages_{0};
    std::atomic<uint64_t> bytes_{0};
};

} // namespace voreld::ipfix
