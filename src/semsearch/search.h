// Searching by description: the counts every AI screen shows, the ranking of the stored
// picture embeddings against a phrase, the readiness answer of `semantic_status`, and the
// three commands `semantic_status`, `semantic_index_start` and `semantic_search_photos`.
//
// Everything here only reads the catalog (the index job writes it). Whatever keeps a search
// from running is answered in band, as a sentence and a hint of what to do about it. The
// commands are synchronous; each opens its own catalog connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "browse/gallery.h"
#include "catalog/sqlite.h"
#include "command/call_context.h"
#include "core/json.h"
#include "core/result.h"
#include "semsearch/encoders.h"

namespace semsearch {

// The catalog of the library named in the settings with that library's folder; none when no
// library is set or its catalog does not open.
struct CurrentCatalog {
    catalog::Connection conn;
    std::filesystem::path root;
};
std::optional<CurrentCatalog> open_current_catalog(const command::State& state);

// Photos that are not videos; 0 when they cannot be counted.
uint64_t count_eligible_photos(catalog::Connection& conn);
// Stored embeddings of the model's id and revision whose photo still exists; 0 when unreadable.
uint64_t count_indexed_photos(catalog::Connection& conn, const aicatalog::CatalogModel& model);

// A stored vector as floats when its blob holds exactly `dim` of them (a remainder of fewer
// than four bytes is ignored); none otherwise.
std::optional<std::vector<float>> stored_vector(std::span<const std::byte> blob, int64_t dim);
// The dot product, summed in single precision.
float dot(std::span<const float> a, std::span<const float> b);
// A key that orders floats as IEEE-754's total order does.
uint32_t total_order_key(float f);
// A score as the page gets it: the shortest decimal form of the 32-bit value, null when it
// is not finite.
core::Json score_json(float score);

struct SearchHit {
    int64_t photo_id = 0;
    float score = 0.0f;
};
struct RankedSearch {
    std::vector<SearchHit> hits;  // best first; equal scores in the order they were read
    std::string model_id, model_name;
    uint64_t compared = 0;
    uint64_t not_yet_indexed = 0;
};
// The phrase against every usable stored embedding of the model, the best `limit` kept.
Result<RankedSearch> rank_embeddings(catalog::Connection& conn, const SearchEncoders& encoders, std::string_view query,
                                     std::size_t limit);

struct SearchStatus {
    bool ready = false;
    std::string model_id, model_name;
    uint64_t eligible = 0, indexed = 0, remaining = 0;
    std::string detail, can_fix, speed_note;
};
core::Json to_json(const SearchStatus& s);
// Whether searching can work, with which model and how far the library has been read.
SearchStatus search_status(bool ai_enabled, bool engine_available, std::string_view engine_detail,
                           catalog::Connection* conn, const std::filesystem::path& models);

// ---- commands
core::Json semantic_status(command::CallContext& ctx);
Result<int64_t> semantic_index_start(command::CallContext& ctx);
core::Json semantic_search_photos(command::CallContext& ctx, const std::string& query, std::optional<uint64_t> limit);

// The grid tiles of the photos by id, from one query; a photo without a row has none, and
// nothing is answered when the library's folders or the tiles cannot be read.
std::unordered_map<int64_t, gallery::PhotoTile> read_tiles(catalog::Connection& conn, const settings::Settings& settings,
                                                           std::span<const int64_t> ids);

}  // namespace semsearch
