#include "system/temp_dir.hpp"

#include "base/lexical_path.hpp"
#include "system/owner_mark.hpp"

#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

namespace updater {

namespace fs = std::filesystem;

namespace {

// A folder is usable when a new entry can be created in it (and removed again). The probe is a
// folder marked like the temporary folders, so that one left by a killed run is swept with them.
bool is_usable_folder(const fs::path& folder) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        return false;
    }
    std::random_device rd;
    const fs::path probe = folder / ("halvex_probe_" + owner_mark_text(current_owner_mark()) + "_" +
                                     std::to_string(rd()));
    if (!fs::create_directory(probe, ec)) {
        return false;
    }
    fs::remove(probe, ec);
    return true;
}

}  // namespace

fs::path system_temp_dir() {
    for (const char* name : {"TMPDIR", "TEMP", "TMP"}) {
        const auto candidate = temp_folder::env_path(name);
        if (!candidate) {
            continue;
        }
        fs::path absolute;
        try {
            absolute = lexical_absolute(*candidate);
        } catch (const fs::filesystem_error&) {
            continue;  // relative, and the working directory is gone
        }
        if (is_usable_folder(absolute)) {
            return absolute;
        }
    }
    return temp_folder::standard_temp_dir();
}

namespace {

// A new folder in `base`, named `prefix`, the owner mark, "_" and eight random characters.
fs::path make_marked_dir(const fs::path& base, std::string_view prefix) {
    static constexpr std::string_view ALPHABET = "abcdefghijklmnopqrstuvwxyz0123456789_";
    static std::mt19937_64 random{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, ALPHABET.size() - 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
        // The creator's mark lets a later run remove the folder once this process is gone.
        std::string name = std::string(prefix) + owner_mark_text(current_owner_mark()) + "_";
        for (int i = 0; i < 8; ++i) {
            name += ALPHABET[pick(random)];
        }
        const fs::path path = base / name;
        std::error_code ec;
        if (fs::create_directory(path, ec)) {
            fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace, ec);
            return path;
        }
        if (ec && ec != std::errc::file_exists) {
            throw fs::filesystem_error("cannot create a temporary folder", path, ec);
        }
    }
    throw fs::filesystem_error("cannot find an unused temporary folder name", base,
                               std::make_error_code(std::errc::file_exists));
}

}  // namespace

fs::path _make_extraction_temp_dir(std::string_view prefix) {
    return make_marked_dir(system_temp_dir(), prefix);
}

fs::path staging_parent(const fs::path& workspace, const fs::path& root) {
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(workspace, ec)) &&
        temp_folder::same_file_system(workspace, root)) {
        return workspace;
    }
    return system_temp_dir();
}

fs::path make_staging_dir(std::string_view prefix, const fs::path& workspace,
                          const fs::path& root) {
    const fs::path parent = staging_parent(workspace, root);
    if (parent == workspace) {
        try {
            return make_marked_dir(workspace, prefix);
        } catch (const fs::filesystem_error&) {
            // not writable, or full: the system's temporary folder instead
        }
    }
    return _make_extraction_temp_dir(prefix);
}

}  // namespace updater
