#include "settings/commands.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "catalog/library_lock.h"
#include "command/call_context.h"
#include "core/paths.h"
#include "platform/opener.h"
#include "platform/place.h"
#include "settings/change.h"
#include "settings/folders.h"
#include "settings/settings.h"
#include "platform/data_home.h"

namespace settings {

namespace fs = std::filesystem;

namespace {

std::mutex g_vault_roots_mutex;
std::function<std::vector<fs::path>()> g_vault_roots;

Result<Settings> get_settings(command::CallContext& ctx) { return ctx.state.settings_copy(); }

// `library_chosen`: the page's user has just chosen the library folder (see ChangeOptions).
Result<Settings> set_settings(command::CallContext& ctx, Settings next, std::optional<bool> library_chosen) {
    const std::optional<std::string> current = ctx.state.settings_copy().library_root;
    // Exact comparison: a trailing "/" or other letter case is another folder.
    const bool library_changes = current != next.library_root;
    if (library_changes && ctx.state.work_gate->load()) return fail(kImportRunning);
    if (library_changes && next.library_root && !core::trim_white_space(*next.library_root).empty()) {
        const auto env = platform::Environment::from_process();
        if (!is_under_allowed_root(*next.library_root, env)) return fail(vault_location_sentence(env));
    }
    // A library another program has open is refused before anything changes; the hold taken
    // here is the one the program keeps once the settings name the library.
    std::shared_ptr<const catalog::LibraryHold> hold;
    if (library_changes && !is_blank(next.library_root)) {
        auto held = catalog::hold_library(fs::path(*next.library_root));
        if (!held) return fail(std::move(held.error()));
        hold = std::move(*held);
    }
    ChangeOptions options;
    options.library_chosen = library_chosen.value_or(false);
    options.notice = &ctx.notice;
    if (options.library_chosen && ctx.state.work_gate->load()) return fail(kImportRunning);
    auto applied = apply_settings_change(ctx.host, ctx.state, std::move(next), options);
    // The launch's sentence that this library was gone no longer holds once it is set up.
    if (applied && applied->library_root) {
        const std::string gone = fmt::format("The catalog of the library at {} is gone: ", *applied->library_root);
        auto sentences = ctx.notice.copy();
        const auto before = sentences.size();
        std::erase_if(sentences, [&](const std::string& line) { return line.starts_with(gone); });
        if (sentences.size() != before) ctx.notice.replace(std::move(sentences));
    }
    return applied;
}

Result<std::vector<std::string>> defender_exclusion_paths(command::CallContext& ctx) {
    return exclusion_folders(ctx.state.settings_copy());
}

Result<void> open_defender_exclusions(command::CallContext&) {
    return open_scanner_settings(kScannerConfigs, platform::open_with_default_program);
}

}  // namespace

fs::path default_vault_parent(const platform::Environment& env) { return platform::pictures_dir(env) / "Orrerium"; }

void install_vault_roots_provider(std::function<std::vector<fs::path>()> provider) {
    std::lock_guard lock(g_vault_roots_mutex);
    g_vault_roots = std::move(provider);
}

bool is_under_allowed_root(const std::string& path, const platform::Environment& env) {
    const fs::path given(path);
    if (!given.is_absolute()) return false;  // never relative to wherever the program runs
    // ".." in a part that does not exist yet cannot be resolved; such a path is not judged.
    for (const auto& part : given)
        if (part == "..") return false;
    std::vector<fs::path> roots{default_vault_parent(env)};
    {
        std::lock_guard lock(g_vault_roots_mutex);
        if (g_vault_roots) {
            auto more = g_vault_roots();
            roots.insert(roots.end(), more.begin(), more.end());
        }
    }
    // Strictly inside: the folder that holds the vaults is no vault itself. (It used to be
    // refused for holding the data home, which lived there.)
    // By what the folders are, so a second mount of a vault folder is judged where it leads.
    const platform::Place inner = platform::Place::of(given);
    return std::any_of(roots.begin(), roots.end(), [&](const fs::path& root) {
        if (!root.is_absolute()) return false;
        const platform::Place outer = platform::Place::of(root);
        return inner.within(outer) && !inner.same_as(outer);
    });
}

std::string vault_location_sentence(const platform::Environment& env) {
    const fs::path parent = default_vault_parent(env);
    return fmt::format(
        "Orrerium keeps every vault in {}, or in a Orrerium folder on a drive you choose. Pick a name and a drive, "
        "not a folder.",
        parent.is_absolute() ? parent.string() : std::string());
}

std::vector<std::string> exclusion_folders(const Settings& s) {
    std::vector<std::string> out;
    auto offer = [&out](const std::optional<fs::path>& folder) {
        if (!folder) return;
        std::string text = folder->string();
        if (text.empty() || std::find(out.begin(), out.end(), text) != out.end()) return;
        out.push_back(std::move(text));
    };
    if (s.library_root) offer(fs::path(*s.library_root));
    offer(staging_folder(s));
    offer(thumbs_dir(s));
    return out;
}

Status open_scanner_settings(const std::vector<fs::path>& candidates,
                             const std::function<Status(const std::string&)>& open) {
    for (const auto& file : candidates) {
        std::error_code ec;
        if (!fs::is_regular_file(file, ec)) continue;
        // The opener's own error is not shown: the sentence says what to do instead.
        if (open(file.string())) return {};
        break;
    }
    return fail(kScannerWouldNotOpen);
}

void register_commands(command::CommandTable& table) {
    table.bind<&get_settings>("get_settings");
    table.bind<&set_settings>("set_settings");
    table.bind<&open_defender_exclusions>("open_defender_exclusions");
    table.bind<&defender_exclusion_paths>("defender_exclusion_paths");
}

}  // namespace settings
