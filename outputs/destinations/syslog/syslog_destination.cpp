#include "outputs/destinations/syslog/syslog_destination.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace voreld {
namespace {

struct Name {
    const char *name;
    int value;
};

constexpr Name kFacilities[] = {
    {"kern", 0},      {"user", 1},    {"mail", 2},    {"daemon", 3},  {"auth", 4},
    {"syslog", 5},    {"lpr", 6},     {"news", 7},    {"uucp", 8},    {"cron", 9},
    {"authpriv", 10}, {"ftp", 11},    {"local0", 16}, {"local1", 17}, {"local2", 18},
    {"local3", 19},   {"local4", 20}, {"local5", 21}, {"local6", 22}, {"local7", 23},
};
constexpr Name kLevels[] = {
    {"emerg", 0},   {"alert", 1}, {"crit", 2},   {"err", 3},  {"error", 3},
    {"warning", 4}, {"warn", 4},  {"notice", 5}, {"info", 6}, {"debug", 7},
};

template <size_t N> int lookup(const Name (&table)[N], const std::string &name) {
    for (const Name &n : table)
        if (name == n.name) return n.value;
    return -1;
}

// Larger lines are cut: syslog daemons keep far less of a message anyway.
constexpr size_t kMaxMessage = 64 * 1024;
// Room for the longest line a format writes, so the scratch never drains.
constexpr size_t kScratch = 1024 * 1024;

} // namespace

int syslog_facility(const std::string &name) {
    return lookup(kFacilities, name);
}
int syslog_level(const std::string &name) {
    return lookup(kLevels, name);
}

bool is_syslog_ident(const std::string &ident) {
    if (ident.empty() || ident.size() > 32) return false;
    for (const unsigned char c : ident)
        if (c <= ' ' || c == 0x7f || c == '[' || c == ':') return false;
    return true;
}

SyslogDestination::SyslogDestination(std::string name, SyslogConfig config, Format format,
                                     const std::vector<KeyColumn> &columns, const LineOptions &line)
    : Destination(std::move(name)), config_(std::move(config)), form_{format, line},
      columns_(columns) {
    if (config_.ident.empty()) {
        const bool kernel = format == Format::Kernel;
        config_.ident = kernel ? "kernel" : "voreld";
        with_pid_ = !kernel;
    }
    prefix_len_ = static_cast<size_t>(
        std::snprintf(header_, sizeof header_, "<%d>", config_.facility * 8 + config_.level));
}

SyslogDestination::~SyslogDestination() {
    if (fd_ >= 0) ::close(fd_);
}

bool SyslogDestination::open() {
    if (connect_socket()) return true;
    error_ = "cannot connect to syslog socket " + config_.socket + ": " + std::strerror(errno);
    return false;
}

bool SyslogDestination::connect_socket() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (config_.socket.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(addr.sun_path, config_.socket.data(), config_.socket.size());
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return false;
    }
    fd_ = fd;
    return true;
}

void SyslogDestination::packet(const PacketView &p) {
    ++packets_;
    if (format_ == nullptr) {
        scratch_ = std::make_unique<Output>(kScratch);
        format_ = make_line_format(form_.format, columns_, *scratch_, form_.options);
    }
    format_->write(p);
    const std::string_view lines = scratch_->pending();
    // One line per packet; its '\n' is not part of the message.
    if (!lines.empty() && !send_line(lines.data(), lines.size() - 1))
        dropped_.fetch_add(1, std::memory_order_relaxed);
    scratch_->discard_pending();
}

size_t SyslogDestination::write(const RecordRun &run) {
    size_t sent = 0;
    for (size_t i = run.first; i < run.last; ++i) {
        const std::string_view line = run.record(i);
        sent += send_line(line.data(), line.size() - 1);
    }
    return sent;
}

void SyslogDestination::refresh_header() {
    const time_t now = ::time(nullptr);
    if (now == header_sec_) return;
    header_sec_ = now;
    tm local;
    localtime_r(&now, &local);
    size_t n = prefix_len_;
    n += std::strftime(header_ + n, sizeof header_ - n, "%b %e %T ", &local);
    const int w =
        with_pid_
            ? std::snprintf(header_ + n, sizeof header_ - n, "%.40s[%d]: ", config_.ident.c_str(),
                            static_cast<int>(::getpid()))
            : std::snprintf(header_ + n, sizeof header_ - n, "%.40s: ", config_.ident.c_str());
    header_len_ = n + static_cast<size_t>(w > 0 ? w : 0);
}

// Sends one line; false when it could not, the fault told.
bool SyslogDestination::send_line(const char *line, size_t n) {
    if (fd_ < 0) {
        // Not connected: try again at most once a second; until then the
        // last try's fault stands.
        const time_t now = ::time(nullptr);
        if (now < retry_at_) return false;
        if (!connect_socket()) {
            retry_at_ = now + 1;
            fault(std::string("cannot connect: ") + std::strerror(errno));
            return false;
        }
        recovered("connected again");
    }
    refresh_header();
    iovec iov[2] = {{header_, header_len_},
                    {const_cast<char *>(line), n < kMaxMessage ? n : kMaxMessage}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    for (;;) {
        const ssize_t r = ::sendmsg(fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r >= 0) {
            bytes_.fetch_add(static_cast<uint64_t>(r), std::memory_order_relaxed);
            recovered("the syslog daemon takes lines again");
            return true;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (wait_writable()) continue;
            fault("the syslog daemon takes no more; dropping lines until it does");
            return false;
        }
        if (errno == EMSGSIZE && iov[1].iov_len > 8192) {
            iov[1].iov_len = 8192; // the socket's limit is lower than ours
            continue;
        }
        // The daemon went away (restarted): reconnect on the next line.
        const std::string why = std::strerror(errno);
        ::close(fd_);
        fd_ = -1;
        fault("cannot send: " + why);
        return false;
    }
}

// Waits until the socket takes more: for ever before a stop, until the
// stop's deadline after it.
bool SyslogDestination::wait_writable() {
    pollfd pfd{fd_, POLLOUT, 0};
    for (;;) {
        const int timeout = stop_wait_ms();
        const int r = ::poll(&pfd, 1, timeout);
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
        if (r == 0 && stop_deadline_passed()) return false;
    }
}

void SyslogDestination::reopen() {
    reconnect();
}

void SyslogDestination::reconnect() {
    if (!connect_socket()) fault(std::string("cannot connect: ") + std::strerror(errno));
}

} // namespace voreld
