// Test access to the BASE module as the host sees it: loaded once through
// the runtime's loader, its records found by name, messages built to size.
#pragma once

#include "runtime/registry.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace voreld::test {

// Loads the module on first use (and IP6 behind it, in the binaries that
// name it); every test of a binary shares the load, as the host does.
inline Registry &base_registry() {
    static const bool loaded = [] {
        const char *modules[] = {
            VORELD_BASE_MODULE,
#ifdef VORELD_IP6_MODULE
            VORELD_IP6_MODULE,
#endif
        };
        bool ok = true;
        for (const char *path : modules) {
            std::string error;
            if (load_module(path, error)) continue;
            ADD_FAILURE() << "loading " << path << ": " << error;
            ok = false;
        }
        return ok;
    }();
    (void)loaded;
    return host_registry();
}

inline vorel_interpreter *interpreter(std::string_view name) {
    for (vorel_interpreter *ip : base_registry().interpreters())
        if (name == ip->name) return ip;
    ADD_FAILURE() << "no interpreter " << name;
    return nullptr;
}

// The key of that name in the interpreter's own array.
inline vorel_iret &key_of(vorel_interpreter *ip, std::string_view name) {
    for (uint32_t k = 0; k < ip->key_num; ++k)
        if (name == ip->result[k].key) return ip->result[k];
    ADD_FAILURE() << "no key " << name << " in " << ip->name;
    static vorel_iret none{};
    return none;
}

inline bool present(const vorel_iret &key) {
    return (key.flags & KEYF_PRESENT) != 0;
}

// A number key's value, read from the member that its type names.
inline uint32_t number(const vorel_iret &k) {
    switch (k.type) {
    case VTYPE_UINT8:
    case VTYPE_BOOL:
        return k.value.ui8;
    case VTYPE_UINT16:
        return k.value.ui16;
    default:
        return k.value.ui32;
    }
}

// The names of ip's present keys, "" when none is.
inline std::string present_keys(const vorel_interpreter *ip) {
    std::string names;
    for (uint32_t k = 0; k < ip->key_num; ++k)
        if (present(ip->result[k]))
            names += std::string(names.empty() ? "" : " ") + ip->result[k].key;
    return names;
}

inline void clear_presence(vorel_interpreter *ip) {
    for (uint32_t k = 0; k < ip->key_num; ++k)
        ip->result[k].flags &= static_cast<uint16_t>(~KEYF_PRESENT);
}

// A message whose allocation ends exactly behind its data_len payload
// bytes, so that the sanitizer build catches any read past the packet.
class Message {
  public:
    explicit Message(const std::vector<uint8_t> &payload)
        : bytes_(new uint8_t[VOREL_PAYLOAD_OFFSET + payload.size()]()) {
        msg()->data_len = payload.size();
        if (!payload.empty()) std::memcpy(msg()->payload, payload.data(), payload.size());
    }
    vorel_packet_msg *msg() { return reinterpret_cast<vorel_packet_msg *>(bytes_.get()); }
    vorel_packet_msg *operator->() { return msg(); }

  private:
    std::unique_ptr<uint8_t[]> bytes_;
};

// Calls the interpreter as the host does, after the host's presence reset.
inline vorel_iret *interpret(vorel_interpreter *ip, Message &m) {
    clear_presence(ip);
    return ip->interp(ip, m.msg());
}

// A 20-byte IPv4 header (10.0.0.1 -> 192.168.1.10) for `protocol`, then `rest`.
inline std::vector<uint8_t> ipv4(uint8_t protocol, const std::vector<uint8_t> &rest,
                                 uint8_t first_byte = 0x45) {
    std::vector<uint8_t> p = {first_byte, 0x00, 0x00, 0x54, 0x00, 0x2a, 0x00, 0x00, 0x40, protocol,
                              0x00,       0x00, 0x0a, 0x00, 0x00, 0x01, 0xc0, 0xa8, 0x01, 0x0a};
    const size_t header_len = 4u * (first_byte & 0x0fu);
    if (header_len > p.size()) p.resize(header_len, 0x01); // NOP options up to the header length
    p.insert(p.end(), rest.begin(), rest.end());
    return p;
}

} // namespace voreld::test
