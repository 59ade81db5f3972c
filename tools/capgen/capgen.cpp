// capgen: writes an Ethernet pcap of IPv4 traffic mixed the way a firewall's
// log rules see it, the same file for the same seed. The benchmarks replay
// it, and tcpdump and tshark must take it for real traffic, so every length
// and checksum is right; only the payload bytes are noise. With --ipv6 the
// same traffic goes over IPv6, to weigh the two families against each other.
//
//   capgen --packets 1000000 --seed 1 -o FILE [--snaplen 128] [--ipv6]

#include "tools/fixtures/packets.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace {

// ---- randomness --------------------------------------------------------------

// splitmix64: small, fast, and the same sequence on every platform.
class Rng {
  public:
    explicit Rng(uint64_t seed) : state_(seed) {}
    uint64_t next() {
        uint64_t z = (state_ += 0x9e3779b97f4a7c15u);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
        return z ^ (z >> 31);
    }
    // Uniform enough in [0, n) for n far below 2^32.
    uint32_t below(uint32_t n) { return static_cast<uint32_t>((next() >> 32) * n >> 32); }
    uint32_t range(uint32_t lo, uint32_t hi) { return lo + below(hi - lo + 1); } // [lo, hi]
    bool percent(uint32_t p) { return below(100) < p; }

  private:
    uint64_t state_;
};

// ---- wire helpers -------------------------------------------------------------

void put16(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t *p, uint32_t v) {
    put16(p, v >> 16);
    put16(p + 2, v & 0xffff);
}
void put32le(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

using fixtures::fold;
using fixtures::sum16;

constexpr uint8_t kTcp = 6, kUdp = 17, kIcmp = 1;
constexpr size_t kEthLen = 14, kIpLen = 20, kUdpLen = 8, kIcmpLen = 8;
constexpr size_t kMinFrame = 60; // Ethernet pads shorter frames
constexpr size_t kMtuPayload = 1500;
constexpr uint16_t kDf = 0x4000, kMf = 0x2000;

// One endpoint as the wire shows it.
struct Host {
    std::array<uint8_t, 6> mac;
    uint32_t addr;
    uint8_t ttl; // as it arrives at the firewall
};

// The IPv4 datagram being built behind a 14-byte Ethernet header. The whole
// datagram is built (checksums cover all of it); the snap length cuts it
// only when it is written.
class Frame {
  public:
    uint8_t *ip() { return bytes_.data() + kEthLen; }
    uint8_t *l4() { return ip() + kIpLen; }
    const uint8_t *data() const { return bytes_.data(); }
    size_t size() const { return size_; }
    void load(const std::vector<uint8_t> &bytes) {
        std::memcpy(bytes_.data(), bytes.data(), bytes.size());
        size_ = bytes.size();
    }

    // Ethernet and IPv4 headers for l4_len bytes of transport; the
    // transport checksum is the caller's, done after its bytes are in.
    void start(const Host &src, const Host &dst, uint8_t proto, size_t l4_len, uint16_t id,
               uint16_t frag, uint8_t ttl) {
        uint8_t *e = bytes_.data();
        std::memcpy(e, dst.mac.data(), 6);
        std::memcpy(e + 6, src.mac.data(), 6);
        put16(e + 12, 0x0800);
        uint8_t *h = ip();
        h[0] = 0x45;
        h[1] = 0;
        put16(h + 2, static_cast<uint32_t>(kIpLen + l4_len));
        put16(h + 4, id);
        put16(h + 6, frag);
        h[8] = ttl;
        h[9] = proto;
        put16(h + 10, 0);
        put32(h + 12, src.addr);
        put32(h + 16, dst.addr);
        put16(h + 10, fold(sum16(h, kIpLen)));
        size_ = kEthLen + kIpLen + l4_len;
        if (size_ < kMinFrame) {
            std::memset(bytes_.data() + size_, 0, kMinFrame - size_);
            size_ = kMinFrame;
        }
    }

    // TCP and UDP checksums cover a pseudo-header of addresses, protocol
    // and length before the segment.
    uint16_t l4_checksum(size_t l4_len) {
        const uint8_t *h = ip();
        uint32_t sum = sum16(h + 12, 8);
        sum += h[9];
        sum += static_cast<uint32_t>(l4_len);
        return fold(sum16(l4(), l4_len, sum));
    }

  private:
    std::array<uint8_t, kEthLen + 65535> bytes_{};
    size_t size_ = 0;
};

// ---- the same over IPv6 -----------------------------------------------------

constexpr size_t kIp6Len = 40, kFragLen = 8;
constexpr uint8_t kIcmp6 = 58;

// 2001:db8::/96 with the IPv4 address in the last four bytes.
void ipv6_address(uint8_t *out, const uint8_t *v4) {
    static constexpr uint8_t prefix[12] = {0x20, 0x01, 0x0d, 0xb8};
    std::memcpy(out, prefix, sizeof prefix);
    std::memcpy(out + 12, v4, 4);
}

// What an ICMP message is in ICMPv6 (RFC 4443): echo request and reply,
// port unreachable, packet too big for "fragmentation needed", time exceeded.
void icmp_to_icmp6(uint8_t *m) {
    switch (m[0]) {
    case 8:
        m[0] = 128;
        break;
    case 0:
        m[0] = 129;
        break;
    case 11:
        m[0] = 3;
        break;
    case 3:
        if (m[1] == 4) {
            m[0] = 2, m[1] = 0;
            put32(m + 4, m[6] << 8 | m[7]); // the MTU takes all four bytes
        } else {
            m[0] = 1, m[1] = 4;
        }
        break;
    }
}

// The datagram of an IPv4 frame as IPv6: traffic class from the TOS, hop
// limit from the TTL, a fragment header for a fragment, ICMP as ICMPv6, and
// the transport checksum over the IPv6 pseudo-header where the segment is
// whole.
void to_ipv6(const Frame &v4, std::vector<uint8_t> &out) {
    const uint8_t *e = v4.data();
    const uint8_t *ip = e + kEthLen;
    const size_t ihl = 4u * (ip[0] & 0x0fu);
    const size_t l4_len = static_cast<size_t>(ip[2] << 8 | ip[3]) - ihl;
    const uint16_t frag = static_cast<uint16_t>(ip[6] << 8 | ip[7]);
    const bool fragment = (frag & 0x3fff) != 0;
    const uint8_t proto = ip[9] == kIcmp ? kIcmp6 : ip[9];

    out.assign(std::max(kMinFrame, kEthLen + kIp6Len + (fragment ? kFragLen : 0) + l4_len), 0);
    uint8_t *o = out.data();
    std::memcpy(o, e, 12);
    put16(o + 12, 0x86dd);
    uint8_t *h = o + kEthLen;
    put32(h, 0x60000000u | uint32_t{ip[1]} << 20);
    put16(h + 4, static_cast<uint32_t>((fragment ? kFragLen : 0) + l4_len));
    h[6] = fragment ? 44 : proto;
    h[7] = ip[8];
    ipv6_address(h + 8, ip + 12);
    ipv6_address(h + 24, ip + 16);
    uint8_t *l4 = h + kIp6Len;
    if (fragment) {
        l4[0] = proto;
        put16(l4 + 2, static_cast<uint32_t>((frag & 0x1fff) << 3 | (frag & kMf ? 1 : 0)));
        put32(l4 + 4, static_cast<uint32_t>(ip[4] << 8 | ip[5]));
        l4 += kFragLen;
    }
    std::memcpy(l4, ip + ihl, l4_len);
    if (fragment) return; // a piece of a datagram: its checksum is the whole one's
    const size_t csum_at = proto == kTcp ? 16 : proto == kUdp ? 6 : 2;
    if (proto == kIcmp6) icmp_to_icmp6(l4);
    if (l4_len < csum_at + 2) return;
    put16(l4 + csum_at, 0);
    uint32_t sum = sum16(h + 8, 32);
    sum += proto + static_cast<uint32_t>(l4_len);
    put16(l4 + csum_at, fold(sum16(l4, l4_len, sum)));
}

void fill_noise(Rng &rng, uint8_t *p, size_t n) {
    while (n >= 8) {
        const uint64_t v = rng.next();
        std::memcpy(p, &v, 8);
        p += 8;
        n -= 8;
    }
    if (n != 0) {
        const uint64_t v = rng.next();
        std::memcpy(p, &v, n);
    }
}

// ---- pcap file ----------------------------------------------------------------

// Whole records gathered in memory and written in large pieces.
class PcapWriter {
  public:
    PcapWriter(int fd, uint32_t snaplen) : fd_(fd), snaplen_(snaplen) {
        buf_.reserve(kChunk + 65536);
        uint8_t h[24] = {};
        put32le(h, 0xa1b2c3d4); // microsecond time stamps
        h[4] = 2;               // version 2.4
        h[6] = 4;
        put32le(h + 16, snaplen);
        put32le(h + 20, 1); // LINKTYPE_ETHERNET
        buf_.insert(buf_.end(), h, h + sizeof h);
    }

    bool add(uint64_t usec, const Frame &f) {
        const uint32_t caplen = f.size() < snaplen_ ? static_cast<uint32_t>(f.size()) : snaplen_;
        uint8_t r[16];
        put32le(r, static_cast<uint32_t>(usec / 1000000));
        put32le(r + 4, static_cast<uint32_t>(usec % 1000000));
        put32le(r + 8, caplen);
        put32le(r + 12, static_cast<uint32_t>(f.size()));
        buf_.insert(buf_.end(), r, r + sizeof r);
        buf_.insert(buf_.end(), f.data(), f.data() + caplen);
        return buf_.size() < kChunk || flush();
    }

    bool flush() {
        const uint8_t *p = buf_.data();
        size_t n = buf_.size();
        while (n != 0) {
            const ssize_t w = write(fd_, p, n);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            p += w;
            n -= static_cast<size_t>(w);
        }
        buf_.clear();
        return true;
    }

  private:
    static constexpr size_t kChunk = 8u << 20;
    int fd_;
    uint32_t snaplen_;
    std::vector<uint8_t> buf_;
};

// ---- traffic ------------------------------------------------------------------

// Addresses from the documentation ranges (servers) and a private /16
// (clients behind the firewall).
Host make_client(Rng &rng) {
    Host h{};
    h.mac = {0x02,
             0x00,
             0x5e,
             0x10,
             static_cast<uint8_t>(rng.below(256)),
             static_cast<uint8_t>(rng.below(256))};
    h.addr = 0x0a010000u | rng.range(2, 0xfffe); // 10.1.0.0/16
    h.ttl = 64;
    return h;
}

Host make_server(Rng &rng) {
    static constexpr uint32_t nets[] = {0xc0000200u, 0xc6336400u, 0xcb007100u};
    Host h{};
    h.mac = {0x02, 0x00, 0x5e, 0x00, 0x00, 0x01}; // everything outside comes through the router
    h.addr = nets[rng.below(3)] | rng.range(1, 254);
    static constexpr uint8_t initial[] = {64, 128, 255};
    h.ttl = static_cast<uint8_t>(initial[rng.below(3)] - rng.range(4, 20));
    return h;
}

uint16_t server_port(Rng &rng) {
    const uint32_t r = rng.below(100);
    if (r < 55) return 443;
    if (r < 70) return 80;
    if (r < 78) return 22;
    if (r < 83) return 25;
    if (r < 88) return 3389;
    if (r < 93) return 8080;
    return static_cast<uint16_t>(rng.range(1, 65535)); // scans
}

uint16_t ephemeral_port(Rng &rng) {
    return static_cast<uint16_t>(rng.range(32768, 60999));
}

// A TCP connection, one segment per call: handshake, data both ways, then
// FIN or RST. Some are refused or never answered, as a firewall sees.
class TcpFlow {
  public:
    explicit TcpFlow(Rng &rng)
        : client_(make_client(rng)), server_(make_server(rng)), cport_(ephemeral_port(rng)),
          sport_(server_port(rng)), cseq_(static_cast<uint32_t>(rng.next())),
          sseq_(static_cast<uint32_t>(rng.next())), cid_(static_cast<uint16_t>(rng.next())),
          sid_(static_cast<uint16_t>(rng.next())), cts_(static_cast<uint32_t>(rng.next())),
          sts_(static_cast<uint32_t>(rng.next())) {
        const uint32_t r = rng.below(100);
        if (r < 10)
            kind_ = Kind::Refused;
        else if (r < 15)
            kind_ = Kind::Unanswered;
        else if (r < 25)
            kind_ = Kind::Reset;
        else
            kind_ = Kind::Closed;
        data_left_ = kind_ == Kind::Refused || kind_ == Kind::Unanswered ? 0 : rng.range(1, 24);
    }

    bool done() const { return step_ == Step::Done; }

    void next(Rng &rng, Frame &f) {
        switch (step_) {
        case Step::Syn:
            segment(f, true, kSyn, 0, true);
            if (kind_ == Kind::Unanswered)
                step_ = ++retries_ < 3 ? Step::Syn : Step::Done;
            else
                step_ = kind_ == Kind::Refused ? Step::Refuse : Step::SynAck;
            if (step_ != Step::Syn) ++cseq_;
            break;
        case Step::Refuse:
            segment(f, false, kRst | kAck, 0, false);
            step_ = Step::Done;
            break;
        case Step::SynAck:
            segment(f, false, kSyn | kAck, 0, true);
            ++sseq_;
            step_ = Step::Ack;
            break;
        case Step::Ack:
            segment(f, true, kAck, 0, false);
            step_ = Step::Data;
            break;
        case Step::Data: {
            // Requests go out small, answers come back large.
            const bool from_client = rng.percent(40);
            segment(f, from_client, kAck | kPsh, data_size(rng, from_client), false, &rng);
            if (--data_left_ == 0) step_ = kind_ == Kind::Reset ? Step::Rst : Step::Fin1;
            break;
        }
        case Step::Rst:
            segment(f, rng.percent(50), kRst | kAck, 0, false);
            step_ = Step::Done;
            break;
        case Step::Fin1:
            segment(f, true, kFin | kAck, 0, false);
            ++cseq_;
            step_ = Step::Fin2;
            break;
        case Step::Fin2:
            segment(f, false, kFin | kAck, 0, false);
            ++sseq_;
            step_ = Step::LastAck;
            break;
        case Step::LastAck:
            segment(f, true, kAck, 0, false);
            step_ = Step::Done;
            break;
        case Step::Done:
            break;
        }
    }

  private:
    enum class Kind { Closed, Reset, Refused, Unanswered };
    enum class Step { Syn, Refuse, SynAck, Ack, Data, Rst, Fin1, Fin2, LastAck, Done };
    static constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10;

    static size_t data_size(Rng &rng, bool from_client) {
        const uint32_t r = rng.below(100);
        if (from_client) return r < 70 ? rng.range(40, 600) : rng.range(1, 40);
        if (r < 50) return 1448; // a full segment behind 12 bytes of time stamps
        if (r < 80) return rng.range(200, 1447);
        return rng.range(1, 199);
    }

    void segment(Frame &f, bool from_client, uint8_t flags, size_t payload, bool syn_options,
                 Rng *noise = nullptr) {
        const Host &src = from_client ? client_ : server_;
        const Host &dst = from_client ? server_ : client_;
        uint32_t &seq = from_client ? cseq_ : sseq_;
        const uint32_t ack = from_client ? sseq_ : cseq_;
        uint16_t &id = from_client ? cid_ : sid_;
        uint32_t &ts = from_client ? cts_ : sts_;
        const uint32_t echo = from_client ? sts_ : cts_;

        // Options: a SYN offers MSS, SACK, time stamps and window scaling
        // (20 bytes, as Linux sends them); a reset carries none; every
        // other segment carries NOP NOP and time stamps (12 bytes).
        uint8_t opts[20];
        size_t opt_len = 0;
        if (syn_options) {
            const uint8_t syn_opts[20] = {2, 4, 0x05, 0xb4, 4, 2, 8, 10, 0, 0,
                                          0, 0, 0,    0,    0, 0, 1, 3,  3, 7};
            std::memcpy(opts, syn_opts, sizeof syn_opts);
            put32(opts + 8, ts);
            put32(opts + 12, (flags & kAck) ? echo : 0);
            opt_len = 20;
        } else if (!(flags & kRst)) {
            const uint8_t ts_opts[12] = {1, 1, 8, 10};
            std::memcpy(opts, ts_opts, sizeof ts_opts);
            put32(opts + 4, ts);
            put32(opts + 8, echo);
            opt_len = 12;
        }
        const size_t hlen = 20 + opt_len;
        const size_t len = hlen + payload;

        // A refusal or a reset from the server carries its own, fresh IP id 0.
        f.start(src, dst, kTcp, len, (flags & kRst) && !from_client ? 0 : id++, kDf, src.ttl);
        uint8_t *t = f.l4();
        put16(t, from_client ? cport_ : sport_);
        put16(t + 2, from_client ? sport_ : cport_);
        put32(t + 4, flags == (kRst | kAck) && !from_client && step_ == Step::Refuse ? 0 : seq);
        put32(t + 8, (flags & kAck) ? ack : 0);
        t[12] = static_cast<uint8_t>(hlen / 4 << 4);
        t[13] = flags;
        put16(t + 14, (flags & kRst) ? 0 : (flags & kSyn) ? 64240 : 501);
        put16(t + 16, 0);
        put16(t + 18, 0);
        std::memcpy(t + 20, opts, opt_len);
        if (payload != 0) fill_noise(*noise, t + hlen, payload);
        put16(t + 16, f.l4_checksum(len));

        seq += static_cast<uint32_t>(payload);
        ts += 1 + static_cast<uint32_t>(payload & 3);
    }

    Host client_, server_;
    uint16_t cport_, sport_;
    uint32_t cseq_, sseq_;
    uint16_t cid_, sid_;
    uint32_t cts_, sts_;
    Kind kind_;
    Step step_ = Step::Syn;
    uint32_t data_left_;
    uint32_t retries_ = 0;
};

// A DNS name in wire form ("\3www\7example\3com\0") into p; returns its length.
size_t dns_name(Rng &rng, uint8_t *p) {
    static constexpr std::string_view hosts[] = {"www", "mail", "api", "cdn", "ns1", "time"};
    static constexpr std::string_view domains[] = {"example", "test", "invalid", "localdomain"};
    static constexpr std::string_view tlds[] = {"com", "org", "net"};
    size_t n = 0;
    for (std::string_view label :
         {hosts[rng.below(6)], domains[rng.below(4)], tlds[rng.below(3)]}) {
        p[n++] = static_cast<uint8_t>(label.size());
        std::memcpy(p + n, label.data(), label.size());
        n += label.size();
    }
    p[n++] = 0;
    return n;
}

// UDP and ICMP exchanges: each call starts one and queues its later packets.
class Datagrams {
  public:
    void next_udp(Rng &rng, uint64_t now, Frame &f) {
        if (!pending_udp_.empty()) return pop(pending_udp_, f);
        const uint32_t r = rng.below(100);
        if (r < 60)
            dns(rng, f);
        else if (r < 85)
            ntp(rng, now, f);
        else
            fragmented(rng, f);
    }

    void next_icmp(Rng &rng, Frame &f) {
        if (!pending_icmp_.empty()) return pop(pending_icmp_, f);
        const uint32_t r = rng.below(100);
        if (r < 60)
            echo(rng, f);
        else if (r < 85)
            unreachable(rng, f);
        else
            time_exceeded(rng, f);
    }

  private:
    using Queue = std::deque<std::vector<uint8_t>>;

    static void push(Queue &q, const Frame &f) { q.emplace_back(f.data(), f.data() + f.size()); }
    static void pop(Queue &q, Frame &f) {
        f.load(q.front());
        q.pop_front();
    }

    static void udp(Frame &f, const Host &src, const Host &dst, uint16_t sport, uint16_t dport,
                    const uint8_t *payload, size_t n, uint16_t id) {
        f.start(src, dst, kUdp, kUdpLen + n, id, 0, src.ttl);
        uint8_t *u = f.l4();
        put16(u, sport);
        put16(u + 2, dport);
        put16(u + 4, static_cast<uint32_t>(kUdpLen + n));
        put16(u + 6, 0);
        std::memcpy(u + kUdpLen, payload, n);
        const uint16_t sum = f.l4_checksum(kUdpLen + n);
        put16(u + 6, sum == 0 ? 0xffff : sum); // 0 would mean "no checksum"
    }

    // A query for an A record and its answer.
    void dns(Rng &rng, Frame &f) {
        const Host client = make_client(rng);
        Host resolver = make_server(rng);
        const uint16_t port = ephemeral_port(rng);
        uint8_t msg[512];
        put16(msg, rng.below(65536)); // id
        put16(msg + 2, 0x0100);       // standard query, recursion desired
        put16(msg + 4, 1);
        put16(msg + 6, 0);
        put16(msg + 8, 0);
        put16(msg + 10, 0);
        size_t n = 12 + dns_name(rng, msg + 12);
        put16(msg + n, 1);     // A
        put16(msg + n + 2, 1); // IN
        n += 4;
        udp(f, client, resolver, port, 53, msg, n, static_cast<uint16_t>(rng.next()));

        put16(msg + 2, 0x8180); // response, recursion available
        put16(msg + 6, 1);
        const uint8_t answer[12] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0x0e, 0x10, 0, 4};
        std::memcpy(msg + n, answer, sizeof answer);
        put32(msg + n + 12, make_server(rng).addr);
        n += 16;
        udp(reply_, resolver, client, 53, port, msg, n, static_cast<uint16_t>(rng.next()));
        push(pending_udp_, reply_);
    }

    // An NTP version 4 client request and the server's answer.
    void ntp(Rng &rng, uint64_t now, Frame &f) {
        const Host client = make_client(rng);
        const Host server = make_server(rng);
        uint8_t msg[48] = {};
        const uint32_t ntp_sec = static_cast<uint32_t>(now / 1000000 + 2208988800u);
        msg[0] = 0x23; // no leap warning, version 4, client
        put32(msg + 40, ntp_sec);
        put32(msg + 44, static_cast<uint32_t>(rng.next()));
        udp(f, client, server, 123, 123, msg, sizeof msg, static_cast<uint16_t>(rng.next()));

        std::memcpy(msg + 24, msg + 40, 8); // originate = the client's transmit time
        msg[0] = 0x24;                      // server
        msg[1] = 2;                         // stratum
        msg[2] = 6;
        msg[3] = 0xe9;
        put32(msg + 12, 0xc0000201u); // reference id
        put32(msg + 16, ntp_sec - 100);
        put32(msg + 32, ntp_sec);
        put32(msg + 40, ntp_sec);
        udp(reply_, server, client, 123, 123, msg, sizeof msg, static_cast<uint16_t>(rng.next()));
        push(pending_udp_, reply_);
    }

    // A DNS answer too large for one frame, in IPv4 fragments of 1480
    // bytes (the first carries the UDP header).
    void fragmented(Rng &rng, Frame &f) {
        const Host resolver = make_server(rng);
        const Host client = make_client(rng);
        const uint16_t port = ephemeral_port(rng);
        const size_t answers = rng.range(100, 240);
        std::vector<uint8_t> msg(12 + 40 + 4 + 16 * answers);
        put16(msg.data(), rng.below(65536));
        put16(msg.data() + 2, 0x8180);
        put16(msg.data() + 4, 1);
        put16(msg.data() + 6, static_cast<uint32_t>(answers));
        size_t n = 12 + dns_name(rng, msg.data() + 12);
        put16(msg.data() + n, 1);
        put16(msg.data() + n + 2, 1);
        n += 4;
        for (size_t i = 0; i < answers; ++i, n += 16) {
            const uint8_t answer[12] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0x01, 0x2c, 0, 4};
            std::memcpy(msg.data() + n, answer, sizeof answer);
            put32(msg.data() + n + 12, make_server(rng).addr);
        }
        msg.resize(n);

        // Build the whole datagram once for its checksum, then cut it.
        const uint16_t id = static_cast<uint16_t>(rng.next());
        udp(reply_, resolver, client, 53, port, msg.data(), msg.size(), id);
        const uint8_t *datagram = reply_.l4();
        const size_t total = kUdpLen + msg.size();
        constexpr size_t piece = kMtuPayload - kIpLen; // a multiple of 8
        for (size_t off = 0; off < total; off += piece) {
            const size_t len = total - off < piece ? total - off : piece;
            const uint16_t frag = static_cast<uint16_t>(off / 8 | (off + len < total ? kMf : 0));
            Frame &out = off == 0 ? f : scratch_;
            out.start(resolver, client, kUdp, len, id, frag, resolver.ttl);
            std::memmove(out.l4(), datagram + off, len);
            if (&out != &f) push(pending_udp_, out);
        }
    }

    void icmp(Frame &f, const Host &src, const Host &dst, uint8_t type, uint8_t code, uint32_t rest,
              const uint8_t *body, size_t n) {
        f.start(src, dst, kIcmp, kIcmpLen + n, icmp_ip_id_ += 7919, 0, src.ttl);
        uint8_t *m = f.l4();
        m[0] = type;
        m[1] = code;
        put16(m + 2, 0);
        put32(m + 4, rest);
        std::memcpy(m + kIcmpLen, body, n);
        put16(m + 2, fold(sum16(m, kIcmpLen + n)));
    }

    // A ping and its answer, 56 bytes of data as ping sends.
    void echo(Rng &rng, Frame &f) {
        const Host a = make_client(rng);
        const Host b = make_server(rng);
        const uint32_t ident = rng.below(65536) << 16 | rng.range(1, 50);
        uint8_t body[56];
        fill_noise(rng, body, sizeof body);
        icmp(f, a, b, 8, 0, ident, body, sizeof body);
        icmp(reply_, b, a, 0, 0, ident, body, sizeof body);
        push(pending_icmp_, reply_);
    }

    // An error quotes the IPv4 header and the first 8 bytes of the
    // datagram that caused it.
    static size_t quote(const uint8_t *ip_header, uint8_t *body) {
        std::memcpy(body, ip_header, kIpLen + 8);
        return kIpLen + 8;
    }

    // Port unreachable for a UDP probe, or "fragmentation needed" (MTU
    // 1400) for a TCP segment.
    void unreachable(Rng &rng, Frame &f) {
        const Host client = make_client(rng);
        const Host server = make_server(rng);
        uint8_t body[kIpLen + 8];
        const bool frag_needed = rng.percent(30);
        if (frag_needed) {
            uint8_t data[1448];
            fill_noise(rng, data, sizeof data);
            udp(scratch_, client, server, ephemeral_port(rng), 443, data, sizeof data,
                static_cast<uint16_t>(rng.next()));
            put16(scratch_.ip() + 6, kDf);
            put16(scratch_.ip() + 10, 0);
            put16(scratch_.ip() + 10, fold(sum16(scratch_.ip(), kIpLen)));
        } else {
            const uint8_t probe[4] = {0xde, 0xad, 0xbe, 0xef};
            udp(scratch_, client, server, ephemeral_port(rng), rng.range(1024, 65535), probe,
                sizeof probe, static_cast<uint16_t>(rng.next()));
        }
        const size_t n = quote(scratch_.ip(), body);
        icmp(f, server, client, 3, frag_needed ? 4 : 3, frag_needed ? 1400 : 0, body, n);
    }

    // A router one hop out answers a traceroute probe whose TTL ran out.
    void time_exceeded(Rng &rng, Frame &f) {
        const Host client = make_client(rng);
        Host router = make_server(rng);
        router.ttl = 255;
        Host target = make_server(rng);
        uint8_t probe[32] = {};
        udp(scratch_, client, target, ephemeral_port(rng), 33434 + rng.below(30), probe,
            sizeof probe, static_cast<uint16_t>(rng.next()));
        scratch_.ip()[8] = 1;
        put16(scratch_.ip() + 10, 0);
        put16(scratch_.ip() + 10, fold(sum16(scratch_.ip(), kIpLen)));
        uint8_t body[kIpLen + 8];
        const size_t n = quote(scratch_.ip(), body);
        icmp(f, router, client, 11, 0, 0, body, n);
    }

    Queue pending_udp_, pending_icmp_;
    // Frames too large for the stack: answers, quoted datagrams, and the
    // whole datagram that fragments are cut from.
    Frame reply_, scratch_;
    uint16_t icmp_ip_id_ = 0;
};

// ---- command line ---------------------------------------------------------------

struct Options {
    uint64_t packets = 1000000;
    uint64_t seed = 1;
    uint32_t snaplen = 128;
    bool ipv6 = false;
    std::string output;
};

bool parse_number(std::string_view s, uint64_t &out) {
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc{} && end == s.data() + s.size();
}

int usage(const char *why) {
    if (why != nullptr) std::fprintf(stderr, "capgen: %s\n", why);
    std::fprintf(stderr,
                 "usage: capgen [--packets N] [--seed S] [--snaplen BYTES] [--ipv6] -o FILE\n"
                 "Writes N IPv4 packets (default 1000000) as an Ethernet pcap, the same\n"
                 "file for the same seed: about 80%% TCP, 15%% UDP, 5%% ICMP. --ipv6: the\n"
                 "same packets over IPv6 (ICMP as ICMPv6).\n");
    return why != nullptr ? 2 : 0;
}

} // namespace

int main(int argc, char **argv) {
    Options opt;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") return usage(nullptr);
        if (arg == "--ipv6") {
            opt.ipv6 = true;
            continue;
        }
        if (i + 1 >= argc) return usage("missing value after an option");
        const std::string_view value = argv[++i];
        uint64_t n = 0;
        if (arg == "--packets" || arg == "-n") {
            if (!parse_number(value, opt.packets)) return usage("--packets needs a number");
        } else if (arg == "--seed" || arg == "-s") {
            if (!parse_number(value, opt.seed)) return usage("--seed needs a number");
        } else if (arg == "--snaplen") {
            if (!parse_number(value, n) || n < 34 || n > 65535)
                return usage("--snaplen needs a number from 34 to 65535");
            opt.snaplen = static_cast<uint32_t>(n);
        } else if (arg == "-o" || arg == "--output") {
            opt.output = value;
        } else {
            return usage("unknown option");
        }
    }
    if (opt.output.empty()) return usage("-o FILE is required");

    const int fd = opt.output == "-" ? STDOUT_FILENO
                                     : open(opt.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "capgen: %s: %s\n", opt.output.c_str(), std::strerror(errno));
        return 1;
    }

    Rng rng(opt.seed);
    PcapWriter out(fd, opt.snaplen);
    // Many connections at once, so their segments interleave.
    std::vector<TcpFlow> flows;
    for (int i = 0; i < 256; ++i)
        flows.emplace_back(rng);
    Datagrams datagrams;
    Frame frame, frame6;
    std::vector<uint8_t> bytes6;
    uint64_t now = 1704067200ull * 1000000; // 2024-01-01 00:00:00 UTC

    for (uint64_t i = 0; i < opt.packets; ++i) {
        now += rng.range(1, 20);
        const uint32_t r = rng.below(100);
        if (r < 80) {
            TcpFlow &flow = flows[rng.below(static_cast<uint32_t>(flows.size()))];
            flow.next(rng, frame);
            if (flow.done()) flow = TcpFlow(rng);
        } else if (r < 95) {
            datagrams.next_udp(rng, now, frame);
        } else {
            datagrams.next_icmp(rng, frame);
        }
        if (opt.ipv6) {
            to_ipv6(frame, bytes6);
            frame6.load(bytes6);
        }
        if (!out.add(now, opt.ipv6 ? frame6 : frame)) break;
    }
    if (!out.flush() || (fd != STDOUT_FILENO && close(fd) != 0)) {
        std::fprintf(stderr, "capgen: %s: %s\n", opt.output.c_str(), std::strerror(errno));
        return 1;
    }
    return 0;
}
