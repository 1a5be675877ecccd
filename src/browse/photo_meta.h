// The catalog facts of one photo that the detail panel shows (camera, exposure, place,
// size, colour, rating, keywords, label, title, description), read from its `photos` row.
#pragma once

#include <cstdint>

#include "command/call_context.h"
#include "catalog/sqlite.h"
#include "core/json.h"
#include "core/result.h"

namespace photo_meta {

// The facts as a JSON object with its keys in their fixed order, JSON null when no photo
// has the id, or the database's error when a column holds a value its field cannot take.
Result<core::Json> read_photo_meta(catalog::Connection& conn, int64_t photo_id);

// ---- command
Result<core::Json> photo_meta(command::CallContext& ctx, int64_t photo_id);

void register_commands(command::CommandTable& table);

}  // namespace photo_meta
