#include "importer/first_analysis.h"

#include "importer/text_at_import.h"
#include "settings/settings.h"
#include "sorting/meme.h"

namespace importer {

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

namespace {

void apply_remembered_choice(catalog::Connection& conn, int64_t photo_id, std::string_view hash) {
    auto choice = remembered_sort_choice(conn, hash);
    if (!choice || !*choice) return;
    auto facts = conn.prepare("SELECT original_name, is_video, raw_linked, COALESCE(not_a_meme,0) FROM photos WHERE id=?1");
    if (!facts) return;
    facts->bind(1, photo_id);
    auto row = facts->step();
    if (!row || !*row) return;
    if (meme::store_meme_score(facts->column_text(0), facts->column_int(1) != 0, facts->column_int(2) != 0,
                               facts->column_int(3) != 0))
        return;
    auto up = conn.prepare(
        "UPDATE photos SET sort_verdict=?1, not_a_meme=CASE WHEN ?1='photo' THEN 1 ELSE COALESCE(not_a_meme,0) END, "
        "meme_routable=CASE WHEN ?1='photo' THEN 0 ELSE meme_routable END WHERE id=?2 AND sort_verdict IS NULL");
    if (!up) return;
    up->bind(1, **choice).bind(2, photo_id);
    (void)up->run();
}

void write_text(catalog::Connection& conn, int64_t photo_id, const RecognizedText& t) {
    auto st = conn.prepare(
        "INSERT OR REPLACE INTO photo_text (photo_id, text, word_count, line_count, text_density, coverage, engine, "
        "lang, truncated, scanned_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9, datetime('now','localtime'))");
    if (!st) return;
    st->bind(1, photo_id).bind(2, t.text).bind(3, int64_t{t.word_count}).bind(4, int64_t{t.line_count});
    st->bind(5, static_cast<double>(t.text_density)).bind(6, 0.0).bind(7, kTextEngine).bind(8, t.lang);
    st->bind(9, int64_t{t.truncated ? 1 : 0});
    (void)st->run();
    // The boarding-pass and ticket evidence of the text is scored by the passes module once it
    // is part of the program; until then the text is kept for it.
}

}  // namespace

void first_analysis(catalog::Connection& conn, const std::filesystem::path& /*library_root*/, const settings::Settings& s,
                    int64_t photo_id, const StagedFile& item, RoutingTallies& /*tallies*/) {
    apply_remembered_choice(conn, photo_id, item.hash);
    if (item.text) write_text(conn, photo_id, *item.text);
    if (item.width || item.meme) {
        auto st = conn.prepare(
            "UPDATE photos SET width=?1, height=?2, meme_score=?3, meme_reasons=?4, meme_routable=?5 WHERE id=?6");
        if (st) {
            st->bind(1, item.width ? std::optional<int64_t>(*item.width) : std::nullopt);
            st->bind(2, item.height ? std::optional<int64_t>(*item.height) : std::nullopt);
            st->bind(3, item.meme ? std::optional<int64_t>(item.meme->score) : std::nullopt);
            st->bind(4, item.meme ? std::optional<std::string>(item.meme->reasons) : std::nullopt);
            st->bind(5, item.meme ? std::optional<int64_t>(item.meme->routable ? 1 : 0) : std::nullopt);
            st->bind(6, photo_id);
            (void)st->run();
        }
    }
    (void)s;
    // Routing a meme at once needs a meme score, which only the meme detector gives; the
    // detector and the router are not part of this program yet, so no photo arrives here
    // with one and nothing is routed.
}

}  // namespace importer
