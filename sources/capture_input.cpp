#include "sources/capture_input.h"

#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace voreld {

CaptureInput::~CaptureInput() {
    if (map_ != nullptr) ::munmap(map_, map_len_);
    delete[] buf_;
}

void CaptureInput::reset() {
    if (map_ != nullptr) ::munmap(map_, map_len_);
    map_ = nullptr;
    map_len_ = 0;
    fd_ = -1;
    at_ = end_ = nullptr;
    consumed_ = 0;
    errno_ = 0;
}

bool CaptureInput::map(int fd, uint64_t from) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    const auto size = static_cast<uint64_t>(st.st_size);
    if (from > size) from = size;
    if (size == 0) {
        at_ = end_ = nullptr;
        return true;
    }
    void *m = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (m == MAP_FAILED) return false;
    // Read once from start to end: ahead of the reader, and dropped behind.
    ::madvise(m, size, MADV_SEQUENTIAL);
    map_ = m;
    map_len_ = size;
    at_ = static_cast<const uint8_t *>(m) + from;
    end_ = static_cast<const uint8_t *>(m) + size;
    return true;
}

void CaptureInput::stream(int fd) {
    fd_ = fd;
    if (buf_ == nullptr) buf_ = new uint8_t[kStreamBuffer];
    at_ = end_ = buf_;
}

CaptureInput::Fill CaptureInput::refill(size_t need) {
    if (fd_ < 0 || need > kStreamBuffer) return Fill::End;
    // What is left moves to the front when the record would not fit.
    if (static_cast<size_t>(buf_ + kStreamBuffer - at_) < need) {
        const size_t left = available();
        std::memmove(buf_, at_, left);
        at_ = buf_;
        end_ = buf_ + left;
    }
    while (available() < need) {
        // A writer that paused: what was read so far goes out before the wait.
        if (idle_ != nullptr) {
            pollfd pfd{fd_, POLLIN, 0};
            if (::poll(&pfd, 1, 0) == 0) idle_(idle_context_);
        }
        const ssize_t n = ::read(fd_, const_cast<uint8_t *>(end_),
                                 static_cast<size_t>(buf_ + kStreamBuffer - end_));
        if (n == 0) return Fill::End;
        if (n < 0) {
            errno_ = errno;
            return Fill::Error;
        }
        end_ += n;
    }
    return Fill::Ok;
}

ssize_t CaptureInput::cookie_read(void *self, char *buf, size_t size) {
    auto &in = *static_cast<CaptureInput *>(self);
    if (in.stdio_left_ < size) size = in.stdio_left_;
    if (size == 0) return 0;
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
    const cookie_io_functions_t io{cookie_read, nullptr, nullptr, nullptr};
    return ::fopencookie(this, "rb", io);
}

} // namespace voreld
