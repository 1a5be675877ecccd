/*
 * Puts a batch of filing moves back under the manual change guard. It settles which batch is
 * meant, reads that batch's standing moves into memory, then undoes them one by one and counts the
 * results by kind.
 */
#include "undo/meme_moves.h"

#include <vector>

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "settings/folders.h"
#include "settings/settings.h"
#include "sorting/organize.h"
#include "undo/manual_change.h"

namespace undo {

namespace fs = std::filesystem;

namespace {
constexpr const char* kNothing = "There is nothing to undo.";
}  // namespace

Result<meme::MemeMoveOutcome> memes_undo_move(command::CallContext& ctx, std::optional<int64_t> batch) {
    // Declared before the connection, so on each return the connection is destroyed first and the
    // guard given back last.
    auto guard = begin_manual_change(ctx.state);
    if (!guard) return fail(std::move(guard.error()));
    const auto s = ctx.state.settings_copy();
    if (settings::is_blank(s.library_root)) return fail(std::string("no library configured"));
    const fs::path root(*s.library_root);
    auto conn = catalog::open_catalog(root);
    if (!conn) return fail(std::move(conn.error()));

    if (!batch) {
        auto newest = conn->query_int("SELECT MAX(batch) FROM meme_moves WHERE reversed_at IS NULL");
        if (!newest) return fail(std::move(newest.error()));
        // MAX over no rows still yields one row holding NULL, so an empty inner optional means no
        // move stands.
        if (!*newest) return fail(std::string(kNothing));
        batch = **newest;
    }
    std::vector<organize::MemeMoveRow> rows;
    {
        // Newest first matters when a photo moved twice in a batch: A to B as id 5, then B to C as
        // id 6, goes back C to B before B to A. The block ends the statement's life before the
        // first undo.
        auto st = conn->prepare(
            "SELECT id, photo_id, from_rel, to_rel, prev_state FROM meme_moves WHERE batch=?1 AND reversed_at IS NULL "
            "ORDER BY id DESC");
        if (!st) return fail("Orrerium could not read this batch's moved files: " + st.error());
        st->bind(1, *batch);
        for (;;) {
            auto row = st->step();
            if (!row) return fail("Orrerium could not read this batch's moved files: " + row.error());
            if (!*row) break;
            rows.push_back({st->column_int(0), st->column_int(1), st->column_text(2), st->column_text(3),
                            st->column_text(4)});
        }
    }
    if (rows.empty()) return fail(std::string(kNothing));

    meme::MemeMoveOutcome out;
    out.batch = *batch;
    for (const auto& row : rows) {
        // No transaction is opened around the loop here, so a failure at the third row returns its
        // sentence without reversing the first two.
        const auto undone = organize::undo_move_batch(*conn, root, s, *batch, row);
        using K = organize::MoveUndoOutcome::Kind;
        if (undone.kind == K::Failed) return fail(undone.sentence);
        // Only a file that went back counts as moved: a move whose file was no longer at its filed
        // place puts the filing back alone, and the page's "Put N files back" must not count it.
        if (undone.kind == K::MovedBack) ++out.moved;
        else if (undone.kind == K::CatalogOnly) ++out.unchanged;
    }
    return out;
}

}  // namespace undo
