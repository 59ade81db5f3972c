#include "render.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <pthread.h>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace voreld::test {
namespace {

namespace fs = std::filesystem;

// A piece of a line, as the writer puts it into the buffer.
void put(Output &out, std::string_view text) {
    char *o = out.reserve(text.size());
    std::memcpy(o, text.data(), text.size());
    out.commit(o + text.size());
}

std::string slurp(const fs::path &p) {
    Fd f(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    return f.fd < 0 ? std::string() : read_all(f.fd);
}

void spit(const fs::path &p, const std::string &s) {
    Fd f(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_GE(f.fd, 0);
    ASSERT_EQ(::write(f.fd, s.data(), s.size()), static_cast<ssize_t>(s.size()));
}

class OutputFile : public testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "voreld-outputs-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

// One "n=<i>" line per call.
struct Numbers {
    Output &out;
    LineWriter w;
    explicit Numbers(Output &o) : out(o), w(Format::Text, {column("n", VTYPE_UINT32)}, o) {}
    bool line(uint32_t i) {
        vorel_iret k = present(VTYPE_UINT32);
        k.value.ui32 = i;
        return write_line(w, out, {{0, &k}});
    }
};

std::string numbers_text(uint32_t from, uint32_t to) {
    std::string s;
    for (uint32_t i = from; i < to; ++i)
        s += "n=" + std::to_string(i) + "\n";
    return s;
}

TEST_F(OutputFile, CreatesWithMode0640) {
    const mode_t old = ::umask(022);
    Output out;
    ASSERT_TRUE(out.open((dir_ / "new.log").string())) << out.error();
    ::umask(old);
    struct stat st;
    ASSERT_EQ(::stat((dir_ / "new.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(OutputFile, AppendsToWhatIsThere) {
    const fs::path log = dir_ / "voreld.log";
    spit(log, "earlier line\n");
    {
        Output out;
        ASSERT_TRUE(out.open(log.string())) << out.error();
        Numbers n(out);
        ASSERT_TRUE(n.line(1));
        ASSERT_TRUE(out.flush()) << out.error();
    }
    {
        Output out; // a second run appends too
        ASSERT_TRUE(out.open(log.string()));
        Numbers n(out);
        ASSERT_TRUE(n.line(2));
    } // the destructor flushes
    EXPECT_EQ(slurp(log), "earlier line\nn=1\nn=2\n");
}

TEST_F(OutputFile, ReopenAfterRenameStartsTheNewFile) {
    const fs::path log = dir_ / "voreld.log";
    Output out;
    ASSERT_TRUE(out.open(log.string()));
    Numbers n(out);
    ASSERT_TRUE(n.line(1));
    ASSERT_TRUE(out.flush());
    ASSERT_TRUE(n.line(2)); // still buffered when the file is rotated

    fs::rename(log, dir_ / "voreld.log.1");
    ASSERT_TRUE(out.reopen()) << out.error();
    ASSERT_TRUE(n.line(3));
    ASSERT_TRUE(out.flush());

    // Lines written before the reopen belong to the rotated file.
    EXPECT_EQ(slurp(dir_ / "voreld.log.1"), "n=1\nn=2\n");
    EXPECT_EQ(slurp(log), "n=3\n");
}

TEST_F(OutputFile, ManyLinesThroughASmallBufferKeepTheirOrder) {
    const fs::path log = dir_ / "voreld.log";
    Output out(8192);
    ASSERT_TRUE(out.open(log.string()));
    Numbers n(out);
    for (uint32_t i = 0; i < 20000; ++i)
        ASSERT_TRUE(n.line(i));
    ASSERT_TRUE(out.flush());
    const std::string want = numbers_text(0, 20000);
    EXPECT_EQ(slurp(log), want);
    EXPECT_EQ(out.lines_written(), 20000u);
    EXPECT_EQ(out.bytes_written(), want.size());
}

TEST_F(OutputFile, FlushLeavesALineInTheMaking) {
    const fs::path log = dir_ / "voreld.log";
    Output out;
    ASSERT_TRUE(out.open(log.string()));
    put(out, "a=1");
    out.end_line();
    put(out, "b=");
    ASSERT_TRUE(out.flush());
    EXPECT_EQ(slurp(log), "a=1\n");
    put(out, "2");
    out.end_line();
    ASSERT_TRUE(out.flush());
    EXPECT_EQ(slurp(log), "a=1\nb=2\n");
}

TEST_F(OutputFile, OpenFailureSaysWhy) {
    Output out;
    const std::string path = (dir_ / "missing" / "voreld.log").string();
    EXPECT_FALSE(out.open(path));
    EXPECT_TRUE(out.failed());
    EXPECT_EQ(out.error(), "cannot open " + path + ": No such file or directory");
}

// What a log file may be: the checks that keep a start as root (or a
// rotation) from writing where the owner of the log directory points it.
// A FIFO is taken only with a reader, which it waits a second for.
TEST_F(OutputFile, RefusesWhatIsNotItsOwnRegularFile) {
    const fs::path target = dir_ / "target";
    spit(target, "not a log\n");
    fs::create_symlink(target, dir_ / "link");
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    fs::create_directory(dir_ / "dir");
    struct Case {
        const char *name;
        const char *why;
    } const cases[] = {
        {"link", "it is a symbolic link, which is not followed"},
        {"fifo", "a FIFO that nobody reads (start its reader first)"},
        {"dir", "Is a directory"},
    };
    for (const Case &c : cases) {
        Output out;
        const std::string path = (dir_ / c.name).string();
        EXPECT_FALSE(out.open(path)) << c.name;
        EXPECT_EQ(out.error(), "cannot open " + path + ": " + c.why);
    }
    EXPECT_EQ(slurp(target), "not a log\n");

    if (::geteuid() != 0) GTEST_SKIP() << "a file of another owner needs root to make";
    const fs::path theirs = dir_ / "theirs.log";
    spit(theirs, "");
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    Output out;
    EXPECT_FALSE(out.open(theirs.string()));
    EXPECT_EQ(out.error(), "cannot open " + theirs.string() +
                               ": owned by uid 65534, not by the running user (uid 0)");
}

// A run killed inside a write leaves a torn line; the next run starts its
// first line on a line of its own.
TEST_F(OutputFile, EndsATornLastLineBeforeAppending) {
    const fs::path log = dir_ / "voreld.log";
    spit(log, "n=1\nn=2\nip.pr");
    Output out;
    ASSERT_TRUE(out.open(log.string()));
    EXPECT_EQ(out.take_notice(),
              "ended inside a line (an earlier run was cut off); a newline ends it");
    Numbers n(out);
    ASSERT_TRUE(n.line(3));
    ASSERT_TRUE(out.flush());
    EXPECT_EQ(slurp(log), "n=1\nn=2\nip.pr\nn=3\n");

    Output again; // a whole last line is left as it is
    ASSERT_TRUE(again.open(log.string()));
    EXPECT_EQ(again.take_notice(), "");
}

TEST_F(OutputFile, FailedReopenKeepsWritingToTheOpenFile) {
    const fs::path log = dir_ / "voreld.log";
    Output out;
    ASSERT_TRUE(out.open(log.string()));
    Numbers n(out);
    ASSERT_TRUE(n.line(1));
    fs::rename(log, dir_ / "voreld.log.1");
    fs::create_symlink(dir_ / "elsewhere", log); // planted while rotating
    EXPECT_FALSE(out.reopen());
    EXPECT_FALSE(out.failed());
    EXPECT_EQ(out.take_notice(), "cannot reopen: it is a symbolic link, which is not followed; "
                                 "still writing to the file that was open");
    ASSERT_TRUE(n.line(2));
    ASSERT_TRUE(out.flush());
    EXPECT_EQ(slurp(dir_ / "voreld.log.1"), "n=1\nn=2\n");
    EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
}

volatile sig_atomic_t test_stop = 0;
void on_test_stop(int) {
    test_stop = 1;
}

// A stop while the reader has stalled: the blocked write gives up at the
// signal, and the lines that did not get out are counted.
TEST(OutputErrors, StopEndsAWriteToAStalledPipe) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    Fd read_end(p[0]), write_end(p[1]); // nobody reads
    struct sigaction sa {
    }, old{};
    sa.sa_handler = on_test_stop; // no SA_RESTART, as the command does
    ::sigaction(SIGUSR1, &sa, &old);
    test_stop = 0;

    Output out(8192);
    out.attach(write_end.fd, "standard output");
    out.stop_on(&test_stop);
    const pthread_t self = ::pthread_self();
    std::thread stopper([self] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ::pthread_kill(self, SIGUSR1);
    });
    Numbers n(out);
    uint32_t lines = 0;
    while (n.line(lines))
        ++lines; // fills the pipe, then blocks until the signal
    stopper.join();
    EXPECT_FALSE(out.flush());
    EXPECT_EQ(out.error(),
              "cannot write to standard output: stopped while it took no more (a stalled reader); "
              "the last line is incomplete");
    EXPECT_GT(out.lines_lost(), 0u);
    EXPECT_EQ(out.lines_written() + out.lines_lost(), lines + 1u);
    ::sigaction(SIGUSR1, &old, nullptr);
}

TEST(OutputErrors, FullDeviceIsReportedAndWritingStops) {
    // A device is refused as a log file; standard output can be one.
    Fd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_GE(full.fd, 0);
    Output out(8192);
    out.attach(full.fd, "/dev/full");
    Numbers n(out);
    // Lines are taken until the buffer runs low and goes out.
    bool ok = true;
    int lines = 0;
    while (ok && lines < 100000) {
        ok = n.line(static_cast<uint32_t>(lines));
        ++lines;
    }
    EXPECT_FALSE(ok);
    EXPECT_TRUE(out.failed());
    EXPECT_EQ(out.error(), "cannot write to /dev/full: No space left on device");
    EXPECT_EQ(out.lines_written(), 0u);
    EXPECT_EQ(out.bytes_written(), 0u);
    // Nothing more is tried, and the error stays the first one.
    EXPECT_FALSE(n.line(1));
    EXPECT_FALSE(out.flush());
    EXPECT_EQ(out.error(), "cannot write to /dev/full: No space left on device");
}

TEST(OutputErrors, ClosedPipeIsReported) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    Fd write_end(p[1]);
    ::close(p[0]); // the reader has gone
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old); // as the command does

    Output out;
    out.attach(write_end.fd, "standard output");
    Numbers n(out);
    EXPECT_TRUE(n.line(1)); // buffered
    EXPECT_FALSE(out.flush());
    EXPECT_EQ(out.error(), "cannot write to standard output: Broken pipe (the reader has gone)");
    ::sigaction(SIGPIPE, &old, nullptr);
}

TEST(OutputErrors, NonBlockingPipeGetsEveryByte) {
    // A slow reader on a non-blocking pipe: short writes and EAGAIN.
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    Fd read_end(p[0]);
    ASSERT_EQ(::fcntl(p[1], F_SETFL, O_NONBLOCK), 0);
    std::string got;
    std::thread reader([&] {
        char buf[1000];
        ssize_t r;
        while ((r = ::read(read_end.fd, buf, sizeof buf)) > 0 || (r < 0 && errno == EINTR))
            if (r > 0) got.append(buf, static_cast<size_t>(r));
    });
    {
        Output out(8192);
        out.attach(p[1], "pipe");
        Numbers n(out);
        for (uint32_t i = 0; i < 200000; ++i)
            ASSERT_TRUE(n.line(i));
        EXPECT_TRUE(out.flush()) << out.error();
    }
    ::close(p[1]);
    reader.join();
    EXPECT_EQ(got, numbers_text(0, 200000));
}

// A file size limit makes write(2) stop inside a line, as a disk filling
// up does: first a short write, then EFBIG.
class FileSizeLimit : public OutputFile {
  protected:
    void SetUp() override {
        OutputFile::SetUp();
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved_), 0);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGXFSZ, &ignore, &saved_action_);
    }
    void TearDown() override {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        ::sigaction(SIGXFSZ, &saved_action_, nullptr);
        OutputFile::TearDown();
    }
    void limit(rlim_t bytes) {
        rlimit r = saved_;
        r.rlim_cur = bytes;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &r), 0);
    }
    rlimit saved_{};
    struct sigaction saved_action_ {};
};

TEST_F(FileSizeLimit, CutInsideABufferOfShortLines) {
    const fs::path log = dir_ / "voreld.log";
    spit(log, "earlier line\n");
    Output out(8192);
    ASSERT_TRUE(out.open(log.string()));
    Numbers n(out);
    limit(5000 + 3); // a few bytes into some line
    bool ok = true;
    for (uint32_t i = 0; ok && i < 100000; ++i)
        ok = n.line(i);
    ASSERT_FALSE(ok);
    EXPECT_EQ(out.error(), "cannot write to " + log.string() + ": File too large");

    const std::string file = slurp(log);
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(file.back(), '\n');
    EXPECT_LE(file.size(), 5003u);
    EXPECT_GT(file.size(), 4900u);
    // What is there is exactly the first lines, complete.
    const std::string want = "earlier line\n" + numbers_text(0, 100000);
    EXPECT_EQ(file, want.substr(0, file.size()));
    EXPECT_EQ(out.lines_written(),
              static_cast<uint64_t>(std::count(file.begin(), file.end(), '\n') - 1));
    EXPECT_EQ(out.bytes_written(), file.size() - 13);
}

TEST_F(FileSizeLimit, CutInsideALineLongerThanTheBuffer) {
    // The long line goes out in pieces before it is complete; the pieces
    // that made it are taken back.
    const fs::path log = dir_ / "voreld.log";
    Output out(8192);
    ASSERT_TRUE(out.open(log.string()));
    Numbers n(out);
    ASSERT_TRUE(n.line(1));
    ASSERT_TRUE(out.flush());
    limit(30000);

    const std::string text(50000, 'x');
    LineWriter w(Format::Text, {column("s", VTYPE_STRING)}, out);
    const vorel_iret s = string_key(text.c_str());
    EXPECT_FALSE(write_line(w, out, {{0, &s}}));
    EXPECT_EQ(out.error(), "cannot write to " + log.string() + ": File too large");
    EXPECT_EQ(slurp(log), "n=1\n");
    EXPECT_EQ(out.lines_written(), 1u);
    EXPECT_EQ(out.bytes_written(), 4u);
}

} // namespace
} // namespace voreld::test
