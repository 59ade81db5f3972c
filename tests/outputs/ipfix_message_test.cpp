// IPFIX messages as a collector parses them: whatever the limit and the
// mix of shapes, a message never exceeds its limit, its sets add up to its
// length, each data set follows its template's record size, and a
// template names exactly the bytes its records carry. And the collector
// URLs that -o takes.
#include "outputs/destinations/ipfix/ipfix_message.h"
#include "outputs/destinations/ipfix/ipfix_transport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>

namespace voreld::ipfix {
namespace {

uint16_t be16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
uint32_t be32(const uint8_t *p) {
    return uint32_t{be16(p)} << 16 | be16(p + 2);
}

// Parses one message; the record size of each template it defines goes
// into sizes. Returns the data records, or -1 at a fault (reported).
int parse(const MessageBuilder &m, std::map<uint16_t, size_t> &sizes) {
    const uint8_t *p = m.data();
    const size_t n = m.size();
    EXPECT_LE(n, m.limit());
    EXPECT_EQ(be16(p), 10);
    EXPECT_EQ(be16(p + 2), n);
    int records = 0;
    for (size_t at = kHeaderBytes; at < n;) {
        if (at + kSetHeaderBytes > n) return ADD_FAILURE() << "a set header past the end", -1;
        const uint16_t id = be16(p + at), len = be16(p + at + 2);
        if (len < kSetHeaderBytes || at + len > n) return ADD_FAILURE() << "set past the end", -1;
        const uint8_t *s = p + at + kSetHeaderBytes;
        const size_t body = len - kSetHeaderBytes;
        if (id == kTemplateSetId) {
            for (size_t t = 0; t < body;) {
                const uint16_t tid = be16(s + t), count = be16(s + t + 2);
                size_t bytes = 0;
                for (uint16_t f = 0; f < count; ++f)
                    bytes += be16(s + t + 4 + 4 * f + 2);
                sizes[tid] = bytes;
                EXPECT_EQ(bytes, record_bytes(tid - kFirstTemplateId));
                t += 4 + 4 * size_t{count};
                if (t > body) return ADD_FAILURE() << "template past its set", -1;
            }
        } else {
            if (id < kFirstTemplateId || sizes.count(id) == 0)
                return ADD_FAILURE() << "records of template " << id << " before it", -1;
            if (body % sizes[id] != 0) return ADD_FAILURE() << "a data set of part records", -1;
            records += static_cast<int>(body / sizes[id]);
        }
        at += len;
    }
    return records;
}

TEST(IpfixMessage, NoMessageExceedsItsLimitAndEveryOneParses) {
    EXPECT_LE(min_message_limit(), 512u) << "--ipfix-mtu's floor no longer fits";
    std::mt19937 random(7);
    for (const size_t limit : {size_t{0}, min_message_limit(), size_t{576}, size_t{1400},
                               size_t{9000}, kMaxMessage, kMaxMessage + 1}) {
        MessageBuilder m(limit);
        std::map<uint16_t, size_t> sizes;
        bool announced[kShapes] = {};
        int sent = 0, added = 0;
        m.begin();
        for (int i = 0; i < 20000; ++i) {
            Flow f;
            f.shape = random() % kShapes;
            if (i % 500 == 0) std::memset(announced, 0, sizeof announced); // a refresh
            bool ok = announced[f.shape] || m.add_template(f.shape);
            if (ok && !announced[f.shape]) announced[f.shape] = true;
            ok = ok && m.add_record(f);
            if (!ok) {
                m.finish(1, static_cast<uint32_t>(sent), 0);
                const int got = parse(m, sizes);
                ASSERT_GE(got, 0) << "limit " << limit;
                sent += got;
                m.begin();
                if (!announced[f.shape]) {
                    ASSERT_TRUE(m.add_template(f.shape));
                    announced[f.shape] = true;
                }
                ASSERT_TRUE(m.add_record(f)) << "an empty message takes any record";
            }
            ++added;
        }
        m.finish(1, static_cast<uint32_t>(sent), 0);
        sent += parse(m, sizes);
        EXPECT_EQ(sent, added) << "limit " << limit;
    }
}

TEST(IpfixMessage, ValuesLandWhereTheTemplateSays) {
    Flow f;
    f.shape = kShapePorts | kShapeNat | kShapeCounts | kShapeStart | kShapeEnd;
    f.protocol = 6;
    const uint8_t src[4] = {10, 0, 0, 1}, post[4] = {192, 0, 2, 1};
    std::memcpy(f.src, src, 4);
    std::memcpy(f.post_src, post, 4);
    f.sport = 40000;
    f.post_sport = 50000;
    f.packets = 0x0102030405060708ull;
    f.nat_event = kNat44SessionDelete;
    MessageBuilder m(1400);
    m.begin();
    ASSERT_TRUE(m.add_template(f.shape));
    ASSERT_TRUE(m.add_record(f));
    m.finish(0x11223344, 5, 59);
    const uint8_t *p = m.data();
    EXPECT_EQ(be32(p + 4), 0x11223344u);
    EXPECT_EQ(be32(p + 8), 5u);
    EXPECT_EQ(be32(p + 12), 59u);
    // Walk the template, then read each element's value in the record.
    const uint8_t *t = p + kHeaderBytes + kSetHeaderBytes;
    const uint16_t count = be16(t + 2);
    const uint8_t *r = t + 4 + 4 * count + kSetHeaderBytes;
    std::map<uint16_t, const uint8_t *> at;
    for (uint16_t i = 0; i < count; ++i) {
        at[be16(t + 4 + 4 * i)] = r;
        r += be16(t + 4 + 4 * i + 2);
    }
    EXPECT_EQ(std::memcmp(at[8], src, 4), 0);    // sourceIPv4Address
    EXPECT_EQ(std::memcmp(at[225], post, 4), 0); // postNATSourceIPv4Address
    EXPECT_EQ(be16(at[7]), 40000);               // sourceTransportPort
    EXPECT_EQ(be16(at[227]), 50000);             // postNAPTSourceTransportPort
    EXPECT_EQ(be32(at[2]), 0x01020304u);         // packetDeltaCount, high half
    EXPECT_EQ(*at[230], kNat44SessionDelete);    // natEvent
    EXPECT_EQ(*at[4], 6);                        // protocolIdentifier
    EXPECT_EQ(at.count(27), 0u) << "an IPv4 shape has no IPv6 address";
    EXPECT_EQ(at.count(32), 0u) << "a shape with ports has no ICMP type";
}

TEST(IpfixTarget, UrlsAsTheyAreWritten) {
    const struct {
        const char *url;
        const char *host; // nullptr: refused
        uint16_t port;
        bool tcp;
    } cases[] = {
        {"ipfix://collector.example", "collector.example", 4739, false},
        {"ipfix://192.0.2.1:2055", "192.0.2.1", 2055, false},
        {"ipfix+tcp://[2001:db8::1]", "2001:db8::1", 4739, true},
        {"ipfix+tcp://[2001:db8::1]:9995/", "2001:db8::1", 9995, true},
        {"ipfix://2001:db8::1", nullptr, 0, false}, // an IPv6 address takes brackets
        {"ipfix://[2001:db8::1", nullptr, 0, false},
        {"ipfix://[::1]x", nullptr, 0, false},
        {"ipfix://h:0", nullptr, 0, false},
        {"ipfix://h:65536", nullptr, 0, false},
        {"ipfix://h:", nullptr, 0, false},
        {"ipfix://[::1]:", nullptr, 0, false},
        {"ipfix://h:12a", nullptr, 0, false},
        {"ipfix://", nullptr, 0, false},
        {"ipfix://user@h", nullptr, 0, false},
        {"ipfix://h/path", nullptr, 0, false},
        {"ipfix+udp://h", nullptr, 0, false},
    };
    for (const auto &c : cases) {
        Target t;
        std::string error;
        const bool ok = parse_target(c.url, t, error);
        EXPECT_EQ(ok, c.host != nullptr) << c.url << ": " << error;
        if (!ok || c.host == nullptr) continue;
        EXPECT_EQ(t.host, c.host) << c.url;
        EXPECT_EQ(t.port, c.port) << c.url;
        EXPECT_EQ(t.tcp, c.tcp) << c.url;
    }
}

} // namespace
} // namespace voreld::ipfix
