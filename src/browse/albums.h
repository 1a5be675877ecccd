// Albums: named collections of catalog photos made by hand. An album records membership
// only; adding, removing or deleting never moves, copies or deletes a file and never
// changes a `photos` row. Names need not be unique: albums are told apart by id.
//
// Every command opens its own catalog connection; no album state is kept between calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "command/call_context.h"
#include "catalog/sqlite.h"
#include "core/json.h"
#include "core/result.h"

namespace albums {

struct Album {
    int64_t id = 0;
    std::string name;
    std::string created_at;  // local time, as SQLite writes it
    bool operator==(const Album&) const = default;
};
void to_json(core::Json& j, const Album& a);

struct AlbumSummary {
    int64_t id = 0;
    std::string name;
    std::string created_at;
    int64_t photo_count = 0;  // membership rows, videos and vanished photos included
    bool operator==(const AlbumSummary&) const = default;
};
void to_json(core::Json& j, const AlbumSummary& a);

inline constexpr std::size_t kMaxNameChars = 200;
// The name trimmed of white space at both ends, or the sentence that refuses it: empty, or
// longer than 200 characters (counted as Unicode characters, not bytes).
Result<std::string> validate_name(std::string_view name);

// ---- commands
Result<std::vector<AlbumSummary>> album_list(command::CallContext& ctx);
Result<Album> album_create(command::CallContext& ctx, std::string name);
Status album_rename(command::CallContext& ctx, int64_t id, std::string name);
// Memberships and the album go together, or neither does.
Status album_delete(command::CallContext& ctx, int64_t id);
// The number of memberships actually added (already present or repeated ids add nothing).
Result<int64_t> album_add(command::CallContext& ctx, int64_t album_id, std::vector<int64_t> photo_ids);
Result<int64_t> album_remove(command::CallContext& ctx, int64_t album_id, std::vector<int64_t> photo_ids);
// Still photos of the album that exist in the catalog.
Result<int64_t> album_photos_count(command::CallContext& ctx, int64_t album_id);
Result<core::Json> album_photos_page(command::CallContext& ctx, int64_t album_id, int64_t offset, int64_t limit);
Result<std::vector<Album>> albums_for_photo(command::CallContext& ctx, int64_t photo_id);

void register_commands(command::CommandTable& table);

}  // namespace albums
