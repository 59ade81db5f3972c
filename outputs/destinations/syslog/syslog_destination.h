// Lines to the local syslog daemon: one datagram per line, framed as the
// C library's syslog(3) frames it ("<PRI>Mmm dd hh:mm:ss ident[pid]: line").
#pragma once

#include "outputs/destinations/destination.h"
#include "outputs/formats/line_format.h"
#include "outputs/formats/output.h"

#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace voreld {

struct SyslogConfig {
    std::string socket = "/dev/log";
    // Empty: "kernel" for the kernel format, whose lines then come as the
    // kernel's own do (program kernel, no pid), "voreld" otherwise.
    std::string ident;
    int facility = 3; // daemon
    int level = 4;    // warning, the kernel LOG target's level
};

// Facility and level names as syslog.conf takes them; -1 when unknown.
int syslog_facility(const std::string &name);
int syslog_level(const std::string &name);
// One syslog field: no control bytes, and short enough for a header.
bool is_syslog_ident(const std::string &ident);

// A daemon that reads slowly makes the caller wait for it, as long as a
// stop allows (a live run's writer thread; the queue takes the lines
// meanwhile, or drops and counts them when full).
class SyslogDestination final : public Destination {
  public:
    SyslogDestination(std::string name, SyslogConfig config, Format format,
                      const std::vector<KeyColumn> &columns, const LineOptions &line = {});
    ~SyslogDestination() override;

    bool open() override;
    void packet(const PacketView &p) override;
    void flush() override {}
    void reopen() override;
    void close() override {}

    const LineForm *line() const override { return &form_; }
    size_t write(const RecordRun &run) override;

    uint64_t dropped() const override { return dropped_.load(std::memory_order_relaxed); }
    uint64_t bytes_written() const override { return bytes_.load(std::memory_order_relaxed); }
    bool failed() const override { return false; } // it reconnects by itself

  private:
    bool connect_socket();
    bool send_line(const char *line, size_t n);
    bool wait_writable();
    void refresh_header();
    void reconnect();

    SyslogConfig config_;
    LineForm form_;
    const std::vector<KeyColumn> &columns_;
    // Its own packets' line is assembled here, then sent; made at the first.
    std::unique_ptr<Output> scratch_;
    std::unique_ptr<LineFormat> format_;
    int fd_ = -1;
    time_t retry_at_ = 0; // when to try connecting again
    time_t header_sec_ = -1;
    char header_[96];
    size_t header_len_ = 0;
    size_t prefix_len_ = 0; // "<PRI>", ahead of the time stamp
    bool with_pid_ = true;
    std::atomic<uint64_t> dropped_{0};
    std::atomic<uint64_t> bytes_{0};
};

} // namespace voreld
