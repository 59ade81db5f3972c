// A ClickHouse server over HTTP or HTTPS.
#include "outputs/destinations/kind.h"
#include "outputs/destinations/clickhouse/clickhouse_destination.h"
#include "outputs/destinations/clickhouse/libcurl_api.h"
#include "outputs/destinations/database/names.h"


namespace voreld {
namespace {

constexpr KindPrefix kPrefixes[] = {
    {"clickhouse://", KindPrefix::Uri, "a URL", "clickhouse://..."},
    {"clickhouses://", KindPrefix::Uri, "a URL", "clickhouses://..."},
};

// Named without its password, its names as --table takes them (they go
// into SQL).
bool check(DestinationSpec &spec, std::string &error) {
    spec.name = mask_clickhouse_url(spec.target);
    ClickHouseTarget target;
    if (!parse_clickhouse_url(spec.target, target, error)) return false;
    if (!target.table.empty() && !is_table_name(target.table)) {
        error = "--output " + spec.name +
                ": table= expects letters, digits and _ (not starting with a digit, at most 63)";
        return false;
    }
    if (!is_table_name(target.database)) {
        error = "--output " + spec.name +
                ": the database name expects letters, digits and _ (not starting with a digit, "
                "at most 63)";
        return false;
    }
    return true;
}

std::unique_ptr<Destination> make(const DestinationSpec &spec, const OutputSettings &settings,
                                  std::string &error) {
    ClickHouseConfig ch;
    if (!parse_clickhouse_url(spec.target, ch.target, error)) return nullptr;
    ch.engine = settings.clickhouse_engine;
    return std::make_unique<ClickHouseDestination>(
        spec.name, std::move(ch), *settings.columns,
        database_config(settings, ClickHouseDestination::kBatchDefault));
}

// TCP of the families its host resolves to at the start (a name is looked
// up again on a reconnect); over HTTPS, OpenSSL reads the certificates
// where libcurl was built to look.
void needs(const DestinationSpec &spec, DestinationNeeds &needs) {
    ClickHouseTarget target;
    std::string ignored;
    if (!parse_clickhouse_url(spec.target, target, ignored)) return;
    if (target.https) needs.reads_anywhere = true;
    if (!target.password_file.empty()) needs.read_files.push_back(target.password_file);
    if (!target.ca_file.empty()) needs.read_files.push_back(target.ca_file);
    add_stream_host(needs, target.host, /*resolve_now=*/true);
}

// With connect, the server answers its /ping. A query would need the
// password, which a check leaves where it is.
bool probe(const DestinationSpec &spec, bool connect, std::string &error) {
    if (!connect) return true;
    ClickHouseTarget target;
    const LibCurl *curl =
        parse_clickhouse_url(spec.target, target, error) ? load_libcurl(error) : nullptr;
    if (curl == nullptr) {
        error = "--output " + spec.name + ": " + error;
        return false;
    }
    const bool v6 = target.host.find(':') != std::string::npos;
    const std::string url = std::string(target.https ? "https://" : "http://") +
                            (v6 ? "[" + target.host + "]" : target.host) + ":" +
                            std::to_string(target.port) + "/ping";
    CURL *c = curl->easy_init();
    if (c == nullptr) {
        error = "--output " + spec.name + ": cannot set up libcurl";
        return false;
    }
    curl->easy_setopt(c, CURLOPT_URL, url.c_str());
    curl->easy_setopt(c, CURLOPT_NOBODY, 1L);
    curl->easy_setopt(c, CURLOPT_TIMEOUT, 10L);
    if (!target.ca_file.empty()) curl->easy_setopt(c, CURLOPT_CAINFO, target.ca_file.c_str());
    const CURLcode status = curl->easy_perform(c);
    long code = 0;
    curl->easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    curl->easy_cleanup(c);
    if (status != CURLE_OK) {
        error = "--output " + spec.name + ": cannot connect: " + curl->easy_strerror(status);
        return false;
    }
    if (code == 200) return true;
    error = "--output " + spec.name + ": the server answers " + std::to_string(code);
    return false;
}

} // namespace

extern const DestinationKind kClickHouseKind = {
    "clickhouse",
    Takes::Rows,
    kPrefixes,
    /*takes_paths=*/false,
    /*may_share=*/false,
    /*writer_in_replay=*/true,
    check,
    make,
    needs,
    probe,
};

} // namespace voreld
