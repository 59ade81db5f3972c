#include "run/signals.h"

#include "run/stop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace voreld {

volatile sig_atomic_t stop_requested = 0;
volatile sig_atomic_t reopen_requested = 0;
volatile sig_atomic_t stats_requested = 0;
volatile sig_atomic_t reload_requested = 0;

namespace {

int stop_event = -1;

// The stop's clock starts here: the destinations write out what they
// hold until its deadline, the rest is counted. The event ends any wait
// for input, also one that had not begun when the signal came.
void on_stop(int) {
    stop_requested = 1;
    begin_stop();
    if (stop_event >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(stop_event, &one, sizeof one);
    }
}
void on_usr1(int) {
    stats_requested = 1;
}
void on_hup(int) {
    reopen_requested = 1;
    reload_requested = 1;
}

} // namespace

int stop_fd() {
    return stop_event;
}

void install_signals(bool live) {
    if (stop_event < 0) stop_event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    // No SA_RESTART: a blocking receive or a stalled write must return so
    // the loop can end.
    sa.sa_handler = on_stop;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // Live, a reopen cuts the wait for packets short, so that it happens
    // at once. A replay reopens before its next line; cutting a read short
    // would make a piped capture look truncated.
    sa.sa_handler = on_hup;
    sa.sa_flags = live ? 0 : SA_RESTART;
    sigaction(SIGHUP, &sa, nullptr);
    // A statistics line on request, promptly in the same way.
    sa.sa_handler = on_usr1;
    sigaction(SIGUSR1, &sa, nullptr);
    // A closed pipe is reported as EPIPE by the write, not by a signal.
    sa.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &sa, nullptr);
}

bool take_stats_request() {
    if (!stats_requested) return false;
    stats_requested = 0;
    return true;
}

bool take_reload_request() {
    if (!reload_requested) return false;
    reload_requested = 0;
    return true;
}

} // namespace voreld
