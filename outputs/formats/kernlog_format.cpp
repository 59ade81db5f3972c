#include "outputs/formats/kernlog_format.h"

#include <cstring>
#include <ctime>

namespace voreld {

KernlogFormat::KernlogFormat(const std::vector<KeyColumn> &columns, Output &out,
                             const std::string &host)
    : out_(out), kernel_(columns, out), tail_(1, ' ') {
    // Appended piece by piece: GCC 12 at -O3 warns falsely of an overlap
    // in the sum of texts.
    tail_.append(host, 0, kMaxHost);
    tail_.append(" kernel: ");
}

void KernlogFormat::write(const PacketView &packet) {
    static_assert(TimeText::kRoom + 2 + kMaxHost + 9 <= Output::kMaxReserve);
    char *const start = out_.reserve(TimeText::kRoom + tail_.size());
    // The packet's time, in local time as the syslog daemon writes it; one
    // past the year 9999 (a hostile capture) gets the time it is written.
    char *o = time_.put(start, packet.msg->timestamp_sec, 0);
    if (o == nullptr) o = time_.put(start, static_cast<int64_t>(std::time(nullptr)), 0);
    std::memcpy(o, tail_.data(), tail_.size());
    out_.commit(o + tail_.size());
    kernel_.write(packet);
}

} // namespace voreld
