// The rows that are a photo's own: its photos row and every row of another table that
// describes it (its derived copies, album memberships, orientation and rotation records, text,
// tags, verdicts, metadata rows, ...). They leave with the photo and come back with it: the
// removals take them away together, the undo snapshot keeps them as they stood, and bringing
// the photo back puts them back, under the photo's own id when it is still free.
//
// Rows that only tell what happened to a photo (its events, corrections learnt from it, the
// records of runs and moves, the protected copy of its original and the side files found beside
// it, whose files stay where they are) are history: they stay where they are, and a photo
// that comes back under its own id finds them again.
//
// Values are kept as JSON: NULL, integers, reals and texts as themselves, bytes as
// {"hex": "<lower-case hexadecimal>"}. Runs on the caller's connection, inside its transaction.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "catalog/sqlite.h"
#include "core/json.h"
#include "core/result.h"

namespace catalog {

// One table holding rows of a photo, named by its `photo_column`. A row comes back only when
// `only_when` holds (an SQL condition on the row being put back, named `r`; empty: always).
struct PhotoRowTable {
    std::string_view table;
    std::string_view photo_column;
    std::string_view only_when;
};

// The photo's own tables, the photos row aside. The derived copies (artifacts) come first:
// their files are proven before their rows come back, which the caller does itself.
std::span<const PhotoRowTable> photo_own_tables();

// The photo's rows as they stand: {"photos": {column: value, ...} (every column but its id),
// "<table>": [{column: value, ...}, ...] for each own table that holds any (without the photo
// column), "matched_duplicates": [ids of the archived duplicates matched to it], "folder": {the
// folders row it names, but its id}, "folder_queue": [that folder's import_queue rows, but their
// folder_id], kept only when `queue` says the removal takes them}. None when the photo has no row.
enum class FolderQueue { Stays, Taken };
Result<std::optional<core::Json>> read_photo_rows(Connection& conn, int64_t photo_id,
                                                  FolderQueue queue = FolderQueue::Stays);

// The folder entry a photo coming back names: `folder_id`, its folders row as `rows` recorded it
// ("folder", read with the photo), made again under that id when it is gone, or the entry made
// since for that same folder; the id when it still names the folder recorded. None when the
// photo named none, or `rows` recorded none and that id names no folder now. The folder's
// import-queue rows `rows` recorded (only a removal that took them records them) come back with
// it, under the entry it answers, while no import_queue row names that entry. In the caller's
// transaction.
Result<std::optional<int64_t>> put_back_photo_folder(Connection& conn, std::optional<int64_t> folder_id,
                                                     const core::Json* rows);

// Removes the photo's own rows and its photos row, and unlinks the archived duplicates
// matched to it; the first statement that fails stops it with the database's error.
Status remove_photo_rows(Connection& conn, int64_t photo_id);

// Puts back the recorded rows of the own tables `rows` holds (as read_photo_rows gave them)
// under `photo_id`, each only when its table's condition holds and nothing stands in its
// place; `skip` names tables the caller puts back itself. The matched duplicates that are
// still unlinked point to it again. Columns the tables no longer have are left out.
Status put_back_photo_rows(Connection& conn, int64_t photo_id, const core::Json& rows,
                           std::span<const std::string_view> skip = {});

// Inserts one row recorded as {column: value} into `table`, with `extra` columns bound after
// them (a photo column, an id), only when `only_when` holds for it (named `r`); OR IGNORE
// keeps whatever already stands in its place. Columns the table does not have are left out.
// Whether a row was written.
Result<bool> insert_recorded_row(Connection& conn, std::string_view table, const core::Json& row,
                                 const core::Json& extra = core::Json::object(), std::string_view only_when = {});

// A column's value as it is kept, and bound back.
core::Json column_json(const Statement& st, int col);
void bind_json_value(Statement& st, int index, const core::Json& value);

}  // namespace catalog
