// The library's categories: the kinds of photo sorted out of the ordinary stream (memes,
// screenshots, boarding passes ...) with what happens to them. Each catalog keeps them in
// the `categories` table; ten are built in and always present, so a missing or unreadable
// built-in row reads as its default. Everything here works on the caller's connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command/call_context.h"
#include "catalog/sqlite.h"
#include "core/json.h"
#include "core/result.h"
#include "settings/settings.h"

namespace categories {

// What happens to photos of a category: left where they are, moved into its folder, or
// allowed to go to the Trash when duplicates are cleaned up by category.
enum class Disposition { keep, move, recycle };

std::string_view disposition_text(Disposition d);
// "move" and "recycle" are recognised exactly; any other text reads as keep.
Disposition parse_disposition(std::string_view text);

// One `categories` row.
struct CategoryRecord {
    std::string code;
    std::string display;
    std::string folder;
    Disposition disposition = Disposition::keep;
    bool builtin = false;
    bool enabled = true;
    bool needs_full_copy = false;
    bool auto_recycle = false;
    int64_t auto_recycled = 0;
    int64_t auto_recycle_skipped = 0;
    int64_t auto_recycled_since_armed = 0;
    int64_t auto_recycle_skipped_since_armed = 0;

    bool operator==(const CategoryRecord&) const = default;
};

// `raw` and `non_raw` describe what a file is, not a place photos are filed.
bool is_virtual(std::string_view code);

// The default record of a built-in code (switched as it ships, auto-recycle off, counters
// 0), or none for any other code. Codes compare exactly.
std::optional<CategoryRecord> builtin_category(std::string_view code);

// The category whose code equals `code` exactly: its stored row, or the built-in default
// when the catalog has no row for it; none for a code that is neither stored nor built in.
// A catalog that is busy or cannot be read, or a row holding values of the wrong kind, is an
// error: a default must never stand in for what the user stored.
Result<std::optional<CategoryRecord>> get_category(catalog::Connection& conn, std::string_view code);

// Every category: the stored rows, then the default of each built-in whose row is missing,
// built-ins first, each group in byte order of its code. A catalog that cannot be read, or a
// row holding values of the wrong kind, is an error: defaults never stand in for rows the
// user may have changed.
Result<std::vector<CategoryRecord>> list_categories(catalog::Connection& conn);

// Inserts the record, or for an existing code updates display, folder, disposition,
// enabled, needs_full_copy and auto_recycle only: an existing row keeps its `builtin` and
// its four counters. Fails with "The catalog would not accept that change: <error>".
Status insert_category(catalog::Connection& conn, const CategoryRecord& record);

// Arming auto-recycle starts the since-armed counters again; failures are not reported.
void reset_since_armed_counters(catalog::Connection& conn, std::string_view code);

// Neither folder is ever a delete queue.
inline constexpr std::string_view kUnsureNote =
    "This is in the Unsure folder, which is never a delete queue. Say what it is first \u2014 then recycle it from "
    "that folder.";
inline constexpr std::string_view kUnknownNote =
    "This is in the Unknown folder \u2014 where a photo goes when you looked and could not say what it is. That is "
    "never a delete queue. Say what it is first \u2014 then recycle it from that folder.";

// Why a category may not be given this disposition, in the words Settings refuses it with;
// none when it may. Every writer of a disposition (the settings command, a restore) asks this.
std::optional<std::string> disposition_refusal(std::string_view code, std::string_view display, Disposition wanted);

// Why auto-recycle can never be armed for the code, or none when it may be.
std::optional<std::string_view> auto_recycle_note(std::string_view code);

// A category as the settings screen shows it.
struct CategoryView {
    std::string code;
    std::string display;
    std::string folder;
    Disposition disposition = Disposition::keep;
    bool builtin = false;
    bool enabled = true;
    bool is_virtual = false;
    std::string absolute_path;  // empty when photos of the category are filed nowhere
    bool routes = false;
    std::string recycle_refusal;
    bool auto_recycle = false;
    std::string auto_recycle_refusal;
    int64_t auto_recycled = 0;
    int64_t auto_recycle_skipped = 0;
    int64_t auto_recycled_since_armed = 0;
    int64_t auto_recycle_skipped_since_armed = 0;
};
void to_json(core::Json& j, const CategoryView& v);

// The folder photos of the category are filed into: the user's own folder for memes,
// screenshots and unsure when one is set, else the category's folder inside the library;
// none for a virtual category, an empty folder or no library. The catalog's read failure is
// an error.
Result<std::optional<std::string>> filing_folder(catalog::Connection& conn, const settings::Settings& s,
                                                 std::string_view code);

Result<CategoryView> category_view(catalog::Connection& conn, const settings::Settings& s, const CategoryRecord& record);

// The kinds the sorter files photos into, numbered as stored; the name of each is its
// category code.
enum class RoutedKind { others = 0, memes = 1, screenshots = 2, unsure = 3, boarding_passes = 4, tickets = 5 };
std::string_view routed_kind_code(RoutedKind kind);
// The kind named exactly by the code; none for every other code (unknown, anime, raw ...).
std::optional<RoutedKind> parse_routed_kind(std::string_view code);
// The kind a sort-verdict word files into: meme, screenshot, unsure, boarding_pass and ticket
// give their kinds; every other word, "photo" included, gives others. Compared exactly.
RoutedKind kind_for_verdict(std::string_view verdict);

// The kind to file photos of the category into, or the sentence why nothing can be filed
// there (no such category, a virtual one, switched off, or no kind of its own yet). The
// disposition is not consulted. A catalog read failure is an error sentence too.
Result<RoutedKind> require_fileable(catalog::Connection& conn, std::string_view code);

// The selection of one category's photos by `photos.routed_kind`.
struct RoutedKindFilter {
    std::string code;       // the category really selected; "others" when the asked one cannot be
    std::string condition;  // fixed text placed after WHERE
    std::string display;
};
// memes, unsure, unknown and screenshots (switched on) select their own photos; an empty or
// blank code, "others" and every other category select the ordinary photographs. A catalog
// read failure is an error, never the photographs.
Result<RoutedKindFilter> routed_kind_filter(catalog::Connection& conn, std::string_view code);

// "Orrerium has no category called “<code>”."
std::string no_such_category(std::string_view code);

// ---- commands
Result<std::vector<CategoryView>> categories_list(command::CallContext& ctx);
Result<CategoryView> category_set_disposition(command::CallContext& ctx, std::string code, std::string disposition);
Result<CategoryView> category_set_enabled(command::CallContext& ctx, std::string code, bool enabled);
Result<CategoryView> category_set_folder(command::CallContext& ctx, std::string code, std::string folder);
Result<CategoryView> category_set_auto_recycle(command::CallContext& ctx, std::string code, bool on);

void register_commands(command::CommandTable& table);

}  // namespace categories
