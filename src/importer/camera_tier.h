// The automatic quality tier of a photo, from the camera that took it: interchangeable-lens
// cameras and RAW files are high, phones medium (low when old or below 12 megapixels),
// compact cameras low, anything not recognised unknown. Pure text comparison; never fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace importer {

enum class QualityTier : int { High = 0, Medium = 1, Low = 2, Unknown = 3 };

// "high", "medium", "low", "unknown".
std::string_view quality_tier_word(QualityTier tier);

// Make and model compare with ASCII letters upper-cased (none counts as empty). The pixel
// size counts only when known; `megapixels` is width × height / 1,000,000.
QualityTier camera_quality_tier(std::optional<std::string_view> make, std::optional<std::string_view> model,
                                bool is_raw, bool pixel_size_known, double megapixels);

// The first run of decimal digits read as an unsigned 32-bit number; none without a digit or
// when the number does not fit.
std::optional<uint32_t> first_number(std::string_view text);

}  // namespace importer
