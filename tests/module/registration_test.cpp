/*
 * Checks what the base module hands to the host's registry: the interpreters and their order,
 * every key with its type and flags, and the symbols the library exports. The expected keys form
 * one flat table that is walked in step with the registered interpreters, so its rows must follow
 * registration order and, within an interpreter, array order. The registry tests work on the
 * registry that base_registry() returns, and the one that calls the registration entry a second
 * time expects it to keep its seven entries. Failed loads are judged by the error text they leave.
 */
#include "tests/support/base_module.h"
#include "tests/support/elf_symbols.h"

#include <dlfcn.h>

#include <algorithm>
#include <fstream>
#include <set>

namespace voreld::test {
namespace {

// The whole key vocabulary, interpreter by interpreter, in registration
// and array order, with type and static flags.
struct KeyRow {
    const char *interp;
    const char *key;
    uint16_t type;
    // Flags that belong to the key itself, without KEYF_PRESENT, which depends on the packet. Only
    // raw.mac has one, because its text must be freed.
    uint16_t static_flags;
};
// A new key needs its row at the matching place here and a higher count in the key_nums list
// below. The counts 3, 6, 10, 17, 7, 4 and 1 add up to the 48 rows.
const KeyRow kVocabulary[] = {
    {"raw", "raw.mac", VTYPE_STRING, KEYF_RELEASE},
    {"raw", "raw.pkt", VTYPE_BYTES, 0},
    {"raw", "raw.pktlen", VTYPE_UINT32, 0},
    {"oob", "oob.prefix", VTYPE_STRING, 0},
    {"oob", "oob.time.sec", VTYPE_UINT32, 0},
    {"oob", "oob.time.usec", VTYPE_UINT32, 0},
    {"oob", "oob.mark", VTYPE_UINT32, 0},
    {"oob", "oob.in", VTYPE_STRING, 0},
    {"oob", "oob.out", VTYPE_STRING, 0},
    {"ip", "ip.saddr", VTYPE_IPV4, 0},
    {"ip", "ip.daddr", VTYPE_IPV4, 0},
    {"ip", "ip.protocol", VTYPE_UINT8, 0},
    {"ip", "ip.tos", VTYPE_UINT8, 0},
    {"ip", "ip.ttl", VTYPE_UINT8, 0},
    {"ip", "ip.totlen", VTYPE_UINT16, 0},
    {"ip", "ip.ihl", VTYPE_UINT8, 0},
    {"ip", "ip.csum", VTYPE_UINT16, 0},
    {"ip", "ip.id", VTYPE_UINT16, 0},
    {"ip", "ip.fragoff", VTYPE_UINT16, 0},
    {"tcp", "tcp.sport", VTYPE_UINT16, 0},
    {"tcp", "tcp.dport", VTYPE_UINT16, 0},
    {"tcp", "tcp.seq", VTYPE_UINT32, 0},
    {"tcp", "tcp.ackseq", VTYPE_UINT32, 0},
    {"tcp", "tcp.offset", VTYPE_UINT8, 0},
    {"tcp", "tcp.reserved", VTYPE_UINT8, 0},
    {"tcp", "tcp.window", VTYPE_UINT16, 0},
    {"tcp", "tcp.urg", VTYPE_BOOL, 0},
    {"tcp", "tcp.urgp", VTYPE_UINT16, 0},
    {"tcp", "tcp.ack", VTYPE_BOOL, 0},
    {"tcp", "tcp.psh", VTYPE_BOOL, 0},
    {"tcp", "tcp.rst", VTYPE_BOOL, 0},
    {"tcp", "tcp.syn", VTYPE_BOOL, 0},
    {"tcp", "tcp.fin", VTYPE_BOOL, 0},
    {"tcp", "tcp.res1", VTYPE_BOOL, 0},
    {"tcp", "tcp.res2", VTYPE_BOOL, 0},
    {"tcp", "tcp.csum", VTYPE_UINT16, 0},
    {"icmp", "icmp.type", VTYPE_UINT8, 0},
    {"icmp", "icmp.code", VTYPE_UINT8, 0},
    {"icmp", "icmp.echoid", VTYPE_UINT16, 0},
    {"icmp", "icmp.echoseq", VTYPE_UINT16, 0},
    {"icmp", "icmp.gateway", VTYPE_IPV4, 0},
    {"icmp", "icmp.fragmtu", VTYPE_UINT16, 0},
    {"icmp", "icmp.csum", VTYPE_UINT16, 0},
    {"udp", "udp.sport", VTYPE_UINT16, 0},
    {"udp", "udp.dport", VTYPE_UINT16, 0},
    {"udp", "udp.len", VTYPE_UINT16, 0},
    {"udp", "udp.csum", VTYPE_UINT16, 0},
    {"ahesp", "ahesp.spi", VTYPE_UINT32, 0},
};

TEST(Registration, SevenInterpretersInTableOrder) {
    Registry &registry = base_registry();
    const char *order[] = {"raw", "oob", "ip", "tcp", "icmp", "udp", "ahesp"};
    const uint32_t key_nums[] = {3, 6, 10, 17, 7, 4, 1};
    ASSERT_EQ(registry.interpreters().size(), std::size(order));
    for (size_t i = 0; i < std::size(order); ++i) {
        const vorel_interpreter *ip = registry.interpreters()[i];
        EXPECT_STREQ(ip->name, order[i]);
        EXPECT_EQ(ip->key_num, key_nums[i]) << order[i];
        // Registration leaves the record's own link and id at null and 0; the order is kept in the
        // registry's list.
        EXPECT_EQ(ip->next, nullptr) << order[i];
        EXPECT_EQ(ip->id, 0u) << order[i];
    }
    // The records are consecutive in one table, registered by address.
    for (size_t i = 1; i < std::size(order); ++i)
        EXPECT_EQ(registry.interpreters()[i], registry.interpreters()[0] + i);
}

TEST(Registration, EveryKeyWithItsNameTypeAndStaticFlags) {
    Registry &registry = base_registry();
    // Has to hold before the walk, which uses the running slot as an index into kVocabulary.
    ASSERT_EQ(registry.keys().size(), std::size(kVocabulary));
    // Runs on across interpreters instead of starting again for each: raw takes slots 0 to 2, oob
    // 3 to 8, and ip.saddr is slot 9.
    size_t slot = 0;
    for (const vorel_interpreter *ip : registry.interpreters()) {
        for (uint32_t k = 0; k < ip->key_num; ++k, ++slot) {
            const KeyRow &row = kVocabulary[slot];
            const vorel_iret &key = ip->result[k];
            EXPECT_STREQ(ip->name, row.interp);
            EXPECT_STREQ(key.key, row.key) << "slot " << slot;
            EXPECT_EQ(key.type, row.type) << row.key;
            // The presence bit is masked out because an interpreter that already ran in this
            // process may have left it set.
            EXPECT_EQ(key.flags & ~KEYF_PRESENT, row.static_flags) << row.key;
            EXPECT_EQ(key.next, nullptr) << row.key;
            EXPECT_EQ(key.cur_next, nullptr) << row.key;
            EXPECT_EQ(key.len, 0u) << row.key;
            // The registry holds the address of the module's own key record, not a copy, and
            // find_key() returns the position in that same list.
            EXPECT_EQ(registry.keys()[slot], &key);
            EXPECT_EQ(registry.find_key(row.key), static_cast<int>(slot));
            // Pointer types, and only they, carry bit 15.
            EXPECT_EQ((key.type & VTYPE_POINTER_BIT) != 0,
                      key.type == VTYPE_STRING || key.type == VTYPE_BYTES);
        }
    }
}

TEST(Registration, LoadingAgainRunsNoSecondEntry) {
    Registry &registry = base_registry();
    std::string error;
    EXPECT_FALSE(load_module(VORELD_BASE_MODULE, error));
    EXPECT_NE(error.find("already loaded"), std::string::npos) << error;

    // Calling the registration entry again: the host refuses every name it
    // has, and the walk still visits all seven.
    void *handle = dlopen(VORELD_BASE_MODULE, RTLD_NOW | RTLD_NOLOAD);
    // RTLD_NOLOAD yields a handle only if the library is already resident, so this also proves
    // that it is. The handle counts as one more reference, which the dlclose() below gives back.
    ASSERT_NE(handle, nullptr);
    auto reg = reinterpret_cast<void (*)()>(dlsym(handle, "_base_reg_ip"));
    ASSERT_NE(reg, nullptr);
    // Only the call itself is captured, since the lines of the log are counted afterwards.
    testing::internal::CaptureStderr();
    reg();
    const std::string log = testing::internal::GetCapturedStderr();
    dlclose(handle);
    EXPECT_EQ(registry.interpreters().size(), 7u);
    // One line per refused interpreter. "ahesp" is last in the table, so finding its name shows
    // that earlier refusals did not end the walk.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 7) << log;
    EXPECT_NE(log.find("\"ahesp\": name already registered"), std::string::npos) << log;
}

TEST(Registration, LoaderErrorsNameTheFile) {
    const std::string broken = testing::TempDir() + "/not_a_module.so";
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // loader opens the file.
    std::ofstream(broken) << "this is not an ELF file\n";
    const struct {
        std::string path;
        const char *says;
    } cases[] = {
        {"/nonexistent/voreld_BASE.so", "No such file"},
        {broken, "not_a_module.so"},
    };
    for (const auto &c : cases) {
        std::string error;
        EXPECT_FALSE(load_module(c.path, error)) << c.path;
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
}

TEST(Registration, ModuleExportsItsTwoEntriesOnly) {
    // The sets must be equal, so a helper function that becomes visible by accident fails the test
    // just as a missing entry does.
    EXPECT_EQ(exported_symbols(VORELD_BASE_MODULE),
              (std::set<std::string>{"_base_reg_ip", "_init"}));
}

} // namespace
} // namespace voreld::test
