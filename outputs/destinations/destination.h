// Where packets go: a file, standard output, syslog, a database. The
// command feeds every destination every packet, in the same order; each
// one buffers, retries and counts what it could not take on its own. Live,
// each has a queue and a writer thread, so that one slow or broken
// destination never holds up the others or the reading of packets; a
// replay writes on the packet thread and waits for the slowest.
#pragma once

#include "outputs/formats/packet_view.h"

#include <atomic>
#include <csignal>
#include <cstdint>
#include <string>
#include <string_view>

namespace voreld {

// Set from the command's stop signal handler: a destination that waits
// for a reader gives up, and counts what it could not write.
extern volatile sig_atomic_t destinations_stop;

// The stop's deadline: every write that waits for a reader, a socket or a
// database gives up once it has passed, and what was not written by then
// is counted as dropped. begin_stop() starts the clock (once; safe in a
// signal handler); until then waits are cut into slices of kStopSliceMs,
// so that a writer sees the stop in time.
void set_stop_timeout_ms(int ms);
void begin_stop();
// 0 until a stop began, then the CLOCK_MONOTONIC time in nanoseconds.
extern std::atomic<int64_t> stop_deadline_ns;
bool stop_deadline_passed();
// How long a wait may last: at most kStopSliceMs before a stop, what is
// left of the stop's time (0 once it has passed) after.
constexpr int kStopSliceMs = 100;
int stop_wait_ms();
int64_t monotonic_now_ns();

// How a destination meets the packet loop: a replay writes on the packet
// thread and waits for a slow destination (nothing is dropped); a live run
// hands each line or row to the destination's queue, and drops and counts
// what a full queue cannot take.
enum class Delivery { Inline, Queued };

class Destination {
  public:
    virtual ~Destination() = default;

    // Opens what it writes to. Called once, after privileges are dropped.
    // False with error() set when it cannot start at all.
    virtual bool open() = 0;
    // One packet. Never fails the run: what cannot be taken is counted.
    virtual void packet(const PacketView &p) = 0;
    // Writes out what is buffered (end of a batch of packets, a tick).
    virtual void flush() = 0;
    // SIGHUP: reopen after log rotation; a destination that failed tries
    // again. A failed reopen keeps what is open and says so in error().
    virtual void reopen() {}
    // The run ends: everything buffered goes out, then it closes.
    virtual void close() { flush(); }

    // How the summary and the metrics name it: what was given on the
    // command line, less any secret.
    const std::string &name() const { return name_; }
    uint64_t packets() const { return packets_; } // handed to it
    // Handed to it but not written, and never to be.
    virtual uint64_t dropped() const = 0;
    virtual uint64_t bytes_written() const = 0;
    // Messages sent, for a destination that sends its records in messages
    // (IPFIX); 0 for the others.
    virtual uint64_t messages() const { return 0; }
    // A packet that came once the stop's time was up: never handed to it,
    // counted as handed and dropped (on the packet thread).
    void count_late() { ++late_; }
    uint64_t late() const { return late_; }
    // True once it can take nothing more, for good (until a reopen).
    virtual bool failed() const = 0;
    // The last fault, in one line; empty when there was none.
    const std::string &error() const { return error_; }

    // Where a destination reports a fault that the run survives (a reader
    // gone, a server restarting), once per fault; standard error by default.
    using Notice = void (*)(const std::string &line);
    static void set_notice(Notice notice);

  protected:
    explicit Destination(std::string name) : name_(std::move(name)) {}
    void notice(const std::string &line) const;
    // A fault the run survives: kept in error() and told once, however
    // often it recurs, until recovered() tells that it has passed.
    // A literal why costs no allocation once error() has held a text as long.
    void fault(std::string_view why);
    void recovered(const char *what) {
        if (!told_.empty()) passed(what);
    }
    // On the packet thread, after each hand-over to a queue: told once when
    // the queue starts dropping, and once when it takes records again.
    void queue_took(bool taken) {
        if (taken != overflowing_) return;
        overflowing_ = !taken;
        overflow_told(taken);
    }
    uint64_t packets_ = 0;
    std::string error_;

  private:
    std::string name_;
    void passed(const char *what);
    void overflow_told(bool taken) const;
    bool overflowing_ = false;
    uint64_t late_ = 0;
    std::string told_; // the fault last told, until it passes
};

} // namespace voreld
