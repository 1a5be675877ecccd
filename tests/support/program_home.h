// A home of a test's own in which it starts the real program: HOME and the XDG folders inside a
// folder the test made, any file system allowed, and the library `lib` the settings name, with
// the disk floor off (a test's folders lie on whatever drive runs it).
#pragma once

#include <filesystem>
#include <string>

#include "catalog/catalog.h"
#include "core/result.h"
#include "settings/settings.h"
#include "support/fresh_catalog.h"
#include "support/program_settings.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace testing_support {

struct ProgramHome {
    TempDir tmp;
    ScopedEnv any_fs{"ORRERIUM_ALLOW_ANY_FS", "1"};
    std::filesystem::path home = tmp / "home", lib = tmp / "Library";
    ScopedEnv home_env{"HOME", home.string()};
    ScopedEnv data_env{"XDG_DATA_HOME", (home / ".local/share").string()};
    ScopedEnv config_env{"XDG_CONFIG_HOME", (home / ".config").string()};
    settings::Settings s;

    ProgramHome() {
        s.library_root = lib.string();
        s.governor.disk_floor_enforced = false;
    }
    // Saves the settings where the program reads them at its launch, and makes the library's
    // catalog.
    Result<catalog::Connection> save_and_open() {
        if (auto saved = save_program_settings(home, s); !saved) return fail(saved.error());
        return fresh_catalog(lib);
    }
    // One value the library's catalog holds now; empty when there is none.
    std::string text(const std::string& sql) const {
        auto conn = catalog::open_catalog(lib);
        if (!conn) return std::string();
        auto v = conn->query_text(sql);
        return v && *v ? **v : std::string();
    }
};

}  // namespace testing_support
