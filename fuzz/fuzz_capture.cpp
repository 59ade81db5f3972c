// The capture reader of `voreld --read` on any bytes: pcap and pcapng of
// every link type it decodes, NFLOG's TLVs included. Each message it makes
// must keep the promises of a source, and then goes through the
// interpreters at its exact size.

#include "fuzz/fuzz_support.h"
#include "sources/capture_input.h"
#include "sources/capture_reader.h"
#include "sources/message.h"
#include "sources/pcap_records.h"

#include <pcap/pcap.h>

#include <sys/mman.h>
#include <unistd.h>

#include <string>

namespace {

int capture_fd = -1;
std::string capture_path;

// What every source promises of a message it hands on.
void check_message(const vorel_packet_msg &m, uint32_t family) {
    FUZZ_CHECK(family == VOREL_FAMILY_IPV4 || family == VOREL_FAMILY_IPV6);
    FUZZ_CHECK(m.data_len >= (family == VOREL_FAMILY_IPV6 ? 40u : 20u) &&
               m.data_len <= voreld::MessageBuffer::capacity());
    FUZZ_CHECK(m.mac_len <= VOREL_MAC_CAPACITY);
    FUZZ_CHECK(std::memchr(m.prefix, '\0', sizeof m.prefix) != nullptr);
    FUZZ_CHECK(std::memchr(m.indev_name, '\0', sizeof m.indev_name) != nullptr);
    FUZZ_CHECK(std::memchr(m.outdev_name, '\0', sizeof m.outdev_name) != nullptr);
}

// Every packet read ends delivered or skipped for one reason.
void check_stats(const voreld::SourceStats &s) {
    FUZZ_CHECK(s.read == s.delivered + s.skipped());
}

// voreld's own pcap reader hands over what libpcap does, record by record,
// and ends with the same error. (libpcap rewrites the headers of swapped
// NFLOG and cooked captures, which it keeps reading itself.)
void compare_with_libpcap(const uint8_t *data, size_t size) {
    bool swapped = false;
    if (size < voreld::PcapRecords::kFileHeader || !voreld::PcapRecords::is_pcap(data, swapped))
        return;
    const uint32_t link = voreld::PcapRecords::link_type_field(data, swapped);
    if (swapped && (link == DLT_NFLOG || link == DLT_LINUX_SLL || link == DLT_LINUX_SLL2)) return;
    char errbuf[PCAP_ERRBUF_SIZE];
    // In nanoseconds libpcap divides nothing, so the record's fraction can
    // be told: the own reader takes the time stamp's fields unsigned, where
    // libpcap widens them signed in its own byte order.
    pcap_t *p = pcap_open_offline_with_tstamp_precision(capture_path.c_str(),
                                                        PCAP_TSTAMP_PRECISION_NANO, errbuf);
    const bool nano = voreld::load_u32(data, swapped) == 0xa1b23c4d;
    if (p == nullptr) return;
    // Of the link types voreld decodes: libpcap allows longer records to some others.
    const int dlt = pcap_datalink(p);
    if (dlt != DLT_EN10MB && dlt != DLT_LINUX_SLL && dlt != DLT_LINUX_SLL2 && dlt != DLT_RAW &&
        dlt != DLT_IPV4 && dlt != DLT_IPV6 && dlt != DLT_NFLOG) {
        pcap_close(p);
        return;
    }
    voreld::CaptureInput in;
    FUZZ_CHECK(in.file(capture_fd, voreld::PcapRecords::kFileHeader));
    voreld::PcapRecords records;
    records.start(data, pcap_snapshot(p), in);
    for (;;) {
        pcap_pkthdr *h = nullptr;
        const u_char *d = nullptr;
        const int rc = pcap_next_ex(p, &h, &d);
        voreld::PcapRecords::Record r;
        const voreld::PcapRecords::Result res = records.next(r);
        if (rc == 1) {
            FUZZ_CHECK(res == voreld::PcapRecords::Result::Packet);
            const uint32_t frac = static_cast<uint32_t>(nano ? h->ts.tv_usec : h->ts.tv_usec / 1000);
            FUZZ_CHECK(r.sec == static_cast<uint32_t>(h->ts.tv_sec) &&
                       r.usec == (nano ? frac / 1000 : frac));
            FUZZ_CHECK(r.caplen == h->caplen && r.len == h->len);
            FUZZ_CHECK(std::memcmp(r.data, d, r.caplen) == 0);
            continue;
        }
        if (rc == PCAP_ERROR_BREAK)
            FUZZ_CHECK(res == voreld::PcapRecords::Result::End);
        else
            FUZZ_CHECK(res == voreld::PcapRecords::Result::Error &&
                       records.error() == pcap_geterr(p));
        break;
    }
    pcap_close(p);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    voreld::fuzz::load_base_module();
    // The reader opens a path; a memory file behind /proc keeps the disk out.
    capture_fd = memfd_create("fuzz_capture", 0);
    if (capture_fd < 0) std::abort();
    capture_path = "/proc/self/fd/" + std::to_string(capture_fd);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FUZZ_CHECK(ftruncate(capture_fd, 0) == 0);
    FUZZ_CHECK(pwrite(capture_fd, data, size, 0) == static_cast<ssize_t>(size));

    compare_with_libpcap(data, size);
    voreld::CaptureReader reader;
    std::string error;
    if (!reader.open(capture_path, error)) {
        FUZZ_CHECK(!error.empty());
        return 0;
    }

    static auto buffer = std::make_unique<voreld::MessageBuffer>();
    static voreld::fuzz::CycleChecker checker(voreld::host_registry());
    voreld::SourceStats stats;
    for (;;) {
        const voreld::CaptureReader::Status status = reader.next(*buffer, stats);
        if (status == voreld::CaptureReader::Status::Error) {
            FUZZ_CHECK(!reader.error().empty());
            break;
        }
        check_stats(stats);
        if (status == voreld::CaptureReader::Status::End) break;
        if (status != voreld::CaptureReader::Status::Packet) continue;

        const vorel_packet_msg &m = *buffer->msg();
        check_message(m, buffer->family());
        // The message cut to its size: a reader that claimed more bytes
        // than it filled would show here as a read past the end.
        voreld::fuzz::ExactMessage exact(reinterpret_cast<const uint8_t *>(&m),
                                         VOREL_PAYLOAD_OFFSET + m.data_len);
        checker.run(exact.msg(), exact.end(), buffer->family(),
                    [](unsigned, const vorel_iret &) {});
    }
    return 0;
}
