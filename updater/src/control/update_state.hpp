// The updater's own state in the installation, kept between runs in update/halvex_state.json: one
// JSON object whose keys belong to different concerns (the version floor of signed packages, the
// packages that failed their health check). Each concern changes only its own keys.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "base/json.hpp"

namespace updater {

// Where the state is kept, relative to the installation root.
inline constexpr const char* UPDATE_STATE_PATH = "update/halvex_state.json";

// The state in `file`: nothing when the file is missing. Throws when it cannot be read or is not
// JSON.
std::optional<Json> load_update_state(const std::filesystem::path& file);

// Reads the state in `file` (a missing, unreadable or non-object file counts as an empty
// object), lets `change` change it, and writes it back atomically, never outside the working
// directory through a link. Throws when it cannot be written.
void change_update_state(const std::filesystem::path& file,
                         const std::function<void(Json& state)>& change);

}  // namespace updater
