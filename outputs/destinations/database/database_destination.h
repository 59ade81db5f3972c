// What the database destinations share: rows gathered into batches, one
// batch per transaction, written on the calling thread with retries,
// reconnects and backoff until the stop's deadline. A live run's writer
// thread (queued.h) calls it with the rows that the packet thread packed
// into its queue, so that a slow or absent database never holds up the
// packet loop; a replay's waits for room in that queue.
#pragma once

#include "outputs/destinations/database/rows.h"
#include "outputs/destinations/destination.h"
#include "outputs/destinations/kind.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace voreld {

inline constexpr uint32_t kDbBatchDefault = 10000;

struct DatabaseConfig {
    std::string table = "packets";
    std::string host;                    // for the host column
    uint32_t batch_rows = kDbBatchDefault; // a transaction is closed at this many rows
    uint32_t flush_ms = 500;             // or when its first row is this old
    uint64_t queue_bytes = 64u << 20;
    // True: open() connects, and fails when the database cannot be reached
    // (a replay); false: the writer thread connects, warns and keeps trying
    // (a live run).
    bool connect_at_open = true;
};

// A database's config from an output's settings; default_batch when the
// settings leave the batch to the database.
DatabaseConfig database_config(const OutputSettings &settings, uint32_t default_batch);

struct Batch {
    ByteBuffer rows;
    uint32_t count = 0;
    uint64_t id = 0; // 1, 2, ... per destination, in order
    int64_t day = 0; // of its first row, for a database that keeps a batch in one day
    std::chrono::steady_clock::time_point first; // when its first row came
};

class DatabaseDestination : public Destination {
  public:
    ~DatabaseDestination() override = default;

    bool open() override;
    void start() override;
    void packet(const PacketView &p) override;
    // A batch whose first row has waited flush_ms goes out.
    void flush() override;
    void reopen() override;
    void close() override;

    // A live run's rows: packed on the packet thread, gathered into the
    // batch here.
    size_t record_room(const PacketView &p) override { return measured_ = measure_row(p); }
    size_t make_record(const PacketView &p, char *room) override;
    size_t write(const RecordRun &run) override;
    int idle() override;
    void ending() override;
    // --db-queue bounds both the queue and the batch being gathered.
    size_t queue_bytes() const override {
        return config_.queue_bytes - config_.queue_bytes / 4;
    }

    uint64_t dropped() const override { return dropped_.load(std::memory_order_relaxed); }
    uint64_t unknown() const override { return unknown_.load(std::memory_order_relaxed); }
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

    // connect() sets up the table; why says what went wrong, with no
    // secret in it. Called on the thread that writes.
    virtual bool connect(std::string &why) = 0;
    virtual void disconnect() = 0;
    // One batch, one transaction; bytes is what went to the database.
    virtual Outcome write_batch(const Batch &batch, uint64_t &bytes, std::string &why) = 0;

    // Whether the batch in hand may be in already (its answer never came),
    // and whether it is, asked once more as the run gives it up: 1 in, 0
    // not, -1 when that cannot be told in time.
    virtual bool unsure() const { return false; }
    virtual int settle(const Batch &) { return -1; }

    // The stop's deadline has passed (or the end of a replay waited its
    // grace for a database that is away): a wait for the database gives up.
    bool giving_up() const;

    // The packet thread's share: a row measured, then packed. A database
    // that sends rows in a form of its own packs them so; the default is
    // the form that RowReader reads back.
    virtual size_t measure_row(const PacketView &p) { return packer_.measure(p); }
    virtual void pack_row(const PacketView &p, uint8_t *out) { packer_.pack(p, out); }
    // On the thread that writes: the row just placed at row, the batch's
    // count-th (a database that numbers its rows numbers it here).
    virtual void placed_row(Batch &, uint8_t *) {}
    // Whether the row must begin a new batch, the open one having rows.
    virtual bool ends_batch(const uint8_t *, const Batch &) const { return false; }

    const RowSchema &schema() const { return schema_; }
    const DatabaseConfig &config() const { return config_; }

  private:
    void add_row(const char *row, size_t n);
    void deliver_open();
    void deliver(Batch &batch);
    void give_up(const Batch &batch, const char *why);
    bool reconnect(); // with backoff; false when the run ends first
    // Sleeps up to ms, or less when the run ends; false if it ends.
    bool pause(std::chrono::milliseconds ms) const;
    bool due() const;

    RowSchema schema_;
    DatabaseConfig config_;
    RowPacker packer_;

    Batch open_; // rows still coming
    uint64_t next_id_ = 1;
    bool connected_ = false;
    bool gave_up_ = false; // the run ended with the database away
    ByteBuffer scratch_;   // its own packet's row
    size_t measured_ = 0;  // the packet thread's: record_room()'s row size
    // When close() began (the end of a replay waits kCloseGrace for a
    // database that is away); 0 before.
    std::atomic<int64_t> closing_at_{0};

    std::atomic<uint64_t> dropped_{0};
    std::atomic<uint64_t> unknown_{0};
    std::atomic<uint64_t> bytes_{0};
    std::atomic<bool> failed_{false};
};

} // namespace voreld
