// The NFLOG attribute table to message builder, fed attribute by attribute.
#include "sources/nflog_message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace voreld {
namespace {

using Bytes = std::vector<uint8_t>;

// 192.0.2.10 -> 203.0.113.80 ICMP echo request, id 0x4d2a seq 1; 28 bytes.
const Bytes icmp_echo = {0x45, 0x00, 0x00, 0x1c, 0x71, 0x01, 0x40, 0x00, 0x40, 0x01,
                         0x00, 0x00, 0xc0, 0x00, 0x02, 0x0a, 0xcb, 0x00, 0x71, 0x50,
                         0x08, 0x00, 0x00, 0x00, 0x4d, 0x2a, 0x00, 0x01};
// fe80::42:c0ff:fe00:20a -> ff02::1:ff00:201, first 24 bytes of an IPv6 header.
const Bytes ipv6_start = {0x60, 0x00, 0x00, 0x00, 0x00, 0x20, 0x3a, 0xff, 0xfe, 0x80, 0x00, 0x00,
                          0x00, 0x00, 0x00, 0x00, 0x00, 0x42, 0xc0, 0xff, 0xfe, 0x00, 0x02, 0x0a};
// Packet header: hw_protocol 0x0800 (IPv4), hook 1 (input).
const Bytes hdr_ipv4_input = {0x08, 0x00, 0x01, 0x00};
// Packet header: hw_protocol 0 (unknown on the output hook), hook 3.
const Bytes hdr_none_output = {0x00, 0x00, 0x03, 0x00};
// Packet header: hw_protocol 0x86dd (IPv6), hook 1.
const Bytes hdr_ipv6_input = {0x86, 0xdd, 0x01, 0x00};
// Time stamp 1700000100 s (0x6553f164), 250000 us (0x3d090).
const Bytes ts_1700000100_250000 = {0, 0, 0, 0, 0x65, 0x53, 0xf1, 0x64,
                                    0, 0, 0, 0, 0x00, 0x03, 0xd0, 0x90};

// GoogleTest constructs a new fixture for each TEST_F, so attrs, names and stats start fresh in
// every test. The message buffer is static and keeps whatever the last build left in it. Within
// one test nothing is reset unless the test does so itself.
class Builder : public ::testing::Test {
  protected:
    NflogAttrs attrs{};
    IfNames names{IfNames::Mode::Numbers};
    static inline MessageBuffer buf; // 64 KiB: not on the stack
    SourceStats stats;

    // Hands over the address and size of value, not its bytes, so value must stay alive and keep
    // its size until build() has run. A temporary would dangle. Setting the same type again
    // replaces the entry, and other types stay set.
    void set(int type, const Bytes &value) { attrs[type] = {value.data(), value.size()}; }
    // The counters in stats add up over successive calls. Tests that check a count per case clear
    // stats before each one.
    NflogResult build() { return build_nflog_message(attrs, names, buf, stats); }
    const vorel_packet_msg &msg() const { return *buf.msg(); }
};

TEST_F(Builder, FullInputRecord) {
    const Bytes mark = {0x00, 0x00, 0x00, 0x2a};
    const Bytes indev = {0x00, 0x00, 0x00, 0x02};
    const Bytes outdev = {0x00, 0x01, 0x00, 0x00}; // 65536
    const Bytes prefix = {'i', 'n', ' ', 0};
    // The length is a two-byte big-endian number: 0x000e is 14, the size of hwheader below.
    const Bytes hwlen = {0x00, 0x0e};
    // 02:42:c0:00:02:0a <- 02:42:c0:00:02:01, IPv4.
    const Bytes hwheader = {0x02, 0x42, 0xc0, 0x00, 0x02, 0x0a, 0x02,
                            0x42, 0xc0, 0x00, 0x02, 0x01, 0x08, 0x00};
    set(NFULA_PACKET_HDR, hdr_ipv4_input);
    set(NFULA_MARK, mark);
    set(NFULA_TIMESTAMP, ts_1700000100_250000);
    set(NFULA_IFINDEX_INDEV, indev);
    set(NFULA_IFINDEX_OUTDEV, outdev);
    set(NFULA_PREFIX, prefix);
    set(NFULA_HWLEN, hwlen);
    set(NFULA_HWHEADER, hwheader);
    set(NFULA_PAYLOAD, icmp_echo);

    // Numbers in the attributes are big-endian, so the mark 00 00 00 2a has to come out as 42 in
    // host order. With names in Numbers mode the interface indexes 2 and 65536 become the strings
    // "2" and "65536" on any machine.
    ASSERT_EQ(build(), NflogResult::Delivered);
    EXPECT_EQ(stats.delivered, 1u);
    EXPECT_EQ(msg().hook, 1u);
    EXPECT_EQ(msg().mark, 42u);
    EXPECT_EQ(msg().timestamp_sec, 1700000100);
    EXPECT_EQ(msg().timestamp_usec, 250000);
    EXPECT_STREQ(msg().indev_name, "2");
    EXPECT_STREQ(msg().outdev_name, "65536");
    EXPECT_STREQ(msg().prefix, "in ");
    ASSERT_EQ(msg().mac_len, 14);
    EXPECT_EQ(Bytes(msg().mac, msg().mac + 14), hwheader);
    // The total length field of icmp_echo is 0x001c, 28, which equals the bytes given, so nothing
    // is trimmed.
    ASSERT_EQ(msg().data_len, icmp_echo.size());
    EXPECT_EQ(Bytes(msg().payload, msg().payload + msg().data_len), icmp_echo);

    // The next message carries only a payload: nothing of this one stays.
    attrs = NflogAttrs{};
    set(NFULA_PAYLOAD, icmp_echo);
    ASSERT_EQ(build(), NflogResult::Delivered);
    EXPECT_EQ(msg().hook, 0u);
    EXPECT_EQ(msg().mark, 0u);
    EXPECT_EQ(msg().timestamp_sec, 0);
    EXPECT_STREQ(msg().indev_name, "");
    EXPECT_STREQ(msg().outdev_name, "");
    EXPECT_STREQ(msg().prefix, "");
    EXPECT_EQ(msg().mac_len, 0);
}

// The packet header's protocol decides when it is there and not 0. Otherwise the version in the
// first payload byte decides. An empty payload with protocol 0 has no version to read and is
// expected to count as short IPv4.
TEST_F(Builder, WhichFamilyEachPacketIs) {
    // The same solicitation whole: header and its 32 payload bytes, then
    // Ethernet-style padding that the payload length leaves out.
    Bytes ipv6_whole = ipv6_start;
    // The payload length in ipv6_start is 0x0020, 32, so the whole packet is 40 + 32 = 72 bytes.
    // The fill covers the last 16 header bytes, the destination address, as well as the payload.
    ipv6_whole.resize(72, 0x11);
    Bytes ipv6_padded = ipv6_whole;
    // 18 zero bytes follow the packet's 72. The padded case expects data_len 72, so they must not
    // be delivered.
    ipv6_padded.resize(90, 0);
    const Bytes none;
    Bytes version5 = icmp_echo;
    // Only the version changes, from 4 to 5. The low half of the byte, the header length of 5
    // words, stays as it was.
    version5[0] = 0x55;
    const Bytes hdr_arp = {0x08, 0x06, 0x01, 0x00};
    constexpr uint32_t v4 = VOREL_FAMILY_IPV4, v6 = VOREL_FAMILY_IPV6;
    const struct {
        const char *what;
        const Bytes *hdr; // null: no packet header attribute
        const Bytes *payload;
        // For any result but Delivered the family and data_len columns are placeholders, which the
        // loop does not compare.
        NflogResult result;
        uint32_t family;
        size_t data_len;
    } cases[] = {
        {"hw_protocol IPv4", &hdr_ipv4_input, &icmp_echo, NflogResult::Delivered, v4, 28},
        {"hw_protocol IPv6", &hdr_ipv6_input, &ipv6_whole, NflogResult::Delivered, v6, 72},
        {"hw_protocol IPv6, padded", &hdr_ipv6_input, &ipv6_padded, NflogResult::Delivered, v6, 72},
        // The kernel's word goes over the payload's.
        {"hw_protocol IPv6, IPv4 bytes", &hdr_ipv6_input, &icmp_echo, NflogResult::ShortIpv6, 0, 0},
        {"hw_protocol IPv6, 24 bytes", &hdr_ipv6_input, &ipv6_start, NflogResult::ShortIpv6, 0, 0},
        {"hw_protocol IPv6, no payload", &hdr_ipv6_input, &none, NflogResult::ShortIpv6, 0, 0},
        {"hw_protocol 0, no payload", &hdr_none_output, &none, NflogResult::ShortIpv4, 0, 0},
        {"hw_protocol 0, version 4", &hdr_none_output, &icmp_echo, NflogResult::Delivered, v4, 28},
        {"hw_protocol 0, version 6", &hdr_none_output, &ipv6_whole, NflogResult::Delivered, v6, 72},
        {"hw_protocol 0, version 5", &hdr_none_output, &version5, NflogResult::NotIp, 0, 0},
        {"no packet header, version 4", nullptr, &icmp_echo, NflogResult::Delivered, v4, 28},
        {"no packet header, version 6", nullptr, &ipv6_whole, NflogResult::Delivered, v6, 72},
        {"hw_protocol ARP", &hdr_arp, &icmp_echo, NflogResult::NotIp, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Without this reset a case with a null hdr would inherit the packet header of the case
        // before it and no longer test a missing attribute.
        attrs = NflogAttrs{};
        if (c.hdr) set(NFULA_PACKET_HDR, *c.hdr);
        set(NFULA_PAYLOAD, *c.payload);
        ASSERT_EQ(build(), c.result);
        if (c.result != NflogResult::Delivered) continue;
        EXPECT_EQ(buf.family(), c.family);
        EXPECT_EQ(msg().data_len, c.data_len);
    }
    // These totals cover the whole table, 7 + 2 + 3 + 1 = 13 cases, so each case raised exactly
    // the counter of its result. A new row needs its total raised here.
    EXPECT_EQ(stats.delivered, 7u);
    EXPECT_EQ(stats.not_ip, 2u);
    EXPECT_EQ(stats.short_ipv6, 3u);
    EXPECT_EQ(stats.short_ipv4, 1u);
}

TEST_F(Builder, PayloadShorterThanAnIpv4Header) {
    set(NFULA_PACKET_HDR, hdr_ipv4_input);
    EXPECT_EQ(build(), NflogResult::ShortIpv4); // no payload at all

    // One byte less than the smallest IPv4 header, which is 20 bytes.
    const Bytes nineteen(icmp_echo.begin(), icmp_echo.begin() + 19);
    set(NFULA_PAYLOAD, nineteen);
    EXPECT_EQ(build(), NflogResult::ShortIpv4);

    // A bare header is enough. Its total length still says 28, but only 20 bytes were captured, so
    // data_len is 20.
    const Bytes twenty(icmp_echo.begin(), icmp_echo.begin() + 20);
    set(NFULA_PAYLOAD, twenty);
    EXPECT_EQ(build(), NflogResult::Delivered);
    EXPECT_EQ(msg().data_len, 20u);
    // The two short builds are the one with no payload and the one with 19 bytes.
    EXPECT_EQ(stats.short_ipv4, 2u);
}

// The total length is used only when it is at least a 20-byte header and no more than the bytes
// captured. Each payload here is 40 bytes: the 28-byte echo request and 12 bytes of 0xee behind
// it. With 24 the last 16 are dropped, while 1500, 19 and 0 leave all 40.
TEST_F(Builder, PayloadTrimmedToTotalLengthWhenSane) {
    const struct {
        const char *what;
        uint16_t total_length;
        size_t data_len;
    } cases[] = {
        {"equal", 28, 28},
        {"shorter: trailing bytes dropped", 24, 24},
        {"longer than captured: all captured", 1500, 40},
        {"below a header: all captured", 19, 40},
        {"zero: all captured", 0, 40},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes payload = icmp_echo;
        payload.resize(40, 0xee);
        // The field is big-endian at offsets 2 and 3: 1500 is 0x05dc, stored as 05 dc.
        payload[2] = static_cast<uint8_t>(c.total_length >> 8);
        payload[3] = static_cast<uint8_t>(c.total_length);
        set(NFULA_PAYLOAD, payload);
        ASSERT_EQ(build(), NflogResult::Delivered);
        EXPECT_EQ(msg().data_len, c.data_len);
        EXPECT_EQ(std::memcmp(msg().payload, payload.data(), msg().data_len), 0);
    }
}

TEST_F(Builder, PayloadCutToTheBuffer) {
    // More than any IPv4 datagram, with a total length of 0 that gives no bound.
    Bytes huge(MessageBuffer::capacity() + 100, 0x5a);
    // Only the 20 header bytes come from the echo request; the rest stays 0x5a, which the check on
    // the last byte in the buffer relies on.
    std::memcpy(huge.data(), icmp_echo.data(), 20);
    huge[2] = huge[3] = 0;
    set(NFULA_PAYLOAD, huge);
    ASSERT_EQ(build(), NflogResult::Delivered);
    EXPECT_EQ(msg().data_len, MessageBuffer::capacity());
    EXPECT_EQ(msg().payload[MessageBuffer::capacity() - 1], 0x5a);
    EXPECT_EQ(stats.payload_cut, 1u);
}

// At most 31 characters are kept, which leaves room for the closing NUL. The cut is counted only
// if characters are lost: 31 and a NUL fit, 32 lose one. The value ends at its first NUL or,
// without one, at its length.
TEST_F(Builder, PrefixCutAt31) {
    const struct {
        const char *what;
        // A std::string with an explicit length can hold a NUL in the middle, as "ab\0cd" with
        // length 5 does; a plain literal would stop at the NUL.
        std::string bytes; // the attribute's value, NUL included or not
        const char *prefix;
        uint64_t cut;
    } cases[] = {
        {"empty", std::string(1, '\0'), "", 0},
        {"no bytes", "", "", 0},
        {"31 characters fit", std::string(31, 'a') + '\0', "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", 0},
        {"32 are cut", std::string(32, 'b') + '\0', "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", 1},
        {"127 are cut", std::string(127, 'c') + '\0', "ccccccccccccccccccccccccccccccc", 1},
        {"no NUL", "drop ", "drop ", 0},
        {"no NUL, 40 bytes", std::string(40, 'd'), "ddddddddddddddddddddddddddddddd", 1},
        {"stops at the first NUL", std::string("ab\0cd", 5), "ab", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        stats = {};
        // Exactly the value's bytes on the heap, so that a read past them is caught.
        const Bytes value(c.bytes.begin(), c.bytes.end());
        // data() of an empty vector may be null, which would look like an attribute that was never
        // set. Borrowing another array's address with length 0 keeps the attribute present but
        // empty.
        attrs[NFULA_PREFIX] = {value.empty() ? icmp_echo.data() : value.data(), value.size()};
        set(NFULA_PAYLOAD, icmp_echo);
        ASSERT_EQ(build(), NflogResult::Delivered);
        EXPECT_STREQ(msg().prefix, c.prefix);
        EXPECT_EQ(stats.prefix_cut, c.cut);
    }
}

// The expected mac_len is the smallest of the bytes present, the length claimed by NFULA_HWLEN if
// given, and 80. Only going over 80 counts as a cut: a claim of 6 for 14 bytes gives 6 and no cut,
// a claim of 200 gives 14 and no cut.
TEST_F(Builder, HardwareHeaderNeverClaimsMoreThanCopied) {
    const Bytes header_100 = [] {
        Bytes b(100);
        // Each byte equals its own offset, so a copy that starts at the wrong place or skips bytes
        // shows up in the comparison.
        for (size_t i = 0; i < b.size(); ++i)
            b[i] = static_cast<uint8_t>(i);
        return b;
    }();
    const struct {
        const char *what;
        size_t header_bytes;
        int hwlen; // -1: no NFULA_HWLEN
        uint8_t mac_len;
        uint64_t cut;
    } cases[] = {
        {"Ethernet", 14, 14, 14, 0},
        {"no length given", 14, -1, 14, 0},
        {"length shorter than the bytes", 14, 6, 6, 0},
        {"length longer than the bytes", 14, 200, 14, 0},
        {"80 bytes fit", 80, -1, 80, 0},
        {"81 are cut", 81, 81, 80, 1},
        {"100 are cut", 100, 100, 80, 1},
        {"empty", 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        stats = {};
        attrs = NflogAttrs{};
        // A separate block of exactly header_bytes, so that trusting a claimed length of 200 would
        // read past its end and not into the rest of header_100.
        const Bytes header(header_100.begin(), header_100.begin() + c.header_bytes);
        attrs[NFULA_HWHEADER] = {c.header_bytes ? header.data() : header_100.data(), header.size()};
        const Bytes hwlen = {static_cast<uint8_t>(c.hwlen >> 8), static_cast<uint8_t>(c.hwlen)};
        // For -1 the two bytes built above are meaningless, so the attribute is left out.
        if (c.hwlen >= 0) set(NFULA_HWLEN, hwlen);
        set(NFULA_PAYLOAD, icmp_echo);
        ASSERT_EQ(build(), NflogResult::Delivered);
        ASSERT_EQ(msg().mac_len, c.mac_len);
        EXPECT_EQ(Bytes(msg().mac, msg().mac + msg().mac_len),
                  Bytes(header_100.begin(), header_100.begin() + c.mac_len));
        EXPECT_EQ(stats.mac_cut, c.cut);
    }
}

// Each value is too short for its fixed layout, such as 3 bytes for a 4-byte mark, or 8 for a
// 16-byte time stamp, which holds the seconds but not the microseconds.
TEST_F(Builder, AttributesShorterThanTheirLayoutAreMalformed) {
    const struct {
        int type;
        size_t len;
    } cases[] = {
        {NFULA_PACKET_HDR, 3}, {NFULA_MARK, 3},          {NFULA_TIMESTAMP, 15},
        {NFULA_TIMESTAMP, 8},  {NFULA_IFINDEX_INDEV, 2}, {NFULA_IFINDEX_OUTDEV, 0},
        {NFULA_HWLEN, 1},      {NFULA_SEQ, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        attrs = NflogAttrs{};
        const Bytes value(c.len, 0);
        // The outdev case has length 0 and must still be Malformed, while a missing outdev is fine
        // elsewhere. The non-null address keeps the two apart.
        attrs[c.type] = {value.empty() ? icmp_echo.data() : value.data(), value.size()};
        set(NFULA_PAYLOAD, icmp_echo);
        // The payload is a valid packet, so the short attribute alone makes the build fail.
        EXPECT_EQ(build(), NflogResult::Malformed);
    }
    EXPECT_EQ(stats.malformed, std::size(cases));
    EXPECT_EQ(stats.delivered, 0u);
}

// nflog_seq() reads the attribute table directly, without a build. It returns false both for a
// missing number and for one shorter than 4 bytes, and reads the 4 bytes as big-endian.
TEST_F(Builder, SequenceNumber) {
    uint32_t seq = 0;
    EXPECT_FALSE(nflog_seq(attrs, seq));
    const Bytes short_seq = {0x01, 0x02};
    set(NFULA_SEQ, short_seq);
    EXPECT_FALSE(nflog_seq(attrs, seq));
    const Bytes seq_bytes = {0x01, 0x02, 0x03, 0x04};
    set(NFULA_SEQ, seq_bytes);
    ASSERT_TRUE(nflog_seq(attrs, seq));
    EXPECT_EQ(seq, 0x01020304u);
}

} // namespace
} // namespace voreld
