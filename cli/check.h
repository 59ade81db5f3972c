// --check: everything about a run's settings that can be known without
// opening, creating or binding anything.
#pragma once

#include "cli/options.h"
#include "run/destinations.h"

#include <string>
#include <vector>

namespace voreld {

// What is wrong with the destinations' places, the capture, the user and
// the metrics file, one line each; empty when nothing is. With
// Check::Connect, each database is connected to (and let go).
std::vector<std::string> check_places(const Options &opts,
                                      const std::vector<DestinationSpec> &specs);

// Says each fault and exits 2, or prints the effective settings as a
// configuration file and exits 0.
int check_result(const Options &opts, const std::vector<std::string> &faults,
                 void (*say)(const std::string &line));

} // namespace voreld
