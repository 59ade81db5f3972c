// What the signals ask of a run: to stop (SIGINT, SIGTERM), to reopen the
// destinations (SIGHUP), a statistics line (SIGUSR1). The handlers only
// set flags; the run's loop takes them.
#pragma once

#include <signal.h>

namespace voreld {

extern volatile sig_atomic_t stop_requested;
extern volatile sig_atomic_t reopen_requested;
extern volatile sig_atomic_t stats_requested;
// SIGHUP too: the configuration file read again (a live run with one).
extern volatile sig_atomic_t reload_requested;

// live: a reopen or a statistics request cuts a wait short (no
// SA_RESTART), so that it is answered at once. A stop always does.
void install_signals(bool live);

// An eventfd that turns readable at the first stop and stays so, for a
// wait to poll beside what it waits for; -1 before install_signals (or
// when it could not be made).
int stop_fd();

// Whether a statistics line was asked for since the last call.
bool take_stats_request();
// Whether a reload was asked for since the last call.
bool take_reload_request();

} // namespace voreld
