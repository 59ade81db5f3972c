#include "run/counters.h"

#include <algorithm>

namespace voreld {

const SourceCount kSourceCounts[] = {
    {"skipped_not_ip", "skipped", "not_ip", &SourceStats::not_ip},
    {"skipped_short_link", "skipped", "short_link", &SourceStats::short_link},
    {"skipped_short_ipv4", "skipped", "short_ipv4", &SourceStats::short_ipv4},
    {"skipped_short_ipv6", "skipped", "short_ipv6", &SourceStats::short_ipv6},
    {"skipped_malformed", "skipped", "malformed", &SourceStats::malformed},
    {"skipped_no_interpreter", "skipped", "no_interpreter", &SourceStats::no_interpreter},
    {"prefix_cut", "cut", "prefix", &SourceStats::prefix_cut},
    {"mac_cut", "cut", "mac", &SourceStats::mac_cut},
    {"payload_cut", "cut", "payload", &SourceStats::payload_cut},
};
const size_t kSourceCountsSize = sizeof kSourceCounts / sizeof *kSourceCounts;

Counts read_counts(const SourceStats &source, uint64_t handled,
                   const std::vector<std::unique_ptr<Destination>> &destinations,
                   const LiveStats *live, bool filtering, const PrefixCounts *prefixes) {
    Counts c;
    c.source = source;
    c.filtering = filtering;
    c.handled = handled;
    uint64_t least_dropped = destinations.empty() ? 0 : UINT64_MAX;
    for (const std::unique_ptr<Destination> &d : destinations) {
        const uint64_t dropped = d->dropped() + d->late();
        c.destinations.push_back({d->name(), d->packets() + d->late(), dropped, d->unknown(),
                                  d->bytes_written(), d->failed(), d->records_sent(),
                                  d->messages()});
        least_dropped = std::min(least_dropped, dropped + d->unknown());
    }
    c.written = handled - std::min(least_dropped, handled);
    if (live != nullptr) {
        c.live = true;
        c.live_stats = *live;
    }
    if (prefixes != nullptr) {
        c.by_prefix = true;
        c.prefixes = prefixes->snapshot();
        c.prefix_other = prefixes->other();
    }
    return c;
}

void add_retired(Counts &counts, const std::vector<std::unique_ptr<Destination>> &retired) {
    for (const std::unique_ptr<Destination> &d : retired)
        counts.destinations.push_back({d->name(), d->packets() + d->late(),
                                       d->dropped() + d->late(), d->unknown(), d->bytes_written(),
                                       d->failed(), d->records_sent(), d->messages()});
}

} // namespace voreld
