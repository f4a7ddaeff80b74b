// Children of a Windows test program: the program itself started again, with an explicit command
// line and every inheritable handle passed on. Its test WindowsLaunchProbe.ReportsOrHolds (in
// process_launch_windows_test.cpp) is what such a child runs.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "support/test_support.hpp"

namespace test_support {

namespace fs = std::filesystem;

// The gtest filter that makes a child of this program the probe.
inline const std::wstring PROBE_FILTER = L"--gtest_filter=WindowsLaunchProbe.*";

inline fs::path this_program() {
    std::wstring name(32768, L'\0');
    name.resize(::GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size())));
    return name;
}

inline std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != 0 ? std::optional<std::string>(value) : std::nullopt;
}

// Waits (at most two minutes, so that a lost child cannot hang the run) for `path` to appear.
inline std::string wait_for_file(const fs::path& path) {
    for (int i = 0; i < 2400 && !fs::exists(path); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return fs::exists(path) ? test_support::read_file(path) : "(no answer)";
}

// A child started by this test program with an explicit command line, every inheritable handle
// passed on; the process is ended and waited for when the scope ends.
class Child {
  public:
    explicit Child(const fs::path& program, const std::wstring& arguments) {
        std::wstring line = L"\"" + program.wstring() + L"\" " + arguments;
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        started_ = ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0,
                                    nullptr, nullptr, &startup, &info_) != 0;
        if (started_) {
            ::CloseHandle(info_.hThread);
        }
    }
    ~Child() { end(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    long long pid() const { return started_ ? static_cast<long long>(info_.dwProcessId) : -1; }
    bool running() const {
        DWORD status = 0;
        return started_ && ::GetExitCodeProcess(info_.hProcess, &status) && status == STILL_ACTIVE;
    }
    void end() {
        if (started_) {
            ::TerminateProcess(info_.hProcess, 1);
            ::WaitForSingleObject(info_.hProcess, 60000);
            ::CloseHandle(info_.hProcess);
            started_ = false;
        }
    }

  private:
    PROCESS_INFORMATION info_{};
    bool started_ = false;
};

}  // namespace test_support
