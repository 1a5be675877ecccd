#include "settings/published.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "app/paths.h"
#include "settings/folders.h"

namespace settings {

namespace {

std::mutex g_publisher_mutex;
GovernorPublisher g_publisher;

std::shared_mutex g_roots_mutex;
std::vector<std::string> g_roots;

std::mutex g_scope_mutex;
std::vector<std::filesystem::path> g_scope;

}  // namespace

void install_governor_publisher(GovernorPublisher publisher) {
    std::lock_guard lock(g_publisher_mutex);
    g_publisher = std::move(publisher);
}

void publish_mode_and_switches(const Settings& s) {
    GovernorPublisher publisher;
    {
        std::lock_guard lock(g_publisher_mutex);
        publisher = g_publisher;
    }
    if (publisher) publisher(s.perf_mode, s.governor);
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
    roots.push_back(lib::normalize_path(*root));
    // The text as written, in case the comparable form resolved a link elsewhere.
    std::string plain = lib::fold_path_text(root->string());
    if (!plain.empty() && plain != roots.front()) roots.push_back(std::move(plain));
    return roots;
}

void refresh_managed_roots(const Settings& s) {
    auto roots = managed_roots_from_settings(s);
    std::unique_lock lock(g_roots_mutex);
    g_roots = std::move(roots);
}

std::vector<std::string> protected_copy_roots() {
    std::shared_lock lock(g_roots_mutex);
    return g_roots;
}

std::vector<std::filesystem::path> asset_folders(const Settings& s) {
    std::vector<std::filesystem::path> out;
    // Only full paths: a relative one would open up whatever the current folder holds.
    auto add = [&out](const std::filesystem::path& folder) {
        if (folder.is_absolute()) out.push_back(folder);
    };
    if (!is_blank(s.library_root)) add(*s.library_root);
    if (!is_blank(s.archive_dir)) add(*s.archive_dir);
    for (const auto& folder : {raw_vault_dir(s), memes_dir(s), memes_archive_dir(s), video_folder(s)}) {
        std::error_code ec;
        if (folder && std::filesystem::is_directory(*folder, ec)) add(*folder);
    }
    return out;
}

void refresh_asset_scope(lib::Host& host, const Settings& s) {
    std::vector<std::filesystem::path> all;
    {
        std::lock_guard lock(g_scope_mutex);
        for (auto& folder : asset_folders(s)) {
            if (folder.empty()) continue;
            if (std::find(g_scope.begin(), g_scope.end(), folder) == g_scope.end()) g_scope.push_back(folder);
        }
        all = g_scope;
    }
    host.set_asset_scope(std::move(all));
}

}  // namespace settings
