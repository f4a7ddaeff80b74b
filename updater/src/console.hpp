// The updater's console: lines to standard output, answers read as whole lines from standard
// input. End of input is a failure (EndOfInput) for the caller.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace updater {

class EndOfInput : public std::runtime_error {
  public:
    EndOfInput() : std::runtime_error("EOF when reading a line") {}
};

// Writes `text` and a line break to standard output.
void console_line(std::string_view text);

// Writes `prompt` (no line break), then reads one line without its line break ("\n" or "\r\n").
// Throws EndOfInput when standard input has no more lines.
std::string console_read_line(std::string_view prompt);

// Pushes buffered output out: before reading, before starting another program, before exiting.
void console_flush();

}  // namespace updater
