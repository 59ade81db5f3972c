#include "sources/pcap_records.h"

#include "sources/message.h"

#include <cerrno>
#include <cstring>

namespace voreld {

namespace {

constexpr uint32_t magic_micro = 0xa1b2c3d4;
constexpr uint32_t magic_nano = 0xa1b23c4d;
constexpr uint32_t magic_modified = 0xa1b2cd34; // Alexey Kuznetzov's patched format
constexpr size_t modified_header = 24;          // time stamp, lengths, index, protocol, type

bool known_magic(uint32_t m) {
    return m == magic_micro || m == magic_nano || m == magic_modified;
}

} // namespace

// swapped means something only when this returns true: it is set for any unknown magic too. On a
// little-endian host, a file starting a1 b2 c3 d4 loads as 0xd4c3b2a1, which is unknown until
// swapped back.
bool PcapRecords::is_pcap(const uint8_t *header, bool &swapped) {
    const uint32_t m = load_u32(header, false);
    swapped = !known_magic(m);
    return known_magic(swapped ? __builtin_bswap32(m) : m);
}

uint32_t PcapRecords::link_type_field(const uint8_t *header, bool swapped) {
    return load_u32(header + 20, swapped) & 0x03ffffffu; // without the FCS bits
}

void PcapRecords::start(const uint8_t *header, int snapshot, CaptureInput &input) {
    input_ = &input;
    is_pcap(header, swapped_);
    const uint32_t magic = load_u32(header, swapped_);
    nanoseconds_ = magic == magic_nano;
    header_len_ = magic == magic_modified ? modified_header : kPlainHeader;
    snapshot_ = static_cast<uint32_t>(snapshot);
    uint16_t major, minor;
    std::memcpy(&major, header + 4, 2);
    std::memcpy(&minor, header + 6, 2);
    if (swapped_) {
        major = __builtin_bswap16(major);
        minor = __builtin_bswap16(minor);
    }
    // Files before 2.3 wrote the lengths the other way round; 2.3 did
    // either.
    lengths_ = major < 2 || (major == 2 && minor < 3) ? Lengths::Swapped
               : major == 2 && minor == 3             ? Lengths::MaybeSwapped
                                                      : Lengths::Kept;
}

PcapRecords::Result PcapRecords::broken(std::string why) {
    error_ = std::move(why);
    return Result::Error;
}

PcapRecords::Result PcapRecords::fail_read(const char *what, size_t wanted, size_t got) {
    // A read error takes precedence; without one, the input simply ended too early.
    if (input_->error_number() != 0)
        return broken(std::string("error reading dump file: ") +
                      std::strerror(input_->error_number()));
    return broken("truncated dump file; tried to read " + std::to_string(wanted) + " " + what +
                  " bytes, only got " + std::to_string(got));
}

PcapRecords::Result PcapRecords::next(Record &r) {
    CaptureInput &in = *input_;
    if (in.fill(header_len_) != CaptureInput::Fill::Ok) {
        if (in.available() == 0 && in.error_number() == 0) return Result::End;
        return fail_read("header", header_len_, in.available());
    }
    const uint8_t *h = in.data();
    // The time stamp's fields are unsigned in either byte order, as tshark
    // reads them: the seconds run to 2106. (libpcap widens them signed in
    // its own byte order, which puts 2038 and later in 1901.)
    r.sec = load_u32(h, swapped_);
    r.usec = load_u32(h + 4, swapped_);
    if (nanoseconds_) r.usec /= 1000;
    uint32_t caplen = load_u32(h + 8, swapped_);
    uint32_t len = load_u32(h + 12, swapped_);
    if (lengths_ == Lengths::Swapped || (lengths_ == Lengths::MaybeSwapped && caplen > len)) {
        const uint32_t t = caplen;
        caplen = len;
        len = t;
    }
    if (caplen > kMaxSnaplen) {
        if (caplen > snapshot_)
            return broken("invalid packet capture length " + std::to_string(caplen) +
                          ", bigger than snaplen of " + std::to_string(snapshot_));
        return broken("invalid packet capture length " + std::to_string(caplen) +
                      ", bigger than maximum of " + std::to_string(kMaxSnaplen));
    }
    // libpcap keeps the snap length's worth of a record that stores more,
    // and reads past the rest.
    const uint32_t kept = caplen > snapshot_ ? snapshot_ : caplen;
    if (in.fill(header_len_ + caplen) != CaptureInput::Fill::Ok) {
        const size_t got = in.available() - header_len_;
        if (kept < caplen && got < kept) return fail_read("captured", kept, got);
        return fail_read("captured", caplen, got);
    }
    r.data = in.data() + header_len_;
    r.caplen = kept;
    r.len = len;
    r.stored = caplen;
    in.consume(header_len_ + caplen);
    return Result::Packet;
}

} // namespace voreld
