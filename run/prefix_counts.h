// Packets per log prefix, for the metrics: "drops per rule" without a
// database. A fixed table made at the start, so that counting a packet
// allocates nothing; past its capacity the rest count as one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace voreld {

class PrefixCounts {
  public:
    static constexpr size_t kDefaultCapacity = 64;
    static constexpr size_t kLongest = 31; // a message's prefix, without its NUL
    static constexpr const char *kOtherLabel = "(other)";

    // capacity: how many distinct prefixes get a count of their own.
    explicit PrefixCounts(size_t capacity = kDefaultCapacity);

    // prefix: the message's NUL-terminated text of at most 32 bytes. The
    // trailing spaces that rules put before the kernel's text are not part
    // of what is counted under ("drop-in " and "drop-in" are one rule).
    void count(const char *prefix);

    // Each prefix counted so far with its packets, in the order first seen,
    // and the packets of prefixes past the capacity.
    std::vector<std::pair<std::string, uint64_t>> snapshot() const;
    uint64_t other() const { return other_; }

  private:
    struct Entry {
        char text[kLongest];
        uint8_t length;
        uint64_t packets;
    };
    static constexpr uint32_t kEmptySlot = UINT32_MAX;

    std::vector<Entry> entries_;  // reserved to the capacity once
    std::vector<uint32_t> slots_; // open addressing: index into entries_
    size_t capacity_;
    uint64_t other_ = 0;
};

} // namespace voreld
