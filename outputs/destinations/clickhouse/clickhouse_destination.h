// Rows into a ClickHouse table over its HTTP interface (libcurl, one
// keep-alive connection): RowBinary that the packet thread packs straight
// into the batch, one INSERT per batch, a typed table created when absent.
// Every row carries the run's writer id, its batch and its row number, so
// that a batch whose answer never came is sent again without doubling:
// a Replicated*MergeTree drops the identical block itself, any other table
// is looked up for the batch first.
#pragma once

#include "outputs/destinations/database/database_destination.h"
#include "outputs/destinations/clickhouse/row_binary.h"
#include "outputs/destinations/clickhouse/url.h"

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

struct curl_slist;

namespace voreld {

struct LibCurl;

struct ClickHouseConfig {
    ClickHouseTarget target;
    // What follows ENGINE = for a table voreld creates; a MergeTree engine
    // without ORDER BY gets voreld's partitioning and order.
    std::string engine;
};

class ClickHouseDestination final : public DatabaseDestination {
  public:
    ClickHouseDestination(std::string name, ClickHouseConfig ch, const std::vector<KeyColumn> &keys,
                          DatabaseConfig config);
    ~ClickHouseDestination() override;

    // A batch holds no more rows than one insert keeps atomic.
    static constexpr uint32_t kMaxBatchRows = 1u << 20;
    // Small inserts cost ClickHouse about 30 ms each.
    static constexpr uint32_t kBatchDefault = 100000;

    void interrupt() override;

  private:
    bool connect(std::string &why) override;
    void disconnect() override;
    Outcome write_batch(const Batch &batch, uint64_t &bytes, std::string &why) override;
    size_t measure_row(const PacketView &p) override;
    void pack_row(const PacketView &p, uint8_t *out) override;
    void placed_row(Batch &batch, uint8_t *row) override;
    bool ends_batch(const uint8_t *row, const Batch &open) const override;
    bool unsure() const override { return unsure_; }
    int settle(const Batch &batch) override;
    // The libcurl handle and its options, before any statement.
    bool open_handle(std::string &why);
    struct CurlHooks; // libcurl's callbacks, which see the socket and the flag
    friend struct CurlHooks;

    struct Answer {
        int curl = 0;     // CURLcode
        long status = 0;  // HTTP
        int code = 0;     // ClickHouse's error code, 0 for none
        std::string body; // the answer, or its first part
    };
    // One request on the connection: params go into the URL (no secret
    // ever does), data is the body; timeout_ms 0 for none but the stall's.
    // False when no answer came.
    bool request(const std::string &params, const void *data, size_t n, long timeout_ms,
                 Answer &answer);
    // A statement whose answer is text; false with why set when it fails.
    bool run(const std::string &sql, std::string &out, std::string &why,
             long timeout_ms = kStatementTimeoutMs);
    static constexpr long kStatementTimeoutMs = 10000;
    bool prepare_table(std::string &why);
    bool load_password(std::string &why);
    // A message as one line with no secret in it.
    std::string clean(std::string text) const;
    std::string failure(const Answer &a) const;
    // Whether the batch is in the table already (after an unanswered insert).
    int lookup(const Batch &batch, std::string &why, long timeout_ms = kStatementTimeoutMs);

    const LibCurl *curl_api_ = nullptr; // null when it could not be
    ClickHouseConfig ch_;
    std::string host_;
    uint64_t writer_;
    RowBinaryPacker binary_;
    std::string base_url_;
    std::string table_sql_; // `db`.`table`
    std::string insert_params_;
    bool replicated_ = false; // the server drops a block sent again
    bool have_token_ = false; // insert_deduplication_token exists
    bool set_up_ = false;     // the table checked on this connection
    bool unsure_ = false;     // the batch in hand may be in already
    bool password_loaded_ = false;
    std::vector<std::string> secrets_;
    void *curl_ = nullptr; // CURL *
    // The stop's deadline passed with a request under way: its socket shut
    // down, and libcurl's progress call ends the request.
    std::atomic<bool> interrupted_{false};
    // A last lookup past the deadline, which interrupt() leaves alone.
    bool settling_ = false; // under socket_mutex_
    std::mutex socket_mutex_;
    int socket_ = -1; // the connection's, for interrupt()
    curl_slist *headers_ = nullptr;
};

} // namespace voreld
