/*
 * Turns interface indexes into names through a small cache with one slot per remainder; entries
 * age by the time that tick() last stored, so without further ticks a cached name never expires.
 */
#include "sources/ifnames.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstring>

namespace voreld {

static_assert(IFNAMSIZ == IfNames::name_size);

void format_index(uint32_t index, char *out) {
    // 4294967295 has 10 digits, plus the NUL.
    auto [end, ec] = std::to_chars(out, out + 10, index);
    (void)ec;
    *end = '\0';
}

void IfNames::tick() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    now_ = ts.tv_sec;
}

IfNames::IfNames(Mode mode) : mode_(mode) {
    if (mode_ == Mode::Resolve) sock_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    tick();
}

IfNames::~IfNames() {
    if (sock_ >= 0) ::close(sock_);
}

bool IfNames::lookup(uint32_t index, char *out) const {
    // Reached when socket() failed in the constructor; if_indextoname opens a socket of its own
    // for the call.
    if (sock_ < 0) return if_indextoname(index, out) != nullptr;
    ifreq ifr{};
    ifr.ifr_ifindex = static_cast<int>(index);
    if (::ioctl(sock_, SIOCGIFNAME, &ifr) != 0) return false;
    std::memcpy(out, ifr.ifr_name, name_size);
    out[name_size - 1] = '\0';
    return true;
}

void IfNames::name(uint32_t index, char *out) {
    if (index == 0) {
        out[0] = '\0';
        return;
    }
    if (mode_ == Mode::Numbers) {
        format_index(index, out);
        return;
    }

    Entry &e = cache_[index % slots];
    // Indexes 3 and 259 share slot 3, so each evicts the other. A failed lookup is cached too: its
    // number stands until the entry is 5 seconds old.
    if (e.index != index || now_ - e.looked_up >= max_age_sec) {
        if (!lookup(index, e.name)) format_index(index, e.name);
        e.index = index;
        e.looked_up = now_;
    }
    // Copies all 16 bytes however short the name, so out must have room for name_size.
    std::memcpy(out, e.name, sizeof e.name);
}

void IfNames::clear() {
    for (Entry &e : cache_)
        e = Entry{};
}

} // namespace voreld
