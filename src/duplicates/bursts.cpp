/*
 * Finds runs of photos taken by one camera in quick succession and returns them as stacks for
 * display, writing nothing to the catalog itself. The listing first loads a light candidate for
 * each photo with a camera model and a usable capture time, sorts them by camera and then time,
 * and cuts the sorted list into runs. Only frames in a run of two or more get their full row read,
 * their files assessed and a pick made among them. The command at the end supplies the catalog and
 * thumbnail folders from the settings, and the JSON writers shape the answer.
 */
#include "duplicates/bursts.h"

#include <algorithm>

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "catalog/shared.h"
#include "core/filekinds.h"
#include "core/text.h"
#include "duplicates/conflicts.h"
#include "duplicates/groups.h"
#include "jobs/runner.h"
#include "settings/folders.h"
#include "settings/settings.h"
#include "library/thumbnails.h"

namespace bursts {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNote =
    "Your photos are never modified or deleted automatically. This is a display grouping only \u2014 use the "
    "ordinary photo delete or the Duplicates page to act on it.";

struct Candidate {
    int64_t id = 0;
    std::optional<std::string> make;
    std::string model;
    // The capture time to the second plus the sub-second part, so frames within one second still
    // sort and compare by their real distance.
    int64_t instant = 0;  // milliseconds
};

// A missing make equals an empty one, and ASCII case is ignored. The sort in list_burst_stacks
// must fold the same way, or frames of one camera would not stand side by side and their run would
// split.
bool same_camera(const Candidate& a, const Candidate& b) {
    return core::ascii_lower(a.model) == core::ascii_lower(b.model) &&
           core::ascii_lower(a.make.value_or("")) == core::ascii_lower(b.make.value_or(""));
}

// One frame's row; none when it is gone or cannot be read.
std::optional<catalog::GroupMemberRow> read_frame(catalog::Connection& conn, int64_t id) {
    // The column order is relied on twice below, by the type checks and by the reads, so a change
    // here must be made in both.
    auto st = conn.prepare(
        "SELECT size, width, height, original_name, taken_at, COALESCE(source_path,''), raw_linked, "
        "COALESCE(rel_path,''), COALESCE(original_abs_path,''), hash, subsec_ms FROM photos WHERE id=?1");
    if (!st) return std::nullopt;
    st->bind(1, id);
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    // SQLite's own type codes. A SQLite column can hold a value of another type than declared, so
    // a row with an unexpected one is dropped whole instead of being read through a silent
    // conversion.
    constexpr int kText = 3, kInteger = 1, kNull = 5;
    const auto is = [&](int col, int type) { return st->column_type(col) == type; };
    const auto opt_int = [&](int col) { return is(col, kNull) || is(col, kInteger); };
    if (!is(0, kInteger) || !opt_int(1) || !opt_int(2) || !is(3, kText) || !is(4, kText) || !is(5, kText) ||
        !is(6, kInteger) || !is(7, kText) || !is(8, kText) || !is(9, kText) || !opt_int(10))
        return std::nullopt;
    catalog::GroupMemberRow m;
    m.id = id;
    m.photo_id = id;
    m.bytes = st->column_int(0);
    m.width = st->column_opt_int(1);
    m.height = st->column_opt_int(2);
    m.original_name = st->column_text(3);
    m.taken_at = st->column_text(4);
    m.source_path = st->column_text(5);
    m.is_raw_linked = st->column_int(6) != 0 ? 1 : 0;
    m.rel_path = st->column_text(7);
    m.original_abs_path = st->column_text(8);
    m.hash = st->column_text(9);
    m.subsec_ms = st->column_opt_int(10);
    m.likeness = 100;
    m.format = format_of_name(m.original_name);
    return m;
}

}  // namespace

std::string format_of_name(std::string_view name) { return core::lower_after_last_dot(name); }

void to_json(core::Json& j, const BurstMember& m) {
    j = core::Json::object();
    j["photo_id"] = m.photo_id;
    j["original_name"] = m.original_name;
    j["taken_at"] = m.taken_at;
    // An unknown width, height or thumbnail is written as null, so the key is present either way.
    j["width"] = m.width ? core::Json(*m.width) : core::Json(nullptr);
    j["height"] = m.height ? core::Json(*m.height) : core::Json(nullptr);
    j["format"] = m.format;
    j["is_raw_linked"] = m.is_raw_linked;
    j["file_exists"] = m.file_exists;
    j["crowned"] = m.crowned;
    j["thumb"] = m.thumb ? core::Json(*m.thumb) : core::Json(nullptr);
}

void to_json(core::Json& j, const BurstStack& s) {
    j = core::Json::object();
    j["camera_make"] = s.camera_make;
    j["camera_model"] = s.camera_model;
    j["started_at"] = s.started_at;
    j["members"] = s.members;
    j["note"] = kNote;
}

Result<std::vector<BurstStack>> list_burst_stacks(catalog::Connection& conn, const file_guard::Roots& thumbs) {
    std::vector<Candidate> candidates;
    {
        auto st = conn.prepare(
            "SELECT id, taken_at, subsec_ms, camera_make, camera_model FROM photos WHERE taken_at <> '' AND "
            "camera_model IS NOT NULL AND camera_model <> ''");
        if (!st) return fail(st.error());
        for (;;) {
            auto row = st->step();
            // A read error here fails the whole listing, whereas a frame that cannot be read later
            // only drops out of its stack.
            if (!row) return fail(fmt::format("Orrerium could not read the photos that could form a burst: {}", row.error()));
            if (!*row) break;
            Candidate c;
            c.id = st->column_int(0);
            const std::string taken_at = st->column_text(1);
            const auto subsec = st->column_opt_int(2);
            c.make = st->column_opt_text(3);
            c.model = st->column_text(4);
            // A blank model or a capture time that is not exactly a date and time never joins a
            // run, nor does it break one.
            if (core::trim_white_space(c.model).empty()) continue;
            const auto moment = catalog::parse_moment(taken_at);
            if (!moment) continue;
            // The clamp keeps a bad sub-second value inside its own second: 1200 counts as 999 and
            // -5 as 0. A missing one counts as 0.
            c.instant = *moment + (subsec ? std::clamp<int64_t>(*subsec, 0, 999) : 0);
            candidates.push_back(std::move(c));
        }
    }
    // Grouping by camera before time lets the pass below compare neighbours only. Frames with
    // equal instants keep the order the query gave them.
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        const std::string ma = core::ascii_lower(a.make.value_or("")), mb = core::ascii_lower(b.make.value_or(""));
        if (ma != mb) return ma < mb;
        const std::string oa = core::ascii_lower(a.model), ob = core::ascii_lower(b.model);
        if (oa != ob) return oa < ob;
        return a.instant < b.instant;
    });

    // Runs point into candidates, which must not grow or be reordered from here on.
    std::vector<std::vector<const Candidate*>> runs;
    std::vector<const Candidate*> open;
    const auto close = [&] {
        if (open.size() >= 2) runs.push_back(open);
        open.clear();
    };
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const Candidate& c = candidates[i];
        if (i > 0) {
            const Candidate& prev = candidates[i - 1];
            const int64_t gap = c.instant - prev.instant;
            // The gap is measured from the previous frame, not the first, so a long run may span
            // far more than kMaxGapMs. A gap of exactly kMaxGapMs still joins.
            if (!same_camera(prev, c) || gap > kMaxGapMs || gap < -kMaxGapMs) close();
        }
        open.push_back(&c);
    }
    // The last run has no later candidate to end it.
    close();

    std::vector<BurstStack> stacks;
    for (const auto& run : runs) {
        std::vector<catalog::GroupMemberRow> frames;
        // Kept in step with frames, because the camera's make and model are held by the candidate
        // and not by the frame's row.
        std::vector<const Candidate*> read;
        for (const Candidate* c : run)
            if (auto frame = read_frame(conn, c->id)) {
                frames.push_back(std::move(*frame));
                read.push_back(c);
            }
        // Unreadable frames may have shrunk the run: two candidates with one frame read make no
        // stack.
        if (frames.size() < 2) continue;
        const auto assessed = conflicts::assess_member_files(conn, thumbs, frames, true);
        const auto pick = conflicts::rank_members(assessed, false);
        BurstStack stack;
        stack.camera_make = read.front()->make.value_or("");
        stack.camera_model = read.front()->model;
        stack.started_at = frames.front().taken_at;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const auto& f = frames[i];
            BurstMember m;
            m.photo_id = f.id;
            m.original_name = f.original_name;
            m.taken_at = f.taken_at;
            m.width = f.width;
            m.height = f.height;
            m.format = f.format;
            m.is_raw_linked = f.is_raw_linked != 0;
            m.file_exists = assessed[i].file_exists;
            // At most one frame is crowned, and none when the ranking does not settle on a choice.
            m.crowned = pick.kind == conflicts::KeepPick::Kind::Chosen && pick.chosen == i;
            if (auto thumb = library::shown_thumbnail(conn, thumbs, f.id)) m.thumb = thumb->string();
            stack.members.push_back(std::move(m));
        }
        stacks.push_back(std::move(stack));
    }
    return stacks;
}

Result<std::vector<BurstStack>> burst_stacks_list(command::CallContext& ctx) {
    const settings::Settings s = ctx.state.settings_copy();
    // Must come before the root is dereferenced on the next line.
    if (settings::is_blank(s.library_root)) return fail(jobs::kNoLibraryConfigured);
    const fs::path root(*s.library_root);
    auto conn = catalog::open_catalog(root);
    if (!conn) return fail(std::move(conn.error()));
    return list_burst_stacks(*conn, groups::thumbnail_dirs(root, s));
}

void register_commands(command::CommandTable& table) { table.bind<&burst_stacks_list>("burst_stacks_list"); }

}  // namespace bursts
