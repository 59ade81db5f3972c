/*
 * Runs the "tcp" interpreter over small IPv4 packets and checks the keys it yields. Each test
 * wraps a TCP header with ipv4(), hands the Message to interpret() and reads ip->result, directly
 * or through key_of(). The variants differ from kSynAck in one byte, in the IPv4 header's first
 * byte or in their length. Each run writes to the same result array, so the expectations on one
 * packet must come before the next interpret().
 */
#include "tests/support/base_module.h"

namespace voreld::test {
namespace {

// 443 -> 80, seq 256, ack 7, doff 5 with reserved 0xf, flags 0xd2 (res2 3, ACK, SYN),
// window 255, csum 123, urgent pointer 5.
const std::vector<uint8_t> kSynAck = {0x01, 0xbb, 0x00, 0x50, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
                                      0x00, 0x07, 0x5f, 0xd2, 0x00, 0xff, 0x00, 0x7b, 0x00, 0x05};

// Takes the vector by value, so the shared fixture stays unchanged. The index is not checked: at
// must be below bytes.size().
std::vector<uint8_t> with(std::vector<uint8_t> bytes, size_t at, uint8_t b) {
    bytes[at] = b;
    return bytes;
}

// Compares by index, so a key that moves within the result fails here even if its value is right.
TEST(Tcp, DecodesTheHeaderInKeyOrder) {
    vorel_interpreter *ip = interpreter("tcp");
    Message m(ipv4(6, kSynAck));
    ASSERT_EQ(interpret(ip, m), ip->result);

    const struct {
        const char *key;
        uint16_t type;
        // The field is unsigned, so -1 is held as ~0u, and no present key can be expected to have
        // that value.
        uint32_t value; // -1: absent
    } expected[] = {
        {"tcp.sport", VTYPE_UINT16, 443},  {"tcp.dport", VTYPE_UINT16, 80},
        {"tcp.seq", VTYPE_UINT32, 256},    {"tcp.ackseq", VTYPE_UINT32, 7},
        {"tcp.offset", VTYPE_UINT8, 5},    {"tcp.reserved", VTYPE_UINT8, 15},
        {"tcp.window", VTYPE_UINT16, 255}, {"tcp.urg", VTYPE_BOOL, 0},
        {"tcp.urgp", VTYPE_UINT16, ~0u},   {"tcp.ack", VTYPE_BOOL, 1},
        {"tcp.psh", VTYPE_BOOL, 0},        {"tcp.rst", VTYPE_BOOL, 0},
        {"tcp.syn", VTYPE_BOOL, 1},        {"tcp.fin", VTYPE_BOOL, 0},
        {"tcp.res1", VTYPE_BOOL, 15},      {"tcp.res2", VTYPE_BOOL, 3},
        {"tcp.csum", VTYPE_UINT16, 123},
    };
    // An ASSERT, because the loop below indexes ip->result by the size of the table.
    ASSERT_EQ(ip->key_num, std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        const vorel_iret &k = ip->result[i];
        EXPECT_STREQ(k.key, expected[i].key) << "index " << i;
        EXPECT_EQ(k.type, expected[i].type) << k.key;
        // The fixture carries 5 as its urgent pointer but its flags 0xd2 lack 0x20 (URG), so
        // tcp.urgp must be absent.
        if (expected[i].value == ~0u) {
            EXPECT_FALSE(present(k)) << k.key << " without URG";
            continue;
        }
        // Equality, not a bit test: no other flag may be set on a present key.
        EXPECT_EQ(k.flags, KEYF_PRESENT) << k.key;
        EXPECT_EQ(number(k), expected[i].value) << k.key;
    }
}

TEST(Tcp, UrgentPointerOnlyWithUrg) {
    vorel_interpreter *ip = interpreter("tcp");
    // 0x30 is URG (0x20) plus ACK (0x10). The top two bits are clear, so res2 drops from 3 to 0.
    Message m(ipv4(6, with(kSynAck, 13, 0x30)));
    ASSERT_EQ(interpret(ip, m), ip->result);
    EXPECT_EQ(key_of(ip, "tcp.urg").value.b, 1);
    EXPECT_EQ(key_of(ip, "tcp.ack").value.b, 1);
    for (const char *k : {"tcp.psh", "tcp.rst", "tcp.syn", "tcp.fin", "tcp.res2"})
        EXPECT_EQ(key_of(ip, k).value.b, 0) << k;
    // Presence comes first, since an absent key can still hold an old value.
    ASSERT_TRUE(present(key_of(ip, "tcp.urgp")));
    EXPECT_EQ(key_of(ip, "tcp.urgp").value.ui16, 5);
}

TEST(Tcp, OffsetByteSplitsIntoOffsetAndReserved) {
    vorel_interpreter *ip = interpreter("tcp");
    // The high four bits are the offset, the low four the reserved bits: 0xf3 gives 15 and 3. An
    // offset of 15 claims 60 header bytes that the message lacks, and decoding still succeeds.
    const struct { uint8_t byte12, offset, reserved; } cases[] = {{0x50, 5, 0}, {0xf3, 15, 3}};
    for (const auto &c : cases) {
        Message m(ipv4(6, with(kSynAck, 12, c.byte12)));
        ASSERT_EQ(interpret(ip, m), ip->result);
        EXPECT_EQ(key_of(ip, "tcp.offset").value.ui8, c.offset);
        EXPECT_EQ(key_of(ip, "tcp.reserved").value.ui8, c.reserved);
        // res1 holds the same four bits as reserved, so a key of type VTYPE_BOOL can hold more
        // than 0 or 1.
        EXPECT_EQ(key_of(ip, "tcp.res1").value.b, c.reserved);
    }
}

TEST(Tcp, HeaderLiesFourTimesIhlIn) {
    vorel_interpreter *ip = interpreter("tcp");
    // The low four bits count 32-bit words: 0x46 puts the TCP header at byte 24, 0x4f at byte 60.
    for (uint8_t first : {uint8_t{0x46}, uint8_t{0x4f}}) {
        Message m(ipv4(6, kSynAck, first));
        ASSERT_EQ(interpret(ip, m), ip->result) << int(first);
        EXPECT_EQ(key_of(ip, "tcp.sport").value.ui16, 443) << int(first);
        EXPECT_EQ(key_of(ip, "tcp.csum").value.ui16, 123) << int(first);
    }
    // ihl 0: the "TCP header" is the IPv4 header itself, taken as it is.
    Message m(ipv4(6, {}, 0x40));
    ASSERT_EQ(interpret(ip, m), ip->result);
    // The ports now come from the first IPv4 bytes, 0x40 and 0x00, and the sequence number from
    // bytes 4 to 7, 00 2a 00 00.
    EXPECT_EQ(key_of(ip, "tcp.sport").value.ui16, 0x4000);
    EXPECT_EQ(key_of(ip, "tcp.seq").value.ui32, 0x002a0000u);
}

TEST(Tcp, DecodesFragmentsAndAckSeqWithoutAck) {
    vorel_interpreter *ip = interpreter("tcp");
    // 0x02 leaves SYN alone, so ACK is clear.
    std::vector<uint8_t> bytes = ipv4(6, with(kSynAck, 13, 0x02));
    bytes[6] = 0x00; // a non-first fragment, offset 185
    bytes[7] = 0xb9;
    Message m(bytes);
    ASSERT_EQ(interpret(ip, m), ip->result);
    EXPECT_EQ(key_of(ip, "tcp.ack").value.b, 0);
    // Unlike the urgent pointer, which needs URG, ackseq is given whatever the ACK flag says.
    EXPECT_TRUE(present(key_of(ip, "tcp.ackseq")));
    EXPECT_EQ(key_of(ip, "tcp.ackseq").value.ui32, 7u);
}

TEST(Tcp, OtherProtocolsAndShortMessagesYieldNull) {
    vorel_interpreter *ip = interpreter("tcp");
    Message tcp(ipv4(6, kSynAck));
    // This good packet fills the values, so that the loop below can see that a refused packet
    // leaves them as they were.
    interpret(ip, tcp);

    const std::vector<uint8_t> full = ipv4(6, kSynAck);
    const std::vector<uint8_t> urg = ipv4(6, with(kSynAck, 13, 0x20));
    const std::vector<uint8_t> ihl15 =
        with(full, 0, 0x4f); // header claimed at 60, message ends at 40
    // Byte 9 of the IPv4 header is the protocol, so nine bytes end just before it. TCP starts at
    // byte 20 and its checksum takes bytes 36 and 37: 37 bytes cut it in half. With URG the
    // pointer in bytes 38 and 39 is needed too, so 38 bytes are too few.
    const struct {
        const char *what;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"udp", ipv4(17, kSynAck)},
        {"icmp", ipv4(1, kSynAck)},
        {"no protocol byte", std::vector<uint8_t>(full.begin(), full.begin() + 9)},
        {"header cut before the checksum", std::vector<uint8_t>(full.begin(), full.begin() + 37)},
        {"URG without the urgent pointer", std::vector<uint8_t>(urg.begin(), urg.begin() + 38)},
        {"ihl beyond the message", ihl15},
    };
    for (const auto &c : cases) {
        Message m(c.bytes);
        EXPECT_EQ(interpret(ip, m), nullptr) << c.what;
        // A refused packet must also clear the presence that an earlier one set.
        EXPECT_EQ(present_keys(ip), "") << c.what;
        EXPECT_EQ(key_of(ip, "tcp.sport").value.ui16, 443) << c.what << ": values untouched";
    }
    // Exactly enough: 18 bytes without URG.
    Message exact(std::vector<uint8_t>(full.begin(), full.begin() + 38));
    // As long as the refused URG case above, so the flag alone makes the difference.
    EXPECT_EQ(interpret(ip, exact), ip->result);
}

} // namespace
} // namespace voreld::test
