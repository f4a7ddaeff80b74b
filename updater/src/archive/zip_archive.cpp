#include "archive/zip_archive.hpp"

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include "base/lexical_path.hpp"
#include "base/text.hpp"
#include "system/stdio_file.hpp"

#if HALVEX_ISAL
#include "archive/raw_inflate.hpp"
#endif

namespace updater {

#if HALVEX_ISAL
// A member read raw through libzip and inflated here: the inflater, a buffer of raw bytes and
// the CRC-32 that the member declares.
struct MemberInflation {
    static constexpr std::size_t INPUT_BLOCK = 256 * 1024;

    explicit MemberInflation(std::uint32_t declared_crc) : expected_crc(declared_crc) {}

    RawInflate inflate;
    std::vector<unsigned char> input = std::vector<unsigned char>(INPUT_BLOCK);
    std::size_t offset = 0;   // of the next raw byte in `input`
    std::size_t pending = 0;  // raw bytes in `input` not yet inflated
    bool input_ended = false;
    std::uint32_t expected_crc = 0;
};
#else
struct MemberInflation {};
#endif

namespace {

Inflater& chosen_inflater() {
    static Inflater inflater = isal_inflate_built() ? Inflater::isal : Inflater::libzip;
    return inflater;
}

std::string error_text(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

#if HALVEX_ISAL
// libzip's text for a deflate stream that zlib finds damaged ("Zlib error: data error"), which
// the members inflated here report in the same words.
std::string zlib_data_error_text() {
    constexpr int ZLIB_DATA_ERROR = -3;  // Z_DATA_ERROR
    zip_error_t error;
    zip_error_init(&error);
    zip_error_set(&error, ZIP_ER_ZLIB, ZLIB_DATA_ERROR);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}
#endif

std::string archive_error_text(zip_t* archive) {
    return zip_error_strerror(zip_get_error(archive));
}

// What libzip is shown of the archive file: its first `prefix` bytes, then `slice_size` bytes
// from `slice_at`, then `tail`. The whole file is a prefix of all of its bytes; a window is the
// bytes before the central directory, a run of its entries and an end record for that run.
struct ArchiveView {
    std::uint64_t prefix = 0;
    std::uint64_t slice_at = 0;
    std::uint64_t slice_size = 0;
    std::string tail;

    std::uint64_t size() const { return prefix + slice_size + tail.size(); }
};

// The archive file as libzip reads it: through one buffer of READ_BLOCK bytes, refilled by one
// positional read where a read falls outside it. libzip seeks before each piece of a member that
// it reads and reads in small pieces; both are served from the buffer, so reading a whole archive
// costs about one system call per READ_BLOCK bytes and no seek at all. Sources of other threads
// may share the open file.
class BufferedArchiveSource {
  public:
    static constexpr std::size_t READ_BLOCK = ZIP_READ_BLOCK;

    // Creates a libzip source that shows `view` of the open regular `file` of `file_size` bytes,
    // which it shares. The source owns this object from then on.
    static zip_source_t* create(std::shared_ptr<std::FILE> file, std::uint64_t file_size,
                                ArchiveView view) {
        auto self = std::make_unique<BufferedArchiveSource>();
        self->file_ = std::move(file);
        self->file_size_ = file_size;
        self->size_ = view.size();
        self->view_ = std::move(view);
        zip_error_t error;
        zip_error_init(&error);
        zip_source_t* source = zip_source_function_create(&callback, self.get(), &error);
        if (source == nullptr) {
            const std::string text = zip_error_strerror(&error);
            zip_error_fini(&error);
            throw ZipError(text);
        }
        zip_error_fini(&error);
        self.release();  // freed by ZIP_SOURCE_FREE
        return source;
    }

    BufferedArchiveSource() { zip_error_init(&error_); }
    ~BufferedArchiveSource() { zip_error_fini(&error_); }
    BufferedArchiveSource(const BufferedArchiveSource&) = delete;
    BufferedArchiveSource& operator=(const BufferedArchiveSource&) = delete;

  private:
    static zip_int64_t callback(void* userdata, void* data, zip_uint64_t length,
                                zip_source_cmd_t command) {
        auto* self = static_cast<BufferedArchiveSource*>(userdata);
        switch (command) {
            case ZIP_SOURCE_OPEN:
                self->offset_ = 0;
                return 0;
            case ZIP_SOURCE_READ:
                return self->read(static_cast<char*>(data), length);
            case ZIP_SOURCE_CLOSE:
                return 0;
            case ZIP_SOURCE_STAT: {
                auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &self->error_);
                if (st == nullptr) {
                    return -1;
                }
                zip_stat_init(st);
                st->size = self->size_;
                st->valid |= ZIP_STAT_SIZE;
                return sizeof(zip_stat_t);
            }
            case ZIP_SOURCE_ERROR:
                return zip_error_to_data(&self->error_, data, length);
            case ZIP_SOURCE_FREE:
                delete self;
                return 0;
            case ZIP_SOURCE_SEEK: {
                const zip_int64_t at = zip_source_seek_compute_offset(self->offset_, self->size_,
                                                                      data, length, &self->error_);
                if (at < 0) {
                    return -1;
                }
                self->offset_ = static_cast<std::uint64_t>(at);
                return 0;
            }
            case ZIP_SOURCE_TELL:
                return static_cast<zip_int64_t>(self->offset_);
            case ZIP_SOURCE_SUPPORTS:
                return zip_source_make_command_bitmap(
                    ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                    ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                    ZIP_SOURCE_SUPPORTS, -1);
            default:
                zip_error_set(&self->error_, ZIP_ER_OPNOTSUPP, 0);
                return -1;
        }
    }

    zip_int64_t read(char* out, zip_uint64_t length) {
        const std::uint64_t wanted =
            std::min<std::uint64_t>(length, size_ - std::min(offset_, size_));
        std::uint64_t done = 0;
        const std::uint64_t file_part = view_.prefix + view_.slice_size;
        while (done < wanted) {
            const std::uint64_t shown = offset_ + done;
            if (shown >= file_part) {
                const std::uint64_t n = wanted - done;  // the rest lies in the tail
                std::memcpy(out + done, view_.tail.data() + (shown - file_part),
                            static_cast<std::size_t>(n));
                done += n;
                break;
            }
            // The file's bytes that the view shows at `shown`, up to the end of that part.
            const bool in_prefix = shown < view_.prefix;
            const std::uint64_t at = in_prefix ? shown : view_.slice_at + (shown - view_.prefix);
            const std::uint64_t part_left = (in_prefix ? view_.prefix : file_part) - shown;
            if (at < buffer_at_ || at >= buffer_at_ + buffer_.size()) {
                if (!fill(at)) {
                    return -1;
                }
            }
            const std::uint64_t from = at - buffer_at_;
            const std::uint64_t n = std::min({wanted - done, buffer_.size() - from, part_left});
            std::memcpy(out + done, buffer_.data() + from, static_cast<std::size_t>(n));
            done += n;
        }
        offset_ += done;
        return static_cast<zip_int64_t>(done);
    }

    // Reads the block that starts at `at` into the buffer.
    bool fill(std::uint64_t at) {
        buffer_.resize(
            static_cast<std::size_t>(std::min<std::uint64_t>(READ_BLOCK, file_size_ - at)));
        const std::int64_t got =
            read_stdio_file_at(file_.get(), at, buffer_.data(), buffer_.size());
        buffer_at_ = at;
        if (got != static_cast<std::int64_t>(buffer_.size())) {
            buffer_.clear();
            zip_error_set(&error_, ZIP_ER_READ, got < 0 ? errno : EIO);
            return false;
        }
        return true;
    }

    std::shared_ptr<std::FILE> file_;
    std::uint64_t file_size_ = 0;
    ArchiveView view_;
    std::uint64_t size_ = 0;       // of the view
    std::uint64_t offset_ = 0;     // where libzip reads next, in the view
    std::uint64_t buffer_at_ = 0;  // the file offset of buffer_[0]
    std::vector<char> buffer_;
    zip_error_t error_;
};

constexpr std::uint32_t UNIX_FILE_TYPE_MASK = 0170000;
constexpr std::uint32_t UNIX_SYMLINK = 0120000;

void put_little_endian(std::string& out, std::uint64_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
}

// The archive file at `path`, opened for reading, and its size. Throws ZipError with libzip's
// text when it cannot be opened or is not a regular file.
std::pair<std::shared_ptr<std::FILE>, std::uint64_t> open_archive_file(
    const std::filesystem::path& path) {
    std::shared_ptr<std::FILE> file(open_stdio_file_for_reading(path), [](std::FILE* f) {
        if (f != nullptr) {
            std::fclose(f);
        }
    });
    if (file == nullptr) {
        throw ZipError(error_text(errno == ENOENT ? ZIP_ER_NOENT : ZIP_ER_OPEN));
    }
    if (!is_regular_stdio_file(file.get())) {
        throw ZipError(error_text(ZIP_ER_NOZIP));
    }
    const std::int64_t size = stdio_file_size(file.get());
    if (size < 0) {
        throw ZipError(error_text(ZIP_ER_READ));
    }
    return {std::move(file), static_cast<std::uint64_t>(size)};
}

// The package's file: the one opened when it was checked, else the file at its path.
std::pair<std::shared_ptr<std::FILE>, std::uint64_t> open_archive_file(const PackageFile& package) {
    if (package.opened() == nullptr) {
        return open_archive_file(package.path());
    }
    const std::int64_t size = stdio_file_size(package.opened().get());
    if (size < 0) {
        throw ZipError(error_text(ZIP_ER_READ));
    }
    return {package.opened(), static_cast<std::uint64_t>(size)};
}

// A libzip handle that reads `view` of the shared open archive file; throws ZipError with
// libzip's text.
std::shared_ptr<zip_t> open_zip(const std::shared_ptr<std::FILE>& file, std::uint64_t size,
                                ArchiveView view) {
    zip_source_t* source = BufferedArchiveSource::create(file, size, std::move(view));
    zip_error_t error;
    zip_error_init(&error);
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (archive == nullptr) {
        zip_source_free(source);
        const std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        throw ZipError(text);
    }
    zip_error_fini(&error);
    // Opened read-only: there is nothing to write back.
    return std::shared_ptr<zip_t>(archive, [](zip_t* a) { zip_discard(a); });
}

std::size_t window_entries = ZIP_WINDOW_ENTRIES;

// How libzip is shown a large archive: window k holds the entries from k * entries on, which
// start at directory_offset + starts[k] in the file and end where the next window's start.
struct WindowPlan {
    std::uint64_t entries = 0;  // per window
    std::uint64_t total_entries = 0;
    std::uint64_t directory_offset = 0;
    std::vector<std::uint64_t> starts;  // one per window, then the directory's size
};

// Whether libzip, looking for the end record in each window as it looks for it in a whole file
// (in the last LIBZIP_END_SEARCH bytes, front to back), finds only the one made for that window.
// Another end record signature there (in the last members' data, or in a name or comment of the
// window's entries), or a ZIP64 locator signature, could make it read other bytes as the
// window's directory than the entries that read_archive_layout read.
bool windows_show_one_end_record(const ArchiveFile& file, const std::string& directory,
                                 const WindowPlan& plan) {
    constexpr std::size_t LIBZIP_END_SEARCH =
        MAX_COMMENT + END_RECORD_SIZE + ZIP64_END_LOCATOR_SIZE;
    // The searched bytes before a window's end record; the 18 bytes after its signature are
    // too few for another record to start in.
    constexpr std::size_t BEFORE_RECORD = LIBZIP_END_SEARCH - END_RECORD_SIZE;
    std::string end_record;
    put_little_endian(end_record, END_RECORD, 4);
    std::string locator;
    put_little_endian(locator, ZIP64_END_LOCATOR, 4);
    const std::uint64_t from_prefix = std::min<std::uint64_t>(plan.directory_offset, BEFORE_RECORD);
    const std::string prefix_end = file.read(plan.directory_offset - from_prefix, from_prefix);
    std::string searched;
    for (std::size_t w = 0; w + 1 < plan.starts.size(); ++w) {
        const std::string_view slice = std::string_view(directory).substr(
            static_cast<std::size_t>(plan.starts[w]),
            static_cast<std::size_t>(plan.starts[w + 1] - plan.starts[w]));
        const std::size_t slice_part = std::min(slice.size(), BEFORE_RECORD);
        const std::size_t prefix_part = std::min(prefix_end.size(), BEFORE_RECORD - slice_part);
        searched.assign(prefix_end, prefix_end.size() - prefix_part, prefix_part);
        searched.append(slice.substr(slice.size() - slice_part));
        if (searched.find(end_record) != std::string::npos ||
            searched.find(locator) != std::string::npos) {
            return false;
        }
    }
    return true;
}

// The plan of the windows that libzip is shown of the archive, or no windows when it reads the
// whole file: windows need a large archive whose end records are plain, whose directory holds
// just its entries and whose members all lie before it (a window shows other bytes than the
// file's from the directory on), and which shows libzip no other end record.
WindowPlan plan_windows(const ArchiveFile& file, const ArchiveLayout& layout,
                        const CentralDirectory& directory) {
    const DirectoryLocation& at = directory.location;
    // A window's end record is a plain one: the directory must lie within its 32-bit fields, and
    // so must a window's count of entries (a ZIP64 end record for a window is not made yet).
    constexpr std::uint64_t MAX16 = 0xFFFF, MAX32 = 0xFFFFFFFF;
    const bool windowed =
        at.plain && at.entries > directory.run_entries && directory.run_entries < MAX16 &&
        at.offset < MAX32 && at.size < MAX32 - at.offset && layout.spans.size() == at.entries &&
        std::all_of(layout.spans.begin(), layout.spans.end(),
                    [&at](const MemberSpan& span) { return span.end <= at.offset; }) &&
        !directory.run_starts.empty() && directory.run_starts.back() == directory.bytes.size();
    if (!windowed) {
        return {};
    }
    WindowPlan plan{directory.run_entries, at.entries, at.offset, directory.run_starts};
    if (!windows_show_one_end_record(file, directory.bytes, plan)) {
        return {};
    }
    return plan;
}

// What opening the archive needs of its layout: the findings for the bounds against bombs and
// the plan of the windows. It is taken before libzip reads the central directory, so that the
// layout (the whole directory once more, and a span per member) and libzip's directory are never
// held at once; its failure waits until libzip's own checks have passed, so an archive is refused
// for the same reason as if it were read after them.
struct LayoutFindings {
    BombFindings bombs;
    WindowPlan windows;  // no windows: libzip reads the whole file
};

LayoutFindings find_layout(std::FILE* file, std::uint64_t size) {
    LayoutFindings findings;
    try {
        const ArchiveFile archive_file(file, size);
        CentralDirectory directory;
        directory.run_entries = window_entries;
        ArchiveLayout layout = read_archive_layout(archive_file, &directory);
        findings.windows = plan_windows(archive_file, layout, directory);
        directory = {};
        findings.bombs.entries = layout.entries;
        findings.bombs.shared = _find_shared_span(std::move(layout.spans));
    } catch (...) {
        findings.bombs.unreadable = std::current_exception();
    }
    return findings;
}

}  // namespace

ArchiveLayout _read_archive_layout(const std::filesystem::path& path) {
    const auto [file, size] = open_archive_file(path);
    return read_archive_layout(ArchiveFile(file.get(), size));
}

void set_zip_window_entries_for_testing(std::size_t entries) {
    window_entries = entries == 0 ? ZIP_WINDOW_ENTRIES : entries;
}

// The members of an open archive and how libzip is shown them; shared by the reader copies.
struct ZipDirectory {
    std::vector<ZipMember> members;
    std::string names;   // of all members, one after the other
    WindowPlan windows;  // no windows: libzip reads the whole file

    std::size_t window_count() const {
        return windows.starts.empty() ? 1 : windows.starts.size() - 1;
    }
    std::size_t window_of(std::uint64_t index) const {
        return windows.starts.empty() ? 0 : static_cast<std::size_t>(index / windows.entries);
    }
    std::uint64_t index_in_window(std::uint64_t index) const {
        return windows.starts.empty() ? index : index % windows.entries;
    }
    std::uint64_t entries_in(std::size_t window) const {
        return std::min<std::uint64_t>(windows.entries,
                                       windows.total_entries - window * windows.entries);
    }
};

namespace {

// What libzip is shown for `window` of the plan: the file's bytes before the central directory,
// the window's run of directory entries, and an end record that describes just that run.
ArchiveView window_view(const WindowPlan& plan, std::size_t window, std::uint64_t entries) {
    ArchiveView view;
    view.prefix = plan.directory_offset;
    view.slice_at = plan.directory_offset + plan.starts[window];
    view.slice_size = plan.starts[window + 1] - plan.starts[window];
    std::string& tail = view.tail;
    put_little_endian(tail, END_RECORD, 4);
    put_little_endian(tail, 0, 2);  // this disk, and the directory's
    put_little_endian(tail, 0, 2);
    put_little_endian(tail, entries, 2);  // on this disk, and in all
    put_little_endian(tail, entries, 2);
    put_little_endian(tail, view.slice_size, 4);
    put_little_endian(tail, view.prefix, 4);
    put_little_endian(tail, 0, 2);  // no comment
    return view;
}

// A libzip handle on `window` of the archive; throws ZipError with libzip's text, or when the
// window does not list the entries it was made for.
std::shared_ptr<zip_t> open_window(const std::shared_ptr<std::FILE>& file, std::uint64_t size,
                                   const ZipDirectory& directory, std::size_t window) {
    if (directory.windows.starts.empty()) {
        return open_zip(file, size, ArchiveView{size, 0, 0, {}});
    }
    const std::uint64_t entries = directory.entries_in(window);
    std::shared_ptr<zip_t> archive =
        open_zip(file, size, window_view(directory.windows, window, entries));
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    if (count < 0 || static_cast<std::uint64_t>(count) != entries) {
        throw ZipError("the archive changed while it was read");
    }
    return archive;
}

// Appends the entries that `archive` lists to the directory's members, the first as member
// `first`, and their names to its names, where each one ends at its entry of `name_ends`. The
// members' names are set once all are read.
void read_members(zip_t* archive, std::uint64_t first, NameEncoding encoding,
                  ZipDirectory& directory, std::vector<std::size_t>& name_ends) {
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    if (count < 0) {
        throw ZipError(archive_error_text(archive));
    }
    const zip_flags_t name_flags =
        encoding == NameEncoding::utf8 ? ZIP_FL_ENC_RAW : ZIP_FL_ENC_STRICT;
    directory.members.reserve(directory.members.size() + static_cast<std::size_t>(count));
    for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
        ZipMember member;
        member.index = first + i;
        const char* name = zip_get_name(archive, i, name_flags);
        if (name == nullptr) {
            throw ZipError(archive_error_text(archive));
        }
        const std::string_view decoded = name;
        if (encoding == NameEncoding::utf8 && !is_valid_utf8(decoded)) {
            throw ZipError("member name is not valid UTF-8 (entry " +
                           std::to_string(member.index + 1) + ")");
        }
        member.is_directory = decoded.ends_with('/');
        directory.names += decoded;
        name_ends.push_back(directory.names.size());
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(archive, i, 0, &st) != 0) {
            throw ZipError(archive_error_text(archive));
        }
        member.size = (st.valid & ZIP_STAT_SIZE) != 0 ? st.size : 0;
        member.compressed_size = (st.valid & ZIP_STAT_COMP_SIZE) != 0 ? st.comp_size : 0;
        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(archive, i, 0, &opsys, &attributes) == 0) {
            member.is_symlink = opsys == ZIP_OPSYS_UNIX &&
                                ((attributes >> 16) & UNIX_FILE_TYPE_MASK) == UNIX_SYMLINK;
        }
        directory.members.push_back(member);
    }
}

}  // namespace

ZipArchive::ZipArchive(const PackageFile& package, NameEncoding encoding) {
    std::tie(file_, file_size_) = open_archive_file(package);
    // The layout is read from the file that libzip reads, not from the path again.
    LayoutFindings layout = find_layout(file_.get(), file_size_);
    auto directory = std::make_shared<ZipDirectory>();
    directory->windows = std::move(layout.windows);
    if (!directory->windows.starts.empty()) {
        directory->members.reserve(static_cast<std::size_t>(layout.bombs.entries));
    }
    // Every window is read once here, so that an archive with a member libzip refuses is refused
    // as a whole, as when libzip reads the whole directory; the last one stays open.
    open_ = true;
    try {
        std::vector<std::size_t> name_ends;
        name_ends.reserve(directory->members.capacity());
        // libzip reading the whole directory refuses a damaged entry anywhere before any member
        // is looked at: so a member's failure waits until every window has been opened.
        std::exception_ptr member_failure;
        for (std::size_t window = 0; window < directory->window_count(); ++window) {
            windows_[0] = {};  // one window at a time
            windows_[0] = {window, open_window(file_, file_size_, *directory, window)};
            if (member_failure) {
                continue;
            }
            try {
                read_members(windows_[0].handle.get(), directory->members.size(), encoding,
                             *directory, name_ends);
            } catch (const ZipError&) {
                member_failure = std::current_exception();
            }
        }
        if (member_failure) {
            std::rethrow_exception(member_failure);
        }
        directory->names.shrink_to_fit();
        for (std::size_t i = 0, begin = 0; i < name_ends.size(); begin = name_ends[i++]) {
            directory->members[i].name =
                std::string_view(directory->names).substr(begin, name_ends[i] - begin);
        }
        refuse_bombs(layout.bombs, directory->members.size(), [&directory](std::uint64_t index) {
            return directory->members[static_cast<std::size_t>(index)].name;
        });
        directory_ = std::move(directory);
    } catch (...) {
        close();
        throw;
    }
}

ZipArchive ZipArchive::reader_copy() const {
    if (!open_) {
        throw ZipError("archive is closed");
    }
    ZipArchive copy;
    copy.file_ = file_;
    copy.file_size_ = file_size_;
    copy.directory_ = directory_;
    copy.open_ = true;
    copy.windows_[1] = {0, open_window(file_, file_size_, *directory_, 0)};
    if (directory_->windows.starts.empty() &&
        static_cast<std::uint64_t>(zip_get_num_entries(copy.windows_[1].handle.get(), 0)) !=
            directory_->members.size()) {
        throw ZipError("the archive changed while it was read");
    }
    return copy;
}

const std::vector<ZipMember>& ZipArchive::members() const {
    static const std::vector<ZipMember> none;
    return directory_ != nullptr ? directory_->members : none;
}

std::size_t ZipArchive::_windows() const {
    return directory_ != nullptr ? directory_->window_count() : 0;
}

ZipArchive::~ZipArchive() {
    close();
}

ZipArchive::ZipArchive(ZipArchive&& other) noexcept
    : file_(std::move(other.file_)),
      file_size_(other.file_size_),
      directory_(std::move(other.directory_)),
      windows_{std::move(other.windows_[0]), std::move(other.windows_[1])},
      open_(std::exchange(other.open_, false)) {}

ZipArchive& ZipArchive::operator=(ZipArchive&& other) noexcept {
    if (this != &other) {
        close();
        file_ = std::move(other.file_);
        file_size_ = other.file_size_;
        directory_ = std::move(other.directory_);
        windows_[0] = std::move(other.windows_[0]);
        windows_[1] = std::move(other.windows_[1]);
        open_ = std::exchange(other.open_, false);
    }
    return *this;
}

void ZipArchive::close() noexcept {
    open_ = false;
    windows_[0] = {};
    windows_[1] = {};
    // The member list of a package of many files is megabytes; what follows the extraction
    // should not carry it.
    directory_.reset();
    file_.reset();
}

const std::shared_ptr<zip_t>& ZipArchive::window_of(std::uint64_t index) {
    const std::size_t window = directory_->window_of(index);
    for (const OpenWindow& open : windows_) {
        if (open.handle != nullptr && open.number == window) {
            return open.handle;
        }
    }
    // Members are read in about increasing order: a window beyond those held replaces both, one
    // before them replaces the older one, so that a reader that steps back a little keeps two.
    const bool onwards =
        std::all_of(std::begin(windows_), std::end(windows_), [window](const OpenWindow& open) {
            return open.handle == nullptr || open.number < window;
        });
    if (onwards) {
        windows_[0] = {};
        windows_[1] = {};
    }
    const bool first_is_older =
        windows_[0].handle == nullptr ||
        (windows_[1].handle != nullptr && windows_[0].number < windows_[1].number);
    OpenWindow& replaced = first_is_older ? windows_[0] : windows_[1];
    replaced = {};
    replaced = {window, open_window(file_, file_size_, *directory_, window)};
    return replaced.handle;
}

bool isal_inflate_built() {
    return HALVEX_ISAL != 0;
}

void set_inflater_for_testing(Inflater inflater) {
    chosen_inflater() = isal_inflate_built() ? inflater : Inflater::libzip;
}

ZipMemberReader ZipArchive::open(const ZipMember& member) {
    if (!open_) {
        throw ZipError("archive is closed");
    }
    const std::shared_ptr<zip_t>& archive = window_of(member.index);
    const zip_uint64_t index = directory_->index_in_window(member.index);
#if HALVEX_ISAL
    // A deflated member that is not encrypted is read raw and inflated here; anything else
    // (stored, other methods, encrypted members, which libzip refuses) goes through libzip.
    zip_stat_t st;
    zip_stat_init(&st);
    constexpr zip_uint64_t NEEDED =
        ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD | ZIP_STAT_CRC;
    if (chosen_inflater() == Inflater::isal && zip_stat_index(archive.get(), index, 0, &st) == 0 &&
        (st.valid & NEEDED) == NEEDED && st.comp_method == ZIP_CM_DEFLATE &&
        st.encryption_method == ZIP_EM_NONE) {
        zip_file_t* raw = zip_fopen_index(archive.get(), index, ZIP_FL_COMPRESSED);
        if (raw == nullptr) {
            throw ZipError(archive_error_text(archive.get()));
        }
        return ZipMemberReader(archive, raw, std::string(member.name), member.size,
                               std::make_unique<MemberInflation>(st.crc));
    }
#endif
    zip_file_t* file = zip_fopen_index(archive.get(), index, 0);
    if (file == nullptr) {
        throw ZipError(archive_error_text(archive.get()));
    }
    return ZipMemberReader(archive, file, std::string(member.name), member.size);
}

ZipMemberReader::ZipMemberReader(std::shared_ptr<zip_t> archive, zip_file_t* file, std::string name,
                                 std::uint64_t declared_size,
                                 std::unique_ptr<MemberInflation> inflation)
    : archive_(std::move(archive)),
      file_(file),
      name_(std::move(name)),
      declared_size_(declared_size),
      inflation_(std::move(inflation)) {}

ZipMemberReader::~ZipMemberReader() {
    if (file_ != nullptr) {
        zip_fclose(file_);
    }
}

ZipMemberReader::ZipMemberReader(ZipMemberReader&& other) noexcept
    : archive_(std::move(other.archive_)),
      file_(std::exchange(other.file_, nullptr)),
      name_(std::move(other.name_)),
      declared_size_(other.declared_size_),
      delivered_(other.delivered_),
      inflation_(std::move(other.inflation_)) {}

ZipMemberReader& ZipMemberReader::operator=(ZipMemberReader&& other) noexcept {
    if (this != &other) {
        if (file_ != nullptr) {
            zip_fclose(file_);
        }
        file_ = std::exchange(other.file_, nullptr);
        archive_ = std::move(other.archive_);
        name_ = std::move(other.name_);
        declared_size_ = other.declared_size_;
        delivered_ = other.delivered_;
        inflation_ = std::move(other.inflation_);
    }
    return *this;
}

std::size_t ZipMemberReader::read(char* buffer, std::size_t capacity) {
    if (file_ == nullptr) {
        return 0;  // already ended and checked
    }
    if (inflation_) {
        return read_inflated(buffer, capacity);
    }
    const zip_int64_t n = zip_fread(file_, buffer, capacity);
    if (n < 0) {
        throw ZipError(zip_error_strerror(zip_file_get_error(file_)));
    }
    delivered_ += static_cast<std::uint64_t>(n);
    if (delivered_ > declared_size_) {
        throw ZipError("member '" + name_ + "' yields more than the " +
                       std::to_string(declared_size_) + " bytes it declares");
    }
    if (n > 0) {
        return static_cast<std::size_t>(n);
    }
    // End of the member: closing reports a checksum mismatch found at the end.
    finish(zip_fclose(std::exchange(file_, nullptr)));
    return 0;
}

void ZipMemberReader::finish(int close_code) {
    if (close_code != 0) {
        throw ZipError(error_text(close_code));
    }
    if (delivered_ != declared_size_) {
        throw ZipError("member '" + name_ + "' yields " + std::to_string(delivered_) +
                       " bytes but declares " + std::to_string(declared_size_));
    }
}

#if HALVEX_ISAL
std::size_t ZipMemberReader::read_inflated(char* buffer, std::size_t capacity) {
    MemberInflation& in = *inflation_;
    for (;;) {
        if (in.pending == 0 && !in.input_ended) {
            const zip_int64_t n = zip_fread(file_, in.input.data(), in.input.size());
            if (n < 0) {
                throw ZipError(zip_error_strerror(zip_file_get_error(file_)));
            }
            in.offset = 0;
            in.pending = static_cast<std::size_t>(n);
            in.input_ended = n == 0;
        }
        RawInflate::Step step;
        try {
            step = in.inflate.inflate(in.input.data() + in.offset, in.pending, buffer, capacity);
        } catch (const std::runtime_error&) {
            throw ZipError(zlib_data_error_text());
        }
        in.offset += step.consumed;
        in.pending -= step.consumed;
        delivered_ += step.produced;
        if (delivered_ > declared_size_) {
            throw ZipError("member '" + name_ + "' yields more than the " +
                           std::to_string(declared_size_) + " bytes it declares");
        }
        if (step.produced > 0) {
            return step.produced;
        }
        if (step.finished) {
            break;
        }
        if (in.input_ended && in.pending == 0) {
            // The raw bytes ran out before the stream's last block: what came out cannot match
            // the checksum, and libzip reports it so.
            throw ZipError(error_text(ZIP_ER_CRC));
        }
        if (step.consumed == 0 && in.pending > 0) {
            throw ZipError(zlib_data_error_text());  // a stream that cannot go on
        }
    }
    // As libzip checks a member that it inflates: the CRC-32, then the size.
    const std::uint32_t crc = in.inflate.crc();
    zip_fclose(std::exchange(file_, nullptr));
    finish(crc == in.expected_crc ? 0 : ZIP_ER_CRC);
    return 0;
}
#else
std::size_t ZipMemberReader::read_inflated(char*, std::size_t) {
    return 0;  // never: members are inflated here only where ISA-L is built
}
#endif

}  // namespace updater
