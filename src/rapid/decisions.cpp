// The user's own sorting decisions: each call takes the one-change-at-a-time guard, one move
// batch, and files photo after photo; a photo that cannot be filed adds its sentence and the
// rest go on. The answer's batch is what Undo puts back.
#include <fmt/format.h>

#include "analytics/analytics.h"
#include "catalog/catalog.h"
#include "categories/categories.h"
#include "catmove/catmove.h"
#include "core/dates.h"
#include "rapid/rapid.h"
#include "settings/folders.h"
#include "sorting/organize.h"
#include "undo/manual_change.h"

namespace rapid {

namespace fs = std::filesystem;
using categories::RoutedKind;

namespace {

// The batch to name: the run's own when any move of it is in the log (a file that moved but
// whose filing the catalog refused is logged too, so that Undo can bring it back).
int64_t batch_to_name(catalog::Connection& conn, int64_t batch, uint64_t moved) {
    if (moved > 0) return batch;
    auto logged = conn.query_int("SELECT COUNT(*) FROM meme_moves WHERE batch=?1", batch);
    return logged && *logged && **logged > 0 ? batch : 0;
}

}  // namespace

Result<meme::MemeMoveOutcome> sorting_decide(command::CallContext& ctx, std::vector<int64_t> photo_ids,
                                             std::string kind) {
    if (photo_ids.empty()) return fail(std::string("Nothing selected."));
    const RoutedKind verdict = categories::kind_for_verdict(kind);
    if (verdict == RoutedKind::unsure) return fail(std::string("Choose a picture, a meme or a screenshot."));
    auto guard = undo::begin_manual_change(ctx.state);
    if (!guard) return fail(std::move(guard.error()));
    const auto s = ctx.state.settings_copy();
    if (settings::is_blank(s.library_root)) return fail(std::string("no library configured"));
    const fs::path root(*s.library_root);
    auto conn = catalog::open_catalog(root);
    if (!conn) return fail(std::move(conn.error()));
    auto batch = meme::next_move_batch(*conn);
    if (!batch) return fail(std::move(batch.error()));

    meme::MemeMoveOutcome out;
    for (int64_t id : photo_ids) {
        auto filed = organize::set_sort_verdict(*conn, root, s, *batch, id, static_cast<int>(verdict), "unsure_editor");
        if (!filed) {
            if (out.errors.size() < meme::kMaxErrors) out.errors.push_back(std::move(filed.error()));
        } else if (*filed) {
            ++out.moved;
        } else {
            ++out.unchanged;
        }
    }
    if (out.moved > 0)
        analytics::record_event(root / ".orrerium", core::today_ymd(), analytics::ClassifyAction{out.moved});
    out.batch = batch_to_name(*conn, *batch, out.moved);
    return out;
}

Result<meme::MemeMoveOutcome> reclassify_photo(command::CallContext& ctx, int64_t photo_id, std::string category_code) {
    auto guard = undo::begin_manual_change(ctx.state);
    if (!guard) return fail(std::move(guard.error()));
    const auto s = ctx.state.settings_copy();
    if (settings::is_blank(s.library_root)) return fail(std::string("no library configured"));
    const fs::path root(*s.library_root);
    auto conn = catalog::open_catalog(root);
    if (!conn) return fail(std::move(conn.error()));

    Result<bool> moved = false;
    std::optional<int64_t> batch;
    if (category_code == "unknown") {
        // Unknown is where a photo goes when the user looked and could not say what it is: no
        // sort verdict is set, and the photo is filed there as it is.
        auto row = organize::load_route_row(*conn, photo_id);
        if (!row) return fail(std::move(row.error()));
        if (auto reason = meme::store_meme_score(row->original_name, row->is_video, row->raw_linked, row->not_a_meme))
            return fail(fmt::format("{}: {}", row->original_name, *reason));
        auto refusal = hand_filing_refusal(*conn, category_code);
        if (!refusal) return fail(std::move(refusal.error()));
        if (*refusal) return fail(std::move(**refusal));
        auto next = meme::next_move_batch(*conn);
        if (!next) return fail(std::move(next.error()));
        batch = *next;
        moved = catmove::file_into_category(*conn, root, s, *batch, photo_id, category_code);
    } else {
        auto kind = categories::require_fileable(*conn, category_code);
        if (!kind) return fail(std::move(kind.error()));
        auto next = meme::next_move_batch(*conn);
        if (!next) return fail(std::move(next.error()));
        batch = *next;
        moved = organize::set_sort_verdict(*conn, root, s, *batch, photo_id, static_cast<int>(*kind), "reclassify");
    }
    if (!moved) return fail(std::move(moved.error()));
    meme::MemeMoveOutcome out;
    out.moved = *moved ? 1 : 0;
    out.unchanged = *moved ? 0 : 1;
    out.batch = *moved ? *batch : 0;
    return out;
}

}  // namespace rapid
