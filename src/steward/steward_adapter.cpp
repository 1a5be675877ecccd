#include "steward/steward_adapter.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "core/text.h"
#include "platform/digest.h"

namespace steward_adapter {

namespace {

struct KindCode {
    const char* code;
    float weight;
};
// Positive leans towards screenshot, negative towards meme.
constexpr KindCode kKindCodes[] = {
    {"axis_edges", 1},           {"pure_runs", 1},     {"palette_poverty", 1},
    {"screen_dims", 1},          {"dense_interior_edges", 3}, {"name_screenshot", 2},
    {"caption_band", -1},        {"photo_interior", -3},      {"name_meme", -2},
};

struct RestraintCode {
    const char* code;
    float points;
};
constexpr RestraintCode kRestraintCodes[] = {
    {"no_exif", 25},      {"text_density", 30}, {"flat_color", 20},      {"ui_chrome", 20},
    {"name_hit", 15},     {"caption_band", 12}, {"axis_edges", 12},      {"pure_runs", 12},
    {"palette_poverty", 10}, {"screen_dims", 8}, {"png_large", 5},
};

struct Sentence {
    std::string_view code;
    std::string_view says;
};
constexpr Sentence kSentences[] = {
    {"no_exif", "no camera information \u2014 it did not come from a camera"},
    {"text_density", "the picture is dense with readable text"},
    {"flat_color", "large areas of perfectly flat colour"},
    {"ui_chrome", "a full-width bar across the top or bottom, like a status or title bar"},
    {"name_hit", "the file name looks machine-generated"},
    {"png_large", "a large PNG, which cameras do not produce"},
    {"caption_band", "a caption band above or below the picture"},
    {"photo_interior", "there is a real photograph underneath the text"},
    {"name_meme", "the file name says \u201cmeme\u201d"},
    {"axis_edges", "most of its edges run straight up-down or left-right"},
    {"pure_runs", "long runs of identical pixels"},
    {"palette_poverty", "very few distinct colours"},
    {"screen_dims", "the exact size of a common phone or monitor screen"},
    {"dense_interior_edges", "hard-edged detail right across the frame, the way text and buttons are"},
    {"name_screenshot", "the file name says \u201cscreenshot\u201d"},
    {"camera_exif", "it carries real camera information, so it is never moved automatically"},
    {"not_enough_pixels", "too small to judge"},
    {"photographic_gradient", "the middle of the frame is smooth, like a sky or a backdrop"},
    {"looks_like_a_document", "it looks like a scanned page"},
    {"bordered_or_letterboxed", "it has bars, but the picture inside them is photographic"},
};

std::string without_trailing_stops(std::string_view cause) {
    while (cause.ends_with('.')) cause.remove_suffix(1);
    return std::string(cause);
}

}  // namespace

std::optional<int64_t> signed_decimal(std::string_view text) {
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('-')) return std::nullopt;
    }
    int64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}


std::optional<std::string_view> known_sentence(std::string_view code) {
    for (const auto& s : kSentences)
        if (s.code == code) return s.says;
    return std::nullopt;
}

std::string describe_signal(std::string_view code) {
    return std::string(known_sentence(code).value_or("an older signal this version no longer recognises"));
}

std::vector<std::string> reasons_in_words(std::string_view reasons) {
    std::vector<std::string> out;
    for (;;) {
        const std::size_t comma = reasons.find(',');
        const std::string_view item = core::trim_white_space(reasons.substr(0, comma));
        // "~" kind evidence, "!" protections and the "#" guess are the detector's workings, not
        // reasons a person is shown; a code met twice is said twice, as it was recorded.
        if (!item.empty() && !item.starts_with('!') && !item.starts_with('~') && !item.starts_with('#'))
            out.push_back(describe_signal(item));
        if (comma == std::string_view::npos) break;
        reasons.remove_prefix(comma + 1);
    }
    return out;
}

std::string vocabulary_id() {
    platform::Blake3 h;
    h.update(std::string_view("steward-vocabulary-v1"));
    const uint8_t zero[1] = {0};
    for (const auto& k : kKindCodes) {
        h.update(std::span<const uint8_t>(zero));
        h.update(std::string_view("evidence:"));
        h.update(std::string_view(k.code));
    }
    for (const auto& r : kRestraintCodes) {
        h.update(std::span<const uint8_t>(zero));
        h.update(std::string_view("signal:"));
        h.update(std::string_view(r.code));
    }
    return h.hex().substr(0, 16);
}

steward::LearningParameters SortDomain::parameters() const {
    steward::LearningParameters p;
    p.min_corrections = 20;
    p.window = 400;
    p.kind_prior = 10.0f;
    p.restraint_prior = 10.0f;
    p.max_penalty = 25.0f;
    p.kind_scale = 3.0f;
    p.enabled_by_default = true;
    return p;
}

const std::vector<std::string>& SortDomain::kind_codes() const {
    static const std::vector<std::string> codes = [] {
        std::vector<std::string> v;
        for (const auto& k : kKindCodes) v.emplace_back(k.code);
        return v;
    }();
    return codes;
}

float SortDomain::shipped_kind_weight(std::string_view code) const {
    for (const auto& k : kKindCodes)
        if (code == k.code) return k.weight;
    return 0;
}

const std::vector<std::string>& SortDomain::restraint_codes() const {
    static const std::vector<std::string> codes = [] {
        std::vector<std::string> v;
        for (const auto& r : kRestraintCodes) v.emplace_back(r.code);
        return v;
    }();
    return codes;
}

float SortDomain::shipped_points(std::string_view code) const {
    for (const auto& r : kRestraintCodes)
        if (code == r.code) return r.points;
    return 0;
}

const SortDomain& sort_domain() {
    static const SortDomain domain;
    return domain;
}

steward::Answer answer_of_word(std::string_view word) {
    if (word == "meme") return steward::Answer::of_category(1);
    if (word == "screenshot") return steward::Answer::of_category(0);
    if (word == "unsure") return steward::Answer::unsure();
    return steward::Answer::keep();
}

std::string_view word_of_answer(steward::Answer a) {
    if (a.kind == steward::Answer::Kind::unsure) return "unsure";
    if (a.is_category(0)) return "screenshot";
    if (a.is_category(1)) return "meme";
    return "photo";
}

steward::Correction read_correction_row(std::string_view guessed_kind, std::string_view chosen_kind, int64_t score,
                                        std::string_view reasons, int64_t move_threshold) {
    steward::Correction c;
    c.guessed = answer_of_word(guessed_kind);
    c.chosen = answer_of_word(chosen_kind);
    c.score = static_cast<uint8_t>(std::clamp<int64_t>(score, 0, 100));
    c.move_threshold = static_cast<uint8_t>(std::clamp<int64_t>(move_threshold, 0, 100));
    size_t start = 0;
    while (start <= reasons.size()) {
        size_t comma = reasons.find(',', start);
        if (comma == std::string_view::npos) comma = reasons.size();
        const std::string_view item = reasons.substr(start, comma - start);
        start = comma + 1;
        if (item.empty()) continue;
        if (item.front() == '~') {
            c.evidence.emplace_back(item.substr(1));
            continue;
        }
        const std::string_view trimmed = core::trim_white_space(item);
        if (trimmed.empty() || trimmed.front() == '!' || trimmed.front() == '#' || trimmed.front() == '~') continue;
        c.signals.emplace_back(trimmed);
    }
    return c;
}

namespace {
constexpr CorrectionsTable kSortCorrections{"sort_corrections", &word_of_answer, &read_correction_row, true};
}  // namespace

int64_t latest_correction_id(catalog::Connection& conn, const CorrectionsTable& table) {
    auto v = conn.query_int(fmt::format("SELECT COALESCE(MAX(id),0) FROM {}", table.name));
    return v && *v ? **v : 0;
}

Result<std::vector<steward::Correction>> corrections_after(catalog::Connection& conn, const CorrectionsTable& table,
                                                           int64_t reset) {
    auto st = conn.prepare(fmt::format(
        "SELECT guessed_kind, chosen_kind, score, reasons, move_threshold FROM {} WHERE id > ?1{} ORDER BY id",
        table.name, table.forgets_rows ? " AND forgotten = 0" : ""));
    if (!st) return fail(fmt::format("{} is not readable", table.name));
    st->bind(1, reset);
    std::vector<steward::Correction> out;
    for (;;) {
        auto row = st->step();
        if (!row) return fail(std::move(row.error()));
        if (!*row) break;
        out.push_back(table.read_row(st->column_text(0), st->column_text(1), st->column_int(2), st->column_text(3),
                                     st->column_int(4)));
    }
    return out;
}

Result<uint64_t> correction_count(catalog::Connection& conn, const CorrectionsTable& table) {
    auto v = conn.query_int(fmt::format("SELECT COUNT(*) FROM {}", table.name));
    if (!v) return fail(std::move(v.error()));
    return static_cast<uint64_t>(std::max<int64_t>(0, v->value_or(0)));
}

Result<int64_t> reset_to_latest(catalog::Connection& conn, const CorrectionsTable& table, std::string_view reset_key) {
    const int64_t id = latest_correction_id(conn, table);
    if (auto put = learning_state_put(conn, reset_key, std::to_string(id)); !put) return fail(put.error());
    return id;
}

Status append_correction(catalog::Connection& conn, const CorrectionsTable& table,
                         const steward::SuppliedCorrection& c) {
    std::string reasons;
    for (const auto& s : c.signals) reasons += (reasons.empty() ? "" : ",") + s;
    for (const auto& e : c.evidence) reasons += (reasons.empty() ? "~" : ",~") + e;
    auto st = conn.prepare(fmt::format(
        "INSERT INTO {}(photo_id, hash, original_name, guessed_kind, chosen_kind, score, reasons, move_threshold, "
        "source) VALUES (NULL,?1,'',?2,?3,?4,?5,?6,?7)",
        table.name));
    if (!st) return fail(std::move(st.error()));
    st->bind(1, c.subject_key)
        .bind(2, table.word_of_answer(c.guessed))
        .bind(3, table.word_of_answer(c.chosen))
        .bind(4, static_cast<int64_t>(c.score))
        .bind(5, reasons)
        .bind(6, static_cast<int64_t>(c.move_threshold))
        .bind(7, c.source);
    return st->run();
}

int64_t latest_correction_id(catalog::Connection& conn) { return latest_correction_id(conn, kSortCorrections); }

Result<std::vector<steward::Correction>> corrections_since_reset(catalog::Connection& conn) {
    return corrections_after(conn, kSortCorrections, reset_point(conn));
}

Result<uint64_t> correction_count(catalog::Connection& conn) { return correction_count(conn, kSortCorrections); }

std::optional<std::string> learning_state_get(catalog::Connection& conn, std::string_view key) {
    auto st = conn.prepare("SELECT value FROM learning_state WHERE key=?1");
    if (!st) return std::nullopt;
    st->bind(1, key);
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    return st->column_text(0);
}

Status learning_state_put(catalog::Connection& conn, std::string_view key, std::string_view value) {
    auto st = conn.prepare(
        "INSERT INTO learning_state(key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, key).bind(2, value);
    return st->run();
}

bool learning_enabled(catalog::Connection& conn) {
    auto v = learning_state_get(conn, "enabled");
    return !v || *v == "1";
}

Status set_learning_enabled(catalog::Connection& conn, bool on) {
    return learning_state_put(conn, "enabled", on ? "1" : "0");
}

int64_t reset_point(catalog::Connection& conn) {
    auto v = learning_state_get(conn, "reset_at_id");
    if (!v) return 0;
    return signed_decimal(*v).value_or(0);
}

Result<int64_t> reset_learning(catalog::Connection& conn) {
    return reset_to_latest(conn, kSortCorrections, "reset_at_id");
}

steward::StoreSnapshot learning_snapshot(catalog::Connection& conn) {
    return {latest_correction_id(conn), reset_point(conn), learning_enabled(conn)};
}

Status append_correction(catalog::Connection& conn, const steward::SuppliedCorrection& c) {
    return append_correction(conn, kSortCorrections, c);
}

std::expected<void, std::string> CatalogStore::append_correction(std::string_view,
                                                                 const steward::SuppliedCorrection& c) {
    return steward_adapter::append_correction(conn_, c);
}
std::expected<std::vector<steward::Correction>, std::string> CatalogStore::corrections_since_reset(std::string_view) {
    return steward_adapter::corrections_since_reset(conn_);
}
std::expected<uint64_t, std::string> CatalogStore::correction_count(std::string_view) {
    return steward_adapter::correction_count(conn_);
}
bool CatalogStore::learning_enabled(std::string_view) { return steward_adapter::learning_enabled(conn_); }
std::expected<void, std::string> CatalogStore::set_learning_enabled(std::string_view, bool on) {
    return steward_adapter::set_learning_enabled(conn_, on);
}
int64_t CatalogStore::reset_point(std::string_view) { return steward_adapter::reset_point(conn_); }
std::expected<int64_t, std::string> CatalogStore::reset(std::string_view) {
    return steward_adapter::reset_learning(conn_);
}
steward::StoreSnapshot CatalogStore::snapshot(std::string_view) { return learning_snapshot(conn_); }

void record_sort_correction(catalog::Connection& conn, const DecidedPhoto& photo, int guessed, int chosen,
                            int64_t move_threshold, std::string_view source) {
    static constexpr std::string_view kWords[] = {"photo", "meme", "screenshot", "unsure"};
    if (guessed < 0 || chosen < 0 || guessed > 3 || chosen > 3) return;
    const int64_t threshold = std::clamp<int64_t>(move_threshold, 50, 100);
    auto st = conn.prepare(
        "INSERT INTO sort_corrections(photo_id, hash, original_name, guessed_kind, chosen_kind, score, reasons, "
        "move_threshold, source) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9)");
    if (!st) return;
    st->bind(1, photo.id)
        .bind(2, photo.hash)
        .bind(3, photo.original_name)
        .bind(4, kWords[guessed])
        .bind(5, kWords[chosen])
        .bind(6, photo.meme_score)
        .bind(7, photo.meme_reasons)
        .bind(8, threshold)
        .bind(9, source);
    (void)st->run();  // a decision stands even when its record could not be kept
}

std::string choice_saved_move_failed(std::string_view subject, std::string_view cause) {
    return fmt::format("{}: {}. Your choice was still saved. The file stayed where it is.", subject,
                       without_trailing_stops(cause));
}

std::string choice_saved_record_failed(std::string_view subject, std::string_view cause) {
    return fmt::format(
        "{}: the file moved, but the catalog did not finish recording the move ({}). Your choice was still saved.",
        subject, without_trailing_stops(cause));
}

}  // namespace steward_adapter
