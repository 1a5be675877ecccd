// `photo_origin`: where one photo came from, as far as the catalog remembers it.
#include <fmt/format.h>

#include "catalog/catalog.h"
#include "core/text.h"
#include "upkeep/upkeep.h"
#include "stats/stats.h"

namespace upkeep {

namespace {

constexpr const char* kBeforeLedger =
    "Imported before the activity ledger existed (build 0.4.9 or earlier), so there is no arrival event for it. "
    "Where it came from is still recorded above.";

// Judges the recorded text alone and never looks at the disk. "/in/trip.zip::a.jpg" gives
// "archive", "/in/trip" gives "folder", and a missing or blank source gives "unknown".
std::string origin_kind(const std::optional<std::string>& source) {
    if (!source) return "unknown";
    // An entry of an archive is recorded as "<archive>::<entry>".
    if (source->find("::") != std::string::npos) return "archive";
    if (core::trim_white_space(*source).empty()) return "unknown";
    return "folder";
}

}  // namespace

Result<core::Json> photo_origin(command::CallContext& ctx, int64_t photo_id) {
    auto root = stats::library_root_or_err(ctx.state);
    if (!root) return fail(std::move(root.error()));
    auto opened = catalog::open_catalog(*root);
    if (!opened) return fail(std::move(opened.error()));
    catalog::Connection& conn = *opened;

    const auto unreadable = [](const std::string& e) {
        return fmt::format("Orrerium could not read this photo's origin: {}", e);
    };
    // These outlive the block below, whose end releases the statement before the batch and event
    // lookups run.
    std::optional<std::string> source, imported_at;
    std::optional<int64_t> batch_id;
    {
        auto st = conn.prepare("SELECT source_path, batch_id, imported_at FROM photos WHERE id=?1");
        if (!st) return fail(unreadable(st.error()));
        st->bind(1, photo_id);
        auto row = st->step();
        if (!row) return fail(unreadable(row.error()));
        // A step that succeeds without a row means the id is unknown, which is told apart from a
        // failed read.
        if (!*row) return fail(fmt::format("photo {} is not in the catalog", photo_id));
        source = st->column_opt_text(0);
        batch_id = st->column_opt_int(1);
        imported_at = st->column_opt_text(2);
    }
    // From here on the lookups are best effort: a photo without a batch, a batch row that is gone
    // or a failed query leaves these empty, and the answer still goes out.
    std::optional<std::string> sources, started_at;
    if (batch_id) {
        if (auto st = conn.prepare("SELECT sources, started_at FROM batches WHERE id=?1")) {
            st->bind(1, *batch_id);
            if (auto row = st->step(); row && *row) {
                sources = st->column_opt_text(0);
                started_at = st->column_opt_text(1);
            }
        }
    }
    std::optional<int64_t> first_event;
    // MIN over no matching rows still yields one row holding NULL, so the value is read as
    // optional. With imported events 12 and 40 the result is 12.
    if (auto st = conn.prepare("SELECT MIN(id) FROM photo_events WHERE photo_id=?1 AND kind='imported'")) {
        st->bind(1, photo_id);
        if (auto row = st->step(); row && *row) first_event = st->column_opt_int(0);
    }

    // Every key is set on each successful call, with null for what is not known, so a reader need
    // not test for missing keys.
    core::Json out = core::Json::object();
    out["source_path"] = core::or_null(source);
    out["origin_kind"] = origin_kind(source);
    out["batch_id"] = core::or_null(batch_id);
    out["batch_sources"] = core::or_null(sources);
    out["batch_started_at"] = core::or_null(started_at);
    out["imported_at"] = core::or_null(imported_at);
    out["first_event_id"] = core::or_null(first_event);
    out["ledger_note"] = first_event ? core::Json(nullptr) : core::Json(kBeforeLedger);
    return out;
}

}  // namespace upkeep
