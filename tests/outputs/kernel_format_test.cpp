// The kernel's LOG text from real packets, IPv4 and IPv6 (BASE and IP6
// loaded, see base_module.h): each fixture's line is the one the kernel wrote for the same
// packet. Every line must come out the same
// from the BASE module's keys and from the message's bytes alone, at every
// length the message may be cut to.
#include "kernel_lines.h"
#include "render.h"
#include "tests/support/base_module.h"

#include "outputs/formats/kernel_format.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

namespace voreld::test {
namespace {

std::vector<uint8_t> from_hex(const char *hex) {
    std::vector<uint8_t> bytes;
    auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    for (const char *p = hex; p[0] != '\0' && p[1] != '\0';) {
        if (*p == ':') {
            ++p;
            continue;
        }
        bytes.push_back(static_cast<uint8_t>(nibble(p[0]) << 4 | nibble(p[1])));
        p += 2;
    }
    return bytes;
}

void set_text(char *field, size_t size, const char *text) {
    std::memset(field, 0, size);
    std::strncpy(field, text, size - 1);
}

Message message_of(const KernelLine &k, size_t cut = SIZE_MAX) {
    std::vector<uint8_t> packet = from_hex(k.packet);
    if (cut < packet.size()) packet.resize(cut);
    Message m(packet);
    // The kernel's line starts with the prefix that the rule gave.
    const std::string line = k.line;
    set_text(m->prefix, sizeof m->prefix, line.substr(0, line.find("IN=")).c_str());
    set_text(m->indev_name, sizeof m->indev_name, k.in);
    set_text(m->outdev_name, sizeof m->outdev_name, k.out);
    m->mark = k.mark;
    const std::vector<uint8_t> mac = from_hex(k.mac);
    m->mac_len = static_cast<uint8_t>(mac.size());
    if (!mac.empty()) std::memcpy(m->mac, mac.data(), mac.size());
    return m;
}

std::vector<KeyColumn> registry_columns() {
    std::vector<KeyColumn> columns;
    for (const vorel_iret *key : base_registry().keys())
        columns.push_back(column(key->key, key->type));
    return columns;
}

// The line without its '\n'; with_keys false hands the format no key, so
// that it reads everything from the message.
std::string kernel_line(vorel_packet_msg *msg, bool with_keys = true,
                        void (*tweak)(std::vector<vorel_iret> &) = nullptr) {
    Registry &registry = base_registry();
    // The family as a source tells it: by the version.
    const uint32_t family =
        msg->data_len > 0 && msg->payload[0] >> 4 == 6 ? VOREL_FAMILY_IPV6 : VOREL_FAMILY_IPV4;
    std::vector<KeyRef> refs;
    std::vector<vorel_iret> copies; // stable: reserved for every slot
    copies.reserve(registry.keys().size());
    std::string line;
    registry.run(
        msg, family,
        [&](unsigned slot, const vorel_iret &key) {
            copies.push_back(key);
            refs.push_back({slot, &copies.back()});
        },
        [&] {
            if (tweak != nullptr) tweak(copies);
            MemFile m;
            KernelFormat format(registry_columns(), m.out);
            format.write({msg, refs.data(), with_keys ? static_cast<uint32_t>(refs.size()) : 0});
            line = m.contents();
        });
    EXPECT_FALSE(line.empty());
    EXPECT_EQ(line.back(), '\n');
    if (!line.empty()) line.pop_back();
    EXPECT_EQ(line.find('\n'), std::string::npos);
    return line;
}

// A packet's keys as the cycle hands them over, kept past the cycle (the
// format reads no released value).
struct HandedOver {
    std::vector<vorel_iret> copies;
    std::vector<KeyRef> refs;
};
HandedOver hand_over(vorel_packet_msg *msg) {
    Registry &registry = base_registry();
    HandedOver h;
    h.copies.reserve(registry.keys().size());
    registry.run(
        msg, VOREL_FAMILY_IPV4,
        [&](unsigned slot, const vorel_iret &key) {
            h.copies.push_back(key);
            h.refs.push_back({slot, &h.copies.back()});
        },
        [] {});
    return h;
}

// Packets of one shape share one list of keys: the format keeps which key
// holds which field, never a value, and a list it has not seen under the
// shape's number is looked at anew.
TEST(KernelFormat, AShapeKeepsItsKeysNotTheirValues) {
    // The first IPv4 TCP and UDP lines.
    const auto first = [](const char *protocol) -> const KernelLine * {
        for (const KernelLine &k : kKernelLines)
            if (std::strstr(k.line, " TTL=") != nullptr && std::strstr(k.line, protocol) != nullptr)
                return &k;
        return nullptr;
    };
    const KernelLine *const tcp_line = first("PROTO=TCP ");
    const KernelLine *const other = first("PROTO=UDP ");
    ASSERT_TRUE(tcp_line != nullptr && other != nullptr);
    const KernelLine &tcp = *tcp_line;
    Message a = message_of(tcp);
    Message b = message_of(*other);
    HandedOver ka = hand_over(a.msg());
    HandedOver kb = hand_over(b.msg());
    MemFile m;
    KernelFormat format(registry_columns(), m.out);
    constexpr uint32_t kShape = 7;
    const auto view = [&](Message &msg, HandedOver &h, uint32_t shape) {
        return PacketView{msg.msg(), h.refs.data(), static_cast<uint32_t>(h.refs.size()),
                          VOREL_FAMILY_IPV4, shape};
    };
    format.write(view(a, ka, kShape));
    for (vorel_iret &key : ka.copies)
        if (std::strcmp(key.key, "ip.ttl") == 0) key.value.ui8 = 9;
    format.write(view(a, ka, kShape));
    format.write(view(b, kb, kShape));
    format.write(view(a, ka, kShape + 128)); // the same place, another number
    std::string tcp9 = tcp.line;
    const size_t ttl = tcp9.find(" TTL=");
    ASSERT_NE(ttl, std::string::npos);
    tcp9.replace(ttl, tcp9.find(' ', ttl + 1) - ttl, " TTL=9");
    EXPECT_EQ(m.contents(), std::string(tcp.line) + "\n" + tcp9 + "\n" + other->line + "\n" + tcp9 + "\n");
}

TEST(KernelFormat, WritesTheKernelsLineForEachPacket) {
    for (const KernelLine &k : kKernelLines) {
        Message m = message_of(k);
        EXPECT_EQ(kernel_line(m.msg()), k.line);
        EXPECT_EQ(kernel_line(m.msg(), false), k.line) << "from the bytes alone";
    }
}

// Whatever the cut, nothing past data_len is read (the sanitizer build
// sees to that), keys and bytes agree, and the line is one line of
// printable text that ends as the kernel's do.
TEST(KernelFormat, EveryCutLengthStaysInsideThePacket) {
    for (const KernelLine &k : kKernelLines) {
        const size_t full = from_hex(k.packet).size();
        for (size_t n = 0; n < full; ++n) {
            Message m = message_of(k, n);
            const std::string line = kernel_line(m.msg());
            ASSERT_EQ(line, kernel_line(m.msg(), false)) << k.line << " cut to " << n;
            for (char c : line)
                ASSERT_TRUE(c >= 0x20 && c < 0x7f) << line;
            if (n < 20) {
                ASSERT_TRUE(line.ends_with(" TRUNCATED")) << line;
            }
            // Else as the kernel ends a line, or where its buffer cuts it.
            ASSERT_TRUE(line.back() == ' ' || line.ends_with("TRUNCATED") || line.size() == 1016)
                << line;
        }
    }
}

// The first fixture whose line holds text.
const KernelLine &fixture_with(const char *text) {
    for (const KernelLine &k : kKernelLines)
        if (std::strstr(k.line, text) != nullptr) return k;
    ADD_FAILURE() << "no fixture with " << text;
    return kKernelLines[0];
}

TEST(KernelFormat, CutHeadersAsTheKernelCountsThem) {
    // An IPv4 TCP SYN cut inside its TCP header: INCOMPLETE with what is
    // left, and no mark behind it (the kernel stops there).
    Message m = message_of(fixture_with("OUT=wan0 MAC=c2:00:0d:35:3d:82:0a:51:65:83:e2:24:08:00 "
                                        "SRC=10.215.1.1 DST=10.215.2.2 LEN=60"),
                           30);
    m->mark = 5;
    EXPECT_TRUE(kernel_line(m.msg()).ends_with(" PROTO=TCP INCOMPLETE [10 bytes] "))
        << kernel_line(m.msg());
}

TEST(KernelFormat, KeysAreWhereValuesComeFrom) {
    Message m = message_of(fixture_with("DPT=80 WINDOW=64240"));
    const std::string line = kernel_line(m.msg(), true, [](std::vector<vorel_iret> &keys) {
        for (vorel_iret &k : keys) {
            if (std::strcmp(k.key, "ip.ttl") == 0) k.value.ui8 = 7;
            // A key of another type than the format expects is not used.
            if (std::strcmp(k.key, "tcp.dport") == 0) k.type = VTYPE_UINT32;
            // Nor is a key that no field reads, whatever its type says.
            if (std::strcmp(k.key, "tcp.seq") == 0) k.type = 0xffff;
        }
    });
    EXPECT_NE(line.find(" TTL=7 "), std::string::npos) << line;
    EXPECT_NE(line.find(" DPT=80 "), std::string::npos) << line;
}

struct TextCase {
    const char *what;
    const char *prefix;
    const char *in;
    const char *out;
    std::vector<uint8_t> mac;
    std::string head; // the line up to SRC=
};

class KernelFormatTexts : public testing::TestWithParam<TextCase> {};

TEST_P(KernelFormatTexts, HeadOfTheLine) {
    const TextCase &c = GetParam();
    Message m = message_of(kKernelLines[0]);
    set_text(m->prefix, sizeof m->prefix, c.prefix);
    set_text(m->indev_name, sizeof m->indev_name, c.in);
    set_text(m->outdev_name, sizeof m->outdev_name, c.out);
    m->mac_len = static_cast<uint8_t>(c.mac.size());
    if (!c.mac.empty())
        std::memcpy(m->mac, c.mac.data(), std::min<size_t>(c.mac.size(), sizeof m->mac));
    for (bool with_keys : {true, false}) {
        const std::string line = kernel_line(m.msg(), with_keys);
        EXPECT_EQ(line.substr(0, line.find("SRC=")), c.head) << (with_keys ? "keys" : "bytes");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, KernelFormatTexts,
    testing::Values(
        TextCase{"output hook", "P ", "", "eth0", {}, "P IN= OUT=eth0 "},
        TextCase{
            "input device without a link-layer header", "", "tun0", "", {}, "IN=tun0 OUT= MAC= "},
        TextCase{"capture without devices", "x ", "", "", {0xaa, 0x0b}, "x IN= OUT= MAC=aa:0b "},
        TextCase{"bytes the kernel log escapes",
                 "a\\b\x01\x7f\xc3\xa9 ",
                 "e\xff",
                 "",
                 {0x01},
                 "a\\x5cb\\x01\\x7f\\xc3\\xa9 IN=e\\xff OUT= MAC=01 "},
        TextCase{"a byte to escape behind the first sixteen",
                 "0123456789abcdef\x01\\z ",
                 "eth0",
                 "eth1",
                 {},
                 "0123456789abcdef\\x01\\x5cz IN=eth0 OUT=eth1 MAC= "},
        TextCase{"mac_len beyond the 80 bytes that mac holds", "", "eth0", "",
                 std::vector<uint8_t>(81, 0xee),
                 "IN=eth0 OUT= MAC=" +
                     [] {
                         std::string s;
                         for (int i = 0; i < 80; ++i)
                             s += i == 0 ? "ee" : ":ee";
                         return s;
                     }() +
                     " "}),
    [](const auto &info) {
        std::string name;
        for (const char *p = info.param.what; *p; ++p)
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

TEST(KernelFormat, BytesBehindTheNulAreNoText) {
    Message m = message_of(kKernelLines[0]);
    std::memset(m->prefix, 0x01, sizeof m->prefix);
    std::memcpy(m->prefix, "P", 2);
    std::memset(m->indev_name, '\\', sizeof m->indev_name);
    std::memcpy(m->indev_name, "eth0", 5);
    std::memset(m->outdev_name, 0xff, sizeof m->outdev_name);
    m->outdev_name[0] = '\0';
    const std::string line = kernel_line(m.msg());
    EXPECT_EQ(line.substr(0, line.find(" MAC=")), "PIN=eth0 OUT=");
}

TEST(KernelFormat, FieldsWithoutTheirNulStopAtTheirSize) {
    Message m = message_of(kKernelLines[0]);
    std::memset(m->prefix, 'p', sizeof m->prefix);
    std::memset(m->indev_name, 'i', sizeof m->indev_name);
    std::memset(m->outdev_name, 'o', sizeof m->outdev_name);
    const std::string line = kernel_line(m.msg());
    EXPECT_EQ(line.substr(0, line.find(" MAC=")),
              std::string(31, 'p') + "IN=" + std::string(15, 'i') + " OUT=" + std::string(15, 'o'));
}

} // namespace
} // namespace voreld::test
