#include "tests/support/base_module.h"

#include <map>

namespace voreld::test {
namespace {

// Ethernet header: 00:1a:2b:3c:4d:5e <- 02:00:00:00:00:01, IPv4.
const uint8_t kEthernet[] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e, 0x02,
                             0x00, 0x00, 0x00, 0x00, 0x01, 0x08, 0x00};
// TCP 443 -> 80 SYN+ACK; UDP 53 -> 443.
const std::vector<uint8_t> kTcp = {0x01, 0xbb, 0x00, 0x50, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
                                   0x00, 0x07, 0x50, 0x12, 0x00, 0xff, 0x00, 0x7b, 0x00, 0x00};
const std::vector<uint8_t> kUdp = {0x00, 0x35, 0x01, 0xbb, 0x00, 0x28, 0x00, 0x7b};

struct Seen {
    std::vector<unsigned> slots;
    std::map<std::string, const vorel_iret *> keys;
};

Seen run(Message &m) {
    Seen seen;
    base_registry().run(m.msg(), [&](unsigned slot, const vorel_iret &key) {
        seen.slots.push_back(slot);
        seen.keys[key.key] = &key;
    });
    return seen;
}

TEST(Cycle, HandsPresentKeysInSlotOrder) {
    Message m(ipv4(6, kTcp));
    m->mac_len = sizeof kEthernet;
    std::memcpy(m->mac, kEthernet, sizeof kEthernet);
    m->timestamp_sec = 1;
    const Seen seen = run(m);
    EXPECT_TRUE(std::is_sorted(seen.slots.begin(), seen.slots.end()));
    // raw 3, oob 6, ip 10, tcp 16 (no URG), ahesp none.
    EXPECT_EQ(seen.slots.size(), 3u + 6 + 10 + 16);
    EXPECT_TRUE(seen.keys.count("raw.mac"));
    EXPECT_TRUE(seen.keys.count("tcp.sport"));
    EXPECT_FALSE(seen.keys.count("tcp.urgp"));
    EXPECT_FALSE(seen.keys.count("udp.sport"));
    EXPECT_FALSE(seen.keys.count("ahesp.spi"));
}

TEST(Cycle, PresenceIsResetBetweenPackets) {
    Message tcp(ipv4(6, kTcp));
    tcp->timestamp_sec = 1700000000;
    run(tcp);
    Message udp(ipv4(17, kUdp)); // no time stamp, no link layer
    const Seen seen = run(udp);
    for (const auto &[name, key] : seen.keys) {
        EXPECT_FALSE(name.starts_with("tcp.")) << name;
        EXPECT_FALSE(name.starts_with("oob.time")) << name;
        EXPECT_NE(name, "raw.mac");
    }
    EXPECT_TRUE(seen.keys.count("udp.dport"));
    // Presence is cleared as the keys are handed over: between packets no
    // key reads as present, so the next packet's interpreters start clear.
    for (const vorel_iret *key : base_registry().keys())
        EXPECT_FALSE(present(*key)) << key->key;
}

TEST(Cycle, ShortPacketStillYieldsWhatItCarries) {
    Message m(std::vector<uint8_t>{0x45, 0x00, 0x00});
    const Seen seen = run(m);
    EXPECT_TRUE(seen.keys.count("raw.pktlen"));
    EXPECT_TRUE(seen.keys.count("oob.mark"));
    EXPECT_FALSE(seen.keys.count("ip.saddr"));
    EXPECT_EQ(seen.keys.size(), 2u + 4); // raw.pkt(len), oob without time
}

} // namespace
} // namespace voreld::test
