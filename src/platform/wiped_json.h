// Reading a JSON text that may carry a secret (a call's arguments with an API key, a server's
// answer that might repeat it). The JSON library's reader keeps each token it reads in
// scratch texts of its own that grow as a token grows and are given back unwiped when the
// read ends, so the tail of a key stays in freed memory; this reader runs the same library
// with those texts in memory that is zeroed before it is given back. The value read is an
// ordinary `core::Json`; its texts are the caller's to wipe (`wipe_texts`, or a `WipedValue`
// that holds it).
#pragma once

#include <optional>
#include <string_view>

#include "core/json.h"

namespace platform {

// As `core::Json::parse(text)`: throws the JSON library's parse error on a malformed text.
core::Json parse_wiped(std::string_view text);

// As `core::Json::parse(text, nullptr, false)`, with nothing for a malformed text.
std::optional<core::Json> parse_wiped_or_none(std::string_view text);

// Overwrites every text in `value` with zeros, strings and member names alike, each over its
// whole capacity, and leaves `value` null.
void wipe_texts(core::Json& value) noexcept;

// A value read from a text that may carry a secret, held until it goes away and then wiped.
// It moves without a copy and is never copied.
class WipedValue {
  public:
    WipedValue() = default;
    explicit WipedValue(core::Json&& value) noexcept : value_(std::move(value)) {}
    WipedValue(WipedValue&& other) noexcept : value_(std::move(other.value_)) {}
    WipedValue& operator=(WipedValue&& other) noexcept {
        if (this != &other) {
            wipe_texts(value_);
            value_ = std::move(other.value_);
        }
        return *this;
    }
    WipedValue(const WipedValue&) = delete;
    WipedValue& operator=(const WipedValue&) = delete;
    ~WipedValue() { wipe_texts(value_); }

    const core::Json& operator*() const noexcept { return value_; }
    const core::Json* operator->() const noexcept { return &value_; }

  private:
    core::Json value_;
};

}  // namespace platform
