#include "backfill/backfill_job.h"

#include <cstdio>
#include <system_error>

#include "backfill/backfill.h"
#include "core/filekinds.h"
#include "fullcopy/embed.h"
#include "imaging/decode.h"
#include "imaging/thumbs.h"
#include "metadata/embed.h"
#include "metadata/file_meta.h"
#include "imaging/pictures.h"
#include "importer/pair_helpers.h"
#include "library/file_guard.h"
#include "library/proven_read.h"
#include "library/recorded_side_file.h"
#include "library/row_write.h"
#include "metadata/given_side_files.h"
#include "metadata/side_files.h"
#include "metadata/takeout.h"

namespace backfill {

namespace {

namespace fs = std::filesystem;
using core::Json;

struct Counters {
    uint64_t filled = 0, failed = 0, meta_filled = 0, xmp_filled = 0, embedded = 0, date_mismatch = 0;
    fullcopy::FullCopyPoolReport pool;
    uint64_t xmp_embedded = 0, xmp_total = 0;
    uint64_t count = 0, total = 0;
};

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// How far the run got, for the counters a stopped run hands back.
enum class Reached { Analysis, Camera, Sidecars, Embedding };

Json counters_so_far(const Counters& c, Reached reached) {
    Json j = Json::object();
    j["filled"] = c.filled;
    j["failed"] = c.failed;
    if (reached >= Reached::Camera) j["meta_filled"] = c.meta_filled;
    if (reached >= Reached::Sidecars) j["xmp_filled"] = c.xmp_filled;
    if (reached >= Reached::Embedding) {
        j["embedded"] = c.embedded;
        j["date_mismatch"] = c.date_mismatch;
    }
    return j;
}

Json summary(const Counters& c) {
    Json j = counters_so_far(c, Reached::Embedding);
    j["full_made"] = c.pool.made;
    j["full_from_camera"] = c.pool.adopted;
    j["full_rendered"] = c.pool.rendered;
    j["full_pending"] = c.pool.failed;
    j["full_missing_codec"] = optional_text(c.pool.missing_codec);
    j["full_pending_reason"] = optional_text(c.pool.first_note);
    j["full_dims"] = c.pool.last_size;
    j["xmp_embedded"] = c.xmp_embedded;
    j["xmp_total"] = c.xmp_total;
    j["done"] = c.count;
    j["total"] = c.total;
    return j;
}

struct Run {
    BackfillInputs& in;
    Counters c;

    // The outcome a raised flag asks for, the stop flag first.
    std::optional<jobs::JobOutcome> flag_outcome(Reached reached) const {
        if (in.stop && in.stop->load()) return jobs::JobOutcome::cancelled(counters_so_far(c, reached));
        if (in.pause && in.pause->load()) return jobs::JobOutcome::paused(counters_so_far(c, reached));
        return std::nullopt;
    }

    // One item handled; progress at every 50th and at the end of what is listed so far.
    void handled(const char* phase, bool with_embedded = false) {
        ++c.count;
        if (c.count % 50 != 0 && c.count != c.total) return;
        Json detail = Json::object();
        detail["phase"] = phase;
        detail["filled"] = c.filled;
        detail["failed"] = c.failed;
        if (with_embedded) detail["embedded"] = c.embedded;
        in.progress.report(c.count, c.total, std::move(detail));
    }
};

// The last part of a path as stored (the name a file was found under).
std::string last_name(std::string_view stored) {
    const std::size_t cut = stored.find_last_of("/\\");
    return std::string(cut == std::string_view::npos ? stored : stored.substr(cut + 1));
}

// A photo's metadata as the photo's own: read from the bytes its row proves, with only the side
// files its companion rows name, proven (its XMP side file, its export's JSON). A file standing
// at a side-file name beside it, or beside where it was imported from, that no row records says
// nothing of the photo. A photo's bytes are held once, sealed, and read from there; a video's
// (too large to hold) are proven by their hash and read through the descriptor of that proof,
// and count only while it is that very file, unchanged, and its name still leads to it; the
// hash proven goes to `video_hash`. None, with the guard's refusal, when the file is not the
// photo's.
file_guard::Guarded<metadata::FileMeta> read_photo_meta(const Run& run, int64_t photo_id, std::string_view source_path,
                                                        std::string* video_hash = nullptr) {
    constexpr file_guard::Act act = file_guard::Act::Examine;
    auto row = file_guard::read_photo(run.in.conn, photo_id);
    if (!row) {
        file_guard::Refusal refusal;
        refusal.sentence = row.error();
        refusal.what = row.error();
        return std::unexpected(std::move(refusal));
    }
    file_guard::Roots roots = file_guard::Roots::of(run.in.root, run.in.settings);
    if (row->raw_linked && !row->linked_path.empty()) roots.others.push_back(fs::path(row->linked_path).parent_path());
    const std::string found = last_name(source_path.empty() ? std::string_view(row->rel_path) : source_path);
    const bool video = core::is_video_extension(core::lower_after_last_dot(last_name(row->rel_path))) ||
                       core::is_video_extension(core::lower_after_last_dot(found));
    auto proven = file_guard::prove_photo(run.in.conn, roots, *row, act);
    if (!proven) return std::unexpected(std::move(proven.error()));

    metadata::GivenSideFiles given;
    given.found_name = found;
    given.modified = static_cast<std::time_t>(proven->identity().mtime_ns / 1'000'000'000);
    if (auto xmp = library::read_recorded_side_file(run.in.conn, roots, photo_id, "xside", metadata::kMaxSidecarBytes))
        given.xmp = std::move(xmp->text);
    if (auto json =
            library::read_recorded_side_file(run.in.conn, roots, photo_id, "export", metadata::kMaxExportJsonBytes))
        given.export_json = std::move(json->text);

    if (video) {
        const fs::path through = fs::path("/proc/self/fd") / std::to_string(proven->fd());
        metadata::FileMeta meta = metadata::read_metadata_given(through, given);
        if (auto same = proven->unchanged(); !same) return std::unexpected(std::move(same.error()));
        if (video_hash) *video_hash = proven->hash();
        return meta;
    }
    auto held = proven_read::hold(*proven, act);
    if (!held) return std::unexpected(std::move(held.error()));
    return metadata::read_metadata_given(held->path(), given);
}

CameraDetails camera_details_of(const metadata::FileMeta& m) {
    CameraDetails d;
    d.camera_make = m.camera_make;
    d.camera_model = m.camera_model;
    d.lens_model = m.lens_model;
    d.focal_len = m.focal_len;
    d.focal_len_35 = m.focal_len_35;
    d.f_number = m.f_number;
    d.exposure_time = m.exposure_time;
    d.exposure_label = m.exposure_label;
    d.iso = m.iso;
    d.flash_fired = m.flash_fired;
    d.orientation = m.orientation;
    d.gps_alt = m.gps_alt;
    d.tz_offset_min = m.tz_offset_min;
    d.subsec_ms = m.subsec_ms;
    d.software = m.software;
    d.artist = m.artist;
    d.copyright = m.copyright;
    d.color_space = m.color_space;
    d.bit_depth = m.bit_depth;
    d.meta_json = m.meta_json;
    return d;
}

// Whether a read found any of the facts whose absence lists a row for camera details (the row
// leaves the list once one is written).
bool found_camera_facts(const CameraDetails& d) {
    return d.camera_make || d.camera_model || d.lens_model || d.focal_len || d.f_number || d.exposure_time || d.iso ||
           d.meta_json;
}

// Pass 2's decode: a linked RAW or a file held where it was found goes by its best embedded
// preview, anything else by the decoding entry. Either reads the held file's own bytes, proven
// by its row (length and hash) and read once: a link at its place, another file or one changed
// since gives it no size.
bool held_where_found(const HeldFileRow& row) { return row.raw_linked || row.held_rel_path.empty(); }

file_guard::Guarded<file_guard::Proven> prove_held(const Run& run, const HeldFileRow& row) {
    const uint64_t size = row.size < 0 ? 0 : static_cast<uint64_t>(row.size);
    return held_where_found(row)
               ? file_guard::prove_found(fs::path(row.source_path), size, row.hash, file_guard::Act::Examine)
               : file_guard::prove_file(file_guard::Roots::of(run.in.root, run.in.settings), row.held_rel_path, size,
                                        row.hash, file_guard::Act::Examine);
}

bool decodes_held(const Run& run, const HeldFileRow& row, uint32_t& width, uint32_t& height) {
    const bool where_found = held_where_found(row);
    auto proven = prove_held(run, row);
    if (!proven) return false;
    auto held = proven_read::hold(*proven);
    if (!held) return false;
    if (where_found) {
        const auto preview = imaging::best_embedded_preview(held->path());
        if (!preview) return false;
        auto picture = imaging::decode_image_bytes(*preview);
        if (!picture) return false;
        width = picture->width;
        height = picture->height;
        return true;
    }
    auto picture = decode::decode_held(*held);
    if (!picture) return false;
    width = picture->width;
    height = picture->height;
    return true;
}

// A held file's metadata: read from the bytes its row records (length and hash), held once. A
// file held where it was found (a RAW linked in place) takes its side files from beside it,
// reached from the folder its proof holds, never by their paths; a held copy has no side file
// of its own. None when the file is not the one its row records.
std::optional<metadata::FileMeta> read_held_meta(const Run& run, const HeldFileRow& row) {
    auto proven = prove_held(run, row);
    if (!proven) return std::nullopt;
    metadata::GivenSideFiles given;
    given.found_name = last_name(row.source_path.empty() ? std::string_view(row.held_rel_path) : row.source_path);
    given.modified = static_cast<std::time_t>(proven->identity().mtime_ns / 1'000'000'000);
    if (held_where_found(row)) {
        const fs::path file(row.source_path);
        // The first ordinary file at an XMP name decides, as beside any file found.
        for (const fs::path& candidate : metadata::sidecar_candidates(file)) {
            auto beside = proven_read::read_beside(*proven, candidate.filename().native(), metadata::kMaxSidecarBytes);
            if (!beside || !beside->ordinary) continue;
            given.xmp = beside->bytes;
            break;
        }
        for (const fs::path& candidate : metadata::takeout_json_for(file)) {
            auto beside = proven_read::read_beside(*proven, candidate.filename().native(), metadata::kMaxExportJsonBytes);
            if (!beside || !beside->bytes || !metadata::parse_export_sidecar(*beside->bytes)) continue;
            given.export_json = beside->bytes;
            break;
        }
    }
    auto held = proven_read::hold(*proven);
    if (!held) return std::nullopt;
    return metadata::read_metadata_given(held->path(), given);
}

void set_held_size(catalog::Connection& conn, int64_t id, int64_t width, int64_t height) {
    auto st = conn.prepare("UPDATE review_queue SET width=?1, height=?2 WHERE id=?3");
    if (!st) return;
    st->bind(1, width).bind(2, height).bind(3, id);
    (void)st->run();
}

}  // namespace

jobs::JobOutcome run_backfill_job(BackfillInputs& in) {
    Run run{in, {}};
    Counters& c = run.c;
    in.progress.phase_started("preparing");
    // A codec installed since the last run is seen.
    decode::forget_codec_extensions();

    // 1 and 2: a photo's analysis, a held file's size.
    auto photos = list_photos_to_analyse(in.conn);
    if (!photos) return jobs::JobOutcome::failed(photos.error());
    c.total += photos->size();
    for (const auto& row : *photos) {
        if (auto out = run.flag_outcome(Reached::Analysis)) return *out;
        if (thumbs::refresh_photo_analysis(in.conn, in.lookalikes, row.id,
                                           file_guard::Roots::of(in.root, in.settings), row.extra, row.raw_linked)) {
            ++c.filled;
        } else {
            if (auto st = in.conn.prepare("UPDATE photos SET meme_score=COALESCE(meme_score,0) WHERE id=?1")) {
                st->bind(1, row.id);
                (void)st->run();
            }
            ++c.failed;
        }
        run.handled("backfill");
    }

    auto held = list_held_without_dimensions(in.conn);
    if (!held) return jobs::JobOutcome::failed(held.error());
    c.total += held->size();
    for (const auto& row : *held) {
        if (auto out = run.flag_outcome(Reached::Analysis)) return *out;
        uint32_t width = 0, height = 0;
        if (decodes_held(run, row, width, height)) {
            set_held_size(in.conn, row.id, width, height);
            ++c.filled;
        } else {
            // Marked 0 × 0 (never tried again) unless the codec that would read it is missing:
            // then it waits for the codec to be installed.
            const fs::path held_file = row.held_rel_path.empty() ? row.source_path : row.held_rel_path;
            const std::string ext = core::lower_after_last_dot(held_file.filename().native());
            if (decode::codecs_can_decode(ext) || !decode::missing_codec_error(ext))
                set_held_size(in.conn, row.id, 0, 0);
            ++c.failed;
        }
        run.handled("backfill");
    }

    // 3: camera details.
    auto camera_photos = list_photos_without_camera(in.conn);
    if (!camera_photos) return jobs::JobOutcome::failed(camera_photos.error());
    auto camera_held = list_held_without_camera(in.conn);
    if (!camera_held) return jobs::JobOutcome::failed(camera_held.error());
    c.total += camera_photos->size() + camera_held->size();
    for (const auto& row : *camera_photos) {
        if (auto out = run.flag_outcome(Reached::Camera)) return *out;
        // A file that is not the photo's gives it nothing: it stays listed for a later run.
        std::string video_hash;
        const auto meta = read_photo_meta(run, row.id, row.extra, &video_hash);
        if (!meta) {
            run.handled("meta_backfill");
            continue;
        }
        const CameraDetails details = camera_details_of(*meta);
        write_photo_camera(in.conn, row.id, details);
        (void)library::replace_photo_metadata(in.conn, row.id, meta->rows);
        // A video read whole for its proof is not read again for nothing while its bytes stay.
        if (!video_hash.empty() && !found_camera_facts(details))
            if (auto st = in.conn.prepare("UPDATE photos SET camera_read_hash=?1 WHERE id=?2")) {
                st->bind(1, video_hash).bind(2, row.id);
                (void)st->run();
            }
        // Counted only when there was something to write: a file without camera facts is
        // read again by every run and must not be reported as having got them.
        if (found_camera_facts(details)) ++c.meta_filled;
        run.handled("meta_backfill");
    }
    for (const auto& row : *camera_held) {
        if (auto out = run.flag_outcome(Reached::Camera)) return *out;
        const auto meta = read_held_meta(run, row);
        if (!meta) {
            run.handled("meta_backfill");
            continue;
        }
        const CameraDetails details = camera_details_of(*meta);
        write_review_camera(in.conn, row.id, details);
        if (found_camera_facts(details)) ++c.meta_filled;
        run.handled("meta_backfill");
    }

    // 4: the descriptive sidecar texts.
    auto text_photos = list_photos_without_sidecar_details(in.conn);
    if (!text_photos) return jobs::JobOutcome::failed(text_photos.error());
    auto text_held = list_held_without_sidecar_details(in.conn);
    if (!text_held) return jobs::JobOutcome::failed(text_held.error());
    c.total += text_photos->size() + text_held->size();
    for (const auto& row : *text_photos) {
        if (auto out = run.flag_outcome(Reached::Sidecars)) return *out;
        const auto meta = read_photo_meta(run, row.id, row.extra);
        if (!meta) {
            run.handled("xmp_backfill");
            continue;
        }
        auto carried = metadata::meta_sql_params(*meta, row.original_name, row.extra);
        if (!importer::merge_metadata_into(in.conn, row.id, row.original_name, row.extra, std::move(carried)).empty())
            ++c.xmp_filled;
        fill_photo_text_defaults(in.conn, row.id);
        run.handled("xmp_backfill");
    }
    for (const auto& row : *text_held) {
        if (auto out = run.flag_outcome(Reached::Sidecars)) return *out;
        const auto meta = read_held_meta(run, row);
        if (!meta) {
            run.handled("xmp_backfill");
            continue;
        }
        if (meta->keywords || meta->label || meta->title || meta->description) ++c.xmp_filled;
        write_review_sidecar_details(in.conn, row.id, meta->keywords, meta->label, meta->title, meta->description);
        run.handled("xmp_backfill");
    }

    // 5: a date or position from an export sidecar written into the photo itself. The photo
    // keeps its import hash; the bytes it holds now are recorded beside it.
    auto embeddable = list_photos_for_embedded_date(in.conn);
    if (!embeddable) return jobs::JobOutcome::failed(embeddable.error());
    const auto candidates = keep_jpeg_and_png(std::move(*embeddable));
    c.total += candidates.size();
    const file_guard::Roots roots = file_guard::Roots::of(in.root, in.settings);
    for (const auto& row : candidates) {
        if (auto out = run.flag_outcome(Reached::Embedding)) return *out;
        // What could go into the file: the export's JSON its companion row names, proven, or the
        // catalog's position. Without either the file is not read at all.
        metadata::GivenSideFiles given;
        given.found_name = last_name(row.source_path.empty() ? std::string_view(row.rel_path) : row.source_path);
        if (auto json = library::read_recorded_side_file(in.conn, roots, row.id, "export", metadata::kMaxExportJsonBytes))
            given.export_json = std::move(json->text);
        if (!given.export_json && !(row.gps_lat && row.gps_lon)) {
            run.handled("embed_backfill", true);
            continue;
        }
        if (auto xmp = library::read_recorded_side_file(in.conn, roots, row.id, "xside", metadata::kMaxSidecarBytes))
            given.xmp = std::move(xmp->text);
        // What the file says is decided from the bytes proven to be the photo's (once by their
        // length, as every run looks at every JPEG and PNG; before any write by their hash).
        const auto wanted = [&](metadata::FileMeta& meta, bool count) {
            bool date = false, position = false;
            if (meta.date_from_export_sidecar) {
                if (row.taken_at && meta.taken_at == *row.taken_at) {
                    date = true;
                } else {
                    meta.date_from_export_sidecar = false;
                    if (count) ++c.date_mismatch;
                }
            }
            if (meta.location_from_export_sidecar) {
                position = true;
            } else if (!(meta.gps_lat && meta.gps_lon) && row.gps_lat && row.gps_lon) {
                meta.gps_lat = row.gps_lat;
                meta.gps_lon = row.gps_lon;
                meta.location_from_export_sidecar = true;
                position = true;
            }
            return date || position;
        };
        const auto refused = [](const file_guard::Refusal& refusal) {
            // Nothing there, a link or a folder is no photo file to write into: passed by without a word.
            using K = file_guard::Refusal::Kind;
            if (refusal.kind != K::Missing && refusal.kind != K::Link && refusal.kind != K::NotPlain)
                std::fprintf(stderr, "%s\n", refusal.sentence.c_str());
        };
        bool act = false;
        {
            auto look = file_guard::prove_photo(in.conn, roots, row.id, file_guard::Act::Read);
            if (!look) {
                refused(look.error());
                run.handled("embed_backfill", true);
                continue;
            }
            given.modified = static_cast<std::time_t>(look->identity().mtime_ns / 1'000'000'000);
            auto meta = metadata::read_metadata_given(fs::path("/proc/self/fd") / std::to_string(look->fd()), given);
            act = wanted(meta, true) && look->still_the_same().has_value();
        }
        if (act) {
            // The photo's own file is rewritten only once proven to be the file its row means,
            // with what its proven bytes say, and while its name still leads to the file proven.
            auto proven = file_guard::prove_photo(in.conn, roots, row.id, file_guard::Act::Paint);
            std::optional<metadata::FileMeta> meta;
            if (proven) {
                if (auto held = proven_read::hold(*proven, file_guard::Act::Paint); !held) {
                    proven = std::unexpected(std::move(held.error()));
                } else {
                    meta = metadata::read_metadata_given(held->path(), given);
                    if (auto same = proven->still_the_same(); !same) proven = std::unexpected(std::move(same.error()));
                }
            }
            if (!proven) {
                refused(proven.error());
            } else if (wanted(*meta, false) &&
                       metadata::embed_metadata(in.conn, *proven, *meta,
                                                [&](catalog::Connection& conn, const metadata::Embedded& e) {
                                                    return file_guard::record_content(conn, row.id, e.hash, e.size);
                                                })) {
                // The row records the new bytes in the step that ends the rewrite's record.
                ++c.embedded;
            }
        }
        run.handled("embed_backfill", true);
    }

    // 6: Quick-View Copies of RAWs that have none, made by the full-copy pool, which reads the
    // flags itself and says whether it ended for one.
    auto raws = list_raws_without_quick_view(in.conn);
    if (!raws) return jobs::JobOutcome::failed(raws.error());
    auto items = quick_view_work_items(*raws, in.root, in.settings);
    c.total += items.size();
    const uint64_t before_pool = c.count;
    c.pool = fullcopy::run_full_copy_pool(in.conn, in.root, in.settings, std::move(items), in.stop, in.pause,
                                          report_quick_view_progress(in.progress, before_pool, c.total));
    c.count += c.pool.made + c.pool.failed;

    // 7: the catalog's values as XMP inside the copies whose packet is out of date. A pool
    // that ended for a flag leaves it raised, so this pass then ends at its first copy.
    auto copies = list_quick_view_copies(in.conn);
    if (!copies) return jobs::JobOutcome::failed(copies.error());
    const auto stale = select_copies_needing_xmp(in.conn, std::move(*copies));
    c.xmp_total = stale.size();
    c.total += stale.size();
    const uint64_t before_xmp = c.count;
    uint64_t handled = 0;
    for (const auto& copy : stale) {
        if (in.stop && in.stop->load()) return jobs::JobOutcome::cancelled(summary(c));
        if (in.pause && in.pause->load()) return jobs::JobOutcome::paused(summary(c));
        if (fullcopy_xmp::embed_xmp(in.conn, copy.photo_id, in.root / copy.rel_path)) ++c.xmp_embedded;
        ++handled;
        c.count = before_xmp + handled;
        if (handled % 20 == 0 || handled == c.xmp_total) {
            Json detail = Json::object();
            detail["phase"] = "xmp_embed_backfill";
            detail["xmp_embedded"] = c.xmp_embedded;
            detail["xmp_remaining"] = c.xmp_total - handled;
            in.progress.report(c.count, c.total, std::move(detail));
        }
    }

    if (c.pool.stopped || (in.stop && in.stop->load())) return jobs::JobOutcome::cancelled(summary(c));
    if (c.pool.paused || (in.pause && in.pause->load())) return jobs::JobOutcome::paused(summary(c));
    return jobs::JobOutcome::done(summary(c));
}

fullcopy::PoolProgress report_quick_view_progress(jobs::ProgressReporter& progress, uint64_t done_before,
                                                  uint64_t total) {
    return [&progress, done_before, total](uint64_t done, uint64_t items, const fullcopy::FullCopyPoolReport& report) {
        if (done % 20 != 0 && done != items) return;
        Json detail = Json::object();
        detail["phase"] = "full_copy_backfill";
        detail["full_made"] = report.made;
        detail["full_pending"] = report.failed;
        detail["full_remaining"] = items >= done ? items - done : 0;
        detail["full_dims"] = report.last_size;
        progress.report(done_before + done, total, std::move(detail));
    };
}

void install_backfill_body() {
    jobs::install_program_body("backfill", [](jobs::JobInputs& in) -> jobs::JobOutcome {
        BackfillInputs inputs{in.conn,  in.root,  in.settings, in.stop, in.pause, lookalike_index::process_index(),
                              in.progress};
        return run_backfill_job(inputs);
    });
}

}  // namespace backfill
