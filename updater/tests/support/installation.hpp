// A sample installation for end-to-end tests: a fresh root with the stand-in main application
// installed as Halvex, a private temporary folder beside it (lock file, extraction folders), and a
// record of every start of the main application.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>

#include "support/program_runner.hpp"
#include "support/test_support.hpp"
#include "system/process_launch.hpp"

namespace test_support {

// The starts that the stand-in recorded in `file` (one JSON object a line), after waiting up to
// `timeout` for at least `expected` of them.
inline std::vector<nlohmann::json> start_records(
    const std::filesystem::path& file, size_t expected = 0,
    std::chrono::seconds timeout = std::chrono::seconds(15)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::vector<nlohmann::json> records;
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);) {
            records.push_back(nlohmann::json::parse(line));
        }
        if (records.size() >= expected || std::chrono::steady_clock::now() >= deadline) {
            return records;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

class Installation {
  public:
    Installation() {
        std::filesystem::create_directories(root());
        std::filesystem::create_directories(tmp());
        std::filesystem::copy_file(HALVEX_STANDIN_BIN, root() / updater::halvex_executable_name());
    }

    // The temporary folder lies beside the root, not in it: a full update clears the root.
    std::filesystem::path root() const { return dir_.path() / "root"; }
    std::filesystem::path tmp() const { return dir_.path() / "tmp"; }
    std::filesystem::path new_version() const { return root() / "update" / "new_version"; }
    std::filesystem::path update_back() const { return root() / "update" / "update_back"; }
    std::filesystem::path record_file() const { return dir_.path() / "starts.jsonl"; }

    std::map<std::string, std::string> env() const {
        std::map<std::string, std::string> env = extra_env_;
        env["TMPDIR"] = tmp().string();
#ifdef _WIN32
        env["TMP"] = tmp().string();  // GetTempPathW reads TMP, then TEMP
        env["TEMP"] = tmp().string();
#endif
        env["HALVEX_STANDIN_RECORD"] = record_file().string();
        return env;
    }

    // Sets a variable of the environment that the updater (and what it starts) gets.
    void set_env(const std::string& name, const std::string& value) {
        extra_env_[name] = value;
    }

    ProgramResult run_updater(const std::vector<std::string>& args, const std::string& input = "") {
        ProgramResult result = run_program(updater_, args, root(), input, env());
        add_to_transcript(dir_.path(), args, result);
        return result;
    }

    // The updater started in the root, running until finish().
    std::unique_ptr<StartedProgram> start_updater(const std::vector<std::string>& args) const {
        auto started = std::make_unique<StartedProgram>(program_argv(updater_, args),
                                                        program_setup(root(), env()));
        started->on_finish = [dir = dir_.path(), args](const ProgramResult& result) {
            add_to_transcript(dir, args, result);
        };
        return started;
    }

    // The starts of the main application recorded so far, after waiting up to `timeout` for at
    // least `expected` of them.
    std::vector<nlohmann::json> starts(
        size_t expected = 0, std::chrono::seconds timeout = std::chrono::seconds(15)) const {
        return start_records(record_file(), expected, timeout);
    }

    // What is left in the private temporary folder besides lock files.
    std::vector<std::string> temp_leftovers() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(tmp())) {
            const std::string name = entry.path().filename().string();
            if (!name.starts_with("halvex_single_instance_")) {
                names.push_back(name);
            }
        }
        return names;
    }

    // From here on the updater runs as a copy of its own beside the root (bin/), with `keys` as
    // the file of trusted keys beside it. Under an emulator the launcher is copied too and made
    // to start the copy.
    void trust_keys(const std::string& keys) {
        namespace fs = std::filesystem;
        const fs::path bin = dir_.path() / "bin";
        fs::create_directories(bin);
        const fs::path program = bin / fs::path(HALVEX_UPDATER_PROGRAM).filename();
        fs::copy_file(HALVEX_UPDATER_PROGRAM, program, fs::copy_options::overwrite_existing);
        write_file(bin / "halvex_update_keys", keys);
        updater_ = program.string();
        if (std::string(HALVEX_UPDATER_BIN) != HALVEX_UPDATER_PROGRAM) {
            std::string launcher = read_file(HALVEX_UPDATER_BIN);
            const std::string original = HALVEX_UPDATER_PROGRAM;
            launcher.replace(launcher.find(original), original.size(), program.string());
            write_file(bin / "launcher", launcher);
            fs::permissions(bin / "launcher", fs::perms::owner_all);
            updater_ = (bin / "launcher").string();
        }
    }

    std::string log() const {
        return read_file(root() / "debug" / "updater.log");
    }

    // Whether the updater's log records a start of Halvex. The record precedes the start, and the
    // log is complete once the updater has exited: unlike waiting for a start that should not
    // come, this cannot pass because a start came late.
    bool halvex_start_logged() const {
        return log().find("重启/启动 Halvex 进程: ") != std::string::npos;
    }

  private:
    // With HALVEX_E2E_TRANSCRIPT naming a folder, appends the run's arguments, exit status,
    // console output and log to a file per test there, so that two builds can be compared line
    // by line (paths, times and process identifiers differ from run to run).
    static void add_to_transcript(const std::filesystem::path& dir,
                                  const std::vector<std::string>& args,
                                  const ProgramResult& result) {
        const char* folder = std::getenv("HALVEX_E2E_TRANSCRIPT");
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        if (folder == nullptr || *folder == 0 || test == nullptr) {
            return;
        }
        std::string name = std::string(test->test_suite_name()) + "." + test->name();
        std::replace(name.begin(), name.end(), '/', '_');
        std::ofstream out(std::filesystem::path(folder) / (name + ".txt"), std::ios::app);
        out << "=== run in " << dir.string() << ":";
        for (const std::string& arg : args) {
            out << " " << arg;
        }
        out << "\n--- status " << result.status << "\n--- out\n"
            << result.out << "\n--- err\n"
            << result.err << "\n--- log\n";
        const std::filesystem::path log_file = dir / "root" / "debug" / "updater.log";
        if (std::filesystem::exists(log_file)) {
            out << read_file(log_file);
        }
        out << "\n";
    }

    TempDir dir_;
    std::map<std::string, std::string> extra_env_;
    std::string updater_ = HALVEX_UPDATER_BIN;
};

}  // namespace test_support
