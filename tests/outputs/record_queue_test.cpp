// The queue between the packet thread and a destination's writer: records
// arrive whole and in order across many turns of its ring, and every
// record is either written or counted as dropped, exactly.
#include "outputs/destinations/record_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace voreld {
namespace {

// Record i: its number, then bytes that follow from it, of a length that
// varies from 8 to about 3,000 bytes.
std::string record_of(uint32_t i) {
    std::string r(8 + (i * 7919u) % 3000, '\0');
    for (size_t k = 0; k < r.size(); ++k)
        r[k] = static_cast<char>(i * 31 + k);
    std::memcpy(r.data(), &i, sizeof i);
    return r;
}

// Checks what it is handed against record_of(); every so often it is slow,
// so that the ring fills; it writes at most `take` records of a run.
class CheckingSink : public RecordSink {
  public:
    size_t write(const RecordRun &run) override {
        size_t wrote = 0;
        for (size_t i = run.first; i < run.last && wrote < take; ++i, ++wrote) {
            const std::string_view r = run.record(i);
            uint32_t n = 0;
            if (r.size() < sizeof n) {
                bad = true;
                break;
            }
            std::memcpy(&n, r.data(), sizeof n);
            if (r != record_of(n) || (seen > 0 && n <= last)) bad = true;
            last = n;
            ++seen;
        }
        if (++runs % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(slow_ms));
        return wrote;
    }
    size_t take = SIZE_MAX;
    int slow_ms = 5;
    uint64_t seen = 0, runs = 0;
    uint32_t last = 0;
    bool bad = false;
};

TEST(RecordQueue, RecordsArriveWholeAndInOrderOrAreCountedDropped) {
    struct Case {
        const char *name;
        size_t take;     // records the sink takes of each run
        size_t capacity; // bytes
        int slow_ms;
    };
    const Case cases[] = {
        {"a sink that keeps up", SIZE_MAX, RecordQueue::kDefaultCapacity, 0},
        {"a slow sink: the ring fills", SIZE_MAX, 2 * RecordQueue::kChunkBytes, 20},
        {"a sink that writes part of each run", 3, RecordQueue::kDefaultCapacity, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CheckingSink sink;
        sink.take = c.take;
        sink.slow_ms = c.slow_ms;
        uint64_t refused = 0;
        constexpr uint32_t kRecords = 200000;
        {
            RecordQueue queue(sink, c.capacity);
            for (uint32_t i = 0; i < kRecords; ++i) {
                if (!queue.push(record_of(i))) ++refused;
                if (i % 100 == 99) queue.flush();
            }
            queue.close();
            EXPECT_EQ(queue.written(), sink.seen);
            EXPECT_EQ(queue.written() + queue.dropped(), kRecords);
            if (c.take == SIZE_MAX) {
                EXPECT_EQ(queue.dropped(), refused);
            }
            if (c.slow_ms >= 20) {
                EXPECT_GT(refused, 0u) << "the ring never filled";
            }
        }
        EXPECT_FALSE(sink.bad);
    }
}

// A burst while the writer is held up grows the queue into chunks it had
// not used, up to its capacity, and only then drops; once the writer goes
// on, records flow again, whole and in order.
TEST(RecordQueue, ABurstGrowsTheQueueUpToItsCapacity) {
    struct GatedSink : CheckingSink {
        std::atomic<bool> open{false};
        size_t write(const RecordRun &run) override {
            while (!open.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return CheckingSink::write(run);
        }
    };
    constexpr size_t kChunks = 12;
    struct Case {
        size_t capacity_chunks;
        bool drops;
    } cases[] = {{kChunks + 4, false}, {kChunks / 2, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.capacity_chunks);
        GatedSink sink;
        sink.slow_ms = 0;
        RecordQueue queue(sink, c.capacity_chunks * RecordQueue::kChunkBytes);
        // About kChunks chunks of records, the writer stuck in its first run.
        uint32_t n = 0;
        uint64_t refused = 0;
        for (size_t bytes = 0; bytes < (kChunks - 1) * RecordQueue::kChunkBytes; ++n) {
            const std::string r = record_of(n);
            bytes += r.size();
            if (!queue.push(r)) ++refused;
        }
        EXPECT_EQ(refused > 0, c.drops);
        sink.open.store(true);
        for (uint32_t i = 0; i < 20000; ++i, ++n)
            if (!queue.push(record_of(n))) ++refused;
        queue.close();
        EXPECT_EQ(queue.dropped(), refused);
        EXPECT_EQ(queue.written() + queue.dropped(), n);
        EXPECT_FALSE(sink.bad);
    }
}

// A quiet live log: a record flushed while the writer naps (lines came a
// moment ago) or sleeps (none for a while) is written, with nothing more
// behind it to push it out. The bound is only there for a hang: a busy
// machine may keep the writer from running for a while.
TEST(RecordQueue, AFlushedRecordIsWrittenPromptlyWhetherTheWriterNapsOrSleeps) {
    CheckingSink sink;
    sink.slow_ms = 0;
    RecordQueue queue(sink);
    const auto written = [&](uint64_t n) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (queue.written() < n && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return queue.written() >= n;
    };
    uint32_t n = 0;
    // A burst, so that the writer naps after it; well within the queue
    // (about 1.5 MB of its 4 MiB), which holds it also when the writer has
    // not run yet.
    for (; n < 1000; ++n)
        ASSERT_TRUE(queue.push(record_of(n)));
    queue.flush();
    EXPECT_TRUE(written(n));
    ASSERT_TRUE(queue.push(record_of(n++)));
    queue.flush();
    EXPECT_TRUE(written(n)) << "while it naps";
    // Past its busy spell it sleeps until a flush wakes it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(queue.push(record_of(n++)));
    queue.flush();
    EXPECT_TRUE(written(n)) << "while it sleeps";
    queue.close();
    EXPECT_EQ(queue.dropped(), 0u);
    EXPECT_FALSE(sink.bad);
}

TEST(RecordQueue, ARecordLargerThanAChunkIsDroppedAndCounted) {
    CheckingSink sink;
    RecordQueue queue(sink);
    EXPECT_FALSE(queue.push(std::string(RecordQueue::kChunkBytes + 1, 'x')));
    EXPECT_TRUE(queue.push(record_of(1)));
    queue.close();
    EXPECT_EQ(queue.written(), 1u);
    EXPECT_EQ(queue.dropped(), 1u);
    EXPECT_FALSE(sink.bad);
}

} // namespace
} // namespace voreld
