#include "run/flows.h"

#include "run/columns.h"
#include "run/counters.h"
#include "run/cycle.h"
#include "run/destinations.h"
#include "run/keys.h"
#include "run/metrics.h"
#include "run/live_loop.h"
#include "run/notify.h"
#include "run/reports.h"
#include "run/run_outputs.h"
#include "run/signals.h"
#include "run/stop.h"
#include "runtime/registry.h"
#include "sources/conntrack_events.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace voreld {
namespace {

// One flow through the connection records and out to every destination.
class FlowPipeline final : public PacketHandler {
  public:
    FlowPipeline(Registry &registry, Destinations &destinations, uint64_t limit)
        : registry_(registry), destinations_(destinations), limit_(limit) {}

    bool packet(vorel_packet_msg &msg, uint32_t family) override {
        if (limit_reached()) return false;
        reopen_if_asked();
        run_cycle(registry_, msg, family, [this](const PacketView &view) {
            for (const std::unique_ptr<Destination> &d : destinations_)
                d->packet(view);
        });
        ++handled_;
        return !done();
    }

    // SIGHUP: a rotation takes effect before the next line, and at once
    // when none comes.
    void reopen_if_asked() { voreld::reopen_if_asked(destinations_); }
    uint64_t handled() const { return handled_; }
    bool limit_reached() const { return limit_ != 0 && handled_ >= limit_; }
    // Every event goes to the destinations, also once they have all
    // failed (they count it): one left out would look lost.
    bool done() const { return limit_reached(); }
    bool all_failed() const { return voreld::all_failed(destinations_); }

  private:
    Registry &registry_;
    Destinations &destinations_;
    uint64_t limit_;
    uint64_t handled_ = 0;
};

// A flow has no packet bytes, no link layer, nothing a capture file or the
// kernel's LOG text could be made of: such a destination is a wrong
// command line.
bool refuse_packet_formats(const std::vector<DestinationSpec> &specs, std::string &error) {
    for (const DestinationSpec &spec : specs) {
        if (spec.kind->takes == Takes::Packets) {
            error = "--output " + spec.name + ": a " + std::string(spec.kind->id) +
                    " file holds packets, and --conntrack writes connection events, "
                    "which have none";
            return false;
        }
        const bool lines = spec.kind->takes == Takes::Lines;
        if (lines && (spec.format == Format::Kernel || spec.format == Format::Kernlog)) {
            error = "--output " + spec.name +
                    ": the kernel LOG text describes packets and does not apply to connection "
                    "events; use text or json";
            return false;
        }
    }
    return true;
}

// A net.netfilter switch of this network namespace, turned on if it may be.
enum class Switch { On, TurnedOn, Off };
Switch turn_on(const char *name, const char *value, std::string &why) {
    const std::string path = std::string("/proc/sys/net/netfilter/") + name;
    char now[16] = {};
    const int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        why = std::strerror(errno);
        return Switch::Off;
    }
    const ssize_t n = read(in, now, sizeof now - 1);
    close(in);
    if (n > 0 && std::strncmp(now, value, std::strlen(value)) == 0 &&
        (now[std::strlen(value)] == '\n' || now[std::strlen(value)] == '\0'))
        return Switch::On;
    const int out = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (out < 0 || write(out, value, std::strlen(value)) < 0) {
        why = std::strerror(errno);
        if (out >= 0) close(out);
        return Switch::Off;
    }
    close(out);
    return Switch::TurnedOn;
}

// Counters and time stamps are kept by the kernel only where switched on,
// and only for connections made after that.
void kernel_switches(const Options &opts, SayLine say) {
    const struct {
        const char *name;
        const char *value;
        const char *gives;
        const char *missing;
    } switches[] = {
        {"nf_conntrack_acct", "1", "packet and byte counts",
         "orig.packets, orig.bytes, reply.packets and reply.bytes will be missing"},
        {"nf_conntrack_timestamp", "1", "start and stop time stamps",
         "ct.start and ct.stop (the durations) will be missing"},
    };
    for (const auto &s : switches) {
        std::string why;
        switch (turn_on(s.name, s.value, why)) {
        case Switch::On:
            break;
        case Switch::TurnedOn:
            say(std::string("net.netfilter.") + s.name +
                " turned on in this network namespace: connections made from now on carry " +
                s.gives);
            break;
        case Switch::Off:
            say(std::string("warning: net.netfilter.") + s.name +
                " is off and cannot be turned on here (" + why + "): " + s.missing);
            break;
        }
    }
    if (!opts.ct_reliable) return;
    // A destroy event can be kept and sent again only for a connection
    // that carries the event extension; the default (2) gives it only to
    // connections made while some program listens, 1 to every one.
    std::string why;
    switch (turn_on("nf_conntrack_events", "1", why)) {
    case Switch::On:
        break;
    case Switch::TurnedOn:
        say("net.netfilter.nf_conntrack_events set to 1 in this network namespace: every "
            "connection made from now on keeps its destroy event until it is delivered");
        break;
    case Switch::Off:
        say("warning: net.netfilter.nf_conntrack_events cannot be set to 1 here (" + why +
            "): connections made while no program listens to events have none to resend");
        break;
    }
}

// The series tell this run from the packet runs beside it.
std::string flow_labels(const Options &opts) {
    std::string labels = "source=\"conntrack\"";
    for (const auto &[name, value] : opts.metrics_labels)
        labels += "," + name + "=\"" + label_value(value) + "\"";
    return labels;
}

int listen_flows(ConntrackReceiver &receiver, Reports &reports, FlowPipeline &pipeline,
                 Destinations &destinations, Reloader *reloader, std::string &error) {
    // From this thread, so that a hung reader is restarted.
    Watchdog watchdog;
    while (!stop_requested && !pipeline.limit_reached() && !pipeline.all_failed()) {
        const int wait = tick_before_wait(reports, watchdog);
        if (receiver.receive(pipeline, wait) == ConntrackReceiver::Status::Error) {
            error = receiver.error();
            return kExitRuntime;
        }
        flush_all(destinations);
        pipeline.reopen_if_asked();
        reload_if_asked(reloader, destinations, reports);
    }
    // However the run ends, the destinations have the stop's time to write
    // out what they hold; what the socket holds is read to the end, so that
    // every event is written or counted.
    begin_stop();
    if (!pipeline.limit_reached()) {
        const ConntrackReceiver::Status drained = receiver.drain(pipeline, stop_deadline_ns.load());
        flush_all(destinations);
        if (drained == ConntrackReceiver::Status::Error) {
            error = receiver.error();
            return kExitRuntime;
        }
    }
    receiver.update_drops();
    return 0;
}

} // namespace

int run_flows(const Options &opts, const char *version, SayLine say, const CheckRun &check,
              const Reloader::Read &read) {
    std::string error;
    // The connection records are the only ones: a flow has no packet for
    // the modules' interpreters to read.
    static ConntrackRecords records;
    Registry &registry = host_registry();
    for (size_t i = 0; i < ConntrackRecords::kRecords; ++i) {
        if (!registry.add(records.record(i))) {
            say("cannot register the connection records");
            return kExitRuntime;
        }
    }
    registry.declare_families(records.families());
    if (opts.list_keys) {
        std::fputs(key_list(registry).c_str(), stdout);
        return std::fflush(stdout) == 0 ? 0 : kExitRuntime;
    }

    std::vector<KeyColumn> columns;
    std::vector<DestinationSpec> specs;
    OwnOutputs own;
    if (!build_columns(registry, opts, columns, error) || !parse_destinations(opts, specs, error) ||
        !refuse_packet_formats(specs, error) || !own_outputs(registry, opts, columns, own, error)) {
        say(error);
        return kExitUsage;
    }
    if (check) return check(specs);
    // A live run: the event loop never waits for a destination (each has
    // a queue and a writer), a database is connected to and retried on its
    // own thread, a full queue drops and counts, as in a live packet run.
    set_stop_timeout_ms(static_cast<int>(opts.stop_timeout) * 1000);
    SharedLines shared_lines(columns);
    Destinations destinations;
    if (!make_destinations(specs, opts, columns, /*live=*/true, shared_lines, own, destinations,
                           error)) {
        say(error);
        return kExitUsage;
    }

    FlowPipeline pipeline(registry, destinations, opts.count);
    ConntrackReceiver receiver(records);
    install_signals(true);
    ConntrackReceiver::Config config;
    config.events = opts.ct_events;
    config.reliable = opts.ct_reliable;
    config.rcvbuf = opts.rcvbuf;
    const bool subscribed = receiver.open(config, error);
    if (subscribed) {
        if (!receiver.warning().empty()) say(receiver.warning());
        kernel_switches(opts, say);
    }

    std::unique_ptr<Reloader> reloader;
    if (read)
        reloader = std::make_unique<Reloader>(read, opts, registry, destinations, specs, say,
                                              refuse_packet_formats, flow_labels);
    const auto counts = [&] {
        Counts c = read_counts(SourceStats{}, pipeline.handled(), destinations, nullptr);
        c.flows = true;
        c.ct = receiver.stats();
        if (reloader != nullptr) reloader->count_into(c);
        return c;
    };
    Reports reports(opts.stats_seconds, opts.metrics, version, counts, say, flow_labels(opts));
    reports.set_status([](const std::string &line) { notify("STATUS=" + line); });
    // Confined as a live packet run: every capability (CAP_NET_ADMIN with
    // them) dropped now that the subscription is made, the user, Landlock,
    // the system-call filter. The event socket is open by then, so the
    // filter needs to allow no netlink socket at all.
    const auto body = [&](std::string &why) {
        return listen_flows(receiver, reports, pipeline, destinations, reloader.get(), why);
    };
    return run_confined(opts, subscribed, specs, destinations, reports, counts, say, error, body);
}

} // namespace voreld
