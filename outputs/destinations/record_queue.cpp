#include "outputs/destinations/record_queue.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <system_error>

namespace voreld {

namespace {
// A writer that just wrote looks again after this nap, without being woken:
// under a flood the packet thread then makes no system call to wake it,
// and each write takes a millisecond's lines.
constexpr std::chrono::milliseconds kNap{1};
// Once it has had nothing to do for this long, it sleeps until woken (at
// the end of a batch of packets), or looks again after kIdleLook.
constexpr std::chrono::milliseconds kBusySpell{50};
constexpr std::chrono::milliseconds kIdleLook{100};
} // namespace

RecordQueue::RecordQueue(RecordSink &sink, size_t capacity)
    : sink_(sink), chunk_count_(std::max<size_t>(2, capacity / kChunkBytes)) {
    // Untouched pages cost no memory: a queue that stays short stays small.
    chunks_ = std::make_unique<Chunk[]>(chunk_count_);
    for (size_t i = 0; i < chunk_count_; ++i) {
        chunks_[i].data.reset(new char[kChunkBytes]);
        chunks_[i].ends.reset(new uint32_t[kChunkRecords]);
    }
    chunks_[0].busy.store(true, std::memory_order_relaxed);
}

RecordQueue::~RecordQueue() {
    close();
}

bool RecordQueue::start() {
    started_ = true;
    // Signals are the packet thread's: a stop must interrupt its wait, not
    // a write of the writer's.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    try {
        writer_ = std::thread(&RecordQueue::run, this);
    } catch (const std::system_error &e) {
        broken_ = true;
        error_ = std::string("cannot start its writer thread: ") + e.what();
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return !broken_;
}

char *RecordQueue::reserve(size_t n) {
    if (!started_) start();
    Chunk *c = &chunks_[head_];
    if (broken_ || n > kChunkBytes) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return nullptr;
    }
    if (c->fill + n > kChunkBytes || c->count == kChunkRecords) {
        if (!advance()) {
            dropped_.fetch_add(1, std::memory_order_relaxed);
            return nullptr;
        }
        c = &chunks_[head_];
    }
    return c->data.get() + c->fill;
}

void RecordQueue::commit(size_t n) {
    Chunk &c = chunks_[head_];
    c.fill += n;
    c.ends[c.count++] = static_cast<uint32_t>(c.fill);
    c.published.store(c.count, std::memory_order_release);
}

bool RecordQueue::push(std::string_view record) {
    char *room = reserve(record.size());
    if (room == nullptr) return false;
    std::memcpy(room, record.data(), record.size());
    commit(record.size());
    return true;
}

// Moves the packet thread on to the next chunk, once the writer is done
// with it; false when it is not: the queue is full.
bool RecordQueue::advance() {
    const size_t next = (head_ + 1) % chunk_count_;
    Chunk &n = chunks_[next];
    if (n.busy.load(std::memory_order_acquire)) return false;
    n.fill = 0;
    n.count = 0;
    n.published.store(0, std::memory_order_relaxed);
    n.sealed.store(false, std::memory_order_relaxed);
    n.busy.store(true, std::memory_order_relaxed);
    // The writer reaches the next chunk only after it sees this one sealed,
    // and then sees the next one reset.
    chunks_[head_].sealed.store(true, std::memory_order_release);
    head_ = next;
    wake();
    return true;
}

void RecordQueue::wake() {
    // Pairs with the fence in run(): either the writer sees what was
    // published, or this sees it waiting.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!waiting_.load(std::memory_order_relaxed)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    wake_.notify_one();
}

void RecordQueue::flush() {
    if (started_) wake();
}

void RecordQueue::ask() {
    asked_.store(true);
    if (!started_) start();
    wake();
}

void RecordQueue::close() {
    if (!writer_.joinable()) return;
    closing_.store(true, std::memory_order_release);
    wake();
    writer_.join();
}

bool RecordQueue::has_work(size_t done) const {
    const Chunk &c = chunks_[tail_];
    return c.published.load(std::memory_order_acquire) > done ||
           c.sealed.load(std::memory_order_acquire) || closing_.load() || asked_.load();
}

void RecordQueue::run() {
    using Clock = std::chrono::steady_clock;
    size_t done = 0; // records of the writer's chunk already handled
    Clock::time_point last_work = Clock::now();
    for (;;) {
        if (asked_.exchange(false)) sink_.service();
        Chunk &c = chunks_[tail_];
        // Sealed first: once it is, every record of the chunk is published.
        const bool sealed = c.sealed.load(std::memory_order_acquire);
        const uint32_t n = c.published.load(std::memory_order_acquire);
        if (n > done) {
            const size_t wrote = sink_.write(RecordRun{c.data.get(), c.ends.get(), done, n});
            written_.fetch_add(wrote, std::memory_order_relaxed);
            dropped_.fetch_add(n - done - wrote, std::memory_order_relaxed);
            done = n;
            last_work = Clock::now();
            continue;
        }
        if (sealed) {
            c.busy.store(false, std::memory_order_release);
            tail_ = (tail_ + 1) % chunk_count_;
            done = 0;
            continue;
        }
        // Closing comes after the last record: what it shows is all there is.
        if (closing_.load(std::memory_order_acquire)) {
            if (c.published.load(std::memory_order_acquire) > done) continue;
            return;
        }
        if (Clock::now() - last_work < kBusySpell) {
            std::this_thread::sleep_for(kNap);
            continue;
        }
        std::unique_lock<std::mutex> lock(mutex_);
        waiting_.store(true, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (!has_work(done)) wake_.wait_for(lock, kIdleLook);
        waiting_.store(false, std::memory_order_relaxed);
    }
}

} // namespace voreld
