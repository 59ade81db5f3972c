// A pcapng file whose interfaces have different link types, packet by
// packet with its own interface's link type. libpcap (1.10, as Debian ships
// it) refuses such a file at the first interface whose type differs; the
// capture reader hands the rest of the file to this reader then.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace voreld {

class PcapngReader {
  public:
    struct Record {
        int link_type = -1; // of the packet's interface (DLT_*)
        int64_t sec = 0, usec = 0;
        const uint8_t *data = nullptr;
        uint32_t caplen = 0; // bytes at data
        uint32_t len = 0;    // on the wire, for a filter's length tests
    };
    enum class Result { Packet, End, Error };

    PcapngReader() = default;
    PcapngReader(const PcapngReader &) = delete;
    PcapngReader &operator=(const PcapngReader &) = delete;
    ~PcapngReader();

    // Reads the regular file open at fd (a descriptor of its own, from the
    // start) and passes over its first skip packets, those read before.
    // label names it in error texts.
    bool open(int fd, const std::string &label, uint64_t skip, std::string &error);
    // The next packet; Error with error() set where the file is broken.
    Result next(Record &record);
    const std::string &error() const { return error_; }

    // The largest block taken: the biggest packet block libpcap reads too.
    static constexpr uint32_t kMaxBlock = 16u << 20;

  private:
    struct Interface {
        int link_type;
        uint32_t snaplen;
        uint64_t units_per_second; // time stamp resolution
    };
    enum class Block { Packet, Other, End, Error };
    Block read_block(Record &record);
    bool take_section();
    bool take_interface();
    bool packet(uint32_t ifid, uint64_t ts, uint32_t caplen, uint32_t len, size_t data_at,
                Record &record);
    uint32_t u32(size_t at) const;
    uint16_t u16(size_t at) const;
    bool fail(const std::string &why);
    Block broken(const std::string &why);

    std::FILE *file_ = nullptr;
    std::string path_;
    bool swapped_ = false; // the section's byte order is not ours
    bool in_section_ = false;
    std::vector<Interface> interfaces_;
    std::vector<uint8_t> block_;
    std::string error_;
};

} // namespace voreld
