// The category store: the five category packs built into Orrerium (fixed constants; nothing
// is downloaded, read or stored), the online store's state (always "absent": there is no
// online store to reach), and suggestions for new categories, queued one JSON line each in
// the library's outbox channel "suggestions" and listed newest first. Nothing is sent.
// All four commands run on the command thread and take no lock.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "command/call_context.h"
#include "core/json.h"
#include "core/result.h"

namespace categorystore {

struct StoreEntry {
    std::string category_code;
    std::string depot_id;
    std::string display_name;
    std::string folder_name;
    std::string version;
    std::string description;
    std::string licence;
    std::string kind;
    uint64_t size_bytes = 0;
    bool locked = false;
    bool default_enabled = false;
    core::Json brains;
};
void to_json(core::Json& j, const StoreEntry& e);

// The built-in packs, in the order the store shows them.
std::vector<StoreEntry> builtin_entries();

struct QueuedSuggestion {
    std::string record;
    std::string name;
    std::string why;
    std::optional<std::string> example_description;
    std::string day;
};
void to_json(core::Json& j, const QueuedSuggestion& s);

inline constexpr const char* kSuggestionRecord = "orrerium.suggestion.v1";
inline constexpr const char* kSuggestionChannel = "suggestions";
inline constexpr const char* kNameAndWhyRequired = "A name and a short why are both required.";
// What the store's own form allows; a longer value is refused the same way here.
inline constexpr std::size_t kNameMostCharacters = 60;
inline constexpr std::size_t kWhyMostCharacters = 2000;

// One line of a suggestions file, or none when it is not a suggestion (blank, damaged, or
// lacking `record`, `name`, `why` or `day`).
std::optional<QueuedSuggestion> parse_suggestion_line(std::string_view line);

Result<std::vector<StoreEntry>> category_store_view(command::CallContext& ctx);
Result<core::Json> category_store_online_state(command::CallContext& ctx);
Status category_store_suggest(command::CallContext& ctx, std::string name, std::string why,
                              std::optional<std::string> example_description);
Result<std::vector<QueuedSuggestion>> category_store_suggestions(command::CallContext& ctx);

void register_commands(command::CommandTable& table);

}  // namespace categorystore
