// Strict readers of one output line, independent of the writer's code, for
// the tests and the output fuzz target: a JSON object as RFC 8259 defines it
// (UTF-8, no raw control bytes, known escapes only), and logfmt pairs as
// common readers take them. Both decode the members, so that a test can
// compare them with what it handed the writer.
//
// Escapes decode as JSON readers decode them (\u00e9 is U+00E9); the
// writer escapes each byte that is not UTF-8 as \ufffd, so such a text
// reads back with U+FFFD in its place: as_read_back() says what a text
// decodes to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace voreld::test {

struct Member {
    std::string name;
    std::string value; // decoded text of a string; a number as written
    bool is_string = false;
};

// Length of the well-formed UTF-8 sequence at p (1 to 4), or 0.
inline size_t utf8_length(const unsigned char *p, const unsigned char *end) {
    const unsigned char b = p[0];
    if (b < 0x80) return 1;
    size_t n;
    uint32_t cp;
    if (b >= 0xc2 && b <= 0xdf) {
        n = 2;
        cp = b & 0x1fu;
    } else if (b >= 0xe0 && b <= 0xef) {
        n = 3;
        cp = b & 0x0fu;
    } else if (b >= 0xf0 && b <= 0xf4) {
        n = 4;
        cp = b & 0x07u;
    } else {
        return 0;
    }
    if (static_cast<size_t>(end - p) < n) return 0;
    for (size_t i = 1; i < n; ++i) {
        if ((p[i] & 0xc0) != 0x80) return 0;
        cp = cp << 6 | (p[i] & 0x3fu);
    }
    if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000)) return 0; // overlong
    if (cp >= 0xd800 && cp <= 0xdfff) return 0;                       // surrogate
    if (cp > 0x10ffff) return 0;
    return n;
}

inline void put_utf8(std::string &out, uint32_t cp) {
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

// What a text reads back as: each byte that is not part of valid UTF-8
// as U+FFFD, the rest as it is.
inline std::string as_read_back(std::string_view text) {
    std::string out;
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    const unsigned char *end = p + text.size();
    while (p < end) {
        const size_t n = utf8_length(p, end);
        if (n == 0) {
            out += "\xef\xbf\xbd";
            ++p;
            continue;
        }
        out.append(reinterpret_cast<const char *>(p), n);
        p += n;
    }
    return out;
}

class LineReader {
  public:
    explicit LineReader(std::string_view line)
        : p_(reinterpret_cast<const unsigned char *>(line.data())), end_(p_ + line.size()) {}

    // One JSON object and nothing behind it.
    bool json_object(std::vector<Member> &members) {
        if (!eat('{')) return false;
        skip_ws();
        if (eat('}')) return done();
        for (;;) {
            Member m;
            skip_ws();
            if (!json_string(m.name)) return false;
            skip_ws();
            if (!eat(':')) return false;
            skip_ws();
            if (!json_value(m)) return false;
            members.push_back(std::move(m));
            skip_ws();
            if (eat('}')) return done();
            if (!eat(',')) return false;
        }
    }

    // key=value pairs separated by single spaces, nothing else.
    bool logfmt_pairs(std::vector<Member> &members) {
        if (p_ == end_) return true;
        for (;;) {
            Member m;
            bool quoted = false;
            if (!logfmt_token(m.name, quoted, true)) return false;
            if (!eat('=')) return false;
            if (!logfmt_token(m.value, m.is_string, false)) return false;
            members.push_back(std::move(m));
            if (p_ == end_) return true;
            if (!eat(' ')) return false;
        }
    }

  private:
    bool done() const { return p_ == end_; }
    bool eat(char c) {
        if (p_ == end_ || *p_ != static_cast<unsigned char>(c)) return false;
        ++p_;
        return true;
    }
    void skip_ws() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r'))
            ++p_;
    }

    bool hex4(uint32_t &v) {
        if (end_ - p_ < 4) return false;
        v = 0;
        for (int i = 0; i < 4; ++i) {
            const unsigned char c = *p_++;
            uint32_t d;
            if (c >= '0' && c <= '9')
                d = c - '0';
            else if (c >= 'a' && c <= 'f')
                d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                d = c - 'A' + 10;
            else
                return false;
            v = v << 4 | d;
        }
        return true;
    }

    // An escape behind its backslash; json allows also \/ \b \f and any \uXXXX.
    bool escape(std::string &out, bool json) {
        if (p_ == end_) return false;
        const unsigned char c = *p_++;
        switch (c) {
        case '"':
        case '\\':
            out += static_cast<char>(c);
            return true;
        case 'n':
            out += '\n';
            return true;
        case 'r':
            out += '\r';
            return true;
        case 't':
            out += '\t';
            return true;
        case '/':
        case 'b':
        case 'f':
            if (!json) return false;
            out += c == '/' ? '/' : c == 'b' ? '\b' : '\f';
            return true;
        case 'u': {
            uint32_t v;
            if (!hex4(v)) return false;
            // logfmt has no surrogate pairs: its writer escapes only
            // characters of the basic plane.
            if (!json && v >= 0xd800 && v <= 0xdfff) return false;
            if (v >= 0xdc00 && v <= 0xdfff) return false; // a low surrogate alone
            if (v >= 0xd800 && v <= 0xdbff) {
                uint32_t low;
                if (!eat('\\') || !eat('u') || !hex4(low) || low < 0xdc00 || low > 0xdfff)
                    return false;
                v = 0x10000 + ((v - 0xd800) << 10) + (low - 0xdc00);
            }
            put_utf8(out, v);
            return true;
        }
        default:
            return false;
        }
    }

    // Text up to the closing quote: escapes, or UTF-8 without control bytes.
    bool quoted_text(std::string &out, bool json) {
        for (;;) {
            if (p_ == end_) return false;
            const unsigned char c = *p_;
            if (c == '"') {
                ++p_;
                return true;
            }
            if (c == '\\') {
                ++p_;
                if (!escape(out, json)) return false;
                continue;
            }
            // JSON forbids raw bytes below 0x20; the writer escapes DEL too,
            // and logfmt quoting exists to keep control bytes out.
            if (c < 0x20 || c == 0x7f) return false;
            const size_t n = utf8_length(p_, end_);
            if (n == 0) return false;
            out.append(reinterpret_cast<const char *>(p_), n);
            p_ += n;
        }
    }

    bool json_string(std::string &out) { return eat('"') && quoted_text(out, true); }

    bool json_number(std::string &out) {
        const unsigned char *start = p_;
        eat('-');
        if (eat('0')) {
        } else if (p_ != end_ && *p_ >= '1' && *p_ <= '9') {
            while (p_ != end_ && *p_ >= '0' && *p_ <= '9')
                ++p_;
        } else {
            return false;
        }
        if (eat('.')) {
            if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
            while (p_ != end_ && *p_ >= '0' && *p_ <= '9')
                ++p_;
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (!eat('+')) eat('-');
            if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
            while (p_ != end_ && *p_ >= '0' && *p_ <= '9')
                ++p_;
        }
        out.assign(reinterpret_cast<const char *>(start), static_cast<size_t>(p_ - start));
        return true;
    }

    // The writer puts out strings and numbers only; anything else in a
    // member's place fails the line.
    bool json_value(Member &m) {
        if (p_ == end_) return false;
        if (*p_ == '"') {
            m.is_string = true;
            return json_string(m.value);
        }
        return json_number(m.value);
    }

    // A logfmt key or value: quoted, or bare (not empty, no space, '=',
    // '"', control byte or byte outside UTF-8).
    bool logfmt_token(std::string &out, bool &quoted, bool is_key) {
        if (eat('"')) {
            quoted = true;
            return quoted_text(out, false);
        }
        quoted = false;
        const unsigned char *start = p_;
        while (p_ != end_ && *p_ != ' ' && *p_ != '=') {
            const unsigned char c = *p_;
            if (c == '"' || c < 0x20 || c == 0x7f) return false;
            const size_t n = utf8_length(p_, end_);
            if (n == 0) return false;
            p_ += n;
        }
        // A bare value ends at a space or the line's end; '=' may end only a key.
        if (!is_key && p_ != end_ && *p_ == '=') return false;
        out.assign(reinterpret_cast<const char *>(start), static_cast<size_t>(p_ - start));
        return !out.empty();
    }

    const unsigned char *p_;
    const unsigned char *end_;
};

// The members of one line, or nullopt when it is not one JSON object.
inline std::optional<std::vector<Member>> read_json(std::string_view line) {
    std::vector<Member> members;
    LineReader reader(line);
    if (!reader.json_object(members)) return std::nullopt;
    return members;
}

// The members of one line, or nullopt when it is not logfmt.
inline std::optional<std::vector<Member>> read_logfmt(std::string_view line) {
    std::vector<Member> members;
    LineReader reader(line);
    if (!reader.logfmt_pairs(members)) return std::nullopt;
    return members;
}

} // namespace voreld::test
