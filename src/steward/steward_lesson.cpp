#include "steward/steward_lesson.h"

#include <vector>

#include "core/dates.h"
#include "core/text.h"
#include "steward/steward_adapter.h"

namespace steward_lesson {

std::string_view band_for(float v) {
    if (v < 0.2f) return "lt20";
    if (v < 0.4f) return "b20_40";
    if (v < 0.6f) return "b40_60";
    if (v < 0.8f) return "b60_80";
    if (v < 0.95f) return "b80_95";
    return "gte95";
}

std::optional<std::string_view> text_density_band(std::optional<float> density) {
    if (!density || !std::isfinite(*density) || *density < 0.0f) return std::nullopt;
    // The densest fifth of text already counts as full: the scale tops out just below 0.2.
    const float y = *density / 0.19999999f;
    return band_for(y);
}

LessonFacts lesson_facts(catalog::Connection& conn, int64_t photo_id, const std::optional<std::string>& previous,
                         std::string_view chosen) {
    LessonFacts f;
    if (auto st = conn.prepare("SELECT text_density FROM photo_text WHERE photo_id = ?1")) {
        st->bind(1, photo_id);
        if (auto row = st->step(); row && *row && !st->is_null(0))
            f.text_density = static_cast<float>(st->column_double(0));
    }
    f.was_in_a_category_folder = previous.has_value() && *previous != "unknown";
    f.already_in_chosen = previous.has_value() && *previous == chosen;
    f.was_in_unknown = previous.has_value() && *previous == "unknown";
    return f;
}

std::optional<std::string> stored_surface(const std::optional<std::string>& surface) {
    if (!surface) return std::nullopt;
    if (*surface == "batch_review" || *surface == "mass_confirm") return *surface;
    return std::string("sort_the_others");
}

namespace {

std::string joined(const std::vector<std::string_view>& items) {
    std::string out;
    for (auto item : items) {
        if (!out.empty()) out += ',';
        out += item;
    }
    return out;
}

std::optional<int64_t> flag(const std::optional<bool>& b) {
    if (!b) return std::nullopt;
    return *b ? 1 : 0;
}

std::optional<int64_t> byte_range(const std::optional<int64_t>& v) {
    if (!v || *v < 0 || *v > 255) return std::nullopt;
    return v;
}

}  // namespace

Result<std::optional<int64_t>> queue_lesson(catalog::Connection& conn, bool queue, const LessonInput& lesson) {
    if (!queue || lesson.chosen == "unknown") return std::optional<int64_t>{};
    if (auto held = conn.query_int("SELECT COUNT(*) FROM steward_lessons"); held && *held && **held >= kLessonCap)
        return fail(kQueueFull);

    std::vector<std::string_view> signals, evidence;
    std::string_view rest = lesson.reasons;
    for (;;) {
        const std::size_t comma = rest.find(',');
        std::string_view piece = core::trim_white_space(rest.substr(0, comma));
        if (!piece.empty()) {
            if (piece.starts_with('~')) evidence.push_back(piece.substr(1));
            else signals.push_back(piece);
        }
        if (comma == std::string_view::npos) break;
        rest = rest.substr(comma + 1);
    }

    auto st = conn.prepare(
        "INSERT INTO steward_lessons(chosen, guess, confidence, score, threshold, signals, evidence, source, day, "
        "text_density_band, was_in_a_category_folder, already_in_chosen, was_in_unknown, surface) "
        "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14)");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, lesson.chosen).bind(2, lesson.guess);
    if (lesson.confidence) st->bind(3, static_cast<double>(*lesson.confidence));
    else st->bind_null(3);
    st->bind(4, byte_range(lesson.score)).bind(5, byte_range(lesson.threshold));
    st->bind(6, joined(signals)).bind(7, joined(evidence)).bind(8, "trainer").bind(9, core::today_ymd());
    if (auto band = text_density_band(lesson.facts.text_density)) st->bind(10, *band);
    else st->bind_null(10);
    st->bind(11, flag(lesson.facts.was_in_a_category_folder)).bind(12, flag(lesson.facts.already_in_chosen));
    st->bind(13, flag(lesson.facts.was_in_unknown)).bind(14, stored_surface(lesson.surface));
    if (auto ran = st->run(); !ran) return fail(std::move(ran.error()));
    const int64_t id = conn.last_insert_rowid();
    steward_adapter::add_to_lessons_taught(conn, 1);
    return std::optional<int64_t>(id);
}

}  // namespace steward_lesson
