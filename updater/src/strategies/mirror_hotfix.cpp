#include "strategies/mirror_hotfix.hpp"

#include <cstdint>
#include <stdexcept>
#include <system_error>

#include "archive/unpack.hpp"
#include "archive/zip_archive.hpp"
#include "base/lexical_path.hpp"
#include "base/text.hpp"
#include "control/process_control.hpp"
#include "fs/file_system.hpp"
#include "fs/fs_ops.hpp"
#include "strategies/in_place_extraction.hpp"
#include "system/log.hpp"
#include "transaction/safe_delete.hpp"
#include "transaction/update_journal.hpp"

namespace updater {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t READ_CHUNK = 256 * 1024;

enum class Encoding { utf8, utf16_le, utf16_be, utf32_le, utf32_be };

// Compares the part after the last separator without regard to letter case: "x/Change.Json"
// matches, while the folder entry "change.json/" leaves an empty base name and does not.
bool is_change_list_name(std::string_view member_name) {
    const std::size_t cut = BACKSLASH_SEPARATES_MEMBER_NAMES ? member_name.find_last_of("/\\")
                                                             : member_name.find_last_of('/');
    const std::string base =
        ascii_lower(cut == std::string_view::npos ? member_name : member_name.substr(cut + 1));
    return base == "change.json" || base == "changes.json";
}

std::string read_member(ZipArchive& archive, const ZipMember& member) {
    ZipMemberReader reader = archive.open(member);
    std::string content;
    std::string chunk(READ_CHUNK, '\0');
    while (const std::size_t n = reader.read(chunk.data(), chunk.size())) {
        content.append(chunk.data(), n);
    }
    return content;
}

// Callers must pass a value up to 0x10FFFF that is no surrogate; nothing is checked here. U+00E9
// becomes C3 A9 (0xC0 | 3, 0x80 | 0x29), and U+1F600 becomes F0 9F 98 80.
void append_utf8(std::string& out, std::uint32_t code_point) {
    if (code_point < 0x80) {
        out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        out += static_cast<char>(0xC0 | (code_point >> 6));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        out += static_cast<char>(0xE0 | (code_point >> 12));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code_point >> 18));
        out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    }
}

// The code unit of `width` bytes at `at`.
std::uint32_t unit_at(std::string_view bytes, std::size_t at, std::size_t width, bool big_endian) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        // The most significant byte is read first, so little-endian bytes are taken from the far
        // end: E9 00 gives 00, then E9, hence 0x00E9. The cast keeps a byte above 0x7F from being
        // widened as a negative number.
        const auto byte = static_cast<unsigned char>(bytes[at + (big_endian ? i : width - 1 - i)]);
        value = (value << 8) | byte;
    }
    return value;
}

std::string decode_utf16(std::string_view bytes, bool big_endian) {
    if (bytes.size() % 2 != 0) {
        throw std::runtime_error("UTF-16 text ends in the middle of a code unit");
    }
    std::string out;
    for (std::size_t at = 0; at < bytes.size(); at += 2) {
        std::uint32_t unit = unit_at(bytes, at, 2, big_endian);
        // A low surrogate that belongs to a pair is consumed with its high one below, so one met
        // here has no partner.
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
            throw std::runtime_error("UTF-16 text holds an unpaired low surrogate");
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            // At the end of the text, 0 stands in for the missing unit; it lies outside the low
            // range and is refused like any other wrong partner.
            const std::uint32_t low =
                at + 3 < bytes.size() ? unit_at(bytes, at + 2, 2, big_endian) : 0;
            if (low < 0xDC00 || low > 0xDFFF) {
                throw std::runtime_error("UTF-16 text holds an unpaired high surrogate");
            }
            // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600. The extra step of 2 then skips the low half.
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            at += 2;
        }
        append_utf8(out, unit);
    }
    return out;
}

std::string decode_utf32(std::string_view bytes, bool big_endian) {
    if (bytes.size() % 4 != 0) {
        throw std::runtime_error("UTF-32 text ends in the middle of a code unit");
    }
    std::string out;
    for (std::size_t at = 0; at < bytes.size(); at += 4) {
        const std::uint32_t code_point = unit_at(bytes, at, 4, big_endian);
        if (code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) {
            throw std::runtime_error("UTF-32 text holds a value that is no character");
        }
        append_utf8(out, code_point);
    }
    return out;
}

}  // namespace

std::string _json_text_from_bytes(std::string_view bytes) {
    const auto starts = [bytes](std::string_view mark) { return bytes.starts_with(mark); };
    const auto zero = [bytes](std::size_t i) { return bytes[i] == '\0'; };
    Encoding encoding = Encoding::utf8;
    std::size_t mark = 0;
    // The UTF-32 LE mark starts with the UTF-16 LE mark FF FE, so it has to be tried first. The
    // explicit length 4 keeps the zero bytes, at which a view made from the plain literal would
    // stop.
    if (starts(std::string_view("\xFF\xFE\0\0", 4))) {
        encoding = Encoding::utf32_le, mark = 4;
    } else if (starts(std::string_view("\0\0\xFE\xFF", 4))) {
        encoding = Encoding::utf32_be, mark = 4;
    } else if (starts("\xFF\xFE")) {
        encoding = Encoding::utf16_le, mark = 2;
    } else if (starts("\xFE\xFF")) {
        encoding = Encoding::utf16_be, mark = 2;
    } else if (starts("\xEF\xBB\xBF")) {
        mark = 3;
    } else if (bytes.size() >= 4) {
        // JSON text begins with an ASCII character, so the zero bytes around it tell the width
        // and the byte order.
        if (zero(0)) {
            encoding = zero(1) ? Encoding::utf32_be : Encoding::utf16_be;
        } else if (zero(1)) {
            // The text [" is 5B 00 22 00 in UTF-16 LE but starts 5B 00 00 00 in UTF-32 LE, so
            // bytes 2 and 3 decide. In the big-endian case above, byte 1 does: 00 5B against 00
            // 00.
            encoding = zero(2) && zero(3) ? Encoding::utf32_le : Encoding::utf16_le;
        }
    } else if (bytes.size() == 2) {
        // Without a mark, two bytes are either one UTF-16 unit or plain UTF-8. Lengths 0, 1 and 3
        // stay with UTF-8.
        encoding = zero(0) ? Encoding::utf16_be : zero(1) ? Encoding::utf16_le : Encoding::utf8;
    }
    const std::string_view body = bytes.substr(mark);
    switch (encoding) {
        case Encoding::utf16_le:
        case Encoding::utf16_be:
            return decode_utf16(body, encoding == Encoding::utf16_be);
        case Encoding::utf32_le:
        case Encoding::utf32_be:
            return decode_utf32(body, encoding == Encoding::utf32_be);
        case Encoding::utf8:
            break;
    }
    if (const auto bad = first_invalid_utf8(body)) {
        // The position is counted from the start of the original bytes, mark included.
        throw std::runtime_error("'utf-8' codec can't decode byte at position " +
                                 std::to_string(*bad + mark) + ": invalid UTF-8");
    }
    return std::string(body);
}

std::optional<std::vector<Json>> load_change_entries(const PackageFile& package) {
    try {
        ZipArchive archive(package, NameEncoding::flagged_or_cp437);
        const ZipMember* change_list = nullptr;
        // The first match in the archive's order wins; later ones are ignored.
        for (const ZipMember& member : archive.members()) {
            if (is_change_list_name(member.name)) {
                change_list = &member;
                break;
            }
        }
        if (change_list == nullptr) {
            update_logger->error("更新包中未包含 change.json/changes.json");
            return std::nullopt;
        }
        const Json document =
            parse_json_document(_json_text_from_bytes(read_member(archive, *change_list)));
        if (!document.is_object()) {
            throw std::runtime_error(std::string("the change list is a JSON ") +
                                     document.type_name() + ", not an object");
        }
        std::vector<Json> entries;
        for (const char* key : {"deleted", "modified"}) {
            const auto it = document.find(key);
            if (it != document.end() && it->is_array()) {
                entries.insert(entries.end(), it->begin(), it->end());
            }
        }
        // An empty list is a valid result, distinct from nothing: the hotfix then goes on with no
        // path to delete.
        return entries;
    } catch (const std::exception& exc) {
        update_logger->error("读取 change.json 失败: {}", exc.what());
        return std::nullopt;
    }
}

std::uint64_t _test_package(const PackageFile& package) {
    // The extraction refuses other suffixes too, but by then the listed paths would already be
    // deleted.
    if (!ends_with_ignoring_case(path_to_utf8(package.path().filename()), ".zip")) {
        throw std::runtime_error("the package's file name does not end in .zip");
    }
    ZipArchive archive(package, NameEncoding::flagged_or_cp437);
    std::string chunk(READ_CHUNK, '\0');
    for (const ZipMember& member : archive.members()) {
        try {
            ZipMemberReader reader = archive.open(member);
            // The data is discarded; reading to the end is what brings out a damaged member.
            while (reader.read(chunk.data(), chunk.size()) != 0) {
            }
        } catch (const std::exception& exc) {
            throw std::runtime_error(std::string(member.name) + ": " + exc.what());
        }
    }
    return unpacked_bytes(archive);
}

StrategyOutcome apply_mirror_hotfix(const PackageFile& package) {
    if (!ensure_halvex_not_running()) {
        return StrategyOutcome::failure();
    }
    // Each deletion's backup and the copy's plan are in this journal before the change they
    // cover; a run killed before the journal is cleared is undone by the next start.
    UpdateJournal journal(fs::current_path());
    const auto entries = load_change_entries(package);
    if (!entries) {
        return StrategyOutcome::failure();
    }
    std::uint64_t bytes_to_unpack = 0;
    try {
        bytes_to_unpack = _test_package(package);
    } catch (const std::exception& exc) {
        update_logger->error("镜像热更新包校验失败，未删除任何文件: {}", exc.what());
        return StrategyOutcome::failure();
    }
    try {
        // Checked before the deletions, which would otherwise be undone for want of space.
        require_room_to_unpack(bytes_to_unpack, update_staging_parent(),
                               {backup_space_for_paths(*entries)});
    } catch (const InsufficientSpace& exc) {
        report_insufficient_space(exc);
        return StrategyOutcome::failure_and_restart();
    }
    const SafeDeleteResult deletion = safe_delete_paths_keeping_backup(*entries);
    if (!deletion.success) {
        journal.clear();
        update_logger->error("执行镜像热更新的安全删除阶段失败");
        return StrategyOutcome::failure();
    }
    // The backups are kept until the package is in place: a package that fails to apply must
    // not leave the listed paths deleted without their replacements. They are put back before
    // Halvex is started again.
    const StrategyOutcome outcome = extract_zip_file_with_validation(package);
    if (!outcome.applied) {
        update_logger->error("镜像热更新失败，正在恢复已删除的文件");
        if (!_restore_from_backup(deletion.backups)) {
            journal.keep_for_next_start();
        }
    }
    journal.clear();
    if (!journal.kept()) {
        std::error_code ignored;
        files::remove_all(*deletion.backup_dir, ignored);
    }
    return outcome;
}

}  // namespace updater
