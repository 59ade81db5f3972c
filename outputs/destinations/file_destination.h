// Lines into a file (appended; SIGHUP reopens it) or standard output.
#pragma once

#include "outputs/destinations/destination.h"
#include "outputs/destinations/record_queue.h"
#include "outputs/formats/line_format.h"
#include "outputs/formats/output.h"
#include "outputs/formats/shared_line.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace voreld {

class FileDestination final : public Destination, private RecordSink {
  public:
    // path "-" is standard output. Inline, lines are formatted into the
    // file's own buffer, or, when other destinations write the same format,
    // the line shared with them is copied there; queued, the shared line is
    // copied into the queue, and the writer thread writes.
    FileDestination(std::string name, std::string path, Format format,
                    const std::vector<KeyColumn> &columns, Delivery delivery = Delivery::Inline,
                    SharedLines *shared = nullptr, const LineOptions &line = {});
    ~FileDestination() override;

    bool open() override;
    void packet(const PacketView &p) override;
    void flush() override;
    void reopen() override;
    void close() override;

    uint64_t dropped() const override;
    uint64_t bytes_written() const override;
    bool failed() const override;

  private:
    // The writer thread's side (queued).
    size_t write(const RecordRun &run) override;
    void service() override;
    void reopen_output();

    std::string path_;
    Output out_;
    std::unique_ptr<LineFormat> format_; // inline
    SharedLine *shared_ = nullptr;       // queued, or inline beside others of its format
    SharedLines *shared_lines_ = nullptr; // inline: asked at the first packet
    Format format_kind_ = Format::Text;
    LineOptions line_;
    std::unique_ptr<RecordQueue> queue_; // queued
    std::atomic<bool> failed_{false};    // queued: the writer's news
    std::atomic<uint64_t> bytes_{0};
    bool closed_ = false;
};

} // namespace voreld
