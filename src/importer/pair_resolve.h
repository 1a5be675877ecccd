// An arriving file whose RAW or camera-JPEG sibling is already a library photo: joined with
// it rather than catalogued as a second photograph. The JPEG becomes the RAW's full-quality
// copy, is archived beside it, or both stay as an edited pair (each filling the other's
// empty details), as the pair's classification says.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "catalog/sqlite.h"
#include "core/json.h"
#include "core/result.h"
#include "imaging/lookalike_index.h"
#include "importer/pair_helpers.h"
#include "importer/prepare.h"
#include "settings/settings.h"

namespace importer {

// Why a RAW's Quick-View Copy is not there when a pair needs it.
inline constexpr const char kRawUnreachable[] = "Orrerium could not reach the RAW that was just placed";

struct PairResolution {
    enum class Outcome { OwnImportFailed, Handled, NotHandled };
    Outcome outcome = Outcome::NotHandled;
    std::optional<int64_t> photo_id;  // the arriving file's own photo, when one was made
    // Whether the two files became one photograph; a handled pair that keeps both photos
    // was imported as a photo of its own.
    bool joined = false;
};

// What a pair needs to know of the run.
struct PairContext {
    std::filesystem::path library_root;
    settings::Settings settings;
    lookalike_index::LockedIndex* lookalikes = nullptr;
    bool bytes_count = true;
    std::optional<int64_t> batch_id;  // the run's, for a file archived as a duplicate
};

// Resolves the file against its sibling photo; `own_import` files it as a photo of its own.
PairResolution resolve_raw_jpeg_pair(catalog::Connection& conn, const PairContext& ctx, const StagedFile& file,
                                     int64_t sibling_id, FileTallies& tallies, core::Json& errors,
                                     const std::function<Result<int64_t>()>& own_import);

}  // namespace importer
