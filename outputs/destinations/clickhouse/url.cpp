#include "outputs/destinations/clickhouse/url.h"

#include "outputs/destinations/host_port.h"

#include <algorithm>

namespace voreld {

namespace {

constexpr uint16_t kHttpPort = 8123;
constexpr uint16_t kHttpsPort = 8443;

bool starts_with(std::string_view text, std::string_view head) {
    return text.substr(0, head.size()) == head;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool percent_decode(std::string_view s, std::string &out) {
    out.clear();
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        if (i + 2 >= s.size()) return false;
        const int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return true;
}

// Where the password of a URL lies: after the first ':' of the user info.
bool password_span(const std::string &url, size_t &at, size_t &length) {
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) return false;
    const size_t start = scheme + 3;
    const size_t end = std::min(url.find_first_of("/?#", start), url.size());
    const size_t sign = url.rfind('@', end);
    if (sign == std::string::npos || sign < start) return false;
    const size_t colon = url.find(':', start);
    if (colon == std::string::npos || colon > sign) return false;
    at = colon + 1;
    length = sign - at;
    return true;
}

} // namespace

bool header_safe(const std::string &s) {
    for (const unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

bool is_clickhouse_url(std::string_view text) {
    return starts_with(text, "clickhouse://") || starts_with(text, "clickhouses://");
}

std::string mask_clickhouse_url(const std::string &url) {
    size_t at = 0, length = 0;
    if (!password_span(url, at, length)) return url;
    return url.substr(0, at) + "***" + url.substr(at + length);
}

bool parse_clickhouse_url(const std::string &url, ClickHouseTarget &t, std::string &error) {
    const std::string shown = mask_clickhouse_url(url);
    const auto bad = [&](const std::string &what) {
        error = "--output " + shown + ": " + what;
        return false;
    };
    t = ClickHouseTarget{};
    t.https = starts_with(url, "clickhouses://");
    size_t p = url.find("://") + 3;
    const size_t authority_end = std::min(url.find_first_of("/?#", p), url.size());
    const size_t sign = url.rfind('@', authority_end);
    if (sign != std::string::npos && sign >= p) {
        const std::string_view info(url.data() + p, sign - p);
        const size_t colon = info.find(':');
        if (!percent_decode(info.substr(0, colon), t.user))
            return bad("the user name is not percent-encoded right");
        if (colon != std::string_view::npos) {
            if (!percent_decode(info.substr(colon + 1), t.password))
                return bad("the password is not percent-encoded right");
            t.password_in_url = true;
        }
        if (t.user.empty()) t.user = "default";
        if (!header_safe(t.user) || !header_safe(t.password))
            return bad("a control character in the user name or password");
        p = sign + 1;
    }
    HostPort peer;
    std::string why;
    if (!parse_host_port(std::string_view(url).substr(p, authority_end - p),
                         t.https ? kHttpsPort : kHttpPort, peer, why))
        return bad(why + " (clickhouse://HOST[:PORT]/DATABASE)");
    t.host = std::move(peer.host);
    t.port = peer.port;
    p = authority_end;
    if (p < url.size() && url[p] == '#') return bad("a URL fragment (#) means nothing here");
    if (p < url.size() && url[p] == '/') {
        const size_t end = std::min(url.find_first_of("?#", p), url.size());
        std::string db;
        if (!percent_decode(std::string_view(url).substr(p + 1, end - p - 1), db))
            return bad("the database is not percent-encoded right");
        if (!db.empty()) t.database = db;
        p = end;
    }
    if (p < url.size() && url[p] == '#') return bad("a URL fragment (#) means nothing here");
    if (p < url.size() && url[p] == '?') {
        std::string_view query(url.data() + p + 1, url.size() - p - 1);
        while (!query.empty()) {
            const size_t amp = query.find('&');
            const std::string_view pair = query.substr(0, amp);
            query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
            if (pair.empty()) continue;
            const size_t eq = pair.find('=');
            const std::string_view key = pair.substr(0, eq);
            std::string value;
            if (eq == std::string_view::npos || !percent_decode(pair.substr(eq + 1), value))
                return bad("expected NAME=VALUE in the query, percent-encoded");
            if (key == "table") {
                t.table = value;
            } else if (key == "password_file") {
                if (value.empty()) return bad("password_file= names no file");
                t.password_file = value;
            } else if (key == "ca_file" && t.https) {
                if (value.empty()) return bad("ca_file= names no file");
                t.ca_file = value;
            } else {
                return bad("unknown parameter " + std::string(key) +
                           " (clickhouse:// takes table= and password_file=, clickhouses:// "
                           "also ca_file=)");
            }
        }
    }
    if (t.password_in_url && !t.password_file.empty())
        return bad("a password in the URL and a password_file: give one");
    return true;
}

} // namespace voreld
