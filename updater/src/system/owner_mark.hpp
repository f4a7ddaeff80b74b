// Which process made a temporary folder or an update journal, written into its name or its
// content, so that a later run can tell leftovers of a killed run from the work of a run that is
// still going on. A mark is the process identifier and its creation time (which tells it apart
// from a later process that reuses the identifier), as "p<pid>t<milliseconds since the epoch>".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace updater {

struct OwnerMark {
    long long pid = 0;
    long long create_ms = 0;  // creation time, milliseconds since the epoch
};

// The mark of this process (computed once).
const OwnerMark& current_owner_mark();

std::string owner_mark_text(const OwnerMark& mark);

// The mark at the start of `text` ("p12t345..." followed by "_" or the end), or none.
std::optional<OwnerMark> parse_owner_mark(std::string_view text);

// True only when the marked process has surely ended: no process has its identifier, or the one
// that has it was created at another time. A process that cannot be looked at counts as running.
bool owner_is_gone(const OwnerMark& mark);

}  // namespace updater
