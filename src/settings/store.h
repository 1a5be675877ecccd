// settings.json in the data home: where it lives, how launch loads it (with the
// installer's first answer and the one-time upgrades) and how it is saved safely.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "platform/data_home.h"
#include "settings/settings.h"

namespace settings {

inline constexpr const char* kSettingsFileName = "settings.json";
inline constexpr const char* kInstallOptionsFileName = "install-options.json";
// Written once loading has switched the governor on for a record.
inline constexpr const char* kGovernorDefaultMark = "0.7.0";

// Where the settings live and where the installer's answer may be.
struct Places {
    // Absent when the data home cannot be determined: then nothing is read from or saved
    // to any folder (in particular not the current one).
    std::optional<std::filesystem::path> settings_file;
    // The reason the data home is unknown, for the refusal sentence.
    std::string unknown_reason;
    // install-options.json candidates, first found wins: the program's folder, /etc/orrerium.
    std::vector<std::filesystem::path> install_options_files;

    static Places for_environment(const platform::Environment& env);
    static Places from_process();
    // The folder settings.json lives in (the data home); empty when it is unknown.
    std::filesystem::path data_home() const { return settings_file ? settings_file->parent_path() : std::filesystem::path(); }
};

// The settings file of this process, or the sentence that says why there is none.
Result<std::filesystem::path> settings_path();

// What launch loaded: the record, and sentences for the data-home banner.
struct Loaded {
    Settings settings;
    std::vector<std::string> notices;
};

// Never fails. A missing file gives the defaults completed by the installer's answer (and
// is saved); a file that cannot be read as settings is kept aside as
// settings.json.corrupt-<time>, the program starts on defaults and the banner says so.
// Publishes the mode, the switches and the protected-copy roots.
Loaded load_settings(const Places& places);
Loaded load_settings();

// Writes the whole record (pretty form) through settings.json.tmp, fsync and rename.
// Saves never overlap.
Status save_settings(const Places& places, const Settings& s);
Status save_settings(const Settings& s);

// The AI-features answer and the switches it implies. Does not save.
void set_ai_features_answer(Settings& s, bool yes);

}  // namespace settings
