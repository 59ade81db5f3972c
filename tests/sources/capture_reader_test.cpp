// Replays the fixture captures (written by tools/fixtures) and checks what
// each message carries.
#include "replay.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <algorithm>
#include <cstdio>
#include <thread>
#include <unistd.h>

namespace voreld::test {
namespace {

using Status = CaptureReader::Status;
using Bytes = std::vector<uint8_t>;

// 203.0.113.80:80 <- 192.0.2.10:40000 TCP SYN, MSS 1460, SACK, TS, WS 7; 60 bytes.
const Bytes tcp_syn = {0x45, 0x00, 0x00, 0x3c, 0x3a, 0x10, 0x40, 0x00, 0x40, 0x06, 0x02, 0x51,
                       0xc0, 0x00, 0x02, 0x0a, 0xcb, 0x00, 0x71, 0x50, 0x9c, 0x40, 0x00, 0x50,
                       0x1c, 0x0f, 0xfe, 0xe0, 0x00, 0x00, 0x00, 0x00, 0xa0, 0x02, 0xfa, 0xf0,
                       0x86, 0x62, 0x00, 0x00, 0x02, 0x04, 0x05, 0xb4, 0x04, 0x02, 0x08, 0x0a,
                       0xb2, 0xd0, 0x5e, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x03, 0x03, 0x07};

// Ethernet 02:42:c0:00:02:0a -> 02:42:c0:00:02:01 (client to router), IPv4.
const Bytes ether_out = {0x02, 0x42, 0xc0, 0x00, 0x02, 0x01, 0x02,
                         0x42, 0xc0, 0x00, 0x02, 0x0a, 0x08, 0x00};
// Ethernet 02:42:c0:00:02:01 -> 02:42:c0:00:02:0a (router to client), IPv4.
const Bytes ether_in = {0x02, 0x42, 0xc0, 0x00, 0x02, 0x0a, 0x02,
                        0x42, 0xc0, 0x00, 0x02, 0x01, 0x08, 0x00};

uint8_t protocol(const Message &m) {
    return m.payload.at(9);
}

// How every fixture ends: what was read, delivered and skipped.
struct Tally {
    const char *file;
    uint64_t read, delivered, not_ip, short_link, short_ipv4, short_ipv6, malformed, prefix_cut;
};

const Tally tallies[] = {
    {"en10mb.pcap", 8, 7, 1, 0, 0, 0, 0, 0},
    {"en10mb_vlan.pcap", 4, 3, 0, 1, 0, 0, 0, 0},
    {"en10mb.pcapng", 3, 2, 1, 0, 0, 0, 0, 0},
    {"linux_sll.pcap", 3, 3, 0, 0, 0, 0, 0, 0},
    {"linux_sll2.pcap", 3, 2, 1, 0, 0, 0, 0, 0},
    {"raw.pcap", 4, 3, 0, 0, 1, 0, 0, 0},
    {"ipv4.pcap", 2, 2, 0, 0, 0, 0, 0, 0},
    {"nflog.pcap", 5, 5, 0, 0, 0, 0, 0, 1},
    {"nflog_be.pcap", 1, 1, 0, 0, 0, 0, 0, 0},
    {"nflog_malformed.pcap", 8, 1, 0, 1, 0, 0, 6, 0},
    {"short_snaplen.pcap", 3, 1, 0, 1, 1, 0, 0, 0},
    {"en10mb_ipv6.pcap", 10, 9, 0, 0, 0, 1, 0, 0},
    {"linux_sll_ipv6.pcap", 2, 2, 0, 0, 0, 0, 0, 0},
    {"linux_sll2_ipv6.pcap", 2, 2, 0, 0, 0, 0, 0, 0},
    {"raw_ipv6.pcap", 3, 2, 0, 0, 0, 1, 0, 0},
    {"ipv6.pcap", 2, 1, 1, 0, 0, 0, 0, 0},
    {"nflog_ipv6.pcap", 4, 3, 0, 0, 0, 1, 0, 0},
};

TEST(CaptureReader, EveryFixtureEndsWithItsTally) {
    for (const Tally &t : tallies) {
        SCOPED_TRACE(t.file);
        const Replay r = replay(fixture(t.file));
        ASSERT_TRUE(r.opened) << r.error;
        EXPECT_EQ(r.last, Status::End) << r.error;
        EXPECT_EQ(r.stats.read, t.read);
        EXPECT_EQ(r.stats.delivered, t.delivered);
        EXPECT_EQ(r.messages.size(), t.delivered);
        EXPECT_EQ(r.stats.not_ip, t.not_ip);
        EXPECT_EQ(r.stats.short_link, t.short_link);
        EXPECT_EQ(r.stats.short_ipv4, t.short_ipv4);
        EXPECT_EQ(r.stats.short_ipv6, t.short_ipv6);
        EXPECT_EQ(r.stats.malformed, t.malformed);
        EXPECT_EQ(r.stats.prefix_cut, t.prefix_cut);
        EXPECT_EQ(r.stats.read, r.stats.delivered + r.stats.skipped());
    }
}

TEST(CaptureReader, EthernetGivesHeaderAsMacAndDatagramAsPayload) {
    const Replay r = replay(fixture("en10mb.pcap"));
    ASSERT_EQ(r.link_type, DLT_EN10MB);
    ASSERT_EQ(r.messages.size(), 7u);

    const Message &syn = r.messages[0];
    EXPECT_EQ(syn.mac, ether_out);
    EXPECT_EQ(syn.payload, tcp_syn);
    EXPECT_EQ(syn.sec, 1700000000);
    EXPECT_EQ(syn.usec, 1);
    // Nothing of NFLOG's in an Ethernet capture.
    EXPECT_EQ(syn.mark, 0u);
    EXPECT_EQ(syn.hook, 0u);
    EXPECT_EQ(syn.prefix, "");
    EXPECT_EQ(syn.indev, "");
    EXPECT_EQ(syn.outdev, "");

    // A 40-byte reset in a frame padded to 60: the padding is not payload.
    const Message &rst = r.messages[2];
    EXPECT_EQ(rst.mac, ether_in);
    EXPECT_EQ(rst.payload.size(), 40u);
    EXPECT_EQ(protocol(rst), 6);

    EXPECT_EQ(r.messages[3].payload.size(), 61u); // DNS query
    EXPECT_EQ(protocol(r.messages[3]), 17);
    EXPECT_EQ(r.messages[5].payload.size(), 56u); // ICMP frag-needed with its quote
    EXPECT_EQ(r.messages[5].payload[20], 3);
    // IGMP with the router alert option: a 24-byte header.
    EXPECT_EQ(r.messages[6].payload[0], 0x46);
    EXPECT_EQ(r.messages[6].payload.size(), 32u);
}

TEST(CaptureReader, VlanTagsStayInMac) {
    const Replay r = replay(fixture("en10mb_vlan.pcap"));
    ASSERT_EQ(r.messages.size(), 3u);

    // 802.1Q VLAN 100, then IPv4.
    const Bytes one_tag = {0x81, 0x00, 0x00, 0x64, 0x08, 0x00};
    const Message &dns = r.messages[0];
    ASSERT_EQ(dns.mac.size(), 18u);
    EXPECT_EQ(Bytes(dns.mac.begin() + 12, dns.mac.end()), one_tag);
    EXPECT_EQ(dns.payload.size(), 77u);
    EXPECT_EQ(dns.payload[0], 0x45);
    EXPECT_EQ(protocol(dns), 17);

    // 802.1ad service tag 200, 802.1Q VLAN 100, then IPv4.
    const Bytes two_tags = {0x88, 0xa8, 0x00, 0xc8, 0x81, 0x00, 0x00, 0x64, 0x08, 0x00};
    const Message &echo = r.messages[1];
    ASSERT_EQ(echo.mac.size(), 22u);
    EXPECT_EQ(Bytes(echo.mac.begin() + 12, echo.mac.end()), two_tags);
    EXPECT_EQ(echo.payload.size(), 76u);
    EXPECT_EQ(protocol(echo), 1);

    // IPv6 behind one tag.
    const Message &ns = r.messages[2];
    EXPECT_EQ(ns.family, VOREL_FAMILY_IPV6);
    EXPECT_EQ(Bytes(ns.mac.begin() + 12, ns.mac.end()),
              (Bytes{0x81, 0x00, 0x00, 0x64, 0x86, 0xdd}));
    EXPECT_EQ(ns.payload.size(), 72u);
}

TEST(CaptureReader, CookedHeadersAreTheMac) {
    const Replay v1 = replay(fixture("linux_sll.pcap"));
    ASSERT_EQ(v1.link_type, DLT_LINUX_SLL);
    ASSERT_EQ(v1.messages.size(), 3u);
    EXPECT_EQ(v1.messages[2].family, VOREL_FAMILY_IPV6);
    // Incoming, ARPHRD_ETHER, 6-byte address 02:42:c0:00:02:01, IPv4.
    const Bytes sll_in = {0x00, 0x00, 0x00, 0x01, 0x00, 0x06, 0x02, 0x42,
                          0xc0, 0x00, 0x02, 0x01, 0x00, 0x00, 0x08, 0x00};
    EXPECT_EQ(v1.messages[0].mac, sll_in);
    EXPECT_EQ(v1.messages[0].payload.size(), 60u);
    EXPECT_EQ(protocol(v1.messages[0]), 6);
    EXPECT_EQ(v1.messages[1].mac[1], 4); // outgoing
    EXPECT_EQ(v1.messages[1].sec, 1700000002);
    EXPECT_EQ(v1.messages[1].usec, 200);

    const Replay v2 = replay(fixture("linux_sll2.pcap"));
    ASSERT_EQ(v2.link_type, DLT_LINUX_SLL2);
    ASSERT_EQ(v2.messages.size(), 2u);
    // IPv4, interface index 2, ARPHRD_ETHER, outgoing, 02:42:c0:00:02:0a.
    const Bytes sll2_out = {0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01,
                            0x04, 0x06, 0x02, 0x42, 0xc0, 0x00, 0x02, 0x0a, 0x00, 0x00};
    EXPECT_EQ(v2.messages[0].mac, sll2_out);
    EXPECT_EQ(protocol(v2.messages[0]), 1);
    EXPECT_EQ(v2.messages[1].payload.size(), 130u);
    // The cooked header's interface index is the capturing machine's.
    EXPECT_EQ(v2.messages[0].indev, "");
    EXPECT_EQ(v2.messages[0].outdev, "");
}

TEST(CaptureReader, RawIpHasNoMac) {
    const Replay raw = replay(fixture("raw.pcap"));
    ASSERT_EQ(raw.link_type, DLT_RAW);
    ASSERT_EQ(raw.messages.size(), 3u);
    EXPECT_EQ(raw.messages[2].family, VOREL_FAMILY_IPV6);
    EXPECT_TRUE(raw.messages[0].mac.empty());
    EXPECT_EQ(raw.messages[0].payload, tcp_syn);
    EXPECT_EQ(raw.messages[1].payload[0], 0x46);

    const Replay ipv4 = replay(fixture("ipv4.pcap"));
    ASSERT_EQ(ipv4.link_type, DLT_IPV4);
    ASSERT_EQ(ipv4.messages.size(), 2u);
    EXPECT_TRUE(ipv4.messages[1].mac.empty());
    EXPECT_EQ(ipv4.messages[1].payload.size(), 56u);
}

TEST(CaptureReader, PcapngReadsLikePcap) {
    const Replay r = replay(fixture("en10mb.pcapng"));
    ASSERT_EQ(r.messages.size(), 2u);
    EXPECT_EQ(r.messages[0].payload, tcp_syn);
    EXPECT_EQ(r.messages[0].sec, 1700000006);
    EXPECT_EQ(r.messages[0].usec, 123456);
    EXPECT_EQ(r.messages[1].mac, ether_in);
    EXPECT_EQ(r.messages[1].payload.size(), 77u);
}

// What the NFLOG input-hook record of the fixtures carries.
void expect_input_record(const Message &m) {
    EXPECT_EQ(m.hook, 1u);
    EXPECT_EQ(m.mark, 42u);
    // NFLOG's own time stamp, not the record's (1700000101.000000).
    EXPECT_EQ(m.sec, 1700000100);
    EXPECT_EQ(m.usec, 250000);
    EXPECT_EQ(m.prefix, "voreld-in ");
    // Interface numbers, since they belong to the machine that captured.
    EXPECT_EQ(m.indev, "2");
    EXPECT_EQ(m.outdev, "");
    EXPECT_EQ(m.mac, ether_in);
    ASSERT_EQ(m.payload.size(), 60u);
    EXPECT_EQ(m.payload[0], 0x45);
    EXPECT_EQ(protocol(m), 6);
}

TEST(CaptureReader, NflogFillsTheOutOfBandFields) {
    const Replay r = replay(fixture("nflog.pcap"));
    ASSERT_EQ(r.link_type, DLT_NFLOG);
    ASSERT_EQ(r.messages.size(), 5u);
    expect_input_record(r.messages[0]);
    // IPv6 told by hw_protocol, then on the output hook by the nibble.
    EXPECT_EQ(r.messages[3].family, VOREL_FAMILY_IPV6);
    EXPECT_EQ(r.messages[3].hook, 1u);
    EXPECT_EQ(r.messages[4].family, VOREL_FAMILY_IPV6);
    EXPECT_EQ(r.messages[4].hook, 3u);

    // Output hook: hw_protocol 0, no hardware header, no NFLOG time stamp.
    // Nothing of the record before it may linger.
    const Message &out = r.messages[1];
    EXPECT_EQ(out.hook, 3u);
    EXPECT_EQ(out.mark, 0u);
    EXPECT_EQ(out.sec, 1700000101);
    EXPECT_EQ(out.usec, 500000);
    EXPECT_EQ(out.prefix, "voreld-out: this prefix is long");
    EXPECT_EQ(out.prefix.size(), 31u);
    EXPECT_EQ(out.indev, "");
    EXPECT_EQ(out.outdev, "3");
    EXPECT_TRUE(out.mac.empty());
    EXPECT_EQ(out.payload.size(), 61u);
    EXPECT_EQ(protocol(out), 17);

    const Message &fwd = r.messages[2];
    EXPECT_EQ(fwd.hook, 2u);
    EXPECT_EQ(fwd.mark, 0xffffffffu);
    EXPECT_EQ(fwd.prefix, "fwd");
    EXPECT_EQ(fwd.indev, "2");
    EXPECT_EQ(fwd.outdev, "3");
    EXPECT_EQ(fwd.mac, ether_out);
    EXPECT_EQ(fwd.sec, 1700000102);
    EXPECT_EQ(fwd.usec, 999999);
    EXPECT_EQ(protocol(fwd), 1);
}

TEST(CaptureReader, Ipv6FromEveryLinkType) {
    const Bytes ether6_out = {0x02, 0x42, 0xc0, 0x00, 0x02, 0x01, 0x02,
                              0x42, 0xc0, 0x00, 0x02, 0x0a, 0x86, 0xdd};
    const Replay eth = replay(fixture("en10mb_ipv6.pcap"));
    ASSERT_EQ(eth.messages.size(), 9u);
    for (const Message &m : eth.messages)
        EXPECT_EQ(m.family, VOREL_FAMILY_IPV6);
    EXPECT_EQ(eth.messages[0].mac, ether6_out);
    EXPECT_EQ(eth.messages[0].payload.size(), 80u); // SYN with its options
    EXPECT_EQ(eth.messages[0].payload[0] >> 4, 6);
    EXPECT_EQ(eth.messages[3].payload.size(), 1280u); // packet too big, at the minimum MTU
    EXPECT_EQ(eth.messages[4].mac.size(), 18u);       // 802.1Q
    EXPECT_EQ(eth.messages[5].mac.size(), 22u);       // 802.1ad + 802.1Q
    // Forty bytes with payload length 0 in a padded frame: 0 says nothing
    // (a jumbogram's is 0 too), so all that was captured stays.
    EXPECT_EQ(eth.messages[8].payload.size(), 46u);

    const Replay sll = replay(fixture("linux_sll_ipv6.pcap"));
    ASSERT_EQ(sll.messages.size(), 2u);
    EXPECT_EQ(Bytes(sll.messages[0].mac.begin() + 14, sll.messages[0].mac.end()),
              (Bytes{0x86, 0xdd}));
    EXPECT_EQ(sll.messages[0].family, VOREL_FAMILY_IPV6);

    const Replay sll2 = replay(fixture("linux_sll2_ipv6.pcap"));
    ASSERT_EQ(sll2.messages.size(), 2u);
    EXPECT_EQ(Bytes(sll2.messages[1].mac.begin(), sll2.messages[1].mac.begin() + 2),
              (Bytes{0x86, 0xdd}));
    EXPECT_EQ(sll2.messages[1].family, VOREL_FAMILY_IPV6);

    const Replay raw = replay(fixture("raw_ipv6.pcap"));
    ASSERT_EQ(raw.messages.size(), 2u);
    EXPECT_EQ(raw.messages[0].family, VOREL_FAMILY_IPV6);
    EXPECT_EQ(raw.messages[1].family, VOREL_FAMILY_IPV4);
    EXPECT_EQ(raw.messages[1].payload, tcp_syn);

    const Replay six = replay(fixture("ipv6.pcap"));
    ASSERT_EQ(six.link_type, DLT_IPV6);
    ASSERT_EQ(six.messages.size(), 1u);
    EXPECT_TRUE(six.messages[0].mac.empty());
    EXPECT_EQ(six.messages[0].family, VOREL_FAMILY_IPV6);

    const Replay nflog = replay(fixture("nflog_ipv6.pcap"));
    ASSERT_EQ(nflog.messages.size(), 3u);
    EXPECT_EQ(nflog.messages[0].family, VOREL_FAMILY_IPV6);
    EXPECT_EQ(nflog.messages[0].prefix, "inet-in ");
    EXPECT_EQ(nflog.messages[0].mark, 7u);
    EXPECT_EQ(nflog.messages[0].mac.size(), 14u);
    EXPECT_EQ(nflog.messages[1].family, VOREL_FAMILY_IPV6);
    EXPECT_EQ(nflog.messages[1].outdev, "3");
    EXPECT_EQ(nflog.messages[2].family, VOREL_FAMILY_IPV4);
    EXPECT_EQ(nflog.messages[2].payload, tcp_syn);
}

TEST(CaptureReader, NflogFromABigEndianHost) {
    const Replay r = replay(fixture("nflog_be.pcap"));
    ASSERT_EQ(r.messages.size(), 1u);
    expect_input_record(r.messages[0]);
}

TEST(CaptureReader, SnapLengthCutsAreSkippedOrKept) {
    const Replay r = replay(fixture("short_snaplen.pcap"));
    ASSERT_EQ(r.messages.size(), 1u);
    // 34 bytes captured: the Ethernet header and exactly the IPv4 header.
    // Its total length (60) claims more than is there, so nothing is trimmed.
    EXPECT_EQ(r.messages[0].mac, ether_out);
    EXPECT_EQ(r.messages[0].payload, Bytes(tcp_syn.begin(), tcp_syn.begin() + 20));
}

TEST(CaptureReader, CutMidRecordDeliversWhatCameBefore) {
    for (const char *name : {"truncated.pcap", "truncated_header.pcap"}) {
        SCOPED_TRACE(name);
        const Replay r = replay(fixture(name));
        ASSERT_TRUE(r.opened) << r.error;
        EXPECT_EQ(r.last, Status::Error);
        EXPECT_EQ(r.messages.size(), 2u);
        EXPECT_EQ(r.stats.read, 2u);
        EXPECT_NE(r.error.find("truncated"), std::string::npos) << r.error;
        EXPECT_NE(r.error.find(name), std::string::npos) << r.error;
    }
}

TEST(CaptureReader, FilesThatCannotBeOpenedSayWhy) {
    const struct {
        const char *file;
        const char *says;
    } cases[] = {
        {"empty.pcap", "empty, not a capture"},
        {"not_a_capture.pcap", "not a pcap or pcapng capture"},
        {"no_such_file.pcap", "No such file or directory"},
        {"unsupported_link.pcap", "unsupported link type IEEE802_11 (105)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        const Replay r = replay(fixture(c.file));
        EXPECT_FALSE(r.opened);
        EXPECT_NE(r.error.find(c.says), std::string::npos) << r.error;
        EXPECT_NE(r.error.find(c.file), std::string::npos) << r.error;
    }
    // A pcap magic number and nothing behind it is cut short, not empty.
    const std::string magic_only = write_file("magic_only.pcap", "\xd4\xc3\xb2\xa1");
    const Replay r = replay(magic_only);
    EXPECT_FALSE(r.opened);
    EXPECT_EQ(r.error,
              magic_only + ": cut short inside its file header: the file has only 4 bytes");
}

// A pcap file with a snap length of 64 whose first record stores 100 bytes
// (more than it may) and whose second stores 40: libpcap hands over 64 of
// the first, which is counted as cut.
std::string record_beyond_snaplen(bool big_endian) {
    std::string f;
    const auto put = [&](uint32_t v, int n) {
        for (int i = 0; i < n; ++i)
            f += static_cast<char>(big_endian ? v >> (8 * (n - 1 - i)) : v >> (8 * i));
    };
    put(0xa1b2c3d4, 4), put(2, 2), put(4, 2), put(0, 4), put(0, 4), put(64, 4), put(1, 4);
    // Ethernet, then an IPv4/UDP header claiming 86 bytes, zeros behind.
    std::string pkt(12, '\0');
    pkt += "\x08\x00\x45\x00\x00\x56";
    pkt += std::string(6, '\0') + "\x40\x11" + std::string(2, '\0') +
           "\x0a\x00\x00\x01\x0a\x00\x00\x02";
    pkt.resize(100, '\0');
    for (const uint32_t n : {100u, 40u}) {
        put(1, 4), put(0, 4), put(n, 4), put(n, 4);
        f += pkt.substr(0, n);
    }
    return f;
}

TEST(CaptureReader, RecordCutToTheSnapLengthIsCounted) {
    for (const bool big_endian : {false, true}) {
        SCOPED_TRACE(big_endian ? "big-endian" : "little-endian");
        const Replay r =
            replay(write_file("beyond_snaplen.pcap", record_beyond_snaplen(big_endian)));
        ASSERT_TRUE(r.opened) << r.error;
        EXPECT_EQ(r.last, Status::End) << r.error;
        ASSERT_EQ(r.messages.size(), 2u);
        EXPECT_EQ(r.messages[0].payload.size(), 50u); // 64 less the Ethernet header
        EXPECT_EQ(r.stats.payload_cut, 1u);
    }
}

// The same through a pipe on standard input, written in pieces: a stream
// counts the cut as a file does.
TEST(CaptureReader, RecordCutToTheSnapLengthIsCountedFromAPipe) {
    const std::string bytes = record_beyond_snaplen(false);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const int saved = ::dup(STDIN_FILENO);
    ASSERT_EQ(::dup2(fds[0], STDIN_FILENO), STDIN_FILENO);
    ::close(fds[0]);
    std::thread writer([&] {
        for (size_t at = 0; at < bytes.size(); at += 10)
            if (::write(fds[1], bytes.data() + at, std::min<size_t>(10, bytes.size() - at)) < 0)
                break;
        ::close(fds[1]);
    });
    const Replay r = replay("-");
    writer.join();
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
    ASSERT_TRUE(r.opened) << r.error;
    EXPECT_EQ(r.last, Status::End) << r.error;
    ASSERT_EQ(r.messages.size(), 2u);
    EXPECT_EQ(r.messages[0].payload.size(), 50u);
    EXPECT_EQ(r.stats.payload_cut, 1u);
}

TEST(CaptureReader, DashReadsStandardInput) {
    ASSERT_NE(std::freopen(fixture("nflog_be.pcap").c_str(), "rb", stdin), nullptr);
    const Replay r = replay("-");
    ASSERT_TRUE(r.opened) << r.error;
    EXPECT_EQ(r.last, Status::End);
    ASSERT_EQ(r.messages.size(), 1u);
    expect_input_record(r.messages[0]);
}

// Each record of each fixture, cut at every length: decoding stays inside
// the bytes given and only ever delivers a sane message.
TEST(CaptureReader, EveryCutOfEveryRecord) {
    static MessageBuffer buf;
    IfNames names(IfNames::Mode::Numbers);
    SourceStats stats;
    for (const Tally &t : tallies) {
        SCOPED_TRACE(t.file);
        ASSERT_TRUE(for_each_record(fixture(t.file), [&](int dlt, const Bytes &record) {
            for (size_t n = 0; n <= record.size(); ++n) {
                const Bytes cut(record.begin(), record.begin() + static_cast<long>(n));
                if (decode_record(dlt, cut.data(), cut.size(), names, buf, stats) != Status::Packet)
                    continue;
                ASSERT_TRUE(sane(*buf.msg(), n));
            }
        }));
    }
    EXPECT_EQ(stats.read, 0u); // counting reads is the reader's business
}

TEST(CaptureReader, UnsupportedLinkTypeIsNeverDecoded) {
    static MessageBuffer buf;
    IfNames names(IfNames::Mode::Numbers);
    SourceStats stats;
    EXPECT_EQ(decode_record(DLT_IEEE802_11, tcp_syn.data(), tcp_syn.size(), names, buf, stats),
              Status::Skipped);
    EXPECT_EQ(stats.malformed, 1u);
}

TEST(CaptureReader, NextWithoutOpenIsAnError) {
    static MessageBuffer buf;
    SourceStats stats;
    CaptureReader reader;
    EXPECT_EQ(reader.next(buf, stats), Status::Error);
    EXPECT_FALSE(reader.error().empty());
}

} // namespace
} // namespace voreld::test
