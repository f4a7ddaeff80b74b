// The archive read through libzip: an archive opened read-only from a path, its members in
// central-directory order, and one member read as a stream of chunks. libzip reads the file
// through one buffer per open archive and, for a large archive, a window of its central directory
// at a time, planned from the layout that zip_layout.hpp reads; that layout is also where the
// bounds against bombs are checked before the archive is handed out. A failure is a ZipError that
// carries libzip's own text, or says what the layout found.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/zip_layout.hpp"
#include "fs/package_file.hpp"

struct zip;
struct zip_file;

namespace updater {

// How member names are turned into UTF-8 text.
enum class NameEncoding {
    // UTF-8 when the member's UTF-8 flag (general-purpose bit 11) is set, else code page 437.
    flagged_or_cp437,
    // The stored bytes, which must be valid UTF-8 whatever the flag says; one name that is not
    // makes the whole archive fail to open.
    utf8,
};

// One member's entry. A package may list a hundred thousand members, so the entry is kept small:
// the name is a view of the archive's buffer of names and the two flags share the index's word.
struct ZipMember {
    std::uint64_t index : 62 = 0;
    bool is_directory : 1 = false;      // the name ends with "/"
    bool is_symlink : 1 = false;        // made on Unix with the file type S_IFLNK
    std::string_view name;              // UTF-8, held by the archive while it is open
    std::uint64_t size = 0;             // uncompressed size the central directory declares
    std::uint64_t compressed_size = 0;  // compressed size the central directory declares
};

// The layout of the archive file at `path` (read_archive_layout), opened as ZipArchive opens the
// file, so that a failure to open it carries libzip's text.
ArchiveLayout _read_archive_layout(const std::filesystem::path& path);

// A large archive is read by libzip a window at a time: the bytes before its central directory,
// one run of at most this many consecutive entries of that directory, and an end record made up
// for that run. libzip then never holds more than one window's entries per open handle.
inline constexpr std::size_t ZIP_WINDOW_ENTRIES = 1024;

// Each open archive (and each reader copy) reads the file through one buffer of this many bytes.
inline constexpr std::size_t ZIP_READ_BLOCK = 1024 * 1024;

// Sets the entries per window (0: ZIP_WINDOW_ENTRIES), so that tests and fuzzing reach windows
// with small archives.
void set_zip_window_entries_for_testing(std::size_t entries);

// What inflates deflated members: libzip (with zlib), or ISA-L reading the member's raw stream
// through libzip where the build has it (HALVEX_ISAL), which is then the default.
enum class Inflater { libzip, isal };

// Whether this build can inflate with ISA-L.
bool isal_inflate_built();

// Chooses the inflater, so that tests run both on the same archives. ISA-L where it is not built
// stays libzip.
void set_inflater_for_testing(Inflater inflater);

class ZipMemberReader;
struct ZipDirectory;
struct MemberInflation;

class ZipArchive {
  public:
    // Opens the archive read-only (or reads the package's file opened earlier) and reads every
    // member's entry. Throws ZipError when the file cannot be opened, is not a ZIP archive, its
    // directory is damaged, a name cannot be decoded as `encoding` asks, or two members share bytes
    // of the archive file (zip_layout.hpp).
    ZipArchive(const PackageFile& package, NameEncoding encoding);
    ~ZipArchive();
    ZipArchive(ZipArchive&& other) noexcept;
    ZipArchive& operator=(ZipArchive&& other) noexcept;
    ZipArchive(const ZipArchive&) = delete;
    ZipArchive& operator=(const ZipArchive&) = delete;

    // The members in central-directory order; folder entries included.
    const std::vector<ZipMember>& members() const;

    // A second reader of the same open archive file with the same members, for use by another
    // thread at the same time as this one (one libzip handle serves one thread at a time).
    // Throws ZipError when it cannot be opened, or when the file no longer lists the members.
    ZipArchive reader_copy() const;

    // Opens one member for reading. Throws ZipError (for example for an encrypted member or an
    // unsupported compression method).
    ZipMemberReader open(const ZipMember& member);

    // How many windows libzip is shown the archive in; 1 when it reads the whole file.
    std::size_t _windows() const;

    // Releases the archive and its member list (members() is empty from here on); further use
    // is an error. Also done by the destructor.
    void close() noexcept;

  private:
    ZipArchive() = default;

    // The libzip handle for the window that holds member `index`, opened when it is not one of
    // the two windows this reader holds (the older one gives way).
    const std::shared_ptr<::zip>& window_of(std::uint64_t index);

    std::shared_ptr<std::FILE> file_;  // shared by the reader copies
    std::uint64_t file_size_ = 0;
    std::shared_ptr<const ZipDirectory> directory_;  // shared by the reader copies
    struct OpenWindow {
        std::size_t number = 0;
        std::shared_ptr<::zip> handle;  // also held by the members read from it
    };
    OpenWindow windows_[2];
    bool open_ = false;
};

// One member's decompressed bytes, read front to back. The member's checksum is checked when
// the end is reached, so a read is only trustworthy once read() has returned 0.
class ZipMemberReader {
  public:
    ~ZipMemberReader();
    ZipMemberReader(ZipMemberReader&& other) noexcept;
    ZipMemberReader& operator=(ZipMemberReader&& other) noexcept;
    ZipMemberReader(const ZipMemberReader&) = delete;
    ZipMemberReader& operator=(const ZipMemberReader&) = delete;

    // Reads up to `capacity` bytes into `buffer`; 0 means the member ended and its checksum and
    // declared size matched. Throws ZipError on a damaged member, a checksum mismatch, or a
    // member that yields a different number of bytes than it declares.
    std::size_t read(char* buffer, std::size_t capacity);

  private:
    friend class ZipArchive;
    ZipMemberReader(std::shared_ptr<::zip> archive, ::zip_file* file, std::string name,
                    std::uint64_t declared_size,
                    std::unique_ptr<MemberInflation> inflation = nullptr);

    // read() for a member whose raw stream this reader inflates itself.
    std::size_t read_inflated(char* buffer, std::size_t capacity);
    // The checks at the member's end, once its bytes are all out.
    void finish(int close_code);

    std::shared_ptr<::zip> archive_;  // what file_ reads from: kept open as long as file_ is
    ::zip_file* file_ = nullptr;
    std::string name_;
    std::uint64_t declared_size_ = 0;
    std::uint64_t delivered_ = 0;
    std::unique_ptr<MemberInflation> inflation_;  // only for a member inflated here
};

}  // namespace updater
