// What every Steward review command begins with and the small records its surfaces share:
// the library's catalog, a photo's thumbnail, the sorter's guess read from a photo's stored
// reasons, the categories a photo can be filed into with their keys, the deletion marks'
// settle step, the "Back one" stack and the upkeep of the stamps' lesson links.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/sqlite.h"
#include "command/args.h"
#include "command/state.h"
#include "core/json.h"
#include "core/result.h"
#include "settings/settings.h"

namespace steward_marks {

inline constexpr const char* kOpenVaultFirst = "Open a vault first.";

struct LibraryCatalog {
    std::filesystem::path root;
    catalog::Connection conn;
    settings::Settings settings;
};

// The settings copied (the lock released at once) and the library's catalog opened on a
// connection of the caller's own; "Open a vault first." without a library folder.
Result<LibraryCatalog> open_library_catalog(command::State& state);

// Drops the marks whose photo is gone and answers how many marks are left (0 when the count
// cannot be read). Never fails.
int64_t settle_marks(catalog::Connection& conn);

// The library root joined with a library-relative path, as text (bytes that are not UTF-8
// become the replacement character).
std::string library_path_text(const std::filesystem::path& root, std::string_view rel_path);

// The move threshold setting held to 50..100.
int64_t move_threshold(const settings::Settings& s);

// The sorter's guess for a photo: the category its stored reasons' first "#" item names
// ("memes" or "screenshots"), with that category's display, the score and threshold held to
// 0..100.
struct SortGuess {
    std::string code;
    std::string display;
    int64_t score = 0;
    int64_t threshold = 0;
};
void to_json(core::Json& j, const SortGuess& g);
// None when the first "#" item names no meme or screenshot, or the category cannot be read.
std::optional<SortGuess> category_for_code(catalog::Connection& conn, std::string_view reasons, int64_t score,
                                           int64_t threshold);

// A category the user can file into from the review surfaces, with the key that files there.
struct CategoryChoice {
    std::string code;
    std::string display;
    std::optional<int64_t> key;
    bool library = false;
    bool unknown = false;
    bool teaches = false;
};
void to_json(core::Json& j, const CategoryChoice& c);
// The switched-on categories with a folder (and "others"), "others" first, keys 1 to 9 in that
// order; "unknown" last with key 0. Never fails: an unreadable list is the built-in one.
std::vector<CategoryChoice> category_choices(catalog::Connection& conn);

// ---- the "Back one" stack

// One step as the page pushes it.
struct BackEntryInput {
    std::string kind;
    std::optional<int64_t> photo_id;
    std::optional<int64_t> batch;
    std::string name;
    std::string into_code;
    std::string into_display;
    int64_t count = 1;
};
// An object by key (`kind` required, `name`, `into_code`, `into_display` and `count` not null
// when given), or an array of at most seven values in that order with the first three present.
Result<BackEntryInput> read_back_entry(const core::Json& v);

struct BackEntry {
    int64_t id = 0;
    std::string kind;
    std::optional<int64_t> photo_id;
    std::optional<int64_t> batch;
    std::string name;
    std::string into_code;
    std::string into_display;
    int64_t count = 1;
};
void to_json(core::Json& j, const BackEntry& e);

// "“<kind>” is not something Back one can reverse."
std::string not_reversible(std::string_view kind);

// Pushes one step and answers its id. Ids are never given out twice, even after a pop: a stamp
// left behind by a popped step can never be taken for a later step's.
Result<int64_t> push_back_entry(catalog::Connection& conn, const BackEntryInput& entry);
Result<std::optional<BackEntry>> newest_back_entry(catalog::Connection& conn);

// Makes sure the index and the trigger that keep stamps' lesson links clean exist.
Status prepare_stamp_links(catalog::Connection& conn);
// "Orrerium could not prepare Steward's Back one record (<cause>), so nothing was changed. Try
// again."
std::string prepare_refusal(std::string_view cause);

}  // namespace steward_marks

namespace command {
template <>
struct ArgCodec<steward_marks::BackEntryInput> {
    static Result<steward_marks::BackEntryInput> read(const core::Json& v) { return steward_marks::read_back_entry(v); }
};
}  // namespace command
