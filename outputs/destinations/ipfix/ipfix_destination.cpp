#include "outputs/destinations/ipfix/ipfix_destination.h"

#include <cstring>

namespace voreld {

IpfixDestination::IpfixDestination(std::string name, IpfixConfig config,
                                   const std::vector<KeyColumn> &columns)
    : Destination(std::move(name)), events_(config.events), reader_(columns),
      writer_(std::move(config.writer)),
      queue_(std::make_unique<RecordQueue>(static_cast<RecordSink &>(*this))) {
    writer_.on_fault(&IpfixDestination::writer_fault, this);
}

IpfixDestination::~IpfixDestination() {
    queue_->close(); // the writer thread uses the socket
}

bool IpfixDestination::open() {
    std::string why;
    if (writer_.open(why)) return true;
    error_ = name() + ": " + why;
    return false;
}

void IpfixDestination::writer_fault(void *self, const std::string &why, bool passed) {
    auto *d = static_cast<IpfixDestination *>(self);
    if (passed) {
        {
            std::lock_guard<std::mutex> lock(d->error_mutex_);
            d->writer_error_.clear();
        }
        d->notice(why);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(d->error_mutex_);
        if (d->writer_error_ == why) return;
        d->writer_error_ = why;
    }
    d->notice(why);
}

void IpfixDestination::packet(const PacketView &p) {
    ipfix::Flow flow;
    if (!reader_.read(p, events_, flow)) return;
    ++packets_;
    queue_took(queue_->push({reinterpret_cast<const char *>(&flow), sizeof flow}));
}

size_t IpfixDestination::write(const RecordRun &run) {
    const uint64_t before = writer_.sent();
    ipfix::Flow flow;
    for (size_t i = run.first; i < run.last; ++i) {
        const std::string_view r = run.record(i);
        if (r.size() != sizeof flow) continue;
        std::memcpy(&flow, r.data(), sizeof flow);
        writer_.write(flow);
    }
    writer_.flush();
    return static_cast<size_t>(writer_.sent() - before);
}

void IpfixDestination::flush() {
    queue_->flush();
    std::lock_guard<std::mutex> lock(error_mutex_);
    if (!writer_error_.empty()) error_ = writer_error_;
}

void IpfixDestination::close() {
    queue_->close();
    writer_.close();
}

} // namespace voreld
