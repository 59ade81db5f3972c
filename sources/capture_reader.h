// Replays a pcap or pcapng file as packet messages.
#pragma once

#include "sources/capture_input.h"
#include "sources/ifnames.h"
#include "sources/message.h"
#include "sources/packet_filter.h"
#include "sources/pcap_records.h"
#include "sources/pcapng_reader.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct pcap;

namespace voreld {

class CaptureReader {
  public:
    enum class Status {
        Packet,   // the buffer holds the next message
        Skipped,  // a packet was read and counted as skipped
        Filtered, // a packet was read, rejected by the filter and counted
        End,      // no more packets
        Error,    // the file is broken here; error() says how
    };

    CaptureReader() = default;
    CaptureReader(const CaptureReader &) = delete;
    CaptureReader &operator=(const CaptureReader &) = delete;
    ~CaptureReader();

    // path "-" reads standard input. Fails for a file that cannot be read,
    // is not a capture, or has a link type we do not decode.
    bool open(const std::string &path, std::string &error);

    // A filter expression (pcap-filter(7)) for the records that next()
    // turns into messages; the others are counted as filtered. Call after
    // open(); false with libpcap's message in error for a wrong expression.
    bool set_filter(const std::string &expression, std::string &error) {
        const bool ok = filter_.set(expression, link_type_, error);
        if (filter_.active()) read_ = &CaptureReader::next_general;
        return ok;
    }

    Status next(MessageBuffer &buf, SourceStats &stats);

    // Called before a read from a pipe would wait for its writer: what was
    // read so far can be written out then.
    void set_idle(CaptureInput::Idle idle, void *context) { input_.set_idle(idle, context); }
    // A descriptor that turns readable at a stop: a wait for a stream's
    // bytes (its header too, in open()) ends there.
    void set_stop(int fd) { input_.set_stop(fd); }

    const std::string &error() const { return error_; }
    int link_type() const { return link_type_; }

    // For a progress display: the file's size when it is a regular file
    // (else 0), and how far into it the reader is.
    uint64_t file_size() const { return file_size_; }
    uint64_t bytes_read() const;

  private:
    bool open_stream(int fd, std::string &error);
    bool opened(pcap *p, const std::string &path, std::string &error);
    void choose_reader();
    template <size_t kLink, size_t kTypeAt>
    static Status next_plain(CaptureReader &r, MessageBuffer &buf, SourceStats &stats);
    static Status next_general(CaptureReader &r, MessageBuffer &buf, SourceStats &stats);
    Status next_any(MessageBuffer &buf, SourceStats &stats);
    Status next_own(MessageBuffer &buf, SourceStats &stats);
    Status filtered(int dlt, const pcap_pkthdr *hdr, const u_char *data, SourceStats &stats);
    pcap *pcap_ = nullptr;
    int link_type_ = -1;
    uint32_t stored_caplen();
    Status next_of_mixed(MessageBuffer &buf, SourceStats &stats);
    bool take_over_mixed();

    uint64_t file_size_ = 0; // 0 unless a regular file, which can be looked into
    uint64_t records_ = 0;   // packets libpcap handed over
    // A pcap file (not pcapng) is read here, records in place; libpcap
    // only opens it and checks its header.
    bool own_ = false;
    CaptureInput input_;
    PcapRecords pcap_records_;
    // What next() runs, chosen at open: next_plain() for the link layer of
    // a file of plain pcap records read without a filter, else
    // next_general().
    Status (*read_)(CaptureReader &, MessageBuffer &, SourceStats &) = &next_general;
    uint32_t plain_caplen_ = 0; // the most a record next_plain() takes holds
    uint64_t input_from_ = 0; // where the records start in the file
    int fd_ = -1;             // a stream opened by its path
    // Interfaces of different link types, read past libpcap.
    std::unique_ptr<PcapngReader> mixed_;
    uint32_t snapshot_ = 0; // a pcap file's snap length; 0 for pcapng
    bool swapped_ = false;  // its byte order is not ours
    // A regular pcap file's record headers, read ahead in large pieces to
    // learn each record's stored length without a system call per record:
    // the piece, where it lies in the file, and the next record's offset.
    std::unique_ptr<uint8_t[]> ahead_;
    uint64_t ahead_at_ = 0;
    size_t ahead_len_ = 0;
    uint64_t next_record_at_ = 0;
    std::string path_;
    std::string error_;
    // A capture's interface indexes belong to the machine that made it.
    IfNames names_{IfNames::Mode::Numbers};
    PacketFilter filter_;
};

// What next() does with each record of a capture of link type dlt (DLT_*):
// the caplen bytes at data become buf's message (Packet), or the record is
// counted as skipped (Skipped). Counts the outcome, not the read. Leaves the
// time stamp at 0 unless the record carries one of its own (NFLOG).
CaptureReader::Status decode_record(int dlt, const uint8_t *data, size_t caplen, IfNames &names,
                                    MessageBuffer &buf, SourceStats &stats);

} // namespace voreld
