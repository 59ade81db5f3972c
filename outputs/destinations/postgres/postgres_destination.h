// Rows into a PostgreSQL table through libpq: a connection URI as psql
// takes it, binary COPY per batch, reconnects with backoff. Each batch carries an
// id that is recorded in the same transaction (table voreld_batches, one
// row per writer), so that after a broken connection a batch whose commit
// went unanswered is looked up rather than written twice.
#pragma once

#include "outputs/destinations/database/database_destination.h"

#include <mutex>
#include <string>
#include <vector>

struct pg_conn;
struct pg_result;

namespace voreld {

struct LibPq;

// The URI (or keyword=value string) with every password replaced by ***:
// the user-info one, and password= or sslpassword= parameters, however
// percent-encoded.
std::string mask_conninfo(const std::string &conninfo);

// Whether connecting looks a host name up (through the resolver), rather
// than taking a socket path or an address as it is: a host of the URI or
// of PGHOST that is neither, without a hostaddr for it, or a service,
// whose file may name one.
bool looks_up_host_names(const std::string &conninfo);

// What a message about this conninfo could carry of its password.
std::vector<std::string> conninfo_secrets(const LibPq *pq, const std::string &conninfo);
// A libpq message as one line, with none of the secrets left in it.
std::string clean_libpq_message(const char *message, const std::vector<std::string> &secrets);

class PostgresDestination final : public DatabaseDestination {
  public:
    PostgresDestination(std::string name, std::string conninfo, const std::vector<KeyColumn> &keys,
                        DatabaseConfig config);
    ~PostgresDestination() override;

  private:
    bool connect(std::string &why) override;
    void disconnect() override;
    Outcome write_batch(const Batch &batch, uint64_t &bytes, std::string &why) override;
    void interrupt() override;
    bool finish_connect();

    // Statements as PQexec and PQexecParams run them, on a connection that
    // never blocks: the answer is waited for in slices, kReplyTimeoutMs at
    // most (then reply_error_ says so, and the connection counts as lost)
    // and never past the stop's deadline. Null when no answer came.
    pg_result *exec(const char *sql);
    pg_result *exec_params(const char *sql, int n, const char *const *params);
    pg_result *collect();
    bool await_reply();
    bool flush_out();
    bool put_copy(const char *data, size_t n);
    bool put_copy_end();
    // Waits for the socket (POLLIN, POLLOUT); false when the reply's time
    // or the stop's is up.
    bool wait_socket(short events, int64_t until_ns);
    bool prepare_table(std::string &why);
    void add_either_family(const std::string &table, const std::vector<std::string> &existing);
    bool command(const char *sql, std::string &why);
    // A query of one parameter that returns rows (the caller clears them);
    // null, with why set, when it fails.
    pg_result *rows_of(const char *sql, const std::string &param, std::string &why);
    Outcome fault(pg_result *result, const char *what, std::string &why);
    // A libpq message as one line, with no secret left in it.
    std::string clean(const char *message) const;
    // The batch as binary COPY data, sent piece by piece; false when the
    // connection fails.
    bool send_rows(const Batch &batch);

    const LibPq *pq_ = nullptr; // null when it could not be loaded
    std::string conninfo_;
    std::vector<std::string> secrets_; // texts that never appear in a message
    std::string host_;
    std::string writer_; // this run's key in voreld_batches
    std::string copy_sql_;
    std::string begin_copy_sql_;
    pg_conn *conn_ = nullptr;
    // The connection's socket, for interrupt() on the command's thread; -1
    // before it is closed.
    std::mutex socket_mutex_;
    int socket_ = -1;
    // A batch sent and unanswered at the stop is counted apart as unknown;
    // a reconnect before then looks it up.
    bool unsure() const override { return commit_unanswered_; }
    bool commit_unanswered_ = false; // COMMIT went out, no answer came
    bool timed_out_ = false; // the last connection attempt took too long
    std::string reply_error_; // why the last statement had no answer
    bool check_committed_ = false; // after a (re)connect: look up the last batch
    uint64_t committed_ = 0;       // the last batch id known to be committed
    std::vector<bool> wide_;       // per column: an integer goes out as bigint
    std::string data_;             // the piece of COPY data being made
    uint64_t bytes_sent_ = 0;      // of the batch in hand
    std::string repaired_;         // a text made valid UTF-8
};

} // namespace voreld
