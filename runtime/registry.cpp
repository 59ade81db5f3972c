#include "runtime/registry.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace voreld {

namespace {

// Arrays up to this long have their presence read by a function of their
// own length; longer ones (up to kMaskKeys) by a loop.
constexpr unsigned kUnrolledKeys = 32;

template <unsigned N> uint64_t take_fixed(vorel_iret *keys, unsigned) {
    return take_presence(keys, std::make_index_sequence<N>{});
}

uint64_t take_looped(vorel_iret *keys, unsigned n) {
    uint64_t m = 0;
    for (unsigned i = 0; i < n; ++i) {
        const uint16_t flags = keys[i].flags;
        m |= static_cast<uint64_t>(flags & KEYF_PRESENT) << i;
        keys[i].flags = static_cast<uint16_t>(flags & ~KEYF_PRESENT);
    }
    return m;
}

template <size_t... N>
constexpr std::array<uint64_t (*)(vorel_iret *, unsigned), sizeof...(N)>
takers(std::index_sequence<N...>) {
    return {take_fixed<N>...};
}
constexpr auto kTakers = takers(std::make_index_sequence<kUnrolledKeys + 1>{});

constexpr uint64_t all_keys(unsigned n) {
    return n >= 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1;
}

// Whether keys 0 to n - 1 all carry KEYF_PRESENT: their flags ANDed, one
// test.
template <size_t... I>
[[gnu::always_inline]] inline bool all_present(const vorel_iret *k, std::index_sequence<I...>) {
    uint16_t a = KEYF_PRESENT;
    ((a &= k[I].flags), ...);
    return (a & KEYF_PRESENT) != 0;
}
template <size_t... I>
[[gnu::always_inline]] inline bool none_present(const vorel_iret *k, std::index_sequence<I...>) {
    uint16_t o = 0;
    ((o |= k[I].flags), ...);
    return (o & KEYF_PRESENT) == 0;
}
template <size_t... I>
[[gnu::always_inline]] inline void clear_all(vorel_iret *k, std::index_sequence<I...>) {
    // The flags are read again rather than kept from the test: a clear is
    // then one instruction on memory, with nothing held in registers.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    ((k[I].flags = static_cast<uint16_t>(k[I].flags & ~KEYF_PRESENT)), ...);
}
[[gnu::always_inline]] inline void flip(vorel_iret *k, uint64_t keys) {
    for (; keys != 0; keys &= keys - 1)
        k[__builtin_ctzll(keys)].flags ^= KEYF_PRESENT;
}

// A place's take (Registry::Take).
using TakeFn = uint64_t (*)(vorel_iret *keys, uint64_t absent);

// The presence of an array whose place expects no key present.
template <unsigned N> uint64_t take_none(vorel_iret *keys, uint64_t) {
    if (none_present(keys, std::make_index_sequence<N>{})) [[likely]]
        return 0;
    return take_fixed<N>(keys, N);
}

// The presence of an array whose place expects every key present.
template <unsigned N> uint64_t take_all(vorel_iret *keys, uint64_t) {
    constexpr auto every = std::make_index_sequence<N>{};
    if (all_present(keys, every)) [[likely]] {
        clear_all(keys, every);
        return all_keys(N);
    }
    return take_fixed<N>(keys, N);
}

// The presence of an array whose place expects every key present but those
// of absent ("tcp" without URG: all but "tcp.urgp"). Those are flipped to
// present so that one test of all the flags checks the whole expectation;
// clearing every key then leaves them absent again. If the test fails they
// are flipped back and the presence read key by key.
template <unsigned N> uint64_t take_but(vorel_iret *keys, uint64_t absent) {
    constexpr auto every = std::make_index_sequence<N>{};
    flip(keys, absent);
    if (all_present(keys, every)) [[likely]] {
        clear_all(keys, every);
        return all_keys(N) & ~absent;
    }
    flip(keys, absent);
    return take_fixed<N>(keys, N);
}

template <size_t... N> constexpr std::array<TakeFn, sizeof...(N)> nones(std::index_sequence<N...>) {
    return {take_none<N>...};
}
template <size_t... N> constexpr std::array<TakeFn, sizeof...(N)> alls(std::index_sequence<N...>) {
    return {take_all<N>...};
}
template <size_t... N> constexpr std::array<TakeFn, sizeof...(N)> buts(std::index_sequence<N...>) {
    return {take_but<N>...};
}
constexpr auto kTakeNone = nones(std::make_index_sequence<kUnrolledKeys + 1>{});
constexpr auto kTakeBut = buts(std::make_index_sequence<kUnrolledKeys + 1>{});
constexpr auto kTakeAll = alls(std::make_index_sequence<kUnrolledKeys + 1>{});

// The take for an array of n keys whose place expects mask.
TakeFn take_for(unsigned n, uint64_t mask) {
    if (mask == 0) return kTakeNone[n];
    return mask == all_keys(n) ? kTakeAll[n] : kTakeBut[n];
}

// The terminator must lie inside the array, because strcmp and the log's %s later read these names
// without a bound.
bool name_fits(const char (&name)[VOREL_NAME_LEN]) {
    return std::memchr(name, '\0', VOREL_NAME_LEN) != nullptr && name[0] != '\0';
}

} // namespace

bool Registry::add(vorel_interpreter *ip) {
    // A null result is accepted only with key_num 0, when no loop reads through it.
    if (ip == nullptr || ip->interp == nullptr || (ip->key_num != 0 && ip->result == nullptr)) {
        __voreld_log(VOREL_LOG_ERROR, "runtime", __LINE__,
                     "refused an interpreter without function or keys");
        return false;
    }
    if (!name_fits(ip->name)) {
        __voreld_log(VOREL_LOG_ERROR, "runtime", __LINE__,
                     "refused an interpreter whose name is empty or unterminated");
        return false;
    }
    for (const vorel_interpreter *known : interps_) {
        if (std::strcmp(known->name, ip->name) == 0) {
            __voreld_log(VOREL_LOG_ERROR, "runtime", __LINE__,
                         "refused interpreter \"%s\": name already registered", ip->name);
            return false;
        }
    }
    for (uint32_t k = 0; k < ip->key_num; ++k) {
        if (!name_fits(ip->result[k].key)) {
            __voreld_log(VOREL_LOG_ERROR, "runtime", __LINE__,
                         "refused interpreter \"%s\": key %u has an empty or unterminated name",
                         ip->name, k);
            return false;
        }
    }

    interps_.push_back(ip);
    // Taken before the loop below grows keys_: with 5 keys registered, a record of 3 gets first
    // slot 5 and slots 5, 6 and 7.
    entries_.push_back({ip, static_cast<unsigned>(keys_.size()), declared_families(ip->name)});
    for (uint32_t k = 0; k < ip->key_num; ++k) {
        vorel_iret *key = &ip->result[k];
        present_.push_back({static_cast<uint32_t>(keys_.size()), key});
        keys_.push_back(key);
        // The cycle keeps presence clear between packets from here on.
        key->flags &= static_cast<uint16_t>(~KEYF_PRESENT);
        // KEYF_RELEASE is part of a key's static table entry, so the room
        // for the values to release can be made once here.
        if (key->flags & KEYF_RELEASE) to_free_.push_back(nullptr);
    }
    rebuild_calls();
    return true;
}

void Registry::declare_families(const vorel_family *table) {
    // A table is the module's static data; a bound keeps one that lost its
    // terminator from running on.
    constexpr size_t kMaxEntries = 256;
    for (size_t i = 0; i < kMaxEntries && table[i].name[0] != '\0'; ++i) {
        if (std::memchr(table[i].name, '\0', VOREL_NAME_LEN) == nullptr) break;
        const auto known =
            std::find_if(declared_.begin(), declared_.end(), [&](const vorel_family &d) {
                return std::strcmp(d.name, table[i].name) == 0;
            });
        // A repeated name overwrites its earlier entry, so declared_ holds each name once and the
        // last declaration wins.
        if (known != declared_.end())
            known->families = table[i].families;
        else
            declared_.push_back(table[i]);
    }
    for (Entry &e : entries_)
        e.families = declared_families(e.ip->name);
    rebuild_calls();
}

uint32_t Registry::declared_families(const char *name) const {
    for (const vorel_family &d : declared_)
        if (std::strcmp(d.name, name) == 0) return d.families;
    return VOREL_FAMILY_IPV4; // what registering has always meant
}

void Registry::rebuild_calls() {
    const uint32_t bits[kFamilies] = {VOREL_FAMILY_IPV4, VOREL_FAMILY_IPV6};
    for (size_t f = 0; f < kFamilies; ++f) {
        calls_[f].clear();
        shaped_[f] = true;
        for (const Entry &e : entries_) {
            if (!(e.families & bits[f])) continue;
            vorel_iret *const keys = e.ip->result;
            bool releases = false;
            for (uint32_t k = 0; k < e.ip->key_num; ++k)
                releases = releases || (keys[k].flags & KEYF_RELEASE) != 0;
            const uint32_t n = e.ip->key_num;
            calls_[f].push_back({e.ip, keys, e.first_slot, releases, n,
                                 n <= kUnrolledKeys ? kTakers[n] : take_looped});
            shaped_[f] = shaped_[f] && n <= kMaskKeys;
        }
        shaped_[f] = shaped_[f] && calls_[f].size() <= kMaxCalls;
        placed_[f] = shaped_[f] && calls_[f].size() <= kPlaceCalls;
        for (const Call &c : calls_[f])
            placed_[f] = placed_[f] && c.key_num <= kUnrolledKeys;
    }
    // The shapes were of the calls as they were; their numbers are not
    // given again, so that a consumer's note of one cannot mistake another.
    shape_base_ += static_cast<uint32_t>(shapes_.size());
    shapes_.clear();
    shapes_.reserve(kMaxShapes);
    shape_places_.fill(0);
    unshaped_keys_.resize(keys_.size());
    unshaped_released_.resize(to_free_.size());
    for (size_t f = 0; f < kFamilies; ++f)
        fill_places(f);
}

void Registry::fill_places(size_t f) {
    places_[f].clear();
    place_calls_[f] = 0;
    if (!placed_[f]) return;
    place_calls_[f] = static_cast<uint32_t>(calls_[f].size());
    const std::vector<Call> &calls = calls_[f];
    places_[f].resize(size_t{1} << calls.size());
    for (size_t j = 0; j < calls.size(); ++j)
        place_ips_[f][j] = calls[j].ip;
    for (size_t answered = 0; answered < places_[f].size(); ++answered) {
        Place &p = places_[f][answered];
        for (size_t j = 0; j < calls.size(); ++j) {
            if (!(answered >> j & 1)) continue;
            // Until its first packet a place expects every key present; its
            // empty ways send that packet the general way.
            p.call[p.n] = static_cast<uint8_t>(j);
            p.expected[p.n] = {calls[j].keys, kTakeAll[calls[j].key_num], 0, 0};
            ++p.n;
        }
    }
}

const Registry::Way &Registry::place_miss(size_t f, Place &p, const uint64_t *got) {
    const Way &before = p.ways[1];
    if (before.shape != kNoShape && std::equal(got, got + p.n, before.masks.begin())) return before;

    const std::vector<Call> &calls = calls_[f];
    const size_t n = calls.size();
    uint64_t presence[kMaxCalls] = {};
    for (uint32_t i = 0; i < p.n; ++i)
        presence[p.call[i]] = got[i];
    const uint32_t shape = find_shape(f, presence, n, presence_hash(f, presence, n));
    if (shape == kNoShape) {
        // A new set with no room left for it: a list of its own, and the
        // place keeps what it had.
        Present *const out = unshaped_keys_.data();
        Present *end = out;
        vorel_iret **const released = unshaped_released_.data();
        uint32_t n_released = 0;
        each_present(f, presence, n, [&](const Present &ref, vorel_iret &key) {
            *end++ = ref;
            if (key.flags & KEYF_RELEASE) released[n_released++] = &key;
        });
        unshaped_way_ = {out, static_cast<uint32_t>(end - out), kNoShape, released, n_released, {}};
        return unshaped_way_;
    }

    p.ways[1] = p.ways[0];
    Way &w = p.ways[0];
    const Shape &s = shapes_[shape];
    w.keys = s.keys.data();
    w.count = static_cast<uint32_t>(s.keys.size());
    w.shape = shape_base_ + shape;
    w.released = s.released.data();
    w.n_released = static_cast<uint32_t>(s.released.size());
    for (uint32_t i = 0; i < p.n; ++i) {
        w.masks[i] = got[i];
        const unsigned keys = calls[p.call[i]].key_num;
        Expected &e = p.expected[i];
        e.absent = all_keys(keys) & ~got[i];
        e.mask = got[i];
        e.take = take_for(keys, got[i]);
    }
    return w;
}

template <typename Each>
void Registry::each_present(size_t f, const uint64_t *presence, size_t n, Each &&each) const {
    const std::vector<Call> &calls = calls_[f];
    for (size_t j = 0; j < n; ++j) {
        const Call &c = calls[j];
        for (uint64_t m = presence[j]; m != 0; m &= m - 1) {
            const unsigned i = static_cast<unsigned>(__builtin_ctzll(m));
            each(present_[c.first_slot + i], c.keys[i]);
        }
    }
}

uint32_t Registry::add_shape(size_t f, const uint64_t *presence, size_t n, size_t place) {
    // A set not met yet: its list is made now, once, while there is room.
    if (shapes_.size() == kMaxShapes) return kNoShape;
    Shape s{};
    s.family_index = static_cast<uint32_t>(f);
    std::copy(presence, presence + n, s.presence.begin());
    each_present(f, presence, n, [&s](const Present &ref, vorel_iret &key) {
        s.keys.push_back(ref);
        if (key.flags & KEYF_RELEASE) s.released.push_back(&key);
    });
    shapes_.push_back(std::move(s));
    shape_places_[place] = static_cast<uint16_t>(shapes_.size());
    return static_cast<uint32_t>(shapes_.size()) - 1;
}

Registry::Keys Registry::unshaped(size_t f, const uint64_t *presence, size_t &n_free) {
    Present *const out = unshaped_keys_.data();
    Present *end = out;
    void **const to_free = to_free_.data();
    each_present(f, presence, calls_[f].size(), [&](const Present &ref, vorel_iret &key) {
        *end++ = ref;
        if (key.flags & KEYF_RELEASE) to_free[n_free++] = key.value.ptr;
    });
    return {out, static_cast<uint32_t>(end - out), kNoShape};
}

// 0 stands for an unregistered record as well as for one declared with no family.
uint32_t Registry::families(const vorel_interpreter *ip) const {
    for (const Entry &e : entries_)
        if (e.ip == ip) return e.families;
    return 0;
}

std::vector<std::string> Registry::declared_but_missing() const {
    std::vector<std::string> missing;
    for (const vorel_family &d : declared_) {
        bool found = false;
        for (const vorel_interpreter *ip : interps_)
            found = found || std::strcmp(ip->name, d.name) == 0;
        if (!found) missing.emplace_back(d.name);
    }
    return missing;
}

// A linear scan, so a name that several keys share gives the lowest slot.
int Registry::find_key(std::string_view name) const {
    for (size_t slot = 0; slot < keys_.size(); ++slot)
        if (name == keys_[slot]->key) return static_cast<int>(slot);
    return -1;
}

} // namespace voreld
