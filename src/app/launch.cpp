#include "app/launch.h"

#include <algorithm>
#include <cstdio>

#include "catalog/catalog.h"
#include "catalog/library_lock.h"
#include "catalog/session.h"
#include "core/paths.h"
#include "datahome/quarantine.h"
#include "enhance/copies.h"
#include "imaging/thumbs.h"
#include "importer/staging_copies.h"
#include "importplan/archive_stage.h"
#include "importplan/import_go.h"
#include "jobs/gate.h"
#include "layout/layout_commands.h"
#include "library/cut_short_records.h"
#include "library/file_acts.h"
#include "library/file_guard.h"
#include "library/move_intent.h"
#include "library/orphan_scan.h"
#include "platform/durable.h"
#include "recycle/mass_run.h"
#include "recycle/recycle.h"
#include "redact/redact.h"
#include "settings/change.h"
#include "settings/folders.h"
#include "settings/published.h"
#include "settings/settings.h"
#include "settings/store.h"
#include "undng/under_way.h"
#include "steward/photo_channel.h"
#include "straighten/run.h"
#include "undo/restore_job.h"
#include "videos/video_moveout.h"
#include "importer/review.h"
#include "platform/data_home.h"

namespace app {

namespace fs = std::filesystem;

void settle_library(const settings::Settings& s, command::MigrationNotice& notice, const LaunchServices& services,
                    bool launching) {
    const fs::path root = *s.library_root;
    // The library was set up when it was chosen: a folder or catalog missing now (a drive
    // not connected, a folder deleted) is told, never made again empty in its place. The
    // sentence (with what a run that found it gone said) joins the launch's banner, so the
    // page says it from the start rather than only in the refusal of each command.
    auto conn = catalog::open_catalog(root);
    if (!conn) {
        std::fprintf(stderr, "db init failed: %s\n", conn.error().c_str());
        if (!core::exists_no_follow(catalog::catalog_path(root))) {
            auto sentences = notice.copy();
            if (std::find(sentences.begin(), sentences.end(), conn.error()) == sentences.end())
                sentences.push_back(conn.error());
            notice.replace(std::move(sentences));
        }
        return;
    }
    if (launching) catalog::recover_interrupted_work(*conn, root);
    else catalog::pause_interrupted_work(*conn);
    // A held copy's swap a kill cut between its steps is taken back by this library's settings.
    review::register_swap_settler(s);
    // A black-out or its undo a kill cut short between its two files, by this library's settings.
    redact::register_swap_settler(s);
    // A cut out of a photo a kill cut short before it took its name: only its own file goes.
    redact::register_cut_settler();
    // Every act of two steps a kill cut short, in the one pass of their record, before anything
    // reads the catalog: file moves completed or reversed, each other kind by its settler, then a
    // removal killed after its rows were committed, which sends what it recorded or gives the rows
    // back, and an undo killed after files came back from the Trash, which gives them their rows,
    // and last a held copy's swap, told by what its removal and its filing came to.
    recycle::register_send_settler();
    undo::register_restore_settler();
    undng::under_way::register_settler();
    // Staging copies a kill left in a Go run's own recorded folder, once the file moves are
    // settled (one may hand a placed file back to its copy); nothing else there is the program's.
    staging_copies::register_launch_settler();
    // Entries taken out of an archive for an import that can no longer go on (removed from the
    // queue, finished): no Go will take them, and while recorded they keep the vault from moving.
    importplan::register_archive_entry_settler();
    video_moveout::register_settler();
    straighten::register_settler();
    const auto settled = move_intent::recover(*conn, move_intent::launch_roots(*conn, root, s), &s);
    for (const auto& line : settled.notes) std::fprintf(stderr, "%s\n", line.c_str());
    // Enhanced copies an older version claimed in a table of its own, by their identity here.
    enhance::settle_older_claims(*conn, root);
    // Move imports' sources whose photos were placed and whose send never came (after the sends
    // recorded above are ended): kept, and counted so.
    for (const auto& line : importplan::settle_waiting_sources(*conn, std::nullopt))
        std::fprintf(stderr, "%s\n", line.c_str());
    // Another program's removal or unpacking left for it is said on the page too: its photos are
    // out of the catalog while their files still stand in the library, or its DNGs stand there,
    // no photo's file, until that program sends them to its own Trash.
    if (!settled.told.empty()) {
        auto sentences = notice.copy();
        sentences.insert(sentences.end(), settled.told.begin(), settled.told.end());
        notice.replace(std::move(sentences));
    }

    for (const auto& cache_root : {std::optional<fs::path>(root), settings::raw_vault_dir(s), settings::video_folder(s)})
        if (cache_root)
            for (const auto& name : library::remove_cache_leftovers(*cache_root))
                std::fprintf(stderr, "removed %s, left by a thumbnail or copy that was cut short\n", name.c_str());
    thumbs::clear_interrupted_rebuilds(root, s);

    const fs::path own_staging = root / ".orrerium" / "staging";
    quarantine::sweep_recycle_quarantine(own_staging, services.send_to_bin);
    if (auto chosen = settings::staging_folder(s); chosen && chosen->lexically_normal() != own_staging.lexically_normal())
        quarantine::sweep_recycle_quarantine(*chosen, services.send_to_bin);

    if (services.take_home_restructure_holding) services.take_home_restructure_holding(root);
    // Photo training switched off by a run killed after the queued samples' sealed files went
    // but before the ledger said so: the ledger still counts them waiting, and nothing else
    // would end them while training stays off (the withdrawal runs only as it is switched off).
    if (!s.training_photos_opt_in) photo_channel::withdraw_queued(root);
    // Lesson sharing switched off by a run killed once settings.json said so, before the
    // lessons, the outbox and the consent time were deleted: they would wait to be sent, under
    // the old consent's time, the next time sharing is switched on.
    settings::settle_lesson_sharing(*conn, s);

    // What the settling could not end (a folder away, another program's work, an import's
    // entries kept for its next Go) keeps the vault where it is: said, by the list a move reads.
    if (const auto left = cut_short_records::waiting(conn->handle()); !left.empty())
        std::fprintf(stderr, "still recorded after the settling: %s\n", cut_short_records::listed(left).c_str());
}

LaunchServices library_services() {
    LaunchServices services;
    services.send_to_bin = [](const fs::path& path, const platform::FileStamp& looked) {
        return recycle::send_stamped_to_bin({path}, {looked});
    };
    services.take_home_restructure_holding = [](const fs::path& root) { layout::take_home_holding(root, true); };
    return services;
}

void settle_libraries_switched_to(LaunchServices services) {
    settings::install_library_settle([services = std::move(services)](const settings::Settings& s) {
        command::MigrationNotice told;
        settle_library(s, told, services, /*launching=*/false);
        return told.copy();
    });
}

void launch_setup(AppState& state, command::MigrationNotice& notice, command::Host& host, const LaunchServices& services) {
    const platform::Environment& env = services.env;
    datahome::MigrationReport report;

    // Per-user data into an install-wide data folder, when the program was installed so.
    datahome::move_into_install_folder(env, report, services.send_to_bin);

    auto home = platform::data_home_dir(env);
    const std::string home_line = home ? "data home: " + home->string() : "data home: unavailable (" + home.error() + ")";
    std::fprintf(stderr, "%s\n", home_line.c_str());

    // Scratch starts every session empty; nothing else of the data home is cleaned.
    if (!home) {
        std::fprintf(stderr, "scratch could not be cleared on launch: %s\n", home.error().c_str());
    } else {
        // Through the data home held open: a link planted at `scratch` is removed as a link,
        // never followed into a folder of the user's.
        auto own = file_acts::own_record_folder(*home, {}, /*make=*/true, /*data_home=*/true);
        if (!own) {
            std::fprintf(stderr, "scratch could not be cleared on launch: %s\n", own.error().c_str());
        } else {
            if (auto cleared = own->remove_tree("scratch"); !cleared)
                std::fprintf(stderr, "scratch could not be cleared on launch: %s\n", cleared.error().c_str());
            if (auto made = own->folder("scratch", /*make=*/true); !made)
                std::fprintf(stderr, "scratch could not be cleared on launch: %s\n", made.error().c_str());
            // A save cut short by a kill leaves its temporary file; the file it was replacing
            // is whole, so the temporary is only in the way.
            for (const auto& name : file_acts::remove_leftover_saves(*own))
                std::fprintf(stderr, "removed %s, left by a save that was cut short\n", name.c_str());
        }
        if (services.settle_model_folders) services.settle_model_folders(*home);
        if (services.settle_home_intents) services.settle_home_intents(*home);
        if (services.settle_vault_switches) services.settle_vault_switches(*home);
    }

    if (home) {
        if (auto logged = file_acts::append_log_line(*home, home_line); !logged)
            std::fprintf(stderr, "could not write the startup log line: %s\n", logged.error().c_str());
    }

    datahome::move_older_places(env, report, services.send_to_bin);
    datahome::publish_report(env, report, notice);

    // From here on events reach the page.
    command::store_host(&host);
    jobs::emit_gate_status(state);

    const auto places = settings::Places::for_environment(env);
    auto read = settings::load_settings(places);
    settings::Settings loaded = std::move(read.settings);
    if (!read.notices.empty()) {
        // A settings file that could not be read joins the data-home sentences on the banner.
        for (const auto& line : read.notices) std::fprintf(stderr, "%s\n", line.c_str());
        auto sentences = notice.copy();
        sentences.insert(sentences.end(), read.notices.begin(), read.notices.end());
        notice.replace(std::move(sentences));
    }
    if (services.complete_from_display) services.complete_from_display(loaded);
    settings::refresh_asset_scope(host, loaded, places.data_home());

    // The library is this program's alone while it is open: one another program holds is not
    // touched at all (no interrupted work put back, nothing swept), and the page says why.
    std::optional<catalog::LibraryNote> lock_note;
    if (!settings::is_blank(loaded.library_root))
        lock_note = catalog::set_open_library(fs::path(*loaded.library_root));
    if (lock_note) std::fprintf(stderr, "%s\n", lock_note->sentence.c_str());
    if (loaded.library_root && !(lock_note && lock_note->refused))
        settle_library(loaded, notice, services, /*launching=*/true);

    if (services.sync_vault_registry) services.sync_vault_registry(loaded);
    if (services.start_governor_sampler) services.start_governor_sampler();
    if (services.start_watched_folder_poller) services.start_watched_folder_poller();

    state.replace_settings(std::move(loaded));
}

}  // namespace app
