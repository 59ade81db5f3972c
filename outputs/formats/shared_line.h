// One format's line for the packet at hand, made once for every
// destination that writes it: the first to ask formats it, the others
// take the same bytes.
#pragma once

#include "outputs/formats/line_format.h"
#include "outputs/formats/output.h"

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace voreld {

class SharedLine {
  public:
    SharedLine(Format format, const std::vector<KeyColumn> &columns, const LineOptions &options);

    // The packet's line, '\n' included. serial tells packets apart: the
    // destinations pass their count of packets handed, the same for all of
    // them since each is handed every packet.
    std::string_view line(const PacketView &p, uint64_t serial) {
        if (serial != serial_) {
            scratch_.discard_pending();
            format_->write(p);
            serial_ = serial;
        }
        return scratch_.pending();
    }

  private:
    Output scratch_; // never written out: room for the longest line, and more
    std::unique_ptr<LineFormat> format_;
    uint64_t serial_ = 0;
};

// The shared lines of one run, one per format, made when first asked for.
// The options of a run's destinations follow from their format alone, so
// the first that asks gives them.
class SharedLines {
  public:
    explicit SharedLines(const std::vector<KeyColumn> &columns) : columns_(columns) {}
    SharedLine &of(Format format, const LineOptions &options);
    // Marks one more destination that writes lines of this format; those of
    // a format that has several take the shared line, in replays as live.
    void use(Format format) { ++users_[static_cast<size_t>(format)]; }
    unsigned users(Format format) const { return users_[static_cast<size_t>(format)]; }

  private:
    static constexpr size_t kFormats = static_cast<size_t>(Format::Kernlog) + 1;
    const std::vector<KeyColumn> &columns_;
    std::unique_ptr<SharedLine> lines_[kFormats];
    unsigned users_[kFormats] = {};
};

} // namespace voreld
