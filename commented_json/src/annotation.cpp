// Comment annotations written by the serialiser while it writes (see annotation.hpp).
#include "annotation.hpp"

#include <tuple>

#include "detail.hpp"

namespace commented_json::detail {

CommentsDict* Annotation::begin_item(CommentsDict& mapping, CommentKey key,
                                     std::string_view indentation, std::string& out) {
    const std::string* comment = nullptr;
    CommentsDict* child = nullptr;
    if (Comments* entry = mapping.take(key)) {
        std::tie(comment, child) = split(*entry);
    }
    path_.push_back(std::move(key));
    if (comment && !comment->empty()) {
        // The block goes between the line break and the indentation (all spaces).
        out.resize(out.size() - indentation.size());
        out.append(_make_comment(*comment, indentation.size()));
        out.push_back('\n');
        out.append(indentation);
    }
    return child;
}

void Annotation::end_item(const CommentsDict* child) {
    report(child);
    path_.pop_back();
}

void Annotation::end_top(const CommentsDict* top) {
    report(top);
}

void Annotation::report(const CommentsDict* mapping) {
    if (mapping && !mapping->empty()) {
        _warn_unused(mapping, path_,
                     [this](const std::string& message) { warnings_.push_back(message); });
    }
}

}  // namespace commented_json::detail
