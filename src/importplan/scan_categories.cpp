/*
 * Forecasts where each picture-bringing row of an import plan will be filed and stores the
 * forecast on the row as a category and a band. The page loop reads uncategorised rows in
 * ascending id, builds each file's path under the source root and takes its first matching answer:
 * a remembered choice, the file's kind, its camera EXIF, then the detector's score against the
 * thresholds. Thresholds are read from the settings once per run, so all its rows are judged by
 * the same numbers. The rows themselves are the checkpoint: a filled category keeps a row out of
 * the next run.
 */
#include "importplan/scan_categories.h"

#include <vector>

#include <fmt/format.h>

#include "imaging/decode.h"
#include "metadata/file_meta.h"
#include "importer/first_analysis.h"
#include "importplan/plan_sources.h"
#include "core/filekinds.h"

namespace importplan {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kPage = 300;

// The category a remembered sort choice files a picture under.
std::optional<std::string> chosen_category(const std::string& choice) {
    if (choice == "photo") return "library";
    if (choice == "meme") return "memes";
    if (choice == "screenshot") return "screenshots";
    if (choice == "unsure") return "unsure";
    // An unknown choice is no answer at all, so the caller goes on to judge the file by its kind.
    return std::nullopt;
}

struct StewardRow {
    int64_t id = 0;
    std::string folder, name, hash;
};

// Each edge belongs to the band above it: 19 gives "lt20", 20 gives "b20_40", 94 gives "b80_95"
// and 95 gives "gte95". The text is stored in the row's `category_band`.
std::string band_of(uint8_t score) {
    const float share = static_cast<float>(score) / 100.0f;
    if (share < 0.2f) return "lt20";
    if (share < 0.4f) return "b20_40";
    if (share < 0.6f) return "b40_60";
    if (share < 0.8f) return "b60_80";
    if (share < 0.95f) return "b80_95";
    return "gte95";
}

}  // namespace

// The lower edge is the move threshold less the width of the band: a threshold of 90 with a band
// of 10 gives 80, and a band of 0 leaves no unsure scores below the threshold.
MemeThresholds MemeThresholds::of(const settings::Settings& s) {
    const uint8_t move = settings::meme_move_threshold_in_use(s);
    return {move, static_cast<uint8_t>(move - settings::unsure_band_in_use(s)), s.meme_auto_route};
}

ExpectedCategory category_of_look(const MemeLook& look, const MemeThresholds& t) {
    using K = meme_detector::MemeKind;
    std::string category = "library";
    // With filing as photos come in switched off, the import leaves every picture among the
    // photographs, whatever it looks like.
    if (t.files && look.routable && look.kind != K::none) {
        // With move 90 and unsure_from 80, a score of 79 stays in the library, 80 to 89 is unsure,
        // and from 90 the kind decides. A kind that is neither meme nor screenshot is unsure
        // however high it scores.
        if (look.score < t.move) category = look.score < t.unsure_from ? "library" : "unsure";
        else if (look.kind == K::meme) category = "memes";
        else if (look.kind == K::screenshot) category = "screenshots";
        else category = "unsure";
    }
    // The band follows the score even where the category did not: a picture scoring 97 with filing
    // switched off is "library" with "gte95".
    return {category, band_of(look.score)};
}

std::optional<ExpectedCategory> expected_category(catalog::Connection& conn, const MemeThresholds& t,
                                                  const fs::path& file, const std::string& name,
                                                  const std::string& hash, const ReadLook* known) {
    // A choice that cannot be read is passed over: the file's kind decides.
    if (auto choice = importer::remembered_sort_choice(conn, hash); choice && *choice)
        if (auto category = chosen_category(**choice))
            return ExpectedCategory{t.files ? *category : std::string("library"), "gte95"};
    // RAW files, videos and other kinds are settled by name alone, before anything opens the file.
    switch (core::file_kind(name)) {
        case core::FileKind::raw: return ExpectedCategory{"raw", "gte95"};
        case core::FileKind::video: return ExpectedCategory{"video", "gte95"};
        case core::FileKind::other: return ExpectedCategory{"other", "gte95"};
        // A name that says screenshot is one of the detector's signals, not a verdict of its
        // own: the forecast goes by the rule the import files by.
        case core::FileKind::likely_screenshot:
        case core::FileKind::nonraw: break;
    }
    // Camera EXIF outranks the detector, so this has to come before any score is looked at.
    // Metadata is read from disk only when the scan left no look.
    if (known ? known->camera_exif : metadata::read_metadata(file, file).has_camera_exif)
        return ExpectedCategory{"library", "b80_95"};
    // A look that decoded but carries no verdict falls through to the decode below.
    if (known) {
        if (!known->decodes) return ExpectedCategory{"library", "lt20"};
        if (known->meme) return category_of_look(*known->meme, t);
    }
    auto picture = decode::decode_image(file);
    if (!picture) return ExpectedCategory{"library", "lt20"};
    const auto e = meme_detector::judge_picture(*picture, file, name, meme_detector::extension_of(name), std::nullopt);
    return category_of_look(MemeLook{e.score, e.kind, e.routable}, t);
}

Result<int64_t> categorise_steward_rows(catalog::Connection& conn, const settings::Settings& s, int64_t plan_id,
                                        const fs::path& source_root,
                                        const core::SharedFlag& stop, const core::SharedFlag& pause,
                                        const ReadLooks* known) {
    // The left join keeps rows that have no folder, which then read as an empty string. Asking for
    // both NULL and '' finds rows never categorised and rows blanked since.
    const std::string sql = fmt::format(
        "SELECT f.id, COALESCE(d.rel_dir,''), f.name, COALESCE(f.hash,'') FROM dup_plan_files f LEFT JOIN "
        "dup_plan_dirs d ON d.id=f.dir_id WHERE f.plan_id=?1 AND f.id>?2 AND f.action IN ({}) AND "
        "(f.category IS NULL OR f.category='') ORDER BY f.id LIMIT {}",
        copy_actions_sql(), kPage);
    const MemeThresholds thresholds = MemeThresholds::of(s);
    int64_t count = 0;
    int64_t last = 0;
    for (;;) {
        // A page is read to its end and its statement goes out of scope before the first update,
        // so no row is changed under an open read of the same table.
        std::vector<StewardRow> page;
        {
            auto st = conn.prepare(sql);
            if (!st) return fail(std::move(st.error()));
            st->bind(1, plan_id).bind(2, last);
            for (;;) {
                auto row = st->step();
                if (!row)
                    return fail(fmt::format("Orrerium could not read {}: {}", "this import plan's steward rows",
                                            row.error()));
                if (!*row) break;
                page.push_back(StewardRow{st->column_int(0), st->column_text(1), st->column_text(2),
                                          st->column_text(3)});
            }
        }
        if (page.empty()) return count;
        for (const StewardRow& r : page) {
            // Checked before each row, since one row may cost a whole decode. Rows already written
            // keep their category, and the count covers this run only.
            if (core::raised(stop) || core::raised(pause)) return count;
            // Moves on before the row is judged, so the next page starts past it whatever comes of
            // it.
            last = r.id;
            fs::path file = source_root;
            if (!r.folder.empty()) file /= r.folder;
            file /= r.name;
            const ReadLook* look = nullptr;
            // The key has to be spelt as the scan spelt it, "folder/name" or the bare name at the
            // top; a miss only means that the file is read here.
            if (known)
                if (auto it = known->find(r.folder.empty() ? r.name : r.folder + "/" + r.name); it != known->end())
                    look = &it->second;
            const auto expected = expected_category(conn, thresholds, file, r.name, r.hash, look);
            if (!expected) continue;
            auto up = conn.prepare("UPDATE dup_plan_files SET category=?2, category_band=?3 WHERE id=?1");
            if (!up) return fail(std::move(up.error()));
            up->bind(1, r.id).bind(2, expected->category).bind(3, expected->band);
            if (auto done = up->run(); !done) return fail(std::move(done.error()));
            ++count;
        }
    }
}

}  // namespace importplan
