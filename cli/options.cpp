#include "cli/options.h"

#include "cli/config_file.h"
#include "cli/settings.h"

#include <getopt.h>

#include <vector>

namespace voreld {

namespace {

// getopt's view of the settings table: each long option's value is 256
// plus its row, past every short option's character.
constexpr int kRowBase = 256;

struct GetoptTable {
    std::vector<option> longs;
    std::string shorts = ":"; // ':' for a missing value, our own messages
};

const GetoptTable &getopt_table() {
    static const GetoptTable table = [] {
        GetoptTable t;
        const std::span<const Setting> all = settings();
        for (size_t row = 0; row < all.size(); ++row) {
            const Setting &s = all[row];
            const int has = s.argument == nullptr ? no_argument
                            : s.value_optional    ? optional_argument
                                                  : required_argument;
            t.longs.push_back({s.name, has, nullptr, kRowBase + static_cast<int>(row)});
            if (s.short_name == 0) continue;
            t.shorts += s.short_name;
            if (has != no_argument) t.shorts += has == optional_argument ? "::" : ":";
        }
        t.longs.push_back({nullptr, 0, nullptr, 0});
        return t;
    }();
    return table;
}

// The row a getopt result names, or -1 for none (an error).
int row_of(int c) {
    if (c >= kRowBase) return c - kRowBase;
    const std::span<const Setting> all = settings();
    for (size_t row = 0; row < all.size(); ++row)
        if (all[row].short_name != 0 && all[row].short_name == c) return static_cast<int>(row);
    return -1;
}

// The file of --config, when the command line names one; its last.
const char *config_path(int argc, char *const argv[]) {
    const GetoptTable &t = getopt_table();
    const char *path = nullptr;
    opterr = 0;
    optind = 0;
    int c;
    while ((c = getopt_long(argc, argv, t.shorts.c_str(), t.longs.data(), nullptr)) != -1) {
        const int row = row_of(c);
        if (row >= 0 && std::string_view(settings()[row].name) == "config") path = optarg;
    }
    return path;
}

} // namespace

bool parse_options(int argc, char *const argv[], Options &opts, std::string &error) {
    const GetoptTable &t = getopt_table();
    const std::span<const Setting> all = settings();
    bool from_file = false;
    if (const char *path = config_path(argc, argv); path != nullptr && *path != '\0') {
        if (!load_config_file(path, opts, error)) return false;
        from_file = true;
    }
    // The command line's first value of a setting replaces the file's.
    std::vector<bool> replaced(all.size(), false);
    bool source_replaced = false;

    opterr = 0; // our own messages, one line each
    optind = 0; // full re-initialisation, so the parser can run again
    int c;
    while ((c = getopt_long(argc, argv, t.shorts.c_str(), t.longs.data(), nullptr)) != -1) {
        const int row = row_of(c);
        if (c == ':') {
            error = std::string("option ") + argv[optind - 1] + " needs a value";
            return false;
        }
        if (row < 0) {
            error = optopt != 0 ? std::string("unknown option -") + static_cast<char>(optopt)
                                : std::string("unknown option ") + argv[optind - 1];
            return false;
        }
        const Setting &s = all[row];
        if (from_file && s.reset != nullptr) {
            if (s.group == Group::Source) {
                if (!source_replaced) s.reset(opts);
                source_replaced = true;
            } else if (!replaced[row]) {
                s.reset(opts);
                replaced[row] = true;
            }
        }
        if (!s.apply(optarg, opts, error)) return false;
        if (opts.help || opts.version) return true;
    }
    // What follows the options is a filter expression, its words joined
    // with spaces as tcpdump joins them.
    for (int i = optind; i < argc; ++i) {
        if (!opts.filter.empty()) opts.filter += ' ';
        opts.filter += argv[i];
    }
    return check_combination(opts, error);
}

bool check_combination(Options &opts, std::string &error) {
    if (opts.list_keys) return true;
    if (opts.source == Options::Source::None) {
        error = "say where packets come from: --nflog GROUP or --read FILE (or --conntrack "
                "for connection events)";
        return false;
    }
    if (opts.source == Options::Source::Conntrack && !opts.filter.empty()) {
        error = "a filter expression ('" + opts.filter +
                "') applies to --read only: --conntrack takes --ct-events";
        return false;
    }
    if (opts.source != Options::Source::Conntrack && opts.ct_given) {
        error = "--ct-events and --ct-reliable apply to --conntrack only";
        return false;
    }
    if (opts.source == Options::Source::Conntrack && !opts.table_given) opts.table = "flows";
    if (opts.source == Options::Source::Nflog && !opts.filter.empty()) {
        error = "a filter expression ('" + opts.filter +
                "') applies to --read only: for --nflog, the netfilter rule is the filter "
                "(e.g. nft ... tcp dport 22 log group " +
                std::to_string(opts.group) + ")";
        return false;
    }
    if (opts.source == Options::Source::File && !opts.user.empty()) {
        error = "--user applies to --nflog only";
        return false;
    }
    return true;
}

} // namespace voreld
