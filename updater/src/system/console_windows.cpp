#include <windows.h>
// windows.h first: shellapi.h needs its types.
#include <shellapi.h>

#include <io.h>

#include <algorithm>
#include <iterator>
#include <string>

#include "system/console.hpp"

namespace updater {

// Windows has no broken-pipe signal: a write to a console that has gone fails and is dropped.
void ignore_lost_console() {}

namespace {

bool is_console(HANDLE handle) {
    DWORD mode = 0;
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode);
}

std::string narrow(const wchar_t* wide, int length) {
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
        args.push_back(
            narrow(wide[i], static_cast<int>(std::char_traits<wchar_t>::length(wide[i]))));
    }
    ::LocalFree(wide);
    return args;
}

// A console delivers the line typed, with "\r\n", once Enter is pressed; it may take more than
// one read when the line is longer than the buffer. Ctrl+Z at the start of a line, or nothing
// read at all, is the end of input.
bool read_console_line(std::string& line) {
    HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    if (!is_console(input)) {
        return false;  // a file or a pipe: bytes
    }
    std::wstring wide;
    wchar_t buffer[512];
    for (;;) {
        DWORD count = 0;
        if (!::ReadConsoleW(input, buffer, static_cast<DWORD>(std::size(buffer)), &count,
                            nullptr) ||
            count == 0) {
            if (wide.empty()) {
                throw EndOfInput();
            }
            break;
        }
        wide.append(buffer, count);
        if (wide.front() == L'\x1a') {
            throw EndOfInput();
        }
        if (wide.back() == L'\n') {
            wide.pop_back();
            break;
        }
    }
    if (!wide.empty() && wide.back() == L'\r') {
        wide.pop_back();
    }
    line = narrow(wide.data(), static_cast<int>(wide.size()));
    return true;
}

// Bytes written to a console are read in its output code page, which SetConsoleOutputCP cannot
// always change (Wine's console of a Unix terminal keeps its own): the text goes as UTF-16.
// Invalid UTF-8 becomes U+FFFD.
bool write_to_console(std::FILE* stream, std::string_view text) {
    const intptr_t os_handle = ::_get_osfhandle(::_fileno(stream));
    HANDLE output = reinterpret_cast<HANDLE>(os_handle);
    if (os_handle == -1 || os_handle == -2 || !is_console(output)) {
        return false;
    }
    std::fflush(stream);
    if (text.empty()) {
        return true;
    }
    const int n =
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) {
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                              n);
    }
    size_t done = 0;
    while (done < wide.size()) {
        DWORD written = 0;
        const DWORD piece = static_cast<DWORD>(std::min<size_t>(wide.size() - done, 8192));
        if (!::WriteConsoleW(output, wide.data() + done, piece, &written, nullptr) ||
            written == 0) {
            break;  // the console is gone: the rest is dropped
        }
        done += written;
    }
    return true;
}

}  // namespace updater
