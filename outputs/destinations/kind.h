// A kind of destination, declared once in its own folder: the texts of -o
// that name it, how such a text is checked, how the destination is made,
// and what the confined run must let it do. kinds.cpp holds the one list;
// the command finds a kind by looping over it.
#pragma once

#include "outputs/destinations/destination.h"
#include "outputs/formats/line_format.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace voreld {

struct DestinationKind;

// What one -o names.
struct DestinationSpec {
    const DestinationKind *kind = nullptr;
    Format format = Format::Text; // for line destinations
    bool format_named = false;    // given before the destination (json:...)
    std::string target;           // the path, socket or URI
    std::string name;             // how messages and the summary name it (no secrets)

    bool to_standard_output() const;
};

// The settings a destination is made with: the run's, and one output's.
struct OutputSettings {
    const std::vector<KeyColumn> *columns = nullptr;
    TimeZone time = TimeZone::Utc;
    // A live run (packets from the kernel, or connection events): a
    // database is connected to on its writer thread, and retried there.
    bool live = false;
    uint16_t group = 0; // the NFLOG group, for a pcap file's records

    std::string syslog_ident; // empty: kernel for kernel lines, voreld for others
    std::string syslog_facility = "daemon";
    std::string syslog_level = "warning";

    std::string table = "packets";
    std::string host;      // empty: the machine's name
    uint32_t db_batch = 0; // 0: the database's own default
    uint32_t db_flush_ms = 500;
    uint64_t db_queue = 64u << 20;
    std::string clickhouse_engine; // empty: MergeTree by day, ordered by host and time

    // Connection events as flow records: which events make one, and IPFIX's
    // observation domain, template refresh and largest UDP message.
    bool flows_new = true;
    bool flows_destroy = true;
    uint32_t ipfix_domain = 0;
    uint32_t ipfix_template_s = 60;
    uint32_t ipfix_mtu = 1400;
};

// What a destination needs of the confinement once it is open; the
// command turns it into its policy.
struct DestinationNeeds {
    enum Socket : unsigned {
        kUnixDatagram = 1u << 0, // a local syslog socket
        kUnixStream = 1u << 1,   // a database on a local socket
        kInet4Stream = 1u << 2,  // TCP over IPv4
        kInet6Stream = 1u << 3,  // TCP over IPv6
        kInetStream = kInet4Stream | kInet6Stream,
    };
    unsigned sockets = 0;
    bool name_lookup = false;               // a host name looked up again on a reconnect
    bool reads_anywhere = false;            // a client library reads files its environment names
    std::vector<std::string> write_folders; // files made, rotated, journals beside
    std::vector<std::string> write_files;   // written where they are (a device, a FIFO)
    std::vector<std::string> read_files;
};

// What a destination takes of a packet, which decides the formats it may
// be given and the runs it fits.
// Flows: connection events only, as records of its own (IPFIX).
enum class Takes { Lines, Packets, Rows, Flows };

// A text that names the kind: a prefix (what follows it is the target),
// or a URI scheme (the whole text is the target), or a whole word.
struct KindPrefix {
    std::string_view head;
    enum How { Path, Uri, Word } how;
    std::string_view needs;            // what must follow, for the error
    std::string_view shown;            // how the list of what -o takes shows it
    std::string_view word_target = {}; // Word: the target it names
};

struct DestinationKind {
    std::string_view id; // "file", "syslog", ...
    Takes takes;
    std::span<const KindPrefix> prefixes;
    // A text that names no kind is a path of this one (files).
    bool takes_paths;
    // Several destinations may write to one target (a syslog socket); for
    // any other, two writers of one place would tear each other's records.
    bool may_share;
    // A replay also writes from a thread of its own (waiting for room):
    // the server's answers then overlap the reading of packets.
    bool writer_in_replay;
    // Checks the target and sets the name (a URI's without its password);
    // null when there is nothing to check.
    bool (*check)(DestinationSpec &spec, std::string &error);
    std::unique_ptr<Destination> (*make)(const DestinationSpec &spec,
                                         const OutputSettings &settings, std::string &error);
    void (*needs)(const DestinationSpec &spec, DestinationNeeds &needs);
    // For --check, beyond the places its needs name: what can be known of
    // the target without writing to it (a URI's syntax, a socket that is
    // there), and with connect whether the server takes a connection.
    // False with error set; null when there is nothing more to know.
    bool (*probe)(const DestinationSpec &spec, bool connect, std::string &error) = nullptr;
};

// The line options of a line destination: the time zone, and for the
// kernel's log file format the machine's name as syslog writes it.
LineOptions line_options(const DestinationSpec &spec, const OutputSettings &settings);

// The folder a file is made in: the path up to its last slash.
std::string folder_of(const std::string &path);
// Where a file is reopened: a device or FIFO where it is, a regular file
// (or one yet to be made) in its folder.
void add_written_path(DestinationNeeds &needs, const std::string &path);
// The TCP families of a server's host. A name is looked up again on every
// reconnect; with resolve_now it is looked up here too, and until it
// resolves (or without resolve_now) either family may be needed.
void add_stream_host(DestinationNeeds &needs, const std::string &host, bool resolve_now);

} // namespace voreld
