/*
 * Answers from the undo journal which entry can be put back now, and starts the job that does it.
 * undo_status_of and newest_undoable_entry each pick the highest id that qualifies and share
 * kOpenAndIdle for entries left open, but they differ on entries being restored and on the work
 * gate. undo_status reads the gate and passes it on. undo_last_action_start refuses while the gate
 * is held, then hands the chosen id to the job. The SQL here only reads; the last two functions
 * word a duplicate cleanup's summary from the item rows.
 */
#include "undo/status.h"

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "core/text.h"
#include "jobs/gate.h"
#include "jobs/runner.h"
#include "settings/settings.h"

namespace undo {

namespace {

// An entry left open counts once no job of its own is still queued, running, paused or
// failed (an entry without a job counts at once).
constexpr const char* kOpenAndIdle =
    "(state='open' AND NOT EXISTS (SELECT 1 FROM jobs WHERE jobs.id=undo_journal.source_job_id AND jobs.state IN "
    "('queued','running','paused','failed')))";

// `sql` takes the entry as its one parameter and gives the count in its first column. A failure at
// any step reads as 0, so a status is still shown when one of its counts can't be had.
int64_t count_of(catalog::Connection& conn, const char* sql, int64_t entry) {
    auto st = conn.prepare(sql);
    if (!st) return 0;
    st->bind(1, entry);
    auto row = st->step();
    if (!row || !*row) return 0;
    return st->column_int(0);
}

// Only exactly 1 is singular: "1 group", "0 groups", "4 groups". The noun must form its plural
// with a plain "s".
std::string plural(int64_t n, std::string_view noun) {
    return fmt::format("{} {}{}", n, noun, n == 1 ? "" : "s");
}

}  // namespace

Result<LibraryContext> library_context(const command::State& state) {
    auto settings = state.settings_copy();
    if (!settings.library_root) return fail(jobs::kNoLibraryConfigured);
    // Copied out of the settings, which are moved whole into the result below; both come from the
    // same settings copy.
    std::filesystem::path root(*settings.library_root);
    auto conn = catalog::open_catalog(root);
    if (!conn) return fail(std::move(conn.error()));
    return LibraryContext{std::move(root), std::move(*conn), std::move(settings)};
}

// one_deep keeps its default, true, since undo_status_of never sets it.
void to_json(core::Json& j, const UndoStatus& s) {
    j = core::Json::object();
    j["journal_id"] = s.journal_id;
    j["action"] = s.action;
    j["summary"] = s.summary;
    j["state"] = s.state;
    j["item_count"] = s.item_count;
    j["restored_count"] = s.restored_count;
    j["failed_count"] = s.failed_count;
    j["one_deep"] = s.one_deep;
    j["interrupted"] = s.interrupted;
}

// An entry in 'restoring' is shown here, while newest_undoable_entry leaves it out: a running
// restore stays visible, but no second undo can start on it.
Result<std::optional<UndoStatus>> undo_status_of(catalog::Connection& conn, bool gate_held) {
    std::string sql = "SELECT id, action, summary, state FROM undo_journal WHERE state IN "
                      "('restorable','restoring','partially_restored')";
    // With the gate held, an open entry may belong to the work now running, so it is left out. The
    // condition brings its own parentheses and can simply join the OR chain.
    if (!gate_held) sql += std::string(" OR ") + kOpenAndIdle;
    sql += " ORDER BY id DESC LIMIT 1";
    auto st = conn.prepare(sql);
    if (!st) return fail(st.error());
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<UndoStatus>();
    UndoStatus s;
    s.journal_id = st->column_int(0);
    s.action = st->column_text(1);
    s.summary = st->column_text(2);
    s.state = st->column_text(3);
    s.item_count = count_of(conn, "SELECT COUNT(*) FROM undo_items WHERE journal_id=?1", s.journal_id);
    s.restored_count = count_of(conn, "SELECT COUNT(*) FROM undo_items WHERE journal_id=?1 AND restored=1", s.journal_id);
    // An item that failed once and was restored later keeps out of this count even if its error
    // text remains. Of 10 items with 7 restored and 2 failed, 1 has not been tried or left no
    // error.
    s.failed_count = count_of(
        conn, "SELECT COUNT(*) FROM undo_items WHERE journal_id=?1 AND restore_error IS NOT NULL AND restored=0",
        s.journal_id);
    // An open entry gets this far only with the gate free and no live job of its own, so its work
    // stopped early. A summary it already has is kept; a blank one becomes, say, "3 items
    // recorded".
    s.interrupted = s.state == "open";
    if (s.interrupted && core::trim_white_space(s.summary).empty())
        s.summary = fmt::format("Interrupted before it finished \u2014 {} recorded", plural(s.item_count, "item"));
    return std::optional<UndoStatus>(std::move(s));
}

Result<core::Json> undo_status(command::CallContext& ctx) {
    const bool gate_held = ctx.state.work_gate->load();
    auto lib = library_context(ctx.state);
    if (!lib) return fail(std::move(lib.error()));
    auto status = undo_status_of(lib->conn, gate_held);
    if (!status) return fail(std::move(status.error()));
    if (!*status) return core::Json(nullptr);
    return core::Json(**status);
}

Result<int64_t> undo_last_action_start(command::CallContext& ctx) {
    if (ctx.state.work_gate->load()) {
        // The gate may be held with no holder known, or with a blank name; the general sentence
        // below covers both.
        const auto holder = jobs::gate_holder();
        if (holder && !core::trim_white_space(holder->what).empty())
            return fail(fmt::format("{} is running \u2014 pause it before undoing.", holder->what));
        return fail("An import or background job is running \u2014 pause it before undoing.");
    }
    int64_t entry = 0;
    {
        // The block ends the library context, and with it this catalog connection, before the job
        // is started.
        auto lib = library_context(ctx.state);
        if (!lib) return fail(std::move(lib.error()));
        auto newest = newest_undoable_entry(lib->conn);
        if (!newest) return fail(std::move(newest.error()));
        if (!*newest) return fail("There is nothing to undo right now.");
        entry = **newest;
    }
    // The entry is chosen before the job holds the gate: the job compares it with the newest
    // once it does, and refuses when another action came in between.
    return jobs::start_job(ctx.state, "undo_restore", core::Json{{"journal_id", entry}});
}

// Takes no gate flag, so the caller checks the gate first. With entry 7 restorable, 8 restoring
// and 9 open with a failed job, the answer is 7: a failed job still holds its entry back.
Result<std::optional<int64_t>> newest_undoable_entry(catalog::Connection& conn) {
    auto st = conn.prepare(std::string("SELECT id FROM undo_journal WHERE state IN "
                                       "('restorable','partially_restored') OR ") +
                           kOpenAndIdle + " ORDER BY id DESC LIMIT 1");
    if (!st) return fail(st.error());
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<int64_t>();
    return std::optional<int64_t>(st->column_int(0));
}

// The match is on the stored JSON text, so a pattern such as "kind":"photo" finds only rows
// written without a space after the colon. In LIKE, the underscore of plain_file matches any one
// character.
int64_t count_items_like(catalog::Connection& conn, int64_t entry, std::string_view pattern) {
    auto st = conn.prepare("SELECT COUNT(*) FROM undo_items WHERE journal_id=?1 AND row_json LIKE ?2");
    if (!st) return 0;
    st->bind(1, entry).bind(2, pattern);
    auto row = st->step();
    if (!row || !*row) return 0;
    return st->column_int(0);
}

std::string summarize_plan_journal(catalog::Connection& conn, int64_t entry) {
    // Photos and archived duplicates are counted together: 3 of one and 1 of the other give "4
    // photographs". Items of kinds not asked for here are left out of the sentence.
    const int64_t photographs = count_items_like(conn, entry, R"(%"kind":"photo"%)") +
                                count_items_like(conn, entry, R"(%"kind":"duplicate"%)");
    const int64_t leftovers = count_items_like(conn, entry, R"(%"kind":"plain_file"%)");
    const int64_t groups = count_items_like(conn, entry, R"(%"kind":"group_resolved"%)");
    std::vector<std::string> parts;
    if (photographs >= 1) parts.push_back(plural(photographs, "photograph"));
    if (leftovers >= 1) parts.push_back(plural(leftovers, "leftover file"));
    if (groups >= 1) parts.push_back(plural(groups, "group"));
    std::string joined;
    if (parts.empty()) joined = "nothing yet";
    else if (parts.size() == 1) joined = parts[0];
    else if (parts.size() == 2) joined = parts[0] + " and " + parts[1];
    else joined = parts[0] + ", " + parts[1] + " and " + parts[2];
    std::string sentence = fmt::format("Duplicate cleanup \u2014 {} can be put back", joined);

    // Counts the items of older, superseded entries of the same plan. An entry without a plan
    // matches none, and a failed query leaves the sentence without the note.
    auto st = conn.prepare(
        "SELECT COUNT(*) FROM undo_items WHERE journal_id IN (SELECT e.id FROM undo_journal e, undo_journal me WHERE "
        "me.id=?1 AND me.plan_id IS NOT NULL AND e.plan_id=me.plan_id AND e.id<me.id AND e.state='superseded')");
    if (!st) return sentence;
    st->bind(1, entry);
    auto row = st->step();
    if (!row || !*row) return sentence;
    const int64_t earlier = st->column_int(0);
    if (earlier < 1) return sentence;
    // The first sentence has no full stop of its own, so the note can follow it here.
    return fmt::format("{}. Something else ran part-way through this cleanup, so {} it had already dealt with can no "
                       "longer be put back from here \u2014 anything it recycled is still in the Trash.",
                       sentence, plural(earlier, "item"));
}

}  // namespace undo
