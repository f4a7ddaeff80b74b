/*
 * Checks the whole text of a trace against real standard exceptions, one nested and one alone.
 */
#include "base/error_trace.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace updater {
namespace {

namespace fs = std::filesystem;

TEST(ErrorTrace, NamesTheTypeAndEveryNestedFailure) {
    try {
        try {
            // what() of a system_error is its own text, then the code's message, so "inner" is
            // followed by the system's wording.
            throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory),
                                    "inner");
        } catch (...) {
            std::throw_with_nested(std::runtime_error("outer"));
        }
    } catch (const std::exception& e) {
        EXPECT_EQ(
            error_trace(e),
            "runtime_error: outer\n  caused by system_error: inner: No such file or directory");
    }
    // All namespaces before the type go, because the name is cut at its last "::".
    EXPECT_EQ(error_trace(fs::filesystem_error("x", std::error_code())),
              "filesystem_error: filesystem error: x: Success");
}

}  // namespace
}  // namespace updater
