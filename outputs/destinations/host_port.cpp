#include "outputs/destinations/host_port.h"

namespace voreld {

namespace {

bool name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
}

bool ipv6_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
           c == '.';
}

} // namespace

bool parse_host_port(std::string_view text, uint16_t default_port, HostPort &peer,
                     std::string &error) {
    const auto bad = [&error](const char *what) {
        error = what;
        return false;
    };
    std::string_view host, port;
    bool has_port = false; // a colon behind the host, even with nothing behind it
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string_view::npos)
            return bad("an IPv6 address in brackets lacks its ']'");
        host = text.substr(1, close - 1);
        for (const char c : host)
            if (!ipv6_char(c)) return bad("not an IPv6 address in the brackets");
        const std::string_view after = text.substr(close + 1);
        if (!after.empty() && after[0] != ':')
            return bad("expected :PORT after the address in brackets");
        has_port = !after.empty();
        if (has_port) port = after.substr(1);
    } else {
        const size_t colon = text.find(':');
        if (colon != std::string_view::npos && text.find(':', colon + 1) != std::string_view::npos)
            return bad("an IPv6 address takes brackets: [ADDRESS]:PORT");
        host = text.substr(0, colon);
        has_port = colon != std::string_view::npos;
        if (has_port) port = text.substr(colon + 1);
        for (const char c : host)
            if (!name_char(c)) return bad("the host is not a name or an address");
    }
    if (host.empty()) return bad("no host");
    uint32_t v = default_port;
    if (has_port) {
        bool digits = !port.empty() && port.size() <= 5;
        v = 0;
        for (const char c : port) {
            digits = digits && c >= '0' && c <= '9';
            v = v * 10 + static_cast<uint32_t>(c - '0');
        }
        if (!digits || v == 0 || v > 65535) return bad("the port is a number from 1 to 65535");
    }
    peer.host = std::string(host);
    peer.port = static_cast<uint16_t>(v);
    return true;
}

} // namespace voreld
