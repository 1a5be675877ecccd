/*
 * Finds the harvest row matched to a photo, parses its stored facts, merges them into the photo as
 * a donor record and, on request, copies the whole record into `photo_lightroom`. The harvest row
 * is stamped last, so a merge or a copy that fails returns with the row unstamped. The statements
 * run one by one on the caller's connection, and no transaction is opened here.
 */
#include "lightroom/harvest_apply.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/sqlite.h"
#include "core/json.h"
#include "core/strict_json.h"
#include "lightroom/develop_settings.h"
#include "lightroom/lrcat.h"
#include "metadata/file_meta.h"
#include "metamerge/metamerge.h"

namespace lrcat {

namespace {

using core::Json;
using metadata::SqlValue;

SqlValue text_or_null(const std::optional<std::string>& v) { return v ? SqlValue(*v) : SqlValue(); }

Json text_list(const std::vector<std::string>& items) {
    Json out = Json::array();
    for (const auto& s : items) out.push_back(s);
    return out;
}

metamerge::MergeDonor donor_of(const LrFacts& f) {
    metamerge::MergeDonor d;
    d.from_id = std::nullopt;
    d.from_name = f.file_name;
    d.from_path = f.catalog_path;
    d.from_kind = "lightroom";
    // One slot per entry of `kMergeColumns`, in the same order and NULL until set. The slots must
    // exist before `set` runs, because it writes by index.
    d.values.assign(metamerge::kMergeColumns.size(), SqlValue());
    // A column name that is not in `kMergeColumns` matches no slot and its value is dropped
    // without an error, so the names below must be spelled exactly as they are there.
    auto set = [&](std::string_view column, SqlValue v) {
        for (std::size_t i = 0; i < metamerge::kMergeColumns.size(); ++i)
            if (metamerge::kMergeColumns[i] == column) d.values[i] = std::move(v);
    };
    // Only these columns take a Lightroom value: the camera and lens the catalog names stay
    // with the facts, the photo's own file speaks for those.
    if (f.orientation) set("orientation", *f.orientation);
    if (f.gps_lat) set("gps_lat", *f.gps_lat);
    if (f.gps_lon) set("gps_lon", *f.gps_lon);
    set("artist", text_or_null(f.creator));
    set("copyright", text_or_null(f.copyright));
    // No keywords leaves the column NULL, not `[]`; the keywords sea and dog become
    // `["sea","dog"]`.
    if (!f.keywords.empty()) set("keywords", strict_json::dump_compact(text_list(f.keywords)));
    set("label", text_or_null(f.color_label));
    set("title", text_or_null(f.title));
    set("description", text_or_null(f.caption));
    d.taken_at = f.capture_time.value_or("");
    d.taken_at_is_capture = false;  // a catalog's capture time never dates a photo
    // The donor has no absent state for these: a missing capture time becomes an empty text and a
    // missing rating becomes 0.
    d.rating = f.rating.value_or(0);

    // The extras, keys in ascending order.
    Json extras = Json::object();
    extras["lightroom_catalog"] = f.catalog_path;
    extras["lightroom_catalog_version"] = f.catalog_version;
    extras["lightroom_collections"] = text_list(f.collections);
    extras["lightroom_edited"] = f.edited;
    extras["lightroom_keyword_paths"] = text_list(f.keyword_paths);
    // Absent values stay in the extras as JSON null, and empty lists as `[]`, so the same eight
    // keys are present for each photo.
    extras["lightroom_orientation_code"] = f.orientation_code ? Json(*f.orientation_code) : Json(nullptr);
    extras["lightroom_path"] = f.lr_path;
    extras["lightroom_pick"] = f.pick ? Json(*f.pick) : Json(nullptr);
    d.meta_json = strict_json::dump_compact(extras);
    return d;
}

}  // namespace

Status apply_harvest(catalog::Connection& conn, int64_t import_plan_id, int64_t photo_id, bool bring_all) {
    int64_t harvest_id = 0;
    std::string facts_text;
    {
        // Several rows of the plan may match one photo; the lowest id is taken and the others are
        // neither merged nor stamped.
        auto st = conn.prepare(
            "SELECT h.id, h.facts_json FROM lr_harvest h JOIN dup_plan_files f ON f.id = h.plan_file_id "
            "WHERE h.plan_id=?1 AND f.photo_id=?2 ORDER BY h.id LIMIT 1");
        if (!st) return {};
        st->bind(1, import_plan_id).bind(2, photo_id);
        auto row = st->step();
        if (!row || !*row || st->is_null(1)) return {};
        harvest_id = st->column_int(0);
        facts_text = st->column_text(1);
    }
    // Facts that do not read are as no facts: nothing applied, the row left unmarked.
    auto facts = LrFacts::deserialize(facts_text);
    if (!facts) return {};

    if (auto merged = metamerge::merge_fields(conn, photo_id, donor_of(*facts), std::nullopt); !merged)
        return fail(std::move(merged.error()));

    if (bring_all) {
        std::optional<std::string> packet;
        // A packet that is NULL or does not read leaves `packet` empty; the record is then still
        // kept, without packet or develop settings.
        if (auto st = conn.prepare("SELECT xmp FROM lr_harvest WHERE id=?1")) {
            st->bind(1, harvest_id);
            if (auto row = st->step(); row && *row && !st->is_null(0)) packet = st->column_text(0);
        }
        const std::optional<std::string> develop = packet ? read_develop_settings(*packet) : std::nullopt;
        // A photo that already has a record keeps it unchanged, and the insert still counts as
        // success.
        auto ins = conn.prepare(
            "INSERT INTO photo_lightroom(photo_id, catalog_path, facts_json, develop_json, xmp, import_plan_id) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(photo_id) DO NOTHING");
        Status kept = ins ? Status{} : fail(std::move(ins.error()));
        if (kept) {
            // The facts are written anew from the parsed record, so keys that `LrFacts` does not
            // know are not carried over from the harvest text.
            ins->bind(1, photo_id).bind(2, facts->catalog_path).bind(3, facts->serialize()).bind(4, develop);
            ins->bind(5, packet).bind(6, import_plan_id);
            kept = ins->run();
        }
        if (!kept)
            return fail("Orrerium could not keep everything the Lightroom catalog knew about this photo: " +
                        kept.error());
    }

    if (auto st = conn.prepare("UPDATE lr_harvest SET photo_id=?2, merged_at=datetime('now','localtime') WHERE id=?1")) {
        st->bind(1, harvest_id).bind(2, photo_id);
        (void)st->run();  // an unmarked row is applied again harmlessly
    }
    return {};
}

}  // namespace lrcat
