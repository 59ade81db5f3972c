// What a live loop (packets from the kernel, or connection events) does
// between two batches of what it receives.
#pragma once

#include "run/notify.h"
#include "run/reload.h"
#include "run/reports.h"
#include "run/run_outputs.h"

namespace voreld {

// The reports and the watchdog, done before the wait so that a request made
// during the last batch is answered now; how long the next wait may last.
int tick_before_wait(Reports &reports, Watchdog &watchdog);

// A reload asked for (SIGHUP) applied while the source stays bound, the
// kernel queueing meanwhile; reloader null: the run has none.
void reload_if_asked(Reloader *reloader, Destinations &destinations, Reports &reports);

} // namespace voreld
