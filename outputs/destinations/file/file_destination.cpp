#include "outputs/destinations/file/file_destination.h"

#include <unistd.h>

namespace voreld {

namespace {
constexpr const char *kStandardError = "/dev/stderr";
} // namespace

FileDestination::FileDestination(std::string name, std::string path, Format format,
                                 const std::vector<KeyColumn> &columns, const LineOptions &line)
    : Destination(std::move(name)), path_(std::move(path)), form_{format, line} {
    // The deadline alone, an atomic: the signal's flag is only for the
    // thread that takes the signal, and a live run writes from another.
    out_.stop_at(&stop_deadline_ns);
    format_ = make_line_format(format, columns, out_, line);
}

bool FileDestination::open() {
    // Standard error as it is, which a path would not give in every case
    // (a pipe, a socket of the service manager).
    if (path_ == kStandardError) {
        out_.attach(STDERR_FILENO, "standard error");
        return true;
    }
    if (!out_.open(path_)) {
        error_ = out_.error();
        failed_.store(true);
        return false;
    }
    const std::string torn = out_.take_notice();
    if (!torn.empty()) notice(torn);
    return true;
}

void FileDestination::took_fault() {
    failed_.store(true);
    fault(out_.error());
}

void FileDestination::packet(const PacketView &p) {
    ++packets_;
    // A failed output takes nothing until a reopen; dropped() counts it.
    if (out_.failed()) return;
    if (shared_ != nullptr) {
        shared_->add(p, packets_);
        return;
    }
    format_->write(p);
    if (out_.failed()) took_fault();
}

void FileDestination::share(SharedLine *line) {
    shared_ = line;
    shared_->join(this);
}

void FileDestination::take_lines(std::string_view lines, uint64_t count) {
    if (out_.failed()) return; // counted in dropped(), as its own lines would be
    out_.write_lines(lines, count);
    if (out_.failed()) took_fault();
}

void FileDestination::close() {
    flush();
    closed_ = true; // what is still buffered now will not go out
}

void FileDestination::flush() {
    // The batch goes to every destination that shares it, this one too.
    if (shared_ != nullptr) shared_->deliver();
    // A failure was told when it happened (or by open(), to the caller).
    if (!out_.failed() && !out_.flush()) took_fault();
    bytes_.store(out_.bytes_written(), std::memory_order_relaxed);
}

void FileDestination::reopen() {
    // The lines of the packets before the reopen go to the file as it was.
    if (shared_ != nullptr) shared_->deliver();
    // A failed file starts afresh; what it lost stays counted, since
    // dropped() is what it was handed less what it wrote.
    const bool was_failed = out_.failed();
    const bool ok = was_failed ? out_.open(path_) : out_.reopen();
    bytes_.store(out_.bytes_written(), std::memory_order_relaxed);
    if (!ok && !out_.failed()) {
        // The new file could not be opened; the old one is still written.
        notice(out_.take_notice());
        return;
    }
    if (!ok) {
        took_fault();
        return;
    }
    failed_.store(false);
    const std::string torn = out_.take_notice();
    if (!torn.empty()) notice(torn);
    recovered("writing again");
}

// A live run's: the lines go out from the queue's own memory, before the
// next run is taken, so that what the queue holds is all that waits.
size_t FileDestination::write(const RecordRun &run) {
    if (out_.failed()) return 0;
    const uint64_t before = out_.lines_written();
    out_.write_lines(run.bytes(), run.count());
    out_.flush();
    bytes_.store(out_.bytes_written(), std::memory_order_relaxed);
    if (out_.failed()) took_fault();
    return out_.lines_written() - before;
}

uint64_t FileDestination::dropped() const {
    // Lines that came made were counted by whoever handed them over; its
    // own packets only ever come on one thread, which asks here.
    if (packets_ == 0) return 0;
    // Lines still in the buffer are not lost yet, unless nothing more goes out.
    const uint64_t waiting =
        out_.failed() || closed_
            ? 0
            : out_.pending_lines() + (shared_ != nullptr ? shared_->batched() : 0);
    return packets_ - out_.lines_written() - waiting;
}

uint64_t FileDestination::bytes_written() const {
    return packets_ != 0 ? out_.bytes_written() : bytes_.load(std::memory_order_relaxed);
}

} // namespace voreld
