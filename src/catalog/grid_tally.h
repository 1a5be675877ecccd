// The grid tally: how many still photos each capture day holds, for the whole library, for
// each camera (make and model), each make and each lens, kept up to date by triggers on `photos`.
// The Photos page reads it to find the day a deep page starts in, so a page far down the
// grid is read from there instead of stepping over every photo before it.
//
// A row counts the still photos (is_video = 0) whose facet keys, capture day, year and month
// are exactly the row's. The capture day is the first ten bytes of taken_at, so every day's
// photos lie next to each other in grid order whatever the text holds. A photo whose taken_at
// is not text is counted only under kTallyUnordered, which tells readers not to trust the
// tally for ordering.
#pragma once

#include <cstdint>
#include <string_view>

#include "catalog/sqlite.h"
#include "core/result.h"

namespace catalog {

inline constexpr std::string_view kGridTally = "photo_grid_tally";

// Facets: k1 and k2 hold '' where the facet has no such key.
inline constexpr int64_t kTallyAll = 0;       // every still photo
inline constexpr int64_t kTallyCamera = 1;    // k1 camera_make, k2 camera_model (both recorded)
inline constexpr int64_t kTallyLens = 2;      // k1 lens_model (recorded)
inline constexpr int64_t kTallyMake = 3;      // k1 camera_make (recorded), whatever the model
inline constexpr int64_t kTallyUnordered = -1;  // photos whose taken_at is not text

// The bytes of taken_at that make its day.
inline constexpr std::size_t kTallyDayBytes = 10;

// The triggers that keep the tally; a reader trusts the tally only while all three exist.
inline constexpr std::string_view kGridTallyTriggers[] = {"photos_grid_tally_ai", "photos_grid_tally_ad",
                                                          "photos_grid_tally_au"};

// Makes the tally table, its triggers and its counts from the photos as they are; run again,
// it counts afresh.
Status build_grid_tally(Connection& conn);

}  // namespace catalog
