/*
 * Runs the "ip" interpreter over hand-written IPv4 headers and compares its ten keys with values
 * worked out from the bytes. The tests fetch the interpreter by name and read the keys from its
 * own result array, so values from one packet stay there until another overwrites them. Between
 * them they fix the decoding of each field, the lack of validation, the replacement of old values
 * and the answer to a message shorter than the header.
 */
#include "tests/support/base_module.h"

namespace voreld::test {
namespace {

// 10.0.0.1 -> 192.168.1.10, UDP, tos 0x10, ttl 63, id 42, MF set with offset 11.
const std::vector<uint8_t> kFragmentHeader = {0x45, 0x10, 0x00, 0x54, 0x00, 0x2a, 0x20,
                                              0x0b, 0x3f, 0x11, 0x01, 0x02, 0x0a, 0x00,
                                              0x00, 0x01, 0xc0, 0xa8, 0x01, 0x0a};

TEST(Ip, DecodesEveryFieldOfTheHeader) {
    vorel_interpreter *ip = interpreter("ip");
    Message m(kFragmentHeader);
    ASSERT_EQ(interpret(ip, m), ip->result);

    // Rows stand in result array order because the loop pairs them by index. Values are big-endian
    // reads turned into plain numbers: checksum bytes 01 02 give 0x0102, which is 258, and length
    // bytes 00 54 give 84.
    const struct {
        const char *key;
        uint16_t type;
        uint64_t value;
    } expected[] = {
        {"ip.saddr", VTYPE_IPV4, 0x0A000001}, {"ip.daddr", VTYPE_IPV4, 0xC0A8010A},
        {"ip.protocol", VTYPE_UINT8, 17},     {"ip.tos", VTYPE_UINT8, 16},
        {"ip.ttl", VTYPE_UINT8, 63},          {"ip.totlen", VTYPE_UINT16, 84},
        {"ip.ihl", VTYPE_UINT8, 5},           {"ip.csum", VTYPE_UINT16, 258},
        {"ip.id", VTYPE_UINT16, 42},          {"ip.fragoff", VTYPE_UINT16, 0x200B},
    };
    // The loop indexes both arrays with one counter, so a different key count has to end the test
    // here.
    ASSERT_EQ(ip->key_num, std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        const vorel_iret &k = ip->result[i];
        EXPECT_STREQ(k.key, expected[i].key) << "index " << i;
        EXPECT_EQ(k.type, expected[i].type) << k.key;
        EXPECT_EQ(k.flags, KEYF_PRESENT) << k.key;
        EXPECT_EQ(number(k), expected[i].value) << k.key;
    }
}

TEST(Ip, TakesFieldsAsTheyStandWithoutValidating) {
    vorel_interpreter *ip = interpreter("ip");
    const struct {
        size_t offset;
        uint8_t byte;
        const char *key;
        uint64_t value;
    } cases[] = {
        {6, 0x40, "ip.fragoff", 0x400B}, // DF stays in the word
        {0, 0x4f, "ip.ihl", 15},         {0, 0x40, "ip.ihl", 0},
        {0, 0x65, "ip.ihl", 5},        // version 6 decoded from the same places
        {10, 0xff, "ip.csum", 0xff02}, // a wrong checksum is reported as carried
    };
    // Every case patches one byte in a fresh copy, so cases do not add up. With 0x40 at offset 6
    // the next byte is still 0x0b, hence 0x400B.
    for (const auto &c : cases) {
        std::vector<uint8_t> bytes = kFragmentHeader;
        bytes[c.offset] = c.byte;
        Message m(bytes);
        ASSERT_EQ(interpret(ip, m), ip->result) << c.key;
        EXPECT_EQ(number(key_of(ip, c.key)), c.value) << c.key;
        // An odd value must not cost any key its presence, even an ihl of 0, which no real header
        // can have.
        for (uint32_t k = 0; k < ip->key_num; ++k)
            EXPECT_TRUE(present(ip->result[k])) << ip->result[k].key;
    }
}

TEST(Ip, SecondPacketOverwritesEveryKey) {
    vorel_interpreter *ip = interpreter("ip");
    Message first(kFragmentHeader);
    interpret(ip, first);
    // 172.16.0.9 -> 8.8.8.8, TCP, everything else different too.
    Message second({0x46, 0x00, 0x05, 0xdc, 0xbe, 0xef, 0x40, 0x00, 0x01, 0x06, 0xab, 0xcd,
                    0xac, 0x10, 0x00, 0x09, 0x08, 0x08, 0x08, 0x08, 0x01, 0x01, 0x01, 0x01});
    interpret(ip, second);
    EXPECT_EQ(key_of(ip, "ip.saddr").value.ui32, 0xAC100009u);
    EXPECT_EQ(key_of(ip, "ip.daddr").value.ui32, 0x08080808u);
    EXPECT_EQ(key_of(ip, "ip.protocol").value.ui8, 6);
    EXPECT_EQ(key_of(ip, "ip.tos").value.ui8, 0);
    EXPECT_EQ(key_of(ip, "ip.ttl").value.ui8, 1);
    EXPECT_EQ(key_of(ip, "ip.totlen").value.ui16, 1500);
    EXPECT_EQ(key_of(ip, "ip.ihl").value.ui8, 6);
    EXPECT_EQ(key_of(ip, "ip.csum").value.ui16, 0xabcd);
    EXPECT_EQ(key_of(ip, "ip.id").value.ui16, 0xbeef);
    EXPECT_EQ(key_of(ip, "ip.fragoff").value.ui16, 0x4000);
}

TEST(Ip, ShortMessageYieldsNullAndWritesNothing) {
    vorel_interpreter *ip = interpreter("ip");
    Message full(kFragmentHeader);
    // A full packet goes first so that the array holds known values; a short message that wrote
    // anything would then show up as a changed ip.saddr.
    interpret(ip, full);
    // The fixed header is 20 bytes, so 19 is the longest length that must still be refused.
    for (size_t len : {size_t{0}, size_t{1}, size_t{10}, size_t{19}}) {
        Message m(std::vector<uint8_t>(kFragmentHeader.begin(), kFragmentHeader.begin() + len));
        EXPECT_EQ(interpret(ip, m), nullptr) << len << " bytes";
        EXPECT_EQ(present_keys(ip), "") << len << " bytes";
        EXPECT_EQ(key_of(ip, "ip.saddr").value.ui32, 0x0A000001u) << "values untouched";
    }
}

} // namespace
} // namespace voreld::test
