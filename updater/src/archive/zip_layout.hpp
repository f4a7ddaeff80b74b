// The archive file's own records, read from its bytes without libzip: the end record (ZIP64
// too), where the central directory lies, and the bytes of the file that each member occupies,
// from its local header to the end of its compressed data. The bounds against bombs are checked
// on them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace updater {

// A failure to read an archive: its records here, or libzip's text in zip_archive.hpp.
class ZipError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Record signatures and fixed sizes of the ZIP format that a reader shown parts of the file
// needs too.
inline constexpr std::uint32_t END_RECORD = 0x06054b50;
inline constexpr std::uint32_t ZIP64_END_LOCATOR = 0x07064b50;
inline constexpr std::size_t END_RECORD_SIZE = 22;
inline constexpr std::size_t ZIP64_END_LOCATOR_SIZE = 20;
inline constexpr std::size_t MAX_COMMENT = 0xFFFF;

// Reads ranges of the open archive file; a range beyond its end is a ZipError.
class ArchiveFile {
  public:
    ArchiveFile(std::FILE* file, std::uint64_t size) : file_(file), size_(size) {}

    std::uint64_t size() const { return size_; }

    std::string read(std::uint64_t offset, std::uint64_t length) const;

  private:
    std::FILE* file_;
    std::uint64_t size_;
};

// What keeps a hostile archive (a "bomb") from costing unbounded time and disk. A member's
// compression ratio is not bounded: runs of one byte deflate beyond 1:1000, and preallocated
// databases, disk images and padded assets are made of them. Instead:
// - No two members may share bytes of the archive file (their local headers and compressed
//   data): that is how a small archive lists one large member many times over. Such an archive
//   is refused as a whole when it is opened, before any member is written.
// - A member that yields more bytes than it declares fails when read, so the declared sizes bound
//   what is written, and the update checks them against the free space of every file system
//   that will receive them before it writes anything (require_room_to_unpack).

// The bytes of the archive file that one member occupies: from its local header to the end of its
// compressed data, [begin, end).
struct MemberSpan {
    std::uint64_t index = 0;
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
};

// The indexes of two members whose spans share a byte, or nothing.
std::optional<std::pair<std::uint64_t, std::uint64_t>> _find_shared_span(
    std::vector<MemberSpan> spans);

// What the central directory of an archive file says about where its members lie.
struct ArchiveLayout {
    std::uint64_t entries = 0;      // members listed in the central directory
    std::vector<MemberSpan> spans;  // in central-directory order
};

// Where the central directory lies, as the end record (or the ZIP64 end record it points to)
// gives it.
struct DirectoryLocation {
    std::uint64_t entries = 0;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
    // The end records hold nothing that libzip would read differently from this reader or
    // refuse: one end record, without a comment, in the final bytes, one disk, and the directory
    // before the end records. Only then may parts of the directory stand for the whole file.
    bool plain = false;
};

// The central directory as read_archive_layout read it, kept for a reader that is shown runs of
// its entries.
struct CentralDirectory {
    std::uint64_t run_entries = 0;  // asked for: a run starts at every this many entries
    DirectoryLocation location;
    std::string bytes;  // the whole directory
    // Where each run's first entry starts in `bytes`, then where the last entry read ends; set
    // when run_entries is not 0.
    std::vector<std::uint64_t> run_starts;
};

// Reads the layout of the archive `file` from its end record (ZIP64 too), its central directory
// and its local headers. A member whose local header cannot be read has no span (it fails on its
// own when it is read). When `directory` is given, the directory is kept there. Throws ZipError
// when the end record or the central directory cannot be read.
ArchiveLayout read_archive_layout(const ArchiveFile& file, CentralDirectory* directory = nullptr);

// What the bounds against bombs need of the archive's layout. A failure to read the layout is
// kept to be thrown by refuse_bombs, so that the reader's own checks may come first.
struct BombFindings {
    std::exception_ptr unreadable;
    std::uint64_t entries = 0;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> shared;
};

// Throws ZipError when the archive breaks the bounds against bombs, or its layout could not be
// read, or the layout lists another number of members than the `members_read`;
// `name_of(index)` gives a member's name for the message.
void refuse_bombs(const BombFindings& findings, std::uint64_t members_read,
                  const std::function<std::string_view(std::uint64_t)>& name_of);

}  // namespace updater
