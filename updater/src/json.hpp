// The updater's JSON value: the commented-JSON codec's value type, whose objects keep their
// members in the order read, write them back in that order and find a key in constant time.
#pragma once

#include <commented_json/commented_json.hpp>

namespace updater {

using Json = commented_json::json;

}  // namespace updater
