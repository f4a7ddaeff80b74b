// libFuzzer target: the archive layer opening an arbitrary byte string as a ZIP archive, with
// both name decodings, and reading every member to its end. Any failure must be a ZipError (or
// another std::exception), never a crash, a hang or unbounded output. The archive is read once
// by libzip as a whole and once through windows of one and of two directory entries: what the
// reader learns (refusal, members, bytes, failures) must be the same. Where the build inflates
// with ISA-L, the archive is also read with libzip's own inflater: a member that both read to a
// clean end must give the same bytes.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/zip_archive.hpp"

namespace {

const std::filesystem::path& archive_path() {
    static const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("halvex_zip_fuzz_" + std::to_string(::getpid()));
    return path;
}

std::string open_and_read(updater::NameEncoding encoding) {
    std::string seen;
    try {
        updater::ZipArchive archive(archive_path(), encoding);
        std::vector<char> buffer(64 * 1024);
        for (const updater::ZipMember& member : archive.members()) {
            seen += std::string(member.name) + '|' + std::to_string(member.index) + '|' +
                    std::to_string(member.is_directory) + std::to_string(member.is_symlink) + '|' +
                    std::to_string(member.size) + '|' + std::to_string(member.compressed_size) +
                    '|';
            try {
                updater::ZipMemberReader reader = archive.open(member);
                std::uint64_t total = 0;
                std::size_t digest = 0;
                while (const std::size_t n = reader.read(buffer.data(), buffer.size())) {
                    total += n;
                    digest = digest * 31 + std::hash<std::string_view>{}({buffer.data(), n});
                }
                if (total != member.size) {
                    std::abort();  // a member that ends cleanly has given what it declares
                }
                seen += std::to_string(digest) + '\n';
            } catch (const std::exception& e) {
                seen += std::string("failed: ") + e.what() + '\n';  // fails on its own
            }
        }
    } catch (const std::exception& e) {
        seen += std::string("refused: ") + e.what();  // not an archive, or refused as a whole
    }
    return seen;
}

void open_and_read_in_windows(updater::NameEncoding encoding) {
    updater::set_zip_window_entries_for_testing(0);
    const std::string whole = open_and_read(encoding);
    for (const std::size_t entries : {1, 2}) {
        updater::set_zip_window_entries_for_testing(entries);
        const std::string windowed = open_and_read(encoding);
        if (windowed != whole) {
            std::fprintf(stderr, "whole:\n%s\nwindows of %zu:\n%s\n", whole.c_str(), entries,
                         windowed.c_str());
            std::abort();  // the windows showed libzip another archive
        }
    }
    updater::set_zip_window_entries_for_testing(0);
}

}  // namespace

// Each member that both readings read to a clean end gave the same bytes.
void same_bytes_where_both_read(const std::string& isal, const std::string& libzip) {
    std::size_t a = 0;
    std::size_t b = 0;
    while (a < isal.size() && b < libzip.size()) {
        const std::size_t a_end = std::min(isal.find('\n', a), isal.size());
        const std::size_t b_end = std::min(libzip.find('\n', b), libzip.size());
        const std::string_view line_a(isal.data() + a, a_end - a);
        const std::string_view line_b(libzip.data() + b, b_end - b);
        const bool both_read = line_a.find("failed: ") == std::string_view::npos &&
                               line_b.find("failed: ") == std::string_view::npos;
        if (both_read && line_a != line_b) {
            std::fprintf(stderr, "ISA-L:\n%s\nlibzip:\n%s\n", isal.c_str(), libzip.c_str());
            std::abort();  // two inflaters gave different bytes for one member
        }
        a = a_end + 1;
        b = b_end + 1;
    }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::FILE* file = std::fopen(archive_path().c_str(), "wb");
    if (file == nullptr) {
        std::abort();
    }
    std::fwrite(data, 1, size, file);
    std::fclose(file);
    open_and_read_in_windows(updater::NameEncoding::utf8);
    open_and_read_in_windows(updater::NameEncoding::flagged_or_cp437);
    if (updater::isal_inflate_built()) {
        const std::string by_isal = open_and_read(updater::NameEncoding::utf8);
        updater::set_inflater_for_testing(updater::Inflater::libzip);
        const std::string by_libzip = open_and_read(updater::NameEncoding::utf8);
        updater::set_inflater_for_testing(updater::Inflater::isal);
        same_bytes_where_both_read(by_isal, by_libzip);
    }
    return 0;
}
