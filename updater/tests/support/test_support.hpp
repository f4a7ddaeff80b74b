// Helpers shared by the updater's tests: temporary folders, whole-file reads and writes, and the
// records of a log file. Paths of any length work as the updater's own file operations take them
// (fs/file_system.hpp: on Windows through the long form).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "fs/file_system.hpp"

namespace test_support {

// Facts of the system the tests run on, for the tests whose set-up or expectation a platform
// cannot meet: such a test skips itself at run time and says why (GTEST_SKIP() << reason).
#ifdef _WIN32
inline constexpr bool ON_WINDOWS = true;
#else
inline constexpr bool ON_WINDOWS = false;
#endif

// The emulator that runs the tests (CMAKE_CROSSCOMPILING_EMULATOR, handed on by CTest in
// HALVEX_TEST_EMULATOR), or empty when they run natively.
inline std::string test_emulator() {
    const char* emulator = std::getenv("HALVEX_TEST_EMULATOR");
    return emulator != nullptr ? emulator : "";
}

// Why symbolic links cannot be created here (Wine has none), or nothing when they can.
inline std::optional<std::string> symlinks_unavailable() {
    static const std::optional<std::string> why = []() -> std::optional<std::string> {
        std::error_code ec;
        const auto folder = std::filesystem::temp_directory_path(ec);
        const auto link =
            folder / ("halvex_test_link_probe_" + std::to_string(std::random_device{}()));
        std::filesystem::create_symlink("target", link, ec);
        if (ec) {
            return "this system cannot create symbolic links: " + ec.message();
        }
        std::filesystem::remove(link, ec);
        return std::nullopt;
    }();
    return why;
}

// A fresh folder in the system's temporary folder, removed with everything in it at the end.
class TempDir {
  public:
    TempDir() {
        std::random_device rd;
        const auto base = std::filesystem::temp_directory_path();
        for (;;) {
            path_ = base / ("halvex_test_" + std::to_string(rd()) + std::to_string(rd()));
            if (std::filesystem::create_directory(path_)) {
                break;
            }
        }
    }
    ~TempDir() {
        std::error_code ec;
        updater::files::permissions(path_, std::filesystem::perms::owner_all,
                                    std::filesystem::perm_options::add, ec);
        updater::files::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(updater::long_form(path), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& content) {
    if (path.has_parent_path()) {
        updater::files::create_directories(path.parent_path());
    }
    std::ofstream out(updater::long_form(path), std::ios::binary | std::ios::trunc);
    out << content;
}

// The records of a log file as "LEVEL message", without their time stamps ("2026-12-16
// 10:30:00,123 "); the continuation lines of a record stay in it after a line break.
inline std::vector<std::string> log_records(const std::filesystem::path& path) {
    static const std::regex head(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} )");
    std::vector<std::string> records;
    std::istringstream in(read_file(path));
    for (std::string line; std::getline(in, line);) {
        if (std::regex_search(line, head)) {
            records.push_back(line.substr(24));
        } else if (!records.empty()) {
            records.back() += "\n" + line;
        }
    }
    return records;
}

}  // namespace test_support
