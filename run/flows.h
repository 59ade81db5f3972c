// voreld --conntrack: the kernel's connection events, through the
// registry's cycle, out to the same destinations as packets.
#pragma once

#include "run/options.h"
#include "run/reload.h"
#include "run/run_outputs.h"

#include <functional>
#include <string>
#include <vector>

namespace voreld {

// What --check does once the destinations are read: its exit status.
using CheckRun = std::function<int(const std::vector<DestinationSpec> &specs)>;

// The whole run, from the subscription to the summary line; the exit
// status (0, 1 on a runtime error, 2 on a wrong command line). With
// check, the run ends there.
// With read (a configuration file), SIGHUP reloads the run's settings.
int run_flows(const Options &opts, const char *version, SayLine say, const CheckRun &check,
              const Reloader::Read &read);

} // namespace voreld
