// What a clickhouse:// URL names, and how it is shown without its password.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace voreld {

// clickhouse://[USER[:PASSWORD]@]HOST[:PORT]/DATABASE[?table=NAME&password_file=PATH]
// (clickhouses:// for HTTPS, where ca_file=PATH names the certificates to
// trust instead of the system's).
struct ClickHouseTarget {
    bool https = false;
    std::string user = "default";
    std::string password; // from the URL; else the file's, else the environment's
    bool password_in_url = false;
    std::string host; // a name or an address, without brackets
    uint16_t port = 0;
    std::string database = "default";
    std::string table; // empty: --table's
    std::string password_file;
    std::string ca_file;
};

inline constexpr const char *kClickHousePasswordEnv = "VORELD_CLICKHOUSE_PASSWORD";

bool is_clickhouse_url(std::string_view text);
// The URL with its password replaced by ***.
std::string mask_clickhouse_url(const std::string &url);
// False with error set (no password in it) when the URL is not one voreld takes.
bool parse_clickhouse_url(const std::string &url, ClickHouseTarget &target, std::string &error);

// A user name or password goes into a header: no control byte may end it.
bool header_safe(const std::string &s);

} // namespace voreld
