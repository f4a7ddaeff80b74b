// libFuzzer target: the metadata reader. The input is the content of update_metadata.json (and
// of file_list.txt); the reader gives a value or an empty record, and the value read can be
// written out as the log records write it, whatever the input (nesting, numbers, encodings).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "control/workspace.hpp"

namespace {

const std::filesystem::path& folder() {
    static const std::filesystem::path path = [] {
        auto p = std::filesystem::temp_directory_path() /
                 ("halvex_metadata_fuzz_" + std::to_string(::getpid()));
        std::filesystem::create_directories(p);
        return p;
    }();
    return path;
}

void write(const std::filesystem::path& path, const std::uint8_t* data, std::size_t size) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        std::abort();
    }
    std::fwrite(data, 1, size, file);
    std::fclose(file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    write(folder() / updater::METADATA_FILE_NAME, data, size);
    const updater::Json record = updater::load_update_metadata(folder());
    (void)record.dump(-1, ' ', false, updater::Json::error_handler_t::replace);
    (void)updater::metadata_to_text(record);
    write(folder() / "file_list.txt", data, size);
    (void)updater::read_file_list(folder() / "file_list.txt");
    return 0;
}
