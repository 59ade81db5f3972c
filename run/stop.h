// The stop of a run, and the one clock it goes by. A stop signal sets the
// flag and starts the deadline; the run, its source and every destination
// read them here. Nothing else of the run is known here, so that the
// outputs may include it.
#pragma once

#include <atomic>
#include <csignal>
#include <cstdint>

namespace voreld {

// CLOCK_MONOTONIC in nanoseconds: the one clock of timers, deadlines and
// periodic work.
uint64_t monotonic_ns();

// Set from the stop signal's handler: a destination that waits for a
// reader gives up, and counts what it could not write.
extern volatile sig_atomic_t destinations_stop;

// The stop's deadline: every write that waits for a reader, a socket or a
// database gives up once it has passed, and what was not written by then
// is counted as dropped. begin_stop() starts the clock (once; safe in a
// signal handler); until then waits are cut into slices of kStopSliceMs,
// so that a writer sees the stop in time.
void set_stop_timeout_ms(int ms);
void begin_stop();
// 0 until a stop began, then the monotonic_ns() time it ends.
extern std::atomic<int64_t> stop_deadline_ns;
bool stop_deadline_passed();
// How long a wait may last: at most kStopSliceMs before a stop, what is
// left of the stop's time (0 once it has passed) after.
constexpr int kStopSliceMs = 100;
int stop_wait_ms();

} // namespace voreld
