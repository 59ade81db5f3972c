// What the fuzz targets share: the BASE module loaded as the host loads it,
// messages built to their exact size, and the rules every cycle must keep.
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

// The module of the same build as the target (one with the same sanitizers),
// loaded once per process.
inline void load_base_module() {
    std::string error;
    if (!load_module(VORELD_FUZZ_MODULE, error)) {
        std::fprintf(stderr, "fuzz: loading %s: %s\n", VORELD_FUZZ_MODULE, error.c_str());
        std::abort();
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
// rules decided for this module: no read past data_len, a transport header
// only when all the bytes its keys come from are there, texts only when
// NUL-terminated within their field, at most 80 bytes of mac formatted.
class CycleChecker {
  public:
    explicit CycleChecker(Registry &registry) : registry_(registry) {
        // The rules below are the BASE module's.
        bool raw = false;
        unsigned tcp_keys = 0;
        for (const vorel_iret *key : registry.keys()) {
            const std::string_view name = key->key;
            const std::string_view family = name.substr(0, name.find('.'));
            if (family == "raw") raw = true;
            if (family == "tcp") ++tcp_keys;
        }
        FUZZ_CHECK(raw && tcp_keys == 17);
    }

    // Runs the cycle and checks it; sink(slot, key) also sees every key.
    template <typename Sink> void run(vorel_packet_msg *msg, const uint8_t *msg_end, Sink &&sink) {
        msg_ = msg;
        msg_end_ = msg_end;
        seen_ = {};
        registry_.run(msg, [&](unsigned slot, const vorel_iret &key) {
            check_key(key);
            sink(slot, key);
        });
        check_presence();
    }

  private:
    struct Seen {
        unsigned tcp = 0, udp = 0, icmp = 0, ip = 0, raw_mac = 0, raw_pkt = 0;
        bool urgp = false, icmp_rest = false, spi = false;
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

    Registry &registry_;
    vorel_packet_msg *msg_ = nullptr;
    const uint8_t *msg_end_ = nullptr;
    Seen seen_;
};

} // namespace voreld::fuzz
