/*
 * Derives process-wide state from a settings record: atomics for the mode and switches, a list of
 * protected roots, and the folder scope given to the host. The publisher, the roots and the
 * allowed folders each have their own mutex, and no function here takes two of them at once. The
 * scope is rebuilt from the record on every refresh, then widened by folders allowed earlier in
 * the run for the same library.
 */
#include "settings/published.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "core/paths.h"
#include "settings/folder_checks.h"
#include "settings/folders.h"

namespace settings {

namespace {

std::mutex g_publisher_mutex;
GovernorPublisher g_publisher;

std::shared_mutex g_roots_mutex;
std::vector<std::string> g_roots;

}  // namespace

// The byte is not the enumerator's own number: LowPower is 0 in the enum but 2 here, and the 0
// that the atomic starts with reads as Balanced. Change it together with mode_from_byte, its
// inverse.
std::uint8_t mode_byte(PerfMode m) {
    switch (m) {
        case PerfMode::Maximum: return 1;
        case PerfMode::LowPower: return 2;
        case PerfMode::Balanced: break;
    }
    return 0;
}

PerfMode mode_from_byte(std::uint8_t b) {
    if (b == 1) return PerfMode::Maximum;
    if (b == 2) return PerfMode::LowPower;
    return PerfMode::Balanced;
}

void install_governor_publisher(GovernorPublisher publisher) {
    std::lock_guard lock(g_publisher_mutex);
    g_publisher = std::move(publisher);
}

void publish_mode_and_switches(const Settings& s) {
    // The hook is copied under the lock and called after its release, so a publisher that runs
    // long or installs another one does not block on this mutex.
    GovernorPublisher publisher;
    {
        std::lock_guard lock(g_publisher_mutex);
        publisher = g_publisher;
    }
    // This store must precede the hook: done afterwards, it would overwrite the mode the governor
    // has just chosen.
    store_mode_in_force(s.perf_mode);
    if (publisher) publisher(s.perf_mode, s.governor);
    // Tests the user's mode, not the mode in force: with Maximum in the record, the switch stays
    // on even while the governor has stored low power.
    OCR_ON_IMPORT_ACTIVE.store(s.ocr_on_import && s.perf_mode != PerfMode::LowPower);
    AUTO_DESCRIBE_ACTIVE.store(s.auto_describe_full_copies);
}

void publish_all(const Settings& s) {
    publish_mode_and_switches(s);
    ANALYTICS_ACTIVE.store(analytics_in_use(s));
}

std::vector<std::string> managed_roots_from_settings(const Settings& s) {
    std::vector<std::string> roots;
    if (!s.originals_vault_dir) return roots;
    auto root = default_originals_dir(*s.originals_vault_dir);
    if (!root) return roots;
    roots.push_back(core::normalize_path(*root));
    // The text as written, in case the comparable form resolved a link elsewhere.
    std::string plain = core::fold_path_text(root->string());
    if (!plain.empty() && plain != roots.front()) roots.push_back(std::move(plain));
    return roots;
}

void refresh_managed_roots(const Settings& s) {
    auto roots = managed_roots_from_settings(s);
    // The new list is built before locking, so readers wait only for the move.
    std::unique_lock lock(g_roots_mutex);
    g_roots = std::move(roots);
}

std::vector<std::string> protected_copy_roots() {
    std::shared_lock lock(g_roots_mutex);
    return g_roots;
}

std::vector<std::filesystem::path> asset_folders(const Settings& s, const std::filesystem::path& data_home) {
    std::vector<std::filesystem::path> out;
    // Only full paths in acceptable places: a relative one would open up whatever the
    // current folder holds, "/" or the data home everything up to the settings themselves.
    auto add = [&](const std::filesystem::path& folder) {
        if (!may_show_files_from(folder, data_home)) return;
        if (std::find(out.begin(), out.end(), folder) == out.end()) out.push_back(folder);
    };
    if (!is_blank(s.library_root)) add(*s.library_root);
    if (!is_blank(s.archive_dir)) add(std::string(core::trim_white_space(*s.archive_dir)));
    for (const auto& folder : {raw_vault_dir(s), memes_dir(s), memes_archive_dir(s), video_folder(s)}) {
        // With an error_code the check does not throw: a folder that cannot be examined counts as
        // missing and is left out.
        std::error_code ec;
        if (folder && std::filesystem::is_directory(*folder, ec)) add(*folder);
    }
    return out;
}

namespace {
// A folder let in for the rest of the run belongs to the library it was let in for: once the
// record names another library, that library's page never shows files from it.
struct AllowedFolder {
    std::string library;  // the library's comparable form, empty when the record names none
    std::filesystem::path folder;
};
std::mutex g_allowed_mutex;
// Entries are filtered by library and never removed, so returning to an earlier library brings its
// allowed folders back at the next refresh.
std::vector<AllowedFolder> g_allowed;

std::string library_of(const Settings& s) {
    return is_blank(s.library_root) ? std::string()
                                    : core::normalize_path(std::string(core::trim_white_space(*s.library_root)));
}

std::vector<std::filesystem::path> scope_with_allowed(const Settings& s, const std::filesystem::path& data_home) {
    auto folders = asset_folders(s, data_home);
    const std::string library = library_of(s);
    std::lock_guard lock(g_allowed_mutex);
    for (const auto& allowed : g_allowed)
        if (allowed.library == library &&
            std::find(folders.begin(), folders.end(), allowed.folder) == folders.end() &&
            may_show_files_from(allowed.folder, data_home))
            folders.push_back(allowed.folder);
    return folders;
}
}  // namespace

void refresh_asset_scope(command::Host& host, const Settings& s, const std::filesystem::path& data_home) {
    host.set_asset_scope(scope_with_allowed(s, data_home));
}

bool allow_folder_in_scope(command::Host& host, const Settings& s, const std::filesystem::path& data_home,
                           const std::filesystem::path& folder) {
    if (!may_show_files_from(folder, data_home)) return false;
    {
        // This block must end before refresh_asset_scope, which locks the same non-recursive mutex
        // through scope_with_allowed; holding it across that call would deadlock.
        AllowedFolder allowed{library_of(s), folder};
        std::lock_guard lock(g_allowed_mutex);
        if (std::none_of(g_allowed.begin(), g_allowed.end(), [&](const AllowedFolder& a) {
                return a.library == allowed.library && a.folder == allowed.folder;
            }))
            g_allowed.push_back(std::move(allowed));
    }
    refresh_asset_scope(host, s, data_home);
    return true;
}

}  // namespace settings
