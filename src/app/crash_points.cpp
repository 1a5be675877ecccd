#include "app/crash_points.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "ai/aicatalog.h"
#include "ai/modelinstall.h"
#include "catbackup/writer.h"
#include "cleanup/execute_phase.h"
#include "cleanup/sweep.h"
#include "datahome/datahome.h"
#include "enhance/commands.h"
#include "enhance/job.h"
#include "export/catalog_export.h"
#include "export/export_copy.h"
#include "export/export_format.h"
#include "fullcopy/camera_jpeg.h"
#include "fullcopy/embed.h"
#include "importer/copy_in.h"
#include "importer/declined.h"
#include "importer/recorded_placement.h"
#include "importer/review.h"
#include "importplan/import_go.h"
#include "library/derived_copies.h"
#include "library/file_acts.h"
#include "library/move_intent.h"
#include "library/own_file.h"
#include "library/placing.h"
#include "library/recorded_write.h"
#include "library/trash_back.h"
#include "massdelete/group_resolve.h"
#include "originals/relocate.h"
#include "pairs/pairs.h"
#include "recycle/mass_run.h"
#include "redact/redact.h"
#include "rotation/rotation.h"
#include "settings/change.h"
#include "sidecars/sidecar_record.h"
#include "sourcemove/run.h"
#include "steward/photo_channel.h"
#include "steward/steward_consume.h"
#include "straighten/run.h"
#include "tiffconvert/commands.h"
#include "tiffconvert/convert.h"
#include "undng/run.h"
#include "undo/restore_job.h"
#include "undo/restore_rows.h"
#include "upkeep/catalog_backup.h"
#include "upkeep/upkeep.h"
#include "vaults/delete.h"
#include "vaults/move.h"
#include "vaults/rename_aside.h"
#include "videos/video_moveout.h"

namespace app {

namespace {

// Each point: its name and how to hang `hit` on the writer's own observer. A point with several
// steps behind one observer (a move's steps) hits only at its own step.
struct Point {
    std::string_view name;
    void (*arm)(const std::function<void()>& hit);
};

// The steps a redaction's swap tells its watcher, by name (redact::report_step).
constexpr char kBestCopySent[] = "recycled";
constexpr char kBlackedCopySent[] = "recycled-copy";
template <const char* Step>
void on_swap_step(const std::function<void()>& hit) {
    redact::set_swap_step_hook([hit](std::string_view step) {
        if (step == Step) hit();
    });
}

template <move_intent::Step S>
void on_move_step(const std::function<void()>& hit) {
    move_intent::observe_steps([hit](move_intent::Step step) {
        if (step == S) hit();
    });
}

template <importer::CopyInStep S>
void on_copy_in_step(const std::function<void()>& hit) {
    importer::observe_copy_in_steps([hit](importer::CopyInStep step) {
        if (step == S) hit();
    });
}

template <importplan::CheckpointSend S>
void on_checkpoint_send(const std::function<void()>& hit) {
    importplan::observe_checkpoint_sends([hit](importplan::CheckpointSend what) {
        if (what == S) hit();
    });
}

template <sourcemove::MoveStep S>
void on_source_move_step(const std::function<void()>& hit) {
    sourcemove::observe_move_steps([hit](sourcemove::MoveStep step) {
        if (step == S) hit();
    });
}

template <library::RetireStep S>
void on_retire_step(const std::function<void()>& hit) {
    library::observe_retiring([hit](library::RetireStep step) {
        if (step == S) hit();
    });
}

template <recycle::BatchStep S>
void on_removal_step(const std::function<void()>& hit) {
    recycle::observe_batches([hit](recycle::BatchStep step) {
        if (step == S) hit();
    });
}

template <vaults::CopyPoint S>
void on_vault_copy(const std::function<void()>& hit) {
    vaults::observe_copy([hit](vaults::CopyPoint at, const std::filesystem::path&) {
        if (at == S) hit();
    });
}

constexpr Point kPoints[] = {
    {"move.recorded", &on_move_step<move_intent::Step::Recorded>},
    {"move.placed", &on_move_step<move_intent::Step::Placed>},
    {"move.followers_placed", &on_move_step<move_intent::Step::FollowersPlaced>},
    {"move.source_removed", &on_move_step<move_intent::Step::SourceRemoved>},
    {"move.committed", &on_move_step<move_intent::Step::Committed>},
    {"own_file.temporary_written",
     [](const std::function<void()>& hit) { own_file::observe_temporary_written([hit](const auto&) { hit(); }); }},
    {"own_file.temporary_placed",
     [](const std::function<void()>& hit) { own_file::observe_temporary_placed([hit](const auto&) { hit(); }); }},
    {"own_file.temporary_exchanged",
     [](const std::function<void()>& hit) { own_file::observe_temporary_exchanged([hit](const auto&) { hit(); }); }},
    {"placing.staged", [](const std::function<void()>& hit) { library::observe_staged([hit](const auto&) { hit(); }); }},
    {"placing.placed_across",
     [](const std::function<void()>& hit) { library::observe_placed_across([hit](const auto&) { hit(); }); }},
    {"copy_in.staged", &on_copy_in_step<importer::CopyInStep::Staged>},
    {"copy_in.placed", &on_copy_in_step<importer::CopyInStep::Placed>},
    // An import's file (a photo, a held file, an archived duplicate, a side file, a restore) at
    // its place in the library under its record, the row that names it not yet written.
    {"placement.placed",
     [](const std::function<void()>& hit) { importer::observe_placements([hit](const auto&) { hit(); }); }},
    {"pairs.copies_set_aside", [](const std::function<void()>& hit) { pairs::observe_copies_set_aside(hit); }},
    {"pairs.copy_journalled", [](const std::function<void()>& hit) { pairs::observe_derived_copy_journalled(hit); }},
    {"sidecar.placed",
     [](const std::function<void()>& hit) { sidecar_record::observe_placed([hit](const auto&) { hit(); }); }},
    {"tiff.source_sent", [](const std::function<void()>& hit) { tiffconvert::observe_source_sent(hit); }},
    {"tiff.temporary_written",
     [](const std::function<void()>& hit) { tiffconvert::observe_temporary_written([hit](const auto&) { hit(); }); }},
    {"full_copy.rewrite_written",
     [](const std::function<void()>& hit) {
         fullcopy_xmp::observe_rewrite_steps([hit](fullcopy_xmp::RewriteStep) { hit(); });
     }},
    {"camera_jpeg.placed",
     [](const std::function<void()>& hit) { fullcopy::observe_camera_jpeg_placed([hit](const auto&) { hit(); }); }},
    {"vault_move.staged", &on_vault_copy<vaults::CopyPoint::Staged>},
    {"vault_move.placed", &on_vault_copy<vaults::CopyPoint::Placed>},
    // A vault's switch to its new place: recorded, nothing written; the registry saved, the
    // settings not yet; then each old copy removed.
    {"vault_move.switch_recorded", &on_vault_copy<vaults::CopyPoint::SwitchRecorded>},
    {"vault_move.switch_begun", &on_vault_copy<vaults::CopyPoint::SwitchBegun>},
    {"vault_move.registry_switched", &on_vault_copy<vaults::CopyPoint::RegistrySwitched>},
    {"vault_move.old_copy_removed", &on_vault_copy<vaults::CopyPoint::OldCopyRemoved>},
    {"vault.renamed_aside", [](const std::function<void()>& hit) { vaults::observe_renamed_aside(hit); }},
    // The launch's move of the data home: one file's copy in place, its journal line not yet
    // written; its journal line written, the original not yet removed; a file it removes set aside.
    {"datahome.copy_placed",
     [](const std::function<void()>& hit) {
         datahome::observe_move_steps([hit](datahome::MoveStep step) {
             if (step == datahome::MoveStep::CopyPlaced) hit();
         });
     }},
    {"datahome.journalled",
     [](const std::function<void()>& hit) {
         datahome::observe_move_steps([hit](datahome::MoveStep step) {
             if (step == datahome::MoveStep::Journalled) hit();
         });
     }},
    // A file the move removes (an original whose copy is proven in place, a copy given up) set
    // aside under a name of the removal's own and recorded in the move's journal, not yet removed.
    {"datahome.removal_set_aside",
     [](const std::function<void()>& hit) {
         datahome::observe_move_steps([hit](datahome::MoveStep step) {
             if (step == datahome::MoveStep::RemovalSetAside) hit();
         });
     }},
    // A removal's batch: its rows and undo items committed, no file sent; its files sent, not
    // yet marked so.
    {"removal.committed", &on_removal_step<recycle::BatchStep::Committed>},
    // A large removal's batch: its files parked in the run's staging folder, nothing of the batch
    // committed yet.
    {"removal.parked", &on_removal_step<recycle::BatchStep::Parked>},
    // A duplicate group's resolve: its kept copy and the copies that go proven, nothing written
    // yet; the removal that follows proves them again.
    {"resolve.proven", [](const std::function<void()>& hit) { group_resolve::observe_proven(hit); }},
    {"removal.sent", &on_removal_step<recycle::BatchStep::Sent>},
    // A rest of declined files: the Trash call returned, no row marked yet.
    // A held copy's swap: the photo it replaces removed, the held file not yet filed.
    {"swap.old_removed", [](const std::function<void()>& hit) { review::observe_swap_removed(hit); }},
    {"declined.rest_sent", [](const std::function<void()>& hit) { decline::observe_rest_sent(hit); }},
    // A declined file imported after all: back out of the Trash at its place, its row not yet
    // saying so.
    {"declined.brought_back", [](const std::function<void()>& hit) { decline::observe_brought_back(hit); }},
    // An undo: a page of files back from the Trash at their places, their rows not yet written.
    {"undo.files_back",
     [](const std::function<void()>& hit) { undo::observe_restore_steps([hit](undo::RestoreStep) { hit(); }); }},
    // An undo of a removal past 2,000 files: its staging folder back from the Trash, none of its
    // files moved on to their places yet.
    {"undo.staging_folder_back",
     [](const std::function<void()>& hit) { undo::observe_quarantine_folder_back([hit](const auto&) { hit(); }); }},
    // An undo's item whose rows were refused: its file back in the Trash, its place there not yet
    // recorded.
    {"undo.refused_file_sent", [](const std::function<void()>& hit) { undo::observe_refused_file_sent(hit); }},
    // An undo: a file an item moved away (a reorganised photo, a straightened file, a held file
    // archived) back at its old place, its rows not yet following.
    {"undo.moved_home", [](const std::function<void()>& hit) { undo::observe_moved_home(hit); }},
    // An undo of an unpacking: the DNGs back, no photo pointed at them yet; a photo's row
    // pointed back at its DNG, its RAW file not yet sent.
    {"undng.undo_dngs_back",
     [](const std::function<void()>& hit) {
         undng::observe_undo_steps([hit](undng::UndoStep step) {
             if (step == undng::UndoStep::DngsBack) hit();
         });
     }},
    {"undng.undo_pointed_back",
     [](const std::function<void()>& hit) {
         undng::observe_undo_steps([hit](undng::UndoStep step) {
             if (step == undng::UndoStep::PointedBack) hit();
         });
     }},
    // An undo of an unpacking bringing a DNG back from a Trash on another drive than its place:
    // the act recorded, nothing copied yet; the copy at the DNG's place, its row not yet
    // following; the row written and the act ended, the item still in the Trash.
    {"trash_back.recorded",
     [](const std::function<void()>& hit) {
         trash_back::observe_steps([hit](trash_back::Step step) {
             if (step == trash_back::Step::Recorded) hit();
         });
     }},
    {"trash_back.placed",
     [](const std::function<void()>& hit) {
         trash_back::observe_steps([hit](trash_back::Step step) {
             if (step == trash_back::Step::Placed) hit();
         });
     }},
    {"trash_back.committed",
     [](const std::function<void()>& hit) {
         trash_back::observe_steps([hit](trash_back::Step step) {
             if (step == trash_back::Step::Committed) hit();
         });
     }},
    // An unpacking run: a RAW file at its name in its folder, nothing recorded of it yet but its
    // name; a DNG marked as leaving (for the Trash or aside), still where it was.
    {"undng.raw_placed",
     [](const std::function<void()>& hit) {
         undng::observe_run_steps([hit](undng::RunStep step) {
             if (step == undng::RunStep::RawPlaced) hit();
         });
     }},
    {"undng.dng_marked",
     [](const std::function<void()>& hit) {
         undng::observe_run_steps([hit](undng::RunStep step) {
             if (step == undng::RunStep::DngMarked) hit();
         });
     }},
    // A black-out: the best copy in the Trash, the blacked-out copy beside the photo's empty
    // place under its own name; its undo: the blacked-out copy in the Trash, the best copy not
    // back yet.
    {"redact.best_copy_sent", &on_swap_step<kBestCopySent>},
    {"redact.blacked_copy_sent", &on_swap_step<kBlackedCopySent>},
    // An enhancement: a photo's enhanced copy in place under its claimed name, its rows not
    // yet written.
    // A leftover of a cleanup's sweep: its undo item written, the file not yet sent; and the
    // file in the Trash, its plan row not yet "gone".
    {"sweep.journalled",
     [](const std::function<void()>& hit) {
         cleanup::observe_sweep_step([hit](cleanup::SweepStep s) {
             if (s == cleanup::SweepStep::Journalled) hit();
         });
     }},
    {"sweep.sent",
     [](const std::function<void()>& hit) {
         cleanup::observe_sweep_step([hit](cleanup::SweepStep s) {
             if (s == cleanup::SweepStep::Sent) hit();
         });
     }},
    {"enhance.copy_placed", [](const std::function<void()>& hit) { enhance::observe_copy_placed(hit); }},
    // An enhanced copy's removal: the copy in the Trash, its rows not yet deleted.
    {"enhance.copy_sent", [](const std::function<void()>& hit) { enhance::observe_copy_sent(hit); }},
    // The thumbnail rebuild's repair of a grey Quick-View Copy: the copy in the Trash, the rows
    // that name it not yet deleted.
    {"ghost_repair.copy_sent", [](const std::function<void()>& hit) { library::observe_copy_trashed(hit); }},
    // A source move: one file at its target (renamed, or its copy placed with the source still
    // there), and after a copy its source removed; its item not yet "moved".
    {"source_move.renamed", &on_source_move_step<sourcemove::MoveStep::Renamed>},
    {"source_move.copy_placed", &on_source_move_step<sourcemove::MoveStep::CopyPlaced>},
    {"source_move.source_removed", &on_source_move_step<sourcemove::MoveStep::SourceRemoved>},
    // A source move's undo: one file back in the folder it came from, its item not yet "undone".
    {"source_move.put_back", &on_source_move_step<sourcemove::MoveStep::PutBack>},
    // A straighten: one file in its bucket, the batch's outcome not yet written.
    {"straighten.moved", [](const std::function<void()>& hit) { straighten::observe_moved(hit); }},
    // A straighten that finished: its undo entry closed, its plan not yet marked done.
    {"straighten.finishing", [](const std::function<void()>& hit) { straighten::observe_finishing(hit); }},
    // A turn: its new thumbnail at its name, its rows not yet written.
    {"rotation.thumb_placed",
     [](const std::function<void()>& hit) { rotation::observe_thumbnail_steps([hit](rotation::ThumbStep) { hit(); }); }},
    // A derived copy retired (a turn's screen or Quick-View Copy): set aside with its row still
    // there, and its row gone with the copy set aside not yet removed.
    {"derived.set_aside", &on_retire_step<library::RetireStep::SetAside>},
    {"derived.row_gone", &on_retire_step<library::RetireStep::RowGone>},
    // The protected copy: one copy proven at its place, its row not yet written.
    {"protected_copy.placed", [](const std::function<void()>& hit) { originals::observe_copy_placed(hit); }},
    // A clean-up's extra copy in the Trash, its undo item recorded, its plan row not yet "gone".
    {"cleanup.copy_sent", [](const std::function<void()>& hit) { cleanup::observe_copy_sent(hit); }},
    // A Go's checkpoint: the Trash took its declined duplicates, or Move mode's sources, and
    // neither their rows nor their events say so yet; or the Trash took a batch of the sources
    // and the send's journal does not say so yet.
    {"go.declined_sent", &on_checkpoint_send<importplan::CheckpointSend::Declined>},
    {"go.sources_sent", &on_checkpoint_send<importplan::CheckpointSend::Sources>},
    {"go.sources_taken", &on_checkpoint_send<importplan::CheckpointSend::SourcesTaken>},
    // Remove all data: one of its targets (a copied photo, a working folder) sent, the catalog
    // not yet.
    {"remove_all_data.target_sent", [](const std::function<void()>& hit) { upkeep::observe_removal_targets(hit); }},
    // A catalog export: its files begun under their recorded temporaries in the user's folder,
    // their first lines written, not yet given their names.
    {"catalog_export.files_begun",
     [](const std::function<void()>& hit) { catalog_export::observe_files_begun(hit); }},
    // An export of originals: a photo's copy written and proven under its recorded temporary in
    // the user's folder, not yet given its name.
    {"export_copy.copy_written", [](const std::function<void()>& hit) { export_copy::observe_copy_written(hit); }},
    // An export in a chosen format: a photo's file written whole under its recorded temporary in
    // the user's folder, not yet given its name.
    {"export_format.photo_written",
     [](const std::function<void()>& hit) { export_format::observe_photo_written(hit); }},
    // A file written whole into a folder of the user's (a Steward profile, a decisions backup):
    // its temporary made, written and recorded, not yet at the file's name.
    {"recorded_write.temporary_made",
     [](const std::function<void()>& hit) { recorded_write::observe_temporary_made(hit); }},
    // A decisions backup: its body written into its recorded temporary, its checksum not yet
    // in place and the temporary not yet forced to disk.
    {"catbackup.body_written", [](const std::function<void()>& hit) { catbackup::observe_body_written(hit); }},
    // A vault's deletion: its folder sent to the Trash, the vault list not yet saved.
    {"vault_delete.sent", [](const std::function<void()>& hit) { vaults::observe_vault_sent(hit); }},
    // A file told to go set aside under a name of the removal's own, not yet checked there and
    // removed: the launch finds it by its record.
    {"file_removal.set_aside", [](const std::function<void()>& hit) { file_acts::observe_set_aside(hit); }},
    // A catalog backup: the copy whole under its recorded temporary in the backups folder,
    // forced to disk, its row not yet written and its own name not yet taken.
    {"catalog_backup.copied",
     [](const std::function<void()>& hit) { upkeep::observe_backup_copied([hit](const std::filesystem::path&) { hit(); }); }},
    // The same copy, its row committed and its name not yet taken.
    {"catalog_backup.recorded", [](const std::function<void()>& hit) { upkeep::observe_backup_recorded(hit); }},
    // A model install: one of the model's files at its place, its record not yet in the index;
    // a model's removal: its folder gone, its records not yet out of the index.
    {"model_install.file_placed",
     [](const std::function<void()>& hit) { modelinstall::observe_file_placed(hit); }},
    {"model_delete.files_removed",
     [](const std::function<void()>& hit) { aicatalog::observe_model_files_removed(hit); }},
    // Photo training switched off: the queued samples' sealed files deleted, the ledger not yet
    // saved with them refused.
    {"photo_channel.samples_removed",
     [](const std::function<void()>& hit) { photo_channel::observe_samples_removed(hit); }},
    // A settings change: settings.json saved, what it means for the library's catalog (lesson
    // sharing's lessons and consent time, photo training's queued samples) not yet done.
    {"settings.saved", [](const std::function<void()>& hit) { settings::observe_settings_saved(hit); }},
    // A change of Steward's base model in use (a roll-back, an adoption): the new base written
    // as current, the one it replaced not yet kept as previous.
    {"steward_base.current_written",
     [](const std::function<void()>& hit) { steward_consume::observe_base_current_written(hit); }},
    // A Steward model install or go back: the model in use moved aside, nothing yet standing in
    // its place.
    {"steward_model.current_aside",
     [](const std::function<void()>& hit) { steward_consume::observe_model_current_aside(hit); }},
    // A video move-out: a video's file at the destination, its rows not yet released.
    {"video_moveout.landed",
     [](const std::function<void()>& hit) { video_moveout::observe_landed([hit](int64_t) { hit(); }); }},
};

}  // namespace

std::vector<std::string_view> crash_point_names() {
    std::vector<std::string_view> names;
    for (const auto& p : kPoints) names.push_back(p.name);
    return names;
}

// This is a test's hook, never a feature: the program kills itself only when the environment
// names a point, and only the chaos run (tests/chaos/) sets ORRERIUM_CRASH_AT, for one start at a
// time. No setting, command or file turns it on, and a user's environment has no reason to hold
// a variable of that name and form; a malformed one arms nothing and is said on standard error.
std::optional<std::string> arm_crash_point_from_environment() {
    const char* wanted = std::getenv("ORRERIUM_CRASH_AT");
    if (wanted == nullptr || *wanted == '\0') return std::nullopt;
    const std::string_view whole(wanted);
    // "<point>:<n>:stall" holds the program at the n-th time instead of killing it, until the
    // file ORRERIUM_CRASH_RESUME names appears: the chaos run then acts inside the step (changes
    // a file, kills the program) while the step is under way, not before or after it.
    constexpr std::string_view kStall = ":stall";
    const bool stall = whole.size() > kStall.size() && whole.substr(whole.size() - kStall.size()) == kStall;
    const std::string_view text = stall ? whole.substr(0, whole.size() - kStall.size()) : whole;
    const auto colon = text.rfind(':');
    const std::string_view name = colon == std::string_view::npos ? text : text.substr(0, colon);
    long count = 0;
    if (colon != std::string_view::npos) {
        const auto digits = text.substr(colon + 1);
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
        if (error != std::errc{} || end != digits.data() + digits.size()) count = 0;
    }
    const Point* point = nullptr;
    for (const auto& p : kPoints)
        if (p.name == name) point = &p;
    if (point == nullptr || count < 1)
        return fmt::format(
            "ORRERIUM_CRASH_AT={} names no crash point and count (\"<point>:<n>\" or \"<point>:<n>:stall\", n from 1): "
            "nothing armed",
            whole);
    static std::string resume;
    const char* resume_file = std::getenv("ORRERIUM_CRASH_RESUME");
    if (stall && (resume_file == nullptr || *resume_file != '/'))
        return fmt::format("ORRERIUM_CRASH_AT={} stalls, but ORRERIUM_CRASH_RESUME names no absolute path to wait for: "
                           "nothing armed",
                           whole);
    if (stall) resume = resume_file;
    // The count is shared by every thread that reaches the point; the n-th one ends the process
    // at once, as a power cut would, with no clean-up of any kind (or, stalled, waits there).
    static std::atomic<long> reached{0};
    static long target = 0;
    static std::string said;
    static bool stalls = false;
    target = count;
    stalls = stall;
    said = stall ? fmt::format("crash point {} reached {} time(s): the program stalls until {} appears\n", name, count, resume)
                 : fmt::format("crash point {} reached {} time(s): the program kills itself\n", name, count);
    point->arm([] {
        if (reached.fetch_add(1) + 1 != target) return;
        (void)!::write(STDERR_FILENO, said.data(), said.size());
        if (!stalls) {
            ::kill(::getpid(), SIGKILL);
            return;
        }
        // A run that never answers must not hold the program for ever: two minutes at most.
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (::access(resume.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        constexpr std::string_view kGoesOn = "crash point stall over: the program goes on\n";
        (void)!::write(STDERR_FILENO, kGoesOn.data(), kGoesOn.size());
    });
    return std::nullopt;
}

}  // namespace app
