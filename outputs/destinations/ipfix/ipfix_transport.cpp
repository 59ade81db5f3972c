#include "outputs/destinations/ipfix/ipfix_transport.h"

#include "outputs/destinations/destination.h"
#include "outputs/destinations/host_port.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace voreld::ipfix {

namespace {

constexpr const char kUdpScheme[] = "ipfix://";
constexpr const char kTcpScheme[] = "ipfix+tcp://";
// The port IANA assigned to IPFIX, over either transport.
constexpr uint16_t kDefaultPort = 4739;

bool starts_with(const std::string &s, const char *head) {
    return s.compare(0, std::strlen(head), head) == 0;
}

} // namespace

bool parse_target(const std::string &url, Target &t, std::string &error) {
    t = Target{};
    std::string rest;
    if (starts_with(url, kTcpScheme)) {
        t.tcp = true;
        rest = url.substr(std::strlen(kTcpScheme));
    } else if (starts_with(url, kUdpScheme)) {
        rest = url.substr(std::strlen(kUdpScheme));
    } else {
        error = "expected ipfix://HOST[:PORT] or ipfix+tcp://HOST[:PORT]";
        return false;
    }
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    HostPort peer;
    if (!parse_host_port(rest, kDefaultPort, peer, error)) return false;
    t.host = std::move(peer.host);
    t.port = peer.port;
    return true;
}

Transport::~Transport() {
    close();
}

void Transport::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// The first address the host has, for the transport's socket type.
bool Transport::resolve(std::string &why) {
    addrinfo hints{};
    hints.ai_socktype = target_.tcp ? SOCK_STREAM : SOCK_DGRAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo *found = nullptr;
    const std::string port = std::to_string(target_.port);
    int r = getaddrinfo(target_.host.c_str(), port.c_str(), &hints, &found);
    if (r == EAI_NONAME || r == EAI_ADDRFAMILY || r == EAI_FAMILY) {
        // A loopback-only namespace has no address AI_ADDRCONFIG counts.
        hints.ai_flags = 0;
        r = getaddrinfo(target_.host.c_str(), port.c_str(), &hints, &found);
    }
    if (r != 0 || found == nullptr) {
        why = "cannot resolve " + target_.host + ": " +
              (r == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(r));
        if (found != nullptr) freeaddrinfo(found);
        return false;
    }
    std::memcpy(&address_, found->ai_addr, found->ai_addrlen);
    address_len_ = found->ai_addrlen;
    freeaddrinfo(found);
    return true;
}

bool Transport::open(std::string &why, int within_ms) {
    if (!resolve(why)) return false;
    if (target_.tcp) return connect(why, within_ms);
    const int fd = ::socket(address_.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        why = std::string("cannot make a UDP socket: ") + std::strerror(errno);
        return false;
    }
    // Connected, so that the collector's ICMP errors come back as send
    // errors (ECONNREFUSED: no listener on the port).
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address_), address_len_) != 0) {
        why = std::string("cannot connect the UDP socket: ") + std::strerror(errno);
        ::close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

bool Transport::connect(std::string &why, int within_ms) {
    close();
    // A name may have moved since: looked up again (an address is kept).
    std::string ignored;
    if (address_len_ == 0 || !resolve(ignored)) {
        if (address_len_ == 0 && !resolve(why)) return false;
    }
    const int fd = ::socket(address_.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        why = std::string("cannot make a TCP socket: ") + std::strerror(errno);
        return false;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address_), address_len_) != 0 &&
        errno != EINPROGRESS) {
        why = std::string("cannot connect: ") + std::strerror(errno);
        ::close(fd);
        return false;
    }
    fd_ = fd;
    const uint64_t give_up = within_ms < 0 ? 0 : monotonic_ns() + uint64_t(within_ms) * 1000000u;
    for (;;) {
        pollfd pfd{fd_, POLLOUT, 0};
        const int r = ::poll(&pfd, 1, stop_wait_ms());
        if (r < 0 && errno == EINTR) continue;
        if (r > 0) break;
        const bool late = give_up != 0 && monotonic_ns() >= give_up;
        if (r == 0 && !stop_deadline_passed() && !late) continue;
        why = r != 0   ? std::string("cannot connect: ") + std::strerror(errno)
              : late ? "cannot connect: no answer within " + std::to_string(within_ms / 1000) + " s"
                     : "cannot connect: the stop's time ran out";
        close();
        return false;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) {
        why = std::string("cannot connect: ") + std::strerror(err);
        close();
        return false;
    }
    return true;
}

bool Transport::wait_writable() {
    pollfd pfd{fd_, POLLOUT, 0};
    for (;;) {
        const int r = ::poll(&pfd, 1, stop_wait_ms());
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
        if (r == 0 && stop_deadline_passed()) return false;
    }
}

Transport::Sent Transport::send(const uint8_t *data, size_t n, std::string &why) {
    if (fd_ < 0) {
        why = "not connected";
        return target_.tcp ? Sent::Lost : Sent::Refused;
    }
    // A collector sends nothing: something to read is its end of the
    // connection, seen before a message goes into a stream nobody reads.
    if (target_.tcp) {
        uint8_t byte;
        const ssize_t r = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            why = r == 0 ? "the collector closed the connection"
                         : std::string("the connection failed: ") + std::strerror(errno);
            close();
            return Sent::Lost;
        }
    }
    size_t done = 0;
    while (done < n) {
        const ssize_t r = ::send(fd_, data + done, n - done, MSG_NOSIGNAL);
        if (r >= 0) {
            done += static_cast<size_t>(r);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (wait_writable()) continue;
            why = "the collector takes no more, and the stop's time ran out";
        } else {
            why = std::string("cannot send: ") + std::strerror(errno);
        }
        if (!target_.tcp) return Sent::Refused;
        // Part of a message would leave the stream out of step.
        close();
        return Sent::Lost;
    }
    return Sent::Ok;
}

} // namespace voreld::ipfix
