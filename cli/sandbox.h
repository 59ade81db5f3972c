// The system-call filter a run lives in once its source and outputs are
// open (seccomp, through libseccomp).
#pragma once

#include <string>

namespace voreld {

// What the configured outputs need beyond reading, writing and waiting.
// A file or standard output needs nothing; a destination that talks over a
// socket says which kind, and only those sockets can then be made.
struct SandboxPolicy {
    bool unix_datagram = false; // e.g. a local syslog socket
    bool unix_stream = false;   // e.g. a database on a local socket
    bool inet_stream = false;   // e.g. a database over TCP (IPv4 and IPv6)
    bool inet4_stream = false;  // TCP over IPv4 only (a server whose host has IPv4 addresses)
    bool inet6_stream = false;  // TCP over IPv6 only
    bool inet_datagram = false; // e.g. the DNS lookup of a database host on a reconnect
    bool threads = false;       // a destination writes from a thread of its own
    bool rename = false;        // a file replaced by renaming a new one over it (--metrics)
};

// Allows what the packet loop, libpcap, glibc and the outputs that policy
// names need, and refuses everything else with EPERM: no exec, no new
// process, no new socket but those allowed, no ptrace, no mount. False with
// error set when the filter cannot be installed.
bool install_sandbox(const SandboxPolicy &policy, std::string &error);

} // namespace voreld
