#include "undng/run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <variant>

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/utf8.h"
#include "fullcopy/refresh.h"
#include "journal/snapshot.h"
#include "jobs/outcome.h"
#include "ledger/ledger.h"
#include "ledger/reasons.h"
#include "library/set_aside_undo.h"
#include "library/content_proofs.h"
#include "library/file_acts.h"
#include "library/made_temporary.h"
#include "library/file_guard.h"
#include "library/folders.h"
#include "library/placing.h"
#include "library/staged_place.h"
#include "library/own_file.h"
#include "library/transfer.h"
#include "platform/digest.h"
#include "platform/durable.h"
#include "undng/container.h"
#include "undng/journal.h"
#include "undng/place.h"
#include "undng/probe.h"
#include "undng/under_way.h"

namespace undng {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kKeptErrors = 50;
constexpr const char* kTempFolder = ".qz-unpacking";
constexpr const char* kChangedSinceScan =
    "This DNG has changed since Orrerium catalogued it. It was not unpacked. Rescan, then try again.";

struct RecoverRow {
    std::string path, original_name, digest;
    int64_t size = 0, mtime = 0;
};

// A library photo the DNG is: its id, content hash and the date the catalog files it under.
struct CatalogPhoto {
    int64_t id = 0;
    std::string hash;
    int32_t year = 0, month = 0;
};

std::optional<CatalogPhoto> catalog_photo(catalog::Connection& conn, const fs::path& library_root,
                                          const fs::path& dng) {
    const auto rel = library_rel_path(library_root, dng);
    if (!rel) return std::nullopt;
    auto st = conn.prepare("SELECT id, hash, year, month FROM photos WHERE rel_path=?1 LIMIT 1");
    if (!st) return std::nullopt;
    st->bind(1, *rel);
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    return CatalogPhoto{st->column_int(0), st->column_text(1), static_cast<int32_t>(st->column_int(2)),
                        static_cast<int32_t>(st->column_int(3))};
}

std::string temp_key(std::string_view digest, std::string_view dng_path) {
    if (!digest.empty()) return std::string(digest);
    platform::Blake3 h;
    h.update(dng_path);
    return h.hex().substr(0, 32);
}

class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

struct Unchanged {};
struct Changed {
    std::string message;
};

// Whether the DNG is still the one the scan catalogued (its size, time and digest). A library
// photo's DNG is proven against its catalog row by the guard instead.
std::optional<Changed> check_unchanged(const RecoverRow& row, int64_t size_now, int64_t mtime_now,
                                       const DngProbe& fresh) {
    if (size_now != row.size || mtime_now != row.mtime) return Changed{kChangedSinceScan};
    if (!row.digest.empty() && digest_hex(fresh) != row.digest) return Changed{kChangedSinceScan};
    return std::nullopt;
}

void record_event(catalog::Connection& conn, ledger::PhotoEventKind kind, std::optional<std::string> hash,
                  std::optional<std::string> from, std::optional<std::string> to, std::string reason) {
    ledger::PhotoEvent e;
    e.kind = kind;
    e.hash = std::move(hash);
    e.from_path = std::move(from);
    e.to_path = std::move(to);
    e.reason = std::move(reason);
    ledger::record_photo_event(conn, e);
}

Status note_part(catalog::Connection& conn, const std::string& dng_path, const fs::path& part) {
    auto st = conn.prepare("UPDATE undng_scan SET part_path=?2 WHERE path=?1");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, dng_path).bind(2, core::path_text(part));
    return st->run();
}

Status note_place(catalog::Connection& conn, const std::string& dng_path, const fs::path& target,
                  std::string_view token, const std::optional<own_file::Identity>& identity, std::string_view hash,
                  int64_t run_id) {
    auto st = conn.prepare(
        "UPDATE undng_scan SET place_path=?2, place_token=?3, place_identity=?4, place_hash=?5, run_id=?6 WHERE path=?1");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, dng_path)
        .bind(2, core::path_text(target))
        .bind(3, token)
        .bind(4, identity ? identity->text() : std::string())
        .bind(5, hash)
        .bind(6, run_id);
    return st->run();
}

// The camera JPG's name about to be created, with the run's token and the bytes' hash and
// length, recorded before anything is created there.
Status note_jpg(catalog::Connection& conn, const std::string& dng_path, const fs::path& target, std::string_view token,
                std::string_view hash, uint64_t bytes) {
    auto st = conn.prepare(
        "UPDATE undng_scan SET jpg_place=?2, jpg_token=?3, jpg_identity='', jpg_hash=?4, jpg_size=?5 WHERE path=?1");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, dng_path).bind(2, core::path_text(target)).bind(3, token).bind(4, hash).bind(5, static_cast<int64_t>(bytes));
    return st->run();
}

Status note_jpg_identity(catalog::Connection& conn, const std::string& dng_path, const own_file::Identity& identity) {
    auto st = conn.prepare("UPDATE undng_scan SET jpg_identity=?2 WHERE path=?1");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, dng_path).bind(2, identity.text());
    return st->run();
}

// The xside's name about to be created, with the run's token, recorded before anything is
// created there; then the identity of its staged bytes; cleared once it has its name and row.
Status note_xside(catalog::Connection& conn, const std::string& dng_path, const fs::path& target, std::string_view token) {
    auto st = conn.prepare("UPDATE undng_scan SET xside_place=?2, xside_token=?3, xside_identity='' WHERE path=?1");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, dng_path).bind(2, core::path_text(target)).bind(3, token);
    return st->run();
}

Status note_xside_identity(catalog::Connection& conn, const std::string& dng_path, const own_file::Identity& identity) {
    auto st = conn.prepare("UPDATE undng_scan SET xside_identity=?2 WHERE path=?1");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, dng_path).bind(2, identity.text());
    return st->run();
}

void clear_xside(catalog::Connection& conn, const std::string& dng_path) {
    if (auto st = conn.prepare("UPDATE undng_scan SET xside_place='', xside_token='', xside_identity='' WHERE path=?1")) {
        st->bind(1, dng_path);
        (void)st->run();
    }
}

// An xside that has its name: its event, the companion row that names it as a side file of the
// photo its RAW file is (`photo_id`, none for a RAW file waiting outside the library), and the
// end of its record, in one transaction. Until that commits the record stays, so that a kill
// or a refused write leaves it for the next start to record, never a side file no row names.
Status record_xside(catalog::Connection& conn, std::optional<int64_t> photo_id, const std::string& dng_path,
                    const fs::path& side, uint64_t bytes, const std::string& hash, bool from_dng) {
    auto tx = catalog::Transaction::begin(conn);
    if (!tx) return fail(std::move(tx.error()));
    record_event(conn, ledger::PhotoEventKind::Copied, std::nullopt, dng_path, core::path_text(side),
                 from_dng ? ledger::reasons::kDngXsideWritten : ledger::reasons::kDngXsideEmpty);
    if (photo_id) {
        auto st = conn.prepare(
            "INSERT OR REPLACE INTO photo_companions(photo_id, kind, source_key, source_name, path, staged, bytes, "
            "hash) VALUES (?1, 'xside', ?2, ?3, ?4, 0, ?5, ?6)");
        if (!st) return fail(std::move(st.error()));
        st->bind(1, *photo_id)
            .bind(2, dng_path)
            .bind(3, core::path_text(side.filename()))
            .bind(4, core::path_text(side))
            .bind(5, static_cast<int64_t>(bytes))
            .bind(6, hash);
        if (auto done = st->run(); !done) return done;
    }
    auto cleared = conn.prepare("UPDATE undng_scan SET xside_place='', xside_token='', xside_identity='' WHERE path=?1");
    if (!cleared) return fail(std::move(cleared.error()));
    cleared->bind(1, dng_path);
    if (auto done = cleared->run(); !done) return done;
    return tx->commit();
}

void clear_jpg(catalog::Connection& conn, const std::string& dng_path) {
    if (auto st = conn.prepare("UPDATE undng_scan SET jpg_place='', jpg_token='', jpg_identity='', jpg_hash='', "
                               "jpg_size=0 WHERE path=?1")) {
        st->bind(1, dng_path);
        (void)st->run();
    }
}

// The JPG standing at the name recorded for it becomes the row's JPG (its identity, length
// and hash kept for the undo's proof), with the ledger's entry, in one transaction.
Status record_jpg(catalog::Connection& conn, const std::string& dng_path, const std::string& raw_path,
                  const std::string& jpg_path) {
    auto tx = catalog::Transaction::begin(conn);
    if (!tx) return fail(std::move(tx.error()));
    auto st = conn.prepare("UPDATE undng_scan SET jpg_path=jpg_place, jpg_place='', jpg_token='' WHERE path=?1 AND "
                           "jpg_place=?2");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, dng_path).bind(2, jpg_path);
    if (auto done = st->run(); !done) return done;
    ledger::PhotoEvent e;
    e.kind = ledger::PhotoEventKind::Copied;
    e.from_path = raw_path;
    e.to_path = jpg_path;
    e.reason = ledger::reasons::kDngJpegWritten;
    ledger::record_photo_event(conn, e);
    return tx->commit();
}

// Places the temporary file at a free name in `folder`, never replacing anything: a name
// taken in the meantime is passed over for the next free one, and so is a name a catalog row
// holds while nothing stands there (a photo whose file was moved away by hand), which the
// RAW file would otherwise be taken for. Each name is recorded with the temporary file's
// identity and hash before the rename, so that a run cut short right after it still knows the
// RAW file there is its own. The temporary is opened once and held: only that very file, holding
// the bytes unpacked (`hash`), takes a name, so a file put at its name meanwhile is never taken
// for the photo's RAW file.
Result<fs::path> place_recovered(catalog::Connection& conn, const fs::path& library_root, const fs::path& temp,
                                 const fs::path& folder, const RecoverRow& row, const std::set<std::string>& used,
                                 std::string_view token, std::string_view hash, int64_t run_id) {
    auto from = library::HeldFolder::open(temp.parent_path());
    auto into = library::HeldFolder::open(folder);
    if (!from || !into)
        return fail(fmt::format("{}: the folder {} could not be held ({})", row.path,
                                core::path_text(!from ? temp.parent_path() : folder),
                                std::strerror(!from ? from.error() : into.error())));
    auto held = library::open_staged(*from, core::path_text(temp.filename()));
    if (!held) return fail(fmt::format("{}: the unpacked file is no longer where Orrerium wrote it ({})", row.path,
                                       held.error().what));
    std::string last_error;
    std::set<std::string> taken = used;
    for (int attempt = 0, recorded = 0; attempt < 8;) {
        const fs::path target = free_output_path(folder, row.original_name, row.digest, taken);
        auto named = library::name_recorded(conn, library_root, target);
        if (!named) return fail(fmt::format("{}: {}", row.path, named.error()));
        if (*named) {
            taken.insert(core::unicode_lower(core::path_text(target)));
            if (++recorded > 1000) return fail(fmt::format("{}: every name for its RAW file in {} is taken", row.path,
                                                           core::path_text(folder)));
            continue;
        }
        ++attempt;
        auto placed = library::place_staged(*held, hash, std::nullopt, *into, core::path_text(target.filename()),
                                            [&](const own_file::Identity& identity) -> Status {
                                                if (auto noted = note_place(conn, row.path, target, token, identity, hash,
                                                                            run_id);
                                                    !noted)
                                                    return fail(fmt::format("Orrerium could not write to its unDNG "
                                                                            "journal: {}",
                                                                            noted.error()));
                                                return {};
                                            });
        if (placed) return target;
        last_error = fmt::format("{}: {}", row.path, placed.error().message);
        if (placed.error().kind != own_file::PlaceFailure::Taken) break;
        taken.insert(core::unicode_lower(core::path_text(target)));
    }
    (void)note_place(conn, row.path, fs::path(), "", std::nullopt, "", run_id);
    return fail(std::move(last_error));
}

// What recording a placed RAW file came to.
struct Recorded {
    bool written = false;         // the journal row says recovered
    bool library_photo = false;   // the DNG was a photo of the library
    std::optional<int64_t> pointed;  // ... and its row now names the RAW file
    std::string error;            // a sentence for the run's notes
    bool refused = false;         // the DNG was not proven the photo: nothing recorded, `error` says why
};

// Takes away the RAW file a run placed but may not record, found by what the run noted before
// placing it (its place, token, identity and hash), and clears those notes. Anything else at
// that name is left alone.
void withdraw_placed(catalog::Connection& conn, const std::string& dng_path) {
    auto st = conn.prepare("SELECT place_path, place_token, place_identity, place_hash FROM undng_scan WHERE path=?1");
    if (!st) return;
    st->bind(1, dng_path);
    auto r = st->step();
    if (!r || !*r) return;
    const std::string place = st->column_text(0);
    if (!place.empty()) {
        own_file::Recorded recorded{fs::path(place), st->column_text(1), own_file::Identity::parse(st->column_text(2)),
                                    st->column_text(3)};
        const auto found = own_file::inspect(recorded);
        if (found.found == own_file::Inspection::Found::Placed) (void)own_file::remove_own(recorded, found);
    }
    if (auto up = conn.prepare("UPDATE undng_scan SET place_path='', place_token='', place_identity='', place_hash='' "
                               "WHERE path=?1")) {
        up->bind(1, dng_path);
        (void)up->run();
    }
}

// Records a placed RAW file in one transaction: the journal row (its placement notes cleared),
// the ledger's entry, and the catalog photo pointed at it (a library photo) or its folder
// noted for the import queue. A library photo whose row cannot be pointed keeps its DNG: the
// journal row says why and the disposal leaves it. When the transaction fails, the placement
// notes stay for the next start.
Recorded record_recovered(catalog::Connection& conn, const settings::Settings& s, const fs::path& library_root,
                          const std::string& dng_path, const fs::path& final_path, const std::string& blake3,
                          uint64_t bytes, bool verified, int64_t run_id, file_guard::Act act,
                          const file_guard::Proven* dng, const RunSink* sink = nullptr) {
    Recorded out;
    const std::string final_text = core::path_text(final_path);
    // Only a RAW file proved against its DNG's own digest takes the photo's place; without a
    // digest the DNG stays the photo and its RAW file waits outside the library.
    const auto photo = verified ? catalog_photo(conn, library_root, fs::path(dng_path)) : std::nullopt;
    out.library_photo = photo.has_value();
    std::string dng_hash;
    if (photo) {
        // Right before the photo's row leaves its DNG, the DNG must still be the photo's file.
        std::optional<file_guard::Proven> fresh;
        file_guard::Guarded<void> same;
        if (dng != nullptr) {
            same = dng->still_the_same();
        } else if (auto proof = file_guard::prove_photo(conn, file_guard::Roots::of(library_root, s), photo->id, act)) {
            fresh = std::move(*proof);
            dng = &*fresh;
        } else {
            same = std::unexpected(std::move(proof.error()));
        }
        if (!same) {
            out.refused = true;
            out.error = fmt::format("{}: {}", dng_path, same.error().sentence);
            return out;
        }
        dng_hash = dng->hash();
    }
    auto tx = catalog::Transaction::begin(conn);
    if (!tx) {
        out.error = fmt::format("{}: the camera RAW file is at {}, but Orrerium could not record it yet ({}); it will "
                                "at the next start.",
                                dng_path, final_text, tx.error());
        return out;
    }
    auto st = conn.prepare(
        "UPDATE undng_scan SET state='recovered', output_path=?2, blake3=?3, verified=?4, uncompressed_len=?5, "
        "run_id=?6, error='', part_path='', place_path='', place_token='', place_identity='', place_hash='', "
        "dng_hash=?7, at=datetime('now','localtime') WHERE path=?1");
    Status written = st ? Status{} : Status(fail(st.error()));
    if (st) {
        st->bind(1, dng_path)
            .bind(2, final_text)
            .bind(3, blake3)
            .bind(4, verified ? 1 : 0)
            .bind(5, static_cast<int64_t>(bytes))
            .bind(6, run_id)
            .bind(7, dng_hash);
        written = st->run();
    }
    if (!written) {
        out.error = fmt::format("{}: the camera RAW file is at {}, but Orrerium could not record it yet ({}); it will "
                                "at the next start.",
                                dng_path, final_text, written.error());
        return out;  // `tx` rolls back
    }
    record_event(conn, ledger::PhotoEventKind::Copied, blake3, dng_path, final_text,
                 verified ? ledger::reasons::kDngRawRecovered : ledger::reasons::kDngRawRecoveredNoChecksum);
    if (photo) {
        std::string why;
        if (auto sp = catalog::Savepoint::begin(conn); !sp) {
            why = sp.error();
        } else {
            auto pointed = repoint_catalog_photo(conn, s, library_root, fs::path(dng_path), final_path, blake3,
                                                 static_cast<int64_t>(bytes));
            if (pointed && *pointed) {
                if (auto released = sp->release(); released) out.pointed = **pointed;
                else why = released.error();
            } else {
                why = pointed ? std::string("its catalog row could not be found again") : pointed.error();
            }
        }
        if (!out.pointed) {
            // The DNG stays the library's photo: its row says why, and the disposal leaves
            // it where it is.
            const std::string sentence = fmt::format(
                "{}: the camera RAW file is out and proved, but the catalog could not be pointed at it ({}). "
                "The DNG was left where it is.",
                dng_path, why);
            if (auto up = conn.prepare("UPDATE undng_scan SET error=?2 WHERE path=?1")) {
                up->bind(1, dng_path).bind(2, sentence);
                (void)up->run();
            }
            out.error = sentence;
        }
    } else {
        // Not a photo of the library yet: the folder waits for the import queue.
        note_followup(conn, core::path_text(final_path.parent_path()), run_id);
    }
    if (out.pointed && sink != nullptr && sink->pointed) sink->pointed();
    if (auto kept = tx->commit(); !kept) {
        out.pointed.reset();
        out.error = fmt::format("{}: the camera RAW file is at {}, but Orrerium could not record it yet ({}); it will "
                                "at the next start.",
                                dng_path, final_text, kept.error());
        return out;
    }
    out.written = true;
    if (sink != nullptr && sink->recorded) sink->recorded();
    // The re-point is committed: its derived copies' files and old thumbnail follow it now.
    if (out.pointed) carry_out_file_work(conn, s, library_root);
    return out;
}

// The same folder as `from_rel`, under `name`: where a record that put the photo's file at
// `from_rel` now puts the photo's file of that name.
std::string beside(const std::string& from_rel, const std::string& name) {
    return core::path_text(fs::path(from_rel).parent_path() / name);
}

// The records that can still bring the photo's file back to an earlier place (a restorable
// undo entry's relocation of it, its last filing move not yet put back) name the file it had
// at `old_rel`: they follow the photo's new file at `new_rel`, to the same earlier folder
// under the new file's name, so that taking them back moves the file the photo has now.
Status follow_earlier_records(catalog::Connection& conn, int64_t photo_id, const std::string& old_rel,
                              const std::string& new_rel, int64_t new_size) {
    const std::string new_name = core::path_text(fs::path(new_rel).filename());
    struct Item {
        int64_t id;
        journal::RowSnapshot snapshot;
    };
    std::vector<Item> items;
    {
        auto st = conn.prepare(
            "SELECT i.id, i.row_json FROM undo_items i JOIN undo_journal j ON j.id = i.journal_id WHERE j.state IN "
            "('restorable','partially_restored') AND i.restored = 0");
        if (!st) return fail(std::move(st.error()));
        for (;;) {
            auto r = st->step();
            if (!r) return fail(std::move(r.error()));
            if (!*r) break;
            auto snapshot = journal::read_row_json(st->column_text(1));
            if (!snapshot) continue;
            const auto* moved = std::get_if<journal::RowSnapshot::FileRelocated>(&snapshot->value);
            if (moved == nullptr || moved->photo_id != photo_id || moved->to_rel != old_rel) continue;
            items.push_back({st->column_int(0), std::move(*snapshot)});
        }
    }
    for (auto& item : items) {
        auto& moved = std::get<journal::RowSnapshot::FileRelocated>(item.snapshot.value);
        moved.from_rel = beside(moved.from_rel, new_name);
        moved.to_rel = new_rel;
        moved.bytes = new_size;
        auto text = journal::write_row_json(item.snapshot);
        if (!text) return fail(std::move(text.error()));
        auto up = conn.prepare("UPDATE undo_items SET row_json=?2 WHERE id=?1");
        if (!up) return fail(std::move(up.error()));
        up->bind(1, item.id).bind(2, *text);
        if (auto done = up->run(); !done) return done;
    }
    std::string from_rel;
    int64_t move_id = 0;
    if (auto st = conn.prepare("SELECT id, from_rel FROM meme_moves WHERE photo_id=?1 AND reversed_at IS NULL AND to_rel=?2 "
                               "AND id=(SELECT MAX(id) FROM meme_moves WHERE photo_id=?1)")) {
        st->bind(1, photo_id).bind(2, old_rel);
        if (auto r = st->step(); r && *r) {
            move_id = st->column_int(0);
            from_rel = st->column_text(1);
        }
    } else {
        return fail(std::move(st.error()));
    }
    if (move_id == 0) return {};
    auto up = conn.prepare("UPDATE meme_moves SET from_rel=?2, to_rel=?3 WHERE id=?1");
    if (!up) return fail(std::move(up.error()));
    up->bind(1, move_id).bind(2, beside(from_rel, new_name)).bind(3, new_rel);
    return up->run();
}

// A camera JPG a run was writing when it was cut short, by what it recorded before creating
// it: standing at its name, it is the row's JPG now (the RAW file beside it is recorded
// before its JPG is written); under the run's staging name it goes. A file someone else has
// at that name is theirs and stays as it is.
void settle_jpgs(catalog::Connection& conn, SettleReport& out) {
    struct Left {
        std::string path, place, token, identity, hash, state, output;
    };
    std::vector<Left> left;
    if (auto st = conn.prepare("SELECT path, jpg_place, jpg_token, jpg_identity, jpg_hash, state, output_path FROM "
                               "undng_scan WHERE jpg_place<>'' ORDER BY path"))
        for (;;) {
            auto r = st->step();
            if (!r || !*r) break;
            left.push_back({st->column_text(0), st->column_text(1), st->column_text(2), st->column_text(3),
                            st->column_text(4), st->column_text(5), st->column_text(6)});
        }
    using F = own_file::Inspection::Found;
    for (const Left& l : left) {
        const own_file::Recorded recorded{fs::path(l.place), l.token, own_file::Identity::parse(l.identity), l.hash};
        const auto found = own_file::inspect(recorded);
        if (found.found == F::Placed && l.state == "recovered" && !l.output.empty()) {
            if (auto kept = record_jpg(conn, l.path, l.output, l.place); !kept) {
                out.notes.push_back(fmt::format("{}: the camera JPG at {} could not be recorded yet ({}); it will be "
                                                "at the next start.",
                                                l.path, l.place, kept.error()));
                continue;
            }
            out.notes.push_back(fmt::format(
                "{}: an unpacking that was cut short had already written its camera JPG at {}; it is recorded now.",
                l.path, l.place));
            continue;
        }
        if (found.found == F::Placed || found.found == F::Staged) {
            if (auto removed = own_file::remove_own(recorded, found); !removed) {
                out.notes.push_back(fmt::format("{}: {}", l.path, removed.error()));
                continue;
            }
            ++out.removed;
        }
        clear_jpg(conn, l.path);
    }
}

// An xside a run was writing when it was cut short, by what it recorded before creating it:
// under the run's staging name it goes; standing at its name as the very file staged, it is the
// RAW file's xside as the run meant it and stays, recorded now as the run would have (with the
// bytes read through the file held, while it is still that file), so that it goes with its
// photo's RAW file like any other. A file someone else has at that name is theirs and stays as
// it is.
void settle_xsides(catalog::Connection& conn, const fs::path& library_root, SettleReport& out) {
    struct Left {
        std::string path, place, token, identity;
    };
    std::vector<Left> left;
    if (auto st = conn.prepare("SELECT path, xside_place, xside_token, xside_identity FROM undng_scan WHERE "
                               "xside_place<>'' ORDER BY path"))
        for (;;) {
            auto r = st->step();
            if (!r || !*r) break;
            left.push_back({st->column_text(0), st->column_text(1), st->column_text(2), st->column_text(3)});
        }
    using F = own_file::Inspection::Found;
    for (const Left& l : left) {
        const own_file::Recorded recorded{fs::path(l.place), l.token, own_file::Identity::parse(l.identity), ""};
        const auto found = own_file::inspect(recorded);
        if (found.found == F::Staged) {
            if (auto removed = own_file::remove_own(recorded, found); !removed) {
                out.notes.push_back(fmt::format("{}: {}", l.path, removed.error()));
                continue;
            }
            ++out.removed;
        }
        if (found.found == F::Placed) {
            const fs::path side(l.place);
            std::string output;
            if (auto st = conn.prepare("SELECT output_path FROM undng_scan WHERE path=?1 AND state='recovered'")) {
                st->bind(1, l.path);
                if (auto r = st->step(); r && *r) output = st->column_text(0);
            }
            const auto photo = output.empty() ? std::nullopt : catalog_photo(conn, library_root, fs::path(output));
            auto held = library::hold_standing(file_guard::Roots{side.parent_path(), {}},
                                               core::path_text(side.filename()), file_guard::Act::Read);
            std::optional<std::vector<uint8_t>> bytes;
            if (held)
                if (auto whole = held->read_whole()) bytes = std::move(*whole);
            if (!bytes || !held->moved_identity().same_file(*recorded.identity)) {
                // No longer the file the run placed: someone else's now, left as it stands.
                out.notes.push_back(fmt::format("{}: the xside at {} changed before it could be recorded, so it is "
                                                "left as it is",
                                                l.path, l.place));
                clear_xside(conn, l.path);
            } else if (auto kept = record_xside(conn, photo ? std::optional<int64_t>(photo->id) : std::nullopt,
                                                l.path, side, held->size(), held->hash(),
                                                xside_from_dng(std::string_view(
                                                    reinterpret_cast<const char*>(bytes->data()), bytes->size())));
                       !kept) {
                out.notes.push_back(fmt::format("{}: the xside at {} could not be recorded yet ({}); it will be at "
                                                "the next start.",
                                                l.path, l.place, kept.error()));
            }
            continue;
        }
        clear_xside(conn, l.path);
    }
}

// What settling a DNG's move that a kill cut short came to.
enum class CutMove { Undone, Done, Left };

// A DNG's move from `source` to `recorded.destination` (a rename, or a copy under the
// recorded token's staging name whose source goes once the copy has its name) that a kill cut
// short, settled by what the move recorded. While the DNG still stands at its source
// (`at_source`), the run's own copy, staged or placed, goes and the move is undone; when only
// the run's file stands at the destination, the move is done, and a complete staged copy of a
// source that is gone is given its name, as the file proven to hold the DNG's `size` bytes
// recorded, while its staging name still leads to that very file. Anything else is left as it
// stands (`note` says why).
CutMove settle_cut_move(const fs::path& library_root, const own_file::Recorded& recorded, uint64_t size,
                        const fs::path& source, bool at_source, std::string& note) {
    using F = own_file::Inspection::Found;
    const auto found = own_file::inspect(recorded);
    const std::string dest = core::path_text(recorded.destination), from = core::path_text(source);
    if (found.found == F::Placed || found.found == F::Staged) {
        if (at_source) {
            if (auto removed = own_file::remove_own(recorded, found); !removed) {
                note = removed.error();
                return CutMove::Left;
            }
            return CutMove::Undone;
        }
        if (found.found == F::Placed) return CutMove::Done;
        if (found.complete && !core::exists_no_follow(source)) {
            auto staged = prove_unpacked(library_root, found.path, size, recorded.content_hash, file_guard::Act::Move);
            auto placed = staged ? library::place_staged(*staged, recorded.content_hash, size,
                                                         core::path_text(recorded.destination.filename()))
                                 : own_file::Placed<own_file::Identity>(std::unexpected(own_file::PlaceError{
                                       own_file::PlaceFailure::Failed, 0, staged.error().what}));
            if (!placed) {
                note = fmt::format("the whole copy of {} at {} could not be given its name {}: {}", from,
                                   core::path_text(found.path), dest, placed.error().message);
                return CutMove::Left;
            }
            return CutMove::Done;
        }
        note = fmt::format("the copy of {} that a move cut short left at {} is kept: the DNG is no longer at {}", from,
                           core::path_text(found.path), from);
        return CutMove::Left;
    }
    if (at_source) return CutMove::Undone;
    note = fmt::format("the DNG is neither at {} nor at {}, so the record of its move is kept", from, dest);
    return CutMove::Left;
}

// The DNG moves (aside by a run's disposal, back by its undo) a kill cut short, each settled
// by the token and identity it recorded first; a DNG counts as standing at a place when the
// guard proves the file there by its recorded length (and its recorded hash, when one was kept).
void settle_cut_moves(catalog::Connection& conn, const fs::path& library_root, SettleReport& out) {
    struct Move {
        std::string path, moved_to, move_token, move_identity, return_token, return_identity, dng_hash;
        int64_t size = 0;
    };
    std::vector<Move> moves;
    if (auto st = conn.prepare(
            "SELECT path, dng_moved_to, dng_move_token, dng_move_identity, dng_return_token, dng_return_identity, "
            "dng_hash, size FROM undng_scan WHERE dng_moved_to<>'' AND (dng_move_token<>'' OR dng_return_token<>'') "
            "ORDER BY path"))
        for (;;) {
            auto r = st->step();
            if (!r || !*r) break;
            moves.push_back({st->column_text(0), st->column_text(1), st->column_text(2), st->column_text(3),
                             st->column_text(4), st->column_text(5), st->column_text(6), st->column_int(7)});
        }
    const auto update = [&](const std::string& sql, const std::string& path) {
        if (auto st = conn.prepare(sql)) {
            st->bind(1, path);
            (void)st->run();
        }
    };
    for (const Move& m : moves) {
        // Proven by the guard: its recorded length, and its hash when one was kept.
        const auto dng_at = [&](const fs::path& p) {
            return prove_unpacked(library_root, p, static_cast<uint64_t>(m.size), m.dng_hash, file_guard::Act::Read)
                .has_value();
        };
        std::string note;
        if (!m.move_token.empty()) {
            const own_file::Recorded recorded{fs::path(m.moved_to), m.move_token,
                                              own_file::Identity::parse(m.move_identity), m.dng_hash};
            switch (settle_cut_move(library_root, recorded, static_cast<uint64_t>(std::max<int64_t>(m.size, 0)),
                                    fs::path(m.path), dng_at(fs::path(m.path)), note)) {
                case CutMove::Undone:
                    update("UPDATE undng_scan SET dng_moved_to='', dng_move_token='', dng_move_identity='' WHERE path=?1",
                           m.path);
                    out.notes.push_back(fmt::format("{}: a move aside that was cut short was taken back; the DNG is "
                                                    "where it was.",
                                                    m.path));
                    break;
                case CutMove::Done:
                    update("UPDATE undng_scan SET dng_move_token='', dng_move_identity='' WHERE path=?1", m.path);
                    record_event(conn, ledger::PhotoEventKind::Moved, std::nullopt, m.path, m.moved_to,
                                 ledger::reasons::kDngMovedAway);
                    out.notes.push_back(fmt::format("{}: a move aside that was cut short had already put the DNG at "
                                                    "{}; it is recorded now.",
                                                    m.path, m.moved_to));
                    break;
                case CutMove::Left: out.notes.push_back(fmt::format("{}: {}", m.path, note)); break;
            }
            continue;
        }
        const own_file::Recorded recorded{fs::path(m.path), m.return_token, own_file::Identity::parse(m.return_identity),
                                          m.dng_hash};
        switch (settle_cut_move(library_root, recorded, static_cast<uint64_t>(std::max<int64_t>(m.size, 0)),
                                fs::path(m.moved_to), dng_at(fs::path(m.moved_to)), note)) {
            case CutMove::Undone:
                update("UPDATE undng_scan SET dng_return_token='', dng_return_identity='' WHERE path=?1", m.path);
                out.notes.push_back(fmt::format("{}: putting the DNG back was cut short and taken back; it is still "
                                                "at {}, and the next undo puts it back.",
                                                m.path, m.moved_to));
                break;
            case CutMove::Done:
                update("UPDATE undng_scan SET dng_moved_to='', dng_return_token='', dng_return_identity='' WHERE "
                       "path=?1",
                       m.path);
                out.notes.push_back(fmt::format("{}: putting the DNG back was cut short after it was back; it is "
                                                "recorded now.",
                                                m.path));
                break;
            case CutMove::Left: out.notes.push_back(fmt::format("{}: {}", m.path, note)); break;
        }
    }
}

// The run whose DNGs go to the Trash that `open_recover_run` names as paused or cut short; 0 for
// none (or one that keeps or moves its DNGs).
int64_t open_recycling_run(catalog::Connection& conn) {
    const std::string open = read_pref(conn, set_aside_undo::kUnpackingOpenRun);
    const auto colon = open.find(':');
    if (colon == std::string::npos || open.substr(colon + 1) != "recycle") return 0;
    int64_t id = 0;
    for (const char c : open.substr(0, colon)) {
        if (c < '0' || c > '9' || id > INT64_MAX / 10 - 9) return 0;
        id = id * 10 + (c - '0');
    }
    return id;
}

// The library DNGs of another program's run cut short, whose RAW files took their photos' places
// and which that run had not sent yet: owed to the Trash of that program, whichever run is open
// here by the time it opens the library again.
void owe_to_its_program(catalog::Connection& conn, int64_t run) {
    std::vector<std::string> owed;
    if (auto st = conn.prepare("SELECT path, dng_recycled FROM undng_scan WHERE run_id=?1 AND state='recovered' AND "
                               "verified=1 AND dng_hash<>'' AND dng_moved_to='' AND output_path<>'' AND error='' AND "
                               "dng_owed=0 ORDER BY path")) {
        st->bind(1, run);
        for (auto r = st->step(); r && *r; r = st->step())
            // One marked and gone from its place went to that program's Trash already.
            if (st->column_int(1) == 0 || core::exists_no_follow(fs::path(st->column_text(0))))
                owed.push_back(st->column_text(0));
    }
    for (const auto& path : owed)
        if (auto up = conn.prepare("UPDATE undng_scan SET dng_owed=1 WHERE path=?1")) {
            up->bind(1, path);
            (void)up->run();
        }
}

// A library photo's DNG is a library file no row names from the moment its RAW file takes the
// photo's place until the run's disposal sends it to the Trash at the end of the run. A run
// that sends them (the open run, "recycle") cut short in between, before or while it sent
// them, leaves them so, and so does a disposal that could not find one then (its folder moved
// away for a moment by another program, say), which keeps it owed: they go now, each proven
// the bytes the run took its photo from and marked before it is sent, as the disposal does.
// Only the program that began the run sends them, to the Trash its undo looks in: another
// program's are left where they stand, owed to it, and said on the page.
// The DNGs outside the library wait for the run to be taken up again.
void dispose_left_library_dngs(catalog::Connection& conn, const settings::Settings& s, const fs::path& library_root,
                               SettleReport& out) {
    int64_t run = open_recycling_run(conn);
    if (run > 0 && !run_is_own(conn, run)) {
        owe_to_its_program(conn, run);
        run = 0;
    }
    // The DNGs a finished run's disposal could not find then, and still owes the Trash; those
    // of another program's runs, by that program's data home.
    std::vector<int64_t> owing;
    std::map<std::string, int64_t> left_for;
    if (auto st = conn.prepare(
            "SELECT run_id, COUNT(*) FROM undng_scan WHERE dng_owed=1 AND run_id>0 GROUP BY run_id ORDER BY run_id"))
        for (auto r = st->step(); r && *r; r = st->step()) {
            const int64_t id = st->column_int(0);
            if (id == run) continue;
            if (run_is_own(conn, id)) owing.push_back(id);
            else left_for[run_home(conn, id).value_or(std::string())] += st->column_int(1);
        }
    RecoverProgress rec;
    const core::SharedFlag never = core::make_flag();
    if (run > 0)
        (void)dispose_dngs(conn, s, library_root, run, Disposition::Recycle, fs::path(), rec, never, RunSink{}, 0, true);
    for (const int64_t id : owing)
        (void)dispose_dngs(conn, s, library_root, id, Disposition::Recycle, fs::path(), rec, never, RunSink{}, 0, true,
                           true);
    out.disposed += rec.dngs_recycled;
    for (auto& e : rec.errors) out.notes.push_back(std::move(e));
    if (rec.dngs_recycled > 0)
        out.notes.push_back(fmt::format("{} DNG(s) whose camera RAW file had already taken the photo's place in an "
                                        "unpacking that was cut short went to the Trash now.",
                                        rec.dngs_recycled));
    for (const auto& [home, n] : left_for) {
        out.left += n;
        std::string told = fmt::format(
            "Orrerium with its data at {} was unpacking DNGs in this library when it was cut short: {} DNG{} whose "
            "camera RAW file already took the photo's place {} in the library until that program opens it again and "
            "sends {} to its own Trash, where its undo finds {}.",
            home, n, n == 1 ? "" : "s", n == 1 ? "stays" : "stay", n == 1 ? "it" : "them", n == 1 ? "it" : "them");
        out.notes.push_back(told);
        out.told.push_back(std::move(told));
    }
}

// An undo of the latest run that a kill cut short is taken to its end, as the user asked: DNGs
// it brought back are library files no row names until their photos point at them, and a
// photo pointed back leaves its RAW file unnamed. Only while the run it recorded is still the
// latest: one it had been through whole, all but clearing its record, is not taken back twice,
// nor is an earlier run. An undo of a version that kept no record is known by a photo it
// pointed back.
void finish_cut_undo(catalog::Connection& conn, const settings::Settings& s, const fs::path& library_root,
                     SettleReport& out) {
    const auto under_way = under_way::undo_recorded(conn);
    bool cut = false;
    if (under_way) {
        auto latest = conn.query_int("SELECT COALESCE(MAX(run_id),0) FROM undng_scan WHERE state='recovered'");
        cut = latest && *latest && **latest == *under_way;
        if (!cut) under_way::end_undo(conn, *under_way);
    }
    if (!cut && !undo_cut_after_pointing_back(conn, s, library_root)) return;
    const UndoRunSummary undone = undo_run(conn, s, library_root);
    out.notes.push_back(fmt::format(
        "the undo of unpacking run {} was cut short and is finished now; of what it had left to do, {} DNG(s) came "
        "back, {} file(s) the run wrote went to the Trash, and {} thing(s) could not be taken back",
        undone.run_id, undone.dngs_restored, undone.removed, undone.error_count));
    for (const auto& e : undone.errors) out.notes.push_back(e);
}

// Removes the partly unpacked file a run recorded before creating it, by that record: its name
// "<key>-<token>.part" holds the run's token, and only the ordinary file opened at that name
// goes, while the name still leads to it; false when nothing of the run's was there (another
// file put at the name stays).
Result<bool> remove_part(const fs::path& part) {
    const std::string name = part.filename().string();
    constexpr std::string_view kSuffix = ".part";
    const auto dash = name.rfind('-');
    if (!name.ends_with(kSuffix) || dash == std::string::npos || dash + 1 + kSuffix.size() > name.size())
        return fail(fmt::format("{} is not a file an unpacking recorded, so Orrerium left it as it is", core::path_text(part)));
    const std::string token = name.substr(dash + 1, name.size() - dash - 1 - kSuffix.size());
    return file_acts::remove_own_staging(part, token, {});
}

// The thumbnail a re-point's row recorded, once that row is gone: removed only while no row
// names its place any more (photos of one content share it) and it proves to hold the bytes
// the row recorded; anything else there stays. A row from before thumbnails kept their hash
// proves nothing, and its file stays too.
void remove_old_thumbnail(catalog::Connection& conn, const file_guard::Roots& roots, const core::Json& thumb) {
    if (!thumb.is_object() || !thumb.contains("rel_path") || !thumb["rel_path"].is_string()) return;
    const std::string rel = thumb["rel_path"].get<std::string>();
    const std::string hash = thumb.value("hash", std::string());
    const int64_t bytes = thumb.contains("bytes") && thumb["bytes"].is_number_integer() ? thumb["bytes"].get<int64_t>() : -1;
    if (rel.empty() || hash.empty() || bytes < 0) return;
    auto named = conn.prepare("SELECT COUNT(*) FROM artifacts WHERE rel_path=?1");
    if (!named) return;
    named->bind(1, rel);
    if (auto r = named->step(); !r || !*r || named->column_int(0) > 0) return;
    auto proven = file_guard::prove_file(roots, rel, static_cast<uint64_t>(bytes), hash, file_guard::Act::Delete);
    if (!proven) return;
    (void)file_acts::remove_proven_file(*proven);
}

}  // namespace

file_guard::Guarded<file_guard::Proven> prove_unpacked(const fs::path& library_root, const fs::path& path,
                                                       uint64_t size, std::string_view hash, file_guard::Act act) {
    const std::string shown = core::path_text(path);
    auto proven = [&] {
        if (const auto rel = library_rel_path(library_root, path))
            return file_guard::prove_file(file_guard::Roots::library_only(library_root), *rel, size, hash, act, shown);
        return file_guard::prove_file(file_guard::Roots{library_root, {path.parent_path()}}, shown, size, hash, act,
                                      shown);
    }();
    if (!proven || act != file_guard::Act::Read || !proven->hash().empty() || hash.empty()) return proven;
    auto now = proven->content_hash();
    if (!now) return std::unexpected(std::move(now.error()));
    if (core::ascii_lower(*now) == core::ascii_lower(hash)) return proven;
    constexpr const char* kWhat = "its content is not what the catalog records";
    return std::unexpected(file_guard::Refusal{
        file_guard::Refusal::Kind::Content, fmt::format("Orrerium did not read {}: {}. Nothing was changed.", shown, kWhat),
        kWhat});
}

file_guard::Act act_on_dng(Disposition d) {
    switch (d) {
        case Disposition::Keep: return file_guard::Act::Overwrite;
        case Disposition::Move: return file_guard::Act::Move;
        default: return file_guard::Act::Recycle;
    }
}

void to_json(core::Json& j, const RecoverProgress& p) {
    j = core::Json::object();
    j["phase"] = p.phase;
    j["current"] = p.current;
    j["recovered"] = p.recovered;
    j["duplicates"] = p.duplicates;
    j["unverified"] = p.unverified;
    j["gone"] = p.gone;
    j["corrupt"] = p.corrupt;
    j["failed"] = p.failed;
    j["bytes_written"] = p.bytes_written;
    j["destination"] = p.destination;
    j["errors"] = p.errors;
    j["error_count"] = p.error_count;
    j["stopped_early"] = p.stopped_early;
    j["make_jpg"] = p.make_jpg;
    j["recycle_dngs"] = p.recycle_dngs;
    j["jpgs_written"] = p.jpgs_written;
    j["jpgs_below_full_size"] = p.jpgs_below_full_size;
    j["jpgs_no_preview"] = p.jpgs_no_preview;
    j["jpgs_failed"] = p.jpgs_failed;
    j["dngs_recycled"] = p.dngs_recycled;
    j["dngs_recycle_bytes"] = p.dngs_recycle_bytes;
    j["dngs_recycle_refused"] = p.dngs_recycle_refused;
    j["dngs_already_gone"] = p.dngs_already_gone;
    j["dngs_kept_unverified"] = p.dngs_kept_unverified;
    j["dngs_kept_duplicate"] = p.dngs_kept_duplicate;
    j["dngs_kept_output_unproven"] = p.dngs_kept_output_unproven;
    j["disposition"] = p.disposition;
    j["move_dir"] = p.move_dir;
    j["dngs_moved"] = p.dngs_moved;
    j["dngs_move_bytes"] = p.dngs_move_bytes;
    j["dngs_move_refused"] = p.dngs_move_refused;
    j["followup_folders"] = p.followup_folders;
    j["derivatives_now"] = p.derivatives_now;
    j["xsides_written"] = p.xsides_written;
    j["xsides_from_dng"] = p.xsides_from_dng;
    j["xsides_refused"] = p.xsides_refused;
    j["catalog_repointed"] = p.catalog_repointed;
    j["catalog_not_in_library"] = p.catalog_not_in_library;
    j["changed"] = p.changed;
    j["in_library"] = p.in_library;
    j["dngs_kept_changed"] = p.dngs_kept_changed;
}

void push_error(RecoverProgress& p, std::string text) {
    ++p.error_count;
    if (p.errors.size() < kKeptErrors) p.errors.push_back(std::move(text));
}

std::string disposition_word(Disposition d) {
    switch (d) {
        case Disposition::Keep: return "keep";
        case Disposition::Move: return "move";
        default: return "recycle";
    }
}

std::string end_state(RecoverEnd end) {
    switch (end) {
        case RecoverEnd::Done: return "done";
        case RecoverEnd::Paused: return "paused";
        case RecoverEnd::Stopped: return "cancelled";
        default: return "failed";
    }
}

std::optional<std::string> library_rel_path(const fs::path& base, const fs::path& path) {
    const fs::path b = base.lexically_normal(), p = path.lexically_normal();
    auto bi = b.begin(), pi = p.begin();
    for (; bi != b.end(); ++bi) {
        if (bi->empty()) continue;  // the empty name a trailing "/" leaves
        if (pi == p.end() || *pi != *bi) return std::nullopt;
        ++pi;
    }
    fs::path rest;
    for (; pi != p.end(); ++pi)
        if (!pi->empty()) rest /= *pi;
    if (rest.empty()) return std::nullopt;
    return core::path_text(rest);
}

Result<std::optional<int64_t>> repoint_catalog_photo(catalog::Connection& conn, const settings::Settings& s,
                                                     const fs::path& base, const fs::path& from, const fs::path& to,
                                                     std::string_view new_hash, int64_t new_size) {
    const auto from_rel = library_rel_path(base, from);
    const auto to_rel = library_rel_path(base, to);
    if (!from_rel || !to_rel) return std::optional<int64_t>{};
    auto st = conn.prepare("SELECT id, hash, original_name, rel_path FROM photos WHERE rel_path=?1 LIMIT 1");
    if (!st) return std::optional<int64_t>{};
    st->bind(1, *from_rel);
    auto row = st->step();
    if (!row || !*row) return std::optional<int64_t>{};
    const int64_t id = st->column_int(0);
    const std::string old_hash = st->column_text(1), old_name = st->column_text(2), old_rel = st->column_text(3);
    const std::string new_name = core::path_text(to.filename());
    auto up = conn.prepare(
        "UPDATE photos SET rel_path=?2, original_name=?3, hash=?4, size=?5, content_hash=NULL, has_thumb=0 WHERE id=?1");
    if (!up) return fail(std::move(up.error()));
    up->bind(1, id).bind(2, *to_rel).bind(3, new_name).bind(4, new_hash).bind(5, new_size);
    if (auto done = up->run(); !done) return fail(std::move(done.error()));
    // The photo's own file is named twice, by the row and by its original_copy artifact (which
    // deletion and the library check work from): both follow it.
    auto art = conn.prepare("UPDATE artifacts SET rel_path=?2 WHERE photo_id=?1 AND tier='original_copy'");
    if (!art) return fail(std::move(art.error()));
    art->bind(1, id).bind(2, *to_rel);
    if (auto done = art->run(); !done) return fail(std::move(done.error()));
    if (auto recorded = file_guard::record_content(conn, id, new_hash, static_cast<uint64_t>(new_size)); !recorded)
        return fail(std::move(recorded.error()));
    if (auto followed = follow_earlier_records(conn, id, old_rel, *to_rel, new_size); !followed)
        return fail(std::move(followed.error()));
    // The rows follow here; the files only once this commits, from the record made with them,
    // so that a crash in between leaves neither a row naming a file that is gone nor a file
    // no row names.
    const fullcopy::DerivedFileWork derived = fullcopy::refresh_derivative_rows(conn, base, s, id, new_hash);
    // The thumbnail its row records shows the old content: the row goes now, and the file once
    // this commits, known by what the row recorded (its place, length and bytes), never by the
    // name the old content would give it: another program's file may stand there.
    core::Json thumb = core::Json::object();
    if (auto t = conn.prepare("SELECT rel_path, bytes, content_hash FROM artifacts WHERE photo_id=?1 AND tier='thumb'")) {
        t->bind(1, id);
        if (auto r = t->step(); r && *r && !t->is_null(0))
            thumb = core::Json{{"rel_path", t->column_text(0)},
                               {"bytes", t->column_int(1)},
                               {"hash", t->is_null(2) ? std::string() : t->column_text(2)}};
    } else {
        return fail(std::move(t.error()));
    }
    if (!thumb.empty()) {
        auto gone = conn.prepare("DELETE FROM artifacts WHERE photo_id=?1 AND tier='thumb'");
        if (!gone) return fail(std::move(gone.error()));
        gone->bind(1, id);
        if (auto done = gone->run(); !done) return fail(std::move(done.error()));
    }
    auto work = conn.prepare(
        "INSERT INTO undng_file_work(photo_id, old_name, old_hash, derived_work, thumb_work) VALUES (?1, ?2, ?3, ?4, ?5)");
    if (!work) return fail(std::move(work.error()));
    work->bind(1, id).bind(2, old_name).bind(3, old_hash).bind(4, derived.empty() ? std::string() : derived.to_json().dump());
    work->bind(5, thumb.empty() ? std::string() : thumb.dump());
    if (auto done = work->run(); !done) return fail(std::move(done.error()));
    return std::optional<int64_t>{id};
}

void carry_out_file_work(catalog::Connection& conn, const settings::Settings& s, const fs::path& library_root) {
    struct Work {
        int64_t id = 0;
        fullcopy::DerivedFileWork derived;
        core::Json thumb;
    };
    std::vector<Work> pending;
    if (auto st = conn.prepare("SELECT id, derived_work, thumb_work FROM undng_file_work ORDER BY id"))
        for (;;) {
            auto r = st->step();
            if (!r || !*r) break;
            Work w{st->column_int(0), {}, core::Json::object()};
            if (const std::string text = st->column_text(1); !text.empty())
                w.derived = fullcopy::DerivedFileWork::from_json(core::Json::parse(text, nullptr, false));
            if (const std::string text = st->column_text(2); !text.empty())
                w.thumb = core::Json::parse(text, nullptr, false);
            pending.push_back(std::move(w));
        }
    const file_guard::Roots roots = file_guard::Roots::of(library_root, s);
    for (const Work& w : pending) {
        fullcopy::carry_out(conn, library_root, w.derived);
        remove_old_thumbnail(conn, roots, w.thumb);
        if (auto done = conn.prepare("DELETE FROM undng_file_work WHERE id=?1")) {
            done->bind(1, w.id);
            (void)done->run();
        }
    }
}

RunResult recover_job(catalog::Connection& conn, const RecoverParams& params, const core::SharedFlag& stop,
                      const core::SharedFlag& pause, const RunSink& sink) {
    if (sink.phase_started) sink.phase_started("preparing");
    RunResult out;
    RecoverProgress& rec = out.progress;
    rec.destination = core::path_text(params.destination);
    rec.disposition = disposition_word(params.disposition);
    rec.make_jpg = params.make_jpg;
    rec.derivatives_now = params.derivatives_now;
    rec.recycle_dngs = params.disposition == Disposition::Recycle;
    const auto report = [&](uint64_t done, uint64_t total) {
        if (sink.report) sink.report(done, total, core::Json(rec));
    };
    const auto failed_run = [&](std::string text) {
        rec.phase = "failed";
        push_error(rec, std::move(text));
        out.end = RecoverEnd::Failed;
        return out;
    };

    if (auto made = ensure_tables(conn); !made)
        return failed_run("Orrerium could not prepare its unDNG journal: " + made.error());

    // What a run cut short left behind: its RAW files placed but not yet recorded are
    // recorded now (under this run, so that its disposal and undo take them too), its
    // temporary files removed. This is no second settling of what the launch's one pass
    // settled: that pass ran when the library was opened, and a run of this session may since
    // have ended leaving its record for later (a RAW file placed whose row the catalog would not
    // take, an xside whose row did not follow, a DNG its disposal could not find then and owes
    // the Trash). Left to the next launch, this run would unpack that DNG again beside the RAW
    // file already placed for it, which no row would name; so it is set right first, here.
    {
        const SettleReport settled = settle_interrupted(conn, params.settings, params.library_root, params.run_id);
        for (const auto& note : settled.notes) push_error(rec, note);
        rec.recovered += settled.adopted;
    }

    std::set<std::string> recovered_digests, used_outputs;
    if (auto st = conn.prepare("SELECT digest FROM undng_scan WHERE state='recovered' AND digest <> ''"))
        for (;;) {
            auto r = st->step();
            if (!r || !*r) break;
            recovered_digests.insert(st->column_text(0));
        }
    if (auto st = conn.prepare("SELECT output_path FROM undng_scan WHERE output_path <> ''"))
        for (;;) {
            auto r = st->step();
            if (!r || !*r) break;
            used_outputs.insert(core::unicode_lower(st->column_text(0)));
        }

    std::vector<RecoverRow> rows;
    const std::vector<fs::path> own_copies = own_copy_folders(params.settings);
    {
        auto st = conn.prepare(
            "SELECT path, original_name, digest, size, mtime FROM undng_scan WHERE has_original=1 AND state IN "
            "('found','failed','gone') ORDER BY path");
        if (!st) return failed_run("Orrerium could not read its unDNG journal: " + st.error());
        for (;;) {
            auto r = st->step();
            if (!r) return failed_run("Orrerium could not read its unDNG journal: " + r.error());
            if (!*r) break;
            RecoverRow row{st->column_text(0), st->column_text(1), st->column_text(2), st->column_int(3),
                           st->column_int(4)};
            if (params.ticked && !params.ticked->contains(row.path)) continue;
            if (in_own_copy_folder(own_copies, fs::path(row.path))) continue;  // an older scan's row
            rows.push_back(std::move(row));
        }
    }
    const uint64_t n = rows.size();

    // The library's photos are unpacked inside the library and the others at the
    // destination, each through a temporary folder on its own file system.
    const fs::path library_temp = params.library_root / kTempFolder;
    const fs::path outside_temp = params.destination / kTempFolder;
    {
        if (auto made = library::make_folder_in_library(params.library_root, library_temp); !made)
            return failed_run(fmt::format("Orrerium could not create {}: {}", core::path_text(library_temp), made.error()));
    }

    const file_guard::Roots roots = file_guard::Roots::of(params.library_root, params.settings);
    const file_guard::Act dng_act = act_on_dng(params.disposition);
    rec.phase = "recovering";
    auto last_report = Clock::now();
    auto last_block_report = Clock::now();
    const auto ended = [&](RecoverEnd end, uint64_t i) {
        if (end == RecoverEnd::Stopped) {
            rec.stopped_early = true;
            rec.phase = "stopped";
        } else {
            rec.phase = "paused";
        }
        report(i, n);
        for (const fs::path& folder : {library_temp, outside_temp}) (void)file_acts::remove_empty_folder(folder);
        out.end = end;
        return out;
    };

    for (uint64_t i = 0; i < n; ++i) {
        const RecoverRow& row = rows[i];
        if (i % 64 == 0 || Clock::now() - last_report >= std::chrono::milliseconds(200)) {
            report(i, n);
            last_report = Clock::now();
        }
        if (core::raised(stop)) return ended(RecoverEnd::Stopped, i);
        if (core::raised(pause)) return ended(RecoverEnd::Paused, i);

        if (!row.digest.empty() && recovered_digests.contains(row.digest)) {
            std::string first_copy;
            if (auto st = conn.prepare(
                    "SELECT output_path FROM undng_scan WHERE digest=?1 AND state='recovered' LIMIT 1")) {
                st->bind(1, row.digest);
                if (auto r = st->step(); r && *r) first_copy = st->column_text(0);
            }
            if (auto st = conn.prepare("UPDATE undng_scan SET state='duplicate', output_path=?2, run_id=?3, error='', "
                                       "at=datetime('now','localtime') WHERE path=?1")) {
                st->bind(1, row.path).bind(2, first_copy).bind(3, params.run_id);
                (void)st->run();
            }
            ++rec.duplicates;
            continue;
        }

        const fs::path dng(row.path);
        rec.current = core::path_text(dng.filename());
        std::error_code ec;
        const int64_t mtime_now = unix_mtime(dng, ec);
        const uint64_t size_now = ec ? 0 : core::file_size_or_zero(dng);
        const auto gone = [&] {
            set_state(conn, row.path, "gone", "it was not there any more when the recovery reached it");
            ++rec.gone;
        };
        const auto row_failed = [&](const std::string& sentence, const std::string& pushed) {
            set_state(conn, row.path, "failed", sentence);
            ++rec.failed;
            push_error(rec, pushed);
        };
        if (ec) {
            gone();
            continue;
        }
        // A photo of the library is proven its catalog row's file first and read only through
        // the file proven; any other DNG is opened as it stands.
        const auto photo = catalog_photo(conn, params.library_root, dng);
        std::optional<file_guard::Proven> proven;
        if (photo) {
            auto proof = file_guard::prove_photo(conn, roots, photo->id, dng_act);
            if (!proof) {
                using Kind = file_guard::Refusal::Kind;
                const Kind kind = proof.error().kind;
                if (kind == Kind::Missing) {
                    gone();
                } else if (kind == Kind::Content || kind == Kind::Size) {
                    set_state(conn, row.path, "changed", kEditedAfterImport);
                    ++rec.changed;
                    push_error(rec, fmt::format("{}: {}", row.path, kEditedAfterImport));
                } else {
                    row_failed(proof.error().sentence, fmt::format("{}: {}", row.path, proof.error().sentence));
                }
                continue;
            }
            proven = std::move(*proof);
        }
        Fd opened(proven ? -1 : ::open(dng.c_str(), O_RDONLY | O_CLOEXEC));
        const int dng_fd = proven ? proven->fd() : opened.get();
        if (dng_fd < 0) {
            const int err = errno;
            if (err == ENOENT) gone();
            else row_failed(std::strerror(err), fmt::format("{}: {}", row.path, std::strerror(err)));
            continue;
        }
        auto probe = read_original_raw_tags(dng_fd, size_now);
        if (!probe) {
            row_failed(probe.error(), fmt::format("{}: {}", row.path, probe.error()));
            continue;
        }
        const auto* found = std::get_if<Found>(&*probe);
        if (found == nullptr) {
            set_state(conn, row.path, probe_state(*probe), "it no longer holds an embedded camera RAW file");
            continue;
        }
        if (auto changed = check_unchanged(row, static_cast<int64_t>(size_now), mtime_now, *probe)) {
            set_state(conn, row.path, "changed", changed->message);
            ++rec.changed;
            push_error(rec, fmt::format("{}: {}", row.path, changed->message));
            continue;
        }
        // Only a RAW file proved by the DNG's own digest can become the library photo; the RAW
        // file of a library DNG without one goes where the others go, to wait for the import.
        const bool into_library = photo && !row.digest.empty();

        const fs::path& temp_folder = into_library ? library_temp : outside_temp;
        // The destination outside the library is made only once a RAW file goes there.
        if (auto made = library::make_folder_in_library(params.library_root, temp_folder); !made) {
            row_failed(made.error(), fmt::format("Orrerium could not create {}: {}", core::path_text(temp_folder),
                                                 made.error()));
            continue;
        }
        auto token = own_file::new_token();
        if (!token) {
            row_failed(token.error(), fmt::format("{}: {}", row.path, token.error()));
            continue;
        }
        const fs::path temp = temp_folder / (temp_key(row.digest, row.path) + "-" + *token + ".part");
        // Recorded before it is created, so that whatever cuts the run short, the next start
        // removes this file and nothing else.
        if (auto noted = note_part(conn, row.path, temp); !noted) {
            row_failed(noted.error(), fmt::format("{}: Orrerium could not write to its unDNG journal: {}", row.path,
                                                  noted.error()));
            continue;
        }
        // What the unpacking made at that name, which alone goes again: another program's file
        // put there since stays.
        std::optional<own_file::Identity> made;
        const auto drop_temp = [&] {
            (void)file_acts::remove_made_temporary(temp, *token, file_acts::MadeFile{made, -1});
            (void)note_part(conn, row.path, fs::path());
        };
        const std::function<void()> between = [&] {
            if (sink.unpacking_block) sink.unpacking_block();
            if (Clock::now() - last_block_report >= std::chrono::seconds(2)) {
                report(i, n);
                last_block_report = Clock::now();
            }
        };
        auto raw = recover_one(dng_fd, found->original, temp, stop, pause, between,
                               [&](int fd) { made = file_acts::made_identity(fd); });
        if (!raw) {
            drop_temp();
            if (raw.error() == kPaused) return ended(RecoverEnd::Paused, i);
            if (raw.error() == kCancelled) return ended(RecoverEnd::Stopped, i);
            if (raw.error().find("checksum does not match") != std::string::npos) {
                set_state(conn, row.path, "corrupt", raw.error());
                ++rec.corrupt;
                push_error(rec, fmt::format("{}: {}", row.path, raw.error()));
            } else {
                row_failed(raw.error(), fmt::format("{}: {}", row.path, raw.error()));
            }
            continue;
        }

        if (auto copy = find_library_copy(conn, raw->blake3)) {
            drop_temp();
            if (auto st = conn.prepare("UPDATE undng_scan SET state='in_library', error=?2, run_id=?3, output_path='', "
                                       "at=datetime('now','localtime') WHERE path=?1")) {
                st->bind(1, row.path)
                    .bind(2, fmt::format("The camera RAW file is already in your library as {}. Nothing new would "
                                         "come out, so Orrerium skipped it. This page leaves the DNG where it is.",
                                         *copy))
                    .bind(3, params.run_id);
                (void)st->run();
            }
            ++rec.in_library;
            continue;
        }

        std::optional<CaptureDate> date;
        {
            Fd raw_fd(::open(temp.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
            if (raw_fd.get() >= 0) date = read_capture_date(raw_fd.get(), raw->bytes);
        }
        // Without a date of its own the RAW file goes to Undated, a library photo's too: the
        // month the catalog filed the DNG under may be the day it was imported.
        const fs::path folder = into_library ? output_folder(conn, params.settings, params.library_root, date, true)
                                             : output_folder(conn, params.settings, params.destination, date, false);
        if (auto made = library::make_folder_in_library(params.library_root, folder); !made) {
            drop_temp();
            row_failed(made.error(), fmt::format("{}: {}", core::path_text(folder), made.error()));
            continue;
        }
        // Right before the RAW file is placed to take the photo's place, the DNG must still be
        // the file proven.
        if (proven && into_library)
            if (auto same = proven->still_the_same(); !same) {
                drop_temp();
                row_failed(same.error().sentence, fmt::format("{}: {}", row.path, same.error().sentence));
                continue;
            }
        auto placed =
            place_recovered(conn, params.library_root, temp, folder, row, used_outputs, *token, raw->blake3, params.run_id);
        if (!placed) {
            drop_temp();
            row_failed(placed.error(), placed.error());
            continue;
        }
        const fs::path final_path = *placed;
        const std::string final_text = core::path_text(final_path);
        used_outputs.insert(core::unicode_lower(final_text));
        if (!row.digest.empty()) recovered_digests.insert(row.digest);
        if (sink.placed) sink.placed();
        run_step(RunStep::RawPlaced);
        const Recorded recorded =
            record_recovered(conn, params.settings, params.library_root, row.path, final_path, raw->blake3, raw->bytes,
                             raw->verified, params.run_id, dng_act, proven && into_library ? &*proven : nullptr,
                             &sink);
        if (recorded.refused) {
            // The DNG is no longer the photo proven: the RAW file placed for it goes again.
            withdraw_placed(conn, row.path);
            used_outputs.erase(core::unicode_lower(final_text));
            if (!row.digest.empty()) recovered_digests.erase(row.digest);
            row_failed(recorded.error, recorded.error);
            continue;
        }
        if (!recorded.error.empty()) push_error(rec, recorded.error);
        if (!recorded.written) continue;  // placed and noted: the next start records it
        ++rec.recovered;
        rec.bytes_written += static_cast<int64_t>(raw->bytes);
        if (!raw->verified) ++rec.unverified;
        if (recorded.library_photo) {
            if (recorded.pointed) ++rec.catalog_repointed;
        } else {
            ++rec.catalog_not_in_library;
        }

        XsideRecord xside_record;
        xside_record.intent = [&](const fs::path& target, std::string_view token) -> Status {
            if (auto noted = note_xside(conn, row.path, target, token); !noted)
                return fail("Orrerium could not write to its unDNG journal: " + noted.error());
            return {};
        };
        xside_record.identity = [&](const own_file::Identity& identity) -> Status {
            if (auto noted = note_xside_identity(conn, row.path, identity); !noted)
                return fail("Orrerium could not write to its unDNG journal: " + noted.error());
            if (sink.xside_staged) sink.xside_staged();
            return {};
        };
        auto side = write_xside(final_path, row.path, read_dng_xmp(dng_fd, size_now), xside_record);
        if (side) {
            ++rec.xsides_written;
            rec.bytes_written += static_cast<int64_t>(side->bytes);
            if (side->from_dng) ++rec.xsides_from_dng;
            if (auto kept = record_xside(conn, recorded.pointed, row.path, side->path, side->bytes, side->hash,
                                         side->from_dng);
                !kept)
                push_error(rec, fmt::format("{}: the xside is at {}, but Orrerium could not record it yet ({}); it "
                                            "will at the next start.",
                                            row.path, core::path_text(side->path), kept.error()));
        } else {
            ++rec.xsides_refused;
            push_error(rec, side.error());
            clear_xside(conn, row.path);  // nothing of it was left standing
        }

        // The camera's own JPEG goes beside a RAW file that waits for the import, which takes
        // the two in as a pair. Inside the library no row would name it: the library makes
        // its full-quality copies from the RAW file's previews itself.
        if (params.make_jpg && !recorded.library_photo) {
            JpegRecord jpeg_record;
            jpeg_record.intent = [&](const fs::path& target, std::string_view token, std::string_view hash,
                                     uint64_t bytes) -> Status {
                if (auto noted = note_jpg(conn, row.path, target, token, hash, bytes); !noted)
                    return fail("Orrerium could not write to its unDNG journal: " + noted.error());
                return {};
            };
            jpeg_record.identity = [&](const own_file::Identity& identity) -> Status {
                if (auto noted = note_jpg_identity(conn, row.path, identity); !noted)
                    return fail("Orrerium could not write to its unDNG journal: " + noted.error());
                if (sink.jpeg_staged) sink.jpeg_staged();
                return {};
            };
            auto jpeg = write_camera_jpeg(final_path, jpeg_record);
            if (!jpeg) {
                clear_jpg(conn, row.path);  // nothing of it was left standing
                ++rec.jpgs_failed;
                push_error(rec, jpeg.error());
            } else if (const auto* written = std::get_if<CameraJpeg>(&*jpeg)) {
                if (sink.jpeg_placed) sink.jpeg_placed();
                ++rec.jpgs_written;
                rec.bytes_written += static_cast<int64_t>(written->bytes);
                if (written->below_full_size) ++rec.jpgs_below_full_size;
                if (auto kept = record_jpg(conn, row.path, final_text, core::path_text(written->path)); !kept)
                    push_error(rec, fmt::format("{}: the camera JPG is at {}, but Orrerium could not record it yet "
                                                "({}); it will at the next start.",
                                                row.path, core::path_text(written->path), kept.error()));
            } else {
                ++rec.jpgs_no_preview;
            }
        }
    }

    for (const fs::path& folder : {library_temp, outside_temp}) (void)file_acts::remove_empty_folder(folder);
    rec.current.clear();
    rec.followup_folders = count_followups(conn, params.run_id);
    if (params.disposition != Disposition::Keep) {
        rec.phase = params.disposition == Disposition::Move ? "moving" : "recycling";
        report(n, n);
        if (!dispose_dngs(conn, params.settings, params.library_root, params.run_id, params.disposition, params.move_dir, rec, stop, sink, n)) {
            rec.phase = "stopped";
            report(n, n);
            out.end = RecoverEnd::Stopped;
            return out;
        }
    }
    const uint64_t successes = static_cast<uint64_t>(rec.recovered + rec.in_library);
    const uint64_t failures = static_cast<uint64_t>(rec.corrupt + rec.failed + rec.changed);
    const bool failed = jobs::done_outcome("originals", successes, failures, core::Json::object()).kind !=
                        jobs::JobOutcome::Kind::Done;
    rec.phase = failed ? "failed" : "done";
    report(n, n);
    out.end = failed ? RecoverEnd::Failed : RecoverEnd::Done;
    return out;
}

namespace {
std::function<void(RunStep)>& run_observer() {
    static std::function<void(RunStep)> observer;
    return observer;
}
}  // namespace

void observe_run_steps(std::function<void(RunStep)> observer) { run_observer() = std::move(observer); }
void run_step(RunStep step) {
    if (run_observer()) run_observer()(step);
}

RunResult recover_run(catalog::Connection& conn, const RecoverParams& params, const core::SharedFlag& stop,
                      const core::SharedFlag& pause, const RunSink& sink) {
    (void)ensure_tables(conn);
    // Another program's run cut short stays that program's when this one takes the open run's
    // place: its library DNGs still owed to it are owed to it by name from now on.
    if (const int64_t open = open_recycling_run(conn); open > 0 && open != params.run_id && !run_is_own(conn, open))
        owe_to_its_program(conn, open);
    record_run_home(conn, params.run_id);
    write_pref(conn, set_aside_undo::kUnpackingOpenRun, fmt::format("{}:{}", params.run_id, disposition_word(params.disposition)));
    // Under way from before its first file is written until nothing it did waits any more.
    if (auto recorded = under_way::open_run(conn, params.run_id); !recorded) {
        RunResult refused;
        refused.end = RecoverEnd::Failed;
        push_error(refused.progress, fmt::format("Orrerium could not record the unpacking as under way, so it did not "
                                                 "start it: {}. Nothing was changed.",
                                                 recorded.error()));
        write_pref(conn, set_aside_undo::kUnpackingOpenRun, "");
        return refused;
    }
    RunResult r = recover_job(conn, params, stop, pause, sink);
    write_pref(conn, set_aside_undo::kUnpackingOpenRun,
               r.end == RecoverEnd::Paused ? fmt::format("{}:{}", params.run_id, disposition_word(params.disposition))
                                           : std::string());
    // A paused run stays recorded until it is taken up again or the next start settles it.
    if (r.end != RecoverEnd::Paused) under_way::end_settled(conn);
    return r;
}

SettleReport settle_interrupted(catalog::Connection& conn, const settings::Settings& s, const fs::path& library_root,
                                std::optional<int64_t> run_id) {
    SettleReport out;
    if (auto made = ensure_tables(conn); !made) {
        out.notes.push_back("Orrerium could not prepare its unDNG journal: " + made.error());
        return out;
    }
    carry_out_file_work(conn, s, library_root);
    struct Left {
        std::string path, part, place, token, identity, hash, digest;
        int64_t run_id = 0;
    };
    std::vector<Left> left;
    if (auto st = conn.prepare(
            "SELECT path, part_path, place_path, place_token, place_identity, place_hash, digest, run_id FROM "
            "undng_scan WHERE part_path<>'' OR place_path<>'' ORDER BY path"))
        for (;;) {
            auto r = st->step();
            if (!r || !*r) break;
            left.push_back({st->column_text(0), st->column_text(1), st->column_text(2), st->column_text(3),
                            st->column_text(4), st->column_text(5), st->column_text(6), st->column_int(7)});
        }
    for (const Left& l : left) {
        if (!l.place.empty()) {
            own_file::Recorded recorded{fs::path(l.place), l.token, own_file::Identity::parse(l.identity), l.hash};
            const auto found = own_file::inspect(recorded);
            if (found.found == own_file::Inspection::Found::Placed) {
                const uint64_t bytes = core::file_size_or_zero(fs::path(l.place));
                const Recorded done =
                    record_recovered(conn, s, library_root, l.path, fs::path(l.place), l.hash, bytes, !l.digest.empty(),
                                     run_id.value_or(l.run_id), file_guard::Act::Recycle, nullptr);
                if (!done.error.empty()) out.notes.push_back(done.error);
                if (done.refused) {
                    // Its DNG is no longer the photo's file: the RAW file cannot take its place
                    // and goes again; the DNG waits for the next run, untouched.
                    withdraw_placed(conn, l.path);
                    set_state(conn, l.path, "failed", done.error);
                    if (!l.part.empty()) (void)remove_part(fs::path(l.part));
                    (void)note_part(conn, l.path, fs::path());
                    continue;
                }
                if (!done.written) continue;  // still noted: the next start tries again
                ++out.adopted;
                out.notes.push_back(fmt::format(
                    "{}: an unpacking that was cut short had already placed its camera RAW file at {}; it is recorded "
                    "now.",
                    l.path, l.place));
                if (!l.part.empty()) (void)remove_part(fs::path(l.part));
                continue;
            }
            // Nothing of the run's stands there (the rename never happened, or someone else's
            // file has the name): the note goes and the temporary file is handled below.
            (void)note_place(conn, l.path, fs::path(), "", std::nullopt, "", l.run_id);
        }
        if (!l.part.empty()) {
            const fs::path part(l.part);
            const auto removed = remove_part(part);
            if (!removed) {
                out.notes.push_back(fmt::format("{}: a partly unpacked file an interrupted run left at {} could "
                                                "not be removed: {}",
                                                l.path, l.part, removed.error()));
                continue;
            }
            if (*removed) ++out.removed;
            (void)note_part(conn, l.path, fs::path());
            (void)file_acts::remove_empty_folder(part.parent_path());  // the temporary folder, only when empty
        }
    }
    settle_jpgs(conn, out);
    settle_xsides(conn, library_root, out);
    settle_cut_moves(conn, library_root, out);
    dispose_left_library_dngs(conn, s, library_root, out);
    finish_cut_undo(conn, s, library_root, out);
    // The records of the runs this settling left nothing of end; the run going on keeps its own.
    under_way::end_settled(conn, run_id);
    return out;
}

}  // namespace undng
