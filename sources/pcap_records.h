// The records of a pcap file (not pcapng) read where they lie in a
// CaptureInput, as libpcap 1.10 reads them: byte-swapped files, nanosecond
// time stamps (handed over in microseconds), the modified format's longer
// record headers, old versions' swapped lengths, and a record that stores
// more than the snap length cut to it. Same records, same errors, for the
// link types voreld decodes (libpcap allows some others longer records).
// One departure: the time stamp's fields are read unsigned in both byte
// orders, as tshark reads them.
#pragma once

#include "sources/capture_input.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace voreld {

class PcapRecords {
  public:
    static constexpr size_t kFileHeader = 24;

    struct Record {
        int64_t sec = 0, usec = 0; // as the record holds them: usec may be a million or more
        const uint8_t *data = nullptr;
        uint32_t caplen = 0; // bytes at data
        uint32_t len = 0;    // on the wire
        uint32_t stored = 0; // in the file: more than caplen when cut to the snap length
    };
    enum class Result { Packet, End, Error };

    // Whether the 24 bytes at header start a pcap file (any of its magic
    // numbers, in either byte order); sets swapped. It says nothing of the
    // rest: libpcap checks that.
    static bool is_pcap(const uint8_t *header, bool &swapped);
    // The link type field of that header, as libpcap reads it.
    static uint32_t link_type_field(const uint8_t *header, bool swapped);

    // From the file header (as libpcap took it: snapshot is pcap_snapshot()),
    // the records behind it in input.
    void start(const uint8_t *header, int snapshot, CaptureInput &input);
    Result next(Record &record);
    // Records in the commonest form: our byte order, 16-byte headers
    // (seconds, microseconds, caplen, len), lengths in their place. A reader
    // may take such a record itself when it holds no more than
    // max_plain_caplen() bytes and lies whole in the input, as next() would;
    // anything else goes through next().
    bool plain() const {
        return !swapped_ && header_len_ == kPlainHeader && !nanoseconds_ &&
               lengths_ == Lengths::Kept;
    }
    uint32_t max_plain_caplen() const { return snapshot_ < kMaxSnaplen ? snapshot_ : kMaxSnaplen; }
    static constexpr size_t kPlainHeader = 16;
    // libpcap's words for what went wrong.
    const std::string &error() const { return error_; }

  private:
    // The largest captured length libpcap takes for the link types we decode.
    static constexpr uint32_t kMaxSnaplen = 262144;

    Result fail_read(const char *what, size_t wanted, size_t got);
    Result broken(std::string why);

    CaptureInput *input_ = nullptr;
    size_t header_len_ = kPlainHeader; // 24 in the modified format
    uint32_t snapshot_ = 0;
    bool swapped_ = false;
    bool nanoseconds_ = false;
    enum class Lengths : uint8_t { Kept, MaybeSwapped, Swapped } lengths_ = Lengths::Kept;
    std::string error_;
};

} // namespace voreld
