/*
 * Finds the central directory of a ZIP file from its end records and works out which bytes of the
 * file the listed members take. read_archive_layout takes the location from
 * find_central_directory, walks the entries and returns spans in the form that _find_shared_span
 * searches for overlaps; refuse_bombs turns such findings into exceptions. Bytes of the archive
 * are fetched through ArchiveFile::read, which rejects ranges outside the file, so offsets found
 * in the archive can be passed to it as they are.
 */
#include "archive/zip_layout.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "system/stdio_file.hpp"

namespace updater {
namespace {

// The other record signatures and fixed sizes of the ZIP format.
constexpr std::uint32_t ZIP64_END_RECORD = 0x06064b50;
constexpr std::uint32_t CENTRAL_HEADER = 0x02014b50;
constexpr std::uint32_t LOCAL_HEADER = 0x04034b50;
constexpr std::size_t ZIP64_END_RECORD_SIZE = 56;
constexpr std::size_t CENTRAL_HEADER_SIZE = 46;
constexpr std::size_t LOCAL_HEADER_SIZE = 30;
constexpr std::uint16_t ZIP64_EXTRA = 0x0001;

// Goes from the highest byte down, so the bytes 50 4B 01 02 give 0x02014b50. The caller must have
// checked that at + width lies within `bytes`; width is at most 8.
std::uint64_t little_endian(const std::string& bytes, std::size_t at, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = width; i-- > 0;) {
        // Without the cast, a byte from 0x80 up would be negative where char is signed and would
        // set all the higher bits.
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    }
    return value;
}

// The central directory as the end record (or the ZIP64 end record it points to) gives it. The
// end record is the last one in the file's final 64 KiB and 22 bytes.
DirectoryLocation find_central_directory(const ArchiveFile& file) {
    const std::uint64_t tail_size =
        std::min<std::uint64_t>(file.size(), END_RECORD_SIZE + MAX_COMMENT);
    const std::uint64_t tail_start = file.size() - tail_size;
    const std::string tail = file.read(tail_start, tail_size);
    if (tail.size() < END_RECORD_SIZE) {
        throw ZipError("no end record");
    }
    // Starts one past the last place where a whole record fits, as the loop steps back before it
    // looks. Going backwards finds the last signature, and position 0 is still tried.
    std::size_t at = tail.size() - END_RECORD_SIZE + 1;
    do {
        --at;
        if (little_endian(tail, at, 4) == END_RECORD) {
            break;
        }
    } while (at > 0);
    if (little_endian(tail, at, 4) != END_RECORD) {
        throw ZipError("no end record");
    }
    DirectoryLocation location{little_endian(tail, at + 10, 2), little_endian(tail, at + 12, 4),
                               little_endian(tail, at + 16, 4)};
    const std::uint64_t end_record = tail_start + at;
    const std::string signature = tail.substr(at, 4);
    // `plain` asks for more than reading the directory needs: no earlier copy of the signature in
    // the tail, no comment or bytes after the record, disk numbers of 0 and equal entry counts.
    // Failing it is no error here.
    location.plain = tail.find(signature) == at && tail.size() - at == END_RECORD_SIZE &&
                     little_endian(tail, at + 20, 2) == 0 && little_endian(tail, at + 4, 4) == 0 &&
                     little_endian(tail, at + 8, 2) == location.entries;
    std::uint64_t records_start = end_record;
    if (end_record >= ZIP64_END_LOCATOR_SIZE) {
        const std::string locator =
            file.read(end_record - ZIP64_END_LOCATOR_SIZE, ZIP64_END_LOCATOR_SIZE);
        if (little_endian(locator, 0, 4) == ZIP64_END_LOCATOR) {
            records_start = little_endian(locator, 8, 8);
            const std::string zip64 = file.read(records_start, ZIP64_END_RECORD_SIZE);
            if (little_endian(zip64, 0, 4) != ZIP64_END_RECORD) {
                throw ZipError("damaged ZIP64 end record");
            }
            const DirectoryLocation plain32 = location;
            location = {little_endian(zip64, 32, 8), little_endian(zip64, 40, 8),
                        little_endian(zip64, 48, 8)};
            // A value of the plain end record is its largest one or the ZIP64 record's value.
            const auto agrees = [](std::uint64_t plain, std::uint64_t largest, std::uint64_t wide) {
                return plain == largest || plain == wide;
            };
            // 44 is the record's size of 56 without its first 12 bytes, so it carries nothing
            // extra. The last test wants the ZIP64 record, the locator and the end record to
            // follow each other without a gap.
            location.plain =
                plain32.plain && agrees(plain32.entries, 0xFFFF, location.entries) &&
                agrees(plain32.size, 0xFFFFFFFF, location.size) &&
                agrees(plain32.offset, 0xFFFFFFFF, location.offset) &&
                little_endian(zip64, 4, 8) == 44 && little_endian(zip64, 16, 8) == 0 &&
                little_endian(zip64, 24, 8) == location.entries &&
                little_endian(locator, 4, 4) == 0 && little_endian(locator, 16, 4) == 1 &&
                records_start + ZIP64_END_RECORD_SIZE == end_record - ZIP64_END_LOCATOR_SIZE;
        }
    }
    // The directory must end exactly where the first end record starts, such as offset 900 and
    // size 100 for a record at 1000. The offset is compared first so that the subtraction cannot
    // wrap.
    location.plain = location.plain && location.offset <= records_start &&
                     location.size == records_start - location.offset;
    return location;
}

}  // namespace

std::string ArchiveFile::read(std::uint64_t offset, std::uint64_t length) const {
    // Subtracts instead of adding, since offset + length could overflow: in a file of 100 bytes,
    // 20 bytes at 90 fail because 20 > 10.
    if (offset > size_ || length > size_ - offset) {
        throw ZipError("the central directory points beyond the end of the archive");
    }
    std::string bytes(static_cast<std::size_t>(length), '\0');
    if (read_stdio_file_at(file_, offset, bytes.data(), bytes.size()) !=
        static_cast<std::int64_t>(bytes.size())) {
        throw ZipError("cannot read the archive's directory");
    }
    return bytes;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> _find_shared_span(
    std::vector<MemberSpan> spans) {
    std::sort(spans.begin(), spans.end(), [](const MemberSpan& a, const MemberSpan& b) {
        return a.begin != b.begin ? a.begin < b.begin : a.index < b.index;
    });
    const MemberSpan* reaching_furthest = nullptr;
    for (const MemberSpan& span : spans) {
        // Ends are exclusive: 0 to 50 and 50 to 80 pass, 0 to 50 and 49 to 80 are shared.
        if (reaching_furthest != nullptr && span.begin < reaching_furthest->end) {
            return std::pair{std::min(reaching_furthest->index, span.index),
                             std::max(reaching_furthest->index, span.index)};
        }
        if (reaching_furthest == nullptr || span.end > reaching_furthest->end) {
            reaching_furthest = &span;
        }
    }
    return std::nullopt;
}

ArchiveLayout read_archive_layout(const ArchiveFile& file, CentralDirectory* kept) {
    const DirectoryLocation directory_at = find_central_directory(file);
    std::string directory = file.read(directory_at.offset, directory_at.size);
    ArchiveLayout layout;
    layout.entries = directory_at.entries;
    // One span per entry at most, and an entry takes at least a header's bytes of the directory.
    layout.spans.reserve(static_cast<std::size_t>(
        std::min<std::uint64_t>(directory_at.entries, directory.size() / CENTRAL_HEADER_SIZE)));
    std::size_t at = 0;
    const std::uint64_t run_entries = kept != nullptr ? kept->run_entries : 0;
    std::vector<std::uint64_t> run_starts;
    for (std::uint64_t i = 0; i < directory_at.entries; ++i) {
        // Five entries in runs of 2 give the starts of entries 0, 2 and 4. The end of the last
        // entry is added after the loop, so each run lies between two neighbours in the list.
        if (run_entries != 0 && i % run_entries == 0) {
            run_starts.push_back(at);
        }
        // The size test comes first so that the signature is not read past the end; the check of
        // entry_size below keeps `at` from passing it.
        if (directory.size() - at < CENTRAL_HEADER_SIZE ||
            little_endian(directory, at, 4) != CENTRAL_HEADER) {
            throw ZipError("damaged central directory (entry " + std::to_string(i + 1) + ")");
        }
        std::uint64_t compressed = little_endian(directory, at + 20, 4);
        std::uint64_t size = little_endian(directory, at + 24, 4);
        const std::size_t name_length = little_endian(directory, at + 28, 2);
        const std::size_t extra_length = little_endian(directory, at + 30, 2);
        const std::size_t comment_length = little_endian(directory, at + 32, 2);
        std::uint64_t local = little_endian(directory, at + 42, 4);
        const std::size_t entry_size =
            CENTRAL_HEADER_SIZE + name_length + extra_length + comment_length;
        if (directory.size() - at < entry_size) {
            throw ZipError("damaged central directory (entry " + std::to_string(i + 1) + ")");
        }
        // The ZIP64 extra field holds, in this order, each of the three values that stands at
        // its 32-bit maximum in the header.
        constexpr std::uint64_t IN_ZIP64 = 0xFFFFFFFF;
        std::size_t extra = at + CENTRAL_HEADER_SIZE + name_length;
        const std::size_t extra_end = extra + extra_length;
        while (extra_end - extra >= 4) {
            const auto id = little_endian(directory, extra, 2);
            const std::size_t length = little_endian(directory, extra + 2, 2);
            std::size_t field = extra + 4;
            const std::size_t field_end = std::min(field + length, extra_end);
            if (id == ZIP64_EXTRA) {
                for (std::uint64_t* value : {&size, &compressed, &local}) {
                    // If just the offset is at the maximum, its 8 bytes come first in the field,
                    // because values that fit in the header take no room here.
                    if (*value == IN_ZIP64 && field_end - field >= 8) {
                        *value = little_endian(directory, field, 8);
                        field += 8;
                    }
                }
                break;
            }
            extra = field_end;
        }
        at += entry_size;

        // An entry without a readable local header gets no span and is no error here, so spans can
        // be fewer than entries; that is why each span carries its index.
        if (local > file.size() || file.size() - local < LOCAL_HEADER_SIZE) {
            continue;
        }
        const std::string header = file.read(local, LOCAL_HEADER_SIZE);
        if (little_endian(header, 0, 4) != LOCAL_HEADER) {
            continue;
        }
        // The local header's own name and extra lengths count here, as they can differ from those
        // in the directory.
        const std::uint64_t data =
            local + LOCAL_HEADER_SIZE + little_endian(header, 26, 2) + little_endian(header, 28, 2);
        // Capped at the largest value, as a declared size near 2^64 would otherwise wrap to a
        // small end and hide an overlap.
        const std::uint64_t end = compressed > std::numeric_limits<std::uint64_t>::max() - data
                                      ? std::numeric_limits<std::uint64_t>::max()
                                      : data + compressed;
        // The span begins at the local header, so two entries that point at one empty member
        // overlap as well.
        layout.spans.push_back({i, local, end});
    }
    if (kept != nullptr) {
        if (run_entries != 0) {
            run_starts.push_back(at);
        }
        kept->location = directory_at;
        kept->bytes = std::move(directory);
        kept->run_starts = std::move(run_starts);
    }
    return layout;
}

void refuse_bombs(const BombFindings& findings, std::uint64_t members_read,
                  const std::function<std::string_view(std::uint64_t)>& name_of) {
    if (findings.unreadable) {
        std::rethrow_exception(findings.unreadable);
    }
    // Counts are compared before name_of is asked, so a shared pair is looked up only when both
    // sides list the same number of members.
    if (findings.entries != members_read) {
        throw ZipError("the central directory lists " + std::to_string(findings.entries) +
                       " members where " + std::to_string(members_read) + " were read");
    }
    if (findings.shared) {
        throw ZipError("members '" + std::string(name_of(findings.shared->first)) + "' and '" +
                       std::string(name_of(findings.shared->second)) +
                       "' share data in the archive: archive refused");
    }
}

}  // namespace updater
