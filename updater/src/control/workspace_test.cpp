/*
 * Exercises the update workspace: a test lays files in a fresh temporary folder, calls the
 * functions and compares what they return, leave on disk and report. LogCapture holds log records
 * and StdoutCapture console lines, so the message texts and their order are fixed here too. Tests
 * that need a save or a move to succeed first make the temporary folder the working directory,
 * because those functions refuse places outside it. Where the system lacks FIFOs, links or a file
 * size limit, a test skips that part and gives the reason.
 */
#include "control/workspace.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "support/file_system_facts.hpp"
#include "support/scoped_state.hpp"
#include "support/test_support.hpp"

#ifndef _WIN32
#include <sys/resource.h>

#include <csignal>
#endif

namespace updater {
namespace {

namespace fs = std::filesystem;
using test_support::LogCapture;
using test_support::read_file;
using test_support::StdoutCapture;
using test_support::TempDir;
using test_support::write_file;

// Sets an explicit age instead of relying on the order of writing: files written moments apart can
// get equal times on a file system with coarse timestamps. The clock must be the file system's
// own, whose epoch may differ from that of system_clock.
void set_mtime(const fs::path& path, int seconds_ago) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
}

// A missing file is the normal case of no metadata, so it logs nothing; the unreadable files in
// the tests below give the same empty object but log an ERROR.
TEST(LoadUpdateMetadata, MissingFileGivesAnEmptyRecordSilently) {
    TempDir dir;
    LogCapture log;
    EXPECT_EQ(load_update_metadata(dir.path()), Json::object());
    EXPECT_TRUE(log.records().empty());
}

// Something other than a regular file at update_metadata.json or file_list.txt counts as
// unreadable and is never opened in a way that waits: a FIFO with no writer would otherwise hold
// the updater (and the lock it holds) for ever.
TEST(WorkspaceFiles, AnythingButARegularFileIsUnreadableAndNeverWaitedOn) {
    const auto no_fifos = test_support::fifos_unavailable();
    const auto no_links = test_support::symlinks_unavailable();
    const struct {
        const char* what;
        // Gives back void because ASSERT_TRUE needs that. A failed assertion leaves only the
        // lambda: the test is marked as failed, but its body goes on.
        std::function<void(const fs::path&)> make;
        std::optional<std::string> cannot;  // why this system cannot make it
    } kinds[] = {
        {"FIFO", [](const fs::path& p) { ASSERT_TRUE(test_support::make_fifo(p, 0644)); },
         no_fifos},
        {"folder", [](const fs::path& p) { fs::create_directory(p); }, std::nullopt},
        {"link to a FIFO",
         [](const fs::path& p) {
             // The FIFO gets a name of its own beside the link, so a check that looked only at the
             // link itself, and not at what it leads to, would be caught.
             ASSERT_TRUE(test_support::make_fifo(p.string() + ".fifo", 0644));
             fs::create_symlink(p.string() + ".fifo", p);
         },
         no_fifos ? no_fifos : no_links},
    };
    // Gathers the reasons for kinds that cannot be made, so that the others still run. With both
    // FIFO kinds impossible it reads "FIFO: reason; link to a FIFO: reason".
    std::string not_made;
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.what);
        if (kind.cannot) {
            not_made += std::string(not_made.empty() ? "" : "; ") + kind.what + ": " + *kind.cannot;
            continue;
        }
        // A new folder for each kind, since the same two names are made again in every round.
        TempDir dir;
        kind.make(dir.path() / "update_metadata.json");
        kind.make(dir.path() / "file_list.txt");
        LogCapture log;
        EXPECT_EQ(load_update_metadata(dir.path()), Json::object());
        EXPECT_TRUE(read_file_list(dir.path() / "file_list.txt").empty());
        const auto errors = log.messages("ERROR");
        // Asserted, not expected, because the lines below index the list. The two entries follow
        // the order of the calls: metadata first, then the list.
        ASSERT_EQ(errors.size(), 2u);
        EXPECT_TRUE(errors[0].starts_with("读取更新元数据失败: ")) << errors[0];
        EXPECT_TRUE(errors[1].starts_with("读取 file_list.txt 失败: ")) << errors[1];
        for (const auto& error : errors) {
            // The shared reason shows that the kind of file was what refused it, not a failed read
            // or parse further on.
            EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
        }
    }
    if (!not_made.empty()) {
        // GTEST_SKIP returns from the test at once, so it has to stand after the loop; placed
        // earlier, it would drop the kinds that can run.
        GTEST_SKIP() << "the other kinds ran; not made here: " << not_made;
    }
}

TEST(LoadUpdateMetadata, UnreadableFilesGiveAnEmptyRecordAndOneError) {
    // Each content fails for one reason. The JSON after the byte-order mark is valid by itself; in
    // the second case C3 opens a two-byte UTF-8 sequence, but 28, an opening parenthesis, cannot
    // continue it. An empty file differs from a missing one: it counts as unreadable and is
    // logged.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"byte-order mark", "\xEF\xBB\xBF{\"source\": \"github\"}"},
        {"invalid UTF-8", "{\"version\": \"\xC3\x28\"}"},
        {"not JSON", "{source: github}"},
        {"empty", ""},
    };
    for (const auto& [what, content] : cases) {
        SCOPED_TRACE(what);
        TempDir dir;
        write_file(dir.path() / "update_metadata.json", content);
        LogCapture log;
        EXPECT_EQ(load_update_metadata(dir.path()), Json::object());
        ASSERT_EQ(log.messages("ERROR").size(), 1u);
        EXPECT_TRUE(log.messages("ERROR")[0].starts_with("读取更新元数据失败: "));
    }
}

// The loader does not check the shape of the value: an array comes back as it is, and refusing it
// is left to raise_attempts. The keys z, a, m are out of alphabetical order on purpose of the
// check: a container that sorts its keys would print "a" first.
TEST(LoadUpdateMetadata, GivesBackAnyJsonValueInItsOrder) {
    TempDir dir;
    write_file(dir.path() / "update_metadata.json", R"({"z": 1, "a": [1, 2], "m": "中文"})");
    const Json record = load_update_metadata(dir.path());
    EXPECT_EQ(record.dump(), R"({"z":1,"a":[1,2],"m":"中文"})");
    write_file(dir.path() / "update_metadata.json", "[1]");
    EXPECT_TRUE(load_update_metadata(dir.path()).is_array());
}

TEST(SaveUpdateMetadata, RewritesKeepingOrderAndUnknownKeysWithTwoSpaceIndent) {
    TempDir dir;
    const test_support::ScopedCurrentDir in_root(dir.path());  // the installation root
    const fs::path path = dir.path() / "update_metadata.json";
    // In a raw string the backslashes reach the file unchanged, so the JSON parser sees an escaped
    // quote and an escaped line break. Both must be escaped again on writing, while é and the
    // Chinese text stay unescaped.
    write_file(path, R"({"source": "mirror", "extra": {"k": [1, "é\"\n"]}, "version": "版本一"})");
    Json record = load_update_metadata(dir.path());
    // The key is missing here, so the default 0 is raised to 1 and the new key goes to the end of
    // the object.
    record["attempts"] = record.value("attempts", 0) + 1;
    save_update_metadata(path, record);
    EXPECT_EQ(read_file(path),
              "{\n"
              "  \"source\": \"mirror\",\n"
              "  \"extra\": {\n"
              "    \"k\": [\n"
              "      1,\n"
              "      \"é\\\"\\n\"\n"
              "    ]\n"
              "  },\n"
              "  \"version\": \"版本一\",\n"
              "  \"attempts\": 1\n"
              "}");
    // A second raise keeps `attempts` in its place; no temporary file is left behind.
    record = load_update_metadata(dir.path());
    record["attempts"] = record["attempts"].get<int>() + 1;
    save_update_metadata(path, record);
    // The closing brace in the pattern shows that "attempts" is still the last key after its value
    // changed.
    EXPECT_NE(read_file(path).find("\"attempts\": 2\n}"), std::string::npos);
    // Counts the folder's entries: the metadata file alone gives 1, and a leftover temporary file
    // would make it 2.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    EXPECT_EQ(metadata_to_text(Json::object()), "{}");
}

// Limits the size of files this process writes while the object lives, so that a write beyond
// it fails (EFBIG) instead of raising SIGXFSZ. Windows has no such limit: there ok() is false.
#ifdef _WIN32
class ScopedFileSizeLimit {
  public:
    // Only lets code that names the class compile on Windows; the limit passed in is ignored.
    explicit ScopedFileSizeLimit(std::uint64_t) {}
    bool ok() const { return false; }
};
#else
// Changes settings of the whole process, not of one file or thread, so an object should live only
// around the write it is meant for.
class ScopedFileSizeLimit {
  public:
    explicit ScopedFileSizeLimit(rlim_t bytes) {
        // Must come before the limit is lowered: the default action of SIGXFSZ ends the process,
        // and with it the test run.
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &old_);
        // Starts from the old values so that only the soft limit changes. A process without
        // privileges could not raise a lowered hard limit again, and the destructor's restore
        // would fail.
        struct rlimit limit = old_;
        limit.rlim_cur = bytes;
        ok_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~ScopedFileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        // Restored after the limit, the reverse of the constructor's order, so that the default
        // action is never in force while the small limit still holds.
        std::signal(SIGXFSZ, old_handler_);
    }
    // A copy would put the old limit and handler back a second time, perhaps while the other
    // object still needs the small limit.
    ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
    ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;
    bool ok() const { return ok_; }

  private:
    struct rlimit old_ {};
    void (*old_handler_)(int) = nullptr;
    bool ok_ = false;
};
#endif

TEST(SaveUpdateMetadata, AFailedWriteIsLoggedAndLeavesTheOldFileWhole) {
    if (test_support::ON_WINDOWS) {
        GTEST_SKIP() << "the write is made to fail by a limit on the size of the files that a "
                        "process writes (setrlimit), which Windows does not have";
    }
    TempDir dir;
    const fs::path path = dir.path() / "update_metadata.json";
    const std::string old_text = "{\n  \"source\": \"mirror\",\n  \"attempts\": 1\n}";
    write_file(path, old_text);
    Json record = load_update_metadata(dir.path());
    record["attempts"] = 2;
    record["padding"] = std::string(4096, 'x');  // beyond the limit below
    LogCapture log;
    {
        // The inner block ends the limit before the checks below, which are then free to write.
        const ScopedFileSizeLimit limit(16);
        ASSERT_TRUE(limit.ok());
        save_update_metadata(path, record);
    }
    ASSERT_EQ(log.messages("ERROR").size(), 1u);
    EXPECT_TRUE(log.messages("ERROR")[0].starts_with("写入更新元数据失败: "));
    EXPECT_EQ(read_file(path), old_text);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
        << "the temporary file is removed";

    // A folder that does not exist: nothing written, the failure logged.
    save_update_metadata(dir.path() / "missing-folder" / "update_metadata.json", record);
    // Two in total: the same capture still holds the ERROR of the first save.
    EXPECT_EQ(log.messages("ERROR").size(), 2u);
}

// Lines are trimmed before the "#" test, so the indented comment is skipped, while "b#c" stays
// because its "#" is not at the start. "\r\n", "\n" and a lone "\r" each end a line, and the last
// line counts without any line end.
TEST(ReadFileList, TrimsSkipsCommentsAndSplitsEveryLineEnd) {
    TempDir dir;
    const fs::path path = dir.path() / "file_list.txt";
    // The literal is split before "d e" because a hex escape takes in as many hex digits as
    // follow: joined, "\x80d" would be read as one escape.
    write_file(path,
               "  a.txt  \r\n"
               "   # comment after blanks\n"
               "\n"
               "b#c\r"
               "\t\xE3\x80\x80"
               "d e\xC2\xA0\n"  // ideographic and no-break spaces trimmed
               "#x\n"
               "last");
    EXPECT_EQ(read_file_list(path), (std::vector<std::string>{"a.txt", "b#c", "d e", "last"}));
    EXPECT_TRUE(read_file_list(dir.path() / "none.txt").empty());
}

TEST(ReadFileList, StopsAtUndecodableTextKeepingEarlierEntries) {
    TempDir dir;
    const fs::path path = dir.path() / "file_list.txt";
    // The bytes FF and FE never occur in UTF-8. Reading stops at that line, so "three" is lost
    // although it is valid, and the caller gets a shortened list with the ERROR as the only sign
    // of it.
    write_file(path, "one\ntwo\n\xFF\xFE\nthree\n");
    LogCapture log;
    EXPECT_EQ(read_file_list(path), (std::vector<std::string>{"one", "two"}));
    ASSERT_EQ(log.messages("ERROR").size(), 1u);
    EXPECT_TRUE(log.messages("ERROR")[0].starts_with("读取 file_list.txt 失败: "));
}

TEST(FindLatestZipFile, PicksTheNewestRegularZipInAnyLetterCase) {
    TempDir dir;
    write_file(dir.path() / "old.zip", "x");
    // The two real archives are aged 100 and 50 seconds, while the decoys below are brand new. If
    // one of them were accepted, it would win by its time and the test would fail.
    set_mtime(dir.path() / "old.zip", 100);
    write_file(dir.path() / "NEW.ZIP", "x");
    set_mtime(dir.path() / "NEW.ZIP", 50);
    write_file(dir.path() / "newest.zip.part", "x");  // another extension
    fs::create_directory(dir.path() / "folder.zip");  // not a file
    const auto no_links = test_support::symlinks_unavailable();
    if (!no_links) {
        // The relative target is looked up in the link's own folder, where nothing has that name,
        // so the link leads to no regular file.
        fs::create_symlink("missing", dir.path() / "dangling.zip");
    }
    EXPECT_EQ(find_latest_zip_file(dir.path()), dir.path() / "NEW.ZIP");
    if (no_links) {
        GTEST_SKIP() << "the plain archives ran; links to archives not made here: " << *no_links;
    }

    // A link to a regular file counts, with the file's own time.
    write_file(dir.path() / "target.bin", "x");
    // The target's name does not end with ".zip", so only the link qualifies. The target was
    // written just now and beats NEW.ZIP, which is 50 seconds old; the result is the link's path,
    // not the target's.
    fs::create_symlink(dir.path() / "target.bin", dir.path() / "link.zip");
    EXPECT_EQ(find_latest_zip_file(dir.path()), dir.path() / "link.zip");
}

// A chosen archive that vanishes between the listing and the reading of its time: no path (not
// another archive), and nothing logged.
TEST(FindLatestZipFile, AnArchiveThatVanishesBeforeItsTimeIsReadGivesNothing) {
    TempDir dir;
    write_file(dir.path() / "a.zip", "x");
    write_file(dir.path() / "b.zip", "x");
    LogCapture log;
    // Both names take a turn because the order of a folder listing is unspecified: in one round
    // the vanishing archive is listed first, in the other second.
    for (const char* vanishing : {"a.zip", "b.zip"}) {
        SCOPED_TRACE(vanishing);
        // Deletes the file at the moment its time is asked for, then lets last_write_time fail
        // through the error code, as it would if another process had removed it.
        const auto read_time = [&](const fs::path& path, std::error_code& ec) {
            if (path.filename() == vanishing) {
                fs::remove(path);
            }
            return fs::last_write_time(path, ec);
        };
        EXPECT_EQ(_find_latest_zip_file(dir.path(), read_time), std::nullopt);
        // Puts the archive back, so that the next round, and the ordinary search at the end, start
        // with both.
        write_file(dir.path() / vanishing, "x");
    }
    EXPECT_TRUE(log.records().empty());
    EXPECT_NE(find_latest_zip_file(dir.path()), std::nullopt);
}

TEST(FindLatestZipFile, NoArchiveOrNoFolderGivesNothingSilently) {
    TempDir dir;
    LogCapture log;
    EXPECT_EQ(find_latest_zip_file(dir.path()), std::nullopt);
    EXPECT_EQ(find_latest_zip_file(dir.path() / "missing"), std::nullopt);
    EXPECT_TRUE(log.records().empty());
}

TEST(WithSuffixBeforeExtension, HandlesNamesWithAndWithoutExtensions) {
    // Only the last dot counts, and only when something other than dots stands before it: ".x.zip"
    // splits before ".zip", but "..zip" has just leading dots and takes the suffix at its end.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"pkg.zip", "pkg_S.zip"}, {"a.b.zip", "a.b_S.zip"}, {"noext", "noext_S"},
        {".hidden", ".hidden_S"}, {"..zip", "..zip_S"},     {".x.zip", ".x_S.zip"},
    };
    for (const auto& [name, expected] : cases) {
        EXPECT_EQ(_with_suffix_before_extension(name, "_S"), expected) << name;
    }
}

TEST(MoveUpdateArchiveToBackup, RetiresPackageAndMetadataWithoutReplacingEarlierOnes) {
    TempDir dir;
    const test_support::ScopedCurrentDir in_root(dir.path());  // the installation root
    const fs::path incoming = dir.path() / "new", back = dir.path() / "back";
    fs::create_directories(incoming);
    fs::create_directories(back);
    // Takes the plain names beforehand, which forces the retired package to get a name with a
    // stamp.
    write_file(back / "pkg.zip", "earlier package");
    write_file(back / "pkg.zip.metadata.json", "earlier metadata");
    write_file(incoming / "pkg.zip", "package");
    write_file(incoming / "update_metadata.json", "metadata");

    StdoutCapture out;
    move_update_archive_to_backup(incoming / "pkg.zip", back, incoming / "update_metadata.json");
    const std::string printed = out.take();

    std::smatch m;
    // This goes into a regular expression, where a backslash must itself be escaped: the two
    // characters held here match a single one in the path.
    const std::string separator = test_support::ON_WINDOWS ? "\\\\" : "/";
    // The match results point into `printed`, so that string must outlive them; searching in a
    // temporary would leave them dangling. The stamp is matched as 14 digits, the form of
    // 20261216103000.
    ASSERT_TRUE(std::regex_search(
        printed, m, std::regex("更新包已移入备份目录: (.*" + separator + "pkg_(\\d{14})\\.zip)\n")))
        << printed;
    const fs::path retired = m[1].str();
    EXPECT_EQ(read_file(retired), "package");
    EXPECT_EQ(read_file(back / "pkg.zip"), "earlier package");
    EXPECT_EQ(read_file(back / "pkg.zip.metadata.json"), "earlier metadata");
    // The metadata is named after the package's final name, stamp included:
    // "pkg_20261216103000.zip" goes with "pkg_20261216103000.zip.metadata.json". This keeps the
    // pair recognisable.
    const fs::path metadata = back / (retired.filename().string() + ".metadata.json");
    EXPECT_EQ(read_file(metadata), "metadata");
    EXPECT_NE(printed.find("更新元数据已随包移动: " + metadata.string() + "\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(incoming / "pkg.zip"));
    EXPECT_FALSE(fs::exists(incoming / "update_metadata.json"));
}

// With no earlier file of that name in the backup folder, no stamp is added.
TEST(MoveUpdateArchiveToBackup, PlainRetirementKeepsTheName) {
    TempDir dir;
    const test_support::ScopedCurrentDir in_root(dir.path());  // the installation root
    write_file(dir.path() / "new" / "pkg.zip", "package");
    write_file(dir.path() / "new" / "update_metadata.json", "metadata");
    fs::create_directories(dir.path() / "back");
    StdoutCapture out;
    move_update_archive_to_backup(dir.path() / "new" / "pkg.zip", dir.path() / "back",
                                  dir.path() / "new" / "update_metadata.json");
    out.take();
    EXPECT_EQ(read_file(dir.path() / "back" / "pkg.zip"), "package");
    EXPECT_EQ(read_file(dir.path() / "back" / "pkg.zip.metadata.json"), "metadata");
}

TEST(MoveUpdateArchiveToBackup, AMissingPackageIsLoggedAndLeavesTheMetadata) {
    TempDir dir;
    write_file(dir.path() / "update_metadata.json", "metadata");
    LogCapture log;
    StdoutCapture out;
    move_update_archive_to_backup(dir.path() / "gone.zip", dir.path(),
                                  dir.path() / "update_metadata.json");
    EXPECT_EQ(out.take(), "");
    ASSERT_EQ(log.messages("ERROR").size(), 1u);
    EXPECT_TRUE(log.messages("ERROR")[0].starts_with("移动更新包到备份目录失败: "));
    EXPECT_TRUE(fs::exists(dir.path() / "update_metadata.json"));
}

TEST(CleanupUpdateArtifacts, DeletesPackageAndTheMetadataBesideIt) {
    TempDir dir;
    write_file(dir.path() / "pkg.zip", "p");
    write_file(dir.path() / "update_metadata.json", "m");
    LogCapture log;
    // No metadata path is given, so update_metadata.json in the package's folder is taken.
    cleanup_update_artifacts(dir.path() / "pkg.zip");
    EXPECT_FALSE(fs::exists(dir.path() / "pkg.zip"));
    EXPECT_FALSE(fs::exists(dir.path() / "update_metadata.json"));
    EXPECT_EQ(log.messages("INFO").size(), 2u);
    // The count reads deleted/considered. There is no signature file here, and it does not appear
    // in the total.
    EXPECT_EQ(log.messages("DEBUG").back(), "[步骤6] 更新文件清理完成，共清理 2/2 个文件");
}

TEST(CleanupUpdateArtifacts, ReportsMissingFilesAndFailuresAndGoesOn) {
    TempDir dir;
    // The folder is empty, and std::filesystem::remove would delete an empty folder without
    // complaint, so the cleanup has to refuse it by itself.
    fs::create_directory(dir.path() / "folder.zip");  // a folder cannot be deleted as a file
    const std::string meta = (dir.path() / "meta.json").string();
    LogCapture log;
    cleanup_update_artifacts(dir.path() / "folder.zip", dir.path() / "meta.json");
    const auto debug = log.messages("DEBUG");
    ASSERT_EQ(debug.size(), 3u);
    EXPECT_EQ(debug[0], "[步骤6] 准备清理 2 个更新文件...");
    // Comes after the folder's failure, which shows that one failed deletion does not keep the
    // next file from being handled.
    EXPECT_EQ(debug[1], "[步骤6] 文件不存在，跳过清理: " + meta);
    EXPECT_EQ(debug[2], "[步骤6] 更新文件清理完成，共清理 0/2 个文件");
    const auto errors = log.messages("ERROR");
    // Both ERRORs concern the folder, under two different prefixes; the missing metadata file is
    // reported only at DEBUG.
    ASSERT_EQ(errors.size(), 2u);
    const std::string folder = (dir.path() / "folder.zip").string();
    EXPECT_TRUE(errors[0].starts_with("[步骤6] 清理更新文件失败: " + folder + " -> "));
    EXPECT_TRUE(errors[1].starts_with("清理更新 artifacts 失败: " + folder + " -> "));
}

TEST(GenerateMetadataSamples, WritesFourSamplesPerRunAndNeverReplaces) {
    TempDir dir;
    StdoutCapture out;
    generate_metadata_samples(dir.path());
    // A second run into the same folder: 8 printed paths and 8 files on disk together show that
    // the first four were not overwritten.
    generate_metadata_samples(dir.path());
    const std::string printed = out.take();

    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"github", "full"}, {"github", "hotfix"}, {"mirror", "full"}, {"mirror", "hotfix"}};
    std::vector<Json> records;
    const std::regex line("生成元数据: (.*)\n");
    // The iterator keeps references to `printed` and `line`, so both have to be named objects that
    // outlive the loop.
    for (auto it = std::sregex_iterator(printed.begin(), printed.end(), line);
         it != std::sregex_iterator(); ++it) {
        const fs::path path = (*it)[1].str();
        EXPECT_TRUE(
            std::regex_match(path.filename().string(), std::regex("metadata_[0-9a-f]{32}\\.json")));
        const std::string text = read_file(path);
        EXPECT_NE(text.back(), '\n');
        records.push_back(Json::parse(text));
    }
    ASSERT_EQ(records.size(), 8u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 8);
    for (size_t i = 0; i < records.size(); ++i) {
        const Json& r = records[i];
        // The printed order repeats every four records: index 5 gives 5 % 4 = 1, the pair github
        // and hotfix.
        const auto& [source, mode] = pairs[i % 4];
        std::vector<std::string> keys;
        for (const auto& item : r.items())
            keys.push_back(item.key());
        // Compared as a list, so the order of the keys is checked as well as their presence.
        EXPECT_EQ(keys, (std::vector<std::string>{"source", "mode", "version", "package_name",
                                                  "download_time", "attempts"}));
        EXPECT_EQ(r["source"], source);
        EXPECT_EQ(r["mode"], mode);
        EXPECT_TRUE(std::regex_match(r["version"].get<std::string>(), std::regex("v[0-9a-f]{6}")));
        EXPECT_TRUE(std::regex_match(r["package_name"].get<std::string>(),
                                     std::regex(source + "_" + mode + "_[0-9a-f]{8}\\.zip")));
        // The fraction is either absent or exactly six digits: "2026-12-16T10:30:00Z" and
        // "2026-12-16T10:30:00.012345Z" pass, three digits would not.
        EXPECT_TRUE(std::regex_match(r["download_time"].get<std::string>(),
                                     std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?Z)")));
        EXPECT_GE(r["attempts"].get<int>(), 1);
        EXPECT_LE(r["attempts"].get<int>(), 3);
    }
}

}  // namespace
}  // namespace updater
