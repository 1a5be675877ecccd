// The unpacking journal: five tables of the library's catalog that remember what every DNG
// scan found (`undng_scan`, one row per DNG), the folders recovered RAW files went into until
// the import queue takes them (`undng_followup`), a few remembered choices (`undng_prefs`),
// the file work a photo pointed at other bytes still owes once that is committed
// (`undng_file_work`: its derived copies' removals and renames, its old thumbnail), and the
// program each run belongs to (`undng_runs`: the data home of the program that began it, whose
// Trash its DNGs go to, library/act_owner.h). Every
// unpacking command and job opens its catalog through `open_context`, which makes sure the
// tables exist in their current form; a job on a connection of its own runs `ensure_tables`
// again.
//
// The small journal reads here never fail their caller: a failed query reads as 0 or empty.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/sqlite.h"
#include "command/state.h"
#include "core/result.h"
#include "platform/trash.h"
#include "settings/settings.h"

namespace undng {

inline constexpr const char kChooseLibrary[] = "Choose a library folder first.";
// What the scan files for a DNG of the library edited after it was imported.
inline constexpr const char kEditedAfterImport[] =
    "This DNG was edited after Orrerium imported it, so Orrerium did not unpack it. Nothing was changed. The DNG "
    "stays your photograph, and there is nothing you need to do.";

struct UndngContext {
    std::filesystem::path library_root;
    catalog::Connection conn;
    settings::Settings settings;
};

Result<UndngContext> open_context(const command::State& state);
Status ensure_tables(catalog::Connection& conn);
void add_column_if_missing(catalog::Connection& conn, std::string_view name, std::string_view declaration);

// The value of a `undng_prefs` key; empty when missing or unreadable.
std::string read_pref(catalog::Connection& conn, std::string_view key);
// Inserts or replaces the value; a failure is dropped.
void write_pref(catalog::Connection& conn, std::string_view key, std::string_view value);

// Records where in the Trash the DNG at `path` went (`dng_trash`, `dng_trash_id`); a slot with no
// Trash folder records nothing.
void note_trash_slot(catalog::Connection& conn, const std::string& path, const platform::TrashSlot& slot);

int64_t count_in_state(catalog::Connection& conn, std::string_view state);
// The count a statement with `run_id` bound as ?1 gives; 0 on any failure.
int64_t count_for_run(catalog::Connection& conn, std::string_view sql, int64_t run_id);
// Sets `state`, `error` and `at` of the row of that path; a failure is dropped.
void set_state(catalog::Connection& conn, std::string_view path, std::string_view state, std::string_view error);
// Counts the folder's file for the run in `undng_followup` (a new row, or one more file on
// the folder's row, made pending again); a failure is dropped.
void note_followup(catalog::Connection& conn, std::string_view folder, int64_t run_id);
int64_t count_followups(catalog::Connection& conn, int64_t run_id);

// The run is this program's: recorded as begun by it, unless it is recorded already.
void record_run_home(catalog::Connection& conn, int64_t run_id);
// The data home of the program that began the run; none for a run of a version that kept none.
std::optional<std::string> run_home(catalog::Connection& conn, int64_t run_id);
// Whether the run is this program's to finish (one that recorded no program is).
bool run_is_own(catalog::Connection& conn, int64_t run_id);

// Whole seconds since 1970 of the file's last write, 0 for an earlier time.
int64_t unix_mtime(const std::filesystem::path& path, std::error_code& ec);

}  // namespace undng
