// Reads a whole capture and keeps what each delivered message held.
#pragma once

#include "sources/capture_reader.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace voreld::test {

struct Message {
    uint64_t mark;
    int64_t sec, usec;
    uint32_t hook;
    std::string indev, outdev, prefix;
    std::vector<uint8_t> mac, payload;
    uint32_t family = 0; // as the source said it
};

struct Replay {
    bool opened = false;
    CaptureReader::Status last = CaptureReader::Status::Error;
    std::string error;
    int link_type = -1;
    SourceStats stats;
    std::vector<Message> messages;
};

// What every delivered message keeps to: an IPv4 header at least (an IPv6
// one for IPv6 messages), no more
// than the buffer and the record hold, texts ended inside their fields.
inline testing::AssertionResult sane(const vorel_packet_msg &m, size_t record_len = SIZE_MAX,
                                     uint32_t family = VOREL_FAMILY_IPV4) {
    if (m.data_len < (family == VOREL_FAMILY_IPV6 ? 40u : 20u))
        return testing::AssertionFailure() << "data_len " << m.data_len;
    if (m.data_len > MessageBuffer::capacity() || m.mac_len > VOREL_MAC_CAPACITY ||
        m.mac_len + m.data_len > record_len)
        return testing::AssertionFailure() << "mac_len " << int(m.mac_len) << " data_len "
                                           << m.data_len << " from " << record_len << " bytes";
    if (strnlen(m.prefix, sizeof m.prefix) == sizeof m.prefix ||
        strnlen(m.indev_name, sizeof m.indev_name) == sizeof m.indev_name ||
        strnlen(m.outdev_name, sizeof m.outdev_name) == sizeof m.outdev_name)
        return testing::AssertionFailure() << "a text without its NUL";
    return testing::AssertionSuccess();
}

// A text field of the message, read no further than its size.
inline std::string field(const char *p, size_t size) {
    return std::string(p, strnlen(p, size));
}

inline Message keep(const vorel_packet_msg &m) {
    return {m.mark,
            m.timestamp_sec,
            m.timestamp_usec,
            m.hook,
            field(m.indev_name, sizeof m.indev_name),
            field(m.outdev_name, sizeof m.outdev_name),
            field(m.prefix, sizeof m.prefix),
            std::vector<uint8_t>(m.mac, m.mac + m.mac_len),
            std::vector<uint8_t>(m.payload, m.payload + m.data_len)};
}

inline Replay replay(const std::string &path) {
    static MessageBuffer buf; // 64 KiB: not on the stack
    Replay r;
    CaptureReader reader;
    r.opened = reader.open(path, r.error);
    if (!r.opened) return r;
    r.link_type = reader.link_type();
    for (;;) {
        r.last = reader.next(buf, r.stats);
        if (r.last == CaptureReader::Status::Packet) {
            r.messages.push_back(keep(*buf.msg()));
            r.messages.back().family = buf.family();
        } else if (r.last != CaptureReader::Status::Skipped)
            break;
    }
    r.error = reader.error();
    return r;
}

// Hands each record of a capture to fn(dlt, bytes) as a heap block of
// exactly its captured size, so that a read past its end is caught.
template <typename Fn> bool for_each_record(const std::string &path, Fn &&fn) {
    char errbuf[PCAP_ERRBUF_SIZE];
    pcap_t *p = pcap_open_offline(path.c_str(), errbuf);
    if (!p) return false;
    const int dlt = pcap_datalink(p);
    pcap_pkthdr *hdr;
    const u_char *data;
    while (pcap_next_ex(p, &hdr, &data) == 1)
        fn(dlt, std::vector<uint8_t>(data, data + hdr->caplen));
    pcap_close(p);
    return true;
}

// A capture made by the test: bytes written to name in the test's
// temporary folder; returns its path.
inline std::string write_file(const std::string &name, const std::string &bytes) {
    const std::string path = testing::TempDir() + "/" + name;
    std::FILE *f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (f == nullptr) return path;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    return path;
}

// The shared corpus of real captures: VORELD_CORPUS in the environment,
// else where the build says (beside a checkout of the main tree).
inline std::string corpus_dir() {
    const char *env = std::getenv("VORELD_CORPUS");
    return env != nullptr ? env : VORELD_CORPUS;
}

inline std::string fixture(const std::string &name) {
    return std::string(VORELD_SOURCES_DATA) + "/" + name;
}

} // namespace voreld::test
