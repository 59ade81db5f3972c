// A PostgreSQL server, by a connection URI as psql takes it.
#include "outputs/destinations/kind.h"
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

} // namespace

extern const DestinationKind kPostgresKind = {
    "postgres", Takes::Rows, kPrefixes, /*takes_paths=*/false, /*may_share=*/false,
    /*writer_in_replay=*/true, check, make, needs,
};

} // namespace voreld
