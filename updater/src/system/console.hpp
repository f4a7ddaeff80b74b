// The updater's console: lines to standard output, answers read as whole lines from standard
// input. End of input is a failure (EndOfInput) for the caller.
#pragma once

#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace updater {

class EndOfInput : public std::runtime_error {
  public:
    EndOfInput() : std::runtime_error("EOF when reading a line") {}
};

// Writes `text` and a line break to standard output.
void console_line(std::string_view text);

// Writes `text` and a line break to standard error.
void console_error_line(std::string_view text);

// Writes `prompt` (no line break), then reads one line without its line break ("\n" or "\r\n").
// Throws EndOfInput when standard input has no more lines.
std::string console_read_line(std::string_view prompt);

// Pushes buffered output out: before reading, before starting another program, before exiting.
void console_flush();

// A console that goes away (standard output or error a pipe whose reader has gone) must not end
// the run: the broken-pipe signal is ignored, so such a write fails and its text is dropped while
// the log keeps every record. Called once at start-up (console_<platform>.cpp).
void ignore_lost_console();

// The program's arguments as UTF-8 text. POSIX systems hand them over as they are; on Windows
// they are read from the UTF-16 command line, whatever the code page, and the console is switched
// to UTF-8 for output and input. Called once at start-up (console_<platform>.cpp).
std::vector<std::string> utf8_arguments(int argc, char** argv);

// When standard input is a console that hands typed text over in its own encoding (Windows:
// ReadConsoleW, UTF-16 whatever the code page), reads one line of it into `line` as UTF-8,
// without its line break, and gives true; throws EndOfInput at its end. Gives false, having read
// nothing, when standard input is a file or a pipe, and on POSIX systems: the caller then reads
// bytes (console_<platform>.cpp).
bool read_console_line(std::string& line);

// When `stream` (standard output or error) is a console that takes text in its own encoding
// (Windows: WriteConsoleW, UTF-16 whatever the code page), writes the UTF-8 `text` to it after
// what `stream` holds in its buffer, and gives true (a failed write is dropped). Gives false,
// having written nothing, for a file or a pipe, and on POSIX systems: the caller writes bytes
// (console_<platform>.cpp).
bool write_to_console(std::FILE* stream, std::string_view text);

}  // namespace updater
