#include "render.h"
#include "tests/support/line_reader.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace voreld::test {
namespace {

// Cuts the output at each newline and drops the newline itself: "a\nb\n" gives "a" and "b", "\n"
// gives one empty line, and empty input gives no lines at all.
std::vector<std::string> split_lines(const std::string &s) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < s.size()) {
        const size_t nl = s.find('\n', at);
        // A tail without a newline is recorded as a test failure and left out of the result.
        // ADD_FAILURE does not stop the test, so the complete lines before the tail still reach
        // the caller.
        if (nl == std::string::npos) {
            ADD_FAILURE() << "output does not end with a complete line";
            break;
        }
        lines.push_back(s.substr(at, nl - at));
        // After the last newline this equals s.size(), which ends the loop without adding an empty
        // line behind the final terminator.
        at = nl + 1;
    }
    return lines;
}

// --- quoting and escaping of texts ---

struct TextCase {
    const char *what;
    std::string value;
    std::string logfmt; // the whole line
    std::string json;   // the whole line
};

// Holds no state. Both TEST_P bodies below run for each row, so one row pins the logfmt and the
// JSON form of the same text.
class TextValues : public testing::TestWithParam<TextCase> {};

TEST_P(TextValues, Logfmt) {
    EXPECT_EQ(string_line(Format::Text, GetParam().value), GetParam().logfmt);
}

TEST_P(TextValues, Json) {
    // The line is compared and also parsed, so an expected string in the table that is not JSON
    // itself fails here instead of passing because the writer makes the same mistake.
    const std::string line = string_line(Format::Json, GetParam().value);
    EXPECT_EQ(line, GetParam().json);
    EXPECT_TRUE(read_json(line)) << line;
}

INSTANTIATE_TEST_SUITE_P(
    Table, TextValues,
    testing::Values(
        TextCase{"plain", "eth0", "s=eth0", R"({"s":"eth0"})"},
        TextCase{"empty", "", R"(s="")", R"({"s":""})"},
        TextCase{"space", "DROP IN", R"(s="DROP IN")", R"({"s":"DROP IN"})"},
        TextCase{"equals", "a=b", R"(s="a=b")", R"({"s":"a=b"})"},
        TextCase{"quote", "say \"hi\"", R"(s="say \"hi\"")", R"({"s":"say \"hi\""})"},
        TextCase{"lone backslash stays bare", "C:\\log", R"(s=C:\log)", R"({"s":"C:\\log"})"},
        TextCase{"backslash in quotes", "a\\ b", R"(s="a\\ b")", R"({"s":"a\\ b"})"},
        TextCase{"newline, return, tab", "\n\r\t", R"(s="\n\r\t")", R"({"s":"\n\r\t"})"},
        TextCase{"other controls", "\x01\x08\x0c\x1b\x1f", R"(s="\u0001\u0008\u000c\u001b\u001f")",
                 R"({"s":"\u0001\u0008\u000c\u001b\u001f"})"},
        TextCase{"DEL", "a\x7f", R"(s="a\u007f")", R"({"s":"a\u007f"})"},
        TextCase{"slash is plain", "a/b", "s=a/b", R"({"s":"a/b"})"},
        TextCase{"two-byte UTF-8 stays bare", "caf\xc3\xa9", "s=caf\xc3\xa9",
                 "{\"s\":\"caf\xc3\xa9\"}"},
        TextCase{"three- and four-byte UTF-8", "\xe2\x82\xac\xf0\x9f\x98\x80",
                 "s=\xe2\x82\xac\xf0\x9f\x98\x80", "{\"s\":\"\xe2\x82\xac\xf0\x9f\x98\x80\"}"},
        TextCase{"UTF-8 kept inside quotes", "caf\xc3\xa9 au lait", "s=\"caf\xc3\xa9 au lait\"",
                 "{\"s\":\"caf\xc3\xa9 au lait\"}"},
        TextCase{"Latin-1 byte, not a character of it", "f\xfcr", R"(s="f\ufffdr")", R"({"s":"f\ufffdr"})"},
        TextCase{"0xff", "\xff", R"(s="\ufffd")", R"({"s":"\ufffd"})"},
        TextCase{"stray continuation", "\x80x", R"(s="\ufffdx")", R"({"s":"\ufffdx"})"},
        TextCase{"overlong", "\xc0\xaf", R"(s="\ufffd\ufffd")", R"({"s":"\ufffd\ufffd"})"},
        TextCase{"surrogate", "\xed\xa0\x80", R"(s="\ufffd\ufffd\ufffd")",
                 R"({"s":"\ufffd\ufffd\ufffd"})"},
        TextCase{"above U+10FFFF", "\xf4\x90\x80\x80", R"(s="\ufffd\ufffd\ufffd\ufffd")",
                 R"({"s":"\ufffd\ufffd\ufffd\ufffd"})"},
        // Valid UTF-8 that terminals and JSON readers act on.
        TextCase{"C1 controls", "a\xc2\x80\xc2\x9b[31m\xc2\x9f\xc2\xa0",
                 "s=\"a\\u0080\\u009b[31m\\u009f\xc2\xa0\"",
                 "{\"s\":\"a\\u0080\\u009b[31m\\u009f\xc2\xa0\"}"},
        TextCase{"line and paragraph separators",
                 "a\xe2\x80\xa8"
                 "b\xe2\x80\xa9",
                 R"(s="a\u2028b\u2029")", R"({"s":"a\u2028b\u2029"})"},
        TextCase{"bidirectional overrides and isolates",
                 "\xe2\x80\xaa\xe2\x80\xae"
                 "abc\xe2\x81\xa6\xe2\x81\xa9\xe2\x80\xa7\xe2\x81\xaa",
                 "s=\"\\u202a\\u202eabc\\u2066\\u2069\xe2\x80\xa7\xe2\x81\xaa\"",
                 "{\"s\":\"\\u202a\\u202eabc\\u2066\\u2069\xe2\x80\xa7\xe2\x81\xaa\"}"},
        TextCase{"sequence cut by the end", "\xe2\x82", R"(s="\ufffd\ufffd")",
                 R"({"s":"\ufffd\ufffd"})"},
        TextCase{"bad lead, good sequence behind", "\xe2\xc3\xa9", "s=\"\\ufffd\xc3\xa9\"",
                 "{\"s\":\"\\ufffd\xc3\xa9\"}"},
        // Texts past the one-pass length go out in pieces.
        TextCase{"long, bare", std::string(513, 'x'), "s=" + std::string(513, 'x'),
                 R"({"s":")" + std::string(513, 'x') + R"("})"},
        TextCase{"long, bare with a backslash", std::string(512, 'x') + "\\",
                 "s=" + std::string(512, 'x') + "\\",
                 R"({"s":")" + std::string(512, 'x') + R"(\\"})"},
        TextCase{"long, quoted by its last byte", std::string(5000, 'x') + " ",
                 "s=\"" + std::string(5000, 'x') + " \"",
                 R"({"s":")" + std::string(5000, 'x') + R"( "})"}));

// A string key that is present but has a null pointer is still written, in the same form as an
// empty text; the key is not dropped from the line.
TEST(TextValues, NullPointerIsEmpty) {
    vorel_iret k = present(VTYPE_STRING);
    k.value.ptr = nullptr;
    EXPECT_EQ(line_of(Format::Text, {column("s", VTYPE_STRING)}, {{0, k}}), R"(s="")");
    EXPECT_EQ(line_of(Format::Json, {column("s", VTYPE_STRING)}, {{0, k}}), R"({"s":""})");
}

TEST(TextValues, OneTroublesomeByteAtEveryPosition) {
    // Long enough for the sixteen-byte steps and their tails, and past the
    // longest text the writers copy in registers (kPlainTextMax).
    struct Byte {
        char c;
        std::string escaped;
        bool quotes; // in logfmt
    };
    const Byte bytes[] = {{' ', " ", true},          {'=', "=", true},
                          {'"', "\\\"", true},       {'\\', "\\\\", false},
                          {'\x01', "\\u0001", true}, {'\x7f', "\\u007f", true},
                          {'\xff', "\\ufffd", true}};
    for (size_t len = 1; len <= 64; ++len) {
        std::string plain;
        for (size_t i = 0; i < len; ++i)
            plain += static_cast<char>('a' + i % 26);
        ASSERT_EQ(string_line(Format::Text, plain), "s=" + plain);
        for (size_t at = 0; at < len; ++at) {
            for (const Byte &b : bytes) {
                std::string text = plain;
                text[at] = b.c;
                const std::string escaped = plain.substr(0, at) + b.escaped + plain.substr(at + 1);
                const std::string logfmt = b.quotes ? "s=\"" + escaped + "\"" : "s=" + text;
                ASSERT_EQ(string_line(Format::Text, text), logfmt)
                    << "length " << len << " at " << at;
                ASSERT_EQ(string_line(Format::Json, text), R"({"s":")" + escaped + R"("})")
                    << "length " << len << " at " << at;
            }
        }
    }
}

TEST(TextValues, MultiByteSequencesAcrossSixteenByteSteps) {
    for (size_t lead = 0; lead <= 20; ++lead) {
        for (const char *seq : {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"}) {
            const std::string text = std::string(lead, 'x') + seq + std::string(20, 'y');
            ASSERT_EQ(string_line(Format::Text, text), "s=" + text) << lead;
            // Cut short just before the end: the byte is no character.
            const std::string cut = std::string(lead, 'x') + std::string(seq).substr(0, 1);
            ASSERT_EQ(read_logfmt(string_line(Format::Text, cut)).value()[0].value,
                      std::string(lead, 'x') + "\xef\xbf\xbd");
        }
    }
}

// --- hostile log prefixes: every line parses and gives back the bytes ---

// Prefixes as an nft rule could set them (at most 31 bytes, as NFLOG cuts).
constexpr char kQuotesAndBackslash[] = R"(DROP "in" \ \")";   // quotes, backslashes
constexpr char kTerminalEscape[] = "\x1b[31mALERT\x1b[0m\a";  // ANSI colour codes, bell
constexpr char kLatin1[] = "Zugriff f\xfcr \xc4nderung";      // "für", "Änderung" in Latin-1
constexpr char kCutUtf8[] = "ok \xe2\x82";                    // "€" cut after two bytes
constexpr char kFakeJson[] = "\",\"ip.saddr\":\"6.6.6.6";     // tries to add a member
constexpr char kFakeLogfmt[] = "x ip.saddr=6.6.6.6";          // tries to add a pair
constexpr char kNewlineInjection[] = "a\nip.saddr=6.6.6.6\r"; // tries to start a line
// Joins valid two-byte and four-byte sequences with a byte that cannot occur in UTF-8, a control
// character, the characters special to logfmt, and an encoded surrogate, so that the writer must
// switch between copying and escaping within one text.
constexpr char kMixed[] = "\xc3\xa9\xff\x01=\"\\\xf0\x9f\x98\x80\xed\xa0\x80";

// The position in this list is the slot number: check_round_trip refers to prefix, mark and
// interface as 0, 1 and 2 and expects the members back in that order.
const std::vector<KeyColumn> kOobColumns = {column("oob.prefix", VTYPE_STRING),
                                            column("oob.mark", VTYPE_UINT32),
                                            column("oob.in", VTYPE_STRING)};

// Writes one line per text as "oob.prefix", with a mark and an interface
// around it, and reads every line back.
void check_round_trip(Format f, const std::vector<std::string> &texts) {
    MemFile m(8192); // small, so that lines also straddle buffer drains
    // One writer serves all the texts, so state left over from one line would show in the next.
    LineWriter w(f, kOobColumns, m.out);
    vorel_iret mark = present(VTYPE_UINT32);
    mark.value.ui32 = 7;
    const vorel_iret in = string_key("eth0");
    for (const std::string &t : texts) {
        // The key carries a pointer and no length, so a text must not contain a NUL: the value
        // would end there and the comparison below would fail. The characters belong to texts,
        // which outlives the write.
        const vorel_iret prefix = string_key(t.c_str());
        // In gtest a failed ASSERT returns from this helper only. That is why the helper returns
        // void, and why the calling test goes on to its next call.
        ASSERT_TRUE(write_line(w, m.out, {{0, &prefix}, {1, &mark}, {2, &in}}));
    }
    const std::vector<std::string> lines = split_lines(m.contents());
    // Catches a newline that gets through unescaped: it would split one line into two and raise
    // the count. It also keeps texts[i] below in step with lines[i].
    ASSERT_EQ(lines.size(), texts.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        // An empty optional means that the line did not parse, which is kept apart from a line
        // that parses but has the wrong members.
        std::optional<std::vector<Member>> got;
        if (f == Format::Json) {
            got = read_json(lines[i]);
            ASSERT_TRUE(got) << "not JSON: " << lines[i];
        } else {
            got = read_logfmt(lines[i]);
            ASSERT_TRUE(got) << "not logfmt: " << lines[i];
        }
        // Must hold before the indexing below. It also shows that a text such as kFakeLogfmt did
        // not turn into an additional member.
        ASSERT_EQ(got->size(), 3u) << lines[i];
        EXPECT_EQ((*got)[0].name, "oob.prefix");
        EXPECT_EQ((*got)[0].value, as_read_back(texts[i])) << lines[i];
        EXPECT_EQ((*got)[1].name, "oob.mark");
        // The readers return numbers as text, so the mark written as 7 is compared with the string
        // "7". These neighbours show that a difficult prefix does not disturb what follows it.
        EXPECT_EQ((*got)[1].value, "7");
        EXPECT_EQ((*got)[2].value, "eth0");
    }
}

std::vector<std::string> hostile_prefixes() {
    return {kQuotesAndBackslash, kTerminalEscape, kLatin1,           kCutUtf8,
            kFakeJson,           kFakeLogfmt,     kNewlineInjection, kMixed};
}

// Every byte alone and every pair of bytes (no NUL: it ends the text).
std::vector<std::string> all_byte_pairs() {
    // Yields 255 single bytes and 255 * 255 = 65025 pairs, 65280 texts in total.
    std::vector<std::string> t;
    // The counters are int, not uint8_t, since an eight-bit counter is always below 256 and the
    // loop would not end.
    for (int a = 1; a < 256; ++a) {
        t.emplace_back(1, static_cast<char>(a));
        // The two braced chars form an initializer list, which makes a string of exactly these two
        // bytes.
        for (int b = 1; b < 256; ++b)
            t.push_back({static_cast<char>(a), static_cast<char>(b)});
    }
    return t;
}

// Deterministic texts built from the pieces that trouble writers.
std::vector<std::string> mixed_texts(size_t count, size_t max_len) {
    // Holds ordinary characters, valid sequences and invalid ones. Neighbours can also combine:
    // "\xdf" followed by "\x80" becomes a valid two-byte sequence, and so does "\xe2\x82" followed
    // by "\x80" as a three-byte one. The writer therefore has to judge the joined bytes, not the
    // pieces.
    static const char *const pieces[] = {"a",
                                         "Z",
                                         " ",
                                         "=",
                                         "\"",
                                         "\\",
                                         "\n",
                                         "\t",
                                         "\x01",
                                         "\x7f",
                                         "\xc3\xa9",
                                         "\xe2\x82\xac",
                                         "\xf0\x9f\x98\x80",
                                         "\xed\xa0\x80",
                                         "\xc0\xaf",
                                         "\xff",
                                         "\x80",
                                         "\xe2\x82",
                                         "\xf4\x90\x80\x80",
                                         "\xdf"};
    // State of a xorshift generator. It must not start at zero, because shifts and XORs of zero
    // stay zero. Being local, it starts afresh on each call, so equal arguments give equal texts,
    // and the JSON and logfmt tests see the same ones.
    uint64_t x = 0x9e3779b97f4a7c15u;
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    std::vector<std::string> t;
    for (size_t i = 0; i < count; ++i) {
        std::string s;
        // Draws a length from 0 to max_len inclusive. A length of 0 skips the loop below and adds
        // an empty text.
        const size_t len = next() % (max_len + 1);
        // Whole pieces are appended until the length is reached, so a text can run past it by up
        // to three bytes: with a length of 31 and 30 bytes so far, a four-byte piece gives 34.
        // Callers must not take max_len as a strict limit.
        while (s.size() < len)
            s += pieces[next() % std::size(pieces)];
        t.push_back(s);
    }
    return t;
}

// The three sets complement each other: chosen attempts to break out of the value, each short byte
// combination, and longer random mixtures in which valid and invalid sequences meet.
TEST(HostilePrefix, JsonLinesParseAndKeepTheBytes) {
    check_round_trip(Format::Json, hostile_prefixes());
    check_round_trip(Format::Json, all_byte_pairs());
    check_round_trip(Format::Json, mixed_texts(20000, 31));
}

// Repeats the same texts for logfmt, where the decision to quote the whole value is an additional
// way to go wrong.
TEST(HostilePrefix, LogfmtLinesParseAndKeepTheBytes) {
    check_round_trip(Format::Text, hostile_prefixes());
    check_round_trip(Format::Text, all_byte_pairs());
    check_round_trip(Format::Text, mixed_texts(20000, 31));
}

// Lengths are drawn from 0 to 40000 against the 8192 that check_round_trip gives its MemFile, so a
// single value can span several drains. An escape divided between two of them must still come out
// whole.
TEST(HostilePrefix, TextsLongerThanTheBufferRoundTrip) {
    // Texts that need several escape pieces and buffer drains each.
    check_round_trip(Format::Json, mixed_texts(20, 40000));
    check_round_trip(Format::Text, mixed_texts(20, 40000));
}

// Pins the exact lines in addition to the round trip. In JSON the quotes of the text are escaped,
// so its comma and colon stay content. In logfmt the space and the equals sign force quotes, and
// the newline becomes a backslash and an n, so no second line starts.
TEST(HostilePrefix, InjectionStaysInsideTheValue) {
    EXPECT_EQ(string_line(Format::Json, kFakeJson), R"({"s":"\",\"ip.saddr\":\"6.6.6.6"})");
    EXPECT_EQ(string_line(Format::Text, kFakeLogfmt), R"(s="x ip.saddr=6.6.6.6")");
    EXPECT_EQ(string_line(Format::Text, kNewlineInjection), R"(s="a\nip.saddr=6.6.6.6\r")");
}

// --- typed values ---

struct TypedCase {
    const char *what;
    uint16_t type;
    // Only 32 bits wide, so the 64-bit types cannot be put in this table and have a test of their
    // own, SixtyFourBitNumbers.
    uint32_t value;
    std::string logfmt;
    std::string json;
};

// A number at an edge of the digit tables: each count of digits, and zeros
// inside, where a dropped pair would show.
TypedCase number_case(uint16_t type, uint32_t v) {
    // std::to_string supplies the expected digits independently of the writer. For 10203 a writer
    // that works in pairs has to keep the zeros of 02 and 03, while the leading 1 must not become
    // 01.
    const std::string digits = std::to_string(v);
    return {"digit-count edge", type, v, "v=" + digits, R"({"v":)" + digits + "}"};
}

vorel_iret typed_key(uint16_t type, uint32_t v) {
    vorel_iret k = present(type);
    // Garbage in the wider members: the writer must read the one the
    // type names.
    k.value.ui64 = 0xa5a5a5a5a5a5a5a5u;
    // Stores into the member that matches the type, after the fill above, so that the value itself
    // is not overwritten by the garbage.
    switch (type) {
    case VTYPE_UINT8:
        k.value.ui8 = static_cast<uint8_t>(v);
        break;
    case VTYPE_UINT16:
        k.value.ui16 = static_cast<uint16_t>(v);
        break;
    case VTYPE_BOOL:
        // The cast keeps 15 as 15, where a conversion to bool would make it 1. The row for
        // tcp.res1 relies on this and expects v=15.
        k.value.b = static_cast<uint8_t>(v);
        break;
    // Takes VTYPE_UINT32 and VTYPE_IPV4. Keys that hold a pointer or 64 bits must not be built
    // here, since v can supply neither; the tests set those members by hand.
    default:
        k.value.ui32 = v;
        break;
    }
    return k;
}

class TypedValues : public testing::TestWithParam<TypedCase> {};

TEST_P(TypedValues, BothFormats) {
    const TypedCase &c = GetParam();
    // The same keys are used for both formats, so the two expected strings describe one and the
    // same value.
    const Keys keys = {{0, typed_key(c.type, c.value)}};
    EXPECT_EQ(line_of(Format::Text, {column("v", c.type)}, keys), c.logfmt);
    EXPECT_EQ(line_of(Format::Json, {column("v", c.type)}, keys), c.json);
}

// Numbers and bools stand bare in JSON, addresses are strings. An IPv4 value has its first octet
// in the highest byte: 0xc0a80102 splits into c0, a8, 01, 02 and reads 192.168.1.2. The number
// rows sit on both sides of a change in digit count, such as 9999 and 10000.
INSTANTIATE_TEST_SUITE_P(
    Table, TypedValues,
    testing::Values(TypedCase{"uint8 0", VTYPE_UINT8, 0, "v=0", R"({"v":0})"},
                    TypedCase{"uint8 max", VTYPE_UINT8, 255, "v=255", R"({"v":255})"},
                    TypedCase{"uint16 port", VTYPE_UINT16, 443, "v=443", R"({"v":443})"},
                    TypedCase{"uint16 max", VTYPE_UINT16, 65535, "v=65535", R"({"v":65535})"},
                    TypedCase{"uint32 0", VTYPE_UINT32, 0, "v=0", R"({"v":0})"},
                    TypedCase{"uint32 max", VTYPE_UINT32, 4294967295u, "v=4294967295",
                              R"({"v":4294967295})"},
                    number_case(VTYPE_UINT16, 256), number_case(VTYPE_UINT16, 999),
                    number_case(VTYPE_UINT16, 1000), number_case(VTYPE_UINT16, 9999),
                    number_case(VTYPE_UINT16, 10000), number_case(VTYPE_UINT16, 10203),
                    number_case(VTYPE_UINT32, 99999), number_case(VTYPE_UINT32, 100000),
                    number_case(VTYPE_UINT32, 999999), number_case(VTYPE_UINT32, 1000000),
                    number_case(VTYPE_UINT32, 1000001), number_case(VTYPE_UINT32, 12345678),
                    number_case(VTYPE_UINT32, 99999999), number_case(VTYPE_UINT32, 100000000),
                    number_case(VTYPE_UINT32, 100000001), number_case(VTYPE_UINT32, 999999999),
                    number_case(VTYPE_UINT32, 1000000000), number_case(VTYPE_UINT32, 1020304050),
                    TypedCase{"bool false", VTYPE_BOOL, 0, "v=0", R"({"v":0})"},
                    TypedCase{"bool true", VTYPE_BOOL, 1, "v=1", R"({"v":1})"},
                    TypedCase{"bool carrying tcp.res1", VTYPE_BOOL, 15, "v=15", R"({"v":15})"},
                    TypedCase{"ipv4 zero", VTYPE_IPV4, 0, "v=0.0.0.0", R"({"v":"0.0.0.0"})"},
                    TypedCase{"ipv4 private", VTYPE_IPV4, 0xc0a80102u, "v=192.168.1.2",
                              R"({"v":"192.168.1.2"})"},
                    TypedCase{"ipv4 digit counts", VTYPE_IPV4, 0x0a40630au, "v=10.64.99.10",
                              R"({"v":"10.64.99.10"})"},
                    TypedCase{"ipv4 broadcast", VTYPE_IPV4, 0xffffffffu, "v=255.255.255.255",
                              R"({"v":"255.255.255.255"})"}));

// 64-bit counts and nanosecond time stamps: every step of eight digits,
// with zeros inside where a dropped pair would show.
TEST(TypedValues, SixtyFourBitNumbers) {
    for (const uint16_t type : {uint16_t{VTYPE_UINT64}, uint16_t{VTYPE_TIME_NS}}) {
        // The values lie on both sides of the 32-bit limit and reach the 20 digits of UINT64_MAX.
        // 100000000000000001 splits from the right into 10, 00000000 and 00000001, so a writer
        // that drops leading zeros of an inner group of eight would shorten it.
        for (const uint64_t v :
             {uint64_t{0}, uint64_t{4294967295u}, uint64_t{4294967296u}, uint64_t{10000000000},
              uint64_t{100000000000000001}, uint64_t{1798205186639488764u}, UINT64_MAX}) {
            vorel_iret k = present(type);
            k.value.ui64 = v;
            const Keys keys = {{0, k}};
            const std::string digits = std::to_string(v);
            EXPECT_EQ(line_of(Format::Text, {column("v", type)}, keys), "v=" + digits);
            EXPECT_EQ(line_of(Format::Json, {column("v", type)}, keys), R"({"v":)" + digits + "}");
        }
    }
}

// --- IPv6 addresses, RFC 5952 ---

TEST(Ipv6Text, Rfc5952FormInBothFormats) {
    using A = std::array<uint8_t, 16>;
    // Each row fixes one rule: only a run of two or more zero groups is shortened, the longest run
    // wins, and the first wins a tie. Groups lose their leading zeros, as 0x0c00 gives c00. The
    // dotted ending applies only behind ffff; behind fffe the bytes 192, 0, 2, 1 are written as
    // c000:201.
    const struct {
        const char *what;
        // Sixteen bytes in network order, two to a group. The empty braces of the all-zeros row
        // fill the array with zeros.
        A bytes;
        const char *text;
    } cases[] = {
        {"documentation host",
         {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
         "2001:db8::1"},
        {"a single zero group stays",
         {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1},
         "2001:db8:0:1:1:1:1:1"},
        {"the longer run is cut",
         {0x20, 0x01, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1},
         "2001:0:0:1::1"},
        {"of two equal runs the first",
         {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1},
         "2001:db8::1:0:0:1"},
        {"IPv4-mapped",
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1},
         "::ffff:192.0.2.1"},
        {"IPv4-mapped zero",
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0},
         "::ffff:0.0.0.0"},
        {"all zeros", {}, "::"},
        {"loopback", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
        {"run at the end", {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "fe80::"},
        {"leading zeros dropped, lower case",
         {0x00, 0x01, 0x00, 0x20, 0x03, 0x00, 0xab, 0xcd, 0xef, 0x01, 0x00, 0x0a, 0x00, 0xb0, 0x0c,
          0x00},
         "1:20:300:abcd:ef01:a:b0:c00"},
        {"longest text",
         {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
          0xff},
         "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
        {"not mapped: ::fffe:...",
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xfe, 192, 0, 2, 1},
         "::fffe:c000:201"},
    };
    for (const auto &c : cases) {
        vorel_iret k = present(VTYPE_IPV6);
        // The key's pointer is not const, hence the cast. The bytes belong to cases and stay alive
        // through both line_of calls.
        k.value.ptr = const_cast<uint8_t *>(c.bytes.data());
        // Behind a long address, a further key shows that nothing spills.
        const std::vector<KeyColumn> cols = {column("ip6.saddr", VTYPE_IPV6),
                                             column("n", VTYPE_UINT8)};
        const Keys keys = {{0, k}, {1, typed_key(VTYPE_UINT8, 7)}};
        EXPECT_EQ(line_of(Format::Text, cols, keys), std::string("ip6.saddr=") + c.text + " n=7")
            << c.what;
        const std::string json = line_of(Format::Json, cols, keys);
        EXPECT_EQ(json, std::string(R"({"ip6.saddr":")") + c.text + R"(","n":7})") << c.what;
        EXPECT_TRUE(read_json(json)) << json;
    }
    // No address is set here, and the expected result is an empty quoted value, as for a string
    // without a pointer.
    vorel_iret null_address = present(VTYPE_IPV6);
    EXPECT_EQ(line_of(Format::Text, {column("a", VTYPE_IPV6)}, {{0, null_address}}), R"(a="")");
}

TEST(Line, RealisticPacketInSlotOrder) {
    // What BASE yields for a TCP SYN 10.0.0.1:40000 -> 10.0.0.2:22 logged
    // with the prefix "DROP IN: " on eth0.
    const std::vector<KeyColumn> cols = {
        column("oob.prefix", VTYPE_STRING), column("oob.mark", VTYPE_UINT32),
        column("oob.in", VTYPE_STRING),     column("oob.out", VTYPE_STRING),
        column("ip.saddr", VTYPE_IPV4),     column("ip.daddr", VTYPE_IPV4),
        column("ip.protocol", VTYPE_UINT8), column("tcp.sport", VTYPE_UINT16),
        column("tcp.dport", VTYPE_UINT16),  column("tcp.syn", VTYPE_BOOL)};
    // The slot numbers follow the order of cols. The mark 0x10 is expected in decimal as 16, and
    // the empty oob.out is still written, as "", because the key is present.
    const Keys keys = {{0, string_key("DROP IN: ")},
                       {1, typed_key(VTYPE_UINT32, 0x10)},
                       {2, string_key("eth0")},
                       {3, string_key("")},
                       {4, typed_key(VTYPE_IPV4, 0x0a000001)},
                       {5, typed_key(VTYPE_IPV4, 0x0a000002)},
                       {6, typed_key(VTYPE_UINT8, 6)},
                       {7, typed_key(VTYPE_UINT16, 40000)},
                       {8, typed_key(VTYPE_UINT16, 22)},
                       {9, typed_key(VTYPE_BOOL, 1)}};
    EXPECT_EQ(line_of(Format::Text, cols, keys),
              R"(oob.prefix="DROP IN: " oob.mark=16 oob.in=eth0 oob.out="" ip.saddr=10.0.0.1 )"
              R"(ip.daddr=10.0.0.2 ip.protocol=6 tcp.sport=40000 tcp.dport=22 tcp.syn=1)");
    EXPECT_EQ(line_of(Format::Json, cols, keys),
              R"({"oob.prefix":"DROP IN: ","oob.mark":16,"oob.in":"eth0","oob.out":"",)"
              R"("ip.saddr":"10.0.0.1","ip.daddr":"10.0.0.2","ip.protocol":6,"tcp.sport":40000,)"
              R"("tcp.dport":22,"tcp.syn":1})");
}

// --- which keys are written ---

TEST(Line, SkipsUnselectedAndUnknownKeysWithoutStraySeparators) {
    const std::vector<KeyColumn> cols = {
        column("a", VTYPE_UINT8, false), // not selected
        column("b", 0x0015),             // a type code this writer does not know of
        column("c", VTYPE_UINT8), column("d", VTYPE_UINT8, false), column("e", VTYPE_UINT8)};
    const vorel_iret k = typed_key(VTYPE_UINT8, 1);
    // Slots 0, 1 and 3 must leave no trace, and slot 99 lies beyond the five columns, so the
    // writer may not index with it unchecked. As c is the first key written, a separator placed by
    // slot number instead of by what was written would show in front of it.
    const Keys keys = {{0, k}, {1, k}, {2, k}, {3, k}, {4, k}, {99, k}}; // 99: no such slot
    EXPECT_EQ(line_of(Format::Text, cols, keys), "c=1 e=1");
    EXPECT_EQ(line_of(Format::Json, cols, keys), R"({"c":1,"e":1})");
}

// With no key left to write, logfmt has nothing to show, while JSON keeps its braces so that the
// line is still a complete object.
TEST(Line, PacketWithNothingToWrite) {
    const std::vector<KeyColumn> cols = {column("a", VTYPE_UINT8, false)};
    const Keys keys = {{0, typed_key(VTYPE_UINT8, 1)}};
    EXPECT_EQ(line_of(Format::Text, cols, keys), "");
    EXPECT_EQ(line_of(Format::Json, cols, keys), "{}");
}

TEST(Line, KeyNamesAreEscapedToo) {
    const vorel_iret k = typed_key(VTYPE_UINT8, 1);
    struct NameCase {
        std::string name, logfmt, json;
    };
    const NameCase cases[] = {
        {"a b", R"("a b"=1)", R"({"a b":1})"},
        {"q\"", R"("q\""=1)", R"({"q\"":1})"},
        {"x=y", R"("x=y"=1)", R"({"x=y":1})"},
        {"\x01\xff", R"("\u0001\ufffd"=1)", R"({"\u0001\ufffd":1})"},
        {"", R"(""=1)", R"({"":1})"},
        {"back\\slash", R"(back\slash=1)", R"({"back\\slash":1})"},
    };
    for (const NameCase &c : cases) {
        EXPECT_EQ(line_of(Format::Text, {column(c.name, VTYPE_UINT8)}, {{0, k}}), c.logfmt);
        EXPECT_EQ(line_of(Format::Json, {column(c.name, VTYPE_UINT8)}, {{0, k}}), c.json);
    }
}

TEST(Line, NamesLongerThanAColumnHoldsBeforeEveryKindOfValue) {
    // Sixteen bytes of head are kept with a column; "ip6.payloadlen" in
    // JSON already takes seventeen.
    const std::string long_name = "a.name.of.forty.bytes.for.the.long.head";
    const std::string huge_name(5000, 'n');
    static const uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    vorel_iret addr6 = present(VTYPE_IPV6);
    addr6.value.ptr = const_cast<uint8_t *>(v6);
    // The long name stands in front of a number, both address types and a text, since each kind of
    // value follows its name in its own way. The short columns at both ends show that the writer
    // gets into and out of the long case without damage to its neighbours.
    const std::vector<KeyColumn> cols = {
        column("s", VTYPE_UINT8),        column(long_name, VTYPE_UINT16),
        column(long_name, VTYPE_IPV4),   column(long_name, VTYPE_IPV6),
        column(long_name, VTYPE_STRING), column(huge_name, VTYPE_UINT32),
        column("e", VTYPE_UINT8)};
    const Keys keys = {{0, typed_key(VTYPE_UINT8, 7)},
                       {1, typed_key(VTYPE_UINT16, 65535)},
                       {2, typed_key(VTYPE_IPV4, 0x0a000001)},
                       {3, addr6},
                       {4, string_key("x y")},
                       {5, typed_key(VTYPE_UINT32, 10)},
                       {6, typed_key(VTYPE_UINT8, 8)}};
    const std::string &n = long_name;
    EXPECT_EQ(line_of(Format::Text, cols, keys), "s=7 " + n + "=65535 " + n + "=10.0.0.1 " + n +
                                                     "=2001:db8::1 " + n + "=\"x y\" " + huge_name +
                                                     "=10 e=8");
    EXPECT_EQ(line_of(Format::Json, cols, keys),
              R"({"s":7,")" + n + R"(":65535,")" + n + R"(":"10.0.0.1",")" + n +
                  R"(":"2001:db8::1",")" + n + R"(":"x y",")" + huge_name + R"(":10,"e":8})");
}

TEST(Line, RunsOfEightBitKeysOfEveryLength) {
    // Two in a row are written as one step: runs of odd and even length,
    // between keys of other kinds, every digit count.
    const uint8_t values[] = {0, 9, 10, 99, 100, 255, 1};
    for (size_t run = 1; run <= 7; ++run) {
        std::vector<KeyColumn> cols = {column("a", VTYPE_UINT16)};
        Keys keys = {{0, typed_key(VTYPE_UINT16, 443)}};
        std::string text = "a=443", json = R"({"a":443)";
        for (size_t i = 0; i < run; ++i) {
            const std::string name = "b" + std::to_string(i);
            cols.push_back(column(name, i % 2 ? VTYPE_BOOL : VTYPE_UINT8));
            keys.push_back({static_cast<unsigned>(i + 1),
                            typed_key(i % 2 ? VTYPE_BOOL : VTYPE_UINT8, values[i])});
            text += " " + name + "=" + std::to_string(values[i]);
            json += ",\"" + name + "\":" + std::to_string(values[i]);
        }
        cols.push_back(column("z", VTYPE_IPV4));
        keys.push_back({static_cast<unsigned>(run + 1), typed_key(VTYPE_IPV4, 0x01020304)});
        EXPECT_EQ(line_of(Format::Text, cols, keys), text + " z=1.2.3.4");
        EXPECT_EQ(line_of(Format::Json, cols, keys), json + R"(,"z":"1.2.3.4"})");
    }
}

TEST(Line, ManyKeysAndTextsThroughASmallBuffer) {
    // More keys than the room asked for at a line's start holds, and texts
    // between them, so that the buffer is drained inside lines.
    for (const size_t count : {8u, 60u, 200u}) {
        std::vector<KeyColumn> cols;
        std::vector<std::pair<unsigned, vorel_iret>> keys;
        std::vector<std::string> texts;
        texts.reserve(count);
        for (size_t i = 0; i < count; ++i) {
            cols.push_back(column("k" + std::to_string(i), i % 3 ? VTYPE_UINT32 : VTYPE_STRING));
            if (i % 3 != 0) {
                keys.push_back({static_cast<unsigned>(i), typed_key(VTYPE_UINT32, 4000000000u)});
            } else {
                texts.push_back(std::string(i % 700, 'x') + (i % 2 ? " " : ""));
                keys.push_back({static_cast<unsigned>(i), string_key(texts.back().c_str())});
            }
        }
        for (Format f : {Format::Text, Format::Json}) {
            MemFile m(8192);
            LineWriter w(f, cols, m.out);
            std::vector<KeyRef> view;
            for (const auto &[slot, key] : keys)
                view.push_back({slot, &key});
            // Every other line by its shape, which walks its steps.
            for (int line = 0; line < 20; ++line)
                ASSERT_TRUE(write_line(w, m.out, view, line % 2 ? 3 : PacketView::kNoShape));
            const std::vector<std::string> lines = split_lines(m.contents());
            ASSERT_EQ(lines.size(), 20u);
            for (const std::string &l : lines) {
                const auto members = f == Format::Json ? read_json(l) : read_logfmt(l);
                ASSERT_TRUE(members.has_value()) << l.substr(0, 200);
                ASSERT_EQ(members->size(), count);
                for (size_t i = 0; i < count; ++i) {
                    ASSERT_EQ((*members)[i].name, "k" + std::to_string(i));
                    const std::string want = i % 3 ? "4000000000" : texts[i / 3];
                    ASSERT_EQ((*members)[i].value, want) << count << " keys, key " << i;
                }
            }
        }
    }
}

// --- the time key ---

// The writer keeps the time key's text up to the second and adds each
// packet's microseconds: across seconds, back in time, fractions that are
// no time and seconds beyond the years a text can show, every line's time
// is what the time text makes of its own stamp, in both zones.
TEST(TimeKey, EachLineHasItsOwnStamp) {
    struct Stamp {
        int64_t sec, usec;
    };
    const Stamp stamps[] = {{INT64_MIN, 0},        {1704067200, 3},       {1704067200, 999999},
                            {1704067201, 0},       {1704067201, -1},      {1704067201, 1000000},
                            {1704067201, 42},      {1704067199, 500000},  {0, 0},
                            {253402300799, 1},     {INT64_MIN, 1},        {1774745999, 123456},
                            {1774746000, 654321},  {1704067200, 7}};
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    const vorel_iret k = typed_key(VTYPE_UINT8, 9);
    for (const TimeZone zone : {TimeZone::Utc, TimeZone::Local}) {
        for (const Format f : {Format::Text, Format::Json}) {
            MemFile m;
            LineWriter w(f, {column("k", VTYPE_UINT8)}, m.out);
            w.set_time(zone);
            const std::vector<KeyRef> view = {{0, &k}};
            std::string want;
            for (const Stamp &st : stamps) {
                vorel_packet_msg msg{};
                msg.timestamp_sec = st.sec;
                msg.timestamp_usec = st.usec;
                w.write({&msg, view.data(), 1, VOREL_FAMILY_IPV4, 5});
                TimeText t(zone == TimeZone::Local ? TimeText::Style::Rfc3339Local
                                                   : TimeText::Style::Rfc3339Utc);
                char buf[TimeText::kRoom];
                char *end = t.put(buf, st.sec, st.usec);
                const std::string time = end == nullptr ? "" : std::string(buf, static_cast<size_t>(end - buf));
                if (f == Format::Json)
                    want += time.empty() ? "{\"k\":9}\n" : "{\"time\":\"" + time + "\",\"k\":9}\n";
                else
                    want += time.empty() ? "k=9\n" : "time=" + time + " k=9\n";
            }
            EXPECT_EQ(m.contents(), want);
        }
    }
    unsetenv("TZ");
    tzset();
}

// --- bytes as hex ---

// IPv4 ICMP echo request 10.0.0.1 -> 10.0.0.2, ttl 64, id 0x1234, seq 1
constexpr unsigned char kIcmpEcho[] = {0x45, 0x00, 0x00, 0x1c, 0x1c, 0x46, 0x40, 0x00, 0x40, 0x01,
                                       0x0a, 0x99, 0x0a, 0x00, 0x00, 0x01, 0x0a, 0x00, 0x00, 0x02,
                                       0x08, 0x00, 0xe5, 0xca, 0x12, 0x34, 0x00, 0x01};
// Two digits for each of the 28 bytes, 56 in all, with the high half of a byte first.
constexpr char kIcmpEchoHex[] = "4500001c1c46400040010a990a0000010a00000208"
                                "00e5ca12340001";

// A packet key together with the key that holds its length. columns() and view() hand out the
// addresses of these members, so a Raw has to stay in place for as long as a writer or view made
// from it is in use.
struct Raw {
    vorel_iret pkt = present(VTYPE_BYTES);
    vorel_iret len = present(VTYPE_UINT32);
    Raw(const unsigned char *p, uint32_t n) {
        pkt.value.ptr = const_cast<unsigned char *>(p);
        len.value.ui32 = n;
    }
    // raw.pktlen written too, or only present for the count it gives.
    std::vector<KeyColumn> columns(bool length_selected = true) const {
        // The fourth argument links the packet column to the length key, which is where the writer
        // finds the number of bytes. The link is given whether or not the length column is
        // selected.
        return {column("raw.pkt", VTYPE_BYTES, true, &len),
                column("raw.pktlen", VTYPE_UINT32, length_selected)};
    }
    std::vector<KeyRef> view() const { return {{0, &pkt}, {1, &len}}; }
};

TEST(Bytes, LowerCaseHexOfTheLengthKeysCount) {
    Raw raw(kIcmpEcho, sizeof kIcmpEcho);
    EXPECT_EQ(line_of(Format::Text, raw.columns(), raw.view()),
              std::string("raw.pkt=") + kIcmpEchoHex + " raw.pktlen=28");
    EXPECT_EQ(line_of(Format::Json, raw.columns(), raw.view()),
              std::string(R"({"raw.pkt":")") + kIcmpEchoHex + R"(","raw.pktlen":28})");

    // The length key decides, not the packet: its own header gives 28 bytes, yet only 45 00 00 1c
    // are written. The length column is not selected here and still supplies the count.
    Raw first_four(kIcmpEcho, 4);
    EXPECT_EQ(line_of(Format::Text, first_four.columns(false), first_four.view()),
              "raw.pkt=4500001c");
}

TEST(Bytes, EmptyWithoutALengthToGoBy) {
    Raw zero(kIcmpEcho, 0);
    EXPECT_EQ(line_of(Format::Text, zero.columns(false), zero.view()), R"(raw.pkt="")");

    // The column still points at len, and len still holds 28. The empty result therefore has to
    // come from the key being absent in the view, not from its value.
    Raw absent(kIcmpEcho, sizeof kIcmpEcho);
    // The length key is not present for this packet: not in the view.
    const std::vector<KeyRef> pkt_only = {{0, &absent.pkt}};
    EXPECT_EQ(line_of(Format::Text, absent.columns(false), pkt_only), R"(raw.pkt="")");
    EXPECT_EQ(line_of(Format::Json, absent.columns(false), pkt_only), R"({"raw.pkt":""})");

    // Here the column names no length key at all, so the number of bytes is unknown and nothing of
    // the packet may be written.
    Raw no_key(kIcmpEcho, sizeof kIcmpEcho);
    EXPECT_EQ(line_of(Format::Json, {column("raw.pkt", VTYPE_BYTES)}, {{0, no_key.pkt}}),
              R"({"raw.pkt":""})");

    // The opposite case: a length of 28 but no bytes to read. The pointer has to be tested before
    // the count is used.
    Raw null_ptr(nullptr, 28);
    EXPECT_EQ(line_of(Format::Json, null_ptr.columns(false), null_ptr.view()), R"({"raw.pkt":""})");
}

TEST(Bytes, APacketWhoseLineOutgrowsTheBuffer) {
    // A 64 KiB packet gives 128 KiB of hex; here the buffer holds 8 KiB.
    std::vector<unsigned char> big(65535);
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<unsigned char>(i * 7);
    std::string hex;
    for (unsigned char b : big) {
        static constexpr char d[] = "0123456789abcdef";
        hex += d[b >> 4];
        hex += d[b & 15];
    }
    for (const auto &[f, shaped] : {std::pair{Format::Text, false}, std::pair{Format::Json, false},
                                    std::pair{Format::Text, true}, std::pair{Format::Json, true}}) {
        Raw raw(kIcmpEcho, sizeof kIcmpEcho);
        MemFile m(8192);
        LineWriter w(f, raw.columns(), m.out);
        auto write = [&](const unsigned char *p, size_t n) {
            raw.pkt.value.ptr = const_cast<unsigned char *>(p);
            raw.len.value.ui32 = static_cast<uint32_t>(n);
            return write_line(w, m.out, raw.view(), shaped ? 5 : PacketView::kNoShape);
        };
        // Short line, huge line, short line: order and boundaries hold.
        ASSERT_TRUE(write(kIcmpEcho, sizeof kIcmpEcho));
        ASSERT_TRUE(write(big.data(), big.size()));
        ASSERT_TRUE(write(kIcmpEcho, sizeof kIcmpEcho));

        const std::vector<std::string> lines = split_lines(m.contents());
        ASSERT_EQ(lines.size(), 3u);
        if (f == Format::Text) {
            EXPECT_EQ(lines[0], std::string("raw.pkt=") + kIcmpEchoHex + " raw.pktlen=28");
            EXPECT_EQ(lines[1], "raw.pkt=" + hex + " raw.pktlen=65535");
        } else {
            EXPECT_EQ(lines[0],
                      std::string(R"({"raw.pkt":")") + kIcmpEchoHex + R"(","raw.pktlen":28})");
            EXPECT_EQ(lines[1], R"({"raw.pkt":")" + hex + R"(","raw.pktlen":65535})");
        }
        EXPECT_EQ(lines[2], lines[0]);
        EXPECT_EQ(m.out.lines_written(), 3u);
    }
}

} // namespace
} // namespace voreld::test
