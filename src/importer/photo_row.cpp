#include "importer/photo_row.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <system_error>

#include "catalog/shared.h"
#include "categories/categories.h"
#include "imaging/decode.h"
#include "imaging/phash.h"
#include "metadata/embed.h"
#include "library/filing.h"
#include "library/folders.h"
#include "importer/prepare.h"
#include "importer/recorded_placement.h"
#include "library/file_guard.h"
#include "library/own_file.h"
#include "library/placing.h"
#include "imaging/quality_tier.h"
#include "library/row_write.h"
#include "library/transfer.h"
#include "queue/stages.h"
#include "ledger/ledger.h"
#include "ledger/reasons.h"
#include "settings/settings.h"
#include "sorting/organize.h"

namespace importer {

namespace fs = std::filesystem;

namespace {

// Characters 9 and 10 of "YYYY-MM-DD hh:mm:ss" as the day, 1 when unreadable.
int32_t day_of(std::string_view taken_at) {
    if (taken_at.size() < 10) return 1;
    std::string_view d = taken_at.substr(8, 2);
    while (!d.empty() && d.front() == ' ') d.remove_prefix(1);
    while (!d.empty() && d.back() == ' ') d.remove_suffix(1);
    if (d.empty()) return 1;
    int32_t v = 0;
    for (char c : d) {
        if (c < '0' || c > '9') return 1;
        v = v * 10 + (c - '0');
    }
    return v >= 1 && v <= 31 ? v : 1;
}

bool same_components(const fs::path& a, const fs::path& b) {
    return a.lexically_normal() == b.lexically_normal() ||
           (a / "").lexically_normal() == (b / "").lexically_normal();
}

template <class T>
void bind_opt(catalog::Statement& st, int i, const std::optional<T>& v) {
    if (v)
        st.bind(i, *v);
    else
        st.bind_null(i);
}

// The row's size and content are those of the library file as placed: an embedded date or
// place has rewritten it, while `hash` stays the hash of the bytes as imported.
Status insert_row(catalog::Connection& conn, const InsertPhoto& r, std::string_view rel_path, bool has_thumb,
                  const std::optional<metadata::Embedded>& embedded) {
    auto st = conn.prepare(
        "INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name, source_path, is_video, "
        "has_thumb, batch_id, phash, folder_id, raw_linked, gps_lat, gps_lon, camera_make, camera_model, lens_model, "
        "focal_len, focal_len_35, f_number, exposure_time, exposure_label, iso, flash_fired, orientation, gps_alt, "
        "tz_offset_min, subsec_ms, software, artist, copyright, color_space, bit_depth, meta_json, rating, keywords, "
        "label, title, description, content_hash, phash_orientations) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
        "?10, ?11, ?12, ?13, 0, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24, ?25, ?26, ?27, ?28, ?29, ?30, "
        "?31, ?32, ?33, ?34, ?35, ?36, ?37, ?38, ?39, ?40, ?41, ?42)");
    if (!st) return fail(st.error());
    const metadata::FileMeta& m = r.meta;
    const int64_t size = static_cast<int64_t>(embedded ? embedded->size : r.size);
    st->bind(1, r.hash).bind(2, size).bind(3, m.taken_at).bind(4, int64_t{m.year});
    st->bind(5, int64_t{m.month}).bind(6, rel_path).bind(7, r.original_name).bind(8, r.source_path);
    st->bind(9, int64_t{r.is_video ? 1 : 0}).bind(10, int64_t{has_thumb ? 1 : 0});
    bind_opt(*st, 11, r.batch_id);
    bind_opt(*st, 12, r.phash);
    bind_opt(*st, 13, r.folder_id);
    bind_opt(*st, 14, m.gps_lat);
    bind_opt(*st, 15, m.gps_lon);
    bind_opt(*st, 16, m.camera_make);
    bind_opt(*st, 17, m.camera_model);
    bind_opt(*st, 18, m.lens_model);
    bind_opt(*st, 19, m.focal_len);
    bind_opt(*st, 20, m.focal_len_35);
    bind_opt(*st, 21, m.f_number);
    bind_opt(*st, 22, m.exposure_time);
    bind_opt(*st, 23, m.exposure_label);
    bind_opt(*st, 24, m.iso);
    bind_opt(*st, 25, m.flash_fired);
    bind_opt(*st, 26, m.orientation);
    bind_opt(*st, 27, m.gps_alt);
    bind_opt(*st, 28, m.tz_offset_min);
    bind_opt(*st, 29, m.subsec_ms);
    bind_opt(*st, 30, m.software);
    bind_opt(*st, 31, m.artist);
    bind_opt(*st, 32, m.copyright);
    bind_opt(*st, 33, m.color_space);
    bind_opt(*st, 34, m.bit_depth);
    bind_opt(*st, 35, m.meta_json);
    st->bind(36, m.rating.value_or(0));
    bind_opt(*st, 37, m.keywords);
    bind_opt(*st, 38, m.label);
    bind_opt(*st, 39, m.title);
    bind_opt(*st, 40, m.description);
    if (embedded && embedded->hash != r.hash) st->bind(41, embedded->hash);
    else st->bind_null(41);
    if (r.phash && r.phash_orientations) st->bind_blob(42, phash::orientations_blob(*r.phash_orientations));
    else st->bind_null(42);
    return st->run();
}

std::optional<std::string> non_empty(std::string_view s) {
    if (s.empty()) return std::nullopt;
    return std::string(s);
}

}  // namespace

namespace {

std::function<void(const fs::path&)>& placing_folder_observer() {
    static std::function<void(const fs::path&)> f;
    return f;
}

}  // namespace

void observe_placing_folder(std::function<void(const fs::path& folder)> observer) {
    placing_folder_observer() = std::move(observer);
}

void reached_placing_folder(const fs::path& folder) {
    if (const auto& told = placing_folder_observer()) told(folder);
}

std::optional<FolderMoved> placed_folder_moved(const fs::path& library_root, const settings::Settings& s,
                                               const fs::path& folder, const library::HeldFolder& into,
                                               const fs::path& destination, const fs::path& from,
                                               const std::optional<own_file::Identity>& recorded) {
    if (library::still_at_its_path(library_root, library::outside_folders(library_root, s), folder, into))
        return std::nullopt;
    const std::string name = destination.filename().string();
    // The file placed is the one its record names: a look at the name now would take whatever
    // another program put there since for the import's own, and carry it off to the source place.
    const auto placed = recorded ? recorded : own_file::identity_at(into.fd(), name);
    const int back = placed ? library::take_back_placed(into, name, from, *placed) : ENOENT;
    if (back == 0)
        return FolderMoved{fmt::format("place failed: the folder {} was moved or replaced while {} was being placed "
                                       "in it, so Orrerium took the file back and nothing was catalogued",
                                       folder.string(), from.filename().string()),
                           true};
    // Still the file placed, at its name in the folder held: ending its record would leave a file
    // in the library that nothing names (a library deleted and put back from the Trash while Go
    // ran comes back with it).
    if (back != ESTALE && back != EBUSY && placed) return std::nullopt;
    return FolderMoved{fmt::format("place failed: the folder {} was moved or replaced while {} was being placed in "
                                   "it, and the file could not be taken back ({}): it stays recorded as this "
                                   "import's, for the next start of Orrerium to settle",
                                   folder.string(), from.filename().string(), std::strerror(back)),
                       false};
}

// A catalog that cannot say where "others" files go stops this file's import rather than
// filing it into a folder the user did not choose.
Result<fs::path> dated_filing_folder(catalog::Connection& conn, const fs::path& library_root,
                                     const settings::Settings& settings, const metadata::FileMeta& meta,
                                     const fs::path& filing_root) {
    const auto layout = organize::LibraryLayout::parse(settings.library_layout);
    const fs::path dated = organize::dated_folder(layout, meta.year, meta.month, day_of(meta.taken_at));
    if (!same_components(filing_root, library_root)) return filing_root / dated;
    auto others = categories::filing_folder(conn, settings, "others");
    if (!others) return fail(others.error());
    if (*others) return fs::path(**others) / "Originals" / dated;
    return library_root / "Photographs" / "Originals" / dated;
}

Status make_placing_folder(const fs::path& library_root, const settings::Settings& s, const fs::path& folder) {
    return library::make_filing_folder(library_root, s, folder);
}

Result<int64_t> insert_photo(catalog::Connection& conn, const InsertPhoto& r) {
    queue::StageTimer filing(queue::Stage::Filing);
    const library::FilingRoot root = library::filing_root(r.library_root, r.settings, r.original_name, r.is_video);
    const auto chosen = dated_filing_folder(conn, r.library_root, r.settings, r.meta, root.root);
    if (!chosen) return fail(chosen.error());
    const fs::path& folder = *chosen;

    // The dated folder is made and held in one walk, and the file goes into the very folder held:
    // a link put at its name once it is made never leads the photo into the folder it points at.
    auto into = library::hold_filing_folder(r.library_root, r.settings, folder);
    if (!into) return fail(fmt::format("create {:04}/{:02}: {}", r.meta.year, r.meta.month, into.error()));
    reached_placing_folder(folder);
    std::error_code ec;
    // A file already at the name is never the import's to remove, whatever it holds (a user's
    // copy of the very bytes included), and a name another photo's row records is that photo's
    // even while its file is away: the photo takes the next free name.
    auto free = library::free_library_name(conn, r.library_root, *into, organize::safe_file_name(folder, r.original_name));
    if (!free) return fail(fmt::format("place failed: {}", free.error()));
    const fs::path destination = *free;
    const std::string rel_path = library::rel_path_under(r.library_root, destination);
    // Recorded before the file moves: a kill before its row is written leaves only what the
    // next launch tells as this import's own.
    auto placement = RecordedPlacement::begin(conn, "import_photo", r.file, rel_path, r.hash, r.size);
    if (!placement) return fail(fmt::format("place failed: {}", placement.error()));
    if (r.proven)
        if (auto same = r.proven->still_the_same(); !same) {
            placement->reverse();
            return fail(std::move(same.error().sentence));
        }
    if (auto placed = placement->place(r.file, *into, destination.filename().string()); !placed)
        return fail(fmt::format("place failed: {}", placed.error().message));
    if (auto moved = placed_folder_moved(r.library_root, r.settings, folder, *into, destination, r.file,
                                         placement->placed_identity())) {
        if (moved->taken_back) placement->reverse();
        return fail(std::move(moved->sentence));
    }

    // The embed put new bytes under the name: the placement's record follows them in the step
    // that ends the embed's own record, or a kill before the row would leave a file the next
    // launch no longer tells as this import's own (a kill between the two is settled at launch
    // by the embed's record, which carries the placement's along).
    // The file placed is proven to hold the bytes imported before they are rewritten, and the
    // rewrite takes the place of that very file.
    // A placed file that does not prove to hold the bytes imported gets no row: the row would
    // record a length and content the disk does not hold, and the date would be written nowhere.
    Status noted_rewrite;
    std::optional<metadata::Embedded> embedded;
    std::optional<std::string> unproven;
    if (!r.is_video && metadata::embed_wanted(destination, r.meta)) {
        auto placed = file_guard::prove_file(file_guard::Roots::of(r.library_root, r.settings), rel_path,
                                             static_cast<uint64_t>(r.size), r.hash, file_guard::Act::Paint);
        if (!placed)
            unproven = placed.error().sentence;
        else
            embedded = metadata::embed_metadata(conn, *placed, r.meta, [&](catalog::Connection&, const metadata::Embedded& e) {
                noted_rewrite = placement->rewritten(destination, e.hash, e.size);
                return noted_rewrite;
            });
    }
    // The thumbnail takes its name now, recorded; its row is written with the photo's.
    const std::optional<library::PlacedThumb> thumb =
        r.is_video || unproven
            ? std::nullopt
            : place_photo_thumbnail(conn, r.library_root, r.settings, root.thumbs, r.hash, r.original_name, r.meta,
                                    r.thumbnail, r.thumbnail_from_file, destination);
    const bool has_thumb = thumb.has_value();
    filing.finish();

    queue::StageTimer writing(queue::Stage::WritingCatalog);
    // The file must never stay in the library without a row naming it: when the row cannot
    // be written (or its unit cannot be kept) the file goes back where it came from.
    // The way back is recorded like the way in when it ends under one of the library's roots
    // (the library's own staging folder): a copy back from another drive cut short by a kill
    // is then the next launch's to tell as the import's own and remove. A staging folder set
    // outside every root takes the copy back under the way in's recorded token: the record of
    // the way in, still open, then knows that copy by its name, and the next launch removes it
    // before it puts the file back itself.
    const auto move_back = [&]() -> library::IoResult<void> {
        const bool under_roots = static_cast<bool>(file_guard::place_of(file_guard::Roots::of(r.library_root, r.settings),
                                                                        r.file.string(), file_guard::Act::Move));
        if (!under_roots) return library::place_file(destination, r.file, placement->token());
        const std::string placed_hash = embedded ? embedded->hash : r.hash;
        const uint64_t placed_size = embedded ? embedded->size : r.size;
        auto back = RecordedPlacement::begin(conn, "import_photo_return", destination, r.file.string(), placed_hash,
                                             placed_size);
        if (!back) return std::unexpected(library::IoError{library::IoError::Kind::System, 0, back.error(), r.file});
        auto returned = back->place(destination, r.file);
        if (returned) back->reverse();  // neither place is named by a row: the record just ends
        return returned;
    };
    const auto back_out = [&](std::string sentence) {
        if (thumb) library::withdraw_thumbnail(conn, file_guard::Roots::of(r.library_root, r.settings), *thumb);
        if (auto back = move_back(); !back)
            sentence += fmt::format(" \u2014 the file could not be moved back and was left at {}: {}",
                                    destination.string(), back.error().message);
        else
            placement->reverse();
        return sentence;
    };
    const auto undo_placement = [&](std::string_view error) {
        return back_out(fmt::format("catalog insert failed: {}", error));
    };
    if (unproven)
        return fail(back_out(fmt::format("not imported: the file placed in the library is not the one read for it "
                                         "({}), so it was taken back and no row records it",
                                         *unproven)));
    if (!noted_rewrite) return fail(undo_placement(noted_rewrite.error()));
    auto unit = library::begin_row(conn);
    if (!unit) return fail(undo_placement(unit.error()));
    if (auto inserted = insert_row(conn, r, rel_path, has_thumb, embedded); !inserted) {
        library::rollback_row(*unit);
        return fail(undo_placement(inserted.error()));
    }
    const int64_t id = conn.last_insert_rowid();
    (void)library::replace_photo_metadata(conn, id, r.meta.rows);
    imaging::set_auto_quality_tier(conn, id, r.meta, r.original_name);
    (void)library::bump_counter(conn, "photos_ever_added", 1);
    ledger::PhotoEvent ev;
    ev.photo_id = id;
    ev.hash = non_empty(r.hash);
    ev.kind = ledger::PhotoEventKind::Imported;
    ev.from_path = non_empty(r.source_path);
    ev.to_path = non_empty(rel_path);
    ev.reason = r.is_video ? ledger::reasons::kImportedVideo : ledger::reasons::kImported;
    ev.batch_id = r.batch_id;
    ledger::record_photo_event(conn, ev);
    if (r.with_row) {
        if (auto own = r.with_row(conn, id); !own) {
            library::rollback_row(*unit);
            return fail(undo_placement(own.error()));
        }
    }
    if (thumb)
        if (auto recorded = record_photo_thumbnail(conn, id, *thumb); !recorded) {
            library::rollback_row(*unit);
            return fail(undo_placement(recorded.error()));
        }
    if (auto completed = placement->complete(); !completed) {
        library::rollback_row(*unit);
        return fail(undo_placement(completed.error()));
    }
    // A commit that fails has kept nothing: that is a failure of the file, never a success.
    if (auto committed = library::commit_row(*unit); !committed) return fail(undo_placement(committed.error()));

    const int64_t bytes = static_cast<int64_t>(embedded ? embedded->size : r.size);
    library::put_artifact(conn, id, "original_copy", rel_path, bytes);
    return id;
}

std::optional<library::PlacedThumb> place_photo_thumbnail(catalog::Connection& conn, const fs::path& library_root,
                                                          const settings::Settings& s, const fs::path& thumbs_folder,
                                                          std::string_view hash, std::string_view original_name,
                                                          const metadata::FileMeta& meta,
                                                          std::shared_ptr<imaging::ThumbnailDraft> draft,
                                                          bool from_file, const fs::path& placed) {
    if (!draft) {
        // The thumbnail of the same content another photo's row records is this one's too.
        if (auto shared = library::recorded_thumbnail(conn, file_guard::Roots::of(library_root, s), library_root,
                                                       thumbs_folder, hash))
            return shared;
        if (!from_file) return std::nullopt;
        // Made beside its name: the thumbnail folder (a RAW vault's own made here if need be, never
        // the library's again).
        const fs::path bucket = library::bucketed_path(thumbs_folder, hash).parent_path();
        if (auto folder = library::make_folder_in_library(library_root, bucket); !folder) {
            std::fprintf(stderr, "no thumbnail for %s: %s\n", std::string(original_name).c_str(),
                         folder.error().c_str());
            return std::nullopt;
        }
        draft = import_thumbnail_draft(placed, thumbs_folder, hash, original_name, meta);
    }
    if (!draft) return std::nullopt;
    auto put = library::place_thumbnail(conn, file_guard::Roots::of(library_root, s), library_root, thumbs_folder, hash,
                                        draft->path(), draft->identity(), library::OwnName::Allowed);
    draft->taken();
    if (!put) {
        // No thumbnail is not a failure of the import: the rebuild can make one later.
        std::fprintf(stderr, "no thumbnail for %s: %s\n", std::string(original_name).c_str(), put.error().c_str());
        return std::nullopt;
    }
    return std::move(*put);
}

Status record_photo_thumbnail(catalog::Connection& conn, int64_t photo_id, const library::PlacedThumb& thumb) {
    auto st = conn.prepare(
        "INSERT OR REPLACE INTO artifacts(photo_id, tier, rel_path, bytes, content_hash) "
        "VALUES (?1, 'thumb', ?2, ?3, ?4)");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, photo_id).bind(2, thumb.rel_path).bind(3, thumb.bytes).bind(4, thumb.hash);
    if (auto done = st->run(); !done) return done;
    return library::end_thumbnail_record(conn, thumb);
}

HashHolder photos_with_hash(catalog::Connection& conn, const file_guard::Roots& roots, std::string_view hash) {
    std::vector<int64_t> ids;
    auto st = conn.prepare("SELECT id FROM photos WHERE hash=?1 ORDER BY id ASC LIMIT 64");
    if (!st) return LookupFailed{st.error()};
    st->bind(1, hash);
    for (;;) {
        auto row = st->step();
        if (!row) return LookupFailed{row.error()};
        if (!*row) break;
        ids.push_back(st->column_int(0));
    }
    for (int64_t id : ids)
        if (file_guard::prove_photo(conn, roots, id, file_guard::Act::Examine)) return PresentCopy{id};
    return NoPresentCopy{!ids.empty()};
}

bool is_pair_partner(catalog::Connection& conn, int64_t photo_id, std::string_view newcomer_name, const metadata::FileMeta& newcomer,
                     bool newcomer_is_raw) {
    if (!newcomer.date_from_exif) return false;
    auto st = conn.prepare("SELECT original_name, COALESCE(taken_at,''), subsec_ms, raw_linked FROM photos WHERE id=?1");
    if (!st) return false;
    st->bind(1, photo_id);
    auto row = st->step();
    if (!row || !*row) return false;
    catalog::CaptureSide theirs;
    theirs.name = st->column_text(0);
    theirs.taken_at = st->column_text(1);
    theirs.subsec_ms = st->column_opt_int(2);
    theirs.is_raw = imaging::is_raw_side({theirs.name, st->column_int(3) != 0});
    catalog::CaptureSide ours{std::string(newcomer_name), newcomer.taken_at, newcomer.subsec_ms, newcomer_is_raw};
    return catalog::same_capture_moment(ours, theirs);
}

}  // namespace importer
