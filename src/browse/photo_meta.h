// The catalog facts of one photo that the detail panel shows (camera, exposure, place,
// size, colour, rating, keywords, label, title, description), read from its `photos` row.
#pragma once

#include <cstdint>

#include "app/dispatcher.h"
#include "app/json.h"
#include "app/result.h"
#include "catalog/sqlite.h"

namespace photo_meta {

// The facts as a JSON object with its keys in their fixed order, JSON null when no photo
// has the id, or the database's error when a column holds a value its field cannot take.
Result<lib::Json> read_photo_meta(db::Connection& conn, int64_t photo_id);

// ---- command
Result<lib::Json> photo_meta(lib::CallContext& ctx, int64_t photo_id);

void register_commands(lib::CommandTable& table);

}  // namespace photo_meta
