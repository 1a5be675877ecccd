/*
 * Serves a fixed table of category packs and keeps a queue of suggested categories as JSON lines
 * in the library's outbox. A suggestion is trimmed and measured, turned into one JSON line and
 * appended to a file named after the day. Listing goes the other way: it reads the channel's
 * files, parses line by line and reverses the result. The writer and parse_suggestion_line share
 * one set of field names, so a change to one must be made in the other. No state is held in
 * memory; every command but the online state first needs a library root from the settings.
 */
#include "categorystore/categorystore.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "core/dates.h"
#include "core/strict_json.h"
#include "core/text.h"
#include "core/utf8.h"
#include "library/folders.h"
#include "outbox/outbox.h"
#include "settings/settings.h"

namespace categorystore {

namespace fs = std::filesystem;
using core::Json;

void to_json(Json& j, const StoreEntry& e) {
    j = Json::object();
    j["category_code"] = e.category_code;
    j["depot_id"] = e.depot_id;
    j["display_name"] = e.display_name;
    j["folder_name"] = e.folder_name;
    j["version"] = e.version;
    j["description"] = e.description;
    j["licence"] = e.licence;
    j["kind"] = e.kind;
    j["size_bytes"] = e.size_bytes;
    j["locked"] = e.locked;
    j["default_enabled"] = e.default_enabled;
    j["brains"] = e.brains;
}

// The display name doubles as the folder name, so p.name is passed twice. Every pack reports size
// 0 and the kind "rules"; "others" is the one locked pack, and "anime" the one that starts
// switched off.
std::vector<StoreEntry> builtin_entries() {
    struct Pack {
        const char* code;
        const char* depot;
        const char* name;
        bool locked;
        bool on;
        const char* description;
    };
    static constexpr Pack kPacks[] = {
        {"others", "cat-photographs", "Photographs", true, true,
         "Every ordinary photograph. Always on, and never deleted."},
        {"screenshots", "cat-screenshots", "Screenshots", false, true,
         "Captures of a screen \u2014 apps, chats, web pages."},
        {"memes", "cat-memes", "Memes", false, true, "Jokes, reaction images, and things forwarded to you."},
        {"anime", "cat-anime", "Anime & Animated", false, false,
         "Drawn and animated stills \u2014 anime, cartoons, digital art."},
        {"unknown", "cat-unknown", "Unknown", false, true,
         "You looked and could not say. Never a guess, never a delete queue."},
    };
    std::vector<StoreEntry> out;
    for (const Pack& p : kPacks)
        out.push_back(StoreEntry{p.code, p.depot, p.name, p.name, "0.0.01", p.description, "proprietary-tiberonworks",
                                 "rules", 0, p.locked, p.on, Json{{"state", "rules_only"}}});
    return out;
}

// Sets the field names of the stored line as well as of the command's answer. An example that was
// not given is still written, as null, which the parser accepts.
void to_json(Json& j, const QueuedSuggestion& s) {
    j = Json::object();
    j["record"] = s.record;
    j["name"] = s.name;
    j["why"] = s.why;
    j["example_description"] = core::or_null(s.example_description);
    j["day"] = s.day;
}

// Strict about types, lenient about extras: the four required fields must be strings, though they
// may be empty, and unknown fields are ignored.
std::optional<QueuedSuggestion> parse_suggestion_line(std::string_view line) {
    if (!strict_json::within_depth(line)) return std::nullopt;
    auto doc = strict_json::parse(line);
    if (!doc || !doc->value.is_object()) return std::nullopt;
    const Json& v = doc->value;
    auto text = [&](const char* key) -> std::optional<std::string> {
        auto it = v.find(key);
        if (it == v.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    QueuedSuggestion s;
    auto record = text("record"), name = text("name"), why = text("why"), day = text("day");
    if (!record || !name || !why || !day) return std::nullopt;
    s.record = std::move(*record);
    s.name = std::move(*name);
    s.why = std::move(*why);
    s.day = std::move(*day);
    // Absent and null both mean no example. Any other value that is not text marks the line as
    // damaged, and the whole line is dropped.
    if (auto it = v.find("example_description"); it != v.end() && !it->is_null()) {
        if (!it->is_string()) return std::nullopt;
        s.example_description = it->get<std::string>();
    }
    return s;
}

namespace {

// Counts UTF-8 characters, not bytes, so a name of 40 three-byte characters measures 40 against
// the limit of 60, not 120.
std::size_t characters(std::string_view s) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < s.size(); i += core::utf8_char_length(s, i)) ++count;
    return count;
}

fs::path own_folder(const fs::path& root) { return root / std::string(library::kOwnFolderName); }


// None means the file could not be opened or read; an empty file gives an empty string.
std::optional<std::string> read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

}  // namespace

Result<std::vector<StoreEntry>> category_store_view(command::CallContext& ctx) {
    // The root is not used for the answer; it is looked up so the store refuses in the same way as
    // the suggestion commands when no library is set.
    if (auto root = settings::library_root_or_refuse(ctx.state); !root) return fail(std::move(root.error()));
    return builtin_entries();
}

Result<Json> category_store_online_state(command::CallContext&) { return Json("absent"); }

Status category_store_suggest(command::CallContext& ctx, std::string name, std::string why,
                              std::optional<std::string> example_description) {
    // Both texts are trimmed before they are tested, so blanks alone count as missing and outer
    // spaces do not use up the limit. The trimmed forms are what is stored.
    const std::string clean_name = core::trimmed(name);
    const std::string clean_why = core::trimmed(why);
    if (clean_name.empty() || clean_why.empty()) return fail(kNameAndWhyRequired);
    if (characters(clean_name) > kNameMostCharacters) return fail("Keep the name under 60 characters.");
    if (characters(clean_why) > kWhyMostCharacters) return fail("Keep the reason under 2000 characters.");
    auto root = settings::library_root_or_refuse(ctx.state);
    if (!root) return fail(std::move(root.error()));

    QueuedSuggestion s;
    s.record = kSuggestionRecord;
    s.name = clean_name;
    s.why = clean_why;
    // An example of white space alone is stored as none; any other is kept as typed, outer spaces
    // included.
    if (example_description && !core::trim_white_space(*example_description).empty())
        s.example_description = std::move(*example_description);
    s.day = core::today_ymd();

    // The channel lives inside the library folder; a library folder that is not there (its
    // drive unplugged) is never made anew by a suggestion.
    std::error_code ec;
    // The error code overload keeps a failed lookup from throwing: a folder that cannot be
    // examined is answered like one that is not there.
    if (!root->is_absolute() || !fs::is_directory(*root, ec))
        return fail(root->string() + ": " + core::errno_text(ENOENT));
    // One whole line forced to disk, so a suggestion the page was told is saved survives a power
    // cut; written only into the library's own outbox, no link followed on the way.
    auto folder = outbox::hold_channel(own_folder(*root), kSuggestionChannel, true);
    if (!folder) return fail(std::move(folder.error()));
    // The day names the file, so suggestions of one day gather in one file. JSON escapes line
    // breaks inside strings, so a reason of several lines still takes up one line, which the
    // reader's split at "\n" relies on.
    if (auto ok = folder->append(s.day + ".jsonl", strict_json::dump_compact(Json(s)) + "\n", 0644, true); !ok)
        return ok;
    // Runs after a successful append, so a refused or failed suggestion leaves the older ones
    // untouched.
    outbox::trim_channel(own_folder(*root), kSuggestionChannel);
    return {};
}

Result<std::vector<QueuedSuggestion>> category_store_suggestions(command::CallContext& ctx) {
    auto root = settings::library_root_or_refuse(ctx.state);
    if (!root) return fail(std::move(root.error()));
    std::vector<QueuedSuggestion> out;
    for (const auto& file : outbox::list_channel(own_folder(*root), kSuggestionChannel)) {
        auto text = read_text(file.file);
        // An unreadable file is passed over so that the others can still be listed.
        if (!text) continue;
        std::string_view rest(*text);
        while (!rest.empty()) {
            const auto end = rest.find('\n');
            // Without a final line break end is npos, and substr then takes all that is left, so a
            // last unterminated line is still parsed.
            std::string_view line = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            if (line.ends_with('\r')) line.remove_suffix(1);
            if (auto s = parse_suggestion_line(line)) out.push_back(std::move(*s));
        }
    }
    // Newest first depends on list_channel giving the oldest file first: lines are appended at the
    // end of a file, so one reverse of the whole list turns both files and lines around.
    std::reverse(out.begin(), out.end());
    return out;
}

void register_commands(command::CommandTable& table) {
    table.bind<&category_store_view>("category_store_view");
    table.bind<&category_store_online_state>("category_store_online_state");
    table.bind<&category_store_suggest>("category_store_suggest");
    table.bind<&category_store_suggestions>("category_store_suggestions");
}

}  // namespace categorystore
