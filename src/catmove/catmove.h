// Which photos belong to a category, filing one photo into another category, and removing a
// category the user made by filing its photos back among the photographs. A photo belongs to
// the category whose code is in `photos.routed_kind`; a photo without one is an ordinary
// photograph of "others".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/sqlite.h"
#include "command/call_context.h"
#include "core/json.h"
#include "core/result.h"
#include "core/threads.h"
#include "settings/settings.h"

namespace catmove {

// How many photos belong to the category. A catalog that cannot be read is an error, never 0.
Result<int64_t> count_in_category(catalog::Connection& conn, std::string_view code);

// (photo id, library-relative path) of every member, by ascending id; NULL paths as "".
Result<std::vector<std::pair<int64_t, std::string>>> photo_paths_in_category(catalog::Connection& conn,
                                                                             std::string_view code);

// Files one photo into the category `target`: its file into the category's dated folder (or,
// for "others", back where it lived before it was filed away), its filing columns and the move
// logged under `batch` in one step with the move (organize::file_photo), then its full copy
// brought in line. True when a file moved, false when nothing had to move; a sentence when the
// photo could not be filed, which says whether the file stayed where it was.
Result<bool> file_into_category(catalog::Connection& conn, const std::filesystem::path& library_root,
                                const settings::Settings& s, int64_t batch, int64_t photo_id, std::string_view target);

// "the catalog would not accept the mark: <error>": the refusal of a photo that could not be
// marked for a move (the library's new layout marks every photo before it moves one).
std::string mark_error(std::string_view database_error);

// Why the category may not be removed, or none (also for a code that names no category).
Result<std::optional<std::string>> removal_refusal(catalog::Connection& conn, std::string_view code);

// One `category_ops` row.
struct CategoryOp {
    int64_t id = 0;
    std::string op, code, display, to_code;
    int64_t planned = 0, moved = 0, corrected = 0, failed = 0, batch = 0;
    std::string state, note, planned_at, finished_at;
};
void to_json(core::Json& j, const CategoryOp& op);

struct RemovalPreflight {
    std::string code, display, folder, to_code, to_display;
    int64_t photos = 0, files_present = 0, bytes = 0;
    std::string refusal;
};
void to_json(core::Json& j, const RemovalPreflight& p);

// The removal itself, on a catalog already open and with the work gate held: continues the
// latest op of the code while it is still running, else plans a new one; files every member
// into "others" (stopping before a photo once `stop` is raised), deletes the category row only
// when a recount finds no member left, and answers the op as it ends.
Result<CategoryOp> remove_category(catalog::Connection& conn, const std::filesystem::path& library_root,
                                   const settings::Settings& s, std::string_view code, const core::SharedFlag& stop);

// One answer of the recycle preflight.
struct RecycleVerdict {
    int64_t photo_id = 0;
    bool allowed = false;
    std::string refusal;
};
void to_json(core::Json& j, const RecycleVerdict& v);

// ---- commands
Result<RemovalPreflight> category_removal_preflight(command::CallContext& ctx, std::string code);
Result<CategoryOp> category_remove_start(command::CallContext& ctx, std::string code);
Result<std::vector<CategoryOp>> category_ops_recent(command::CallContext& ctx, std::optional<int64_t> limit);
Result<std::vector<RecycleVerdict>> categories_recycle_preflight(command::CallContext& ctx,
                                                                 std::vector<int64_t> photo_ids);

void register_commands(command::CommandTable& table);

}  // namespace catmove
