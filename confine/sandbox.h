// The confinement a run lives in once its source and outputs are open: a
// system-call filter (seccomp, through libseccomp) and, where the kernel
// has it, a file-system ruleset (Landlock).
#pragma once

#include <string>
#include <vector>

namespace voreld {

// The sockets a destination may make once the run is confined, one bit
// each; kSocketRules in sandbox.cpp says which socket() calls a bit lets
// through.
enum SocketNeed : unsigned {
    kUnixDatagram = 1u << 0,                   // a local syslog socket
    kUnixStream = 1u << 1,                     // a database on a local socket
    kInet4Stream = 1u << 2,                    // TCP over IPv4
    kInet6Stream = 1u << 3,                    // TCP over IPv6
    kInetStream = kInet4Stream | kInet6Stream, // a database over TCP, either family
};

// What the configured outputs need beyond reading, writing and waiting on
// what is open. A file or standard output needs no socket; a destination
// that talks over one says which kind, and only those can then be made.
struct SandboxPolicy {
    unsigned sockets = 0;     // SocketNeed bits
    bool name_lookup = false; // a host name looked up again on a reconnect
    bool threads = false;     // a destination writes from a thread of its own
    bool rename = false;      // a file replaced by renaming a new one over it (--metrics)

    // The file system, where Landlock confines it: folders in which files
    // are made, written, truncated and removed (a log reopened after its
    // rotation, SQLite's -wal and -shm), and files written where they are
    // (a device or FIFO), files only read. Everything else can be neither
    // read nor written, unless reads_anywhere.
    std::vector<std::string> write_folders;
    std::vector<std::string> write_files;
    std::vector<std::string> read_files;
    bool reads_anywhere = false; // a client library reads files its environment names
    bool abstract_unix = false;  // a datagram to an abstract socket (the service manager's)
};

// Allows what the packet loop, libpcap, glibc and the outputs that policy
// names need, and refuses everything else with EPERM: no exec, no new
// process, no new socket but those allowed, no ptrace, no mount. Applies
// to every thread of the process. False with error set when the filter
// cannot be installed.
bool install_sandbox(const SandboxPolicy &policy, std::string &error);

// The Landlock ABI the kernel offers: 0 when it has none (too old, or
// not enabled at boot).
int landlock_abi();

// Confines the file system to what policy names (the folders and files,
// the resolver's files when it needs name lookups), with what the
// kernel's Landlock ABI offers; where it offers nothing, notice says so
// and nothing is confined. Applies to this thread and the threads it
// starts later. False with error set when the ruleset cannot be made or
// one of its paths cannot be opened.
bool restrict_files(const SandboxPolicy &policy, std::string &notice, std::string &error);

} // namespace voreld
