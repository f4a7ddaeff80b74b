// Process information from a process handle. The handle keeps the process object alive, so the
// identifier cannot pass to another process while we hold it. The creation time comes from
// GetProcessTimes, converted from 100-nanosecond steps since 1601 to seconds since 1970, as the
// common process-information libraries convert it.
//
// The programs that hold a file come from the Restart Manager: a session of its own, the file
// registered, the list read (asked again while it grows), the session ended.
#include <windows.h>

#include <restartmanager.h>

#include <string>

#include "base/lexical_path.hpp"
#include "system/process_info.hpp"

namespace updater {

namespace {

constexpr long long EPOCH_DIFFERENCE_100NS = 116444736000000000LL;

[[noreturn]] void throw_for_error(DWORD error, long long pid, const char* what) {
    // OpenProcess gives this error for an identifier that no process has, and also for 0, which
    // passes the range check in open_process.
    if (error == ERROR_INVALID_PARAMETER) {
        throw NoSuchProcess(pid);
    }
    if (error == ERROR_ACCESS_DENIED) {
        throw AccessDenied(pid);
    }
    throw std::runtime_error(std::string(what) + " failed for pid " + std::to_string(pid) +
                             ": error " + std::to_string(error));
}

HANDLE open_process(long long pid, DWORD access) {
    // Checked before the cast to DWORD, which would cut 4294967300 down to 4 and open an unrelated
    // process.
    if (pid < 0 || pid > static_cast<long long>(MAXDWORD)) {
        throw NoSuchProcess(pid);
    }
    HANDLE handle = ::OpenProcess(access, FALSE, static_cast<DWORD>(pid));
    if (handle == nullptr) {
        throw_for_error(::GetLastError(), pid, "OpenProcess");
    }
    return handle;
}

class WindowsProcess final : public ProcessInfo {
  public:
    WindowsProcess(long long pid, HANDLE handle) : pid_(pid), handle_(handle) {}
    ~WindowsProcess() override { ::CloseHandle(handle_); }
    // The destructor closes the handle, so a copy would close it a second time.
    WindowsProcess(const WindowsProcess&) = delete;
    WindowsProcess& operator=(const WindowsProcess&) = delete;

    long long pid() const override { return pid_; }

    double create_time() const override {
        FILETIME creation{}, exit{}, kernel{}, user{};
        if (!::GetProcessTimes(handle_, &creation, &exit, &kernel, &user)) {
            throw_for_error(::GetLastError(), pid_, "GetProcessTimes");
        }
        // FILETIME holds two 32-bit halves, joined here into one count. A count of
        // 116444736010000000 leaves 10000000 after the subtraction, which is 1.0 second since
        // 1970.
        const long long ticks =
            (static_cast<long long>(creation.dwHighDateTime) << 32) + creation.dwLowDateTime;
        return static_cast<double>(ticks - EPOCH_DIFFERENCE_100NS) / 10000000.0;
    }

    bool is_running() const override {
        // A process handle becomes signalled when its process ends. The zero timeout only asks for
        // the state, so WAIT_TIMEOUT means that it still runs.
        const DWORD result = ::WaitForSingleObject(handle_, 0);
        if (result == WAIT_TIMEOUT) {
            return true;
        }
        if (result == WAIT_OBJECT_0) {
            return false;
        }
        throw_for_error(::GetLastError(), pid_, "WaitForSingleObject");
    }

  private:
    long long pid_;
    HANDLE handle_;
};

}  // namespace

std::unique_ptr<ProcessInfo> find_process(long long pid) {
    // GetProcessTimes needs the query right and WaitForSingleObject needs SYNCHRONIZE. The
    // returned object takes over the handle and closes it.
    HANDLE handle = open_process(pid, PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE);
    return std::make_unique<WindowsProcess>(pid, handle);
}

bool pid_exists(long long pid) {
    if (pid < 0 || pid > static_cast<long long>(MAXDWORD)) {
        return false;
    }
    HANDLE handle =
        ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (handle == nullptr) {
        // Being refused access proves that the process exists; any other failure counts as no
        // process.
        return ::GetLastError() == ERROR_ACCESS_DENIED;
    }
    DWORD code = 0;
    // An ended process can still be opened while someone holds a handle to it, so the exit code is
    // checked too. If that code cannot be read, the process counts as existing.
    const bool ended = ::GetExitCodeProcess(handle, &code) && code != STILL_ACTIVE;
    ::CloseHandle(handle);
    return !ended;
}

long long current_process_id() {
    return static_cast<long long>(::GetCurrentProcessId());
}

std::vector<std::string> programs_holding(const std::filesystem::path& path) {
    DWORD session = 0;
    WCHAR key[CCH_RM_SESSION_KEY + 1] = {};
    if (::RmStartSession(&session, 0, key) != ERROR_SUCCESS) {
        return {};
    }
    std::vector<std::string> programs;
    std::error_code ignored;
    const std::wstring file = std::filesystem::absolute(path, ignored).wstring();
    LPCWSTR files[] = {file.c_str()};
    if (!file.empty() &&
        ::RmRegisterResources(session, 1, files, 0, nullptr, 0, nullptr) == ERROR_SUCCESS) {
        std::vector<RM_PROCESS_INFO> found;
        UINT needed = 0;
        DWORD result = ERROR_MORE_DATA;
        for (int attempt = 0; attempt < 4 && result == ERROR_MORE_DATA; ++attempt) {
            found.resize(needed);
            UINT count = static_cast<UINT>(found.size());
            DWORD reasons = 0;
            result = ::RmGetList(session, &needed, &count, found.empty() ? nullptr : found.data(),
                                 &reasons);
            if (result == ERROR_SUCCESS) {
                found.resize(count);
            }
        }
        if (result == ERROR_SUCCESS) {
            for (const RM_PROCESS_INFO& program : found) {
                programs.push_back(path_to_utf8(std::filesystem::path(program.strAppName)) + " (" +
                                   std::to_string(program.Process.dwProcessId) + ")");
            }
        }
    }
    ::RmEndSession(session);
    return programs;
}

}  // namespace updater
