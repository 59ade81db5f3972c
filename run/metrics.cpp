#include "run/metrics.h"

#include "outputs/formats/escape.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

namespace voreld {

namespace {

// The labels voreld sets itself, which --metrics-label may not take.
const char *const kOwnLabels[] = {"group", "capture",     "source", "reason",
                                  "what",  "destination", "prefix", "version"};

} // namespace

std::string own_labels_text() {
    std::string text;
    for (const char *own : kOwnLabels)
        text += std::string(text.empty() ? "" : ", ") + own;
    return text;
}

bool is_label_name(const std::string &name) {
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
    if (name.compare(0, 2, "__") == 0) return false;
    for (const char c : name)
        if (!(c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
              (c >= 'A' && c <= 'Z')))
            return false;
    for (const char *own : kOwnLabels)
        if (name == own) return false;
    return true;
}

// Backslash, double quote and line feed are escaped; a byte that is not
// part of valid UTF-8 (a file name may hold any) becomes U+FFFD, since the
// format is UTF-8 throughout.
std::string label_value(const std::string &text) {
    std::string out;
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    const unsigned char *end = p + text.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c >= 0x80) {
            const unsigned n = utf8_sequence_length(p, end);
            if (n == 0) {
                out += "\xef\xbf\xbd";
                ++p;
            } else {
                out.append(reinterpret_cast<const char *>(p), n);
                p += n;
            }
            continue;
        }
        if (c == '\\' || c == '"') out += '\\';
        if (c == '\n')
            out += "\\n";
        else
            out += static_cast<char>(c);
        ++p;
    }
    return out;
}

std::string instance_labels(bool live, uint16_t group, const std::string &capture,
                            const std::vector<std::pair<std::string, std::string>> &more) {
    std::string labels;
    if (live) {
        labels = "group=\"" + std::to_string(group) + "\"";
    } else {
        const size_t slash = capture.find_last_of('/');
        labels = "capture=\"" +
                 label_value(slash == std::string::npos ? capture : capture.substr(slash + 1)) +
                 "\"";
    }
    for (const auto &[name, value] : more)
        labels += "," + name + "=\"" + label_value(value) + "\"";
    return labels;
}

namespace {

void family(std::string &out, const char *name, const char *type, const char *help) {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

// Every sample carries the instance's labels ahead of its own.
void sample(std::string &out, const char *name, const std::string &instance,
            const std::string &labels, uint64_t value) {
    out += name;
    out += "{" + instance;
    if (!labels.empty()) out += "," + labels;
    out += "} " + std::to_string(value) + "\n";
}

void labelled(std::string &out, const Counts &c, const std::string &instance,
              const char *family_key, const char *label) {
    for (size_t i = 0; i < kSourceCountsSize; ++i) {
        const SourceCount &s = kSourceCounts[i];
        if (std::strcmp(s.family, family_key) != 0) continue;
        sample(out, (std::string("voreld_packets_") + family_key + "_total").c_str(), instance,
               std::string(label) + "=\"" + s.label + "\"", c.source.*s.field);
    }
}

// The counts of a packet run.
template <typename Counter>
void packet_counters(std::string &out, const Counts &c, const std::string &instance,
                     const Counter &counter) {
    counter("voreld_packets_read_total", "Packets the source read: delivered, skipped or filtered.",
            c.source.read);
    counter("voreld_packets_written_total", "Packets written by the best-served destination.",
            c.written);
    if (c.filtering)
        counter("voreld_packets_filtered_total",
                "Packets read and rejected by the filter expression.", c.source.filtered);
    family(out, "voreld_packets_skipped_total", "counter",
           "Packets read but not decoded, by reason.");
    labelled(out, c, instance, "skipped", "reason");
    family(out, "voreld_packets_cut_total", "counter",
           "Packets written with something cut to fit the message, by what was cut.");
    labelled(out, c, instance, "cut", "what");
    if (c.live) {
        counter("voreld_packets_lost_total", "Packets missing from the kernel's sequence numbers.",
                c.live_stats.seq_lost);
        counter("voreld_receive_overruns_total",
                "Datagrams the kernel dropped because the socket receive buffer was full.",
                c.live_stats.overruns);
        counter("voreld_receive_dropped_after_last_total",
                "Of the overruns, datagrams dropped after the last one received: their packets "
                "are not in the lost count.",
                c.live_stats.dropped_after_last);
    }
}

// Packets per log prefix. Prefixes that read alike once escaped (two
// bytes that are not UTF-8 both become U+FFFD) are one series, since two
// samples with the same labels would make the collector refuse the file.
void per_prefix(std::string &out, const Counts &c, const std::string &instance) {
    if (!c.by_prefix) return;
    std::map<std::string, uint64_t> series;
    for (const auto &[prefix, packets] : c.prefixes)
        series[label_value(prefix)] += packets;
    if (c.prefix_other != 0) series[PrefixCounts::kOtherLabel] += c.prefix_other;
    family(out, "voreld_packets_total", "counter",
           "Packets handed to the destinations, by log prefix (its trailing spaces left out).");
    for (const auto &[label, packets] : series)
        sample(out, "voreld_packets_total", instance, "prefix=\"" + label + "\"", packets);
}

} // namespace

std::string metrics_text(const Counts &c, int64_t start_time_sec, int64_t tick_time_sec,
                         const char *version, const std::string &instance) {
    std::string out;
    // A family of one sample, with the instance's labels only.
    const auto counter = [&out, &instance](const char *name, const char *help, uint64_t value) {
        family(out, name, "counter", help);
        sample(out, name, instance, "", value);
    };
    if (c.flows) {
        // A --conntrack run counts events, not packets.
        counter("voreld_flows_written_total",
                "Connection events written by the best-served destination.", c.written);
        counter("voreld_conntrack_events_total", "Connection events received.", c.ct.events);
        counter("voreld_conntrack_malformed_total",
                "Event messages that could not be parsed, skipped.", c.ct.malformed);
        counter("voreld_conntrack_overruns_total",
                "Times the kernel reported the socket buffer full (ENOBUFS).", c.ct.overruns);
        counter("voreld_conntrack_lost_total",
                "Events the kernel could not deliver to the socket (its drop counter).", c.ct.lost);
    } else {
        packet_counters(out, c, instance, counter);
        per_prefix(out, c, instance);
    }
    struct DestinationFamily {
        const char *name;
        const char *help;
        uint64_t DestinationCounts::*field;
    };
    const DestinationFamily per_destination[] = {
        {"voreld_destination_packets_total", "Packets handed to a destination.",
         &DestinationCounts::packets},
        {"voreld_destination_dropped_total",
         "Packets handed to a destination that it could not write, and never will.",
         &DestinationCounts::dropped},
        {"voreld_destination_unknown_total",
         "Packets handed to a destination whose fate is not known: a database's batch sent "
         "and unanswered when the stop's time was up.",
         &DestinationCounts::unknown},
        {"voreld_destination_bytes_written_total", "Bytes a destination wrote.",
         &DestinationCounts::bytes},
    };
    for (const auto &f : per_destination) {
        family(out, f.name, "counter", f.help);
        for (const DestinationCounts &d : c.destinations)
            sample(out, f.name, instance, "destination=\"" + label_value(d.name) + "\"",
                   d.*f.field);
    }
    // Destinations that send messages (IPFIX): the records and messages sent,
    // shown only for those that sent any.
    const DestinationFamily per_message_destination[] = {
        {"voreld_destination_records_sent_total",
         "Records a destination sent in messages the socket took.", &DestinationCounts::records},
        {"voreld_destination_messages_sent_total", "Messages a destination sent.",
         &DestinationCounts::messages},
    };
    bool messages = false;
    for (const DestinationCounts &d : c.destinations)
        messages = messages || d.messages != 0;
    if (messages)
        for (const auto &f : per_message_destination) {
            family(out, f.name, "counter", f.help);
            for (const DestinationCounts &d : c.destinations)
                if (d.messages != 0)
                    sample(out, f.name, instance, "destination=\"" + label_value(d.name) + "\"",
                           d.*f.field);
        }
    family(out, "voreld_destination_failed", "gauge",
           "1 while a destination can write nothing more (until SIGHUP reopens it), else 0.");
    for (const DestinationCounts &d : c.destinations)
        sample(out, "voreld_destination_failed", instance,
               "destination=\"" + label_value(d.name) + "\"", d.failed ? 1 : 0);
    if (c.reloads) {
        family(out, "voreld_config_reloads_total", "counter",
               "Reloads of the configuration file, by result.");
        sample(out, "voreld_config_reloads_total", instance, "result=\"ok\"", c.reloads_ok);
        sample(out, "voreld_config_reloads_total", instance, "result=\"failed\"", c.reloads_failed);
        family(out, "voreld_config_last_reload_success_timestamp_seconds", "gauge",
               "When the configuration was last applied, in seconds since 1970; the start "
               "until a reload.");
        sample(
            out, "voreld_config_last_reload_success_timestamp_seconds", instance, "",
            static_cast<uint64_t>(c.last_reload_time != 0 ? c.last_reload_time : start_time_sec));
    }
    family(out, "voreld_start_time_seconds", "gauge",
           "When the run started, in seconds since 1970.");
    sample(out, "voreld_start_time_seconds", instance, "", static_cast<uint64_t>(start_time_sec));
    family(out, "voreld_last_tick_timestamp_seconds", "gauge",
           "When this file was last written, in seconds since 1970.");
    sample(out, "voreld_last_tick_timestamp_seconds", instance, "",
           static_cast<uint64_t>(tick_time_sec));
    family(out, "voreld_build_info", "gauge", "The version of voreld; always 1.");
    sample(out, "voreld_build_info", instance, "version=\"" + label_value(version) + "\"", 1);
    return out;
}

namespace {

// Creates the temporary beside the metrics file: exclusive, so that nothing
// planted there (a FIFO that would hold up the packets, a link to another
// file) is opened, and a regular file of ours. A leftover is removed first
// (unlink takes the name, never what a link points at) and the create is
// tried once more.
int create_temporary(const std::string &temporary, std::string &error) {
    constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = open(temporary.c_str(), flags, 0644);
    if (fd < 0 && errno == EEXIST && unlink(temporary.c_str()) == 0)
        fd = open(temporary.c_str(), flags, 0644);
    if (fd < 0) {
        error = "--metrics: cannot write " + temporary + ": " + std::strerror(errno);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        error = "--metrics: cannot write " + temporary + ": not a regular file of ours";
        close(fd);
        return -1;
    }
    // The collector runs as another user; the counters are no secret, so
    // a umask of the service (0027) does not hide them from it.
    fchmod(fd, 0644);
    return fd;
}

} // namespace

bool write_metrics_file(const std::string &path, const std::string &text, std::string &error) {
    // The collector reads *.prom only, so it never picks up the temporary.
    const std::string temporary = path + ".tmp";
    const int fd = create_temporary(temporary, error);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error =
                "--metrics: cannot write " + temporary + ": " + std::strerror(n < 0 ? errno : EIO);
            close(fd);
            unlink(temporary.c_str());
            return false;
        }
        done += static_cast<size_t>(n);
    }
    if (close(fd) != 0 || rename(temporary.c_str(), path.c_str()) != 0) {
        error = "--metrics: cannot replace " + path + ": " + std::strerror(errno);
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

} // namespace voreld
