// Where Orrerium keeps its own data (settings, vault registry, journals, logs, models).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace datahome {

// The environment the data home is derived from; tests build one by hand.
struct Environment {
    std::filesystem::path program_dir;  // folder of the program file
    std::filesystem::path home;         // $HOME
    std::filesystem::path config_home;  // $XDG_CONFIG_HOME or ~/.config
    std::filesystem::path data_home;    // $XDG_DATA_HOME or ~/.local/share

    static Environment from_process();
};

// XDG_PICTURES_DIR from user-dirs.dirs, else ~/Pictures.
std::filesystem::path pictures_dir(const Environment& env);

// <program folder>/data when it exists and no "deps" folder stands beside it (an
// install-wide data folder); else <Pictures>/Orrerium/_Orrerium App Data.
std::filesystem::path resolve_data_home(const Environment& env);

}  // namespace datahome

namespace lib {
class CommandTable;
}

namespace datahome {
void register_commands(lib::CommandTable& table);
}
