// Errors are values: every fallible operation returns Result<T>, whose error is the
// sentence the user will read (a lower layer's message appended after a colon).
#pragma once

#include <expected>
#include <string>
#include <utility>

template <class T>
using Result = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string sentence) { return std::unexpected(std::move(sentence)); }
