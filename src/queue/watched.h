// Watched folders: folders the user names in the settings, which a thread of the program
// walks every 20 seconds. When a walk finds a picture (or, when videos are imported, a video)
// that the folder's previous walk did not see, the folder is added to the import queue as if
// the user had added it by hand. Watching never imports, resolves or deletes anything.
//
// The four commands read and change `Settings.watched_folders` on the command thread; the
// watch thread works on its own copy of the settings and its own catalog connection, takes
// no work gate and is no job. What a walk saw is held in memory only, by the `Watcher`.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "command/call_context.h"
#include "catalog/sqlite.h"
#include "core/json.h"
#include "core/result.h"
#include "settings/settings.h"

namespace watched {

inline constexpr std::chrono::seconds kPassInterval{20};

inline constexpr const char* kChooseFolder = "Choose a folder to watch.";
inline constexpr const char* kAlreadyWatched = "That folder is already being watched.";
inline constexpr const char* kNotWatched = "That folder is not on the watch list.";

// One row of every watch-list answer.
struct WatchedFolderView {
    std::string path;
    bool enabled = false;
    bool available = false;  // an existing folder (links followed) at the moment of the call
    bool operator==(const WatchedFolderView&) const = default;
};
void to_json(core::Json& j, const WatchedFolderView& v);

std::vector<WatchedFolderView> folder_views(const std::vector<settings::WatchedFolder>& list);

// What one walk of a folder saw: "<full path>|<size in bytes>" of every counted file.
using Snapshot = std::set<std::string>;

// The counted files below `folder`, walked without following links; entries that cannot
// be read are passed over.
Snapshot snapshot_of(const std::filesystem::path& folder, bool include_videos);

// Queues the folder quietly: true when a new row was inserted; false when the folder is no
// folder, is one of the library's own, is refused by the source rules or already waits; the
// catalog's sentence when the insert failed.
Result<bool> enqueue_watched_path(catalog::Connection& conn, const settings::Settings& s, std::string_view path);

// The remembered snapshots of the watched folders, keyed by the comparable path.
class Watcher {
  public:
    using Enqueue = std::function<Result<bool>(catalog::Connection&, const settings::Settings&, std::string_view)>;
    explicit Watcher(Enqueue enqueue = &enqueue_watched_path) : enqueue_(std::move(enqueue)) {}

    // One pass over the enabled folders of `s`. Nothing happens without a library or when
    // its catalog does not open; the snapshots stay as they were.
    void pass(const settings::Settings& s);

    // For tests: whether a snapshot is held under the folder's comparable path.
    bool remembers(std::string_view path) const;

  private:
    Enqueue enqueue_;
    mutable std::mutex mutex_;
    std::map<std::string, Snapshot> snapshots_;
};

// Waits before each pass; answering false ends the loop (only tests do).
using Wait = std::function<bool(std::chrono::seconds)>;

// The watch loop: wait, copy the settings, pass; for the life of the process.
void run_watch_loop(const command::State& state, Watcher& watcher, const Wait& wait);

// Starts the watch thread of the whole program (once; a second call does nothing). It ends
// when the program begins closing down, and the way out waits for it.
void start_watching(const command::State& state);

Result<std::vector<WatchedFolderView>> watched_folders_list(command::CallContext& ctx);
Result<std::vector<WatchedFolderView>> watched_folder_add(command::CallContext& ctx, std::string path);
Result<std::vector<WatchedFolderView>> watched_folder_remove(command::CallContext& ctx, std::string path);
Result<std::vector<WatchedFolderView>> watched_folder_set_enabled(command::CallContext& ctx, std::string path,
                                                                 bool enabled);

void register_commands(command::CommandTable& table);

}  // namespace watched
