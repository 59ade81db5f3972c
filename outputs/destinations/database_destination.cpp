#include "outputs/destinations/database_destination.h"

#include <algorithm>
#include <system_error>

namespace voreld {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kFirstBackoff{250};
constexpr milliseconds kLastBackoff{10000};
// How long the end of a run waits for a database that is away before the
// rows still queued are given up (a stop signal gives them up at once).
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
    if (spare_.empty()) return std::make_unique<Batch>();
    std::unique_ptr<Batch> b = std::move(spare_.back());
    spare_.pop_back();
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
    try {
        writer_ = std::thread(&DatabaseDestination::run, this);
    } catch (const std::system_error &e) {
        failed_ = true;
        error_ = "cannot start its writer thread: " + std::string(e.what());
        notice(error_);
        return false;
    }
    return true;
}

void DatabaseDestination::packet(const PacketView &p) {
    ++packets_;
    if (!started_ && open_ != nullptr) start_writer();
    if (failed_.load(std::memory_order_relaxed)) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const size_t n = packer_.measure(p);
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
    Batch &b = *open_;
    if (b.count == 0) b.first = Clock::now();
    packer_.pack(p, b.rows.room(n));
    b.rows.grow(n);
    queued_ += n;
    // A batch closes at its rows, or at a quarter of the queue: a queue
    // smaller than one batch would otherwise drop rows while the batch
    // waits for its time.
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
            std::lock_guard<std::mutex> lock(mutex_);
            closing_ = true;
            closing_at_ = Clock::now();
        }
        wake_.notify_all();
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
    return closing_ && (destinations_stop || Clock::now() - closing_at_ > kCloseGrace);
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
        if (wake_.wait_until(lock, until) == std::cv_status::timeout) return true;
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
            return;
        } else {
            wake_.wait(lock);
            continue;
        }
        batch->id = next_id_++;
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
