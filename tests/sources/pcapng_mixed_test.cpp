// pcapng files whose interfaces have different link types: each packet is
// read with its own interface's link type once libpcap gives up on them.
#include "replay.h"
#include "sources/capture_reader.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace voreld::test {
namespace {

using Status = CaptureReader::Status;

// An IPv4/UDP header, 28 bytes: 192.0.2.1 -> 198.51.100.2.
const std::string kIpv4 = std::string("\x45\x00\x00\x1c\x00\x01\x00\x00\x40\x11\x00\x00", 12) +
                          std::string("\xc0\x00\x02\x01\xc6\x33\x64\x02", 8) +
                          std::string("\x00\x07\x00\x09\x00\x08\x00\x00", 8);
// 12 address bytes and the type 0x0800 make a 14-byte link header, 42 bytes with the packet. The
// 14 is the mac_len the tests expect.
const std::string kEthernet = std::string(12, '\x02') + std::string("\x08\x00", 2) + kIpv4;

// Builds a pcapng file in either byte order.
struct Pcapng {
    // Applies to every number the helpers write, while packet data goes in unchanged. It has to be
    // set before the first block, since bytes already appended are not converted.
    bool big;
    std::string bytes;

    // Writes the low 16 bits of v. For 0x0102 the shifts are 8 then 0 when big, giving 01 02, and
    // 0 then 8 otherwise, giving 02 01.
    std::string u16(uint32_t v) const {
        std::string s(2, '\0');
        for (int i = 0; i < 2; ++i)
            s[i] = static_cast<char>(big ? v >> (8 * (1 - i)) : v >> (8 * i));
        return s;
    }
    std::string u32(uint32_t v) const {
        std::string s(4, '\0');
        for (int i = 0; i < 4; ++i)
            s[i] = static_cast<char>(big ? v >> (8 * (3 - i)) : v >> (8 * i));
        return s;
    }
    // Pads the body to a multiple of 4 and adds 12 bytes for the type and the two copies of the
    // total length. A body of 46 bytes becomes 48 and the total 60. Returning the object lets
    // calls be chained in file order.
    Pcapng &block(uint32_t type, std::string body) {
        body.resize((body.size() + 3) & ~size_t{3}, '\0');
        const uint32_t total = static_cast<uint32_t>(body.size() + 12);
        bytes += u32(type) + u32(total) + body + u32(total);
        return *this;
    }
    // Has to come first, since its byte-order magic tells the reader how to read the numbers that
    // follow. The eight 0xff bytes are a section length of -1, meaning not specified.
    Pcapng &section() {
        return block(0x0a0d0d0a, u32(0x1a2b3c4d) + u16(1) + u16(0) + std::string(8, '\xff'));
    }
    // tsresol: 0 for none (microseconds), else the option's byte.
    Pcapng &interface(uint16_t linktype, uint8_t tsresol = 0) {
        std::string body = u16(linktype) + u16(0) + u32(65535);
        // The option is code 9 with length 1, and its single byte is padded with 3 zeros to keep
        // the next option aligned. The end-of-options entry is written in either case.
        if (tsresol != 0)
            body +=
                u16(9) + u16(1) + std::string(1, static_cast<char>(tsresol)) + std::string(3, '\0');
        body += u16(0) + u16(0);
        return block(1, body);
    }
    // ifid counts the interface blocks from 0 in the order they were added. ts is in that
    // interface's own unit and is stored as its high half, then its low half. Both lengths are the
    // size before padding.
    Pcapng &packet(uint32_t ifid, uint64_t ts, const std::string &data) {
        const uint32_t n = static_cast<uint32_t>(data.size());
        return block(6, u32(ifid) + u32(static_cast<uint32_t>(ts >> 32)) +
                            u32(static_cast<uint32_t>(ts)) + u32(n) + u32(n) + data);
    }
    // This block holds only the original length and the data, so the captured length has to be
    // worked out by the reader.
    Pcapng &simple(const std::string &data) {
        return block(3, u32(static_cast<uint32_t>(data.size())) + data);
    }
};

TEST(PcapngMixed, EachPacketWithItsInterfacesLinkType) {
    for (const bool big : {false, true}) {
        SCOPED_TRACE(big ? "big-endian" : "little-endian");
        Pcapng f{big, {}};
        // Ethernet in microseconds, raw IP (LINKTYPE_RAW, 101) in
        // nanoseconds, cooked Linux in 2^-10 s.
        f.section().interface(1).interface(101, 9).interface(113, 0x8a);
        f.packet(0, 1700000000ull * 1000000 + 5, kEthernet);
        // 7000 ns past the second, which the message must report as 7 microseconds.
        f.packet(1, 1700000001ull * 1000000000 + 7000, kIpv4);
        // The cooked header is 6 + 8 + 2 = 16 bytes, hence the mac_len of 16 for this packet.
        const std::string sll = std::string("\x00\x00\x00\x01\x00\x06", 6) +
                                std::string(8, '\x02') + std::string("\x08\x00", 2) + kIpv4;
        // The top bit of 0x8a selects a power of two and the rest is the exponent 10, so a second
        // has 1024 units. 512 of them are half a second, 500000 microseconds.
        f.packet(2, (1700000002ull << 10) + 512, sll);
        f.simple(kEthernet); // interface 0, no time stamp
        const Replay r = replay(write_file("mixed.pcapng", f.bytes));
        ASSERT_TRUE(r.opened) << r.error;
        EXPECT_EQ(r.last, Status::End) << r.error;
        ASSERT_EQ(r.messages.size(), 4u);
        const struct {
            int64_t sec, usec;
            size_t mac_len;
        } want[] = {{1700000000, 5, 14}, {1700000001, 7, 0}, {1700000002, 500000, 16}, {0, 0, 14}};
        for (size_t i = 0; i < 4; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(r.messages[i].sec, want[i].sec);
            EXPECT_EQ(r.messages[i].usec, want[i].usec);
            EXPECT_EQ(r.messages[i].mac.size(), want[i].mac_len);
            // All four packets carry the same IPv4 bytes, so a link header stripped at the wrong
            // length would show here.
            EXPECT_EQ(std::string(r.messages[i].payload.begin(), r.messages[i].payload.end()),
                      kIpv4);
        }
        EXPECT_EQ(r.stats.read, 4u);
    }
}

TEST(PcapngMixed, BrokenBlocksAreErrorsAfterThePacketsBefore) {
    // Returns a new builder each time, so every case damages its own copy. The packet it already
    // holds is the one message each case must still deliver.
    const auto start = [] {
        Pcapng f{false, {}};
        f.section().interface(1).interface(101).packet(0, 0, kEthernet);
        return f;
    };
    Pcapng unknown_interface = start();
    unknown_interface.packet(7, 0, kIpv4);
    Pcapng cut = start();
    cut.packet(1, 0, kIpv4);
    // Removes the 4-byte closing length and the last 2 bytes of packet data.
    cut.bytes.resize(cut.bytes.size() - 6);
    Pcapng lengths_differ = start();
    lengths_differ.packet(1, 0, kIpv4);
    // The lowest byte of the closing length, as the file is little-endian. The block is 12 + 20 +
    // 28 = 60 bytes, and flipping the bit makes that copy say 56.
    lengths_differ.bytes[lengths_differ.bytes.size() - 4] ^= 4;
    Pcapng caplen_past_block = start();
    caplen_past_block.packet(1, 0, kIpv4);
    // Counted from the end: 4 bytes of closing length, 28 of data, which needs no padding, and 8
    // for the two packet lengths. That is the low byte of the captured length, changed from 28 to
    // 100.
    caplen_past_block.bytes[caplen_past_block.bytes.size() - 4 - 28 - 8] =
        100; // the captured length
    const struct {
        const char *what;
        const Pcapng &file;
        const char *says;
    } cases[] = {
        {"unknown interface", unknown_interface,
         "a packet of interface 7, which no interface block describes"},
        {"cut inside a block", cut, "truncated inside a block"},
        {"lengths differ", lengths_differ, "a block whose two lengths differ"},
        {"captured length past the block", caplen_past_block,
         "shorter than its captured length 100"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const Replay r = replay(write_file("broken.pcapng", c.file.bytes));
        // Opening has to succeed, because the fault lies behind the first packet and may only show
        // up while reading.
        ASSERT_TRUE(r.opened) << r.error;
        EXPECT_EQ(r.last, Status::Error);
        EXPECT_EQ(r.messages.size(), 1u);
        EXPECT_NE(r.error.find(c.says), std::string::npos) << r.error;
    }
}

// What mergecap writes from captures of different link types, as dumpcap
// does for several interfaces: every packet of every capture.
TEST(PcapngMixed, MergedCapturesOfDifferentLinkTypes) {
    if (std::system("command -v mergecap >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "mergecap (Debian's wireshark-common) is not installed";
    const std::string out = testing::TempDir() + "/merged.pcapng";
    const std::string parts[] = {fixture("en10mb.pcap"), fixture("raw.pcap"),
                                 fixture("linux_sll.pcap"), fixture("nflog.pcap")};
    std::string command = "mergecap -F pcapng -w " + out;
    uint64_t want = 0;
    for (const std::string &p : parts) {
        command += " " + p;
        // The expected total comes from replaying each part alone, so it follows the fixtures if
        // they change.
        want += replay(p).messages.size();
    }
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const Replay r = replay(out);
    ASSERT_TRUE(r.opened) << r.error;
    EXPECT_EQ(r.last, Status::End) << r.error;
    EXPECT_EQ(r.messages.size(), want);
}

} // namespace
} // namespace voreld::test
