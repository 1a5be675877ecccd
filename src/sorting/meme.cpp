/*
 * Decides which photos are barred from meme routing, hands out the numbers that group moves for
 * undo, and registers the meme jobs and commands. A filing job gets its number from
 * job_move_batch, which reuses the one in the job's parameters or else takes a fresh one through
 * keep_move_batch. Both next_move_batch and keep_move_batch evaluate the same SQL expression, but
 * only the second records the result in the counters table. A job must therefore have its number
 * before it moves anything, or a resumed run could not find the moves it already made.
 */
#include "sorting/meme.h"

#include "catalog/catalog.h"
#include "command/call_context.h"
#include "core/filekinds.h"
#include "core/text.h"
#include "imaging/decode.h"
#include "library/folders.h"
#include "sorting/organize.h"
#include "settings/folders.h"

namespace meme {

// The first rule that applies gives the sentence, so a video also marked as not a meme is reported
// as a video. The views point at string literals and outlive the call.
std::optional<std::string_view> store_meme_score(std::string_view original_name, bool is_video, bool raw_linked,
                                                 bool not_a_meme) {
    if (is_video) return "videos are never scored for memes";
    // The link flag is enough alone: a photo linked to a RAW is refused even when its own name
    // ends in .jpg. A name without an extension is judged by the flag only.
    const auto ext = core::file_extension(original_name);
    if (raw_linked || (ext && decode::is_raw_extension(false, core::ascii_lower(*ext))))
        return "a RAW file is never a meme";
    if (not_a_meme) return "you marked this as not a meme";
    return std::nullopt;
}

namespace {

// One above the highest batch of the move log and the highest a run has kept; 1 for neither.
constexpr const char* kNextBatch =
    "MAX(COALESCE((SELECT MAX(batch) FROM meme_moves), 0), "
    "COALESCE((SELECT value FROM counters WHERE key='move_batch_kept'), 0)) + 1";

}  // namespace

// Only reads, so two calls with nothing logged or kept in between give the same number. With 7 as
// the highest logged batch and 9 as the highest kept, the result is 10.
Result<int64_t> next_move_batch(catalog::Connection& conn) {
    auto next = conn.query_int(std::string("SELECT ") + kNextBatch);
    if (!next) return fail("Orrerium could not read the move log: " + next.error());
    return next->value_or(1);
}

Result<int64_t> keep_move_batch(catalog::Connection& conn) {
    // One statement reads and records the number, so no other caller is handed it in between.
    auto st = conn.prepare(std::string("INSERT INTO counters(key, value) VALUES ('move_batch_kept', ") + kNextBatch +
                           ") ON CONFLICT(key) DO UPDATE SET value=excluded.value RETURNING value");
    if (!st) return fail("Orrerium could not take a move batch: " + st.error());
    auto row = st->step();
    if (!row) return fail("Orrerium could not take a move batch: " + row.error());
    if (!*row) return fail(std::string("Orrerium could not take a move batch: the catalog answered none"));
    // Taken out before the next step, which leaves the row behind.
    const int64_t batch = st->column_int(0);
    // A RETURNING statement finishes its change only once it is stepped to its end.
    if (auto end = st->step(); !end) return fail("Orrerium could not take a move batch: " + end.error());
    return batch;
}

Result<int64_t> job_move_batch(catalog::Connection& conn, std::optional<int64_t> job_id, const core::Json& params) {
    // Zero, negative, fractional or text values do not count as a kept batch and lead to a new
    // number.
    if (job_id && params.is_object())
        if (const auto kept = params.find("batch"); kept != params.end() && kept->is_number_integer() &&
                                                    kept->get<int64_t>() > 0)
            return kept->get<int64_t>();
    auto batch = keep_move_batch(conn);
    // Without a job there is no row to keep the number in, so it goes straight back, as an error
    // does.
    if (!batch || !job_id) return batch;
    // Sets this one key and leaves the job's other parameters, such as its threshold, as they
    // were. The caller's `params` is not changed.
    auto st = conn.prepare("UPDATE jobs SET params_json=json_set(params_json, '$.batch', ?1) WHERE id=?2");
    if (!st) return fail("Orrerium could not keep the run's move batch: " + st.error());
    if (auto kept = st->bind(1, *batch).bind(2, *job_id).run(); !kept)
        return fail("Orrerium could not keep the run's move batch: " + kept.error());
    return batch;
}

// A failed read ends the count early and is not reported: the map is then empty or holds only the
// actions read so far.
std::map<std::string, uint64_t> standing_moves(catalog::Connection& conn, int64_t batch) {
    std::map<std::string, uint64_t> out;
    auto st = conn.prepare("SELECT action, COUNT(*) FROM meme_moves WHERE batch=?1 AND reversed_at IS NULL GROUP BY action");
    if (!st) return out;
    st->bind(1, batch);
    for (;;) {
        auto row = st->step();
        if (!row || !*row) break;
        out[st->column_text(0)] = static_cast<uint64_t>(std::max<int64_t>(0, st->column_int(1)));
    }
    return out;
}

Result<LibraryCatalog> open_library_catalog(const command::State& state) {
    auto s = state.settings_copy();
    if (settings::is_blank(s.library_root)) return fail(settings::kNoLibraryFolder);
    auto conn = catalog::open_catalog(*s.library_root);
    if (!conn) return fail(std::move(conn.error()));
    // Built before the settings are moved into the result, because the root's text lives in them.
    std::filesystem::path root(*s.library_root);
    return LibraryCatalog{std::move(*conn), std::move(s), std::move(root)};
}

void to_json(core::Json& j, const MemeMoveOutcome& o) {
    j = core::Json::object();
    j["moved"] = o.moved;
    j["unchanged"] = o.unchanged;
    j["errors"] = o.errors;
    j["batch"] = o.batch;
}

void register_commands(command::CommandTable& table) {
    organize::register_filing_recovery();
    jobs::install_program_body("meme_scan", &run_meme_scan_job);
    // The lambda picks the overload without a scorer. The two meme_rescan bodies share a job kind
    // and are told apart by the word after the colon.
    jobs::install_program_body("meme_rescan:rescan", [](jobs::JobInputs& in) { return run_meme_rescan_job(in); });
    jobs::install_program_body("meme_rescan:autotrust", &run_autotrust_job);
    table.bind<&memes_in_library>("memes_in_library");
    table.bind<&meme_candidates_list>("meme_candidates_list");
    table.bind<&meme_scan_start>("meme_scan_start");
    table.bind<&meme_not_a_meme>("meme_not_a_meme");
    table.bind<&meme_dismiss_candidate>("meme_dismiss_candidate");
    table.bind<&meme_router_status>("meme_router_status");
    table.bind<&memes_review_list>("memes_review_list");
    table.bind<&memes_to_pictures>("memes_to_pictures");
    table.bind<&memes_archive_selected>("memes_archive_selected");
    table.bind<&meme_rescan_start>("meme_rescan_start");
    table.bind<&meme_autotrust_preflight>("meme_autotrust_preflight");
    table.bind<&meme_autotrust_start>("meme_autotrust_start");
}

}  // namespace meme
