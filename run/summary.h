// The one line every run ends with, and the statistics line it writes
// while it runs.
#pragma once

#include "run/counters.h"

#include <cstdint>
#include <string>

namespace voreld {

// "summary written=N skipped=N ..." as logfmt pairs, so that scripts can
// read it: skip reasons and cuts appear when not 0; live runs always add
// lost=, overruns= and dropped_after_last=. written is what the
// best-served destination kept, and each destination that lost some says
// how many (output_dropped:NAME=N).
std::string summary_line(const Counts &counts);

// "stats " and the same pairs as the summary for the counts so far, then
// the packets read per second since the last line (pps=) and the packets
// lost since then (lost_since=). seconds is the time since then.
std::string stats_line(const Counts &now, const Counts &before, double seconds);

} // namespace voreld
