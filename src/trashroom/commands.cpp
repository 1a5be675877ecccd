/*
 * Answers the page's two commands about deleting a vault, both with the same kind of JSON plan.
 * Each finds the data home, looks the vault up there by path and weighs it against the live
 * system. The request also notes the start of the wait, and does so before the plan is built.
 */
#include "trashroom/commands.h"

#include <chrono>

#include <fmt/format.h>

#include "core/dates.h"
#include "trashroom/binquota.h"
#include "vaults/delete_cooling.h"

namespace trashroom {

namespace {

int64_t now_unix() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Result<core::Json> plan_answer(const vaults::FoundVault& vault, const std::filesystem::path& cooling, int64_t now) {
    const auto probe = system_probe();
    return core::Json(vault_delete_fit(vault.path, cooling, vault.key, now, core::today_ymd(), probe));
}

}  // namespace

Result<core::Json> vault_delete_plan(command::CallContext&, std::string path) {
    // The registry and the cooling-off record both live in the data home.
    auto home = vaults::cooling_dir();
    if (!home) return fail(home.error());
    auto vault = vaults::find_vault(*home, path);
    if (!vault) return fail(vault.error());
    return plan_answer(*vault, *home, now_unix());
}

Result<core::Json> vault_delete_request(command::CallContext&, std::string path) {
    auto home = vaults::cooling_dir();
    if (!home) return fail(home.error());
    auto vault = vaults::find_vault(*home, path);
    if (!vault) return fail(vault.error());
    // The refusal comes before the note, so asking for a vault that is not archived never starts
    // its wait here.
    if (!vault->archived)
        return fail(fmt::format("Archive \u201c{}\u201d first. Only an archived vault can be deleted.", vault->name));
    // One clock reading serves both the note and the plan, so the two cannot disagree by a second.
    const int64_t now = now_unix();
    if (auto noted = vaults::note_delete_request(*home, vault->key, now); !noted) return fail(noted.error());
    return plan_answer(*vault, *home, now);
}

void register_commands(command::CommandTable& table) {
    table.bind<&vault_delete_plan>("vault_delete_plan");
    table.bind<&vault_delete_request>("vault_delete_request");
}

}  // namespace trashroom
