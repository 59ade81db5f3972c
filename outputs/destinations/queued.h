// Any destination with a queue and a writer thread of its own: the packet
// thread makes each packet's record (a line shared by the destinations of
// one format, or the destination's own record) into the queue and goes
// on; the writer thread hands the records to the destination, which
// writes, waits for its reader or server, reconnects and gives up at the
// stop there. Live, a full queue drops and counts; a replay's waits.
#pragma once

#include "outputs/destinations/destination.h"
#include "outputs/destinations/record_queue.h"
#include "outputs/formats/shared_line.h"

#include <memory>

namespace voreld {

class QueuedDestination final : public Destination, private RecordSink {
  public:
    QueuedDestination(std::unique_ptr<Destination> inner, SharedLines &shared,
                      RecordQueue::WhenFull when_full = RecordQueue::WhenFull::Drop);
    ~QueuedDestination() override;

    bool open() override;
    // Starts the writer thread; the run calls it once it is confined.
    void start() override;
    void packet(const PacketView &p) override;
    void flush() override;
    void reopen() override;
    void ending() override { queue_.begin_close(); }
    void close() override;

    uint64_t dropped() const override { return queue_.dropped() + inner_->dropped(); }
    uint64_t unknown() const override { return inner_->unknown(); }
    uint64_t bytes_written() const override { return inner_->bytes_written(); }
    uint64_t records_sent() const override { return inner_->records_sent(); }
    uint64_t messages() const override { return inner_->messages(); }
    bool failed() const override { return inner_->failed(); }
    const std::string &error() const override;

  private:
    // The writer thread's side: the inner destination's.
    size_t write(const RecordRun &run) override { return inner_->write(run); }
    void service() override { inner_->reopen(); }
    void begin() override { inner_->start(); }
    void finish() override { inner_->close(); }
    int idle() override { return inner_->idle(); }
    void closing() override { inner_->ending(); }
    void interrupt() override { inner_->interrupt(); }

    std::unique_ptr<Destination> inner_;
    SharedLine *shared_ = nullptr; // its format's line, for a line destination
    RecordQueue queue_;
    bool closed_ = false;
};

} // namespace voreld
