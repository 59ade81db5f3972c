// What a run tells while it runs: the statistics line every --stats
// seconds and whenever SIGUSR1 asks, and the metrics file at each tick and
// at exit. No timer thread: the packet loops call poll() between batches
// (a replay every so many packets), and a live wait lasts no longer than
// wait_ms().
#pragma once

#include "run/counters.h"

#include <cstdint>
#include <functional>
#include <string>

namespace voreld {

class Reports {
  public:
    // Without --stats, the metrics file is still written this often.
    static constexpr uint32_t kMetricsOnlySeconds = 10;
    static constexpr uint64_t kLongestWaitMs = 1000;

    using Read = std::function<Counts()>;
    using Say = void (*)(const std::string &line);

    // stats_seconds 0: no periodic statistics line; metrics_path empty: no
    // metrics file.
    // labels: what every series of the metrics file carries.
    Reports(uint32_t stats_seconds, std::string metrics_path, const char *version, Read read,
            Say say, std::string labels = {});

    // At the start of the run: writes the metrics file once, so that a path
    // that cannot be written is an error before any packet is read.
    bool start(uint64_t now_ns, std::string &error);
    // Whether poll() at now_ns has periodic work to do.
    bool due(uint64_t now_ns) const { return period_ns_ != 0 && now_ns >= next_ns_; }
    // Does what is due at now_ns; stats_asked writes a statistics line now.
    void poll(uint64_t now_ns, bool stats_asked);
    // Milliseconds a wait for packets may last before poll() has work, and
    // never more than kLongestWaitMs.
    int wait_ms(uint64_t now_ns) const;
    // A reload's: the next tick comes a period from now.
    void reconfigure(uint32_t stats_seconds, std::string metrics_path, std::string labels,
                     uint64_t now_ns);
    // Each statistics line goes to status too (the service manager's).
    void set_status(Say status) { status_ = status; }
    // At the end, with the counts the summary line shows; nothing when the
    // run never started.
    void finish(const Counts &final_counts);

  private:
    void stats(uint64_t now_ns, const Counts &now);
    void metrics(const Counts &now);

    uint64_t period_ns_ = 0; // 0: nothing periodic
    bool stats_periodic_;
    std::string metrics_path_;
    const char *version_;
    std::string labels_;
    Read read_;
    Say say_;
    Say status_ = nullptr;
    int64_t start_time_ = 0; // wall clock, for the metrics
    uint64_t next_ns_ = 0;
    uint64_t last_ns_ = 0;
    Counts last_;
    bool started_ = false;
    bool metrics_failing_ = false;
};

} // namespace voreld
