// Similar photos: for one photo, the photos that look like it (the perceptual-hash look-alike
// index that duplicate detection keeps) and, when it has been read by the search model, the
// photos whose stored picture embedding is close to its own (the same subject). Only reads;
// the inference engine is not needed, since the embeddings were stored by indexing.
//
// The look-alike index's lock is held from the look-alike lookup through the same-subject scan
// and the photo count, so the index cannot change while one answer is worked out.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "browse/gallery.h"
#include "command/call_context.h"
#include "core/json.h"
#include "core/result.h"

namespace semsearch {

// The lowest cosine similarity that counts as the same subject.
inline constexpr float kSameSubject = 0.78f;

struct SimilarItem {
    gallery::PhotoTile tile;
    bool looks_alike = false;       // reason "looks_alike", else "same_subject"
    std::optional<uint8_t> likeness;  // per cent, look-alikes only
};

struct SimilarPhotos {
    std::optional<gallery::PhotoTile> source;
    std::vector<SimilarItem> looks_alike;
    std::vector<SimilarItem> same_subject;
    uint64_t same_subject_total = 0;
    bool same_subject_checked = false;
    uint64_t compared = 0;
};
core::Json to_json(const SimilarPhotos& s);

// The answer for the photo with at most `limit` same-subject photos (absent: 60; 0 counts as
// 1, above 2,000 as 2,000), or "No library is open, so there is nothing to compare.".
Result<SimilarPhotos> similar_photos_for(const command::State& state, int64_t photo_id, std::optional<uint64_t> limit);

Result<core::Json> similar_photos(command::CallContext& ctx, int64_t photo_id, std::optional<uint64_t> limit);

}  // namespace semsearch
