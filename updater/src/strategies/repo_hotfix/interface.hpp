// The bundle and its interface file: the bundle that the hotfix is laid over, found through the
// installation's own interface file; the bundle's interface file read through the commented-JSON
// codec, the resource folders it names, and the metadata's version stamped into it.
#pragma once

#include <commented_json/commented_json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace updater {

struct InterfaceData {
    // interface.jsonc and interface.json in the bundle, in this order, whether they exist or not.
    std::vector<std::filesystem::path> interface_paths;
    // The value of the first of them that reads as a non-empty value, else an empty object.
    commented_json::json data;
};

InterfaceData _load_interface_data(const std::filesystem::path& bundle_path);

// The existing folders named by the "path" lists of the "resource" objects, "{PROJECT_DIR}"
// read as the installation root (the working directory), each raw text taken once, in the
// file's order and in normalised form. Folders that are the installation root itself, that lie
// in backup/ or that resolve outside the installation are passed over with a warning. Throws
// when `interface_data` is not an object.
std::vector<std::filesystem::path> _get_resource_dirs_from_interface(
    const commented_json::json& interface_data);

// Writes the stamped interface file at `path` (whole, as `content`).
using InterfaceWriter = std::function<void(const std::filesystem::path& path, const std::string&)>;

// Writes `version` as "version" into the first of `interface_paths` that reads (afresh) as a
// non-empty value, and gives true; false, with a warning, when none does. The file gets the
// codec's plain indented form (4 spaces, non-ASCII as is) and keeps its mode, through `write`,
// or else replaced atomically. A write failure or a value that is not an object passes to the
// caller.
bool _update_interface_version(const std::vector<std::filesystem::path>& interface_paths,
                               const Json& version, const InterfaceWriter& write = {});

// The bundle named by the "name" of the installation's interface.json, else interface.jsonc (both
// read as strict JSON): bundle/<name>, else <name>, in the working directory, whichever exists
// first, as an absolute path. A bundle that resolves outside the installation is passed over.
// Problems are logged as warnings and give nothing. The metadata record is not read.
std::optional<std::filesystem::path> _get_bundle_path_from_metadata(const Json& metadata);

// The JSON value of a file read as UTF-8 through the commented-JSON reader, whatever its type;
// an empty object, with an ERROR record, when it cannot be read or parsed, and without one when
// the file is missing.
commented_json::json _read_config_file(const std::filesystem::path& config_path);

}  // namespace updater
