// The post-import plan: its options, finding it, planning its rows, the steps a run put
// aside and the failures as the card groups them.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "catalog/sqlite.h"
#include "core/json.h"
#include "core/strict_json.h"
#include "core/text.h"
#include "core/utf8.h"
#include "importplan/plan_model.h"
#include "importwizard/failure_reasons.h"
#include "jobs/params.h"
#include "jobs/store.h"
#include "postprocess/postprocess.h"

namespace postprocess {

namespace {

using strict_json::RecordField;

// The order here is also the order of the values in the array form, so a new member belongs at the
// end. The flag says whether the member must be present. Lightroom is the one that may be left
// out, because an absent answer means something different from false.
constexpr RecordField<Options> kOptionFields[] = {
    {"ocr", true, &strict_json::read_member<&Options::ocr>},
    {"tags", true, &strict_json::read_member<&Options::tags>},
    {"working_copies", true, &strict_json::read_member<&Options::working_copies>},
    {"gps", true, &strict_json::read_member<&Options::gps>},
    {"lightroom", false, &strict_json::read_member<&Options::lightroom>},
};

// The steps in the order their rows are planned (Lightroom first: it puts back what the
// photo carried before anything else looks at it).
constexpr std::array<std::string_view, 5> kKnownActions{"lightroom", "ocr", "rotate", "tags", "working_copy"};

// The match is exact and case-sensitive, so "OCR" is not a known step.
bool known_action(std::string_view a) {
    return std::find(kKnownActions.begin(), kKnownActions.end(), a) != kKnownActions.end();
}

// plan_rows keeps pointers to these records while it builds its inserts, so the vector holding
// them must not grow or move until the rows are written.
struct Accepted {
    int64_t photo_id;
    std::string name;
};

// Several kept files of the import can point at one photo. DISTINCT folds them, so two files
// linked to photo 7 give one record and later one row per step. A photo without an original name
// comes through with an empty one.
Result<std::vector<Accepted>> accepted_photos(catalog::Connection& conn, int64_t import_plan_id) {
    auto st = conn.prepare(
        "SELECT DISTINCT f.photo_id, COALESCE(p.original_name, '') FROM dup_plan_files f JOIN photos p ON p.id = "
        "f.photo_id WHERE f.plan_id = ?1 AND f.action IN ('import_new', 'import_replace', 'hold_review') AND "
        "f.state = 'kept' AND f.photo_id IS NOT NULL ORDER BY f.photo_id");
    if (!st) return fail(fmt::format("Orrerium could not read the photos this import accepted: {}", st.error()));
    st->bind(1, import_plan_id);
    std::vector<Accepted> out;
    for (;;) {
        auto row = st->step();
        // A failed step is an error and not the end of the list. Taken as the end, it would let
        // plan_rows plan only some of the photos and commit that as complete.
        if (!row) return fail(fmt::format("Orrerium could not read the photos this import accepted: {}", row.error()));
        if (!*row) break;
        out.push_back({st->column_int(0), st->column_text(1)});
    }
    return out;
}

// The accepted photos of the import that a Lightroom catalog's image was matched to; none when
// that cannot be read (the Lightroom rows are then left unplanned, the rest goes on).
std::optional<std::set<int64_t>> photos_with_lightroom_facts(catalog::Connection& conn, int64_t import_plan_id) {
    // This query does not look at a file's action or state, so it can return photos that were not
    // accepted. plan_rows narrows it by walking the accepted photos and using this set only as a
    // test.
    auto st = conn.prepare(
        "SELECT DISTINCT f.photo_id FROM lr_harvest h JOIN dup_plan_files f ON f.id = h.plan_file_id "
        "WHERE h.plan_id = ?1 AND f.plan_id = ?1 AND f.photo_id IS NOT NULL");
    if (!st) return std::nullopt;
    st->bind(1, import_plan_id);
    std::set<int64_t> out;
    for (;;) {
        auto row = st->step();
        // What was gathered so far is dropped, so a broken read never plans Lightroom rows for
        // just a part of the photos.
        if (!row) return std::nullopt;
        if (!*row) break;
        out.insert(st->column_int(0));
    }
    return out;
}

// Counts the rows in every state, worked and failed ones included; count_planned is the one for
// rows still waiting. A query that cannot run counts as 0.
int64_t count_action(catalog::Connection& conn, int64_t plan_id, std::string_view action) {
    auto st = conn.prepare("SELECT COUNT(*) FROM dup_plan_files WHERE plan_id=?1 AND action=?2");
    if (!st) return 0;
    st->bind(1, plan_id).bind(2, action);
    auto row = st->step();
    return row && *row ? std::max<int64_t>(st->column_int(0), 0) : 0;
}

// The error text as the wording rules read it: the "<name>: " prefix dropped, trimmed.
std::string_view without_name(std::string_view name, std::string_view error) {
    // With the name "a.jpg", "a.jpg: not found" becomes "not found". The length test makes sure
    // the two separator characters exist, and an empty name strips nothing. The result is a view
    // into the caller's text, which has to outlive it.
    if (!name.empty() && error.size() > name.size() + 1 && error.starts_with(name) &&
        error.substr(name.size(), 2) == ": ")
        error.remove_prefix(name.size() + 2);
    return core::trim_white_space(error);
}

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The sentence of a system reason, in the words of work on a photo already in the library.
std::optional<std::string_view> sentence_of(std::string_view code) {
    // A code without a sentence here gives nothing, and failure_reason then moves on to its next
    // test.
    if (code == "missing") return "Could not be found where Orrerium expected it.";
    if (code == "in_use") return "Locked by another program.";
    if (code == "no_access") return "The computer would not let Orrerium open this file.";
    if (code == "unreadable") return "Orrerium could not read this picture's data.";
    if (code == "no_room") return "The library drive ran out of room.";
    return std::nullopt;
}

}  // namespace

Result<Options> read_options(const strict_json::Cursor& c) {
    Options out;
    if (auto ok = strict_json::read_fields<Options>(c, "PostprocessOptions", kOptionFields, out); !ok)
        return fail(ok.error());
    return out;
}

core::Json options_json(const Options& o) {
    core::Json j = core::Json::object();
    j["gps"] = o.gps;
    // Null is kept apart from false: plan_rows plans the Lightroom step for an unanswered question
    // and leaves it out only for a plain no.
    j["lightroom"] = o.lightroom ? core::Json(*o.lightroom) : core::Json(nullptr);
    j["ocr"] = o.ocr;
    j["tags"] = o.tags;
    j["working_copies"] = o.working_copies;
    return j;
}

std::vector<std::string_view> steps_for_option(std::string_view option) {
    if (option == "ocr") return {"ocr", "rotate"};
    if (option == "tags" || option == "lightroom" || option == "working_copy") {
        // The view returned comes from the fixed table and not from the argument, so it stays
        // valid after the caller's string is gone.
        for (std::string_view a : kKnownActions)
            if (a == option) return {a};
    }
    return {};
}

std::string action_not_in_clause(std::span<const std::string_view> steps) {
    std::string out;
    for (std::string_view s : steps) {
        // Only the program's own step names ever reach the statement.
        if (!known_action(s)) continue;
        // An empty result means no step has been written yet, so this one opens the list and later
        // ones add a comma. Unknown names were passed over above, so they cannot leave a stray
        // comma behind.
        out += out.empty() ? " AND action NOT IN (" : ",";
        out += "'" + std::string(s) + "'";
    }
    // With no step given the clause is empty and filters nothing. In plan_rows that means
    // unticking everything removes all the plan's waiting rows.
    if (!out.empty()) out += ")";
    return out;
}

std::vector<std::string_view> actions_of_step(std::string_view step) {
    if (step == "ocr") return {"ocr", "rotate"};
    if (step == "tags" || step == "lightroom" || step == "working_copy") return steps_for_option(step);
    return {};
}

Result<std::optional<PlanRef>> find_plan(catalog::Connection& conn, int64_t import_plan_id) {
    // The import plan's id sits inside the JSON, so each row is parsed and compared in turn.
    // Newest first makes the first match the answer.
    auto st = conn.prepare("SELECT id, phase, job_id, source_json FROM dup_plans WHERE kind='postprocess' ORDER BY id DESC");
    if (!st) return fail(jobs::plan_query_error("reading postprocess plans", st.error()));
    for (;;) {
        auto row = st->step();
        if (!row) return fail(jobs::plan_query_error("reading postprocess plans", row.error()));
        if (!*row) break;
        const auto text = st->column_opt_text(3);
        if (!text) continue;
        // Parsing with exceptions off keeps one row of malformed JSON from ending the search.
        const core::Json source = core::Json::parse(*text, nullptr, false);
        if (jobs::param_int(source, "import_plan_id") != import_plan_id) continue;
        return std::optional<PlanRef>(PlanRef{st->column_int(0), st->column_text(1), st->column_opt_int(2)});
    }
    // No matching plan is a success holding nothing, which callers can tell apart from a failed
    // read.
    return std::optional<PlanRef>();
}

OptionCounts option_counts(catalog::Connection& conn, int64_t plan_id) {
    // The values follow the member order of OptionCounts. Rotate rows are left out of the ocr
    // figure, since the same option plans both and a photo would otherwise count twice.
    return {count_action(conn, plan_id, "ocr"), count_action(conn, plan_id, "tags"),
            count_action(conn, plan_id, "working_copy"), count_action(conn, plan_id, "lightroom")};
}

Result<OptionCounts> plan_rows(catalog::Connection& conn, int64_t plan_id, int64_t import_plan_id, const Options& o) {
    auto accepted = accepted_photos(conn, import_plan_id);
    if (!accepted) return fail(std::move(accepted.error()));

    // This one list drives both halves of the change: waiting rows of steps outside it are
    // deleted, and missing rows of steps inside it are added.
    std::vector<std::string_view> wanted;
    // Lightroom first: it puts back what the photo carried before anything else looks at it.
    // Unless the user said no, it is planned for the accepted photos the catalogs matched.
    std::set<int64_t> with_facts;
    if (o.lightroom.value_or(true)) {
        // The step joins the list even when the facts below cannot be read. New rows are then not
        // added, but Lightroom rows already waiting survive the delete.
        wanted.push_back("lightroom");
        if (auto found = photos_with_lightroom_facts(conn, import_plan_id)) with_facts = std::move(*found);
    }
    // These two names must agree with steps_for_option, which names the same pair for the ocr
    // option.
    if (o.ocr) wanted.insert(wanted.end(), {"ocr", "rotate"});
    if (o.tags) wanted.push_back("tags");
    if (o.working_copies) wanted.push_back("working_copy");

    // One transaction: a run cut short plans nothing, and the next run plans it all.
    auto tx = catalog::Transaction::begin(conn);
    // Each early return from here on leaves without a commit, which undoes the delete and any
    // inserts made so far.
    if (!tx) return fail(std::move(tx.error()));

    // Rows still waiting for a step no longer chosen go; worked rows stay as the record.
    {
        std::string sql = "DELETE FROM dup_plan_files WHERE plan_id=?1 AND state='planned'";
        sql += action_not_in_clause(wanted);
        auto del = conn.prepare(sql);
        if (!del) return fail(std::move(del.error()));
        del->bind(1, plan_id);
        if (auto done = del->run(); !done) return fail(std::move(done.error()));
    }

    // Read after the delete, and without regard to state: a photo whose tags row failed or
    // finished is still found here, so that step is not planned a second time. A row without a
    // photo is entered under 0.
    std::set<std::pair<int64_t, std::string>> present;
    {
        auto st = conn.prepare("SELECT COALESCE(photo_id, 0), action FROM dup_plan_files WHERE plan_id=?1");
        if (!st) return fail(std::move(st.error()));
        st->bind(1, plan_id);
        for (;;) {
            auto row = st->step();
            if (!row) return fail(std::move(row.error()));
            if (!*row) break;
            present.emplace(st->column_int(0), st->column_text(1));
        }
    }

    // Steps are the outer loop, so the rows of one step come before those of the next. Photos 3
    // and 9 with ocr ticked give (3, ocr), (9, ocr), (3, rotate), (9, rotate).
    std::vector<std::pair<const Accepted*, std::string_view>> missing;
    for (std::string_view action : wanted)
        for (const Accepted& a : *accepted) {
            if (action == "lightroom" && !with_facts.count(a.photo_id)) continue;
            if (!present.count({a.photo_id, std::string(action)})) missing.emplace_back(&a, action);
        }

    // The folder entry is made only when there is a row to hang on it. The insert names no state,
    // so new rows start with the table's default.
    if (!missing.empty()) {
        auto dir = importplan::intern_plan_dir(conn, plan_id, "");
        if (!dir) return fail(std::move(dir.error()));
        auto ins = conn.prepare(
            "INSERT INTO dup_plan_files(plan_id, photo_id, role, dir_id, name, action) VALUES (?1,?2,?3,?4,?5,?6)");
        if (!ins) return fail(std::move(ins.error()));
        for (const auto& [photo, action] : missing) {
            // SQLite refuses new bindings on a statement that has been stepped until it is reset.
            ins->reset();
            ins->bind(1, plan_id).bind(2, photo->photo_id).bind(3, "original").bind(4, *dir).bind(5, photo->name);
            ins->bind(6, action);
            if (auto done = ins->run(); !done) return fail(std::move(done.error()));
        }
    }
    if (auto done = tx->commit(); !done) return fail(std::move(done.error()));
    // Read back from the table, so the figures include rows from earlier runs as well as those
    // just added.
    return option_counts(conn, plan_id);
}

void to_json(core::Json& j, const SkippedStep& s) {
    j = core::Json::object();
    // stored_skipped reads these same three key names back, so a rename has to happen in both
    // places.
    j["detail"] = s.detail;
    j["kind"] = s.kind;
    j["step"] = s.step;
}

std::vector<SkippedStep> stored_skipped(catalog::Connection& conn, int64_t plan_id) {
    std::vector<SkippedStep> out;
    const auto preflight = importplan::plan_preflight(conn, plan_id);
    if (!preflight) return out;
    const auto it = preflight->find("skipped");
    if (it == preflight->end() || !it->is_array()) return out;
    for (const core::Json& item : *it) {
        const auto step = jobs::param_text(item, "step");
        const auto kind = jobs::param_text(item, "kind");
        const auto detail = jobs::param_text(item, "detail");
        // One record with a missing or mistyped member empties the whole list, so a caller never
        // gets part of it as if it were all.
        if (!step || !kind || !detail) return {};
        out.push_back({*step, *kind, *detail});
    }
    return out;
}

int64_t count_planned(catalog::Connection& conn, int64_t plan_id, std::string_view action) {
    auto st = conn.prepare("SELECT COUNT(*) FROM dup_plan_files WHERE plan_id=?1 AND action=?2 AND state='planned'");
    if (!st) return 0;
    st->bind(1, plan_id).bind(2, action);
    auto row = st->step();
    return row && *row ? std::max<int64_t>(st->column_int(0), 0) : 0;
}

// Tests run from the most reliable to the loosest: the system number, then two phrases of the
// program's own, then the general text classifier, then broad words such as "not found". The first
// that yields a sentence wins.
std::string failure_reason(std::string_view name, std::string_view error, std::optional<int> os_errno) {
    // The number kept with the failure says what happened to the file, in Linux's terms.
    if (os_errno)
        if (const auto reason = importwizard::os_failure_reason(*os_errno))
            if (const auto sentence = sentence_of(reason->get().code)) return std::string(*sentence);

    const std::string_view detail = without_name(name, error);
    // The patterns are lower case, so matching uses this copy; the fallback sentence at the end
    // quotes the detail in its own case.
    const std::string lower = core::ascii_lower(detail);
    if (has(lower, "memory limit")) return "Too large for Orrerium to open on this computer.";
    if (has(lower, "no longer in the catalog")) return "No longer in your library.";
    if (const auto reason = importwizard::classify_os_error_text(lower))
        if (const auto sentence = sentence_of(reason->get().code)) return std::string(*sentence);
    if (has(lower, "not found") || has(lower, "cannot find")) return "Could not be found where Orrerium expected it.";
    if (has(lower, "could not be decoded") || has(lower, "format error") || has(lower, "unsupported") ||
        has(lower, "corrupt"))
        return "Orrerium could not read this picture's data.";
    // The first 120 characters, never a character cut in half.
    std::size_t at = 0;
    // n counts characters and at counts bytes: 120 two-byte letters leave at on 240.
    for (int n = 0; n < 120 && at < detail.size(); ++n) at += core::utf8_char_length(detail, at);
    return fmt::format("Could not be processed ({}).", detail.substr(0, at));
}

std::vector<FailureGroup> failure_groups(catalog::Connection& conn, int64_t plan_id) {
    std::vector<FailureGroup> groups;
    auto st = conn.prepare(
        "SELECT action, name, COALESCE(error,''), os_errno FROM dup_plan_files WHERE plan_id=?1 AND state='failed' "
        "ORDER BY id");
    if (!st) return groups;
    st->bind(1, plan_id);
    // A failed read ends the loop as the last row does, and the groups gathered until then are
    // returned.
    for (auto row = st->step(); row && *row; row = st->step()) {
        const std::string step = st->column_text(0);
        const std::string name = st->column_text(1);
        std::optional<int> os_errno;
        // A number outside 1 to 4095 is treated as absent, so the wording decides. The range also
        // keeps the narrowing to int lossless.
        if (auto n = st->column_opt_int(3); n && *n > 0 && *n <= 4095) os_errno = static_cast<int>(*n);
        std::string reason = failure_reason(name, st->column_text(2), os_errno);
        // The reason is captured by reference on purpose: when the next line replaces it, the
        // search after that looks for the replacement.
        auto same = [&](const FailureGroup& g) { return g.step == step && g.reason == reason; };
        // Once 40 groups exist, a new pair of step and reason goes to its step's "Other problems."
        // group. This bounds the list even when each error text is different, at 40 plus one such
        // group per step.
        if (groups.size() >= 40 && std::none_of(groups.begin(), groups.end(), same)) reason = "Other problems.";
        if (auto it = std::find_if(groups.begin(), groups.end(), same); it != groups.end()) ++it->count;
        else groups.push_back({step, std::move(reason), 1, name});
    }
    // Equal counts are ordered by step name, and the stable sort keeps first-seen order within
    // that. Counts of tags 3, ocr 5 and ocr 3 come out as ocr 5, ocr 3, tags 3.
    std::stable_sort(groups.begin(), groups.end(), [](const FailureGroup& a, const FailureGroup& b) {
        if (a.count != b.count) return a.count > b.count;
        return a.step < b.step;
    });
    // The cut comes after the sort, so the groups dropped are the smallest.
    if (groups.size() > 8) groups.resize(8);
    return groups;
}

}  // namespace postprocess
