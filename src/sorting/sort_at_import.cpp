/*
 * Carries a user's earlier sorting answer over to a new photo with the same hash, stores the
 * photo's size and meme evidence, and can file it at import. The two registered analysers write to
 * the photo's row. route_at_import must run after those writes: it uses the verdict it is passed
 * only as a gate, while organize::route_photo decides from the row it loads. Failures leave the
 * photo unrouted and are not returned to the caller.
 */
#include "sorting/sort_at_import.h"

#include <cstdint>
#include <iostream>

#include "library/first_look.h"
#include "sorting/meme.h"
#include "sorting/organize.h"
#include "steward/steward_adapter.h"

namespace sort_at_import {

// The newest row alone decides. If it holds some other kind, such as "ticket", the result is empty
// and older rows are not consulted.
Result<std::optional<std::string>> remembered_sort_choice(catalog::Connection& conn, std::string_view hash) {
    if (hash.empty()) return std::optional<std::string>();
    auto st = conn.prepare("SELECT chosen_kind FROM sort_corrections WHERE hash = ?1 ORDER BY id DESC LIMIT 1");
    if (!st) return fail(st.error());
    st->bind(1, hash);
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<std::string>();
    const std::string kind = st->column_text(0);
    if (kind == "photo" || kind == "meme" || kind == "screenshot" || kind == "unsure") return std::optional(kind);
    return std::optional<std::string>();
}

std::optional<std::string> route_at_import(catalog::Connection& conn, const std::filesystem::path& library_root,
                                           const settings::Settings& s, int64_t photo_id,
                                           const std::optional<first_look::MemeVerdict>& meme) {
    if (!meme || !meme->routable || !s.meme_auto_route) return std::nullopt;
    const uint8_t threshold = settings::meme_move_threshold_in_use(s);
    // Cheap early exit at the lower edge of the unsure band: with threshold 70 and band 20, a
    // score of 49 stops here and 50 goes on. The signed difference may fall below zero, and then
    // no score is too low.
    if (meme->score < int64_t{threshold} - int64_t{settings::unsure_band_in_use(s)}) return std::nullopt;
    auto batch = meme::next_move_batch(conn);
    if (!batch) {
        std::cerr << "meme auto-route skipped for photo " << photo_id << ": " << batch.error() << "\n";
        return std::nullopt;
    }
    const auto learning = steward_adapter::learning_state(conn);
    auto routed = organize::route_photo(conn, library_root, s, *batch, photo_id, threshold, *learning);
    if (!routed) {
        std::cerr << "meme auto-route skipped for photo " << photo_id << ": " << routed.error() << "\n";
        return std::nullopt;
    }
    // False is no error: the photo stays where it was, for instance because its category takes no
    // moves.
    if (!*routed) return std::nullopt;
    // route_photo reports only that it moved the file, so the kind is read back from the row. An
    // empty result from here on does not undo the move.
    auto st = conn.prepare("SELECT routed_kind FROM photos WHERE id=?1");
    if (!st) return std::nullopt;
    st->bind(1, photo_id);
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    return st->column_opt_text(0);
}

namespace {

void apply_remembered_choice(catalog::Connection& conn, const first_look::NewPhoto& photo) {
    auto choice = remembered_sort_choice(conn, photo.hash);
    if (!choice || !*choice) return;
    auto facts = conn.prepare("SELECT original_name, is_video, raw_linked, COALESCE(not_a_meme,0) FROM photos WHERE id=?1");
    if (!facts) return;
    facts->bind(1, photo.photo_id);
    auto row = facts->step();
    if (!row || !*row) return;
    if (meme::store_meme_score(facts->column_text(0), facts->column_int(1) != 0, facts->column_int(2) != 0,
                               facts->column_int(3) != 0))
        return;
    // The NULL check keeps a verdict already on the row. Only "photo" sets not_a_meme and clears
    // meme_routable; other choices leave both as they were, with a null not_a_meme becoming 0.
    auto up = conn.prepare(
        "UPDATE photos SET sort_verdict=?1, not_a_meme=CASE WHEN ?1='photo' THEN 1 ELSE COALESCE(not_a_meme,0) END, "
        "meme_routable=CASE WHEN ?1='photo' THEN 0 ELSE meme_routable END WHERE id=?2 AND sort_verdict IS NULL");
    if (!up) return;
    up->bind(1, **choice).bind(2, photo.photo_id);
    (void)up->run();
}

void write_size_and_meme_score(catalog::Connection& conn, const first_look::NewPhoto& photo) {
    // One UPDATE sets all five columns, so a photo with a width but no score gets NULL in the
    // three meme columns. With neither, the row is left untouched.
    if (!photo.width && !photo.meme) return;
    auto st = conn.prepare(
        "UPDATE photos SET width=?1, height=?2, meme_score=?3, meme_reasons=?4, meme_routable=?5 WHERE id=?6");
    if (!st) return;
    st->bind(1, photo.width ? std::optional<int64_t>(*photo.width) : std::nullopt);
    st->bind(2, photo.height ? std::optional<int64_t>(*photo.height) : std::nullopt);
    st->bind(3, photo.meme ? std::optional<int64_t>(photo.meme->score) : std::nullopt);
    st->bind(4, photo.meme ? std::optional<std::string>(photo.meme->reasons) : std::nullopt);
    st->bind(5, photo.meme ? std::optional<int64_t>(photo.meme->routable ? 1 : 0) : std::nullopt);
    st->bind(6, photo.photo_id);
    (void)st->run();
}

}  // namespace

void register_analysers() {
    // In this order: both write meme_routable, and preparation's meme score has the last word.
    first_look::add("remembered sort choice", apply_remembered_choice);
    first_look::add("pixel size and meme score", write_size_and_meme_score);
}

}  // namespace sort_at_import
