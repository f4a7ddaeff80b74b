/*
 * Turns a JSON value into a Comments tree. The nesting check comes first and bounds the recursion
 * that follows: comments_from picks the form of one value, mapping_from_json builds a mapping, and
 * the two call each other for nested values. Input that fits no accepted form ends in Error.
 */
#include "comments_file.hpp"

#include <limits>
#include <utility>
#include <vector>

namespace commented_json::tool {
namespace {

// Comments nest as deep as the file does, and reading them recurses: a file nested deeper than
// this is refused rather than read (far beyond any value that a person annotates by hand).
constexpr std::size_t MAX_COMMENTS_NESTING = 1000;

// Whether `value` nests deeper than `limit` levels, walked without recursion.
bool nests_deeper_than(const json& value, std::size_t limit) {
    // The stack of values still to visit lives on the heap, so deep input cannot exhaust the call
    // stack. Scalars do not count as a level: with limit 1, ["x"] passes and [[]] does not.
    std::vector<std::pair<const json*, std::size_t>> pending{{&value, 1}};
    while (!pending.empty()) {
        const auto [item, depth] = pending.back();
        pending.pop_back();
        if (!item->is_structured()) {
            continue;
        }
        if (depth > limit) {
            return true;
        }
        for (const json& child : *item) {
            pending.emplace_back(&child, depth + 1);
        }
    }
    return false;
}

Comments comments_from(const json& value);

// An empty array has no element to object to, so it counts as a pair list and becomes an empty
// mapping.
bool is_pair_list(const json& value) {
    for (const json& element : value) {
        if (!element.is_array() || element.size() != 2 ||
            !(element[0].is_string() || element[0].is_number_integer())) {
            return false;
        }
    }
    return true;
}

CommentsDict mapping_from_json(const json& value, const std::string& where) {
    CommentsDict mapping;
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            mapping.set(it.key(), comments_from(it.value()));
        }
        return mapping;
    }
    if (value.is_array() && is_pair_list(value)) {
        for (const json& element : value) {
            const json& key = element[0];
            if (key.is_string()) {
                mapping.set(key.get<std::string>(), comments_from(element[1]));
            } else if (key.is_number_unsigned() &&
                       key.get<std::uint64_t>() >
                           static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                // Converted to a signed 64-bit integer, 9223372036854775808 would turn into a
                // negative position, so it is refused instead.
                throw Error("comments: position out of range: " + key.dump());
            } else {
                mapping.set(key.get<std::int64_t>(), comments_from(element[1]));
            }
        }
        return mapping;
    }
    throw Error("comments: " + where +
                " must be an object or an array of [key, comments] pairs, not " + value.dump());
}

Comments comments_from(const json& value) {
    if (value.is_string()) {
        return Comments(value.get<std::string>());
    }
    // The first element decides: ["a", "x"] is taken as a head and then fails because "x" is no
    // mapping, while [["a", "x"], ["b", "y"]] starts with an array and goes on as a pair list.
    if (value.is_array() && value.size() == 2 && value[0].is_string()) {
        return Comments(
            value[0].get<std::string>(),
            mapping_from_json(value[1], "the second element of a [head, mapping] pair"));
    }
    return Comments(mapping_from_json(value, "a comments value"));
}

}  // namespace

Comments comments_from_json(const json& value) {
    if (nests_deeper_than(value, MAX_COMMENTS_NESTING)) {
        throw Error("comments: nested deeper than " + std::to_string(MAX_COMMENTS_NESTING) +
                    " levels");
    }
    return comments_from(value);
}

}  // namespace commented_json::tool
