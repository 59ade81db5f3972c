#include "outputs/destinations/kinds.h"

namespace voreld {

// One line per kind, whose declaration is its folder's kind.cpp. The order
// is the one that the list of what -o takes shows.
#define VORELD_DESTINATION_KINDS(X)                                                               \
    X(kFileKind)                                                                                   \
    X(kSyslogKind)                                                                                 \
    X(kPcapKind)                                                                                   \
    X(kSqliteKind)                                                                                 \
    X(kPostgresKind)                                                                               \
    X(kClickHouseKind)                                                                             \
    X(kIpfixKind)

#define VORELD_DECLARE_KIND(k) extern const DestinationKind k;
VORELD_DESTINATION_KINDS(VORELD_DECLARE_KIND)
#undef VORELD_DECLARE_KIND

namespace {
#define VORELD_KIND_ENTRY(k) &k,
const DestinationKind *const kKinds[] = {VORELD_DESTINATION_KINDS(VORELD_KIND_ENTRY)};
#undef VORELD_KIND_ENTRY
} // namespace

std::span<const DestinationKind *const> destination_kinds() {
    return kKinds;
}

} // namespace voreld
