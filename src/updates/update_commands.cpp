/*
 * Binds six command names to small handlers that gather what the checking and staging code needs,
 * such as the updates folder, the time and the automatic-check setting, and hand back its result
 * or its error. The handlers keep nothing between calls. The one shared value is a test's
 * replacement for the program folder, read and written under a mutex.
 */
#include "updates/update_commands.h"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>

#include "core/json.h"
#include "core/result.h"
#include "platform/data_home.h"
#include "settings/settings.h"
#include "updates/staging.h"
#include "updates/update_check.h"
#include "updates/updater.h"
#include "updates/versions.h"

namespace command {
// C++ wants an explicit specialisation declared before the first use that would instantiate the
// template, so this stands ahead of the handler that takes an offer and of its binding.
template <>
struct ArgCodec<staging::UpdateOfferInput> {
    static Result<staging::UpdateOfferInput> read(const core::Json& v) { return staging::read_offer(v); }
};
}  // namespace command

namespace update_commands {

namespace {

using core::Json;

std::mutex program_dir_mutex;
std::optional<std::filesystem::path> test_program_dir;

// A clock set before 1970 gives 0, so the callers never see a negative time.
int64_t now_unix() {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return s < 0 ? 0 : s;
}

Result<Json> update_check(command::CallContext& ctx, bool force) {
    const bool automatic = ctx.state.settings_copy().auto_update_check;
    return update_check::check_for_update(automatic, updater::updates_dir(), force, now_unix());
}

Result<Json> update_disclosure(command::CallContext&) { return update_check::disclosure(); }

Result<Json> update_stage(command::CallContext&, staging::UpdateOfferInput offer) {
    return staging::stage_update(updater::updates_dir(), offer, now_unix());
}

Result<Json> update_pending(command::CallContext&) { return staging::pending_report(updater::updates_dir()); }

Result<Json> update_apply(command::CallContext&) {
    return staging::apply_staged(updater::updates_dir(), versions::versions_dir());
}

Result<Json> update_discard(command::CallContext&) {
    // The folder lookup can fail by itself, and its error goes back before anything is cleared.
    // Success has nothing to report and is a JSON null.
    auto dir = updater::updates_dir();
    if (!dir) return fail(std::move(dir.error()));
    if (auto ok = staging::clear_staged(*dir); !ok) return fail(std::move(ok.error()));
    return Json(nullptr);
}

}  // namespace

// The path is copied out under the lock, so a later change of the override cannot alter what a
// caller already holds.
std::filesystem::path program_dir() {
    std::lock_guard lock(program_dir_mutex);
    if (test_program_dir) return *test_program_dir;
    return platform::Environment::from_process().program_dir;
}

void set_program_dir_for_tests(std::optional<std::filesystem::path> folder) {
    std::lock_guard lock(program_dir_mutex);
    test_program_dir = std::move(folder);
}

void register_commands(command::CommandTable& table) {
    table.bind<&update_check>("update_check");
    table.bind<&update_disclosure>("update_disclosure");
    table.bind<&update_stage>("update_stage");
    table.bind<&update_pending>("update_pending");
    table.bind<&update_apply>("update_apply");
    table.bind<&update_discard>("update_discard");
}

}  // namespace update_commands
