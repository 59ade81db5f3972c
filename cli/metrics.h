// The run's counters in the Prometheus text format, for node_exporter's
// textfile collector.
#pragma once

#include "cli/counters.h"

#include <cstdint>
#include <string>

namespace voreld {

// Every family has HELP and TYPE; counters end in _total. Lost packets and
// overruns appear for live runs only, as in the summary line.
std::string metrics_text(const Counts &counts, int64_t start_time_sec, const char *version);

// Writes text into a temporary file beside path and renames it over path,
// so that a reader sees the old file or the new one, never half of one.
bool write_metrics_file(const std::string &path, const std::string &text, std::string &error);

} // namespace voreld
