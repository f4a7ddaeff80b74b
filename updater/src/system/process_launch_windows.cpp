#include <windows.h>

#include <algorithm>
#include <system_error>

#include "system/process_launch.hpp"

namespace updater {

std::string halvex_executable_name() {
    return "Halvex.exe";
}

std::optional<std::string> halvex_launch_program() {
    return ".\\Halvex.exe";
}

namespace {

[[noreturn]] void throw_last_error(const std::string& what) {
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), what);
}

std::wstring widen(const std::string& utf8) {
    if (utf8.empty()) {
        return {};
    }
    const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                        static_cast<int>(utf8.size()), nullptr, 0);
    if (n <= 0) {
        throw_last_error("invalid UTF-8 in a command-line argument");
    }
    std::wstring wide(static_cast<size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                          wide.data(), n);
    return wide;
}

// Quotes one argument so that the C runtime's command-line parser gives it back unchanged.
void append_quoted(std::wstring& line, const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            line.append(backslashes * 2 + 1, L'\\');
        } else {
            line.append(backslashes, L'\\');
        }
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

}  // namespace

std::wstring windows_command_line(const std::vector<std::string>& argv) {
    std::wstring command_line;
    for (size_t i = 0; i < argv.size(); ++i) {
        if (i > 0) {
            command_line += L' ';
        }
        append_quoted(command_line, widen(argv[i]));
    }
    return command_line;
}

namespace {

// The one start of a program for spawn_detached and ChildProcess: without a shell, with the
// standard handles only. Returns the process handle, which the caller closes; the thread handle
// is closed here.
HANDLE start_program(const std::vector<std::string>& argv, DWORD& pid) {
    if (argv.empty()) {
        throw std::system_error(ERROR_INVALID_PARAMETER, std::system_category(),
                                "no program to start");
    }
    const std::wstring program = widen(argv[0]);
    std::wstring command_line = windows_command_line(argv);

    // Only the standard handles are passed on: they are listed explicitly, so no other
    // inheritable handle of this process reaches the child.
    std::vector<HANDLE> inherited;
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    HANDLE* slots[] = {&startup.StartupInfo.hStdInput, &startup.StartupInfo.hStdOutput,
                       &startup.StartupInfo.hStdError};
    const DWORD ids[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (int i = 0; i < 3; ++i) {
        HANDLE handle = ::GetStdHandle(ids[i]);
        *slots[i] = handle;
        if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
            continue;
        }
        if (!::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
            continue;  // a console pseudo-handle on old systems: the child attaches by itself
        }
        if (std::find(inherited.begin(), inherited.end(), handle) == inherited.end()) {
            inherited.push_back(handle);
        }
    }

    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> storage(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size)) {
        throw_last_error("InitializeProcThreadAttributeList");
    }
    if (!inherited.empty() &&
        !::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                     inherited.data(), inherited.size() * sizeof(HANDLE), nullptr,
                                     nullptr)) {
        ::DeleteProcThreadAttributeList(attributes);
        throw_last_error("UpdateProcThreadAttribute");
    }
    startup.lpAttributeList = attributes;

    PROCESS_INFORMATION info{};
    const BOOL started = ::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr,
                                          inherited.empty() ? FALSE : TRUE,
                                          EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT,
                                          nullptr, nullptr, &startup.StartupInfo, &info);
    const DWORD error = ::GetLastError();
    ::DeleteProcThreadAttributeList(attributes);
    if (!started) {
        throw std::system_error(static_cast<int>(error), std::system_category(),
                                "'" + argv[0] + "'");
    }
    ::CloseHandle(info.hThread);
    pid = info.dwProcessId;
    return info.hProcess;
}

// The exit code that terminate() and kill() give the child.
constexpr UINT STOPPED_EXIT_CODE = 1;

}  // namespace

void spawn_detached(const std::vector<std::string>& argv) {
    DWORD pid = 0;
    ::CloseHandle(start_program(argv, pid));
}

ChildProcess ChildProcess::start(const std::vector<std::string>& argv) {
    DWORD pid = 0;
    HANDLE process = start_program(argv, pid);
    return ChildProcess(static_cast<long long>(pid), process);
}

ChildProcess::~ChildProcess() {
    release();
}

void ChildProcess::release() noexcept {
    if (handle_ != nullptr) {
        ::CloseHandle(static_cast<HANDLE>(handle_));
        handle_ = nullptr;
    }
}

std::optional<ProgramEnd> ChildProcess::poll() {
    if (end_ || handle_ == nullptr) {
        return end_;
    }
    const HANDLE process = static_cast<HANDLE>(handle_);
    switch (::WaitForSingleObject(process, 0)) {
        case WAIT_TIMEOUT:
            return std::nullopt;
        case WAIT_OBJECT_0:
            break;
        default:
            throw_last_error("the end of process " + std::to_string(pid_));
    }
    DWORD code = 0;
    if (!::GetExitCodeProcess(process, &code)) {
        throw_last_error("the exit code of process " + std::to_string(pid_));
    }
    end_ = ProgramEnd{false, static_cast<int>(code)};
    return end_;
}

void ChildProcess::terminate() {
    stop(false);
}

void ChildProcess::kill() {
    stop(true);
}

// Windows has no gentler request for a console program: both requests end it at once. The handle
// keeps the process object, and with it its identifier, from being reused, so an ended child is
// never mistaken for another process.
void ChildProcess::stop(bool /*at_once*/) {
    if (handle_ == nullptr || poll()) {
        return;
    }
    if (!::TerminateProcess(static_cast<HANDLE>(handle_), STOPPED_EXIT_CODE)) {
        const DWORD error = ::GetLastError();
        // It may have ended between the check and the call: that is no failure.
        if (::WaitForSingleObject(static_cast<HANDLE>(handle_), 0) != WAIT_OBJECT_0) {
            throw std::system_error(static_cast<int>(error), std::system_category(),
                                    "stopping process " + std::to_string(pid_));
        }
    }
}

}  // namespace updater
