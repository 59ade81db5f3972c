// Where packets go: a file, standard output, syslog, a pcap file, a
// database. The command feeds every destination every packet, in the same
// order. Each destination is a synchronous writer: it writes, waits,
// retries and counts on the thread that calls it. A replay calls it on the
// packet thread, which then waits for the slowest; a live run wraps it in
// a QueuedDestination (queued.h), whose writer thread calls it with the
// records that the packet thread made, so that one slow or broken
// destination never holds up the others or the reading of packets.
#pragma once

#include "outputs/destinations/record_queue.h"
#include "outputs/formats/line_format.h"
#include "outputs/formats/packet_view.h"
#include "outputs/formats/shared_line.h"
#include "run/stop.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace voreld {

class Destination {
  public:
    virtual ~Destination() = default;

    // Opens what it writes to. Called once, after privileges are dropped.
    // False with error() set when it cannot start at all.
    virtual bool open() = 0;
    // A live run's writer thread starts: the first call on it, once the
    // run is confined (a database that was not reached at open() connects
    // here).
    virtual void start() {}
    // One packet. Never fails the run: what cannot be taken is counted.
    virtual void packet(const PacketView &p) = 0;
    // Writes out what is buffered (end of a batch of packets, a tick).
    virtual void flush() = 0;
    // SIGHUP: reopen after log rotation; a destination that failed tries
    // again. A failed reopen keeps what is open and says so in error().
    virtual void reopen() {}
    // The run ends: everything buffered goes out, then it closes.
    virtual void close() { flush(); }

    // A live run's records. The packet thread makes one of each packet: a
    // line of the destination's format, which every destination of that
    // format shares (line() non-null), or a record of its own, made in
    // room of record_room(p) bytes. The writer thread then hands them over
    // to write(), which returns how many it wrote or keeps to write; the
    // rest are counted as dropped by the caller. What it keeps and later
    // cannot write, it counts in dropped().
    struct LineForm {
        Format format;
        LineOptions options;
    };
    virtual const LineForm *line() const { return nullptr; }
    // A replay's line destination whose format others write too: it takes
    // the lines made once for all of them, in batches, instead of
    // formatting its own.
    virtual void share(SharedLine *) {}
    virtual size_t record_room(const PacketView &) { return 0; }
    virtual size_t make_record(const PacketView &, char *) { return 0; }
    virtual size_t write(const RecordRun &run) = 0;
    // The writer thread has nothing to write: work that is due on a clock
    // (a database's batch that has waited long enough). Returns the
    // milliseconds until it is due again, or -1 for nothing due.
    virtual int idle() { return -1; }
    // From the thread that closes a live run's destination, as soon as the
    // end begins, while its writer still writes what is queued.
    virtual void ending() {}
    // From another thread, once the stop's deadline has passed with the
    // writer still inside a call that waits (a database's answer): cut
    // that call short.
    virtual void interrupt() {}
    // The bytes of records a live run's queue holds for it at most.
    virtual size_t queue_bytes() const { return RecordQueue::kDefaultCapacity; }

    // How the summary and the metrics name it: what was given on the
    // command line, less any secret.
    const std::string &name() const { return name_; }
    virtual uint64_t packets() const { return packets_; } // handed to it
    // Handed to it but not written, and never to be.
    virtual uint64_t dropped() const = 0;
    // Handed to it, and neither known written nor known dropped: a
    // database's batch whose answer never came before the stop's time was
    // up, and that could not be looked up.
    virtual uint64_t unknown() const { return 0; }
    virtual uint64_t bytes_written() const = 0;
    // A destination that sends its records in messages (IPFIX): the
    // records in messages the socket took, and the messages; 0 for others.
    virtual uint64_t records_sent() const { return 0; }
    virtual uint64_t messages() const { return 0; }
    // A packet that came once the stop's time was up: never handed to it,
    // counted as handed and dropped (on the packet thread).
    void count_late() { ++late_; }
    uint64_t late() const { return late_; }
    // True once it can take nothing more, for good (until a reopen).
    virtual bool failed() const = 0;
    // The last fault, in one line; empty when there was none.
    virtual const std::string &error() const { return error_; }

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
