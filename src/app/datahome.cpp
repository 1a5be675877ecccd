/*
 * Works out where the program's data belongs, without creating anything. The process environment
 * is gathered into one struct, the pictures folder is looked up in the user's config through it,
 * and the data folder is chosen from both.
 */
#include "app/datahome.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "app/dispatcher.h"

namespace datahome {

namespace fs = std::filesystem;

namespace {

fs::path env_path(const char* name) {
    const char* v = std::getenv(name);
    // An unset variable and an empty one both give an empty path, which the fallbacks in
    // `from_process` test for.
    return v && *v ? fs::path(v) : fs::path();
}

}  // namespace

Environment Environment::from_process() {
    Environment env;
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    env.program_dir = ec ? fs::current_path(ec) : exe.parent_path();
    env.home = env_path("HOME");
    env.config_home = env_path("XDG_CONFIG_HOME");
    // A relative value is treated as unset, since its meaning would shift with the working
    // directory.
    if (env.config_home.empty() || !env.config_home.is_absolute()) env.config_home = env.home / ".config";
    env.data_home = env_path("XDG_DATA_HOME");
    if (env.data_home.empty() || !env.data_home.is_absolute()) env.data_home = env.home / ".local/share";
    return env;
}

fs::path pictures_dir(const Environment& env) {
    // user-dirs.dirs lines look like: XDG_PICTURES_DIR="$HOME/Pictures"
    std::ifstream in(env.config_home / "user-dirs.dirs");
    std::string line;
    while (std::getline(in, line)) {
        constexpr std::string_view key = "XDG_PICTURES_DIR=";
        if (!line.starts_with(key)) continue;
        std::string value = line.substr(key.size());
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        // With home /home/a, "$HOME/Pics" has lost its quotes above; dropping the five characters
        // of $HOME then gives /home/a/Pics.
        if (value.starts_with("$HOME")) value = env.home.string() + value.substr(5);
        // A relative value, or one exactly equal to home, does not end the search: a later line
        // may still supply the folder.
        if (!value.empty() && value.front() == '/' && fs::path(value) != env.home) return fs::path(value);
    }
    return env.home / "Pictures";
}

fs::path resolve_data_home(const Environment& env) {
    std::error_code ec;
    const fs::path install_wide = env.program_dir / "data";
    if (fs::is_directory(install_wide, ec) && !fs::exists(env.program_dir / "deps", ec)) return install_wide;
    return pictures_dir(env) / "Orrerium" / "_Orrerium App Data";
}

namespace {

// The sentences the launch-time move of the data home left, for the page's banner.
Result<std::vector<std::string>> datahome_migration_errors(lib::CallContext& ctx) { return ctx.notice.copy(); }

}  // namespace

void register_commands(lib::CommandTable& table) {
    table.bind<&datahome_migration_errors>("datahome_migration_errors");
}

}  // namespace datahome
