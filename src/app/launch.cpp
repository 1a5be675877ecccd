#include "app/launch.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "app/quarantine.h"
#include "app/session.h"
#include "catalog/catalog.h"
#include "jobs/gate.h"

namespace lib {

namespace fs = std::filesystem;

settings::Settings load_settings(const datahome::Environment& env) {
    auto home = datahome::data_home_dir(env);
    if (!home) return {};
    std::ifstream in(*home / "settings.json", std::ios::binary);
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    auto parsed = settings::parse_settings(text.str());
    return parsed ? *parsed : settings::Settings{};
}

namespace {

std::optional<fs::path> staging_folder(const settings::Settings& s) {
    if (s.staging_dir && s.staging_dir->find_first_not_of(" \t\r\n") != std::string::npos) return fs::path(*s.staging_dir);
    if (s.library_root) return fs::path(*s.library_root) / ".orrerium" / "staging";
    return std::nullopt;
}

// The library folders whose files the page may show.
std::vector<fs::path> asset_scope_folders(const settings::Settings& s) {
    std::vector<fs::path> folders;
    auto add = [&](const std::optional<std::string>& folder) {
        if (folder && !folder->empty()) folders.emplace_back(*folder);
    };
    add(s.library_root);
    if (auto staging = staging_folder(s)) folders.push_back(*staging);
    add(s.video_folder_dir);
    add(s.raw_vault_dir);
    add(s.memes_dir);
    add(s.memes_archive_dir);
    add(s.archive_dir);
    return folders;
}

void library_steps(const settings::Settings& s, const LaunchServices& services) {
    const fs::path root = *s.library_root;
    std::error_code ec;
    fs::create_directories(root, ec);  // a missing drive shows at the catalog's opening
    auto conn = db::open_catalog(root, s.perf_mode);
    if (!conn) {
        std::fprintf(stderr, "db init failed: %s\n", conn.error().c_str());
        return;
    }
    recover_interrupted_work(*conn, root);

    const fs::path own_staging = root / ".orrerium" / "staging";
    sweep_recycle_quarantine(own_staging, services.send_to_bin);
    if (auto chosen = staging_folder(s); chosen && chosen->lexically_normal() != own_staging.lexically_normal())
        sweep_recycle_quarantine(*chosen, services.send_to_bin);

    // The working folder of declined files imported after all never outlives a session.
    const fs::path declined = root / ".orrerium" / "declined-override";
    if (fs::is_directory(declined, ec)) fs::remove_all(declined, ec);

    if (services.take_home_restructure_holding) services.take_home_restructure_holding(root);
}

}  // namespace

void launch_setup(AppState& state, MigrationNotice& notice, Host& host, const LaunchServices& services) {
    const datahome::Environment& env = services.env;
    datahome::MigrationReport report;

    // Per-user data into an install-wide data folder, when the program was installed so.
    datahome::move_into_install_folder(env, report, services.send_to_bin);

    auto home = datahome::data_home_dir(env);
    const std::string home_line = home ? "data home: " + home->string() : "data home: unavailable (" + home.error() + ")";
    std::fprintf(stderr, "%s\n", home_line.c_str());

    // Scratch starts every session empty; nothing else of the data home is cleaned.
    if (!home) {
        std::fprintf(stderr, "scratch could not be cleared on launch: %s\n", home.error().c_str());
    } else {
        std::error_code ec;
        fs::remove_all(*home / "scratch", ec);
        if (auto made = datahome::ensure_folder(*home / "scratch"); !made)
            std::fprintf(stderr, "scratch could not be cleared on launch: %s\n", made.error().c_str());
    }

    if (auto logs = datahome::logs_dir(env)) {
        if (auto logged = datahome::append_log_line(*logs, home_line); !logged)
            std::fprintf(stderr, "could not write the startup log line: %s\n", logged.error().c_str());
    }

    datahome::move_older_places(env, report);
    datahome::publish_report(env, report, notice);

    // From here on events reach the page.
    store_host(&host);
    jobs::emit_gate_status(state);

    settings::Settings loaded = load_settings(env);
    if (services.complete_from_display) services.complete_from_display(loaded);
    host.set_asset_scope(asset_scope_folders(loaded));

    if (loaded.library_root) library_steps(loaded, services);

    if (services.sync_vault_registry) services.sync_vault_registry(loaded);
    if (services.start_governor_sampler) services.start_governor_sampler();
    if (services.start_watched_folder_poller) services.start_watched_folder_poller();

    state.replace_settings(std::move(loaded));
}

}  // namespace lib
