// The review moves of the Memes page: photos taken back among the pictures (and marked as not
// memes, a lesson for Steward) or put into the memes archive, one move batch per call, with
// the work gate held throughout so that no job moves files at the same time.
#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "jobs/gate.h"
#include "settings/folders.h"
#include "sorting/meme.h"
#include "sorting/organize.h"
#include "steward/steward_adapter.h"

namespace meme {

namespace fs = std::filesystem;

namespace {

// Looks at the entry itself: a symbolic link is not a regular file here, even when it points to
// one. A missing path gives false as well.
bool plain_file(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Judges the text of the path, step by step. An empty or absolute path is refused, and so is
// "a/../b", although it would end inside; "2023/x..jpg" passes because no whole step is "..".
bool stays_inside(const std::string& rel) {
    const fs::path p(rel);
    if (rel.empty() || p.is_absolute()) return false;
    return std::none_of(p.begin(), p.end(), [](const fs::path& step) { return step == ".."; });
}

// The place of the id depends on the text: with one, the text is ?1 and the id ?2; without, the id
// is ?1. The SQL given must match.
Status run(catalog::Connection& conn, const std::string& sql, int64_t id, const std::optional<std::string>& text = {}) {
    auto st = conn.prepare(sql);
    if (!st) return fail(std::move(st.error()));
    if (text) st->bind(1, *text).bind(2, id);
    else st->bind(1, id);
    return st->run();
}

// Both values are successes: Unchanged means that the photo needed no move, while problems travel
// as the error of the Result.
enum class Ended { Moved, Unchanged };

Result<Ended> archive_one(catalog::Connection& conn, const fs::path& root, const settings::Settings& s, int64_t batch,
                          int64_t id) {
    auto loaded = organize::load_route_row(conn, id);
    if (!loaded) return fail(std::move(loaded.error()));
    const organize::RouteRow& row = *loaded;
    // Asked before the archived check, so a photo that may not be scored as a meme gives an error
    // even if it is already archived.
    if (auto reason = store_meme_score(row.original_name, row.is_video, row.raw_linked, row.not_a_meme))
        return fail(fmt::format("{}: {}", row.original_name, *reason));
    if (row.meme_archived_at) return Ended::Unchanged;
    const auto archive = settings::memes_archive_dir(s);
    if (!archive) return fail(std::string("no library configured"));
    const fs::path source = root / row.rel_path;
    if (row.rel_path.empty() || !plain_file(source)) return fail(row.original_name + ": not on disk \u2014 left alone");
    // The archive is one flat folder: no Originals and no dated folders.
    auto now = organize::local_now(conn);
    if (!now) return fail(std::move(now.error()));
    organize::FilingStep step;
    step.after = organize::PrevState::of(row);
    step.after.archived_at = *now;
    step.after.routed_at.reset();
    // A photo routed earlier keeps the home recorded then. One with home 2023/05/a.jpg, now lying
    // in a memes folder, must still go back to 2023/05; only a photo with no home takes its
    // present path.
    step.after.home_rel = row.meme_home_rel.value_or(row.rel_path);
    step.after.routed_kind.reset();
    step.batch = batch;
    step.action = "archive";
    // The state before the move goes along with the new one, both taken from the row loaded above.
    step.prev = organize::PrevState::of(row);
    auto new_rel = organize::file_photo(conn, root, s, row, *archive, step);
    if (!new_rel) return fail(std::move(new_rel.error()));
    return Ended::Moved;
}

Result<Ended> to_pictures_one(catalog::Connection& conn, const fs::path& root, const settings::Settings& s,
                              int64_t batch, int64_t id) {
    auto loaded = organize::load_route_row(conn, id);
    if (!loaded) return fail(std::move(loaded.error()));
    const organize::RouteRow& row = *loaded;
    // Taken from the row as loaded, before the mark below is written.
    const auto prev = organize::PrevState::of(row);
    // The mark comes before any file is touched and stands even if the move fails. That is why the
    // later failures say that the choice was saved.
    if (auto marked = run(conn, "UPDATE photos SET not_a_meme=1, meme_routable=0, sort_verdict='photo' WHERE id=?1", id);
        !marked)
        return fail(std::move(marked.error()));
    // Recorded ahead of the check below, so the correction is kept for a photo that needs no move
    // too.
    steward_adapter::record_sort_correction(
        conn, {row.id, row.hash, row.original_name, row.meme_score, row.meme_reasons},
        static_cast<int>(organize::guessed_kind(row.meme_reasons)), steward_adapter::kPhoto, s.meme_move_threshold,
        "meme_review");
    if (!row.meme_routed_at && !row.meme_archived_at) return Ended::Unchanged;

    std::optional<fs::path> folder;
    // The recorded home is used for its folder only: 2023/05/a.jpg leads to 2023/05 under the
    // root. Without a usable home, the category folder for "others" is tried, and the dated folder
    // of the library layout comes last.
    if (row.meme_home_rel && stays_inside(*row.meme_home_rel)) folder = (root / *row.meme_home_rel).parent_path();
    const int32_t day = organize::day_of_month(row.taken_at);
    if (!folder) {
        auto dated = organize::category_folder_path(conn, s, "others", row.year, row.month, day);
        if (!dated) return fail(steward_adapter::choice_saved_move_failed(row.original_name, dated.error()));
        folder = *dated;
    }
    if (!folder)
        folder = root / organize::dated_folder(organize::LibraryLayout::parse(s.library_layout), row.year, row.month, day);
    const fs::path source = root / row.rel_path;
    if (row.rel_path.empty() || !plain_file(source))
        return fail(row.original_name + ": not on disk \u2014 the mark was still saved");
    organize::FilingStep step;
    step.after = prev;
    step.after.routed_at.reset();
    step.after.home_rel.reset();
    step.after.archived_at.reset();
    step.after.routed_kind.reset();
    step.batch = batch;
    step.action = "to_pictures";
    step.prev = prev;
    // Filing can fail with the file already moved. This flag carries that out of the call, so that
    // the sentence shown can tell the two cases apart.
    bool left_moved = false;
    auto new_rel = organize::file_photo(conn, root, s, row, *folder, step, &left_moved);
    if (!new_rel) return fail(organize::choice_saved_sentence(row.original_name, new_rel.error(), left_moved));
    return Ended::Moved;
}

}  // namespace

Result<MemeMoveOutcome> move_reviewed_memes(const command::State& state, const std::vector<int64_t>& photo_ids,
                                            std::string_view action) {
    if (photo_ids.empty()) return fail(std::string("Nothing selected."));
    if (auto held = jobs::refuse_if_gate_held(state); !held) return fail(std::move(held.error()));
    // The gate is a local declared before the connection, so it is released last, after the
    // catalog is let go. Settings are copied only once it is held.
    auto gate = jobs::begin_exclusive_change(state);
    if (!gate) return fail(std::move(gate.error()));
    const auto s = state.settings_copy();
    if (settings::is_blank(s.library_root)) return fail(std::string("no library configured"));
    const fs::path root(*s.library_root);
    auto conn = catalog::open_catalog(root);
    if (!conn) return fail(std::move(conn.error()));
    auto batch = next_move_batch(*conn);
    if (!batch) return fail(std::move(batch.error()));

    MemeMoveOutcome out;
    for (int64_t id : photo_ids) {
        // Starts as a failure, so an action that matches neither branch is reported for each photo
        // and moves nothing.
        Result<Ended> ended = fail("unknown action " + std::string(action));
        if (action == "archive") ended = archive_one(*conn, root, s, *batch, id);
        else if (action == "to_pictures") ended = to_pictures_one(*conn, root, s, *batch, id);
        // One photo's failure does not end the call. Past kMaxErrors the sentences are dropped, so
        // the counts and errors together may come to fewer than the ids given.
        if (!ended) {
            if (out.errors.size() < kMaxErrors) out.errors.push_back(std::move(ended.error()));
            continue;
        }
        if (*ended == Ended::Moved) ++out.moved;
        else ++out.unchanged;
    }
    // A photo whose file moved but whose filing columns could not be written is an error and
    // still has its row in the log: the batch is named so that it can be undone.
    const auto logged = conn->query_int("SELECT COUNT(*) FROM meme_moves WHERE batch=?1", *batch);
    // The condition is the whole "or", not its second half. A batch of 0 means there is nothing to
    // undo, as when every photo was unchanged. If the count cannot be read, the moves counted
    // above decide alone.
    out.batch = out.moved || (logged && *logged && **logged > 0) ? *batch : 0;
    return out;
}

Result<MemeMoveOutcome> memes_to_pictures(command::CallContext& ctx, std::vector<int64_t> photo_ids) {
    return move_reviewed_memes(ctx.state, photo_ids, "to_pictures");
}

Result<MemeMoveOutcome> memes_archive_selected(command::CallContext& ctx, std::vector<int64_t> photo_ids) {
    return move_reviewed_memes(ctx.state, photo_ids, "archive");
}

}  // namespace meme
