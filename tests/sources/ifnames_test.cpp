// Interface index to name, looked up or as numbers.
#include "sources/ifnames.h"

#include <gtest/gtest.h>
#include <net/if.h>

#include <cstring>
#include <string>

namespace voreld {
namespace {

std::string name_of(IfNames &names, uint32_t index) {
    char out[IfNames::name_size];
    std::memset(out, 'x', sizeof out);
    names.name(index, out);
    return std::string(out, strnlen(out, sizeof out));
}

TEST(IfNames, NumbersModeNeverLooksUp) {
    IfNames names(IfNames::Mode::Numbers);
    const struct {
        uint32_t index;
        const char *name;
    } cases[] = {{0, ""}, {1, "1"}, {42, "42"}, {65536, "65536"}, {4294967295u, "4294967295"}};
    for (const auto &c : cases)
        EXPECT_EQ(name_of(names, c.index), c.name) << c.index;
}

TEST(IfNames, ResolvesInThisNamespace) {
    const uint32_t lo = if_nametoindex("lo");
    if (lo == 0) GTEST_SKIP() << "no loopback interface here";
    IfNames names;
    EXPECT_EQ(name_of(names, 0), "");
    EXPECT_EQ(name_of(names, lo), "lo");
    EXPECT_EQ(name_of(names, lo), "lo"); // from the cache

    // An index that shares lo's cache slot and names nothing: its number,
    // and lo keeps its own name.
    const uint32_t clash = lo + 256 * 4096;
    char probe[IF_NAMESIZE];
    if (if_indextoname(clash, probe)) GTEST_SKIP() << "index " << clash << " exists here";
    EXPECT_EQ(name_of(names, clash), std::to_string(clash));
    EXPECT_EQ(name_of(names, lo), "lo");

    names.clear();
    EXPECT_EQ(name_of(names, lo), "lo");
}

} // namespace
} // namespace voreld
