// The --output destinations: what each text names (the kinds' list), the
// destination made for it, and what the confined run must allow them.
#pragma once

#include "run/options.h"
#include "confine/sandbox.h"
#include "outputs/destinations/destination.h"
#include "outputs/destinations/kind.h"
#include "outputs/formats/line_format.h"
#include "outputs/formats/shared_line.h"

#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace voreld {

// [text:|json:|kernel:](FILE | - | syslog | syslog:SOCKET), kernlog:FILE,
// or what a kind's prefix names (pcap:PATH, sqlite:PATH, postgresql://...,
// clickhouse://...: each kind's folder declares its own). A word and ':'
// that is no prefix is refused; a file whose name starts so is given as
// ./NAME. False with error set for a text that names nothing usable.
bool parse_destination(const std::string &text, Format default_format, DestinationSpec &spec,
                       std::string &error);

// Every --output of opts (standard output when none), checked before any
// is opened: two that write to the same place are refused, and so is what
// an output's table sets that its kind does not take.
bool parse_destinations(const Options &opts, std::vector<DestinationSpec> &specs,
                        std::string &error);

// What the options give every destination; live for a run from the kernel
// (packets or connection events).
OutputSettings output_settings(const Options &opts, const std::vector<KeyColumn> &columns,
                               bool live);

// What an output's [[output]] table sets for itself, over the run's.
void apply_overrides(const OutputOverrides &own, OutputSettings &settings);

// One destination, not yet opened: live, with a queue and a writer thread
// of its own (queued line destinations of one format share the line that
// shared makes); a replay's where its kind writes from a thread.
std::unique_ptr<Destination> make_destination(const DestinationSpec &spec,
                                              const OutputSettings &settings, SharedLines &shared,
                                              std::string &error);

// What the confined run must let the destinations (and the metrics file,
// when metrics_path is not empty) do once they are open: the sockets they
// talk over, the folders they write in.
SandboxPolicy sandbox_policy(const std::vector<DestinationSpec> &specs,
                             const std::string &metrics_path);

} // namespace voreld
