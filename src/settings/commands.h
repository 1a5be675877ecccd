// The page's commands for the settings: read them, replace them whole, and the folders
// worth excluding from an on-access virus scanner.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "command/call_context.h"
#include "core/result.h"
#include "platform/data_home.h"
#include "settings/settings.h"

namespace settings {

void register_commands(command::CommandTable& table);

// ---- where vaults may live: the default vault folder (<Pictures>/Orrerium) and the vault
// roots the user added on other drives.
std::filesystem::path default_vault_parent(const platform::Environment& env);
// The vault code installs the roots its registry knows; without it only the default
// vault folder is allowed.
void install_vault_roots_provider(std::function<std::vector<std::filesystem::path>()> provider);
// True when `path` lies at or under an allowed vault folder (canonical forms, compared
// component by component).
bool is_under_allowed_root(const std::string& path, const platform::Environment& env);
std::string vault_location_sentence(const platform::Environment& env);

inline constexpr const char* kImportRunning = "An import is running. Pause it, then change the library folder.";

// The folders Orrerium writes during an import, each once, in order: library, staging,
// thumbnails.
std::vector<std::string> exclusion_folders(const Settings& s);

// The configuration files of on-access virus scanners that take folder exclusions.
inline const std::vector<std::filesystem::path> kScannerConfigs = {
    "/etc/clamav/clamd.conf", "/etc/clamd.d/scan.conf", "/etc/clamd.conf"};
// Opens the first configuration file that exists with the desktop's default program, or
// refuses with kScannerWouldNotOpen (no scanner found, or nothing would open it).
Status open_scanner_settings(const std::vector<std::filesystem::path>& candidates,
                             const std::function<Status(const std::string&)>& open);
inline constexpr const char* kScannerWouldNotOpen =
    "The virus scanner's settings would not open. Open your scanner's settings yourself (for ClamAV, "
    "/etc/clamav/clamd.conf) and add the folders Orrerium writes as exclusions (OnAccessExcludePath).";

}  // namespace settings

namespace command {

// `newSettings` is read as a whole record: a partial object would silently put every
// missing field back to its default (switching sharing off, dropping the library folder).
template <>
struct ArgCodec<settings::Settings> {
    static Result<settings::Settings> read(const core::Json& v) { return settings::deserialize_whole(v); }
};

}  // namespace command
