// What a packet run and a flow run do alike with their destinations: make
// them, open them confined, flush and reopen them as asked, close them,
// and end with the summary line.
#pragma once

#include "run/columns.h"
#include "run/destinations.h"
#include "run/options.h"
#include "run/reports.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace voreld {

constexpr int kExitRuntime = 1;
constexpr int kExitUsage = 2;

using Destinations = std::vector<std::unique_ptr<Destination>>;
using SayLine = void (*)(const std::string &line);

// Output i of specs, made but not opened: the run's settings (run_settings,
// as output_settings() gives them) with the output's own overrides, keys
// and lines. Null with error set when it cannot be made.
std::unique_ptr<Destination> make_output(const std::vector<DestinationSpec> &specs, size_t i,
                                         const Options &opts, const OutputSettings &run_settings,
                                         SharedLines &shared, const OwnOutputs &own,
                                         std::string &error);

// One destination for each spec, none opened yet; false with error set
// (a wrong command line) at the first that cannot be made. live: a run
// from the kernel, packets or connection events.
bool make_destinations(const std::vector<DestinationSpec> &specs, const Options &opts,
                       const std::vector<KeyColumn> &columns, bool live, SharedLines &shared,
                       const OwnOutputs &own, Destinations &destinations, std::string &error);

void flush_all(Destinations &destinations);
// SIGHUP: every destination reopens, once a request.
void reopen_if_asked(Destinations &destinations);
// Nothing can be written any more.
bool all_failed(const Destinations &destinations);

// The run once its source is open (source_open; else error says why not):
// confined as the user, the destinations and the metrics file opened,
// their writer threads started, then body, the destinations closed, the summary line said and the last
// metrics written with the counts of counts. The exit status: body's, or
// kExitRuntime when the run could not start or nothing could be written
// in the end (a destination that failed beside others that went on is
// counted in the summary).
int run_confined(const Options &opts, bool source_open, const std::vector<DestinationSpec> &specs,
                 Destinations &destinations, Reports &reports, const Reports::Read &counts,
                 SayLine say, std::string &error, const std::function<int(std::string &)> &body);

} // namespace voreld
