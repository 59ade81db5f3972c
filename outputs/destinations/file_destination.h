// Lines into a file (appended; SIGHUP reopens it) or standard output.
#pragma once

#include "outputs/destinations/destination.h"
#include "outputs/formats/line_format.h"
#include "outputs/formats/output.h"

#include <memory>
#include <string>
#include <vector>

namespace voreld {

class FileDestination final : public Destination {
  public:
    // path "-" is standard output.
    FileDestination(std::string name, std::string path, Format format,
                    const std::vector<KeyColumn> &columns, Patience patience = Patience::Wait,
                    const LineOptions &line = {});

    bool open() override;
    void packet(const PacketView &p) override;
    void flush() override;
    void reopen() override;
    void close() override;

    uint64_t dropped() const override;
    uint64_t bytes_written() const override { return out_.bytes_written(); }
    bool failed() const override { return out_.failed(); }

  private:
    std::string path_;
    Output out_;
    std::unique_ptr<LineFormat> format_;
    bool closed_ = false;
};

} // namespace voreld
