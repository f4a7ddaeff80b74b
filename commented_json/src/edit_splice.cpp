// Editing one value of a JSON-with-comments text without touching the rest of it: the edit
// (replace, append or remove) as splices of the original text.
//
// The scan (edit_scanner.cpp) reads the whole text and records where the items of each container
// along the path stand; the edit is then one splice (or two, for a comma) of the original text,
// with new text laid out as its neighbours are: their indentation and separators, one line in a
// container that is on one line.
#include <optional>
#include <string>
#include <vector>

#include "commented_json/commented_json.hpp"
#include "edit_scanner.hpp"
#include "scan.hpp"

namespace commented_json {
namespace {

using detail::EditItem;
using detail::EditLevel;
using detail::npos;

std::string step_text(const PathStep& step) {
    if (const auto* name = std::get_if<std::string>(&step)) {
        return *name;
    }
    return std::to_string(std::get<std::size_t>(step));
}

// The path as the unused-comment report writes it ("a.b.0"), or as a JSON array of its steps
// when a name holds a dot or is empty, so that the message names it without doubt.
std::string path_text(const Path& path, std::size_t steps) {
    bool plain = true;
    for (std::size_t k = 0; k < steps; ++k) {
        const auto* name = std::get_if<std::string>(&path[k]);
        plain = plain && !(name && (name->empty() || name->find('.') != std::string::npos));
    }
    std::string out;
    if (plain) {
        for (std::size_t k = 0; k < steps; ++k) {
            out += (k ? "." : "") + step_text(path[k]);
        }
        return steps ? out : "the top-level value";
    }
    json steps_json = json::array();
    for (std::size_t k = 0; k < steps; ++k) {
        if (const auto* name = std::get_if<std::string>(&path[k])) {
            steps_json.push_back(*name);
        } else {
            steps_json.push_back(std::get<std::size_t>(path[k]));
        }
    }
    return steps_json.dump();
}

// ---------------------------------------------------------------------------------------------
// Layout

std::size_t line_start(std::string_view text, std::size_t i) {
    const std::size_t brk = text.rfind('\n', i == 0 ? 0 : i - 1);
    return (i == 0 || brk == npos) ? 0 : brk + 1;
}

// The spaces and tabs that begin the line of `i`.
std::string_view indentation_of(std::string_view text, std::size_t i) {
    const std::size_t start = line_start(text, i);
    std::size_t end = start;
    while (end < text.size() && (text[end] == ' ' || text[end] == '\t')) {
        ++end;
    }
    return text.substr(start, end - start);
}

// Whether only spaces and tabs stand before `i` on its line.
bool first_on_line(std::string_view text, std::size_t i) {
    return line_start(text, i) + indentation_of(text, i).size() == i;
}

// Where the line of `i` ends, past its line break, when only white space and comments follow
// `i` on it; npos otherwise.
std::size_t rest_of_line_end(std::string_view text, std::size_t i) {
    const std::size_t n = text.size();
    while (i < n) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\r') {
            ++i;
        } else if (c == '\n') {
            return i + 1;
        } else if (c == '/' && i + 1 < n && text[i + 1] == '/') {
            const std::size_t brk = text.find('\n', i);
            return brk == npos ? n : brk + 1;
        } else if (c == '/' && i + 1 < n && text[i + 1] == '*') {
            const std::size_t close = text.find("*/", i + 2);
            if (close == npos || text.substr(i, close - i).find('\n') != npos) {
                return npos;
            }
            i = close + 2;
        } else {
            return npos;
        }
    }
    return n;
}

bool on_one_line(std::string_view text, const EditLevel& level) {
    return text.substr(level.open, level.close - level.open).find('\n') == npos;
}

// The layout that new text in a container takes from what is there.
struct Layout {
    bool one_line = true;
    std::string item_indent;            // multi-line: the indentation of an item's line
    std::string unit = "    ";          // multi-line: one level of indentation
    std::string item_separator = ", ";  // one line: between items
    std::string key_separator = ": ";
};

// One level of indentation as the multi-line containers among `levels` show it ("" when none
// does).
std::string unit_of(std::string_view text, const std::vector<EditLevel>& levels) {
    for (auto it = levels.rbegin(); it != levels.rend(); ++it) {
        if (it->items.empty() || on_one_line(text, *it)) {
            continue;
        }
        const std::string_view parent = indentation_of(text, it->open);
        const std::string_view item = indentation_of(text, it->items.back().start);
        if (item.size() > parent.size() && item.substr(0, parent.size()) == parent) {
            return std::string(item.substr(parent.size()));
        }
    }
    return "";
}

Layout layout_of(std::string_view text, const EditLevel& level, const std::string& unit_hint = "") {
    Layout layout;
    if (!unit_hint.empty()) {
        layout.unit = unit_hint;
    }
    layout.one_line = on_one_line(text, level);
    const std::string_view parent_indent = indentation_of(text, level.open);
    const std::vector<EditItem>& items = level.items;
    if (!items.empty()) {
        const EditItem& last = items.back();
        if (level.object) {
            const std::string_view sep = text.substr(last.key_end, last.value_start - last.key_end);
            if (sep.find_first_not_of(": \t") == npos && sep.find(':') != npos) {
                layout.key_separator = sep;
            }
        }
        if (items.size() >= 2) {
            const EditItem& before = items[items.size() - 2];
            const std::string_view sep = text.substr(before.comma, last.start - before.comma);
            if (sep.find_first_not_of(", ") == npos) {
                layout.item_separator = sep;
            }
        }
        layout.item_indent = indentation_of(text, last.start);
    } else {
        layout.item_indent = std::string(indentation_of(text, level.close));
    }
    if (!layout.one_line) {
        // The unit is what an item's line adds to the line that opens the container.
        if (!items.empty() && layout.item_indent.size() > parent_indent.size() &&
            std::string_view(layout.item_indent).substr(0, parent_indent.size()) == parent_indent) {
            layout.unit = layout.item_indent.substr(parent_indent.size());
        } else if (items.empty()) {
            layout.item_indent = std::string(parent_indent) + layout.unit;
        }
    }
    return layout;
}

// The text of `value` in `layout`, for an item whose line is indented by layout.item_indent.
std::string value_text(const json& value, const Layout& layout) {
    SerializeOptions options;
    options.ensure_ascii = false;
    if (layout.one_line) {
        options.separators.emplace(layout.item_separator, layout.key_separator);
        return Serializer(options).encode(value);
    }
    options.indent = Indent(layout.unit);
    options.separators.emplace(",", layout.key_separator);
    const std::string text = Serializer(options).encode(value);
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        out.push_back(c);
        if (c == '\n') {
            out.append(layout.item_indent);
        }
    }
    return out;
}

std::string item_text(const EditLevel& level, const std::string& key, const json& value,
                      const Layout& layout) {
    std::string out;
    if (level.object) {
        Serializer({.ensure_ascii = false}).encode(json(key), out);
        out.append(layout.key_separator);
    }
    return out + value_text(value, layout);
}

struct Splice {
    std::size_t from;
    std::size_t to;
    std::string with;
};

// The text with the splices made (ordered, not overlapping).
std::string spliced(std::string_view text, const std::vector<Splice>& splices) {
    std::string out;
    std::size_t grow = 0;
    for (const Splice& s : splices) {
        grow += s.with.size();
    }
    out.reserve(text.size() + grow);
    std::size_t at = 0;
    for (const Splice& s : splices) {
        out.append(text.substr(at, s.from - at));
        out.append(s.with);
        at = s.to;
    }
    out.append(text.substr(at));
    return out;
}

// Appends an item at the end of the container `level`.
std::vector<Splice> append_item(std::string_view text, const EditLevel& level,
                                const std::string& key, const json& value,
                                const std::string& unit_hint) {
    const Layout layout = layout_of(text, level, unit_hint);
    const std::string item = item_text(level, key, value, layout);
    if (level.items.empty()) {
        if (layout.one_line) {
            // "{}", "{ }", "[,]": the item takes the inside's place unless comments are there.
            const std::string_view inside =
                text.substr(level.open + 1, level.close - level.open - 1);
            if (inside.find_first_not_of(" ,") == npos) {
                return {{level.open + 1, level.close, item}};
            }
            return {{level.close, level.close, " " + item + " "}};
        }
        if (first_on_line(text, level.close)) {
            const std::size_t at = line_start(text, level.close);
            return {{at, at, layout.item_indent + item + "\n"}};
        }
        return {{level.close, level.close,
                 "\n" + layout.item_indent + item + "\n" +
                     std::string(indentation_of(text, level.open))}};
    }
    const EditItem& last = level.items.back();
    const bool trailing = last.comma != npos;
    if (layout.one_line) {
        if (trailing) {
            return {{last.comma + 1, last.comma + 1, " " + item + ","}};
        }
        return {{last.value_end, last.value_end, layout.item_separator + item}};
    }
    // A line of its own after the last item's line, with the comma style of the container.
    const std::size_t after = trailing ? last.comma + 1 : last.value_end;
    const std::size_t line_end = rest_of_line_end(text, after);
    std::vector<Splice> splices;
    if (!trailing) {
        splices.push_back({last.value_end, last.value_end, ","});
    }
    const std::string line = layout.item_indent + item + (trailing ? "," : "");
    if (line_end != npos && line_end <= level.close && text[line_end - 1] == '\n') {
        splices.push_back({line_end, line_end, line + "\n"});
    } else {
        splices.push_back({after, after, "\n" + line});
    }
    return splices;
}

// Removes the item at `index` of the container `level`.
std::vector<Splice> remove_item(std::string_view text, const EditLevel& level, std::size_t index) {
    const std::vector<EditItem>& items = level.items;
    const EditItem& item = items[index];
    const bool last = index + 1 == items.size();
    const std::size_t end = item.comma != npos ? item.comma + 1 : item.value_end;
    std::vector<Splice> splices;
    // The last item without a comma of its own: the comma before it would become a trailing one
    // that the container did not have.
    if (last && item.comma == npos && index > 0) {
        splices.push_back({items[index - 1].comma, items[index - 1].comma + 1, ""});
    }
    if (!on_one_line(text, level) && first_on_line(text, item.start)) {
        const std::size_t line_end = rest_of_line_end(text, end);
        if (line_end != npos && line_end <= level.close) {
            splices.push_back({line_start(text, item.start), line_end, ""});
            return splices;
        }
    }
    if (!last) {
        splices.push_back({item.start, items[index + 1].start, ""});
    } else if (index > 0 && item.comma == npos) {
        splices.back().to = item.value_end;  // from the comma before it to its end
    } else if (index > 0) {
        splices.push_back({items[index - 1].comma + 1, end, ""});
    } else {
        splices.push_back({item.start, end, ""});
    }
    return splices;
}

std::string edit_once(std::string_view text, const Path& path, const std::optional<json>& value,
                      bool& removed_twin) {
    removed_twin = false;
    const std::vector<EditLevel> levels = detail::scan_for_edit(text, path).levels;
    const std::string where = path_text(path, path.size());
    const std::size_t last = path.size() - 1;
    for (std::size_t d = 0; d <= last; ++d) {
        if (levels.size() <= d) {
            throw EditError("cannot edit " + where + ": " + path_text(path, d) +
                            " is not an object or an array");
        }
        if (d < last && levels[d].match == npos) {
            throw EditError("cannot edit " + where + ": " + path_text(path, d + 1) +
                            " is not there");
        }
    }
    const EditLevel& level = levels[last];
    const PathStep& step = path[last];
    if (level.match != npos) {
        const EditItem& item = level.items[level.match];
        if (!value) {
            // A member read twice is removed with its twins (the reader keeps the last value).
            if (level.object) {
                std::size_t twins = 0;
                for (const std::string& key : level.keys) {
                    twins += key == level.keys[level.match];
                }
                removed_twin = twins > 1;
            }
            return spliced(text, remove_item(text, level, level.match));
        }
        Layout layout = layout_of(text, level, unit_of(text, levels));
        // A container that was written on one line, with items, is written so again.
        const std::string_view old =
            text.substr(item.value_start, item.value_end - item.value_start);
        if ((old[0] == '{' || old[0] == '[') && old.find('\n') == npos &&
            old.substr(1, old.size() - 2).find_first_not_of(" ,") != npos) {
            layout.one_line = true;
        }
        if (!layout.one_line) {
            layout.item_indent = indentation_of(text, item.start);
        }
        return spliced(text, {{item.value_start, item.value_end, value_text(*value, layout)}});
    }
    if (!value) {
        throw EditError("cannot remove " + where + ": it is not there");
    }
    if (level.object) {
        return spliced(text,
                       append_item(text, level, step_text(step), *value, unit_of(text, levels)));
    }
    std::optional<std::size_t> position;
    if (const auto* at = std::get_if<std::size_t>(&step)) {
        position = *at;
    } else if (const std::string& name = std::get<std::string>(step);
               !name.empty() && name.size() < 20 &&
               name.find_first_not_of("0123456789") == std::string::npos) {
        position = std::stoull(name);
    }
    if (!position) {
        throw EditError("cannot edit " + where + ": " + path_text(path, last) +
                        " is an array, and \"" + step_text(step) + "\" is no position");
    }
    if (*position == level.items.size()) {
        return spliced(text, append_item(text, level, "", *value, unit_of(text, levels)));
    }
    throw EditError("cannot edit " + where + ": the array " + path_text(path, last) + " has " +
                    std::to_string(level.items.size()) + " elements");
}

}  // namespace

std::string edit(std::string_view text, const Path& path, const std::optional<json>& value) {
    if (path.empty()) {
        if (!value) {
            throw EditError("cannot remove the top-level value");
        }
        // The whole value, between the comments before and after it.
        const detail::EditScan scan = detail::scan_for_edit(text, path);
        Layout layout;
        layout.one_line =
            text.substr(scan.top_start, scan.top_end - scan.top_start).find('\n') == npos;
        return spliced(text, {{scan.top_start, scan.top_end, value_text(*value, layout)}});
    }
    bool removed_twin = false;
    std::string out = edit_once(text, path, value, removed_twin);
    while (removed_twin) {
        out = edit_once(out, path, value, removed_twin);
    }
    return out;
}

}  // namespace commented_json
