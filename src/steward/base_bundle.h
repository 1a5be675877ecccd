// The learning sorter's base model as one JSON file: two lists of named weights and what the
// bundle is, sealed by a BLAKE3 checksum over a canonical compact text of everything else.
// The program ships none; bundles come from the release shelf, and every reading of one
// (downloaded, or `current.json` / `previous.json` on disk) goes through `read_base_bundle`,
// so a file edited by hand is refused wherever it is read. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace steward {

inline constexpr std::string_view kBaseFormat = "steward-base-model";
inline constexpr uint32_t kBaseFormatVersion = 1;  // the highest format version this build reads

using NamedWeights = std::vector<std::pair<std::string, float>>;

struct BaseBundle {
    std::string format;
    uint32_t format_version = 0;
    std::string domain;
    std::string version;
    std::string trained_at;
    int64_t trained_on_events = 0;
    NamedWeights axis;
    NamedWeights restraint;
    std::string checksum;  // 64 lower-case hexadecimal digits of BLAKE3 over `canonical_text`
};

// The bundle, or the sentence that says why it is refused: unreadable, another format, a
// newer format version, or a checksum that does not match its contents.
Result<BaseBundle> read_base_bundle(std::string_view bytes);

// The eight body fields as compact JSON in their fixed order, the text the checksum covers.
std::string canonical_text(const BaseBundle& bundle);
// BLAKE3 of the canonical text, as lower-case hexadecimal.
std::string body_checksum(const BaseBundle& bundle);
// The file form: one member per line, pair lists spread over lines, `checksum` last, no line
// break after the closing brace. The stored checksum is written as it is.
std::string pretty_text(const BaseBundle& bundle);

// A 32-bit weight as text: the shortest digits that read back as the same float, plainly
// written for exponents -6 to 12 ("1.0", "0.05", "120.0") and as "1e-7" or "2.5e+13"
// otherwise; "null" for a value that is not finite.
std::string weight_text(float weight);
// A JSON string with the quote, the backslash and control characters escaped and every other
// character as its UTF-8 bytes.
std::string json_string(std::string_view text);

}  // namespace steward
