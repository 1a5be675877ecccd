#include "importer/hold.h"

#include <fmt/format.h>

#include <bit>
#include <system_error>

#include "core/filekinds.h"
#include "core/text.h"
#include "core/utf8.h"
#include "imaging/lookalike_index.h"
#include "library/file_acts.h"
#include "library/file_guard.h"
#include "library/folders.h"
#include "library/thumbnails.h"
#include "importer/pair_helpers.h"
#include "importer/photo_row.h"
#include "importer/recorded_placement.h"
#include "library/placing.h"
#include "library/row_write.h"
#include "ledger/ledger.h"
#include "ledger/reasons.h"
#include "settings/folders.h"
#include "sorting/organize.h"

namespace importer {

namespace fs = std::filesystem;

Result<int64_t> insert_review_row(catalog::Connection& conn, const ReviewRow& r) {
    static const metadata::FileMeta kNoMeta;
    const metadata::FileMeta& m = r.meta ? *r.meta : kNoMeta;
    auto st = conn.prepare(
        "INSERT INTO review_queue(held_rel_path, hash, phash, size, original_name, source_path, folder_id, "
        "match_photo_id, likeness, taken_at, year, month, raw_linked, width, height, gps_lat, gps_lon, camera_make, "
        "camera_model, lens_model, focal_len, focal_len_35, f_number, exposure_time, exposure_label, iso, flash_fired, "
        "orientation, gps_alt, tz_offset_min, subsec_ms, software, artist, copyright, color_space, bit_depth, "
        "meta_json, keywords, label, title, description) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, "
        "?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24, ?25, ?26, ?27, ?28, ?29, ?30, ?31, ?32, ?33, "
        "?34, ?35, ?36, ?37, ?38, ?39, ?40, ?41)");
    if (!st) return fail(st.error());
    const auto opt_u32 = [](std::optional<uint32_t> v) { return v ? std::optional<int64_t>(*v) : std::nullopt; };
    st->bind(1, r.held_rel_path).bind(2, r.hash).bind(3, r.phash).bind(4, static_cast<int64_t>(r.size));
    st->bind(5, r.original_name).bind(6, r.source_path).bind(7, r.folder_id).bind(8, r.match_photo_id);
    st->bind(9, r.likeness).bind(10, m.taken_at).bind(11, int64_t{m.year}).bind(12, int64_t{m.month});
    st->bind(13, int64_t{r.raw_linked ? 1 : 0}).bind(14, opt_u32(r.width)).bind(15, opt_u32(r.height));
    st->bind(16, m.gps_lat).bind(17, m.gps_lon).bind(18, m.camera_make).bind(19, m.camera_model);
    st->bind(20, m.lens_model).bind(21, m.focal_len).bind(22, m.focal_len_35).bind(23, m.f_number);
    st->bind(24, m.exposure_time).bind(25, m.exposure_label).bind(26, m.iso).bind(27, m.flash_fired);
    st->bind(28, m.orientation).bind(29, m.gps_alt).bind(30, m.tz_offset_min).bind(31, m.subsec_ms);
    st->bind(32, m.software).bind(33, m.artist).bind(34, m.copyright).bind(35, m.color_space);
    st->bind(36, m.bit_depth).bind(37, m.meta_json).bind(38, m.keywords).bind(39, m.label).bind(40, m.title);
    st->bind(41, m.description);
    if (auto ran = st->run(); !ran) return fail(ran.error());
    return conn.last_insert_rowid();
}

int64_t likeness_to_photo(catalog::Connection& conn, std::optional<uint64_t> phash, std::optional<int64_t> photo_id,
                          const std::optional<umbra::OrientationHashes>& orientations) {
    if (!phash || !photo_id) return 0;
    const auto theirs = lookalike_index::stored_fingerprint(conn, *photo_id);
    if (!theirs || theirs->hash == 0) return 0;
    return lookalike_index::likeness_of({*phash, orientations}, *theirs);
}

std::string review_file_name(std::string_view hash, std::string_view original_name) {
    std::string ext = "bin";
    if (auto e = core::file_extension(original_name)) {
        const bool plain = core::utf8_valid(*e) && e->find('/') == std::string_view::npos &&
                           e->find('\0') == std::string_view::npos;
        if (plain) ext = core::ascii_lower(*e);
    }
    return fmt::format("{}.{}", hash, ext);
}

Result<int64_t> hold_for_review(catalog::Connection& conn, const GoRun& run, const StagedFile& file,
                                std::optional<int64_t> matched_photo) {
    const int64_t likeness = likeness_to_photo(conn, file.phash, matched_photo, file.phash_orientations);
    const auto remove_staged = [&] {
        // Only a copy the run made is ever removed, never the user's own file.
        // A copy that no longer holds the bytes staged stays for the run's own clean-up.
        if (file.path.string() == file.source) return;
        (void)file_acts::remove_holding(file.path, file.hash);
    };

    const fs::path folder = settings::review_dir(run.settings).value_or(run.library_root / ".orrerium" / "review");
    std::error_code ec;
    // Made as the filing makes it, and held: a review folder set outside the library is walked
    // from it, and one whose drive is away is said so, never made again on the system disk. The
    // free name is looked for and the file placed through the very folder held, so a link put at
    // the folder's name once it is made never leads the held file into the folder it points at.
    auto into = library::hold_filing_folder(run.library_root, run.settings, folder);
    if (!into) {
        remove_staged();
        return fail(fmt::format("hold failed: {}", into.error()));
    }
    reached_placing_folder(folder);
    // A name another held file's row keeps while its file is away is not free either.
    auto free = library::free_library_name(conn, run.library_root, *into, review_file_name(file.hash, file.name));
    if (!free) {
        remove_staged();
        return fail(fmt::format("hold failed: {}", free.error()));
    }
    const fs::path destination = std::move(*free);
    // Recorded before the file moves: a kill before its review row is written leaves only
    // what the next launch tells as this hold's own.
    auto placement = RecordedPlacement::begin(conn, "import_hold", file.path,
                                              library::rel_path_under(run.library_root, destination), file.hash,
                                              file.bytes);
    if (!placement) {
        remove_staged();
        return fail(fmt::format("hold failed: {}", placement.error()));
    }
    if (auto placed = placement->place(file.path, *into, destination.filename().string()); !placed) {
        remove_staged();
        return fail(fmt::format("hold failed: {}", placed.error().message));
    }
    if (auto moved = placed_folder_moved(run.library_root, run.settings, folder, *into, destination, file.path,
                                         placement->placed_identity())) {
        if (moved->taken_back) placement->reverse();
        remove_staged();
        return fail(fmt::format("hold failed: {}", moved->sentence));
    }

    // The held file's thumbnail takes its name, recorded, and is looked up by it: a name held
    // by another file keeps that file, and the held file goes without one.
    std::optional<library::PlacedThumb> thumb;
    if (file.thumbnail) {
        auto placed = library::place_thumbnail(conn, file_guard::Roots::of(run.library_root, run.settings),
                                               run.library_root, run.thumbs_folder, file.hash, file.thumbnail->path(),
                                               file.thumbnail->identity(), library::OwnName::Refused);
        file.thumbnail->taken();
        if (placed) thumb = std::move(*placed);
    }

    ReviewRow row;
    row.held_rel_path = library::rel_path_under(run.library_root, destination);
    row.hash = file.hash;
    row.phash = file.phash ? static_cast<int64_t>(*file.phash) : 0;
    row.size = file.bytes;
    row.original_name = file.name;
    row.source_path = file.source;
    row.folder_id = run.folder_id;
    row.match_photo_id = matched_photo;
    row.likeness = likeness;
    row.width = file.width;
    row.height = file.height;
    row.meta = &file.meta;
    // The review row, the end of the held file's record and of its thumbnail's are one step: a
    // kill after the row but before its record ended would have the next launch take the held
    // file back as one no row names, and the row would wait for a file that is gone.
    const auto recorded = [&]() -> Result<int64_t> {
        auto unit = library::begin_row(conn);
        if (!unit) return fail(std::move(unit.error()));
        auto written = insert_review_row(conn, row);
        if (!written) {
            library::rollback_row(*unit);
            return written;
        }
        if (auto done = placement->complete(); !done) {
            library::rollback_row(*unit);
            return fail(std::move(done.error()));
        }
        if (thumb)
            if (auto done = library::end_thumbnail_record(conn, *thumb); !done) {
                library::rollback_row(*unit);
                return fail(std::move(done.error()));
            }
        if (auto committed = library::commit_row(*unit); !committed) return fail(std::move(committed.error()));
        return written;
    };
    auto id = recorded();
    if (!id && thumb) library::withdraw_thumbnail(conn, file_guard::Roots::of(run.library_root, run.settings), *thumb);
    if (!id) {
        // No row names the held file: it goes back where it came from (the user's own file
        // included), and a copy the run made goes as on any other failure here.
        const auto roots = file_guard::Roots::of(run.library_root, run.settings);
        std::string sentence =
            take_back_placed(conn, &roots, *placement, destination, file.path, file.hash,
                             static_cast<uint64_t>(file.bytes), fmt::format("review record failed: {}", id.error()));
        if (!fs::exists(fs::symlink_status(destination, ec))) remove_staged();
        return fail(std::move(sentence));
    }

    ledger::PhotoEvent ev;
    ev.hash = file.hash;
    ev.kind = ledger::PhotoEventKind::Held;
    ev.batch_id = run.batch_id;
    ev.from_path = file.source;
    ev.to_path = row.held_rel_path;
    ev.reason = matched_photo ? fmt::format(ledger::reasons::kHeldForReview, likeness, *matched_photo)
                              : std::string(ledger::reasons::kHeldForReviewUnmatched);
    ledger::record_photo_event(conn, ev);
    return *id;
}

}  // namespace importer
