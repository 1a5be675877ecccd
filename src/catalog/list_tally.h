// The list tally: how many photos, videos among them, each camera (make and model) and each
// lens holds, kept up to date by triggers on `photos`. The Filters panel lists the cameras and
// lenses with their counts; counting them from the photos reads every photo of the library.
//
// A row counts the photos whose keys are exactly the row's, compared as SQLite groups them: k1
// and k2 have no declared type, so a key is kept as it was stored, and a camera without a
// model keeps its NULL apart from an empty model. Only keys the lists show are counted: a
// camera whose make is neither NULL nor empty, a lens neither NULL nor empty.
#pragma once

#include <cstdint>
#include <string_view>

#include "catalog/sqlite.h"
#include "core/result.h"

namespace catalog {

inline constexpr std::string_view kListTally = "photo_list_tally";

// Facets: k2 is NULL where the facet has no second key.
inline constexpr int64_t kListCamera = 1;  // k1 camera_make, k2 camera_model
inline constexpr int64_t kListLens = 2;    // k1 lens_model

// The triggers that keep the tally; a reader trusts it only while all three exist.
inline constexpr std::string_view kListTallyTriggers[] = {"photos_list_tally_ai", "photos_list_tally_ad",
                                                          "photos_list_tally_au"};

// Makes the tally table, its triggers and its counts from the photos as they are; run again,
// it counts afresh.
Status build_list_tally(Connection& conn);

// Whether the three triggers that keep the tally are there.
Result<bool> list_tally_trusted(Connection& conn);

}  // namespace catalog
