// The files an import declined, after the import: the list of one run's declined files a
// page at a time, importing chosen ones after all, and sending the rest to the Trash.
//
// The `import_declined` rows are written by the per-file import; here only `disposition`
// changes and `reason` grows. Each command opens its own catalog connection; the two that
// change the library hold the work gate while they run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "command/call_context.h"
#include "catalog/sqlite.h"
#include "core/json.h"
#include "core/result.h"
#include "importer/decline.h"
#include "library/trash_acts.h"
#include "recycle/journal.h"
#include "settings/settings.h"

namespace decline {

inline constexpr int64_t kDeclinedPageSize = 200;

struct DeclinedRow {
    int64_t id = 0;
    int64_t run_id = 0;
    std::string source_path;
    std::string reason;
    std::string reason_code;  // the stored code, or the one the sentence implies when blank
    std::optional<int64_t> matched_photo_id;
    std::string disposition;
    bool harvested = false;
    std::string declined_at;
    std::optional<std::string> overridden_at;  // imported after all, from the same path, after the decline
};
void to_json(core::Json& j, const DeclinedRow& r);

// The code a blank stored code stands for: "exact_duplicate" or "lower_quality" when the
// reason begins with that sentence, else "other".
std::string derived_reason_code(std::string_view stored_code, std::string_view reason);

// One page (200 rows) of the run in id order. A row that cannot be read is left out; a
// query that fails is the catalog's sentence.
Result<std::vector<DeclinedRow>> list_declined(catalog::Connection& conn, int64_t run_id, int64_t page);

// Where an override makes its copies: each pass in a folder of its own in there, recorded
// before it is made (importer/staging_copies.h), so only what a pass made is ever removed.
std::filesystem::path declined_override_dir(const std::filesystem::path& library_root);

struct OverrideResult {
    int64_t imported = 0;
    std::vector<std::string> refused;  // one sentence per file not imported, in the order asked
};
void to_json(core::Json& j, const OverrideResult& r);

// Puts back where it was declined the newest Trash item sent from `source` at or after
// `declined_at` (the row's local time) that holds the bytes `judged` records, refusing a taken
// name; without a record of them nothing comes back. It goes into its folder as `way` walks to
// it (a source in a sorting folder set outside the library from that folder, never through a
// link at a dated folder's name). The sentence says why not.
Status bring_back_from_trash(const std::string& source, std::string_view declined_at,
                             const std::optional<importer::DeclinedBytes>& judged, const trash_acts::WayBack& way);

// Copies each chosen declined file afresh and records it as a new photo, without any
// duplicate test; a file the import cleared out to the Trash is brought back to its place
// first (and its row then says it stands there again). Per-file refusals go into the result;
// a database failure while looking up a row ends the whole call (files already imported stay).
Result<OverrideResult> run_declined_override(const std::filesystem::path& library_root,
                                             const settings::Settings& s, int64_t run_id,
                                             const std::vector<int64_t>& ids);

struct RecycleRestResult {
    int64_t recycled = 0;
    int64_t failed = 0;
};
void to_json(core::Json& j, const RecycleRestResult& r);

// Sends the run's declined files still left in place to the Trash, every file first tested
// by the guards; each row then records what is true on disk. `send` is the Trash call of the
// proven files, each going only while it is still the file proven.
Result<RecycleRestResult> recycle_rest(const std::filesystem::path& library_root, const settings::Settings& s,
                                       int64_t run_id, const std::vector<int64_t>& ids,
                                       const std::vector<int64_t>& keep_ids, const recycle::ProvenSend& send);

// The record a Move import's checkpoint makes before it sends the run's declined duplicates to
// the Trash (payload {"run": batch id, "rows": [import_declined ids]}), ended with their rows.
// One a kill left is settled at launch by the proof a rest settles its own with: each row whose
// file its journal names and the Trash holds, sent from its place with the bytes declined, is
// marked recycled with the import's event.
inline constexpr const char kGoDeclinedSendKind[] = "go_declined_send";

// A test's hook: called right after the rest's Trash call returns, before any row follows.
void observe_rest_sent(std::function<void()> observer);
// A test's hook: called right after a declined file came back out of the Trash for an import
// after all, before its row says it stands at its place again.
void observe_brought_back(std::function<void()> observer);

Result<core::Json> import_declined_list(command::CallContext& ctx, int64_t run_id, int64_t page);
Result<OverrideResult> import_declined_override(command::CallContext& ctx, int64_t run_id, std::vector<int64_t> ids);
Result<RecycleRestResult> import_declined_recycle_rest(command::CallContext& ctx, int64_t run_id,
                                                       std::vector<int64_t> ids, std::vector<int64_t> keep_ids);

void register_commands(command::CommandTable& table);

}  // namespace decline
