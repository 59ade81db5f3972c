// The registry of interpreters that loaded modules hand to the host, and the
// per-packet cycle that drives them.
#pragma once

#include <voreld/voreld.h>

#include <array>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

namespace voreld {

class Registry {
  public:
    // Keeps the record by address, filed under IPv4 unless a family table
    // names it. Refuses a null record, one without an interpreter function
    // or key array, and a name already registered.
    bool add(vorel_interpreter *ip);

    // A module's family table (see vorel_family in the header), ended by an
    // entry with an empty name: each entry sets the families of the record
    // of that name, registered now or later.
    void declare_families(const vorel_family *table);

    std::span<vorel_interpreter *const> interpreters() const { return interps_; }

    // The families (VOREL_FAMILY_* bits) whose messages the record takes.
    uint32_t families(const vorel_interpreter *ip) const;
    // Whether any record takes messages of this family.
    bool takes(uint32_t family) const { return !calls_[family_index(family)].empty(); }
    // Names that a family table gave but no registered record carries.
    std::vector<std::string> declared_but_missing() const;

    // Every registered key, in registration order and then array order. A
    // key's position here is its slot, the number the cycle hands out.
    // Key names need not be unique: both families have "tcp.dport".
    std::span<vorel_iret *const> keys() const { return keys_; }

    // Slot of the first key with this name, or -1.
    int find_key(std::string_view name) const;

    // One packet of family (one VOREL_FAMILY_* bit): call each record that
    // takes it in registration order and, as soon as it answers, hand each
    // present key of its array to sink(slot, key), clearing its presence as
    // it goes; so the keys reach sink in slot order. Then call done(), then
    // free the values that were present and released. Presence is clear on
    // every key between packets: an array that came back null was not
    // written (the module contract), so it is not visited at all. In done()
    // every value handed over is still valid, but the keys no longer carry
    // KEYF_PRESENT: what sink was handed is what is present.
    //
    // Always inlined into its caller: the consumer's cursor then stays in a
    // register instead of being stored and read back for every key.
    template <typename Sink, typename Done>
    [[gnu::always_inline]] inline void run(vorel_packet_msg *msg, uint32_t family, Sink &&sink,
                                           Done &&done);
    template <typename Sink> void run(vorel_packet_msg *msg, uint32_t family, Sink &&sink) {
        run(msg, family, sink, [] {});
    }
    // An IPv4 packet.
    template <typename Sink, typename Done>
    void run(vorel_packet_msg *msg, Sink &&sink, Done &&done) {
        run(msg, VOREL_FAMILY_IPV4, sink, done);
    }
    template <typename Sink> void run(vorel_packet_msg *msg, Sink &&sink) {
        run(msg, VOREL_FAMILY_IPV4, sink, [] {});
    }

    // A present key as the cycle hands it to an output: its slot, and the
    // key.
    struct Present {
        uint32_t slot;
        const vorel_iret *key;
    };
    // What run() does, for a consumer that keeps the present keys as
    // Present pairs (or a type laid out as one): they are written from out
    // on, in slot order, and done(end) is called with the end of them.
    // Each pair is copied whole from a table made at registration, so a
    // present key costs its test, its clearing and one 16-byte copy.
    template <typename Ref, typename Done>
    [[gnu::always_inline]] inline Ref *gather(vorel_packet_msg *msg, uint32_t family, Ref *out,
                                              Done &&done);

  private:
    static constexpr size_t kFamilies = 2;
    static size_t family_index(uint32_t family) { return family == VOREL_FAMILY_IPV6 ? 1 : 0; }

    struct Entry {
        vorel_interpreter *ip;
        unsigned first_slot; // slot of its first key
        uint32_t families;
    };
    // What the cycle needs of one record, in one place.
    struct Call {
        vorel_interpreter *ip;
        vorel_iret *keys; // ip->result
        vorel_iret *end;  // behind its last key
        unsigned first_slot;
        bool releases;       // some key's static flags carry KEYF_RELEASE
        const Present *refs; // the pair of each of its keys, in array order
        unsigned groups;     // its keys in fours, and the rest
        unsigned rest;
    };
    template <bool kReleases, typename Sink>
    [[gnu::always_inline]] static inline size_t hand_over(const Call &c, Sink &sink, void **to_free,
                                                          size_t n_free);
    template <bool kReleases, typename Ref>
    [[gnu::always_inline]] static inline Ref *gather_one(const Call &c, Ref *out, void **to_free,
                                                         size_t &n_free);

    uint32_t declared_families(const char *name) const;
    void rebuild_calls();

    std::vector<vorel_interpreter *> interps_;
    std::vector<Entry> entries_; // per interpreter, in registration order
    std::vector<vorel_iret *> keys_;
    std::vector<Present> present_; // {slot, key} of every slot
    std::vector<vorel_family> declared_;
    std::array<std::vector<Call>, kFamilies> calls_; // per family, in registration order
    // Room for one packet's released values: one per key whose static
    // flags carry KEYF_RELEASE, so the cycle never grows it.
    std::vector<void *> to_free_;
};

template <typename Sink, typename Done>
void Registry::run(vorel_packet_msg *msg, uint32_t family, Sink &&sink, Done &&done) {
    void **const to_free = to_free_.data();
    size_t n_free = 0;
    // Each array is handed over right after its record answers, while its
    // keys are still in the cache; the records do not read one another's.
    for (const Call &c : calls_[family_index(family)]) {
        // The keys are read from the registered array, whose slots they
        // have: the answer only says whether there is anything to read.
        if (c.ip->interp(c.ip, msg) == nullptr) continue;
        n_free = c.releases ? hand_over<true>(c, sink, to_free, n_free)
                            : hand_over<false>(c, sink, to_free, n_free);
    }

    done();

    for (size_t i = 0; i < n_free; ++i)
        std::free(to_free[i]);
}

// One answered array: each present key to sink, its presence cleared, its
// value kept for release if its static flags say so. The check for release
// is left out of the loop for the arrays that have no such key.
template <bool kReleases, typename Sink>
size_t Registry::hand_over(const Call &c, Sink &sink, void **to_free, size_t n_free) {
    unsigned slot = c.first_slot;
    for (vorel_iret *key = c.keys; key != c.end; ++key, ++slot) {
        const uint16_t flags = key->flags;
        if (!(flags & KEYF_PRESENT)) continue;
        sink(slot, *key);
        key->flags = static_cast<uint16_t>(flags & ~KEYF_PRESENT);
        if (kReleases && (flags & KEYF_RELEASE)) to_free[n_free++] = key->value.ptr;
    }
    return n_free;
}

template <typename Ref, typename Done>
Ref *Registry::gather(vorel_packet_msg *msg, uint32_t family, Ref *out, Done &&done) {
    static_assert(sizeof(Ref) == sizeof(Present) && std::is_trivially_copyable_v<Ref> &&
                  offsetof(Ref, slot) == offsetof(Present, slot) &&
                  offsetof(Ref, key) == offsetof(Present, key));
    void **const to_free = to_free_.data();
    size_t n_free = 0;
    for (const Call &c : calls_[family_index(family)]) {
        if (c.ip->interp(c.ip, msg) == nullptr) continue;
        out = c.releases ? gather_one<true>(c, out, to_free, n_free)
                         : gather_one<false>(c, out, to_free, n_free);
    }

    done(out);

    for (size_t i = 0; i < n_free; ++i)
        std::free(to_free[i]);
    return out;
}

// One answered array into out: unrolled by four, so that the loop's own
// count and test are paid once for four keys.
template <bool kReleases, typename Ref>
Ref *Registry::gather_one(const Call &c, Ref *out, void **to_free, size_t &n_free) {
    vorel_iret *key = c.keys;
    const Present *ref = c.refs;
    const auto one = [&](size_t i) {
        const uint16_t flags = key[i].flags;
        if (!(flags & KEYF_PRESENT)) return;
        key[i].flags = static_cast<uint16_t>(flags & ~KEYF_PRESENT);
        std::memcpy(static_cast<void *>(out++), &ref[i], sizeof(Present));
        if (kReleases && (flags & KEYF_RELEASE)) to_free[n_free++] = key[i].value.ptr;
    };
    for (unsigned n = c.groups; n != 0; --n, key += 4, ref += 4) {
        one(0);
        one(1);
        one(2);
        one(3);
    }
    switch (c.rest) { // in slot order, as the groups
    case 3:
        one(0);
        one(1);
        one(2);
        break;
    case 2:
        one(0);
        one(1);
        break;
    case 1:
        one(0);
        break;
    default:
        break;
    }
    return out;
}

// The registry that the host services of the shared header feed.
Registry &host_registry();

// Loads a module with dlopen; its load-time entry registers its
// interpreters into host_registry(), and its family table, if it exports
// one, is applied there. On failure returns false with the
// loader's own words in error. A module already loaded is refused, since
// loading it again would not run its entry again.
bool load_module(const std::string &path, std::string &error);

// Messages of __voreld_log below this level are not written (default: all
// but debug).
void set_log_threshold(int level);

} // namespace voreld
