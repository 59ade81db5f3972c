// Runs keys through a LineWriter into an in-memory file and reads it back.
#pragma once

#include "outputs/line_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace voreld::test {

// A descriptor that closes itself.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
};

inline std::string read_all(int fd) {
    std::string s;
    char buf[65536];
    off_t at = 0;
    for (;;) {
        const ssize_t r = ::pread(fd, buf, sizeof buf, at);
        if (r <= 0) break;
        s.append(buf, static_cast<size_t>(r));
        at += r;
    }
    return s;
}

// An Output into a memfd: a regular file that needs no path.
struct MemFile {
    Fd file{::memfd_create("voreld-outputs-test", MFD_CLOEXEC)};
    Output out;
    explicit MemFile(size_t capacity = Output::kDefaultCapacity) : out(capacity) {
        out.attach(file.fd, "memfd");
    }
    std::string contents() {
        out.flush();
        return read_all(file.fd);
    }
};

inline vorel_iret present(uint16_t type) {
    vorel_iret k{};
    k.type = type;
    k.flags = KEYF_PRESENT;
    return k;
}
inline vorel_iret string_key(const char *s) {
    vorel_iret k = present(VTYPE_STRING);
    k.value.ptr = const_cast<char *>(s);
    return k;
}

inline KeyColumn column(std::string name, uint16_t type, bool selected = true,
                        const vorel_iret *length_key = nullptr) {
    return KeyColumn{std::move(name), type, selected, length_key};
}

using Keys = std::vector<std::pair<unsigned, vorel_iret>>;

// The one line that the keys make, without its '\n'.
inline std::string line_of(Format f, std::vector<KeyColumn> columns, const Keys &keys) {
    MemFile m;
    LineWriter w(f, std::move(columns), m.out);
    w.begin_packet();
    for (const auto &[slot, key] : keys)
        w.key(slot, key);
    EXPECT_TRUE(w.end_packet());
    std::string s = m.contents();
    EXPECT_FALSE(s.empty());
    EXPECT_EQ(s.back(), '\n');
    if (!s.empty()) s.pop_back();
    EXPECT_EQ(s.find('\n'), std::string::npos) << "more than one line";
    return s;
}

// One string key named "s".
inline std::string string_line(Format f, const std::string &text) {
    return line_of(f, {column("s", VTYPE_STRING)}, {{0, string_key(text.c_str())}});
}

} // namespace voreld::test
