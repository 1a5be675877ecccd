// The Lightroom step of an import-plan scan: once a source has been scanned into the plan,
// every Lightroom Classic catalog in it that the plan does not know yet is read, recorded in
// `lr_catalogs` with a note for the user, and each of its images with something worth
// bringing in is stored as an `lr_harvest` row. Every unmatched harvest row of the plan is
// matched to one of the plan's files. Nothing reaches a photo here: the import applies the
// matched rows afterwards.
//
// A Lightroom image is matched to a file by its name: the one file of that name, or among
// several the one in a folder named like the image's own folder (or, failing that, the one
// taken at the very moment the catalog gives). A file whose own capture date (from its EXIF
// or XMP, never its modified time) is another day than the catalog's is another photo that
// happens to share the name, as a card's IMG_0001.JPG of another year: it is never chosen.
//
// A catalog's images are written as the catalog is read, each matched before its row is
// written, in batches that commit at least every 200 ms; memory holds one image at a time
// beside the plan's file names and the reader's compact lookups.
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

// The capture time ("YYYY-MM-DD hh:mm:ss") the plan's file in `rel_dir` ("" at the source's
// root) named `name` gives itself (EXIF or XMP), or none when it gives none.
using CaptureOf = std::function<std::optional<std::string>(const std::string& rel_dir, const std::string& name)>;

struct LrScanInputs {
    catalog::Connection& conn;
    int64_t plan_id = 0;
    std::string source_kind;  // "archive", or a folder for anything else
    std::filesystem::path source;
    core::SharedFlag stop;
    Result<std::filesystem::path> scratch = fail(std::string("no scratch folder"));
    CaptureOf capture_of;
    // How many threads the reading of a catalog may keep busy (the scan's own grant).
    unsigned workers = 1;
};

LrScanSummary find_catalogs(LrScanInputs& in);

// Backslashes as slashes, trimmed, ASCII letters in lower case.
std::string match_key(std::string_view text);

// The last one or two segments of a path key, "" when it has none.
std::string tail_key(std::string_view path_key);

}  // namespace importplan
