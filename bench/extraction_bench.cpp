// Makes large test packages and runs the temporary extraction on them, so that its peak memory
// (`/usr/bin/time -v`) and its time can be compared with other tools.
//
//   extraction_bench make-big <zip> <mib>            one member of <mib> MiB, highly compressible
//   extraction_bench make-many <zip> <files> <mib>    <files> members of <mib> MiB in all
//   extraction_bench extract <zip> [workers]          _extract_zip_to_temp, folder removed after;
//                                                     workers: at most that many (default: one
//                                                     per core)
//   extraction_bench inflate <zip> [isal|libzip]     every member read through the updater's
//                                                     reader (its inflater and CRC check) and
//                                                     dropped: the inflate alone, one thread;
//                                                     libzip: through libzip and zlib instead
#include <zip.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "archive/unpack.hpp"
#include "archive/zip_archive.hpp"
#include "fs/package_file.hpp"

namespace {

// Content made on demand, never held whole: a repeating text with a counter in it.
struct Generated {
    // Total bytes the member will hold; an instance serves one member, since it also carries the
    // read position.
    std::uint64_t size = 0;
    // Position of the next byte to hand out; it stays at or below size, so the subtraction in the
    // read step cannot wrap.
    std::uint64_t offset = 0;
};

// The callback through which libzip pulls a member's content. libzip passes back the state pointer
// given to zip_source_function and names the step in cmd; what data points to and what the return
// value means depend on that step.
zip_int64_t generate(void* state, void* data, zip_uint64_t length, zip_source_cmd_t cmd) {
    auto* g = static_cast<Generated*>(state);
    switch (cmd) {
        case ZIP_SOURCE_OPEN:
            // Rewinds, so that a source opened again gives the same bytes from the start.
            g->offset = 0;
            return 0;
        case ZIP_SOURCE_READ: {
            // At the end of the content n is 0, which libzip takes as end of file; a member of
            // size 0 ends at its first read.
            const zip_uint64_t n = std::min<zip_uint64_t>(length, g->size - g->offset);
            auto* out = static_cast<char*>(data);
            for (zip_uint64_t i = 0; i < n; ++i) {
                const std::uint64_t at = g->offset + i;
                // The letter depends only on the absolute position, so the content is the same
                // however libzip splits its reads. Bytes 0 to 4095 are 'a', byte 4096 starts the
                // 'b' run, and byte 106496 (26 * 4096) is back at 'a'.
                out[i] = static_cast<char>('a' + (at / 4096) % 26);
            }
            g->offset += n;
            return static_cast<zip_int64_t>(n);
        }
        case ZIP_SOURCE_CLOSE:
            return 0;
        case ZIP_SOURCE_STAT: {
            auto* st = static_cast<zip_stat_t*>(data);
            zip_stat_init(st);
            // Only the size is declared as known; libzip ignores the fields not flagged here.
            st->valid = ZIP_STAT_SIZE;
            st->size = g->size;
            return sizeof(*st);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(nullptr, data, length);
        case ZIP_SOURCE_FREE:
            // The source owns its Generated, so this is where the object made in make_archive
            // ends; nothing may use g afterwards.
            delete g;
            return 0;
        case ZIP_SOURCE_SUPPORTS:
            // Tells libzip which steps are answered, with -1 ending the list. Seeking is not among
            // them, so the content can only be read forwards from an open.
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ,
                                                  ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                  ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
        default:
            return -1;
    }
}

// Writes an archive with one generated member per (name, size) pair and returns the process exit
// code: 0, or 1 after a message on stderr.
int make_archive(const char* path,
                 const std::vector<std::pair<std::string, std::uint64_t>>& files) {
    int error = 0;
    // An archive already at this path is replaced, not added to.
    zip_t* archive = zip_open(path, ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (archive == nullptr) {
        std::fprintf(stderr, "cannot create %s\n", path);
        return 1;
    }
    for (const auto& [name, size] : files) {
        zip_source_t* source = zip_source_function(archive, generate, new Generated{size, 0});
        if (source == nullptr ||
            zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8) < 0) {
            std::fprintf(stderr, "cannot add %s: %s\n", name.c_str(), zip_strerror(archive));
            return 1;
        }
    }
    // Adding a member only registers its source. The content is generated, compressed and written
    // here, so write errors show up at this call.
    if (zip_close(archive) != 0) {
        std::fprintf(stderr, "cannot write %s: %s\n", path, zip_strerror(archive));
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "make-big" && argc == 4) {
        // The shift turns MiB into bytes: 3 becomes 3145728.
        return make_archive(argv[2], {{"big.bin", std::stoull(argv[3]) << 20}});
    }
    if (mode == "make-many" && argc == 5) {
        const std::uint64_t count = std::stoull(argv[3]);
        const std::uint64_t total = std::stoull(argv[4]) << 20;
        std::vector<std::pair<std::string, std::uint64_t>> files;
        for (std::uint64_t i = 0; i < count; ++i) {
            // The running number keeps names unique while the remainders spread them over folders:
            // file 45 is dir5/sub3/file45.dat. The integer division drops the remainder, so 1 MiB
            // over 3 files gives 349525 bytes each, 1048575 in all.
            files.emplace_back("dir" + std::to_string(i % 40) + "/sub" + std::to_string(i % 7) +
                                   "/file" + std::to_string(i) + ".dat",
                               total / count);
        }
        return make_archive(argv[2], files);
    }
    if (mode == "extract" && (argc == 3 || argc == 4)) {
        if (argc == 4) {
            // Must come before the extraction call for the limit to apply to it.
            updater::set_extraction_worker_limit_for_testing(std::stoull(argv[3]));
        }
        const auto start = std::chrono::steady_clock::now();
        const auto folder = updater::_extract_zip_to_temp(std::filesystem::path(argv[2]));
        // Taken before the folder is removed, so deleting the files does not count in the time.
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        std::fprintf(stderr, "extracted to %s in %.3f s\n", folder ? folder->c_str() : "(nothing)",
                     took.count());
        if (folder) {
            std::filesystem::remove_all(*folder);
        }
        return folder ? 0 : 1;
    }
    if (mode == "inflate" && (argc == 3 || argc == 4)) {
        const std::string inflater = argc == 4 ? argv[3] : "isal";
        if (inflater == "libzip") {
            // Chosen before the archive is opened; for "isal" nothing is set and the updater's
            // default stays.
            updater::set_inflater_for_testing(updater::Inflater::libzip);
        } else if (inflater != "isal") {
            std::fprintf(stderr, "inflater: isal or libzip\n");
            return 2;
        }
        const auto start = std::chrono::steady_clock::now();
        // Opening the archive falls inside the timed span, along with reading the members.
        updater::ZipArchive archive(updater::PackageFile(argv[2]),
                                    updater::NameEncoding::flagged_or_cp437);
        // One buffer of 1 MiB serves all members, so its size does not grow with theirs.
        std::vector<char> buffer(1 << 20);
        std::uint64_t total = 0;
        for (const updater::ZipMember& member : archive.members()) {
            if (member.is_directory) {
                continue;
            }
            updater::ZipMemberReader reader = archive.open(member);
            // A read of 0 bytes ends the member; total therefore counts uncompressed bytes.
            while (const std::size_t n = reader.read(buffer.data(), buffer.size())) {
                total += n;
            }
        }
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        std::fprintf(stderr, "inflated %llu bytes in %.3f s\n",
                     static_cast<unsigned long long>(total), took.count());
        return 0;
    }
    // Reached with no mode, an unknown one or a wrong number of arguments; exit code 2 sets this
    // apart from a failed run, which gives 1.
    std::fprintf(stderr,
                 "usage: %s make-big <zip> <mib> | make-many <zip> <files> <mib> | "
                 "extract <zip> [workers] | inflate <zip> [isal|libzip]\n",
                 argv[0]);
    return 2;
}
