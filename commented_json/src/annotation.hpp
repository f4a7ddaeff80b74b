// Comment annotations added while the serialiser writes, instead of by a walk over its text.
//
// When every member and element of the indented text begins a line of its own and the
// indentation is all spaces (see writes_items_on_own_lines), the places that the annotation walk
// finds in the text are exactly the places where the serialiser starts and ends an item, so the
// serialiser can write the comment blocks itself and skip the parts of the value that no
// comments reach. The annotation walk over the text stays the reference for everything else.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "commented_json/commented_json.hpp"

namespace commented_json::detail {

// Whether the serialiser's text for `options` has each member and element on a line of its own,
// indented by spaces, with nothing else on its lines that the annotation walk would rewrite or
// take for a member start: an indent unit of spaces (or none), an item separator of one comma
// and spaces, and a key separator of printable ASCII characters without quotes, commas or
// brackets.
bool writes_items_on_own_lines(const SerializeOptions& options);

// What the serialiser calls while it writes an annotated text. Entries are taken out of the
// mappings it is given, as the annotation walk does; warnings are held back until the whole text
// has been written, so that a serialiser error leaves none behind, as it does on the reference
// path.
class Annotation {
  public:
    // At the start of an item's line, once its line break and `indentation` have been written to
    // `out`: takes the entry for `key` out of `mapping`, puts its comment block (indented like the
    // item) on the lines above the item, and gives the item's own mapping, or nullptr.
    CommentsDict* begin_item(CommentsDict& mapping, CommentKey key, std::string_view indentation,
                             std::string& out);
    // After the item begun last: reports the entries left in its mapping `child`.
    void end_item(const CommentsDict* child);
    // After a top-level container: reports the entries left in the top mapping.
    void end_top(const CommentsDict* top);

    const std::vector<std::string>& warnings() const { return warnings_; }

  private:
    void report(const CommentsDict* mapping);

    std::vector<CommentKey> path_;  // the keys of the items being written, outermost first
    std::vector<std::string> warnings_;
};

// Appends the text of `value` with the indented layout of `options`, a comma after the last item
// of every non-empty container when `trailing_comma` holds, and the comment blocks of `top` (the
// mapping for the items of a top-level container; nullptr for none). The options must pass
// writes_items_on_own_lines.
void encode_annotated(const SerializeOptions& options, const json& value, bool trailing_comma,
                      CommentsDict* top, Annotation& notes, std::string& out);

}  // namespace commented_json::detail
