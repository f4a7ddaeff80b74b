// The names that an update uses for itself inside the installation, which no package may write.
#pragma once

#include <string_view>

namespace updater {

// The update journal, relative to the installation root.
inline constexpr std::string_view UPDATE_JOURNAL_PATH = "update/halvex_update_journal.json";

// The prefix of the files that the copy onto the root and the restores keep beside a
// destination (new files before their rename, old files kept aside).
inline constexpr std::string_view RESERVED_NAME_PREFIX = ".halvex_";

// True when the path `rel` (relative to the installation root, "/" or "\\" between components)
// names a file that an update uses for itself: the update journal (or its ".new" before the
// rename), or a component that begins with RESERVED_NAME_PREFIX. Letter case is ignored.
bool is_reserved_for_update(std::string_view rel);

}  // namespace updater
