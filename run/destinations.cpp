#include "run/destinations.h"

#include "outputs/destinations/kinds.h"
#include "outputs/destinations/queued.h"
#include "sources/conntrack_events.h"

#include <string_view>

namespace voreld {
namespace {

bool starts_with(std::string_view text, std::string_view head) {
    return text.substr(0, head.size()) == head;
}

// Where the ':' ends a leading word (a letter, then letters, digits, '+',
// '-' or '_', as a URI scheme), or 0 when the text does not start so.
size_t prefix_word(std::string_view text) {
    const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (text.empty() || !letter(text[0])) return 0;
    for (size_t i = 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ':') return i;
        if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '_') return 0;
    }
    return 0;
}

// The list of what -o takes, for the error about a word it does not know.
std::string known_prefixes() {
    std::string list = "FILE";
    for (const DestinationKind *kind : destination_kinds())
        for (const KindPrefix &p : kind->prefixes)
            if (!p.shown.empty()) list += ", " + std::string(p.shown);
    return list + "; a line destination may start with a format (" + kFormatNames +
           ") and ':', a file with kernlog:";
}

// The kind and prefix that a text names: a whole word, a prefix or a URI
// scheme; none for a path.
bool find_kind(std::string_view rest, const DestinationKind *&kind, const KindPrefix *&prefix) {
    for (const DestinationKind *k : destination_kinds()) {
        for (const KindPrefix &p : k->prefixes) {
            const bool match =
                p.how == KindPrefix::Word ? rest == p.head : starts_with(rest, p.head);
            if (!match) continue;
            kind = k;
            prefix = &p;
            return true;
        }
    }
    return false;
}

const DestinationKind *path_kind() {
    for (const DestinationKind *k : destination_kinds())
        if (k->takes_paths) return k;
    return nullptr;
}

// What the destination is given in its own terms, as the confinement's.
void add_needs(const DestinationNeeds &needs, SandboxPolicy &policy) {
    constexpr struct {
        unsigned need;
        unsigned socket;
    } kSockets[] = {
        {DestinationNeeds::kUnixDatagram, kUnixDatagram},
        {DestinationNeeds::kUnixStream, kUnixStream},
        {DestinationNeeds::kInet4Stream, kInet4Stream},
        {DestinationNeeds::kInet6Stream, kInet6Stream},
    };
    for (const auto &s : kSockets)
        if (needs.sockets & s.need) policy.sockets |= s.socket;
    policy.name_lookup |= needs.name_lookup;
    policy.reads_anywhere |= needs.reads_anywhere;
    for (const std::string &f : needs.write_folders)
        policy.write_folders.push_back(f);
    for (const std::string &f : needs.write_files)
        policy.write_files.push_back(f);
    for (const std::string &f : needs.read_files)
        policy.read_files.push_back(f);
}

} // namespace

bool parse_destination(const std::string &text, Format default_format, DestinationSpec &spec,
                       std::string &error) {
    std::string_view rest = text;
    spec = DestinationSpec{};
    spec.format = default_format;
    const size_t colon = rest.find(':');
    if (colon != std::string_view::npos && parse_format(rest.substr(0, colon), spec.format)) {
        rest.remove_prefix(colon + 1);
        spec.format_named = true;
    } else if (starts_with(rest, "kernlog:")) {
        rest.remove_prefix(8);
        spec.format = Format::Kernlog;
        spec.format_named = true;
    }
    if (rest.empty()) {
        error = "--output " + text + ": no destination after the format";
        return false;
    }

    const KindPrefix *prefix = nullptr;
    if (find_kind(rest, spec.kind, prefix)) {
        switch (prefix->how) {
        case KindPrefix::Word:
            spec.target = prefix->word_target;
            break;
        case KindPrefix::Uri:
            spec.target = rest;
            break;
        case KindPrefix::Path:
            spec.target = rest.substr(prefix->head.size());
            break;
        }
        spec.name = std::string(rest);
        if (spec.target.empty()) {
            error = "--output " + text + ": " + std::string(prefix->head) + " needs " +
                    std::string(prefix->needs);
            return false;
        }
    } else if (const size_t word = prefix_word(rest); word != 0) {
        // A mistyped prefix would otherwise become a file of that name.
        error = "--output " + text + ": '" + std::string(rest.substr(0, word + 1)) +
                "' is no known destination; known: " + known_prefixes() +
                " (a file whose name starts like this is given as ./" + std::string(rest) + ")";
        return false;
    } else {
        spec.kind = path_kind();
        spec.target = rest;
        spec.name = std::string(rest);
    }
    if (spec.kind->check != nullptr && !spec.kind->check(spec, error)) return false;
    if (spec.kind->takes == Takes::Rows && spec.format_named) {
        error = "--output " + spec.name + ": a database takes rows, not a line format";
        return false;
    }
    if (spec.kind->takes == Takes::Packets && spec.format_named) {
        error = "--output " + text + ": a " + std::string(spec.kind->id) +
                " file takes packets, not a line format";
        return false;
    }
    return true;
}

bool parse_destinations(const Options &opts, std::vector<DestinationSpec> &specs,
                        std::string &error) {
    specs.clear();
    const std::vector<std::string> given =
        opts.outputs.empty() ? std::vector<std::string>{"-"} : opts.outputs;
    for (size_t i = 0; i < given.size(); ++i) {
        const OutputOverrides own =
            i < opts.output_overrides.size() ? opts.output_overrides[i] : OutputOverrides{};
        DestinationSpec spec;
        if (!parse_destination(given[i], own.format.value_or(opts.format), spec, error))
            return false;
        if (spec.kind->takes == Takes::Flows && opts.source != Options::Source::Conntrack) {
            error = "--output " + spec.name +
                    ": a flow collector takes connection events: it needs --conntrack";
            return false;
        }
        if (spec.kind->takes != Takes::Lines && own.format) {
            error = "output " + spec.name + ": format is for line destinations";
            return false;
        }
        if (spec.kind->takes != Takes::Rows &&
            (own.table || own.batch || own.flush_ms || own.queue)) {
            error = "output " + spec.name + ": table, batch, flush_ms and queue are for databases";
            return false;
        }
        for (const DestinationSpec &other : specs) {
            // Two writers of one file would tear each other's lines.
            if (other.kind == spec.kind && other.target == spec.target && !spec.kind->may_share) {
                error = "--output " + spec.name + " is given twice";
                return false;
            }
        }
        specs.push_back(std::move(spec));
    }
    return true;
}

OutputSettings output_settings(const Options &opts, const std::vector<KeyColumn> &columns,
                               bool live) {
    OutputSettings s;
    s.columns = &columns;
    s.time = opts.time;
    s.live = live;
    s.group = opts.group;
    s.syslog_ident = opts.syslog_ident;
    s.syslog_facility = opts.syslog_facility;
    s.syslog_level = opts.syslog_level;
    s.table = opts.table;
    s.host = opts.host;
    s.db_batch = opts.db_batch;
    s.db_flush_ms = opts.db_flush_ms;
    s.db_queue = opts.db_queue;
    s.clickhouse_engine = opts.clickhouse_engine;
    s.flows_new = (opts.ct_events & kCtNew) != 0;
    s.flows_destroy = (opts.ct_events & kCtDestroy) != 0;
    s.ipfix_domain = opts.ipfix_domain;
    s.ipfix_template_s = opts.ipfix_template_s;
    s.ipfix_mtu = opts.ipfix_mtu;
    return s;
}

void apply_overrides(const OutputOverrides &own, OutputSettings &settings) {
    if (own.time) settings.time = *own.time;
    if (own.table) settings.table = *own.table;
    if (own.batch) settings.db_batch = *own.batch;
    if (own.flush_ms) settings.db_flush_ms = *own.flush_ms;
    if (own.queue) settings.db_queue = *own.queue;
}

std::unique_ptr<Destination> make_destination(const DestinationSpec &spec,
                                              const OutputSettings &settings, SharedLines &shared,
                                              std::string &error) {
    std::unique_ptr<Destination> d = spec.kind->make(spec, settings, error);
    if (d == nullptr) return nullptr;
    // Live, the packet thread never waits for a destination; a replay
    // waits for room in the queue of one that writes from a thread.
    if (settings.live) return std::make_unique<QueuedDestination>(std::move(d), shared);
    if (spec.kind->writer_in_replay)
        return std::make_unique<QueuedDestination>(std::move(d), shared,
                                                   RecordQueue::WhenFull::Wait);
    return d;
}

SandboxPolicy sandbox_policy(const std::vector<DestinationSpec> &specs,
                             const std::string &metrics_path) {
    SandboxPolicy policy;
    for (const DestinationSpec &spec : specs) {
        DestinationNeeds needs;
        spec.kind->needs(spec, needs);
        add_needs(needs, policy);
        // Live, every destination writes from a thread of its own.
        policy.threads = true;
    }
    // The metrics file is replaced whole, by renaming a new one over it.
    if (!metrics_path.empty()) {
        policy.rename = true;
        policy.write_folders.push_back(folder_of(metrics_path));
    }
    return policy;
}

} // namespace voreld
