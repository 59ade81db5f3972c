#include "run/packets.h"

#include "run/live_loop.h"
#include "run/notify.h"
#include "run/progress.h"
#include "run/signals.h"
#include "run/stop.h"
#include "sources/message.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

namespace voreld {

// Whether packet lines go to the terminal that standard error is on: a
// progress line would then be torn up by them.
bool lines_to_terminal(const std::vector<DestinationSpec> &specs) {
    bool to_stdout = false;
    for (const DestinationSpec &spec : specs)
        to_stdout |= spec.to_standard_output();
    if (!to_stdout || isatty(STDOUT_FILENO) != 1) return false;
    struct stat out {
    }, err{};
    return fstat(STDOUT_FILENO, &out) != 0 || fstat(STDERR_FILENO, &err) != 0 ||
           out.st_rdev == err.st_rdev;
}

// The clock is read only every this many packets: about a tenth of a
// millisecond of replay, and no system call per packet.
constexpr unsigned kPacketsPerClockCheck = 256;

int replay(CaptureReader &reader, bool show_progress, Reports &reports, Pipeline &pipeline,
           SourceStats &stats, std::string &error) {
    auto buffer = std::make_unique<MessageBuffer>();
    Progress progress(show_progress, reader.file_size(), monotonic_ns());
    unsigned until_check = kPacketsPerClockCheck;
    bool more = !pipeline.done();
    while (more && !stop_requested) {
        const CaptureReader::Status status = reader.next(*buffer, stats);
        if (status == CaptureReader::Status::End) break;
        if (status == CaptureReader::Status::Error) {
            if (stop_requested) break; // the signal cut the read short; the file is fine
            error = reader.error();
            return kExitRuntime;
        }
        // A packet answers for itself; a skipped record counts toward the
        // limit, a filtered one changes nothing.
        if (status == CaptureReader::Status::Packet)
            more = pipeline.packet(*buffer->msg(), buffer->family());
        else if (status == CaptureReader::Status::Skipped)
            more = !pipeline.limit_reached();
        if (--until_check == 0 || stats_requested) {
            until_check = kPacketsPerClockCheck;
            const uint64_t now = monotonic_ns();
            const bool asked = take_stats_request();
            // A statistics line starts on a line of its own.
            if (asked || reports.due(now)) progress.clear();
            reports.poll(now, asked);
            if (progress.enabled()) progress.update(now, reader.bytes_read(), stats.read);
        }
    }
    return 0;
}

bool bind_group(const Options &opts, NflogReceiver &receiver, SayLine say, std::string &error) {
    NflogReceiver::Config config;
    config.group = opts.group;
    config.rcvbuf = opts.rcvbuf;
    config.nlbufsiz = opts.nlbufsiz;
    config.qthresh = opts.qthresh;
    config.timeout = (opts.flush_ms + 9) / 10; // the kernel counts hundredths of a second
    if (!receiver.open(config, error)) return false;
    if (!receiver.warning().empty()) say(receiver.warning());
    return true;
}

int listen(NflogReceiver &receiver, Reports &reports, Pipeline &pipeline,
           Destinations &destinations, SourceStats &stats, Reloader *reloader, std::string &error) {
    pipeline.count_losses_of(&receiver.stats());
    // Every packet of a datagram is handed on, also once every destination
    // has failed (they count it): one left out would look lost.
    pipeline.drain_mode();
    // From this thread, so that a hung reader is restarted.
    Watchdog watchdog;
    while (!stop_requested && !pipeline.limit_reached() && !pipeline.all_failed()) {
        // Before the wait, so that a request made while the run started,
        // or during the last batch, is answered now.
        const int wait = tick_before_wait(reports, watchdog);
        const NflogReceiver::Status status = receiver.receive(pipeline, stats, wait);
        if (status == NflogReceiver::Status::Error) {
            error = receiver.error();
            return kExitRuntime;
        }
        // Lines go out per batch, so a quiet log is still written promptly.
        flush_all(destinations);
        reopen_if_asked(destinations);
        reload_if_asked(reloader, destinations, reports);
    }
    // However a live run ends, the destinations have the stop's time to
    // write out what they hold. At a stop, and when every destination has
    // failed, what the socket holds is read to the end, so that every
    // packet the kernel logged meanwhile is written or counted.
    begin_stop();
    if (!pipeline.limit_reached()) {
        const NflogReceiver::Status drained =
            receiver.drain(pipeline, stats, stop_deadline_ns.load());
        flush_all(destinations);
        if (drained == NflogReceiver::Status::Error) {
            error = receiver.error();
            return kExitRuntime;
        }
    }
    return 0;
}

} // namespace voreld
