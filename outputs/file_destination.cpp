#include "outputs/file_destination.h"

namespace voreld {

FileDestination::FileDestination(std::string name, std::string path, Format format,
                                 const std::vector<KeyColumn> &columns)
    : Destination(std::move(name)), path_(std::move(path)),
      format_(make_line_format(format, columns, out_)) {
    out_.stop_on(&destinations_stop);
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
    // A failed output takes nothing until a reopen; dropped() counts it.
    if (out_.failed()) return;
    format_->write(p);
    if (out_.failed()) note_failure();
}

void FileDestination::flush() {
    if (!out_.flush()) note_failure();
}

void FileDestination::reopen() {
    // A failed file starts afresh; what it lost stays counted, since
    // dropped() is what it was handed less what it wrote.
    const bool ok = out_.failed() ? out_.open(path_) : out_.reopen();
    if (!ok && !out_.failed()) {
        // The new file could not be opened; the old one is still written.
        notice(out_.take_notice());
        return;
    }
    if (!ok) {
        note_failure();
        return;
    }
    const std::string torn = out_.take_notice();
    if (!torn.empty()) notice(torn);
    if (reported_) notice("writing again");
    reported_ = false;
}

uint64_t FileDestination::dropped() const {
    // Lines still in the buffer are not lost yet, unless nothing more goes out.
    const uint64_t waiting = out_.failed() ? 0 : out_.pending_lines();
    return packets_ - out_.lines_written() - waiting;
}

void FileDestination::note_failure() {
    error_ = out_.error();
    if (reported_) return;
    reported_ = true;
    notice(error_);
}

} // namespace voreld
