// What the last session left unfinished: the imports and post-import work paused by an
// unclean close, an unpacking run that did not come to an end and a vault move not finished,
// each with how much is left, and the state of the catalog check that runs after such a close.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "command/call_context.h"
#include "core/json.h"
#include "core/result.h"

namespace importwizard {

struct InterruptedEntry {
    int64_t job_id = 0;
    // "import", "process", "unpack" (an unpacking run, under its run id negated) or
    // "vault_move" (a vault move whose journal is still open, under an id of its own below
    // every run's)
    std::string kind;
    int64_t left = 0;
    int64_t total = 0;
    // A vault move's: the vault, where from and where to, the drive to name when it is started
    // again (none for the default place), and whether it was switched to its new place already
    // (only its old copies are left to remove).
    std::string name;
    std::string source;
    std::string destination;
    std::optional<std::string> drive;
    bool switched = false;
    // A job that ended while its library's catalog would not take the record: the sentence
    // saying how it ended and why (its kind is "import", "process" or "job").
    std::optional<std::string> error;
};
struct InterruptedWork {
    std::vector<InterruptedEntry> work;
    std::string catalog_check = "not_run";
    std::optional<std::string> check_detail;
};
void to_json(core::Json& j, const InterruptedEntry& e);
void to_json(core::Json& j, const InterruptedWork& w);

Result<InterruptedWork> interrupted_work(command::CallContext& ctx);

}  // namespace importwizard
