#include "outputs/destinations/destination.h"

#include <unistd.h>

namespace voreld {

namespace {

void to_stderr(const std::string &line) {
    const std::string text = "voreld: " + line + "\n";
    ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
    (void)ignored;
}

Destination::Notice notice_hook = to_stderr;

} // namespace

void Destination::set_notice(Notice notice) {
    notice_hook = notice != nullptr ? notice : to_stderr;
}

void Destination::notice(const std::string &line) const {
    notice_hook(name_ + ": " + line);
}

void Destination::fault(std::string_view why) {
    error_.assign(why);
    // A repeat still refreshes error_, but is not told again.
    if (why == told_) return;
    told_.assign(why);
    notice(told_);
}

void Destination::overflow_told(bool taken) const {
    notice(taken ? "its queue takes packets again"
                 : "queue full (the destination falls behind): dropping packets until it "
                   "catches up");
}

void Destination::passed(const char *what) {
    told_.clear();
    notice(what);
}

} // namespace voreld
