// The shared state of a model download and the four commands that drive it: start,
// progress, pause and cancel. At most one download runs at a time, on a thread of its own;
// the commands and that thread talk through three atomic flags and one progress record
// behind a mutex, which keeps the last download's final state once it has ended.
//
// The download itself (listing the publisher's files, fetching, checking and recording
// them) is the body handed to `set_download_body`; without one, `ai_install_start` refuses
// before it changes anything.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ai/aicatalog.h"
#include "command/call_context.h"
#include "core/json.h"

namespace aidownload {

struct InstallProgress {
    bool running = false;
    std::string model_id;
    std::string model_name;
    std::string phase;
    uint64_t file_index = 0;
    uint64_t file_count = 0;
    std::string current_file;
    uint64_t file_bytes_done = 0;
    uint64_t file_bytes_total = 0;
    uint64_t bytes_done = 0;
    uint64_t bytes_total = 0;
    std::string message;
    std::string error;
    std::vector<std::string> pinned_files;
    bool operator==(const InstallProgress&) const = default;
};
core::Json to_json(const InstallProgress& p);

// Raised by ai_install_start, lowered by the download's thread when it ends.
std::atomic<bool>& download_running();
std::atomic<bool>& pause_requested();
std::atomic<bool>& stop_requested();

// A copy of the progress, taken under its mutex.
InstallProgress progress_copy();
// Replaces the progress under its mutex and sends it to the page as `ai-install`.
void publish_progress(const InstallProgress& p);

// How a download ended, and the text of the `ai-install-finished` event for it.
struct Installed {
    uint64_t bytes;
};
struct Paused {
    uint64_t bytes_saved;
};
struct Stopped {};
struct Failed {
    std::string reason;
};
using Outcome = std::variant<Installed, Paused, Stopped, Failed>;
std::string finished_text(const Outcome& o);

// What the download's thread is handed.
struct DownloadJob {
    const aicatalog::CatalogModel* model;
    std::filesystem::path models;
    bool free_space_known;
    uint64_t free_bytes;
};
using DownloadBody = std::function<Outcome(const DownloadJob&)>;
void set_download_body(DownloadBody body);

void register_commands(command::CommandTable& table);

}  // namespace aidownload
