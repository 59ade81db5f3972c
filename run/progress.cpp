#include "run/progress.h"

#include <unistd.h>

#include <cstdio>

namespace voreld {

namespace {

// "\r" back to the line's start, "\033[K" erases what a longer line left.
constexpr char kBack[] = "\r\033[K";

void put(const std::string &s) {
    ssize_t ignored = write(STDERR_FILENO, s.data(), s.size());
    (void)ignored;
}

} // namespace

bool Progress::wanted(bool quiet, uint64_t total, bool lines_to_terminal) {
    return !quiet && total > 0 && !lines_to_terminal && isatty(STDERR_FILENO) == 1;
}

std::string Progress::text(uint64_t bytes, uint64_t total, uint64_t packets, uint64_t elapsed_ns) {
    if (bytes > total) bytes = total;
    const double mib = 1024.0 * 1024.0;
    const double secs = static_cast<double>(elapsed_ns) / 1e9;
    const double pps = secs > 0 ? static_cast<double>(packets) / secs : 0;
    char left[32] = "?";
    if (bytes > 0 && secs > 0) {
        const auto s =
            static_cast<uint64_t>(static_cast<double>(total - bytes) / bytes * secs + 0.5);
        if (s >= 3600)
            std::snprintf(left, sizeof left, "%llu:%02llu:%02llu",
                          static_cast<unsigned long long>(s / 3600),
                          static_cast<unsigned long long>(s / 60 % 60),
                          static_cast<unsigned long long>(s % 60));
        else
            std::snprintf(left, sizeof left, "%llu:%02llu", static_cast<unsigned long long>(s / 60),
                          static_cast<unsigned long long>(s % 60));
    }
    char rate[32];
    if (pps >= 1e6)
        std::snprintf(rate, sizeof rate, "%.2f M", pps / 1e6);
    else if (pps >= 1e3)
        std::snprintf(rate, sizeof rate, "%.1f k", pps / 1e3);
    else
        std::snprintf(rate, sizeof rate, "%.0f", pps);
    char line[160];
    std::snprintf(line, sizeof line, "%.1f of %.1f MiB (%llu%%), %s packets/s, %s left",
                  static_cast<double>(bytes) / mib, static_cast<double>(total) / mib,
                  static_cast<unsigned long long>(total > 0 ? bytes * 100 / total : 0), rate, left);
    return line;
}

void Progress::update(uint64_t now_ns, uint64_t bytes, uint64_t packets) {
    if (!enabled_ || (shown_ && now_ns - drawn_ns_ < kRedrawNs)) return;
    // The first line waits a tenth of a second too, so a short replay
    // never flashes one.
    if (!shown_ && now_ns - start_ns_ < kRedrawNs) return;
    drawn_ns_ = now_ns;
    shown_ = true;
    put(kBack + std::string("voreld: ") + text(bytes, total_, packets, now_ns - start_ns_));
}

void Progress::clear() {
    if (!shown_) return;
    shown_ = false;
    put(kBack);
}

} // namespace voreld
