// How IPFIX messages reach a collector: one datagram each over UDP, back
// to back on one connection over TCP (RFC 7011 section 10).
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace voreld::ipfix {

struct Target {
    std::string host; // a name, an IPv4 address or an IPv6 one (without brackets)
    uint16_t port = 4739;
    bool tcp = false;
};

// ipfix://HOST[:PORT] and ipfix+tcp://HOST[:PORT], an IPv6 host in
// brackets. False with error set for anything else.
bool parse_target(const std::string &url, Target &target, std::string &error);

class Transport {
  public:
    enum class Sent {
        Ok,
        Refused, // UDP: the socket refused this one (an ICMP error, a full buffer)
        Lost,    // TCP: the connection is gone, this message with it
    };

    explicit Transport(Target target) : target_(std::move(target)) {}
    ~Transport();
    Transport(const Transport &) = delete;
    Transport &operator=(const Transport &) = delete;

    // Looks the host up and makes the socket (connects it). False with why
    // set: a name that does not resolve, no socket; for TCP also a
    // collector that does not answer, which connect() may then retry.
    // within_ms: how long a TCP collector may take to answer; -1: as long
    // as the stop allows.
    bool open(std::string &why, int within_ms = -1);
    // TCP: a new connection, the name looked up again. Waits no longer than
    // stop_wait_ms() allows, nor than within_ms when that is not -1.
    bool connect(std::string &why, int within_ms = -1);
    bool connected() const { return fd_ >= 0; }
    bool resolved() const { return address_len_ != 0; }
    void close();

    // One whole message. Over TCP waits for a slow collector, up to the
    // stop's deadline once a stop began.
    Sent send(const uint8_t *data, size_t n, std::string &why);

    const Target &target() const { return target_; }

  private:
    bool resolve(std::string &why);
    bool wait_writable();

    Target target_;
    int fd_ = -1;
    sockaddr_storage address_{};
    socklen_t address_len_ = 0;
};

} // namespace voreld::ipfix
