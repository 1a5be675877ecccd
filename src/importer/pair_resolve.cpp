/*
 * Settles what happens when a RAW or JPEG arrives whose other half is already a library photo.
 * Both are described as pair sides and classified; the verdict, together with which of them is the
 * RAW, picks the branch. An arriving RAW is imported first, because the later steps need its row,
 * and the library JPEG is then attached to it or archived. An arriving JPEG is placed or archived
 * for the library RAW without a row of its own, except under an Edited or Unrankable verdict,
 * where both stay photos. NotHandled is returned only on paths where own_import has not run.
 */
#include "importer/pair_resolve.h"

#include <fmt/format.h>

#include "core/utf8.h"
#include "fullcopy/camera_jpeg.h"
#include "recycle/recycle.h"
#include "metadata/file_meta.h"
#include "imaging/quality_tier.h"
#include "library/file_guard.h"
#include "metamerge/metamerge.h"
#include "pairs/pairs.h"
#include "settings/folders.h"

namespace importer {

namespace {

// photo_id is left unset, and the sensor and sidecar lookups below rely on that: 0 means the
// arriving file. An unknown width or height likewise keeps its default.
pairs::PairSide arriving_side(const StagedFile& file) {
    pairs::PairSide side;
    side.original_name = file.name;
    side.size = static_cast<int64_t>(file.bytes);
    if (file.width) side.width = *file.width;
    if (file.height) side.height = *file.height;
    side.software = file.meta.software;
    // A path that is not valid UTF-8 changes in this conversion, so the lookups below open
    // file.path and not this text.
    side.path = core::utf8_lossy(file.path.string());
    return side;
}

// The values follow the member order of ImportItem. Name and hash are both text, so swapping them
// would still compile.
ImportItem item_of(const StagedFile& file) {
    return {file.path, file.source, file.name, file.hash, file.bytes, file.is_video};
}

// Called only once the JPEG has been adopted or archived, so that later look-alike searches do not
// offer it. The lock is held for the removal alone, and a context without an index needs nothing
// done.
void forget_lookalike(const PairContext& ctx, int64_t photo_id) {
    if (!ctx.lookalikes) return;
    std::lock_guard lock(ctx.lookalikes->mutex);
    ctx.lookalikes->index.remove(photo_id);
}

// The JPEG photo's details into the RAW photo, as a library photo gives them.
void merge_photo_into(catalog::Connection& conn, int64_t from_photo, int64_t into_photo) {
    if (auto donor = metamerge::read_target_fields(conn, from_photo))
        (void)merge_metadata_into(conn, into_photo, donor->from_name, donor->from_path, std::move(*donor));
}

}  // namespace

PairResolution resolve_raw_jpeg_pair(catalog::Connection& conn, const PairContext& ctx, const StagedFile& file,
                                     int64_t sibling_id, FileTallies& tallies, core::Json& errors,
                                     const std::function<Result<int64_t>()>& own_import) {
    using Outcome = PairResolution::Outcome;
    const pairs::PairSide arriving = arriving_side(file);
    const auto sibling = pairs::load_pair_side(conn, ctx.library_root, sibling_id);
    // Nothing has been changed or counted yet, so the file is handed back just as it came.
    if (!sibling) return {Outcome::NotHandled, std::nullopt};
    // The arriving file is read by the bytes the import recorded for it, the library's photo by
    // its row's: neither is read by its path alone.
    const pairs::SensorOf library_sensor =
        pairs::library_sensor(conn, file_guard::Roots::of(ctx.library_root, ctx.settings));
    // A library RAW with photo_id 42 goes to library_sensor, the arriving one with 0 to
    // found_sensor. Both lookups capture locals by reference and must not outlive this call.
    const pairs::SensorOf sensor_of = [&](const pairs::PairSide& raw) -> Result<pairs::SensorSize> {
        if (raw.photo_id == 0) return pairs::found_sensor(file.path, file.bytes, file.hash);
        return library_sensor(raw);
    };
    const pairs::SidecarOf library_sidecar =
        pairs::library_sidecar(conn, file_guard::Roots::of(ctx.library_root, ctx.settings));
    const pairs::SidecarOf sidecar_of = [&](const pairs::PairSide& raw) -> pairs::RawSidecar {
        if (raw.photo_id == 0) return pairs::found_sidecar(file.path, file.bytes, file.hash);
        return library_sidecar(raw);
    };
    const pairs::PairVerdict verdict = pairs::classify_pair(arriving, *sibling, sensor_of, sidecar_of);
    // Gives the direction of the pair: it decides which side is kept as the main photo and which
    // one is attached or archived.
    const bool arriving_is_raw = imaging::is_raw_side({file.name, false});

    // The arriving file as a photo of its own; none when that failed (already counted).
    const auto import_own = [&]() -> std::optional<int64_t> {
        // own_import runs at this point, not when the lambda is made, so a branch may call it once
        // at most or the file would be imported twice. On failure the error is already noted and a
        // staged copy has been dealt with, which is why callers answer OwnImportFailed and not
        // NotHandled.
        const auto own = tally_own_import(item_of(file), file, ctx.bytes_count, own_import(), tallies, errors);
        return own.imported ? own.photo_id : std::nullopt;
    };

    switch (verdict.kind) {
        case pairs::PairVerdict::Kind::FullSibling: {
            if (arriving_is_raw) {
                const auto raw = import_own();
                if (!raw) return {Outcome::OwnImportFailed, std::nullopt};
                const auto raw_file = pairs::member_file_path(conn, ctx.library_root, ctx.settings, *raw);
                // The RAW's import stands even when its file cannot be found again; the JPEG
                // simply remains a photo of its own. The third value of the result is set to true
                // only where the JPEG was adopted, placed or archived.
                if (!raw_file) return {Outcome::Handled, raw};
                if (auto adopted =
                        pairs::adopt_jpeg_as_full_copy(conn, ctx.library_root, ctx.settings, *raw_file, sibling_id,
                                                       std::nullopt, [](const file_guard::Proven& proven) {
                                                           return recycle::send_proven_to_bin({&proven});
                                                       });
                    adopted) {
                    forget_lookalike(ctx, sibling_id);
                    // These notes join the error list without raising the error tally, as the
                    // adoption itself succeeded.
                    for (const auto& note : adopted->notes) note_file_error(errors, file.source, note);
                    return {Outcome::Handled, raw, true};
                } else {
                    // The RAW was already counted as imported, so one file can raise both tallies
                    // here.
                    ++tallies.errors;
                    note_file_error(errors, file.source, fmt::format("pair not resolved: {}", adopted.error()));
                }
                return {Outcome::Handled, raw};
            }
            // The user's own file is never moved into the library's copy places.
            if (file.path.string() == file.source) return {Outcome::NotHandled, std::nullopt};
            const auto raw_file = pairs::member_file_path(conn, ctx.library_root, ctx.settings, sibling_id);
            if (!raw_file) return {Outcome::NotHandled, std::nullopt};
            (void)merge_metadata_into(conn, sibling_id, file.name, file.source,
                                      metadata::meta_sql_params(file.meta, file.name, file.source));
            const fullcopy::FullCopyOwner owner{sibling_id, raw_file->hash, raw_file->in_managed_folder};
            // The JPEG's details went into the RAW's row just above, and they stay there if
            // placing fails. The failure is listed but not tallied, since the file is still to
            // become its own photo.
            if (auto placed = fullcopy::place_staged_camera_jpeg(conn, ctx.library_root, ctx.settings, owner, file.path);
                !placed) {
                note_file_error(errors, file.source, fmt::format("kept as its own photo: {}", placed.error()));
                return {Outcome::NotHandled, std::nullopt};
            }
            // No import of its own runs on this path, so its bytes are added here; the imported
            // tally stays as it was because no row is made.
            tallies.bytes += file.bytes;
            return {Outcome::Handled, std::nullopt, true};
        }
        case pairs::PairVerdict::Kind::SmallerPreview: {
            // A smaller preview goes to the archive only once its RAW has a Quick-View Copy to be
            // seen by; until then both stay photos.
            if (arriving_is_raw) {
                const auto raw = import_own();
                if (!raw) return {Outcome::OwnImportFailed, std::nullopt};
                const auto raw_file = pairs::member_file_path(conn, ctx.library_root, ctx.settings, *raw);
                // A RAW that cannot be reached is treated like a failed copy, so both end in the
                // branch that leaves the JPEG in place.
                const Status copy = raw_file ? pairs::record_full_copy(conn, ctx.library_root, ctx.settings, *raw_file)
                                             : Status(fail(kRawUnreachable));
                if (copy) {
                    // The details are read from the JPEG's library row, so they are taken over
                    // before the JPEG is archived.
                    merge_photo_into(conn, sibling_id, *raw);
                    if (auto archived =
                            pairs::archive_jpeg_beside_raw(conn, ctx.library_root, ctx.settings, sibling_id, *raw,
                                                       [](const file_guard::Proven& proven) {
                                                           return recycle::send_proven_to_bin({&proven});
                                                       });
                        archived) {
                        // Raised by hand because this path does not go through
                        // archive_exact_duplicate, which counts for itself.
                        ++tallies.duplicates;
                        forget_lookalike(ctx, sibling_id);
                        return {Outcome::Handled, raw, true};
                    } else {
                        ++tallies.errors;
                        note_file_error(errors, file.source, fmt::format("pair not resolved: {}", archived.error()));
                    }
                    return {Outcome::Handled, raw};
                }
                // Both remain photos, so the details go both ways. If the RAW has only a date and
                // the JPEG only a title, the first merge gives the RAW the title and the second
                // gives the JPEG the date.
                merge_photo_into(conn, sibling_id, *raw);
                merge_photo_into(conn, *raw, sibling_id);
                ++tallies.errors;
                note_file_error(errors, file.source,
                                fmt::format("its camera JPEG was left in place \u2014 no Quick-View Copy yet: {}",
                                            copy.error()));
                return {Outcome::Handled, raw};
            }
            // The user's own file, read where it lies, is never moved into the archive: it is
            // imported as a photo of its own rather than refused and left uncatalogued.
            if (file.path.string() == file.source) return {Outcome::NotHandled, std::nullopt};
            const auto raw_file = pairs::member_file_path(conn, ctx.library_root, ctx.settings, sibling_id);
            if (!raw_file) return {Outcome::NotHandled, std::nullopt};
            // Checked before anything is merged or moved, so a failure leaves the JPEG and the
            // RAW's row as they were.
            if (auto copy = pairs::record_full_copy(conn, ctx.library_root, ctx.settings, *raw_file); !copy) {
                note_file_error(errors, file.source,
                                fmt::format("kept as its own photo \u2014 its RAW has no Quick-View Copy yet: {}",
                                            copy.error()));
                return {Outcome::NotHandled, std::nullopt};
            }
            (void)merge_metadata_into(conn, sibling_id, file.name, file.source,
                                      metadata::meta_sql_params(file.meta, file.name, file.source));
            // archive_exact_duplicate returns nothing, so its success is read from the tally: 7
            // before and 8 after means archived, 7 and 7 means it failed.
            const uint64_t archived_before = tallies.duplicates;
            if (const auto folder = settings::duplicates_archive_dir(ctx.settings)) {
                archive_exact_duplicate(conn, file_guard::Roots::of(ctx.library_root, ctx.settings), ctx.settings, *folder, item_of(file), ctx.batch_id, sibling_id, tallies, errors);
            } else {
                ++tallies.errors;
                note_file_error(errors, file.source, "archive move failed: no archive folder configured");
            }
            if (tallies.duplicates > archived_before) return {Outcome::Handled, std::nullopt, true};
            // Here the archiving failed, not an import: own_import was never called, and the error
            // has already been counted.
            return {Outcome::OwnImportFailed, std::nullopt};
        }
        case pairs::PairVerdict::Kind::Unrankable:
        case pairs::PairVerdict::Kind::Edited: {
            const auto own = import_own();
            if (!own) return {Outcome::OwnImportFailed, std::nullopt};
            uint64_t merged = 0;
            // The count of merged fields is required by the call but not used here.
            metamerge::merge_into_kept(conn, *own, sibling_id, std::nullopt, merged);
            if (verdict.kind == pairs::PairVerdict::Kind::Edited) {
                // The RAW's id goes first in either direction: the new row when the RAW arrives,
                // the sibling when the JPEG does.
                if (arriving_is_raw)
                    pairs::group_edited_pair(conn, *own, sibling_id);
                else
                    pairs::group_edited_pair(conn, sibling_id, *own);
            }
            return {Outcome::Handled, own};
        }
    }
    // Each case above returns by itself, so only a verdict outside the four named kinds gets here.
    return {Outcome::NotHandled, std::nullopt};
}

}  // namespace importer
