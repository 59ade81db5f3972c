#include "outputs/destinations/database/client_library.h"

#include <gtest/gtest.h>

namespace voreld {
namespace {

// What a database destination says when its client cannot be loaded: the
// library or the function by name, never a crash on a null pointer.
TEST(ClientLibrary, AMissingLibraryOrFunctionIsNamed) {
    std::string error;
    int (*version)() = nullptr;
    EXPECT_EQ(open_client_library("libvoreld-absent.so.1", error), nullptr);
    EXPECT_NE(error.find("cannot load libvoreld-absent.so.1: "), std::string::npos) << error;
    error.clear();
    EXPECT_FALSE(resolve(nullptr, "libvoreld-absent.so.1", "f", version, error));
    EXPECT_EQ(version, nullptr);

    void *pq = open_client_library("libpq.so.5", error);
    ASSERT_NE(pq, nullptr) << error;
    EXPECT_TRUE(resolve(pq, "libpq.so.5", "PQlibVersion", version, error));
    EXPECT_GE(version(), 100000); // libpq 10 and later
    EXPECT_FALSE(resolve(pq, "libpq.so.5", "PQnoSuchFunction", version, error));
    EXPECT_EQ(error, "libpq.so.5 has no PQnoSuchFunction");
}

} // namespace
} // namespace voreld
