#include "outputs/destinations/file_destination.h"

namespace voreld {

FileDestination::FileDestination(std::string name, std::string path, Format format,
                                 const std::vector<KeyColumn> &columns, Delivery delivery,
                                 SharedLines *shared, const LineOptions &line)
    : Destination(std::move(name)), path_(std::move(path)) {
    out_.stop_at(&stop_deadline_ns);
    if (delivery == Delivery::Queued && shared != nullptr) {
        shared_ = &shared->of(format, line);
        queue_ = std::make_unique<RecordQueue>(static_cast<RecordSink &>(*this));
    } else {
        out_.stop_on(&destinations_stop);
        format_ = make_line_format(format, columns, out_, line);
        if (shared != nullptr) {
            shared->use(format);
            shared_lines_ = shared;
            format_kind_ = format;
            line_ = line;
        }
    }
}

FileDestination::~FileDestination() {
    // The writer uses out_: it ends first.
    if (queue_ != nullptr) queue_->close();
}

bool FileDestination::open() {
    if (!out_.open(path_)) {
        error_ = out_.error();
        return false;
    }
    const std::string torn = out_.take_notice();
    if (!torn.empty()) notice(torn);
    return true;
}

void FileDestination::packet(const PacketView &p) {
    ++packets_;
    if (queue_ != nullptr) {
        // A failed output takes nothing until a reopen.
        if (failed_.load(std::memory_order_relaxed))
            queue_->drop();
        else
            queue_took(queue_->push(shared_->line(p, packets_)));
        return;
    }
    // A failed output takes nothing until a reopen; dropped() counts it.
    if (out_.failed()) return;
    // The destinations are all made before the first packet: by then it is
    // known whether others write this format, and so share its line.
    if (shared_lines_ != nullptr) {
        if (shared_lines_->users(format_kind_) > 1) shared_ = &shared_lines_->of(format_kind_, line_);
        shared_lines_ = nullptr;
    }
    if (shared_ != nullptr)
        out_.put_line(shared_->line(p, packets_));
    else
        format_->write(p);
    if (out_.failed()) fault(out_.error());
}

void FileDestination::close() {
    if (queue_ != nullptr) {
        queue_->close();
    } else {
        flush();
    }
    closed_ = true; // what is still buffered now will not go out
}

void FileDestination::flush() {
    if (queue_ != nullptr) {
        queue_->flush();
        if (!queue_->error().empty() && error_.empty()) fault(queue_->error());
        return;
    }
    // A failure was told when it happened (or by open(), to the caller).
    if (!out_.failed() && !out_.flush()) fault(out_.error());
}

void FileDestination::reopen() {
    if (queue_ != nullptr) {
        queue_->ask(); // the writer reopens, between two runs of lines
        return;
    }
    reopen_output();
}

void FileDestination::reopen_output() {
    // A failed file starts afresh; what it lost stays counted, since
    // dropped() is what it was handed less what it wrote.
    const bool was_failed = out_.failed();
    const bool ok = was_failed ? out_.open(path_) : out_.reopen();
    if (!ok && !out_.failed()) {
        // The new file could not be opened; the old one is still written.
        notice(out_.take_notice());
        return;
    }
    if (!ok) {
        fault(out_.error());
        return;
    }
    failed_.store(false);
    const std::string torn = out_.take_notice();
    if (!torn.empty()) notice(torn);
    recovered("writing again");
}

// On the writer thread: the lines go out from the queue's own memory,
// before the next run is taken, so that what the queue holds is all that
// waits.
size_t FileDestination::write(const RecordRun &run) {
    if (out_.failed()) return 0;
    const uint64_t before = out_.lines_written();
    out_.write_lines(run.bytes(), run.count());
    out_.flush();
    bytes_.store(out_.bytes_written(), std::memory_order_relaxed);
    if (out_.failed()) {
        failed_.store(true);
        fault(out_.error());
    }
    return out_.lines_written() - before;
}

void FileDestination::service() {
    reopen_output();
    bytes_.store(out_.bytes_written(), std::memory_order_relaxed);
}

uint64_t FileDestination::dropped() const {
    if (queue_ != nullptr) return queue_->dropped();
    // Lines still in the buffer are not lost yet, unless nothing more goes out.
    const uint64_t waiting = out_.failed() || closed_ ? 0 : out_.pending_lines();
    return packets_ - out_.lines_written() - waiting;
}

uint64_t FileDestination::bytes_written() const {
    return queue_ != nullptr ? bytes_.load(std::memory_order_relaxed) : out_.bytes_written();
}

bool FileDestination::failed() const {
    return queue_ != nullptr ? failed_.load(std::memory_order_relaxed) : out_.failed();
}

} // namespace voreld
