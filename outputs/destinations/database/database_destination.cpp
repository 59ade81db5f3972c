#include "outputs/destinations/database/database_destination.h"

#include <algorithm>
#include <cstring>
#include <thread>

namespace voreld {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kFirstBackoff{250};
constexpr milliseconds kLastBackoff{10000};
// How long the end of a replay waits for a database that is away before
// the rows still queued are given up; a stop gives them up at its deadline.
constexpr int64_t kCloseGraceNs = 60'000'000'000;

} // namespace

DatabaseConfig database_config(const OutputSettings &s, uint32_t default_batch) {
    DatabaseConfig c;
    c.table = s.table;
    c.host = s.host;
    c.batch_rows = s.db_batch != 0 ? s.db_batch : default_batch;
    c.flush_ms = s.db_flush_ms;
    c.queue_bytes = s.db_queue;
    // A firewall may come up before its database, and the kernel does not
    // wait; a replay has nobody to wait for but can itself wait.
    c.connect_at_open = !s.live;
    return c;
}

DatabaseDestination::DatabaseDestination(std::string name, const std::vector<KeyColumn> &keys,
                                         DatabaseConfig config)
    : Destination(std::move(name)), schema_(make_row_schema(keys)), config_(std::move(config)),
      packer_(schema_) {
    open_.id = next_id_++;
}

bool DatabaseDestination::open() {
    // A live run connects on its writer thread: the packets do not wait.
    if (!config_.connect_at_open) return true;
    std::string why;
    if (!connect(why)) {
        error_ = name() + ": " + why;
        return false;
    }
    connected_ = true;
    return true;
}

void DatabaseDestination::start() {
    if (connected_) return;
    std::string why;
    if (connect(why)) {
        connected_ = true;
        return;
    }
    // Told as it stands; the retries' faults say "retrying" and are told anew.
    fault(why);
    notice("receiving on, rows wait while voreld retries");
}

bool DatabaseDestination::giving_up() const {
    if (stop_deadline_ns.load(std::memory_order_relaxed) != 0) return stop_deadline_passed();
    const int64_t closing = closing_at_.load(std::memory_order_relaxed);
    return closing != 0 && static_cast<int64_t>(monotonic_ns()) - closing > kCloseGraceNs;
}

bool DatabaseDestination::pause(milliseconds ms) const {
    const Clock::time_point until = Clock::now() + ms;
    for (;;) {
        if (giving_up()) return false;
        const Clock::time_point now = Clock::now();
        if (now >= until) return true;
        // In slices, so that a stop's deadline is kept.
        const milliseconds slice(std::max(std::min(stop_wait_ms(), kStopSliceMs), 1));
        std::this_thread::sleep_for(std::min<Clock::duration>(until - now, slice));
    }
}

size_t DatabaseDestination::make_record(const PacketView &p, char *room) {
    // record_room() measured this packet just before.
    pack_row(p, reinterpret_cast<uint8_t *>(room));
    return measured_;
}

void DatabaseDestination::packet(const PacketView &p) {
    ++packets_;
    const size_t n = measure_row(p);
    scratch_.clear();
    pack_row(p, scratch_.room(n));
    add_row(reinterpret_cast<const char *>(scratch_.data()), n);
}

size_t DatabaseDestination::write(const RecordRun &run) {
    for (size_t i = run.first; i < run.last; ++i) {
        const std::string_view row = run.record(i);
        add_row(row.data(), row.size());
    }
    return run.count(); // what is not written is counted in dropped()
}

void DatabaseDestination::add_row(const char *row, size_t n) {
    if (failed_.load(std::memory_order_relaxed)) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const auto *bytes = reinterpret_cast<const uint8_t *>(row);
    if (open_.count > 0 && ends_batch(bytes, open_)) deliver_open();
    if (open_.count == 0) open_.first = Clock::now();
    uint8_t *at = open_.rows.room(n);
    std::memcpy(at, row, n);
    open_.rows.grow(n);
    placed_row(open_, at);
    // A batch closes at its rows, or at a quarter of the queue, which
    // bounds what it holds besides.
    if (++open_.count >= config_.batch_rows || open_.rows.size() >= config_.queue_bytes / 4)
        deliver_open();
}

bool DatabaseDestination::due() const {
    return open_.count > 0 && Clock::now() >= open_.first + milliseconds(config_.flush_ms);
}

void DatabaseDestination::flush() {
    if (due()) deliver_open();
}

int DatabaseDestination::idle() {
    if (due()) deliver_open();
    if (open_.count == 0) return -1;
    const auto left = open_.first + milliseconds(config_.flush_ms) - Clock::now();
    return static_cast<int>(std::chrono::duration_cast<milliseconds>(left).count()) + 1;
}

void DatabaseDestination::deliver_open() {
    deliver(open_);
    open_.rows.clear();
    open_.count = 0;
    open_.id = next_id_++; // batches go out in the order they are opened
}

void DatabaseDestination::reopen() {
    if (!failed_.load()) return;
    disconnect();
    connected_ = false;
    std::string why;
    if (connect(why)) {
        connected_ = true;
        failed_ = false;
        recovered("writing again");
    } else {
        fault(why);
    }
}

void DatabaseDestination::ending() {
    int64_t unset = 0;
    closing_at_.compare_exchange_strong(unset, static_cast<int64_t>(monotonic_ns()));
}

void DatabaseDestination::close() {
    ending();
    if (open_.count > 0) deliver_open();
    disconnect();
    connected_ = false;
}

bool DatabaseDestination::reconnect() {
    milliseconds backoff = kFirstBackoff;
    for (;;) {
        if (giving_up()) return false;
        std::string why;
        if (connect(why)) {
            connected_ = true;
            recovered("connected again");
            return true;
        }
        fault(why + "; retrying");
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
        give_up(batch, "the stop's time is up; queued rows are dropped");
        return;
    }
    milliseconds backoff = kFirstBackoff;
    for (;;) {
        if (!connected_ && !reconnect()) break;
        uint64_t bytes = 0;
        std::string why;
        switch (write_batch(batch, bytes, why)) {
        case Outcome::Written:
            bytes_.fetch_add(bytes);
            recovered("writing again");
            return;
        case Outcome::Rejected:
            dropped_.fetch_add(batch.count);
            fault(why + "; " + std::to_string(batch.count) + " rows dropped");
            return;
        case Outcome::Failed:
            failed_ = true;
            dropped_.fetch_add(batch.count);
            fault(why);
            return;
        case Outcome::Busy:
            fault(why + "; retrying");
            if (!pause(backoff)) break;
            backoff = std::min(backoff * 2, kLastBackoff);
            continue;
        case Outcome::Lost:
            fault(why + "; reconnecting");
            disconnect();
            connected_ = false;
            continue;
        }
        break;
    }
    // The run ends and the database is still away.
    give_up(batch, "the run ends with the database away; queued rows are dropped");
}

// A batch whose answer never came may be in: it is looked up once more
// before it is counted, and counted apart when that cannot be told.
void DatabaseDestination::give_up(const Batch &batch, const char *why) {
    gave_up_ = true;
    const int in = unsure() ? settle(batch) : 0;
    if (in > 0) {
        bytes_.fetch_add(batch.rows.size());
    } else if (in < 0) {
        unknown_.fetch_add(batch.count);
        fault("the stop's time is up with batch " + std::to_string(batch.id) +
              " sent and unanswered; its " + std::to_string(batch.count) +
              " rows are counted as unknown");
        return;
    } else {
        dropped_.fetch_add(batch.count);
    }
    fault(why);
}

} // namespace voreld
