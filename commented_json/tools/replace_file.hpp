// Atomic replacement of a file's contents.
#pragma once

#include <string>
#include <string_view>

namespace commented_json::tool {

// Replaces the file at `path` with `text`: writes a temporary file in the same folder (with the
// old file's permission bits), flushes it to disk and renames it over the old one, so that the
// file is at every moment either the old text or the new one. As with `sed -i`, a link at
// `path` is replaced by a file (with the permission bits of the file it led to). Throws commented_json::Error, leaving the old file as it was
// and no temporary file behind.
void replace_file(const std::string& path, std::string_view text);

}  // namespace commented_json::tool
