#include "catalog/backup.h"

#include <array>
#include <ctime>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "settings/settings.h"

namespace catalog {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNoLibrary = "no library configured";

}  // namespace

Result<std::string> backup_catalog(command::CallContext& ctx) {
    const settings::Settings s = ctx.state.settings_copy();
    if (!s.library_root) return fail(kNoLibrary);
    const fs::path root = *s.library_root;
    auto conn = open_catalog(root);
    if (!conn) return fail(conn.error());
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    std::array<char, 32> stamp{};
    std::strftime(stamp.data(), stamp.size(), "%Y%m%d-%H%M%S", &local);
    const fs::path dir = root / ".orrerium" / "backups";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(ec.message());
    const fs::path target = dir / fmt::format("catalog-{}.db", stamp.data());
    // The path goes into the statement as a literal: every quote doubled, so a library
    // folder named "Dad's photos" can neither break nor change the statement.
    std::string quoted;
    for (char ch : target.string()) {
        quoted += ch;
        if (ch == '\'') quoted += '\'';
    }
    if (auto ok = conn->exec("VACUUM INTO '" + quoted + "'"); !ok) return fail(ok.error());
    return target.string();
}

}  // namespace catalog
