#include "outputs/destinations/queued.h"

namespace voreld {

QueuedDestination::QueuedDestination(std::unique_ptr<Destination> inner, SharedLines &shared,
                                     RecordQueue::WhenFull when_full)
    : Destination(inner->name()), inner_(std::move(inner)),
      queue_(static_cast<RecordSink &>(*this), inner_->queue_bytes(), when_full) {
    if (const LineForm *form = inner_->line()) shared_ = &shared.of(form->format, form->options);
}

QueuedDestination::~QueuedDestination() {
    close();
}

bool QueuedDestination::open() {
    if (inner_->open()) return true;
    error_ = inner_->error();
    return false;
}

void QueuedDestination::start() {
    if (!queue_.start()) fault(queue_.error());
}

void QueuedDestination::packet(const PacketView &p) {
    ++packets_;
    // A failed destination takes nothing until a reopen.
    if (inner_->failed()) {
        queue_.drop();
        return;
    }
    if (shared_ != nullptr) {
        queue_took(queue_.push(shared_->line(p, packets_)));
        return;
    }
    const size_t room = inner_->record_room(p);
    char *record = queue_.reserve(room);
    queue_took(record != nullptr);
    if (record != nullptr) queue_.commit(inner_->make_record(p, record));
}

void QueuedDestination::flush() {
    queue_.flush();
    if (!queue_.error().empty() && error_.empty()) fault(queue_.error());
}

void QueuedDestination::reopen() {
    queue_.ask(); // the writer reopens, between two runs of records
}

void QueuedDestination::close() {
    if (closed_) return;
    closed_ = true;
    queue_.close();
}

const std::string &QueuedDestination::error() const {
    // The writer's faults are the inner destination's, read once it ended.
    return closed_ && !inner_->error().empty() ? inner_->error() : error_;
}

} // namespace voreld
