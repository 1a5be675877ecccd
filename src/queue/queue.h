// The import queues: folders (`import_queue`) and ZIP or RAR archives (`archive_queue`)
// waiting to be counted and imported, as rows of the current library's catalog. Here: the
// library context every queue command starts from, the two row records and their listing,
// adding a source (with the checks a folder from outside goes through), removing a row in
// one transaction, and the registration of every queue command.
//
// Commands run on the command thread, each on its own catalog connection; none takes the
// work gate. Failures come back as the sentence the user reads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "command/call_context.h"
#include "catalog/sqlite.h"
#include "core/json.h"
#include "core/result.h"
#include "library/folders.h"
#include "settings/folder_checks.h"
#include "settings/settings.h"

namespace queue {

// The library folder, its catalog (owned by the caller) and a copy of the settings.
struct LibraryContext {
    std::filesystem::path root;
    catalog::Connection conn;
    settings::Settings settings;
};
// Refuses "Set a library folder in Settings first." without a library folder; a catalog
// that does not open gives its own sentence. Takes no gate and checks nothing on disk.
Result<LibraryContext> library_context(const command::State& state);

// The fixed column lists of the two row records, in their key order.
const std::string& import_column_list();
const std::string& archive_column_list();
// One row read through the column list; a column of the wrong kind fails the row.
Result<core::Json> read_queue_row(const catalog::Statement& row);
Result<core::Json> read_archive_queue_row(const catalog::Statement& row);

// False without an id; true exactly when the job is queued or running.
bool job_still_active(catalog::Connection& conn, std::optional<int64_t> job_id);

// Why a folder from outside may not be a source, the one check every way in goes through:
// inside one of the library's own folders, not a full path, the top of the system, a system
// folder, Orrerium's data folder, inside a vault's hidden .orrerium folder, a folder of
// another vault; or a folder that holds, anywhere below it, the library (or its RAW vault or
// video folder), another vault, a protected copy or Orrerium's data folder, whose files a
// scan would take for new photographs. None when it may be queued.
std::optional<std::string> source_refusal(const settings::Settings& s, std::string_view path);

// The place rules for a source from outside (`noun`: "folder" or "archive"): the settings'
// rules every scan of a folder from outside goes through.
using settings::source_place_refusal;

// The queue's duplicate test and the insert of a folder row (path as given, its comparable
// form beside it) under one write lock, with the folder's old Lightroom notice cleared. No
// id when a row of the same folder still waits; `waiting` is then its state.
struct FolderInsert {
    std::optional<int64_t> id;
    std::string waiting;
};
Result<FolderInsert> insert_folder_row(catalog::Connection& conn, std::string_view path);

// Queues a folder and answers its new row. A refusal containing "already in the queue"
// means the folder waits already.
Result<core::Json> enqueue_folder(const command::State& state, std::string_view path);

// Removes a row of the "archive" queue or (any other kind) of the folder queue, its
// Lightroom notice, and abandons its open import plans whose job is not active, all in one
// immediate transaction; a failure leaves everything as it was.
Status remove_queue_row(catalog::Connection& conn, std::string_view kind, int64_t id);

inline constexpr const char* kAlreadyQueuedFolder = "That folder is already in the queue (";
inline constexpr const char* kInsideLibrary =
    "That folder is inside the Orrerium library \u2014 pick a source folder outside it.";
inline constexpr const char* kInsideOwnFolder =
    "That folder is inside a vault's hidden .orrerium folder, where Orrerium keeps the vault's catalog and "
    "previews \u2014 pick the folder that holds your photographs.";
// The sentence that refuses a folder meeting one the library files photos into, naming it.
std::string filing_folder_refusal(const library::FilingMeeting& m);

inline constexpr const char* kOnlyArchives = "Only .zip and .rar files are accepted.";

// "zip" for .zip and .cbz, "rar" for .rar and .cbr (any letter case), none otherwise.
std::optional<std::string> archive_kind_of(std::string_view path);

Result<core::Json> queue_list(command::CallContext& ctx);
Result<core::Json> archive_queue_list(command::CallContext& ctx);
Result<core::Json> queue_add(command::CallContext& ctx, std::string path);
Result<core::Json> archive_queue_add(command::CallContext& ctx, std::string path);
Status queue_delete(command::CallContext& ctx, int64_t id);
Status archive_queue_delete(command::CallContext& ctx, int64_t id);

// Binds the queue, preflight, scan and Lightroom-notice commands.
void register_queue_commands(command::CommandTable& table);

}  // namespace queue
