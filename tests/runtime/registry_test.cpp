#include "runtime/registry.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

namespace voreld {
namespace {

// Only sets flags and never clears them, so a key that reads clear after a packet was cleared by
// the registry.
vorel_iret *fill(vorel_interpreter *ip, vorel_packet_msg *) {
    for (uint32_t k = 0; k < ip->key_num; ++k)
        ip->result[k].flags |= KEYF_PRESENT;
    return ip->result;
}
// Returns null without touching the flags, so a flag set beforehand is still there when the
// registry sees the null result.
vorel_iret *decline(vorel_interpreter *, vorel_packet_msg *) {
    return nullptr;
}

// A record together with its two keys. ip.result points into the same object, so a copy would
// still refer to the keys of the original.
struct Fake {
    vorel_iret keys[2] = {};
    vorel_interpreter ip = {};
    Fake(const char *name, decltype(vorel_interpreter::interp) fn, const char *k0 = "a.x",
         const char *k1 = "a.y") {
        // strcpy has no bound here: names passed in must be short enough for the fixed arrays.
        std::strcpy(ip.name, name);
        ip.interp = fn;
        ip.key_num = 2;
        ip.result = keys;
        std::strcpy(keys[0].key, k0);
        std::strcpy(keys[1].key, k1);
        keys[0].type = keys[1].type = VTYPE_UINT8;
    }
};

TEST(Registry, RefusesBrokenAndDuplicateRecords) {
    Registry registry;
    Fake a("a", fill), again("a", fill), no_fn("b", nullptr), unterminated("c", fill);
    // Overwrites the whole array, including the terminating zero the constructor copied, so
    // reading the name as a C string would run past its end.
    std::memset(unterminated.ip.name, 'c', sizeof unterminated.ip.name);
    Fake bad_key("d", fill, "", "d.y");

    testing::internal::CaptureStderr();
    EXPECT_TRUE(registry.add(&a.ip));
    EXPECT_FALSE(registry.add(&a.ip));
    EXPECT_FALSE(registry.add(&again.ip));
    EXPECT_FALSE(registry.add(&no_fn.ip));
    EXPECT_FALSE(registry.add(&unterminated.ip));
    EXPECT_FALSE(registry.add(&bad_key.ip));
    EXPECT_FALSE(registry.add(nullptr));
    const std::string log = testing::internal::GetCapturedStderr();

    // Refused records leave nothing behind: the one interpreter and the two keys are those of the
    // first add.
    EXPECT_EQ(registry.interpreters().size(), 1u);
    EXPECT_EQ(registry.keys().size(), 2u);
    EXPECT_NE(log.find("refused interpreter \"a\": name already registered"), std::string::npos)
        << log;
    // Six refusals, the null record included, write one line each.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 6) << log;
}

TEST(Registry, NullResultHidesKeysEvenIfFlagged) {
    Registry registry;
    Fake a("a", fill), b("b", decline, "b.x", "b.y");
    b.keys[1].flags = KEYF_PRESENT; // shipped flagged: registration clears it
    registry.add(&a.ip);
    registry.add(&b.ip);
    EXPECT_EQ(b.keys[1].flags & KEYF_PRESENT, 0);
    b.keys[0].flags = KEYF_PRESENT; // set against the contract: still not handed over
    std::vector<unsigned> slots;
    alignas(8) uint8_t storage[sizeof(vorel_packet_msg)] = {};
    for (int packet = 0; packet < 2; ++packet)
        registry.run(reinterpret_cast<vorel_packet_msg *>(storage),
                     [&](unsigned slot, const vorel_iret &) { slots.push_back(slot); });
    // The declining record owns slots 2 and 3, and neither turns up in either packet although its
    // first key was flagged.
    EXPECT_EQ(slots, (std::vector<unsigned>{0, 1, 0, 1}));
    // Handed-over keys are clear again once the packet is done.
    EXPECT_EQ(a.keys[0].flags & KEYF_PRESENT, 0);
    EXPECT_EQ(a.keys[1].flags & KEYF_PRESENT, 0);
    // Two keys of the first record come before it, so the second key of b is slot 2 + 1 = 3.
    EXPECT_EQ(registry.find_key("b.y"), 3);
    EXPECT_EQ(registry.find_key("nope"), -1);
}

TEST(Registry, FamilyTablesFileRecordsByName) {
    Registry registry;
    Fake a("a", fill), six("six", fill, "six.x", "six.y"), later("later", fill, "l.x", "l.y");
    registry.add(&a.ip);
    registry.add(&six.ip);
    EXPECT_EQ(registry.families(&a.ip), VOREL_FAMILY_IPV4); // registering means IPv4
    EXPECT_FALSE(registry.takes(VOREL_FAMILY_IPV6));

    const vorel_family table[] = {{"a", VOREL_FAMILY_IPV4 | VOREL_FAMILY_IPV6},
                                  {"six", VOREL_FAMILY_IPV6},
                                  {"later", VOREL_FAMILY_IPV6},
                                  {"absent", VOREL_FAMILY_IPV6},
                                  {"", 0}};
    registry.declare_families(table);
    registry.add(&later.ip); // named before it registered
    EXPECT_EQ(registry.families(&six.ip), VOREL_FAMILY_IPV6);
    EXPECT_EQ(registry.families(&later.ip), VOREL_FAMILY_IPV6);
    EXPECT_EQ(registry.declared_but_missing(), std::vector<std::string>{"absent"});

    alignas(8) uint8_t storage[sizeof(vorel_packet_msg)] = {};
    auto *msg = reinterpret_cast<vorel_packet_msg *>(storage);
    const auto slots_of = [&](uint32_t family) {
        std::vector<unsigned> slots;
        registry.run(msg, family,
                     [&](unsigned slot, const vorel_iret &) { slots.push_back(slot); });
        return slots;
    };
    // The table replaces the IPv4 default, so "six" no longer runs for IPv4. Slots do not depend
    // on the family: "six" keeps 2 and 3, and "later" has 4 and 5.
    EXPECT_EQ(slots_of(VOREL_FAMILY_IPV4), (std::vector<unsigned>{0, 1}));
    EXPECT_EQ(slots_of(VOREL_FAMILY_IPV6), (std::vector<unsigned>{0, 1, 2, 3, 4, 5}));
}

// hand_over() hands over what run() does, in the same order, for arrays of
// every length around the unrolled ones and the looped ones and any pattern
// of presence; the same pattern again gets the same shape and list, and
// what is released is freed (the sanitizer build sees a leak or a double
// free). The message's first word is the pattern (key k present when bit
// k % 64 is set), its second the records that decline (bit r for record r).
vorel_iret *by_pattern(vorel_interpreter *ip, vorel_packet_msg *msg) {
    uint64_t words[2];
    std::memcpy(words, msg, sizeof words);
    if (words[1] >> std::atoi(ip->name + 1) & 1) return nullptr;
    const uint64_t pattern = words[0];
    for (uint32_t k = 0; k < ip->key_num; ++k) {
        if (!(pattern >> (k % 64) & 1)) continue;
        ip->result[k].flags |= KEYF_PRESENT;
        if (ip->result[k].flags & KEYF_RELEASE) ip->result[k].value.ptr = std::malloc(1);
    }
    return ip->result;
}

struct PatternRecords {
    std::vector<std::vector<vorel_iret>> arrays;
    std::vector<vorel_interpreter> records;
    explicit PatternRecords(const std::vector<uint32_t> &lengths) : records(lengths.size()) {
        for (size_t r = 0; r < lengths.size(); ++r) {
            const uint32_t n = lengths[r];
            arrays.emplace_back(n);
            for (uint32_t k = 0; k < n; ++k) {
                std::snprintf(arrays[r][k].key, VOREL_NAME_LEN, "r%u.k%u",
                              static_cast<unsigned>(r % 100), k % 100);
                arrays[r][k].type = k % 3 == 2 ? VTYPE_STRING : VTYPE_UINT8;
                arrays[r][k].flags = k % 3 == 2 ? KEYF_RELEASE : 0;
            }
            std::snprintf(records[r].name, VOREL_NAME_LEN, "r%zu", r);
            records[r].interp = by_pattern;
            records[r].key_num = n;
            records[r].result = arrays[r].data();
        }
    }
};

TEST(Registry, HandOverGivesWhatRunDoes) {
    const struct {
        std::vector<uint32_t> lengths;
        bool shaped;
    } cases[] = {
        // 0 to 9 keys, the largest unrolled length and the next, the largest
        // a mask holds: more records than the places are made for.
        {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 32, 33, 64}, true},
        // As many records as the places are made for, of the lengths BASE has
        // and the largest unrolled one.
        {{3, 6, 10, 17, 7, 4, 1, 32}, true},
        {{3, 6, 33}, true},  // a record too long for the places
        {{3, 65, 2}, false}, // one more than a mask holds
    };
    // Each packet's pattern and the records that decline. Sets that change
    // between packets: all present then one key missing, none then one set,
    // two sets of the same answering records in turn, records that answer
    // and then decline.
    const std::pair<uint64_t, uint64_t> packets[] = {
        {0, 0},        {~0ull, 0},   {~0ull ^ 4, 0},  {~0ull, 0},     {0x5, 0},
        {0xa, 0},      {0x5, 0},     {0xa, 0},        {0x1f0, 0},     {0x123456789abcdef0, 0},
        {0, 0},        {1, 0},       {0, 0},          {0x5u, 0x6},    {~0ull, 0x6},
        {~0ull, 0x81}, {~0ull, 0x6}, {1ull << 63, 0}, {~0ull, ~0ull}, {0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.lengths.size());
        Registry registry;
        PatternRecords p(c.lengths);
        for (vorel_interpreter &r : p.records)
            ASSERT_TRUE(registry.add(&r));
        alignas(8) uint8_t storage[sizeof(vorel_packet_msg)] = {};
        auto *msg = reinterpret_cast<vorel_packet_msg *>(storage);
        std::map<std::pair<uint64_t, uint64_t>, std::pair<uint32_t, const KeyRef *>> shapes;
        std::map<std::vector<uint32_t>, uint32_t> shape_of_slots;
        for (const auto &packet : packets) {
            SCOPED_TRACE(testing::Message() << std::hex << packet.first << " " << packet.second);
            std::memcpy(storage, &packet, sizeof packet);
            std::vector<std::pair<unsigned, const vorel_iret *>> expected;
            registry.run(msg, [&](unsigned slot, const vorel_iret &key) {
                expected.emplace_back(slot, &key);
            });
            Registry::Keys got{};
            std::vector<uint32_t> slots;
            registry.hand_over(msg, VOREL_FAMILY_IPV4, [&](const Registry::Keys &k) {
                got = k;
                ASSERT_EQ(k.count, expected.size());
                for (size_t i = 0; i < expected.size(); ++i) {
                    EXPECT_EQ(k.keys[i].slot, expected[i].first);
                    EXPECT_EQ(k.keys[i].key, expected[i].second);
                    slots.push_back(k.keys[i].slot);
                }
            });
            if (c.shaped) {
                ASSERT_NE(got.shape, Registry::kNoShape);
                const auto [known, fresh] = shapes.try_emplace(packet, got.shape, got.keys);
                EXPECT_EQ(known->second.first, got.shape);
                EXPECT_EQ(known->second.second, got.keys);
                // One set of present keys, one shape, whatever way it came.
                const auto [same_set, new_set] = shape_of_slots.try_emplace(slots, got.shape);
                EXPECT_EQ(same_set->second, got.shape);
                if (new_set) {
                    EXPECT_EQ(got.shape, shape_of_slots.size() - 1);
                }
            } else {
                EXPECT_EQ(got.shape, Registry::kNoShape);
            }
            for (const auto &array : p.arrays)
                for (const vorel_iret &key : array)
                    EXPECT_EQ(key.flags & KEYF_PRESENT, 0) << key.key;
        }
    }
}

// Past the number of shapes it keeps, a new set is handed over all the
// same, in a list of its own; the sets it knows still get theirs. A record
// of 64 keys goes the general way, one of 32 by its place.
TEST(Registry, SetsBeyondTheKnownShapesAreHandedOverAlike) {
    for (const uint32_t length : {64u, 32u}) {
        SCOPED_TRACE(length);
        Registry registry;
        PatternRecords p({length});
        ASSERT_TRUE(registry.add(&p.records[0]));
        alignas(8) uint8_t storage[sizeof(vorel_packet_msg)] = {};
        auto *msg = reinterpret_cast<vorel_packet_msg *>(storage);
        const auto hand = [&](uint64_t pattern) {
            std::memcpy(storage, &pattern, sizeof pattern);
            Registry::Keys got{};
            std::vector<uint32_t> slots;
            registry.hand_over(msg, VOREL_FAMILY_IPV4, [&](const Registry::Keys &k) {
                got = k;
                for (uint32_t i = 0; i < k.count; ++i)
                    slots.push_back(k.keys[i].slot);
            });
            std::vector<uint32_t> expected;
            for (uint32_t k = 0; k < length; ++k)
                if (pattern >> k & 1) expected.push_back(k);
            EXPECT_EQ(slots, expected) << pattern;
            return got.shape;
        };
        for (uint64_t i = 0; i < Registry::kMaxShapes; ++i)
            EXPECT_EQ(hand(i * 0x0101010101010101ull), i);
        EXPECT_EQ(hand(0xfedcba9876543210ull), Registry::kNoShape);
        EXPECT_EQ(hand(0x0101010101010101ull), 1u);
        EXPECT_EQ(hand(0xfedcba9876543210ull), Registry::kNoShape);
        EXPECT_EQ(hand(0), 0u);
        for (const vorel_iret &key : p.arrays[0])
            EXPECT_EQ(key.flags & KEYF_PRESENT, 0) << key.key;
    }
}

TEST(Log, WritesLevelSourceLineAndOneNewline) {
    const struct {
        int level;
        const char *format;
        const char *expected;
    } cases[] = {
        {VOREL_LOG_ERROR, "OOM!!!\n", "voreld: error: voreld_BASE:42: OOM!!!\n"},
        {VOREL_LOG_NOTICE, "no newline", "voreld: notice: voreld_BASE:42: no newline\n"},
        {VOREL_LOG_FATAL, "two\n\n", "voreld: fatal: voreld_BASE:42: two\n"},
        {VOREL_LOG_DEBUG, "hidden by default", ""},
    };
    for (const auto &c : cases) {
        testing::internal::CaptureStderr();
        // The formats in the table have no conversions, so the trailing 0 is ignored.
        __voreld_log(c.level, "voreld_BASE", 42, c.format, 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expected);
    }
    testing::internal::CaptureStderr();
    __voreld_log(VOREL_LOG_INFO, "x", 1, "%s=%d", "n", 5);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "voreld: info: x:1: n=5\n");
    // A long message is cut, never overrun, and still ends its line.
    const std::string longer(4000, 'z');
    testing::internal::CaptureStderr();
    __voreld_log(VOREL_LOG_ERROR, "x", 1, "%s", longer.c_str());
    const std::string cut = testing::internal::GetCapturedStderr();
    // The limit covers the whole line: 20 characters of prefix, 1003 of the message and the
    // newline.
    EXPECT_EQ(cut.size(), 1024u);
    EXPECT_EQ(cut.back(), '\n');
}

} // namespace
} // namespace voreld
