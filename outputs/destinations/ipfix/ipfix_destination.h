// -o ipfix://HOST[:PORT] and ipfix+tcp://HOST[:PORT]: connection events as
// IPFIX records to a flow collector. The packet thread reads each event's
// keys into a record and queues it; the writer thread packs the records
// into messages and sends them.
#pragma once

#include "outputs/destinations/destination.h"
#include "outputs/destinations/ipfix/ipfix_flow.h"
#include "outputs/destinations/ipfix/ipfix_writer.h"
#include "outputs/destinations/record_queue.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace voreld {

struct IpfixConfig {
    ipfix::WriterConfig writer;
    uint32_t events = ipfix::kRecordNew | ipfix::kRecordDestroy; // ipfix::Events
};

class IpfixDestination final : public Destination, private RecordSink {
  public:
    IpfixDestination(std::string name, IpfixConfig config, const std::vector<KeyColumn> &columns);
    ~IpfixDestination() override;

    bool open() override;
    // An event that makes no record (an update) is not counted as handed.
    void packet(const PacketView &p) override;
    void flush() override;
    void close() override;

    uint64_t dropped() const override { return queue_->dropped(); }
    uint64_t bytes_written() const override { return writer_.bytes(); }
    uint64_t messages() const override { return writer_.messages(); }
    bool failed() const override { return false; } // it reconnects by itself

  private:
    size_t write(const RecordRun &run) override; // the writer thread's
    static void writer_fault(void *self, const std::string &why, bool passed);

    uint32_t events_;
    ipfix::FlowReader reader_;
    ipfix::Writer writer_;
    std::unique_ptr<RecordQueue> queue_;
    std::mutex error_mutex_;
    std::string writer_error_;
};

} // namespace voreld
