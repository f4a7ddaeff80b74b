// The parts of the stand-in that differ between systems (halvex_standin_<platform>.cpp).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// The descriptors open at start, before the stand-in opens any of its own, in ascending order.
std::vector<int> inherited_descriptors();

// Whether this process started with the broken-pipe signal ignored (inherited across exec);
// always false where there is no such signal.
bool sigpipe_ignored();

// The path held by the environment variable `name`; nothing when it is unset or empty.
std::optional<std::filesystem::path> path_from_environment(const char* name);

// Appends `line` to the file at `path`, created when missing, in one write. False on failure.
bool append_line(const std::filesystem::path& path, const std::string& line);

// Ends this process by signal `signal`, with the signal's default disposition and the signal
// unblocked; where there are no signals (Windows), by TerminateProcess with exit status
// 128 + `signal`. Returns only when that did not end this process (no such signal, or one whose
// default is not to end a process), after saying so on standard error.
void end_by_signal(int signal);
