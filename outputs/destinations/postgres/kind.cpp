// A PostgreSQL server, by a connection URI as psql takes it.
#include "outputs/destinations/kind.h"
#include "outputs/destinations/postgres/libpq_api.h"
#include "outputs/destinations/postgres/postgres_destination.h"

namespace voreld {
namespace {

constexpr KindPrefix kPrefixes[] = {
    {"postgresql://", KindPrefix::Uri, "a URI", "postgresql://..."},
    {"postgres://", KindPrefix::Uri, "a URI", "postgres://..."},
};

// Named without its passwords.
bool check(DestinationSpec &spec, std::string &) {
    spec.name = mask_conninfo(spec.target);
    return true;
}

std::unique_ptr<Destination> make(const DestinationSpec &spec, const OutputSettings &settings,
                                  std::string &) {
    return std::make_unique<PostgresDestination>(spec.name, spec.target, *settings.columns,
                                                 database_config(settings, kDbBatchDefault));
}

// A local socket or TCP; libpq reads its password file, service file and
// certificates, wherever its environment points, on every connect.
void needs(const DestinationSpec &spec, DestinationNeeds &needs) {
    needs.sockets |= DestinationNeeds::kUnixStream | DestinationNeeds::kInetStream;
    needs.reads_anywhere = true;
    if (looks_up_host_names(spec.target)) needs.name_lookup = true;
}

// The URI as libpq reads it; with connect, a session opened and closed.
bool probe(const DestinationSpec &spec, bool connect, std::string &error) {
    const LibPq *pq = load_libpq(error);
    if (pq == nullptr) {
        error = "--output " + spec.name + ": " + error;
        return false;
    }
    // A parse error may quote the URI, its password too.
    const std::vector<std::string> secrets = conninfo_secrets(pq, spec.target);
    char *message = nullptr;
    PQconninfoOption *parsed = pq->PQconninfoParse(spec.target.c_str(), &message);
    if (parsed == nullptr) {
        error = "--output " + spec.name + ": " +
                clean_libpq_message(message != nullptr ? message : "out of memory", secrets);
        if (message != nullptr) pq->PQfreemem(message);
        return false;
    }
    pq->PQconninfoFree(parsed);
    if (!connect) return true;
    PGconn *conn = pq->PQconnectdb(spec.target.c_str());
    const bool ok = pq->PQstatus(conn) == CONNECTION_OK;
    if (!ok)
        error = "--output " + spec.name + ": cannot connect: " +
                clean_libpq_message(conn != nullptr ? pq->PQerrorMessage(conn) : "out of memory", secrets);
    pq->PQfinish(conn);
    return ok;
}

} // namespace

extern const DestinationKind kPostgresKind = {
    "postgres",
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
