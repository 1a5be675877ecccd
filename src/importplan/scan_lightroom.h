// The Lightroom step of an import-plan scan: once a source has been scanned into the plan,
// every Lightroom Classic catalog in it that the plan does not know yet is read, recorded in
// `lr_catalogs` with a note for the user, and each of its images with something worth
// bringing in is stored as an `lr_harvest` row. Then every unmatched harvest row of the
// plan is matched to one of the plan's files. Nothing reaches a photo here: the import
// applies the matched rows afterwards.
//
// A Lightroom image is matched to a file by its name and by the moment it was taken, never
// by its name alone: a card holds many IMG_0001.JPG over the years, and a catalog names
// files that may since have been renamed, replaced or re-shot. A file whose capture time
// differs from the catalog's, or a catalog image without one, stays unmatched. Among
// several files with the same name and time, the one in the catalog's folder is taken.
//
// The step never fails the scan: every problem becomes a note of the summary.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/sqlite.h"
#include "core/result.h"
#include "core/threads.h"

namespace importplan {

inline constexpr std::size_t kLightroomNotes = 20;

struct LrScanSummary {
    std::vector<std::string> notes;
    int64_t catalogs = 0;
    int64_t images = 0;
    int64_t matched = 0;
};

// The capture time ("YYYY-MM-DD hh:mm:ss") of the plan's file in `rel_dir` ("" at the
// source's root) named `name`, or none when it is not known.
using CaptureOf = std::function<std::optional<std::string>(const std::string& rel_dir, const std::string& name)>;

struct LrScanInputs {
    catalog::Connection& conn;
    int64_t plan_id = 0;
    std::string source_kind;  // "archive", or a folder for anything else
    std::filesystem::path source;
    core::SharedFlag stop;
    Result<std::filesystem::path> scratch = fail(std::string("no scratch folder"));
    CaptureOf capture_of;
};

LrScanSummary find_catalogs(LrScanInputs& in);

// Backslashes as slashes, trimmed, ASCII letters in lower case.
std::string match_key(std::string_view text);

// The last one or two segments of a path key, "" when it has none.
std::string tail_key(std::string_view path_key);

}  // namespace importplan
