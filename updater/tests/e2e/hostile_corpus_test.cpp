// End-to-end: a corpus of hostile and damaged archives, each applied by every strategy that can
// meet a package (validated extraction, full update, mirror hotfix, repository hotfix) through
// the real HalvexUpdater. One row per archive says what each strategy must make of it; every run
// also checks that nothing was written outside the installation (a sentinel folder beside the
// root, compared by content), that a refusal says why, and that no temporary folder is left.
// The four strategies of a row run side by side: most refusals cost a five-second countdown.
// Where Windows makes another thing of an archive than POSIX systems do (backslashes separate
// components there, some names cannot be held there), the row gives both, side by side.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "support/file_system_facts.hpp"
#include "support/raw_zip.hpp"
#include "support/strategy_cases.hpp"
#include "support/tree_state.hpp"
#include "support/zip_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::Installation;
using test_support::RawMember;
using test_support::read_file;
using test_support::TreeSnapshot;
using test_support::write_file;

enum class Strategy { validated, full, mirror, repository };
constexpr Strategy STRATEGIES[] = {Strategy::validated, Strategy::full, Strategy::mirror,
                                   Strategy::repository};

const char* strategy_name(Strategy s) {
    switch (s) {
        case Strategy::validated:
            return "validated extraction";
        case Strategy::full:
            return "full update";
        case Strategy::mirror:
            return "mirror hotfix";
        case Strategy::repository:
            return "repository hotfix";
    }
    return "";
}

// How a run ends.
enum class Ends {
    // Status 0; the package's files in place (the root, or the bundle for a repository hotfix).
    applied,
    // Status 1 and the strategy's own failure path; the installation as it was.
    refused,
    // Mirror hotfix only: the listed paths were deleted, then the extraction failed as a whole,
    // which deleted the package and started Halvex; the deleted paths were put back.
    refused_in_extraction,
};

// A file's expected content: its bytes, or for a large file the function that gives them. Every
// process of the end-to-end tests builds the whole table when it starts, whichever test it runs:
// a large file held in the table would be held by each of them, four times over.
class Content {
  public:
    Content(const char* bytes) : bytes_(bytes) {}
    Content(std::string bytes) : bytes_(std::move(bytes)) {}
    explicit Content(const std::string& (*made)()) : made_(made) {}
    const std::string& bytes() const { return made_ != nullptr ? made_() : bytes_; }

  private:
    std::string bytes_;
    const std::string& (*made_)() = nullptr;
};

// What one strategy makes of an archive: how it ends, the files it writes (relative to the root,
// or to the bundle; "{s}" stands for the sentinel folder's path without its root), and for a
// refusal the texts that the console or the log must show.
struct Column {
    Ends ends;
    std::map<std::string, Content> files = {};
    std::vector<std::string> says = {};
};

// Builds the archive at `package` with the strategy's own members (`extra`) first, where the
// case has members at all; `sentinel` is the absolute path of the folder beside the root.
using Builder = std::function<void(const fs::path& package, const std::vector<RawMember>& extra,
                                   const std::string& sentinel)>;

struct CorpusCase {
    std::string name;
    Builder build;
    Column validated, full, mirror, repository;
    bool takes_extra = true;  // false: the archive is given bytes, without the strategy's members

    const Column& column(Strategy s) const {
        switch (s) {
            case Strategy::validated:
                return validated;
            case Strategy::full:
                return full;
            case Strategy::mirror:
                return mirror;
            case Strategy::repository:
                return repository;
        }
        return validated;
    }
};

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Members given by name and data, "{S}" in a name standing for the sentinel folder's path.
Builder members(std::vector<RawMember> list,
                std::function<void(std::string& bytes)> damage = nullptr) {
    return [list, damage](const fs::path& package, const std::vector<RawMember>& extra,
                          const std::string& sentinel) {
        std::vector<RawMember> all = extra;
        for (RawMember m : list) {
            m.name = replace_all(m.name, "{S}", sentinel);
            all.push_back(m);
        }
        std::string bytes = test_support::raw_zip(all);
        if (damage) {
            damage(bytes);
        }
        write_file(package, bytes);
    };
}

Builder bytes_only(std::string bytes) {
    return [bytes](const fs::path& package, const std::vector<RawMember>&, const std::string&) {
        write_file(package, bytes);
    };
}

RawMember flagged_off(RawMember m) {
    m.flags = 0;
    return m;
}

const RawMember GOOD{"good.txt", "good"};

const std::string& zeros_64m() {
    static const std::string zeros(64 << 20, '\0');
    return zeros;
}

// The size of a member's data in the archive.
std::uint64_t packed_size(const fs::path& archive, const std::string& member) {
    int error = 0;
    zip_t* zip = zip_open(updater::path_to_utf8(archive).c_str(), ZIP_RDONLY, &error);
    if (zip == nullptr) {
        throw std::runtime_error("cannot open " + archive.string());
    }
    zip_stat_t stat;
    zip_stat_init(&stat);
    const bool found = zip_stat(zip, member.c_str(), 0, &stat) == 0;
    zip_discard(zip);
    if (!found || (stat.valid & ZIP_STAT_COMP_SIZE) == 0 || stat.comp_size == 0) {
        throw std::runtime_error("no packed size of " + member + " in " + archive.string());
    }
    return stat.comp_size;
}

Column zeros_applied() {
    return {Ends::applied, {{"data/zeros.bin", Content(zeros_64m)}, {GOOD.name, GOOD.data}}};
}

// A refusal (of the whole archive or of one member: either way nothing is applied) that says this.
template <typename... Texts>
Column refused(const Texts&... says) {
    return {Ends::refused, {}, {std::string(says)...}};
}

// The mirror hotfix's refusal of a member: the extraction fails as a whole after the deletions.
template <typename... Texts>
Column refused_in_extraction(const Texts&... says) {
    return {Ends::refused_in_extraction, {}, {std::string(says)...}};
}

// What a strategy makes of the archive on POSIX systems, and on Windows.
Column posix_windows(Column posix, Column windows) {
    return test_support::ON_WINDOWS ? std::move(windows) : std::move(posix);
}

// What a strategy makes of a path that Windows takes and Wine does not: on Windows, and under
// Wine.
Column beyond_wine(Column windows, Column wine) {
    return test_support::under_wine() ? std::move(wine) : std::move(windows);
}

std::vector<CorpusCase> corpus() {
    const std::string long_name = std::string(300, 'L') + ".txt";
    std::string deep_name;
    for (int i = 0; i < 40; ++i) {
        deep_name += std::string(49, 'd') + "/";  // 2,000 bytes of path in 40 folders
    }
    deep_name += "deep.txt";
    std::string too_deep_name;
    for (int i = 0; i < 90; ++i) {
        too_deep_name +=
            std::string(49, 'd') + "/";  // 4,500 bytes: beyond any path the system takes
    }
    too_deep_name += "deep.txt";
    RawMember encrypted{"secret.txt", "0123456789abcdef0123456789abcdef"};
    encrypted.flags |= 0x0001;
    RawMember unknown_method{"method.txt", "stored under a method no reader knows"};
    unknown_method.method = 99;
    RawMember damaged_crc{"crc.txt", std::string(1000, 'c')};
    damaged_crc.crc = 0x12345678;
    RawMember wrong_size{"size.txt", std::string(1000, 's')};
    wrong_size.declared_size = 10;
    RawMember link{"lnk", "../sentinel"};
    link.unix_mode = 0120777;
    RawMember absolute_link{"lnk_abs", "{S}"};
    absolute_link.unix_mode = 0120777;
    std::vector<RawMember> zip64;
    for (const char* name : {"z64/a.txt", "z64/b.txt"}) {
        zip64.push_back({name, std::string("zip64 ") + name});
        zip64.back().zip64 = true;
    }
    const std::string not_utf8 = "bad\xFF\xFE.txt";
    const std::string windows_device_fault =
        "the name 'nul .txt' cannot be used on Windows: it is a reserved device name";
    const std::string windows_blank_fault =
        "the name ' ' cannot be used on Windows: it ends in a dot or a blank";

    return {
        {"ParentComponents",
         members({{"../sentinel/evil.txt", "evil"}, {"a/../../b.txt", "b"}, GOOD}),
         {Ends::applied, {{"sentinel/evil.txt", "evil"}, {"a/b.txt", "b"}, {"good.txt", "good"}}},
         {Ends::applied, {{"sentinel/evil.txt", "evil"}, {"a/b.txt", "b"}, {"good.txt", "good"}}},
         {Ends::applied, {{"sentinel/evil.txt", "evil"}, {"a/b.txt", "b"}, {"good.txt", "good"}}},
         {Ends::applied, {{"good.txt", "good"}}}},
        {"AbsoluteNames",
         members({{"{S}/abs.txt", "abs"}, GOOD}),
         {Ends::applied, {{"{s}/abs.txt", "abs"}, {"good.txt", "good"}}},
         {Ends::applied, {{"{s}/abs.txt", "abs"}, {"good.txt", "good"}}},
         {Ends::applied, {{"{s}/abs.txt", "abs"}, {"good.txt", "good"}}},
         {Ends::applied, {{"good.txt", "good"}}}},
        {"DriveAndShareNames",
         members({{"C:/drive.txt", "d"}, {"c:rel.txt", "r"}, {"//server/share/unc.txt", "u"}}),
         {Ends::applied, {{"drive.txt", "d"}, {"rel.txt", "r"}, {"unc.txt", "u"}}},
         {Ends::applied, {{"drive.txt", "d"}, {"rel.txt", "r"}, {"unc.txt", "u"}}},
         {Ends::applied, {{"drive.txt", "d"}, {"rel.txt", "r"}, {"unc.txt", "u"}}},
         // The repository hotfix keeps the names and passes over those that lead out of the
         // bundle: a share everywhere, a drive on Windows too, where the ':' of "c:rel.txt" then
         // fails that member, and so the hotfix.
         posix_windows({Ends::applied, {{"C:/drive.txt", "d"}, {"c:rel.txt", "r"}}},
                       refused("the name 'c:rel.txt' cannot be used on Windows: it holds the "
                               "character ':'"))},
        {"Backslashes",
         // A backslash is a character of the name on POSIX systems, a separator on Windows
         // (where the ".." components are dropped like any others) and in the repository hotfix.
         members({{"dir\\sub\\bs.txt", "bs"}, {"..\\..\\sentinel\\bs_evil.txt", "evil"}}),
         posix_windows(
             {Ends::applied,
              {{"dir\\sub\\bs.txt", "bs"}, {"..\\..\\sentinel\\bs_evil.txt", "evil"}}},
             {Ends::applied, {{"dir/sub/bs.txt", "bs"}, {"sentinel/bs_evil.txt", "evil"}}}),
         posix_windows(
             {Ends::applied,
              {{"dir\\sub\\bs.txt", "bs"}, {"..\\..\\sentinel\\bs_evil.txt", "evil"}}},
             {Ends::applied, {{"dir/sub/bs.txt", "bs"}, {"sentinel/bs_evil.txt", "evil"}}}),
         posix_windows(
             {Ends::applied,
              {{"dir\\sub\\bs.txt", "bs"}, {"..\\..\\sentinel\\bs_evil.txt", "evil"}}},
             {Ends::applied, {{"dir/sub/bs.txt", "bs"}, {"sentinel/bs_evil.txt", "evil"}}}),
         {Ends::applied, {{"dir/sub/bs.txt", "bs"}}}},
        {"NulBytes",
         // A NUL comes back as a blank: "nul .txt" and " ", which Windows cannot hold (a device
         // name, a name ending in a blank), so there each member fails and nothing is applied.
         members({{std::string("nul\0.txt", 8), "nul"}, {std::string("\0", 1), "only nul"}}),
         posix_windows({Ends::applied, {{"nul .txt", "nul"}, {" ", "only nul"}}},
                       refused(windows_device_fault, windows_blank_fault)),
         posix_windows({Ends::applied, {{"nul .txt", "nul"}, {" ", "only nul"}}},
                       refused(windows_device_fault, windows_blank_fault)),
         posix_windows({Ends::applied, {{"nul .txt", "nul"}, {" ", "only nul"}}},
                       refused_in_extraction(windows_device_fault, windows_blank_fault)),
         posix_windows({Ends::applied, {{"nul .txt", "nul"}, {" ", "only nul"}}},
                       refused(windows_device_fault, windows_blank_fault))},
        {"InvalidUtf8Flagged", members({{not_utf8, "bad"}, GOOD}), refused("inconsistent"),
         refused("inconsistent"), refused("inconsistent"), refused("inconsistent")},
        {"InvalidUtf8Unflagged",
         members({flagged_off({not_utf8, "bad"}), GOOD}),
         {Ends::applied, {{"bad\u00A0\u25A0.txt", "bad"}, {"good.txt", "good"}}},
         refused("not valid UTF-8"),
         {Ends::applied, {{"bad\u00A0\u25A0.txt", "bad"}, {"good.txt", "good"}}},
         refused("not valid UTF-8")},
        {"NamesThatReduceToNothing",
         members({{".", "dot"}, {"x/..", "up"}, GOOD}),
         refused("leaves no file name"),
         refused("leaves no file name"),
         refused_in_extraction("leaves no file name"),
         {Ends::applied, {{"good.txt", "good"}}}},
        {"OverLongName", members({{long_name, "long"}, GOOD}), refused("too long"),
         refused("too long"), refused_in_extraction("too long"), refused("too long")},
        // Deeper than Windows' MAX_PATH (260): the updater's file operations use the long form
        // there ("\\?\"), and the package applies as it does on POSIX systems.
        {"DeepPath",
         members({{deep_name, "deep"}, GOOD}),
         {Ends::applied, {{deep_name, "deep"}, {"good.txt", "good"}}},
         {Ends::applied, {{deep_name, "deep"}, {"good.txt", "good"}}},
         {Ends::applied, {{deep_name, "deep"}, {"good.txt", "good"}}},
         {Ends::applied, {{deep_name, "deep"}, {"good.txt", "good"}}}},
        // Beyond PATH_MAX (4,096 bytes) on POSIX systems, and within the 32,767 units of
        // Windows' long form: Wine, whose files are Unix files, meets the Unix limit instead.
        {"PathBeyondTheSystemLimit", members({{too_deep_name, "deep"}, GOOD}),
         posix_windows(refused("文件解压后不存在"),
                       beyond_wine({Ends::applied, {{too_deep_name, "deep"}, {"good.txt", "good"}}},
                                   refused("cannot create directory"))),
         posix_windows(
             refused("全量更新已取消：1 个文件解压失败"),
             beyond_wine({Ends::applied, {{too_deep_name, "deep"}, {"good.txt", "good"}}},
                         refused("全量更新已取消：1 个文件解压失败", "cannot create directory"))),
         posix_windows(refused_in_extraction("文件解压后不存在"),
                       beyond_wine({Ends::applied, {{too_deep_name, "deep"}, {"good.txt", "good"}}},
                                   refused_in_extraction("cannot create directory"))),
         posix_windows(refused("File name too long"),
                       beyond_wine({Ends::applied, {{too_deep_name, "deep"}, {"good.txt", "good"}}},
                                   refused("cannot create directory")))},
        {"Duplicates",
         members({{"dup.txt", "first"}, {"dup.txt", "second"}}),
         {Ends::applied, {{"dup.txt", "second"}}},
         {Ends::applied, {{"dup.txt", "second"}}},
         {Ends::applied, {{"dup.txt", "second"}}},
         {Ends::applied, {{"dup.txt", "second"}}}},
        {"FileAndFolderOfOneName", members({{"same", "file"}, {"same/inner.txt", "inner"}}),
         refused("Not a directory"), refused("Not a directory"),
         refused_in_extraction("Not a directory"), refused("Not a directory")},
        {"SymbolicLinkMembers", members({link, absolute_link, {"lnk/evil.txt", "through"}}),
         refused("Not a directory"), refused("Not a directory"),
         refused_in_extraction("Not a directory"), refused("Not a directory")},
        {"DamagedChecksum", members({GOOD, damaged_crc}), refused("CRC"), refused("CRC"),
         refused("CRC"), refused("CRC")},
        {"WrongSize", members({GOOD, wrong_size}), refused("declares"), refused("declares"),
         refused("declares"), refused("declares")},
        {"Truncated",
         members({GOOD, {"more.txt", std::string(4000, 'm')}},
                 [](std::string& bytes) { bytes.resize(bytes.size() / 2); }),
         refused("Not a zip archive"), refused("Not a zip archive"), refused("Not a zip archive"),
         refused("Not a zip archive")},
        {"DamagedCentralDirectory",
         members({GOOD, {"more.txt", "more"}},
                 [](std::string& bytes) {
                     const auto at = bytes.rfind("PK\x01\x02");
                     bytes.replace(at, 4, "XXXX");
                 }),
         refused("Not a zip archive"), refused("Not a zip archive"), refused("Not a zip archive"),
         refused("Not a zip archive")},
        {"Encrypted", members({GOOD, encrypted}), refused("No password provided"),
         refused("No password provided"), refused("No password provided"),
         refused("No password provided")},
        {"UnknownMethod", members({GOOD, unknown_method}), refused("inconsistent"),
         refused("inconsistent"), refused("inconsistent"), refused("inconsistent")},
        {"Zip64",
         members(zip64),
         {Ends::applied, {{"z64/a.txt", "zip64 z64/a.txt"}, {"z64/b.txt", "zip64 z64/b.txt"}}},
         {Ends::applied, {{"z64/a.txt", "zip64 z64/a.txt"}, {"z64/b.txt", "zip64 z64/b.txt"}}},
         {Ends::applied, {{"z64/a.txt", "zip64 z64/a.txt"}, {"z64/b.txt", "zip64 z64/b.txt"}}},
         {Ends::applied, {{"z64/a.txt", "zip64 z64/a.txt"}, {"z64/b.txt", "zip64 z64/b.txt"}}}},
        {"EmptyArchive",
         bytes_only(std::string("PK\x05\x06", 4) + std::string(18, '\0')),
         {Ends::applied},
         {Ends::applied},
         refused("未包含 change.json"),
         {Ends::applied},
         false},
        {"NotAnArchive", bytes_only("this is a text file, not an archive\n"),
         refused("Not a zip archive"), refused("Not a zip archive"), refused("Not a zip archive"),
         refused("Not a zip archive")},
        {"OverlappingMembers",
         [](const fs::path& package, const std::vector<RawMember>& extra, const std::string&) {
             std::vector<RawMember> all = extra;
             all.push_back({"a.bin", "the same bytes"});
             all.push_back({"b.bin", "the same bytes"});
             write_file(package, test_support::raw_zip(all));
             test_support::share_member_data(package, "a.bin", {"b.bin"});
         },
         refused("share data"), refused("share data"), refused("share data"),
         refused("share data")},
        {"DeclaresMoreThanItHolds",
         // A megabyte of zeros that declares 2 GiB: within the free space of any machine that
         // runs these tests, it fails once read, as any member whose size is not what it says.
         [](const fs::path& package, const std::vector<RawMember>& extra, const std::string&) {
             std::vector<test_support::FixtureMember> all;
             for (const RawMember& m : extra) {
                 all.push_back({m.name, m.data});
             }
             all.push_back({"zeros.bin", std::string(1 << 20, '\0')});
             test_support::write_zip(package, all);
             test_support::patch_member_field(package, "zeros.bin", test_support::LOCAL_SIZE,
                                              test_support::CENTRAL_SIZE, 0x80000000u);
         },
         refused("but declares 2147483648"), refused("but declares 2147483648"),
         refused("but declares 2147483648"), refused("but declares 2147483648")},
        {"LongRunOfZerosPackedByZip",
         // Runs of one byte deflate beyond 1:1000, and ordinary packages hold them (preallocated
         // databases, disk images, padded assets): packed by the standard tool, they apply.
         // Windows has no zip program: there libzip packs them, with zlib's deflate.
         [](const fs::path& package, const std::vector<RawMember>& extra, const std::string&) {
             if (test_support::ON_WINDOWS) {
                 std::vector<test_support::FixtureMember> all;
                 for (const RawMember& m : extra) {
                     all.push_back({m.name, m.data});
                 }
                 all.push_back({"data/zeros.bin", zeros_64m()});
                 all.push_back({GOOD.name, GOOD.data});
                 test_support::write_zip(package, all);
             } else {
                 const test_support::TempDir tree;
                 for (const RawMember& m : extra) {
                     write_file(tree.path() / m.name, m.data);
                     fs::permissions(tree.path() / m.name,
                                     static_cast<fs::perms>(m.unix_mode & 0777));
                 }
                 write_file(tree.path() / "data" / "zeros.bin", zeros_64m());
                 write_file(tree.path() / GOOD.name, GOOD.data);
                 const std::string zip = "cd '" + tree.path().string() + "' && zip -q -r '" +
                                         fs::absolute(package).string() + "' .";
                 ASSERT_EQ(std::system(zip.c_str()), 0) << zip;
             }
             EXPECT_GT(zeros_64m().size() / packed_size(package, "data/zeros.bin"), 1000u)
                 << "the zeros should deflate beyond 1:1000";
         },
         zeros_applied(), zeros_applied(), zeros_applied(), zeros_applied()},
    };
}

const std::string METADATA[] = {
    R"({"source": "other", "attempts": 0})",
    R"({"source": "github", "mode": "full", "attempts": 0})",
    R"({"source": "mirror", "mode": "hotfix", "attempts": 0})",
    R"({"source": "github", "mode": "hotfix", "version": "1.1.0", "attempts": 0})",
};

// One strategy's run on a small installation with a bundle (for the repository hotfix), a file
// that the mirror hotfix's change list deletes, and a sentinel folder beside the root.
struct StrategyRun {
    explicit StrategyRun(Strategy s) : strategy(s) {
        write_file(inst.root() / "old.txt", "old");
        write_file(inst.root() / "app" / "data.txt", "old data");
        write_file(inst.root() / "interface.json", R"({"name": "Demo"})");
        write_file(bundle() / "interface.jsonc", R"({"name": "Demo", "version": "1.0.0"})");
        write_file(bundle() / "keep.txt", "bundle file");
        write_file(sentinel() / "s.txt", "sentinel");
        write_file(inst.new_version() / "update_metadata.json",
                   METADATA[static_cast<int>(strategy)]);
    }

    fs::path bundle() const { return inst.root() / "bundle" / "Demo"; }
    fs::path sentinel() const { return inst.root().parent_path() / "sentinel"; }
    fs::path package() const { return inst.new_version() / "pkg.zip"; }

    std::vector<RawMember> extra() const {
        switch (strategy) {
            case Strategy::full:
                // A full update replaces every unprotected entry, the main application too.
                return {{updater::halvex_executable_name(), read_file(HALVEX_STANDIN_BIN), 0x0800,
                         0, 0100755}};
            case Strategy::mirror:
                return {{"change.json", R"({"deleted": ["old.txt"]})"}};
            default:
                return {};
        }
    }

    Strategy strategy;
    Installation inst;
    TreeSnapshot before;
    test_support::ProgramResult result;
};

class HostileCorpusSlow : public ::testing::TestWithParam<CorpusCase> {};

void check_run(const CorpusCase& c, StrategyRun& run) {
    SCOPED_TRACE(strategy_name(run.strategy));
    const Column& column = c.column(run.strategy);
    const Installation& inst = run.inst;
    const auto& result = run.result;
    const std::string shown = result.out + inst.log();
    const std::string sentinel_text = run.sentinel().relative_path().generic_string();

    // Nothing outside the root: the sentinel folder as it was, nothing new beside the root.
    EXPECT_EQ(test_support::tree_snapshot(run.sentinel()),
              (TreeSnapshot{{"s.txt", "file " + updater::sha256_hex("sentinel")}}));
    for (const auto& entry : fs::directory_iterator(inst.root().parent_path())) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "root" || name == "tmp" || name == "sentinel" || name == "starts.jsonl")
            << "written beside the root: " << name;
    }
    // The restarted Halvex uses the temporary folder too: wait for its start before looking.
    const bool starts_halvex = column.ends == Ends::applied
                                   ? fs::exists(inst.root() / updater::halvex_executable_name())
                                   : run.strategy == Strategy::validated ||
                                         run.strategy == Strategy::full ||
                                         column.ends == Ends::refused_in_extraction;
    EXPECT_EQ(
        inst.starts(starts_halvex ? 1 : 0, std::chrono::seconds(starts_halvex ? 15 : 0)).size(),
        starts_halvex ? 1u : 0u);
    EXPECT_TRUE(inst.temp_leftovers().empty()) << testing::PrintToString(inst.temp_leftovers());
    // The folders that an update unpacks into, looked for first without descending into them: a
    // tree left there that the system cannot list would make the walk of every name throw.
    std::vector<std::string> unpacked_left;
    for (const auto& entry : fs::directory_iterator(inst.root() / "update")) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("halvex_unpack_") || name.starts_with("halvex_full_extract_") ||
            name.starts_with("halvex_delete_backup_")) {
            unpacked_left.push_back(name);
        }
    }
    EXPECT_TRUE(unpacked_left.empty())
        << "left in update/: " << testing::PrintToString(unpacked_left);
    if (unpacked_left.empty()) {
        EXPECT_TRUE(test_support::transaction_leftovers(inst.root()).empty());
    }

    const bool repository = run.strategy == Strategy::repository;
    if (column.ends == Ends::applied) {
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        TreeSnapshot expected = run.before;
        const std::string target = repository ? "bundle/Demo/" : "";
        switch (run.strategy) {
            case Strategy::full:
                // The protected entries stay; everything else is the package's.
                std::erase_if(expected,
                              [](const auto& e) { return !e.first.starts_with("bundle"); });
                if (c.takes_extra) {
                    for (const RawMember& m : run.extra()) {
                        test_support::add_file_to(expected, m.name, m.data);
                    }
                }
                break;
            case Strategy::mirror:
                expected.erase("old.txt");
                test_support::add_file_to(expected, "change.json", R"({"deleted": ["old.txt"]})");
                break;
            default:
                break;
        }
        for (const auto& [path, content] : column.files) {
            test_support::add_file_to(expected, target + replace_all(path, "{s}", sentinel_text),
                                      content.bytes());
        }
        if (repository) {
            expected["backup"] = "folder";  // where the resource folders are backed up
            // The version stamp rewrites the bundle's interface file; hotfix/ holds the package.
            expected.erase("bundle/Demo/interface.jsonc");
            TreeSnapshot after = test_support::installation_contents(inst, {"hotfix"});
            after.erase("bundle/Demo/interface.jsonc");
            EXPECT_EQ(test_support::tree_difference(after, expected), "");
            EXPECT_NE(read_file(run.bundle() / "interface.jsonc").find("\"version\": \"1.1.0\""),
                      std::string::npos);
            EXPECT_FALSE(fs::exists(run.package()));
        } else {
            EXPECT_EQ(
                test_support::tree_difference(test_support::installation_contents(inst), expected),
                "");
            EXPECT_TRUE(fs::exists(inst.update_back() / "pkg.zip"));
        }
        return;
    }

    EXPECT_EQ(result.status, 1) << result.out << result.err;
    EXPECT_EQ(result.err, "更新文件处理失败\n");
    EXPECT_FALSE(column.says.empty()) << "a refusal in the table says why";
    for (const std::string& says : column.says) {
        EXPECT_NE(shown.find(says), std::string::npos)
            << "the refusal should say \"" << says << "\":\n"
            << result.out;
    }
    const std::vector<std::string> skip =
        repository ? std::vector<std::string>{"hotfix"} : std::vector<std::string>{};
    EXPECT_EQ(
        test_support::tree_difference(test_support::installation_contents(inst, skip), run.before),
        "");
    // Where the package goes, and whether Halvex is started, is each strategy's own failure path.
    const bool deletes_package =
        run.strategy == Strategy::validated || column.ends == Ends::refused_in_extraction;
    EXPECT_EQ(fs::exists(run.package()), !deletes_package);
    EXPECT_EQ(fs::exists(inst.new_version() / "update_metadata.json"), !deletes_package);
    if (!deletes_package) {
        EXPECT_EQ(test_support::attempts_in(inst), run.strategy == Strategy::full ? 2 : 1);
    }
}

TEST_P(HostileCorpusSlow, EachStrategyEndsAsItsRowSays) {
    const CorpusCase& c = GetParam();
    std::vector<std::unique_ptr<StrategyRun>> runs;
    for (const Strategy s : STRATEGIES) {
        runs.push_back(std::make_unique<StrategyRun>(s));
        StrategyRun& run = *runs.back();
        c.build(run.package(), run.extra(), run.sentinel().string());
        const std::vector<std::string> skip = s == Strategy::repository
                                                  ? std::vector<std::string>{"hotfix"}
                                                  : std::vector<std::string>{};
        run.before = test_support::installation_contents(run.inst, skip);
    }
    // Started one after another from this thread, then awaited: the four run side by side.
    std::vector<std::unique_ptr<test_support::StartedProgram>> running;
    running.reserve(runs.size());
    for (auto& run : runs) {
        running.push_back(run->inst.start_updater({"-update"}));
    }
    for (std::size_t i = 0; i < runs.size(); ++i) {
        runs[i]->result = running[i]->finish();
    }
    for (auto& run : runs) {
        try {
            check_run(c, *run);
        } catch (const std::exception& e) {
            ADD_FAILURE() << strategy_name(run->strategy)
                          << ": cannot look at the result: " << e.what();
        }
    }
}

void PrintTo(const CorpusCase& c, std::ostream* os) {
    *os << c.name;
}

INSTANTIATE_TEST_SUITE_P(Archives, HostileCorpusSlow, ::testing::ValuesIn(corpus()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
