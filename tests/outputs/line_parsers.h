// Strict readers of the two line formats, independent of the writer's
// code, so that tests can check that every line parses and what it holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace voreld::test {

// One name and value pair. Members is a plain list, so pairs keep the order of the line and a
// repeated name appears twice.
struct Member {
    std::string name;  // decoded
    std::string value; // decoded text of a string, or a number's digits
    // From JSON this tells a string from a number. From logfmt it tells whether the value was
    // quoted, so a bare word has false too. It has no default: the readers set it before they
    // store the member.
    bool is_string;
};
using Members = std::vector<Member>;

// Length of the well-formed UTF-8 sequence at s[pos], judged by its code
// point, or 0.
inline size_t utf8_length(std::string_view s, size_t pos) {
    // pos must be below s.size(), as this byte is read unchecked. Its high bits give the length
    // and its low bits the start of the code point; a continuation byte or 0xf8 and above gives 0.
    const unsigned char b0 = static_cast<unsigned char>(s[pos]);
    unsigned len, cp;
    if (b0 < 0x80)
        len = 1, cp = b0;
    else if ((b0 & 0xe0) == 0xc0)
        len = 2, cp = b0 & 0x1f;
    else if ((b0 & 0xf0) == 0xe0)
        len = 3, cp = b0 & 0x0f;
    else if ((b0 & 0xf8) == 0xf0)
        len = 4, cp = b0 & 0x07;
    else
        return 0;
    // Checked before the loop, so a sequence cut short by the end is never read past it.
    if (s.size() - pos < len) return 0;
    for (unsigned i = 1; i < len; ++i) {
        const unsigned char b = static_cast<unsigned char>(s[pos + i]);
        if ((b & 0xc0) != 0x80) return 0;
        // Each continuation byte adds six bits: e2 82 ac goes from 0x2 over 0x82 to 0x20ac.
        cp = cp << 6 | (b & 0x3f);
    }
    // The smallest code point that needs each length, indexed by the length. c0 af decodes to
    // 0x2f, below 0x80, and so is refused as overlong.
    static constexpr unsigned kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff) return 0;
    return len;
}

// Decodes \u00NN to the byte NN: the writer's escape for a byte that is not
// UTF-8, so the decoded text equals the bytes that were written out.
class JsonReader {
  public:
    // s must outlive the reader.
    explicit JsonReader(std::string_view s) : s_(s) {}

    // One JSON object and nothing else, or nullopt with a reason in error.
    std::optional<Members> object() {
        // Reading starts at pos_, which is never reset, so a reader is good for one call.
        Members m;
        if (!parse_object(m)) return std::nullopt;
        // No whitespace is skipped anywhere, so even a newline after the brace is an error.
        if (pos_ != s_.size()) return fail("text after the object");
        return m;
    }
    const std::string &error() const { return error_; }

  private:
    // Keeps the first reason, which comes from the innermost parser, when callers further out fail
    // as well. Functions that return bool drop the nullopt with "fail(...), false".
    std::nullopt_t fail(const char *why) {
        if (error_.empty()) error_ = std::string(why) + " at offset " + std::to_string(pos_);
        return std::nullopt;
    }
    // Moves on only when c matches, so a caller can try one character after another.
    bool eat(char c) {
        if (pos_ < s_.size() && s_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    // Gives 0 at the end, the same as for a NUL byte. Where the difference matters, at_end() has
    // to be asked first.
    unsigned char peek() const {
        return pos_ < s_.size() ? static_cast<unsigned char>(s_[pos_]) : 0;
    }
    bool at_end() const { return pos_ >= s_.size(); }

    // Accepts a flat object only: a value is a string or a number, so true, null, arrays and
    // nested objects fail as "expected a value".
    bool parse_object(Members &m) {
        if (!eat('{')) return fail("expected {"), false;
        if (eat('}')) return true;
        for (;;) {
            Member mem;
            if (!parse_string(mem.name)) return false;
            if (!eat(':')) return fail("expected :"), false;
            if (peek() == '"') {
                mem.is_string = true;
                if (!parse_string(mem.value)) return false;
            } else {
                mem.is_string = false;
                if (!parse_number(mem.value)) return false;
            }
            m.push_back(std::move(mem));
            if (eat('}')) return true;
            // After a comma the loop demands another name, so a trailing comma is an error.
            if (!eat(',')) return fail("expected , or }"), false;
        }
    }

    // Keeps the digits as text, so that no precision is lost and tests can compare the exact
    // spelling. Exponents are not accepted.
    bool parse_number(std::string &out) {
        const size_t start = pos_;
        eat('-');
        // A leading 0 stands alone: in 01 the number ends after the 0, and parse_object then fails
        // on the 1.
        if (eat('0')) {
        } else if (peek() >= '1' && peek() <= '9') {
            while (peek() >= '0' && peek() <= '9')
                ++pos_;
        } else {
            return fail("expected a value"), false;
        }
        if (eat('.')) {
            // At least one digit must follow the point, so "1." is refused.
            if (!(peek() >= '0' && peek() <= '9')) return fail("bad fraction"), false;
            while (peek() >= '0' && peek() <= '9')
                ++pos_;
        }
        out.assign(s_.substr(start, pos_ - start));
        return true;
    }

    // Returns -1 for anything else, which includes the 0 that peek() gives at the end of the text.
    static int hex(unsigned char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // Reads exactly four hex digits, with the backslash and the u already consumed: 20ac gives
    // 0x20ac.
    bool parse_u4(unsigned &v) {
        v = 0;
        for (int i = 0; i < 4; ++i) {
            const int h = hex(peek());
            if (h < 0) return fail("bad \\u escape"), false;
            v = v * 16 + static_cast<unsigned>(h);
            ++pos_;
        }
        return true;
    }

    // Copies one whole sequence unchanged. ASCII comes through here as well, with length 1.
    bool raw_utf8(std::string &out) {
        const size_t len = utf8_length(s_, pos_);
        if (len == 0) return fail("byte that is not valid UTF-8"), false;
        out.append(s_.substr(pos_, len));
        pos_ += len;
        return true;
    }

    // Writes six bits into each continuation byte and the rest into the lead byte: 0x20ac becomes
    // e2 82 ac. It does not check cp, so parse_string sorts out lone surrogates first.
    static void put_utf8(std::string &out, unsigned cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xc0 | cp >> 6);
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xe0 | cp >> 12);
            out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | cp >> 18);
            out += static_cast<char>(0x80 | (cp >> 12 & 0x3f));
            out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        }
    }

    // Appends to out, so the caller passes an empty string. On success pos_ is behind the closing
    // quote.
    bool parse_string(std::string &out) {
        if (!eat('"')) return fail("expected a string"), false;
        for (;;) {
            // Has to come before peek(), whose 0 would otherwise be reported as a raw control
            // byte.
            if (at_end()) return fail("unterminated string"), false;
            const unsigned char c = peek();
            if (c == '"') {
                ++pos_;
                return true;
            }
            if (c < 0x20) return fail("raw control byte in a string"), false;
            if (c != '\\') {
                if (!raw_utf8(out)) return false;
                continue;
            }
            ++pos_;
            // If the text ends after the backslash, e is 0 and falls to the default case, which
            // fails.
            const unsigned char e = peek();
            ++pos_;
            switch (e) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case '/':
                out += '/';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                unsigned v;
                if (!parse_u4(v)) return false;
                if (v < 0x100) {
                    out += static_cast<char>(v);
                } else if (v >= 0xd800 && v <= 0xdbff) {
                    unsigned lo;
                    // The order counts: lo has a value only once parse_u4 has succeeded.
                    if (!eat('\\') || !eat('u') || !parse_u4(lo) || lo < 0xdc00 || lo > 0xdfff)
                        return fail("lone high surrogate"), false;
                    // Each half carries ten bits: d83d and de00 give 0x10000 + 0xf400 + 0x200 =
                    // 0x1f600.
                    put_utf8(out, 0x10000 + ((v - 0xd800) << 10) + (lo - 0xdc00));
                } else if (v >= 0xdc00 && v <= 0xdfff) {
                    return fail("lone low surrogate"), false;
                } else {
                    put_utf8(out, v);
                }
                break;
            }
            default:
                return fail("unknown escape"), false;
            }
        }
    }

    std::string_view s_;
    // Offset of the next unread byte, also used in error messages.
    size_t pos_ = 0;
    std::string error_;
};

// Reads one logfmt line: pairs separated by single spaces, a name or value
// either bare (non-empty valid UTF-8 without space, '=', '"' or control
// bytes) or quoted with the same escapes as JSON strings. Returns nullopt on anything else.
inline std::optional<Members> read_logfmt(std::string_view s) {
    // An empty line is valid and gives an empty list.
    Members m;
    size_t pos = 0;
    // Reads one name or value at pos and leaves pos just behind it. A false result makes the whole
    // line invalid.
    auto token = [&](std::string &out, bool &quoted) -> bool {
        if (pos < s.size() && s[pos] == '"') {
            quoted = true;
            // Reuse the JSON string reader on the quoted part.
            size_t end = pos + 1;
            // A backslash skips the character after it, so an escaped quote does not end the
            // token. The step of two can pass the end of the text, hence >= in the check below.
            while (end < s.size() && s[end] != '"')
                end += s[end] == '\\' ? 2 : 1;
            if (end >= s.size()) return false;
            // The quoted text becomes the only member name of a small object, so "a b" is read as
            // {"a b":0}. This gives both formats the same escape rules.
            const std::string wrapped = "{" + std::string(s.substr(pos, end + 1 - pos)) + ":0}";
            JsonReader r(wrapped);
            auto o = r.object();
            if (!o) return false;
            out = (*o)[0].name;
            pos = end + 1;
            return true;
        }
        quoted = false;
        const size_t start = pos;
        while (pos < s.size()) {
            const unsigned char c = static_cast<unsigned char>(s[pos]);
            // An '=' also ends a bare value, so a=b=c fails: the next pair would have to start
            // with a space.
            if (c == ' ' || c == '=') break;
            if (c == '"' || c < 0x20 || c == 0x7f) return false;
            const size_t len = utf8_length(s, pos);
            if (len == 0) return false;
            pos += len;
        }
        out.assign(s.substr(start, pos - start));
        // An empty bare token is refused, so "a=" is invalid and an empty value has to be written
        // as "".
        return pos > start;
    };
    while (pos < s.size()) {
        // Exactly one space goes before each pair but the first. With a second or a trailing space
        // the name would be empty, which token refuses.
        if (!m.empty()) {
            if (s[pos] != ' ') return std::nullopt;
            ++pos;
        }
        Member mem;
        bool quoted;
        if (!token(mem.name, quoted)) return std::nullopt;
        if (pos >= s.size() || s[pos] != '=') return std::nullopt;
        ++pos;
        if (!token(mem.value, quoted)) return std::nullopt;
        // The second token call has overwritten quoted, so this is about the value and not the
        // name.
        mem.is_string = quoted;
        m.push_back(std::move(mem));
    }
    return m;
}

} // namespace voreld::test
