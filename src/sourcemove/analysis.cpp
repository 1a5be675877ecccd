/*
 * Judges the destination first and walks the import's recorded sources only once it is accepted,
 * so a refused analysis leaves with every count of sources at zero. The walk reads the sources a
 * page at a time and puts each in the first group that claims it; what no group claims is present
 * and gets sized. Byte margin, free space and the verdict on fitting are worked out from the
 * totals afterwards. The wording of refusals is shared with the hold a start takes, and both fill
 * a blank library folder in the settings from the caller's, so preview and start judge against the
 * same library.
 */
#include "sourcemove/analysis.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "core/paths.h"
#include "core/text.h"
#include "library/destination.h"
#include "library/folder_identity.h"
#include "library/folders.h"
#include "library/transfer.h"
#include "platform/mounts.h"
#include "settings/folders.h"
#include "sourcemove/tables.h"

namespace sourcemove {

namespace fs = std::filesystem;

void to_json(core::Json& j, const SourceMoveAnalysis& a) {
    j = core::Json::object();
    j["batch_id"] = a.batch_id;
    j["destination"] = a.destination;
    j["refusal"] = a.refusal;
    j["destination_reachable"] = a.destination_reachable;
    j["same_volume"] = a.same_volume;
    j["recorded_count"] = a.recorded_count;
    j["present_count"] = a.present_count;
    j["present_bytes"] = a.present_bytes;
    j["cross_volume_count"] = a.cross_volume_count;
    j["cross_volume_bytes"] = a.cross_volume_bytes;
    j["already_gone"] = a.already_gone;
    j["already_moved_here"] = a.already_moved_here;
    j["archive_sources"] = a.archive_sources;
    j["inside_library"] = a.inside_library;
    j["linked_raw"] = a.linked_raw;
    j["already_there"] = a.already_there;
    j["bytes_required"] = a.bytes_required;
    j["destination_free_bytes"] = a.destination_free_bytes;
    j["fits"] = a.fits;
    j["folders"] = a.folders;
    j["folder_count"] = a.folder_count;
    j["undoable_run_id"] = core::or_null(a.undoable_run_id);
    j["undoable_run_moved"] = a.undoable_run_moved;
}

// Builds the list from settings alone. A folder whose place does not resolve is left out, and one
// within the library is dropped because naming the library already names it.
std::string describe_place(const settings::Settings& s) {
    std::vector<std::string> words{"library"};
    const bool has_library = !settings::is_blank(s.library_root);
    const library::Place library = has_library ? library::Place::of(fs::path(*s.library_root)) : library::Place();
    const auto consider = [&](const std::optional<fs::path>& folder, const char* word) {
        if (!folder) return;
        const library::Place v = library::Place::of(*folder);
        if (v.empty() || v.resolved().empty()) return;
        if (has_library && v.within(library)) return;  // "library" already covers it
        words.emplace_back(word);
    };
    consider(settings::video_folder(s), "video folder");
    consider(settings::raw_vault_dir(s), "RAW vault");
    if (s.originals_vault_dir) consider(settings::default_originals_dir(*s.originals_vault_dir), "protected copy");

    // With three words the loop yields "library, video folder" and the return adds " and RAW
    // vault"; a single word has nothing to join and would otherwise come out as " and library".
    if (words.size() == 1) return words.front();
    std::string phrase;
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
        if (i > 0) phrase += ", ";
        phrase += words[i];
    }
    return phrase + " and " + words.back();
}

// Expects the form `core::normalize_path` gives, since the mount point is folded before the two
// are compared. An empty path counts as a root; when the mount table cannot be read, only the
// empty path and "/" do.
bool is_mount_root(const std::string& comparable) {
    if (comparable.empty() || comparable == "/") return true;
    auto table = platform::read_mount_table();
    if (!table) return false;
    auto mount = platform::mount_holding(*table, comparable);
    return mount && core::fold_path_text(mount->mount_point) == comparable;
}

namespace {

bool analysis_regular_file(const std::string& path, int64_t& size) {
    struct stat st {};
    // `lstat` does not follow a link, so a symbolic link in the source's place counts as gone,
    // just as a folder or a missing file does. `size` is written only on success.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    size = static_cast<int64_t>(st.st_size);
    return true;
}

// Adds two percent and cuts off the fraction: 1000 bytes become 1020, while 10 bytes stay 10.
int64_t with_margin(int64_t bytes) {
    const double wanted = static_cast<double>(bytes) * 1.02;
    // The largest int64_t rounds up to 2^63 as a double, and converting a double that large back
    // is undefined, so anything from there on is capped instead.
    if (!(wanted < static_cast<double>(std::numeric_limits<int64_t>::max()))) return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(wanted);
}

// Finds the newest run of the import that is not undone and still has a moved item. A failed query
// leaves the fields unset, so the analysis goes on as if there were no such run.
void undoable_run(catalog::Connection& conn, int64_t batch_id, SourceMoveAnalysis& a) {
    auto st = conn.prepare(
        "SELECT r.id, (SELECT COUNT(*) FROM source_move_items i WHERE i.run_id = r.id AND i.state = 'moved') "
        "FROM source_move_runs r WHERE r.batch_id=?1 AND r.state <> 'undone' "
        "AND EXISTS (SELECT 1 FROM source_move_items i WHERE i.run_id = r.id AND i.state = 'moved') "
        "ORDER BY r.id DESC LIMIT 1");
    if (!st) return;
    st->bind(1, batch_id);
    auto row = st->step();
    if (!row || !*row) return;
    a.undoable_run_id = st->column_int(0);
    a.undoable_run_moved = st->column_int(1);
}

std::string inside_managed(const std::string& d, const settings::Settings& s) {
    return fmt::format(
        "{} is inside a folder Orrerium manages. This action moves YOUR source files \u2014 the ones you "
        "imported FROM \u2014 so the destination has to be outside your {}.",
        d, describe_place(s));
}

// The sentence that refuses the destination, or nothing.
std::optional<std::string> destination_refusal(const std::string& d, const std::vector<std::string>& managed,
                                               const settings::Settings& s) {
    // Has to come before the test of the first character, because `front()` needs one.
    if (d.empty()) return "Choose a folder to move your source files to.";
    // The system would read the name only up to a NUL, so every check below would be made
    // on another folder than the one the files would go to.
    if (d.find('\0') != std::string::npos)
        return "That folder name holds a character no folder name can have. Choose an absolute folder, like "
               "/media/you/Camera Dumps Done.";
    if (d.front() != '/')
        return fmt::format("{} is not a full path. Choose an absolute folder, like /media/you/Camera Dumps Done.", d);
    const std::string dn = core::normalize_path(fs::path(d));
    if (is_mount_root(dn))
        return fmt::format("{} is the root of a drive. Choose a folder ON a drive, not the drive itself.", d);
    // The verdict is held back until the managed folders have been tried, so a destination inside
    // one of them gets the managed-folder sentence whatever reason the check gave.
    auto checked = library::check_destination(s, d);
    const library::Place place = library::Place::of(fs::path(d));
    const bool managed_holds = std::any_of(managed.begin(), managed.end(), [&](const std::string& folder) {
        return place.within(library::Place::of(fs::path(folder)));
    });
    if (managed_holds) return inside_managed(d, s);
    if (!checked) return destination_refusal_sentence(checked.error(), d, s);
    return std::nullopt;
}

}  // namespace

// Rewords the refusals that concern managed folders or an unreachable place to speak of source
// files; any other reason keeps the sentence it came with.
std::string destination_refusal_sentence(const library::DestinationRefusal& refusal, const std::string& destination,
                                         const settings::Settings& s) {
    using Why = library::DestinationRefusal::Why;
    if (refusal.why == Why::InsideLibrary || refusal.why == Why::InsideProtectedCopy) return inside_managed(destination, s);
    if (refusal.why == Why::Unreachable)
        return fmt::format("{} could not be created or reached. Nothing was moved.", destination);
    return refusal.sentence;
}

Result<library::HeldFolder> hold_move_destination(const settings::Settings& s, const fs::path& library_root,
                                                  const std::string& destination) {
    // Works on a copy, so the caller's settings keep their blank library folder.
    settings::Settings with_root = s;
    if (settings::is_blank(with_root.library_root) && !library_root.empty()) with_root.library_root = library_root.string();
    auto held = library::hold_destination(with_root, destination);
    if (!held) return fail(destination_refusal_sentence(held.error(), destination, with_root));
    return std::move(held->folder);
}

Result<SourceMoveAnalysis> analyze_source_move(catalog::Connection& conn, const fs::path& library_root,
                                               const settings::Settings& s, int64_t batch_id,
                                               const std::string& destination) {
    // Needed before the lookup of an undoable run, which swallows its errors: a missing table
    // would pass there for "no earlier move".
    if (auto ok = ensure_tables(conn); !ok) return fail(std::move(ok.error()));
    SourceMoveAnalysis a;
    a.batch_id = batch_id;
    a.destination = destination;
    const std::string d = core::trimmed(destination);
    // Done ahead of the refusal, so that even a refused destination tells which earlier move can
    // be put back.
    undoable_run(conn, batch_id, a);

    const auto managed = library::managed_folders(library_root.string(), s);
    settings::Settings with_root = s;
    if (settings::is_blank(with_root.library_root) && !library_root.empty()) with_root.library_root = library_root.string();
    if (auto refusal = destination_refusal(d, managed, with_root)) {
        a.refusal = std::move(*refusal);
        return a;
    }
    // An existing parent is enough, because a start makes the folder itself: "/media/usb/Done" is
    // reachable when only "/media/usb" exists.
    a.destination_reachable = core::exists_no_follow(d) || core::exists_no_follow(fs::path(d).parent_path());

    const library::PlaceSet managed_places(managed);
    // A source already in the destination folder: the same folder, under whichever name.
    const auto destination_id = library::folder_id(fs::path(d));
    // Holds normalised parent folders, so two spellings that normalise alike count as one folder.
    std::unordered_set<std::string> met;
    std::string after;
    // The last source of a page is the cursor for the next, and an empty page ends the walk. An
    // import without recorded sources ends at once with zero counts.
    for (;;) {
        auto page = batch_sources(conn, batch_id, after);
        if (!page) return fail(std::move(page.error()));
        if (page->empty()) break;
        after = page->back().src;
        // Each source raises `recorded_count` and exactly one other group: archive, inside the
        // library, linked, gone, already there or present. Of 10 sources with 2 in archives and 1
        // gone, 7 are present. The order of the tests decides where a source that fits several is
        // counted, so a linked RAW file in a managed folder counts as inside the library.
        for (const auto& source : *page) {
            const std::string& p = source.src;
            ++a.recorded_count;
            if (p.find("::") != std::string::npos) {
                ++a.archive_sources;
                continue;
            }
            if (managed_places.holds(p)) {
                ++a.inside_library;
                continue;
            }
            if (source.linked) {
                ++a.linked_raw;
                continue;
            }
            int64_t size = 0;
            if (!analysis_regular_file(p, size)) {
                ++a.already_gone;
                // A part of `already_gone`, not a group of its own; adding both to a sum would
                // count the source twice.
                if (moved_to(conn, core::normalize_path(p))) ++a.already_moved_here;
                continue;
            }
            const fs::path parent = fs::path(p).parent_path();
            const std::string parent_norm = parent.empty() ? std::string() : core::normalize_path(parent);
            // Without an id for the destination nothing can be already there; the guard also keeps
            // two missing ids from passing as the same folder.
            if (!parent.empty() && destination_id && library::folder_id(parent) == destination_id) {
                ++a.already_there;
                continue;
            }
            ++a.present_count;
            a.present_bytes += size;
            // Asked for each file, since the sources of one import can lie on several drives.
            if (!library::same_volume(p, d)) {
                ++a.cross_volume_count;
                a.cross_volume_bytes += size;
            }
            // Every new folder is counted but only the first eight are named: 12 folders give a
            // count of 12 and 8 entries.
            if (!parent.empty() && met.insert(parent_norm).second) {
                ++a.folder_count;
                if (a.folders.size() < 8) a.folders.push_back(parent.string());
            }
        }
    }
    // Also true when no source is present, as nothing then crosses.
    a.same_volume = a.cross_volume_count == 0;
    a.bytes_required = with_margin(a.cross_volume_bytes);
    const auto free = library::free_space_at(d);
    // Free space beyond int64_t is capped rather than turned negative, and an unreadable figure
    // becomes 0.
    a.destination_free_bytes =
        free ? static_cast<int64_t>(std::min<uint64_t>(*free, std::numeric_limits<int64_t>::max())) : 0;
    // A move within one file system needs no room, so it fits even with free space unknown. With
    // 1000 bytes crossing, 1020 are required and 1010 free do not fit.
    a.fits = a.bytes_required == 0 || a.destination_free_bytes >= a.bytes_required;
    return a;
}

}  // namespace sourcemove
