#include "outputs/destinations/record_queue.h"

#include "run/stop.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <system_error>

namespace voreld {

namespace {
// Under a flood the writer naps this long between writes, whatever comes
// meanwhile: each write then takes the lines of a nap, and the packet
// thread makes no system call to wake it. A nap ends early only when the
// queue is half full, at a stop, or for a reopen.
constexpr std::chrono::milliseconds kNap{10};
// Once it has had nothing to do for this long, it sleeps until woken (at
// the end of a batch of packets), or looks again after kIdleLook.
constexpr std::chrono::milliseconds kBusySpell{50};
constexpr std::chrono::milliseconds kIdleLook{100};
} // namespace

RecordQueue::RecordQueue(RecordSink &sink, size_t capacity, WhenFull when_full)
    : sink_(sink), when_full_(when_full), chunk_count_(std::max<size_t>(2, capacity / kChunkBytes)) {
    // Untouched pages cost no memory: a queue that stays short stays small.
    // Left uninitialised (not make_unique): no page is touched before use.
    data_.reset(new char[chunk_count_ * kChunkBytes]);
    ends_.reset(new uint32_t[chunk_count_ * kChunkRecords]);
    chunks_ = std::make_unique<Chunk[]>(chunk_count_);
    for (size_t i = 0; i < chunk_count_; ++i) {
        chunks_[i].data = data_.get() + i * kChunkBytes;
        chunks_[i].ends = ends_.get() + i * kChunkRecords;
    }
    chunks_[0].busy.store(true, std::memory_order_relaxed);
}

RecordQueue::~RecordQueue() {
    close();
}

bool RecordQueue::start() {
    if (started_) return !broken_;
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
        if (!advance() && !wait_for_room()) {
            dropped_.fetch_add(1, std::memory_order_relaxed);
            return nullptr;
        }
        c = &chunks_[head_];
    }
    return c->data + c->fill;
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

// Moves the packet thread on to the first free chunk, once the writer is
// done with it; false when there is none: the queue is full.
bool RecordQueue::advance() {
    size_t next = chunk_count_;
    size_t in_use = 0;
    // Only the chunks filled so far, and one more: the first free of them
    // comes first, so that memory grows only when a burst needs it.
    const size_t look = std::min(used_ + 1, chunk_count_);
    for (size_t i = 0; i < look; ++i) {
        if (chunks_[i].busy.load(std::memory_order_acquire))
            ++in_use;
        else if (next == chunk_count_)
            next = i;
    }
    if (next == chunk_count_) return false;
    used_ = std::max(used_, next + 1);
    Chunk &n = chunks_[next];
    n.fill = 0;
    n.count = 0;
    n.published.store(0, std::memory_order_relaxed);
    n.sealed.store(false, std::memory_order_relaxed);
    n.busy.store(true, std::memory_order_relaxed);
    // The writer reaches the next chunk only after it sees this one sealed,
    // and then sees the next one reset.
    chunks_[head_].next = next;
    chunks_[head_].sealed.store(true, std::memory_order_release);
    head_ = next;
    // When half the chunks are in use, the queue is half full, and a
    // napping writer is woken so that the rest stays free.
    if (in_use + 1 >= chunk_count_ / 2) {
        hurry_.store(true, std::memory_order_relaxed);
        wake(kNapping);
    } else {
        wake(kSleeping);
    }
    return true;
}

// A replay's: waits until the writer frees the next chunk, or a stop.
bool RecordQueue::wait_for_room() {
    if (when_full_ != WhenFull::Wait) return false;
    std::unique_lock<std::mutex> lock(mutex_);
    wants_room_.store(true);
    while (!destinations_stop) {
        lock.unlock();
        if (advance()) {
            wants_room_.store(false);
            return true;
        }
        wake(kNapping); // a napping writer frees a chunk sooner
        lock.lock();
        // A chunk freed between the look and the wait is seen at the next look.
        room_.wait_for(lock, kNap);
    }
    wants_room_.store(false);
    return false;
}

// Wakes the writer when it rests at least as deeply as `from`.
void RecordQueue::wake(int from) {
    // Pairs with the fence in run(): either the writer sees what was
    // published (or asked), or this sees it resting.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (rest_.load(std::memory_order_relaxed) < from) return;
    std::lock_guard<std::mutex> lock(mutex_);
    wake_.notify_one();
}

void RecordQueue::flush() {
    if (started_) wake(kSleeping);
}

void RecordQueue::ask() {
    asked_.store(true);
    if (!started_) start();
    wake(kNapping);
}

void RecordQueue::begin_close() {
    if (!writer_.joinable() || closing_.load()) return;
    sink_.closing();
    closing_.store(true, std::memory_order_release);
    wake(kNapping);
}

void RecordQueue::close() {
    if (!writer_.joinable()) {
        // No writer ever ran (nothing came, or it could not start): the
        // sink still finishes, here.
        if (!finished_.exchange(true)) sink_.finish();
        return;
    }
    begin_close();
    // Past the stop's deadline, a call that still waits is cut short,
    // again each slice until the writer ends.
    std::unique_lock<std::mutex> lock(mutex_);
    while (!finished_.load()) {
        if (stop_deadline_passed()) {
            lock.unlock();
            sink_.interrupt();
            lock.lock();
        }
        room_.wait_for(lock, std::chrono::milliseconds(kStopSliceMs),
                       [&] { return finished_.load(); });
    }
    lock.unlock();
    writer_.join();
}

bool RecordQueue::has_work(size_t done, bool napping) const {
    if (closing_.load() || asked_.load() || hurry_.load(std::memory_order_relaxed)) return true;
    // A nap is not cut short by what comes meanwhile: that is its point.
    if (napping) return false;
    const Chunk &c = chunks_[tail_];
    return c.published.load(std::memory_order_acquire) > done ||
           c.sealed.load(std::memory_order_acquire);
}

void RecordQueue::run() {
    using Clock = std::chrono::steady_clock;
    sink_.begin();
    size_t done = 0; // records of the writer's chunk already handled
    Clock::time_point last_work = Clock::now();
    for (;;) {
        if (asked_.exchange(false)) sink_.service();
        Chunk &c = chunks_[tail_];
        // Sealed first: once it is, every record of the chunk is published.
        const bool sealed = c.sealed.load(std::memory_order_acquire);
        const uint32_t n = c.published.load(std::memory_order_acquire);
        if (n > done) {
            const size_t wrote = sink_.write(RecordRun{c.data, c.ends, done, n});
            written_.fetch_add(wrote, std::memory_order_relaxed);
            dropped_.fetch_add(n - done - wrote, std::memory_order_relaxed);
            done = n;
            last_work = Clock::now();
            // A chunk still being filled is not chased record by record
            // (a write each, and its counter's cache line pulled back and
            // forth): the rest waits for the end of the nap.
            if (sealed || closing_.load(std::memory_order_acquire)) continue;
        }
        if (sealed) {
            // Read before the chunk is given back: then it may be filled
            // and sealed again, with another next.
            const size_t next = c.next;
            c.busy.store(false, std::memory_order_release);
            tail_ = next;
            done = 0;
            if (wants_room_.load()) {
                std::lock_guard<std::mutex> lock(mutex_);
                room_.notify_all();
            }
            continue;
        }
        // Closing comes after the last record: what it shows is all there is.
        if (closing_.load(std::memory_order_acquire)) {
            if (c.published.load(std::memory_order_acquire) > done) continue;
            sink_.finish();
            std::lock_guard<std::mutex> lock(mutex_);
            finished_.store(true);
            room_.notify_all();
            return;
        }
        // Work due on the sink's clock, and how long the rest may last.
        const int due_ms = sink_.idle();
        // Nothing more to write for now: a nap while lines came lately,
        // else a sleep that the end of the next batch cuts short.
        const bool napping = Clock::now() - last_work < kBusySpell;
        std::chrono::milliseconds rest = napping ? kNap : kIdleLook;
        if (due_ms >= 0) rest = std::min(rest, std::chrono::milliseconds(std::max(due_ms, 1)));
        std::unique_lock<std::mutex> lock(mutex_);
        rest_.store(napping ? kNapping : kSleeping, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        wake_.wait_for(lock, rest, [&] { return has_work(done, napping); });
        rest_.store(kAwake, std::memory_order_relaxed);
        hurry_.store(false, std::memory_order_relaxed);
    }
}

} // namespace voreld
