// The JSON type of the whole program. Objects keep their keys in insertion order, so
// every result, event and file is written with its keys in the order the record lists them.
#pragma once

#include <nlohmann/json.hpp>

namespace lib {
using Json = nlohmann::ordered_json;
}  // namespace lib
