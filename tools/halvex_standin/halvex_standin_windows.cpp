#include <windows.h>

#include <io.h>

#include <cstdio>
#include <cstdlib>

#include "halvex_standin_platform.hpp"

// The C run-time's descriptors: a program started with CreateProcess gets 0, 1 and 2 over its
// standard handles when they are valid, and more only when its parent hands them over in its
// start-up information. Which other handles a process inherited Windows does not list; the
// unit tests check the launch's handle list instead.
std::vector<int> inherited_descriptors() {
    std::vector<int> fds;
    for (int fd = 0; fd < 64; ++fd) {
        const intptr_t handle = ::_get_osfhandle(fd);
        if (handle != -1 && handle != -2) {
            fds.push_back(fd);
        }
    }
    return fds;
}

bool sigpipe_ignored() {
    return false;
}

std::optional<std::filesystem::path> path_from_environment(const char* name) {
    const std::wstring wide_name(name, name + std::char_traits<char>::length(name));
    const wchar_t* value = ::_wgetenv(wide_name.c_str());
    if (value == nullptr || *value == 0) {
        return std::nullopt;
    }
    return std::filesystem::path(value);
}

bool append_line(const std::filesystem::path& path, const std::string& line) {
    HANDLE file = ::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    DWORD written = 0;
    const bool done =
        ::WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr) != 0 &&
        written == line.size();
    ::CloseHandle(file);
    return done;
}

// Windows has no signals: a self-termination with a status that tells the signal apart from an
// ordinary exit status is the nearest to an end by signal (std::abort would give 3 whatever the
// signal).
void end_by_signal(int signal) {
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(128 + signal));
    std::fprintf(stderr, "Halvex stand-in: cannot end itself\n");
}
