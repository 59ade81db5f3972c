// The packets themselves into a pcap file, for tcpdump, tshark and
// Wireshark: one record of link type NFLOG (239) per packet, built from the
// packet message (prefix, mark, hook, interfaces, time stamp, link-layer
// header, payload), as voreld's own NFLOG reader reads them back.
//
// Every packet becomes an NFLOG record, also in a replay of an Ethernet or
// SLL capture: its link-layer header rides in the record's hardware header,
// so nothing the message holds is lost, and one file keeps one link type,
// which SIGHUP's "append to a file of the same link type" needs.
#pragma once

#include "outputs/destinations/destination.h"
#include "outputs/formats/packet_view.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace voreld {

// Its own packets' records are built in a buffer of its own and written
// from there; a live run's are built in the queue by the packet thread
// (record_room(), make_record()) and written by the writer thread.
class PcapDestination final : public Destination {
  public:
    // group: the NFLOG header's group (the live run's; 0 for a replay).
    PcapDestination(std::string name, std::string path, uint16_t group);
    ~PcapDestination() override;

    bool open() override;
    void packet(const PacketView &p) override;
    void flush() override;
    // A new file starts with a header; an existing pcap file of link type
    // NFLOG is appended to, anything else is refused and the file that was
    // open stays in use.
    void reopen() override;
    void close() override;

    size_t record_room(const PacketView &) override { return kMaxRecord; }
    size_t make_record(const PacketView &p, char *room) override {
        return build(reinterpret_cast<uint8_t *>(room), p);
    }
    size_t write(const RecordRun &run) override;

    uint64_t dropped() const override { return dropped_; }
    uint64_t bytes_written() const override { return bytes_.load(std::memory_order_relaxed); }
    bool failed() const override { return failed_.load(std::memory_order_relaxed); }

    // The longest record: its header, the NFLOG header and every attribute.
    static constexpr size_t kMaxRecord = 16 + 4 + 8 + 8 + 20 + 2 * 8 + 36 + 84 + 8 + 65536;
    static constexpr uint32_t kSnapLength = 262144;

  private:
    int open_file(std::string &why, std::string &notice);
    static bool whole_end(int fd, uint64_t size, uint64_t &end, std::string &why);
    bool write_out();
    // The packet's record at record (room for kMaxRecord); its size.
    size_t build(uint8_t *record, const PacketView &p);
    void reopen_file();
    bool write_records(const uint8_t *p, size_t n);
    uint32_t ifindex(const char *name, size_t size);

    std::string path_;
    uint16_t group_;
    int fd_ = -1;
    std::unique_ptr<uint8_t[]> buf_;
    size_t len_ = 0;
    uint64_t buffered_ = 0; // records in buf_
    uint64_t file_size_ = 0;
    uint64_t dropped_ = 0; // of its own packets; a live run's queue counts its records
    std::atomic<uint64_t> bytes_{0};
    std::atomic<bool> failed_{true}; // no file open
    bool told_cut_ = false;

    int sock_ = -1; // for the index lookups
    // Interface names to indexes, as the kernel numbers them here.
    struct IfIndex {
        char name[16];
        uint32_t index; // 0: no such interface
    };
    static constexpr size_t kIfCache = 32;
    // A reopen (on the writer thread, live) has the packet thread forget them.
    std::atomic<bool> forget_interfaces_{false};
    IfIndex ifcache_[kIfCache] = {};
    size_t ifcache_used_ = 0;
    size_t ifcache_next_ = 0;
};

} // namespace voreld
