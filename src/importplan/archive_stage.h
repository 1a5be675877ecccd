// Taking an archive plan's entries out before Go places them: each entry the plan brings in
// is extracted into the plan's staging folder under its plan row's id, read back whole and
// proved against the content hash the plan recorded, and its row marked staged; the side
// files the plan's photographs call for come out beside them. An entry that does not come
// out has its row refused with why (its checksum, a nested archive, damage); an archive that
// can no longer be listed fails staging with a sentence. The archive itself is only ever read.
// The staging folder may hold files of the user's: every file staging creates there is its own
// by record (an intent of kind `kArchiveEntryKind` in the store of acts of two steps: its name and
// token before it is created exclusively under
// the token's staging name, its identity and hash before it takes its name, never replacing
// anything); a name someone else holds is passed over, and only the run's own files are
// removed, replaced or taken again as staged by an earlier Go. What a kill left is settled by
// those records when staging starts again; an import's record waits for its next Go, and only
// one that can no longer go on is settled by the launch's one pass of the recorded acts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command/call_context.h"
#include "catalog/sqlite.h"
#include "core/json.h"
#include "importplan/import_go.h"
#include "jobs/outcome.h"

namespace importplan {

// The kind of a staged entry's record.
inline constexpr std::string_view kArchiveEntryKind = "import_archive_entry";
// Hands the launch's one pass the staged entries of imports that can no longer go on
// (`end_staging_of_ended_imports`), once the other kinds are settled.
void register_archive_entry_settler();

// <staging folder>/plan-<plan id>: every Go of the plan uses the same folder.
std::filesystem::path staging_folder_for_plan(const std::filesystem::path& staging, int64_t plan_id);

// Either what staging left for the executor, or how it ended the job.
struct StageOutcome {
    std::optional<StagedArchive> staged;
    jobs::JobOutcome stop;
};
using StageReport = std::function<void(uint64_t done, uint64_t total, core::Json detail)>;

// Once every row of the plan is settled: removes what staging put in `folder` for the plan
// (its own files by their records, which it forgets), then the folder itself if nothing else
// is in it. A file of anyone else's there stays, and so does the folder holding it.
void remove_staged_files(catalog::Connection& conn, int64_t plan_id, const std::filesystem::path& folder);
// Removes the one entry staged at `path` while it is the staging's own file recorded there;
// anything else at the name stays. True when nothing of the staging's is left there.
bool remove_staged_file(catalog::Connection& conn, const std::filesystem::path& path);

// The entries staged for an import whose Go can never go on (its plan finished, or abandoned when
// its entry left the import queue, or gone) end, at the launch's settling: each of the staging's
// own files goes while the archive it was taken out of still stands (it is a copy of what that
// holds); where the archive is gone, the file is the last copy of that entry and stays where it
// is, no longer counted as the staging's own. Answers what it did, in words.
std::vector<std::string> end_staging_of_ended_imports(catalog::Connection& conn);

// `folder` (the plan's staging folder) is made as a folder of the library at `library_root`.
StageOutcome stage_archive_for_go(catalog::Connection& conn, int64_t plan_id, const std::filesystem::path& archive,
                                  const std::filesystem::path& library_root, const std::filesystem::path& folder,
                                  int64_t reserve, const core::SharedFlag& stop, const core::SharedFlag& pause,
                                  const StageReport& report);

}  // namespace importplan
