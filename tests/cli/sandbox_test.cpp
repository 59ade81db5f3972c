// The system-call filter, installed in a child process: what it lets
// through and what it refuses.
#include "cli/privileges.h"
#include "cli/sandbox.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace voreld {
namespace {

// Runs body in a child under the filter of policy; the child's exit code
// is the number of the first check that failed (0: all held).
int in_sandbox(const SandboxPolicy &policy, int (*body)()) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::string error;
        if (!forbid_new_privileges(error) || !install_sandbox(policy, error)) _exit(100);
        _exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200 + WTERMSIG(status);
}

std::string self_status() {
    std::string s;
    const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    char buf[4096];
    ssize_t r;
    while (fd >= 0 && (r = ::read(fd, buf, sizeof buf)) > 0)
        s.append(buf, static_cast<size_t>(r));
    if (fd >= 0) ::close(fd);
    return s;
}

bool refused(long r) {
    return r < 0 && errno == EPERM;
}

TEST(Sandbox, FileOutputsGetNoSocketAndNoExec) {
    EXPECT_EQ(in_sandbox({},
                         [] {
                             const std::string status = self_status();
                             if (status.find("NoNewPrivs:\t1\n") == std::string::npos) return 1;
                             if (status.find("Seccomp:\t2\n") == std::string::npos) return 1;
                             char *const argv[] = {const_cast<char *>("/bin/true"), nullptr};
                             if (!refused(::execve("/bin/true", argv, environ))) return 2;
                             if (!refused(::socket(AF_INET, SOCK_DGRAM, 0))) return 3;
                             if (!refused(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)))
                                 return 4;
                             if (!refused(::setuid(0))) return 5;
                             // What the loop does goes through.
                             if (::write(STDERR_FILENO, "", 0) != 0) return 6;
                             if (::getpid() <= 0) return 7;
                             return 0;
                         }),
              0);
}

TEST(Sandbox, NoNewProcess) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' leak checker needs clone and ptrace at exit";
#else
    EXPECT_EQ(in_sandbox({}, [] { return ::fork() < 0 && errno == EPERM ? 0 : 1; }), 0);
#endif
}

TEST(Sandbox, ADestinationWidensItToItsOwnSockets) {
    SandboxPolicy syslog;
    syslog.sockets = kUnixDatagram;
    syslog.threads = true;
    EXPECT_EQ(in_sandbox(syslog,
                         [] {
                             const int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                             if (s < 0) return 1;
                             ::close(s);
                             if (!refused(::socket(AF_UNIX, SOCK_STREAM, 0))) return 2;
                             if (!refused(::socket(AF_INET, SOCK_STREAM, 0))) return 3;
                             int ran = 0;
                             std::thread([&ran] { ran = 1; }).join();
                             return ran == 1 ? 0 : 4;
                         }),
              0);
    SandboxPolicy database;
    database.sockets = kInetStream;
    EXPECT_EQ(in_sandbox(database,
                         [] {
                             for (const int family : {AF_INET, AF_INET6}) {
                                 const int s = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK, 0);
                                 if (s < 0) return 1;
                                 ::close(s);
                             }
                             return refused(::socket(AF_INET, SOCK_DGRAM, 0)) ? 0 : 2;
                         }),
              0);
}

} // namespace
} // namespace voreld
