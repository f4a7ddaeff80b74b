/*
 * Lists the members of a zip file through libzip when a ZipArchive is constructed, then streams
 * single members on demand. The constructor copies each name, size and kind into members_, and
 * open() turns one such entry into a ZipMemberReader that owns its own libzip file handle. The
 * reader draws its bytes through the archive's handle, so the archive has to stay open while
 * reading. A member counts as intact only once read() has returned 0, because checksum and length
 * are settled there.
 */
#include "zip_archive.hpp"

#include <zip.h>

#include <utility>

#include "lexical_path.hpp"
#include "text.hpp"

namespace updater {
namespace {

// The text belongs to the zip_error_t and is released by zip_error_fini, so it is copied into a
// string first.
std::string error_text(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

std::string archive_error_text(zip_t* archive) {
    return zip_error_strerror(zip_get_error(archive));
}

// File type bits of a Unix mode: 0120777 masked with 0170000 gives 0120000, a link, while 0100644
// gives 0100000, a regular file.
constexpr std::uint32_t UNIX_FILE_TYPE_MASK = 0170000;
constexpr std::uint32_t UNIX_SYMLINK = 0120000;

}  // namespace

ZipArchive::ZipArchive(const std::filesystem::path& path, NameEncoding encoding) {
    int code = 0;
    // libzip takes UTF-8 paths on every system.
    archive_ = zip_open(path_to_utf8(path).c_str(), ZIP_RDONLY, &code);
    if (archive_ == nullptr) {
        throw ZipError(error_text(code));
    }
    // A constructor that throws never gets its destructor run, so the handler below has to release
    // the handle itself.
    try {
        const zip_int64_t count = zip_get_num_entries(archive_, 0);
        if (count < 0) {
            throw ZipError(archive_error_text(archive_));
        }
        // RAW hands back the stored bytes untouched, which is why they are validated below; STRICT
        // lets libzip convert unflagged names from code page 437 to UTF-8.
        const zip_flags_t name_flags =
            encoding == NameEncoding::utf8 ? ZIP_FL_ENC_RAW : ZIP_FL_ENC_STRICT;
        members_.reserve(static_cast<std::size_t>(count));
        for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
            ZipMember member;
            member.index = i;
            const char* name = zip_get_name(archive_, i, name_flags);
            if (name == nullptr) {
                throw ZipError(archive_error_text(archive_));
            }
            member.name = name;
            if (encoding == NameEncoding::utf8 && !is_valid_utf8(member.name)) {
                throw ZipError("member name is not valid UTF-8 (entry " + std::to_string(i + 1) +
                               ")");
            }
            member.is_directory = !member.name.empty() && member.name.back() == '/';
            zip_stat_t st;
            zip_stat_init(&st);
            if (zip_stat_index(archive_, i, 0, &st) != 0) {
                throw ZipError(archive_error_text(archive_));
            }
            // Without a recorded size the member is declared as 0 bytes, and read() then rejects
            // it at its first byte.
            member.size = (st.valid & ZIP_STAT_SIZE) != 0 ? st.size : 0;
            zip_uint8_t opsys = 0;
            zip_uint32_t attributes = 0;
            // The upper 16 bits hold the Unix mode only if the entry was made on Unix: 0xA1FF0000
            // shifted by 16 is 0120777, a link.
            if (zip_file_get_external_attributes(archive_, i, 0, &opsys, &attributes) == 0) {
                member.is_symlink = opsys == ZIP_OPSYS_UNIX &&
                                    ((attributes >> 16) & UNIX_FILE_TYPE_MASK) == UNIX_SYMLINK;
            }
            members_.push_back(std::move(member));
        }
    } catch (...) {
        close();
        throw;
    }
}

ZipArchive::~ZipArchive() {
    close();
}

ZipArchive::ZipArchive(ZipArchive&& other) noexcept
    : archive_(std::exchange(other.archive_, nullptr)), members_(std::move(other.members_)) {}

// The self-check matters because close() would discard the very handle about to be taken over.
ZipArchive& ZipArchive::operator=(ZipArchive&& other) noexcept {
    if (this != &other) {
        close();
        archive_ = std::exchange(other.archive_, nullptr);
        members_ = std::move(other.members_);
    }
    return *this;
}

void ZipArchive::close() noexcept {
    if (archive_ != nullptr) {
        zip_discard(archive_);  // opened read-only: nothing to write back
        archive_ = nullptr;
    }
}

// Only the index selects the data, so the member must come from this archive's own list.
ZipMemberReader ZipArchive::open(const ZipMember& member) {
    if (archive_ == nullptr) {
        throw ZipError("archive is closed");
    }
    zip_file_t* file = zip_fopen_index(archive_, member.index, 0);
    if (file == nullptr) {
        throw ZipError(archive_error_text(archive_));
    }
    return ZipMemberReader(file, member.name, member.size);
}

ZipMemberReader::ZipMemberReader(zip_file_t* file, std::string name, std::uint64_t declared_size)
    : file_(file), name_(std::move(name)), declared_size_(declared_size) {}

ZipMemberReader::~ZipMemberReader() {
    if (file_ != nullptr) {
        zip_fclose(file_);
    }
}

ZipMemberReader::ZipMemberReader(ZipMemberReader&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)),
      name_(std::move(other.name_)),
      declared_size_(other.declared_size_),
      delivered_(other.delivered_) {}

ZipMemberReader& ZipMemberReader::operator=(ZipMemberReader&& other) noexcept {
    if (this != &other) {
        if (file_ != nullptr) {
            zip_fclose(file_);
        }
        file_ = std::exchange(other.file_, nullptr);
        name_ = std::move(other.name_);
        declared_size_ = other.declared_size_;
        delivered_ = other.delivered_;
    }
    return *this;
}

// Returns the number of bytes stored, or 0 once the member has ended and passed its checks.
// Capacity must be above zero, since an empty read is taken for the end. Earlier chunks are
// already with the caller when an error is thrown, so they must be discarded then.
std::size_t ZipMemberReader::read(char* buffer, std::size_t capacity) {
    if (file_ == nullptr) {
        return 0;  // already ended and checked
    }
    const zip_int64_t n = zip_fread(file_, buffer, capacity);
    if (n < 0) {
        throw ZipError(zip_error_strerror(zip_file_get_error(file_)));
    }
    delivered_ += static_cast<std::uint64_t>(n);
    // Tested on every call, so an overlong member stops early: with 4 bytes declared and chunks of
    // 3, the totals 3 and 6 make the second call throw.
    if (delivered_ > declared_size_) {
        throw ZipError("member '" + name_ + "' yields more than the " +
                       std::to_string(declared_size_) + " bytes it declares");
    }
    if (n > 0) {
        return static_cast<std::size_t>(n);
    }
    // End of the member: closing reports a checksum mismatch found at the end.
    const int code = zip_fclose(std::exchange(file_, nullptr));
    if (code != 0) {
        throw ZipError(error_text(code));
    }
    // Too many bytes were caught above, so this finds members that end short.
    if (delivered_ != declared_size_) {
        throw ZipError("member '" + name_ + "' yields " + std::to_string(delivered_) +
                       " bytes but declares " + std::to_string(declared_size_));
    }
    return 0;
}

}  // namespace updater
