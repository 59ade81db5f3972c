#include "outputs/formats/output.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace voreld {

Output::Output(size_t capacity) : cap_(std::max(capacity, 2 * kMaxReserve)), low_water_(cap_ / 16) {
    // Not cleared: pages no line has reached yet stay out of memory (a
    // destination fed whole batches by a shared line never touches its own).
    buf_ = std::make_unique_for_overwrite<char[]>(cap_);
}

Output::~Output() {
    if (fd_ >= 0 && !failed_) flush();
    close_fd();
}

bool Output::open(const std::string &path) {
    if (fd_ >= 0 && !failed_) flush();
    close_fd();
    failed_ = false;
    error_.clear();
    len_ = line_start_ = spilled_ = 0;
    pending_lines_ = 0;
    if (path == "-") {
        attach(STDOUT_FILENO, "standard output");
        return true;
    }
    path_ = path;
    label_ = path;
    return open_path();
}

void Output::attach(int fd, std::string label) {
    close_fd();
    fd_ = fd;
    owned_ = false;
    struct stat st;
    const bool known = ::fstat(fd, &st) == 0;
    regular_ = known && S_ISREG(st.st_mode);
    path_.clear();
    label_ = std::move(label);
    // A pipe that may stall must not block the write itself; its own
    // flags come back when it is let go.
    const bool may_stall = deadline_ != nullptr;
    if (may_stall && known && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) {
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0 && !(flags & O_NONBLOCK) && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0)
            restore_flags_ = flags;
    }
}

// Opens path_ as the log file, or returns -1 with why set. The file is
// opened without following a symbolic link and without waiting on a FIFO,
// so that whoever owns the log directory cannot point it elsewhere. A
// regular file must be the running user's; a character device (/dev/null,
// a terminal) or a FIFO is taken as it is, since it holds nothing of ours.
int Output::open_checked(bool wait_for_reader, bool &regular, std::string &why) {
    constexpr int flags = O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
    // A FIFO is opened write-only: a reader that goes is then seen (EPIPE),
    // and no reader is woken by a descriptor that reads too.
    struct stat before;
    const bool fifo = ::lstat(path_.c_str(), &before) == 0 && S_ISFIFO(before.st_mode);
    int fd;
    // Read access only serves the look at the last byte.
    int access = fifo ? O_WRONLY : O_RDWR;
    for (int waited_ms = 0;;) {
        fd = ::open(path_.c_str(), access | flags, 0640);
        if (fd >= 0) break;
        if (errno == EINTR) continue;
        if (errno == EACCES && access == O_RDWR) {
            access = O_WRONLY;
            continue;
        }
        // A FIFO without a reader: one that is starting gets a moment.
        if (errno == ENXIO && fifo && wait_for_reader && waited_ms < kFifoReaderWaitMs &&
            !(stop_ != nullptr && *stop_)) {
            ::poll(nullptr, 0, kFifoRetryMs);
            waited_ms += kFifoRetryMs;
            continue;
        }
        break;
    }
    if (fd < 0) {
        why = errno == ELOOP           ? "it is a symbolic link, which is not followed"
              : errno == ENXIO && fifo ? "a FIFO that nobody reads (start its reader first)"
                                       : std::string(std::strerror(errno));
        return -1;
    }
    struct stat st;
    regular = false;
    if (::fstat(fd, &st) != 0) {
        why = std::strerror(errno);
    } else if (S_ISCHR(st.st_mode) || (S_ISFIFO(st.st_mode) && access == O_WRONLY)) {
        // Writes that wait go through poll(), so O_NONBLOCK stays.
        return fd;
    } else if (!S_ISREG(st.st_mode)) {
        why = S_ISFIFO(st.st_mode) ? "it became a FIFO while it was opened"
                                   : "not a regular file, a character device or a FIFO";
    } else if (st.st_uid != ::geteuid()) {
        why = "owned by uid " + std::to_string(st.st_uid) + ", not by the running user (uid " +
              std::to_string(::geteuid()) + ")";
    } else {
        ::fcntl(fd, F_SETFL, O_APPEND); // writes to a regular file never wait anyway
        end_torn_line(fd, st.st_size);
        regular = true;
        return fd;
    }
    ::close(fd);
    return -1;
}

// A run killed inside a write can leave a line without its end. A newline
// ends it, rather than cutting it back: the file may hold text that is not
// ours, and the bytes stay for whoever looks; the next line starts whole.
void Output::end_torn_line(int fd, off_t size) {
    char last = '\n';
    if (size == 0 || ::pread(fd, &last, 1, size - 1) != 1 || last == '\n') return;
    if (::write(fd, "\n", 1) == 1) {
        ++bytes_written_;
        notice_ = "ended inside a line (an earlier run was cut off); a newline ends it";
    }
}

bool Output::open_path() {
    std::string why;
    bool regular = false;
    const int fd = open_checked(true, regular, why);
    if (fd < 0) {
        failed_ = true;
        error_ = "cannot open " + path_ + ": " + why;
        return false;
    }
    fd_ = fd;
    owned_ = true;
    regular_ = regular;
    return true;
}

void Output::close_fd() {
    if (restore_flags_ >= 0 && fd_ >= 0) ::fcntl(fd_, F_SETFL, restore_flags_);
    restore_flags_ = -1;
    if (owned_ && fd_ >= 0) ::close(fd_);
    fd_ = -1;
    owned_ = false;
}

bool Output::reopen() {
    if (!flush()) return false;
    if (!owned_) return true;
    std::string why;
    bool regular = false;
    // A reopen does not hold up the packets for a FIFO's reader.
    const int fd = open_checked(false, regular, why);
    if (fd < 0) {
        notice_ = "cannot reopen: " + why + "; still writing to the file that was open";
        return false;
    }
    close_fd();
    fd_ = fd;
    owned_ = true;
    regular_ = regular;
    return true;
}

bool Output::flush() {
    if (failed_) return false;
    if (line_start_ > 0) drain_lines();
    return !failed_;
}

void Output::drain_lines() {
    if (!drain(line_start_)) return;
    std::memmove(buf_.get(), buf_.get() + line_start_, len_ - line_start_);
    len_ -= line_start_;
    line_start_ = 0;
    spilled_ = 0;
}

void Output::discard_pending() {
    std::memmove(buf_.get(), buf_.get() + line_start_, len_ - line_start_);
    len_ -= line_start_;
    line_start_ = 0;
    pending_lines_ = 0;
}

void Output::put_line(std::string_view line) {
    while (!line.empty()) {
        const size_t n = std::min(line.size(), kMaxReserve);
        char *at = reserve(n);
        std::memcpy(at, line.data(), n);
        commit(at + n);
        line.remove_prefix(n);
    }
    line_start_ = len_;
    ++pending_lines_;
    ++lines_ended_;
    if (cap_ - len_ < low_water_) drain_lines();
}

void Output::make_room(size_t n) {
    if (failed_) {
        // Nothing goes out any more; keep the buffer for the caller to
        // fill and forget.
        len_ = line_start_ = 0;
        return;
    }
    if (line_start_ > 0) {
        drain_lines();
        if (failed_ || cap_ - len_ >= n) return;
    }
    // The line alone fills the buffer: send what there is of it.
    const size_t have = len_;
    if (!drain(have)) return;
    spilled_ += have;
    len_ = 0;
}

// Writes buf_[0, n). On success the complete lines among them are counted;
// on failure the bytes of a line that reached the file only in part are
// handed to fail() so that it can take them back.
bool Output::drain(size_t n) {
    return drain_from(buf_.get(), n);
}

void Output::write_lines(std::string_view lines, uint64_t count) {
    if (count == 0) return;
    if (!failed_ && len_ > 0) flush();
    if (!failed_ && len_ > 0) {
        // Something still waits in the buffer: the lines go after it, as
        // one piece that ends lines count times.
        put_line(lines);
        pending_lines_ += count - 1;
        lines_ended_ += count - 1;
        return;
    }
    lines_ended_ += count;
    if (failed_) return;
    pending_lines_ += count;
    drain_from(lines.data(), lines.size());
}

bool Output::drain_from(const char *first, size_t n) {
    if (fd_ < 0) {
        failed_ = true;
        error_ = "no output is open";
        len_ = line_start_ = 0;
        return false;
    }
    int err = 0;
    const size_t done = write_all(first, n, err);
    bytes_written_ += done;
    if (done == n) {
        // n reaches at least to the end of the last whole line.
        lines_written_ += pending_lines_;
        pending_lines_ = 0;
        return true;
    }
    // '\n' only ever ends a line: texts are escaped.
    const char *last_nl = static_cast<const char *>(memrchr(first, '\n', done));
    size_t torn;
    if (last_nl != nullptr) {
        const size_t complete = static_cast<size_t>(last_nl - first) + 1;
        lines_written_ += static_cast<uint64_t>(std::count(first, first + complete, '\n'));
        torn = done - complete;
    } else {
        torn = spilled_ + done;
    }
    fail(err, torn);
    return false;
}

size_t Output::write_all(const char *p, size_t n, int &err) {
    size_t done = 0;
    while (done < n) {
        // Once a stop is asked for, a pipe gets small pieces, and only while
        // it takes them without waiting.
        const bool stopping = stop_ != nullptr && *stop_ && !regular_;
        if (stopping && !wait_writable(err)) return done;
        const size_t piece = stopping ? std::min<size_t>(n - done, PIPE_BUF) : n - done;
        const ssize_t r = ::write(fd_, p + done, piece);
        if (r > 0) {
            done += static_cast<size_t>(r);
        } else if (r < 0 && errno == EINTR) {
            continue; // a stop signal is seen at the top
        } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A descriptor in non-blocking mode (a shared terminal or
            // pipe): wait until it takes more.
            if (!wait_writable(err)) return done;
        } else {
            err = r < 0 ? errno : EIO;
            return done;
        }
    }
    return done;
}

namespace {
int ms_until(int64_t at_ns) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const int64_t left = at_ns - (static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec);
    if (left <= 0) return 0;
    return static_cast<int>(std::min<int64_t>((left + 999'999) / 1'000'000, INT_MAX));
}
} // namespace

// Waits until the descriptor takes more: for ever, or once a stop is asked
// for, for kStopGraceMs or until the deadline. False with err set when it
// will not.
bool Output::wait_writable(int &err) {
    for (;;) {
        const bool stopping = stop_ != nullptr && *stop_;
        int timeout = stopping ? kStopGraceMs : -1;
        bool slice = false;
        if (deadline_ != nullptr) {
            const int64_t at = deadline_->load(std::memory_order_relaxed);
            if (at != 0) {
                timeout = ms_until(at);
            } else if (timeout < 0 || timeout > kDeadlineSliceMs) {
                timeout = kDeadlineSliceMs;
                slice = true;
            }
        }
        pollfd pfd{fd_, POLLOUT, 0};
        const int r = ::poll(&pfd, 1, timeout);
        if (r > 0) return true;
        if (r == 0 && slice) continue;
        if (r == 0) {
            err = ECANCELED;
            return false;
        }
        if (errno != EINTR) {
            err = errno;
            return false;
        }
    }
}

void Output::fail(int err, size_t torn) {
    failed_ = true;
    len_ = line_start_ = spilled_ = 0;
    pending_lines_ = 0;
    if (err == ECANCELED)
        error_ = "cannot write to " + label_ + ": stopped while it took no more (a stalled reader)";
    else
        error_ = "cannot write to " + label_ + ": " + std::strerror(err);
    if (err == EPIPE) error_ += " (the reader has gone)";
    if (torn == 0) return;

    // Take back the part of a line that got out, so that the file ends
    // with a complete line.
    struct stat st;
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        error_ += "; the last line is incomplete";
        return;
    }
    const off_t keep =
        st.st_size >= static_cast<off_t>(torn) ? st.st_size - static_cast<off_t>(torn) : 0;
    int r;
    do {
        r = ::ftruncate(fd_, keep);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        error_ += "; cannot remove the incomplete last line: ";
        error_ += std::strerror(errno);
        return;
    }
    bytes_written_ -= torn;
}

} // namespace voreld
