#include <windows.h>
// windows.h first: shellapi.h needs its types.
#include <shellapi.h>

#include "console.hpp"

namespace updater {

// Windows has no broken-pipe signal: a write to a console that has gone fails and is dropped.
void ignore_lost_console() {}

namespace {

std::string narrow(const wchar_t* wide) {
    const int length = static_cast<int>(std::char_traits<wchar_t>::length(wide));
    if (length == 0) {
        return {};
    }
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide, length, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) {
        ::WideCharToMultiByte(CP_UTF8, 0, wide, length, text.data(), n, nullptr, nullptr);
    }
    return text;
}

}  // namespace

std::vector<std::string> utf8_arguments(int argc, char** argv) {
    // Output and typed answers as UTF-8; where there is no console these calls fail harmlessly.
    ::SetConsoleOutputCP(CP_UTF8);
    ::SetConsoleCP(CP_UTF8);
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (wide == nullptr) {
        return std::vector<std::string>(argv, argv + argc);
    }
    std::vector<std::string> args;
    args.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        args.push_back(narrow(wide[i]));
    }
    ::LocalFree(wide);
    return args;
}

}  // namespace updater
