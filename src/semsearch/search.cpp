/*
 * Answers a text query by comparing its embedding with every stored photo vector of the same
 * model, and reports whether such a search is possible. semantic_search_photos checks each
 * condition in turn, lets rank_embeddings scan the table and keep the best scores in TopScores,
 * then fetches tiles for the hits in ranked order. semantic_status describes the same conditions
 * without searching, and semantic_index_start checks the engine and model before it queues the job
 * that fills the table. Each command opens the catalog it needs from the current settings; the
 * encoders come from a shared cache.
 */
#include "semsearch/search.h"

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "ai/aicatalog.h"
#include "ai/airuntime.h"
#include "catalog/catalog.h"
#include "jobs/runner.h"
#include "semsearch/tokenizer.h"
#include "settings/settings.h"

namespace semsearch {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSearchAiOff =
    "Orrerium's AI features are switched off. Nothing is downloaded, nothing is loaded, and nothing runs. Turn them "
    "on in Settings when you want them — every other part of the app is unaffected either way.";
constexpr std::string_view kSpeedNote =
    "How long indexing takes has not been measured on this computer, so Orrerium does not estimate it. The progress "
    "bar counts real photos as they are finished, and you can pause it at any time and carry on later from where it "
    "stopped.";
constexpr std::string_view kNothingToSearch = "No library is open, so there is nothing to search.";
constexpr std::string_view kChooseLibrary = "Choose a library folder in Settings.";
constexpr std::string_view kInstallSearchModel = "Install a search model on the AI page.";

// The search's scan of the model's stored vectors, with the photos they belong to.
constexpr std::string_view kScanEmbeddings =
    "SELECT e.photo_id, e.vec, e.dim FROM photo_embedding e JOIN photos p ON p.id = e.photo_id "
    "WHERE e.model_id=?1 AND e.model_version=?2 AND e.dtype=?3";

// Has the same outer shape as a successful answer, a result object and an items array, so a caller
// can read both before looking at the outcome. An empty can_fix means there is no step to suggest.
core::Json not_ready(std::string_view reason, std::string_view can_fix) {
    core::Json r = core::Json::object();
    r["outcome"] = "not_ready";
    r["reason"] = reason;
    r["can_fix"] = can_fix;
    core::Json answer = core::Json::object();
    answer["result"] = std::move(r);
    answer["items"] = core::Json::array();
    return answer;
}

// The best `limit` (photo, score) pairs, best first, equal scores in arrival order: a pair
// joins while there is room, and afterwards only by beating the lowest kept score.
class TopScores {
  public:
    explicit TopScores(std::size_t limit) : limit_(limit) {}
    // With limit 2, the scores 0.3, 0.5, 0.4 leave 0.5 and 0.4: the third beats 0.3, which is
    // dropped, and goes in behind 0.5. Another 0.4 is then refused, because a tie does not beat
    // the lowest kept score.
    void offer(int64_t id, float score) {
        const uint32_t key = total_order_key(score);
        if (kept_.size() >= limit_) {
            // The limit of 0 has to be tested first, since back() on an empty list is undefined.
            if (limit_ == 0 || key <= total_order_key(kept_.back().score)) return;
            kept_.pop_back();
        }
        // After every kept pair of an equal or higher score.
        const auto at = std::find_if(kept_.begin(), kept_.end(),
                                     [&](const SearchHit& h) { return total_order_key(h.score) < key; });
        kept_.insert(at, SearchHit{id, score});
    }
    // Moves the list out, so it is called once, after the last offer.
    std::vector<SearchHit> take() { return std::move(kept_); }

  private:
    std::size_t limit_;
    std::vector<SearchHit> kept_;
};

}  // namespace

// Gives nothing both when no library is chosen and when its catalog cannot be opened; callers
// treat the two alike.
std::optional<CurrentCatalog> open_current_catalog(const command::State& state) {
    const settings::Settings s = state.settings_copy();
    if (!s.library_root || s.library_root->empty()) return std::nullopt;
    auto conn = catalog::open_catalog(*s.library_root);
    if (!conn) return std::nullopt;
    return CurrentCatalog{std::move(*conn), fs::path(*s.library_root)};
}

// A failed query gives 0, so callers cannot tell it from a library without photos.
uint64_t count_eligible_photos(catalog::Connection& conn) {
    auto n = conn.query_int("SELECT COUNT(*) FROM photos WHERE is_video=0");
    return n && *n && **n > 0 ? static_cast<uint64_t>(**n) : 0;
}

// Counts only rows whose photo still exists, matching the join in the search's scan. As above, a
// failure reads as 0.
uint64_t count_indexed_photos(catalog::Connection& conn, const aicatalog::CatalogModel& model) {
    auto st = conn.prepare(
        "SELECT COUNT(*) FROM photo_embedding e WHERE e.model_id=?1 AND e.model_version=?2 "
        "AND EXISTS (SELECT 1 FROM photos p WHERE p.id=e.photo_id)");
    if (!st) return 0;
    st->bind(1, model.id).bind(2, model.revision);
    auto row = st->step();
    if (!row || !*row) return 0;
    const int64_t n = st->column_int(0);
    return n > 0 ? static_cast<uint64_t>(n) : 0;
}

// Reads back what vector_blob in index_job.cpp writes. The stated dimension has to agree with the
// blob's length, otherwise the copy below could run past its end: 2048 bytes fit only a dimension
// of 512.
std::optional<std::vector<float>> stored_vector(std::span<const std::byte> blob, int64_t dim) {
    // Dividing the size instead of multiplying dim keeps a huge stored dimension from overflowing.
    if (dim < 0 || blob.size() / 4 != static_cast<uint64_t>(dim)) return std::nullopt;
    std::vector<float> v(static_cast<std::size_t>(dim));
    for (std::size_t i = 0; i < v.size(); ++i) {
        uint32_t bits = 0;
        // Copied rather than read through a float pointer, since the bytes need not be aligned for
        // one.
        std::memcpy(&bits, blob.data() + i * 4, 4);
        if constexpr (std::endian::native == std::endian::big) bits = std::byteswap(bits);
        v[i] = std::bit_cast<float>(bits);
    }
    return v;
}

float dot(std::span<const float> a, std::span<const float> b) {
    float sum = 0.0f;
    // Unequal lengths are cut to the shorter instead of reading out of bounds; rank_embeddings
    // drops vectors of another dimension beforehand.
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) sum += a[i] * b[i];
    return sum;
}

uint32_t total_order_key(float f) {
    const auto bits = std::bit_cast<uint32_t>(f);
    return (bits & 0x80000000u) ? ~bits : (bits | 0x80000000u);
}

core::Json score_json(float score) {
    // JSON has no way to write infinity or NaN.
    if (!std::isfinite(score)) return core::Json(nullptr);
    // The float's own shortest decimal, carried as the double it reads as.
    return core::Json(std::stod(fmt::format("{}", score)));
}

// Embeds the query first, so a phrase the model cannot take fails before the table is touched. The
// scan is linear and holds one stored vector at a time, next to the best hits, so memory does not
// grow with the library.
Result<RankedSearch> rank_embeddings(catalog::Connection& conn, const SearchEncoders& encoders, std::string_view query,
                                     std::size_t limit) {
    auto phrase = embed_query(encoders, query);
    if (!phrase) return fail(std::move(phrase.error()));
    const aicatalog::CatalogModel& model = *encoders.model;
    auto st = conn.prepare(kScanEmbeddings);
    if (!st) return fail(std::move(st.error()));
    // The type name has to stay equal to the one run_semantic_index stores, or no row matches.
    st->bind(1, model.id).bind(2, model.revision).bind(3, "f32le");
    RankedSearch out;
    TopScores top(limit);
    for (;;) {
        auto row = st->step();
        if (!row || !*row) break;  // a failing read ends the scan; what was ranked stands
        // SQLite columns can hold any type, whatever their declaration. The types are asked for
        // before the values, because reading a value may convert it and make a later type answer
        // meaningless.
        if (st->column_type(0) != SQLITE_INTEGER || st->column_type(1) != SQLITE_BLOB ||
            st->column_type(2) != SQLITE_INTEGER)
            continue;
        if (st->column_int(2) != static_cast<int64_t>(model.embed_dim)) continue;
        const auto vec = stored_vector(st->column_blob(1), st->column_int(2));
        if (!vec) continue;
        // Counts usable vectors only, so a skipped row shows up among the photos not yet indexed:
        // 1000 eligible and 940 compared give 60.
        ++out.compared;
        top.offer(st->column_int(0), dot(*phrase, *vec));
    }
    out.hits = top.take();
    out.model_id = std::string(model.id);
    out.model_name = std::string(model.name);
    const uint64_t eligible = count_eligible_photos(conn);
    out.not_yet_indexed = eligible > out.compared ? eligible - out.compared : 0;
    return out;
}

core::Json to_json(const SearchStatus& s) {
    core::Json j = core::Json::object();
    j["ready"] = s.ready;
    j["model_id"] = s.model_id;
    j["model_name"] = s.model_name;
    j["eligible"] = s.eligible;
    j["indexed"] = s.indexed;
    j["remaining"] = s.remaining;
    j["detail"] = s.detail;
    j["can_fix"] = s.can_fix;
    j["speed_note"] = s.speed_note;
    return j;
}

// Conditions are tested in a fixed order and the first that fails supplies the sentence, so later
// fields keep their defaults. The model's name is filled in before the library test, so it is
// known even when no library is open. A null conn stands for no open library.
SearchStatus search_status(bool ai_enabled, bool engine_available, std::string_view engine_detail,
                           catalog::Connection* conn, const fs::path& models) {
    SearchStatus s;
    s.speed_note = kSpeedNote;
    if (!ai_enabled) {
        s.detail = kSearchAiOff;
        s.can_fix = "Turn on AI features on the AI page.";
        return s;
    }
    if (!engine_available) {
        s.detail = engine_detail;
        return s;
    }
    auto model = aicatalog::require_search_model(models);
    if (!model) {
        s.detail = model.error();
        s.can_fix = kInstallSearchModel;
        return s;
    }
    s.model_id = std::string((*model)->id);
    s.model_name = std::string((*model)->name);
    if (!conn) {
        s.detail = kNothingToSearch;
        s.can_fix = kChooseLibrary;
        return s;
    }
    s.eligible = count_eligible_photos(*conn);
    s.indexed = count_indexed_photos(*conn, **model);
    // The two counts come from separate queries and may disagree, so the difference is held at 0
    // instead of wrapping.
    s.remaining = s.eligible > s.indexed ? s.eligible - s.indexed : 0;
    if (s.eligible == 0) {
        s.detail = "There are no photos in this library to search yet.";
    } else if (s.indexed == 0) {
        s.detail = fmt::format(
            "“{}” is installed, but none of your {} photos have been read by it yet, so searching by description "
            "would find nothing.",
            s.model_name, s.eligible);
        s.can_fix = "Start indexing from the AI page.";
    } else {
        // One indexed photo is enough to be ready: with 40 of 100 read, search works and the
        // sentence names the other 60.
        s.ready = true;
        s.detail = s.remaining == 0
                       ? fmt::format("All {} photos have been read by “{}”. Searching covers your whole library.",
                                     s.eligible, s.model_name)
                       : fmt::format("{} of {} photos have been read by “{}”. Searching works now and covers those; "
                                     "the other {} will join as indexing continues.",
                                     s.indexed, s.eligible, s.model_name, s.remaining);
    }
    return s;
}

// Tiles are an addition to the hits, so each failure here gives an empty map and not an error. The
// result is keyed by id because an IN list does not return rows in the order of the list.
std::unordered_map<int64_t, gallery::PhotoTile> read_tiles(catalog::Connection& conn, const settings::Settings& settings,
                                                           std::span<const int64_t> ids) {
    std::unordered_map<int64_t, gallery::PhotoTile> tiles;
    // An empty list would also leave nothing between the parentheses of the query.
    if (ids.empty()) return tiles;
    auto places = gallery::tile_places(settings);
    if (!places) return tiles;
    std::string list;
    for (const int64_t id : ids) {
        if (!list.empty()) list += ',';
        // The ids are integers, so the text consists of digits, signs and commas, and the query
        // needs no parameter per photo.
        list += std::to_string(id);
    }
    auto st = conn.prepare(fmt::format("SELECT {} FROM photos p WHERE p.id IN ({})", gallery::TILE_COLUMNS, list));
    if (!st) return tiles;
    auto read = gallery::tiles_of(*st, *places);
    if (!read) return tiles;
    for (auto& t : *read) tiles.emplace(t.id, std::move(t));
    return tiles;
}

core::Json semantic_status(command::CallContext& ctx) {
    const bool enabled = ctx.state.settings_copy().ai_enabled;
    const auto engine = airuntime::probe_engine();
    auto current = open_current_catalog(ctx.state);
    const fs::path models = aicatalog::models_dir_or_dot();
    // The connection is lent as a pointer, so the opened catalog has to stay alive until the
    // status is built.
    return to_json(search_status(enabled, engine->available, engine->detail, current ? &current->conn : nullptr, models));
}

// Refuses at once what the job would refuse later, so the user sees the reason straight away. The
// job still repeats these checks, since things can change before it runs.
Result<int64_t> semantic_index_start(command::CallContext& ctx) {
    if (!ctx.state.settings_copy().ai_enabled) return fail(std::string(kSearchAiOff));
    // Dropped before probing, so an engine installed since the last probe is found.
    airuntime::forget_probe();
    if (const auto engine = airuntime::probe_engine(); !engine->available) return fail(engine->detail);
    const fs::path models = aicatalog::models_dir_or_dot();
    auto model = aicatalog::require_search_model(models);
    if (!model) return fail(model.error());
    // A model that cannot be opened is refused now, not by the job.
    if (auto encoders = cached_encoders(models, **model); !encoders) return fail(encoders.error());
    core::Json params = core::Json::object();
    // The job reads its model folder from this parameter and fails without it.
    params["store_dir"] = models.string();
    return jobs::start_job(ctx.state, "semantic_index", std::move(params));
}

core::Json semantic_search_photos(command::CallContext& ctx, const std::string& query, std::optional<uint64_t> limit) {
    // No limit means 120; a given one is held between 1 and 500, so 0 becomes 1 and 9999 becomes
    // 500.
    const std::size_t keep = !limit ? 120 : static_cast<std::size_t>(std::clamp<uint64_t>(*limit, 1, 500));
    if (trim_white_space(query).empty())
        return not_ready("Type what you are looking for — “a red bicycle in the snow”, “my dog on the beach”.", "");
    const settings::Settings s = ctx.state.settings_copy();
    if (!s.ai_enabled) return not_ready(kSearchAiOff, "Turn on AI features on the AI page.");
    if (const auto engine = airuntime::probe_engine(); !engine->available) return not_ready(engine->detail, "");
    auto current = open_current_catalog(ctx.state);
    if (!current) return not_ready(kNothingToSearch, kChooseLibrary);
    const fs::path models = aicatalog::models_dir_or_dot();
    auto model = aicatalog::require_search_model(models);
    if (!model) return not_ready(model.error(), kInstallSearchModel);
    // Asked before the encoders are fetched, so a model is not opened when there is nothing to
    // compare with.
    if (count_indexed_photos(current->conn, **model) == 0)
        return not_ready(fmt::format("“{}” is installed, but none of your photos have been read by it yet, so there "
                                     "is nothing to match against.",
                                     (*model)->name),
                         "Start indexing on the AI page.");
    auto encoders = cached_encoders(models, **model);
    if (!encoders) return not_ready(encoders.error(), "Install the model again on the AI page.");
    auto ranked = rank_embeddings(current->conn, **encoders, query, keep);
    if (!ranked) return not_ready(ranked.error(), "");

    core::Json result = core::Json::object();
    result["outcome"] = "ready";
    core::Json hits = core::Json::array();
    std::vector<int64_t> ids;
    for (const auto& h : ranked->hits) {
        core::Json hit = core::Json::object();
        hit["photo_id"] = h.photo_id;
        hit["score"] = score_json(h.score);
        hits.push_back(std::move(hit));
        // Keeps the ranking apart from the JSON, for the tile lookup below.
        ids.push_back(h.photo_id);
    }
    result["hits"] = std::move(hits);
    result["model_id"] = ranked->model_id;
    result["model_name"] = ranked->model_name;
    result["compared"] = ranked->compared;
    result["not_yet_indexed"] = ranked->not_yet_indexed;

    core::Json items = core::Json::array();
    // If the catalog cannot be opened here, the hits are still returned, with an empty items
    // array.
    if (!ids.empty())
        if (auto again = open_current_catalog(ctx.state)) {
            auto tiles = read_tiles(again->conn, ctx.state.settings_copy(), ids);
            // Walking the ids puts the tiles back in ranked order. A hit without a tile is left
            // out, so items can be shorter than hits and the two must be matched by photo id, not
            // by position.
            for (const int64_t id : ids)
                if (auto tile = gallery::take_tile(tiles, id)) items.push_back(*tile);
        }
    core::Json answer = core::Json::object();
    answer["result"] = std::move(result);
    answer["items"] = std::move(items);
    return answer;
}

}  // namespace semsearch
