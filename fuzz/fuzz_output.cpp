// The output stage with hostile texts: a packet from the input goes through
// the runtime's cycle into the line writer, text or JSON, and the line that
// comes out must read back strictly (every JSON line parses) to exactly the
// keys and values that went in.
//
// Input: one byte of options (bit 0: JSON; bit 1: write "raw.pkt"; bit 2:
// add a text key of the input's own; bit 3: an IPv6 message), for that key a name length byte, a
// 16-bit text length and the name and text bytes, then the packet message
// as fuzz_interpreters takes it (185 bytes of fixed part, then payload).

#include "run/columns.h"
#include "cli/options.h"
#include "fuzz/captured_output.h"
#include "fuzz/fuzz_support.h"
#include "outputs/formats/line_writer.h"
#include "outputs/formats/output.h"
#include "tests/support/line_reader.h"

#include <arpa/inet.h>

#include <charconv>
#include <string>
#include <vector>

namespace {

using voreld::test::Member;

voreld::fuzz::CapturedOutput *capture;

std::string hex(const uint8_t *p, size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// RFC 5952 text of an address, by the C library's inet_ntop, but for the
// deprecated IPv4-compatible form it still writes (::a.b.c.d): RFC 5952
// keeps mixed notation to IPv4-mapped addresses.
std::string ipv6_text(const uint8_t *a) {
    static constexpr uint8_t zeros[12] = {};
    const unsigned w6 = a[12] << 8 | a[13], w7 = a[14] << 8 | a[15];
    char buf[INET6_ADDRSTRLEN];
    if (std::memcmp(a, zeros, 12) == 0 && (w6 != 0 || w7 > 1)) {
        static constexpr char d[] = "0123456789abcdef";
        const auto group = [](unsigned v) {
            std::string g;
            for (int shift = 12; shift >= 0; shift -= 4)
                if (v >> shift || shift == 0) g += d[(v >> shift) & 15];
            return g;
        };
        return w6 == 0 ? "::" + group(w7) : "::" + group(w6) + ":" + group(w7);
    }
    FUZZ_CHECK(inet_ntop(AF_INET6, a, buf, sizeof buf) != nullptr);
    return buf;
}

std::string number(uint32_t v) {
    char buf[16];
    return std::string(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// What the writer must make of a key, rendered independently.
Member expected(const voreld::KeyColumn &column, const vorel_iret &key) {
    Member m{voreld::test::as_read_back(column.name), {}, false};
    switch (column.type) {
    case VTYPE_UINT8:
        m.value = number(key.value.ui8);
        break;
    case VTYPE_UINT16:
        m.value = number(key.value.ui16);
        break;
    case VTYPE_UINT32:
        m.value = number(key.value.ui32);
        break;
    case VTYPE_BOOL:
        m.value = number(key.value.b);
        break;
    case VTYPE_IPV4: {
        const uint32_t a = key.value.ui32;
        m.value = number(a >> 24) + "." + number(a >> 16 & 255) + "." + number(a >> 8 & 255) + "." +
                  number(a & 255);
        m.is_string = true;
        break;
    }
    case VTYPE_IPV6:
        m.value = ipv6_text(static_cast<const uint8_t *>(key.value.ptr));
        m.is_string = true;
        break;
    case VTYPE_STRING:
        m.value = voreld::test::as_read_back(static_cast<const char *>(key.value.ptr));
        m.is_string = true;
        break;
    case VTYPE_BYTES: {
        const vorel_iret *len = column.length_key;
        FUZZ_CHECK(len != nullptr && (len->flags & KEYF_PRESENT));
        m.value = hex(static_cast<const uint8_t *>(key.value.ptr), len->value.ui32);
        m.is_string = true;
        break;
    }
    default:
        voreld::fuzz::fail("a key type the target does not know");
    }
    return m;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    voreld::fuzz::load_base_module();
    capture = new voreld::fuzz::CapturedOutput("fuzz_output");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const uint8_t options = data[0];
    const bool json = options & 1;
    size_t at = 1;

    std::string extra_name, extra_text;
    const bool extra = options & 4;
    if (extra) {
        if (size < at + 3) return 0;
        const size_t name_len = data[at] & 63;
        const size_t text_len = size_t{data[at + 1]} << 8 | data[at + 2];
        at += 3;
        if (size - at < name_len + text_len) return 0;
        // Names and texts end at their NUL, as the records hold them.
        extra_name.assign(reinterpret_cast<const char *>(data + at), name_len);
        extra_name.resize(std::strlen(extra_name.c_str()));
        extra_text.assign(reinterpret_cast<const char *>(data + at + name_len), text_len);
        extra_text.resize(std::strlen(extra_text.c_str()));
        at += name_len + text_len;
        if (extra_name.empty()) extra_name = "fuzz.text";
    }

    voreld::Registry &registry = voreld::host_registry();
    // The command's columns, "raw.pkt" as the option bit says.
    std::vector<voreld::KeyColumn> columns;
    std::string error;
    FUZZ_CHECK(voreld::build_columns(registry, voreld::Options{}, columns, error));
    columns[static_cast<size_t>(registry.find_key("raw.pkt"))].selected = (options & 2) != 0;
    const unsigned extra_slot = static_cast<unsigned>(columns.size());
    vorel_iret extra_key{};
    if (extra) {
        columns.push_back({.name = extra_name, .type = VTYPE_STRING, .selected = true});
        extra_key.type = VTYPE_STRING;
        extra_key.flags = KEYF_PRESENT;
        extra_key.value.ptr = extra_text.data();
    }

    voreld::LineWriter writer(json ? voreld::Format::Json : voreld::Format::Text, columns,
                              capture->out);

    static voreld::fuzz::CycleChecker checker(registry);
    voreld::fuzz::ExactMessage m(data + at, size - at);
    std::vector<Member> want;
    std::vector<voreld::KeyRef> view;
    const uint32_t family = options & 8 ? VOREL_FAMILY_IPV6 : VOREL_FAMILY_IPV4;
    // The line is written as the command writes it: from the view, once the
    // cycle has handed every key over.
    checker.run(
        m.msg(), m.end(), family,
        [&](unsigned slot, const vorel_iret &key) {
            if (columns[slot].selected) want.push_back(expected(columns[slot], key));
            view.push_back({slot, &key});
        },
        [&] {
            if (extra) {
                want.push_back(expected(columns[extra_slot], extra_key));
                view.push_back({extra_slot, &extra_key});
            }
            writer.write({m.msg(), view.data(), static_cast<uint32_t>(view.size())});
        });
    FUZZ_CHECK(!capture->out.failed());

    // Exactly one line, whole, with the members in slot order.
    const std::string written = capture->take();
    FUZZ_CHECK(!written.empty() && written.back() == '\n');
    const std::string_view line(written.data(), written.size() - 1);
    FUZZ_CHECK(line.find('\n') == std::string_view::npos);
    std::vector<Member> got;
    voreld::test::LineReader reader(line);
    if (json) {
        FUZZ_CHECK(reader.json_object(got));
    } else {
        FUZZ_CHECK(reader.logfmt_pairs(got));
    }
    FUZZ_CHECK(got.size() == want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        FUZZ_CHECK(got[i].name == want[i].name);
        FUZZ_CHECK(got[i].value == want[i].value);
        // JSON: numbers bare, everything else a string.
        if (json) FUZZ_CHECK(got[i].is_string == want[i].is_string);
    }
    return 0;
}
