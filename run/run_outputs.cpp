#include "run/run_outputs.h"

#include "confine/privileges.h"
#include "run/notify.h"
#include "run/signals.h"
#include "run/stop.h"
#include "run/summary.h"

#include <pwd.h>
#include <unistd.h>

namespace voreld {

std::unique_ptr<Destination> make_output(const std::vector<DestinationSpec> &specs, size_t i,
                                         const Options &opts, const OutputSettings &run_settings,
                                         SharedLines &shared, const OwnOutputs &own,
                                         std::string &error) {
    OutputSettings settings = run_settings;
    if (i < opts.output_overrides.size()) apply_overrides(opts.output_overrides[i], settings);
    if (i < own.columns_of.size() && own.columns_of[i] != nullptr)
        settings.columns = own.columns_of[i];
    SharedLines *lines =
        i < own.lines_of.size() && own.lines_of[i] != nullptr ? own.lines_of[i] : &shared;
    return make_destination(specs[i], settings, *lines, error);
}

bool make_destinations(const std::vector<DestinationSpec> &specs, const Options &opts,
                       const std::vector<KeyColumn> &columns, bool live, SharedLines &shared,
                       const OwnOutputs &own, Destinations &destinations, std::string &error) {
    const OutputSettings run_settings = output_settings(opts, columns, live);
    for (size_t i = 0; i < specs.size(); ++i) {
        std::unique_ptr<Destination> d =
            make_output(specs, i, opts, run_settings, shared, own, error);
        if (d == nullptr) return false;
        destinations.push_back(std::move(d));
    }
    // Whether an output formats lines of its own keys or time.
    const auto own_lines = [&](size_t i) {
        return i < own.lines_of.size() ? own.lines_of[i] : nullptr;
    };
    // A replay's destinations of one format take one line, made once, as a
    // live run's queues do; one of its own keys or time shares with none.
    if (live) return true;
    for (size_t i = 0; i < destinations.size(); ++i) {
        const Destination::LineForm *form = destinations[i]->line();
        if (form == nullptr || own_lines(i) != nullptr) continue;
        size_t alike = 0;
        for (size_t j = 0; j < destinations.size(); ++j)
            alike += own_lines(j) == nullptr && destinations[j]->line() != nullptr &&
                     destinations[j]->line()->format == form->format;
        if (alike > 1) destinations[i]->share(&shared.of(form->format, form->options));
    }
    return true;
}

void flush_all(Destinations &destinations) {
    for (const std::unique_ptr<Destination> &d : destinations)
        d->flush();
}

void reopen_if_asked(Destinations &destinations) {
    if (!reopen_requested) return;
    reopen_requested = 0;
    for (const std::unique_ptr<Destination> &d : destinations)
        d->reopen();
}

bool all_failed(const Destinations &destinations) {
    for (const std::unique_ptr<Destination> &d : destinations)
        if (!d->failed()) return false;
    return true;
}

namespace {

// What a live run says once it runs, for the journal: what is bound,
// where it writes, as whom, confined how.
std::string start_line(const Options &opts, const std::string &user,
                       const Destinations &destinations, const SandboxPolicy &policy) {
    std::string line = opts.source == Options::Source::Conntrack
                           ? "started: connection events bound"
                           : "started: log group " + std::to_string(opts.group) + " bound";
    line += "; writing to";
    for (size_t i = 0; i < destinations.size(); ++i)
        line += (i == 0 ? " " : ", ") + destinations[i]->name();
    line += "; as user " + user;
    const int abi = landlock_abi();
    line +=
        "; confined by seccomp" + (abi > 0 ? " and Landlock ABI " + std::to_string(abi) +
                                                 (policy.reads_anywhere ? " (reads anywhere)" : "")
                                           : std::string(", no Landlock"));
    return line;
}

// Opens every destination; the first that cannot start ends the run.
bool open_all(Destinations &destinations, std::string &error) {
    for (const std::unique_ptr<Destination> &d : destinations) {
        if (!d->open()) {
            error = d->error();
            return false;
        }
    }
    return true;
}

} // namespace

int run_confined(const Options &opts, bool source_open, const std::vector<DestinationSpec> &specs,
                 Destinations &destinations, Reports &reports, const Reports::Read &counts,
                 SayLine say, std::string &error, const std::function<int(std::string &)> &body) {
    // The metrics file is written once with the destinations, as the same
    // user, so that a path that cannot be written stops the run at once.
    const auto open_outputs = [&](std::string &why) {
        return open_all(destinations, why) && reports.start(monotonic_ns(), why);
    };
    SandboxPolicy policy = sandbox_policy(specs, opts.metrics);
    // A reload reads the configuration file again.
    if (!opts.config.empty()) policy.read_files.push_back(opts.config);
    const bool live = opts.source != Options::Source::File;
    if (live) add_notify_needs(policy);
    // Named before the confinement, which may keep the user database out.
    const passwd *pw = opts.user.empty() ? getpwuid(geteuid()) : nullptr;
    const std::string user = !opts.user.empty() ? opts.user
                             : pw != nullptr    ? std::string(pw->pw_name)
                                                : std::to_string(geteuid());
    int status = kExitRuntime;
    std::string notice;
    const bool confined = source_open && confine(opts.user, open_outputs, policy, notice, error);
    if (!notice.empty()) say(notice);
    if (confined) {
        // Writer threads start confined, as every thread made from here on.
        for (const std::unique_ptr<Destination> &d : destinations)
            d->start();
        if (live) {
            const std::string started = start_line(opts, user, destinations, policy);
            say(started);
            notify("READY=1\nSTATUS=" + started);
        }
        status = body(error);
        if (live) notify("STOPPING=1");
    }
    // Every writer told first, so that they end side by side within the
    // stop's time, not one after the other.
    for (const std::unique_ptr<Destination> &d : destinations)
        d->ending();
    for (const std::unique_ptr<Destination> &d : destinations)
        d->close();
    if (status == 0 && all_failed(destinations)) {
        error = destinations.front()->error();
        status = kExitRuntime;
    }
    if (status != 0 && !error.empty()) say(error);
    // The summary and the last metrics file show the same counts.
    const Counts final_counts = counts();
    say(summary_line(final_counts));
    reports.finish(final_counts);
    return status;
}

} // namespace voreld
