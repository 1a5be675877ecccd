// The switch of a moved vault from its old place to its new one, as one recorded act: the
// registry, settings.json and the paths stored in the moved catalog, in that order. It is
// recorded before its first step in the data home's store of intents (move_intent.h's
// `open_home_store`: the switch stands between two catalogs and the data home's files, and the
// old catalog must stay exactly as it was copied), and that record ends after its last step.
// The move's journal says how far the move got (the switch begun, done, or reversed when it was
// put back), so that the move resumes from the right place. A switch a kill cut short is settled
// at the next launch, before anything reads the registry or the settings, by the settler of its
// kind: completed when the new place holds the vault and the old catalog is as it was copied,
// otherwise put back to the old place. Either way the registry and the settings name one place,
// and the vault is listed once.
//
// Each step is repeatable: written again over a switch already written in part, it changes
// nothing more. Runs on the caller's thread; the registry is locked around its read and write.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "vaults/move_journal.h"
#include "vaults/records.h"

namespace vaults {

// Writes the switch from `step.source` to `step.destination`: every record of the source (or
// none, when the destination is listed already) names the destination with its identity and
// `step.name`; `current` follows when it named the source or nothing; the folder settings that
// lay in the source follow; the moved catalog's stored paths are re-pointed and its undo
// entries set aside. `after_registry` runs once the registry is saved (a crash test's point).
// The sentence of the first step that failed ("The vault registry could not be updated (…).",
// "Your settings could not be updated (…).", or the re-point's).
// `written`, when given, receives how far it got: the registry saved, the settings rewritten.
struct SwitchWritten {
    bool registry = false;
    bool settings = false;
};
Status write_switch(const MoveSwitch& step, const std::function<void()>& after_registry = {},
                    SwitchWritten* written = nullptr);

// Puts the registry and the settings back on the source: the records of the destination name
// the source again (one record), `current` follows when it named the destination, and the
// folder settings that lay in the destination go back (not when `settings` is false: a switch
// that failed before it rewrote them). The moved catalog is left as it is: the copy at the
// destination is no longer the vault, and the next run of the move copies it again.
Status unwrite_switch(const MoveSwitch& step, bool settings = true);

// Whether the switch may be completed: the destination holds the vault (its catalog carries the
// source's vault id) and the old catalog is still the one that was copied (nothing was added to
// the vault at its old place since), or is gone. None when it may; else why not.
std::optional<std::string> switch_blocked(const MoveJournal& journal, const MoveSwitch& step);

// The kind of a switch's record in the data home's store of intents.
inline constexpr const char* kSwitchIntentKind = "vault_switch";

// Records the switch in the data home's store before its first step: the record's id, which
// the journal's switch lines carry; or the sentence saying why it could not be recorded.
Result<int64_t> record_switch(const MoveSwitch& step);
// Ends the switch's record once the switch is written and the journal says so, or put back.
void end_switch_record(int64_t intent);
// Registers the launch's settler of kSwitchIntentKind (move_intent::recover_home hands it the
// records a kill left): the switch is completed or put back as above, and the journal says which.
void register_switch_settler();

// At launch, after the data home's store of intents is settled: settles every switch a move's
// journal in `data_home` records as begun with no record in that store (one an older version
// began, which kept the switch in the journal alone), completing it or putting it back, once:
// the journal then says which. One line per switch settled (or left, when neither could be
// written).
std::vector<std::string> settle_interrupted_switches(const std::filesystem::path& data_home);

// A move whose journal is still open: one that was stopped, paused or cut short while copying,
// or one switched to its new place whose old copies are not all removed yet.
struct UnfinishedMove {
    std::string name;
    std::string source;
    std::string destination;
    // The drive the destination is on when it is not the default place: what starting the move
    // again names, so that it goes on towards the same place.
    std::optional<std::string> drive;
    bool switched = false;
    uint64_t files_left = 0;   // to copy (not switched) or old copies still at the source (switched)
    uint64_t files_total = 0;
};
std::vector<UnfinishedMove> unfinished_moves(const std::filesystem::path& data_home);

}  // namespace vaults
