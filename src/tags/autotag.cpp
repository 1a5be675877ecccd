/*
 * Supports tagging photos with a model: it chooses the file to show the model, reads back where a
 * job stopped, and stores and reads tag suggestions in the catalog. Apart from
 * open_library_catalog, which opens a connection from the current settings, the catalog functions
 * work on a connection or statement the caller owns. Some report a catalog failure as an error,
 * while others fall back to a plainer answer, so the return type shows which kind the caller has
 * to handle.
 */
#include "tags/autotag.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "catalog/catalog.h"
#include "core/filekinds.h"
#include "imaging/resample.h"
#include "settings/settings.h"
#include "tags/tagger.h"

namespace autotag {

namespace fs = std::filesystem;

namespace {

// A working copy good enough for the model: a plain file (a link is not followed) whose
// stored size is known and large enough.
bool copy_serves(const fs::path& copy, uint32_t min_side) {
    if (!core::is_plain_file(copy)) return false;
    const auto size = imaging::jpeg_stored_size(copy);
    return size && std::min(size->first, size->second) >= min_side;
}

}  // namespace

// The photo's own source is always the base of the result, and a suitable copy is only attached to
// it. Failing to get that source is an error; trouble reading the artifacts merely means no copy
// is attached or fewer are considered.
Result<proven_read::Source> pick_tagging_source(catalog::Connection& conn, const file_guard::Roots& roots,
                                                int64_t photo_id, uint32_t min_side) {
    auto own = proven_read::photo_source(conn, roots, photo_id);
    if (!own) return own;
    auto st = conn.prepare(
        "SELECT tier, rel_path, bytes, content_hash FROM artifacts WHERE photo_id=?1 AND tier IN ('screen','thumb')");
    if (!st) return own;
    st->bind(1, photo_id);
    std::optional<std::pair<fs::path, file_guard::ArtifactRow>> screen, thumb;
    for (;;) {
        auto row = st->step();
        // A failed step ends the loop just as the last row does, and the copies found so far still
        // count.
        if (!row || !*row) break;
        if (st->column_type(0) != SQLITE_TEXT || st->column_type(1) != SQLITE_TEXT) continue;
        const std::string rel = st->column_text(1);
        if (rel.empty()) continue;
        // A copy kept outside the library (beside the RAW vault) is recorded by its full path.
        const fs::path copy = roots.library / rel;
        if (!core::is_plain_file(copy)) continue;
        // A copy whose writer recorded no hash could be proven by its length alone, which
        // proves nothing: the photo's own file is read instead.
        if (st->column_type(3) != SQLITE_TEXT || st->column_text(3).empty()) continue;
        const std::string tier = st->column_text(0);
        // The recorded length and hash go along with the path, so the file can be checked against
        // them when it is read.
        file_guard::ArtifactRow recorded{photo_id, tier, rel, st->column_int(2), st->column_opt_text(3)};
        (tier == "screen" ? screen : thumb) = std::make_pair(copy, std::move(recorded));
    }
    // The screen copy is preferred, and the thumb gets its turn when the screen copy is absent or
    // too small.
    for (auto* chosen : {&screen, &thumb})
        if (*chosen && copy_serves((*chosen)->first, min_side)) {
            own->copy = std::move((*chosen)->second);
            return own;
        }
    return own;
}

std::optional<int64_t> resume_checkpoint(catalog::Connection& conn, int64_t job_id) {
    auto st = conn.prepare("SELECT checkpoint FROM jobs WHERE id=?1");
    if (!st) return std::nullopt;
    st->bind(1, job_id);
    auto row = st->step();
    // An unknown job, a NULL checkpoint and a failed read all give the same empty answer, so the
    // caller cannot tell them apart.
    if (!row || !*row || st->column_type(0) != SQLITE_INTEGER) return std::nullopt;
    return st->column_int(0);
}

Result<Library> open_library_catalog(const command::State& state) {
    const settings::Settings s = state.settings_copy();
    if (!s.library_root || s.library_root->empty()) return fail(settings::kNoLibraryFolder);
    fs::path root(*s.library_root);
    // The catalog must be opened before root is moved into the result below.
    auto conn = catalog::open_catalog(root);
    if (!conn) return fail(std::move(conn.error()));
    return Library{std::move(*conn), std::move(root)};
}

// Expects a prepared and bound statement whose columns are text, number and text, in that order.
// One bad row fails the whole read instead of being skipped.
Result<std::vector<PhotoTagRow>> collect_tag_rows(catalog::Statement& st) {
    std::vector<PhotoTagRow> rows;
    for (;;) {
        auto row = st.step();
        if (!row) return fail(std::move(row.error()));
        if (!*row) break;
        // Types are checked before any value is fetched, because SQLite leaves the column type
        // undefined after a conversion. An integer score is accepted too and read as a double.
        const int score_type = st.column_type(1);
        if (st.column_type(0) != SQLITE_TEXT || st.column_type(2) != SQLITE_TEXT ||
            (score_type != SQLITE_FLOAT && score_type != SQLITE_INTEGER))
            return fail(fmt::format("tag row {} holds a value of the wrong kind", rows.size() + 1));
        rows.push_back({st.column_text(0), st.column_double(1), st.column_text(2)});
    }
    return rows;
}

// The tags somebody has already confirmed or rejected for the photo. A failed query yields an
// empty or partial set, so an empty one does not prove that nothing was decided.
std::set<std::string> decided_tags(catalog::Connection& conn, int64_t photo_id) {
    std::set<std::string> out;
    auto st = conn.prepare(
        "SELECT tag FROM photo_tag\n"
        "WHERE photo_id = ?1 AND state IN ('confirmed','rejected')");
    if (!st) return out;
    st->bind(1, photo_id);
    for (;;) {
        auto row = st->step();
        if (!row || !*row) break;
        out.insert(st->column_text(0));
    }
    return out;
}

// Records the scan and then its suggestions in several statements without opening a transaction; a
// caller that needs all or nothing must supply one. With no suggestions the scan row is still
// written with found 0, which sets the photo apart from one never scanned.
Status save_tag_scan(catalog::Connection& conn, int64_t photo_id, std::string_view model_id, std::string_view vocab_id,
                     float seen_fraction, std::span<const glimmer::tags::AcceptedTag> suggestions) {
    auto scan = conn.prepare(
        "INSERT OR REPLACE INTO photo_tag_scan\n"
        "(photo_id, model_id, vocab_id, found, seen_fraction)\n"
        "VALUES (?1, ?2, ?3, ?4, ?5)");
    if (!scan) return fail(std::move(scan.error()));
    scan->bind(1, photo_id)
        .bind(2, model_id)
        .bind(3, vocab_id)
        .bind(4, static_cast<int64_t>(suggestions.size()))
        .bind(5, static_cast<double>(seen_fraction));
    if (auto ok = scan->run(); !ok) return ok;
    // The front of the list is what gets kept, so the caller's order decides which suggestions
    // survive.
    const std::size_t stored = std::min(suggestions.size(), kStoredSuggestions);
    for (std::size_t i = 0; i < stored; ++i) {
        // IGNORE leaves a conflicting existing row untouched, so a new scan does not overwrite its
        // score or a decision already made on it.
        auto st = conn.prepare(
            "INSERT OR IGNORE INTO photo_tag(photo_id, tag, score, model_id)\n"
            "VALUES (?1, ?2, ?3, ?4)");
        if (!st) return fail(std::move(st.error()));
        st->bind(1, photo_id).bind(2, suggestions[i].phrase).bind(3, static_cast<double>(suggestions[i].score)).bind(4, model_id);
        if (auto ok = st->run(); !ok) return ok;
    }
    return {};
}

// Counts rows rather than trusting the id as a position: with ids 1, 2 and 5, the answer for 5 is
// 3.
Result<int64_t> count_done_through(catalog::Connection& conn, int64_t photo_id) {
    auto n = conn.query_int("SELECT COUNT(*) FROM photos WHERE id <= ?1", photo_id);
    if (!n) return fail(std::move(n.error()));
    return n->value_or(0);
}

core::Json progress_detail(const TagCounts& c, std::string_view model_id, std::string_view model_name,
                           std::size_t phrases, float floor) {
    core::Json j = core::Json::object();
    j["phase"] = "auto_tag";
    j["model"] = model_id;
    j["model_name"] = model_name;
    j["vocabulary"] = phrases;
    j["floor"] = static_cast<double>(floor);
    j["tagged"] = c.tagged;
    j["untagged"] = c.untagged;
    j["unreadable"] = c.unreadable;
    // Stays at 0 if done has overtaken the total, rather than going below it.
    j["remaining"] = c.total > c.done ? c.total - c.done : 0;
    j["current"] = c.current;
    j["errors"] = c.errors;
    return j;
}

std::string_view model_missing_sentence() { return tagger::model_missing_sentence(); }

}  // namespace autotag
