// The registry of interpreters that loaded modules hand to the host, and the
// per-packet cycle that drives them.
#pragma once

#include "runtime/key_ref.h"

#include <voreld/voreld.h>

#include <array>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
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
    using Present = KeyRef;
    // One packet's present keys, as hand_over() gives them. Most packets
    // carry one of a few sets of present keys: each set seen is a shape,
    // numbered from 0 in the order met, whose list of keys is made once and
    // handed out again for every packet of that set. A packet of a set met
    // when kMaxShapes were already known is handed over in a list of its
    // own, with shape kNoShape.
    struct Keys {
        const Present *keys; // in slot order
        uint32_t count;
        uint32_t shape;
    };
    static constexpr uint32_t kNoShape = UINT32_MAX;
    static constexpr size_t kMaxShapes = 128;
    // What run() does, for a consumer of whole lists: done(keys) is called
    // once with the packet's present keys, their presence already cleared,
    // then the values that were present and released are freed. A present
    // key costs the reading and clearing of its flags, nothing more.
    template <typename Done>
    [[gnu::always_inline]] inline void hand_over(vorel_packet_msg *msg, uint32_t family,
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
        unsigned first_slot;
        bool releases; // some key's static flags carry KEYF_RELEASE
        unsigned key_num;
        // Reads and clears the presence of its keys: bit i for key i.
        uint64_t (*take)(vorel_iret *keys, unsigned n);
    };
    // hand_over() for the families whose records do not fit a place: by
    // hash and probe, or key by key for records too large for a mask.
    // Inlined as the rest: out of line, the consumer's closure would be
    // built in memory for every packet.
    template <typename Done>
    [[gnu::always_inline]] inline void hand_over_unplaced(vorel_packet_msg *msg, uint32_t family,
                                                          Done &done);
    template <bool kReleases, typename Sink>
    [[gnu::always_inline]] static inline size_t hand_over(const Call &c, Sink &sink, void **to_free,
                                                          size_t n_free);

    // Records of more keys than a mask holds, or families of more records
    // than kMaxCalls, go the way of a packet of no known shape.
    static constexpr size_t kMaxCalls = 16;
    static constexpr unsigned kMaskKeys = 64;
    // A set of present keys: which keys of each record of its family's
    // calls (bit i of presence[j] for key i of call j) and what follows.
    struct Shape {
        uint32_t family_index;
        std::array<uint64_t, kMaxCalls> presence;
        std::vector<Present> keys;
        std::vector<vorel_iret *> released; // present keys whose static flags carry KEYF_RELEASE
    };
    // The index in shapes_ of the set, made now if new; kNoShape when it is
    // new and there is no room.
    [[gnu::always_inline]] static inline uint64_t presence_hash(size_t f, const uint64_t *presence,
                                                                size_t n);
    [[gnu::always_inline]] inline uint32_t find_shape(size_t f, const uint64_t *presence, size_t n,
                                                      uint64_t hash);
    uint32_t add_shape(size_t f, const uint64_t *presence, size_t n, size_t place);
    // A packet of no known shape: its keys in unshaped_keys_, the values to
    // release in to_free_ (n_free of them).
    Keys unshaped(size_t f, const uint64_t *presence, size_t &n_free);
    // each(pair, key) for every key of the set, in slot order.
    template <typename Each>
    void each_present(size_t f, const uint64_t *presence, size_t n, Each &&each) const;

    // The way to a shape that most packets take: a place for each set of
    // records that answered (bit j for call j: no hash), holding what each
    // of them had present the last time that set answered, and the shape it
    // made. Most records answer with the same keys present packet after
    // packet, most with all or none, so each answered record's presence is
    // taken by a function made for what its place expects (all present:
    // the flags ANDed and one test; none: ORed; some absent: those flipped
    // to present first), and the masks compared.
    // A mismatch, or a place not filled yet, goes the general way above and
    // fills the place; its previous content is kept as a second way, so two
    // sets that share their answering records (a packet with link-layer
    // bytes and one without) do not evict each other.
    static constexpr size_t kPlaceCalls = 8;
    // Takes the presence of an array of its length, bit i for key i, and
    // clears it; absent: the keys its place expects absent.
    using Take = uint64_t (*)(vorel_iret *keys, uint64_t absent);
    struct Expected {
        vorel_iret *keys;
        Take take;
        uint64_t absent;
        uint64_t mask; // ways[0]'s, beside what checks it
    };
    // A shape as a place hands it over.
    struct Way {
        const Present *keys = nullptr;
        uint32_t count = 0;
        uint32_t shape = kNoShape;             // kNoShape: none yet
        vorel_iret *const *released = nullptr; // present keys whose values are freed
        uint32_t n_released = 0;
        std::array<uint64_t, kPlaceCalls> masks{}; // by answered record, in call order
    };
    struct Place {
        uint32_t n = 0;                               // records that answered
        std::array<uint8_t, kPlaceCalls> call{};      // their indices in calls_
        std::array<Expected, kPlaceCalls> expected{}; // made for ways[0]
        std::array<Way, 2> ways;                      // the last shape made here, the one before
    };
    // The way of this place whose masks are got; else the shape found (and
    // made, if new) the general way, made this place's first way. For a new
    // set met with no room left, a list of the packet's own.
    const Way &place_miss(size_t f, Place &p, const uint64_t *got);
    void fill_places(size_t f);

    uint32_t declared_families(const char *name) const;
    void rebuild_calls();

    std::vector<vorel_interpreter *> interps_;
    std::vector<Entry> entries_; // per interpreter, in registration order
    std::vector<vorel_iret *> keys_;
    std::vector<Present> present_; // {slot, key} of every slot
    std::array<bool, kFamilies> shaped_{}; // whose calls all fit a mask
    std::vector<Shape> shapes_;
    uint32_t shape_base_ = 0; // the number of shapes_[0]
    // Open addressing over shapes_: index + 1, 0 for an empty place.
    static constexpr size_t kShapePlaces = 2 * kMaxShapes;
    std::array<uint16_t, kShapePlaces> shape_places_{};
    std::vector<Present> unshaped_keys_; // one room per slot
    // The places, indexed by the records that answered; calls_' records and
    // their number beside them.
    std::array<bool, kFamilies> placed_{}; // whose calls all fit a place
    std::array<std::vector<Place>, kFamilies> places_;
    std::array<std::array<vorel_interpreter *, kPlaceCalls>, kFamilies> place_ips_{};
    std::array<uint32_t, kFamilies> place_calls_{};
    Way unshaped_way_;                            // a place's packet of no known shape
    std::vector<vorel_iret *> unshaped_released_; // its values to free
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
    for (vorel_iret *key = c.keys, *end = c.keys + c.key_num; key != end; ++key, ++slot) {
        const uint16_t flags = key->flags;
        if (!(flags & KEYF_PRESENT)) continue;
        sink(slot, *key);
        key->flags = static_cast<uint16_t>(flags & ~KEYF_PRESENT);
        if (kReleases && (flags & KEYF_RELEASE)) to_free[n_free++] = key->value.ptr;
    }
    return n_free;
}

// The presence of keys 0 to n - 1 of an array, bit i for key i, cleared:
// each key's flags read at a fixed offset, with no loop to count, and
// stored again only when present (storing every key's flags, or clearing
// them in place, was slower here for fewer instructions).
template <size_t... I>
[[gnu::always_inline]] inline uint64_t take_presence(vorel_iret *k, std::index_sequence<I...>) {
    uint64_t m = 0;
    const auto one = [&](size_t i) {
        const uint16_t flags = k[i].flags;
        if (!(flags & KEYF_PRESENT)) return;
        m |= uint64_t{1} << i;
        k[i].flags = static_cast<uint16_t>(flags & ~KEYF_PRESENT);
    };
    (one(I), ...);
    (void)one; // an array of no keys
    return m;
}

uint64_t Registry::presence_hash(size_t f, const uint64_t *presence, size_t n) {
    uint64_t hash = f + 1;
    // Folded with one-cycle steps; mixed by one multiplication.
    for (size_t j = 0; j < n; ++j)
        hash = (hash << 7 | hash >> 57) ^ presence[j];
    return hash * 0x9e3779b97f4a7c15ULL;
}

uint32_t Registry::find_shape(size_t f, const uint64_t *presence, size_t n, uint64_t hash) {
    static_assert(kShapePlaces == 256);
    for (size_t at = hash >> 56;; at = (at + 1) % kShapePlaces) {
        const uint16_t place = shape_places_[at];
        if (place == 0) return add_shape(f, presence, n, at);
        const Shape &s = shapes_[place - 1u];
        if (s.family_index != f) continue;
        size_t j = 0;
        while (j < n && s.presence[j] == presence[j])
            ++j;
        if (j == n) return place - 1u;
    }
}

template <typename Done>
void Registry::hand_over(vorel_packet_msg *msg, uint32_t family, Done &&done) {
    const size_t f = family_index(family);
    if (!placed_[f]) [[unlikely]] {
        hand_over_unplaced(msg, family, done);
        return;
    }
    // The records in a list of their own, read into locals: the calls
    // could write anything as far as the compiler knows.
    vorel_interpreter *const *ip = place_ips_[f].data();
    vorel_interpreter *const *const end = ip + place_calls_[f];
    unsigned answered = 0;
    for (unsigned bit = 1; ip != end; ++ip, bit <<= 1)
        if ((*ip)->interp(*ip, msg) != nullptr) answered |= bit;
    Place &p = places_[f][answered];
    uint64_t got[kPlaceCalls];
    uint64_t *out = got;
    uint64_t differ = 0;
    for (const Expected *e = p.expected.data(), *last = e + p.n; e != last; ++e, ++out) {
        *out = e->take(e->keys, e->absent);
        differ |= *out ^ e->mask;
    }
    const Way &w = differ == 0 && p.ways[0].shape != kNoShape ? p.ways[0] : place_miss(f, p, got);
    done(Keys{w.keys, w.count, w.shape});
    for (uint32_t i = 0; i < w.n_released; ++i)
        std::free(w.released[i]->value.ptr);
}

template <typename Done>
void Registry::hand_over_unplaced(vorel_packet_msg *msg, uint32_t family, Done &done) {
    const size_t f = family_index(family);
    const std::vector<Call> &calls = calls_[f];
    uint64_t presence[kMaxCalls];
    if (!shaped_[f]) {
        // Records too large for a mask: key by key, as run() goes.
        Present *const out = unshaped_keys_.data();
        Present *end = out;
        run(
            msg, family, [&end](unsigned slot, const vorel_iret &key) { *end++ = {slot, &key}; },
            [&] { done(Keys{out, static_cast<uint32_t>(end - out), kNoShape}); });
        return;
    }
    const size_t n = calls.size();
    for (size_t j = 0; j < n; ++j) {
        const Call &c = calls[j];
        uint64_t m = 0;
        if (c.ip->interp(c.ip, msg) != nullptr) m = c.take(c.keys, c.key_num);
        presence[j] = m;
    }
    const uint32_t shape = find_shape(f, presence, n, presence_hash(f, presence, n));
    if (shape == kNoShape) {
        size_t n_free = 0;
        done(unshaped(f, presence, n_free));
        for (size_t i = 0; i < n_free; ++i)
            std::free(to_free_[i]);
        return;
    }
    const Shape &s = shapes_[shape];
    done(Keys{s.keys.data(), static_cast<uint32_t>(s.keys.size()), shape_base_ + shape});
    for (vorel_iret *key : s.released)
        std::free(key->value.ptr);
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
