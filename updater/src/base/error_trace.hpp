// The text that follows a log record written with a failure: the failure's type and message, then
// those of the failures nested in it (std::throw_with_nested), outermost first.
#pragma once

#include <exception>
#include <string>

namespace updater {

// The failure's type as a short name: "filesystem_error", "ZipError", "parse_error".
std::string error_type_name(const std::exception& e);

// "Type: message" for `e`, then one line "  caused by Type: message" per nested failure.
std::string error_trace(const std::exception& e);

}  // namespace updater
