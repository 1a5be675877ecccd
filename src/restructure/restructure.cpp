#include "restructure/restructure.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

#include "core/filekinds.h"
#include "core/paths.h"
#include "journal/snapshot.h"
#include "ledger/ledger.h"
#include "ledger/reasons.h"
#include "library/folders.h"
#include "library/move_intent.h"
#include "library/own_file.h"
#include "library/protected_copy.h"
#include "library/transfer.h"
#include "platform/durable.h"
#include "sidecars/sidecars.h"
#include "sorting/companions.h"
#include "sorting/organize.h"

namespace restructure {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxErrors = 50;
// A name taken by someone else between the look and the rename is passed over for the next
// free one a few times.
constexpr int kNameAttempts = 5;
// The kind of the file moves this run records before it makes them.
constexpr const char* kMoveKind = "restructure";

void withdraw_item(catalog::Connection& conn, std::optional<int64_t> item) {
    if (!item) return;
    if (auto st = conn.prepare("DELETE FROM undo_items WHERE id=?1 AND restored=0")) {
        st->bind(1, *item);
        (void)st->run();
    }
}

// The file at `to`, never replacing one there: a rename, or across file systems a copy
// proven against the source's own bytes (the library file may have been rewritten since it
// was imported) and then the removal of the source. 0, or the errno of the failure (EEXIST
// when the name was taken meanwhile).
int move_file(const fs::path& from, const fs::path& to) {
    const int rc = platform::rename_no_replace_code(from, to);
    if (rc != EXDEV) return rc;
    auto digest = library::hash_file(from);
    if (!digest) return EIO;
    if (!library::copy_verified(from, to, library::hash_hex(*digest))) return core::exists_no_follow(to) ? EEXIST : EIO;
    std::error_code ec;
    fs::remove(from, ec);  // a source that will not go stays as a stray copy; the move stands
    return 0;
}

// The photo's XMP sidecar that no catalog row records and that belongs to this photo alone:
// the full-name form always, the stem form only when no other file beside it shares the stem.
std::optional<fs::path> unrecorded_sidecar(catalog::Connection& conn, const fs::path& photo) {
    auto found = sidecars::find_sidecar_file(photo);
    if (!found) return std::nullopt;
    if (!found->filename().string().starts_with(photo.filename().string() + ".") &&
        sidecars::stem_shared_in_folder(photo))
        return std::nullopt;
    auto st = conn.prepare("SELECT COUNT(*) FROM photo_companions WHERE path=?1");
    if (!st) return std::nullopt;
    st->bind(1, found->string());
    auto row = st->step();
    if (!row || !*row || st->column_int(0) != 0) return std::nullopt;
    return found;
}

// Moves the sidecar beside the photo's new file under the matching name; none when that
// name is taken or the move fails (the sidecar then stays where it was).
std::optional<fs::path> carry_sidecar(const fs::path& sidecar, const fs::path& new_photo) {
    const fs::path to = new_photo.parent_path() / sorting::companion_name(new_photo.filename().string(),
                                                                          new_photo.stem().string(),
                                                                          sidecar.filename().string());
    if (core::exists_no_follow(to)) return std::nullopt;
    if (move_file(sidecar, to) != 0) return std::nullopt;
    return to;
}

// A filing move not yet put back follows the photo to its new place, so that undoing it still
// finds the photo's own file (an undo refuses a file that is not at the place its move names).
Status follow_filing_move(catalog::Connection& conn, int64_t photo_id, const std::string& to_rel) {
    auto st = conn.prepare(
        "UPDATE meme_moves SET to_rel=?1 WHERE photo_id=?2 AND reversed_at IS NULL AND id=(SELECT MAX(id) FROM "
        "meme_moves WHERE photo_id=?2)");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, to_rel).bind(2, photo_id);
    return st->run();
}

// The recorded moves of this photo's file to `to_rel` that no one has finished yet.
std::vector<int64_t> moves_to(catalog::Connection& conn, int64_t photo_id, const std::string& to_rel) {
    std::vector<int64_t> out;
    auto all = move_intent::pending(conn);
    if (!all) return out;
    for (const auto& i : *all)
        if (i.kind == kMoveKind && i.state == "begun" && i.photo_id == photo_id && i.to_path == to_rel) out.push_back(i.id);
    return out;
}

// photos.rel_path and the library-copy artifact at `to_rel`, and the end of the recorded moves
// `intents`: all of them or none.
bool point_catalog_at(catalog::Connection& conn, int64_t photo_id, const std::string& to_rel, int64_t bytes,
                      const std::vector<int64_t>& intents = {}) {
    if (!conn.exec("BEGIN IMMEDIATE")) return false;
    bool ok = false;
    if (auto st = conn.prepare("UPDATE photos SET rel_path=?1 WHERE id=?2")) {
        st->bind(1, to_rel).bind(2, photo_id);
        ok = st->run() && conn.changes() == 1;
    }
    if (ok) {
        auto st = conn.prepare(
            "INSERT OR REPLACE INTO artifacts(photo_id, tier, rel_path, bytes) VALUES (?1, 'original_copy', ?2, ?3)");
        ok = st && st->bind(1, photo_id).bind(2, to_rel).bind(3, bytes).run();
    }
    if (ok) ok = static_cast<bool>(follow_filing_move(conn, photo_id, to_rel));
    for (const int64_t intent : intents)
        if (ok) ok = static_cast<bool>(move_intent::complete(conn, intent));
    if (ok && conn.exec("COMMIT")) return true;
    (void)conn.exec("ROLLBACK");
    return false;
}

void record_moved(catalog::Connection& conn, std::optional<int64_t> undo_entry, std::optional<int64_t> job_id,
                  const PhotoRow& photo, const std::string& from_rel, const std::string& to_rel, std::string reason) {
    ledger::PhotoEvent event;
    event.photo_id = photo.id;
    if (!photo.hash.empty()) event.hash = photo.hash;
    event.kind = ledger::PhotoEventKind::Moved;
    event.from_path = from_rel;
    event.to_path = to_rel;
    event.reason = std::move(reason);
    event.job_id = job_id;
    if (undo_entry) {
        event.ref_table = ledger::kRefUndoJournal;
        event.ref_id = *undo_entry;
    }
    ledger::record_photo_event(conn, event);
}

// An undo item of this entry already records exactly this move and is not put back yet
// (the run that moved the file was cut off before its catalog change).
bool move_already_journalled(catalog::Connection& conn, int64_t entry, const journal::RowSnapshot& snapshot) {
    auto text = journal::write_row_json(snapshot);
    if (!text) return false;
    auto st = conn.prepare("SELECT COUNT(*) FROM undo_items WHERE journal_id=?1 AND restored=0 AND row_json=?2");
    if (!st) return false;
    st->bind(1, entry).bind(2, *text);
    auto row = st->step();
    return row && *row && st->column_int(0) > 0;
}

bool in_protected_copy(const PhotoRow& photo, const fs::path& path, RestructureProgress& progress) {
    auto refused = library::refuse_inside_protected_copy(path);
    if (!refused) return false;
    ++progress.skipped;
    progress.error(fmt::format("{}: {}", photo.original_name, *refused));
    return true;
}

}  // namespace

PhotoRow photo_row_at(const catalog::Statement& st) {
    PhotoRow p;
    p.id = st.column_int(0);
    p.hash = st.column_text(1);
    p.original_name = st.column_text(2);
    p.rel_path = st.column_text(3);
    p.taken_at = st.column_text(4);
    p.size = st.column_int(5);
    p.year = static_cast<int32_t>(st.column_int(6));
    p.month = static_cast<int32_t>(st.column_int(7));
    p.routed_kind = st.column_opt_text(8);
    p.is_video = st.column_int(9) != 0;
    return p;
}

std::optional<PhotoRow> read_layout_photo(catalog::Connection& conn, int64_t photo_id) {
    auto st = conn.prepare(fmt::format("SELECT {} FROM photos WHERE id=?1", kPhotoRowColumns));
    if (!st) return std::nullopt;
    st->bind(1, photo_id);
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    return photo_row_at(*st);
}

void RestructureProgress::error(std::string line) {
    ++error_count;
    if (errors.size() < kMaxErrors) errors.push_back(std::move(line));
}

core::Json RestructureProgress::serialize() const {
    core::Json j = core::Json::object();
    j["phase"] = phase;
    j["from_layout"] = from_layout;
    j["to_layout"] = to_layout;
    j["current"] = current;
    j["photos_total"] = photos_total;
    j["photos_done"] = photos_done;
    j["moved"] = moved;
    j["recovered"] = recovered;
    j["already_filed"] = already_filed;
    j["not_dated"] = not_dated;
    j["skipped"] = skipped;
    j["error_count"] = error_count;
    j["errors"] = errors;
    j["stopped_early"] = stopped_early;
    j["layout_now_settable"] = layout_now_settable;
    return j;
}

std::optional<int64_t> journal_file_relocated(catalog::Connection& conn, int64_t entry, int64_t photo_id,
                                              const std::string& from_rel, const std::string& to_rel, int64_t bytes) {
    const journal::RowSnapshot snapshot{journal::RowSnapshot::FileRelocated{photo_id, from_rel, to_rel, bytes}};
    if (!journal::RowSnapshot::serialize(conn, entry, snapshot, journal::ItemFile{})) return std::nullopt;
    return conn.last_insert_rowid();
}

std::string move_event_reason(std::string_view destination_rel) {
    const std::string parent = fs::path(destination_rel).parent_path().string();
    if (parent.empty()) return ledger::reasons::kRestructure;
    return fmt::format(fmt::runtime(ledger::reasons::kRestructureTo), parent);
}

namespace {

// The move of a photo's file onto another file system: the move is recorded first (a file
// intent with a token of its own), the copy is made under its staging name, proven against
// the source's own bytes and placed without replacing anything, and only then do the
// catalog, the undo item and the intent's completion follow in one transaction; the source
// goes last. A kill at any point leaves either the run's own staging file or placed copy
// (which the next launch removes, the photo still at its old place) or the finished move:
// never a partial file under the photo's name.
void copy_photo_file(catalog::Connection& conn, const fs::path& library_root, std::optional<int64_t> undo_entry,
                     std::optional<int64_t> job_id, const PhotoRow& photo, const fs::path& current,
                     const fs::path& destination_folder, const std::optional<fs::path>& sidecar,
                     const std::string& from_rel, RestructureProgress& progress, const MoveHooks& hooks) {
    const auto left = [&](std::string why) {
        ++progress.skipped;
        progress.error(fmt::format("{}: could not be moved to {} ({}) \u2014 it was left exactly where it was",
                                   photo.original_name, destination_folder.string(), why));
    };
    auto digest = library::hash_file(current);
    if (!digest) return left(digest.error().message);
    const std::string hash = library::hash_hex(*digest);
    struct stat st {};
    const uint64_t bytes = ::lstat(current.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;

    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        const fs::path destination = organize::free_destination_name(destination_folder, photo.original_name);
        const std::string to_rel = library::rel_path_under(library_root, destination);
        move_intent::Intent intent;
        intent.kind = "restructure";
        intent.photo_id = photo.id;
        intent.from_path = from_rel;
        intent.to_path = to_rel;
        intent.content_hash = hash;
        intent.size = bytes;
        if (auto begun = move_intent::begin(conn, intent); !begun) return left(begun.error());
        const int64_t intent_id = intent.id;
        auto placed = own_file::copy_owned(current, destination, intent.token, hash, [&](const own_file::Identity& who) {
            return move_intent::note_identity(conn, intent_id, who);
        });
        if (!placed) {
            (void)move_intent::reverse(conn, intent_id);
            if (placed.error().kind == own_file::PlaceFailure::Taken) continue;
            return left(placed.error().message);
        }
        if (hooks.after_rename) hooks.after_rename();

        const auto write_catalog = [&]() -> Status {
            auto tx = catalog::Transaction::begin(conn);
            if (!tx) return fail(std::move(tx.error()));
            auto st = conn.prepare("UPDATE photos SET rel_path=?1 WHERE id=?2");
            if (!st) return fail(std::move(st.error()));
            st->bind(1, to_rel).bind(2, photo.id);
            if (auto ran = st->run(); !ran) return ran;
            if (conn.changes() != 1) return fail(fmt::format("photo {} is no longer in the catalog", photo.id));
            auto art = conn.prepare(
                "INSERT OR REPLACE INTO artifacts(photo_id, tier, rel_path, bytes) VALUES (?1, 'original_copy', ?2, ?3)");
            if (!art) return fail(std::move(art.error()));
            art->bind(1, photo.id).bind(2, to_rel).bind(3, photo.size);
            if (auto ran = art->run(); !ran) return ran;
            if (undo_entry && !journal_file_relocated(conn, *undo_entry, photo.id, from_rel, to_rel, photo.size))
                return fail(std::string("the undo item could not be written"));
            if (auto done = move_intent::complete(conn, intent_id); !done) return done;
            return tx->commit();
        };
        if (auto written = write_catalog(); !written) {
            const own_file::Recorded recorded{destination, intent.token, *placed, hash};
            if (own_file::remove_own(recorded, own_file::inspect(recorded))) (void)move_intent::reverse(conn, intent_id);
            ++progress.skipped;
            progress.error(fmt::format("{}: the catalog would not accept the move", photo.original_name));
            return;
        }
        // The copy is proven and recorded: now the source goes. One that will not go stays
        // as a stray copy; the move stands.
        if (::unlink(current.c_str()) == 0) (void)platform::sync_folder(current.parent_path());
        record_moved(conn, undo_entry, job_id, photo, from_rel, to_rel, move_event_reason(to_rel));
        ++progress.moved;
        if (sidecar) {
            if (carry_sidecar(*sidecar, destination)) ++progress.sidecars_carried;
        }
        (void)follow_companions(conn, photo.id, destination);
        return;
    }
    left("every name tried was taken");
}

}  // namespace

void relocate_photo_file(catalog::Connection& conn, const fs::path& library_root, std::optional<int64_t> undo_entry,
                         std::optional<int64_t> job_id, const PhotoRow& photo, const fs::path& current,
                         const fs::path& destination_folder, RestructureProgress& progress, const MoveHooks& hooks) {
    if (in_protected_copy(photo, current, progress) || in_protected_copy(photo, destination_folder, progress)) return;
    std::error_code ec;
    fs::create_directories(destination_folder, ec);
    if (ec) {
        ++progress.skipped;
        progress.error(fmt::format("{}: could not create {}: {}", photo.original_name, destination_folder.string(),
                                   ec.message()));
        return;
    }
    const auto sidecar = unrecorded_sidecar(conn, current);
    const std::string from_rel = library::rel_path_under(library_root, current);

    fs::path destination;
    std::string to_rel;
    std::optional<int64_t> item;
    int64_t intent_id = 0;
    bool moved = false;
    bool other_volume = false;
    for (int attempt = 0; attempt < kNameAttempts && !moved; ++attempt) {
        destination = organize::free_destination_name(destination_folder, photo.original_name);
        to_rel = library::rel_path_under(library_root, destination);
        // The undo item and the move itself are in the catalog before the file moves: a kill
        // between the rename and the catalog's change leaves a move the next launch completes
        // (the file, known by its identity, stands at the destination) or reverses.
        if (undo_entry) item = journal_file_relocated(conn, *undo_entry, photo.id, from_rel, to_rel, photo.size);
        move_intent::Intent intent;
        intent.kind = kMoveKind;
        intent.photo_id = photo.id;
        intent.from_path = from_rel;
        intent.to_path = to_rel;
        intent.size = static_cast<uint64_t>(std::max<int64_t>(photo.size, 0));
        intent.identity = own_file::identity_of(current);
        if (undo_entry) intent.payload["undo_entry"] = *undo_entry;
        if (job_id) intent.payload["job_id"] = *job_id;
        if (auto begun = move_intent::begin(conn, intent); !begun) {
            withdraw_item(conn, item);
            ++progress.skipped;
            progress.error(fmt::format("{}: could not be moved to {} ({}) \u2014 it was left exactly where it was",
                                       photo.original_name, destination_folder.string(), begun.error()));
            return;
        }
        const int rc = platform::rename_no_replace_code(current, destination);
        if (rc == 0) {
            intent_id = intent.id;
            moved = true;
            break;
        }
        (void)move_intent::reverse(conn, intent.id);
        withdraw_item(conn, item);
        item.reset();
        if (rc == EXDEV) {
            other_volume = true;
            break;
        }
        if (rc != EEXIST || !core::exists_no_follow(current)) break;
    }
    if (other_volume) {
        copy_photo_file(conn, library_root, undo_entry, job_id, photo, current, destination_folder, sidecar, from_rel,
                        progress, hooks);
        return;
    }
    if (!moved) {
        ++progress.skipped;
        progress.error(fmt::format("{}: could not be moved to {} \u2014 it was left exactly where it was",
                                   photo.original_name, destination_folder.string()));
        return;
    }
    if (hooks.after_rename) hooks.after_rename();
    const std::optional<fs::path> carried = sidecar ? carry_sidecar(*sidecar, destination) : std::nullopt;

    if (!point_catalog_at(conn, photo.id, to_rel, photo.size, {intent_id})) {
        if (carried) (void)move_file(*carried, *sidecar);
        // Should the file not go back, the recorded move and its undo item stay: the next
        // launch completes the move.
        if (move_file(destination, current) == 0) {
            (void)move_intent::reverse(conn, intent_id);
            withdraw_item(conn, item);
        }
        ++progress.skipped;
        progress.error(fmt::format("{}: the catalog would not accept the move", photo.original_name));
        return;
    }
    record_moved(conn, undo_entry, job_id, photo, from_rel, to_rel, move_event_reason(to_rel));
    ++progress.moved;
    if (carried) ++progress.sidecars_carried;
    (void)follow_companions(conn, photo.id, destination);
}

void move_photo_to_layout(catalog::Connection& conn, const fs::path& library_root, std::optional<int64_t> undo_entry,
                          std::optional<int64_t> job_id, const PhotoRow& photo, const fs::path& found,
                          RestructureProgress& progress) {
    if (in_protected_copy(photo, found, progress)) return;
    const std::string to_rel = library::rel_path_under(library_root, found);
    const std::string from_rel = photo.rel_path;
    if (auto st = conn.prepare("SELECT COUNT(*) FROM photos WHERE rel_path = ?1 AND id <> ?2")) {
        st->bind(1, to_rel).bind(2, photo.id);
        auto row = st->step();
        if (row && *row && st->column_int(0) > 0) {
            ++progress.skipped;
            progress.error(fmt::format(
                "{}: not on disk at {}, and the copy at {} already belongs to another photo \u2014 left alone",
                photo.original_name, (library_root / photo.rel_path).string(), found.string()));
            return;
        }
    }
    std::optional<int64_t> item;
    if (undo_entry) {
        // The cut-off run journalled this very move before it renamed the file; a second item
        // would make the undo report the photo as failed once the first has put it back.
        const journal::RowSnapshot snapshot{
            journal::RowSnapshot::FileRelocated{photo.id, from_rel, to_rel, photo.size}};
        if (!move_already_journalled(conn, *undo_entry, snapshot))
            item = journal_file_relocated(conn, *undo_entry, photo.id, from_rel, to_rel, photo.size);
    }
    // A move recorded by the cut-off run ends with the adoption.
    if (!point_catalog_at(conn, photo.id, to_rel, photo.size, moves_to(conn, photo.id, to_rel))) {
        withdraw_item(conn, item);
        ++progress.skipped;
        progress.error(fmt::format("{}: the catalog would not accept the move", photo.original_name));
        return;
    }
    record_moved(conn, undo_entry, job_id, photo, from_rel, to_rel,
                 move_event_reason(to_rel) + ledger::reasons::kRestructureAdoptedSuffix);
    ++progress.recovered;
    (void)follow_companions(conn, photo.id, found);
}

void register_move_recovery() {
    move_intent::register_finisher(kMoveKind, [](catalog::Connection& conn, const move_intent::Intent& i) -> Status {
        if (!i.photo_id) return {};
        if (auto followed = follow_filing_move(conn, *i.photo_id, i.to_path); !followed) return followed;
        const auto id_in = [&](const char* name) -> std::optional<int64_t> {
            const auto it = i.payload.find(name);
            if (it == i.payload.end() || !it->is_number_integer()) return std::nullopt;
            return it->get<int64_t>();
        };
        PhotoRow photo;
        photo.id = *i.photo_id;
        record_moved(conn, id_in("undo_entry"), id_in("job_id"), photo, i.from_path, i.to_path,
                     move_event_reason(i.to_path));
        return {};
    });
}

int64_t follow_companions(catalog::Connection& conn, int64_t photo_id, const fs::path& new_path,
                          const std::optional<fs::path>& came_from) {
    const fs::path folder = new_path.parent_path();
    const std::string name = new_path.filename().string();
    if (folder.empty() || name.empty()) return 0;
    const std::string stem = new_path.stem().string();

    if (came_from && *came_from != new_path) {
        if (auto sidecar = unrecorded_sidecar(conn, *came_from)) (void)carry_sidecar(*sidecar, new_path);
    }

    struct Companion {
        int64_t id;
        std::string source_name;
        fs::path path;
    };
    std::vector<Companion> companions;
    {
        auto st = conn.prepare("SELECT id, source_name, path FROM photo_companions WHERE photo_id=?1 AND staged=0");
        if (!st) return 0;
        st->bind(1, photo_id);
        for (;;) {
            auto row = st->step();
            if (!row) return 0;
            if (!*row) break;
            if (st->is_null(1) || st->is_null(2)) continue;
            companions.push_back(Companion{st->column_int(0), st->column_text(1), fs::path(st->column_text(2))});
        }
    }
    auto repoint = [&](int64_t id, const fs::path& to) {
        auto st = conn.prepare("UPDATE photo_companions SET path=?1 WHERE id=?2");
        if (!st) return false;
        st->bind(1, to.string()).bind(2, id);
        return st->run().has_value();
    };
    int64_t beside = 0;
    for (const auto& c : companions) {
        const fs::path target = folder / sorting::companion_name(name, stem, c.source_name);
        if (c.path.lexically_normal() == target.lexically_normal()) {
            ++beside;
            continue;
        }
        if (core::exists_no_follow(c.path)) {
            auto destination = sorting::place_companion(conn, photo_id, c.path, target);
            if (!destination) continue;
            if (!sorting::move_companion_file(c.path, *destination)) continue;
            ledger::PhotoEvent event;
            event.photo_id = photo_id;
            event.kind = ledger::PhotoEventKind::Moved;
            event.from_path = c.path.string();
            event.to_path = destination->string();
            event.reason = ledger::reasons::kCompanionFollowed;
            ledger::record_photo_event(conn, event);
            if (repoint(c.id, *destination)) ++beside;
            continue;
        }
        if (core::is_plain_file(target)) {
            const auto owner = sorting::companion_owner(conn, target);
            if ((!owner || *owner == photo_id) && repoint(c.id, target)) ++beside;
        }
    }
    return beside;
}

}  // namespace restructure
