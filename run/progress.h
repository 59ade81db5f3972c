// The progress line of a replay into a terminal.
#pragma once

#include <cstdint>
#include <string>

namespace voreld {

// One line on standard error, redrawn in place at most ten times a second
// and cleared at the end. The caller decides whether it is wanted; it
// draws nothing when it is not.
class Progress {
  public:
    static constexpr uint64_t kRedrawNs = 100'000'000;

    // Wanted when standard error is a terminal that the packet lines do not
    // also go to, the file is a regular one (total > 0), and not --quiet.
    static bool wanted(bool quiet, uint64_t total, bool lines_to_terminal);

    Progress(bool enabled, uint64_t total, uint64_t start_ns)
        : enabled_(enabled), total_(total), start_ns_(start_ns) {}
    ~Progress() { clear(); }
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;

    // bytes of the file read and packets read so far, at now_ns.
    void update(uint64_t now_ns, uint64_t bytes, uint64_t packets);
    void clear();
    bool enabled() const { return enabled_; }

    // "12.3 of 45.6 MiB (27%), 1.23 M packets/s, 0:07 left"; rates under a
    // million in k.
    static std::string text(uint64_t bytes, uint64_t total, uint64_t packets, uint64_t elapsed_ns);

  private:
    bool enabled_;
    bool shown_ = false;
    uint64_t total_;
    uint64_t start_ns_;
    uint64_t drawn_ns_ = 0;
};

} // namespace voreld
