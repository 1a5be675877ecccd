#include "library/consistency.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "catalog/migrations.h"
#include "core/text.h"
#include "journal/journal.h"
#include "journal/snapshot.h"
#include "library/file_guard.h"
#include "library/folders.h"
#include "library/orphan_scan.h"
#include "platform/trash.h"
#include "settings/folders.h"

namespace library {

namespace fs = std::filesystem;

namespace {

bool present(const fs::path& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0;
}

bool is_hex_hash(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

struct PhotoFacts {
    std::string rel_path;
    std::string hash;
    std::optional<std::string> content_hash;
    int64_t size = 0;
};

class Checker {
  public:
    Checker(const fs::path& root, const settings::Settings& s, catalog::Connection& conn)
        : root_(root), settings_(s), conn_(conn), roots_(file_guard::Roots::of(root, s)) {}

    Status run() {
        if (auto ok = photos(); !ok) return ok;
        if (auto ok = artifacts(); !ok) return ok;
        if (auto ok = held_files(); !ok) return ok;
        if (auto ok = archived_duplicates(); !ok) return ok;
        if (auto ok = side_files(); !ok) return ok;
        if (auto ok = journal(); !ok) return ok;
        if (auto ok = filing_moves(); !ok) return ok;
        if (auto ok = pass_stamps(); !ok) return ok;
        if (auto ok = intents(); !ok) return ok;
        if (auto ok = unrecorded_thumbnails(); !ok) return ok;
        return {};
    }
    std::vector<Discrepancy> lines;

  private:
    const fs::path& root_;
    const settings::Settings& settings_;
    catalog::Connection& conn_;
    file_guard::Roots roots_;
    std::map<int64_t, PhotoFacts> photos_;
    std::optional<std::set<std::string>> trashed_;  // where the Trash's items came from

    template <class... A>
    void note(int64_t photo, fmt::format_string<A...> f, A&&... a) {
        std::string text = fmt::format(f, std::forward<A>(a)...);
        lines.push_back({photo, text, text});
    }
    // A photo's file: keyed without its place, so that a move of the row is the same discrepancy.
    void note_photo(int64_t photo, const std::string& shown, const std::string& what) {
        lines.push_back({photo, fmt::format("photo {} ({}): {}", photo, shown, what), fmt::format("photo {}: {}", photo, what)});
    }

    Status photos() {
        std::vector<int64_t> ids;
        {
            auto st = conn_.prepare("SELECT id, COALESCE(rel_path,''), hash, content_hash, size FROM photos ORDER BY id");
            if (!st) return fail(st.error());
            for (;;) {
                auto row = st->step();
                if (!row) return fail(row.error());
                if (!*row) break;
                ids.push_back(st->column_int(0));
                photos_[st->column_int(0)] =
                    PhotoFacts{st->column_text(1), st->column_text(2), st->column_opt_text(3), st->column_int(4)};
            }
        }
        for (const int64_t id : ids) {
            auto row = file_guard::read_photo(conn_, id);
            if (!row) {
                note(id, "photo {}: {}", id, row.error());
                continue;
            }
            const std::string shown = row->raw_linked && !row->linked_path.empty() ? row->linked_path : row->rel_path;
            if (row->unproven && !row->content_hash) {
                note_photo(id, shown, "rewritten by an older version, its content never proven");
                continue;
            }
            // The strictest act: the file must hold the very bytes the catalog records now.
            auto proven = file_guard::prove_photo(roots_, *row, file_guard::Act::Delete);
            if (!proven) note_photo(id, shown, proven.error().what);
        }
        return {};
    }

    Status artifacts() {
        auto st = conn_.prepare(
            "SELECT photo_id, tier, rel_path, bytes, content_hash FROM artifacts ORDER BY photo_id, tier");
        if (!st) return fail(st.error());
        std::vector<file_guard::ArtifactRow> rows;
        for (;;) {
            auto row = st->step();
            if (!row) return fail(row.error());
            if (!*row) break;
            rows.push_back(
                {st->column_int(0), st->column_text(1), st->column_text(2), st->column_int(3), st->column_opt_text(4)});
        }
        for (const auto& a : rows) {
            const auto photo = photos_.find(a.photo_id);
            if (photo == photos_.end()) {
                note(a.photo_id, "the {} copy {} belongs to photo {}, which is not in the catalog", a.tier, a.rel_path, a.photo_id);
                continue;
            }
            if (a.tier == "original_copy") {
                if (core::trim_white_space(a.rel_path) != core::trim_white_space(photo->second.rel_path))
                    note(a.photo_id, "photo {}: its original_copy names {} but the photo is at {}", a.photo_id, a.rel_path,
                         photo->second.rel_path);
                else if (a.bytes != photo->second.size)
                    note(a.photo_id, "photo {}: its original_copy records {} bytes but the photo {}", a.photo_id, a.bytes,
                         photo->second.size);
                continue;  // the file itself was proven with the photo
            }
            const std::string stem = fs::path(a.rel_path).stem().string().substr(0, 64);
            if (is_hex_hash(stem) && stem != photo->second.hash &&
                (!photo->second.content_hash || stem != *photo->second.content_hash))
                note(a.photo_id, "the {} copy {} of photo {} is named for other content than the photo's", a.tier, a.rel_path,
                     a.photo_id);
            // A copy with a recorded hash must hold those very bytes (the strictest act proves it).
            auto proven = file_guard::prove_artifact(roots_, a, file_guard::Act::Delete);
            if (!proven) note(a.photo_id, "the {} copy {} of photo {}: {}", a.tier, a.rel_path, a.photo_id, proven.error().what);
        }
        return {};
    }

    // A file its row names by place, length and hash, proven as strictly as a photo's: what
    // a decision on it would act on. Keyed without its place, as a photo's is.
    Status rows_files(const char* sql, std::string_view what) {
        auto st = conn_.prepare(sql);
        if (!st) return fail(st.error());
        struct Row {
            int64_t id;
            std::string path, hash;
            int64_t size;
        };
        std::vector<Row> rows;
        for (;;) {
            auto row = st->step();
            if (!row) return fail(row.error());
            if (!*row) break;
            rows.push_back({st->column_int(0), st->column_text(1), st->column_text(2), st->column_int(3)});
        }
        for (const auto& r : rows) {
            auto proven = file_guard::prove_file(roots_, r.path, static_cast<uint64_t>(std::max<int64_t>(r.size, 0)),
                                                 r.hash, file_guard::Act::Delete);
            if (proven) continue;
            lines.push_back({0, fmt::format("{} {} ({}): {}", what, r.id, r.path, proven.error().what),
                             fmt::format("{} {}: {}", what, r.id, proven.error().what)});
        }
        return {};
    }

    // A file held for review is the one its row means: the review shows those bytes, and keeping
    // it files them as a photo. A held RAW left where the user keeps it is the user's own file,
    // outside the library, and is not looked at.
    Status held_files() {
        return rows_files("SELECT id, held_rel_path, hash, size FROM review_queue WHERE raw_linked=0 ORDER BY id",
                          "the file held for review");
    }

    // An archived duplicate is the copy its row means: bringing it back files those bytes as a
    // photo. A duplicate RAW the user keeps where it was (its row names that place) is theirs.
    Status archived_duplicates() {
        return rows_files(
            "SELECT id, archive_path, COALESCE(hash,''), size FROM duplicates WHERE raw_linked=0 ORDER BY id",
            "the archived duplicate");
    }

    // A side file of a photo (a Takeout JSON, an XMP sidecar) is where its row says, an ordinary
    // file, holding the bytes its row records when it records them: moving, rewriting or sending
    // it away acts on the strength of that row. A row recorded without its content (an older
    // version's) proves nothing but that the file is there. Rows of a photo that is gone are the
    // orphan scan's; rows an import is still staging are not the library's yet. Keyed without
    // the place, as a photo's is.
    Status side_files() {
        auto st = conn_.prepare(
            "SELECT id, photo_id, path, bytes, hash FROM photo_companions WHERE staged=0 AND photo_id IN (SELECT id "
            "FROM photos) ORDER BY id");
        if (!st) return fail(st.error());
        struct Row {
            int64_t id, photo;
            std::string path;
            int64_t bytes;
            std::string hash;
        };
        std::vector<Row> rows;
        for (;;) {
            auto row = st->step();
            if (!row) return fail(row.error());
            if (!*row) break;
            rows.push_back({st->column_int(0), st->column_int(1), st->column_text(2), st->column_int(3),
                            core::ascii_lower(st->column_text(4))});
        }
        for (const auto& r : rows) {
            const std::string_view stored = core::trim_white_space(r.path);
            const fs::path place = fs::path(std::string(stored)).is_absolute() ? fs::path(std::string(stored))
                                                                                 : root_ / std::string(stored);
            const file_guard::Roots beside{place.parent_path(), {}};
            const std::string name = place.filename().string();
            auto proven = is_hex_hash(r.hash)
                              ? file_guard::prove_file(beside, name, static_cast<uint64_t>(std::max<int64_t>(r.bytes, 0)),
                                                       r.hash, file_guard::Act::Delete, r.path)
                              : file_guard::open_recorded(beside, name, file_guard::Act::Delete, r.path);
            if (proven) continue;
            lines.push_back({r.photo,
                             fmt::format("side file {} of photo {} ({}): {}", r.id, r.photo, r.path, proven.error().what),
                             fmt::format("side file {} of photo {}: {}", r.id, r.photo, proven.error().what)});
        }
        return {};
    }

    bool in_trash(const std::string& original) {
        if (!trashed_) {
            trashed_.emplace();
            if (auto listed = platform::trash_list(platform::trash_places()))
                for (const auto& e : *listed) trashed_->insert(e.original.lexically_normal().string());
        }
        return trashed_->contains(fs::path(original).lexically_normal().string());
    }

    // A derived copy an item sent away that stands at its place again, holding the bytes the
    // item recorded, and named by a copy's row (taken out of the Trash by hand, and taken in by
    // its photo's row as that photo came back): nothing is lost, and the undo run again takes
    // the file as it stands. A file of other bytes there is still not the one removed.
    bool copy_back_in_place(const std::string& real, int64_t bytes, const std::string& hash) {
        const fs::path place(real);
        auto named = conn_.prepare(
            "SELECT EXISTS(SELECT 1 FROM artifacts WHERE tier <> 'original_copy' AND rel_path IN (?1, ?2))");
        if (!named) return false;
        named->bind(1, real).bind(2, library::rel_path_under(root_, place));
        if (auto row = named->step(); !row || !*row || named->column_int(0) == 0) return false;
        return file_guard::prove_file_named(file_guard::Roots::library_only(place.parent_path()), place.filename(),
                                            static_cast<uint64_t>(std::max<int64_t>(bytes, 0)), hash,
                                            file_guard::Act::Delete)
            .has_value();
    }

    // What a restorable entry removed is in the Trash or its quarantine; what it moved is where it went.
    Status journal() {
        auto st = conn_.prepare(
            "SELECT i.journal_id, i.id, i.row_json, i.file_real_path, i.recycle_mode, i.quarantine_dir, "
            "i.quarantine_name, i.file_bytes, i.file_hash, i.trash_dir, i.trash_name FROM undo_items i JOIN undo_journal j ON j.id = i.journal_id WHERE j.state IN "
            "('restorable','partially_restored') AND i.restored = 0 ORDER BY i.journal_id, i.seq");
        if (!st) return fail(st.error());
        for (;;) {
            auto row = st->step();
            if (!row) return fail(row.error());
            if (!*row) break;
            const int64_t entry = st->column_int(0), item = st->column_int(1);
            auto snapshot = journal::read_row_json(st->column_text(2));
            if (!snapshot) {
                note(0, "undo entry {} item {}: its record cannot be read ({})", entry, item, snapshot.error());
                continue;
            }
            const auto at = [&](std::string_view what) {
                std::string text = fmt::format("undo entry {} item {}: {}", entry, item, what);
                return Discrepancy{0, text, text};
            };
            using S = journal::RowSnapshot;
            if (const auto* moved = std::get_if<S::FileRelocated>(&snapshot->value)) {
                if (!present(root_ / moved->to_rel))
                    lines.push_back(at(fmt::format("the file it moved to {} is not there", moved->to_rel)));
                continue;
            }
            if (const auto* out = std::get_if<S::VideoMovedOut>(&snapshot->value)) {
                if (!present(out->moved_to)) lines.push_back(at(fmt::format("the video it moved to {} is not there", out->moved_to)));
                continue;
            }
            // A file a later act of the user's took (an archived copy restored or deleted since, a
            // RAW deleted with the camera JPEG it adopted) is no longer the item's to give back (its
            // undo says so), and is looked for only as that later act left it.
            if (std::holds_alternative<S::PairAdoption>(snapshot->value) ||
                std::holds_alternative<S::PairArchived>(snapshot->value) ||
                std::holds_alternative<S::HeldRefused>(snapshot->value)) {
                auto still = journal::moved_file_still_the_items(conn_, *snapshot);
                if (!still) return fail(std::move(still.error()));
                if (!*still) continue;
            }
            if (const auto* pair = std::get_if<S::PairAdoption>(&snapshot->value)) {
                if (!pair->moved_to.empty() && !present(pair->moved_to))
                    lines.push_back(at(fmt::format("the file it moved to {} is not there", pair->moved_to)));
                continue;
            }
            if (const auto* archived = std::get_if<S::PairArchived>(&snapshot->value)) {
                if (!present(archived->archive_path))
                    lines.push_back(at(fmt::format("the file it moved to {} is not there", archived->archive_path)));
                continue;
            }
            if (const auto* held = std::get_if<S::HeldRefused>(&snapshot->value)) {
                if (!held->archive_path.empty() && !present(held->archive_path))
                    lines.push_back(at(fmt::format("the file it moved to {} is not there", held->archive_path)));
                continue;
            }
            if (const auto* archive = std::get_if<S::ArchiveFileRelocated>(&snapshot->value)) {
                if (!present(archive->to_abs))
                    lines.push_back(at(fmt::format("the file it moved to {} is not there", archive->to_abs)));
                continue;
            }
            // Everything else with a file was sent away: to the Trash, or into a quarantine
            // folder that went there whole.
            const auto real = st->column_opt_text(3);
            if (!real || real->empty()) continue;
            // Where the removal recorded that it went, whichever program's Trash that is: there,
            // holding the bytes it sent. Gone from there, it may still be in this user's Trash
            // from the same place (put back by hand and sent again).
            const auto bytes = st->column_opt_int(7);
            const auto hash = st->column_opt_text(8), trash = st->column_opt_text(9), name = st->column_opt_text(10);
            if (trash && name) {
                const auto look = platform::trash_look(platform::trash_places(), *trash, *name);
                const fs::path stored = fs::path(*trash) / "files" / *name;
                if (look.state == platform::SlotState::Unreachable) {
                    lines.push_back(at(fmt::format("the file it removed from {} is in the Trash of {} ({}), which cannot "
                                                   "be reached from here: {}",
                                                   *real, platform::trash_owner_words(*trash), stored.string(), look.why)));
                    continue;
                }
                if (look.state == platform::SlotState::Present) {
                    if (look.entry.original.lexically_normal() != fs::path(*real).lexically_normal())
                        lines.push_back(at(fmt::format("the Trash item {} it names came from {}, not from {}", stored.string(),
                                                       look.entry.original.string(), *real)));
                    else if (hash && bytes)
                        if (auto proven = file_guard::prove_file_named(file_guard::Roots::library_only(stored.parent_path()),
                                                                       *name, static_cast<uint64_t>(*bytes), *hash,
                                                                       file_guard::Act::Delete);
                            !proven)
                            lines.push_back(at(fmt::format("the file it sent to the Trash as {} is not the one it removed "
                                                           "from {}: {}",
                                                           stored.string(), *real, proven.error().what)));
                    continue;
                }
            }
            if (std::holds_alternative<S::PlainFile>(snapshot->value) && hash && bytes &&
                copy_back_in_place(*real, *bytes, *hash))
                continue;
            const auto mode = st->column_opt_text(4);
            const auto qdir = st->column_opt_text(5), qname = st->column_opt_text(6);
            if (mode && *mode == "quarantine" && qdir) {
                if ((qname && present(fs::path(*qdir) / *qname)) || present(*qdir) || in_trash(*qdir)) continue;
            } else if (in_trash(*real)) {
                continue;
            }
            lines.push_back(at(fmt::format("the file it removed from {} is neither in the Trash nor in its "
                                              "quarantine folder",
                                              *real)));
        }
        return {};
    }

    // The last filing move of each photo that is not put back names where the photo is now.
    Status filing_moves() {
        auto st = conn_.prepare(
            "SELECT m.id, m.photo_id, m.to_rel FROM meme_moves m WHERE m.reversed_at IS NULL AND m.id = (SELECT "
            "MAX(id) FROM meme_moves n WHERE n.photo_id = m.photo_id) ORDER BY m.id");
        if (!st) return fail(st.error());
        for (;;) {
            auto row = st->step();
            if (!row) return fail(row.error());
            if (!*row) break;
            const int64_t move = st->column_int(0), photo = st->column_int(1);
            const std::string to = st->column_text(2);
            const auto p = photos_.find(photo);
            if (p == photos_.end()) continue;  // the photo went afterwards (its own undo entry holds it)
            if (core::trim_white_space(p->second.rel_path) != core::trim_white_space(to))
                note(photo, "filing move {} put photo {} at {}, but the photo is at {}", move, photo, to, p->second.rel_path);
        }
        return {};
    }

    // A confirmed pass's answer is stamped filed exactly while the photo stands where its pass
    // filing put it: a stamp without that move (or with the move put back) keeps the photo from
    // ever being filed again, and a filed photo whose answer looks unfiled is filed a second time
    // and cannot be taken back to where it was.
    Status pass_stamps() {
        auto st = conn_.prepare(
            "SELECT pp.photo_id, pp.verdict, pp.filed_at IS NOT NULL, (SELECT m.action || '|' || (m.reversed_at IS "
            "NULL) FROM meme_moves m WHERE m.photo_id = pp.photo_id AND m.action IN ('to_boarding_passes', "
            "'to_tickets') ORDER BY m.id DESC LIMIT 1), (SELECT m.action FROM meme_moves m WHERE m.photo_id = "
            "pp.photo_id AND m.reversed_at IS NULL ORDER BY m.id DESC LIMIT 1) FROM photo_passes pp WHERE "
            "pp.verdict IN ('boarding_passes', 'tickets') ORDER BY pp.photo_id");
        if (!st) return fail(st.error());
        for (;;) {
            auto row = st->step();
            if (!row) return fail(row.error());
            if (!*row) break;
            const int64_t photo = st->column_int(0);
            const std::string verdict = st->column_text(1), filing = "to_" + verdict;
            const bool stamped = st->column_int(2) != 0;
            const std::string last_pass_move = st->column_text(3), last_move = st->column_text(4);
            if (stamped && last_pass_move != filing + "|1")
                note(photo, "photo {}: its answer ({}) is stamped filed, but {}", photo, verdict,
                     last_pass_move.empty() ? "no move filed it there" : "its filing move was put back");
            else if (!stamped && last_move == filing)
                note(photo, "photo {}: it was filed as one of the {}, but its answer is not stamped filed", photo,
                     verdict);
        }
        return {};
    }

    // A file at a photo's content's thumbnail name is that photo's thumbnail only as a row
    // records it (library/thumbnails.h): a thumb row naming that very place. A file held for
    // review and an archived duplicate keep theirs under their content's name alone, with no row.
    // The walk for files no row accounts for goes by names, so any other file there passed it; a
    // page or a rebuild never takes it for the thumbnail, and nothing ever removes it. It is the
    // discrepancy the walk names for a file of a content no row holds, so it is keyed as that
    // one: a file that stood there before the content came (someone's file at a photo's name
    // ahead of its import) is the same discrepancy as it was then.
    Status unrecorded_thumbnails() {
        const auto texts = [&](const char* sql, std::set<std::string>& into) -> Status {
            auto st = conn_.prepare(sql);
            if (!st) return fail(st.error());
            for (;;) {
                auto row = st->step();
                if (!row) return fail(row.error());
                if (!*row) return {};
                if (auto v = st->column_opt_text(0)) into.insert(std::move(*v));
            }
        };
        std::set<std::string> recorded, held, contents;
        if (auto ok = texts("SELECT rel_path FROM artifacts WHERE tier='thumb'", recorded); !ok) return ok;
        if (auto ok = texts("SELECT hash FROM review_queue UNION SELECT hash FROM duplicates", held); !ok) return ok;
        if (auto ok = texts("SELECT hash FROM photos UNION SELECT content_hash FROM photos", contents); !ok) return ok;
        std::set<std::string> recorded_places;
        for (const auto& r : recorded) {
            const std::string_view trimmed = core::trim_white_space(r);
            if (!trimmed.empty()) recorded_places.insert(rel_path_under(root_, root_ / fs::path(std::string(trimmed))));
        }
        std::vector<fs::path> folders{root_ / ".orrerium" / "thumbs"};
        for (const auto& other : {settings::raw_vault_dir(settings_), settings::video_folder(settings_)})
            if (other) folders.push_back(*other / ".orrerium" / "thumbs");
        for (const std::string& hash : contents) {
            if (hash.size() < 2 || held.contains(hash)) continue;
            for (const auto& folder : folders) {
                const fs::path place = bucketed_path(folder, hash);
                struct stat st{};
                if (::lstat(place.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
                const std::string rel = rel_path_under(root_, place);
                if (recorded_places.contains(rel)) continue;
                int64_t photo = 0;
                for (const auto& [id, facts] : photos_)
                    if (facts.hash == hash || facts.content_hash == hash) {
                        photo = id;
                        break;
                    }
                lines.push_back({photo,
                                 fmt::format("{}: a file at the thumbnail name of content {} that no row records as "
                                             "its thumbnail",
                                             rel, hash),
                                 fmt::format("{}: a derived copy no photo accounts for", rel)});
            }
        }
        return {};
    }

    Status intents() {
        // A removal's item is no move: its files still to go count as the catalog's (the scan below), and a
        // record kept for the counts of a job that may resume is not left unfinished. Nor is an unpacking's
        // record, which names no file: the DNGs it waits to send stand unnamed in the library by design
        // while another program's run owes them to that program's Trash. Nor is a Go run's own staging
        // folder, or an entry an import took out of an archive, which no row names: recorded while their
        // import may go on, they are settled once their writer has ended or their import can no longer.
        // Nor is a straightening whose launch left moves to its plan's next run (a file both at its
        // source and in its bucket, or in neither, in the user's folders): the launch says so, the
        // vault stays where it is, and the plan's run, which the user resumes, settles them.
        auto st = conn_.prepare(
            "SELECT id, kind, from_path, to_path, state, note, COALESCE(photo_id, 0) FROM file_intents WHERE "
            "kind NOT IN ('removal_send','undng_unpacking','import_staging_folder','import_archive_entry') AND NOT "
            "(kind='straighten_run' AND state<>'stuck' AND COALESCE(json_extract(payload, '$.waiting_for_run'), 0) > 0) "
            "ORDER BY id");
        if (!st) return fail(st.error());
        for (;;) {
            auto row = st->step();
            if (!row) return fail(row.error());
            if (!*row) break;
            note(st->column_int(6), "a {} move of {} to {} was left unfinished ({}{}{})", st->column_text(1), st->column_text(2),
                 st->column_text(3), st->column_text(4), st->column_text(5).empty() ? "" : ": ", st->column_text(5));
        }
        return {};
    }
};

}  // namespace

Result<std::vector<Discrepancy>> consistency_discrepancies(const fs::path& library_root, const settings::Settings& s) {
    std::vector<Discrepancy> out;
    {
        // Opened as it is: checking never upgrades or otherwise writes a catalog.
        auto conn = catalog::Connection::open_existing(catalog::catalog_path(library_root));
        if (!conn) return fail(std::move(conn.error()));
        (void)conn->set_busy_timeout(5000);
        if (const int64_t version = catalog::schema_version(*conn); version != catalog::kSchemaVersion)
            return fail(fmt::format("the catalog is at schema step {}, not {}", version, catalog::kSchemaVersion));
        Checker checker(library_root, s, *conn);
        if (auto ok = checker.run(); !ok) return fail("the catalog could not be read: " + ok.error());
        out = std::move(checker.lines);
    }
    // The duplicates archive of the library checked: the one the settings name, else its own
    // folder in that library (settings that name no library are this library's).
    settings::Settings of_this = s;
    if (settings::is_blank(of_this.library_root)) of_this.library_root = library_root.string();
    auto scan = scan_orphans(library_root, settings::raw_vault_dir(s), settings::video_folder(s), kNoScanLimit,
                             settings::duplicates_archive_dir(of_this));
    if (!scan) return fail(std::move(scan.error()));
    for (const auto& p : scan->untracked_photos) {
        std::string text = fmt::format("{}: no row names this file", p);
        out.push_back({0, text, text});
    }
    // A file at a photo's thumbnail name that no row records is named above, with its photo.
    std::set<std::string> named;
    for (const auto& d : out) named.insert(d.key);
    for (const auto& p : scan->orphans) {
        std::string text = fmt::format("{}: a derived copy no photo accounts for", p);
        if (named.contains(text)) continue;
        out.push_back({0, text, text});
    }
    for (const auto& p : scan->stray_side_files) {
        std::string text = fmt::format("{}: a side file no row names, of no photo beside it", p);
        out.push_back({0, text, text});
    }
    for (const auto& p : scan->stray_side_file_rows) {
        std::string text = fmt::format("{}: a side file's row names a photo that is not in the catalog", p);
        out.push_back({0, text, text});
    }
    return out;
}

}  // namespace library
