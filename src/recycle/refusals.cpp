/*
 * Decides whether a photo may go to the Trash on a rule's account, and words the answer as a
 * sentence for the user. recycle_refusal and sweep_disposition read the catalog and lean the same
 * way: a row or category that cannot be read counts as a reason to keep. The two live_copy_of_hash
 * forms end in one proof of a second copy on disk, and last_copy_sentence words the case where
 * there is none. tally_left_alone counts refusals by their exact text, so the wording of a
 * sentence is also its key.
 */
#include "recycle/refusals.h"

#include <array>
#include <vector>

#include <fmt/format.h>

#include "catalog/shared.h"
#include "categories/categories.h"
#include "core/text.h"
#include "library/kept_copy.h"
#include "library/protected_copy.h"

namespace recycle {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLinkedRaw =
    "This file is your own RAW file, in your own folder. Orrerium holds a link to it and never took custody of it, so "
    "no automatic rule sends it to the Trash. Delete it yourself if you mean to.";
constexpr const char* kUnsure =
    "This is in the Unsure folder, which is never a delete queue. Say what it is first \u2014 then recycle it from "
    "that folder.";
constexpr const char* kUnknown =
    "This is in the Unknown folder \u2014 where a photo goes when you looked and could not say what it is. That is "
    "never a delete queue. Say what it is first \u2014 then recycle it from that folder.";
constexpr const char* kOtherReasons =
    "Left alone for other reasons \u2014 open the group itself to see what Orrerium said about each copy.";

// Compared exactly, so "Raw" is not "raw". The size must follow the list: a slot left unfilled
// would be an empty code, and normalize_kind would then let an empty string through as built in.
constexpr std::array<std::string_view, 10> kBuiltInKinds = {"raw",     "memes",   "anime",   "unsure",      "others",
                                                            "unknown", "non_raw", "tickets", "screenshots",
                                                            "boarding_passes"};


}  // namespace

// Checks run from the photo's own row to its duplicate sets to its place on disk, and the first
// that applies gives the sentence. An unprepared query, a failed step and an absent row all end in
// a refusal, so nullopt means that each check was made and passed.
std::optional<std::string> recycle_refusal(catalog::Connection& conn, const fs::path& library_root, int64_t photo_id) {
    const std::string missing = fmt::format("There is no photo {} in the catalog.", photo_id);
    std::string name, rel_path;
    int64_t raw_linked = 0;
    std::optional<std::string> routed_kind;
    {
        // routed_kind is read without COALESCE: a NULL stays an empty optional, which equals
        // neither "unsure" nor "unknown" below.
        auto st = conn.prepare(
            "SELECT COALESCE(original_name,''), COALESCE(rel_path,''), COALESCE(raw_linked,0), routed_kind FROM photos "
            "WHERE id=?1");
        if (!st) return missing;
        st->bind(1, photo_id);
        auto row = st->step();
        if (!row || !*row) return missing;
        name = st->column_text(0);
        rel_path = st->column_text(1);
        raw_linked = st->column_int(2);
        routed_kind = st->column_opt_text(3);
    }
    if (raw_linked != 0) return std::string(kLinkedRaw);
    if (routed_kind == "unsure") return std::string(kUnsure);
    if (routed_kind == "unknown") return std::string(kUnknown);
    {
        // A kept mark that cannot be read may be the best copy: it is left alone, never
        // recycled on the guess that it is not.
        const std::string unread = fmt::format(
            "Orrerium could not read whether \u201c{}\u201d is the best copy of a duplicate set, so no rule sends it "
            "to the Trash now. Try again in a moment.",
            name);
        auto st = conn.prepare("SELECT COUNT(*) FROM dup_members WHERE photo_id=?1 AND kept=1");
        if (!st) return unread;
        st->bind(1, photo_id);
        auto row = st->step();
        if (!row || !*row) return unread;
        // One kept mark in any group is enough, even if the photo is an unkept member of another.
        if (st->column_int(0) >= 1)
            return fmt::format("\u201c{}\u201d is the best copy Orrerium kept out of its duplicate set. The best copy "
                               "of a picture is never recycled, by any path in this program.",
                               name);
    }
    // With an empty rel_path the join would name the library root itself, not a file, so the check
    // is passed over.
    if (!rel_path.empty())
        if (auto refused = library::refuse_inside_protected_copy(library_root / rel_path)) return refused;
    return std::nullopt;
}

std::optional<fs::path> live_copy_of_hash(catalog::Connection& conn, const file_guard::Roots& roots,
                                          std::string_view hash, const fs::path& file_path) {
    // Only the path outlives this call; the proof ends here, so the answer tells what was true at
    // the time of the look.
    if (auto live = kept_copy::prove_live_copy(conn, roots, hash, file_path)) return live->proof.path();
    return std::nullopt;
}

std::optional<fs::path> live_copy_of_hash(catalog::Connection& conn, const fs::path& library_root,
                                          std::string_view hash, const fs::path& file_path) {
    // A whole path under the library (an archived copy inside it) lies under the library too.
    file_guard::Roots roots = file_guard::Roots::library_only(library_root);
    roots.others.push_back(library_root);
    return live_copy_of_hash(conn, roots, hash, file_path);
}

// Once 24 reasons are held, a new one is counted under the collecting sentence, while those
// already known keep counting under their own. The cap matters for reasons that quote a file name,
// since each name makes another key.
void tally_left_alone(LeftAloneTally& tally, const std::string& reason, const std::string& item_name) {
    const std::string& key = (tally.size() >= kMaxTallyReasons && !tally.contains(reason)) ? std::string(kOtherReasons)
                                                                                           : reason;
    // try_emplace leaves an existing entry untouched, so the name stays that of the first item;
    // the count starts at 0 and is raised below for new and old entries alike.
    auto [it, inserted] = tally.try_emplace(key, 0, item_name);
    ++it->second.first;
}

std::string normalize_kind(std::string_view code) {
    for (auto k : kBuiltInKinds)
        if (k == code) return std::string(code);
    return "non_raw";
}

categories::Disposition sweep_disposition(catalog::Connection& conn, std::string_view code) {
    // Tested before the catalog is read, so no stored disposition can open these two to a sweep.
    if (code == "unsure" || code == "unknown") return categories::Disposition::keep;
    // What the user stored decides; a category that cannot be read is never swept on a guess.
    auto stored = categories::get_category(conn, code);
    // The outer test is a failed read, the inner one a code without a category; both keep.
    if (!stored || !*stored) return categories::Disposition::keep;
    return (*stored)->disposition;
}

// Looks at nothing itself: the caller must already have found that no live copy exists.
std::string last_copy_sentence(std::string_view original_name, std::string_view archive_path) {
    return fmt::format(
        "\u201c{}\u201d was KEPT: it is the only copy of those bytes Orrerium can find. The library photo it was "
        "archived against is no longer on disk, so sending this file to the Trash would lose the photograph itself. "
        "Use \u201cImport anyway\u201d to put it back in the library, or reconnect the drive the library lives on and "
        "try again. ({})",
        original_name, archive_path);
}

}  // namespace recycle
