/*
 * Works out a quality tier for photos from their camera and lets a tier set by the user override
 * it. The backfill fills quality_auto_tier in batches, on a worker thread that its command waits
 * for, while the user's command writes quality_user_tier. The two columns stay apart, and the
 * effective tier is derived from both on reading. Each command opens its own catalog connection,
 * and failures travel up as sentences in a Result.
 */
#include "imaging/quality.h"

#include <exception>
#include <thread>

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "core/filekinds.h"
#include "core/text.h"
#include "imaging/decode.h"
#include "imaging/quality_tier.h"
#include "library/folders.h"
#include "jobs/runner.h"
#include "platform/sysinfo.h"
#include "settings/folders.h"
#include "settings/settings.h"

namespace quality {

namespace {

// Rows per transaction in assess_tiers. The select's limit and the test for a short last batch
// must share this number, or a full batch could be taken for the last one.
constexpr int64_t kBatch = 5000;

bool is_tier_word(std::string_view t) { return t == "high" || t == "medium" || t == "low"; }

// The catalog of the configured library; "no library configured" without one.
Result<catalog::Connection> open_library(command::CallContext& ctx) {
    const auto s = ctx.state.settings_copy();
    if (!s.library_root || s.library_root->empty()) return fail(jobs::kNoLibraryConfigured);
    return catalog::open_catalog(*s.library_root);
}

struct Pending {
    int64_t id = 0;
    std::optional<std::string> make, model;
    std::string rel_path;
};

}  // namespace

void to_json(core::Json& j, const QualityTiers& t) {
    j = core::Json::object();
    j["photo_id"] = t.photo_id;
    j["auto_tier"] = core::or_null(t.auto_tier);
    j["user_tier"] = core::or_null(t.user_tier);
    j["user_tier_at"] = core::or_null(t.user_tier_at);
    j["effective_tier"] = t.effective_tier;
}

void to_json(core::Json& j, const BackfillCounts& c) {
    j = core::Json::object();
    j["scanned"] = c.scanned;
    j["high"] = c.high;
    j["medium"] = c.medium;
    j["low"] = c.low;
    j["unknown"] = c.unknown;
}

// A user tier wins whenever it is present, even if it is no tier word: automatic "high" with user
// "unknown" gives "unknown", not "high". The automatic tier counts only where the user tier is
// missing.
std::string effective_tier(const std::optional<std::string>& auto_tier, const std::optional<std::string>& user_tier) {
    const auto& taken = user_tier ? user_tier : auto_tier;
    return taken && is_tier_word(*taken) ? *taken : std::string("unknown");
}

// Lower is better, so an ascending sort puts high first and unknown last. Automatic "low" with
// user "medium" ranks 1.
int effective_tier_rank(const std::optional<std::string>& auto_tier, const std::optional<std::string>& user_tier) {
    const std::string t = effective_tier(auto_tier, user_tier);
    return t == "high" ? 0 : t == "medium" ? 1 : t == "low" ? 2 : 3;
}

// An id without a row is an error rather than a set of empty tiers; quality_set_user_tier relies
// on this to report an id that its update did not match.
Result<QualityTiers> read_photo_tiers(catalog::Connection& conn, int64_t photo_id) {
    auto st = conn.prepare(
        "SELECT quality_auto_tier, quality_user_tier, quality_user_tier_at\n"
        "         FROM photos WHERE id = ?1");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, photo_id);
    auto row = st->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return fail(fmt::format("No photo with id {} is in this catalog.", photo_id));
    QualityTiers t{photo_id, st->column_opt_text(0), st->column_opt_text(1), st->column_opt_text(2), {}};
    t.effective_tier = effective_tier(t.auto_tier, t.user_tier);
    return t;
}

// Commits batch by batch, so an error loses only the batch in hand, and a later run carries on
// with the rows still NULL. The loop depends on each row handled getting a non-null tier,
// "unknown" included, since the select would otherwise return it again.
Result<BackfillCounts> assess_tiers(const std::filesystem::path& library_root) {
    auto conn = catalog::open_catalog(library_root);
    if (!conn) return fail(std::move(conn.error()));
    BackfillCounts counts;
    for (;;) {
        // The rows are copied out so that the select is finished, at the end of the inner block,
        // before the transaction that changes the column it filters on.
        std::vector<Pending> batch;
        {
            auto st = conn->prepare(
                "SELECT id, camera_make, camera_model, rel_path\n"
                "         FROM photos\n"
                "         WHERE quality_auto_tier IS NULL\n"
                "         LIMIT ?1");
            if (!st) return fail(std::move(st.error()));
            st->bind(1, kBatch);
            for (;;) {
                auto row = st->step();
                if (!row) return fail(std::move(row.error()));
                if (!*row) break;
                batch.push_back({st->column_int(0), st->column_opt_text(1), st->column_opt_text(2), st->column_text(3)});
            }
        }
        if (batch.empty()) break;
        auto tx = catalog::Transaction::begin(*conn);
        if (!tx) return fail(std::move(tx.error()));
        auto update = conn->prepare("UPDATE photos SET quality_auto_tier = ?1 WHERE id = ?2");
        if (!update) return fail(std::move(update.error()));
        BackfillCounts this_batch;
        for (const auto& p : batch) {
            // RAW by the extension of the library copy's relative path.
            const bool raw = decode::is_raw_extension(false, core::lower_after_last_dot(p.rel_path));
            const auto tier = imaging::camera_quality_tier(p.make.value_or(""), p.model.value_or(""), raw, false, 0.0);
            // One prepared statement serves the whole batch. SQLite refuses new values on a
            // statement that has been stepped and not reset.
            update->reset();
            update->bind(1, imaging::tier_word(tier)).bind(2, p.id);
            if (auto done = update->run(); !done) return fail(std::move(done.error()));
            ++this_batch.scanned;
            switch (tier) {
                case imaging::QualityTier::High: ++this_batch.high; break;
                case imaging::QualityTier::Medium: ++this_batch.medium; break;
                case imaging::QualityTier::Low: ++this_batch.low; break;
                case imaging::QualityTier::Unknown: ++this_batch.unknown; break;
            }
        }
        // Lets go of the update statement before the commit. On an early return the same order
        // holds, because `update` is declared after `tx` and so is destroyed first.
        update = catalog::Statement();
        if (auto done = tx->commit(); !done) return fail(std::move(done.error()));
        counts.scanned += this_batch.scanned;
        counts.high += this_batch.high;
        counts.medium += this_batch.medium;
        counts.low += this_batch.low;
        counts.unknown += this_batch.unknown;
        // A short batch is the last: 12000 rows go as 5000, 5000 and 2000, then stop. With exactly
        // 5000, a second pass finds nothing and ends at the empty check.
        if (static_cast<int64_t>(batch.size()) < kBatch) break;
    }
    return counts;
}

Result<QualityTiers> quality_photo_tiers(command::CallContext& ctx, int64_t photo_id) {
    auto conn = open_library(ctx);
    if (!conn) return fail(std::move(conn.error()));
    return read_photo_tiers(*conn, photo_id);
}

// Surrounding white space is dropped but case counts: " high " is accepted, "High" is refused.
// "unknown" is stored like the others and then hides the automatic tier.
Result<QualityTiers> quality_set_user_tier(command::CallContext& ctx, int64_t photo_id, std::string tier) {
    const std::string word(core::trim_white_space(tier));
    if (!is_tier_word(word) && word != "unknown")
        return fail(fmt::format("\u201c{}\u201d is not a quality tier. Nothing was changed. The tiers are high, medium, "
                                "low and unknown.",
                                word));
    auto conn = open_library(ctx);
    if (!conn) return fail(std::move(conn.error()));
    auto st = conn->prepare(
        "UPDATE photos SET quality_user_tier=?2, quality_user_tier_at=datetime('now','localtime') WHERE id=?1");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, photo_id).bind(2, word);
    // An update that matches no row still succeeds, so a wrong id shows up only in the read that
    // follows.
    if (auto done = st->run(); !done) return fail(std::move(done.error()));
    return read_photo_tiers(*conn, photo_id);
}

// Despite the thread, this returns only when the assessment has ended. The join also makes it
// sound for the worker to use `root`, `result` and `crash` by reference and for this thread to
// read them afterwards.
Result<BackfillCounts> quality_tier_backfill_start(command::CallContext& ctx) {
    const auto s = ctx.state.settings_copy();
    if (!s.library_root || s.library_root->empty()) return fail("Open a vault first. There are no photos to assess yet.");
    const std::filesystem::path root(*s.library_root);
    // Background priority on a thread that ends with the work: a lowered thread cannot
    // always be raised again, and the command's own thread must stay at normal speed.
    std::optional<Result<BackfillCounts>> result;
    std::string crash;
    try {
        std::thread worker([&] {
            // An exception leaving a thread's function would end the process, so it is caught here
            // and its text handed over in `crash`. The outer catch covers a thread that cannot be
            // started.
            try {
                platform::ThreadBackgroundMode background;
                result = assess_tiers(root);
            } catch (const std::exception& e) {
                crash = e.what();
            } catch (...) {
                crash = "the work ended unexpectedly";
            }
        });
        worker.join();
    } catch (const std::exception& e) {
        return fail(fmt::format("Orrerium could not start that: {}", e.what()));
    }
    // `result` is empty only when the worker threw. An ordinary failure of assess_tiers is held
    // inside it and returned with its own sentence.
    if (!result) return fail(fmt::format("Orrerium could not start that: {}", crash.empty() ? "unknown" : crash));
    return std::move(*result);
}

void register_commands(command::CommandTable& table) {
    table.bind<&quality_tier_backfill_start>("quality_tier_backfill_start");
    table.bind<&quality_photo_tiers>("quality_photo_tiers");
    table.bind<&quality_set_user_tier>("quality_set_user_tier");
}

}  // namespace quality
