#include "outputs/destinations/database_destination.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <system_error>

namespace voreld {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kFirstBackoff{250};
constexpr milliseconds kLastBackoff{10000};
// How long the end of a replay waits for a database that is away before
// the rows still queued are given up; a stop gives them up at its deadline.
constexpr milliseconds kCloseGrace{60000};
// Batches kept for reuse, so that a steady run allocates none.
constexpr size_t kSpareBatches = 4;

} // namespace

DatabaseDestination::DatabaseDestination(std::string name, const std::vector<KeyColumn> &keys,
                                         DatabaseConfig config)
    : Destination(std::move(name)), schema_(make_row_schema(keys)), config_(std::move(config)),
      packer_(schema_) {}

DatabaseDestination::~DatabaseDestination() {
    // Subclasses close before their connection goes; this is the last resort.
    if (writer_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closing_ = true;
        }
        wake_.notify_all();
        writer_.join();
    }
}

std::unique_ptr<Batch> DatabaseDestination::fresh_batch() {
    std::unique_ptr<Batch> b;
    if (spare_.empty()) {
        b = std::make_unique<Batch>();
    } else {
        b = std::move(spare_.back());
        spare_.pop_back();
    }
    b->id = next_id_++; // batches go out in the order they are opened
    return b;
}

void DatabaseDestination::recycle(std::unique_ptr<Batch> batch) {
    if (spare_.size() >= kSpareBatches) return;
    batch->rows.clear();
    batch->count = 0;
    spare_.push_back(std::move(batch));
}

bool DatabaseDestination::open() {
    std::string why;
    if (connect(why)) {
        connected_ = true;
    } else if (config_.must_connect) {
        error_ = name() + ": " + why;
        return false;
    } else {
        last_told_ = why;
        error_ = last_told_;
        notice(last_told_ + "; receiving on, rows wait while voreld retries");
    }
    open_ = fresh_batch();
    return true;
}

// The writer starts with the first row, so that it runs inside the
// system-call filter that the command installs once everything is open.
bool DatabaseDestination::start_writer() {
    started_ = true;
    // Signals are the packet thread's, whose waits they must cut short.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    try {
        writer_ = std::thread(&DatabaseDestination::run, this);
    } catch (const std::system_error &e) {
        failed_ = true;
        error_ = "cannot start its writer thread: " + std::string(e.what());
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (failed_) notice(error_);
    return !failed_;
}

void DatabaseDestination::packet(const PacketView &p) {
    ++packets_;
    if (!started_ && open_ != nullptr) start_writer();
    if (failed_.load(std::memory_order_relaxed)) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const size_t n = measure_row(p);
    std::unique_lock<std::mutex> lock(mutex_);
    if (open_ == nullptr) { // never opened
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // A replay waits for the writer; a live run cannot hold up the kernel.
    while (queued_ + n > config_.queue_bytes && config_.wait_when_full &&
           n <= config_.queue_bytes && !destinations_stop &&
           !failed_.load(std::memory_order_relaxed) && !gave_up_)
        room_.wait_for(lock, milliseconds(100));
    if (queued_ + n > config_.queue_bytes) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        if (!overflowing_) {
            overflowing_ = true;
            lock.unlock();
            notice("queue full (--db-queue " + std::to_string(config_.queue_bytes) +
                   " bytes): dropping packets until the database takes rows again");
        }
        return;
    }
    if (open_->count > 0 && ends_batch(p, *open_)) {
        ready_.push_back(std::move(open_));
        open_ = fresh_batch();
        wake_.notify_one();
    }
    Batch &b = *open_;
    if (b.count == 0) b.first = Clock::now();
    pack_row(p, b, b.rows.room(n));
    b.rows.grow(n);
    queued_ += n;
    // A batch closes at its rows, or at a quarter of the queue: a queue
    // smaller than one batch would otherwise drop rows while the batch
    // waits for its time, and the writer starts early on a burst.
    if (++b.count >= config_.batch_rows || b.rows.size() >= config_.queue_bytes / 4) {
        ready_.push_back(std::move(open_));
        open_ = fresh_batch();
        wake_.notify_one();
    } else if (b.count == 1) {
        wake_.notify_one(); // the writer starts the flush clock
    }
}

void DatabaseDestination::flush() {
    // Rows go out on the writer's clock; here the writer's news is taken in.
    std::lock_guard<std::mutex> lock(error_mutex_);
    if (!writer_error_.empty()) error_ = writer_error_;
}

void DatabaseDestination::reopen() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        reopen_asked_ = true;
    }
    wake_.notify_all();
}

void DatabaseDestination::close() {
    if (writer_.joinable()) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            closing_ = true;
            closing_at_ = Clock::now();
            wake_.notify_all();
            // Past the stop's deadline, a call that still waits for the
            // database is cut short, again each slice until the writer ends.
            while (!finished_) {
                if (stop_deadline_passed()) {
                    lock.unlock();
                    interrupt();
                    lock.lock();
                }
                room_.wait_for(lock, milliseconds(kStopSliceMs));
            }
        }
        writer_.join();
    }
    disconnect();
    connected_ = false;
    flush();
}

void DatabaseDestination::tell(const std::string &why) {
    if (why == last_told_) return;
    last_told_ = why;
    {
        std::lock_guard<std::mutex> lock(error_mutex_);
        writer_error_ = why;
    }
    notice(why);
}

bool DatabaseDestination::past_grace() const {
    if (!closing_) return false;
    if (stop_deadline_ns.load(std::memory_order_relaxed) != 0) return stop_deadline_passed();
    return Clock::now() - closing_at_ > kCloseGrace;
}

bool DatabaseDestination::giving_up() {
    std::lock_guard<std::mutex> lock(mutex_);
    return past_grace();
}

bool DatabaseDestination::pause(milliseconds ms) {
    const Clock::time_point until = Clock::now() + ms;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (past_grace()) return false;
        if (Clock::now() >= until) return true;
        // In slices, so that a stop's deadline is kept.
        const int slice = closing_ ? std::max(stop_wait_ms(), 1) : kStopSliceMs;
        wake_.wait_for(lock, std::min(until - Clock::now(), Clock::duration(milliseconds(slice))));
    }
}

bool DatabaseDestination::reconnect() {
    milliseconds backoff = kFirstBackoff;
    for (;;) {
        if (giving_up()) return false;
        std::string why;
        if (connect(why)) {
            connected_ = true;
            if (!last_told_.empty()) notice("connected again");
            last_told_.clear();
            return true;
        }
        tell(why + "; retrying");
        if (!pause(backoff)) return false;
        backoff = std::min(backoff * 2, kLastBackoff);
    }
}

void DatabaseDestination::deliver(Batch &batch) {
    if (failed_.load() || gave_up_) {
        dropped_.fetch_add(batch.count);
        return;
    }
    if (giving_up()) {
        gave_up_ = true;
        dropped_.fetch_add(batch.count);
        tell("the stop's time is up; queued rows are dropped");
        return;
    }
    milliseconds backoff = kFirstBackoff;
    for (;;) {
        if (!connected_ && !reconnect()) break;
        uint64_t bytes = 0;
        std::string why;
        switch (write(batch, bytes, why)) {
        case Outcome::Written:
            bytes_.fetch_add(bytes);
            if (!last_told_.empty()) notice("writing again");
            last_told_.clear();
            return;
        case Outcome::Rejected:
            dropped_.fetch_add(batch.count);
            tell(why + "; " + std::to_string(batch.count) + " rows dropped");
            return;
        case Outcome::Failed:
            failed_ = true;
            dropped_.fetch_add(batch.count);
            tell(why);
            return;
        case Outcome::Busy:
            tell(why + "; retrying");
            if (!pause(backoff)) break;
            backoff = std::min(backoff * 2, kLastBackoff);
            continue;
        case Outcome::Lost:
            tell(why + "; reconnecting");
            disconnect();
            connected_ = false;
            continue;
        }
        break;
    }
    // The run ends and the database is still away.
    gave_up_ = true;
    dropped_.fetch_add(batch.count);
    tell("the run ends with the database away; queued rows are dropped");
}

void DatabaseDestination::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (reopen_asked_) {
            reopen_asked_ = false;
            if (failed_.load()) {
                lock.unlock();
                disconnect();
                connected_ = false;
                std::string why;
                if (connect(why)) {
                    connected_ = true;
                    failed_ = false;
                    last_told_.clear();
                    notice("writing again");
                } else {
                    tell(why);
                }
                lock.lock();
            }
            continue;
        }
        std::unique_ptr<Batch> batch;
        if (!ready_.empty()) {
            batch = std::move(ready_.front());
            ready_.pop_front();
        } else if (open_->count > 0 &&
                   (closing_ || Clock::now() >= open_->first + milliseconds(config_.flush_ms))) {
            batch = std::move(open_);
            open_ = fresh_batch();
        } else if (open_->count > 0) {
            wake_.wait_until(lock, open_->first + milliseconds(config_.flush_ms));
            continue;
        } else if (closing_) {
            finished_ = true;
            room_.notify_all();
            return;
        } else {
            wake_.wait(lock);
            continue;
        }
        lock.unlock();
        deliver(*batch);
        lock.lock();
        queued_ -= batch->rows.size();
        overflowing_ = false;
        room_.notify_one();
        recycle(std::move(batch));
    }
}

} // namespace voreld
