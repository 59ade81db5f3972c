// The kernel's LOG text as /var/log/kern.log holds it: behind the header
// that the syslog daemon writes ("Dec 25 10:04:05 HOST kernel: "), so that
// what reads kern.log reads these files unchanged.
#pragma once

#include "outputs/formats/kernel_format.h"
#include "outputs/formats/line_format.h"
#include "outputs/formats/output.h"
#include "outputs/formats/time_text.h"

#include <string>
#include <vector>

namespace voreld {

class KernlogFormat final : public LineFormat {
  public:
    // host: as the header names the machine; cut to kMaxHost bytes.
    KernlogFormat(const std::vector<KeyColumn> &columns, Output &out, const std::string &host);
    void write(const PacketView &packet) override;

    static constexpr size_t kMaxHost = 64;

  private:
    Output &out_;
    KernelFormat kernel_;
    TimeText time_{TimeText::Style::Syslog};
    std::string tail_; // " HOST kernel: "
};

} // namespace voreld
