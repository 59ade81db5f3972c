#include "run/prefix_counts.h"

#include <cstring>

namespace voreld {

namespace {

// FNV-1a: a prefix is short, and a hostile one can at worst make its own
// lookups slower, never anyone's memory larger.
uint32_t hash_of(const char *text, size_t length) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < length; ++i) {
        h ^= static_cast<unsigned char>(text[i]);
        h *= 16777619u;
    }
    return h;
}

size_t table_size_for(size_t capacity) {
    size_t size = 8;
    while (size < capacity * 2)
        size *= 2;
    return size;
}

} // namespace

PrefixCounts::PrefixCounts(size_t capacity)
    : slots_(table_size_for(capacity), kEmptySlot), capacity_(capacity) {
    entries_.reserve(capacity);
}

void PrefixCounts::count(const char *prefix) {
    size_t length = strnlen(prefix, kLongest + 1);
    if (length > kLongest) length = kLongest;
    while (length > 0 && prefix[length - 1] == ' ')
        --length;
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash_of(prefix, length) & mask;; i = (i + 1) & mask) {
        const uint32_t at = slots_[i];
        if (at == kEmptySlot) {
            if (entries_.size() == capacity_) {
                ++other_;
                return;
            }
            Entry e{};
            std::memcpy(e.text, prefix, length);
            e.length = static_cast<uint8_t>(length);
            e.packets = 1;
            slots_[i] = static_cast<uint32_t>(entries_.size());
            entries_.push_back(e); // within the reserve: no allocation
            return;
        }
        Entry &e = entries_[at];
        if (e.length == length && std::memcmp(e.text, prefix, length) == 0) {
            ++e.packets;
            return;
        }
    }
}

std::vector<std::pair<std::string, uint64_t>> PrefixCounts::snapshot() const {
    std::vector<std::pair<std::string, uint64_t>> out;
    out.reserve(entries_.size());
    for (const Entry &e : entries_)
        out.emplace_back(std::string(e.text, e.length), e.packets);
    return out;
}

} // namespace voreld
