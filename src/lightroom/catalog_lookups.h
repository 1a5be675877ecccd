// What a Lightroom Classic catalog knows about its images beside the image rows: the keyword
// tree and the keywords given to each image, collections, the people named on face regions,
// published collections, IPTC places, camera and lens, virtual copies, stacks, import dates,
// develop history and process versions. Each is read with one statement into a lookup keyed
// by the catalog's image id; every table and column is optional, and one that is missing or
// unreadable only leaves its lookup empty. Nothing here writes, reports or fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "catalog/sqlite.h"

namespace lightroom {

// Keyword paths climb at most this many names (a loop in the tree ends there).
inline constexpr std::size_t kKeywordPathNames = 32;
// People and published collections keep at most this many distinct names per image.
inline constexpr std::size_t kNamesPerImage = 64;
// The develop history keeps the names of this many latest steps.
inline constexpr std::size_t kHistoryNames = 10;

template <class T>
using ByImage = std::unordered_map<int64_t, T>;

struct KeywordHit {
    std::string name;
    std::string path;  // "Places > France > Paris"
};

struct StackPlace {
    int64_t stack_id = 0;
    std::optional<int64_t> position;
};

struct DevelopHistory {
    int64_t steps = 0;
    std::vector<std::string> names;  // the last named steps, oldest first
};

struct LrImageMaps {
    ByImage<std::vector<std::string>> people;
    ByImage<std::vector<std::string>> published;
    ByImage<std::string> location, city, state, country;
    ByImage<std::string> camera, lens;
    ByImage<std::string> copy_name;
    ByImage<StackPlace> stacks;
    ByImage<std::string> import_dates;
    ByImage<DevelopHistory> history;
    ByImage<std::string> process_versions;
};

// `tables`: the catalog's own table names (`sqlite_master`), as it spells them.
ByImage<std::vector<KeywordHit>> read_keyword_hits(catalog::Connection& conn, const std::vector<std::string>& tables);
ByImage<std::vector<std::string>> read_collections(catalog::Connection& conn, const std::vector<std::string>& tables);
// `images_table`: the image table's name as the catalog spells it.
LrImageMaps read_image_lookups(catalog::Connection& conn, const std::vector<std::string>& tables,
                               const std::string& images_table);

}  // namespace lightroom
