// What the fuzz targets share: the BASE and IP6 modules loaded as the host
// loads them, messages built to their exact size, and the rules every cycle
// must keep, for each family.
//
// The targets are built twice: with libFuzzer for fuzzing, and with a plain
// main() (tests/fuzz) that replays the saved inputs in CTest. A broken rule
// aborts either way.
#pragma once

#include "runtime/registry.h"

#include <voreld/voreld.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace voreld::fuzz {

[[noreturn]] inline void fail(const char *what) {
    std::fprintf(stderr, "fuzz: broken rule: %s\n", what);
    std::abort();
}
#define FUZZ_CHECK(cond)                                                                           \
    do {                                                                                           \
        if (!(cond)) ::voreld::fuzz::fail(#cond);                                                  \
    } while (0)

// The modules of the same build as the target (ones with the same
// sanitizers), loaded once per process, BASE first as the command does.
inline void load_base_module() {
    for (const char *path : {VORELD_FUZZ_MODULE, VORELD_FUZZ_IP6_MODULE}) {
        std::string error;
        if (!load_module(path, error)) {
            std::fprintf(stderr, "fuzz: loading %s: %s\n", path, error.c_str());
            std::abort();
        }
    }
    set_log_threshold(VOREL_LOG_FATAL + 1); // an allocation failure is not a finding
}

// A packet message whose allocation ends right behind its data_len payload
// bytes, so that the sanitizer sees any read past the packet. The fixed part
// (mark, time stamp, names, prefix, mac_len, mac) is the input's first 185
// bytes as they lie, zero-filled when the input is shorter; the payload is
// the rest. data_len always tells the truth.
class ExactMessage {
  public:
    ExactMessage(const uint8_t *data, size_t size)
        : payload_len_(size > VOREL_PAYLOAD_OFFSET ? size - VOREL_PAYLOAD_OFFSET : 0),
          bytes_(static_cast<uint8_t *>(std::malloc(VOREL_PAYLOAD_OFFSET + payload_len_))) {
        if (bytes_ == nullptr) std::abort();
        std::memset(bytes_.get(), 0, VOREL_PAYLOAD_OFFSET);
        std::memcpy(bytes_.get(), data, size);
        msg()->data_len = payload_len_;
    }
    vorel_packet_msg *msg() { return reinterpret_cast<vorel_packet_msg *>(bytes_.get()); }
    const uint8_t *begin() const { return bytes_.get(); }
    const uint8_t *end() const { return bytes_.get() + VOREL_PAYLOAD_OFFSET + payload_len_; }

  private:
    struct Free {
        void operator()(uint8_t *p) const { std::free(p); }
    };
    size_t payload_len_;
    std::unique_ptr<uint8_t, Free> bytes_;
};

// Checks what one cycle handed out against what the message holds, with the
// rules decided for these modules: no read past data_len, a header's keys
// only when all the bytes they come from are there, texts only when
// NUL-terminated within their field, at most 80 bytes of mac formatted, and
// each family's messages through its own records only.
class CycleChecker {
  public:
    explicit CycleChecker(Registry &registry) : registry_(registry) {
        // The rules below are BASE's (48 keys, slots 0-47) and IP6's behind.
        bool raw = false;
        unsigned tcp_keys = 0;
        for (const vorel_iret *key : registry.keys()) {
            const std::string_view name = key->key;
            const std::string_view family = name.substr(0, name.find('.'));
            if (family == "raw") raw = true;
            if (family == "tcp") ++tcp_keys;
        }
        FUZZ_CHECK(raw && tcp_keys == 34 && registry.keys().size() == kBaseKeys + 38);
    }

    // Runs the cycle for a message of family and checks it; sink(slot, key)
    // also sees every key, and done() runs where the cycle's own does.
    template <typename Sink, typename Done>
    void run(vorel_packet_msg *msg, const uint8_t *msg_end, uint32_t family, Sink &&sink,
             Done &&done) {
        msg_ = msg;
        msg_end_ = msg_end;
        seen_ = {};
        const bool six = family == VOREL_FAMILY_IPV6;
        registry_.run(
            msg, family,
            [&](unsigned slot, const vorel_iret &key) {
                // raw and oob (slots 0-8) serve both; the rest is one family's.
                FUZZ_CHECK(slot < kFrameKeys || (slot >= kBaseKeys) == six);
                check_key(key);
                sink(slot, key);
            },
            done);
        if (six)
            check_presence6();
        else
            check_presence();
        // Nothing is left present for the next packet.
        for (const vorel_iret *key : registry_.keys())
            FUZZ_CHECK(!(key->flags & KEYF_PRESENT));
    }
    template <typename Sink>
    void run(vorel_packet_msg *msg, const uint8_t *msg_end, uint32_t family, Sink &&sink) {
        run(msg, msg_end, family, sink, [] {});
    }

  private:
    static constexpr unsigned kFrameKeys = 9; // raw 3, oob 6
    static constexpr unsigned kBaseKeys = 48;

    struct Seen {
        unsigned tcp = 0, udp = 0, icmp = 0, ip = 0, raw_mac = 0, raw_pkt = 0;
        bool urgp = false, icmp_rest = false, spi = false;
        unsigned ip6 = 0, icmp6 = 0;
        bool protocol6 = false, frag6 = false, echo6 = false, mtu6 = false;
        uint32_t protocol6_value = 0, spi_value = 0;
    };

    // A text in the message must end inside its own field.
    void check_text(const char *text) {
        const uint8_t *p = reinterpret_cast<const uint8_t *>(text);
        const uint8_t *base = reinterpret_cast<const uint8_t *>(msg_);
        FUZZ_CHECK(p >= base && p < msg_end_);
        size_t field = 0;
        if (text == msg_->prefix)
            field = sizeof msg_->prefix;
        else if (text == msg_->indev_name)
            field = sizeof msg_->indev_name;
        else if (text == msg_->outdev_name)
            field = sizeof msg_->outdev_name;
        FUZZ_CHECK(field != 0);
        FUZZ_CHECK(std::memchr(text, '\0', field) != nullptr);
    }

    void check_key(const vorel_iret &key) {
        FUZZ_CHECK(key.flags & KEYF_PRESENT);
        const std::string_view name = key.key;
        const std::string_view family = name.substr(0, name.find('.'));
        if (name == "raw.mac") {
            ++seen_.raw_mac;
            check_mac_text(static_cast<const char *>(key.value.ptr));
        } else if (name == "raw.pkt") {
            ++seen_.raw_pkt;
            FUZZ_CHECK(key.value.ptr == msg_->payload);
        } else if (name == "raw.pktlen") {
            FUZZ_CHECK(key.value.ui32 == static_cast<uint32_t>(msg_->data_len));
        } else if (family == "oob") {
            if (key.type == VTYPE_STRING) check_text(static_cast<const char *>(key.value.ptr));
            if (name == "oob.time.sec") FUZZ_CHECK(msg_->timestamp_sec != 0);
        } else if (family == "ip") {
            ++seen_.ip;
        } else if (family == "tcp") {
            ++seen_.tcp;
            if (name == "tcp.urgp") seen_.urgp = true;
        } else if (family == "udp") {
            ++seen_.udp;
        } else if (family == "icmp") {
            ++seen_.icmp;
            if (name != "icmp.type" && name != "icmp.code" && name != "icmp.csum")
                seen_.icmp_rest = true;
        } else if (name == "ahesp.spi") {
            seen_.spi = true;
            seen_.spi_value = key.value.ui32;
        } else if (family == "ip6") {
            if (name == "ip6.saddr") FUZZ_CHECK(key.value.ptr == msg_->payload + 8);
            if (name == "ip6.daddr") FUZZ_CHECK(key.value.ptr == msg_->payload + 24);
            if (name == "ip6.protocol") {
                seen_.protocol6 = true;
                seen_.protocol6_value = key.value.ui8;
            } else if (name == "ip6.fragoff" || name == "ip6.fragid") {
                seen_.frag6 = true;
            } else {
                ++seen_.ip6;
            }
        } else if (family == "icmp6") {
            ++seen_.icmp6;
            if (name == "icmp6.echoid" || name == "icmp6.echoseq") seen_.echo6 = true;
            if (name == "icmp6.mtu") seen_.mtu6 = true;
        }
    }

    // Lower-case pairs, colons between, one space behind, of the first
    // min(mac_len, 80) bytes.
    void check_mac_text(const char *text) {
        const size_t n = msg_->mac_len < VOREL_MAC_CAPACITY ? msg_->mac_len : VOREL_MAC_CAPACITY;
        FUZZ_CHECK(n != 0);
        FUZZ_CHECK(std::strlen(text) == 3 * n);
        static constexpr char digits[] = "0123456789abcdef";
        for (size_t i = 0; i < n; ++i) {
            FUZZ_CHECK(text[3 * i] == digits[msg_->mac[i] >> 4]);
            FUZZ_CHECK(text[3 * i + 1] == digits[msg_->mac[i] & 15]);
            FUZZ_CHECK(text[3 * i + 2] == (i + 1 == n ? ' ' : ':'));
        }
    }

    // Which interpreters may answer, from the bytes alone.
    void check_presence() {
        const size_t len = msg_->data_len;
        const uint8_t *p = msg_->payload;
        FUZZ_CHECK(seen_.raw_pkt == 1); // "raw" answers unless memory ran out
        FUZZ_CHECK(seen_.raw_mac == (msg_->mac_len != 0 ? 1u : 0u));
        FUZZ_CHECK(seen_.ip == (len >= 20 ? 10u : 0u));

        const uint8_t proto = len > 9 ? p[9] : 0;
        const size_t off = len > 0 ? 4u * (p[0] & 0x0fu) : 0;
        const auto has = [&](size_t n) { return len > 9 && len >= off + n; };

        const bool tcp = proto == 6 && has(18) && (!(p[off + 13] & 0x20) || has(20));
        FUZZ_CHECK(seen_.tcp == (tcp ? 16u + (seen_.urgp ? 1u : 0u) : 0u));
        if (tcp) FUZZ_CHECK(seen_.urgp == ((p[off + 13] & 0x20) != 0));

        FUZZ_CHECK(seen_.udp == (proto == 17 && has(8) ? 4u : 0u));

        bool icmp = proto == 1 && has(4);
        bool rest = false;
        if (icmp) {
            const uint8_t type = p[off], code = p[off + 1];
            rest = type == 0 || type == 8 || type == 5 || type == 12 || (type == 3 && code == 4);
            if (rest && !has(8)) icmp = false;
        }
        FUZZ_CHECK(seen_.icmp ==
                   (icmp ? 3u + (rest ? (p[off] == 0 || p[off] == 8 ? 2u : 1u) : 0u) : 0u));
        FUZZ_CHECK(seen_.icmp_rest == (icmp && rest));

        const bool spi = (proto == 50 && has(4)) || (proto == 51 && has(8));
        FUZZ_CHECK(seen_.spi == spi);
    }

    // The IPv6 rules, from a walk of the chain of its own: over hop-by-hop,
    // routing and destination options, fragment and AH headers while the
    // bytes last; stopped elsewhere, and behind a later fragment.
    void check_presence6() {
        const size_t len = msg_->data_len;
        const uint8_t *p = msg_->payload;
        FUZZ_CHECK(seen_.raw_pkt == 1);
        FUZZ_CHECK(seen_.ip == 0 && seen_.icmp == 0);
        FUZZ_CHECK(seen_.ip6 == (len >= 40 ? 7u : 0u)); // the fixed header's keys
        bool reached = false, frag = false, later = false;
        size_t off = 40;
        uint8_t next = len >= 40 ? p[6] : 0;
        const uint8_t *spi = nullptr;
        while (len >= 40) {
            size_t hlen;
            if (next == 0 || next == 43 || next == 60) {
                if (len - off < 2) break;
                hlen = 8u * (p[off + 1] + 1u);
            } else if (next == 51) {
                if (len - off < 2) break;
                if (spi == nullptr && len - off >= 8) spi = p + off + 4;
                hlen = 4u * (p[off + 1] + 2u);
            } else if (next == 44) {
                if (len - off < 8) break;
                frag = true;
                hlen = 8;
                later = (p[off + 2] << 8 | p[off + 3]) >> 3 != 0;
            } else {
                if (next == 50 && spi == nullptr && len - off >= 4) spi = p + off;
                reached = true;
                break;
            }
            if (hlen > len - off) break;
            next = p[off];
            off += hlen;
            if (later) {
                reached = true;
                break;
            }
        }
        FUZZ_CHECK(seen_.protocol6 == reached);
        if (reached) FUZZ_CHECK(seen_.protocol6_value == next);
        FUZZ_CHECK(seen_.frag6 == frag);
        const size_t left = reached ? len - off : 0;
        const bool upper = reached && !later;

        const bool tcp = upper && next == 6 && left >= 18 && (!(p[off + 13] & 0x20) || left >= 20);
        FUZZ_CHECK(seen_.tcp == (tcp ? 16u + (seen_.urgp ? 1u : 0u) : 0u));
        if (tcp) FUZZ_CHECK(seen_.urgp == ((p[off + 13] & 0x20) != 0));
        FUZZ_CHECK(seen_.udp == (upper && next == 17 && left >= 8 ? 4u : 0u));

        bool icmp = upper && next == 58 && left >= 4;
        bool echo = false, mtu = false;
        if (icmp) {
            echo = p[off] == 128 || p[off] == 129;
            mtu = p[off] == 2;
            if ((echo || mtu) && left < 8) icmp = echo = mtu = false;
        }
        FUZZ_CHECK(seen_.icmp6 == (icmp ? 3u + (echo ? 2u : 0u) + (mtu ? 1u : 0u) : 0u));
        FUZZ_CHECK(seen_.echo6 == echo && seen_.mtu6 == mtu);

        FUZZ_CHECK(seen_.spi == (spi != nullptr));
        if (spi != nullptr)
            FUZZ_CHECK(seen_.spi_value == (uint32_t{spi[0]} << 24 | uint32_t{spi[1]} << 16 |
                                           uint32_t{spi[2]} << 8 | spi[3]));
    }

    Registry &registry_;
    vorel_packet_msg *msg_ = nullptr;
    const uint8_t *msg_end_ = nullptr;
    Seen seen_;
};

} // namespace voreld::fuzz
