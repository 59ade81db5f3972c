// The own pcap reader against libpcap, record by record: time stamps,
// lengths, bytes and the error that ends a broken file, for every pcap file
// of the corpus and for files written here in each variant of the format
// (byte order, nanoseconds, the modified format, old versions' swapped
// lengths) with the faults libpcap handles in its own way. Each file is
// read as a file and, through a pipe written a few bytes at a time, streamed.
#include "replay.h"
#include "sources/capture_input.h"
#include "sources/pcap_records.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace voreld::test {
namespace {

struct Rec {
    int64_t sec, usec;
    uint32_t caplen, len;
    std::vector<uint8_t> data;
    bool operator==(const Rec &) const = default;
};

struct Read {
    std::vector<Rec> records;
    std::string error; // empty at a clean end
    bool operator==(const Read &) const = default;
};

std::ostream &operator<<(std::ostream &o, const Read &r) {
    o << r.records.size() << " records, error '" << r.error << "'";
    for (const Rec &x : r.records)
        o << " [" << x.sec << "." << x.usec << " " << x.caplen << "/" << x.len << "]";
    return o;
}

// What libpcap hands over; opened = false when it refuses the file. Its
// time stamp's fields are taken back to the record's 32 bits: the own
// reader reads them unsigned in either byte order, where libpcap widens
// them signed in its own. Asked in nanoseconds, libpcap divides nothing,
// so the record's fraction can be told (nano: a nanosecond file).
Read with_libpcap(const std::string &path, bool nano, bool &opened) {
    Read r;
    char errbuf[PCAP_ERRBUF_SIZE];
    pcap_t *p =
        pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_NANO, errbuf);
    opened = p != nullptr;
    if (!p) return r;
    pcap_pkthdr *h;
    const u_char *d;
    int rc;
    while ((rc = pcap_next_ex(p, &h, &d)) == 1)
        r.records.push_back({static_cast<uint32_t>(h->ts.tv_sec),
                             nano ? static_cast<uint32_t>(h->ts.tv_usec) / 1000
                                  : static_cast<uint32_t>(h->ts.tv_usec / 1000),
                             h->caplen, h->len,
                             std::vector<uint8_t>(d, d + h->caplen)});
    if (rc != PCAP_ERROR_BREAK) r.error = pcap_geterr(p);
    pcap_close(p);
    return r;
}

Read with_own(CaptureInput &in, const uint8_t *header, int snapshot) {
    Read r;
    PcapRecords records;
    records.start(header, snapshot, in);
    PcapRecords::Record rec;
    PcapRecords::Result res;
    while ((res = records.next(rec)) == PcapRecords::Result::Packet)
        r.records.push_back({rec.sec, rec.usec, rec.caplen, rec.len,
                             std::vector<uint8_t>(rec.data, rec.data + rec.caplen)});
    if (res == PcapRecords::Result::Error) r.error = records.error();
    return r;
}

// As a file, and streamed from a pipe fed in pieces of step bytes.
void expect_as_libpcap(const std::string &path, size_t step) {
    const int snapshot = [&] {
        char errbuf[PCAP_ERRBUF_SIZE];
        pcap_t *p = pcap_open_offline(path.c_str(), errbuf);
        if (!p) return -1;
        const int s = pcap_snapshot(p);
        pcap_close(p);
        return s;
    }();
    if (snapshot < 0) return; // refused: nothing to compare
    std::vector<uint8_t> file;
    {
        std::FILE *f = std::fopen(path.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        uint8_t b[65536];
        size_t n;
        while ((n = std::fread(b, 1, sizeof b, f)) > 0)
            file.insert(file.end(), b, b + n);
        std::fclose(f);
    }
    bool swapped;
    if (file.size() < PcapRecords::kFileHeader || !PcapRecords::is_pcap(file.data(), swapped))
        return; // pcapng: libpcap's
    bool opened = false;
    const Read expected =
        with_libpcap(path, load_u32(file.data(), swapped) == 0xa1b23c4d, opened);
    if (!opened) return;
    const int fd = ::open(path.c_str(), O_RDONLY);
    CaptureInput whole;
    ASSERT_TRUE(whole.file(fd, PcapRecords::kFileHeader));
    ::close(fd);
    EXPECT_EQ(with_own(whole, file.data(), snapshot), expected) << "file";

    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    std::thread writer([&] {
        for (size_t at = PcapRecords::kFileHeader; at < file.size(); at += step) {
            const size_t n = std::min(step, file.size() - at);
            if (::write(pipe_fds[1], file.data() + at, n) != static_cast<ssize_t>(n)) break;
        }
        ::close(pipe_fds[1]);
    });
    CaptureInput streamed;
    streamed.stream(pipe_fds[0]);
    EXPECT_EQ(with_own(streamed, file.data(), snapshot), expected) << "streamed";
    writer.join();
    ::close(pipe_fds[0]);
}

TEST(PcapRecords, EveryCorpusFileAsLibpcapReadsIt) {
    namespace fs = std::filesystem;
    const fs::path dir = corpus_dir();
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) GTEST_SKIP() << "no corpus at " << dir;
    size_t files = 0;
    for (const auto &entry : fs::directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        SCOPED_TRACE(entry.path().filename().string());
        expect_as_libpcap(entry.path().string(), 4093);
        ++files;
    }
    EXPECT_GT(files, 800u);
}

// A pcap file of the given variant: magic, byte order, version, snap
// length; records from (sec, frac, caplen, len, bytes stored).
struct Variant {
    const char *name;
    uint32_t magic;
    bool big_endian;
    uint16_t major, minor;
    uint32_t snaplen;
};

struct RecordSpec {
    uint32_t sec, frac, caplen, len, stored;
};

std::string make_file(const Variant &v, const std::vector<RecordSpec> &records, size_t cut) {
    std::string f;
    const auto put = [&](uint32_t x, int n) {
        for (int i = 0; i < n; ++i)
            f += static_cast<char>(v.big_endian ? x >> (8 * (n - 1 - i)) : x >> (8 * i));
    };
    put(v.magic, 4), put(v.major, 2), put(v.minor, 2), put(0, 4), put(0, 4), put(v.snaplen, 4),
        put(DLT_EN10MB, 4);
    uint8_t fill = 1;
    for (const RecordSpec &r : records) {
        put(r.sec, 4), put(r.frac, 4), put(r.caplen, 4), put(r.len, 4);
        if (v.magic == 0xa1b2cd34) put(7, 4), put(0x0800, 2), put(1, 1), put(0, 1);
        for (uint32_t i = 0; i < r.stored; ++i)
            f += static_cast<char>(fill++);
    }
    f.resize(f.size() - std::min(cut, f.size() - 24));
    return f;
}

TEST(PcapRecords, EveryVariantAndFaultAsLibpcapReadsIt) {
    const Variant variants[] = {
        {"micro", 0xa1b2c3d4, false, 2, 4, 96},     {"micro-be", 0xa1b2c3d4, true, 2, 4, 96},
        {"nano", 0xa1b23c4d, false, 2, 4, 96},      {"nano-be", 0xa1b23c4d, true, 2, 4, 96},
        {"modified", 0xa1b2cd34, false, 2, 4, 96},  {"modified-be", 0xa1b2cd34, true, 2, 4, 96},
        {"v2.3", 0xa1b2c3d4, false, 2, 3, 96},      {"v2.2-be", 0xa1b2c3d4, true, 2, 2, 96},
        {"no-snaplen", 0xa1b2c3d4, false, 2, 4, 0},
    };
    // Seconds past 2038, lengths the wrong way round, a record that stores
    // more than the snap length, and, last, one whose length no snap length
    // allows.
    const std::vector<RecordSpec> good = {
        {1700000000, 999999999, 60, 60, 60},
        {0xfffffff0, 0xfffffff0, 40, 70, 40},
        {5, 1000, 90, 60, 90},
        {6, 0, 120, 120, 120},
        {7, 0, 0, 0, 0},
    };
    std::vector<RecordSpec> huge = good;
    huge.push_back({8, 0, 300000, 300000, 0});
    int n = 0;
    for (const Variant &v : variants) {
        for (const auto &records : {good, huge}) {
            // Whole, then cut inside the last record's bytes and its header.
            for (const size_t cut : {0, 1, 30, 125, 128, 133}) {
                SCOPED_TRACE(std::string(v.name) + " cut " + std::to_string(cut));
                const std::string path = write_file("variant" + std::to_string(n++) + ".pcap",
                                                    make_file(v, records, cut));
                expect_as_libpcap(path, 7);
            }
        }
    }
}

} // namespace
} // namespace voreld::test
