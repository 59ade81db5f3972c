// voreld --conntrack: the kernel's connection events, through the
// registry's cycle, out to the same destinations as packets.
#pragma once

#include "cli/options.h"
#include "cli/run_outputs.h"

#include <string>

namespace voreld {

// The whole run, from the subscription to the summary line; the exit
// status (0, 1 on a runtime error, 2 on a wrong command line).
int run_flows(const Options &opts, const char *version, SayLine say);

} // namespace voreld
