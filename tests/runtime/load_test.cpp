// Loading modules next to BASE: one that registers nothing and one whose
// every record is refused are errors that name the file.
#include "runtime/registry.h"

#include <gtest/gtest.h>

#include <string>

namespace voreld {
namespace {

TEST(LoadModule, NothingRegisteredOrAllRefusedIsAnError) {
    std::string error;
    ASSERT_TRUE(load_module(VORELD_BASE_MODULE, error)) << error;
    const struct {
        const char *path;
        std::string says;
    } cases[] = {
        {VORELD_SILENT_MODULE, std::string(VORELD_SILENT_MODULE) + ": registers no interpreter"},
        {VORELD_CLASH_MODULE, std::string(VORELD_CLASH_MODULE) +
                                  ": every interpreter it registered was refused (1 of 1)"},
    };
    for (const auto &c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_FALSE(load_module(c.path, error)) << c.path;
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(error, c.says);
    }
    EXPECT_EQ(host_registry().interpreters().size(), 7u);
}

} // namespace
} // namespace voreld
