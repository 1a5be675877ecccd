// The scope-action job: the scope resolved and the action planned again as the catalog stands
// when it runs, then each eligible photo filed through the sort verdict, every move in one
// batch. It keeps no checkpoint: a resumed run plans again and finds what it already filed
// excluded by the planning rules (ruled on otherwise, marked a photograph, or already in place);
// a photo whose approval was saved but whose move a stop cut short is planned again.
#include <algorithm>
#include <chrono>

#include "governor/governor.h"
#include "jobs/outcome.h"
#include "scopes/scopes.h"
#include "sorting/meme.h"
#include "sorting/organize.h"

namespace scopes {

namespace {

constexpr const char* kNoScope =
    "This job has no scope recorded, so Orrerium cannot tell which photos it was asked to file. Nothing has been "
    "touched.";
constexpr const char* kNoAction =
    "This job has no action recorded, so Orrerium cannot tell what it was asked to do. Nothing has been touched.";
constexpr const char* kWillNotDelete = "Orrerium will not delete anything from this job. Nothing has been touched.";

template <class T, class Read>
std::optional<T> param_record(const core::Json& params, const char* key, Read read) {
    if (!params.is_object()) return std::nullopt;
    const auto it = params.find(key);
    if (it == params.end()) return std::nullopt;
    auto value = read(*it);
    if (!value) return std::nullopt;
    return std::move(*value);
}

}  // namespace

core::Json progress_detail(const ScopeAction& action, const ActionScope& scope, uint64_t eligible, int64_t batch,
                           uint64_t processed, uint64_t filed, uint64_t left_alone,
                           const std::vector<std::string>& errors) {
    core::Json j = core::Json::object();
    j["phase"] = "scope_refile";
    j["action"] = std::string(action_word(action));
    j["scope"] = std::string(scope_word(scope));
    j["filed"] = filed;
    j["left_alone"] = left_alone;
    j["remaining"] = eligible > processed ? eligible - processed : 0;
    j["batch"] = batch;
    j["errors"] = errors;
    return j;
}

jobs::JobOutcome run_scope_action_job(jobs::JobInputs& in) {
    in.progress.phase_started("preparing");
    const auto scope = param_record<ActionScope>(in.params, "scope", read_action_scope);
    if (!scope) return jobs::JobOutcome::failed(kNoScope);
    const auto action = param_record<ScopeAction>(in.params, "action", read_scope_action);
    if (!action) return jobs::JobOutcome::failed(kNoAction);
    if (std::holds_alternative<Recycle>(*action)) return jobs::JobOutcome::failed(kWillNotDelete);

    auto photos = resolve_scope(in.conn, *scope, *action);
    if (!photos) return jobs::JobOutcome::failed(photos.error());
    auto plan = plan_action(in.conn, in.root, *photos, *action);
    if (!plan) return jobs::JobOutcome::failed(plan.error());

    const std::string paths[] = {in.root.string()};
    const uint64_t workers = std::max<uint64_t>(1, governor::budget_for_job(in.settings.perf_mode, paths).workers_now);
    const std::size_t batch_size = static_cast<std::size_t>(8 * workers);
    auto batch = meme::next_move_batch(in.conn);
    if (!batch) return jobs::JobOutcome::failed(batch.error());

    const auto& eligible = plan->eligible;
    const uint64_t total = eligible.size();
    uint64_t processed = 0, filed = 0, left_alone = 0, failed = 0;
    std::vector<std::string> errors;
    const auto detail = [&] {
        return progress_detail(*action, *scope, total, *batch, processed, filed, left_alone, errors);
    };

    using Clock = std::chrono::steady_clock;
    auto timer = Clock::now();
    for (std::size_t at = 0; at < eligible.size();) {
        if (in.stop->load()) return jobs::JobOutcome::cancelled(detail());
        if (in.pause->load()) return jobs::JobOutcome::paused(detail());
        const std::size_t end = std::min(eligible.size(), at + batch_size);
        for (std::size_t i = at; i < end; ++i) {
            const auto& [id, kind] = eligible[i];
            auto changed =
                organize::set_sort_verdict(in.conn, in.root, in.settings, *batch, id, static_cast<int>(kind), "scope");
            if (!changed) {
                ++failed;
                if (errors.size() < meme::kMaxErrors) errors.push_back(std::move(changed.error()));
            } else if (*changed) {
                ++filed;
            } else {
                ++left_alone;
            }
        }
        processed += end - at;
        at = end;
        if (Clock::now() - timer > std::chrono::milliseconds(200) || processed >= total) {
            in.progress.report(processed, total, detail());
            timer = Clock::now();
        }
    }
    in.progress.report(total, total, detail());
    return jobs::done_outcome("photos", filed, failed, detail());
}

}  // namespace scopes
