// Test archives built with libzip, and byte patches that damage one member's headers.
#pragma once

#include <zip.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/lexical_path.hpp"
#include "support/test_support.hpp"

namespace test_support {

struct FixtureMember {
    std::string name;  // a name ending in "/" is a folder entry
    std::string content;
    zip_flags_t encoding = ZIP_FL_ENC_UTF_8;  // or ZIP_FL_ENC_CP437: stored without the flag
    bool symlink = false;                     // Unix external attributes of a symbolic link
    bool stored = false;                      // no compression
};

// Writes `members` as a ZIP archive at `path`, in the given order. An empty list gives the
// 22-byte archive that holds only its end record (libzip writes no file for it).
inline void write_zip(const std::filesystem::path& path,
                      const std::vector<FixtureMember>& members) {
    std::filesystem::create_directories(path.parent_path());
    if (members.empty()) {
        write_file(path, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
        return;
    }
    int error = 0;
    // libzip takes the name as UTF-8 on every system.
    zip_t* archive =
        zip_open(updater::path_to_utf8(path).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (archive == nullptr) {
        throw std::runtime_error("zip_open failed");
    }
    for (const auto& m : members) {
        zip_int64_t index;
        if (!m.name.empty() && m.name.back() == '/') {
            index = zip_dir_add(archive, m.name.c_str(), m.encoding);
        } else {
            zip_source_t* source =
                zip_source_buffer(archive, m.content.data(), m.content.size(), 0);
            index = zip_file_add(archive, m.name.c_str(), source, m.encoding);
        }
        if (index < 0) {
            throw std::runtime_error(std::string("zip_file_add failed: ") + zip_strerror(archive));
        }
        const auto i = static_cast<zip_uint64_t>(index);
        if (m.symlink) {
            zip_file_set_external_attributes(archive, i, 0, ZIP_OPSYS_UNIX, 0120777u << 16);
        }
        if (m.stored) {
            zip_set_file_compression(archive, i, ZIP_CM_STORE, 0);
        }
    }
    if (zip_close(archive) != 0) {
        throw std::runtime_error(std::string("zip_close failed: ") + zip_strerror(archive));
    }
}

// Overwrites a 32-bit little-endian field of the member `name` in both its local header and its
// central-directory entry. Fields are given by their offsets in the two headers.
inline void patch_member_field(const std::filesystem::path& path, const std::string& name,
                               std::size_t local_offset, std::size_t central_offset,
                               std::uint32_t value) {
    std::string bytes = read_file(path);
    const auto u16 = [&bytes](std::size_t at) {
        return static_cast<std::size_t>(static_cast<unsigned char>(bytes[at])) |
               static_cast<std::size_t>(static_cast<unsigned char>(bytes[at + 1])) << 8;
    };
    const auto put32 = [&bytes, value](std::size_t at) {
        for (int i = 0; i < 4; ++i) {
            bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
        }
    };
    int patched = 0;
    for (std::size_t at = 0; at + 46 <= bytes.size(); ++at) {
        if (bytes.compare(at, 4, "PK\x03\x04") == 0 &&
            bytes.compare(at + 30, name.size(), name) == 0 && u16(at + 26) == name.size()) {
            put32(at + local_offset);
            ++patched;
        } else if (bytes.compare(at, 4, "PK\x01\x02") == 0 &&
                   bytes.compare(at + 46, name.size(), name) == 0 && u16(at + 28) == name.size()) {
            put32(at + central_offset);
            ++patched;
        }
    }
    if (patched != 2) {
        throw std::runtime_error("member headers not found: " + name);
    }
    write_file(path, bytes);
}

// Replaces every occurrence of `from` in the file by `to`, which has the same length: a way to
// store names that libzip refuses to write, such as valid UTF-8 without the UTF-8 flag.
inline void replace_bytes(const std::filesystem::path& path, const std::string& from,
                          const std::string& to) {
    std::string bytes = read_file(path);
    for (auto at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + 1)) {
        bytes.replace(at, from.size(), to);
    }
    write_file(path, bytes);
}

// Points the central-directory entry of each member in `names` at the local header (and so the
// data) of the member `owner`, as an archive does that lists one member's data many times over.
// The members must have the same content, so that their sizes and checksums fit that data.
inline void share_member_data(const std::filesystem::path& path, const std::string& owner,
                              const std::vector<std::string>& names) {
    std::string bytes = read_file(path);
    const auto u16 = [&bytes](std::size_t at) {
        return static_cast<std::size_t>(static_cast<unsigned char>(bytes[at])) |
               static_cast<std::size_t>(static_cast<unsigned char>(bytes[at + 1])) << 8;
    };
    const auto central_entry = [&](const std::string& name) {
        for (std::size_t at = 0; at + 46 <= bytes.size(); ++at) {
            if (bytes.compare(at, 4, "PK\x01\x02") == 0 && u16(at + 28) == name.size() &&
                bytes.compare(at + 46, name.size(), name) == 0) {
                return at;
            }
        }
        throw std::runtime_error("central-directory entry not found: " + name);
    };
    const std::string owner_offset = bytes.substr(central_entry(owner) + 42, 4);
    for (const auto& name : names) {
        bytes.replace(central_entry(name) + 42, 4, owner_offset);
    }
    write_file(path, bytes);
}

// Header offsets of the fields that the tests damage.
inline constexpr std::size_t LOCAL_CRC = 14, CENTRAL_CRC = 16;
inline constexpr std::size_t LOCAL_SIZE = 22, CENTRAL_SIZE = 24;

}  // namespace test_support
