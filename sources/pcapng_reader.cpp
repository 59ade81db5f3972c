/*
 * Reads a pcapng file one whole block at a time into block_ and keeps the interfaces of the
 * current section in interfaces_. next() loops over read_block(), which settles the byte order at
 * a section header, checks the block's framing and hands the contents to a handler. Interface
 * blocks add to the state; a packet is looked up in it for its link type and time units. The bytes
 * handed out are a pointer into block_, good only until the next read. open() must succeed before
 * next() is called.
 */
#include "sources/pcapng_reader.h"

#include "sources/message.h"

#include <pcap/dlt.h>

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace voreld {

namespace {

constexpr uint32_t section_header = 0x0a0d0d0a; // the same in either byte order
constexpr uint32_t byte_order_magic = 0x1a2b3c4d;
constexpr uint32_t interface_description = 1;
constexpr uint32_t obsolete_packet = 2;
constexpr uint32_t simple_packet = 3;
constexpr uint32_t enhanced_packet = 6;
constexpr uint16_t option_end = 0;
constexpr uint16_t option_tsresol = 9;
constexpr uint64_t default_units = 1000000; // microseconds

// pcapng names link types by their LINKTYPE_ numbers, which are the DLT_
// numbers but for raw IP.
constexpr uint16_t linktype_raw = 101;

} // namespace

PcapngReader::~PcapngReader() {
    if (file_ != nullptr) std::fclose(file_);
}

bool PcapngReader::open(int fd, const std::string &label, uint64_t skip, std::string &error) {
    path_ = label;
    // The duplicate belongs to file_, so closing it leaves the caller's fd open. Both share one
    // file offset, which the seek and the reads here move for the caller too.
    const int own = ::dup(fd);
    file_ = own >= 0 ? ::fdopen(own, "rb") : nullptr;
    if (file_ == nullptr || std::fseek(file_, 0, SEEK_SET) != 0) {
        error = label + ": cannot read it again: " + std::strerror(errno);
        // Without a FILE nothing else would close the duplicate. The errno text is already taken,
        // so close cannot change it.
        if (file_ == nullptr && own >= 0) ::close(own);
        return false;
    }
    Record r;
    // Skipped packets go through next() as well, since the section and interface blocks between
    // them must be taken in. Fewer packets than skip is no error: the following next() reports the
    // end.
    for (uint64_t i = 0; i < skip; ++i) {
        const Result res = next(r);
        if (res == Result::Error) {
            error = error_;
            return false;
        }
        if (res == Result::End) break;
    }
    return true;
}

// Does no bounds check: the caller has compared the offset with the block's length first.
uint32_t PcapngReader::u32(size_t at) const {
    return load_u32(block_.data() + at, swapped_);
}

uint16_t PcapngReader::u16(size_t at) const {
    uint16_t v;
    std::memcpy(&v, block_.data() + at, 2);
    return swapped_ ? __builtin_bswap16(v) : v;
}

bool PcapngReader::fail(const std::string &why) {
    error_ = path_ + ": " + why;
    return false;
}

PcapngReader::Block PcapngReader::broken(const std::string &why) {
    fail(why);
    return Block::Error;
}

PcapngReader::Result PcapngReader::next(Record &record) {
    // Blocks without a packet have done their work inside read_block(). The loop ends because each
    // of them consumes at least 12 bytes of the file.
    for (;;) {
        switch (read_block(record)) {
        case Block::Packet:
            return Result::Packet;
        case Block::End:
            return Result::End;
        case Block::Error:
            return Result::Error;
        case Block::Other:
            break;
        }
    }
}

// One whole block into block_, checked for a length that adds up before
// anything in it is read.
PcapngReader::Block PcapngReader::read_block(Record &record) {
    uint8_t head[12];
    // Type and length. No byte at all is a proper end of file; 1 to 7 bytes are a cut header.
    const size_t got = std::fread(head, 1, 8, file_);
    if (got == 0 && std::feof(file_)) return Block::End;
    if (got < 8) return broken("truncated inside a block header");
    uint32_t type;
    std::memcpy(&type, head, 4);
    if (type == section_header) {
        // The section says its own byte order, behind its length.
        if (std::fread(head + 8, 1, 4, file_) != 4)
            return broken("truncated inside a section header");
        const uint32_t magic = load_u32(head + 8, false);
        if (magic == byte_order_magic)
            swapped_ = false;
        else if (magic == __builtin_bswap32(byte_order_magic))
            swapped_ = true;
        else
            return broken("a section header with no byte-order magic");
    } else if (!in_section_) {
        return broken("not a pcapng file");
    }
    // These bytes are already read, and the closing length needs 4 more: the smallest total is 16
    // for a section header and 12 otherwise, so total - have cannot wrap. The upper limit is
    // checked before the buffer grows.
    const size_t have = type == section_header ? 12 : 8;
    const uint32_t total = load_u32(head + 4, swapped_);
    if (total < have + 4 || total % 4 != 0 || total > kMaxBlock)
        return broken("a block of " + std::to_string(total) + " bytes");
    block_.resize(total);
    std::memcpy(block_.data(), head, have);
    if (std::fread(block_.data() + have, 1, total - have, file_) != total - have)
        return broken("truncated inside a block");
    if (u32(total - 4) != total) return broken("a block whose two lengths differ");
    // The first look at the type was in our own byte order, enough to spot a section header. Other
    // types need the section's order, known by now.
    type = u32(0);

    switch (type) {
    case section_header:
        return take_section() ? Block::Other : Block::Error;
    case interface_description:
        return take_interface() ? Block::Other : Block::Error;
    case enhanced_packet:
    case obsolete_packet: {
        // Interface (32 or 16 bits), time stamp, captured and wire lengths.
        if (total < 32) return broken("a packet block too short");
        // The obsolete block has a 16-bit interface number here; from offset 12 on both blocks are
        // laid out alike.
        const uint32_t ifid = type == enhanced_packet ? u32(8) : u16(8);
        const uint64_t ts = uint64_t{u32(12)} << 32 | u32(16);
        return packet(ifid, ts, u32(20), u32(24), 28, record) ? Block::Packet : Block::Error;
    }
    case simple_packet: {
        // Interface 0, no time stamp; the wire length, cut to the snap
        // length and to the block.
        if (total < 16) return broken("a packet block too short");
        if (interfaces_.empty()) return broken("a packet before any interface");
        uint32_t caplen = u32(8);
        // All but the 8-byte header, the wire length and the closing length. With a wire length of
        // 1500, a snap length of 96 and a block of 112 bytes, room is 96 and caplen becomes 96.
        const uint32_t room = total - 16;
        const uint32_t snaplen = interfaces_[0].snaplen;
        if (snaplen != 0 && caplen > snaplen) caplen = snaplen;
        if (caplen > room) caplen = room;
        return packet(0, 0, caplen, u32(8), 12, record) ? Block::Packet : Block::Error;
    }
    default: // statistics, name resolution, custom blocks: nothing for us
        return Block::Other;
    }
}

bool PcapngReader::take_section() {
    if (block_.size() < 28) return fail("a section header too short");
    if (u16(12) != 1) return fail("pcapng version " + std::to_string(u16(12)) + " is not known");
    // Interfaces belong to their section.
    interfaces_.clear();
    in_section_ = true;
    return true;
}

bool PcapngReader::take_interface() {
    const size_t end = block_.size() - 4;
    if (end < 16) return fail("an interface block too short");
    const uint16_t linktype = u16(8);
    Interface i{linktype == linktype_raw ? DLT_RAW : linktype, u32(12), default_units};
    for (size_t at = 16; at + 4 <= end;) {
        const uint16_t code = u16(at), len = u16(at + 2);
        at += 4;
        if (code == option_end) break;
        // at is no greater than end here, so the subtraction cannot wrap.
        if (len > end - at) return fail("interface options run past their block");
        if (code == option_tsresol && len >= 1) {
            const uint8_t v = block_[at];
            const unsigned exponent = v & 0x7fu;
            // A power of two, or of ten; anything finer than 2^-63 or
            // 10^-19 cannot be counted in 64 bits.
            if ((v & 0x80u) != 0 ? exponent > 63 : exponent > 19)
                return fail("an interface time stamp resolution of " + std::to_string(v));
            // A value of 9 gives 10^9 units a second, 0x8a gives 2^10 = 1024. Exponent 0 gives 1,
            // so packet() does not divide by zero.
            i.units_per_second = 1;
            for (unsigned k = 0; k < exponent; ++k)
                i.units_per_second *= (v & 0x80u) != 0 ? 2 : 10;
        }
        // Values are padded to four bytes: a length of 1 advances by 4, a length of 6 by 8.
        at += (static_cast<size_t>(len) + 3) & ~size_t{3};
    }
    interfaces_.push_back(i);
    return true;
}

// Relies on read_block() having checked that the block reaches past data_at and its closing
// length; otherwise the room computed below would wrap.
bool PcapngReader::packet(uint32_t ifid, uint64_t ts, uint32_t caplen, uint32_t len, size_t data_at,
                          Record &record) {
    if (ifid >= interfaces_.size())
        return fail("a packet of interface " + std::to_string(ifid) +
                    ", which no interface block describes");
    // The packet bytes lie inside the block, before its closing length.
    if (caplen > block_.size() - 4 - data_at)
        return fail("a packet block shorter than its captured length " + std::to_string(caplen));
    const Interface &i = interfaces_[ifid];
    record.link_type = i.link_type;
    record.sec = static_cast<int64_t>(ts / i.units_per_second);
    // The remainder times a million can pass 64 bits at fine resolutions, hence the wide type. At
    // 10^9 units a second, 1500000123 gives 1 second and 500000 microseconds, rounded down.
    record.usec = static_cast<int64_t>(static_cast<unsigned __int128>(ts % i.units_per_second) *
                                       1000000 / i.units_per_second);
    record.data = block_.data() + data_at;
    record.caplen = caplen;
    record.len = len;
    return true;
}

} // namespace voreld
