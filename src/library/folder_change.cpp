#include "library/folder_change.h"

#include <map>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "core/text.h"
#include "library/file_guard.h"
#include "settings/folder_checks.h"

namespace library {

namespace fs = std::filesystem;

namespace {

std::string folder_key(const fs::path& p) {
    std::string text = p.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// Whether the guard reaches what lies below `folder` through one of `roots`.
bool covered(const file_guard::Roots& roots, const fs::path& folder) {
    return static_cast<bool>(file_guard::place_of(roots, (folder / "x").string(), file_guard::Act::Read));
}

// The words the page uses for the folder setting that names `folder` in `s`.
std::string label_of(const settings::Settings& s, const fs::path& folder) {
    for (const auto& named : settings::set_folder_settings(s))
        if (!named.library && folder_key(named.path) == folder_key(folder)) return named.label;
    return "a folder of the library";
}

// Every place a row records for a file of the library's own, with whether it is a video's.
constexpr const char* kRecordedPlaces[] = {
    "SELECT COALESCE(rel_path,''), COALESCE(is_video,0) FROM photos WHERE COALESCE(raw_linked,0)=0",
    "SELECT COALESCE(a.rel_path,''), COALESCE(p.is_video,0) FROM artifacts a LEFT JOIN photos p ON p.id=a.photo_id",
    "SELECT COALESCE(held_rel_path,''), 0 FROM review_queue WHERE raw_linked=0",
    "SELECT COALESCE(archive_path,''), 0 FROM duplicates WHERE raw_linked=0",
    // Files on their way: a move's file at either end of it while the move is still to be
    // finished, and a removal's file still to go. Their record is settled through the folders
    // the guard reaches, so a folder taken away from under one leaves it where nothing settles
    // it. A move a launch already found it could not decide (stuck, for the library check to
    // report) is settled by nothing either way, and does not hold the folder for good.
    "SELECT COALESCE(i.from_path,''), COALESCE(p.is_video,0) FROM file_intents i LEFT JOIN photos p ON p.id=i.photo_id "
    "WHERE i.state='begun'",
    "SELECT COALESCE(i.to_path,''), COALESCE(p.is_video,0) FROM file_intents i LEFT JOIN photos p ON p.id=i.photo_id "
    "WHERE i.state='begun'",
    "SELECT COALESCE(path,''), 0 FROM intent_files WHERE sent=0",
};

struct Stranded {
    std::set<std::string> places;
    bool all_videos = true;
};

// The folders the change takes away whose files nothing of the new settings reaches. A folder
// inside the library stays reached through the library itself.
std::vector<fs::path> dropped_folders(const fs::path& library_root, const settings::Settings& before,
                                      const settings::Settings& after) {
    const auto was = file_guard::Roots::of(library_root, before);
    const auto now = file_guard::Roots::of(library_root, after);
    std::vector<fs::path> dropped;
    for (const auto& folder : was.others) {
        if (folder.empty() || !folder.is_absolute()) continue;
        if (covered(now, folder) || covered(file_guard::Roots::library_only(library_root), folder)) continue;
        dropped.push_back(folder);
    }
    return dropped;
}

}  // namespace

Result<std::optional<std::string>> folder_change_refusal(catalog::Connection& conn, const fs::path& library_root,
                                                         const settings::Settings& before,
                                                         const settings::Settings& after, bool work_running) {
    const auto was = file_guard::Roots::of(library_root, before);
    const auto now = file_guard::Roots::of(library_root, after);
    const std::vector<fs::path> dropped = dropped_folders(library_root, before, after);
    if (dropped.empty()) return std::optional<std::string>();

    if (work_running)
        return std::optional<std::string>(fmt::format(
            "Orrerium cannot change {} while other work runs: it may be putting files there right now. Pause or "
            "finish it first, then change the folder.",
            label_of(before, dropped.front())));

    std::map<std::size_t, Stranded> stranded;  // by the dropped folder that holds them
    for (const char* sql : kRecordedPlaces) {
        auto st = conn.prepare(sql);
        if (!st) return fail(st.error());
        for (;;) {
            auto row = st->step();
            if (!row) return fail(row.error());
            if (!*row) break;
            const std::string place = st->column_text(0);
            const std::string_view trimmed = core::trim_white_space(place);
            // A place below the library folder is reached through it whatever the change.
            if (trimmed.empty() || trimmed.front() != '/') continue;
            // Out of reach already: not this change's doing, and the library check says so.
            if (!file_guard::place_of(was, place, file_guard::Act::Read)) continue;
            if (file_guard::place_of(now, place, file_guard::Act::Read)) continue;
            for (std::size_t k = 0; k < dropped.size(); ++k) {
                if (!file_guard::place_of(file_guard::Roots{{}, {dropped[k]}}, place, file_guard::Act::Read)) continue;
                auto& s = stranded[k];
                s.places.insert(std::string(trimmed));
                s.all_videos = s.all_videos && st->column_int(1) != 0;
                break;
            }
        }
    }
    if (stranded.empty()) return std::optional<std::string>();
    const auto& [k, s] = *stranded.begin();
    const std::size_t n = s.places.size();
    const bool one = n == 1;
    const std::string noun = s.all_videos ? (one ? "video" : "videos") : (one ? "file" : "files");
    const char* them = one ? "it" : "them";
    return std::optional<std::string>(fmt::format(
        "{} {} Orrerium keeps still {} in {} at {}. Changing that folder now would leave {} outside every folder of "
        "this library, where Orrerium could no longer check, move or remove {}, so nothing was changed. Move {} out "
        "of that folder first, or keep the folder as it is.",
        n, noun, one ? "stands" : "stand", label_of(before, dropped[k]), dropped[k].string(), them, them, them));
}

Result<HeldFolderChange> hold_folder_change(catalog::Connection& conn, const fs::path& library_root,
                                            const settings::Settings& before, const settings::Settings& after,
                                            const command::State& state) {
    HeldFolderChange out;
    if (dropped_folders(library_root, before, after).empty()) return out;
    // Taken before the rows are read and kept until the new settings are in force: a job that
    // started after a look at the gate's flag alone could file into the old folder meanwhile.
    auto gate = jobs::try_take_work_gate(state);
    auto refusal = folder_change_refusal(conn, library_root, before, after, !gate);
    if (!refusal) return fail(std::move(refusal.error()));
    out.refusal = std::move(*refusal);
    if (!out.refusal) out.gate = std::move(gate);
    return out;
}

}  // namespace library
