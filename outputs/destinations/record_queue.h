// A bounded queue of records (lines, binary records: the queue never looks
// inside) from the packet thread to a writer thread of the destination's
// own, so that the packet thread never waits for a destination.
//
// The records sit back to back in fixed chunks. The packet thread fills one
// chunk, publishing each record with one release store, and names the
// chunk that follows it when it moves on: the first one free, so that a
// queue the writer keeps up with goes round its first few chunks, and one
// that a burst fills grows into the others, up to its capacity. A chunk's
// pages cost memory once it has been used: the queue holds what its
// largest burst took. The writer takes what is published, even from the
// chunk being filled, and frees a chunk once it is written and the packet
// thread has moved on. No
// lock is taken per record: the packet thread takes one only to wake a
// writer that sleeps, at flush(), or one that naps under a flood once the
// queue is half full. When the next chunk is still being written, the
// queue is full and a record is dropped and counted.
//
// QueuedDestination (queued.h) puts one around any destination: its
// packet() pushes (or reserve()s and commit()s) a record, flush() and
// close() pass on to the queue's, reopen() ask()s for service() on the
// writer thread. Only the writer thread then touches what the sink writes
// to, and the destination's faults.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace voreld {

// Records handed to the writer: whole ones, back to back in one chunk.
struct RecordRun {
    const char *base;     // the chunk
    const uint32_t *ends; // ends[i]: where record i ends, from base
    size_t first, last;   // the records [first, last)

    size_t begin(size_t i) const { return i == 0 ? 0 : ends[i - 1]; }
    std::string_view record(size_t i) const { return {base + begin(i), ends[i] - begin(i)}; }
    // All of them, for a writer that takes many records at once.
    std::string_view bytes() const { return {base + begin(first), ends[last - 1] - begin(first)}; }
    size_t count() const { return last - first; }
};

// What a destination writes with, on the writer thread.
class RecordSink {
  public:
    // Writes the records of run, waiting for a slow reader as long as
    // stop_wait_ms() allows (for ever before a stop, until the stop's
    // deadline after). Returns how many it wrote; the rest of the run is
    // counted as dropped.
    virtual size_t write(const RecordRun &run) = 0;
    // Called between runs after RecordQueue::ask(): a reopen, say.
    virtual void service() {}
    // The writer's first call, and its last (after the last run, at
    // close()).
    virtual void begin() {}
    virtual void finish() {}
    // Nothing to write for now: work due on a clock. The milliseconds
    // until it is due again, -1 for none.
    virtual int idle() { return -1; }
    // From close()'s thread as it begins, and once the stop's deadline has passed with the
    // writer still busy: cut short what it waits for.
    virtual void closing() {}
    virtual void interrupt() {}

  protected:
    ~RecordSink() = default;
};

class RecordQueue {
  public:
    // The largest record; a chunk holds at least one.
    static constexpr size_t kChunkBytes = 256 * 1024;
    static constexpr size_t kChunkRecords = 4096;
    // A second of lines at 720,000 packets a second (text lines of about
    // 330 bytes, JSON of 370), which a live run takes with no loss; only
    // what a burst fills is ever resident.
    static constexpr size_t kDefaultCapacity = 256u << 20;

    // What the packet thread does with a record that finds the queue full:
    // drops it (live: the kernel does not wait), or waits for room until a
    // stop (a replay, which the slowest destination paces).
    enum class WhenFull { Drop, Wait };
    // capacity: the bytes of records it holds at most (at least two chunks).
    explicit RecordQueue(RecordSink &sink, size_t capacity = kDefaultCapacity,
                         WhenFull when_full = WhenFull::Drop);
    ~RecordQueue(); // close()
    RecordQueue(const RecordQueue &) = delete;
    RecordQueue &operator=(const RecordQueue &) = delete;

    // The packet thread's side. push() copies a record in; reserve(n) gives
    // room for a record of up to n bytes built in place, and commit(n) ends
    // it. Both count a record that finds no room as dropped (nullptr,
    // false). The writer thread starts at start(), or with the first
    // record, so that it runs under the confinement set up once all is open.
    bool start();
    bool push(std::string_view record);
    char *reserve(size_t n);
    void commit(size_t n);
    // A record not queued at all (its destination has failed), counted.
    void drop() { dropped_.fetch_add(1, std::memory_order_relaxed); }
    // The end of a batch of packets: wakes the writer when it sleeps.
    void flush();
    // Asks the writer to call the sink's service() before its next run.
    void ask();
    // Tells the writer and the sink that the end has begun, without
    // waiting, so that several queues end side by side; close() waits.
    void begin_close();
    // Writes out what is queued and has the sink finish(), then ends the
    // writer. At a stop the sink gives up at the deadline (interrupt()ed
    // when it does not); what it did not write is counted.
    void close();

    // Counts, readable from any thread.
    uint64_t written() const { return written_.load(std::memory_order_relaxed); }
    uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
    // Empty, or why the writer thread could not start (then every record
    // is dropped).
    const std::string &error() const { return error_; }

  private:
    struct Chunk {
        char *data = nullptr;     // in data_
        uint32_t *ends = nullptr; // in ends_
        std::atomic<uint32_t> published{0}; // records the writer may take
        std::atomic<bool> sealed{false};    // the packet thread has moved on
        std::atomic<bool> busy{false};      // being filled or written
        size_t fill = 0;                    // the packet thread's: bytes used
        uint32_t count = 0;                 // and records
        size_t next = 0; // the chunk after it, set before it is sealed
    };

    bool advance();
    bool wait_for_room();
    // How the writer rests: a nap ends early only for what cannot wait, a
    // sleep also at the end of a batch.
    static constexpr int kAwake = 0, kNapping = 1, kSleeping = 2;
    void wake(int from);
    void run();
    bool has_work(size_t done, bool napping) const;

    RecordSink &sink_;
    const WhenFull when_full_;
    // Each in one block, whose pages are touched only as chunks are used.
    std::unique_ptr<char[]> data_;
    std::unique_ptr<uint32_t[]> ends_;
    std::unique_ptr<Chunk[]> chunks_;
    size_t chunk_count_;
    size_t head_ = 0; // the packet thread's chunk
    size_t tail_ = 0; // the writer's chunk
    size_t used_ = 1; // the packet thread's: chunks ever filled, from the first
    bool started_ = false;
    bool broken_ = false; // the writer could not start
    std::string error_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::atomic<int> rest_{kAwake};
    std::atomic<bool> hurry_{false}; // the queue is half full
    std::atomic<bool> closing_{false};
    std::atomic<bool> asked_{false};
    std::atomic<bool> finished_{false};   // the writer has ended
    std::atomic<bool> wants_room_{false}; // the packet thread waits for a chunk
    std::condition_variable room_;        // and is woken by the writer
    std::atomic<uint64_t> written_{0};
    std::atomic<uint64_t> dropped_{0};
    std::thread writer_;
};

} // namespace voreld
