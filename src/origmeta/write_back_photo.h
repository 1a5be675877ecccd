// The write-back of one photo: where each owed field can go (its best copy's sidecar always,
// the best copy itself only when it is a JPEG), the rows that record it, and the photo's
// outcome that the run counts. Used by write_back_run and by its tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/sqlite.h"
#include "origmeta/owed_fields.h"
#include "origmeta/field_text.h"

namespace origmeta {

// The `original_meta_backups` kind of a sidecar the run created where none was: its
// `before_hash` is the digest of the sidecar as the run left it (there were no bytes
// before), so that the undo removes it only while it is still exactly that.
inline constexpr const char* kCreatedSidecarKind = "created_sidecar";

// Added to the reason of fields that stay owed after a refusal a later run may get past.
inline constexpr const char* kTryAgainNote = "Nothing was recorded for these fields, so the next run tries again.";

struct PhotoOutcome {
    enum class Kind { Written, LeftAlone, Missing, Refused } kind = Kind::Missing;
    std::string note;        // Written: the joined reasons; Refused: the sentence
    int64_t count = 0;       // Written: fields tried; LeftAlone: fields left alone
    std::string written_to;  // Written
    bool retry = false;      // Written and refused, nothing recorded: the fields stay owed
    std::optional<std::filesystem::path> created_sidecar;
    std::optional<std::filesystem::path> rewritten_sidecar;  // a sidecar that was there, backed up and rewritten
};

struct FinishedPhoto {
    std::string reason;
    int64_t count = 0;
    std::string written_to;
    bool retry = false;
};

// The photo's catalog fields as the write-back reads them; none without a row.
std::optional<PhotoMetaFields> read_photo_fields(catalog::Connection& conn, int64_t photo_id);

// One `original_meta_writes` row per field; a failing insert is skipped.
void record_writes(catalog::Connection& conn, int64_t run_id, int64_t photo_id,
                   const std::vector<origmeta::OwedField>& fields, const PhotoMetaFields& photo,
                   std::string_view written_to, std::string_view reason, const std::filesystem::path& target,
                   const std::string& sidecar_path);

PhotoOutcome write_back_photo(catalog::Connection& conn, const std::filesystem::path& library_root,
                              const std::filesystem::path& backup_root, int64_t run_id, int64_t photo_id,
                              const std::vector<origmeta::OwedField>& owed);

FinishedPhoto finish_photo(catalog::Connection& conn, int64_t run_id, int64_t photo_id,
                           const std::vector<origmeta::OwedField>& fields, const PhotoMetaFields& photo, bool embedded,
                           const std::string& sidecar_path, const std::vector<std::string>& notes,
                           const std::filesystem::path& best_copy, bool passing_failure);

}  // namespace origmeta
