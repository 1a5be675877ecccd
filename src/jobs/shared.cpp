/*
 * Walks a Trash listing for items that came from one path, and tests a cleanup plan's phase
 * against a single step table that both the yes-or-no answer and the refusal text read.
 */
#include "jobs/shared.h"

#include <fmt/format.h>

#include "core/paths.h"

namespace jobs {

namespace {

struct StepRule {
    std::string_view phase;
    std::string_view title;
};

std::optional<StepRule> step_rule(int step) {
    switch (step) {
        case 2: return StepRule{"scoring", "Check for extra information"};
        case 3: return StepRule{"merging", "Move that information into the copies you keep"};
        case 4: return StepRule{"planning", "Decide what happens to each copy"};
        case 5: return StepRule{"ready", "Move the extra copies to the Trash"};
        case 6: return StepRule{"sweeping", "Tidy up what those copies left behind"};
        case 7: return StepRule{"verifying", "Check everything and finish"};
        default: return std::nullopt;
    }
}

}  // namespace

std::optional<BinItem> next_bin_item_at_path(const std::vector<BinItem>& listing, std::size_t& cursor,
                                             std::string_view path) {
    while (cursor < listing.size()) {
        // The cursor moves before the test, so a match leaves it past the item: two items sent
        // from the same path come out one per call.
        const BinItem& item = listing[cursor++];
        std::string location = item.original_parent;
        if (!location.ends_with('/')) location += '/';
        location += item.name;
        if (core::normalize_path(location) == path) return item;
    }
    return std::nullopt;
}

bool plan_phase_ready(int step, std::string_view phase) {
    auto rule = step_rule(step);
    if (!rule) return false;
    // Step 5 is the one step with two accepted phases, "ready" and "executing"; the others need
    // their table phase exactly, and an unknown step is refused at every phase.
    return phase == rule->phase || (step == 5 && phase == "executing");
}

std::string plan_phase_refusal(int step, std::string_view phase) {
    auto rule = step_rule(step);
    const std::string_view title = rule ? rule->title : std::string_view("this step");
    return fmt::format("this plan is at phase \"{}\", not ready for \"{}\" yet", phase, title);
}

}  // namespace jobs
