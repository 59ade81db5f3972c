// What the service manager is told (systemd's notify protocol, through
// libsystemd): ready, reloading, stopping, the counts, and that the
// packet thread is alive. Without NOTIFY_SOCKET each call does nothing.
#pragma once

#include "confine/sandbox.h"

#include <cstdint>
#include <string>

namespace voreld {

// Sends state ("READY=1", ...); its failure changes nothing in the run.
void notify(const std::string &state);
// A reload begins: RELOADING=1 with the monotonic clock's microseconds.
void notify_reloading();

// What sd_notify needs once the run is confined: a datagram socket of its
// own each call, to a path or (with '@') an abstract name.
void add_notify_needs(SandboxPolicy &policy);

// WATCHDOG=1 at half of WATCHDOG_USEC, when the manager asks for it;
// tick() from the thread that reads packets.
class Watchdog {
  public:
    Watchdog();
    // Sends WATCHDOG=1 when it is due.
    void tick(uint64_t now_ns);
    // Milliseconds until the next is due (-1: never), for a wait's bound.
    int wait_ms(uint64_t now_ns) const;

  private:
    uint64_t interval_ns_ = 0; // 0: no watchdog
    uint64_t next_ns_ = 0;
};

} // namespace voreld
