// libcurl's functions as the ClickHouse destination calls them, from the
// library loaded at the first use (see client_library.h). The members drop
// the curl_ prefix: curl.h makes some of those names type-checking macros.
#pragma once

#include <curl/curl.h>

#include <string>

namespace voreld {

#define VORELD_LIBCURL_FUNCTIONS(X)                                                                \
    X(easy_cleanup, curl_easy_cleanup)                                                             \
    X(easy_escape, curl_easy_escape)                                                               \
    X(easy_getinfo, curl_easy_getinfo)                                                             \
    X(easy_init, curl_easy_init)                                                                   \
    X(easy_perform, curl_easy_perform)                                                             \
    X(easy_setopt, curl_easy_setopt)                                                               \
    X(easy_strerror, curl_easy_strerror)                                                           \
    X(free, curl_free)                                                                             \
    X(global_init, curl_global_init)                                                               \
    X(slist_append, curl_slist_append)                                                             \
    X(slist_free_all, curl_slist_free_all)

struct LibCurl {
#define VORELD_LIBCURL_MEMBER(member, f) decltype(&::f) member;
    VORELD_LIBCURL_FUNCTIONS(VORELD_LIBCURL_MEMBER)
#undef VORELD_LIBCURL_MEMBER
};

// libcurl.so.4, loaded and its global state set up once; null, with error
// set, when it cannot be.
const LibCurl *load_libcurl(std::string &error);

} // namespace voreld
