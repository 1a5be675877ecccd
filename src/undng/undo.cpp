// Taking back the latest unpacking run. The DNGs come back first (out of the Trash, or from
// the folder they were moved to) and the catalog is pointed at them again; only then does a
// RAW file the run wrote go to the Trash, and only when its DNG is back and its bytes are
// still the ones the run wrote. Nothing is deleted outright.
#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/utf8.h"
#include "ledger/ledger.h"
#include "ledger/reasons.h"
#include "library/file_guard.h"
#include "library/folders.h"
#include "library/own_file.h"
#include "library/placing.h"
#include "library/set_aside_undo.h"
#include "library/transfer.h"
#include "library/trash_back.h"
#include "platform/trash.h"
#include "recycle/recycle.h"
#include "undng/journal.h"
#include "undng/run.h"
#include "undng/under_way.h"

namespace undng {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kKept = 50;

struct Lines {
    std::vector<std::string> kept;
    void add(UndoRunSummary& s, std::string text) {
        ++s.error_count;
        if (kept.size() < kKept) kept.push_back(std::move(text));
    }
};

// The act of a DNG brought back from a Trash on another drive than its place: recorded before
// its copy is made, settled at launch (`trash_back::settle`).
constexpr std::string_view kTrashBackKind = "undng_trash_back";

// The DNG's row once its copy is back: no longer in the Trash. Written again by a launch that
// finishes the act, so it holds whatever it is run on.
Status trash_back_rows(catalog::Connection& conn, const move_intent::Intent& intent) {
    const auto& p = intent.payload;
    if (!p.contains("dng") || !p["dng"].is_string()) return fail("its record does not name the DNG");
    auto st = conn.prepare("UPDATE undng_scan SET dng_recycled=0, dng_trash='', dng_trash_id='', "
                           "at=datetime('now','localtime') WHERE path=?1");
    if (!st) return fail(st.error());
    st->bind(1, p["dng"].get<std::string>());
    return st->run();
}

void restored_event(catalog::Connection& conn, std::string from, std::string to, const char* reason) {
    ledger::PhotoEvent e;
    e.kind = ledger::PhotoEventKind::Restored;
    e.from_path = std::move(from);
    e.to_path = std::move(to);
    e.reason = reason;
    ledger::record_photo_event(conn, e);
}

bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(fs::symlink_status(p, ec));
}

std::function<void(UndoStep)>& undo_observer() {
    static std::function<void(UndoStep)> observer;
    return observer;
}

void undo_step(UndoStep step) {
    if (undo_observer()) undo_observer()(step);
}

// The file a Trash item holds: <trash>/files/<id> beside <trash>/info/<id>.trashinfo.
fs::path stored_file_of(const recycle::BinItem& item) {
    const fs::path info(item.id);
    return info.parent_path().parent_path() / "files" / info.stem();
}

// The photo an unpack made of a library DNG, proven to be the RAW file the run wrote (`bytes`
// long, hashed `blake3`), at the place its row names now: the RAW file's own place, or
// wherever a filing move or a layout change has taken it since (its row keeps the RAW file's
// hash as the photo's, which the unpack recorded). Only a place inside the library, which the
// DNG's row can be pointed back from.
file_guard::Guarded<file_guard::Proven> find_unpacked_photo(catalog::Connection& conn, const settings::Settings& s,
                                                             const fs::path& library_root, const std::string& raw_path,
                                                             uint64_t bytes, const std::string& blake3) {
    const auto refusal = [&](file_guard::Refusal::Kind kind, std::string what) {
        return std::unexpected(file_guard::Refusal{
            kind, fmt::format("Orrerium did not send to the Trash {}: {}. Nothing was changed.", raw_path, what), what});
    };
    std::vector<int64_t> ids;
    if (const auto rel = library_rel_path(library_root, fs::path(raw_path)))
        if (auto st = conn.prepare("SELECT id FROM photos WHERE rel_path=?1")) {
            st->bind(1, *rel);
            for (auto r = st->step(); r && *r; r = st->step()) ids.push_back(st->column_int(0));
        }
    if (ids.empty())
        if (auto st = conn.prepare("SELECT id FROM photos WHERE hash=?1")) {
            st->bind(1, blake3);
            for (auto r = st->step(); r && *r; r = st->step()) ids.push_back(st->column_int(0));
        }
    if (ids.empty()) return refusal(file_guard::Refusal::Kind::Missing, "no photo of the catalog is that file any more");
    if (ids.size() > 1)
        return refusal(file_guard::Refusal::Kind::Catalog, "more than one photo of the catalog holds those bytes");
    auto row = file_guard::read_photo(conn, ids.front());
    if (!row) return refusal(file_guard::Refusal::Kind::Catalog, row.error());
    if (row->raw_linked || core::ascii_lower(row->current_hash()) != core::ascii_lower(blake3) ||
        row->size != static_cast<int64_t>(bytes))
        return refusal(file_guard::Refusal::Kind::Content, "the photo is no longer the file the unpack wrote");
    auto proven = file_guard::prove_photo(conn, file_guard::Roots::of(library_root, s), *row, file_guard::Act::Recycle);
    if (!proven) return proven;
    if (!library_rel_path(library_root, proven->path()))
        return refusal(file_guard::Refusal::Kind::Outside,
                       fmt::format("the photo has moved out of the library, to {}", core::path_text(proven->path())));
    return proven;
}

// A library photo's DNG that came back while the catalog could not be pointed at it again
// (`why`): a library file no row names, so it goes back to the Trash (proven first), where a
// later undo finds it again. The sentence for the report.
std::string send_back(catalog::Connection& conn, const fs::path& library_root, const std::string& dng, uint64_t size,
                      const std::string& hash, const std::string& raw, const std::string& why) {
    const std::string stays = fmt::format("The photo stays its camera RAW file {}: Orrerium could not point the "
                                          "catalog back at {} ({}),",
                                          raw, dng, why);
    auto proof = prove_unpacked(library_root, fs::path(dng), size, hash, file_guard::Act::Recycle);
    if (!proof) return fmt::format("{} and left the DNG where it is. {}", stays, proof.error().sentence);
    if (auto same = proof->still_the_same(); !same)
        return fmt::format("{} and left the DNG where it is. {}", stays, same.error().sentence);
    if (auto st = conn.prepare("UPDATE undng_scan SET dng_recycled=1, dng_moved_to='', at=datetime('now','localtime') "
                               "WHERE path=?1")) {
        st->bind(1, dng);
        (void)st->run();
    }
    platform::TrashSlot slot;
    auto sent = recycle::recycle_proven(*proof, slot);
    if (sent && sent->recycled) note_trash_slot(conn, dng, slot);
    if (!sent || !sent->recycled) {
        if (auto st = conn.prepare("UPDATE undng_scan SET dng_recycled=0 WHERE path=?1")) {
            st->bind(1, dng);
            (void)st->run();
        }
        return fmt::format("{} and could not send the DNG back to the Trash ({}).", stays,
                           sent ? std::string("it was no longer there") : sent.error());
    }
    return fmt::format("{} so the DNG went back to the Trash.", stays);
}

// The undo's way back for a DNG that was moved aside: its token and the identity of the file
// that is to stand at the DNG's place; both empty once it is back or stayed aside.
Status note_return(catalog::Connection& conn, const std::string& path, std::string_view token,
                   const std::optional<own_file::Identity>& identity) {
    auto st = conn.prepare("UPDATE undng_scan SET dng_return_token=?2, dng_return_identity=?3 WHERE path=?1");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, path).bind(2, token).bind(3, identity ? identity->text() : std::string());
    return st->run();
}

}  // namespace

core::Json undo_json(const UndoRunSummary& s) {
    core::Json j = core::Json::object();
    j["run_id"] = s.run_id;
    j["removed"] = s.removed;
    j["missing"] = s.missing;
    j["errors"] = s.errors;
    j["error_count"] = s.error_count;
    j["dngs_recycled"] = s.dngs_recycled;
    j["dngs_restored"] = s.dngs_restored;
    j["dngs_restore_failed"] = s.dngs_restore_failed;
    return j;
}

// Whether the photo row at a library DNG's place names that DNG again, proven there with the
// bytes the run took the photo from: an undo that got this far and was cut short before its
// RAW file went to the Trash. The RAW file is then a library file no row names, and finishing
// the undo is sending it after the others.
bool pointed_back(catalog::Connection& conn, const settings::Settings& s, const fs::path& library_root,
                  const std::string& dng, const std::string& dng_hash) {
    const auto rel = library_rel_path(library_root, fs::path(dng));
    if (!rel || dng_hash.empty()) return false;
    std::vector<int64_t> ids;
    if (auto st = conn.prepare("SELECT id FROM photos WHERE rel_path=?1")) {
        st->bind(1, *rel);
        for (auto r = st->step(); r && *r; r = st->step()) ids.push_back(st->column_int(0));
    }
    if (ids.size() != 1) return false;
    auto row = file_guard::read_photo(conn, ids.front());
    if (!row || row->raw_linked || core::ascii_lower(row->current_hash()) != core::ascii_lower(dng_hash)) return false;
    auto proven = file_guard::prove_photo(conn, file_guard::Roots::of(library_root, s), *row, file_guard::Act::Read);
    return proven && library_rel_path(library_root, proven->path()) == rel;
}

void observe_undo_steps(std::function<void(UndoStep)> observer) { undo_observer() = std::move(observer); }

void register_trash_back_settler() {
    move_intent::register_launch_settler_saying(
        std::string(kTrashBackKind),
        [](catalog::Connection& conn, const file_guard::Roots&, const move_intent::Intent& intent) {
            return trash_back::settle(conn, intent, &trash_back_rows);
        });
}

bool undo_cut_after_pointing_back(catalog::Connection& conn, const settings::Settings& s,
                                  const fs::path& library_root) {
    auto id = conn.query_int("SELECT COALESCE(MAX(run_id),0) FROM undng_scan WHERE state='recovered'");
    if (!id || !*id || **id <= 0) return false;
    auto st = conn.prepare(
        "SELECT path, output_path, blake3, dng_hash, uncompressed_len FROM undng_scan WHERE run_id=?1 AND "
        "state='recovered' AND output_path<>'' AND dng_hash<>'' ORDER BY path");
    if (!st) return false;
    st->bind(1, **id);
    for (auto r = st->step(); r && *r; r = st->step()) {
        const std::string dng = st->column_text(0), raw = st->column_text(1), blake3 = st->column_text(2),
                          dng_hash = st->column_text(3);
        const auto found = find_unpacked_photo(conn, s, library_root, raw, static_cast<uint64_t>(st->column_int(4)),
                                               blake3);
        if (!found && found.error().kind == file_guard::Refusal::Kind::Missing &&
            pointed_back(conn, s, library_root, dng, dng_hash))
            return true;
    }
    return false;
}

UndoRunSummary undo_run(catalog::Connection& conn, const settings::Settings& s, const fs::path& library_root) {
    UndoRunSummary out;
    {
        auto id = conn.query_int("SELECT COALESCE(MAX(run_id),0) FROM undng_scan WHERE state='recovered'");
        if (!id || !*id || **id <= 0) return out;
        out.run_id = **id;
    }
    const int64_t run = out.run_id;
    // Its DNGs went to the Trash of the place the library had then, under the paths it had then:
    // taken back here, nothing would be found, or the RAW files would go while their DNGs stay
    // there.
    if (run <= set_aside_undo::unpacking_set_aside_through(conn)) {
        out.errors.push_back(
            "The last DNG unpacking was made before this library moved to its new place, so it can no longer be "
            "taken back: the DNGs it sent to the Trash stay in the Trash of the old place, and the camera RAW files "
            "stay your photos. Nothing was changed.");
        ++out.error_count;
        return out;
    }
    // Recorded before the first file moves and cleared once every DNG has been dealt with: an
    // undo a kill cuts short anywhere between is finished by the next start.
    if (!under_way::open_undo(conn, run)) {
        out.errors.push_back("Orrerium could not write to its unDNG journal, so nothing of the unpack was taken back.");
        ++out.error_count;
        return out;
    }
    Lines written_lines, restore_lines, move_lines;

    // The run's RAW files. A library photo's RAW file is found where the photo's row says it is
    // now (a filing move or a layout change may have taken it elsewhere since) and proven
    // before anything of its unpack is taken back: when it cannot be found or is not the file
    // the run wrote, its DNG stays where the run put it, the photo keeps its row and the file
    // stays as it is.
    struct Written {
        std::string path, output_path, blake3, jpg_path, dng_hash, jpg_hash, left_hash;
        int64_t bytes = 0, dng_size = 0, jpg_size = 0;
    };
    std::vector<Written> written;
    if (auto st = conn.prepare(
            "SELECT path, output_path, blake3, jpg_path, dng_hash, uncompressed_len, size, jpg_hash, jpg_size, "
            "dng_left_hash FROM undng_scan WHERE run_id=?1 AND state='recovered' AND output_path<>'' ORDER BY path")) {
        st->bind(1, run);
        for (;;) {
            auto r = st->step();
            if (!r || !*r) break;
            written.push_back({st->column_text(0), st->column_text(1), st->column_text(2), st->column_text(3),
                               st->column_text(4), st->column_text(7), st->column_text(9), st->column_int(5),
                               st->column_int(6), st->column_int(8)});
        }
    }
    std::set<std::string> held;          // DNG paths whose unpack stays as it is
    std::set<std::string> already_back;  // DNG paths an undo cut short had pointed the photo back at
    std::map<std::string, const Written*> by_dng;
    for (auto& w : written) {
        by_dng[w.path] = &w;
        if (w.dng_hash.empty()) continue;
        auto raw = find_unpacked_photo(conn, s, library_root, w.output_path, static_cast<uint64_t>(w.bytes), w.blake3);
        if (raw) {
            // From here on the RAW file's place is where the photo's row names it.
            w.output_path = core::path_text(raw->path());
            continue;
        }
        if (raw.error().kind == file_guard::Refusal::Kind::Missing &&
            pointed_back(conn, s, library_root, w.path, w.dng_hash)) {
            already_back.insert(w.path);
            continue;
        }
        // Another file at the RAW file's place while the DNG stands back at its own, as the
        // bytes it held (an undo cut short after bringing it back): the DNG is the photo's one
        // copy left in the library, so the photo points at it; held, it would be a file no row
        // names, and the stranger at the RAW's place stays as it is.
        if (raw.error().kind != file_guard::Refusal::Kind::Missing && is_file(w.path) &&
            prove_unpacked(library_root, fs::path(w.path), static_cast<uint64_t>(w.dng_size), w.dng_hash,
                           file_guard::Act::Read))
            continue;
        held.insert(w.path);
        written_lines.add(out, fmt::format("{} The unpack of {} was not taken back: the photo stays its camera RAW file "
                                           "and the DNG stays where the unpack put it.",
                                           raw.error().sentence, w.path));
    }
    // The bytes the DNG held as it left (a library photo's DNG recorded before those were kept:
    // the bytes the photo was taken from); none for a DNG sent before, which nothing proves.
    const auto dng_hash_of = [&](const std::string& path) -> std::pair<std::string, int64_t> {
        const auto it = by_dng.find(path);
        if (it == by_dng.end()) return {};
        const Written& w = *it->second;
        return {w.left_hash.empty() ? w.dng_hash : w.left_hash, w.dng_size};
    };


    // The DNGs that left (sent to the Trash, moved aside), and those at whose place another
    // file stands now, said once.
    std::set<std::string> left, stranger_at;
    // The DNGs left in the Trash because nothing recorded tells them from another file.
    std::set<std::string> unprovable;
    // The DNGs the run sent to the Trash.
    std::vector<std::string> recycled;
    if (auto st = conn.prepare("SELECT path FROM undng_scan WHERE run_id=?1 AND dng_recycled=1 ORDER BY path")) {
        st->bind(1, run);
        for (;;) {
            auto r = st->step();
            if (!r || !*r) break;
            recycled.push_back(st->column_text(0));
        }
    }
    const auto clear_recycled = [&](const std::string& path) {
        if (auto st = conn.prepare("UPDATE undng_scan SET dng_recycled=0, dng_trash='', dng_trash_id='', "
                                   "at=datetime('now','localtime') WHERE path=?1")) {
            st->bind(1, path);
            (void)st->run();
        }
    };
    left.insert(recycled.begin(), recycled.end());
    const bool own_run = run_is_own(conn, run);
    const auto trash_slot_of = [&](const std::string& path) -> std::optional<platform::TrashSlot> {
        auto st = conn.prepare("SELECT dng_trash, dng_trash_id FROM undng_scan WHERE path=?1");
        if (!st) return std::nullopt;
        st->bind(1, path);
        auto r = st->step();
        if (!r || !*r || st->column_text(0).empty() || st->column_text(1).empty()) return std::nullopt;
        return platform::TrashSlot{fs::path(path), fs::path(st->column_text(0)), st->column_text(1)};
    };
    // The recorded item taken back to `path`: none when it is not there to be taken (the Trash
    // emptied, or an item that came from elsewhere: the search by place goes on), an empty
    // sentence when it came back, else why it stays in the Trash.
    const auto restore_recorded = [&](const std::string& path, const platform::TrashSlot& slot,
                                      const std::string& dng_hash,
                                      int64_t dng_size) -> std::optional<std::string> {
        const platform::SlotLook look = recycle::look_in_bin_on_worker(slot.trash, slot.id);
        if (look.state != platform::SlotState::Present) return std::nullopt;
        const platform::TrashEntry& e = look.entry;
        auto proof = prove_unpacked(library_root, e.stored, static_cast<uint64_t>(dng_size), dng_hash,
                                    file_guard::Act::Read);
        if (!proof)
            return fmt::format("{} was not taken back out of the Trash: the item the unpack sent there is no longer "
                               "the DNG it sent ({}), so it was left there, and its camera RAW file stays the photo.",
                               path, proof.error().what);
        // It came from the DNG's place in the vault as it was then: the same folders and name
        // below the vault's folder, wherever that lies now.
        const fs::path to(path);
        const auto rel = library_rel_path(library_root, to);
        const std::string came_from = core::path_text(e.original.lexically_normal());
        if (came_from != core::path_text(to.lexically_normal()) && !(rel && came_from.ends_with("/" + *rel)))
            return std::nullopt;
        const file_guard::Identity id = proof->identity();
        const platform::FileStamp stamp{id.device, id.inode, id.size, id.mtime_ns};
        auto into = library::hold_folder_in_library(library_root, to.parent_path(), true);
        if (!into)
            return fmt::format("{} could not be taken back out of the Trash: its folder cannot take it back ({}).",
                               path, into.error());
        // A Trash on another drive than the DNG's place (the vault moved there since): no rename
        // reaches it, so the DNG comes back as a proven copy, one recorded act with its row.
        if (!library::same_volume(e.stored, to.parent_path())) {
            trash_back::Request request{std::string(kTrashBackKind), slot.trash, slot.id, to,
                                        core::Json{{"dng", path}}, &trash_back_rows};
            auto back = trash_back::bring_back(conn, *proof, *into, request);
            if (!back)
                return fmt::format("{} could not be taken back out of the Trash of another drive: {}. Its camera RAW "
                                   "file stays the photo.",
                                   path, back.error());
            if (!back->empty()) restore_lines.add(out, *back);
            return std::string();
        }
        if (auto back = recycle::restore_moved_slot_on_worker(slot.trash, slot.id, e.original, to, into->fd(), stamp);
            !back)
            return fmt::format("{} could not be taken back out of the Trash: {}. Its camera RAW file stays the photo.",
                               path, back.error());
        return std::string();
    };
    if (!recycled.empty()) {
        const auto bin = recycle::list_bin_on_worker();
        for (const auto& path : recycled) {
            if (held.contains(path)) continue;
            const auto [dng_hash, dng_size] = dng_hash_of(path);
            // Marked but never sent (the run was cut short there): it is where it was, when it
            // holds the bytes that were to leave. Another file standing there now is not it: the
            // DNG stays in the Trash and nothing is put over that file.
            if (is_file(path)) {
                if (dng_hash.empty() ||
                    prove_unpacked(library_root, fs::path(path), static_cast<uint64_t>(dng_size), dng_hash,
                                   file_guard::Act::Read)) {
                    clear_recycled(path);
                    continue;
                }
                ++out.dngs_restore_failed;
                stranger_at.insert(path);
                restore_lines.add(out, fmt::format("Another file stands at {} now, so the DNG the unpack sent to the "
                                                   "Trash was left there and that file was not touched.",
                                                   path));
                continue;
            }
            // Found by its place alone, a DNG in the Trash is that DNG only by its bytes: without
            // a record of them it stays there, and the RAW file stays the photo.
            if (dng_hash.empty()) {
                ++out.dngs_restore_failed;
                unprovable.insert(path);
                restore_lines.add(out, fmt::format("Orrerium kept no record of the bytes {} held when the unpack sent "
                                                   "it to the Trash, so it cannot tell which file in the Trash is that "
                                                   "DNG: it was left there. Put it back yourself if you know it.",
                                                   path));
                continue;
            }
            // Where the run recorded it went: found there by the bytes it held as it left, also
            // once the vault has moved and its row names the new place while the item still
            // says it came from the old one (the move changes where the vault lives, never the
            // DNG's place within it). Another program's run is left to its own undo, as below.
            if (const auto slot = own_run ? trash_slot_of(path) : std::nullopt) {
                if (const auto back = restore_recorded(path, *slot, dng_hash, dng_size)) {
                    if (back->empty()) {
                        clear_recycled(path);
                        restored_event(conn, path, path, ledger::reasons::kUndngUndoUnpack);
                        ++out.dngs_restored;
                    } else {
                        ++out.dngs_restore_failed;
                        restore_lines.add(out, *back);
                    }
                    continue;
                }
            }
            const std::string key = core::normalize_path(fs::path(path));
            // The DNG comes back only as the bytes it held when it left: another file sent from
            // the same place since (by a file manager, say) is not it, however recent.
            const recycle::BinItem* best = nullptr;
            std::optional<platform::FileStamp> stamp;
            for (const auto& item : bin) {
                if (core::normalize_path(fs::path(item.original_parent) / item.name) != key ||
                    (best != nullptr && item.deleted_at <= best->deleted_at))
                    continue;
                auto proof = prove_unpacked(library_root, stored_file_of(item), static_cast<uint64_t>(dng_size),
                                            dng_hash, file_guard::Act::Read);
                if (!proof) continue;
                const file_guard::Identity id = proof->identity();
                stamp = platform::FileStamp{id.device, id.inode, id.size, id.mtime_ns};
                best = &item;
            }
            if (best == nullptr) {
                ++out.dngs_restore_failed;
                // Another Orrerium (its data elsewhere) sent it to the Trash it uses, which this
                // one does not see: the DNG is kept there, and that program's undo finds it.
                if (!own_run)
                    restore_lines.add(out, fmt::format("{} was sent to the Trash by Orrerium with its data at {}, "
                                                       "whose undo takes it back: it stays in that Trash, and its "
                                                       "camera RAW file stays the photo.",
                                                       path, run_home(conn, run).value_or("another place")));
                else
                    restore_lines.add(out, fmt::format("{} is no longer in the Trash, so it could not be put back. The "
                                                       "Trash has been emptied since the unpack.",
                                                       path));
                continue;
            }
            // A proven item goes back only while it is the file proven, into the folder reached
            // from the library without a link, never over a file.
            auto into = library::hold_folder_in_library(library_root, fs::path(path).parent_path(), true);
            if (!into) {
                ++out.dngs_restore_failed;
                restore_lines.add(out, fmt::format("{} could not be taken back out of the Trash: its folder cannot take "
                                                   "it back ({}).",
                                                   path, into.error()));
                continue;
            }
            const fs::path info(best->id);
            if (auto back = recycle::restore_slot_on_worker(info.parent_path().parent_path(), info.stem().string(),
                                                            fs::path(path), into->fd(), stamp);
                !back) {
                ++out.dngs_restore_failed;
                restore_lines.add(out, fmt::format("{} could not be taken back out of the Trash: {}", path, back.error()));
                continue;
            }
            clear_recycled(path);
            restored_event(conn, path, path, ledger::reasons::kUndngUndoUnpack);
            ++out.dngs_restored;
        }
    }
    out.dngs_recycled =
        count_for_run(conn, "SELECT COUNT(*) FROM undng_scan WHERE run_id=?1 AND dng_recycled=1", run);

    // The DNGs the run moved aside.
    std::vector<std::pair<std::string, std::string>> moved;
    if (auto st = conn.prepare(
            "SELECT path, dng_moved_to FROM undng_scan WHERE run_id=?1 AND dng_moved_to<>'' ORDER BY path")) {
        st->bind(1, run);
        for (;;) {
            auto r = st->step();
            if (!r || !*r) break;
            moved.emplace_back(st->column_text(0), st->column_text(1));
        }
    }
    for (const auto& [path, moved_to] : moved) left.insert(path);
    for (const auto& [path, moved_to] : moved) {
        if (held.contains(path)) continue;
        if (!core::exists_no_follow(moved_to)) {
            ++out.dngs_restore_failed;
            move_lines.add(out, fmt::format("{} is not where the recovery left it, so it could not be put back.", moved_to));
            continue;
        }
        std::optional<file_guard::Proven> proven;
        if (const auto [dng_hash, dng_size] = dng_hash_of(path); !dng_hash.empty()) {
            auto proof = prove_unpacked(library_root, fs::path(moved_to), static_cast<uint64_t>(dng_size), dng_hash,
                                        file_guard::Act::Move);
            if (!proof) {
                ++out.dngs_restore_failed;
                move_lines.add(out, fmt::format("{} It was not put back to {}.", proof.error().sentence, path));
                continue;
            }
            proven = std::move(*proof);
        }
        // Its folder is made again where it is gone (never a library folder through a link).
        (void)library::make_folder_in_library(library_root, fs::path(path).parent_path());
        if (proven)
            if (auto same = proven->still_the_same(); !same) {
                ++out.dngs_restore_failed;
                move_lines.add(out, same.error().sentence);
                continue;
            }
        // The way back is recorded first, with a token and the identity of the file that is
        // to stand at the DNG's place (its own for a rename, its copy's across drives), so
        // that whatever a crash leaves there the next start knows as this undo's own.
        auto token = own_file::new_token();
        if (!token) {
            ++out.dngs_restore_failed;
            move_lines.add(out, fmt::format("{} could not go back to {}: {}", moved_to, path, token.error()));
            continue;
        }
        if (auto noted = note_return(conn, path, *token, own_file::identity_of(fs::path(moved_to))); !noted) {
            (void)note_return(conn, path, "", std::nullopt);
            ++out.dngs_restore_failed;
            move_lines.add(out, fmt::format("{} could not go back to {}: Orrerium could not write to its unDNG "
                                            "journal: {}",
                                            moved_to, path, noted.error()));
            continue;
        }
        if (auto placed = library::place_file(moved_to, path, *token,
                                              [&](const own_file::Identity& copy) {
                                                  return note_return(conn, path, *token, copy);
                                              });
            !placed) {
            (void)note_return(conn, path, "", std::nullopt);
            ++out.dngs_restore_failed;
            move_lines.add(out, fmt::format("{} could not go back to {}: {}", moved_to, path, placed.error().message));
            continue;
        }
        if (auto st = conn.prepare("UPDATE undng_scan SET dng_moved_to='', dng_return_token='', dng_return_identity='', "
                                   "at=datetime('now','localtime') WHERE path=?1")) {
            st->bind(1, path);
            (void)st->run();
        }
        restored_event(conn, moved_to, path, ledger::reasons::kUndngUndoRecovery);
        ++out.dngs_restored;
    }

    undo_step(UndoStep::DngsBack);

    // The catalog pointed back at the DNGs that are back: a library photo's only at the bytes
    // it was taken from.
    std::vector<std::string> still_recovered(held.begin(), held.end());
    std::set<std::string> back;
    for (const auto& w : written) {
        if (held.contains(w.path) || !is_file(w.path)) continue;
        if (already_back.contains(w.path)) {
            back.insert(w.path);
            continue;
        }
        if (!w.dng_hash.empty()) {
            auto proof = prove_unpacked(library_root, fs::path(w.path), static_cast<uint64_t>(w.dng_size), w.dng_hash,
                                        file_guard::Act::Read);
            if (!proof) {
                restore_lines.add(out, fmt::format("{} The photo stays its camera RAW file {}.", proof.error().sentence,
                                                   w.output_path));
                ++out.dngs_restore_failed;
                continue;
            }
            // The row, its original copy and the records that follow the photo move together.
            std::string why;
            if (auto tx = catalog::Transaction::begin(conn); !tx) {
                why = tx.error();
            } else if (auto pointed = repoint_catalog_photo(conn, s, library_root, w.output_path, w.path, w.dng_hash,
                                                            w.dng_size);
                       !pointed || !*pointed) {
                why = pointed ? std::string("no photo names its camera RAW file any more") : pointed.error();
            } else if (auto kept = tx->commit(); !kept) {
                why = kept.error();
            } else {
                carry_out_file_work(conn, s, library_root);
                back.insert(w.path);
                undo_step(UndoStep::PointedBack);
                continue;
            }
            // The DNG came back but the catalog still names the RAW file: the RAW file stays
            // the photo, and the DNG, which no row names, goes back to the Trash it came from.
            ++out.dngs_restore_failed;
            restore_lines.add(out, send_back(conn, library_root, w.path, static_cast<uint64_t>(w.dng_size), w.dng_hash,
                                             w.output_path, why));
            continue;
        }
        // A DNG that left comes back as the RAW file's equal only as the bytes it held when it
        // left: a file someone put at its place since, or a DNG sent by a version that kept no
        // record of its bytes, leaves the RAW file the one copy the user still has.
        if (stranger_at.contains(w.path) || unprovable.contains(w.path)) continue;
        std::string hash = w.left_hash;
        int64_t size = w.dng_size;
        if (!hash.empty()) {
            auto proof = prove_unpacked(library_root, fs::path(w.path), static_cast<uint64_t>(w.dng_size), hash,
                                        file_guard::Act::Read);
            if (!proof) {
                ++out.dngs_restore_failed;
                restore_lines.add(out, fmt::format("{} It is not the DNG the unpack sent away.", proof.error().sentence));
                continue;
            }
        } else if (left.contains(w.path)) {
            restore_lines.add(out, fmt::format("Orrerium kept no record of the bytes {} held when the unpack sent it "
                                               "away, so it cannot tell the file there now is that DNG.",
                                               w.path));
            continue;
        } else {
            // Never sent away: the DNG is where the unpack left it.
            std::error_code ec;
            const auto bytes = fs::file_size(w.path, ec);
            auto digest = library::hash_file(w.path);
            hash = digest ? library::hash_hex(*digest) : std::string();
            size = ec ? 0 : static_cast<int64_t>(bytes);
        }
        auto tx = catalog::Transaction::begin(conn);
        (void)repoint_catalog_photo(conn, s, library_root, w.output_path, w.path, hash, size);
        if (!tx || tx->commit()) carry_out_file_work(conn, s, library_root);
        back.insert(w.path);
    }
    for (const auto& w : written) {
        if (held.contains(w.path)) continue;
        if (!core::exists_no_follow(w.output_path)) {
            ++out.missing;
        } else if (!back.contains(w.path)) {
            // Without its DNG the RAW file is the only copy of the photo left: it stays, and
            // so does the journal's record of it, so that a later undo can try again.
            still_recovered.push_back(w.path);
            written_lines.add(out, fmt::format("{} stays where it is: its DNG could not be put back, so it is still the "
                                               "only copy of that photo.",
                                               w.output_path));
        } else if (auto raw = prove_unpacked(library_root, fs::path(w.output_path), static_cast<uint64_t>(w.bytes),
                                             w.blake3, file_guard::Act::Recycle);
                   !raw) {
            written_lines.add(out, fmt::format("{} stays where it is: it is no longer the file the unpack wrote.",
                                               w.output_path));
        } else if (auto sent = recycle::send_proven_to_bin({&*raw}); !sent) {
            written_lines.add(out, fmt::format("{}: {}", w.output_path, sent.error()));
        } else {
            ++out.removed;
        }
        // The camera JPG goes only as the bytes the run wrote there, proven right before.
        if (!w.jpg_path.empty() && core::exists_no_follow(w.jpg_path) && back.contains(w.path)) {
            if (w.jpg_hash.empty()) {
                written_lines.add(out, fmt::format("Orrerium did not send to the Trash {}: it kept no record of the "
                                                   "bytes it wrote there, so it cannot tell the file is still its own. "
                                                   "Nothing was changed.",
                                                   w.jpg_path));
            } else if (auto jpg = prove_unpacked(library_root, fs::path(w.jpg_path), static_cast<uint64_t>(w.jpg_size),
                                                 w.jpg_hash, file_guard::Act::Recycle);
                       !jpg) {
                written_lines.add(out, jpg.error().sentence);
            } else if (auto sent = recycle::send_proven_to_bin({&*jpg}); !sent) {
                written_lines.add(out, fmt::format("{}: {}", w.jpg_path, sent.error()));
            } else {
                ++out.removed;
            }
        }
    }

    if (auto st = conn.prepare("DELETE FROM undng_followup WHERE run_id=?1")) {
        st->bind(1, run);
        (void)st->run();
    }
    if (auto st = conn.prepare(
            "UPDATE undng_scan SET state='found', output_path='', blake3='', error='', jpg_path='', jpg_identity='', "
            "jpg_hash='', jpg_size=0, verified=0, dng_hash='', dng_left_hash='', dng_owed=0, dng_trash='', "
            "dng_trash_id='', "
            "run_id=0, at=datetime('now','localtime') WHERE run_id=?1 AND state IN ('recovered','duplicate',"
            "'in_library') AND NOT (state='recovered' AND path IN (SELECT value FROM json_each(?2)))")) {
        st->bind(1, run).bind(2, core::Json(still_recovered).dump());
        (void)st->run();
    }

    under_way::end_undo(conn, run);

    for (auto& line : written_lines.kept)
        if (out.errors.size() < kKept) out.errors.push_back(std::move(line));
    for (auto* lines : {&restore_lines, &move_lines})
        for (auto it = lines->kept.rbegin(); it != lines->kept.rend() && out.errors.size() < kKept; ++it)
            out.errors.push_back(*it);
    return out;
}

}  // namespace undng
