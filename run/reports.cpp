#include "run/reports.h"

#include "run/metrics.h"
#include "run/summary.h"

#include <algorithm>
#include <ctime>

namespace voreld {

Reports::Reports(uint32_t stats_seconds, std::string metrics_path, const char *version, Read read,
                 Say say, std::string labels)
    : stats_periodic_(stats_seconds != 0), metrics_path_(std::move(metrics_path)),
      version_(version), labels_(std::move(labels)), read_(std::move(read)), say_(say) {
    const uint32_t seconds =
        stats_seconds != 0 ? stats_seconds : (metrics_path_.empty() ? 0 : kMetricsOnlySeconds);
    period_ns_ = uint64_t{seconds} * 1'000'000'000u;
}

void Reports::reconfigure(uint32_t stats_seconds, std::string metrics_path, std::string labels,
                          uint64_t now_ns) {
    stats_periodic_ = stats_seconds != 0;
    metrics_path_ = std::move(metrics_path);
    labels_ = std::move(labels);
    const uint32_t seconds =
        stats_seconds != 0 ? stats_seconds : (metrics_path_.empty() ? 0 : kMetricsOnlySeconds);
    period_ns_ = uint64_t{seconds} * 1'000'000'000u;
    next_ns_ = now_ns + period_ns_;
}

bool Reports::start(uint64_t now_ns, std::string &error) {
    start_time_ = static_cast<int64_t>(std::time(nullptr));
    last_ns_ = now_ns;
    next_ns_ = now_ns + period_ns_;
    last_ = read_();
    started_ =
        metrics_path_.empty() ||
        write_metrics_file(metrics_path_,
                           metrics_text(last_, start_time_, start_time_, version_, labels_), error);
    return started_;
}

void Reports::poll(uint64_t now_ns, bool stats_asked) {
    const bool periodic = due(now_ns);
    if (!periodic && !stats_asked) return;
    const Counts now = read_();
    if (stats_asked || stats_periodic_) stats(now_ns, now);
    if (periodic) {
        metrics(now);
        // From now, not from the missed deadline: a stalled loop gets one
        // tick late, not a burst of them.
        next_ns_ = now_ns + period_ns_;
    }
}

int Reports::wait_ms(uint64_t now_ns) const {
    // A SIGUSR1 that lands between the caller's look at its flag and the
    // start of the wait does not cut the wait short; it waits a second at
    // the most.
    constexpr uint64_t longest = kLongestWaitMs * 1'000'000u;
    if (period_ns_ != 0 && now_ns >= next_ns_) return 0;
    const uint64_t left = period_ns_ != 0 ? next_ns_ - now_ns : longest;
    return static_cast<int>((std::min(left, longest) + 999'999) / 1'000'000);
}

void Reports::finish(const Counts &final_counts) {
    if (started_) metrics(final_counts);
}

void Reports::stats(uint64_t now_ns, const Counts &now) {
    const std::string line = stats_line(now, last_, static_cast<double>(now_ns - last_ns_) / 1e9);
    say_(line);
    if (status_ != nullptr) status_(line);
    last_ = now;
    last_ns_ = now_ns;
}

void Reports::metrics(const Counts &now) {
    if (metrics_path_.empty()) return;
    std::string error;
    const int64_t tick = static_cast<int64_t>(std::time(nullptr));
    const bool ok = write_metrics_file(
        metrics_path_, metrics_text(now, start_time_, tick, version_, labels_), error);
    // Told once when it starts failing, and once when it works again.
    if (!ok && !metrics_failing_) say_(error);
    if (ok && metrics_failing_) say_("--metrics: " + metrics_path_ + " written again");
    metrics_failing_ = !ok;
}

} // namespace voreld
