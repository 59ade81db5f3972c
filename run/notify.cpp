#include "run/notify.h"

#include "run/stop.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>

namespace voreld {

void notify(const std::string &state) {
    (void)sd_notify(0, state.c_str());
}

void notify_reloading() {
    notify("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(monotonic_ns() / 1000));
}

void add_notify_needs(SandboxPolicy &policy) {
    const char *socket = std::getenv("NOTIFY_SOCKET");
    if (socket == nullptr || *socket == '\0') return;
    policy.sockets |= kUnixDatagram;
    if (*socket == '@') policy.abstract_unix = true;
}

Watchdog::Watchdog() {
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) interval_ns_ = usec * 1000 / 2;
}

void Watchdog::tick(uint64_t now_ns) {
    if (interval_ns_ == 0 || now_ns < next_ns_) return;
    notify("WATCHDOG=1");
    next_ns_ = now_ns + interval_ns_;
}

int Watchdog::wait_ms(uint64_t now_ns) const {
    if (interval_ns_ == 0) return -1;
    if (now_ns >= next_ns_) return 0;
    return static_cast<int>((next_ns_ - now_ns + 999'999) / 1'000'000);
}

} // namespace voreld
