// The peer a destination's URL names: HOST, HOST:PORT, [IPV6] or
// [IPV6]:PORT, as ClickHouse's and IPFIX's URLs write it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace voreld {

struct HostPort {
    std::string host; // without the brackets
    uint16_t port = 0;
};

// The host is a name or an address (letters, digits, '.', '-', '_'), or an
// IPv6 address in brackets; a port given is a number from 1 to 65535, else
// default_port. False with what is wrong in error.
bool parse_host_port(std::string_view text, uint16_t default_port, HostPort &peer,
                     std::string &error);

} // namespace voreld
