#include "run/live_loop.h"

#include "run/signals.h"
#include "run/stop.h"

#include <algorithm>

namespace voreld {

int tick_before_wait(Reports &reports, Watchdog &watchdog) {
    const uint64_t now = monotonic_ns();
    reports.poll(now, take_stats_request());
    watchdog.tick(now);
    const int dog = watchdog.wait_ms(now);
    return dog >= 0 ? std::min(dog, reports.wait_ms(now)) : reports.wait_ms(now);
}

void reload_if_asked(Reloader *reloader, Destinations &destinations, Reports &reports) {
    if (reloader == nullptr || !take_reload_request()) return;
    notify_reloading();
    reloader->reload(destinations, reports);
    notify("READY=1");
}

} // namespace voreld
