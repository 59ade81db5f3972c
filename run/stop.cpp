#include "run/stop.h"

#include <time.h>

namespace voreld {

volatile sig_atomic_t destinations_stop = 0;
std::atomic<int64_t> stop_deadline_ns{0};

namespace {
std::atomic<int64_t> stop_timeout_ns{2'000'000'000};

int64_t now_ns() {
    return static_cast<int64_t>(monotonic_ns());
}
} // namespace

uint64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

void set_stop_timeout_ms(int ms) {
    stop_timeout_ns.store(static_cast<int64_t>(ms) * 1'000'000);
}

void begin_stop() {
    destinations_stop = 1;
    int64_t unset = 0;
    const int64_t at = now_ns() + stop_timeout_ns.load(std::memory_order_relaxed);
    stop_deadline_ns.compare_exchange_strong(unset, at != 0 ? at : 1);
}

bool stop_deadline_passed() {
    const int64_t at = stop_deadline_ns.load(std::memory_order_relaxed);
    return at != 0 && now_ns() >= at;
}

int stop_wait_ms() {
    const int64_t at = stop_deadline_ns.load(std::memory_order_relaxed);
    if (at == 0) return kStopSliceMs;
    const int64_t left = at - now_ns();
    return left <= 0 ? 0 : static_cast<int>((left + 999'999) / 1'000'000);
}

} // namespace voreld
