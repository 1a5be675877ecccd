// The Steward profile file (extension `.stewardprofile`): every sort correction a library's
// sorter was taught, grouped by learning domain, with the learning switch, sealed with a
// BLAKE3 checksum over a canonical form of its contents. A photograph is named only by its
// content hash; nothing in the file is a picture, a file name or a folder path.
//
// The export builds the file from a catalog; the import proves a file (readable, the format,
// a version it reads, the checksum, every row key) before it merges anything.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "catalog/sqlite.h"
#include "core/json.h"
#include "core/result.h"

namespace steward_profile {

inline constexpr const char* kFormat = "steward-profile";
inline constexpr uint32_t kHighestVersion = 2;
inline constexpr const char* kSortDomain = "orrerium.sort";

struct ProfileRow {
    std::string row_key;
    bool forgotten = false;
    std::string subject_key, signals, evidence, machine_said, human_said;
    uint8_t score = 0, threshold = 0;
    std::string source, ts;
};

struct DomainBlock {
    bool enabled = true;
    std::vector<ProfileRow> corrections;
};

struct TrainingEvent {
    std::string content_hash, chosen_category;
    std::optional<std::string> model_guess;
    std::optional<float> model_confidence;
    std::string ts;
    std::optional<core::Json> region_features;
};

struct File {
    std::string format = kFormat;
    uint32_t format_version = 1;
    std::string steward_version, exported_at, exported_by;
    std::map<std::string, DomainBlock> domains;
    std::map<std::string, std::vector<TrainingEvent>> events;
};

// The compact canonical text the checksum is computed over.
std::string canonical_form(const File& f);
std::string profile_checksum(const File& f);
std::string profile_row_key(const std::string& domain, const ProfileRow& row);

struct ReadProfile {
    File file;
    std::string checksum;
};
// The reading rules: one JSON object, records strict, the two maps keeping a later key.
Result<ReadProfile> read_profile(std::string_view bytes);
// Reading and the four checks before use, in their order; the refusal sentence of the first
// that fails.
Result<File> prove_profile(std::string_view bytes);

// The file's text as written: the body fields, then `checksum`, two-space indentation.
std::string file_text(const File& f, const std::string& checksum);

// The catalog's part: the one sort domain, its corrections as profile rows, the merge.
Result<std::vector<std::string>> profile_domains(catalog::Connection& conn);
Result<std::vector<ProfileRow>> profile_rows(catalog::Connection& conn, const std::string& domain);
// The library's profile as file text; read-only.
Result<std::string> export_profile(catalog::Connection& conn, const std::string& exported_by,
                                   const std::string& exported_at);
// Adds the rows whose key the catalog does not hold, a row the file says was forgotten
// forgotten on its own row (the reset mark never moves); answers how many were added.
Result<uint64_t> merge_profile_rows(catalog::Connection& conn, const std::string& domain,
                                    const std::vector<ProfileRow>& rows);

}  // namespace steward_profile
