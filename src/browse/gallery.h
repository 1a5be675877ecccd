// The photo grid: the one tile record every grid shows, how a catalog row becomes a tile,
// and the Photos page's count, pages and months. A tile is made from the catalog alone and
// never looks at the disk; the paths the page loads (thumbnail, best viewable copy) are
// given only when they lie inside the folders the page may show files from, and a thumbnail
// only where its artifacts row records it (the page's server sends it only as that row proves).
//
// Commands only read, through the catalog readers kept between page reads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "command/call_context.h"
#include "catalog/sqlite.h"
#include "core/json.h"
#include "core/result.h"
#include "settings/settings.h"

namespace gallery {

// The select list of every tile query; the photos table is aliased `p`. The four artifact
// paths are single-row lookups answered by the index that holds the paths (the planner
// would otherwise take the uniqueness index on (photo, tier) and then read each row).
inline constexpr std::string_view TILE_COLUMNS =
    "p.id, p.original_name, p.taken_at, p.year, p.month, p.is_video, p.has_thumb, p.hash, p.rel_path, p.size, "
    "p.raw_linked, p.original_abs_path, "
    "(SELECT a.rel_path FROM artifacts a INDEXED BY idx_artifacts_tile WHERE a.photo_id = p.id AND a.tier = 'hq'), "
    "(SELECT a.rel_path FROM artifacts a INDEXED BY idx_artifacts_tile WHERE a.photo_id = p.id AND a.tier = 'daily'), "
    "(SELECT a.rel_path FROM artifacts a INDEXED BY idx_artifacts_tile WHERE a.photo_id = p.id AND a.tier = 'thumb'), "
    "(SELECT a.rel_path FROM artifacts a INDEXED BY idx_artifacts_tile WHERE a.photo_id = p.id AND a.tier = 'full')";

// TILE_COLUMNS as the Photos grid's pages read them: the thumbnail's path only for a photo
// that has one, and the three copies only a RAW photo shows large (hq, daily, full) left NULL
// for `grid_tiles_of` to look up for the RAW photos alone. Most photos are not RAW, and four
// lookups a tile were most of the work of a page.
inline constexpr std::string_view GRID_TILE_COLUMNS =
    "p.id, p.original_name, p.taken_at, p.year, p.month, p.is_video, p.has_thumb, p.hash, p.rel_path, p.size, "
    "p.raw_linked, p.original_abs_path, NULL, NULL, "
    "CASE WHEN p.has_thumb THEN (SELECT a.rel_path FROM artifacts a INDEXED BY idx_artifacts_tile WHERE a.photo_id = "
    "p.id AND a.tier = 'thumb') END, NULL";

// The condition of the Photos page and album grids: videos have a page of their own.
inline constexpr std::string_view PHOTOS_ONLY = "p.is_video = 0";

// Pages never hold more than this many tiles, whatever the caller asks.
inline constexpr int64_t kMaxPage = 1000;
// A page size below 1 becomes 1, above kMaxPage becomes kMaxPage.
int64_t clamp_limit(int64_t limit);

struct PhotoTile {
    int64_t id = 0;
    std::string name;
    std::string taken_at;
    int32_t year = 0;
    uint32_t month = 0;
    bool is_video = false;
    std::optional<std::string> thumb;
    std::string full;
    std::optional<std::string> view_path;
    int64_t size = 0;
    bool raw_linked = false;
    bool operator==(const PhotoTile&) const = default;
};
void to_json(core::Json& j, const PhotoTile& t);

// One row of a tile query, in the order of TILE_COLUMNS.
struct TileRow {
    int64_t id = 0;
    std::string original_name;
    std::string taken_at;
    int32_t year = 0;
    uint32_t month = 0;
    bool is_video = false;
    bool has_thumb = false;
    std::string hash;
    std::string rel_path;
    int64_t size = 0;
    bool raw_linked = false;
    std::optional<std::string> original_abs_path;
    std::optional<std::string> hq, daily, thumb, full;  // artifact paths by tier
};

// What the tiles of one query are made against: the library folder, its thumbnails folder
// and the folders the page may load files from.
struct TilePlaces {
    std::filesystem::path root;
    std::filesystem::path thumbs;
    std::vector<std::filesystem::path> scope;
};
// The places of the configured library, or "no library configured".
Result<TilePlaces> tile_places(const settings::Settings& s);

// Reads one row strictly: a value of another storage class than its column's (a NULL where
// a value is required) or a year outside 32 bits fails the row.
Result<TileRow> read_tile_row(const catalog::Statement& row);
// Steps a prepared and bound tile query to its end; the first unreadable row fails it all.
Result<std::vector<TileRow>> collect_tile_rows(catalog::Statement& query);
// The tile of one row. Never fails: what is missing or outside the page's folders only
// makes `thumb` or `view_path` null, or `full` empty.
PhotoTile tile_from_row(const TilePlaces& places, const TileRow& row);
// Collects a tile query and turns every row into its tile, in query order.
Result<std::vector<PhotoTile>> tiles_of(catalog::Statement& query, const TilePlaces& places);
// The same for a query of GRID_TILE_COLUMNS: each RAW photo's copies are looked up on `conn`
// as its row is read, so the tiles, and the first value that fails a row, are those of
// TILE_COLUMNS. (A damaged path the tile never uses, a copy of a photo that is not RAW or the
// thumbnail of a photo without one, is not read and fails nothing.)
Result<std::vector<PhotoTile>> grid_tiles_of(catalog::Connection& conn, catalog::Statement& query,
                                             const TilePlaces& places);

// Takes the tile of one id out of the map.
std::optional<PhotoTile> take_tile(std::unordered_map<int64_t, PhotoTile>& tiles, int64_t id);
// The tiles in the order of `ids`; an id without a tile is skipped, a repeated id yields
// its tile only the first time.
std::vector<PhotoTile> tiles_in_id_order(std::span<const int64_t> ids, std::unordered_map<int64_t, PhotoTile>& tiles);

core::Json tiles_to_json(const std::vector<PhotoTile>& tiles);
// The same, the tiles' texts moved into the answer rather than copied.
core::Json tiles_to_json(std::vector<PhotoTile>&& tiles);
// A command's tile answer: the array, or the command's error text unchanged.
Result<core::Json> respond_tiles(Result<std::vector<PhotoTile>> tiles);

// One month of a months list.
struct MonthBucket {
    int32_t year = 0;
    uint32_t month = 0;
    int64_t count = 0;
    bool operator==(const MonthBucket&) const = default;
};
void to_json(core::Json& j, const MonthBucket& m);
// Column 0 as a 32-bit year, columns 1 and 2 as 64-bit integers.
Result<MonthBucket> read_month_row(const catalog::Statement& row);
// Steps a months query to its end; the first unreadable row fails it all.
Result<std::vector<MonthBucket>> collect_months(catalog::Statement& query);

// ---- commands
Result<int64_t> gallery_count(command::CallContext& ctx);
Result<core::Json> gallery_page(command::CallContext& ctx, int64_t offset, int64_t limit);
Result<std::vector<MonthBucket>> gallery_months(command::CallContext& ctx);
// The file extensions Orrerium treats as RAW, lower-case, without the dot: the pages label
// and warn about RAW photos from this one list rather than keeping their own.
Result<std::vector<std::string>> raw_extensions(command::CallContext& ctx);

void register_commands(command::CommandTable& table);

}  // namespace gallery
