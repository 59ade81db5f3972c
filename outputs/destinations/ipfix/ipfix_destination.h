// -o ipfix://HOST[:PORT] and ipfix+tcp://HOST[:PORT]: connection events as
// IPFIX records to a flow collector. A synchronous destination: live, the
// queued wrapper gives it its queue and writer thread; the packet thread
// reads each event's keys into a record, the writer thread packs the
// records into messages and sends them.
#pragma once

#include "outputs/destinations/destination.h"
#include "outputs/destinations/ipfix/ipfix_flow.h"
#include "outputs/destinations/ipfix/ipfix_writer.h"

#include <mutex>
#include <string>
#include <vector>

namespace voreld {

struct IpfixConfig {
    ipfix::WriterConfig writer;
    uint32_t events = ipfix::kRecordNew | ipfix::kRecordDestroy; // ipfix::Events
};

class IpfixDestination final : public Destination {
  public:
    IpfixDestination(std::string name, IpfixConfig config, const std::vector<KeyColumn> &columns);

    bool open() override;
    void packet(const PacketView &p) override;
    void flush() override;
    void close() override;

    // An event that makes no record (an update) is an empty one, written
    // as soon as it is taken.
    size_t record_room(const PacketView &) override { return sizeof(ipfix::Flow); }
    size_t make_record(const PacketView &p, char *room) override;
    size_t write(const RecordRun &run) override;

    uint64_t dropped() const override { return writer_.lost(); }
    uint64_t bytes_written() const override { return writer_.bytes(); }
    uint64_t records_sent() const override { return writer_.sent(); }
    uint64_t messages() const override { return writer_.messages(); }
    bool failed() const override { return false; } // it reconnects by itself
    const std::string &error() const override;

  private:
    static void writer_fault(void *self, const std::string &why, bool passed);

    uint32_t events_;
    ipfix::FlowReader reader_;
    ipfix::Writer writer_;
    mutable std::mutex error_mutex_;
    std::string writer_error_;
    mutable std::string error_copy_;
};

} // namespace voreld
