/*
 * Answers which photos resemble a given one, as two lists: look-alikes by stored fingerprint, then
 * photos whose stored embedding scores at least kSameSubject against its own. The look-alikes are
 * found first because their ids are kept out of the embedding scan. Ids and scores are gathered
 * under the index lock; after that one tile read covers the source and both lists. Without a
 * search model or an embedding of the photo's own, the second list stays empty and the first still
 * works.
 */
#include "semsearch/similar.h"

#include <sqlite3.h>

#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "ai/aicatalog.h"
#include "imaging/lookalike_index.h"
#include "queue/known_sources.h"
#include "semsearch/search.h"
#include "settings/settings.h"

namespace semsearch {

namespace {

// Starts from the tile's own JSON, so the reason and the likeness sit beside the tile's fields in
// one object; likeness is null for a same-subject photo.
core::Json item_json(const SimilarItem& item) {
    core::Json j = item.tile;
    j["reason"] = item.looks_alike ? "looks_alike" : "same_subject";
    j["likeness"] = item.likeness ? core::Json(*item.likeness) : core::Json(nullptr);
    return j;
}

struct SubjectHit {
    int64_t id;
    float score;
};

// The photo's own vector of the model, when it has one of the model's width.
std::optional<std::vector<float>> own_vector(catalog::Connection& conn, int64_t photo_id,
                                             const aicatalog::CatalogModel& model) {
    auto st = conn.prepare(
        "SELECT vec FROM photo_embedding WHERE photo_id=?1 AND model_id=?2 AND model_version=?3 AND dtype=?4");
    if (!st) return std::nullopt;
    st->bind(1, photo_id).bind(2, model.id).bind(3, model.revision).bind(4, "f32le");
    auto row = st->step();
    if (!row || !*row || st->column_type(0) != SQLITE_BLOB) return std::nullopt;
    const auto blob = st->column_blob(0);
    // The query reads no dim column, so the width is taken from the blob itself: 2048 bytes give
    // 512 floats. The check below then rejects a vector whose width is not the model's.
    return stored_vector(blob, static_cast<int64_t>(blob.size() / 4))
        .and_then([&](std::vector<float> v) -> std::optional<std::vector<float>> {
            if (v.size() != model.embed_dim) return std::nullopt;
            return v;
        });
}

// Every other photo of the model scoring at least kSameSubject, best first, equal scores by
// the lower id; none when the scan cannot start.
std::optional<std::vector<SubjectHit>> same_subject_hits(catalog::Connection& conn, const aicatalog::CatalogModel& model,
                                                         int64_t photo_id, const std::vector<float>& own,
                                                         const std::unordered_set<int64_t>& left_out) {
    // The join leaves out embeddings whose photo no longer has a row.
    auto st = conn.prepare(
        "SELECT e.photo_id, e.vec, e.dim FROM photo_embedding e JOIN photos p ON p.id = e.photo_id "
        "WHERE e.model_id=?1 AND e.model_version=?2 AND e.dtype=?3");
    if (!st) return std::nullopt;
    st->bind(1, model.id).bind(2, model.revision).bind(3, "f32le");
    std::vector<SubjectHit> hits;
    for (;;) {
        auto row = st->step();
        if (!row || !*row) break;  // a failing read ends the scan with what was kept
        // SQLite can hold a value of another type than the column declares, so a row of the wrong
        // shape is skipped and the scan goes on.
        if (st->column_type(0) != SQLITE_INTEGER || st->column_type(1) != SQLITE_BLOB ||
            st->column_type(2) != SQLITE_INTEGER)
            continue;
        const int64_t id = st->column_int(0);
        if (id == photo_id || left_out.contains(id)) continue;
        // Vectors of different widths cannot be multiplied pairwise, so the stored width is
        // compared before the blob is decoded.
        if (st->column_int(2) != static_cast<int64_t>(own.size())) continue;
        const auto vec = stored_vector(st->column_blob(1), st->column_int(2));
        if (!vec) continue;
        const float score = dot(own, *vec);
        if (score >= kSameSubject) hits.push_back({id, score});  // not a number is never kept
    }
    // Integer keys give the sort a consistent order, and the id settles ties, so cutting the list
    // later does not depend on the order of reading. Photos 7 and 3 at 0.91 and photo 1 at 0.80
    // come out as 3, 7, 1.
    std::sort(hits.begin(), hits.end(), [](const SubjectHit& a, const SubjectHit& b) {
        const uint32_t ka = total_order_key(a.score), kb = total_order_key(b.score);
        return ka != kb ? ka > kb : a.id < b.id;
    });
    return hits;
}

}  // namespace

core::Json to_json(const SimilarPhotos& s) {
    core::Json j = core::Json::object();
    j["source"] = s.source ? core::Json(*s.source) : core::Json(nullptr);
    core::Json alike = core::Json::array(), subject = core::Json::array();
    for (const auto& i : s.looks_alike) alike.push_back(item_json(i));
    for (const auto& i : s.same_subject) subject.push_back(item_json(i));
    j["looks_alike"] = std::move(alike);
    j["same_subject"] = std::move(subject);
    j["same_subject_total"] = s.same_subject_total;
    // False means no scan took place, which tells an empty list apart from a scan that found
    // nothing.
    j["same_subject_checked"] = s.same_subject_checked;
    j["compared"] = s.compared;
    return j;
}

Result<SimilarPhotos> similar_photos_for(const command::State& state, int64_t photo_id, std::optional<uint64_t> limit) {
    const std::size_t keep = !limit ? 60 : static_cast<std::size_t>(std::clamp<uint64_t>(*limit, 1, 2000));
    auto current = open_current_catalog(state);
    if (!current) return fail(std::string("No library is open, so there is nothing to compare."));
    catalog::Connection& conn = current->conn;
    const settings::Settings s = state.settings_copy();

    lookalike_index::LockedIndex& index = lookalike_index::process_index();
    if (auto loaded = queue::load_phash_index(index, conn); !loaded) return fail(std::move(loaded.error()));

    SimilarPhotos out;
    std::vector<umbra::LookAlike> alike;
    std::vector<SubjectHit> subject;
    {
        std::lock_guard lock(index.mutex);
        // Stays null when AI is switched off or no search model is found; that skips the
        // same-subject part without failing the call.
        const aicatalog::CatalogModel* model = nullptr;
        if (s.ai_enabled)
            if (auto found = aicatalog::require_search_model(aicatalog::models_dir_or_dot())) model = *found;

        if (const auto own = lookalike_index::stored_fingerprint(conn, photo_id)) {
            // Whatever the setting holds, the lookup runs between 95 and 100: a setting of 80
            // searches at 95.
            const auto threshold = static_cast<uint8_t>(std::clamp<int>(s.likeness_threshold, 95, 100));
            for (const auto& hit : lookalike_index::lookalikes_of(index.index, own->hash, own->orientations, threshold))
                if (hit.id != photo_id) alike.push_back(hit);
        }
        if (model)
            if (const auto own = own_vector(conn, photo_id, *model)) {
                std::unordered_set<int64_t> left_out;
                // A photo that is already a look-alike is neither listed nor counted as same
                // subject.
                for (const auto& a : alike) left_out.insert(a.id);
                if (auto hits = same_subject_hits(conn, *model, photo_id, *own, left_out)) {
                    out.same_subject_checked = true;
                    // Counted before the cut: with 140 hits and no limit given, the total is 140
                    // and 60 are kept.
                    out.same_subject_total = hits->size();
                    if (hits->size() > keep) hits->resize(keep);
                    subject = std::move(*hits);
                }
            }
        out.compared = count_eligible_photos(conn);
    }

    std::vector<int64_t> ids{photo_id};
    for (const auto& a : alike) ids.push_back(a.id);
    for (const auto& h : subject) ids.push_back(h.id);
    auto tiles = read_tiles(conn, s, ids);
    // Each tile is taken out as it is placed, so no photo is listed twice.
    out.source = gallery::take_tile(tiles, photo_id);
    // A photo without a tile is passed over, and the order of the hits is kept.
    for (const auto& a : alike)
        if (auto tile = gallery::take_tile(tiles, a.id)) out.looks_alike.push_back({std::move(*tile), true, a.likeness});
    for (const auto& h : subject)
        if (auto tile = gallery::take_tile(tiles, h.id)) out.same_subject.push_back({std::move(*tile), false, std::nullopt});
    return out;
}

Result<core::Json> similar_photos(command::CallContext& ctx, int64_t photo_id, std::optional<uint64_t> limit) {
    auto answer = similar_photos_for(ctx.state, photo_id, limit);
    if (!answer) return fail(std::move(answer.error()));
    return to_json(*answer);
}

}  // namespace semsearch
