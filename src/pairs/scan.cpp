/*
 * Finds RAW+JPEG pairs by copying the id, stem and RAW flag of the catalog's photos into a
 * temporary table, keeping the stems that have both kinds, then matching photos within a stem by
 * capture moment. scan_pairs builds that table and leaves it on the connection, so candidate_stems
 * and photos_of_stem work after it and not before. The scan tallies verdicts and keeps some
 * samples; it settles no pair. A stop or pause travels back as an error text that the caller must
 * tell apart from a failure.
 */
#include "pairs/scan.h"

#include <fmt/format.h>

#include "catalog/shared.h"
#include "core/text.h"
#include "fullcopy/pool.h"
#include "imaging/quality_tier.h"
#include "jobs/executor.h"
#include "pairs/pairs.h"

namespace pairs {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kScanPage = 256;

std::string could_not_read(std::string_view what, std::string_view error) {
    return fmt::format("Orrerium could not read {}: {}", what, error);
}

// Whether the RAW's recorded full-quality copy is a file on disk now.
bool has_full_copy_file(catalog::Connection& conn, const fs::path& root, int64_t raw_id) {
    const auto copy = fullcopy::full_copy_path(conn, root, raw_id);
    if (!copy) return false;
    std::error_code ec;
    // A recorded path whose file is gone, or whose status cannot be read, counts as no copy.
    return fs::is_regular_file(fs::status(copy->second, ec)) && !ec;
}

// A missing dimension on either side gives false, so unknown sizes are not counted as mismatches.
// Width is compared with width, so 6000x4000 against 4000x6000 differs.
bool sizes_differ(const PairSide& a, const PairSide& b) {
    if (!a.width || !a.height || !b.width || !b.height) return false;
    return *a.width != *b.width || *a.height != *b.height;
}

}  // namespace

// The last dot ends the stem: DSC_1.NEF and dsc_1.JPG both give dsc_1, while DSC_1.edit.jpg gives
// dsc_1.edit and does not group with them. A name without a dot is its own stem.
std::string stem_of(std::string_view original_name) {
    const auto dot = original_name.rfind('.');
    return core::ascii_lower(dot == std::string_view::npos ? original_name : original_name.substr(0, dot));
}

// The JPEG of an edited pair goes out under the key "edited", while the adopt and unrankable lists
// use "jpeg".
core::Json to_json(const PairsAnalysis& a) {
    core::Json samples = core::Json::array(), adopt = core::Json::array(), edited = core::Json::array(),
               unrankable = core::Json::array();
    for (const auto& s : a.samples)
        samples.push_back(core::Json{{"keep", s.keep}, {"archive", s.archive}, {"bytes", s.bytes},
                                     {"dimensions_differ", s.dimensions_differ}});
    for (const auto& s : a.adopt_samples)
        adopt.push_back(core::Json{{"raw", s.raw}, {"jpeg", s.jpeg}, {"bytes", s.bytes}, {"pixels", s.pixels}});
    for (const auto& s : a.edited_samples)
        edited.push_back(core::Json{{"raw", s.raw}, {"edited", s.jpeg}, {"reason", s.reason}});
    for (const auto& s : a.unrankable_samples)
        unrankable.push_back(core::Json{{"raw", s.raw}, {"jpeg", s.jpeg}, {"reason", s.reason}});
    return core::Json{{"photos_scanned", a.photos_scanned},
                      {"pairs_found", a.pairs_found},
                      {"full_copy_adoptions", a.full_copy_adoptions},
                      {"bytes_adopted", a.bytes_adopted},
                      {"sub_full_archives", a.sub_full_archives},
                      {"raws_awaiting_full_copy", a.raws_awaiting_full_copy},
                      {"edited_pairs", a.edited_pairs},
                      {"unrankable_pairs", a.unrankable_pairs},
                      {"bytes_reclaimable", a.bytes_reclaimable},
                      {"samples", std::move(samples)},
                      {"adopt_samples", std::move(adopt)},
                      {"edited_samples", std::move(edited)},
                      {"unrankable_samples", std::move(unrankable)},
                      {"dimension_mismatches", a.dimension_mismatches}};
}

Result<std::vector<std::string>> candidate_stems(catalog::Connection& conn) {
    // SUM(is_raw) counts the RAWs of a stem and SUM(1 - is_raw) the rest: one RAW with two other
    // files gives 1 and 2 and passes, two RAWs alone give 2 and 0 and do not.
    auto st = conn.prepare(
        "SELECT stem FROM temp.pair_scan GROUP BY stem HAVING SUM(is_raw) > 0 AND SUM(1 - is_raw) > 0 ORDER BY stem");
    if (!st) return fail(st.error());
    std::vector<std::string> out;
    while (true) {
        auto row = st->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        out.push_back(st->column_text(0));
    }
    return out;
}

Result<std::vector<StemPhoto>> photos_of_stem(catalog::Connection& conn, const std::string& stem) {
    // The join reads names and times from the photos table as it is now, so a photo deleted since
    // the temporary table was filled drops out. The id order matters, because
    // match_capture_moments gives the pair to the first fit.
    auto st = conn.prepare(
        "SELECT p.id, p.original_name, COALESCE(p.taken_at,''), p.subsec_ms, s.is_raw FROM temp.pair_scan s JOIN "
        "photos p ON p.id = s.photo_id WHERE s.stem = ?1 ORDER BY p.id");
    if (!st) return fail(st.error());
    st->bind(1, stem);
    std::vector<StemPhoto> out;
    while (true) {
        auto row = st->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        out.push_back(StemPhoto{st->column_int(0), st->column_text(1), st->column_text(2), st->column_opt_int(3),
                                st->column_int(4) != 0});
    }
    return out;
}

// Greedy in list order: a RAW takes the first unused other photo of the same moment. With RAW 10
// and JPEGs 11 and 12 all of one moment, the result is (10, 11) and 12 stays unpaired. A photo is
// in one pair at most, which lets the job act pair by pair.
std::vector<std::pair<int64_t, int64_t>> match_capture_moments(const std::vector<StemPhoto>& photos) {
    std::vector<std::pair<int64_t, int64_t>> out;
    std::vector<bool> used(photos.size(), false);
    for (std::size_t r = 0; r < photos.size(); ++r) {
        if (!photos[r].is_raw || used[r]) continue;
        const catalog::CaptureSide raw{photos[r].original_name, photos[r].taken_at, photos[r].subsec_ms, true};
        for (std::size_t j = 0; j < photos.size(); ++j) {
            if (photos[j].is_raw || used[j]) continue;
            const catalog::CaptureSide other{photos[j].original_name, photos[j].taken_at, photos[j].subsec_ms, false};
            if (!catalog::same_capture_moment(raw, other)) continue;
            used[r] = used[j] = true;
            out.emplace_back(photos[r].id, photos[j].id);
            break;
        }
    }
    return out;
}

// The control may be null; then the stop flag alone can end the scan early.
Result<PairsAnalysis> scan_pairs(catalog::Connection& conn, const fs::path& library_root, const SensorOf& sensor_of,
                                 const SidecarOf& sidecar_of, const core::SharedFlag& stop, const jobs::PrepareContext* control) {
    PairsAnalysis a;
    // A table left by an earlier scan on this connection would make the CREATE fail, so it is
    // dropped first.
    if (auto made = conn.exec(
            "DROP TABLE IF EXISTS temp.pair_scan; CREATE TEMP TABLE pair_scan( photo_id INTEGER PRIMARY KEY, stem "
            "TEXT NOT NULL, is_raw INTEGER NOT NULL );");
        !made)
        return fail(made.error());

    // Pages continue after the last id seen, so photos removed during the scan do not shift them.
    // 600 photos come as 256, 256 and 88, and a fourth, empty page ends the loop.
    int64_t after = 0;
    while (true) {
        if (core::raised(stop)) return fail(jobs::kPairScanCancelled);
        auto page = conn.prepare("SELECT id, original_name, raw_linked FROM photos WHERE id > ?1 ORDER BY id LIMIT ?2");
        if (!page) return fail(could_not_read("this page of photos to scan for RAW+JPEG pairs", page.error()));
        page->bind(1, after).bind(2, kScanPage);
        struct Row {
            int64_t id;
            std::string name;
            bool linked;
        };
        // The page is read to its end before the transaction starts, so its select is no longer in
        // progress during BEGIN and COMMIT.
        std::vector<Row> rows;
        while (true) {
            auto row = page->step();
            if (!row) return fail(could_not_read("this page of photos to scan for RAW+JPEG pairs", row.error()));
            if (!*row) break;
            rows.push_back(Row{page->column_int(0), page->column_text(1), page->column_int(2) != 0});
        }
        if (rows.empty()) break;
        after = rows.back().id;
        // One transaction per page; a page that cannot have one still goes in row by row.
        const bool began = conn.exec("BEGIN IMMEDIATE").has_value();
        auto insert = conn.prepare("INSERT OR REPLACE INTO temp.pair_scan(photo_id, stem, is_raw) VALUES (?1,?2,?3)");
        for (const auto& r : rows) {
            ++a.photos_scanned;
            if (!insert) continue;
            const bool raw = imaging::is_raw_side({r.name, r.linked});
            // SQLite refuses new bindings on a statement that has been stepped until it is reset.
            insert->reset();
            (void)insert->bind(1, r.id).bind(2, stem_of(r.name)).bind(3, int64_t{raw ? 1 : 0}).run();
        }
        if (began) (void)conn.exec("COMMIT");
    }
    // Built once the rows are in, so the inserts do not have to maintain it; photos_of_stem then
    // finds a stem's rows through it.
    if (auto indexed = conn.exec("CREATE INDEX temp.idx_pair_scan_stem ON pair_scan(stem);"); !indexed)
        return fail(indexed.error());

    auto stems = candidate_stems(conn);
    if (!stems) return fail(could_not_read("the stems that might hold a RAW+JPEG pair", stems.error()));
    const uint64_t total = stems->size();
    for (uint64_t i = 0; i < total; ++i) {
        // Returns a marker when the run should pause or cancel, and the job recognises it by its
        // text. It is asked once per stem, so the pairs of one stem are analysed without a break.
        if (control)
            if (auto marker = jobs::materialize_progress(*control, "analysing", i, total)) return fail(*marker);
        if (core::raised(stop)) return fail(jobs::kPairScanCancelled);
        const std::string& stem = (*stems)[i];
        auto photos = photos_of_stem(conn, stem);
        if (!photos) return fail(fmt::format("Orrerium could not read the files named {}: {}", stem, photos.error()));
        for (const auto& [raw_id, jpeg_id] : match_capture_moments(*photos)) {
            const auto raw = load_pair_side(conn, library_root, raw_id);
            const auto jpeg = load_pair_side(conn, library_root, jpeg_id);
            // Such a pair is not counted in pairs_found, so the verdict tallies below add up to
            // that figure.
            if (!raw || !jpeg) continue;
            ++a.pairs_found;
            const bool differ = sizes_differ(*raw, *jpeg);
            if (differ) ++a.dimension_mismatches;
            const PairVerdict v = classify_pair(*raw, *jpeg, sensor_of, sidecar_of);
            switch (v.kind) {
                case PairVerdict::Kind::FullSibling: {
                    ++a.full_copy_adoptions;
                    // These bytes are kept apart from bytes_reclaimable, as an adopted JPEG goes
                    // on to serve as the RAW's full copy.
                    a.bytes_adopted += jpeg->size;
                    // The cap limits the list and not the tally above; the other sample lists work
                    // the same way.
                    if (a.adopt_samples.size() < kMaxPairSamples) {
                        std::string pixels;
                        if (jpeg->width && jpeg->height) pixels = fmt::format("{}\u00d7{}", *jpeg->width, *jpeg->height);
                        a.adopt_samples.push_back({raw->original_name, jpeg->original_name, jpeg->size, pixels});
                    }
                    break;
                }
                case PairVerdict::Kind::SmallerPreview:
                    ++a.sub_full_archives;
                    a.bytes_reclaimable += jpeg->size;
                    // The job has to make this RAW's copy before it can archive the JPEG, so such
                    // pairs are tallied apart.
                    if (!has_full_copy_file(conn, library_root, raw_id)) ++a.raws_awaiting_full_copy;
                    if (a.samples.size() < kMaxPairSamples)
                        a.samples.push_back({raw->original_name, jpeg->original_name, jpeg->size, differ});
                    break;
                case PairVerdict::Kind::Edited:
                    ++a.edited_pairs;
                    if (a.edited_samples.size() < kMaxPairSamples)
                        a.edited_samples.push_back({raw->original_name, jpeg->original_name, v.reason});
                    break;
                // Adds no bytes to either total, since the job leaves the JPEG of such a pair in
                // place, as it does for an edited one.
                case PairVerdict::Kind::Unrankable:
                    ++a.unrankable_pairs;
                    if (a.unrankable_samples.size() < kMaxPairSamples)
                        a.unrankable_samples.push_back({raw->original_name, jpeg->original_name, v.reason});
                    break;
            }
        }
    }
    return a;
}

}  // namespace pairs
