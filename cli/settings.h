// Every setting of voreld, declared once: its names, its value, its
// default, its help, the function that takes it and the room that checks
// it. getopt's table, --help, voreld(8)'s OPTIONS, the configuration file
// and --check's output are all made from this one table.
#pragma once

#include "cli/options.h"

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace voreld {

// What a setting's value is, on the command line and in the file.
enum class ValueKind : uint8_t {
    Flag,     // no value; true or false in the file
    Number,   // a whole number
    Text,     // one string
    List,     // a comma-separated list; an array of strings in the file
    Repeated, // given once per value; an array of strings in the file
};

// The room whose function decides whether a value is good.
enum class Room : uint8_t {
    Command,
    Sources,
    Formats,
    Syslog,
    Databases,
    Collectors,
    Metrics,
    Confinement
};

// Settings of the same group are one choice: the command line's first
// replaces what the file chose for the whole group.
enum class Group : uint8_t { Own, Source };

struct Setting {
    const char *name;     // the long option, and the key in the file
    char short_name;      // 0: none
    const char *argument; // the value's name in --help; nullptr: none
    bool value_optional;  // --check[=connect]
    ValueKind kind;
    const char *fallback; // the default as text, or nullptr when none
    const char *help;     // for --help: lines without the default, '\n' between
    const char *manual;   // for voreld(8): the entry's roff body
    // Takes one value (nullptr for a flag, or an absent optional one);
    // false with error set, naming the option.
    bool (*apply)(const char *value, Options &opts, std::string &error);
    // Forgets what the file set, before the command line's first value.
    void (*reset)(Options &opts);
    // The value as TOML for --check; false when it is not set.
    bool (*show)(const Options &opts, std::string &out);
    Room room;
    Group group;
    bool in_file; // false: the command line's only (--config, --help, ...)
};

std::span<const Setting> settings();
const Setting *find_setting(const std::string &name);

// text as a TOML basic string, quotes included.
std::string toml_quoted(const std::string &text);
// A list of texts as a TOML array of strings.
std::string toml_list(const std::vector<std::string> &items);

// The text of --help.
std::string help_text();
// The OPTIONS section of voreld(8), in roff.
std::string manual_options();

} // namespace voreld
