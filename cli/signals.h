// What the signals ask of a run: to stop (SIGINT, SIGTERM), to reopen the
// destinations (SIGHUP), a statistics line (SIGUSR1). The handlers only
// set flags; the run's loop takes them.
#pragma once

#include <signal.h>

namespace voreld {

extern volatile sig_atomic_t stop_requested;
extern volatile sig_atomic_t reopen_requested;
extern volatile sig_atomic_t stats_requested;

// live: a reopen or a statistics request cuts a wait short (no
// SA_RESTART), so that it is answered at once. A stop always does.
void install_signals(bool live);

// Whether a statistics line was asked for since the last call.
bool take_stats_request();

} // namespace voreld
