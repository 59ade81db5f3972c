#include "sources/capture_input.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace voreld {

CaptureInput::~CaptureInput() {
    reset();
    delete[] buf_;
}

// The buffer and the idle callback survive for the next input; a descriptor given to stream()
// stays open.
void CaptureInput::reset() {
    if (own_fd_) ::close(fd_);
    own_fd_ = false;
    fd_ = -1;
    file_at_ = 0;
    at_ = end_ = buf_;
    consumed_ = 0;
    errno_ = 0;
}

bool CaptureInput::file(int fd, uint64_t from) {
    // The duplicate lets the caller close its own descriptor, but shares its file offset, hence
    // the pread at file_at_ in refill().
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return false;
    ::posix_fadvise(own, 0, 0, POSIX_FADV_SEQUENTIAL);
    stream(own);
    own_fd_ = true;
    file_at_ = from;
    return true;
}

void CaptureInput::stream(int fd) {
    fd_ = fd;
    if (buf_ == nullptr) buf_ = new uint8_t[kBuffer];
    at_ = end_ = buf_;
}

CaptureInput::Fill CaptureInput::refill(size_t need) {
    if (fd_ < 0 || need > kBuffer) return Fill::End;
    // What is left moves to the front when the record would not fit.
    if (static_cast<size_t>(buf_ + kBuffer - at_) < need) {
        const size_t left = available();
        std::memmove(buf_, at_, left);
        at_ = buf_;
        end_ = buf_ + left;
    }
    while (available() < need) {
        if (!own_fd_) {
            // A writer that paused: what was read so far goes out before the wait.
            pollfd pfd{fd_, POLLIN, 0};
            if (idle_ != nullptr && ::poll(&pfd, 1, 0) == 0) idle_(idle_context_);
            if (!wait_readable()) {
                errno_ = EINTR;
                return Fill::Error;
            }
        }
        auto *to = const_cast<uint8_t *>(end_);
        const size_t room = static_cast<size_t>(buf_ + kBuffer - end_);
        const ssize_t n =
            own_fd_ ? ::pread(fd_, to, room, static_cast<off_t>(file_at_)) : ::read(fd_, to, room);
        if (n == 0) return Fill::End;
        if (n < 0 && errno == EAGAIN) continue; // a FIFO opened without waiting
        if (n < 0) {
            errno_ = errno;
            return Fill::Error;
        }
        end_ += n;
        file_at_ += static_cast<uint64_t>(n);
    }
    return Fill::Ok;
}

// Waits until the stream has bytes (or its end) to read; false at a stop.
// The stop's descriptor stays readable, so a stop that came before the
// wait ends it as well as one during it.
bool CaptureInput::wait_readable() const {
    pollfd pfd[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    for (;;) {
        const int n = ::poll(pfd, stop_fd_ >= 0 ? 2 : 1, -1);
        // The stop's own signal shows in pfd[1]; without a descriptor to
        // tell, any signal that cuts the wait short ends it.
        if (n < 0 && errno == EINTR) {
            if (stop_fd_ < 0) return false;
            continue;
        }
        if (stop_fd_ >= 0 && pfd[1].revents != 0) return false;
        return true; // readable, its end, or an error the read reports
    }
}

ssize_t CaptureInput::cookie_read(void *self, char *buf, size_t size) {
    auto &in = *static_cast<CaptureInput *>(self);
    if (in.stdio_left_ < size) size = in.stdio_left_;
    if (size == 0) return 0;
    // Reads only when nothing is buffered, so a short count goes back rather than waiting for
    // more.
    if (in.available() == 0) {
        const Fill f = in.fill(1);
        if (f == Fill::Error) {
            errno = in.errno_;
            return -1;
        }
        if (f == Fill::End) return 0;
    }
    const size_t n = in.available() < size ? in.available() : size;
    std::memcpy(buf, in.at_, n);
    in.consume(n);
    in.stdio_left_ -= n;
    return static_cast<ssize_t>(n);
}

std::FILE *CaptureInput::open_stdio(size_t limit) {
    stdio_left_ = limit;
    // Without a close function, closing the stream leaves this object and its descriptor alone;
    // the object must outlive the stream.
    const cookie_io_functions_t io{cookie_read, nullptr, nullptr, nullptr};
    return ::fopencookie(this, "rb", io);
}

} // namespace voreld
