// The comparison of the library's best copies with an Immich server's files, byte for byte by
// SHA-1: the report that is at once its progress, checkpoint and result; the in-memory index
// of the server's fingerprints; the resume prints that keep a stopped run from counting a
// match twice; and the job body, which lists the server, then reads each photo once.
//
// The job only reads: one kind of request to the server, the catalog's `photos` and its own
// `jobs` row, and the library's files. It writes its own row's checkpoint and nothing else.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "catalog/sqlite.h"
#include "core/json.h"
#include "core/result.h"
#include "jobs/executor.h"
#include "jobs/outcome.h"

namespace compare {

struct IndexCounts {
    uint64_t listed = 0;
    uint64_t fingerprinted = 0;
    uint64_t without_fingerprint = 0;
    uint64_t external_library = 0;
    uint64_t unreadable = 0;
    uint64_t videos = 0;
    uint64_t bytes_known = 0;
    uint64_t repeated = 0;

    core::Json serialize() const;
    // Absent counts read as 0; a value of another type refuses the whole block.
    static Result<IndexCounts> deserialize(const core::Json& j);
};

struct Tally {
    uint64_t local_checked = 0;
    uint64_t local_read = 0;
    uint64_t local_skipped_by_size = 0;
    uint64_t local_unreadable = 0;
    uint64_t local_bytes_read = 0;
    uint64_t matched_files = 0;
    uint64_t matched_assets = 0;
    uint64_t matched_bytes = 0;

    core::Json serialize() const;
    static Result<Tally> deserialize(const core::Json& j);
};

struct CompareReport {
    std::string phase;
    std::string address;
    IndexCounts server;
    Tally tally;
    uint64_t library_total = 0;
    std::string current;
    std::string resume_prints;

    // Keys in ascending order; `resume_prints` only when it is not empty.
    core::Json serialize() const;
    // Reads a stored report: every field optional, unknown keys ignored; a key given twice
    // or a value of the wrong type refuses the whole text.
    static Result<CompareReport> read(std::string_view text);
};

using Print = std::array<unsigned char, 20>;

struct PrintEntry {
    uint64_t bytes = 0;
    uint32_t count = 0;
    bool matched = false;
};

struct PrintHash {
    size_t operator()(const Print& p) const noexcept;
};
struct SeenKey {
    std::array<unsigned char, 16> bytes{};
    bool operator==(const SeenKey&) const = default;
};
struct SeenHash {
    size_t operator()(const SeenKey& k) const noexcept;
};

struct ServerIndex {
    std::unordered_map<Print, PrintEntry, PrintHash> prints;
    std::unordered_set<uint64_t> sizes;
    std::unordered_set<SeenKey, SeenHash> seen;
    IndexCounts counts;
    bool size_unknown = false;
};

// `UPDATE jobs SET checkpoint, progress_json` of the job's own row; a database error is
// dropped and the earlier checkpoint stays.
void save_checkpoint(catalog::Connection& conn, std::optional<int64_t> job_id, int64_t last_photo_id,
                     const CompareReport& report);

std::vector<Print> matched_prints(const ServerIndex& index);
std::string encode_prints(const std::vector<Print>& prints);
// None when the text is not canonical base64 or its length is not a whole number of prints.
std::optional<std::vector<Print>> decode_prints(std::string_view text);

jobs::JobOutcome stopped_outcome(bool stop, const CompareReport& report, const std::vector<Print>& prints);
jobs::JobOutcome failed_outcome(std::string message, const CompareReport& report, const std::vector<Print>& prints);

// The 20 bytes of a standard base64 checksum, after trimming white space; none otherwise.
std::optional<Print> decode_checksum(std::string_view text);

// The job body for `catalog_export` rows whose mode is `immich_compare`.
jobs::JobOutcome run_compare_job(jobs::JobInputs& in);

}  // namespace compare
