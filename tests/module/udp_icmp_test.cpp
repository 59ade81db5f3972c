/*
 * Runs the "udp" and "icmp" interpreters over IPv4 packets built by ipv4(). UDP yields four fixed
 * fields, while for ICMP the type, and for type 3 also the code, decides which keys are present.
 * An accepted packet returns ip->result; a refused one returns nullptr and leaves no key present.
 * Values outlive the packet they came from, so the tests check presence apart from values, and
 * some interpret a good packet first to have old values to look for.
 */
#include "tests/support/base_module.h"

#include <bit>

namespace voreld::test {
namespace {

// 53 -> 443, length 40, checksum 123.
const std::vector<uint8_t> kUdpHeader = {0x00, 0x35, 0x01, 0xbb, 0x00, 0x28, 0x00, 0x7b};

// The first bytes put the UDP header at 20, 24 and 60, and the fields must come out the same from
// each place.
TEST(Udp, DecodesTheFourFields) {
    vorel_interpreter *ip = interpreter("udp");
    for (uint8_t first : {uint8_t{0x45}, uint8_t{0x46}, uint8_t{0x4f}}) {
        Message m(ipv4(17, kUdpHeader, first));
        ASSERT_EQ(interpret(ip, m), ip->result) << int(first);
        const char *names[] = {"udp.sport", "udp.dport", "udp.len", "udp.csum"};
        const uint16_t values[] = {53, 443, 40, 123};
        // Must hold before the loop, which reads four results by index.
        ASSERT_EQ(ip->key_num, 4u);
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_STREQ(ip->result[i].key, names[i]);
            EXPECT_EQ(ip->result[i].type, VTYPE_UINT16);
            EXPECT_EQ(ip->result[i].flags, KEYF_PRESENT);
            EXPECT_EQ(ip->result[i].value.ui16, values[i]) << names[i];
        }
    }
}

// The good packet leaves 53 in udp.sport, which each refused packet must then keep.
TEST(Udp, OtherProtocolsAndShortMessagesLeaveKeysAlone) {
    vorel_interpreter *ip = interpreter("udp");
    Message udp(ipv4(17, kUdpHeader));
    interpret(ip, udp);
    const std::vector<uint8_t> full = ipv4(17, kUdpHeader);
    // Two wrong protocols, then a header that lacks the last checksum byte (27 of 28 bytes), then
    // nine bytes, which end just before the protocol.
    for (const std::vector<uint8_t> &bytes :
         {ipv4(6, kUdpHeader), ipv4(1, kUdpHeader),
          std::vector<uint8_t>(full.begin(), full.end() - 1),
          std::vector<uint8_t>(full.begin(), full.begin() + 9)}) {
        Message m(bytes);
        EXPECT_EQ(interpret(ip, m), nullptr)
            << bytes.size() << " bytes, protocol " << int(bytes.size() > 9 ? bytes[9] : 0);
        EXPECT_EQ(present_keys(ip), "") << bytes.size() << " bytes";
        EXPECT_EQ(key_of(ip, "udp.sport").value.ui16, 53) << "values untouched";
    }
}

// type, code, checksum 01 02, then the four bytes whose meaning the type picks.
std::vector<uint8_t> icmp(uint8_t type, uint8_t code, const std::vector<uint8_t> &rest) {
    // The length follows rest, so a shorter rest gives a message cut inside bytes four to seven.
    std::vector<uint8_t> h(4 + rest.size());
    h[0] = type;
    h[1] = code;
    h[2] = 0x01;
    h[3] = 0x02;
    std::copy(rest.begin(), rest.end(), h.begin() + 4);
    return h;
}

TEST(Icmp, TypeSelectsTheKeysOfBytesFourToSeven) {
    vorel_interpreter *ip = interpreter("icmp");
    // Type 3 has a fragmtu with code 4 only, read from the last two bytes: 0x0240 is 576. The row
    // with type 255 and code 4 shows that the code alone is not enough. Type 12 stores all four
    // bytes as the gateway, so a leading 20 becomes 0x14000000.
    const struct {
        uint8_t type, code;
        std::vector<uint8_t> rest;
        std::vector<std::pair<const char *, uint32_t>> set; // beyond type, code, csum
    } cases[] = {
        {8, 0, {0x00, 0x01, 0x00, 0x07}, {{"icmp.echoid", 1}, {"icmp.echoseq", 7}}},
        {0, 0, {0x00, 0x01, 0x00, 0x07}, {{"icmp.echoid", 1}, {"icmp.echoseq", 7}}},
        {3, 4, {0x00, 0x00, 0x02, 0x40}, {{"icmp.fragmtu", 576}}},
        {3, 3, {0x00, 0x00, 0x02, 0x40}, {}},
        {5, 1, {0xc0, 0xa8, 0x01, 0x01}, {{"icmp.gateway", 0xC0A80101}}},
        {12, 0, {20, 0x00, 0x00, 0x00}, {{"icmp.gateway", 0x14000000}}},
        {4, 0, {0xc0, 0xa8, 0x01, 0x01}, {}},
        {11, 0, {0xc0, 0xa8, 0x01, 0x01}, {}},
        {13, 0, {0xc0, 0xa8, 0x01, 0x01}, {}},
        {255, 4, {0xc0, 0xa8, 0x01, 0x01}, {}},
    };
    for (const auto &c : cases) {
        Message m(ipv4(1, icmp(c.type, c.code, c.rest)));
        ASSERT_EQ(interpret(ip, m), ip->result) << int(c.type);
        EXPECT_EQ(key_of(ip, "icmp.type").value.ui8, c.type);
        EXPECT_EQ(key_of(ip, "icmp.code").value.ui8, c.code);
        // Counting catches a key that is present but should not be, which looking up the expected
        // names would miss. An echo must have 3 + 2 = 5.
        size_t present_count = 0;
        for (uint32_t k = 0; k < ip->key_num; ++k)
            present_count += present(ip->result[k]);
        EXPECT_EQ(present_count, 3 + c.set.size())
            << "type " << int(c.type) << " code " << int(c.code);
        for (const auto &[name, v] : c.set) {
            const vorel_iret &k = key_of(ip, name);
            // Stops here if the key is absent, because its value could stem from an earlier case.
            ASSERT_TRUE(present(k)) << name;
            EXPECT_EQ(number(k), v) << name;
        }
    }
}

// Other 16-bit fields are turned into host order, but this one keeps the packet's byte order in
// memory, so the test looks at its bytes.
TEST(Icmp, ChecksumIsCopiedAsTheBytesLie) {
    vorel_interpreter *ip = interpreter("icmp");
    Message m(ipv4(1, icmp(8, 0, {0, 1, 0, 7})));
    ASSERT_EQ(interpret(ip, m), ip->result);
    const vorel_iret &csum = key_of(ip, "icmp.csum");
    ASSERT_TRUE(present(csum));
    const auto *bytes = reinterpret_cast<const uint8_t *>(&csum.value.ui16);
    EXPECT_EQ(bytes[0], 0x01);
    EXPECT_EQ(bytes[1], 0x02);
    // Bytes 01 02 read as a little-endian number are 0x0201, which is 513. The number depends on
    // the machine, the two bytes above do not.
    if constexpr (std::endian::native == std::endian::little) {
        EXPECT_EQ(csum.value.ui16, 513);
    }
}

TEST(Icmp, LaterPacketLeavesEarlierTypeKeysAbsent) {
    vorel_interpreter *ip = interpreter("icmp");
    Message echo(ipv4(1, icmp(8, 0, {0, 1, 0, 7})));
    interpret(ip, echo);
    Message redirect(ipv4(1, icmp(5, 1, {0xc0, 0xa8, 0x01, 0x01})));
    // The second run on the same interpreter must take back the presence of the echo keys before
    // it sets the gateway.
    interpret(ip, redirect);
    EXPECT_FALSE(present(key_of(ip, "icmp.echoid")));
    EXPECT_EQ(key_of(ip, "icmp.echoid").value.ui16, 1) << "old value kept, only absent";
    EXPECT_TRUE(present(key_of(ip, "icmp.gateway")));
}

TEST(Icmp, ShortMessagesYieldNullForWhatTheTypeNeeds) {
    vorel_interpreter *ip = interpreter("icmp");
    // Time exceeded needs only type, code and checksum; an echo needs all eight bytes.
    Message short_ttl(ipv4(1, {11, 0, 0x01, 0x02}));
    EXPECT_EQ(interpret(ip, short_ttl), ip->result);
    // In turn: a checksum cut in half, an echo without the last byte of its sequence number, a
    // fragmtu without its last byte, and a complete echo under protocol 6.
    for (const std::vector<uint8_t> &bytes :
         {ipv4(1, {11, 0, 0x01}), ipv4(1, {8, 0, 0x01, 0x02, 0x00, 0x01, 0x00}),
          ipv4(1, {3, 4, 1, 2, 0, 0, 2}), ipv4(6, icmp(8, 0, {0, 1, 0, 7}))}) {
        Message m(bytes);
        EXPECT_EQ(interpret(ip, m), nullptr) << bytes.size() << " bytes";
        // The time exceeded message above left its keys present, so this also shows that a refusal
        // clears them.
        EXPECT_EQ(present_keys(ip), "") << bytes.size() << " bytes";
    }
}

} // namespace
} // namespace voreld::test
