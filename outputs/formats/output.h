// The output file: whole lines gathered in one large buffer and written
// with as few system calls as the buffer allows.
#pragma once

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>

namespace voreld {

// Lines are assembled in place with reserve()/commit() and closed with
// end_line(). The buffer goes out when it runs low, on flush() and before
// a reopen, whole lines in one write where the file takes them. A line
// longer than the buffer goes out in pieces; should a write fail inside a
// line, a regular file is cut back to the end of the last complete line.
// After the first failure nothing more is written, error() says why and
// lines_lost() counts the lines that did not get out.
class Output {
  public:
    static constexpr size_t kDefaultCapacity = 256 * 1024;
    // The most that one reserve() may ask for.
    static constexpr size_t kMaxReserve = 4096;

    // The capacity is raised to 2 * kMaxReserve if smaller.
    explicit Output(size_t capacity = kDefaultCapacity);
    ~Output(); // flushes what it can and closes a file it opened
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;

    // "-" is standard output. A file is opened for appending and created
    // with mode 0640 if missing. Symbolic links are not followed; a regular
    // file not owned by the running user is refused, and so is anything
    // but a regular file, a character device or a FIFO (which must have a
    // reader within kFifoReaderWaitMs). A file whose last line was torn (a run killed inside a
    // write) gets a newline first, so that the next line starts a line of
    // its own; notice() then says so.
    bool open(const std::string &path);
    // Writes to a descriptor that stays the caller's; label names it in
    // error texts.
    void attach(int fd, std::string label);
    // Flushes, then opens the same path anew (after log rotation renamed
    // the file). A no-op for standard output and attached descriptors.
    // False when the flush failed (failed() is set), or when the new file
    // could not be opened: then the file that was open stays in use and
    // notice() says why.
    bool reopen();
    // A flag that a stop signal sets. While it is set, a write that waits
    // (a stalled pipe or FIFO) gives up: the signal interrupts a blocked
    // write, and later writes wait no longer than kStopGraceMs.
    void stop_on(const volatile sig_atomic_t *flag) { stop_ = flag; }
    static constexpr int kStopGraceMs = 100;
    // A deadline that a stop sets (CLOCK_MONOTONIC nanoseconds, 0 until
    // then). Once it is given, a pipe or FIFO is written without blocking,
    // every wait is cut into slices of kDeadlineSliceMs so that the stop is
    // seen, and after the stop no wait lasts past the deadline (in place of
    // kStopGraceMs). Given before open() or attach().
    void stop_at(const std::atomic<int64_t> *deadline_ns) { deadline_ = deadline_ns; }
    static constexpr int kDeadlineSliceMs = 100;
    // How long a first open waits for a FIFO's reader to open it, and how
    // often it looks.
    static constexpr int kFifoReaderWaitMs = 1000;
    static constexpr int kFifoRetryMs = 10;
    // Writes every complete line; a line still being assembled stays.
    bool flush();

    // Complete lines assembled and not yet written, for a destination that
    // sends them itself; discard_pending() then forgets them, as written.
    std::string_view pending() const { return {buf_.get(), line_start_}; }
    void discard_pending();

    bool failed() const { return failed_; }
    const std::string &error() const { return error_; }
    uint64_t bytes_written() const { return bytes_written_; }
    uint64_t lines_written() const { return lines_written_; }
    // Lines ended but not yet written.
    uint64_t pending_lines() const { return pending_lines_; }
    // Lines ended but not written (all of them, once the output failed).
    uint64_t lines_lost() const { return lines_ended_ - lines_written_; }
    // Empty, or the last thing worth telling that did not stop the output
    // (a torn line ended, a reopen that failed). Taken by the caller.
    std::string take_notice() { return std::move(notice_); }

    // Room for n more bytes of the current line (n <= kMaxReserve).
    char *reserve(size_t n) {
        if (cap_ - len_ < n) make_room(n);
        return buf_.get() + len_;
    }
    // Where the line being assembled begins.
    const char *line_begin() const { return buf_.get() + line_start_; }
    // End of the room that reserve() gave: it may be filled up to here.
    char *limit() const { return buf_.get() + cap_; }
    // Keeps the bytes written from the last reserve() up to end.
    void commit(char *end) { len_ = static_cast<size_t>(end - buf_.get()); }
    // A whole line, '\n' included, made elsewhere.
    void put_line(std::string_view line);
    // count whole lines made elsewhere, written from where they are, with
    // no copy, when the buffer holds nothing (else after what it holds).
    void write_lines(std::string_view lines, uint64_t count);
    // Ends the current line with '\n'.
    void end_line() {
        *reserve(1) = '\n';
        end_line_at(buf_.get() + len_ + 1);
    }
    // Ends the current line at end, whose '\n' the caller has put at
    // end[-1], inside the room it was given.
    void end_line_at(char *end) {
        line_start_ = len_ = static_cast<size_t>(end - buf_.get());
        ++pending_lines_;
        ++lines_ended_;
        if (cap_ - len_ < low_water_) drain_lines();
    }

  private:
    void make_room(size_t n);
    void drain_lines();
    bool drain(size_t n);
    bool drain_from(const char *first, size_t n);
    size_t write_all(const char *p, size_t n, int &err);
    bool wait_writable(int &err);
    void fail(int err, size_t torn);
    int open_checked(bool wait_for_reader, bool &regular, std::string &why);
    void end_torn_line(int fd, off_t size);
    bool open_path();
    void close_fd();

    std::unique_ptr<char[]> buf_;
    size_t cap_;
    size_t low_water_; // drain complete lines when less than this is free
    size_t len_ = 0;
    size_t line_start_ = 0; // where the line being assembled begins
    size_t spilled_ = 0;    // bytes of the line at buf_[0] already written
    uint64_t pending_lines_ = 0;

    int fd_ = -1;
    bool owned_ = false;
    std::string path_;
    std::string label_;
    bool failed_ = false;
    std::string error_;
    uint64_t bytes_written_ = 0;
    uint64_t lines_written_ = 0;
    uint64_t lines_ended_ = 0;
    bool regular_ = false;   // the descriptor is a regular file: writes never wait
    int restore_flags_ = -1; // an attached descriptor's flags before we set O_NONBLOCK
    const volatile sig_atomic_t *stop_ = nullptr;
    const std::atomic<int64_t> *deadline_ = nullptr;
    std::string notice_;
};

} // namespace voreld
