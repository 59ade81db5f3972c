// The run's counters in the Prometheus text format, for node_exporter's
// textfile collector.
#pragma once

#include "run/counters.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace voreld {

// Every family has HELP and TYPE; counters end in _total. Lost packets and
// overruns appear for live runs only, as in the summary line.
// instance: the labels every series carries (instance_labels()).
// tick_time_sec: when this text is written, so that a dead run shows.
std::string metrics_text(const Counts &counts, int64_t start_time_sec, int64_t tick_time_sec,
                         const char *version, const std::string &instance);

// The labels that tell one run's series from another's in a textfile
// directory: group="N" live, capture="NAME" (the file's base name) for a
// replay, then the --metrics-label ones, their values escaped.
std::string instance_labels(bool live, uint16_t group, const std::string &capture,
                            const std::vector<std::pair<std::string, std::string>> &more);

// A Prometheus label name: [a-zA-Z_][a-zA-Z0-9_]*, without the leading
// "__" that Prometheus keeps for itself, and none that voreld sets.
bool is_label_name(const std::string &name);
// Those it sets, for a message: "group, capture, ...".
std::string own_labels_text();

// A label value as the text format takes it.
std::string label_value(const std::string &text);

// Writes text into a temporary file beside path and renames it over path,
// so that a reader sees the old file or the new one, never half of one.
bool write_metrics_file(const std::string &path, const std::string &text, std::string &error);

} // namespace voreld
