// libpq's functions as the PostgreSQL destination calls them, from the
// library loaded at the first use (see client_library.h).
#pragma once

#include <libpq-fe.h>

#include <string>

namespace voreld {

#define VORELD_LIBPQ_FUNCTIONS(X)                                                                  \
    X(PQclear)                                                                                     \
    X(PQconnectPoll)                                                                               \
    X(PQconnectdb)                                                                                 \
    X(PQconnectStartParams)                                                                        \
    X(PQconninfo)                                                                                  \
    X(PQconninfoFree)                                                                              \
    X(PQconninfoParse)                                                                             \
    X(PQerrorMessage)                                                                              \
    X(PQflush)                                                                                     \
    X(PQconsumeInput)                                                                              \
    X(PQisBusy)                                                                                    \
    X(PQsendQuery)                                                                                 \
    X(PQsendQueryParams)                                                                           \
    X(PQsetnonblocking)                                                                            \
    X(PQfinish)                                                                                    \
    X(PQfreemem)                                                                                   \
    X(PQgetResult)                                                                                 \
    X(PQgetvalue)                                                                                  \
    X(PQntuples)                                                                                   \
    X(PQputCopyData)                                                                               \
    X(PQputCopyEnd)                                                                                \
    X(PQresultErrorField)                                                                          \
    X(PQresultErrorMessage)                                                                        \
    X(PQresultStatus)                                                                              \
    X(PQsetNoticeProcessor)                                                                        \
    X(PQsocket)                                                                                    \
    X(PQstatus)                                                                                    \
    X(PQtransactionStatus)

struct LibPq {
#define VORELD_LIBPQ_MEMBER(f) decltype(&::f) f;
    VORELD_LIBPQ_FUNCTIONS(VORELD_LIBPQ_MEMBER)
#undef VORELD_LIBPQ_MEMBER
};

// libpq.so.5, loaded once; null, with error set, when it cannot be.
const LibPq *load_libpq(std::string &error);

} // namespace voreld
