// SIGHUP with a configuration file: the file read again and applied while
// the source stays bound. New destinations are made beside the old ones
// and swapped in between two batches; those the new settings no longer
// name are drained into their counts. What cannot change in place refuses
// the whole reload, and the old settings keep running.
#pragma once

#include "run/options.h"
#include "confine/sandbox.h"
#include "run/columns.h"
#include "run/counters.h"
#include "run/destinations.h"
#include "run/reports.h"
#include "run/run_outputs.h"
#include "runtime/registry.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace voreld {

struct ReloadStats {
    uint64_t ok = 0;
    uint64_t failed = 0;
    int64_t last_ok_time = 0; // seconds since 1970; 0: none yet
};

// An output's settings as one text: two outputs of equal signatures write
// the same records to the same place, so a reload keeps the one running.
std::string output_signature(const Options &opts, const DestinationSpec &spec, size_t index);

// What a reload must refuse, one setting: "--nflog needs a restart".
// Empty when next may be applied in place of now.
std::string fixed_setting_changed(const Options &now, const Options &next);

// What of allowed (the confinement set at the start) wanted lacks, named;
// empty when wanted fits in it.
std::string outside_confinement(const SandboxPolicy &allowed, const SandboxPolicy &wanted);

class Reloader {
  public:
    // Reads the settings anew (the file, then the command line over it).
    using Read = std::function<bool(Options &opts, std::string &error)>;
    // What a run asks of its destinations beyond their texts (a flow run
    // takes no packet destination); false with error set.
    using Fits = std::function<bool(const std::vector<DestinationSpec> &specs, std::string &error)>;
    // The labels of the run's series for opts.
    using Labels = std::function<std::string(const Options &opts)>;

    Reloader(Read read, const Options &start, const Registry &registry,
             const Destinations &destinations, const std::vector<DestinationSpec> &specs,
             SayLine say, Fits fits, Labels labels);

    // Reads the file again and applies it to destinations (the live run's)
    // and reports; says what happened. False when it was refused.
    bool reload(Destinations &destinations, Reports &reports);

    const ReloadStats &stats() const { return stats_; }
    // The reloads, and the destinations they took out, into counts.
    void count_into(Counts &counts) const;
    // The destinations that reloads took out, closed, with their counts.
    const Destinations &retired() const { return retired_; }
    const Options &settings() const { return now_; }

  private:
    // One reload's settings, and what its destinations point at.
    struct Generation {
        Options opts;
        std::vector<KeyColumn> columns;
        std::vector<DestinationSpec> specs;
        OwnOutputs own;
        std::unique_ptr<SharedLines> shared;
    };
    bool apply(Generation &next, Destinations &destinations, Reports &reports);
    bool refuse(const std::string &why);

    Read read_;
    Fits fits_;
    Labels labels_;
    Options now_;
    const Registry &registry_;
    SandboxPolicy allowed_;
    SayLine say_;
    std::vector<DestinationSpec> now_specs_; // of the running destinations, in order
    std::vector<std::string> signatures_;    // of the running destinations, in order
    std::deque<Generation> generations_;
    Destinations retired_;
    ReloadStats stats_;
};

} // namespace voreld
