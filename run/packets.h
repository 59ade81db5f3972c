// One packet run: the pipeline that takes each packet through the
// interpreters to the destinations, and the two loops that feed it, a
// replay of a capture and a live group.
#pragma once

#include "run/options.h"
#include "run/cycle.h"
#include "run/destinations.h"
#include "run/prefix_counts.h"
#include "run/reload.h"
#include "run/reports.h"
#include "run/run_outputs.h"
#include "runtime/registry.h"
#include "sources/capture_reader.h"
#include "sources/nflog_live.h"

#include <cstdint>
#include <string>
#include <vector>

namespace voreld {

// One packet through every interpreter and out to every destination.
class Pipeline final : public PacketHandler {
  public:
    Pipeline(Registry &registry, Destinations &destinations, SourceStats &stats, uint64_t limit,
             PrefixCounts *prefixes)
        : registry_(registry), destinations_(destinations), stats_(stats), prefixes_(prefixes),
          limit_(limit) {}

    // Live runs also count what the kernel could not deliver.
    void count_losses_of(const LiveStats *live) { live_ = live; }

    // Whether every destination failed is asked once a packet, after the
    // writes that can fail them; what the source skipped or lost since the
    // last packet counts toward the limit, so that is asked first.
    bool packet(vorel_packet_msg &msg, uint32_t family) override {
        if (limit_reached()) return false;
        // IPv6 with BASE alone: nothing would decode it, not even its time.
        if (!registry_.takes(family)) {
            ++stats_.no_interpreter;
            return !limit_reached();
        }
        if (prefixes_ != nullptr) prefixes_->count(msg.prefix);
        if (time_up_) {
            for (const std::unique_ptr<Destination> &d : destinations_)
                d->count_late();
            ++handled_;
            return !limit_reached();
        }
        // A rotation asked for takes effect before the next line.
        reopen_if_asked(destinations_);
        run_cycle(registry_, msg, family, [this](const PacketView &view) {
            for (const std::unique_ptr<Destination> &d : destinations_)
                d->packet(view);
        });
        ++handled_;
        return !done();
    }

    void time_up() override { time_up_ = true; }

    uint64_t handled() const { return handled_; }
    // Packets seen so far: handed on, skipped by the source, or lost.
    uint64_t seen() const {
        return handled_ + stats_.skipped() + (live_ != nullptr ? live_->seq_lost : 0);
    }
    bool limit_reached() const { return limit_ != 0 && seen() >= limit_; }
    bool done() const { return (all_failed() && !draining_) || limit_reached(); }
    // Live, every packet goes to the destinations even when they have all
    // failed, so that they count it.
    void drain_mode() { draining_ = true; }
    // Nothing can be written any more: the run ends.
    bool all_failed() const { return voreld::all_failed(destinations_); }

  private:
    Registry &registry_;
    Destinations &destinations_;
    SourceStats &stats_;
    PrefixCounts *prefixes_; // null: not counted
    const LiveStats *live_ = nullptr;
    uint64_t limit_;
    uint64_t handled_ = 0;
    bool draining_ = false;
    bool time_up_ = false; // the stop's time is up: packets are only counted
};

// Whether packet lines go to the terminal that standard error is on: a
// progress line would then be torn up by them.
bool lines_to_terminal(const std::vector<DestinationSpec> &specs);

// A capture to its end (or the limit, or a stop); the exit status.
int replay(CaptureReader &reader, bool show_progress, Reports &reports, Pipeline &pipeline,
           SourceStats &stats, std::string &error);

// Binds the group with opts' tuning; a warning (a capped buffer) is said.
bool bind_group(const Options &opts, NflogReceiver &receiver, SayLine say, std::string &error);

// The live loop until a stop, the limit or every destination failed, then
// the socket read to its end within the stop's time; between batches,
// flushes, reopens and (with reloader) reloads. The exit status.
int listen(NflogReceiver &receiver, Reports &reports, Pipeline &pipeline,
           Destinations &destinations, SourceStats &stats, Reloader *reloader, std::string &error);

} // namespace voreld
