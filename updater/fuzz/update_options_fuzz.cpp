// libFuzzer target: the option parser of the "-update" form. The input is the argument list,
// arguments separated by NUL bytes. A parse either gives options or ends with status 2.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/cli.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> args(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.emplace_back();
        } else {
            args.back() += static_cast<char>(data[i]);
        }
    }
    try {
        updater::parse_update_options(args);
    } catch (const updater::ExitRequest& request) {
        if (request.status != 2 || request.message.empty()) {
            std::abort();
        }
    }
    const auto direct = updater::_collect_direct_run_args(args);
    if (direct.size() > 1 || (direct.size() == 1 && direct[0] != "-d")) {
        std::abort();
    }
    return 0;
}
