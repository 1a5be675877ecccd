#include "queue/watched.h"

#include <sys/stat.h>

#include <cstdio>
#include <vector>

#include "catalog/catalog.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/threads.h"
#include "library/folders.h"
#include "queue/known_sources.h"
#include "queue/queue.h"
#include "settings/folders.h"
#include "settings/settings.h"
#include "settings/store.h"

namespace watched {

namespace fs = std::filesystem;

namespace {

// A path holding a NUL byte names no folder: the system would read only the text before it.
bool is_folder(const std::string& path) {
    if (path.find('\0') != std::string::npos) return false;
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Changes the watch list the way every changing command does: on a copy, saved before the
// live settings are replaced, so a failed save leaves everything as it was.
Result<std::vector<WatchedFolderView>> save_and_publish(command::CallContext& ctx, settings::Settings changed) {
    if (auto saved = settings::save_settings(changed); !saved) return fail(std::move(saved.error()));
    auto views = folder_views(changed.watched_folders);
    ctx.state.replace_settings(std::move(changed));
    return views;
}

}  // namespace

void to_json(core::Json& j, const WatchedFolderView& v) {
    j = core::Json::object();
    j["path"] = v.path;
    j["enabled"] = v.enabled;
    j["available"] = v.available;
}

std::vector<WatchedFolderView> folder_views(const std::vector<settings::WatchedFolder>& list) {
    std::vector<WatchedFolderView> out;
    out.reserve(list.size());
    for (const auto& w : list) out.push_back({w.path, w.enabled, is_folder(w.path)});
    return out;
}

Snapshot snapshot_of(const fs::path& folder, bool include_videos) {
    Snapshot out;
    std::vector<fs::path> pending{folder};
    while (!pending.empty()) {
        const fs::path dir = std::move(pending.back());
        pending.pop_back();
        std::error_code ec;
        fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
        if (ec) continue;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            std::error_code e;
            const auto status = it->symlink_status(e);
            if (e || fs::is_symlink(status)) continue;
            if (fs::is_directory(status)) {
                pending.push_back(it->path());
                continue;
            }
            if (!fs::is_regular_file(status)) continue;
            if (library::media_kind(it->path(), include_videos) == library::MediaKind::Other) continue;
            const auto size = it->file_size(e);
            if (e) continue;
            out.insert(it->path().native() + "|" + std::to_string(size));
        }
    }
    return out;
}

Result<bool> enqueue_watched_path(catalog::Connection& conn, const settings::Settings& s, std::string_view path) {
    const std::string given(path);
    if (!is_folder(given)) return false;
    if (queue::source_refusal(s, given)) return false;
    auto inserted = queue::insert_folder_row(conn, given);
    if (!inserted) return fail(std::move(inserted.error()));
    return inserted->id.has_value();
}

void Watcher::pass(const settings::Settings& s) {
    if (settings::is_blank(s.library_root)) return;
    auto conn = catalog::open_catalog(fs::path(*s.library_root));
    if (!conn) return;

    std::lock_guard lock(mutex_);
    for (const auto& entry : s.watched_folders) {
        if (!entry.enabled) continue;
        const std::string key = catalog::norm_path(entry.path);
        // A list edited outside the commands (or kept from before a rule was added) may name
        // the whole system, a system folder or a folder holding a vault: such a place is
        // never walked, as it could never be queued.
        if (!is_folder(entry.path) || queue::source_refusal(s, entry.path)) {
            // Gone (an unplugged drive): when it comes back, its first walk is a new baseline.
            snapshots_.erase(key);
            continue;
        }
        Snapshot current = snapshot_of(fs::path(key), s.include_videos);
        const auto previous = snapshots_.find(key);
        bool queue = false;
        if (previous != snapshots_.end() && !current.empty()) {
            for (const auto& file : current)
                if (!previous->second.contains(file)) {
                    queue = true;
                    break;
                }
        }
        if (!queue) {
            snapshots_[key] = std::move(current);
            continue;
        }
        auto queued = enqueue_(*conn, s, entry.path);
        // A failed insert (a catalog busy with other work) keeps the older snapshot, so the
        // same new files try again at the next pass instead of being forgotten.
        if (!queued) continue;
        snapshots_[key] = std::move(current);
    }

    // Folders no longer on the list lose what was remembered of them; disabled ones keep it,
    // so what arrived while they were off is new once they are on again.
    std::set<std::string> listed;
    for (const auto& entry : s.watched_folders) listed.insert(catalog::norm_path(entry.path));
    std::erase_if(snapshots_, [&](const auto& kv) { return !listed.contains(kv.first); });
}

bool Watcher::remembers(std::string_view path) const {
    std::lock_guard lock(mutex_);
    return snapshots_.contains(catalog::norm_path(path));
}

void run_watch_loop(const command::State& state, Watcher& watcher, const Wait& wait) {
    while (wait(kPassInterval)) watcher.pass(state.settings_copy());
}

void start_watching(const command::State& state) {
    static std::once_flag started;
    std::call_once(started, [&state] {
        // A background thread of the program's own, so that the way out waits for a pass
        // in progress instead of tearing the settings down under it.
        auto begun = core::start_background_thread("orr-watched", 0, [&state] {
            Watcher watcher;
            run_watch_loop(state, watcher, [](std::chrono::seconds period) {
                return !core::sleep_unless_closing(std::chrono::duration_cast<std::chrono::milliseconds>(period)) &&
                       !core::closing_down();
            });
        });
        if (!begun) std::fprintf(stderr, "watched folders are not watched: %s\n", begun.error().c_str());
    });
}

Result<std::vector<WatchedFolderView>> watched_folders_list(command::CallContext& ctx) {
    return folder_views(ctx.state.settings_copy().watched_folders);
}

Result<std::vector<WatchedFolderView>> watched_folder_add(command::CallContext& ctx, std::string path) {
    const std::string trimmed(core::trim_white_space(path));
    if (trimmed.empty()) return fail(kChooseFolder);
    if (!is_folder(trimmed)) return fail("Not a folder: " + trimmed);
    // A watched folder is walked every 20 seconds and handed to the queue: it is refused as
    // any import source would be (a system folder, the library, another vault, a folder
    // holding one).
    settings::Settings s = ctx.state.settings_copy();
    if (auto refusal = queue::source_refusal(s, trimmed)) return fail(std::move(*refusal));
    const std::string key = catalog::norm_path(trimmed);
    for (const auto& entry : s.watched_folders)
        if (catalog::norm_path(entry.path) == key) return fail(kAlreadyWatched);
    s.watched_folders.push_back({trimmed, true});
    return save_and_publish(ctx, std::move(s));
}

Result<std::vector<WatchedFolderView>> watched_folder_remove(command::CallContext& ctx, std::string path) {
    settings::Settings s = ctx.state.settings_copy();
    const std::string key = catalog::norm_path(path);
    std::erase_if(s.watched_folders, [&](const auto& entry) { return catalog::norm_path(entry.path) == key; });
    return save_and_publish(ctx, std::move(s));
}

Result<std::vector<WatchedFolderView>> watched_folder_set_enabled(command::CallContext& ctx, std::string path,
                                                                 bool enabled) {
    settings::Settings s = ctx.state.settings_copy();
    const std::string key = catalog::norm_path(path);
    bool matched = false;
    for (auto& entry : s.watched_folders)
        if (catalog::norm_path(entry.path) == key) {
            entry.enabled = enabled;
            matched = true;
        }
    if (!matched) return fail(kNotWatched);
    return save_and_publish(ctx, std::move(s));
}

void register_commands(command::CommandTable& table) {
    table.bind<&watched_folders_list>("watched_folders_list");
    table.bind<&watched_folder_add>("watched_folder_add");
    table.bind<&watched_folder_remove>("watched_folder_remove");
    table.bind<&watched_folder_set_enabled>("watched_folder_set_enabled");
}

}  // namespace watched
