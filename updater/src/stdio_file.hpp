// C stdio files opened so that programs this process starts never inherit them.
#pragma once

#include <cstdio>
#include <filesystem>

namespace updater {

// Opens `path` for appending in binary mode, creating it when missing. Null on failure, with
// errno set.
std::FILE* open_stdio_file_for_append(const std::filesystem::path& path);

// Creates `path` for writing in binary mode; fails when anything already stands there. Null on
// failure, with errno set.
std::FILE* open_new_stdio_file(const std::filesystem::path& path);

// Opens `path` for reading in binary mode without ever waiting: a FIFO is opened at once, with
// no writer needed. Null on failure, with errno set.
std::FILE* open_stdio_file_for_reading(const std::filesystem::path& path);

// True when the open `file` is a regular file (not a FIFO, device, socket or folder).
bool is_regular_stdio_file(std::FILE* file);

}  // namespace updater
