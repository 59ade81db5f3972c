#include "outputs/destinations/clickhouse/libcurl_api.h"

#include "outputs/destinations/database/client_library.h"

namespace voreld {

const LibCurl *load_libcurl(std::string &error) {
    static constexpr const char *kSoname = "libcurl.so.4";
    static const LoadedLibrary<LibCurl> libcurl =
        load_library<LibCurl>(kSoname, [](void *library, LoadedLibrary<LibCurl> &l) {
            bool ok = true;
#define VORELD_LIBCURL_RESOLVE(member, f)                                                          \
    ok = ok && resolve(library, kSoname, #f, l.api.member, l.error);
            VORELD_LIBCURL_FUNCTIONS(VORELD_LIBCURL_RESOLVE)
#undef VORELD_LIBCURL_RESOLVE
            if (ok && l.api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
                l.error = std::string(kSoname) + ": cannot set up its global state";
                ok = false;
            }
            return ok;
        });
    return libcurl.get(error);
}

} // namespace voreld
