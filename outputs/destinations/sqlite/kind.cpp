// An SQLite database file.
#include "outputs/destinations/kind.h"
#include "outputs/destinations/sqlite/sqlite_destination.h"

namespace voreld {
namespace {

constexpr KindPrefix kPrefixes[] = {
    {"sqlite:", KindPrefix::Path, "a database path", "sqlite:PATH"},
};

std::unique_ptr<Destination> make(const DestinationSpec &spec, const OutputSettings &settings,
                                  std::string &) {
    return std::make_unique<SqliteDestination>(spec.name, spec.target, *settings.columns,
                                               database_config(settings, kDbBatchDefault));
}

// Its journal beside it; SQLite seeds its random numbers (the -wal file's
// salts) from the kernel's.
void needs(const DestinationSpec &spec, DestinationNeeds &needs) {
    add_written_path(needs, spec.target);
    needs.read_files.push_back("/dev/urandom");
}

} // namespace

extern const DestinationKind kSqliteKind = {
    "sqlite", Takes::Rows, kPrefixes, /*takes_paths=*/false, /*may_share=*/false,
    /*writer_in_replay=*/true, nullptr, make, needs,
};

} // namespace voreld
