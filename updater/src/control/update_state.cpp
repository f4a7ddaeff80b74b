/*
 * Loads a JSON state file and rewrites it whole. The rewrite starts from what the loader gives, so
 * keys that the callback leaves alone are carried over into the new text.
 */
#include "control/update_state.hpp"

#include <exception>
#include <system_error>

#include "fs/fs_ops.hpp"

namespace updater {

namespace fs = std::filesystem;

std::optional<Json> load_update_state(const fs::path& file) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(file, ec))) {
        return std::nullopt;
    }
    return parse_json_document(read_whole_file(file));
}

void change_update_state(const fs::path& file, const std::function<void(Json& state)>& change) {
    Json state = Json::object();
    try {
        if (std::optional<Json> stored = load_update_state(file); stored && stored->is_object()) {
            state = std::move(*stored);
        }
    } catch (const std::exception&) {
        // unreadable: written anew
    }
    // Stands outside the try, so an exception from the callback reaches the caller before anything
    // is written.
    change(state);
    write_file_atomically(real_location_inside(file, fs::current_path()), state.dump(2) + "\n");
}

}  // namespace updater
