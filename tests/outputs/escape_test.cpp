#include "outputs/formats/escape.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace voreld {
namespace {

struct Utf8Case {
    std::string bytes;
    unsigned length; // of the sequence at the first byte; 0: not valid
};

class Utf8Length : public testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Length, JudgesTheSequenceAtTheFirstByte) {
    const Utf8Case &c = GetParam();
    const auto *p = reinterpret_cast<const unsigned char *>(c.bytes.data());
    EXPECT_EQ(utf8_sequence_length(p, p + c.bytes.size()), c.length);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Utf8Length,
    testing::Values(Utf8Case{"\xc2\x80", 2},         // U+0080, the first two-byte one
                    Utf8Case{"\xdf\xbf", 2},         // U+07FF
                    Utf8Case{"\xc3\xa9", 2},         // é
                    Utf8Case{"\xe0\xa0\x80", 3},     // U+0800
                    Utf8Case{"\xe2\x82\xac", 3},     // €
                    Utf8Case{"\xed\x9f\xbf", 3},     // U+D7FF, just below the surrogates
                    Utf8Case{"\xee\x80\x80", 3},     // U+E000, just above them
                    Utf8Case{"\xef\xbf\xbf", 3},     // U+FFFF
                    Utf8Case{"\xf0\x90\x80\x80", 4}, // U+10000
                    Utf8Case{"\xf0\x9f\x98\x80", 4}, // 😀
                    Utf8Case{"\xf4\x8f\xbf\xbf", 4}, // U+10FFFF, the last code point
                    Utf8Case{"\x80", 0},             // stray continuation byte
                    Utf8Case{"\xbf\xbf", 0},         // stray continuation bytes
                    Utf8Case{"\xc0\xaf", 0},         // overlong '/'
                    Utf8Case{"\xc1\xbf", 0},         // overlong U+007F
                    Utf8Case{"\xe0\x9f\xbf", 0},     // overlong U+07FF
                    Utf8Case{"\xf0\x8f\xbf\xbf", 0}, // overlong U+FFFF
                    Utf8Case{"\xed\xa0\x80", 0},     // surrogate U+D800
                    Utf8Case{"\xed\xbf\xbf", 0},     // surrogate U+DFFF
                    Utf8Case{"\xf4\x90\x80\x80", 0}, // U+110000
                    Utf8Case{"\xf5\x80\x80\x80", 0}, // lead byte beyond any code point
                    Utf8Case{"\xff", 0},             // never in UTF-8
                    Utf8Case{"\xe2\x28\xa1", 0},     // second byte not a continuation
                    Utf8Case{"\xe2\x82\x28", 0},     // third byte not a continuation
                    Utf8Case{"\xf0\x9f\x98\x28", 0}, // fourth byte not a continuation
                    Utf8Case{"\xe2\x82", 0},         // cut short by the end
                    Utf8Case{"\xf0\x9f\x98", 0}));   // cut short by the end

TEST(Utf8Length, StopsAtTheEndEvenWhenTheBytesBehindWouldComplete) {
    // "€" whose last byte lies past the end of the text
    const unsigned char euro[] = {0xe2, 0x82, 0xac};
    EXPECT_EQ(utf8_sequence_length(euro, euro + 2), 0u);
    EXPECT_EQ(utf8_sequence_length(euro, euro + 3), 3u);
}

std::string escape_all(const std::string &s) {
    const auto *p = reinterpret_cast<const unsigned char *>(s.data());
    std::string out(escaped_bound(s.size()), '\0');
    char *end;
    EXPECT_EQ(escape(p, p + s.size(), p + s.size(), out.data(), &end), p + s.size());
    out.resize(static_cast<size_t>(end - out.data()));
    return out;
}

TEST(Escape, InPiecesEqualsAtOnce) {
    // Multi-byte sequences and escapes at every distance from a piece's end.
    std::string text;
    for (int i = 0; i < 40; ++i)
        text += std::string(static_cast<size_t>(i % 5), 'a') +
                "\xf0\x9f\x98\x80\xe2\x82\xac\x01\xff\"\xc3";
    const std::string whole = escape_all(text);
    const auto *begin = reinterpret_cast<const unsigned char *>(text.data());
    const auto *end = begin + text.size();

    for (size_t piece = 1; piece <= 9; ++piece) {
        std::string joined;
        const unsigned char *p = begin;
        while (p < end) {
            const unsigned char *stop = std::min(end, p + piece);
            std::string out(escaped_bound(static_cast<size_t>(stop - p)), '\0');
            char *o;
            const unsigned char *next = escape(p, stop, end, out.data(), &o);
            ASSERT_GE(next, stop);
            ASSERT_LE(next, end);
            ASSERT_LE(static_cast<size_t>(o - out.data()), out.size());
            joined.append(out.data(), static_cast<size_t>(o - out.data()));
            p = next;
        }
        EXPECT_EQ(joined, whole) << "pieces of " << piece;
    }
}

TEST(Escape, FindsOneSpecialByteAtEveryPlaceOfLongerTexts) {
    // Sixteen bytes are looked at at once, and the last ones of a text
    // again together with those before them.
    struct Case {
        std::string special, escaped;
    };
    const Case cases[] = {{"\"", "\\\""},
                          {"\x01", "\\u0001"},
                          {"\xc3\xa9", "\xc3\xa9"},
                          {"\xff", "\\ufffd"},
                          {"\xc2\x85", "\\u0085"}};
    for (const Case &c : cases) {
        for (size_t n = 15; n <= 49; ++n) {
            for (size_t at = 0; at < n; ++at) {
                const std::string before(at, 'a'), after(n - at - 1, 'b');
                EXPECT_EQ(escape_all(before + c.special + after), before + c.escaped + after)
                    << "length " << n << ", at " << at;
            }
        }
    }
    // A logfmt value is quoted for a space wherever it stands.
    for (size_t n = 15; n <= 49; ++n) {
        for (size_t at = 0; at < n; ++at) {
            const std::string text = std::string(at, 'a') + " " + std::string(n - at - 1, 'b');
            const auto *p = reinterpret_cast<const unsigned char *>(text.data());
            std::string out(escaped_bound(text.size()) + 2, '\0');
            out.resize(static_cast<size_t>(logfmt_value(p, text.size(), out.data()) - out.data()));
            EXPECT_EQ(out, "\"" + text + "\"") << "length " << n << ", at " << at;
        }
    }
}

TEST(Escape, WorstCaseFillsTheBound) {
    // Every byte takes the six-character form.
    const std::string text(100, '\x01');
    EXPECT_EQ(escape_all(text).size(), 600u);
    EXPECT_LE(600u, escaped_bound(100));
}

} // namespace
} // namespace voreld
