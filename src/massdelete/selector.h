// What a mass deletion covers: one operation and the few values it needs. A command that
// starts a mass deletion writes the selector into the parameters of a `mass_recycle` job
// ({"selector": {...}}); the job reads it back, also after a restart, so the selector is the
// only record of what the run removes. The program writes the object form ("op" first, then
// the fields in their fixed order) and reads it strictly: a wrong type, a fraction, a value
// out of range or a missing field is refused naming what was found.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace massdelete {

struct EmptyArchive {
    bool operator==(const EmptyArchive&) const = default;
};
struct RecycleOrphans {
    bool operator==(const RecycleOrphans&) const = default;
};
struct DeleteFolder {
    int64_t folder_id = 0;
    bool operator==(const DeleteFolder&) const = default;
};
struct DeleteImport {
    int64_t batch_id = 0;
    bool operator==(const DeleteImport&) const = default;
};
struct ApplyKeep {
    std::string rule;
    std::optional<std::vector<int64_t>> group_ids;  // none: every open group; empty: no group
    bool operator==(const ApplyKeep&) const = default;
};
struct RecycleMemes {
    std::vector<int64_t> photo_ids;
    bool operator==(const RecycleMemes&) const = default;
};
struct RecycleMemeFiles {
    std::vector<int64_t> candidate_ids;
    bool operator==(const RecycleMemeFiles&) const = default;
};
struct TriagePattern {
    std::string pattern_key;
    bool operator==(const TriagePattern&) const = default;
};
struct KeepOnlyBest {
    std::string rule;
    std::optional<std::vector<int64_t>> group_ids;
    bool operator==(const KeepOnlyBest&) const = default;
};
struct RecycleAllDuplicates {
    bool permanent = false;
    bool operator==(const RecycleAllDuplicates&) const = default;
};
struct SweepDuplicates {
    std::string rule;
    bool permanent = false;
    uint64_t slice_index = 0;
    bool operator==(const SweepDuplicates&) const = default;
};

// The alternatives in the order of `kSelectorOps`.
using MassSelector = std::variant<EmptyArchive, RecycleOrphans, DeleteFolder, DeleteImport, ApplyKeep, RecycleMemes,
                                  RecycleMemeFiles, TriagePattern, KeepOnlyBest, RecycleAllDuplicates, SweepDuplicates>;

inline constexpr std::string_view kSelectorOps[] = {
    "empty_archive",    "recycle_orphans", "delete_folder",         "delete_import",   "apply_keep",
    "recycle_memes",    "recycle_meme_files", "triage_pattern",     "keep_only_best",  "recycle_all_duplicates",
    "sweep_duplicates"};

std::string_view op_name(const MassSelector& selector);

// The object form, "op" first; a missing list is written as null.
core::Json selector_to_json(const MassSelector& selector);

// Reads the object form (any key order, unknown keys ignored) or the positional array form
// ["op", field, ...]; the reason of a refusal is one line naming the fault.
Result<MassSelector> read_selector(const core::Json& value);

// Whether this run deletes outright instead of sending to the Trash.
bool is_permanent(const MassSelector& selector);

}  // namespace massdelete
