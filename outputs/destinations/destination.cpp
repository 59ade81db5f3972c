/*
 * Holds the process-wide stop clock and the way faults are told. begin_stop() raises the flag and
 * fixes one deadline, which stop_deadline_passed() and stop_wait_ms() read to bound waits. Notices
 * go through a single replaceable hook, and each destination remembers the fault it last told
 * until passed() clears it.
 */
#include "outputs/destinations/destination.h"

#include <time.h>
#include <unistd.h>

namespace voreld {

volatile sig_atomic_t destinations_stop = 0;
std::atomic<int64_t> stop_deadline_ns{0};

namespace {
std::atomic<int64_t> stop_timeout_ns{2'000'000'000};
} // namespace

int64_t monotonic_now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void set_stop_timeout_ms(int ms) {
    stop_timeout_ns.store(static_cast<int64_t>(ms) * 1'000'000);
}

void begin_stop() {
    destinations_stop = 1;
    int64_t unset = 0;
    const int64_t at = monotonic_now_ns() + stop_timeout_ns.load(std::memory_order_relaxed);
    // Only the first call finds 0 here, so a repeated stop cannot push the deadline back. A
    // computed time of 0 is stored as 1, since 0 means that no stop has begun.
    stop_deadline_ns.compare_exchange_strong(unset, at != 0 ? at : 1);
}

bool stop_deadline_passed() {
    const int64_t at = stop_deadline_ns.load(std::memory_order_relaxed);
    return at != 0 && monotonic_now_ns() >= at;
}

int stop_wait_ms() {
    const int64_t at = stop_deadline_ns.load(std::memory_order_relaxed);
    if (at == 0) return kStopSliceMs;
    const int64_t left = at - monotonic_now_ns();
    // Rounded up: with 1 ns left the wait is 1 ms, not a 0 that would mean the time is up.
    return left <= 0 ? 0 : static_cast<int>((left + 999'999) / 1'000'000);
}

namespace {

void to_stderr(const std::string &line) {
    const std::string text = "voreld: " + line + "\n";
    ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
    (void)ignored;
}

Destination::Notice notice_hook = to_stderr;

} // namespace

void Destination::set_notice(Notice notice) {
    notice_hook = notice != nullptr ? notice : to_stderr;
}

void Destination::notice(const std::string &line) const {
    notice_hook(name_ + ": " + line);
}

void Destination::fault(std::string_view why) {
    error_.assign(why);
    // A repeat still refreshes error_, but is not told again.
    if (why == told_) return;
    told_.assign(why);
    notice(told_);
}

void Destination::overflow_told(bool taken) const {
    notice(taken ? "its queue takes packets again"
                 : "its queue is full (the destination falls behind): dropping packets until it "
                   "catches up");
}

void Destination::passed(const char *what) {
    told_.clear();
    notice(what);
}

} // namespace voreld
