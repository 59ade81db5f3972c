// voreld: packets from a netfilter log group or a capture file, through the
// registered interpreters, out as one line of keys each.
#include "cli/check.h"
#include "cli/descriptors.h"
#include "cli/options.h"
#include "cli/settings.h"
#include "run/columns.h"
#include "run/counters.h"
#include "run/cycle.h"
#include "run/destinations.h"
#include "run/flows.h"
#include "run/keys.h"
#include "run/metrics.h"
#include "run/notify.h"
#include "run/packets.h"
#include "run/prefix_counts.h"
#include "run/progress.h"
#include "run/reload.h"
#include "run/reports.h"
#include "run/run_outputs.h"
#include "run/signals.h"
#include "run/stop.h"
#include "runtime/registry.h"
#include "sources/capture_reader.h"
#include "sources/message.h"
#include "sources/nflog_live.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#ifndef VORELD_VERSION
#define VORELD_VERSION "0"
#endif
#ifndef VORELD_MODULE_RELDIR
#define VORELD_MODULE_RELDIR "lib/voreld"
#endif

namespace voreld {
namespace {

// Each line of a message (a configuration file's faults are one a line)
// behind the command's name.
void say(const std::string &lines) {
    std::string text;
    for (size_t from = 0;;) {
        const size_t end = lines.find('\n', from);
        text += "voreld: " + lines.substr(from, end - from) + "\n";
        if (end == std::string::npos) break;
        from = end + 1;
    }
    ssize_t ignored = write(STDERR_FILENO, text.data(), text.size());
    (void)ignored;
}

// The default modules, BASE and IP6, sit beside the command in a build
// tree, and under the library directory in an installed tree.
std::vector<std::string> default_modules() {
    const char *names[] = {"voreld_BASE.so", "voreld_IP6.so"};
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir = ".";
    if (n > 0) {
        self[n] = '\0';
        dir.assign(self);
        dir.erase(dir.rfind('/'));
    }
    std::vector<std::string> paths;
    for (const char *name : names) {
        const std::string candidates[] = {dir + "/" + name,
                                          dir + "/../" VORELD_MODULE_RELDIR "/" + name};
        paths.push_back(access(candidates[0].c_str(), R_OK) == 0 ? candidates[0] : candidates[1]);
    }
    return paths;
}

// The modules of -m, or the defaults; the exit status when one cannot be
// loaded or none registers an interpreter, else 0.
int load_modules(const Options &opts) {
    std::string error;
    // The defaults stay out of opts, which --check prints.
    const std::vector<std::string> modules =
        opts.modules.empty() ? default_modules() : opts.modules;
    for (const std::string &path : modules) {
        if (!load_module(path, error)) {
            say("cannot load module: " + error);
            return opts.check != Options::Check::None ? kExitUsage : kExitRuntime;
        }
    }
    const Registry &registry = host_registry();
    if (registry.interpreters().empty()) {
        say("the modules registered no interpreter");
        return kExitRuntime;
    }
    // IP6 alone, say: its messages then go without the keys of BASE's
    // "raw" and "oob".
    for (const std::string &name : registry.declared_but_missing())
        say("notice: no module loaded registers interpreter '" + name +
            "', which a family table names; its keys are left out");
    return 0;
}

int run_packets(int argc, char **argv, const Options &opts, Registry &registry);

int run(int argc, char **argv) {
    Options opts;
    std::string error;
    if (!parse_options(argc, argv, opts, error)) {
        say(error);
        say("try 'voreld --help'");
        return kExitUsage;
    }
    if (opts.help) {
        std::fputs(help_text().c_str(), stdout);
        return 0;
    }
    if (opts.version) {
        std::puts("voreld " VORELD_VERSION);
        return 0;
    }
    // Connection events take a run of their own: no modules, no packets.
    if (opts.source == Options::Source::Conntrack) {
        CheckRun check;
        if (opts.check != Options::Check::None)
            check = [&opts](const std::vector<DestinationSpec> &specs) {
                return check_result(opts, check_places(opts, specs), say);
            };
        Reloader::Read read;
        if (!opts.config.empty())
            read = [argc, argv](Options &next, std::string &why) {
                return parse_options(argc, argv, next, why);
            };
        return run_flows(opts, VORELD_VERSION, say, check, read);
    }

    if (const int status = load_modules(opts); status != 0) return status;
    Registry &registry = host_registry();
    if (opts.list_keys) {
        std::fputs(key_list(registry).c_str(), stdout);
        return std::fflush(stdout) == 0 ? 0 : kExitRuntime;
    }
    return run_packets(argc, argv, opts, registry);
}

// The packets of a capture or a group through the registry's interpreters
// to the destinations, or with --check what that run would be.
int run_packets(int argc, char **argv, const Options &opts, Registry &registry) {
    std::string error;
    // A check goes on past a fault, to tell every one.
    const bool checking = opts.check != Options::Check::None;
    std::vector<std::string> faults;
    const auto fault = [&](const std::string &why) {
        if (!checking) say(why);
        faults.push_back(why);
        return !checking;
    };
    std::vector<KeyColumn> columns;
    if (!build_columns(registry, opts, columns, error) && fault(error)) return kExitUsage;
    std::vector<DestinationSpec> specs;
    OwnOutputs own;
    if ((!parse_destinations(opts, specs, error) ||
         !own_outputs(registry, opts, columns, own, error)) &&
        fault(error))
        return kExitUsage;
    if (checking) {
        for (std::string &f : check_places(opts, specs))
            faults.push_back(std::move(f));
        return check_result(opts, faults, say);
    }
    const bool live = opts.source == Options::Source::Nflog;
    set_stop_timeout_ms(static_cast<int>(opts.stop_timeout) * 1000);
    // Live, the packet thread never waits for a destination: each has a
    // queue and a writer. A replay waits for the slowest.
    SharedLines shared_lines(columns);
    Destinations destinations;
    if (!make_destinations(specs, opts, columns, live, shared_lines, own, destinations, error)) {
        say(error);
        return kExitUsage;
    }

    SourceStats stats;
    PrefixCounts prefixes(opts.metrics_prefixes);
    // Only the metrics file shows them.
    PrefixCounts *const by_prefix =
        opts.metrics_prefixes != 0 && !opts.metrics.empty() ? &prefixes : nullptr;
    Pipeline pipeline(registry, destinations, stats, opts.count, by_prefix);
    install_signals(live);
    NflogReceiver receiver;
    CaptureReader reader;

    // The source first (the group is bound with the privileges it takes),
    // then the destinations as the user that writes them, then the filter.
    reader.set_stop(stop_fd());
    bool source_open =
        live ? bind_group(opts, receiver, say, error) : reader.open(opts.read_path, error);
    // A stop while the capture's header was awaited ends the run as one
    // during its records does: nothing read, the summary says so.
    const bool stopped_early = !source_open && !live && stop_requested;
    if (stopped_early) {
        error.clear();
        source_open = true;
    }
    // A pipe's writer may pause (tcpdump -U -w -): the lines so far go out
    // before the read waits for it.
    if (source_open && !live)
        reader.set_idle([](void *d) { flush_all(*static_cast<Destinations *>(d)); }, &destinations);
    // A wrong expression is a wrong command line; libpcap tells what is
    // wrong with it once it knows the capture's link type.
    if (source_open && !live && !stopped_early && !reader.set_filter(opts.filter, error)) {
        say(error);
        return kExitUsage;
    }
    // Live with a file, SIGHUP applies it again.
    std::unique_ptr<Reloader> reloader;
    if (live && !opts.config.empty())
        reloader = std::make_unique<Reloader>(
            [argc, argv](Options &next, std::string &why) {
                return parse_options(argc, argv, next, why);
            },
            opts, registry, destinations, specs, say, nullptr,
            [](const Options &next) {
                return instance_labels(true, next.group, {}, next.metrics_labels);
            });
    const auto counts = [&] {
        Counts c = read_counts(stats, pipeline.handled(), destinations,
                               live ? &receiver.stats() : nullptr, !opts.filter.empty(), by_prefix);
        if (reloader != nullptr) reloader->count_into(c);
        return c;
    };
    Reports reports(opts.stats_seconds, opts.metrics, VORELD_VERSION, counts, say,
                    instance_labels(live, opts.group, opts.read_path, opts.metrics_labels));
    if (live) reports.set_status([](const std::string &line) { notify("STATUS=" + line); });
    const auto body = [&](std::string &why) {
        if (live)
            return listen(receiver, reports, pipeline, destinations, stats, reloader.get(), why);
        const bool progress =
            Progress::wanted(opts.quiet, reader.file_size(), lines_to_terminal(specs));
        return replay(reader, progress, reports, pipeline, stats, why);
    };
    return run_confined(opts, source_open, specs, destinations, reports, counts, say, error, body);
}

} // namespace
} // namespace voreld

int main(int argc, char **argv) {
    if (!voreld::ensure_standard_descriptors()) return voreld::kExitRuntime;
    return voreld::run(argc, argv);
}
