// The fixed catalogue of the nine sections a decisions backup is made of, in the one order
// every list of sections follows: key, the label and explanation the user reads, how the
// section's rows join a library, and the query that counts what a library holds of it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace catbackup {

enum class SectionJoin { self_contained, attach_if_possible, requires_photo };
std::string_view join_word(SectionJoin join);

struct SectionSpec {
    std::string_view key;
    std::string_view label;
    std::string_view detail;
    SectionJoin join;
    bool default_on;
    std::string_view count_query;
};

const std::array<SectionSpec, 9>& section_catalogue();

// The section whose key is exactly `key` (no case folding, no trimming).
std::optional<SectionSpec> find_section(std::string_view key);
// The keys the catalogue does not hold, in their order, repeats kept.
std::vector<std::string> unknown_sections(const std::vector<std::string>& keys);
// The catalogue's label of the key, or the key itself when it holds none.
std::string section_label(std::string_view key);

// One section as the preview and the inspection report it.
struct SectionEntry {
    std::string key;
    std::string label;
    std::string detail;
    std::string join;
    bool default_on = true;
    int64_t rows = 0;
};
SectionEntry entry_for(const SectionSpec& def, int64_t rows);
core::Json write_section_entries(const std::vector<SectionEntry>& entries);

}  // namespace catbackup
