/*
 * Drives the registry with records built in memory instead of loaded modules, then checks the log
 * writer's output. Registering a record gives its keys consecutive slots, and run, gather and
 * find_key all speak in those slot numbers. For each packet the registry calls a record's interp
 * function, which flags keys present and returns its key array. The registry hands the flagged
 * keys to the test and clears the flags again. Records and key arrays belong to the tests and must
 * stay in place while the registry uses them.
 */
#include "runtime/registry.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// gather() hands over what run() does, in the same order, for arrays of
// every length around its groups of four and any pattern of presence, and
// releases what it hands over.
vorel_iret *by_pattern(vorel_interpreter *ip, vorel_packet_msg *msg) {
    // The test writes the pattern over the first four bytes of the message; bit k decides whether
    // key k is present, so 0x5 flags keys 0 and 2.
    const uint32_t pattern = *reinterpret_cast<const uint32_t *>(msg);
    for (uint32_t k = 0; k < ip->key_num; ++k) {
        if (!(pattern >> (k % 32) & 1)) continue;
        ip->result[k].flags |= KEYF_PRESENT;
        // A key flagged for release needs a fresh heap block each time it is present, because the
        // registry frees the block after handing it over. Its one byte is never set, so the value
        // must not be read as text.
        if (ip->result[k].flags & KEYF_RELEASE) ip->result[k].value.ptr = std::malloc(1);
    }
    return ip->result;
}

TEST(Registry, GatherHandsOverWhatRunDoes) {
    Registry registry;
    std::vector<std::vector<vorel_iret>> arrays;
    // Sized up front because the registry keeps the address of each record. The outer vector of
    // arrays may grow, since moving an inner vector leaves its elements where they are.
    std::vector<vorel_interpreter> records(10);
    for (uint32_t n = 0; n < records.size(); ++n) {
        arrays.emplace_back(n);
        for (uint32_t k = 0; k < n; ++k) {
            std::snprintf(arrays[n][k].key, VOREL_NAME_LEN, "r%u.k%u", n, k);
            arrays[n][k].type = k % 3 == 2 ? VTYPE_STRING : VTYPE_UINT8;
            arrays[n][k].flags = k % 3 == 2 ? KEYF_RELEASE : 0;
        }
        std::snprintf(records[n].name, VOREL_NAME_LEN, "r%u", n);
        records[n].interp = by_pattern;
        records[n].key_num = n;
        records[n].result = arrays[n].data();
        ASSERT_TRUE(registry.add(&records[n]));
    }
    alignas(8) uint8_t storage[sizeof(vorel_packet_msg)] = {};
    auto *msg = reinterpret_cast<vorel_packet_msg *>(storage);
    // gather is given no capacity, so the buffer has room for every key: 0 + 1 + ... + 9 = 45.
    std::vector<Registry::Present> got(registry.keys().size());
    for (const uint32_t pattern : {0u, 0xffffffffu, 0x5u, 0xau, 0x1f0u, 0x12345678u}) {
        SCOPED_TRACE(pattern);
        std::memcpy(storage, &pattern, sizeof pattern);
        std::vector<std::pair<unsigned, const vorel_iret *>> expected;
        // Keeps addresses of keys, not their values, as the heap blocks are already released when
        // run returns.
        registry.run(
            msg, [&](unsigned slot, const vorel_iret &key) { expected.emplace_back(slot, &key); });
        size_t seen = 0;
        // No table names these records, so they count as IPv4 and all ten take part. Pattern 0x5
        // gives 16 entries: key 0 in nine records and key 2 in seven.
        Registry::Present *end =
            registry.gather(msg, VOREL_FAMILY_IPV4, got.data(),
                            [&](Registry::Present *e) { seen = e - got.data(); });
        ASSERT_EQ(static_cast<size_t>(end - got.data()), expected.size());
        EXPECT_EQ(seen, expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(got[i].slot, expected[i].first);
            EXPECT_EQ(got[i].key, expected[i].second);
            EXPECT_EQ(registry.keys()[got[i].slot], got[i].key);
        }
        // A flag left set here would leak into the next pattern, as by_pattern only adds flags.
        for (const auto &array : arrays)
            for (const vorel_iret &key : array)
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
