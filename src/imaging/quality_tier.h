// What the import decides about a file from what its camera wrote into it: the automatic
// quality tier (high, medium, low, unknown) from the camera's make and model words, whether
// it is a RAW file and its pixel count, and which side of a RAW+JPEG pair is the RAW.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "catalog/sqlite.h"
#include "metadata/file_meta.h"

namespace imaging {

enum class QualityTier : uint8_t { High = 0, Medium = 1, Low = 2, Unknown = 3 };
// "high", "medium", "low", "unknown".
std::string_view tier_word(QualityTier tier);

// The tier of a camera: phones (by model number, else 12 megapixels as the line), then
// interchangeable-lens cameras and Leica or any RAW file high, then compact cameras low,
// else unknown. Make and model are compared with ASCII letters upper-cased.
QualityTier camera_quality_tier(std::string_view make, std::string_view model, bool is_raw, bool size_known,
                                double megapixels);

// The first run of decimal digits as a 32-bit number; none without digits or when it does
// not fit.
std::optional<uint32_t> first_number(std::string_view text);

// Sets the new photo's `quality_auto_tier` from its record and file name; errors dropped.
void set_auto_quality_tier(catalog::Connection& conn, int64_t photo_id, const metadata::FileMeta& meta, std::string_view file_name);

// One member of a RAW+JPEG pair as far as this test needs it.
struct PairSide {
    std::string_view name;
    bool raw_linked = false;
};
// The RAW side: its RAW flag is set, or its name has a RAW extension.
bool is_raw_side(const PairSide& side);

}  // namespace imaging
