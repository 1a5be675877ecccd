// The settings a test saves for the real Orrerium binary to read at its launch, in the home the
// test gave it: the program looks for them where its own environment says, which is the test's.
#pragma once

#include <filesystem>

#include "platform/data_home.h"
#include "settings/store.h"
#include "support/build_paths.h"

namespace testing_support {

inline platform::Environment program_environment(const std::filesystem::path& home) {
    platform::Environment env;
    env.program_dir = std::filesystem::path(ORRERIUM_BIN).parent_path();
    env.home = home;
    env.config_home = home / ".config";
    env.data_home = home / ".local/share";
    return env;
}

inline Status save_program_settings(const std::filesystem::path& home, const settings::Settings& s) {
    return settings::save_settings(settings::Places::for_environment(program_environment(home)), s);
}

}  // namespace testing_support
