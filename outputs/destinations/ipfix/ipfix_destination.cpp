#include "outputs/destinations/ipfix/ipfix_destination.h"

#include <cstring>

namespace voreld {

IpfixDestination::IpfixDestination(std::string name, IpfixConfig config,
                                   const std::vector<KeyColumn> &columns)
    : Destination(std::move(name)), events_(config.events), reader_(columns),
      writer_(std::move(config.writer)) {
    writer_.on_fault(&IpfixDestination::writer_fault, this);
}

bool IpfixDestination::open() {
    std::string why;
    if (writer_.open(why)) return true;
    error_ = name() + ": " + why;
    return false;
}

// From the writer thread: told at once, kept for error().
void IpfixDestination::writer_fault(void *self, const std::string &why, bool passed) {
    auto *d = static_cast<IpfixDestination *>(self);
    {
        std::lock_guard<std::mutex> lock(d->error_mutex_);
        if (passed) {
            d->writer_error_.clear();
        } else {
            if (d->writer_error_ == why) return;
            d->writer_error_ = why;
        }
    }
    d->notice(why);
}

const std::string &IpfixDestination::error() const {
    std::lock_guard<std::mutex> lock(error_mutex_);
    error_copy_ = writer_error_.empty() ? error_ : writer_error_;
    return error_copy_;
}

// A replay's (which a run of connection events never is): written here.
void IpfixDestination::packet(const PacketView &p) {
    ipfix::Flow flow;
    if (!reader_.read(p, events_, flow)) return;
    ++packets_;
    writer_.write(flow);
}

size_t IpfixDestination::make_record(const PacketView &p, char *room) {
    ipfix::Flow flow;
    if (!reader_.read(p, events_, flow)) return 0;
    std::memcpy(room, &flow, sizeof flow);
    return sizeof flow;
}

size_t IpfixDestination::write(const RecordRun &run) {
    // Every record is taken: what the socket does not take the writer
    // counts as lost (dropped()).
    ipfix::Flow flow;
    for (size_t i = run.first; i < run.last; ++i) {
        const std::string_view r = run.record(i);
        if (r.size() != sizeof flow) continue; // an update: no record
        std::memcpy(&flow, r.data(), sizeof flow);
        writer_.write(flow);
    }
    writer_.flush();
    return run.count();
}

void IpfixDestination::flush() {
    writer_.flush();
}

void IpfixDestination::close() {
    writer_.close();
}

} // namespace voreld
