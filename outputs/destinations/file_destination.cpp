#include "outputs/destinations/file_destination.h"

namespace voreld {
namespace {

// Beside other destinations, a reader that takes nothing for this long is
// passed over until it takes lines again.
constexpr int kPatienceMs = 1000;
// Room for the lines that wait while the reader is slow...
constexpr size_t kPatientCapacity = 1024 * 1024;
// ...and for the longest line a format writes (the packet bytes of the
// largest datagram in hex, with every other key), which must fit before a
// packet is formatted, so that formatting never has to wait.
constexpr size_t kLongestLine = 192 * 1024;

} // namespace

FileDestination::FileDestination(std::string name, std::string path, Format format,
                                 const std::vector<KeyColumn> &columns, Patience patience,
                                 const LineOptions &line)
    : Destination(std::move(name)), path_(std::move(path)),
      out_(patience == Patience::Bounded ? kPatientCapacity : Output::kDefaultCapacity),
      format_(make_line_format(format, columns, out_, line)) {
    out_.stop_on(&destinations_stop);
    if (patience == Patience::Bounded) out_.set_patience(kPatienceMs);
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
    if (out_.stalled()) {
        out_.flush(); // without waiting: it takes what it takes
        if (out_.room() < kLongestLine) {
            fault("the reader takes no more; dropping lines until it does");
            return;
        }
    }
    if (!out_.stalled()) recovered("the reader takes lines again");
    format_->write(p);
    if (out_.failed()) fault(out_.error());
}

void FileDestination::close() {
    flush();
    closed_ = true; // what is still buffered now will not go out
}

void FileDestination::flush() {
    // A failure was told when it happened (or by open(), to the caller).
    if (!out_.failed() && !out_.flush()) fault(out_.error());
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
        fault(out_.error());
        return;
    }
    const std::string torn = out_.take_notice();
    if (!torn.empty()) notice(torn);
    recovered("writing again");
}

uint64_t FileDestination::dropped() const {
    // Lines still in the buffer are not lost yet, unless nothing more goes out.
    const uint64_t waiting = out_.failed() || closed_ ? 0 : out_.pending_lines();
    return packets_ - out_.lines_written() - waiting;
}

} // namespace voreld
