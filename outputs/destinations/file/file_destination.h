// Lines into a file (appended; SIGHUP reopens it), standard output or
// standard error.
#pragma once

#include "outputs/destinations/destination.h"
#include "outputs/formats/line_format.h"
#include "outputs/formats/output.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace voreld {

class FileDestination final : public Destination, private SharedLine::Taker {
  public:
    // path "-" is standard output, "/dev/stderr" standard error. Its own
    // packets are formatted into the file's buffer; a live run's lines
    // come made, and are written from where they are.
    FileDestination(std::string name, std::string path, Format format,
                    const std::vector<KeyColumn> &columns, const LineOptions &line = {});

    bool open() override;
    void packet(const PacketView &p) override;
    void flush() override;
    void reopen() override;
    void close() override;

    const LineForm *line() const override { return &form_; }
    // Its packets' lines then come in batches from the line shared with
    // the others, written from there.
    void share(SharedLine *line) override;
    size_t write(const RecordRun &run) override;

    uint64_t dropped() const override;
    uint64_t bytes_written() const override;
    bool failed() const override { return failed_.load(std::memory_order_relaxed); }

  private:
    void took_fault();
    void take_lines(std::string_view lines, uint64_t count) override;

    std::string path_;
    Output out_;
    std::unique_ptr<LineFormat> format_;
    LineForm form_;
    SharedLine *shared_ = nullptr; // the line of its format, made once for all (a replay's)
    // Written where the output is, read from any thread.
    std::atomic<bool> failed_{false};
    std::atomic<uint64_t> bytes_{0};
    bool closed_ = false;
};

} // namespace voreld
