// The scan that an edit starts with: it reads the whole text as the reader would and records
// where the items of each container along the edited path stand (edit_scanner.cpp). The splicing
// (edit_splice.cpp) works from what it records.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "commented_json/commented_json.hpp"
#include "scan.hpp"

namespace commented_json::detail {

// One member or element of a container on the path, by its positions in the text.
struct EditItem {
    std::size_t start = 0;        // the key's quote in an object, the value in an array
    std::size_t key_end = 0;      // after the key's closing quote (objects)
    std::size_t value_start = 0;  // the value's first character
    std::size_t value_end = 0;    // after the value's last character
    std::size_t comma = npos;     // the comma after the value, or npos
};

// A container on the path: where it opens and closes, and its items.
struct EditLevel {
    bool object = false;
    std::size_t open = 0;
    std::size_t close = npos;
    std::vector<EditItem> items;
    std::vector<std::string> keys;  // objects: the decoded member names, one per item
    std::size_t match = npos;       // the item that the path's step at this level names
};

// What scan_for_edit records.
struct EditScan {
    // The containers that the path leads through, outermost first: the top-level value when it
    // is a container, then the one that each step names while that is a container. A level whose
    // step names nothing (match == npos) is the last.
    std::vector<EditLevel> levels;
    std::size_t top_start = 0;  // the span of the top-level value
    std::size_t top_end = 0;
};

// Reads `text` once, by the reader's rules (comments, trailing commas, strict JSON otherwise),
// and records the containers that `path` leads through. Throws EditError naming the line and
// column where a text that does not read fails; it also refuses a comment that joins two tokens
// (such as "[1/**/2]"), which the reader would take for one.
EditScan scan_for_edit(std::string_view text, const Path& path);

}  // namespace commented_json::detail
