// Starting the main application: its file name, the command that starts it from the
// installation root, and a start without a shell that is not waited for.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace updater {

// File name of the main application's executable in the installation root: "Halvex.exe" on
// Windows, "Halvex" everywhere else.
std::string halvex_executable_name();

// The program that starts the main application, relative to the working directory: ".\Halvex.exe"
// on Windows, "./Halvex" on Linux and macOS, nothing on any other platform.
std::optional<std::string> halvex_launch_program();

// Starts `argv[0]` with the arguments `argv` (argv[0] included), without a shell, and does not
// wait for it. The child inherits the working directory, the environment and standard input,
// output and error, and no other descriptor or handle. Throws std::system_error when the program
// cannot be started.
void spawn_detached(const std::vector<std::string>& argv);

}  // namespace updater
