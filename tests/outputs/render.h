// Runs keys through a LineWriter into an in-memory file and reads it back.
#pragma once

#include "outputs/formats/line_writer.h"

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

// One packet's line through write(), as a destination writes it, into
// out; false once the output has failed. With a shape, the writer walks
// what it made of that shape (made at the first line of it) instead of
// the keys one by one.
inline bool write_line(LineWriter &w, Output &out, const std::vector<KeyRef> &view,
                       uint32_t shape = PacketView::kNoShape) {
    w.write({nullptr, view.data(), static_cast<uint32_t>(view.size()), VOREL_FAMILY_IPV4, shape});
    return !out.failed();
}

// The one line that the view makes, without its '\n'. The keys are the
// very objects that a column may point at (a length key).
inline std::string line_of(Format f, std::vector<KeyColumn> columns,
                           const std::vector<KeyRef> &view) {
    for (size_t i = 1; i < view.size(); ++i)
        EXPECT_LT(view[i - 1].slot, view[i].slot) << "a view is in slot order";
    MemFile m;
    LineWriter w(f, columns, m.out);
    EXPECT_TRUE(write_line(w, m.out, view));
    std::string s = m.contents();
    EXPECT_FALSE(s.empty());
    EXPECT_EQ(s.back(), '\n');
    // The same line when the view is of a shape: the first of it, one that
    // takes what the first made, and again after another shape took its
    // place.
    MemFile shaped_file;
    LineWriter shaped(f, std::move(columns), shaped_file.out);
    for (const uint32_t shape : {7u, 7u, 7u + 128u, 7u})
        EXPECT_TRUE(write_line(shaped, shaped_file.out, view, shape));
    EXPECT_EQ(shaped_file.contents(), s + s + s + s) << "by shape";
    if (!s.empty()) s.pop_back();
    EXPECT_EQ(s.find('\n'), std::string::npos) << "more than one line";
    return s;
}

// Keys by value, for the tests that need no key's address.
using Keys = std::vector<std::pair<unsigned, vorel_iret>>;
inline std::string line_of(Format f, std::vector<KeyColumn> columns, const Keys &keys) {
    std::vector<KeyRef> view;
    for (const auto &[slot, key] : keys)
        view.push_back({slot, &key});
    return line_of(f, std::move(columns), view);
}

// One string key named "s".
inline std::string string_line(Format f, const std::string &text) {
    return line_of(f, {column("s", VTYPE_STRING)}, {{0, string_key(text.c_str())}});
}

} // namespace voreld::test
