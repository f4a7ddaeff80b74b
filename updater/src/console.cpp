#include "console.hpp"

#include <cstdio>

namespace updater {

void console_line(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    if (std::ferror(stdout)) {
        std::clearerr(stdout);  // the console is gone: this line is dropped, the next one tried
    }
}

std::string console_read_line(std::string_view prompt) {
    std::fwrite(prompt.data(), 1, prompt.size(), stdout);
    std::fflush(stdout);
    std::string line;
    if (read_console_line(line)) {
        return line;
    }
    bool got_any = false;
    int c;
    while ((c = std::fgetc(stdin)) != EOF) {
        got_any = true;
        if (c == '\n') {
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            return line;
        }
        line.push_back(static_cast<char>(c));
    }
    if (!got_any) {
        throw EndOfInput();
    }
    return line;  // a last line without a line break
}

void console_flush() {
    std::fflush(stdout);
    std::fflush(stderr);
}

}  // namespace updater
