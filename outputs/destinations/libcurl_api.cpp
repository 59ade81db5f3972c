#include "outputs/destinations/libcurl_api.h"

#include "outputs/destinations/client_library.h"

namespace voreld {

namespace {

constexpr const char *kSoname = "libcurl.so.4";

LoadedLibrary<LibCurl> load() {
    LoadedLibrary<LibCurl> l;
    void *library = open_client_library(kSoname, l.error);
    l.ok = library != nullptr;
#define VORELD_LIBCURL_RESOLVE(member, f)                                                          \
    l.ok = l.ok && resolve(library, kSoname, #f, l.api.member, l.error);
    VORELD_LIBCURL_FUNCTIONS(VORELD_LIBCURL_RESOLVE)
#undef VORELD_LIBCURL_RESOLVE
    if (l.ok && l.api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        l.error = std::string(kSoname) + ": cannot set up its global state";
        l.ok = false;
    }
    return l;
}

} // namespace

const LibCurl *load_libcurl(std::string &error) {
    static const LoadedLibrary<LibCurl> libcurl = load();
    return libcurl.get(error);
}

} // namespace voreld
