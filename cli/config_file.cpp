#include "cli/config_file.h"

#include "cli/settings.h"
#include "outputs/destinations/database/names.h"
#include "run/destinations.h"

#include <toml++/toml.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace voreld {
namespace {

// The faults of one file, told in the order of its lines (a table's keys
// are visited in the order of their names).
struct Faults {
    struct Fault {
        toml::source_position at;
        std::string text;
    };
    const std::string &path;
    std::vector<Fault> found;

    void add(const toml::source_region &at, const std::string &key, const std::string &what) {
        found.push_back({at.begin, path + ":" + std::to_string(at.begin.line) + ":" +
                                       std::to_string(at.begin.column) + ": " + key + ": " + what});
    }
    std::string text() {
        std::stable_sort(found.begin(), found.end(),
                         [](const Fault &a, const Fault &b) { return a.at < b.at; });
        std::string all;
        for (const Fault &f : found)
            all += (all.empty() ? "" : "\n") + f.text;
        return all;
    }
};

// An option's message names it as "--name"; in the file it is a key.
std::string as_key_message(const std::string &name, const std::string &message) {
    const std::string option = "--" + name + ": ";
    return message.compare(0, option.size(), option) == 0 ? message.substr(option.size()) : message;
}

// A string, or an array of strings, as the texts an option takes.
bool texts_of(const toml::node &node, std::vector<std::string> &out) {
    if (const auto *text = node.as_string()) {
        out.push_back(text->get());
        return true;
    }
    const auto *array = node.as_array();
    if (array == nullptr) return false;
    for (const toml::node &item : *array) {
        const auto *text = item.as_string();
        if (text == nullptr) return false;
        out.push_back(text->get());
    }
    return true;
}

const char *expected_type(ValueKind kind) {
    switch (kind) {
    case ValueKind::Flag:
        return "expected true or false";
    case ValueKind::Number:
        return "expected a whole number";
    case ValueKind::Text:
        return "expected a string";
    case ValueKind::List:
    case ValueKind::Repeated:
        return "expected a string or an array of strings";
    }
    return "expected another type";
}

// One top-level key through its setting's own function.
void apply_key(const std::string &key, const toml::node &node, Options &opts, Faults &faults) {
    const Setting *s = find_setting(key);
    if (s == nullptr || !s->in_file) {
        faults.add(node.source(), key,
                   key == "output" ? "expected [[output]] tables"
                                   : "unknown key (the keys are the long options' names)");
        return;
    }
    std::vector<std::string> values;
    bool typed = true;
    switch (s->kind) {
    case ValueKind::Flag:
        if (const auto *flag = node.as_boolean()) {
            if (!flag->get()) return; // the default of every flag
        } else {
            typed = false;
        }
        values.emplace_back();
        break;
    case ValueKind::Number:
        if (const auto *number = node.as_integer())
            values.push_back(std::to_string(number->get()));
        else
            typed = false;
        break;
    case ValueKind::Text:
        if (const auto *text = node.as_string())
            values.push_back(text->get());
        else
            typed = false;
        break;
    case ValueKind::List: {
        std::vector<std::string> items;
        typed = texts_of(node, items);
        std::string joined;
        for (const std::string &item : items)
            joined += (joined.empty() ? "" : ",") + item;
        values.push_back(joined);
        break;
    }
    case ValueKind::Repeated:
        typed = texts_of(node, values);
        break;
    }
    if (!typed) {
        faults.add(node.source(), key, expected_type(s->kind));
        return;
    }
    for (const std::string &value : values) {
        std::string error;
        if (!s->apply(s->kind == ValueKind::Flag ? nullptr : value.c_str(), opts, error)) {
            faults.add(node.source(), key, as_key_message(key, error));
            return;
        }
    }
}

template <typename T>
bool output_number(const toml::node &node, const std::string &key, uint64_t min, uint64_t max,
                   std::optional<T> &out, Faults &faults) {
    const auto *number = node.as_integer();
    if (number == nullptr || number->get() < 0 || static_cast<uint64_t>(number->get()) < min ||
        static_cast<uint64_t>(number->get()) > max) {
        faults.add(node.source(), key,
                   "expected a whole number from " + std::to_string(min) + " to " +
                       std::to_string(max));
        return false;
    }
    out = static_cast<T>(number->get());
    return true;
}

// One [[output]] table: "to", and what it sets for itself.
void apply_output(const toml::table &table, Options &opts, Faults &faults) {
    const toml::node *to = table.get("to");
    if (to == nullptr || to->as_string() == nullptr || to->as_string()->get().empty()) {
        faults.add(to != nullptr ? to->source() : table.source(), "output",
                   "expected to = \"...\" (what -o takes)");
        return;
    }
    OutputOverrides own;
    for (const auto &[name, node] : table) {
        const std::string key(name.str());
        const std::string where = "output." + key;
        if (key == "to") continue;
        if (key == "format") {
            Format format;
            if (node.as_string() == nullptr || !parse_format(node.as_string()->get(), format))
                faults.add(node.source(), where, std::string("expected ") + kFormatNames);
            else
                own.format = format;
        } else if (key == "keys") {
            std::vector<std::string> keys;
            if (!texts_of(node, keys) || keys.empty())
                faults.add(node.source(), where, "expected an array of key names");
            else
                own.keys = keys;
        } else if (key == "time") {
            TimeZone zone;
            if (node.as_string() == nullptr || !parse_time_zone(node.as_string()->get(), zone))
                faults.add(node.source(), where, "expected utc, local or none");
            else
                own.time = zone;
        } else if (key == "table") {
            std::string error;
            if (node.as_string() == nullptr)
                faults.add(node.source(), where, "expected a string");
            else if (!check_table_name(where, node.as_string()->get(), error))
                faults.add(node.source(), where, as_key_message(where, "--" + error));
            else
                own.table = node.as_string()->get();
        } else if (key == "batch") {
            output_number(node, where, 1, kDbBatchMax, own.batch, faults);
        } else if (key == "flush_ms") {
            output_number(node, where, 1, kDbFlushMsMax, own.flush_ms, faults);
        } else if (key == "queue") {
            output_number(node, where, kDbQueueMin, kDbQueueMax, own.queue, faults);
        } else {
            faults.add(node.source(), where,
                       "unknown key (an output takes to, format, keys, time, table, batch, "
                       "flush_ms and queue)");
        }
    }
    opts.outputs.push_back(to->as_string()->get());
    opts.output_overrides.push_back(std::move(own));
}

// The whole file, read as a stream: a pipe (--config /dev/stdin, a
// process substitution) is as good as a file.
bool read_file(const std::string &path, std::string &text, std::string &error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    char buffer[16384];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = path + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

// A password in a database's URI is shown as the summary shows it, masked:
// printed settings end up in terminals, tickets and logs.
std::string shown_output(const std::string &to, Format format) {
    DestinationSpec spec;
    std::string unused;
    if (!parse_destination(to, format, spec, unused)) return to;
    if (to.find(spec.name) != std::string::npos) return to; // nothing masked
    std::string shown = to;
    const size_t at = shown.find(spec.target);
    if (at != std::string::npos) shown.replace(at, spec.target.size(), spec.name);
    return shown;
}

void show_output(const std::string &to, Format format, const OutputOverrides &own,
                 std::string &text) {
    text += "\n[[output]]\n";
    text += "to = " + toml_quoted(shown_output(to, format)) + "\n";
    if (own.format) text += std::string("format = \"") + format_name(*own.format) + "\"\n";
    if (own.keys) text += "keys = " + toml_list(*own.keys) + "\n";
    if (own.time) text += std::string("time = \"") + time_zone_name(*own.time) + "\"\n";
    if (own.table) text += "table = " + toml_quoted(*own.table) + "\n";
    if (own.batch) text += "batch = " + std::to_string(*own.batch) + "\n";
    if (own.flush_ms) text += "flush_ms = " + std::to_string(*own.flush_ms) + "\n";
    if (own.queue) text += "queue = " + std::to_string(*own.queue) + "\n";
}

} // namespace

bool load_config_file(const std::string &path, Options &opts, std::string &error) {
    Faults faults{path, {}};
    std::string text;
    if (!read_file(path, text, error)) return false;
    toml::table root;
    try {
        root = toml::parse(text, path);
    } catch (const toml::parse_error &e) {
        const toml::source_region &at = e.source();
        error = path + ":" + std::to_string(at.begin.line) + ":" +
                std::to_string(at.begin.column) + ": " + std::string(e.description());
        return false;
    }
    opts.config = path;
    for (const auto &[name, node] : root) {
        const std::string key(name.str());
        if (key != "output") {
            apply_key(key, node, opts, faults);
            continue;
        }
        const toml::array *outputs = node.as_array();
        if (outputs == nullptr || !outputs->is_array_of_tables()) {
            faults.add(node.source(), key, "expected [[output]] tables");
            continue;
        }
        for (const toml::node &table : *outputs)
            apply_output(*table.as_table(), opts, faults);
    }
    error = faults.text();
    return error.empty();
}

std::string config_text(const Options &opts) {
    std::string text;
    for (const Setting &s : settings()) {
        std::string value;
        if (s.in_file && s.show(opts, value)) text += std::string(s.name) + " = " + value + "\n";
    }
    for (size_t i = 0; i < opts.outputs.size(); ++i)
        show_output(opts.outputs[i], opts.format,
                    i < opts.output_overrides.size() ? opts.output_overrides[i] : OutputOverrides{},
                    text);
    return text;
}

} // namespace voreld
