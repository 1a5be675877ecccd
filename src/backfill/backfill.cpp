/*
 * Turns gaps in the catalog into lists of work and writes results back, leaving file reading to
 * the caller. The SELECTs run through one shared reader that either returns the whole list or
 * fails, and two small mappers turn columns into rows by position, so column order in the SQL
 * matters. Several lists depend on NULL meaning "not yet tried": the matching writes replace NULL
 * with a value, even an empty one, and so take the row off the list. Writes return nothing, and a
 * failed one leaves the row as it was.
 */
#include "backfill/backfill.h"

#include <fmt/format.h>

#include "core/filekinds.h"
#include "fullcopy/fullcopy_xmp.h"
#include "imaging/derivatives.h"
#include "settings/settings.h"

namespace backfill {

namespace {

// All eight must be NULL for a row to be listed: one holding only an iso is not listed, though its
// lens_model is still missing. The job's found_camera_facts tests the same eight, so the two must
// change together.
constexpr const char* kCameraCondition =
    "camera_make IS NULL AND camera_model IS NULL AND lens_model IS NULL AND focal_len IS NULL AND f_number IS NULL "
    "AND exposure_time IS NULL AND iso IS NULL AND meta_json IS NULL";
// Tests for NULL, not for emptiness: a row whose four texts are '' counts as looked at and is not
// listed.
constexpr const char* kTextCondition = "keywords IS NULL AND label IS NULL AND title IS NULL AND description IS NULL";

// The order is the parameter order of write_camera: the entry at index i is bound as ?i+1, so
// camera_make is ?1 and meta_json ?20. A column added or moved here needs its bind moved too, and
// the id's ?21 renumbered.
constexpr std::array<const char*, 20> kCameraColumns = {
    "camera_make", "camera_model", "lens_model", "focal_len",  "focal_len_35", "f_number",  "exposure_time",
    "exposure_label", "iso",       "flash_fired", "orientation", "gps_alt",    "tz_offset_min", "subsec_ms",
    "software",    "artist",       "copyright",   "color_space", "bit_depth",  "meta_json"};

// Runs the query to its end, calling `read` once per row while the statement stands on it. An
// error midway drops the rows gathered so far, so a caller never mistakes part of a list for all
// of it; no matches give an empty list, not an error.
template <class Row, class Read>
Result<std::vector<Row>> read_list(catalog::Connection& conn, const std::string& sql, std::string_view subject,
                                   Read read) {
    auto st = conn.prepare(sql);
    if (!st) return fail(st.error());
    std::vector<Row> rows;
    while (true) {
        auto more = st->step();
        if (!more) return fail(fmt::format("Orrerium could not read {}: {}", subject, more.error()));
        if (!*more) return rows;
        rows.push_back(read(*st));
    }
}

// Expects id, path, original path, linked flag and one list-specific text, in that order; the
// fifth lands in `extra`, and original_name stays empty.
PhotoFileRow photo_row(catalog::Statement& st) {
    return PhotoFileRow{st.column_int(0), st.column_text(1), st.column_text(2), st.column_int(3) != 0,
                        st.column_text(4)};
}
HeldFileRow held_row(catalog::Statement& st) {
    return HeldFileRow{st.column_int(0), st.column_text(1), st.column_text(2), st.column_int(3) != 0,
                       st.column_text(4), st.column_int(5)};
}

// The condition is pasted into the SQL as it stands, so pass only fixed text such as the constants
// above.
Result<std::vector<HeldFileRow>> held_list(catalog::Connection& conn, std::string_view condition,
                                           std::string_view subject) {
    return read_list<HeldFileRow>(
        conn, fmt::format("SELECT id, held_rel_path, source_path, raw_linked, hash, size FROM review_queue WHERE {} "
                          "ORDER BY id",
                          condition),
        subject, held_row);
}

void write_camera(catalog::Connection& conn, std::string_view table, int64_t id, const CameraDetails& d) {
    std::string sets;
    // Index 1, for instance, adds ", camera_model=COALESCE(camera_model, ?2)": a stored value
    // wins, and a detail absent from the read leaves a NULL in place.
    for (size_t i = 0; i < kCameraColumns.size(); ++i)
        sets += fmt::format("{}{}=COALESCE({}, ?{})", i ? ", " : "", kCameraColumns[i], kCameraColumns[i], i + 1);
    auto st = conn.prepare(fmt::format("UPDATE {} SET {} WHERE id=?21", table, sets));
    if (!st) return;
    st->bind(1, d.camera_make).bind(2, d.camera_model).bind(3, d.lens_model).bind(4, d.focal_len);
    st->bind(5, d.focal_len_35).bind(6, d.f_number).bind(7, d.exposure_time).bind(8, d.exposure_label);
    st->bind(9, d.iso).bind(10, d.flash_fired).bind(11, d.orientation).bind(12, d.gps_alt);
    st->bind(13, d.tz_offset_min).bind(14, d.subsec_ms).bind(15, d.software).bind(16, d.artist);
    st->bind(17, d.copyright).bind(18, d.color_space).bind(19, d.bit_depth).bind(20, d.meta_json).bind(21, id);
    (void)st->run();
}

}  // namespace

// The terms are joined by OR and name the alias p, so the query must call photos p and put the
// result in parentheses, or a neighbouring AND would bind to one term only.
std::string raw_name_conditions() {
    std::string out;
    for (auto ext : core::kRawExtensions)
        out += fmt::format("{}LOWER(p.original_name) LIKE '%.{}'", out.empty() ? "" : " OR ", ext);
    return out;
}

bool is_jpeg_or_png_name(std::string_view rel_path) {
    const std::string ext = core::lower_after_last_dot(rel_path);
    return ext == "jpeg" || ext == "jpg" || ext == "jpe" || ext == "png";
}

std::vector<EmbedPhotoRow> keep_jpeg_and_png(std::vector<EmbedPhotoRow> rows) {
    std::erase_if(rows, [](const EmbedPhotoRow& r) { return !is_jpeg_or_png_name(r.rel_path); });
    return rows;
}

// One NULL among the three is enough here, so setting meme_score alone does not take a row off
// while phash or width is NULL. `extra` is the original name.
Result<std::vector<PhotoFileRow>> list_photos_to_analyse(catalog::Connection& conn) {
    return read_list<PhotoFileRow>(conn,
                                   "SELECT id, rel_path, COALESCE(original_abs_path,''), raw_linked, original_name FROM "
                                   "photos WHERE is_video=0 AND (phash IS NULL OR width IS NULL OR meme_score IS NULL) "
                                   "ORDER BY id",
                                   "the photos still waiting to be processed", photo_row);
}

// A width of 0 is not NULL, so a file the job has marked 0 × 0 stays off this list.
Result<std::vector<HeldFileRow>> list_held_without_dimensions(catalog::Connection& conn) {
    return held_list(conn, "width IS NULL", "the held review files still missing their dimensions");
}

// Videos are included. The recorded hash is compared with content_hash, or with hash where that is
// NULL, so a video whose recorded bytes change is listed again.
Result<std::vector<PhotoFileRow>> list_photos_without_camera(catalog::Connection& conn) {
    return read_list<PhotoFileRow>(
        conn,
        // A video whose bytes, proven, were read and gave none is not read again while they stay.
        fmt::format("SELECT id, rel_path, COALESCE(original_abs_path,''), raw_linked, COALESCE(source_path,'') FROM "
                    "photos WHERE {} AND (camera_read_hash IS NULL OR camera_read_hash <> COALESCE(content_hash, "
                    "hash)) ORDER BY id",
                    kCameraCondition),
        "the photos still missing their camera details", photo_row);
}

// Held rows keep no hash of an earlier read, so a file without camera facts is listed on every
// run.
Result<std::vector<HeldFileRow>> list_held_without_camera(catalog::Connection& conn) {
    return held_list(conn, kCameraCondition, "the held review files still missing their camera details");
}

Result<std::vector<PhotoFileRow>> list_photos_without_sidecar_details(catalog::Connection& conn) {
    return read_list<PhotoFileRow>(
        conn,
        fmt::format("SELECT id, rel_path, COALESCE(original_abs_path,''), raw_linked, COALESCE(source_path,''), "
                    "original_name FROM photos WHERE is_video=0 AND {} ORDER BY id",
                    kTextCondition),
        "the photos still missing their sidecar details", [](catalog::Statement& st) {
            // photo_row reads columns 0 to 4; the original name is the sixth, at index 5.
            PhotoFileRow row = photo_row(st);
            row.original_name = st.column_text(5);
            return row;
        });
}

Result<std::vector<HeldFileRow>> list_held_without_sidecar_details(catalog::Connection& conn) {
    return held_list(conn, kTextCondition, "the held review files still missing their sidecar details");
}

// Nothing marks a photo as done, so each run lists every unlinked photo; the file type is narrowed
// afterwards by keep_jpeg_and_png.
Result<std::vector<EmbedPhotoRow>> list_photos_for_embedded_date(catalog::Connection& conn) {
    return read_list<EmbedPhotoRow>(
        conn,
        "SELECT id, rel_path, COALESCE(source_path,''), taken_at, gps_lat, gps_lon FROM photos WHERE raw_linked=0 AND "
        "is_video=0 ORDER BY id",
        "the photos that could take an embedded date or location", [](catalog::Statement& st) {
            // SQLite reads a NULL as 0.0, which is also a real coordinate, so NULL has to be
            // tested first.
            auto real = [&](int c) { return st.is_null(c) ? std::nullopt : std::optional<double>(st.column_double(c)); };
            return EmbedPhotoRow{st.column_int(0), st.column_text(1), st.column_text(2), st.column_opt_text(3),
                                 real(4), real(5)};
        });
}

Result<std::vector<PhotoFileRow>> list_raws_without_quick_view(catalog::Connection& conn) {
    return read_list<PhotoFileRow>(
        conn,
        fmt::format("SELECT p.id, p.rel_path, COALESCE(p.original_abs_path,''), p.raw_linked, p.hash FROM photos p "
                    "WHERE p.is_video=0 AND ({}) AND NOT EXISTS (SELECT 1 FROM artifacts a WHERE a.photo_id=p.id AND "
                    "a.tier='full') ORDER BY p.id",
                    raw_name_conditions()),
        "the RAWs still without a Quick-View Copy", photo_row);
}

std::vector<fullcopy::DeferredFullCopy> quick_view_work_items(const std::vector<PhotoFileRow>& rows,
                                                              const std::filesystem::path& root,
                                                              const settings::Settings& s) {
    std::vector<fullcopy::DeferredFullCopy> items;
    items.reserve(rows.size());
    for (const auto& row : rows) {
        std::filesystem::path source = row.raw_linked ? std::filesystem::path(row.original_abs_path) : root / row.rel_path;
        // Must come before the next line, which moves `source` away.
        const bool in_vault = derivatives::is_in_raw_vault(source, s);
        items.push_back(fullcopy::DeferredFullCopy{std::move(source), row.extra, row.id, in_vault});
    }
    return items;
}

Result<std::vector<QuickViewCopy>> list_quick_view_copies(catalog::Connection& conn) {
    return read_list<QuickViewCopy>(
        conn,
        "SELECT a.photo_id, a.rel_path FROM artifacts a JOIN photos p ON p.id = a.photo_id WHERE a.tier='full' AND "
        "p.is_video=0 ORDER BY a.photo_id",
        "the existing Quick-View Copies",
        [](catalog::Statement& st) { return QuickViewCopy{st.column_int(0), st.column_text(1)}; });
}

// The predicate answers true for a copy to drop. The name is checked first, which spares other
// file types the catalog reads.
std::vector<QuickViewCopy> select_copies_needing_xmp(catalog::Connection& conn, std::vector<QuickViewCopy> copies) {
    auto stored = conn.prepare("SELECT xmp_fp FROM artifacts WHERE photo_id=?1 AND tier='full'");
    std::erase_if(copies, [&](const QuickViewCopy& copy) {
        const std::string ext = core::lower_after_last_dot(copy.rel_path);
        if (ext != "jpg" && ext != "jpe" && ext != "jpeg") return true;
        const auto fields = fullcopy_xmp::xmp_fields_for_photo(conn, copy.photo_id);
        if (!fields || *fields == fullcopy_xmp::XmpFieldSet{}) return true;
        // When the stored fingerprint cannot be looked up, the copy is kept and embedded again
        // rather than passed over.
        if (!stored) return false;
        // One statement serves all copies, and SQLite refuses new bindings on a stepped statement
        // until it is reset.
        stored->reset();
        stored->bind(1, copy.photo_id);
        const auto row = stored->step();
        if (!row || !*row || stored->is_null(0)) return false;
        return stored->column_text(0) == fullcopy_xmp::xmp_fingerprint(*fields);
    });
    return copies;
}

void write_photo_camera(catalog::Connection& conn, int64_t photo_id, const CameraDetails& details) {
    write_camera(conn, "photos", photo_id, details);
}

void write_review_camera(catalog::Connection& conn, int64_t review_id, const CameraDetails& details) {
    write_camera(conn, "review_queue", review_id, details);
}

// A NULL title becomes '' while "Beach" stays. This takes the row off the sidecar list, so the job
// calls it only after the file was read and its texts merged; an unreadable file stays listed.
void fill_photo_text_defaults(catalog::Connection& conn, int64_t photo_id) {
    auto st = conn.prepare(
        "UPDATE photos SET keywords=COALESCE(keywords,''), label=COALESCE(label,''), title=COALESCE(title,''), "
        "description=COALESCE(description,'') WHERE id=?1");
    if (!st) return;
    st->bind(1, photo_id);
    (void)st->run();
}

// Unlike the camera writes this replaces what is stored, so it suits only rows from
// list_held_without_sidecar_details, whose four fields are all NULL.
void write_review_sidecar_details(catalog::Connection& conn, int64_t review_id, const std::optional<std::string>& keywords,
                                  const std::optional<std::string>& label, const std::optional<std::string>& title,
                                  const std::optional<std::string>& description) {
    auto st = conn.prepare("UPDATE review_queue SET keywords=?1, label=?2, title=?3, description=?4 WHERE id=?5");
    if (!st) return;
    st->bind(1, keywords.value_or("")).bind(2, label.value_or("")).bind(3, title.value_or(""));
    st->bind(4, description.value_or("")).bind(5, review_id);
    (void)st->run();
}

}  // namespace backfill
