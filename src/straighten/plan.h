// The straighten plan before anything moves: whether a folder may be straightened at all
// (the root check and its refusals), the preflight record, the file-system note, the plan
// card the page reviews, and the planning walk that records one move row per file in
// `straighten_plans`, `straighten_dirs` and `straighten_moves`.
//
// A root is refused when it lies inside, or holds, a folder Orrerium looks after: the
// library's own folders (library, staging, duplicates archive, review), the protected copy,
// the video folder, the RAW vault and category folders kept outside the library. The walk
// leaves those folders out too, and never enters a link, a mount point, a Trash or
// lost+found folder, Lightroom data folders or the bucket folders themselves.
//
// The walk runs on its job's thread with the job's connection and commits at folder
// boundaries; a stopped or paused walk is continued by the next planning job over the same
// root, folder by folder, without a second row for any file. Planning never opens a file for
// writing, moves, renames or deletes one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "catalog/sqlite.h"
#include "core/json.h"
#include "core/result.h"
#include "core/threads.h"
#include "jobs/executor.h"
#include "platform/mounts.h"
#include "settings/settings.h"
#include "straighten/straighten.h"

namespace straighten {

inline constexpr const char* kConfirmPhrase = "MOVE";

// The canonical root in display form, or the refusal sentence. `conn` gives the category
// folders kept outside the library; without it only the settings' own folders are known.
Result<std::string> check_root(const settings::Settings& s, const std::string& root, catalog::Connection* conn);

// A warning when the root's file system does not keep file permissions (vfat, exfat), else empty.
std::string filesystem_note(const std::string& root, const platform::SystemRoots& roots = {});

// The folders a walk leaves out and a root may neither lie in nor contain, in comparable form.
std::vector<std::string> guarded_folders(const settings::Settings& s, catalog::Connection* conn);

struct BucketSummary {
    std::string code, label, path;
    int64_t files = 0, bytes = 0;
    bool adopted = false;
};
core::Json to_json(const BucketSummary& b);
std::vector<BucketSummary> bucket_summaries(const std::string& root);

// `straighten_preflight`: the record for a chosen folder (refusals are an ordinary answer).
core::Json preflight(const settings::Settings& s, const std::string& root, catalog::Connection& conn);

// `straighten::plan_card`: the review of one plan, or "straightening plan <id> is not on file: <cause>".
Result<core::Json> plan_card(catalog::Connection& conn, int64_t plan_id);
// The newest open plan (planning, planned, running, paused); none when there is none.
std::optional<int64_t> newest_open_plan(catalog::Connection& conn);

// `straighten_dirs` id of a folder of the plan, inserted when missing.
Result<int64_t> dir_id(catalog::Connection& conn, int64_t plan_id, const std::string& rel_dir);

struct WalkOptions {
    platform::SystemRoots system;  // where the mount table is read
    // Stands in for the picture look at thorough depth (tests).
    std::function<std::optional<PictureLook>(const std::filesystem::path&, const PlannedFile&)> look;
};

// The walk: none when it completed and the plan is marked planned, else "cancelled" or "paused".
std::optional<std::string> plan_moves(catalog::Connection& conn, const settings::Settings& s, int64_t plan_id,
                                      const std::string& root, bool thorough, const core::SharedFlag& stop,
                                      const core::SharedFlag& pause, jobs::ProgressReporter* reporter,
                                      Progress& progress, const WalkOptions& options = {});

// The planning mode of job kind `archive_straighten`.
jobs::JobOutcome run_planning(jobs::JobInputs& in, const WalkOptions& options = {});

}  // namespace straighten
