// Process-wide values derived from the live settings, rewritten at launch and at every
// settings change, and read by the features that act on them without taking any lock.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/host.h"
#include "settings/settings.h"

namespace settings {

// Text recognition runs during import (only outside low-power mode).
inline std::atomic<bool> OCR_ON_IMPORT_ACTIVE{false};
// The program writes its own description into Quick-View Copies.
inline std::atomic<bool> AUTO_DESCRIBE_ACTIVE{false};
// Usage records of the sorter may be written (not answered counts as yes).
inline std::atomic<bool> ANALYTICS_ACTIVE{false};

// The resource governor takes the performance mode and its own settings through this
// hook: it stores the mode in force and recomputes its state. Until the governor is
// installed nothing else reads a mode, so there is nothing to publish to.
using GovernorPublisher = std::function<void(PerfMode perf_mode, const Governor& governor)>;
void install_governor_publisher(GovernorPublisher publisher);

// The mode and governor, then OCR and description switches (not analytics: a change
// orders that around its event).
void publish_mode_and_switches(const Settings& s);
// Everything the load publishes: the above, then ANALYTICS_ACTIVE.
void publish_all(const Settings& s);

// ---- the protected-copy roots: nothing at or under them is ever deleted, moved or changed
// The root in comparable form, and its plain text without trailing "/" when that differs.
std::vector<std::string> managed_roots_from_settings(const Settings& s);
// Replaces the process-wide list under its write lock.
void refresh_managed_roots(const Settings& s);
// A copy of the list, taken under the read lock.
std::vector<std::string> protected_copy_roots();

// ---- the folders the page may show files from
// The folders a record adds to the asset scope, in order: library, duplicates archive
// setting, then the RAW vault, memes, memes archive and video folders that exist.
std::vector<std::filesystem::path> asset_folders(const Settings& s);
// Adds the record's folders to the folders allowed so far (a folder once allowed stays
// allowed for the life of the process) and hands the whole list to the host.
void refresh_asset_scope(lib::Host& host, const Settings& s);

}  // namespace settings
