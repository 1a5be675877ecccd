// Whether a photo keeps a full-size working copy, has none, or has one made only when it is
// opened; the sentence that explains the choice; and its record in `working_copy_decisions`.
// The first rule that applies decides (category, camera preview adopted, expensive format,
// unknown size, size), then a measured opening time and the free-space floor may change it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/sqlite.h"
#include "core/result.h"

namespace fullcopy_policy {

struct WorkingCopyDecision {
    std::optional<uint64_t> measured_ms;
    std::string why;
    bool disk_pressure = false;
    std::string plan;  // "persist", "no_copy", "on_demand_only"
    std::string rule;  // "category", "preview_adopted", "original_is_the_working_copy", "expensive_decode",
                       // "measured", "disk_pressure"
};
// The number stored beside a rule (0 to 5).
int64_t rule_number(std::string_view rule);

enum class Tier { High, Medium, Low, Unassessed };

struct PhotoFacts {
    std::string category;  // a known code, "others" otherwise
    std::filesystem::path file;
    std::string hash;
    bool is_raw = false;
    Tier tier = Tier::Unassessed;
};
Result<PhotoFacts> photo_facts(catalog::Connection& conn, const std::filesystem::path& library_root, int64_t photo_id);

// False for raw, memes, non_raw and screenshots; else the category row's flag (false when
// the category is not found). A catalog that cannot be read is an error, never a guess.
Result<bool> category_needs_full_copy(catalog::Connection& conn, std::string_view code);

enum class CopyNeed { NotNeeded, Needed, Unassessed };
Result<CopyNeed> copy_need(catalog::Connection& conn, const std::filesystem::path& library_root, int64_t photo_id);

// The decision, or "There is no photo <id> in the catalog."
Result<WorkingCopyDecision> full_copy_reason(catalog::Connection& conn, const std::filesystem::path& library_root,
                                             int64_t photo_id, std::optional<uint64_t> measured_ms, bool disk_pressure);

// Inserts or replaces the photo's decision row; failures ignored.
void record_decision(catalog::Connection& conn, int64_t photo_id, const WorkingCopyDecision& decision);

}  // namespace fullcopy_policy
