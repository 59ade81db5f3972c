#include "run/reload.h"

#include "run/metrics.h"
#include "run/stop.h"

#include <algorithm>
#include <ctime>

namespace voreld {
namespace {

std::string joined(const std::vector<std::string> &items) {
    std::string text;
    for (const std::string &item : items)
        text += (text.empty() ? "" : ",") + item;
    return text;
}

bool contains(const std::vector<std::string> &list, const std::string &item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

} // namespace

std::string output_signature(const Options &opts, const DestinationSpec &spec, size_t index) {
    const OutputOverrides own =
        index < opts.output_overrides.size() ? opts.output_overrides[index] : OutputOverrides{};
    OutputSettings s = output_settings(opts, {}, true);
    apply_overrides(own, s);
    // Every field a destination is made from; '\n' cannot be in any.
    return std::string(spec.kind->id) + "\n" + spec.target + "\n" + format_name(spec.format) +
           "\n" + joined(own.keys.value_or(opts.keys)) + "\n" + time_zone_name(s.time) + "\n" +
           s.syslog_ident + "\n" + s.syslog_facility + "\n" + s.syslog_level + "\n" + s.table +
           "\n" + s.host + "\n" + std::to_string(s.db_batch) + "\n" +
           std::to_string(s.db_flush_ms) + "\n" + std::to_string(s.db_queue) + "\n" +
           s.clickhouse_engine + "\n" + std::to_string(s.ipfix_domain) + "\n" +
           std::to_string(s.ipfix_template_s) + "\n" + std::to_string(s.ipfix_mtu);
}

std::string fixed_setting_changed(const Options &now, const Options &next) {
    // The source is bound with it, or the run was confined by it.
    const struct {
        const char *name;
        bool changed;
    } kFixed[] = {
        {"source", now.source != next.source},
        {"nflog", now.group != next.group},
        {"ct-events", now.ct_events != next.ct_events},
        {"ct-reliable", now.ct_reliable != next.ct_reliable},
        {"rcvbuf", now.rcvbuf != next.rcvbuf},
        {"nlbufsiz", now.nlbufsiz != next.nlbufsiz},
        {"qthresh", now.qthresh != next.qthresh},
        {"flush-ms", now.flush_ms != next.flush_ms},
        {"user", now.user != next.user},
        {"module", now.modules != next.modules},
        {"count", now.count != next.count},
        {"metrics-prefixes", now.metrics_prefixes != next.metrics_prefixes},
    };
    for (const auto &f : kFixed)
        if (f.changed) return std::string("--") + f.name + " needs a restart";
    return {};
}

std::string outside_confinement(const SandboxPolicy &allowed, const SandboxPolicy &wanted) {
    for (const std::string &folder : wanted.write_folders)
        if (!contains(allowed.write_folders, folder)) return "writing in " + folder;
    for (const std::string &file : wanted.write_files)
        if (!contains(allowed.write_files, file)) return "writing " + file;
    for (const std::string &file : wanted.read_files)
        if (!allowed.reads_anywhere && !contains(allowed.read_files, file))
            return "reading " + file;
    if ((wanted.sockets & ~allowed.sockets) != 0) return "a socket of another family";
    if (wanted.name_lookup && !allowed.name_lookup) return "looking host names up";
    if (wanted.reads_anywhere && !allowed.reads_anywhere) return "reading files anywhere";
    if (wanted.rename && !allowed.rename) return "replacing a metrics file";
    return {};
}

Reloader::Reloader(Read read, const Options &start, const Registry &registry,
                   const Destinations &destinations, const std::vector<DestinationSpec> &specs,
                   SayLine say, Fits fits, Labels labels)
    : read_(std::move(read)), fits_(std::move(fits)), labels_(std::move(labels)), now_(start),
      registry_(registry), allowed_(sandbox_policy(specs, start.metrics)), say_(say),
      now_specs_(specs) {
    for (size_t i = 0; i < specs.size() && i < destinations.size(); ++i)
        signatures_.push_back(output_signature(start, specs[i], i));
}

void Reloader::count_into(Counts &counts) const {
    add_retired(counts, retired_);
    counts.reloads = true;
    counts.reloads_ok = stats_.ok;
    counts.reloads_failed = stats_.failed;
    counts.last_reload_time = stats_.last_ok_time;
}

bool Reloader::refuse(const std::string &why) {
    ++stats_.failed;
    say_("reload refused: " + why + "; the old settings keep running");
    return false;
}

bool Reloader::reload(Destinations &destinations, Reports &reports) {
    // Built in place: its destinations point at its columns and lines.
    Generation &next = generations_.emplace_back();
    const bool applied = apply(next, destinations, reports);
    if (!applied) generations_.pop_back();
    return applied;
}

bool Reloader::apply(Generation &next, Destinations &destinations, Reports &reports) {
    std::string error;
    if (!read_(next.opts, error)) return refuse(error);
    if (const std::string fixed = fixed_setting_changed(now_, next.opts); !fixed.empty())
        return refuse(fixed);
    if (!build_columns(registry_, next.opts, next.columns, error) ||
        !parse_destinations(next.opts, next.specs, error) ||
        !own_outputs(registry_, next.opts, next.columns, next.own, error) ||
        (fits_ && !fits_(next.specs, error)))
        return refuse(error);
    const std::string outside =
        outside_confinement(allowed_, sandbox_policy(next.specs, next.opts.metrics));
    if (!outside.empty())
        return refuse(outside + " is outside what the confinement allowed at the start, which "
                                "needs a restart");

    // What stays runs on untouched; the rest is made now, not yet opened.
    next.shared = std::make_unique<SharedLines>(next.columns);
    const OutputSettings run_settings = output_settings(next.opts, next.columns, true);
    std::vector<std::string> signatures;
    Destinations made(next.specs.size());
    std::vector<bool> kept(destinations.size(), false);
    std::vector<int> from_old(next.specs.size(), -1);
    for (size_t i = 0; i < next.specs.size(); ++i) {
        signatures.push_back(output_signature(next.opts, next.specs[i], i));
        for (size_t j = 0; j < destinations.size(); ++j) {
            if (kept[j] || j >= signatures_.size() || signatures_[j] != signatures[i]) continue;
            kept[j] = true;
            from_old[i] = static_cast<int>(j);
            break;
        }
        if (from_old[i] >= 0) continue;
        made[i] =
            make_output(next.specs, i, next.opts, run_settings, *next.shared, next.own, error);
        if (made[i] == nullptr) return refuse(error);
    }
    // A new destination of a target that a leaving one writes opens once
    // that one is drained, so that no two writers share a file; the others
    // open first, and one that cannot refuses the reload.
    const auto leaving_target = [&](size_t i) {
        for (size_t j = 0; j < destinations.size(); ++j)
            if (!kept[j] && j < now_specs_.size() && now_specs_[j].kind == next.specs[i].kind &&
                now_specs_[j].target == next.specs[i].target)
                return true;
        return false;
    };
    for (size_t i = 0; i < made.size(); ++i) {
        if (made[i] == nullptr || leaving_target(i)) continue;
        if (made[i]->open()) {
            made[i]->start();
            continue;
        }
        error = made[i]->error();
        for (size_t k = 0; k < i; ++k)
            if (made[k] != nullptr && !leaving_target(k)) made[k]->close();
        return refuse(error);
    }
    // The swap, between two batches: the kernel queues meanwhile.
    Destinations running;
    for (size_t j = 0; j < destinations.size(); ++j) {
        if (kept[j]) continue;
        destinations[j]->ending();
        destinations[j]->close(); // drained: its counts stay for the summary
        retired_.push_back(std::move(destinations[j]));
    }
    for (size_t i = 0; i < made.size(); ++i) {
        if (from_old[i] >= 0) {
            running.push_back(std::move(destinations[from_old[i]]));
            continue;
        }
        if (leaving_target(i)) {
            if (made[i]->open())
                made[i]->start();
            else
                say_("reload: " + made[i]->error() + "; its packets are counted as dropped");
        }
        running.push_back(std::move(made[i]));
    }
    destinations = std::move(running);
    signatures_ = std::move(signatures);
    now_specs_ = next.specs;
    set_stop_timeout_ms(static_cast<int>(next.opts.stop_timeout) * 1000);
    reports.reconfigure(next.opts.stats_seconds, next.opts.metrics, labels_(next.opts),
                        monotonic_ns());
    now_ = next.opts;
    ++stats_.ok;
    stats_.last_ok_time = static_cast<int64_t>(std::time(nullptr));
    say_("reloaded " + now_.config + ": " + std::to_string(destinations.size()) + " destinations");
    return true;
}

} // namespace voreld
