// The commented-json command line, callable in-process for tests.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace commented_json::tool {

// Runs the tool with `args` (without the program name). Exit status: 0 success, 1 a file that
// cannot be read, a parse error or a writer error, 2 a usage error.
int run(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
        std::ostream& err);

}  // namespace commented_json::tool
