// The move of one import's source files into a folder of the user's choosing, and its undo.
// Both run on a job thread of their own behind the work gate with their own catalog
// connection, read the stop and pause flags between files, and report their progress record
// as they go.
//
// The move walks every recorded source, leaves in place what must stay (archive members,
// files inside folders Orrerium manages, RAW files read in place, files already there),
// writes each file's item (with the name it goes to and a token of its own) before touching
// the file, then renames it on one file system or copies it under a staging name, proves it,
// places it without replacing anything and only then removes the source across two, and
// marks the item `moved` or `failed`. A source that cannot be removed is not copied; a copy
// whose source still could not be removed is taken away again, so that a move never ends in
// two places. A run in which a file failed leaves the offer open. A full or vanished destination pauses the run, which the next start with the
// same destination resumes in the same run row. The undo puts every `moved` item back where
// it came from, or beside it as "<name> (put back).<ext>" when that name was taken since;
// nothing is ever replaced, and only a file the move itself placed is ever put back, through the
// folder it came from as the one check of a place the program writes into holds it (a link put
// at its path that leads into the library, or a drive not connected, is refused). Items a
// killed run left `planned`, and put-backs a killed undo left half done, are settled first
// from what the run recorded, never from what merely stands at a name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "catalog/sqlite.h"
#include "core/json.h"
#include "core/threads.h"
#include "jobs/clock.h"
#include "library/held_folder.h"
#include "library/transfer.h"
#include "settings/settings.h"
#include "sourcemove/records.h"
#include "sourcemove/tables.h"

namespace sourcemove {

// The steps of one file's move a kill may cut before its item says "moved", where a crash
// test stops it (ORRERIUM_CRASH_AT): the file renamed to its target, or its copy placed there
// (the source not yet removed), and after a copy the source removed; and in the undo, a file
// back in the folder it came from before its item says "undone". Process-wide, on the run's
// thread; none is set in the program but by the crash points.
enum class MoveStep { Renamed, CopyPlaced, SourceRemoved, PutBack };
void observe_move_steps(std::function<void(MoveStep)> observer);

// The file operation and the waits of a run; the program's own unless a test puts others in.
struct RunHooks {
    // In place of the program's own placing of one file (which records its own files).
    std::function<library::MoveOutcome(const std::filesystem::path& from, const std::filesystem::path& to,
                                       bool allow_rename, std::string_view known_hash)>
        move;
    // Removes a copied file's source: 0, or the system's error number.
    std::function<int(const std::filesystem::path& source)> remove_source;
    // Called once a file has moved (or, in the undo, is back) and before its item says so.
    std::function<void(int64_t item_id)> after_move;
    jobs::Clock* clock = nullptr;
};

using ProgressSink = std::function<void(uint64_t done, uint64_t total, const core::Json& detail)>;

struct MoveInputs {
    catalog::Connection& conn;
    std::filesystem::path library_root;
    settings::Settings settings;
    int64_t batch_id = 0;
    std::string destination;  // trimmed; the start has created the folder
    uint64_t total = 0;
    core::SharedFlag stop;
    core::SharedFlag pause;
    ProgressSink report;
    RunHooks hooks;
    // The destination as the start held it; the run holds it itself when none is given. Every
    // file goes in through it.
    std::shared_ptr<const library::HeldFolder> folder;
};

struct MoveResult {
    RunEnd end = RunEnd::Failed;
    SourceMoveProgress progress;
};
MoveResult run_source_move(MoveInputs& in);

struct UndoInputs {
    catalog::Connection& conn;
    int64_t run_id = 0;
    uint64_t total = 0;
    core::SharedFlag stop;
    core::SharedFlag pause;
    ProgressSink report;
    RunHooks hooks;
    // What the folder a file goes back into is judged against (the library and the places it
    // keeps files in), as every place the program writes into is.
    std::filesystem::path library_root;
    settings::Settings settings;
};

struct UndoResult {
    RunEnd end = RunEnd::Failed;
    SourceMoveUndoProgress progress;
};
UndoResult run_source_move_undo(UndoInputs& in);

// The name a source takes in the destination folder: its own when free, else
// "<stem> (<tag>).<ext>", then "<stem> (<tag>-1).<ext>" …, the tag being the first 8 hex
// characters of the BLAKE3 of the source's comparable path, so one source always gets the
// same one.
std::string target_name(const library::HeldFolder& destination, const std::string& source,
                        const std::string& source_norm);
// The name a file goes back under in the folder it came from, held: its former name when free,
// else "<stem> (put back).<ext>", then "<stem> (put back 1).<ext>" … beside it.
std::string put_back_name(const library::HeldFolder& folder, const std::string& former);

}  // namespace sourcemove
