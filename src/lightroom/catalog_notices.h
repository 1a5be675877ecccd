// Lightroom-catalog notices: when a queued folder or archive carries the signs of a
// Lightroom Classic catalog (its catalogue file, its preview stores, an "<name> Image Files"
// folder of year folders), the scan stops and asks the user, once per queue entry, whether
// to count only the photographs or everything. Here: finding the signs in a listing, the
// notice record and its event, the decision the scans read, the rules that freeze an
// answer once an import from the entry has begun, and the commands that list notices,
// record an answer (and count the row again under it) and set "bring everything".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "command/call_context.h"
#include "catalog/sqlite.h"
#include "core/json.h"
#include "core/result.h"

namespace lightroom {

struct CatalogNotice {
    std::string kind;  // "folder" or "archive"
    int64_t queue_id = 0;
    std::string path;
    std::string image_files_rel;
    std::string image_files_display;
    std::vector<std::string> signals;
    std::string choice;  // "pending", "everything" or "photos_only"
    bool bring_all = false;
    bool locked = false;
};
void to_json(core::Json& j, const CatalogNotice& n);

using NoticeSink = std::function<void(CatalogNotice)>;

// What a scan admits: no decision yet (look for signs first), everything, or only the
// photographs below `image_files_rel` (which may be empty).
struct CatalogDecision {
    enum class Kind { None, Everything, PhotosOnly } kind = Kind::None;
    std::string image_files_rel;
};
CatalogDecision catalog_decision(catalog::Connection& conn, std::string_view kind, int64_t queue_id);

// A name ending, in any letter case, in ".lrdata" or ".lrcat-data".
bool is_lrcat_name(std::string_view name);

// The signs among (relative path with "/" separators, is-folder) entries: the image-files
// folder (or empty) and the signal sentences in their fixed order; none without a sign.
struct CatalogSignals {
    std::string image_files_rel;
    std::vector<std::string> signals;
};
std::optional<CatalogSignals> find_catalog_signals(const std::vector<std::pair<std::string, bool>>& entries);

// Records (or refreshes, keeping the answer) the notice of an entry; failures are ignored.
void record_catalog_notice(catalog::Connection& conn, std::string_view kind, int64_t queue_id,
                       const std::string& image_files_rel, const std::vector<std::string>& signals);
CatalogNotice make_catalog_notice(std::string kind, int64_t queue_id, std::string path, std::string image_files_rel,
                          std::vector<std::string> signals, std::string choice);
void emit_catalog_notice(const CatalogNotice& notice);

// True once an import from the entry executes or has finished.
bool catalog_choice_locked(catalog::Connection& conn, std::string_view kind, int64_t queue_id);
// Abandons the entry's open plans so a new answer can stand; refused while locked or while
// one of those plans has an active job. Success carries the abandoned plan ids.
Result<std::vector<int64_t>> reopen_catalog_choice(catalog::Connection& conn, std::string_view kind, int64_t queue_id);

// The last component of the row's path, or "item <id>".
std::string queue_entry_name(catalog::Connection& conn, std::string_view table, int64_t queue_id);

// Stores the answer, then takes the work gate and counts that one row again on a thread
// of its own (the gate's refusal comes back, the answer stays stored).
Status apply_catalog_choice(command::State& state, const std::string& kind, int64_t id, const std::string& choice,
                        std::optional<bool> bring_all);

Status lrc_choose(command::CallContext& ctx, std::string kind, int64_t id, std::string choice,
                  std::optional<bool> bring_all);
Result<core::Json> lrc_notices(command::CallContext& ctx);
Status lrc_set_bring_all(command::CallContext& ctx, std::string kind, int64_t id, bool bring_all);

}  // namespace lightroom
