// Every capture of the shared corpus, many of them malformed on purpose:
// each run ends in End or in an Error that says something, and every
// message delivered on the way is one that the interpreters can trust.
#include "replay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace voreld::test {
namespace {

TEST(Corpus, EveryCaptureEndsCleanly) {
    namespace fs = std::filesystem;
    const fs::path dir = corpus_dir();
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) GTEST_SKIP() << "no corpus at " << dir;

    std::vector<fs::path> files;
    for (const auto &entry : fs::directory_iterator(dir))
        if (entry.is_regular_file()) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    ASSERT_FALSE(files.empty());

    static MessageBuffer buf;
    IfNames names(IfNames::Mode::Numbers);
    uint64_t delivered = 0;
    size_t opened = 0;
    for (const fs::path &file : files) {
        SCOPED_TRACE(file.filename().string());
        CaptureReader reader;
        std::string error;
        if (!reader.open(file.string(), error)) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        ++opened;
        SourceStats stats;
        CaptureReader::Status s;
        while ((s = reader.next(buf, stats)) == CaptureReader::Status::Packet ||
               s == CaptureReader::Status::Skipped) {
            if (s != CaptureReader::Status::Packet) continue;
            ASSERT_TRUE(sane(*buf.msg()));
        }
        if (s == CaptureReader::Status::Error)
            EXPECT_FALSE(reader.error().empty());
        else
            EXPECT_EQ(s, CaptureReader::Status::End);
        EXPECT_EQ(stats.read, stats.delivered + stats.skipped());
        delivered += stats.delivered;

        // Again, each record in a block of exactly its size.
        for_each_record(file.string(), [&](int dlt, const std::vector<uint8_t> &record) {
            SourceStats again;
            if (decode_record(dlt, record.data(), record.size(), names, buf, again) ==
                CaptureReader::Status::Packet) {
                ASSERT_TRUE(sane(*buf.msg(), record.size()));
            }
        });
    }
    // The corpus holds plenty of IPv4 over the link types we decode.
    EXPECT_GT(opened, 100u);
    EXPECT_GT(delivered, 1000u);
}

// tcpdump -i nflog of DNS answers, written by a real kernel: the one NFLOG
// capture of the corpus.
TEST(Corpus, KernelWrittenNflogCapture) {
    const std::string path = corpus_dir() + "/nflog.pcap";
    if (!std::filesystem::exists(path)) GTEST_SKIP() << "no " << path;
    const Replay r = replay(path);
    ASSERT_TRUE(r.opened) << r.error;
    EXPECT_EQ(r.last, CaptureReader::Status::End);
    ASSERT_EQ(r.messages.size(), 4u);

    const Message &m = r.messages[0];
    EXPECT_EQ(m.hook, 1u);
    EXPECT_EQ(m.mark, 0u);
    EXPECT_EQ(m.prefix, "");
    EXPECT_EQ(m.indev, "2");
    EXPECT_EQ(m.outdev, "");
    // NFLOG's time stamp, a second before the record's own (1378492319.615994).
    EXPECT_EQ(m.sec, 1378492318);
    EXPECT_EQ(m.usec, 614652);
    // b8:a3:86:b9:c3:d6 -> 08:11:96:1c:10:c8, IPv4.
    const std::vector<uint8_t> hwheader = {0x08, 0x11, 0x96, 0x1c, 0x10, 0xc8, 0xb8,
                                           0xa3, 0x86, 0xb9, 0xc3, 0xd6, 0x08, 0x00};
    EXPECT_EQ(m.mac, hwheader);
    // 74.82.42.42:53 -> 10.0.0.20 UDP, a 73-byte datagram.
    ASSERT_EQ(m.payload.size(), 73u);
    EXPECT_EQ(m.payload[9], 17);
    EXPECT_EQ(m.payload[12], 74);
}

} // namespace
} // namespace voreld::test
