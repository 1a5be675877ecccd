// Process-wide values derived from the live settings, rewritten at launch and at every
// settings change, and read by the features that act on them without taking any lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "command/call_context.h"
#include "settings/settings.h"

namespace settings {

// The effective performance mode, one byte read without a lock: 0 balanced (also before
// anything sets it), 1 maximum, 2 lowpower. The settings load and every change store the
// user's mode; the resource governor then stores the mode of the situation it sees. Whoever
// sizes work (the catalog's page cache among them) reads it at that moment.
inline std::atomic<std::uint8_t> MODE_IN_FORCE{0};
std::uint8_t mode_byte(PerfMode m);
PerfMode mode_from_byte(std::uint8_t b);
inline void store_mode_in_force(PerfMode m) { MODE_IN_FORCE.store(mode_byte(m)); }
inline PerfMode mode_in_force() { return mode_from_byte(MODE_IN_FORCE.load()); }

// Text recognition runs during import (only outside low-power mode).
inline std::atomic<bool> OCR_ON_IMPORT_ACTIVE{false};
// The program writes its own description into Quick-View Copies.
inline std::atomic<bool> AUTO_DESCRIBE_ACTIVE{false};
// Usage records of the sorter may be written (not answered counts as yes).
inline std::atomic<bool> ANALYTICS_ACTIVE{false};

// The resource governor takes the performance mode and its own settings through this
// hook, once the user's mode is stored in force, and recomputes its state (and with it
// the mode in force). Without a governor the user's mode stays in force.
using GovernorPublisher = std::function<void(PerfMode perf_mode, const Governor& governor)>;
void install_governor_publisher(GovernorPublisher publisher);

// The mode in force and the governor, then OCR and description switches (not analytics: a change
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
// The folders of a record the page may show files from, in order: library, duplicates
// archive setting, then the RAW vault, memes, memes archive and video folders that exist.
// A folder in a place no folder may be (the top of a drive, a system folder, the data home
// `data_home` or one holding it) is never among them, whatever the settings say.
std::vector<std::filesystem::path> asset_folders(const Settings& s, const std::filesystem::path& data_home);
// Hands the host the folders of this record, and the folders allowed below; a folder the
// settings no longer name is no longer shown from.
void refresh_asset_scope(command::Host& host, const Settings& s, const std::filesystem::path& data_home);
// Lets the page show the files of one more folder for the rest of the run while the record
// names the library of `s` (a folder scanned for memes, a sorting folder the settings place
// outside the library) and hands the host the whole scope again. False, and nothing allowed, for a folder in a place no folder may be
// shown from (see `may_show_files_from`).
bool allow_folder_in_scope(command::Host& host, const Settings& s, const std::filesystem::path& data_home,
                           const std::filesystem::path& folder);

}  // namespace settings
