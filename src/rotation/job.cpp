// The automatic correction: one photo decided from its upright-position vote, and the job
// of kind correct_rotation that walks the library in pages of 64 photos with a checkpoint
// after each page, so a paused or interrupted run goes on after the last finished page.
#include <fmt/format.h>

#include "rotation/rotation.h"
#include "jobs/outcome.h"
#include "settings/settings.h"

namespace rotation {

namespace {

constexpr int64_t kPageSize = 64;
constexpr std::size_t kMaxErrors = 5;

// True when the query finds a row; a failing query counts as none.
bool has_row(catalog::Connection& conn, const char* sql, int64_t photo_id, std::optional<std::string_view> word = {}) {
    auto st = conn.prepare(sql);
    if (!st) return false;
    st->bind(1, photo_id);
    if (word) st->bind(2, *word);
    auto row = st->step();
    return row && *row;
}

// Marks the photo for the user to look at; a failure changes nothing about the outcome.
void mark_unconfirmed(catalog::Connection& conn, int64_t photo_id) {
    auto st = conn.prepare(
        "INSERT INTO photo_rotation(photo_id, unconfirmed, changed_at) VALUES (?1, 1, datetime('now','localtime')) "
        "ON CONFLICT(photo_id) DO UPDATE SET unconfirmed = 1");
    if (!st) return;
    st->bind(1, photo_id);
    (void)st->run();
}

Applied failed(std::string sentence) { return Applied{Outcome::Failed, std::move(sentence)}; }

uint64_t count(catalog::Connection& conn, const char* sql, std::optional<int64_t> bound = {}) {
    auto st = conn.prepare(sql);
    if (!st) return 0;
    if (bound) st->bind(1, *bound);
    auto row = st->step();
    if (!row || !*row) return 0;
    return static_cast<uint64_t>(std::max<int64_t>(0, st->column_int(0)));
}

}  // namespace

Applied apply_rotation(catalog::Connection& conn, const fs::path& library_root, const settings::Settings& settings,
                       int64_t photo_id) {
    // A turn made by hand always wins.
    if (has_row(conn,
                "SELECT 1 FROM photo_rotation WHERE photo_id=?1 AND set_by=?2 AND applied_orientation IS NOT NULL",
                photo_id, "you"))
        return {};

    // An automatic turn not older than the vote still stands: the photo is only brought back
    // to it when its orientation was changed since.
    std::optional<int64_t> standing;
    if (auto st = conn.prepare(
            "SELECT r.applied_orientation FROM photo_rotation r JOIN photo_orientation o ON o.photo_id = r.photo_id "
            "WHERE r.photo_id=?1 AND r.set_by=?2 AND r.applied_orientation IS NOT NULL AND o.voted_at <= r.changed_at")) {
        st->bind(1, photo_id).bind(2, "auto");
        if (auto row = st->step(); row && *row) standing = st->column_int(0);
    }
    if (standing) {
        auto subject = load_rotation_subject(conn, library_root, photo_id);
        if (!subject) return failed(subject.error());
        const uint16_t wanted = normalise_orientation(*standing);
        if (subject->orientation == wanted) return {};
        auto target = orientation_note_target(conn, *subject);
        if (!target) return failed(target.error());
        auto state = record_rotation(conn, library_root, settings, *subject, *target, subject->orientation, wanted,
                                     "auto");
        if (!state) return failed(state.error());
        return Applied{Outcome::Corrected, {}};
    }

    std::optional<std::pair<std::string, double>> vote;
    if (auto st = conn.prepare("SELECT suggested_rotation, confidence FROM photo_orientation WHERE photo_id=?1")) {
        st->bind(1, photo_id);
        if (auto row = st->step(); row && *row) vote.emplace(st->column_text(0), st->column_double(1));
    }
    // A camera that wrote its orientation tag said which way up it was held: without a sure
    // vote against it, the photo stands as the camera said, and is not left for the user.
    const bool camera_said = has_row(conn,
                                     "SELECT 1 FROM photos WHERE id=?1 AND orientation BETWEEN 1 AND 8 "
                                     "AND TRIM(COALESCE(camera_model,'')) <> ''",
                                     photo_id);
    if (vote) {
        if (vote->second < kConfidenceThreshold) {
            if (camera_said) return {};
            mark_unconfirmed(conn, photo_id);
            return Applied{Outcome::Unconfirmed, {}};
        }
        std::optional<Turn> turn;
        if (vote->first == "cw90") turn = Turn::Right;
        else if (vote->first == "cw180") turn = Turn::UpsideDown;
        else if (vote->first == "cw270") turn = Turn::Left;
        if (!turn) return {};
        // The vote was read from the pixels as the file stores them, before any orientation
        // tag: its turn is the one those pixels need, so the photo stands upright at the
        // orientation that turns them so. Added to the orientation the photo has now, it would
        // turn a phone's picture that its camera's tag already shows upright onto its side.
        auto subject = load_rotation_subject(conn, library_root, photo_id);
        if (!subject) return failed(subject.error());
        const uint16_t upright = apply_turn(1, *turn);
        if (subject->orientation == upright) return {};
        auto target = orientation_note_target(conn, *subject);
        if (!target) return failed(target.error());
        auto state = record_rotation(conn, library_root, settings, *subject, *target, subject->orientation, upright,
                                     "auto");
        if (!state) return failed(state.error());
        return Applied{Outcome::Corrected, {}};
    }

    // No vote: a photo with text in it may well stand the wrong way; the user decides.
    if (!camera_said && has_row(conn, "SELECT 1 FROM photo_text WHERE photo_id=?1", photo_id)) {
        mark_unconfirmed(conn, photo_id);
        return Applied{Outcome::Unconfirmed, {}};
    }
    return {};
}

core::Json correct_rotation_progress(uint64_t done, uint64_t total, uint64_t corrected, uint64_t left_as_is,
                                    uint64_t unconfirmed, uint64_t failed_count, const std::vector<std::string>& errors) {
    core::Json j = core::Json::object();
    j["phase"] = "correct_rotation";
    j["done"] = done;
    j["total"] = total;
    j["corrected"] = corrected;
    j["left_as_is"] = left_as_is;
    j["unconfirmed"] = unconfirmed;
    j["failed"] = failed_count;
    core::Json list = core::Json::array();
    for (std::size_t i = 0; i < errors.size() && i < kMaxErrors; ++i) list.push_back(errors[i]);
    j["errors"] = std::move(list);
    return j;
}

jobs::JobOutcome run_correct_rotation(jobs::JobInputs& in) {
    in.progress.phase_started("preparing");
    const std::optional<int64_t> job_id =
        in.choice.job_id && *in.choice.job_id >= 0 ? in.choice.job_id : std::optional<int64_t>();
    int64_t last = 0;
    if (job_id) {
        if (auto st = in.conn.prepare("SELECT checkpoint FROM jobs WHERE id=?1")) {
            st->bind(1, *job_id);
            if (auto row = st->step(); row && *row) last = st->column_int(0);
        }
    }
    const uint64_t total = count(in.conn,
                                 "SELECT COUNT(*) FROM photos p WHERE p.is_video=0 AND NOT EXISTS (SELECT 1 FROM "
                                 "photo_rotation r WHERE r.photo_id=p.id AND r.set_by='you' AND r.applied_orientation "
                                 "IS NOT NULL)");
    uint64_t done = count(in.conn, "SELECT COUNT(*) FROM photos WHERE is_video=0 AND id <= ?1", last);
    uint64_t corrected = 0, left = 0, unconfirmed = 0, failed_count = 0;
    std::vector<std::string> errors;
    auto record = [&] { return correct_rotation_progress(done, total, corrected, left, unconfirmed, failed_count, errors); };

    auto page = in.conn.prepare(
        "SELECT p.id FROM photos p WHERE p.is_video=0 AND p.id > ?1 AND NOT EXISTS (SELECT 1 FROM photo_rotation r "
        "WHERE r.photo_id=p.id AND r.set_by='you' AND r.applied_orientation IS NOT NULL) ORDER BY p.id LIMIT ?2");
    if (!page) return jobs::JobOutcome::failed(page.error());
    for (;;) {
        if (*in.stop) return jobs::JobOutcome::cancelled(record());
        if (*in.pause) return jobs::JobOutcome::paused(record());
        std::vector<int64_t> ids;
        page->reset();
        page->bind(1, last).bind(2, kPageSize);
        for (;;) {
            auto row = page->step();
            if (!row)
                return jobs::JobOutcome::failed(fmt::format("Orrerium could not read the photos to check: {}", row.error()));
            if (!*row) break;
            ids.push_back(page->column_int(0));
        }
        page->reset();  // the read is finished before the turns write
        if (ids.empty()) break;
        for (const int64_t id : ids) {
            if (*in.stop) return jobs::JobOutcome::cancelled(record());
            const Applied applied = apply_rotation(in.conn, in.root, in.settings, id);
            switch (applied.outcome) {
                case Outcome::Corrected: ++corrected; break;
                case Outcome::LeftAsIs: ++left; break;
                case Outcome::Unconfirmed: ++unconfirmed; break;
                case Outcome::Failed:
                    ++failed_count;
                    if (errors.size() < kMaxErrors) errors.push_back(applied.sentence);
                    break;
            }
            ++done;
            last = id;
        }
        if (job_id) {
            if (auto st = in.conn.prepare("UPDATE jobs SET checkpoint=?1 WHERE id=?2")) {
                st->bind(1, last).bind(2, *job_id);
                (void)st->run();
            }
        }
        in.progress.report(done, total, record());
    }
    return jobs::done_outcome("photos", corrected + left + unconfirmed, failed_count, record());
}

void install_correct_rotation_body() { jobs::install_program_body("correct_rotation", &run_correct_rotation); }

int64_t count_plan_rotations(catalog::Connection& conn, int64_t plan_id, std::string_view condition) {
    auto st = conn.prepare(fmt::format(
        "SELECT COUNT(*) FROM photo_rotation r\n"
        "                  WHERE {}\n"
        "                    AND r.photo_id IN (\n"
        "                        SELECT DISTINCT f.photo_id FROM dup_plan_files f\n"
        "                         WHERE f.plan_id = ?1\n"
        "                           AND f.action IN ('import_new','import_replace','hold_review')\n"
        "                           AND f.state = 'kept'\n"
        "                           AND f.photo_id IS NOT NULL)",
        condition));
    if (!st) return 0;
    st->bind(1, plan_id);
    auto row = st->step();
    if (!row || !*row) return 0;
    return st->column_int(0);
}

}  // namespace rotation
