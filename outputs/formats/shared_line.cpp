#include "outputs/formats/shared_line.h"

namespace voreld {

namespace {
// The longest line a format writes (the packet bytes of the largest
// datagram in hex, with every other key), behind a whole batch, stays far
// below this, and below the buffer's low-water mark, so the scratch never
// tries to write out.
constexpr size_t kScratch = 1024 * 1024;
} // namespace

SharedLine::SharedLine(Format format, const std::vector<KeyColumn> &columns,
                       const LineOptions &options)
    : scratch_(kScratch), format_(make_line_format(format, columns, scratch_, options)) {}

void SharedLine::deliver() {
    if (batched_ == 0) return;
    for (Taker *taker : takers_)
        taker->take_lines(scratch_.pending(), batched_);
    scratch_.discard_pending();
    batched_ = 0;
}

SharedLine &SharedLines::of(Format format, const LineOptions &options) {
    std::unique_ptr<SharedLine> &line = lines_[static_cast<size_t>(format)];
    if (line == nullptr) line = std::make_unique<SharedLine>(format, columns_, options);
    return *line;
}

} // namespace voreld
