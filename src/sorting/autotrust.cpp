// Auto-trust: one candidate pass decides, photo by photo in id order, whether the detector's
// stored score and the learned corrections are sure enough to file it into Memes, Screenshots
// or Unsure, and why not otherwise. The dry run counts that pass; the run (a meme_rescan job
// with mode "autotrust") files the photos it planned through routing, which decides once more
// as it moves, so that the dry run promises what the run does.
#include <algorithm>
#include <chrono>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "core/text.h"
#include "core/utf8.h"
#include "governor/governor.h"
#include "jobs/gate.h"
#include "jobs/outcome.h"
#include "jobs/params.h"
#include "jobs/runner.h"
#include "passes/passes.h"
#include "library/folders.h"
#include "settings/published.h"
#include "settings/store.h"
#include "sorting/meme.h"
#include "sorting/organize.h"
#include "steward/steward_adapter.h"

namespace meme {

namespace fs = std::filesystem;
using categories::RoutedKind;

namespace {

// Category codes whose folders a library-wide start prepares. A category scope prepares the folder
// of its one kind instead.
constexpr std::string_view kKinds[] = {"memes", "screenshots", "unsure"};

// Limits used both to judge scores and to show in the dry run. A threshold of 70 with a band of 15
// gives a floor of 55. The band must not exceed the threshold, because the difference is narrowed
// to an unsigned byte.
struct Confidence {
    uint8_t threshold = 50, band = 0, floor = 50;
};
Confidence confidence_of(const settings::Settings& s) {
    Confidence c;
    c.threshold = settings::meme_move_threshold_in_use(s);
    c.band = settings::unsure_band_in_use(s);
    c.floor = static_cast<uint8_t>(c.threshold - c.band);
    return c;
}

// Which kind a category scope chose: none for the library, -1 for a code no run files into.
std::optional<int> chosen_kind(const AutotrustScope& scope) {
    if (!scope.code) return std::nullopt;
    if (auto kind = categories::parse_routed_kind(*scope.code);
        kind && (*kind == RoutedKind::memes || *kind == RoutedKind::screenshots || *kind == RoutedKind::unsure))
        return static_cast<int>(*kind);
    // Reached by a code that does not parse and by a known kind outside the three above. Callers
    // test the sign: no value means no restriction, a negative one means nothing can match.
    return -1;
}

// One row of photos, copied out so that the deciding loop needs no open statement. A score or
// routable without a value means the column was null, which is not the same as a stored 0.
struct Candidate {
    int64_t id = 0;
    std::string name;
    bool is_video = false, raw_linked = false, not_a_meme = false;
    // Set when either meme_routed_at or meme_archived_at holds a value.
    bool filed = false;
    // Set when the photo has no sort verdict and at least one of its photo_passes rows has no
    // verdict either.
    bool pass_waiting = false;
    std::optional<int64_t> score, routable;
};

// Groups left-alone photos by the exact text of the reason, in the order the reasons first came
// up. Two photos a.jpg and b.jpg left for one reason become a single entry with count 2 and
// example a.jpg.
class LeftTally {
  public:
    void add(const std::string& reason, const std::string& example) {
        // The current list size is the index the new entry gets from the push_back below, so the
        // map insertion has to come before the list grows.
        auto [it, fresh] = at_.try_emplace(reason, list_.size());
        if (fresh) list_.push_back({reason, 0, example});
        ++list_[it->second].count;
    }
    // Gives the list away while the map keeps its old indices, so nothing may be added after this
    // call.
    std::vector<LeftReason> take() { return std::move(list_); }

  private:
    std::map<std::string, std::size_t> at_;
    std::vector<LeftReason> list_;
};

// Builds the detail object sent with each progress report and with the cancelled, paused and
// finished outcomes, so that all of them have the same shape.
core::Json autotrust_detail(uint64_t total, int64_t batch, uint64_t done, uint64_t memes, uint64_t screenshots,
                            uint64_t unsure, uint64_t left_alone, const std::vector<std::string>& errors) {
    core::Json j = core::Json::object();
    j["phase"] = "meme_autotrust";
    j["memes"] = memes;
    j["screenshots"] = screenshots;
    j["unsure"] = unsure;
    j["left_alone"] = left_alone;
    // Both numbers are unsigned, so the comparison keeps the subtraction from wrapping to a huge
    // value should done ever pass total.
    j["remaining"] = done >= total ? 0 : total - done;
    j["batch"] = batch;
    j["errors"] = errors;
    return j;
}

// The kind a photo now lies in: 1 memes, 2 screenshots, 3 unsure ..., 6 for anything else.
int routed_kind_of(catalog::Connection& conn, int64_t photo_id) {
    auto st = conn.prepare("SELECT routed_kind FROM photos WHERE id=?1");
    // A failed query, a missing row, a null and an unreadable code all give 6, which the run's
    // switch adds to none of its three counts.
    if (!st) return 6;
    st->bind(1, photo_id);
    auto row = st->step();
    if (!row || !*row) return 6;
    const auto code = st->column_opt_text(0);
    const auto kind = code ? categories::parse_routed_kind(*code) : std::nullopt;
    return kind ? static_cast<int>(*kind) : 6;
}

const char* kNotMove = "Type MOVE to confirm. Nothing has been touched.";

}  // namespace

// Reads {"kind":"library"} as a scope without a code and {"kind":"category","code":"memes"} as one
// with it. Each way the input can be malformed gets its own message, which the job repeats when
// its saved scope cannot be read.
Result<AutotrustScope> read_autotrust_scope(const core::Json& v) {
    if (!v.is_object())
        return fail(fmt::format("invalid type: {}, expected internally tagged enum AutotrustScope",
                                core::describe_json_value(v)));
    const auto kind = v.find("kind");
    if (kind == v.end()) return fail(std::string("missing field `kind`"));
    if (!kind->is_string())
        return fail(fmt::format("invalid type: {}, expected variant identifier", core::describe_json_value(*kind)));
    const std::string tag = kind->get<std::string>();
    if (tag == "library") return AutotrustScope{};
    if (tag != "category")
        return fail(fmt::format("unknown variant `{}`, expected `library` or `category`", core::utf8_lossy(tag)));
    const auto code = v.find("code");
    if (code == v.end()) return fail(std::string("missing field `code`"));
    if (!code->is_string())
        return fail(fmt::format("invalid type: {}, expected a string", core::describe_json_value(*code)));
    // The code is taken as it stands, without checking that it names a category. An unknown one is
    // noticed later, when chosen_kind turns it into -1.
    return AutotrustScope{code->get<std::string>()};
}

// Writes the form that read_autotrust_scope accepts. The start stores it in the job's params and
// the run reads it back, so the two functions have to change together.
core::Json autotrust_scope_json(const AutotrustScope& scope) {
    core::Json j = core::Json::object();
    j["kind"] = scope.code ? "category" : "library";
    if (scope.code) j["code"] = *scope.code;
    return j;
}

std::string scope_display_name(const AutotrustScope& scope) {
    if (!scope.code) return "your library";
    if (*scope.code == "memes") return "Memes";
    if (*scope.code == "screenshots") return "Screenshots";
    if (*scope.code == "unsure") return "Unsure";
    return *scope.code;
}

// Gives every photo with an id above after_id exactly one result: a place in eligible or one
// reason in left. The checks run in a fixed order and the first that applies supplies the reason,
// so reordering them changes what the user is told. The dry run passes 0 as after_id, the job its
// checkpoint.
Result<AutotrustCandidates> autotrust_candidates(catalog::Connection& conn, const settings::Settings& s,
                                                 int64_t after_id, const AutotrustScope& scope) {
    const Confidence c = confidence_of(s);
    const auto learning = steward_adapter::learning_state(conn);
    const std::optional<int> chosen = chosen_kind(scope);

    std::vector<Candidate> rows;
    {
        // The id order carries over to eligible, and the job depends on it: it saves the last id
        // of a chunk as the point below which everything has been dealt with.
        auto st = conn.prepare(
            "SELECT id, original_name, is_video, raw_linked, COALESCE(not_a_meme,0), meme_routed_at, "
            "meme_archived_at, meme_score, meme_routable, sort_verdict IS NULL AND EXISTS(SELECT 1 FROM photo_passes pp "
            "WHERE pp.photo_id=photos.id AND pp.verdict IS NULL) FROM photos WHERE id > ?1 ORDER BY id");
        if (!st) return fail(std::move(st.error()));
        st->bind(1, after_id);
        for (;;) {
            auto row = st->step();
            if (!row) return fail("Orrerium could not read the photos autotrust would consider: " + row.error());
            if (!*row) break;
            Candidate p;
            p.id = st->column_int(0);
            p.name = st->column_text(1);
            p.is_video = st->column_int(2) != 0;
            p.raw_linked = st->column_int(3) != 0;
            p.not_a_meme = st->column_int(4) != 0;
            p.filed = !st->is_null(5) || !st->is_null(6);
            p.score = st->column_opt_int(7);
            p.routable = st->column_opt_int(8);
            p.pass_waiting = st->column_int(9) != 0;
            rows.push_back(std::move(p));
        }
    }

    AutotrustCandidates out;
    LeftTally left;
    // Remembers each category's answer for the length of this pass, so the catalog is asked once
    // per code and not once per photo.
    std::map<std::string, bool> takes_moves;
    for (const Candidate& p : rows) {
        auto leave = [&](std::string_view reason) { left.add(std::string(reason), p.name); };
        if (p.filed) {
            leave("already filed by an earlier move");
            continue;
        }
        // Asked before the check for a missing score, so a photo this rule turns away is given the
        // rule's own reason and is not reported as waiting for a scan.
        if (auto reason = store_meme_score(p.name, p.is_video, p.raw_linked, p.not_a_meme)) {
            leave(*reason);
            continue;
        }
        if (!p.score || !p.routable) {
            leave("not scanned for memes or screenshots yet");
            continue;
        }
        // Stored scores are brought into 0 to 100 before comparing. With a floor of 55, a stored
        // 140 counts as 100 and reaches it, while 54 does not.
        const bool reaches_floor = std::clamp<int64_t>(*p.score, 0, 100) >= c.floor;
        // Counted before the remaining checks, so it includes photos that are held back further
        // down. The dry run needs that number to explain why nothing can be filed although some
        // scores are high enough.
        if (reaches_floor) ++out.at_floor;
        // Comes before the floor's own reason: a photo scored 20 with routable 0 is listed under
        // the false-positive risk, not as below the floor.
        if (*p.routable == 0) {
            leave("the classifier flagged a false-positive risk here \u2014 it may not be auto-filed");
            continue;
        }
        if (!reaches_floor) {
            leave("below the confidence floor");
            continue;
        }
        if (p.pass_waiting) {
            leave(passes::kWaitingForAnswer);
            continue;
        }
        // A row that cannot be loaded ends the whole pass with an error, since skipping the photo
        // would make the counts incomplete. A decision without a kind is an ordinary result and
        // brings its own reason in why.
        auto route_row = organize::load_route_row(conn, p.id);
        if (!route_row) return fail(std::move(route_row.error()));
        const organize::RouteDecision decision = organize::route_decision(*route_row, c.threshold, c.band, *learning);
        if (!decision.kind) {
            leave(decision.why);
            continue;
        }
        const RoutedKind kind = *decision.kind;
        // The decision can name kinds autotrust does not handle. Stopping them here is what lets
        // the last else of the counting below stand for unsure.
        if (kind != RoutedKind::memes && kind != RoutedKind::screenshots && kind != RoutedKind::unsure) {
            leave("not one of the folders autotrust files into");
            continue;
        }
        const std::string code(categories::routed_kind_code(kind));
        auto known = takes_moves.find(code);
        if (known == takes_moves.end()) {
            auto takes = organize::category_takes_moves(conn, code);
            if (!takes) return fail(std::move(takes.error()));
            known = takes_moves.emplace(code, *takes).first;
        }
        if (!known->second) {
            leave("that category is not set to file photos automatically");
            continue;
        }
        // The scope is compared only after every other check has passed, so this reason means the
        // photo would otherwise have been filed. With Memes chosen, a photo decided for
        // Screenshots ends here.
        if (chosen && *chosen >= 0 && *chosen != static_cast<int>(kind)) {
            leave("would be filed into a different folder than the one you selected");
            continue;
        }
        // A code no run files into stops every photo that got this far, so eligible stays empty
        // and such a scope never widens to the whole library.
        if (chosen && *chosen < 0) {
            leave("the requested category was not recognized");
            continue;
        }
        out.eligible.push_back(p.id);
        if (kind == RoutedKind::memes) ++out.memes;
        else if (kind == RoutedKind::screenshots) ++out.screenshots;
        else ++out.unsure;
    }
    out.left = left.take();
    return out;
}

void to_json(core::Json& j, const AutotrustPreflight& p) {
    j = core::Json::object();
    j["library_total"] = p.library_total;
    j["into"] = core::Json{{"memes", p.memes}, {"screenshots", p.screenshots}, {"unsure", p.unsure}};
    j["eligible"] = p.eligible;
    j["left_alone"] = p.left_alone;
    core::Json reasons = core::Json::array();
    for (const auto& r : p.left_reasons)
        reasons.push_back(core::Json{{"reason", r.reason}, {"count", r.count}, {"example", r.example}});
    j["left_reasons"] = std::move(reasons);
    j["floor"] = p.floor;
    j["threshold"] = p.threshold;
    j["band"] = p.band;
    j["confirm_word"] = p.confirm_word;
    j["requires_typed_confirm"] = p.requires_typed_confirm;
    j["nothing_because"] = p.nothing_because;
}

// Runs the candidate pass from id 0 and turns its result into counts and sentences, without moving
// a photo or starting a job.
Result<AutotrustPreflight> meme_autotrust_preflight(command::CallContext& ctx, AutotrustScope scope) {
    auto lib = open_library_catalog(ctx.state);
    if (!lib) return fail(std::move(lib.error()));
    const Confidence c = confidence_of(lib->settings);
    auto total = lib->conn.query_int("SELECT COUNT(*) FROM photos");
    if (!total) return fail(std::move(total.error()));
    auto pass = autotrust_candidates(lib->conn, lib->settings, 0, scope);
    if (!pass) return fail(std::move(pass.error()));

    AutotrustPreflight p;
    p.library_total = static_cast<uint64_t>(std::max<int64_t>(0, total->value_or(0)));
    p.memes = pass->memes;
    p.screenshots = pass->screenshots;
    p.unsure = pass->unsure;
    // Equals the length of the pass's eligible list, because each photo put there raises exactly
    // one of the three counts.
    p.eligible = p.memes + p.screenshots + p.unsure;
    // The library total comes from a separate query, so the unsigned subtraction is guarded. With
    // 1000 photos and 40 eligible, 960 are left alone.
    p.left_alone = p.library_total > p.eligible ? p.library_total - p.eligible : 0;
    p.left_reasons = std::move(pass->left);
    p.floor = c.floor;
    p.threshold = c.threshold;
    p.band = c.band;
    // Mirrors the check in meme_autotrust_start: only a run over the whole library has to be
    // confirmed by typing the word.
    p.requires_typed_confirm = !scope.code;
    p.confirm_word = scope.code ? "" : "MOVE";
    // The cases run from the most specific to the plainest, and with at least one eligible photo
    // none of them sets a sentence. An at_floor of 1 reads "1 photo reaches ... but is left
    // alone", and 3 reads "3 photos reach ... but are left alone".
    if (p.library_total == 0) p.nothing_because = "Your library is empty \u2014 there is nothing to file.";
    else if (p.eligible == 0 && pass->at_floor > 0 && chosen_kind(scope).value_or(0) >= 0)
        // Photos that reach the floor and are held back for another reason: saying that nothing
        // clears the floor would contradict their scores on the Memes page. (A scope no run
        // files into keeps the plain sentence: nothing in it could ever clear.)
        p.nothing_because = fmt::format(
            "Nothing in {} can be filed right now: {} {} the confidence floor but {} left alone for the reasons "
            "below \u2014 Orrerium would leave everything exactly where it is.",
            scope_display_name(scope), pass->at_floor, pass->at_floor == 1 ? "photo reaches" : "photos reach",
            pass->at_floor == 1 ? "is" : "are");
    else if (p.eligible == 0)
        p.nothing_because = fmt::format(
            "Nothing in {} clears the confidence floor right now \u2014 Orrerium would leave everything exactly where "
            "it is.",
            scope_display_name(scope));
    return p;
}

// Both refusals come before any folder is made, so a refused start changes nothing. The typed word
// may be in lower case or have spaces around it, so " move " passes. A category scope ignores
// confirm.
Result<int64_t> meme_autotrust_start(command::CallContext& ctx, AutotrustScope scope, std::string confirm) {
    if (!scope.code && core::ascii_upper(core::trim_white_space(confirm)) != "MOVE") return fail(std::string(kNotMove));
    if (auto held = jobs::refuse_if_gate_held(ctx.state); !held) return fail(std::move(held.error()));
    {
        auto lib = open_library_catalog(ctx.state);
        if (!lib) return fail(std::move(lib.error()));
        std::vector<std::string_view> kinds;
        // A scope that gives -1 adds no kind, so no folder is prepared for it. The job is still
        // started, and its pass then finds nothing eligible.
        if (!scope.code) kinds.assign(std::begin(kKinds), std::end(kKinds));
        else if (auto chosen = chosen_kind(scope); chosen && *chosen > 0)
            kinds.push_back(categories::routed_kind_code(static_cast<RoutedKind>(*chosen)));
        for (std::string_view code : kinds) {
            auto folder = categories::filing_folder(lib->conn, lib->settings, code);
            // Preparing folders is a best effort: a category without a usable folder is passed
            // over and the other categories and the job still go ahead.
            if (!folder || !*folder) continue;
            // A folder of the settings outside the library that is missing is not made again (its
            // drive may be unplugged); the job's moves say so for each photo.
            if (!library::make_filing_folder(lib->root, lib->settings, **folder)) continue;
            (void)settings::allow_folder_in_scope(ctx.host, lib->settings, settings::Places::from_process().data_home(),
                                                  **folder);
        }
    }  // the catalog is closed before the job opens its own
    core::Json params = core::Json::object();
    // The mode tells this run apart from the other work done under the same job type.
    params["mode"] = "autotrust";
    params["scope"] = autotrust_scope_json(scope);
    return jobs::start_job(ctx.state, "meme_rescan", std::move(params));
}

// Plans once from the checkpoint, then files the planned photos chunk by chunk, saving the
// checkpoint after each chunk. A single photo's failure is counted and the run goes on. A bad
// scope, a failed pass or a missing batch ends it before anything is moved.
jobs::JobOutcome run_autotrust_job(jobs::JobInputs& in) {
    in.progress.phase_started("preparing");
    const auto job_id = jobs::param_int(in.params, "job_id");
    // Id of the last photo already dealt with. It stays 0 without a job id or a saved value, and
    // the pass then starts at the beginning.
    int64_t checkpoint = 0;
    if (job_id)
        if (auto v = in.conn.query_int("SELECT checkpoint FROM jobs WHERE id=?1", *job_id); v && *v) checkpoint = **v;
    // The run files only what it was started for: a scope that is missing or cannot be read
    // is never taken for the whole library.
    auto no_scope = [](const std::string& why) {
        return jobs::JobOutcome::failed(fmt::format(
            "Orrerium could not tell which photos this run was started for ({}), so it filed nothing. Start it again "
            "from the Sorting page.",
            why));
    };
    const auto saved = in.params.is_object() ? in.params.find("scope") : in.params.end();
    if (!in.params.is_object() || saved == in.params.end()) return no_scope("its saved scope is missing");
    auto read = read_autotrust_scope(*saved);
    if (!read) return no_scope("its saved scope cannot be read: " + read.error());
    const AutotrustScope scope = std::move(*read);

    auto pass = autotrust_candidates(in.conn, in.settings, checkpoint, scope);
    if (!pass) return jobs::JobOutcome::failed(pass.error());
    // On a resumed run, done starts at the number of photos up to the checkpoint, whether they
    // were filed or not. With 480 photos up to it and 20 eligible after it, progress begins at 480
    // of 500.
    uint64_t done = 0;
    if (checkpoint >= 1)
        if (auto before = in.conn.query_int("SELECT COUNT(*) FROM photos WHERE id <= ?1", checkpoint); before && *before)
            done = static_cast<uint64_t>(std::max<int64_t>(0, **before));
    const uint64_t total = done + pass->eligible.size();

    const std::string paths[] = {in.root.string()};
    // The worker count only sets the chunk size here, as the loop below files photos one after
    // another. Three workers give chunks of 24, and the minimum of one gives 8.
    const uint64_t workers = std::max<uint64_t>(1, governor::budget_for_job(in.settings.perf_mode, paths).workers_now);
    const std::size_t chunk_size = static_cast<std::size_t>(8 * workers);
    // One batch for the whole run, a resumed one included, so that its undo puts all of it back;
    // the counts start from what the run filed before it was paused or cut off.
    auto batch = job_move_batch(in.conn, job_id, in.params);
    if (!batch) return jobs::JobOutcome::failed(batch.error());
    const uint8_t threshold = settings::meme_move_threshold_in_use(in.settings);
    auto earlier = standing_moves(in.conn, *batch);
    uint64_t memes = earlier["route"], screenshots = earlier["route_screenshot"], unsure = earlier["route_unsure"];
    // Unlike the three filed counts, these and the error list start from zero each time the job is
    // started or resumed.
    uint64_t left_alone = 0, failed = 0;
    std::vector<std::string> errors;
    auto detail = [&] { return autotrust_detail(total, *batch, done, memes, screenshots, unsure, left_alone, errors); };

    using Clock = std::chrono::steady_clock;
    auto last = Clock::now();
    const auto& ids = pass->eligible;
    for (std::size_t at = 0; at < ids.size();) {
        // Stop and pause are looked at only between chunks, so a chunk once begun is finished and
        // its checkpoint written before the run leaves.
        if (in.stop->load()) return jobs::JobOutcome::cancelled(detail());
        if (in.pause->load()) return jobs::JobOutcome::paused(detail());
        const std::size_t end = std::min(ids.size(), at + chunk_size);
        for (std::size_t i = at; i < end; ++i) {
            // Read afresh for each photo: a correction the user makes meanwhile counts at once.
            const auto learning = steward_adapter::learning_state(in.conn);
            // An error means the move failed, false that routing left the photo where it was, true
            // that it was moved. False can follow although the pass planned the photo, because the
            // learned corrections may have changed since.
            auto moved = organize::route_photo(in.conn, in.root, in.settings, *batch, ids[i], threshold, *learning);
            if (!moved) {
                ++failed;
                // The list stops growing at kMaxErrors to keep the detail small, while failed goes
                // on counting every failure.
                if (errors.size() < kMaxErrors) errors.push_back(std::move(moved.error()));
            } else if (!*moved) {
                ++left_alone;
            } else {
                // The result says only that a move took place, so the kind is read back from the
                // catalog. It can differ from the one the pass planned.
                switch (routed_kind_of(in.conn, ids[i])) {
                    case 1: ++memes; break;
                    case 2: ++screenshots; break;
                    case 3: ++unsure; break;
                    default: break;
                }
            }
        }
        // Saved once the whole chunk is done, failed and left-alone photos included, so a resumed
        // run does not try those again. For a chunk of ids 3, 9 and 12 it becomes 12. A failed
        // save does not stop the run, but a resume then starts from the older checkpoint.
        if (job_id)
            if (auto st = in.conn.prepare("UPDATE jobs SET checkpoint=?1 WHERE id=?2")) {
                st->bind(1, ids[end - 1]).bind(2, *job_id);
                (void)st->run();
            }
        done += end - at;
        at = end;
        // Reports at most about every 200 ms, so that quick chunks do not flood the listener. The
        // second condition lets the last chunk through at once.
        if (Clock::now() - last > std::chrono::milliseconds(200) || done >= total) {
            in.progress.report(done, total, detail());
            last = Clock::now();
        }
    }
    // When nothing was eligible the loop never ran, and this is then the only report sent.
    done = total;
    in.progress.report(total, total, detail());
    // The filed total includes moves made before a pause, because the three counts were taken over
    // from the batch.
    return jobs::done_outcome("photos", memes + screenshots + unsure, failed, detail());
}

}  // namespace meme
