#include "restructure/restructure.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <system_error>

#include "core/filekinds.h"
#include "core/paths.h"
#include "journal/snapshot.h"
#include "ledger/ledger.h"
#include "ledger/reasons.h"
#include "library/file_guard.h"
#include "library/folders.h"
#include "library/move_intent.h"
#include "library/own_file.h"
#include "library/photo_place.h"
#include "library/placing.h"
#include "library/protected_copy.h"
#include "library/transfer.h"
#include "platform/durable.h"
#include "sidecars/sidecar_record.h"
#include "sidecars/sidecars.h"
#include "sorting/companions.h"
#include "sorting/organize.h"

namespace restructure {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxErrors = 50;
void withdraw_item(catalog::Connection& conn, std::optional<int64_t> item) {
    if (!item) return;
    if (auto st = conn.prepare("DELETE FROM undo_items WHERE id=?1 AND restored=0")) {
        st->bind(1, *item);
        (void)st->run();
    }
}

// An XMP file at the photo's side-file name that no catalog row names (the full-name form, and
// the stem form when no other file beside it shares the stem): not the photo's to move, since
// nothing records it as the photo's (another program's file, or one written after the photo's
// own side file went). It stays where it stands; the run says so.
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

std::string left_unrecorded(const fs::path& side_file) {
    return fmt::format("1 side file no row names was left at {}; Orrerium moves only the side files its catalog "
                       "records",
                       side_file.string());
}

// photos.rel_path and the library-copy artifact at `to_rel`, both or neither. A filing move
// not yet put back follows the photo to its new place, so that undoing it still finds the
// photo's own file (an undo refuses a file that is not at the place its move names).
bool point_catalog_at(catalog::Connection& conn, int64_t photo_id, const std::string& to_rel) {
    if (!conn.exec("BEGIN IMMEDIATE")) return false;
    bool ok = static_cast<bool>(library::point_photo_at(conn, photo_id, to_rel));
    if (ok) {
        auto st = conn.prepare(
            "UPDATE meme_moves SET to_rel=?1 WHERE photo_id=?2 AND reversed_at IS NULL AND id=(SELECT MAX(id) FROM "
            "meme_moves WHERE photo_id=?2)");
        ok = st && st->bind(1, to_rel).bind(2, photo_id).run();
    }
    if (ok && conn.exec("COMMIT")) return true;
    (void)conn.exec("ROLLBACK");
    return false;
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

void record_moved(catalog::Connection& conn, std::optional<int64_t> undo_entry, std::optional<int64_t> job_id,
                  int64_t photo_id, const std::string& hash, const std::string& from_rel, const std::string& to_rel,
                  std::string reason) {
    ledger::PhotoEvent event;
    event.photo_id = photo_id;
    if (!hash.empty()) event.hash = hash;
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

constexpr std::string_view kMoveKind = "restructure";

// What follows a photo's file in the catalog, in the transaction that ends its move: the
// filing move not yet put back (so that undoing the filing still finds the photo's own file),
// the undo item of the run's entry and the `moved` event. A move whose undo item cannot be
// written does not happen: the file goes back.
Status follow_in_catalog(catalog::Connection& conn, std::optional<int64_t> undo_entry, std::optional<int64_t> job_id,
                         int64_t photo_id, const std::string& from_rel, const std::string& to_rel, int64_t bytes) {
    auto filed = conn.prepare(
        "UPDATE meme_moves SET to_rel=?1 WHERE photo_id=?2 AND reversed_at IS NULL AND id=(SELECT MAX(id) FROM "
        "meme_moves WHERE photo_id=?2)");
    if (!filed) return fail(std::move(filed.error()));
    filed->bind(1, to_rel).bind(2, photo_id);
    if (auto ran = filed->run(); !ran) return ran;
    if (undo_entry) {
        const journal::RowSnapshot snapshot{journal::RowSnapshot::FileRelocated{photo_id, from_rel, to_rel, bytes}};
        if (!move_already_journalled(conn, *undo_entry, snapshot) &&
            !journal_file_relocated(conn, *undo_entry, photo_id, from_rel, to_rel, bytes))
            return fail(std::string("the undo item could not be written"));
    }
    std::string hash;
    if (auto h = conn.query_text(fmt::format("SELECT hash FROM photos WHERE id={}", photo_id)); h && *h) hash = **h;
    record_moved(conn, undo_entry, job_id, photo_id, hash, from_rel, to_rel, move_event_reason(to_rel));
    return {};
}

constexpr std::string_view kCompanionKind = "restructure_companion";

Status repoint_companion(catalog::Connection& conn, int64_t id, const fs::path& to) {
    auto st = conn.prepare("UPDATE photo_companions SET path=?1 WHERE id=?2");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, to.string()).bind(2, id);
    return st->run();
}

// The companion's row names its new place, with the event that says it followed its photo.
Status companion_followed(catalog::Connection& conn, int64_t photo_id, int64_t id, const fs::path& from,
                          const fs::path& to) {
    if (auto done = repoint_companion(conn, id, to); !done) return done;
    ledger::PhotoEvent event;
    event.photo_id = photo_id;
    event.kind = ledger::PhotoEventKind::Moved;
    event.from_path = from.string();
    event.to_path = to.string();
    event.reason = ledger::reasons::kCompanionFollowed;
    ledger::record_photo_event(conn, event);
    return {};
}

// A recorded companion's move that went with its photo's: its row follows (in the photo's
// transaction, or at the launch that completes the move).
Status follow_companion_record(catalog::Connection& conn, const move_intent::Intent& i) {
    const auto it = i.payload.find("companion");
    if (it == i.payload.end() || !it->is_object()) return fail(std::string("the companion's move names no companion"));
    return companion_followed(conn, it->value("photo", int64_t{0}), it->value("id", int64_t{0}),
                              fs::path(it->value("from", std::string())), fs::path(it->value("to", std::string())));
}

// Moves a side file, proven and held open in `file`, to `to` as one recorded step: the move is
// recorded (kind, places, the bytes proven and the file's identity) before anything moves,
// the name is checked to lead to the proven file right before, the file goes without
// replacing anything (a rename, or across drives a copy made under the record's token), and
// `follow` writes the catalog in the transaction that ends the record. A kill in between is
// settled at the next launch from the record: the moved file's row follows it (the kind's
// finisher), a copy cut short is removed. The sentence why the file stayed, or why only its
// record is left (the catalog refused: the next launch completes it).
Status move_side_file(catalog::Connection& conn, std::string_view kind, file_guard::Proven& file, const fs::path& to,
                      core::Json payload, const std::function<Status(catalog::Connection&)>& follow) {
    auto hash = file.content_hash();
    if (!hash) return fail(std::move(hash.error().sentence));
    // The side file goes beside its photo, into the folder the photo stands in: nothing is made for
    // it, so a folder gone since (a library moved or deleted under the run) is not made again, and
    // the move below fails with why.
    if (conn.in_transaction()) {
        // Inside a caller's transaction (an undo batch) nothing can be recorded ahead of the
        // move: the caller's own record of what it puts back stands for it, and the row
        // follows in that transaction. The file still goes only as proven, never over anything.
        if (auto same = file.still_the_same(); !same) return fail(std::move(same.error().sentence));
        if (auto placed = library::place_file(file.path(), to); !placed)
            return fail(fmt::format("{} stayed where it is: {}", file.path().string(), placed.error().message));
        if (follow)
            if (auto done = follow(conn); !done) {
                (void)library::place_file(to, file.path());
                return fail(fmt::format("{} stayed where it is: the catalog would not follow it ({})",
                                        file.path().string(), done.error()));
            }
        return {};
    }
    move_intent::Intent intent;
    intent.kind = std::string(kind);
    intent.from_path = file.path().string();
    intent.to_path = to.string();
    intent.content_hash = *hash;
    intent.size = file.size();
    // A rename keeps the file's identity; a copy records its own before it takes the name.
    intent.identity = file.moved_identity();
    intent.payload = std::move(payload);
    if (auto begun = move_intent::begin(conn, intent); !begun)
        return fail(fmt::format("{} stayed where it is: {}", file.path().string(), begun.error()));
    const int64_t id = intent.id;
    if (auto same = file.still_the_same(); !same) {
        (void)move_intent::reverse(conn, id);
        return fail(std::move(same.error().sentence));
    }
    auto placed = library::place_file(file.path(), to, intent.token,
                                      [&](const own_file::Identity& copy) { return move_intent::note_identity(conn, id, copy); });
    if (!placed) {
        (void)move_intent::reverse(conn, id);
        return fail(fmt::format("{} stayed where it is: {}", file.path().string(), placed.error().message));
    }
    auto tx = catalog::Transaction::begin(conn);
    Status done = tx ? Status{} : fail(std::move(tx.error()));
    if (done && follow) done = follow(conn);
    if (done) done = move_intent::complete(conn, id);
    if (done) done = tx->commit();
    if (!done)
        return fail(fmt::format("{} was moved to {}; the catalog will follow it at the next start ({})",
                                file.path().string(), to.string(), done.error()));
    return {};
}

// Where each recorded companion of the photo goes when its file is at `new_path`: those
// already beside it are counted, those whose file is gone and whose place beside it holds a
// file of no other photo are found there, and the others move, each proven first (one whose
// row records a hash moves only while it holds those bytes; why one stays goes to `kept`).
struct CompanionPlan {
    struct Move {
        int64_t id;
        fs::path from, to;
        // The file proven to be the one its row records (held open), when the row records a
        // whole-file hash; none when the row proves nothing.
        std::optional<file_guard::Proven> proven;
    };
    std::vector<Move> moves;
    std::vector<std::pair<int64_t, fs::path>> found;
    int64_t beside = 0;
};

CompanionPlan plan_companions(catalog::Connection& conn, int64_t photo_id, const fs::path& new_path,
                              std::vector<std::string>* kept, bool plan_moves = true) {
    CompanionPlan plan;
    const fs::path folder = new_path.parent_path();
    const std::string name = new_path.filename().string();
    if (folder.empty() || name.empty()) return plan;
    const std::string stem = new_path.stem().string();
    struct Companion {
        int64_t id;
        std::string source_name;
        fs::path path;
        sidecar_record::Recorded recorded;
    };
    std::vector<Companion> companions;
    {
        auto st = conn.prepare(
            "SELECT id, source_name, path, COALESCE(bytes, 0), COALESCE(hash, '') FROM photo_companions WHERE "
            "photo_id=?1 AND staged=0");
        if (!st) return plan;
        st->bind(1, photo_id);
        for (;;) {
            auto row = st->step();
            if (!row) return plan;
            if (!*row) break;
            if (st->is_null(1) || st->is_null(2)) continue;
            companions.push_back(Companion{st->column_int(0), st->column_text(1), fs::path(st->column_text(2)),
                                           sidecar_record::Recorded{st->column_int(0), st->column_text(2),
                                                                    st->column_int(3), st->column_text(4)}});
        }
    }
    for (const auto& c : companions) {
        const fs::path target = folder / sorting::companion_name(name, stem, c.source_name);
        if (c.path.lexically_normal() == target.lexically_normal()) {
            ++plan.beside;
            continue;
        }
        if (core::exists_no_follow(c.path)) {
            if (!plan_moves) {
                // Beside it under another name: it went with the photo while its own was taken.
                if (c.path.parent_path().lexically_normal() == folder.lexically_normal()) ++plan.beside;
                continue;
            }
            auto proven = sidecar_record::prove_row(c.recorded, file_guard::Act::Move);
            if (!proven) {
                if (kept) kept->push_back(proven.error().sentence);
                continue;
            }
            auto destination = sorting::place_companion(conn, photo_id, c.path, target);
            if (!destination) continue;
            if (*proven)
                if (auto same = (*proven)->still_the_same(); !same) {
                    if (kept) kept->push_back(same.error().sentence);
                    continue;
                }
            plan.moves.push_back(CompanionPlan::Move{c.id, c.path, *destination, std::move(*proven)});
            continue;
        }
        // Its file is gone from where its row names it. A file at its name beside the photo's new
        // place is taken for it only when it holds the bytes the row records (an earlier move
        // carried it there and was cut off before the row followed): another program's file put
        // there, or any file beside a row that records nothing of its bytes, is not the photo's.
        if (core::is_plain_file(target)) {
            const auto owner = sorting::companion_owner(conn, target);
            if (owner && *owner != photo_id) continue;
            if (sidecar_record::found_as_recorded(c.recorded, target))
                plan.found.emplace_back(c.id, target);
            else if (kept && !owner)
                kept->push_back(fmt::format("{} was not taken for its side file: it is not the file the catalog "
                                            "records, so it stays as it is",
                                            target.string()));
        }
    }
    return plan;
}

core::Json optional_number(std::optional<int64_t> n) { return n ? core::Json(*n) : core::Json(nullptr); }

std::optional<int64_t> number_in(const core::Json& j, const char* key) {
    if (!j.is_object()) return std::nullopt;
    const auto it = j.find(key);
    if (it == j.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<int64_t>();
}

}  // namespace

void register_move_recovery() {
    register_companion_recovery();
    move_intent::register_finisher(std::string(kMoveKind), [](catalog::Connection& conn, const move_intent::Intent& i) -> Status {
        if (!i.photo_id) return fail(std::string("the restructure move names no photo"));
        return follow_in_catalog(conn, number_in(i.payload, "undo_entry"), number_in(i.payload, "job_id"), *i.photo_id,
                                 i.from_path, i.to_path, number_in(i.payload, "bytes").value_or(static_cast<int64_t>(i.size)));
    });
}

void relocate_photo_file(catalog::Connection& conn, const file_guard::Roots& roots, std::optional<int64_t> undo_entry,
                         std::optional<int64_t> job_id, const PhotoRow& photo, const fs::path& current,
                         const fs::path& destination_folder, RestructureProgress& progress, const MoveHooks& hooks) {
    if (in_protected_copy(photo, current, progress) || in_protected_copy(photo, destination_folder, progress)) return;
    const auto left = [&](const std::string& why) {
        ++progress.skipped;
        progress.error(fmt::format("{}: {}", photo.original_name, why));
    };
    // The file the row names is the one that moves, whatever the caller took for it; the
    // guard inside the move proves it is the photo's before anything is recorded.
    auto source = file_guard::place_of(roots, photo.rel_path, file_guard::Act::Move, photo.original_name);
    if (!source) return left(source.error().sentence);
    // A folder below one the settings set outside the library is made from that folder, never
    // through a link put at one of its names.
    if (auto made = library::make_folder_in_library(roots.library, library::outside_folders(roots.others),
                                                    destination_folder);
        !made)
        return left(fmt::format("could not create {}: {}", destination_folder.string(), made.error()));
    const auto stranger = unrecorded_sidecar(conn, *source);

    move_intent::MoveRequest request;
    request.kind = std::string(kMoveKind);
    request.photo_id = photo.id;
    request.into = hooks.into;
    request.destination = [&](int) { return organize::free_destination_name(destination_folder, photo.original_name); };
    request.payload = core::Json{{"undo_entry", optional_number(undo_entry)},
                                 {"job_id", optional_number(job_id)},
                                 {"bytes", photo.size}};
    // The photo's side files go with it as one recorded unit: its recorded companions (each
    // proven first) are recorded with its move, follow it once it is placed, and their rows
    // change in the transaction that records it. A kill anywhere is settled at the next launch
    // by where the photo's row then stands.
    std::vector<std::string> kept;
    request.followers = [&](const fs::path& to) {
        kept.clear();
        return companion_followers(conn, photo.id, to, &kept);
    };
    request.catalog = [&](catalog::Connection& c, const move_intent::Moved& m) -> Status {
        if (hooks.after_rename) hooks.after_rename();
        if (auto done = follow_in_catalog(c, undo_entry, job_id, photo.id, m.from_rel, m.to_rel, photo.size); !done)
            return done;
        if (auto done = companions_followed(c, photo.id, m); !done) return fail(std::move(done.error()));
        return {};
    };
    auto moved = move_intent::move_photo(conn, roots, request);
    if (!moved) return left(moved.error());
    ++progress.moved;
    for (auto& sentence : kept) progress.error(fmt::format("{}: {}", photo.original_name, sentence));
    if (stranger && core::exists_no_follow(*stranger))
        progress.error(fmt::format("{}: {}", photo.original_name, left_unrecorded(*stranger)));
}

void relocate_photo_file(catalog::Connection& conn, const fs::path& library_root, std::optional<int64_t> undo_entry,
                         std::optional<int64_t> job_id, const PhotoRow& photo, const fs::path& current,
                         const fs::path& destination_folder, RestructureProgress& progress, const MoveHooks& hooks) {
    relocate_photo_file(conn, file_guard::Roots::library_only(library_root), undo_entry, job_id, photo, current,
                        destination_folder, progress, hooks);
}

void move_photo_to_layout(catalog::Connection& conn, const file_guard::Roots& roots, std::optional<int64_t> undo_entry,
                          std::optional<int64_t> job_id, const PhotoRow& photo, const fs::path& found,
                          RestructureProgress& progress) {
    const fs::path& library_root = roots.library;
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
    // Only a file that holds the photo's own bytes is taken for the photo: another file that
    // happens to stand where the photo would go is never adopted.
    {
        auto row = file_guard::read_photo(conn, photo.id);
        if (!row) {
            ++progress.skipped;
            progress.error(fmt::format("{}: {}", photo.original_name, row.error()));
            return;
        }
        auto proven = file_guard::prove_file(roots, to_rel, static_cast<uint64_t>(std::max<int64_t>(row->size, 0)),
                                             row->current_hash(), file_guard::Act::Move, found.string());
        if (!proven) {
            ++progress.skipped;
            progress.error(fmt::format("{}: {}", photo.original_name, proven.error().sentence));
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
    if (!point_catalog_at(conn, photo.id, to_rel)) {
        withdraw_item(conn, item);
        ++progress.skipped;
        progress.error(fmt::format("{}: the catalog would not accept the move", photo.original_name));
        return;
    }
    record_moved(conn, undo_entry, job_id, photo.id, photo.hash, from_rel, to_rel,
                 move_event_reason(to_rel) + ledger::reasons::kRestructureAdoptedSuffix);
    ++progress.recovered;
    (void)follow_companions(conn, photo.id, found);
}

void move_photo_to_layout(catalog::Connection& conn, const fs::path& library_root, std::optional<int64_t> undo_entry,
                          std::optional<int64_t> job_id, const PhotoRow& photo, const fs::path& found,
                          RestructureProgress& progress) {
    move_photo_to_layout(conn, file_guard::Roots::library_only(library_root), undo_entry, job_id, photo, found,
                         progress);
}

int64_t follow_companions(catalog::Connection& conn, int64_t photo_id, const fs::path& new_path,
                          const std::optional<fs::path>& came_from, std::vector<std::string>* kept) {
    if (new_path.parent_path().empty() || new_path.filename().empty()) return 0;
    const auto said = [&](std::string sentence) {
        if (kept) kept->push_back(std::move(sentence));
    };
    // A file is opened where it stands without following a link: a link or a folder at a side
    // file's name is never taken for it.
    const auto opened = [](const fs::path& path) {
        return file_guard::open_recorded(file_guard::Roots{path.parent_path(), {}}, path.string(), file_guard::Act::Move);
    };
    if (came_from && *came_from != new_path)
        if (auto stranger = unrecorded_sidecar(conn, *came_from)) said(left_unrecorded(*stranger));
    auto plan = plan_companions(conn, photo_id, new_path, kept);
    int64_t beside = plan.beside;
    for (auto& m : plan.moves) {
        // A row that records no whole-file hash proves nothing of its bytes: the file is taken
        // as it stands now, and its record holds what it held when it moved.
        if (!m.proven) {
            auto file = opened(m.from);
            if (!file) {
                said(std::move(file.error().sentence));
                continue;
            }
            m.proven = std::move(*file);
        }
        const core::Json payload{{"companion", core::Json{{"id", m.id}, {"photo", photo_id}, {"from", m.from.string()},
                                                          {"to", m.to.string()}}}};
        auto moved = move_side_file(conn, kCompanionKind, *m.proven, m.to, payload, [&](catalog::Connection& c) {
            return companion_followed(c, photo_id, m.id, m.from, m.to);
        });
        if (!moved) {
            said(std::move(moved.error()));
            continue;
        }
        ++beside;
    }
    for (const auto& [id, target] : plan.found)
        if (repoint_companion(conn, id, target)) ++beside;
    return beside;
}

std::vector<move_intent::Follower> companion_followers(catalog::Connection& conn, int64_t photo_id, const fs::path& to,
                                                       std::vector<std::string>* kept) {
    std::vector<move_intent::Follower> out;
    if (to.parent_path().empty() || to.filename().empty()) return out;
    for (const auto& m : plan_companions(conn, photo_id, to, kept).moves)
        out.push_back(move_intent::Follower{
            std::string(kCompanionKind), m.from, m.to,
            core::Json{{"companion", core::Json{{"id", m.id}, {"photo", photo_id}, {"from", m.from.string()},
                                                {"to", m.to.string()}}}}});
    return out;
}

Result<int64_t> companions_followed(catalog::Connection& conn, int64_t photo_id, const move_intent::Moved& moved) {
    for (const auto& f : moved.followers) {
        if (f.kind != kCompanionKind) continue;
        if (auto done = follow_companion_record(conn, f); !done) return fail(std::move(done.error()));
    }
    // Rows whose file already stands beside the new place (an earlier run moved it and was
    // cut off) name it now; a companion that did not go with the photo stays where it is.
    auto plan = plan_companions(conn, photo_id, moved.to, nullptr, false);
    int64_t beside = plan.beside;
    for (const auto& [id, target] : plan.found) {
        if (auto done = repoint_companion(conn, id, target); !done) return fail(std::move(done.error()));
        ++beside;
    }
    return beside;
}

void register_companion_recovery() {
    move_intent::register_finisher(std::string(kCompanionKind), [](catalog::Connection& conn, const move_intent::Intent& i) {
        return follow_companion_record(conn, i);
    });
}

uint64_t photos_in_entry(catalog::Connection& conn, int64_t entry, uint64_t moved_by_this_run) {
    auto n = conn.query_int("SELECT COUNT(*) FROM undo_items WHERE journal_id=?1 AND restored=0", entry);
    return n && *n ? static_cast<uint64_t>(std::max<int64_t>(**n, 0)) : moved_by_this_run;
}

}  // namespace restructure
