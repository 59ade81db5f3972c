#include "outputs/destinations/libpq_api.h"

#include "outputs/destinations/client_library.h"

namespace voreld {

namespace {

constexpr const char *kSoname = "libpq.so.5";

LoadedLibrary<LibPq> load() {
    LoadedLibrary<LibPq> l;
    void *library = open_client_library(kSoname, l.error);
    l.ok = library != nullptr;
#define VORELD_LIBPQ_RESOLVE(f) l.ok = l.ok && resolve(library, kSoname, #f, l.api.f, l.error);
    VORELD_LIBPQ_FUNCTIONS(VORELD_LIBPQ_RESOLVE)
#undef VORELD_LIBPQ_RESOLVE
    return l;
}

} // namespace

const LibPq *load_libpq(std::string &error) {
    static const LoadedLibrary<LibPq> libpq = load();
    return libpq.get(error);
}

} // namespace voreld
