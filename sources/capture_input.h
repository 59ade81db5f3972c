// A capture's bytes as the kernel hands them over most cheaply: a regular
// file mapped whole, a pipe (or any other stream) read into one buffer with
// reads that return what it holds. Records are parsed where they lie.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace voreld {

class CaptureInput {
  public:
    enum class Fill { Ok, End, Error };
    // Called before a read of a stream that would wait for its writer.
    using Idle = void (*)(void *);

    // The largest record a stream must hold at once: a 24-byte record
    // header and the largest captured length libpcap takes, with room to
    // spare for reads of what the writer has.
    static constexpr size_t kStreamBuffer = 1u << 20;

    CaptureInput() = default;
    CaptureInput(const CaptureInput &) = delete;
    CaptureInput &operator=(const CaptureInput &) = delete;
    ~CaptureInput();

    // Back to nothing: unmapped, no stream.
    void reset();
    // The regular file open at fd, from byte from on (fd is not kept).
    // False with errno set when it cannot be mapped.
    bool map(int fd, uint64_t from);
    // A stream at fd (not closed here), read from where it stands.
    void stream(int fd);
    bool mapped() const { return map_ != nullptr; }
    void set_idle(Idle idle, void *context) {
        idle_ = idle;
        idle_context_ = context;
    }

    // At least need bytes at data(), or End (fewer: what is left) or Error
    // (errno in error_number()). Reads only as long as fewer are there.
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
    static ssize_t cookie_read(void *self, char *buf, size_t size);

    const uint8_t *at_ = nullptr;
    const uint8_t *end_ = nullptr;
    uint64_t consumed_ = 0;
    int errno_ = 0;
    // Mapped
    void *map_ = nullptr;
    size_t map_len_ = 0;
    // Streamed
    int fd_ = -1;
    uint8_t *buf_ = nullptr;
    Idle idle_ = nullptr;
    void *idle_context_ = nullptr;
    size_t stdio_left_ = 0; // what open_stdio's stream may still hand over
};

} // namespace voreld
