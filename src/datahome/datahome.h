// Where Orrerium keeps its own data (settings, vault registry, journals, logs, models), and
// the launch-time move of that data from the places earlier versions used. Each file is
// copied, proven by its BLAKE3 digest, recorded in a journal and only then removed, so a
// move cut short by a crash or a kill resumes at the next launch and loses nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "library/own_file.h"
#include "platform/trash.h"
#include "library/transfer.h"
#include "platform/data_home.h"

namespace command {
class CommandTable;
class MigrationNotice;
}  // namespace command

namespace datahome {

// ---- the move -------------------------------------------------------------------------

// One moved file, as one line of journals/datahome-migration.jsonl.
struct JournalEntry {
    std::string src;
    std::string dst;
    uint64_t bytes = 0;
    std::string hash;
    std::string at;
};

// The tally of one launch's moves.
struct MigrationReport {
    std::vector<std::string> errors;
    // Lines for the program's log, written once the move is over and the log stands at the
    // data home's place (publish_report): nothing is written into the data home while it moves.
    std::vector<std::string> logged;
    uint64_t moved = 0;
    uint64_t already_done = 0;
    uint64_t recycled = 0;
    bool attempted = false;
};


std::optional<JournalEntry> parse_journal_entry(std::string_view line);
Status append_journal_entry(const std::filesystem::path& journal, const JournalEntry& entry);

// Appends one line (a line feed added) to a journal, creating it and its folders, and forces
// it to the disk before answering; the error is the system's message.
Status append_journal_line(const std::filesystem::path& journal, std::string_view line);

// The sources the journal records as moved, each with the digest of its last entry.
using DoneSources = std::map<std::string, std::string>;
DoneSources read_done_sources(const std::filesystem::path& journal);

// Relative paths (with "/") that a move passes over: neither moved, counted nor reported.
using SkipRule = bool (*)(std::string_view relative);
bool skip_in_install_move(std::string_view relative);
bool skip_in_pictures_move(std::string_view relative);
bool skip_nothing(std::string_view relative);

// How a listing walks a folder. By default symbolic links are listed as files (never
// followed) and every sub-folder is entered. Without `list_links`, links and entries whose
// type cannot be read are passed over; `enter`, when set, decides which sub-folders are walked.
struct WalkRule {
    bool list_links = true;
    std::function<bool(const std::filesystem::path&)> enter;
};

// Every entry below `root` that is not a folder, depth first with an explicit stack (the
// last folder found is walked first), each folder's entries in the order the file system
// gives them; a folder that cannot be read is passed over.
std::vector<std::filesystem::path> list_files(const std::filesystem::path& root, const WalkRule& rule = {});

// Copies `src` under `own_file::staging_path(dst, token)`, created exclusively (whatever has
// that name already is left alone), proves it against `digest` (the source's content hash),
// hands its identity to `record` (a failed record leaves nothing), then renames it to `dst`
// without replacing anything and makes the name durable. A caller that recorded `token` with
// `dst` before the call can tell after a kill what is its own (`own_file::inspect`); an empty
// token takes a fresh one. Missing folders are created (Stage::CreateFolder); a copy that
// could not be placed is removed (Stage::Place, the system's message; a `dst` that exists is
// EEXIST in the cause). Nothing but the run's own staging file is ever removed, and nothing
// is left behind on failure. The placed file's identity. A catalog this process may have
// open is read as `how` says (`library::SourceOpen::Catalog`), never by a descriptor of its own.
std::expected<own_file::Identity, library::CopyFailure> copy_into_place(
    const std::filesystem::path& src, const std::filesystem::path& dst, std::string_view digest,
    std::string_view token = {}, const own_file::RecordIdentity& record = {},
    library::SourceOpen how = library::SourceOpen::Plain);

// The steps of one file's move a kill can fall between, for the chaos run's kill points: its
// copy in place under its name with no journal line yet, its journal line written with the
// original not yet removed, and a file the move removes (an original, a copy given up) set aside
// under a name of the removal's own, recorded in the journal, not yet removed. The next launch
// finishes each from what it finds.
enum class MoveStep { CopyPlaced, Journalled, RemovalSetAside };
void observe_move_steps(std::function<void(MoveStep)> observer);

// Moves every file under `source` into the same place under `destination`. True when
// nothing movable is left in the source.
bool move_tree(const std::filesystem::path& source, const std::filesystem::path& destination,
               const std::filesystem::path& journal, const DoneSources& done, MigrationReport& report, SkipRule skip);

// MOVED-TO.txt notes; never overwrite one already there; failures are ignored.
void write_moved_to_note(const std::filesystem::path& old_folder, const std::filesystem::path& new_folder);
// The install note also says where the vaults stayed (`vaults_folder`).
void write_install_moved_note(const std::filesystem::path& old_folder, const std::filesystem::path& new_folder,
                              const std::filesystem::path& vaults_folder);

// Sends the folder at the path to the desktop Trash only while it is the one `looked` names
// (its stamp, taken when the caller looked at it): another folder or a link put at the path
// since stays where it is. Absent until the Trash module exists; a move that needs it then
// leaves those folders where they are and resumes at the next launch.
using SendToBin = std::function<Status(const std::filesystem::path&, const platform::FileStamp& looked)>;

// First move: the per-user data folder into the install-wide data folder.
void move_into_install_folder(const platform::Environment& env, MigrationReport& report, const SendToBin& send_to_bin);
// Second move: the older data places into the data home (models into <data home>/models):
// the Pictures folder's "_Orrerium App Data" of earlier versions (its logs, the files waiting
// for the import queue and the lock left in place; what no version needs sent with
// `send_to_bin`), then the application folders older still.
void move_older_places(const platform::Environment& env, MigrationReport& report, const SendToBin& send_to_bin = {});
// Hands the sentences to the page's notice and writes the summary to stderr and the log.
void publish_report(const platform::Environment& env, const MigrationReport& report, command::MigrationNotice& notice);

void register_commands(command::CommandTable& table);

}  // namespace datahome
