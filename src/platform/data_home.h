// Where Orrerium keeps its own data on this computer, from the process's environment: the
// program folder, $HOME and the XDG folders. Settings, logs and the single-instance lock are
// found from here before anything else runs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace platform {

// The environment the data home is derived from; tests build one by hand.
struct Environment {
    std::filesystem::path program_dir;  // folder of the program file
    std::filesystem::path home;         // $HOME
    std::filesystem::path config_home;  // $XDG_CONFIG_HOME or ~/.config (empty when neither is known)
    std::filesystem::path data_home;    // $XDG_DATA_HOME or ~/.local/share (empty when neither is known)

    static Environment from_process();
};

// The user's Pictures folder: XDG_PICTURES_DIR from user-dirs.dirs, else ~/Pictures; a
// sentence when neither can be known (no home folder).
Result<std::filesystem::path> known_pictures_folder(const Environment& env);

// The same, or ~/Pictures (relative when there is no home folder) when it cannot be known.
std::filesystem::path pictures_dir(const Environment& env);

// <program folder>/data when it is a directory and no "deps" folder stands beside it: the
// program was installed for everyone on the computer.
std::optional<std::filesystem::path> install_data_dir(const Environment& env);

// The per-user data folder $XDG_DATA_HOME/Orrerium (~/.local/share/Orrerium), where a Linux
// user looks for a program's data; none when neither is known. Nothing is created.
std::optional<std::filesystem::path> data_home_candidate(const Environment& env);

// Where earlier versions kept the per-user data: <Pictures>/Orrerium/_Orrerium App Data, one
// of the older places the launch moves from; none when the Pictures folder is unknown.
std::optional<std::filesystem::path> pictures_data_home(const Environment& env);

// The install-wide data folder when present, else the per-user one; created with its parents.
Result<std::filesystem::path> data_home_dir(const Environment& env);
Result<std::filesystem::path> data_home_dir();

// The data home without touching the disk, for the single-instance lock taken before the
// launch-time setup and the settings file (a relative path when there is no home folder).
std::filesystem::path resolve_data_home(const Environment& env);

// Creates the folder and its missing parents (each new folder made durable in its parent).
Result<std::filesystem::path> ensure_folder(const std::filesystem::path& path);

Result<std::filesystem::path> logs_dir(const Environment& env);
// The data home's scratch folder (emptied at each launch), created with its parents when
// missing; the reason when it cannot be named or made.
Result<std::filesystem::path> scratch_dir();
// Where downloaded AI models live: <data home>/models, created when missing.
Result<std::filesystem::path> models_dir(const Environment& env);

// Appends "<time> <message>\n" to logs/orrerium.log (opened and closed for the one line).
Status append_log_line(const std::filesystem::path& logs, std::string_view message);

// A local RFC 3339 time with as many fraction digits as the clock's sub-second part needs.
std::string now_stamp();

// Creates the folder and every missing parent; each new folder is made durable in its parent.
// The error is the system's message.
Result<void> make_folders(const std::filesystem::path& path);

// A path as journal text: invalid UTF-8 is replaced, the same way for the journal and for
// the look-ups into it.
std::string path_text(const std::filesystem::path& path);

// A system error message as a clause that fits inside a sentence ("permission denied").
std::string plain_error_text(std::string_view message);

}  // namespace platform
