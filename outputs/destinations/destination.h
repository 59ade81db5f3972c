// Where packets go: a file, standard output, syslog, a database. The
// command feeds every destination every packet; each one buffers, retries
// and counts what it could not take on its own, so that one slow or broken
// destination never holds up the others or the reading of packets.
#pragma once

#include "outputs/formats/packet_view.h"

#include <csignal>
#include <cstdint>
#include <string>
#include <string_view>

namespace voreld {

// Set from the command's stop signal handler: a destination that waits
// for a reader gives up, and counts what it could not write.
extern volatile sig_atomic_t destinations_stop;

// How long a destination may hold up the packet loop when it cannot take
// more: for ever (interruptible by a stop) when it is the only one, a
// bounded moment when others are waiting too.
enum class Patience { Wait, Bounded };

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
    uint64_t packets_ = 0;
    std::string error_;

  private:
    std::string name_;
    void passed(const char *what);
    std::string told_; // the fault last told, until it passes
};

} // namespace voreld
