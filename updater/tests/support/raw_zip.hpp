// ZIP archives written byte by byte, for the members that libzip will not write: names with NUL
// bytes or invalid UTF-8 under any flag, encrypted or unknown methods, ZIP64 records, wrong
// checksums and sizes. Data is stored as given (the method field is only a label).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

struct RawMember {
    std::string name;  // stored bytes, as they are
    std::string data;
    std::uint16_t flags = 0x0800;  // general-purpose bits: 11 = UTF-8 name, 0 = encrypted
    std::uint16_t method = 0;      // 0 = stored
    std::uint32_t unix_mode = 0100644;
    bool zip64 = false;  // sizes and offset in ZIP64 extra fields, and ZIP64 end records
    std::optional<std::uint32_t> crc = std::nullopt;  // instead of the data's own checksum
    std::optional<std::uint64_t> declared_size = std::nullopt;  // instead of the data's own size
};

inline std::uint32_t crc32_of(const std::string& data) {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) {
                c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            }
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const char ch : data) {
        crc = table[(crc ^ static_cast<unsigned char>(ch)) & 0xFF] ^ (crc >> 8);
    }
    return crc ^ 0xFFFFFFFFu;
}

namespace raw_zip_detail {

inline void put(std::string& out, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) {
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

}  // namespace raw_zip_detail

// The bytes of an archive that holds `members` in this order, with a central directory and an
// end record (ZIP64 end records too when any member asks for ZIP64).
inline std::string raw_zip(const std::vector<RawMember>& members) {
    using raw_zip_detail::put;
    constexpr std::uint32_t IN_ZIP64 = 0xFFFFFFFF;
    std::string out;
    std::string directory;
    bool any_zip64 = false;
    for (const RawMember& m : members) {
        const std::uint64_t offset = out.size();
        const std::uint32_t crc = m.crc.value_or(crc32_of(m.data));
        const std::uint64_t size =
            m.declared_size.value_or(static_cast<std::uint64_t>(m.data.size()));
        const std::uint64_t compressed = m.data.size();
        const std::uint16_t version = m.zip64 ? 45 : 20;
        any_zip64 = any_zip64 || m.zip64;

        std::string local_extra;
        std::string central_extra;
        if (m.zip64) {
            put(local_extra, 0x0001, 2);
            put(local_extra, 16, 2);
            put(local_extra, size, 8);
            put(local_extra, compressed, 8);
            put(central_extra, 0x0001, 2);
            put(central_extra, 24, 2);
            put(central_extra, size, 8);
            put(central_extra, compressed, 8);
            put(central_extra, offset, 8);
        }
        put(out, 0x04034b50, 4);
        put(out, version, 2);
        put(out, m.flags, 2);
        put(out, m.method, 2);
        put(out, 0, 2);       // time
        put(out, 0x5A21, 2);  // date: 2025-01-01
        put(out, crc, 4);
        put(out, m.zip64 ? IN_ZIP64 : compressed, 4);
        put(out, m.zip64 ? IN_ZIP64 : size, 4);
        put(out, m.name.size(), 2);
        put(out, local_extra.size(), 2);
        out += m.name;
        out += local_extra;
        out += m.data;

        put(directory, 0x02014b50, 4);
        put(directory, 0x0300 | 45, 2);  // made on Unix
        put(directory, version, 2);
        put(directory, m.flags, 2);
        put(directory, m.method, 2);
        put(directory, 0, 2);
        put(directory, 0x5A21, 2);
        put(directory, crc, 4);
        put(directory, m.zip64 ? IN_ZIP64 : compressed, 4);
        put(directory, m.zip64 ? IN_ZIP64 : size, 4);
        put(directory, m.name.size(), 2);
        put(directory, central_extra.size(), 2);
        put(directory, 0, 2);  // comment
        put(directory, 0, 2);  // disk
        put(directory, 0, 2);  // internal attributes
        put(directory, static_cast<std::uint64_t>(m.unix_mode) << 16, 4);
        put(directory, m.zip64 ? IN_ZIP64 : offset, 4);
        directory += m.name;
        directory += central_extra;
    }
    const std::uint64_t directory_offset = out.size();
    out += directory;
    if (any_zip64) {
        const std::uint64_t record_offset = out.size();
        put(out, 0x06064b50, 4);
        put(out, 44, 8);
        put(out, 0x0300 | 45, 2);
        put(out, 45, 2);
        put(out, 0, 4);
        put(out, 0, 4);
        put(out, members.size(), 8);
        put(out, members.size(), 8);
        put(out, directory.size(), 8);
        put(out, directory_offset, 8);
        put(out, 0x07064b50, 4);
        put(out, 0, 4);
        put(out, record_offset, 8);
        put(out, 1, 4);
    }
    put(out, 0x06054b50, 4);
    put(out, 0, 2);
    put(out, 0, 2);
    put(out, any_zip64 ? 0xFFFF : members.size(), 2);
    put(out, any_zip64 ? 0xFFFF : members.size(), 2);
    put(out, any_zip64 ? IN_ZIP64 : directory.size(), 4);
    put(out, any_zip64 ? IN_ZIP64 : directory_offset, 4);
    put(out, 0, 2);
    return out;
}

}  // namespace test_support
