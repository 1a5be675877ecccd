/*
 * Answers four commands about lessons held back from sharing: how many wait and why, what a parcel
 * of them would hold, the refusal to send, and the sharing disclosure. The status and preview
 * handlers copy the settings, open the catalog under the library root and read `steward_lessons`
 * and `steward_outbox`. The preview takes its totals from share_status, then turns stored rows
 * into parcel rows by way of stored_lesson_from_row and measures the result in memory. Nothing is
 * kept in memory between calls.
 */
#include "steward/steward_outbox.h"

#include <array>
#include <chrono>
#include <filesystem>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "analytics/analytics.h"
#include "catalog/catalog.h"
#include "core/dates.h"
#include "platform/digest.h"
#include "platform/random.h"
#include "settings/settings.h"
#include "steward/parcel.h"
#include "steward/steward_adapter.h"

namespace steward_outbox {

namespace fs = std::filesystem;

core::Json ShareStatus::serialize() const {
    core::Json j = core::Json::object();
    j["enabled"] = enabled;
    j["beta_consent"] = false;
    j["release_flag"] = "STEWARD_SHARING_BETA_CONSENT";
    j["pending"] = pending;
    j["batches"] = batches;
    j["bytes"] = bytes;
    j["full"] = full;
    j["blocked"] = blocked;
    j["last_error"] = core::or_null(last_error);
    j["endpoint"] = endpoint;
    return j;
}

// Runs three independent queries, so one that fails keeps its defaults while the others still
// report. `blocked` is filled on every path, because there is a reason to hold lessons even with
// sharing on and a key present.
ShareStatus share_status(catalog::Connection& conn, bool sharing_on) {
    ShareStatus s;
    s.enabled = sharing_on;
    if (auto n = conn.query_int("SELECT COUNT(*) FROM steward_lessons"); n && *n) s.pending = **n;
    // SUM over no rows is NULL in SQL, so COALESCE turns an empty outbox into 0 bytes.
    if (auto st = conn.prepare("SELECT COUNT(*), COALESCE(SUM(bytes),0) FROM steward_outbox")) {
        if (auto row = st->step(); row && *row) {
            s.batches = st->column_int(0);
            s.bytes = st->column_int(1);
        }
    }
    // Picks the newest row that has an error, not the newest row: a later batch without one does
    // not hide an earlier failure.
    if (auto st = conn.prepare("SELECT last_error FROM steward_outbox WHERE last_error IS NOT NULL ORDER BY id DESC "
                               "LIMIT 1")) {
        if (auto row = st->step(); row && *row) s.last_error = st->column_opt_text(0);
    }
    if (!sharing_on) s.blocked = kSharingOff;
    else s.blocked = steward_lesson::trainer_public_key() ? kNoCredential : kNoTrainerKey;
    // Reaching any one limit is enough. The byte limit is 32 x 1024 x 1024, so 499 batches holding
    // 33554431 bytes stay under both outbox limits, and one more batch or byte reaches one.
    s.full = s.pending >= steward_lesson::kLessonCap || s.batches >= 500 || s.bytes >= 33554432;
    s.endpoint = steward_lesson::lesson_endpoint();
    return s;
}

namespace {

// The names follow the SELECT in build_parcel_preview column for column. A change to that query's
// order has to be made here and in the ORR_READ indices too, or errors name the wrong column and
// fields get the wrong values.
std::string column_name(const catalog::Statement&, int col) {
    static constexpr const char* names[] = {
        "id",         "chosen",   "guess", "confidence",        "score",
        "threshold",  "signals",  "evidence", "source",         "day",
        "text_density_band", "was_in_a_category_folder", "already_in_chosen", "was_in_unknown", "surface"};
    return col >= 0 && col < 15 ? names[col] : "column " + std::to_string(col);
}

// Strict reads: a value of another type is an error naming the column.
Result<std::string> text_at(const catalog::Statement& row, int col) {
    // The type is asked before the text is fetched, since SQLite converts on reading: a stored 7
    // would come back as "7" and pass. NULL has a type of its own, so it is refused here as well.
    if (row.column_type(col) != SQLITE_TEXT)
        return fail("the held lesson's " + column_name(row, col) + " is not a text");
    return row.column_text(col);
}
Result<std::optional<std::string>> opt_text_at(const catalog::Statement& row, int col) {
    if (row.is_null(col)) return std::optional<std::string>{};
    auto t = text_at(row, col);
    if (!t) return fail(std::move(t.error()));
    return std::optional<std::string>(std::move(*t));
}
Result<std::optional<int64_t>> opt_int_at(const catalog::Statement& row, int col) {
    if (row.is_null(col)) return std::optional<int64_t>{};
    // A real is refused even when it is whole, so 3.0 does not pass for 3.
    if (row.column_type(col) != SQLITE_INTEGER)
        return fail("the held lesson's " + column_name(row, col) + " is not a whole number");
    return std::optional<int64_t>(row.column_int(col));
}
Result<std::optional<double>> opt_real_at(const catalog::Statement& row, int col) {
    if (row.is_null(col)) return std::optional<double>{};
    const int type = row.column_type(col);
    if (type != SQLITE_FLOAT && type != SQLITE_INTEGER)
        return fail("the held lesson's " + column_name(row, col) + " is not a number");
    return std::optional<double>(row.column_double(col));
}

}  // namespace

// Stops at the first bad column, so the error names the leftmost one at fault. Columns read with
// text_at must hold a value; those read with an opt_ reader may be NULL and then stay empty.
Result<steward_lesson::StoredLesson> stored_lesson_from_row(const catalog::Statement& row) {
    steward_lesson::StoredLesson l;
    auto id = opt_int_at(row, 0);
    if (!id) return fail(std::move(id.error()));
    // The id goes through the optional reader for its type check, so NULL has to be turned away
    // separately.
    if (!*id) return fail("the held lesson has no id");
    l.id = **id;
#define ORR_READ(field, reader, col)                         \
    {                                                        \
        auto v = reader(row, col);                           \
        if (!v) return fail(std::move(v.error()));          \
        l.field = std::move(*v);                             \
    }
    ORR_READ(chosen, text_at, 1)
    ORR_READ(guess, opt_text_at, 2)
    ORR_READ(confidence, opt_real_at, 3)
    ORR_READ(score, opt_int_at, 4)
    ORR_READ(threshold, opt_int_at, 5)
    ORR_READ(signals, text_at, 6)
    ORR_READ(evidence, text_at, 7)
    ORR_READ(source, text_at, 8)
    ORR_READ(day, text_at, 9)
    ORR_READ(text_density_band, opt_text_at, 10)
    ORR_READ(was_in_a_category_folder, opt_int_at, 11)
    ORR_READ(already_in_chosen, opt_int_at, 12)
    ORR_READ(was_in_unknown, opt_int_at, 13)
    ORR_READ(surface, opt_text_at, 14)
#undef ORR_READ
    return l;
}

namespace {

std::string new_batch_id() {
    std::array<uint8_t, 16> bytes{};
    if (!platform::random_bytes(bytes)) {
        // The kernel's generator does not fail on a working system; a preview is still made.
        return std::string(32, '0');
    }
    return platform::to_hex(bytes);
}

}  // namespace

Result<core::Json> build_parcel_preview(command::State& state) {
    const auto settings = state.settings_copy();
    if (!settings.library_root || settings.library_root->empty()) return fail("no library configured");
    const fs::path root(*settings.library_root);
    auto conn = catalog::open_catalog(root);
    if (!conn) return fail(std::move(conn.error()));

    const bool sharing_on = settings::steward_sharing_in_use(settings);
    // The placeholder stays when sharing is off or the lookup fails, so a preview can be made
    // without an install id.
    std::string install_id = kNoInstallId;
    if (sharing_on)
        if (auto id = analytics::install_id(root / ".orrerium")) install_id = std::move(*id);

    const ShareStatus status = share_status(*conn, sharing_on);
    const std::string granted_at = steward_adapter::steward_meta_get(*conn, "consent_granted_at").value_or("");

    // Every key is set here, to an empty value or the current status, so the early return for no
    // usable lessons has the same shape as a full answer.
    core::Json p = core::Json::object();
    p["lessons_waiting"] = status.pending;
    p["lessons"] = 0;
    p["parcels"] = 0;
    p["fields"] = 0;
    p["bytes_sealed"] = 0;
    p["class"] = "labels";
    p["consent_purpose"] = "steward_training_share";
    p["consent_granted_at"] = granted_at;
    p["by_category"] = core::Json::object();
    p["endpoint"] = status.endpoint;
    p["queued_parcels"] = status.batches;
    p["lessons_sent_total"] = steward_adapter::meta_counter(*conn, "lessons_sent_total");
    p["last_send_at"] = core::or_null(steward_adapter::steward_meta_get(*conn, "last_send_at"));
    p["blocked"] = status.blocked;

    auto st = conn->prepare(
        "SELECT id, chosen, guess, confidence, score, threshold, signals, evidence, source, day, text_density_band, "
        "was_in_a_category_folder, already_in_chosen, was_in_unknown, surface FROM steward_lessons ORDER BY id "
        "LIMIT ?1");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, kParcelLessons);
    std::vector<steward::parcel::LessonRow> rows;
    for (;;) {
        auto more = st->step();
        if (!more) return fail(std::move(more.error()));
        if (!*more) break;
        // A row that cannot be read fails the whole preview, but one for which
        // lesson_row_from_stored gives nothing is skipped. `lessons` can therefore be lower than
        // the number of rows read.
        auto stored = stored_lesson_from_row(*st);
        if (!stored) return fail(std::move(stored.error()));
        if (auto row = steward_lesson::lesson_row_from_stored(install_id, *stored)) rows.push_back(std::move(*row));
    }
    if (rows.empty()) return p;

    steward::parcel::ParcelHeader header;
    header.parcel_id = new_batch_id();
    header.app = "orrerium";
    header.app_version = ORRERIUM_VERSION;
    header.install_id = install_id;
    header.created_at = core::rfc3339_local(std::chrono::system_clock::now(), 0);
    header.purpose = "steward_training_share";
    header.granted_at = granted_at;
    auto parcel = steward::parcel::build_parcel(std::move(header), std::move(rows));
    if (!parcel) return fail(parcel.error().sentence());

    p["lessons"] = parcel->counts.items;
    // Rounds up over the whole backlog, while `lessons` counts this one parcel: 4500 waiting gives
    // (4500 + 1999) / 2000 = 3, and exactly 2000 gives 3999 / 2000 = 1.
    p["parcels"] = (status.pending + kParcelLessons - 1) / kParcelLessons;
    for (const auto& [name, n] : parcel->counts.by_category) p["by_category"][name] = n;
    const std::string lines = steward::parcel::write_lesson_lines(parcel->rows);
    p["fields"] = 18;
    p["bytes_sealed"] = steward::parcel::envelope(*parcel, lines).size() + 48;
    return p;
}

// The last return has no condition: even with sharing on and a readable key the answer is a
// refusal. A key failure is passed on in its own words, where share_status shows the fixed
// kNoTrainerKey text.
std::string share_refusal(bool sharing_on) {
    if (!sharing_on) return kSharingOff;
    if (auto key = steward_lesson::trainer_public_key(); !key) return std::move(key.error());
    return kNoCredential;
}

namespace {

Result<core::Json> steward_share_status(command::CallContext& ctx) {
    const auto settings = ctx.state.settings_copy();
    if (!settings.library_root || settings.library_root->empty()) return fail("no library configured");
    auto conn = catalog::open_catalog(fs::path(*settings.library_root));
    if (!conn) return fail(std::move(conn.error()));
    return share_status(*conn, settings::steward_sharing_in_use(settings)).serialize();
}

// Opens no catalog and starts no job: every send is refused with the reason it is held.
Result<core::Json> steward_share_start(command::CallContext& ctx) {
    return fail(share_refusal(settings::steward_sharing_in_use(ctx.state.settings_copy())));
}

Result<core::Json> steward_parcel_preview(command::CallContext& ctx) { return build_parcel_preview(ctx.state); }

Result<core::Json> steward_share_disclosure(command::CallContext&) { return steward_lesson::share_disclosure(); }

}  // namespace

void register_commands(command::CommandTable& table) {
    // The strings are the names callers use, so renaming a handler leaves its command unchanged,
    // while changing a string breaks its callers.
    table.bind<&steward_share_status>("steward_share_status");
    table.bind<&steward_share_start>("steward_share_start");
    table.bind<&steward_parcel_preview>("steward_parcel_preview");
    table.bind<&steward_share_disclosure>("steward_share_disclosure");
}

}  // namespace steward_outbox
