#include "confine/sandbox.h"

#include "confine/sanitizer.h"

#include <seccomp.h>
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif

#include <asm/ioctls.h>
#include <linux/sockios.h>
#include <sched.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace voreld {
namespace {

// Every run: reading and writing what is open, memory, signals, waiting,
// time, the netlink socket's receive and options, and what glibc does on its
// own. Names that an architecture lacks are skipped.
constexpr const char *kAlways[] = {
    "read",
    "readv",
    "pread64",
    "preadv",
    "write",
    "writev",
    "pwrite64",
    "pwritev",
    "close",
    "lseek",
    "fstat",
    "newfstatat",
    "statx",
    "stat",
    "lstat",
    "fstatfs",
    "mmap",
    "munmap",
    "mremap",
    "mprotect",
    "madvise",
    "brk",
    "rt_sigaction",
    "rt_sigprocmask",
    "rt_sigreturn",
    "sigaltstack",
    "restart_syscall",
    "poll",
    "ppoll",
    "select",
    "pselect6",
    "epoll_create1",
    "epoll_ctl",
    "epoll_wait",
    "epoll_pwait",
    "recvfrom",
    "recvmsg",
    "recvmmsg",
    "sendto",
    "sendmsg",
    "getsockopt",
    "setsockopt",
    "getsockname",
    "getpeername",
    "shutdown",
    "fcntl",
    "dup",
    "dup3",
    "futex",
    "set_robust_list",
    "get_robust_list",
    "rseq",
    "set_tid_address",
    "exit",
    "exit_group",
    "gettid",
    "getpid",
    "tgkill",
    "clock_gettime",
    "clock_getres",
    "clock_nanosleep",
    "nanosleep",
    "gettimeofday",
    "time",
    "getrandom",
    "sched_yield",
    "sched_getaffinity",
    "prlimit64",
    "getrlimit",
    "getrusage",
    "uname",
    "getuid",
    "geteuid",
    "getgid",
    "getegid",
    // Files: a log reopened after rotation, and what a database file takes
    // (its journal and lock files, syncing, locks, mapping).
    "openat",
    "open",
    "unlink",
    "unlinkat",
    "ftruncate",
    "fsync",
    "fdatasync",
    "flock",
    "access",
    "faccessat",
    "faccessat2",
    "readlink",
    "readlinkat",
    "getcwd",
    "fchmod",
    "fchown",
};

// Replacing a file whole: the metrics file.
constexpr const char *kRename[] = {"rename", "renameat", "renameat2"};

// Threads of a destination's own: clone only with CLONE_THREAD, below.
constexpr const char *kThreads[] = {"sched_setaffinity", "membarrier"};

// What each socket need lets socket() make; the type may carry
// SOCK_CLOEXEC and SOCK_NONBLOCK, the protocol is the family's default.
struct SocketRule {
    unsigned need;
    int family;
    int type;
};
constexpr SocketRule kSocketRules[] = {
    {kUnixDatagram, AF_UNIX, SOCK_DGRAM},
    {kUnixStream, AF_UNIX, SOCK_STREAM},
    {kInet4Stream, AF_INET, SOCK_STREAM},
    {kInet6Stream, AF_INET6, SOCK_STREAM},
};

// glibc's resolver: the A and AAAA queries go out together in one
// sendmmsg on a connected UDP socket, to a server of either family, and a
// truncated answer is asked for again over TCP; ordering the answers
// connects a UDP socket to each to learn the source address it would use.
constexpr unsigned kNameLookupSockets = kInetStream;
constexpr SocketRule kNameLookupDatagrams[] = {{0, AF_INET, SOCK_DGRAM}, {0, AF_INET6, SOCK_DGRAM}};
constexpr const char *kNameLookup[] = {"sendmmsg"};

#ifdef VORELD_SANITIZER_RUNTIME
constexpr const char *kSanitizer[] = {
    "clone", "ptrace", "wait4", "prctl",   "getdents",       "getdents64",
    "pipe",  "pipe2",  "kill",  "getppid", "sched_getparam", "sched_getscheduler"};
#endif

int allow_names(scmp_filter_ctx ctx, const char *const *names, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const int nr = seccomp_syscall_resolve_name(names[i]);
        if (nr == __NR_SCMP_ERROR) continue;
        const int r = seccomp_rule_add(ctx, SCMP_ACT_ALLOW, nr, 0);
        if (r != 0) return r;
    }
    return 0;
}

// socket(family, type) for one family and type. Both are ints, whose upper
// register half the ABI leaves undefined, so only the lower 32 bits are
// compared.
int allow_socket(scmp_filter_ctx ctx, const SocketRule &rule) {
    constexpr scmp_datum_t low = 0xffffffffu;
    constexpr scmp_datum_t flags = SOCK_CLOEXEC | SOCK_NONBLOCK;
    return seccomp_rule_add(
        ctx, SCMP_ACT_ALLOW, SCMP_SYS(socket), 2,
        SCMP_A0(SCMP_CMP_MASKED_EQ, low, static_cast<scmp_datum_t>(rule.family)),
        SCMP_A1(SCMP_CMP_MASKED_EQ, low & ~flags, static_cast<scmp_datum_t>(rule.type)));
}

int build(scmp_filter_ctx ctx, const SandboxPolicy &policy) {
    int r = allow_names(ctx, kAlways, sizeof kAlways / sizeof *kAlways);
    // isatty() for standard output, the interface-name lookup of live runs,
    // the index lookup of pcap files, and the queue length.
    for (const scmp_datum_t request : {scmp_datum_t{TCGETS}, scmp_datum_t{SIOCGIFNAME},
                                       scmp_datum_t{SIOCGIFINDEX}, scmp_datum_t{FIONREAD}}) {
        if (r == 0)
            r = seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(ioctl), 1,
                                 SCMP_A1(SCMP_CMP_EQ, request));
    }
    // clone3 passes its flags in memory, where the filter cannot look: glibc
    // falls back to clone when told it is missing.
    if (r == 0) r = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0);
    if (r == 0 && policy.threads) {
        r = allow_names(ctx, kThreads, sizeof kThreads / sizeof *kThreads);
        if (r == 0)
            r = seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(clone), 1,
                                 SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD));
    }
    if (r == 0 && policy.rename) r = allow_names(ctx, kRename, sizeof kRename / sizeof *kRename);
    const unsigned sockets = policy.sockets | (policy.name_lookup ? kNameLookupSockets : 0);
    for (const SocketRule &rule : kSocketRules)
        if (r == 0 && (sockets & rule.need) != 0) r = allow_socket(ctx, rule);
    if (r == 0 && policy.name_lookup) {
        for (const SocketRule &rule : kNameLookupDatagrams)
            if (r == 0) r = allow_socket(ctx, rule);
        if (r == 0) r = allow_names(ctx, kNameLookup, sizeof kNameLookup / sizeof *kNameLookup);
    }
    if (r == 0 && (sockets != 0 || policy.name_lookup))
        r = seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(connect), 0);
#ifdef VORELD_SANITIZER_RUNTIME
    if (r == 0) r = allow_names(ctx, kSanitizer, sizeof kSanitizer / sizeof *kSanitizer);
#endif
    return r;
}
bool under_valgrind() {
#if __has_include(<valgrind/valgrind.h>)
    return RUNNING_ON_VALGRIND != 0;
#else
    return false;
#endif
}
} // namespace

bool install_sandbox(const SandboxPolicy &policy, std::string &error) {
    // A refused call fails with EPERM rather than killing the process: the
    // code then reports it like any other failure, and the summary line
    // still gets out.
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ERRNO(EPERM));
    if (ctx == nullptr) {
        error = "cannot set up the system-call filter";
        return false;
    }
    int r = build(ctx, policy);
    // Every thread, also one that an output started while it opened.
    // valgrind has no seccomp() call, which that takes; under it (for
    // instruction counts) the filter holds for this thread and the threads
    // it starts from here on.
    if (r == 0 && !under_valgrind()) r = seccomp_attr_set(ctx, SCMP_FLTATR_CTL_TSYNC, 1);
    if (r == 0) r = seccomp_load(ctx);
    seccomp_release(ctx);
    if (r != 0) {
        error = "cannot install the system-call filter: " + std::string(std::strerror(-r));
        return false;
    }
    return true;
}

} // namespace voreld
