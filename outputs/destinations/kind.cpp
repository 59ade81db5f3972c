#include "outputs/destinations/kind.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace voreld {

bool DestinationSpec::to_standard_output() const {
    return kind != nullptr && kind->takes_paths && target == "-";
}

namespace {

// The machine's name as the syslog daemon writes it in a header: without
// its domain.
std::string syslog_host() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
    std::string host(name);
    const size_t dot = host.find('.');
    if (dot != std::string::npos && dot != 0) host.erase(dot);
    return host;
}

} // namespace

LineOptions line_options(const DestinationSpec &spec, const OutputSettings &settings) {
    LineOptions line;
    line.time = settings.time;
    if (spec.format == Format::Kernlog) line.host = syslog_host();
    return line;
}

std::string folder_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

void add_written_path(DestinationNeeds &needs, const std::string &path) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
        needs.write_files.push_back(path);
    else
        needs.write_folders.push_back(folder_of(path));
}

void add_stream_host(DestinationNeeds &needs, const std::string &host, bool resolve_now) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo *found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) {
        needs.name_lookup = true;
        hints.ai_flags = 0;
        if (!resolve_now || getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) {
            needs.sockets |= DestinationNeeds::kInetStream;
            return;
        }
    }
    for (const addrinfo *a = found; a != nullptr; a = a->ai_next) {
        if (a->ai_family == AF_INET) needs.sockets |= DestinationNeeds::kInet4Stream;
        if (a->ai_family == AF_INET6) needs.sockets |= DestinationNeeds::kInet6Stream;
    }
    freeaddrinfo(found);
}

} // namespace voreld
