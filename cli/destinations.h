// The --output destinations: what each text names, and the destination
// made for it.
#pragma once

#include "cli/options.h"
#include "cli/sandbox.h"
#include "outputs/destinations/destination.h"
#include "outputs/formats/line_format.h"
#include "outputs/formats/shared_line.h"

#include <memory>
#include <string>
#include <vector>

namespace voreld {

struct DestinationSpec {
    enum class Kind { Stdout, File, Syslog, Sqlite, Postgres, Pcap, ClickHouse, Ipfix };
    Kind kind;
    Format format;      // for line destinations
    std::string target; // the path, socket or URI
    std::string name;   // how messages and the summary name it (no secrets)
};

// [text:|json:|kernel:](FILE | - | syslog | syslog:SOCKET), kernlog:FILE,
// pcap:PATH, sqlite:PATH, postgresql://..., postgres://..., clickhouse://...
// clickhouses://..., ipfix://... or ipfix+tcp://... (the prefixes are one table in destinations.cpp). A
// word and ':' that is no prefix is refused; a file whose name starts so is
// given as ./NAME. False with error set for a text that names nothing usable.
bool parse_destination(const std::string &text, Format default_format, DestinationSpec &spec,
                       std::string &error);

// Every --output of opts (standard output when none), checked before any
// is opened: two that write to the same place are refused.
bool parse_destinations(const Options &opts, std::vector<DestinationSpec> &specs,
                        std::string &error);

// One destination, not yet opened. Queued line destinations of one format
// share the line that shared makes.
std::unique_ptr<Destination> make_destination(const DestinationSpec &spec, const Options &opts,
                                              const std::vector<KeyColumn> &columns,
                                              Delivery delivery, SharedLines &shared,
                                              std::string &error);

// What the confined run must let the destinations (and the metrics file,
// when metrics_path is not empty) do once they are open: the sockets they
// talk over, the folders they write in.
SandboxPolicy sandbox_policy(const std::vector<DestinationSpec> &specs,
                             const std::string &metrics_path);

} // namespace voreld
