#include "jobs/preparing.h"

#include "jobs/executor.h"

namespace jobs {

std::optional<std::string> materialize_progress(const PrepareContext& context, const std::string& phase,
                                                uint64_t prepared, uint64_t to_prepare) {
    if (prepared % kPrepareStride == 0 || prepared == to_prepare) {
        core::Json detail = core::Json::object();
        detail["phase"] = phase;
        detail["prepared"] = prepared;
        detail["to_prepare"] = to_prepare;
        context.progress(prepared, to_prepare, std::move(detail));
    }
    // Read on every item, reported or not, so a raised flag stops the very next one.
    if (context.stop.load()) return std::string(jobs::kStepCancelled);
    if (context.pause.load()) return std::string(jobs::kStepPaused);
    return std::nullopt;
}

}  // namespace jobs
