// The system-call filter and the file-system ruleset, each installed in a
// child process: what they let through and what they refuse.
#include "run/destinations.h"
#include "confine/privileges.h"
#include "confine/sandbox.h"

#include <gtest/gtest.h>
#include <seccomp.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace voreld {
namespace {

// Runs body in a child under the filter of policy; the child's exit code
// is the number of the first check that failed (0: all held).
int in_sandbox(const SandboxPolicy &policy, int (*body)()) {
    // A filter cannot be taken off a process again, so it is loaded in a child and the test
    // program itself stays unfiltered.
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::string error;
        // Without privileges the kernel accepts a filter only after no-new-privileges is set,
        // hence the order. 100 marks a failed setup, apart from the small numbers the checks
        // return.
        if (!forbid_new_privileges(error) || !install_sandbox(policy, error)) _exit(100);
        // _exit leaves out the exit handlers and buffered output that the child inherited from the
        // test program.
        _exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal gives 200 plus its number, such as 211 for signal 11, so it
    // cannot be mistaken for a failed check.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200 + WTERMSIG(status);
}

// Reads until the end or an error. If the file cannot be opened the result is empty, and the
// searches for its lines then fail.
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

// EPERM is how the filter answers. A call that fails for some other reason has got past it and
// does not count. Call it directly on the result, before anything else can change errno.
bool refused(long r) {
    return r < 0 && errno == EPERM;
}

TEST(Sandbox, FileOutputsGetNoSocketAndNoExec) {
    // An empty policy is the narrowest one. The body captures nothing, as it is passed as a plain
    // function pointer, and reports through its return value alone.
    EXPECT_EQ(in_sandbox({},
                         [] {
                             const std::string status = self_status();
                             if (status.find("NoNewPrivs:\t1\n") == std::string::npos) return 1;
                             // Mode 2 is a loaded filter; 1 would be the strict mode, 0 none.
                             if (status.find("Seccomp:\t2\n") == std::string::npos) return 1;
                             char *const argv[] = {const_cast<char *>("/bin/true"), nullptr};
                             if (!refused(::execve("/bin/true", argv, environ))) return 2;
                             if (!refused(::socket(AF_INET, SOCK_DGRAM, 0))) return 3;
                             // Refused even for the local family, which the syslog policy further
                             // down does allow.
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

// An output may start a thread while it opens, before the filter.
TEST(Sandbox, AThreadStartedBeforeIsFilteredToo) {
    // Forks by itself instead of using in_sandbox(), because the thread must exist before the
    // filter is loaded.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Holds the thread back until the filter is in place. seen starts at 1 for a thread that
        // never got to try; 0 means refused, 2 that the socket call went through.
        std::atomic<int> step{0};
        int seen = 1;
        std::thread early([&] {
            while (step.load() == 0)
                ::usleep(1000);
            seen = refused(::socket(AF_INET, SOCK_DGRAM, 0)) ? 0 : 2;
        });
        std::string error;
        // A filter normally binds the calling thread and those it starts later. The thread above
        // is neither, so the install has to extend it to the whole process.
        if (!forbid_new_privileges(error) || !install_sandbox({}, error)) _exit(100);
        step.store(1);
        // The join makes the thread's write to seen visible here, so seen need not be atomic.
        early.join();
        _exit(seen);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(Sandbox, NoNewProcess) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' leak checker needs clone and ptrace at exit";
#else
    // If the fork did go through, both processes would return 1: the parent gets a positive number
    // and the new child 0, neither below zero.
    EXPECT_EQ(in_sandbox({}, [] { return ::fork() < 0 && errno == EPERM ? 0 : 1; }), 0);
#endif
}

TEST(Sandbox, ADestinationWidensItToItsOwnSockets) {
    SandboxPolicy syslog;
    syslog.sockets = kUnixDatagram;
    // Starting a thread uses the clone family of calls, which the empty policy does not open for
    // new processes.
    syslog.threads = true;
    EXPECT_EQ(in_sandbox(syslog,
                         [] {
                             // The type argument also carries SOCK_CLOEXEC, so the filter must
                             // look past the flags to recognise a datagram socket. SOCK_NONBLOCK
                             // below puts the same demand on stream sockets.
                             const int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                             if (s < 0) return 1;
                             ::close(s);
                             // Family and type must both fit: the local family is allowed here,
                             // but not as a stream.
                             if (!refused(::socket(AF_UNIX, SOCK_STREAM, 0))) return 2;
                             if (!refused(::socket(AF_INET, SOCK_STREAM, 0))) return 3;
                             int ran = 0;
                             // The thread really has to run, not just be created, for the check to
                             // hold.
                             std::thread([&ran] { ran = 1; }).join();
                             return ran == 1 ? 0 : 4;
                         }),
              0);
    SandboxPolicy database;
    database.sockets = kInetStream;
    EXPECT_EQ(in_sandbox(database,
                         [] {
                             // kInetStream stands for TCP over IPv4 and IPv6 alike.
                             for (const int family : {AF_INET, AF_INET6}) {
                                 const int s = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK, 0);
                                 if (s < 0) return 1;
                                 ::close(s);
                             }
                             if (!refused(::socket(AF_INET, SOCK_DGRAM, 0))) return 2;
                             // The resolver's batch of queries only with a lookup.
                             mmsghdr none[1]{};
                             // The descriptor is invalid on purpose, so nothing is sent. The
                             // filter answers EPERM before the kernel looks at the descriptor.
                             return refused(::sendmmsg(-1, none, 1, 0)) ? 0 : 3;
                         }),
              0);
    // A host name looked up: glibc sends A and AAAA together on a UDP socket.
    database.name_lookup = true;
    EXPECT_EQ(in_sandbox(database,
                         [] {
                             for (const int family : {AF_INET, AF_INET6}) {
                                 const int s = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                                 if (s < 0) return 1;
                                 ::close(s);
                             }
                             mmsghdr none[1]{};
                             // With the lookup allowed, the same call reaches the kernel, which
                             // answers EBADF for descriptor -1. That error is the proof that the
                             // filter let it pass.
                             if (::sendmmsg(-1, none, 1, 0) >= 0 || errno != EBADF) return 2;
                             return refused(::socket(AF_UNIX, SOCK_DGRAM, 0)) ? 0 : 3;
                         }),
              0);
}

// A kernel without Landlock (made so for a child, whose filter answers
// ENOSYS as an old kernel would): a notice, and the run goes on.
TEST(Sandbox, NoLandlockIsToldAndTheRunGoesOn) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Everything is allowed except the one call that creates a ruleset, which fails with
        // ENOSYS.
        scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
        // libseccomp sets no-new-privileges itself when it loads a filter, unless told otherwise,
        // so this works without privileges.
        if (ctx == nullptr ||
            seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(landlock_create_ruleset), 0) !=
                0 ||
            seccomp_load(ctx) != 0)
            _exit(100);
        SandboxPolicy policy;
        std::string notice, error;
        // 0 stands for no Landlock. Each later step has its own exit code, so the status printed
        // at the end tells which one failed.
        if (landlock_abi() != 0) _exit(1);
        // Must succeed in spite of the lack: the reason goes into notice, not error.
        if (!restrict_files(policy, notice, error)) _exit(2);
        if (notice.find("offers no Landlock") == std::string::npos) _exit(3);
        // Nothing was confined.
        const int fd = ::open("/etc/passwd", O_RDONLY | O_CLOEXEC);
        _exit(fd >= 0 ? 0 : 4);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// What the destinations given make the confined run allow.
TEST(Sandbox, EachDestinationKindGetsWhatItNeeds) {
    // Parses the words as -o would and derives one policy for all of them together. EXPECT is used
    // because ASSERT works only in functions that return nothing.
    const auto policy_of = [](std::vector<std::string> outputs, const std::string &metrics) {
        std::vector<DestinationSpec> specs;
        for (const std::string &text : outputs) {
            DestinationSpec spec;
            std::string error;
            EXPECT_TRUE(parse_destination(text, Format::Text, spec, error)) << error;
            specs.push_back(spec);
        }
        return sandbox_policy(specs, metrics);
    };
    const SandboxPolicy files = policy_of(
        {"-", "/var/log/voreld/a.log", "b.log", "sqlite:/var/lib/voreld/x.db", "/dev/null"},
        "/var/lib/prom/voreld.prom");
    EXPECT_EQ(files.sockets, 0u);
    EXPECT_FALSE(files.name_lookup || files.reads_anywhere);
    EXPECT_TRUE(files.rename && files.threads);
    // The folder of each file in the order given, "." for a bare name, and the metrics file's
    // folder last. Standard output adds none, and /dev/null is listed as a file so that the rest
    // of /dev stays closed.
    EXPECT_EQ(files.write_folders, (std::vector<std::string>{"/var/log/voreld", ".",
                                                             "/var/lib/voreld", "/var/lib/prom"}));
    EXPECT_EQ(files.write_files, std::vector<std::string>{"/dev/null"});
    EXPECT_EQ(files.read_files, std::vector<std::string>{"/dev/urandom"});

    const SandboxPolicy syslog = policy_of({"syslog"}, "");
    EXPECT_EQ(syslog.sockets, unsigned{kUnixDatagram});
    // The log socket is reached by a connection, so no folder is opened for writing and no rename
    // allowed.
    EXPECT_TRUE(syslog.write_folders.empty() && !syslog.rename);

    const SandboxPolicy socket = policy_of({"postgresql:///db?host=/run/postgresql"}, "");
    // The host is a folder with a local socket, yet TCP is allowed too. No name has to be looked
    // up for it.
    EXPECT_EQ(socket.sockets, unsigned{kUnixStream | kInetStream});
    EXPECT_TRUE(socket.reads_anywhere);
    EXPECT_FALSE(socket.name_lookup);
    EXPECT_TRUE(policy_of({"postgresql://db.example.net/db"}, "").name_lookup);

    // ClickHouse: TCP of the families its host has; a name also the
    // resolver; files read only over HTTPS (certificates) and its own.
    const SandboxPolicy ch4 = policy_of({"clickhouse://127.0.0.1:8123/db"}, "");
    // A numeric address decides the family: IPv4 only here, IPv6 only for [::1] below, and neither
    // needs the resolver.
    EXPECT_EQ(ch4.sockets, unsigned{kInet4Stream});
    EXPECT_FALSE(ch4.name_lookup || ch4.reads_anywhere);
    EXPECT_TRUE(ch4.threads && ch4.read_files.empty());
    const SandboxPolicy ch6 = policy_of({"clickhouse://[::1]/db?password_file=/etc/voreld/ch"}, "");
    EXPECT_EQ(ch6.sockets, unsigned{kInet6Stream});
    // Just the password file named in the URL becomes readable, not its folder.
    EXPECT_EQ(ch6.read_files, std::vector<std::string>{"/etc/voreld/ch"});
    const SandboxPolicy named = policy_of({"clickhouses://localhost/db"}, "");
    EXPECT_TRUE(named.name_lookup && named.reads_anywhere);
    // Tested as a mask, since localhost may stand for either family: one TCP bit is enough.
    EXPECT_NE(named.sockets & kInetStream, 0u);
}

// A folder of the test's own: an output folder, another folder beside it
// with a file in each, removed at the end.
class Landlock : public ::testing::Test {
  protected:
    void SetUp() override {
        // Skipping in SetUp also skips the test body. root_ is still empty then, so TearDown
        // removes nothing.
        if (landlock_abi() == 0) GTEST_SKIP() << "this kernel offers no Landlock";
        // mkdtemp writes the name it chose over the X's, so this must be a writable array.
        char tmpl[] = "/tmp/voreld-landlock.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        out_ = root_ + "/out";
        other_ = root_ + "/other";
        ASSERT_EQ(::mkdir(out_.c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(other_.c_str(), 0700), 0);
        // Both files exist before any confinement, so a refusal to open the second cannot come
        // from its absence.
        for (const std::string &file : {out_ + "/old.log", other_ + "/secret"}) {
            const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT, 0600);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::write(fd, "x\n", 2), 2);
            ::close(fd);
        }
    }
    void TearDown() override {
        // Runs in the parent, which is never confined. The test for an empty name also covers a
        // SetUp that stopped before the folder was made.
        if (!root_.empty()) std::system(("rm -rf '" + root_ + "'").c_str());
    }

    // holds returns true when things went as wanted, and for a refusal that means the operation
    // failed. what is the text reported otherwise.
    struct Check {
        const char *what;
        std::function<bool()> holds;
    };
    // Runs the checks in a child confined by policy; the failed ones.
    std::string confined(const SandboxPolicy &policy, const std::vector<Check> &checks) {
        // The child's memory is its own, so its findings come back through a pipe. Text instead of
        // an exit code lets one run report every failed check.
        int pipe_fds[2];
        if (::pipe(pipe_fds) != 0) return "no pipe";
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(pipe_fds[0]);
            std::string error, notice, failed;
            // Landlock too needs no-new-privileges first when the process has no privileges. The
            // system-call filter is left out, so the refusals seen here come from the file rules.
            if (!forbid_new_privileges(error) || !restrict_files(policy, notice, error))
                failed = "cannot confine: " + error;
            else
                for (const Check &c : checks)
                    if (!c.holds()) failed += std::string(c.what) + "; ";
            // The pipe was open before the confinement, and Landlock judges the opening of files,
            // not writes to descriptors already held.
            ssize_t ignored = ::write(pipe_fds[1], failed.data(), failed.size());
            (void)ignored;
            _exit(0);
        }
        ::close(pipe_fds[1]);
        // The parent's write end had to be closed first, or the read below would wait forever. It
        // gets 0 once the child has exited.
        std::string failed;
        char buf[512];
        ssize_t n;
        // Read to the end before waiting for the child: a text larger than the pipe's buffer would
        // otherwise block both.
        while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0)
            failed.append(buf, static_cast<size_t>(n));
        ::close(pipe_fds[0]);
        ::waitpid(pid, nullptr, 0);
        return failed;
    }

    // The mode matters only with O_CREAT. close runs only after a successful open, so after a
    // false result errno is still that of the open, and callers may test it.
    static bool opens(const std::string &path, int flags) {
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0640);
        if (fd >= 0) ::close(fd);
        return fd >= 0;
    }
    // Landlock may answer EXDEV instead of EACCES when a file would move to another folder, so
    // both count as a refusal.
    static bool denied(long r) { return r < 0 && (errno == EACCES || errno == EXDEV); }

    std::string root_, out_, other_;
};

TEST_F(Landlock, OutputsWriteTheirFoldersAndNothingElse) {
    SandboxPolicy policy;
    policy.write_folders = {out_};
    policy.write_files = {"/dev/null"};
    // Local copies, which the lambdas below can capture by reference. They outlive the call to
    // confined(), and the child has them through the fork.
    const std::string out = out_, other = other_;
    // The checks run in this order in one child and build on each other: new.log is created, then
    // renamed over old.log, then old.log is removed. Moving one of them breaks those after it. Two
    // of the refusals also ask for EACCES, so that another error does not pass for one.
    EXPECT_EQ(
        confined(
            policy,
            {
                {"a log reopened after rotation",
                 [&] { return opens(out + "/new.log", O_WRONLY | O_CREAT | O_APPEND); }},
                {"its last byte read", [&] { return opens(out + "/old.log", O_RDWR | O_APPEND); }},
                {"a file truncated",
                 [&] { return opens(out + "/old.log", O_WRONLY | O_TRUNC) || landlock_abi() < 3; }},
                {"a file replaced in its folder",
                 [&] {
                     // Both names lie in the same folder, as when a finished file replaces the old
                     // one.
                     return ::rename((out + "/new.log").c_str(), (out + "/old.log").c_str()) == 0;
                 }},
                {"a file removed", [&] { return ::unlink((out + "/old.log").c_str()) == 0; }},
                {"the folder opened", [&] { return opens(out, O_RDONLY | O_DIRECTORY); }},
                {"a device written where it is", [&] { return opens("/dev/null", O_WRONLY); }},
                {"no file made elsewhere",
                 [&] { return !opens(other + "/new", O_WRONLY | O_CREAT) && errno == EACCES; }},
                {"no file read elsewhere",
                 [&] { return !opens(other + "/secret", O_RDONLY) && errno == EACCES; }},
                {"no file written elsewhere",
                 [&] { return !opens(other + "/secret", O_WRONLY | O_APPEND); }},
                {"no other device", [&] { return !opens("/dev/zero", O_RDONLY); }},
                {"no system file read", [&] { return !opens("/etc/passwd", O_RDONLY); }},
                {"no file moved out",
                 [&] {
                     // The file is created first and must succeed, so that the failing rename can
                     // only be due to the move into the other folder.
                     return ::open((out + "/moved").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC,
                                   0600) >= 0 &&
                            denied(::rename((out + "/moved").c_str(), (other + "/moved").c_str()));
                 }},
                {"no symbolic link",
                 [&] { return denied(::symlink("/etc/passwd", (out + "/link").c_str())); }},
                {"no folder", [&] { return denied(::mkdir((out + "/sub").c_str(), 0700)); }},
                {"no FIFO", [&] { return denied(::mkfifo((out + "/fifo").c_str(), 0600)); }},
            }),
        "");
}

TEST_F(Landlock, ReadsStayOpenForAClientThatReadsWhatItsEnvironmentNames) {
    SandboxPolicy policy;
    policy.write_folders = {out_};
    // Opens reading everywhere but leaves writing as it was: the file that may be read is refused
    // for appending, and no new one can be made beside it.
    policy.reads_anywhere = true;
    const std::string other = other_;
    EXPECT_EQ(
        confined(policy,
                 {
                     {"a file read elsewhere", [&] { return opens(other + "/secret", O_RDONLY); }},
                     {"no file written elsewhere",
                      [&] { return !opens(other + "/secret", O_WRONLY | O_APPEND); }},
                     {"no file made elsewhere",
                      [&] { return !opens(other + "/new", O_WRONLY | O_CREAT); }},
                 }),
        "");
}

TEST_F(Landlock, ALookupReadsTheResolversFiles) {
    SandboxPolicy policy;
    // No output folder is given, so the files the lookup itself needs are all that is opened.
    policy.name_lookup = true;
    // The configuration file may not exist on a system, so ENOENT is accepted for it while a
    // refusal is not. /etc/passwd lies in the same folder as the hosts file and stays closed,
    // which shows that single files are opened, not /etc as a whole.
    EXPECT_EQ(
        confined(policy,
                 {
                     {"the hosts file", [] { return opens("/etc/hosts", O_RDONLY); }},
                     {"the name service's configuration",
                      [] { return opens("/etc/nsswitch.conf", O_RDONLY) || errno == ENOENT; }},
                     {"no other file", [] { return !opens("/etc/passwd", O_RDONLY); }},
                     {"not written", [] { return !opens("/etc/hosts", O_WRONLY | O_APPEND); }},
                 }),
        "");
}

} // namespace
} // namespace voreld
