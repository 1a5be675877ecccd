// Finding the library's RAW+JPEG pairs: every photo's stem and RAW-ness written into a scan
// table of the caller's connection, the stems that hold both kinds, the photos of one stem
// paired by capture moment, and each pair judged. The read-only report of what resolving
// would do is the scan's result.
//
// The scan table is temporary: it lives on the connection that made it until that connection
// closes or the next scan drops it, so two scans on two connections never share rows. The
// resolution job relies on the table still being there after its own scan.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "catalog/sqlite.h"
#include "core/json.h"
#include "core/result.h"
#include "core/threads.h"
#include "jobs/preparing.h"

namespace pairs {

// One photo of a stem.
struct StemPhoto {
    int64_t id = 0;
    std::string original_name;
    std::string taken_at;
    std::optional<int64_t> subsec_ms;
    bool is_raw = false;
};

struct ArchiveSample {
    std::string keep, archive;
    int64_t bytes = 0;
    bool dimensions_differ = false;
};
struct AdoptSample {
    std::string raw, jpeg;
    int64_t bytes = 0;
    std::string pixels;
};
struct ReasonSample {
    std::string raw, jpeg, reason;
};

// What a resolution would do, as the scan counted it.
struct PairsAnalysis {
    int64_t photos_scanned = 0, pairs_found = 0, full_copy_adoptions = 0, bytes_adopted = 0, sub_full_archives = 0,
            raws_awaiting_full_copy = 0, edited_pairs = 0, unrankable_pairs = 0, bytes_reclaimable = 0;
    std::vector<ArchiveSample> samples;
    std::vector<AdoptSample> adopt_samples;
    std::vector<ReasonSample> edited_samples;      // `jpeg` is written as "edited"
    std::vector<ReasonSample> unrankable_samples;
    int64_t dimension_mismatches = 0;
};
core::Json to_json(const PairsAnalysis& a);

inline constexpr std::size_t kMaxPairSamples = 8;

// The stem of an original name: the text before its last full stop (the whole name without
// one), ASCII letters lower-cased.
std::string stem_of(std::string_view original_name);

// Fills the scan table from the catalog 256 photos at a time and judges every pair. With a
// job's `control` the stems are reported as they pass and its flags stop the scan with their
// marker texts; `stop` alone stops it with `jobs::kPairScanCancelled`.
Result<PairsAnalysis> scan_pairs(catalog::Connection& conn, const std::filesystem::path& library_root,
                                 const SensorOf& sensor_of, const SidecarOf& sidecar_of, const core::SharedFlag& stop,
                                 const jobs::PrepareContext* control);

// The stems holding both a RAW and a non-RAW photo, in order (the scan table must exist).
Result<std::vector<std::string>> candidate_stems(catalog::Connection& conn);
// The photos of one stem, by id.
Result<std::vector<StemPhoto>> photos_of_stem(catalog::Connection& conn, const std::string& stem);
// (RAW id, JPEG id) pairs: each RAW in id order takes the first unused non-RAW photo taken
// within 2,000 ms of it; a photo is in at most one pair.
std::vector<std::pair<int64_t, int64_t>> match_capture_moments(const std::vector<StemPhoto>& photos);

}  // namespace pairs
