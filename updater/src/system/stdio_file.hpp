// C stdio files opened so that programs this process starts never inherit them.
#pragma once

#include <cstddef>
#include <cstdint>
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

// Reads up to `size` bytes from `offset` bytes into `file`, 64-bit offsets on every system, without
// going through the stream's buffer or position: several readers, one per thread, may share one
// open file this way. Gives the bytes read, fewer only at the end of the file, or -1 on failure
// with errno set.
std::int64_t read_stdio_file_at(std::FILE* file, std::uint64_t offset, void* buffer,
                                std::size_t size);

// The size of the open regular `file` in bytes; -1 on failure, with errno set.
std::int64_t stdio_file_size(std::FILE* file);

}  // namespace updater
