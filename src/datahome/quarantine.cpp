#include "datahome/quarantine.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "core/text.h"
#include "ledger/ledger.h"
#include "ledger/reasons.h"
#include "core/utf8.h"
#include "library/file_acts.h"
#include "library/file_guard.h"
#include "library/folders.h"
#include "library/held_folder.h"
#include "library/own_file.h"
#include "library/parked_folder.h"
#include "library/parking.h"
#include "platform/trash.h"

namespace quarantine {

namespace fs = std::filesystem;

namespace {

bool exists_no_follow(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

bool is_real_folder(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(p, ec));
}

// The name a quarantined file had in the library: what follows the first "_".
std::string key_of(const std::string& name) { return core::ascii_lower(library::read_parked_name(name).own_name); }

// A place the catalog still uses, with what its row records of the file's bytes: their length
// and content hash (a derived copy's row may predate its hash: the file parked from there is then
// proven by the hash its parking recorded, never by its length alone).
struct LivePlace {
    fs::path path;
    std::optional<std::string> hash;
    uint64_t size = 0;
};

std::map<std::string, std::vector<LivePlace>> live_places(catalog::Connection& conn, const fs::path& library,
                                                          const std::set<std::string>& keys) {
    std::map<std::string, std::vector<LivePlace>> found;
    std::set<std::string> seen;
    struct Query {
        const char* sql;
        bool under_library;
    };
    // A photo's file holds the bytes its row records now: rewritten in place, else as imported.
    // A side file (a sidecar, a Takeout JSON) is parked with its photo and comes back with it: its
    // row names it inside the library, or by a full path, which the join below keeps as it is.
    for (const Query& q : {Query{"SELECT rel_path, COALESCE(content_hash, hash), size FROM photos", true},
                           Query{"SELECT rel_path, content_hash, bytes FROM artifacts", true},
                           Query{"SELECT path, hash, bytes FROM photo_companions WHERE staged=0", true},
                           Query{"SELECT held_rel_path, hash, size FROM review_queue", true},
                           Query{"SELECT archive_path, hash, size FROM duplicates WHERE raw_linked=0", false}}) {
        auto stmt = conn.prepare(q.sql);
        if (!stmt) continue;
        std::vector<LivePlace> rows;
        bool ok = true;
        for (;;) {
            auto row = stmt->step();
            if (!row) {
                ok = false;
                break;
            }
            if (!*row) break;
            auto value = stmt->column_opt_text(0);
            if (!value || value->empty()) continue;
            fs::path place = q.under_library ? library / *value : fs::path(*value);
            const std::string key = core::ascii_lower(place.filename().string());
            if (!keys.contains(key)) continue;
            auto hash = stmt->column_opt_text(1);
            if (hash && hash->empty()) hash.reset();
            const int64_t size = stmt->is_null(2) ? -1 : stmt->column_int(2);
            if (size < 0) continue;  // nothing records its length: nothing could prove it
            rows.push_back({std::move(place), std::move(hash), static_cast<uint64_t>(size)});
        }
        if (!ok) continue;  // a query that fails contributes nothing
        for (auto& r : rows) {
            if (exists_no_follow(r.path)) continue;
            if (!seen.insert(core::ascii_lower(r.path.string())).second) continue;
            found[core::ascii_lower(r.path.filename().string())].push_back(std::move(r));
        }
    }
    return found;
}

void record_restored(catalog::Connection& conn, const fs::path& library, const fs::path& place) {
    std::optional<std::string> rel;
    const fs::path relative = place.lexically_relative(library);
    if (!relative.empty() && *relative.begin() != "..") rel = relative.generic_string();
    std::optional<int64_t> photo_id;
    std::optional<std::string> hash;
    if (rel) {
        if (auto stmt = conn.prepare("SELECT id, COALESCE(hash,'') FROM photos WHERE rel_path=?1")) {
            stmt->bind(1, *rel);
            if (auto row = stmt->step(); row && *row) {
                photo_id = stmt->column_int(0);
                if (auto h = stmt->column_text(1); !h.empty()) hash = h;
            }
        }
    }
    ledger::PhotoEvent event;
    event.photo_id = photo_id;
    event.hash = hash;
    event.kind = ledger::PhotoEventKind::Restored;
    event.to_path = rel;
    event.reason = ledger::reasons::kQuarantinePutBack;
    ledger::record_photo_event(conn, event);
}

}  // namespace

QuarantineSweep reconcile_quarantine(const fs::path& staging, const datahome::SendToBin& send_to_bin) {
    QuarantineSweep out;
    std::optional<fs::path> library;
    if (core::ascii_lower(staging.parent_path().filename().string()) == ".orrerium")
        library = staging.parent_path().parent_path();

    std::vector<fs::path> folders;
    std::error_code ec;
    for (fs::directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with("recycle-") && is_real_folder(it->path()))
            folders.push_back(it->path());
    if (folders.empty()) return out;

    if (!library) {
        for (const auto& f : folders)
            out.notes.push_back(fmt::format("left {} alone — it is not under a library I can check against", f.string()));
        return out;
    }
    auto conn = catalog::open_catalog(*library);
    if (!conn) {
        for (const auto& f : folders)
            out.notes.push_back(fmt::format("left {} alone — the catalog could not be opened to check it", f.string()));
        return out;
    }

    for (const fs::path& folder : folders) {
        // The folder looked into is the one that may go: held open from before the look, so no
        // other folder can take its inode number, and sent only while it stands at its name.
        auto held = library::HeldFolder::open(folder);
        const auto id = held ? held->id() : std::nullopt;
        if (!id) continue;
        platform::FileStamp looked;
        looked.device = static_cast<dev_t>(id->device);
        looked.inode = static_cast<ino_t>(id->inode);
        looked.folder = true;
        std::map<std::string, std::vector<fs::path>> by_key;
        bool listed = true;
        std::error_code lec;
        for (fs::directory_iterator it(folder, lec), end; !lec && it != end; it.increment(lec))
            by_key[key_of(it->path().filename().string())].push_back(it->path());
        if (lec) listed = false;
        if (listed && by_key.empty()) {
            (void)file_acts::remove_empty_folder(folder);
            continue;
        }
        std::set<std::string> keys;
        for (const auto& [k, _] : by_key) keys.insert(k);
        const auto places = live_places(*conn, *library, keys);

        bool reconciled = true;
        for (const auto& [key, files] : by_key) {
            auto it = places.find(key);
            if (it == places.end()) continue;
            const auto& live = it->second;
            if (files.size() != 1 || live.size() != 1) {
                out.notes.push_back(fmt::format("{} file(s) named {} in {} still have {} live catalog row(s) — left in "
                                                "place rather than guessed at",
                                                files.size(), key, folder.string(), live.size()));
                reconciled = false;
                continue;
            }
            const fs::path& file = files[0];
            const LivePlace& place = live[0];
            // A name alone does not prove the file is the one the row describes: the guard
            // proves it by what the row records of its bytes.
            auto proven = library::prove_parked(file.parent_path(), file.filename().string(), place.size, place.hash,
                                                file_guard::Act::Move);
            if (!proven) {
                out.notes.push_back(fmt::format("{} does not match the catalog's record of {} — left in place "
                                                "rather than guessed at ({})",
                                                file.string(), place.path.string(), proven.error().what));
                reconciled = false;
                continue;
            }
            // Back into its folder (made again inside the library when it went, never a
            // library folder that is gone), through that folder held open, without replacing
            // anything, while the proven name still leads to the file proven.
            const auto moved = [&]() -> Status {
                const fs::path home = place.path.parent_path();
                if (auto made = library::make_folder_in_library(*library, home); !made) return made;
                auto into = library::HeldFolder::open(home);
                if (!into) return fail(std::strerror(into.error()));
                const int code = file_acts::rename_proven(*proven, *into, place.path.filename().string());
                if (code == ESTALE) return fail("the file changed since it was proven");
                if (code != 0) return fail(std::strerror(code));
                return {};
            }();
            if (!moved) {
                out.notes.push_back(fmt::format("could not put {} back at {}: {}", file.string(), place.path.string(),
                                                moved.error()));
                reconciled = false;
                continue;
            }
            ++out.put_back;
            record_restored(*conn, *library, place.path);
        }

        if (!reconciled) {
            out.notes.push_back(
                fmt::format("left {} on disk — an interrupted recycle could not be fully reconciled", folder.string()));
            ++out.left;
            continue;
        }
        std::error_code rec;
        const bool empty = fs::is_empty(folder, rec) && !rec;
        if (empty) {
            (void)file_acts::remove_empty_folder(folder);
            continue;
        }
        if (auto stranger = library::stranger_in_parked_folder(*conn, folder)) {
            out.notes.push_back(fmt::format("left {} on disk — {}", folder.string(), *stranger));
            ++out.left;
            continue;
        }
        if (send_to_bin && send_to_bin(folder, looked)) {
            ++out.recycled;
        } else {
            out.notes.push_back(fmt::format("could not recycle {} — left in place", folder.string()));
            ++out.left;
        }
    }
    return out;
}

void sweep_recycle_quarantine(const fs::path& staging, const datahome::SendToBin& send_to_bin) {
    const QuarantineSweep sweep = reconcile_quarantine(staging, send_to_bin);
    for (const auto& note : sweep.notes) std::fprintf(stderr, "quarantine sweep: %s\n", note.c_str());
    if (sweep.put_back > 0)
        std::fprintf(stderr,
                     "quarantine sweep: put %llu file(s) back — a recycle run was interrupted before its catalog changes "
                     "were saved\n",
                     static_cast<unsigned long long>(sweep.put_back));
}

}  // namespace quarantine
