/*
 * Gathers the program's modules into one running whole: it fills the command table, registers the
 * analysers, and makes the two functions the shell's server opens thumbnails and library files
 * through. Registration runs once in `run()`, before the state, the launch-time setup and the
 * dispatcher exist, so the hooks installed along the way take what they need as arguments when
 * they are called. The openers come later and hold a reference to the live state. Each request
 * they answer goes from a fresh settings copy to the library root, then a borrowed catalog reader,
 * then a check in the library module that yields the open file.
 */
#include "app/modules.h"

#include <fcntl.h>

#include <memory>
#include <optional>

#include "app/dispatcher.h"
#include "library/served_file.h"
#include "app/launch.h"
#include "ai/commands.h"
#include "aiinstall/trial.h"
#include "analytics/analytics.h"
#include "outbox/outbox.h"
#include "backfill/commands.h"
#include "browse/albums.h"
#include "browse/cameras.h"
#include "browse/gallery.h"
#include "browse/photo_description.h"
#include "browse/photo_filter.h"
#include "browse/photo_meta.h"
#include "catbackup/commands.h"
#include "categories/categories.h"
#include "categorystore/categorystore.h"
#include "catregistry/commands.h"
#include "categories/key_list.h"
#include "catmove/catmove.h"
#include "cleanup/meta.h"
#include "cleanup/wizard.h"
#include "connected/connected.h"
#include "datahome/datahome.h"
#include "edition/edition.h"
#include "updates/update_commands.h"
#include "duplicates/bursts.h"
#include "postprocess/postprocess.h"
#include "export/export_commands.h"
#include "duplicates/conflicts.h"
#include "cleanup/dup_archive.h"
#include "massdelete/group_resolve.h"
#include "duplicates/groups.h"
#include "cleanup/lookalikes.h"
#include "massdelete/sweeps.h"
#include "duplicates/triage.h"
#include "massdelete/triage_apply.h"
#include "fullcopy/commands.h"
#include "governor/commands.h"
#include "imaging/derivatives.h"
#include "imaging/photometa.h"
#include "imaging/quality.h"
#include "rotation/rotation.h"
#include "imaging/thumbs.h"
#include "importer/commands.h"
#include "importer/declined.h"
#include "importer/review.h"
#include "importer/text_at_import.h"
#include "importwizard/commands.h"
#include "jobs/commands.h"
#include "layout/layout_commands.h"
#include "catalog/readers.h"
#include "library/file_guard.h"
#include "library/folder_change.h"
#include "library/folders.h"
#include "library/thumbnails.h"
#include "straighten/commands.h"
#include "ledger/activity.h"
#include "metamerge/metamerge.h"
#include "ocr/ocr.h"
#include "originals/commands.h"
#include "origmeta/commands.h"
#include "pairs/commands.h"
#include "recycle/recycle.h"
#include "upkeep/rawvault.h"
#include "platform/reveal.h"
#include "massdelete/mass_job.h"
#include "upkeep/upkeep.h"
#include "queue/import_choices.h"
#include "queue/queue.h"
#include "queue/watched.h"
#include "passreview/passreview.h"
#include "rapid/rapid.h"
#include "redact/redact.h"
#include "scopes/scopes.h"
#include "semsearch/commands.h"
#include "enhance/commands.h"
#include "tags/commands.h"
#include "settings/change.h"
#include "settings/commands.h"
#include "sidecars/commands.h"
#include "sorting/meme.h"
#include "sorting/sort_at_import.h"
#include "sourcemove/commands.h"
#include "videos/video_moveout.h"
#include "videos/videovault.h"
#include "stats/overview.h"
#include "settings/folders.h"
#include "stats/stats.h"
#include "steward/steward_adapter.h"
#include "stewreview/surfaces.h"
#include "tiffconvert/commands.h"
#include "undng/commands.h"
#include "undo/commands.h"
#include "vaults/vaults.h"

namespace app {

// The returned function keeps a reference to `state`, so the state has to outlive the server that
// calls it; `run()` declares it first for that order. A missing library root, a catalog reader
// that can't be borrowed and a refused thumbnail all come back as -1, so the caller can't tell
// them apart.
std::function<int(const std::filesystem::path&)> thumbnail_opener(const command::State& state) {
    return [&state](const std::filesystem::path& requested) -> int {
        // One copy serves the whole request, so the root and the thumbnail folder belong to the
        // same library even if the settings change meanwhile; the next request sees the change.
        const settings::Settings s = state.settings_copy();
        auto root = stats::library_root_or_err(s);
        if (!root) return -1;
        auto loan = catalog::borrow_reader(*root);
        if (!loan) return -1;
        // With no thumbnail folder from the settings, a library at /photos uses
        // /photos/.orrerium/thumbs.
        const auto held_thumbs = settings::thumbs_dir(s).value_or(*root / ".orrerium" / "thumbs");
        auto served = library::served_thumbnail(**loan, file_guard::Roots::of(*root, s), held_thumbs, requested);
        // The duplicate is a descriptor of its own, which stays open whatever becomes of `served`
        // on return, and the caller has to close it. Close-on-exec matters here because a restart
        // replaces the program within the same process, and a plain duplicate would stay open
        // across it. If duplicating fails, fcntl gives -1 too, the same answer as a refusal.
        return served ? ::fcntl(served->fd(), F_DUPFD_CLOEXEC, 0) : -1;
    };
}

// Unlike the thumbnail opener, this one has two ways to give no file: nullopt when the settings
// give no usable library root, so there is no catalog to ask, and -1 when there is a library but
// its catalog can't be read. Keep the two apart when changing the early returns.
std::function<std::optional<int>(const std::filesystem::path&, const std::filesystem::path&)> library_file_opener(
    const command::State& state) {
    // Made once per opener and held by shared pointer, so later requests, and copies of the
    // returned std::function, work with the same proofs rather than starting empty each time.
    auto proofs = std::make_shared<library::ServedProofs>();
    return [&state, proofs](const std::filesystem::path& requested,
                            const std::filesystem::path& admitted) -> std::optional<int> {
        const settings::Settings s = state.settings_copy();
        auto root = stats::library_root_or_err(s);
        if (!root) return std::nullopt;
        auto loan = catalog::borrow_reader(*root);
        // A catalog that cannot be read says nothing of what the file is: nothing is sent.
        if (!loan) return -1;
        return proofs->open(**loan, file_guard::Roots::of(*root, s), requested, admitted);
    };
}

// Also runs for `--list-commands`, which exits before there is a state or a data home, so nothing
// here may depend on either. The services handed over for library switches are a set of their own:
// what `run()` later adds to its copy, such as the registry sync or the governor's sampler,
// doesn't reach them.
void register_all_commands(command::CommandTable& table) {
    datahome::register_commands(table);
    ai::register_commands(table);
    aiinstall::register_commands(table);
    analytics::register_commands(table);
    outbox::register_commands(table);
    jobs::register_commands(table);
    ledger::register_commands(table);
    // The feed shows a photo's thumbnail only as its row records it, proven.
    ledger::install_thumbnail_lookup([](const std::filesystem::path& root, const settings::Settings& s) {
        // The roots are worked out once, when the lookup is made, and kept by value for every row
        // it is asked about. A lookup therefore stays tied to the library and settings it was made
        // for.
        return ledger::ThumbnailLookup(
            [roots = file_guard::Roots::of(root, s)](catalog::Connection& conn, const ledger::PhotoEventRow& row) {
                // A row without a hash passes an empty string, so the library module decides what
                // such a photo may show.
                auto shown = library::shown_thumbnail_for(conn, roots, row.photo_id, row.hash.value_or(""));
                return shown ? std::optional<std::string>(core::path_text(*shown)) : std::nullopt;
            });
    });
    backfill::register_commands(table);
    groups::register_commands(table);
    catbackup::register_commands(table);
    governor::register_commands(table);
    settings::register_commands(table);
    // A folder setting never changes under files the catalog still records in that folder.
    settings::install_folder_change_refusal([](catalog::Connection& conn, const std::filesystem::path& root,
                                               const settings::Settings& live, const settings::Settings& proposed,
                                               const command::State& state) -> Result<settings::FolderChangeAnswer> {
        // Two kinds of no: an error means the check itself failed, while a refusal is a successful
        // answer that travels inside `FolderChangeAnswer`.
        auto held = library::hold_folder_change(conn, root, live, proposed, state);
        if (!held) return fail(std::move(held.error()));
        settings::FolderChangeAnswer answer{std::move(held->refusal), nullptr};
        // The guard moves into the answer, so the gate stays held after this function returns,
        // until the last copy of `held` is gone. Dropping it here would let go before the caller
        // has put the new folder in force. Without a gate `held` stays null.
        if (held->gate) answer.held = std::make_shared<jobs::WorkGateGuard>(std::move(*held->gate));
        return answer;
    });
    // A save of the settings makes the folders they name through the library's files: only a
    // folder it chose is made where its path leads.
    settings::install_folder_maker(library::make_settings_folder);
    vaults::register_commands(table);
    // A library switched to (by the settings or the vault list) is settled as the launch
    // settles the one it opens, before any command acts on it.
    settle_libraries_switched_to(library_services());
    originals::register_commands(table);
    overview::register_commands(table);
    importer::register_commands(table);
    importwizard::register_commands(table);
    queue::register_queue_commands(table);
    watched::register_commands(table);
    decline::register_commands(table);
    queue::register_choice_commands(table);
    conflicts::register_commands(table);
    group_resolve::register_commands(table);
    lookalikes::register_commands(table);
    sweeps::register_commands(table);
    dup_archive::register_commands(table);
    review::register_commands(table);
    triage::register_commands(table);
    triage_apply::register_commands(table);
    bursts::register_commands(table);
    cleanup::register_wizard_commands(table);
    cleanup::register_meta_commands(table);
    platform::register_commands(table);
    connected::register_commands(table);
    stats::register_commands(table);
    browse::register_commands(table);
    gallery::register_commands(table);
    photo_meta::register_commands(table);
    photo_filter::register_commands(table);
    cameras::register_commands(table);
    albums::register_commands(table);
    export_commands::register_commands(table);
    categories::register_commands(table);
    categorystore::register_commands(table);
    catregistry::register_commands(table);
    key_list::register_commands(table);
    catmove::register_commands(table);
    meme::register_commands(table);
    ocr::register_commands(table);
    rapid::register_commands(table);
    passreview::register_commands(table);
    scopes::register_commands(table);
    fullcopy::register_commands(table);
    thumbs::register_commands(table);
    derivatives::register_commands(table);
    rotation::register_commands(table);
    quality::register_commands(table);
    photometa::register_commands(table);
    metamerge::register_commands(table);
    origmeta::register_commands(table);
    undo::register_commands(table);
    layout::register_commands(table);
    straighten::register_commands(table);
    massdelete::register_commands(table);
    sidecars::register_commands(table);
    sourcemove::register_commands(table);
    tiffconvert::register_commands(table);
    undng::register_commands(table);
    redact::register_commands(table);
    upkeep::register_upkeep_commands(table);
    steward_adapter::register_commands(table);
    update_commands::register_commands(table);
    edition::register_commands(table);
    stewreview::register_commands(table);
    // The way to the Trash is passed in as a function. The list holds one pointer to the caller's
    // own `Proven`, which must stay alive until the call returns.
    pairs::register_commands(table, [](const file_guard::Proven& proven) { return recycle::send_proven_to_bin({&proven}); });
    rawvault::register_commands(table);
    video_moveout::register_commands(table);
    videovault::register_commands(table);
    semsearch::register_commands(table);
    enhance::register_commands(table);
    tags::register_commands(table);
    postprocess::register_commands(table);
}

// Takes no table: analysers are registered apart from commands, so a module with both, such as
// `importer` or `ocr`, needs a line in each function.
void register_all_analysers() {
    sort_at_import::register_analysers();
    importer::register_analysers();
    ocr::register_analysers();
}

}  // namespace app
