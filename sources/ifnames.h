// Interface index to name, for the interface names of a message.
#pragma once

#include <cstdint>
#include <ctime>

namespace voreld {

class IfNames {
  public:
    enum class Mode {
        Resolve, // look names up in the namespace we run in
        Numbers, // never look up: a capture's indexes belong to the machine that made it
    };
    static constexpr unsigned name_size = 16; // the message's name fields

    // Resolve keeps a socket for the lookups, opened here: a process that
    // has since given up making sockets still resolves names.
    explicit IfNames(Mode mode = Mode::Resolve);
    ~IfNames();
    IfNames(const IfNames &) = delete;
    IfNames &operator=(const IfNames &) = delete;

    // Writes the name of index into out, NUL-terminated. Index 0 (none)
    // gives an empty name; an index that does not resolve gives its number.
    void name(uint32_t index, char *out);

    // Reads the clock that cached names age by: once for a batch of
    // messages rather than for each name (also done by the constructor).
    void tick();

    // Forgets every cached name.
    void clear();

  private:
    // A few hundred slots cover any real host; a clash only costs a lookup.
    static constexpr unsigned slots = 256;
    // Names are looked up again after this long, so that a renamed or
    // re-created interface shows up under its current name.
    static constexpr time_t max_age_sec = 5;

    struct Entry {
        uint32_t index = 0; // 0: empty slot
        time_t looked_up = 0;
        char name[name_size] = {};
    };

    bool lookup(uint32_t index, char *out) const;

    Mode mode_;
    int sock_ = -1;
    time_t now_ = 0; // as of the last tick()
    Entry cache_[slots];
};

// Writes index as decimal, NUL-terminated; out has room for 11 bytes.
void format_index(uint32_t index, char *out);

} // namespace voreld
