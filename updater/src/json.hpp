// The updater's JSON value: objects keep their members in the order read and write them back in
// that order.
#pragma once

#include <nlohmann/json.hpp>

namespace updater {

using Json = nlohmann::ordered_json;

}  // namespace updater
