/*
 * Finds the package to apply, reads and rewrites its metadata record, and afterwards either
 * retires the package to a backup folder or deletes it. The record travels as a Json value: it is
 * loaded, its count of attempts is raised in memory, and the new count reaches the disk only when
 * the caller saves it. Retiring and deleting both derive the signature's path from the package's.
 * Failures in reading, saving, retiring and deleting are logged and not thrown, while a record of
 * the wrong type reaches the caller as an exception.
 */
#include "control/workspace.hpp"

#include <algorithm>
#include <chrono>
#include <random>
#include <system_error>

#include "base/text.hpp"
#include "fs/fs_ops.hpp"
#include "system/clock.hpp"
#include "system/console.hpp"
#include "system/log.hpp"

namespace updater {

namespace fs = std::filesystem;

std::pair<fs::path, fs::path> ensure_update_directories() {
    const fs::path update_dir = fs::current_path() / "update";
    fs::path new_version = update_dir / "new_version";
    fs::path update_back = update_dir / "update_back";
    fs::create_directories(new_version);
    fs::create_directories(update_back);
    return {std::move(new_version), std::move(update_back)};
}

Json load_update_metadata(const fs::path& folder) {
    const fs::path path = folder / METADATA_FILE_NAME;
    std::error_code ec;
    // A dangling link passes the first test, since the link itself exists; it goes on to the read
    // instead of being silently taken for a missing file.
    if (!fs::exists(fs::symlink_status(path, ec)) && !fs::exists(path, ec)) {
        return Json::object();
    }
    try {
        const std::string text = read_whole_file(path);
        // Both checks come before the parse so that an encoding problem gets a message of its own;
        // the throws end in the catch below.
        if (text.starts_with("\xEF\xBB\xBF")) {
            throw std::runtime_error(
                "Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)");
        }
        if (const auto bad = first_invalid_utf8(text)) {
            throw std::runtime_error("'utf-8' codec can't decode byte at position " +
                                     std::to_string(*bad) + ": invalid UTF-8");
        }
        return parse_json_document(text);
    } catch (const std::exception& exc) {
        // The empty object looks the same to the caller as a missing file; only this log line
        // tells the two apart.
        update_logger->error("读取更新元数据失败: {}", exc.what());
        return Json::object();
    }
}

std::string metadata_to_text(const Json& record) {
    // With `replace`, bytes that are not UTF-8 come out as U+FFFD; the library's default handler
    // would throw instead.
    return record.dump(2, ' ', false, Json::error_handler_t::replace);
}

double raise_attempts(Json& record) {
    // The loader hands on any valid JSON value, such as [1], so the type is tested here before a
    // key is looked up.
    if (!record.is_object()) {
        throw MetadataTypeError("update metadata is not an object: " + json_text(record));
    }
    if (!record.contains("attempts")) {
        record["attempts"] = 1;
        return 1;
    }
    Json& attempts = record["attempts"];
    constexpr auto most = static_cast<std::uint64_t>(MAX_ATTEMPTS_COUNT);
    constexpr auto limit = static_cast<double>(MAX_ATTEMPTS_COUNT);
    // Tested first because is_number_integer is true for unsigned values too: read as signed, a
    // count of 2^64 - 1 would become -1 and start again from 0.
    if (attempts.is_number_unsigned()) {
        const auto count = attempts.get<std::uint64_t>();
        attempts = count >= most ? most : count + 1;
    } else if (attempts.is_number_integer()) {
        // A negative count starts over: -5 becomes 0 and is stored as 1.
        const auto count = std::max<std::int64_t>(attempts.get<std::int64_t>(), 0);
        attempts = count >= MAX_ATTEMPTS_COUNT ? MAX_ATTEMPTS_COUNT : count + 1;
    } else if (attempts.is_number_float()) {
        const double count = attempts.get<double>();
        // Written as a negation because a comparison with NaN is false, which sends NaN to the
        // limit. Fractions survive the raise, so 2.5 becomes 3.5, while -4.0 becomes 1.0.
        attempts = !(count <= limit - 1) ? limit : std::max(count, 0.0) + 1.0;  // NaN: beyond
    } else {
        throw MetadataTypeError("attempts is not a number: " + json_text(attempts));
    }
    return attempts.get<double>();
}

// Gives no sign of failure to the caller: after a failed write the record in memory holds the
// raised count and the log holds the error.
void save_update_metadata(const fs::path& path, const Json& record) {
    try {
        // Never through a link that leads out of the installation.
        write_file_atomically(real_location_inside(path, fs::current_path()),
                              metadata_to_text(record));
    } catch (const std::exception& exc) {
        update_logger->error("写入更新元数据失败: {}", exc.what());
    }
}

std::vector<std::string> read_file_list(const fs::path& path) {
    std::vector<std::string> entries;
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        return entries;
    }
    try {
        const std::string text = read_whole_file(path);
        for (std::string_view line : split_lines(text)) {
            // Checked line by line, not for the whole text at once, so that the entries before a
            // bad line are still returned.
            if (first_invalid_utf8(line)) {
                throw std::runtime_error("'utf-8' codec can't decode a line of " + path.string());
            }
            const std::string_view entry = strip_whitespace(line);
            // The test follows the trimming, so an indented "#" also begins a comment; a "#"
            // further inside, as in "b#c", belongs to the entry.
            if (!entry.empty() && entry.front() != '#') {
                entries.emplace_back(entry);
            }
        }
    } catch (const std::exception& exc) {
        update_logger->error("读取 file_list.txt 失败: {}", exc.what());
    }
    return entries;
}

std::optional<fs::path> find_latest_zip_file(const fs::path& folder,
                                             const std::vector<fs::path>& passed_over) {
    return _find_latest_zip_file(
        folder,
        [](const fs::path& path, std::error_code& ec) {
            return fs::last_write_time(path, ec);  // follows links
        },
        passed_over);
}

std::optional<fs::path> _find_latest_zip_file(const fs::path& folder,
                                              const ModificationTimeReader& read_time,
                                              const std::vector<fs::path>& passed_over) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // A missing folder is an ordinary case and stays silent; other errors, such as a refused
    // permission, are logged.
    if (ec) {
        if (ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
            update_logger->error("查找更新包时出错: {}", ec.message());
        }
        return std::nullopt;
    }
    std::optional<fs::path> newest;
    fs::file_time_type newest_time{};
    // An iterator that reports an error becomes equal to the end, so a failed step ends the loop
    // and the error is looked at below it.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path& path = it->path();
        // Compared in the form this function returns, `folder` / name, so a caller can put an
        // earlier result straight into `passed_over`. The same file spelled differently does not
        // match.
        if (!ends_with_ignoring_case(path.filename().string(), ".zip") ||
            std::find(passed_over.begin(), passed_over.end(), folder / path.filename()) !=
                passed_over.end()) {
            continue;
        }
        // A separate code keeps trouble with one entry apart from an error of the listing itself.
        std::error_code entry_ec;
        if (!fs::is_regular_file(path, entry_ec)) {  // follows links
            continue;
        }
        const auto time = read_time(path, entry_ec);
        if (entry_ec) {
            return std::nullopt;  // vanished between the listing and the look: no package now
        }
        // On equal times the archive listed first stays, and the order of a listing is
        // unspecified.
        if (!newest || time > newest_time) {
            newest = folder / path.filename();
            newest_time = time;
        }
    }
    if (ec) {
        update_logger->error("查找更新包时出错: {}", ec.message());
        return std::nullopt;
    }
    return newest;
}

std::string _with_suffix_before_extension(const std::string& name, const std::string& suffix) {
    const auto first_real = name.find_first_not_of('.');
    const auto dot = name.rfind('.');
    // A dot counts as the start of an extension only after the first character that is not a dot.
    // In ".hidden" the last dot (0) lies before that character (1), so the suffix goes to the end;
    // in ".x.zip" the last dot is at 2, which gives ".x" + suffix + ".zip".
    if (first_real == std::string::npos || dot == std::string::npos || dot < first_real) {
        return name + suffix;
    }
    return name.substr(0, dot) + suffix + name.substr(dot);
}

namespace {

// `name` in `folder` if free, else the name with "_1", "_2", ... before its extension.
fs::path free_name(const fs::path& folder, const std::string& name) {
    fs::path candidate = folder / name;
    // Each try starts from the original name, so "pkg_1.zip" is followed by "pkg_2.zip" and not by
    // "pkg_1_2.zip".
    for (int n = 1; path_is_taken(candidate); ++n) {
        candidate = folder / _with_suffix_before_extension(name, fmt::format("_{}", n));
    }
    return candidate;
}

}  // namespace

fs::path signature_file_of(const fs::path& package) {
    fs::path signature = package;
    // += appends the text as it is; /= would make ".sig" an entry below the package's path.
    signature += ".sig";
    return signature;
}

void move_update_archive_to_backup(const fs::path& archive_path, const fs::path& backup_folder,
                                   const std::optional<fs::path>& metadata_path) {
    // One try spans all the moves, and the package goes first: if it cannot be moved, signature
    // and metadata stay where they are. A later failure leaves the earlier moves done.
    try {
        // Never through a link that leads out of the installation.
        const fs::path backup_dir = real_location_inside(backup_folder, fs::current_path());
        const std::string archive_name = archive_path.filename().string();
        fs::path dest_path = backup_dir / archive_name;
        // A second "pkg.zip" becomes "pkg_20261216103000.zip"; if that is taken as well, free_name
        // makes it "pkg_20261216103000_1.zip".
        if (path_is_taken(dest_path)) {
            const std::string stamp =
                format_local_time("%Y%m%d%H%M%S", std::chrono::system_clock::now());
            dest_path =
                free_name(backup_dir, _with_suffix_before_extension(archive_name, "_" + stamp));
        }
        move_path(archive_path, dest_path);
        console_line("更新包已移入备份目录: " + dest_path.string());
        // The signature goes along under the package's retired name; a signature file already
        // standing there belongs to no package that is kept, and the newer one takes its place.
        if (const fs::path signature = signature_file_of(archive_path); path_is_taken(signature)) {
            const fs::path signature_dest = signature_file_of(dest_path);
            if (path_is_taken(signature_dest)) {
                remove_file(signature_dest);
            }
            move_path(signature, signature_dest);
            update_logger->info("更新包签名已随包移动: {}", signature_dest.string());
        }

        if (metadata_path && path_is_taken(*metadata_path)) {
            // Tried under the package's original name first, even when the package itself was
            // given a stamp.
            fs::path metadata_dest = backup_dir / (archive_name + ".metadata.json");
            if (path_is_taken(metadata_dest)) {
                // Keep the earlier file and pair this one with the package's retired name.
                metadata_dest =
                    free_name(backup_dir, dest_path.filename().string() + ".metadata.json");
            }
            move_path(*metadata_path, metadata_dest);
            console_line("更新元数据已随包移动: " + metadata_dest.string());
        }
    } catch (const std::exception& e) {
        update_logger->error("移动更新包到备份目录失败: {}", e.what());
    }
}

void cleanup_update_artifacts(const fs::path& archive_path,
                              const std::optional<fs::path>& metadata_path) {
    // Package and metadata are listed whether or not they exist, the signature only when it is
    // there, so the total in the log is 2 or 3.
    std::vector<fs::path> targets{
        archive_path,
        metadata_path ? *metadata_path : archive_path.parent_path() / METADATA_FILE_NAME};
    if (const fs::path signature = signature_file_of(archive_path); path_is_taken(signature)) {
        targets.push_back(signature);
    }
    const size_t total = targets.size();
    update_logger->debug("[步骤6] 准备清理 {} 个更新文件...", total);
    size_t cleaned_count = 0;
    for (const auto& path : targets) {
        const std::string shown = path.string();
        if (!path_is_taken(path)) {
            update_logger->debug("[步骤6] 文件不存在，跳过清理: {}", shown);
            continue;
        }
        // Caught inside the loop, so one file that cannot be deleted does not keep the others from
        // being tried.
        try {
            remove_file(path);
            ++cleaned_count;
            update_logger->info("[步骤6] 已清理更新文件: {}", shown);
        } catch (const std::exception& exc) {
            update_logger->error("[步骤6] 清理更新文件失败: {} -> {}", shown, exc.what());
            update_logger->error("清理更新 artifacts 失败: {} -> {}", shown, exc.what());
        }
    }
    update_logger->debug("[步骤6] 更新文件清理完成，共清理 {}/{} 个文件", cleaned_count, total);
}

namespace {

std::string random_hex(std::mt19937_64& rng, size_t digits) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    // A version-4 UUID's hex digits; the 13th is the version, the 17th the variant.
    for (size_t i = 0; i < digits; ++i) {
        unsigned v = static_cast<unsigned>(rng() & 0xF);
        if (i == 12) {
            v = 4;
        } else if (i == 16) {
            // Keeps two random bits and sets the top one, which leaves 8, 9, a or b. Requests for
            // 6 or 8 digits never get as far as these fixed places.
            v = 8 | (v & 3);
        }
        out += HEX[v];
    }
    return out;
}

std::string utc_iso_time(std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    // Rounds down, not towards zero, so the remainder is not negative even for a time before 1970.
    const auto whole_seconds = floor<seconds>(now);
    const auto micros = duration_cast<microseconds>(now - whole_seconds).count();
    const std::time_t t = system_clock::to_time_t(whole_seconds);
    const std::tm tm = utc_tm(t);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out = buffer;
    // 250 microseconds give ".000250"; a time without whole microseconds past the second gets no
    // fraction at all.
    if (micros != 0) {
        out += fmt::format(".{:06d}", micros);
    }
    return out + "Z";
}

}  // namespace

void generate_metadata_samples(const std::optional<fs::path>& target_dir) {
    const fs::path folder =
        target_dir ? *target_dir : fs::current_path() / "update" / "new_version";
    fs::create_directories(folder);
    std::random_device seed;
    std::mt19937_64 rng((static_cast<uint64_t>(seed()) << 32) ^ seed());
    std::uniform_int_distribution<int> attempts_range(1, 3);
    static constexpr std::pair<const char*, const char*> PAIRS[] = {
        {"github", "full"}, {"github", "hotfix"}, {"mirror", "full"}, {"mirror", "hotfix"}};
    for (const auto& [source, mode] : PAIRS) {
        Json record = Json::object();
        record["source"] = source;
        record["mode"] = mode;
        record["version"] = fmt::format("v{}", random_hex(rng, 6));
        record["package_name"] =
            std::string(source) + "_" + mode + "_" + random_hex(rng, 8) + ".zip";
        record["download_time"] = utc_iso_time(std::chrono::system_clock::now());
        record["attempts"] = attempts_range(rng);
        const fs::path path = folder / ("metadata_" + random_hex(rng, 32) + ".json");
        // A sample that cannot be written is logged and the next pair is still tried, whereas a
        // failure to create the folder above is thrown.
        try {
            write_new_file(path, metadata_to_text(record));
            console_line("生成元数据: " + path.string());
        } catch (const std::exception& exc) {
            update_logger->error("写入元数据失败: {}", exc.what());
        }
    }
}

}  // namespace updater
