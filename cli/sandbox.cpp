#include "cli/sandbox.h"

#include <seccomp.h>

#include <asm/ioctls.h>
#include <linux/sockios.h>
#include <sched.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#define VORELD_SANITIZER_RUNTIME 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORELD_SANITIZER_RUNTIME 1
#endif
#endif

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

// What the sanitizers' runtime does: the leak checker stops the process's
// threads at exit from a helper it clones and traces, and the vptr check
// probes memory by writing it into a pipe.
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

// socket(family, type) for one family and type; the type may carry
// SOCK_CLOEXEC and SOCK_NONBLOCK. Both are ints, whose upper register half
// the ABI leaves undefined, so only the lower 32 bits are compared.
int allow_socket(scmp_filter_ctx ctx, int family, int type) {
    constexpr scmp_datum_t low = 0xffffffffu;
    constexpr scmp_datum_t flags = SOCK_CLOEXEC | SOCK_NONBLOCK;
    return seccomp_rule_add(
        ctx, SCMP_ACT_ALLOW, SCMP_SYS(socket), 2,
        SCMP_A0(SCMP_CMP_MASKED_EQ, low, static_cast<scmp_datum_t>(family)),
        SCMP_A1(SCMP_CMP_MASKED_EQ, low & ~flags, static_cast<scmp_datum_t>(type)));
}

int build(scmp_filter_ctx ctx, const SandboxPolicy &policy) {
    int r = allow_names(ctx, kAlways, sizeof kAlways / sizeof *kAlways);
    // isatty() for standard output, the interface-name lookup of live runs,
    // and the queue length.
    for (const scmp_datum_t request :
         {scmp_datum_t{TCGETS}, scmp_datum_t{SIOCGIFNAME}, scmp_datum_t{FIONREAD}}) {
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
    const bool inet4_stream = policy.inet_stream || policy.inet4_stream;
    const bool inet6_stream = policy.inet_stream || policy.inet6_stream;
    const bool sockets = policy.unix_datagram || policy.unix_stream || inet4_stream ||
                         inet6_stream || policy.inet_datagram;
    if (r == 0 && policy.unix_datagram) r = allow_socket(ctx, AF_UNIX, SOCK_DGRAM);
    if (r == 0 && policy.unix_stream) r = allow_socket(ctx, AF_UNIX, SOCK_STREAM);
    if (r == 0 && inet4_stream) r = allow_socket(ctx, AF_INET, SOCK_STREAM);
    if (r == 0 && inet6_stream) r = allow_socket(ctx, AF_INET6, SOCK_STREAM);
    if (r == 0 && policy.inet_datagram) r = allow_socket(ctx, AF_INET, SOCK_DGRAM);
    if (r == 0 && policy.inet_datagram) r = allow_socket(ctx, AF_INET6, SOCK_DGRAM);
    if (r == 0 && sockets) r = seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(connect), 0);
#ifdef VORELD_SANITIZER_RUNTIME
    if (r == 0) r = allow_names(ctx, kSanitizer, sizeof kSanitizer / sizeof *kSanitizer);
#endif
    return r;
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
    if (r == 0) r = seccomp_load(ctx);
    seccomp_release(ctx);
    if (r != 0) {
        error = "cannot install the system-call filter: " + std::string(std::strerror(-r));
        return false;
    }
    return true;
}

} // namespace voreld
