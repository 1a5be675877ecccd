// Reading a JSON text that may carry a secret (a call's arguments with an API key, a server's
// answer that might repeat it). The JSON library's reader keeps each token it reads in
// scratch texts of its own that grow as a token grows and are given back unwiped when the
// read ends, so the tail of a key stays in freed memory; this reader runs the same library
// with those texts in memory that is zeroed before it is given back. The value read is an
// ordinary `core::Json`; its texts are the caller's to wipe.
#pragma once

#include <optional>
#include <string_view>

#include "core/json.h"

namespace platform {

// As `core::Json::parse(text)`: throws the JSON library's parse error on a malformed text.
core::Json parse_wiped(std::string_view text);

// As `core::Json::parse(text, nullptr, false)`, with nothing for a malformed text.
std::optional<core::Json> parse_wiped_or_none(std::string_view text);

}  // namespace platform
