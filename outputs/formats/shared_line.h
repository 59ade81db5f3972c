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

    // A replay's destinations that take this line together: the lines of
    // many packets are gathered and then handed to every one of them at
    // once, to be written from where they were made, with no copy.
    class Taker {
      public:
        virtual void take_lines(std::string_view lines, uint64_t count) = 0;

      protected:
        ~Taker() = default;
    };
    void join(Taker *taker) { takers_.push_back(taker); }
    // The packet's line into the batch, once whichever taker asks first;
    // a full batch goes out before it.
    void add(const PacketView &p, uint64_t serial) {
        if (serial == serial_) return;
        if (scratch_.pending().size() >= kBatchBytes) deliver();
        format_->write(p);
        serial_ = serial;
        ++batched_;
    }
    // The batch to every taker (a flush, a reopen, the end).
    void deliver();
    // Lines gathered and not yet handed over.
    uint64_t batched() const { return batched_; }

  private:
    // A batch as large as a file's own buffer; with the longest line behind
    // it, far below the scratch's room and its low-water mark.
    static constexpr size_t kBatchBytes = Output::kDefaultCapacity;
    Output scratch_; // never written out: room for the longest line, and more
    std::unique_ptr<LineFormat> format_;
    uint64_t serial_ = 0;
    std::vector<Taker *> takers_;
    uint64_t batched_ = 0;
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
