#include "strategies/repo_hotfix/interface.hpp"

#include <fmt/format.h>

#include <set>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "base/lexical_path.hpp"
#include "base/text.hpp"
#include "fs/file_system.hpp"
#include "fs/fs_ops.hpp"
#include "strategies/repo_hotfix/common.hpp"
#include "system/log.hpp"

namespace updater {

namespace fs = std::filesystem;
namespace cj = commented_json;

namespace {

// The bundle's interface file holds a value that is neither empty nor an object.
class InterfaceTypeError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The file written once, whole, by the codec's writer: the text sink of the version stamp.
struct StampSink {
    fs::path path;
    const InterfaceWriter& writer;
    void write(const std::string& content) const {
        if (writer) {
            writer(path, content);
        } else {
            write_file_atomically(path, content);
        }
    }
};

// `path` folded to its plain form: no "./" in front, no doubled or trailing separators.
fs::path normalised(const fs::path& path) {
    fs::path result = path.lexically_normal();
    if (!result.has_filename() && result.has_relative_path()) {
        result = result.parent_path();
    }
    return result;
}

// Whether a resource folder may be backed up and have its pipeline folder removed. Warns and
// gives false for the installation root itself, a folder inside backup/ (where the backups go)
// and one that resolves outside the installation.
bool is_usable_resource_dir(const fs::path& resource_path, const fs::path& root) {
    std::error_code ec;
    const char* problem = nullptr;
    if (!real_location_is_within(resource_path, root)) {
        problem = "[步骤5] 资源目录不在安装目录内，跳过: {}";
    } else if (fs::equivalent(resource_path, root, ec)) {
        problem = "[步骤5] 资源目录为安装根目录本身，跳过: {}";
    } else if (real_location_is_within(resource_path, root / "backup")) {
        problem = "[步骤5] 资源目录位于 backup 目录内，跳过: {}";
    }
    if (problem != nullptr) {
        update_logger->warn(fmt::runtime(problem), text(resource_path));
        return false;
    }
    return true;
}

// The text of a file that must be UTF-8; bytes that are not fail the read.
std::string read_utf8_text(const fs::path& path) {
    std::string content = read_whole_file(path);
    if (const auto bad = first_invalid_utf8(content)) {
        throw std::runtime_error(
            fmt::format("'utf-8' codec can't decode byte 0x{:02x} in position {}: invalid UTF-8",
                        static_cast<unsigned char>(content[*bad]), *bad));
    }
    return content;
}

// Strict JSON: no comments, no trailing commas and no byte-order mark.
Json parse_strict_json(const std::string& content) {
    if (content.starts_with("\xEF\xBB\xBF")) {
        throw std::runtime_error(
            "Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)");
    }
    return parse_json_document(content);
}

}  // namespace

InterfaceData _load_interface_data(const fs::path& bundle_path) {
    InterfaceData result{{bundle_path / "interface.jsonc", bundle_path / "interface.json"},
                         cj::json::object()};
    for (const fs::path& path : result.interface_paths) {
        std::error_code ec;
        if (!fs::exists(files::status(path, ec))) {
            continue;
        }
        update_logger->info("[步骤5] 找到 interface 文件: {}", text(path));
        cj::json data = _read_config_file(path);
        if (!json_is_empty(data)) {
            update_logger->info("[步骤5] 成功读取 interface 配置");
            result.data = std::move(data);
            return result;
        }
    }
    update_logger->warn("[步骤5] 未找到有效的 interface 配置文件");
    return result;
}

std::vector<fs::path> _get_resource_dirs_from_interface(const cj::json& interface_data) {
    if (!interface_data.is_object()) {
        throw InterfaceTypeError("the interface value is not a JSON object: " +
                                 json_display(interface_data));
    }
    std::vector<fs::path> resource_dirs;
    const auto resources = interface_data.find("resource");
    if (resources == interface_data.end() || !resources->is_array()) {
        return resource_dirs;
    }
    const fs::path root = fs::current_path();
    std::set<std::string> seen;
    for (const auto& resource : *resources) {
        if (!resource.is_object()) {
            continue;
        }
        const auto paths = resource.find("path");
        if (paths == resource.end() || !paths->is_array()) {
            continue;
        }
        for (const auto& raw : *paths) {
            if (!raw.is_string()) {
                continue;
            }
            std::string path_text = raw.get<std::string>();
            if (!seen.insert(path_text).second) {
                continue;
            }
            for (auto at = path_text.find("{PROJECT_DIR}"); at != std::string::npos;
                 at = path_text.find("{PROJECT_DIR}", at + 1)) {
                path_text.replace(at, std::string_view("{PROJECT_DIR}").size(), ".");
            }
            const fs::path resource_path = normalised(path_from_utf8(path_text));
            // Another drive or a server, or a drive without its root folder (Windows: D:\x,
            // \\server\share, C:x): never the installation's own, and not looked at.
            if (names_another_drive_or_server(resource_path, root)) {
                update_logger->warn("[步骤5] 资源目录不在安装目录内，跳过: {}",
                                    text(resource_path));
                continue;
            }
            std::error_code ec;
            if (fs::is_directory(files::status(resource_path, ec)) &&
                is_usable_resource_dir(resource_path, root)) {
                resource_dirs.push_back(resource_path);
            }
        }
    }
    return resource_dirs;
}

bool _update_interface_version(const std::vector<fs::path>& interface_paths, const Json& version,
                               const InterfaceWriter& write) {
    const cj::json new_version(version);
    update_logger->info("[步骤5] 开始更新 interface 配置文件中的版本号为: {}",
                        json_display(new_version));
    for (const fs::path& path : interface_paths) {
        std::error_code ec;
        if (!fs::exists(files::status(path, ec))) {
            continue;
        }
        cj::json data = _read_config_file(path);
        if (json_is_empty(data)) {
            continue;
        }
        if (!data.is_object()) {
            throw InterfaceTypeError("the interface value is not a JSON object: " +
                                     json_display(data));
        }
        const auto old = data.find("version");
        const std::string old_version = old == data.end() ? "unknown" : json_display(*old);
        data["version"] = new_version;  // in its place, or appended last

        // A link at the file's name is followed while it stays in the installation.
        const fs::path place = real_location_inside(path, fs::current_path());
        const fs::perms mode = files::status(place).permissions();
        cj::DumpOptions options;
        options.indent = 4;
        options.ensure_ascii = false;
        // Through the transaction the entry is named by its listed path, which the transaction
        // has already checked; a write of its own goes to the real location.
        StampSink sink{write ? path : place, write};
        cj::dump(data, sink, options);
        // the new file keeps the mode
        files::permissions(place, mode, fs::perm_options::replace, ec);

        update_logger->info("[步骤5] 版本号更新成功: {} ({} -> {})", text(path.filename()),
                            old_version, json_display(new_version));
        return true;
    }
    update_logger->warn("[步骤5] 未能更新 interface 配置文件中的版本号");
    return false;
}

std::optional<fs::path> _get_bundle_path_from_metadata(const Json& /*metadata*/) {
    update_logger->debug("[步骤4] 开始从 metadata 和 interface 配置中获取 bundle 路径...");
    const fs::path root = fs::current_path();
    for (const char* file_name : {"interface.json", "interface.jsonc"}) {
        const fs::path interface_path = root / file_name;
        std::error_code ec;
        if (!fs::exists(files::status(interface_path, ec))) {
            continue;
        }
        update_logger->debug("[步骤4] 找到 interface 文件: {}", path_to_utf8(interface_path));
        try {
            const Json data = parse_strict_json(read_utf8_text(interface_path));
            if (!data.is_object()) {
                throw std::runtime_error("the interface document is not a JSON object");
            }
            const auto name = data.find("name");
            if (name == data.end() || json_is_empty(*name)) {
                update_logger->warn("[步骤4] interface 配置中未找到 bundle 名称 (name 字段)");
                continue;
            }
            if (!name->is_string()) {
                throw std::runtime_error("the bundle name is not text: " + json_display(*name));
            }
            const std::string bundle_name = name->get<std::string>();
            update_logger->debug("[步骤4] 从 interface 配置中获取到 bundle 名称: {}", bundle_name);
            const fs::path named = path_from_utf8(bundle_name);
            if (names_another_drive_or_server(named, root)) {  // Windows; not looked at
                update_logger->warn("[步骤4] bundle 路径不在安装目录内，跳过: {}", bundle_name);
                continue;
            }
            const std::vector<fs::path> bundle_paths{root / "bundle" / named, root / named};
            for (const fs::path& bp : bundle_paths) {
                if (!fs::exists(files::status(bp, ec))) {
                    continue;
                }
                if (!real_location_is_within(bp, root)) {
                    update_logger->warn("[步骤4] bundle 路径不在安装目录内，跳过: {}",
                                        path_to_utf8(bp));
                    continue;
                }
                update_logger->debug("[步骤4] 找到 bundle 路径: {}", path_to_utf8(bp));
                return bp;
            }
            update_logger->warn(
                "[步骤4] bundle 名称存在但路径不存在: {}",
                repr_list({path_to_utf8(bundle_paths[0]), path_to_utf8(bundle_paths[1])}));
        } catch (const std::exception& exc) {
            update_logger->warn("[步骤4] 读取 interface 文件失败: {} -> {}",
                                path_to_utf8(interface_path), exc.what());
        }
    }
    update_logger->warn("[步骤4] 未找到有效的 interface 配置文件或 bundle 路径");
    return std::nullopt;
}

cj::json _read_config_file(const fs::path& config_path) {
    std::error_code ec;
    if (!fs::exists(files::status(config_path, ec))) {
        return cj::json::object();
    }
    try {
        // The codec has no nesting limit of its own: a document nested deeper than the
        // updater's limit counts as unreadable before it is read.
        const std::string content = read_utf8_text(config_path);
        check_json_nesting(content, /*comments=*/true);
        return cj::loads(content);
    } catch (const std::exception& exc) {
        update_logger->error("读取配置文件失败 {}: {}", path_to_utf8(config_path), exc.what());
        return cj::json::object();
    }
}

}  // namespace updater
