// Enhanced copies as the library keeps them: new PNG files under
// <library root>/.orrerium/derived/enhanced/<k2>/<key>.<model id>.png, recorded twice in the
// catalog (an `artifacts` row of tier "enhanced" and the photo's `photo_enhancement` row).
// A photo has at most one enhanced copy; the photo itself is never touched.
//
// The enhanced folder is also a boundary: nothing outside it is written or removed as an
// enhanced copy. The check compares whole path components after resolving "." and ".." (and
// the links of the parts that exist), so ".../enhanced-other" or ".../enhanced/../x" is
// outside.
#pragma once

#include "library/own_file.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ai/aicatalog.h"
#include "catalog/sqlite.h"
#include "core/result.h"
#include "library/file_guard.h"

namespace enhance {

// The outcome of enhancing one photo: exactly one of `rel_path` and `error` is set.
struct EnhancedCopy {
    std::string name;        // the photo's original file name
    std::string source_sha;  // BLAKE3 of the source, lower-case hexadecimal
    std::optional<std::string> rel_path;
    std::optional<std::string> error;  // "<original name>: <reason>"
    int64_t photo_id = 0;
    uint64_t bytes = 0;
    std::string content_hash;  // BLAKE3 of the bytes written at rel_path
    uint32_t src_width = 0, src_height = 0;
    uint32_t out_width = 0, out_height = 0;
};

// A photo's enhanced copy as the catalog knows it.
struct EnhancementRecord {
    std::string rel_path;
    std::string abs_path;
    uint64_t bytes = 0;
    uint32_t scale = 0;
    std::string model_id;
    std::string model_name;
    uint32_t out_width = 0, out_height = 0;
    std::string created_at;
    bool file_missing = true;
};
// The record for the page, keys in their fixed order, with the photo id asked for.
core::Json to_json(const EnhancementRecord& r, int64_t photo_id);

inline constexpr std::string_view kEnhancedRel = ".orrerium/derived/enhanced";
std::filesystem::path enhanced_folder(const std::filesystem::path& root);

// The photo's key: its content hash, or its id as 16 lower-case hexadecimal digits when the
// hash is empty.
std::string photo_key(std::string_view hash, int64_t photo_id);
// ".orrerium/derived/enhanced/<k2>/<key>.<model id>.png" ("00" for k2, and for the key, when
// the key is shorter than two characters).
std::string copy_rel_path(std::string_view key, std::string_view model_id);
// The root joined with a stored relative path.
std::filesystem::path absolute_of(const std::filesystem::path& root, std::string_view rel_path);

// Whether `path` lies inside the enhanced folder of `root`, component by component, after
// resolving "." and "..". The folder itself is not inside.
bool inside_enhanced_folder(const std::filesystem::path& root, const std::filesystem::path& path);

// The text two paths are compared by for "onto itself": "\" as "/", no trailing "/", ASCII
// letters lower-cased.
std::string path_key(const std::filesystem::path& p);

// Nothing, or the refusal: outside the enhanced folder, onto the source itself, or something
// already at the destination.
Status check_destination(const std::filesystem::path& root, const std::filesystem::path& destination,
                         const std::filesystem::path& source);

// The photo's record, or none (no row, or any catalog failure).
std::optional<EnhancementRecord> read_enhancement(catalog::Connection& conn, const std::filesystem::path& root,
                                                  int64_t photo_id);

// Writes both rows of a finished copy (its `artifacts` row and its `photo_enhancement` row)
// together or not at all. A copy without `rel_path` is ignored.
// Also closes the copy's claim (below) in the same step.
Status record_enhancement(catalog::Connection& conn, const aicatalog::CatalogModel& model, const EnhancedCopy& copy);

// ---- the copy being made

// Registers the launch repair of a copy a killed run placed but never recorded: it is removed
// by its record (its token and identity), and its record ends. Idempotent.
void register_copy_recovery();

// Records, before the copy's file is created, its name and the token of the one staging name
// it is written under (an intent of the library's journal of two-step acts); answers the token.
Result<std::string> claim_copy_name(catalog::Connection& conn, int64_t photo_id, const std::string& rel_path);
// Records the identity of the staged copy before it takes its name.
Status note_copy_identity(catalog::Connection& conn, int64_t photo_id, const own_file::Identity& identity);
// Every claim a run left open (killed between making a copy and recording it, or failed
// after placing it), or only the photo's: what stands there that is the run's own (its
// staging file, or the placed file with the recorded identity) is removed and the claim
// closed; a file that is not the run's is left alone. Answers the bytes removed.
uint64_t clear_unrecorded_copies(catalog::Connection& conn, const std::filesystem::path& root,
                                 std::optional<int64_t> photo_id = std::nullopt);
// The launch's part of it: the claims an older version recorded in a table of its own, which
// know a placed copy by its identity on this drive (the library's journal of two-step acts
// settles the others).
void settle_older_claims(catalog::Connection& conn, const std::filesystem::path& root);

// ---- the copy being removed

// Records, before the copy `row` names goes to the Trash, that it is leaving with both its
// rows (an intent of the library's journal of two-step acts); answers the record's id. Still
// there at launch, the rows go when the copy has left its place, and stay with it when it is
// still there (`register_copy_recovery`).
Result<int64_t> record_copy_removal(catalog::Connection& conn, const file_guard::ArtifactRow& row);
// The copy did not go: its record ends, the rows stay.
void withdraw_copy_removal(catalog::Connection& conn, int64_t removal);
// Deletes both rows of the photo's copy and ends the removal's record (when there is one), in
// one step.
Status forget_copy_rows(catalog::Connection& conn, int64_t photo_id, std::optional<int64_t> removal);

}  // namespace enhance
