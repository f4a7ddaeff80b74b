// Kills the real HalvexUpdater (SIGKILL; TerminateProcess on Windows) at N points spread over an
// update (a package of a few thousand files and one large file, applied onto an installation that
// holds older versions of half of them). After each kill it starts the standard update without the
// package (moved aside for that run), which recovers and applies nothing, and checks that the
// installation is the old tree or the new tree, with no aside file, journal or temporary folder
// left; then it starts the standard update again and checks that the package is applied and
// retired. Prints the figure and fails when any point ends in anything else.
//
// With STRATEGY "repository" the update is a repository hotfix instead: the installation's
// resource folder holds FILES files and one large file (each run copies it into backup/resource/
// and removes its pipeline folder), and the package lays half as many files and one large file
// over the bundle; hotfix/ holds the package's files afterwards. There a run killed while it
// unpacks must leave no file of its own in hotfix/, and one killed while it removes its resource
// backups must leave no backup/resource/ behind.
//
//   updater_interruption_test [N [FILES [LARGE_MB [STRATEGY]]]]
//       defaults 20, 2000, 8, extract (the validated in-place extraction)

#include <chrono>
#include <cstdio>
#include <iostream>
#include <random>
#include <thread>

#ifdef _WIN32
#include <windows.h>
// windows.h first
#include <tlhelp32.h>
#endif

#include "base/lexical_path.hpp"
#include "support/child_process.hpp"
#include "support/tree_state.hpp"
#include "support/zip_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace test_support;

std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937_64 random(seed);
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        const std::uint64_t v = random();
        std::memcpy(&bytes[i], &v, 8);
    }
    return bytes;
}

std::string text_of(int i, const char* version) {
    std::string text;
    while (text.size() < 1024) {
        text += std::string(version) + " resource " + std::to_string(i) + "\n";
    }
    return text;
}

struct Layout {
    fs::path work;
    fs::path old_tree() const { return work / "old"; }
    fs::path package() const { return work / "pkg.zip"; }
    fs::path root() const { return work / "root"; }
    fs::path tmp() const { return work / "tmp"; }
    fs::path new_version() const { return root() / "update" / "new_version"; }
};

const std::string REPOSITORY_METADATA =
    R"({"source": "github", "mode": "hotfix", "version": "1.1.0", "attempts": 0})";

// An installation with a bundle whose interface names one resource folder, and a repository
// hotfix for the bundle.
void build_repository_tree_and_package(const Layout& l, int files, int large_mb) {
    const fs::path old = l.old_tree();
    write_file(old / "interface.json", R"({"name": "Demo"})");
    write_file(old / "bundle" / "Demo" / "interface.jsonc",
               "// the bundle\n{\"name\": \"Demo\", \"version\": \"1.0.0\",\n"
               " \"resource\": [{\"name\": \"res\", \"path\": [\"{PROJECT_DIR}/res\"]}],}\n");
    fs::create_directories(old / "hotfix");  // both stay between runs
    fs::create_directories(old / "backup");
    std::vector<FixtureMember> members{{"pkg/interface.json", R"({"name": "Demo"})"}};
    for (int i = 0; i < files; ++i) {
        const std::string rel =
            "dir" + std::to_string(i % 20) + "/file" + std::to_string(i) + ".txt";
        write_file(old / "res" / rel, text_of(i, "resource"));
        if (i % 50 == 0) {
            write_file(old / "res" / "pipeline" / ("task" + std::to_string(i) + ".json"),
                       text_of(i, "task"));
        }
        if (i % 2 == 0) {
            if (i % 4 == 0) {  // replaced; the others are added
                write_file(old / "bundle" / "Demo" / rel, text_of(i, "old"));
            }
            members.push_back({"pkg/" + rel, text_of(i, "new")});
        }
    }
    write_file(old / "res" / "big.bin", random_bytes(std::size_t(large_mb) << 20, 3));
    members.insert(members.begin() + static_cast<std::ptrdiff_t>(members.size() / 2),
                   {"pkg/big.bin", random_bytes(std::size_t(large_mb) << 20, 4), ZIP_FL_ENC_UTF_8,
                    false, true});
    write_zip(l.package(), members);
}

void build_old_tree_and_package(const Layout& l, int files, int large_mb, bool repository) {
    const fs::path old = l.old_tree();
    // The main application: a program that ends at once, so no lock is held between runs.
#ifdef _WIN32
    fs::create_directories(old);
    fs::copy_file(HALVEX_STANDIN_BIN, old / "Halvex.exe");
#else
    write_file(old / "Halvex", "#!/bin/sh\nexit 0\n");
    fs::permissions(old / "Halvex", static_cast<fs::perms>(0755));
#endif
    if (repository) {
        build_repository_tree_and_package(l, files, large_mb);
        return;
    }
    std::vector<FixtureMember> members;
    for (int i = 0; i < files; ++i) {
        const std::string dir = "dir" + std::to_string(i % 20) + "/file" + std::to_string(i);
        if (i % 2 == 0) {  // replaced
            write_file(old / "res" / (dir + ".txt"), text_of(i, "old"));
            members.push_back({"res/" + dir + ".txt", text_of(i, "new")});
        } else {  // added, in new folders
            members.push_back({"added/" + dir + ".txt", text_of(i, "new")});
        }
        if (i % 10 == 0) {
            write_file(old / "keep" / (std::to_string(i) + ".txt"), text_of(i, "kept"));
        }
    }
    write_file(old / "lib" / "big.bin", random_bytes(std::size_t(large_mb) << 20, 1));
    members.insert(members.begin() + static_cast<std::ptrdiff_t>(members.size() / 2),
                   {"lib/big.bin", random_bytes(std::size_t(large_mb) << 20, 2), ZIP_FL_ENC_UTF_8,
                    false, true});
    write_zip(l.package(), members);
}

// The installation's tree as the verdicts compare it: without the update workspace, the log
// and backup/ (whose resource/ must not outlive a run: see leftovers), and without the folders
// of hotfix/, which an unpack creates and its removal of files leaves, as a failed unpack does.
TreeDigest digest(const fs::path& root) {
    TreeDigest tree = test_support::tree_digest(root, {"update", "debug", "backup"});
    std::erase_if(tree, [](const auto& entry) {
        return entry.first.starts_with("hotfix/") && entry.second.starts_with("folder");
    });
    return tree;
}

// A fresh installation root holding the old tree and the package, and an empty TMPDIR.
#ifdef _WIN32
// Ends every program started from a file below `folder`. Under Wine a program that the updater
// was starting when it was killed can stay half started for ever, holding its file.
void end_programs_below(const fs::path& folder) {
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return;
    }
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (bool more = ::Process32FirstW(snapshot, &entry) != 0; more;
         more = ::Process32NextW(snapshot, &entry) != 0) {
        const HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE,
                                             FALSE, entry.th32ProcessID);
        if (process == nullptr) {
            continue;
        }
        wchar_t image[32768];
        DWORD size = sizeof image / sizeof image[0];
        if (::QueryFullProcessImageNameW(process, 0, image, &size) != 0 &&
            updater::is_strictly_below(fs::path(std::wstring(image, size)), folder)) {
            ::TerminateProcess(process, test_support::KILLED_STATUS);
            ::WaitForSingleObject(process, 10000);
        }
        ::CloseHandle(process);
    }
    ::CloseHandle(snapshot);
}
#endif

// Removes `folder` with everything in it. Windows keeps the file of a running program: the main
// application that the last run started may take some seconds to end (it waits for the lock).
void remove_once_released(const fs::path& folder) {
    for (int attempt = 0;; ++attempt) {
        std::error_code ec;
        fs::remove_all(folder, ec);
        if (!ec) {
            return;
        }
        if (attempt == 600) {
            throw fs::filesystem_error("cannot remove the folder", folder, ec);
        }
#ifdef _WIN32
        if (attempt == 200) {  // ten seconds: no program ends itself that late
            end_programs_below(folder);
        }
#endif
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void fresh_installation(const Layout& l, bool repository) {
    remove_once_released(l.root());
    remove_once_released(l.tmp());
    // Hard links keep this cheap. The updater never writes into an existing file, and if it did,
    // the old tree would no longer match its digest at the next point.
    fs::copy(l.old_tree(), l.root(),
             fs::copy_options::recursive | fs::copy_options::create_hard_links);
    fs::create_directories(l.new_version());
    fs::create_directories(l.tmp());
    fs::copy_file(l.package(), l.new_version() / "pkg.zip");
    if (repository) {
        write_file(l.new_version() / "update_metadata.json", REPOSITORY_METADATA);
    }
}

ChildSetup setup_for(const Layout& l) {
    ChildSetup setup;
    setup.cwd = l.root();
    setup.env["TMPDIR"] = l.tmp().string();
#ifdef _WIN32
    setup.env["TMP"] = l.tmp().string();  // GetTempPathW reads TMP, then TEMP
    setup.env["TEMP"] = l.tmp().string();
#endif
    setup.stdout_path = l.work / "out.txt";
    setup.stderr_path = l.work / "err.txt";
    return setup;
}

int run_updater(const Layout& l, const std::vector<std::string>& args) {
    std::vector<std::string> argv{HALVEX_UPDATER_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return ChildProcess(argv, setup_for(l)).wait();
}

// What the last runs left that only a running update may hold.
std::vector<std::string> leftovers(const Layout& l) {
    std::vector<std::string> names;
    for (const auto& name : transaction_leftovers(l.root())) {
        names.push_back(name);
    }
    if (fs::exists(fs::symlink_status(l.root() / "backup" / "resource"))) {
        names.push_back("backup/resource");
    }
    for (const auto& entry : fs::directory_iterator(l.tmp())) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with("halvex_single_instance_")) {
            names.push_back(entry.path().string());
        }
    }
    return names;
}

std::string first_difference(const TreeDigest& a, const TreeDigest& b) {
    for (const auto& [rel, value] : a) {
        const auto it = b.find(rel);
        if (it == b.end() || it->second != value) {
            return rel;
        }
    }
    for (const auto& [rel, value] : b) {
        if (!a.contains(rel)) {
            return rel;
        }
    }
    return "";
}

}  // namespace

int main(int argc, char** argv) {
    const int points = argc > 1 ? std::stoi(argv[1]) : 20;
    const int files = argc > 2 ? std::stoi(argv[2]) : 2000;
    const int large_mb = argc > 3 ? std::stoi(argv[3]) : 8;
    const std::string strategy = argc > 4 ? argv[4] : "extract";
    if (strategy != "extract" && strategy != "repository") {
        std::cerr << "STRATEGY: extract or repository\n";
        return 2;
    }
    const bool repository = strategy == "repository";
    // In memory where the system offers it: thousands of files are created and deleted per
    // point, which a disk shared with other work makes slow. INTERRUPTION_ON_DISK=1 keeps TMPDIR.
#ifndef _WIN32
    std::error_code ec;
    if (std::getenv("INTERRUPTION_ON_DISK") == nullptr && fs::is_directory("/dev/shm", ec) &&
        ::access("/dev/shm", W_OK) == 0) {
        ::setenv("TMPDIR", "/dev/shm", 1);
    }
#endif
    TempDir work_dir;
    const Layout l{work_dir.path()};
    build_old_tree_and_package(l, files, large_mb, repository);
    const TreeDigest old_tree = digest(l.old_tree());

    // One update without interruption gives the new tree and the length of a run.
    fresh_installation(l, repository);
    const auto start = std::chrono::steady_clock::now();
    if (run_updater(l, {"-update"}) != 0) {
        std::cerr << "an update without interruption failed:\n" << read_file(l.work / "err.txt");
        return 1;
    }
    const auto run_time = std::chrono::steady_clock::now() - start;
    const TreeDigest new_tree = digest(l.root());
    if (new_tree == old_tree || !leftovers(l).empty()) {
        std::cerr << "the update without interruption did not give a clean new tree\n";
        return 1;
    }
    std::cout << "package: " << files << " files and one of " << large_mb << " MB; one run "
              << std::chrono::duration_cast<std::chrono::milliseconds>(run_time).count()
              << " ms, in " << l.work.string() << "\n";

    int interrupted = 0, old_count = 0, new_count = 0, finished = 0, other = 0;
    for (int i = 0; i < points; ++i) {
        fresh_installation(l, repository);
        // A killed run is slower than the first one (its installation is new to the caches): the
        // repository hotfix's points spread over half as much again, so that its last steps (the
        // commit, the removal of its resource backups) are met too.
        const auto delay = run_time * (repository ? 1.5 : 1.0) * (i + 0.5) / points;
        ChildSetup setup = setup_for(l);
        std::vector<std::string> args{HALVEX_UPDATER_BIN, "-update"};
        ChildProcess updater(args, setup);
        std::this_thread::sleep_for(delay);
        test_support::kill_process(updater.pid());
        const bool killed = updater.wait() == test_support::KILLED_STATUS;
        if (killed) {
            ++interrupted;
        } else {
            ++finished;
        }

        // The next standard update undoes an interrupted update first; with the package moved
        // out of its folder for this run, it applies nothing afterwards.
        const fs::path held = l.work / "held";
        fs::remove_all(held);
        fs::create_directories(held);
        for (const auto& entry : fs::directory_iterator(l.new_version())) {
            fs::rename(entry.path(), held / entry.path().filename());
        }
        const int recovery_status = run_updater(l, {"-update"});
        for (const auto& entry : fs::directory_iterator(held)) {
            fs::rename(entry.path(), l.new_version() / entry.path().filename());
        }
        const TreeDigest after = digest(l.root());
        const auto left = leftovers(l);
        std::string verdict;
        if (recovery_status != 0 || !left.empty()) {
            verdict = "anything else: status " + std::to_string(recovery_status) + ", left " +
                      (left.empty() ? std::string("nothing") : left.front());
        } else if (after == old_tree) {
            verdict = "old";
        } else if (after == new_tree) {
            verdict = "new";
        } else {
            verdict = "anything else: differs at " + first_difference(after, old_tree) + " / " +
                      first_difference(after, new_tree);
        }
        // The package is still there (unless the run had already retired it): applied again.
        if (verdict == "old" || verdict == "new") {
            const int status = run_updater(l, {"-update"});
            const bool retired = !fs::exists(l.new_version() / "pkg.zip");
            if (status != 0 || digest(l.root()) != new_tree || !leftovers(l).empty() || !retired) {
                verdict = "anything else: the next update gave status " + std::to_string(status);
            }
        }
        (verdict == "old" ? old_count : verdict == "new" ? new_count : other)++;
        std::cout << "point " << i + 1 << "/" << points << " at "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(delay).count()
                  << " ms: " << (killed ? "killed" : "finished first") << ", " << verdict
                  << std::endl;
    }
    std::cout << "interrupted points: " << interrupted << ", old: " << old_count
              << ", new: " << new_count << ", anything else: " << other
              << " (runs that finished before the kill: " << finished << ")\n";
    return other == 0 && interrupted > 0 ? 0 : 1;
}
