// Makes the seed inputs of the fuzz targets that take packet messages
// from capture files, through the capture reader that `voreld --read` uses:
//   fuzz_make_seeds interpreters DIR CAPTURE...   one message per packet
//   fuzz_make_seeds output DIR CAPTURE...         the same behind option bytes
// Not a test: run by hand when the fixtures change, output committed.

#include "sources/capture_reader.h"
#include "sources/message.h"

#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <string_view>

namespace {

void write_file(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: fuzz_make_seeds interpreters|output DIR CAPTURE...\n");
        return 2;
    }
    const std::string_view kind = argv[1];
    const std::string dir = argv[2];
    auto buffer = std::make_unique<voreld::MessageBuffer>();
    std::set<std::string> made; // one seed per distinct message
    unsigned n = 0;
    for (int i = 3; i < argc; ++i) {
        voreld::CaptureReader reader;
        std::string error;
        if (!reader.open(argv[i], error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            continue;
        }
        voreld::SourceStats stats;
        for (;;) {
            const auto status = reader.next(*buffer, stats);
            if (status == voreld::CaptureReader::Status::End ||
                status == voreld::CaptureReader::Status::Error)
                break;
            if (status != voreld::CaptureReader::Status::Packet) continue;
            const vorel_packet_msg *m = buffer->msg();
            std::string msg(reinterpret_cast<const char *>(m), VOREL_PAYLOAD_OFFSET + m->data_len);
            if (!made.insert(msg).second) continue;
            // IPv6 messages are named apart, so that making them adds to a
            // corpus without overwriting its IPv4 seeds.
            const bool six = buffer->family() == VOREL_FAMILY_IPV6;
            const std::string stem = dir + (six ? "/seed6-" : "/seed-");
            const char family_bit = six ? '\x08' : '\0';
            if (kind == "output") {
                // JSON with the packet bytes; text and JSON with a text key
                // of their own (see fuzz_output.cpp for the option byte).
                write_file(stem + std::to_string(n++), std::string(1, '\x03' | family_bit) + msg);
                for (const char base_options : {'\x06', '\x05'}) {
                    const char options = base_options | family_bit;
                    const std::string name = "note", text = "a \"quoted\" \\ text\tend";
                    std::string seed(1, options);
                    seed += static_cast<char>(name.size());
                    seed += static_cast<char>(text.size() >> 8);
                    seed += static_cast<char>(text.size() & 0xff);
                    write_file(stem + std::to_string(n++), seed + name + text + msg);
                }
            } else {
                write_file(stem + std::to_string(n++), msg);
            }
        }
    }
    std::printf("%u seeds in %s\n", n, dir.c_str());
    return 0;
}
