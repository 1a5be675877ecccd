// The versions of the program an applied update leaves, and which one a start runs.
//
// Each applied release is unpacked into `<data home>/programs/orrerium-<version>`. The link
// `programs/current` names the newest applied version and `programs/previous` the one before
// it, kept for going back; a version older than both is removed when a newer one is put in
// force. `<data home>/orrerium` is the stable entry, a link to `programs/current/orrerium`,
// that a launcher or a menu entry can start whatever version is in force.
//
// Any start of the program looks at `programs/current` before anything else: when it holds a
// newer version than the one starting, the start hands over to it (the same arguments, the
// same process), so the copy the user first installed keeps starting the newest applied
// version. ORRERIUM_STAY=1 in the environment starts the very program given, without handing
// over: that is how the previous version is started to go back to it. A start that runs the
// version in force also clears an update it finds staged that is not newer than itself: it
// has been applied.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace versions {

inline constexpr std::string_view kFolderPrefix = "orrerium-";
// Set in the environment of the program a start hands over to, so that it never hands on.
inline constexpr const char* kHandedOver = "ORRERIUM_HANDED_OVER";
inline constexpr const char* kStay = "ORRERIUM_STAY";

// `<data home>/programs`, from the data home the process would use (nothing is created).
std::filesystem::path versions_dir_of(const std::filesystem::path& data_home);
Result<std::filesystem::path> versions_dir();

// Puts `programs/<folder>` in force: `current` names it, `previous` names what `current`
// named (unless that was the same folder), the stable entry is made when missing, and
// version folders neither link names any more are removed. Each link is replaced whole.
Status make_current(const std::filesystem::path& versions, const std::string& folder);

// The program of the version in force when it is newer than `running_version`; none when
// there is none, it is not newer, it is no runnable file, or `stay` says to start as given.
std::optional<std::filesystem::path> newer_applied_program(const std::filesystem::path& versions,
                                                           std::string_view running_version);

// Clears a staged update that is not newer than `running_version`, its archive with it.
void clear_applied_update(const std::filesystem::path& updates_dir, std::string_view running_version);

// The first step of every start: hands over to a newer applied version (does not return
// when it does), else clears an update this version has applied. Never fails: a start that
// cannot hand over runs as it is.
void start_newest(char** argv);

}  // namespace versions
