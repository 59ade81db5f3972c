#include "outputs/destinations/postgres/libpq_api.h"

#include "outputs/destinations/database/client_library.h"

namespace voreld {

const LibPq *load_libpq(std::string &error) {
    static constexpr const char *kSoname = "libpq.so.5";
    static const LoadedLibrary<LibPq> libpq =
        load_library<LibPq>(kSoname, [](void *library, LoadedLibrary<LibPq> &l) {
            bool ok = true;
#define VORELD_LIBPQ_RESOLVE(f) ok = ok && resolve(library, kSoname, #f, l.api.f, l.error);
            VORELD_LIBPQ_FUNCTIONS(VORELD_LIBPQ_RESOLVE)
#undef VORELD_LIBPQ_RESOLVE
            return ok;
        });
    return libpq.get(error);
}

} // namespace voreld
