// The receiver's walk over one datagram from the kernel: packets handed on,
// sequence gaps counted as lost, the time of receipt where the kernel sent
// no time stamp, and cut datagrams read no further than they go.
#include "sources/nflog_live.h"
#include "tests/live/nflog_batch_fixture.h"

#include <gtest/gtest.h>

#include <linux/netfilter/nfnetlink_log.h>

#include <cstring>
#include <vector>

namespace voreld {
namespace {

constexpr size_t first_message = 0;
constexpr size_t second_message = packet_message_len;
constexpr int64_t kernel_sec = 0x6b2a82ee;
constexpr int64_t kernel_usec = 0x3ecc7;

// Offset of the attribute header of type in the message at msg, or 0.
size_t find_attr(const std::vector<uint8_t> &b, size_t msg, uint16_t type) {
    size_t at = msg + 20; // netlink header and nfgenmsg
    while (at + 4 <= msg + packet_message_len) {
        const size_t len = b[at] | b[at + 1] << 8;
        if ((b[at + 2] | b[at + 3] << 8) == type) return at;
        at += (len + 3) & ~size_t{3};
    }
    return 0;
}

void set_seq(std::vector<uint8_t> &b, size_t msg, uint32_t seq) {
    const size_t at = find_attr(b, msg, NFULA_SEQ);
    ASSERT_NE(at, 0u);
    b[at + 4] = static_cast<uint8_t>(seq >> 24);
    b[at + 5] = static_cast<uint8_t>(seq >> 16);
    b[at + 6] = static_cast<uint8_t>(seq >> 8);
    b[at + 7] = static_cast<uint8_t>(seq);
}

// Renames the attribute to a type past NFULA_MAX, which readers skip.
void drop_attr(std::vector<uint8_t> &b, size_t msg, uint16_t type) {
    const size_t at = find_attr(b, msg, type);
    ASSERT_NE(at, 0u);
    b[at + 2] = 0xff;
    b[at + 3] = 0x00;
}

struct Collect final : PacketHandler {
    struct Seen {
        std::string prefix;
        uint64_t data_len;
        int64_t sec, usec;
        uint32_t hook;
    };
    std::vector<Seen> seen;
    size_t stop_after = SIZE_MAX;

    bool packet(vorel_packet_msg &m, uint32_t) override {
        seen.push_back({m.prefix, m.data_len, m.timestamp_sec, m.timestamp_usec, m.hook});
        return seen.size() < stop_after;
    }
};

constexpr timespec arrival{1700000000, 123456789};

// A receiver of its own, for a case of a table.
struct Receiver {
    NflogReceiver rx;
    SourceStats stats;
    Collect sink;
    void take(const std::vector<uint8_t> &bytes) {
        rx.take_batch(bytes.data(), bytes.size(), arrival, sink, stats);
    }
};

struct BatchTest : ::testing::Test {
    std::vector<uint8_t> batch{std::begin(two_packet_batch), std::end(two_packet_batch)};
    NflogReceiver rx;
    SourceStats source;
    Collect out;

    void take() { rx.take_batch(batch.data(), batch.size(), arrival, out, source); }
};

TEST_F(BatchTest, HandsOnEveryPacketWithTheKernelTimeStamp) {
    take();
    ASSERT_EQ(out.seen.size(), 2u);
    for (const Collect::Seen &s : out.seen) {
        EXPECT_EQ(s.prefix, "flood");
        EXPECT_EQ(s.data_len, 32u);
        EXPECT_EQ(s.sec, kernel_sec);
        EXPECT_EQ(s.hook, 1u); // NF_INET_LOCAL_IN
    }
    EXPECT_EQ(out.seen[0].usec, kernel_usec);
    EXPECT_EQ(rx.stats().seq_lost, 0u);
    EXPECT_EQ(source.read, 2u);
    EXPECT_EQ(source.delivered, 2u);
}

TEST_F(BatchTest, NoKernelTimeStampGivesTheTimeOfReceipt) {
    drop_attr(batch, first_message, NFULA_TIMESTAMP);
    take();
    ASSERT_EQ(out.seen.size(), 2u);
    EXPECT_EQ(out.seen[0].sec, arrival.tv_sec);
    EXPECT_EQ(out.seen[0].usec, arrival.tv_nsec / 1000);
    EXPECT_EQ(out.seen[1].sec, kernel_sec);
}

// Sequence numbers of successive batches of two packets, and the packets
// that the gaps between them say were lost.
struct SeqCase {
    const char *what;
    std::vector<std::pair<uint32_t, uint32_t>> batches;
    uint64_t lost;
};

TEST_F(BatchTest, SequenceGapsCountAsLost) {
    const SeqCase cases[] = {
        {"no gap", {{0, 1}, {2, 3}}, 0},
        {"first packets of the instance missing", {{5, 6}}, 5},
        {"gap inside a batch", {{0, 3}}, 2},
        {"gap between batches", {{0, 1}, {10, 11}}, 8},
        {"wrap of the 32-bit counter is no gap", {{0xfffffffe, 0xffffffff}, {0, 1}}, 0xfffffffe},
    };
    for (const SeqCase &c : cases) {
        Receiver run;
        for (auto [a, b] : c.batches) {
            std::vector<uint8_t> copy = batch;
            set_seq(copy, first_message, a);
            set_seq(copy, second_message, b);
            run.take(copy);
        }
        EXPECT_EQ(run.rx.stats().seq_lost, c.lost) << c.what;
        EXPECT_EQ(run.sink.seen.size(), 2 * c.batches.size()) << c.what;
    }
}

TEST_F(BatchTest, SkippedPacketStillAdvancesTheSequence) {
    drop_attr(batch, first_message, NFULA_PAYLOAD);
    take();
    EXPECT_EQ(out.seen.size(), 1u);
    EXPECT_EQ(source.short_ipv4, 1u);
    EXPECT_EQ(rx.stats().seq_lost, 0u);
}

TEST_F(BatchTest, HandlerStopsTheBatch) {
    out.stop_after = 1;
    take();
    EXPECT_EQ(out.seen.size(), 1u);
    EXPECT_EQ(source.read, 1u);
}

// Every cut of the datagram, in a buffer of exactly that size: whole
// messages are handed on, a partial one is not read.
TEST_F(BatchTest, CutDatagramsReadOnlyWholeMessages) {
    for (size_t len = 0; len <= batch.size(); ++len) {
        Receiver run;
        run.take(std::vector<uint8_t>(batch.begin(), batch.begin() + static_cast<ptrdiff_t>(len)));
        const size_t whole = len / packet_message_len;
        EXPECT_EQ(run.sink.seen.size(), whole > 2 ? 2 : whole) << "cut at " << len;
    }
}

// Attribute lengths that do not fit their message: that message is counted
// malformed, the next one still read, and no gap appears, since the
// sequence number comes before the payload.
TEST_F(BatchTest, BadAttributeLengthSkipsOnlyItsMessage) {
    const struct {
        const char *what;
        uint16_t len;
    } cases[] = {
        {"past the end of the message", 0x100},
        {"shorter than its own header", 0},
        {"one byte of header", 1},
    };
    for (const auto &c : cases) {
        std::vector<uint8_t> copy = batch;
        const size_t at = find_attr(copy, first_message, NFULA_PAYLOAD);
        ASSERT_NE(at, 0u);
        copy[at] = static_cast<uint8_t>(c.len);
        copy[at + 1] = static_cast<uint8_t>(c.len >> 8);
        Receiver run;
        run.take(copy);
        EXPECT_EQ(run.sink.seen.size(), 1u) << c.what;
        EXPECT_EQ(run.stats.malformed, 1u) << c.what;
        EXPECT_EQ(run.rx.stats().seq_lost, 0u) << c.what;
    }
}

// A message whose own length claims more than the datagram holds.
TEST_F(BatchTest, MessageLongerThanTheDatagramIsNotRead) {
    batch[second_message] = 0xff;
    batch[second_message + 1] = 0x0f;
    take();
    EXPECT_EQ(out.seen.size(), 1u);
    EXPECT_EQ(source.read, 1u);
}

} // namespace
} // namespace voreld
