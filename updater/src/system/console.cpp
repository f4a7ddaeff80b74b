/*
 * Writes and reads console text, trying the platform's own console call first and falling back to
 * bytes through the C streams when that call declines.
 */
#include "system/console.hpp"

#include <cstdio>

namespace updater {

namespace {

void write_text(std::FILE* stream, std::string_view text) {
    if (!write_to_console(stream, text)) {
        std::fwrite(text.data(), 1, text.size(), stream);
    }
    if (std::ferror(stream)) {
        std::clearerr(stream);  // the console is gone: this text is dropped, the next one tried
    }
}

}  // namespace

void console_line(std::string_view text) {
    write_text(stdout, std::string(text) + "\n");
}

void console_error_line(std::string_view text) {
    write_text(stderr, std::string(text) + "\n");
}

std::string console_read_line(std::string_view prompt) {
    write_text(stdout, prompt);
    // The prompt has no line break, so a buffered stdout could hold it back while the program
    // waits for the answer.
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
            // Only the "\r" right before the line break goes: "ab\r\n" gives "ab".
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            return line;
        }
        line.push_back(static_cast<char>(c));
    }
    // End of input counts as failure only when no byte came before it.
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
