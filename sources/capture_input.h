// A capture's bytes read into one buffer in large pieces, records parsed
// where they lie: a regular file with reads at its own offset, a pipe (or
// any other stream) with reads that return what it holds, never waiting to
// fill the buffer. (Mapping a regular file was tried: no faster here, and
// its pages count toward the process's memory as they are touched.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/types.h>

namespace voreld {

class CaptureInput {
  public:
    enum class Fill { Ok, End, Error };
    // Called before a read of a stream that would wait for its writer.
    using Idle = void (*)(void *);

    // Holds the largest record at once (a 24-byte record header and the
    // largest captured length libpcap takes) with room for many more.
    static constexpr size_t kBuffer = 512u << 10;

    CaptureInput() = default;
    CaptureInput(const CaptureInput &) = delete;
    CaptureInput &operator=(const CaptureInput &) = delete;
    ~CaptureInput();

    // Back to nothing.
    void reset();
    // The regular file open at fd, from byte from on, through a descriptor
    // of its own. False with errno set when there is none.
    bool file(int fd, uint64_t from);
    // A stream at fd (not closed here), read from where it stands.
    void stream(int fd);
    void set_idle(Idle idle, void *context) {
        idle_ = idle;
        idle_context_ = context;
    }
    // A descriptor that turns readable at a stop (kept across reset()): a
    // stream's read waits for it too, and ends in Error (EINTR) once it is.
    void set_stop(int fd) { stop_fd_ = fd; }

    // At least need bytes at data(), or End (fewer: what is left) or Error
    // (errno in error_number()). Reads only while fewer are there.
    Fill fill(size_t need) {
        if (static_cast<size_t>(end_ - at_) >= need) return Fill::Ok;
        return refill(need);
    }
    const uint8_t *data() const { return at_; }
    size_t available() const { return static_cast<size_t>(end_ - at_); }
    void consume(size_t n) {
        at_ += n;
        consumed_ += n;
    }
    // Bytes consumed since the input was set up, past its starting point.
    uint64_t consumed() const { return consumed_; }
    int error_number() const { return errno_; }

    // A stdio stream over the bytes not yet consumed, for libpcap: with
    // limit, only the first limit of them and then the end, so that it
    // reads a file header and no further; without, on through the stream.
    // Closed by whoever takes it (pcap_close).
    std::FILE *open_stdio(size_t limit = SIZE_MAX);

  private:
    Fill refill(size_t need);
    bool wait_readable() const;
    static ssize_t cookie_read(void *self, char *buf, size_t size);

    const uint8_t *at_ = nullptr;
    const uint8_t *end_ = nullptr;
    uint64_t consumed_ = 0;
    int errno_ = 0;
    int fd_ = -1;
    bool own_fd_ = false; // a regular file's descriptor, read at file_at_
    uint64_t file_at_ = 0;
    uint8_t *buf_ = nullptr;
    Idle idle_ = nullptr;
    void *idle_context_ = nullptr;
    int stop_fd_ = -1;
    size_t stdio_left_ = 0; // what open_stdio's stream may still hand over
};

} // namespace voreld
