// The local syslog daemon, at /dev/log or a socket given.
#include "outputs/destinations/kind.h"
#include "outputs/destinations/syslog/syslog_destination.h"

#include <sys/stat.h>

namespace voreld {
namespace {

constexpr KindPrefix kPrefixes[] = {
    {"syslog", KindPrefix::Word, "", "syslog", "/dev/log"},
    {"syslog:", KindPrefix::Path, "a socket path", "syslog:SOCKET"},
};

// The syslog daemon writes its own header.
bool check(DestinationSpec &spec, std::string &error) {
    if (spec.format != Format::Kernlog) return true;
    error = "--output kernlog:" + spec.name + ": kernlog: is for files; syslog takes kernel:syslog";
    return false;
}

std::unique_ptr<Destination> make(const DestinationSpec &spec, const OutputSettings &settings,
                                  std::string &) {
    SyslogConfig config;
    config.socket = spec.target;
    config.ident = settings.syslog_ident;
    config.facility = syslog_facility(settings.syslog_facility);
    config.level = syslog_level(settings.syslog_level);
    return std::make_unique<SyslogDestination>(spec.name, std::move(config), spec.format,
                                               *settings.columns, line_options(spec, settings));
}

// Reconnects when the daemon restarts.
void needs(const DestinationSpec &, DestinationNeeds &needs) {
    needs.sockets |= DestinationNeeds::kUnixDatagram;
}

// The daemon's socket is there.
bool probe(const DestinationSpec &spec, bool, std::string &error) {
    struct stat st;
    if (::stat(spec.target.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return true;
    error = "--output " + spec.name + ": no socket " + spec.target;
    return false;
}

} // namespace

extern const DestinationKind kSyslogKind = {
    "syslog",
    Takes::Lines,
    kPrefixes,
    /*takes_paths=*/false,
    /*may_share=*/true,
    /*writer_in_replay=*/false,
    check,
    make,
    needs,
    probe,
};

} // namespace voreld
