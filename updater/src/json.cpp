#include "json.hpp"

#include <string>

namespace updater {

Json parse_json_document(std::string_view text) {
    // `depth` counts the arrays and objects around the one that starts: 0 for the outermost.
    const Json::parser_callback_t limit_nesting = [](int depth, Json::parse_event_t event, Json&) {
        if ((event == Json::parse_event_t::object_start ||
             event == Json::parse_event_t::array_start) &&
            depth >= JSON_NESTING_LIMIT) {
            throw JsonNestingError("JSON nested deeper than " + std::to_string(JSON_NESTING_LIMIT) +
                                   " levels");
        }
        return true;
    };
    return Json::parse(text, limit_nesting);
}

}  // namespace updater
