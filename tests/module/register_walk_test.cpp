// The registration walk on tables of its own, with a host stub that records
// what it is handed: no runtime and no module are involved.
#include "extensions/register_table.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::vector<vorel_interpreter *> handed;
size_t refuse_first = 0; // the stub refuses this many records

vorel_iret *noop(vorel_interpreter *ip, vorel_packet_msg *) {
    return ip->result;
}

TEST(RegisterWalk, StopsAtTheFirstNullInterp) {
    vorel_interpreter only_terminator[1] = {};
    vorel_interpreter gap[4] = {};
    for (vorel_interpreter &ip : gap)
        ip.interp = noop;
    gap[1].interp = nullptr; // ends the walk although records follow
    vorel_interpreter three[4] = {};
    for (int i = 0; i < 3; ++i)
        three[i].interp = noop;
    three[3].key_num = 99; // a terminator is known by its interp alone

    const struct {
        const char *what;
        vorel_interpreter *table;
        size_t refused;
        std::vector<vorel_interpreter *> expected;
    } cases[] = {
        {"terminator only", only_terminator, 0, {}},
        {"null in the middle", gap, 0, {&gap[0]}},
        {"whole table", three, 0, {&three[0], &three[1], &three[2]}},
        {"refusals do not stop it", three, 2, {&three[0], &three[1], &three[2]}},
    };
    for (const auto &c : cases) {
        handed.clear();
        refuse_first = c.refused;
        vorel_register_table(c.table);
        EXPECT_EQ(handed, c.expected) << c.what;
    }
}

} // namespace

extern "C" int register_interpreter(vorel_interpreter_t *ip) {
    handed.push_back(ip);
    if (refuse_first > 0) {
        --refuse_first;
        return -1;
    }
    return 0;
}

extern "C" void __voreld_log(int, const char *, int, const char *, ...) {}
