// The reader takes most records of a pcap file on a short path of its own.
// Every record must come out of it as the general pieces make it (the
// record walk, decode_record, the record's time): the same outcome, the
// same counts, the same message byte for byte. Over the fixtures, every cut
// of their records, and the corpus, each read as a file and, through a pipe
// written in odd pieces, as a stream whose records often lie only partly in
// the buffer.
#include "replay.h"
#include "sources/capture_input.h"
#include "sources/pcap_records.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <thread>

namespace voreld::test {
namespace {

using Status = CaptureReader::Status;

struct Outcome {
    Status status;
    uint32_t family = 0;
    std::vector<uint8_t> bytes; // a message's fixed part and payload
    bool operator==(const Outcome &) const = default;
};

struct Read {
    bool opened = false;
    std::vector<Outcome> records;
    Status last = Status::Error;
    std::array<uint64_t, 12> counts{};
    bool operator==(const Read &) const = default;
};

std::ostream &operator<<(std::ostream &o, const Read &r) {
    o << r.records.size() << " records, last " << static_cast<int>(r.last) << ", counts";
    for (const uint64_t c : r.counts)
        o << " " << c;
    return o;
}

Outcome outcome(Status s, const MessageBuffer &buf) {
    if (s != Status::Packet) return {s, 0, {}};
    const auto *p = reinterpret_cast<const uint8_t *>(buf.msg());
    return {s, buf.family(),
            std::vector<uint8_t>(p, p + VOREL_PAYLOAD_OFFSET + buf.msg()->data_len)};
}

std::array<uint64_t, 12> counts(const SourceStats &s) {
    return {s.read,       s.delivered,  s.not_ip,         s.short_link,
            s.short_ipv4, s.short_ipv6, s.malformed,      s.no_interpreter,
            s.prefix_cut, s.mac_cut,    s.payload_cut,    s.filtered};
}

std::string slurp(const std::string &path) {
    std::string bytes;
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return bytes;
    char b[65536];
    size_t n;
    while ((n = std::fread(b, 1, sizeof b, f)) > 0)
        bytes.append(b, n);
    std::fclose(f);
    return bytes;
}

// What the general pieces make of a pcap file in our byte order.
Read general(const std::string &path, const std::string &file) {
    Read r;
    char errbuf[PCAP_ERRBUF_SIZE];
    pcap_t *p =
        pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_MICRO, errbuf);
    if (p == nullptr) return r;
    r.opened = true;
    const int snapshot = pcap_snapshot(p), dlt = pcap_datalink(p);
    pcap_close(p);
    const int fd = ::open(path.c_str(), O_RDONLY);
    CaptureInput in;
    EXPECT_TRUE(in.file(fd, PcapRecords::kFileHeader));
    ::close(fd);
    PcapRecords records;
    records.start(reinterpret_cast<const uint8_t *>(file.data()), snapshot, in);
    IfNames names(IfNames::Mode::Numbers);
    static MessageBuffer buf;
    SourceStats stats;
    for (;;) {
        PcapRecords::Record rec;
        const PcapRecords::Result res = records.next(rec);
        if (res != PcapRecords::Result::Packet) {
            r.last = res == PcapRecords::Result::End ? Status::End : Status::Error;
            break;
        }
        ++stats.read;
        const Status s = decode_record(dlt, rec.data, rec.caplen, names, buf, stats);
        if (s == Status::Packet) {
            if (rec.stored > rec.caplen) ++stats.payload_cut;
            settle_time(*buf.msg(), rec.sec, rec.usec);
        }
        r.records.push_back(outcome(s, buf));
    }
    r.counts = counts(stats);
    return r;
}

Read through_reader(const std::string &path) {
    Read r;
    static MessageBuffer buf;
    CaptureReader reader;
    std::string error;
    r.opened = reader.open(path, error);
    if (!r.opened) return r;
    SourceStats stats;
    while ((r.last = reader.next(buf, stats)) == Status::Packet || r.last == Status::Skipped)
        r.records.push_back(outcome(r.last, buf));
    r.counts = counts(stats);
    return r;
}

// The same file on standard input, written into a pipe in pieces of step bytes.
Read streamed(const std::string &file, size_t step) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    const int saved = ::dup(STDIN_FILENO);
    EXPECT_EQ(::dup2(fds[0], STDIN_FILENO), STDIN_FILENO);
    ::close(fds[0]);
    std::thread writer([&] {
        for (size_t at = 0; at < file.size(); at += step)
            if (::write(fds[1], file.data() + at, std::min(step, file.size() - at)) < 0) break;
        ::close(fds[1]);
    });
    Read r = through_reader("-");
    writer.join();
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
    return r;
}

// Whether the file was one to compare.
bool expect_as_general(const std::string &path) {
    const std::string file = slurp(path);
    bool swapped = false;
    if (file.size() < PcapRecords::kFileHeader ||
        !PcapRecords::is_pcap(reinterpret_cast<const uint8_t *>(file.data()), swapped) || swapped)
        return false; // not a file the short path reads
    const Read got = through_reader(path);
    if (!got.opened) return false; // a link type it does not decode
    const Read expected = general(path, file);
    EXPECT_EQ(got, expected) << "file";
    EXPECT_EQ(streamed(file, 4093), expected) << "streamed";
    return true;
}

// A fixture's records, each cut at every length from nothing to all of it,
// in one pcap file (the fixture's own header, time stamps and snap length).
std::string every_cut(const std::string &fixture_path) {
    const std::string file = slurp(fixture_path);
    std::string out = file.substr(0, PcapRecords::kFileHeader);
    constexpr size_t kRecordHeader = 16;
    for (size_t at = PcapRecords::kFileHeader; at + kRecordHeader <= file.size();) {
        const auto *h = reinterpret_cast<const uint8_t *>(file.data() + at);
        const uint32_t caplen = load_u32(h + 8, false);
        if (at + kRecordHeader + caplen > file.size()) break;
        for (uint32_t n = 0; n <= caplen; ++n) {
            out.append(file, at, 8);
            out.append(reinterpret_cast<const char *>(&n), 4);
            out.append(file, at + 12, 4);
            out.append(file, at + kRecordHeader, n);
        }
        at += kRecordHeader + caplen;
    }
    return out;
}

TEST(PlainRecords, MakeWhatTheGeneralPiecesMake) {
    namespace fs = std::filesystem;
    size_t compared = 0;
    for (const auto &entry : fs::directory_iterator(VORELD_SOURCES_DATA)) {
        const std::string path = entry.path().string();
        if (entry.path().extension() != ".pcap") continue;
        SCOPED_TRACE(entry.path().filename().string());
        compared += expect_as_general(path);
        SCOPED_TRACE("every cut");
        compared += expect_as_general(write_file("every_cut.pcap", every_cut(path)));
    }
    EXPECT_GT(compared, 20u);

    const fs::path dir = corpus_dir();
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) GTEST_SKIP() << "no corpus at " << dir;
    for (const auto &entry : fs::directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        SCOPED_TRACE(entry.path().filename().string());
        compared += expect_as_general(entry.path().string());
    }
    // Most of the corpus is Ethernet.
    EXPECT_GT(compared, 400u);
}

} // namespace
} // namespace voreld::test
