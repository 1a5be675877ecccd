// The one routine that puts a changed settings record into force: it makes the record
// consistent, publishes what follows from it, refuses a change of the library's folders
// that would leave recorded files where nothing reaches them, makes sure of the library's
// folders, refuses a layout change that would strand photos, saves settings.json, carries out what
// switching sharing off or on means for the library's data, widens the asset scope and
// installs the record. Two changes never interleave.
//
// Commit points: settings.json is the first (nothing before it is undone by a later
// failure: published values and created folders stay); the live record is the second.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "command/call_context.h"
#include "catalog/sqlite.h"
#include "core/result.h"
#include "settings/settings.h"
#include "settings/store.h"

namespace settings {

struct ChangeOptions {
    // Only the training-photo consent may switch the sharing of training photos on.
    bool may_switch_training_photos_on = false;
    // Opening a vault goes ahead when its protected-copy drive is not connected.
    bool tolerate_unreachable_protected_copy = false;
    // The user has just chosen the library folder, even the one already in force (chosen
    // again after it went missing): a library is set up there when the folder has none. A
    // save without it never makes a catalog where the library in force was expected to be.
    bool library_chosen = false;
    // Where the settling of a library switched to says what the user is to know (the page's
    // banner); none: it is said on standard error alone.
    command::MigrationNotice* notice = nullptr;
    // The folder settings are the ones the library had when it was last open (a vault opened
    // again), not chosen now: none is made anew where its path leads.
    bool folders_remembered = false;
};

// Returns the record as installed, or the sentence of the first failure.
Result<Settings> apply_settings_change(command::Host& host, command::State& state, Settings proposed,
                                       ChangeOptions options = {});
// The same with the settings file given (tests, tools).
Result<Settings> apply_settings_change(command::Host& host, command::State& state, Settings proposed,
                                       ChangeOptions options, const Places& places);


// After the vault code rewrote settings.json (a vault moved, its drive was re-pointed):
// load the file again, put it in force, empty the look-alike index when the library
// folder changed and widen the asset scope. A library other than the one in force is settled
// first, as a change that switches to it settles it (its sentences join `notice` when given).
// Never interleaves with a change.
Loaded reload_into_state(command::Host& host, command::State& state, const Places& places,
                         command::MigrationNotice* notice = nullptr);

// ---- services of other modules that a change drives. Each module installs its service
// at start; a service that is not installed means that module is not part of this build.

// The library files' answer to a change of folders: the refusal, or what it holds while the
// change goes ahead (released when dropped).
struct FolderChangeAnswer {
    std::optional<std::string> refusal;
    std::shared_ptr<void> held;
};

struct LibraryServices {
    // The refusal a change of the dated-folder layout meets while photos are still filed
    // the old way ("<n> photos still filed as ..."), asked of the layout module with the
    // library's open catalog; none when the change may go ahead. A catalog error is its text.
    std::function<Result<std::optional<std::string>>(catalog::Connection& catalog,
                                                     const std::filesystem::path& library_root,
                                                     const std::string& old_layout, const std::string& new_layout)>
        layout_setting_refusal;
    // Record the analytics event "opt_out_changed" with "enabled" for one library and day.
    std::function<void(const std::filesystem::path& orrerium_folder, const std::string& day, bool enabled)>
        record_opt_out_changed;
    // Empty the look-alike index of the old library and mark it not loaded.
    std::function<void(command::State& state)> reset_lookalike_index;
    // The refusal a change of the library's folders meets while files the catalog records
    // still stand in a folder the change takes away (or while work that may be filing files
    // there holds the work gate), asked of the library's files with its open catalog, the
    // record in force, the proposed one and the program's state; none when the change may go
    // ahead, and then `held` keeps the work gate (when the change takes a folder away) until
    // the change is in force, so no work starts filing into that folder meanwhile. A catalog
    // error is its text.
    std::function<Result<FolderChangeAnswer>(catalog::Connection& catalog, const std::filesystem::path& library_root,
                                             const Settings& live, const Settings& proposed,
                                             const command::State& state)>
        folder_change_refusal;
    // The settling the launch runs on the library it opens (the acts a kill cut short there,
    // finished or put back), run on a library a change switches to once its catalog is there
    // and before the change is in force, so before any command acts on that library. Answers
    // what the user is to know.
    std::function<std::vector<std::string>(const Settings& s)> settle_opened_library;
};
void install_library_services(LibraryServices services);
// Puts the look-alike index's reset in place, keeping the other services as they are.
void install_lookalike_reset(std::function<void(command::State& state)> reset);
// Puts the recorder of the usage-count switch's own event in place, likewise.
void install_opt_out_recorder(
    std::function<void(const std::filesystem::path& orrerium_folder, const std::string& day, bool enabled)> record);
// Puts the layout module's guard in place, keeping the other services as they are.
void install_layout_refusal(decltype(LibraryServices::layout_setting_refusal) refusal);
// Puts the library files' guard on folder changes in place, likewise.
void install_folder_change_refusal(decltype(LibraryServices::folder_change_refusal) refusal);
// Puts the settling of a library switched to in place, likewise.
void install_library_settle(decltype(LibraryServices::settle_opened_library) settle);

// How a change makes a folder it names, through the library's files (which the settings cannot
// reach themselves): `chosen` when the change names the folder anew (its setting's text changed,
// or newly set), `setting_up` while the library folder itself was just chosen (every folder
// inside it is then new too). None once the folder stands; the sentence that says why it was
// left as it is (a folder of the settings' outside the library that is missing and not chosen
// now: its drive may be unplugged and its path lead onto the system disk); an error when it
// could not be made. Installed at start; without it the change makes no folder.
using FolderMaker = std::function<Result<std::optional<std::string>>(
    const Settings& proposed, const std::filesystem::path& library_root, const std::filesystem::path& folder,
    bool chosen, bool setting_up)>;
void install_folder_maker(FolderMaker maker);

// The point a test acts at: the change of a library's folders judged and allowed, nothing of it
// made or in force yet. Process-wide; none is set in the program.
void observe_folders_judged(std::function<void()> observer);
// The point a test acts at: settings.json holds the change, what it means for the library's
// catalog (lessons withdrawn, consent stamped, queued photo samples refused) not done yet.
// Process-wide; none is set in the program.
void observe_settings_saved(std::function<void()> observer);

// The layout a `library_layout` text stands for (absent or unknown: "yyyy_mm_mmm").
std::string effective_layout(const std::optional<std::string>& text);

// Lesson sharing switched off: the lessons, the outbox and the consent time are deleted
// from the library's catalog. Switched on: the consent time is stamped unless one is
// recorded. Errors (a catalog that will not open included) are ignored.
void lesson_sharing_switched_off(const std::filesystem::path& library_root);
void lesson_sharing_switched_off(catalog::Connection& catalog);
// What the launch (and a switch to another library) settles: with lesson sharing off in `s`,
// lessons, outbox rows or a consent time still in the catalog are deleted, as the switch-off
// that a kill cut short after settings.json was saved would have deleted them.
void settle_lesson_sharing(catalog::Connection& catalog, const Settings& s);
void lesson_sharing_switched_on(const std::filesystem::path& library_root);


}  // namespace settings
