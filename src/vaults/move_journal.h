// The journal of a vault move: one line for every file copied and proven, kept in the data
// home's journals folder under a name made from the source folder, so that a move paused,
// stopped, failed or cut off by a crash starts again where it was. Each line is forced to
// the disk before the next file is copied; a half-written last line is skipped on reading.
//
// Besides the proofs the journal holds a start line for every destination a move of the
// folder was started towards, so that a destination folder that already holds files is
// accepted only when this journal's own move put them there, and for every file a placing
// line written before its copy began (and its copy's identity before the copy got its name):
// a file at a destination is the move's own only when such a record names it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "vaults/records.h"

namespace vaults {

// One proven file: its journal key, the source's size read before the copy, the BLAKE3 of
// the proven content (64 lower-case hex digits) and the local RFC 3339 time of the proof.
struct MoveEntry {
    std::string rel;
    uint64_t bytes = 0;
    std::string hash;
    std::string at;
    bool operator==(const MoveEntry&) const = default;
};

// The last entry read for each key.
using MoveProofs = std::map<std::string, MoveEntry>;

// A file the move was about to create at a destination, recorded before its copy began: the
// token its staging name carries, the hash and size it is to have, and (from a second line
// written once the copy was proven, before it got its real name) the copy's identity. Only
// what such a record names is the move's own at a destination.
struct MovePlacing {
    std::string destination;  // the file, as written
    std::string token;
    std::string hash;
    uint64_t bytes = 0;
    std::string identity;  // own_file::Identity::text(); empty until the copy was proven
    bool operator==(const MovePlacing&) const = default;
};

// The switch of the vault from its old place to its new one (the registry, the settings and the
// paths in the moved catalog), recorded before its first step and after its last: begun, done
// (the new place is the live vault from then on, and only proven old copies are removed), or
// reversed (the old place stays the vault, as if the switch had never begun). The switch is
// settled at launch from its record in the data home's store of intents (move_switch.h), whose
// id its lines carry; a begun line without one was written by an older version, which kept the
// switch's record here alone.
struct MoveSwitch {
    enum class State { Begun, Done, Reversed } state = State::Begun;
    std::string source;
    std::string destination;
    std::string name;
    int64_t intent = 0;  // its record in the data home's store; 0 before there was one
};

struct MoveJournal {
    MoveProofs proofs;
    std::vector<std::string> destinations;  // as the start lines give them, in file order
    // Every placing recorded, by the destination file's comparable form, in file order.
    std::map<std::string, std::vector<MovePlacing>> placings;
    // The source folder as the last start line that names it gives it, with what it was then
    // (a journal written before these were kept has neither).
    std::string source;
    std::optional<VaultIdentity> source_identity;
    // The last switch line, when there is one.
    std::optional<MoveSwitch> last_switch;
    // The switch that makes `destination` the live vault (begun or done, not reversed), if any.
    const MoveSwitch* switch_towards(const std::string& destination) const;
};

// "vault-move-<name part>-<16 hex digits>.jsonl": the name part is the folder's last
// component, its first 40 characters each kept when an ASCII letter or digit and written
// as "-" otherwise; the hex digits begin the BLAKE3 of the folder's comparable form.
std::string move_journal_name(const std::filesystem::path& source);

// <data home>/journals/<name>, the journals folder created when missing; or the sentence
// saying why the data home or that folder cannot be had.
Result<std::filesystem::path> move_journal_path(const std::filesystem::path& source);

// A file's key: its path relative to the source folder with "/" between components,
// exactly as the file system spells it (two spellings are two files).
std::string journal_key(const std::filesystem::path& relative);

// One entry: an object with the four keys (other keys ignored) or an array of the four
// values in order. A key given twice, a key missing, a value of the wrong type or anything
// after the value makes the line no entry.
std::optional<MoveEntry> parse_move_entry(std::string_view line);
std::string move_entry_line(const MoveEntry& entry);

// Never fails: a missing, unreadable or non-UTF-8 journal reads as empty, and lines that
// are neither entries nor start lines are skipped.
MoveJournal read_move_journal(const std::filesystem::path& journal);

// Appends one line and forces it to the disk; the error is the system's message.
Status append_move_entry(const std::filesystem::path& journal, const MoveEntry& entry);
// The start line: the destination, and the source folder with what it is (its identity, as
// vaults/identity.h reads it) when known.
Status append_move_start(const std::filesystem::path& journal, const std::string& destination,
                         const std::string& source = {}, const std::optional<VaultIdentity>& source_identity = {});
Status append_move_switch(const std::filesystem::path& journal, const MoveSwitch& step);
// The placing line (before the copy) and the identity line (before the proven copy is renamed
// into place) of one destination file.
Status append_move_placing(const std::filesystem::path& journal, const MovePlacing& placing);
Status append_move_placed_identity(const std::filesystem::path& journal, const std::string& destination,
                                   const std::string& token, const std::string& identity);

// Renames the journal of a finished move to "<name>.jsonl.done-<%Y%m%d-%H%M%S>" (local
// time), replacing a file of that name; a failure is ignored. It is never read again.
void retire_move_journal(const std::filesystem::path& journal);

}  // namespace vaults
