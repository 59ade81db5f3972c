// The walker over the TLVs of a DLT_NFLOG record. Every input lies in a
// heap block of exactly its size, so that a read past it is caught.
#include "sources/nflog_message.h"

#include <gtest/gtest.h>

#include <vector>

namespace voreld {
namespace {

using Bytes = std::vector<uint8_t>;

// TLV headers are in our (little-endian) order: length, type.
// MARK 42 (length 8), then PREFIX "in" with NUL (length 7, one pad byte),
// then PAYLOAD of 1 byte (length 5, padding left off at the end).
const Bytes three_tlvs = {0x08, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x2a, 0x07, 0x00, 0x0a,
                          0x00, 'i',  'n',  0x00, 0x00, 0x05, 0x00, 0x09, 0x00, 0x45};

TEST(TlvWalk, FindsEachValue) {
    NflogAttrs attrs;
    ASSERT_TRUE(walk_nflog_tlvs(three_tlvs.data(), three_tlvs.size(), attrs));
    ASSERT_NE(attrs[NFULA_MARK].data, nullptr);
    EXPECT_EQ(attrs[NFULA_MARK].data, three_tlvs.data() + 4);
    EXPECT_EQ(attrs[NFULA_MARK].len, 4u);
    EXPECT_EQ(attrs[NFULA_PREFIX].data, three_tlvs.data() + 12);
    EXPECT_EQ(attrs[NFULA_PREFIX].len, 3u);
    EXPECT_EQ(attrs[NFULA_PAYLOAD].data, three_tlvs.data() + 20);
    EXPECT_EQ(attrs[NFULA_PAYLOAD].len, 1u);
    EXPECT_EQ(attrs[NFULA_TIMESTAMP].data, nullptr);
}

TEST(TlvWalk, TableOfFramings) {
    const struct {
        const char *what;
        Bytes tlvs;
        bool ok;
    } cases[] = {
        {"nothing", {}, true},
        {"value-less TLV", {0x04, 0x00, 0x0a, 0x00}, true},
        {"length 0", {0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x2a}, false},
        {"length 3", {0x03, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x2a}, false},
        {"length past the end", {0x09, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x2a}, false},
        {"length 0xffff", {0xff, 0xff, 0x02, 0x00, 0x00, 0x00, 0x00, 0x2a}, false},
        {"odd length, padded", {0x05, 0x00, 0x09, 0x00, 0x45, 0x00, 0x00, 0x00}, true},
        {"odd length, pad cut", {0x05, 0x00, 0x09, 0x00, 0x45, 0x00}, true},
        {"1 stray byte", {0x04, 0x00, 0x0a, 0x00, 0x01}, false},
        {"3 stray bytes", {0x04, 0x00, 0x0a, 0x00, 0x01, 0x02, 0x03}, false},
        {"header cut", {0x08, 0x00}, false},
        {"unknown type", {0x08, 0x00, 0xc8, 0x00, 0x00, 0x00, 0x00, 0x01}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes input = c.tlvs; // exact-size heap copy
        NflogAttrs attrs;
        EXPECT_EQ(walk_nflog_tlvs(input.data(), input.size(), attrs), c.ok);
    }
}

TEST(TlvWalk, FlagBitsOfTheTypeAreIgnored) {
    // PAYLOAD (9) with the network-byte-order flag 0x4000 set.
    const Bytes tlv = {0x05, 0x00, 0x09, 0x40, 0x45};
    NflogAttrs attrs;
    ASSERT_TRUE(walk_nflog_tlvs(tlv.data(), tlv.size(), attrs));
    EXPECT_EQ(attrs[NFULA_PAYLOAD].len, 1u);
}

TEST(TlvWalk, ClearsWhatAnEarlierRecordLeft) {
    NflogAttrs attrs;
    ASSERT_TRUE(walk_nflog_tlvs(three_tlvs.data(), three_tlvs.size(), attrs));
    const Bytes payload_only = {0x05, 0x00, 0x09, 0x00, 0x45};
    ASSERT_TRUE(walk_nflog_tlvs(payload_only.data(), payload_only.size(), attrs));
    EXPECT_EQ(attrs[NFULA_MARK].data, nullptr);
    EXPECT_EQ(attrs[NFULA_PREFIX].data, nullptr);
}

// Every cut of a good record, and every byte of it set to 0x00, 0x03 or
// 0xff: whatever the walker says, each value it finds lies inside the input.
TEST(TlvWalk, NoValueOutsideTheInput) {
    std::vector<Bytes> inputs;
    for (size_t n = 0; n <= three_tlvs.size(); ++n)
        inputs.emplace_back(three_tlvs.begin(), three_tlvs.begin() + static_cast<long>(n));
    for (size_t i = 0; i < three_tlvs.size(); ++i)
        for (uint8_t v : {0x00, 0x03, 0xff}) {
            Bytes b = three_tlvs;
            b[i] = v;
            inputs.push_back(b);
        }
    for (const Bytes &input : inputs) {
        NflogAttrs attrs;
        if (!walk_nflog_tlvs(input.data(), input.size(), attrs)) continue;
        for (const NflogAttr &a : attrs) {
            if (!a.data) continue;
            EXPECT_GE(a.data, input.data());
            EXPECT_LE(a.data + a.len, input.data() + input.size());
        }
    }
}

} // namespace
} // namespace voreld
