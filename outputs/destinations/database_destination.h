// What the database destinations share: rows packed on the packet thread
// into batches, a bounded queue of them, and a writer thread that commits
// one batch per transaction, so that a slow or absent database never holds
// up the packet loop. Past the queue's bytes, packets are dropped and
// counted.
#pragma once

#include "outputs/destinations/destination.h"
#include "outputs/destinations/rows.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace voreld {

struct DatabaseConfig {
    std::string table = "packets";
    std::string host;           // for the host column
    uint32_t batch_rows = 10000; // a transaction is closed at this many rows
    uint32_t flush_ms = 500;    // or when its first row is this old
    uint64_t queue_bytes = 64u << 20;
    // True: open() fails when the database cannot be reached (a replay);
    // false: a warning, and the writer keeps trying (a live run).
    bool must_connect = true;
    // True: a full queue makes packet() wait for room (a replay); false:
    // packets past it are dropped and counted (a live run).
    bool wait_when_full = true;
};

struct Batch {
    ByteBuffer rows;
    uint32_t count = 0;
    uint64_t id = 0; // 1, 2, ... per destination, in order
    int64_t day = 0; // of its first row, for a database that keeps a batch in one day
    std::chrono::steady_clock::time_point first; // when its first row came
};

class DatabaseDestination : public Destination {
  public:
    ~DatabaseDestination() override;

    bool open() override;
    void packet(const PacketView &p) override;
    void flush() override;
    void reopen() override;
    void close() override;

    uint64_t dropped() const override { return dropped_.load(std::memory_order_relaxed); }
    uint64_t bytes_written() const override { return bytes_.load(std::memory_order_relaxed); }
    bool failed() const override { return failed_.load(std::memory_order_relaxed); }

  protected:
    DatabaseDestination(std::string name, const std::vector<KeyColumn> &keys,
                        DatabaseConfig config);

    enum class Outcome {
        Written,
        Busy,     // locked or out of room for now: the batch waits, tried again
        Lost,     // the connection is gone: reconnect, then the batch again
        Rejected, // the database refused this batch: its rows are dropped
        Failed,   // nothing more can be written until a reopen
    };

    // Called from open() on the command's thread, then from the writer
    // thread only. connect() sets up the table; why says what went wrong,
    // with no secret in it.
    virtual bool connect(std::string &why) = 0;
    virtual void disconnect() = 0;
    // One batch, one transaction; bytes is what went to the database.
    virtual Outcome write(const Batch &batch, uint64_t &bytes, std::string &why) = 0;
    // From the command's thread, once the stop's deadline has passed with
    // the writer still inside a call to the database: cut that call short.
    virtual void interrupt() {}

    // The run ends and the rows left may wait no longer: a wait for the
    // database (a connection being made) gives up.
    bool giving_up();

    // The packet thread's share: a row measured, then packed into the open
    // batch. A database that sends rows in a form of its own packs them so
    // (the batch's id is known from its first row on); the default is the
    // form that RowReader reads back.
    virtual size_t measure_row(const PacketView &p) { return packer_.measure(p); }
    virtual void pack_row(const PacketView &p, Batch &, uint8_t *out) { packer_.pack(p, out); }
    // Whether p must begin a new batch, the open one having rows.
    virtual bool ends_batch(const PacketView &, const Batch &) const { return false; }

    const RowSchema &schema() const { return schema_; }
    const DatabaseConfig &config() const { return config_; }

  private:
    bool start_writer();
    void run();
    bool reconnect(); // with backoff; false when the run ends first
    void deliver(Batch &batch);
    // The run ends and the rows left may wait no longer; under mutex_.
    bool past_grace() const;
    // Sleeps up to ms, or less when the run ends; false if it ends.
    bool pause(std::chrono::milliseconds ms);
    void recycle(std::unique_ptr<Batch> batch);
    void tell(const std::string &why);
    std::unique_ptr<Batch> fresh_batch();

    RowSchema schema_;
    DatabaseConfig config_;
    RowPacker packer_;

    std::mutex mutex_;
    std::condition_variable wake_;              // the writer's: rows came, or the run ends
    std::condition_variable room_;              // the packet thread's: the queue has room again
    std::unique_ptr<Batch> open_;               // rows still coming
    std::deque<std::unique_ptr<Batch>> ready_;  // full, waiting for the writer
    std::vector<std::unique_ptr<Batch>> spare_; // written, for reuse
    uint64_t queued_ = 0;                       // bytes of rows not yet written
    uint64_t next_id_ = 1;
    bool closing_ = false;
    std::chrono::steady_clock::time_point closing_at_;
    bool reopen_asked_ = false;
    bool overflowing_ = false;         // the full queue has been told
    bool connected_ = false;           // the writer's own, and open()'s before it starts
    std::string last_told_;            // the writer's last notice, so a fault is told once
    std::atomic<bool> gave_up_{false}; // the run ended with the database away

    std::atomic<uint64_t> dropped_{0};
    std::atomic<uint64_t> bytes_{0};
    std::atomic<bool> failed_{false};
    std::mutex error_mutex_;
    std::string writer_error_; // set by the writer, copied into error_ on our thread
    bool started_ = false;
    bool finished_ = false; // the writer has ended; under mutex_
    std::thread writer_;
};

} // namespace voreld
