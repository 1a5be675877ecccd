#include "library/parked_folder.h"

#include <cstdint>
#include <map>
#include <set>

#include <fmt/format.h>

#include "core/text.h"
#include "core/utf8.h"
#include "library/file_guard.h"
#include "library/held_folder.h"
#include "library/parking.h"
#include "library/trash_acts.h"

namespace fs = std::filesystem;

namespace library {

namespace {

// What the removal that parked files in `folder` recorded of each as its undo item was
// written: the file's name (the parked name less its "<counter>_" prefix), length and hash; and
// the same of each derived copy its photo's item records.
struct ParkedRecord {
    uint64_t bytes = 0;
    std::string hash;
};

std::multimap<std::string, ParkedRecord> parked_records(catalog::Connection& conn, const fs::path& folder) {
    std::multimap<std::string, ParkedRecord> out;
    auto st = conn.prepare(
        "SELECT quarantine_name, file_bytes, file_hash, quarantine_dir, journal_id FROM undo_items WHERE "
        "recycle_mode='quarantine' AND quarantine_name IS NOT NULL AND file_bytes IS NOT NULL AND file_hash IS NOT NULL "
        "AND file_hash<>''");
    if (!st) return out;
    const std::string wanted = folder.lexically_normal().string();
    std::set<int64_t> entries;
    for (;;) {
        auto row = st->step();
        if (!row || !*row) break;
        if (fs::path(st->column_text(3)).lexically_normal().string() != wanted) continue;
        entries.insert(st->column_int(4));
        const int64_t bytes = st->column_int(1);
        if (bytes < 0) continue;
        out.emplace(st->column_text(0), ParkedRecord{static_cast<uint64_t>(bytes), st->column_text(2)});
    }
    // The removal parked each removed photo's derived copies (its thumbnail, its working copies)
    // in the folder too, under the copy's own name, a photo's whose own file was already gone
    // among them: they have no undo item of their own, and are known by what the photo's item, in
    // the entry that parked files here, records of them, the copy's place, length and hash. A copy
    // whose row recorded no hash proves nothing, and keeps the folder where it is.
    if (entries.empty()) return out;
    auto copies = conn.prepare(
        "SELECT json_extract(a.value,'$.rel_path'), json_extract(a.value,'$.bytes'), "
        "json_extract(a.value,'$.content_hash'), u.journal_id FROM undo_items u, json_each(u.row_json,'$.artifacts') a "
        "WHERE json_type(u.row_json,'$.artifacts')='array' AND json_type(a.value,'$.bytes')='integer' "
        "AND length(json_extract(a.value,'$.content_hash'))=64 AND COALESCE(json_extract(a.value,'$.rel_path'),'')<>''");
    if (!copies) return out;
    for (;;) {
        auto row = copies->step();
        if (!row || !*row) break;
        if (!entries.contains(copies->column_int(3))) continue;
        const int64_t bytes = copies->column_int(1);
        if (bytes < 0) continue;
        out.emplace(fs::path(copies->column_text(0)).filename().string(),
                    ParkedRecord{static_cast<uint64_t>(bytes), core::ascii_lower(copies->column_text(2))});
    }
    return out;
}

}  // namespace

std::optional<std::string> stranger_in_parked_folder(catalog::Connection& conn, const fs::path& folder) {
    const auto records = parked_records(conn, folder);
    const auto roots = file_guard::Roots::library_only(folder);
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        const std::string recorded_name = library::read_parked_name(name).own_name;
        bool proven = false;
        const auto [first, last] = records.equal_range(recorded_name);
        for (auto r = first; r != last && !proven; ++r)
            proven = file_guard::prove_file_named(roots, name, r->second.bytes, r->second.hash, file_guard::Act::Recycle,
                                                  core::path_text(it->path()))
                         .has_value();
        if (!proven)
            return fmt::format("{} is not a file the interrupted recycle recorded setting aside", core::path_text(it->path()));
    }
    if (ec) return fmt::format("{} could not be read to the end: {}", core::path_text(folder), ec.message());
    return std::nullopt;
}

Status send_parked_folder_to_trash(catalog::Connection& conn, const fs::path& folder) {
    // The folder looked into is the one that may go: held open from before the look, so no other
    // folder can take its inode number, and sent only while it stands at its name.
    auto held = HeldFolder::open(folder);
    const auto id = held ? held->id() : std::nullopt;
    if (!id) return fail(fmt::format("{} could not be held open to be proven", core::path_text(folder)));
    platform::FileStamp looked;
    looked.device = static_cast<dev_t>(id->device);
    looked.inode = static_cast<ino_t>(id->inode);
    looked.folder = true;
    if (auto stranger = stranger_in_parked_folder(conn, folder)) return fail(*stranger);
    return trash_acts::send_stamped({folder}, {looked});
}

}  // namespace library
