// The one clock that the command's periodic work goes by.
#pragma once

#include <cstdint>
#include <ctime>

namespace voreld {

inline uint64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

} // namespace voreld
