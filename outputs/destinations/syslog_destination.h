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

class SyslogDestination final : public Destination {
  public:
    SyslogDestination(std::string name, SyslogConfig config, Format format,
                      const std::vector<KeyColumn> &columns, Patience patience,
                      const LineOptions &line = {});
    ~SyslogDestination() override;

    bool open() override;
    void packet(const PacketView &p) override;
    void flush() override;
    void reopen() override;

    uint64_t dropped() const override { return dropped_; }
    uint64_t bytes_written() const override { return bytes_; }
    bool failed() const override { return false; } // it reconnects by itself

  private:
    bool connect_socket();
    void send_line(const char *line, size_t n);
    bool wait_writable();
    void refresh_header();
    void lose(std::string_view why);

    SyslogConfig config_;
    Patience patience_;
    Output scratch_; // the line is assembled here, then sent
    std::unique_ptr<LineFormat> format_;
    int fd_ = -1;
    bool stalled_ = false; // the reader took nothing for a while: drop, do not wait
    time_t retry_at_ = 0;  // when to try connecting again
    time_t header_sec_ = -1;
    char header_[96];
    size_t header_len_ = 0;
    size_t prefix_len_ = 0; // "<PRI>", ahead of the time stamp
    bool with_pid_ = true;
    uint64_t dropped_ = 0;
    uint64_t bytes_ = 0;
};

} // namespace voreld
