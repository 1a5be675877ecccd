// How the import places a file it has a row to write for (a new photo, a held file, a
// duplicate in the archive): the destination is recorded before anything is created there,
// with the token a copy to another drive is made under and the identity of what is to stand
// there, and the record ends with the row. A kill in between leaves only what the next
// launch's repair tells as the import's own; the repair never places an unfinished copy of
// it (only the import writes its row), it removes it while the file it came from still stands.
//
// Inside a caller's transaction nothing can be recorded first: the placement is made as
// before, and that transaction answers for it. On the import's thread and connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/sqlite.h"
#include "core/result.h"
#include "library/held_folder.h"
#include "library/move_intent.h"
#include "library/transfer.h"

namespace importer {

// Told each time a recorded placement has put its file at the destination (`to`), before the
// row that names it is written: the step a kill test, and the chaos run, cut.
void observe_placements(std::function<void(const std::filesystem::path& to)> observer);

class RecordedPlacement {
  public:
    // Records that `from` (whose bytes hash to `hash`, `size` long) is to stand at
    // `to_stored` (the stored form of the destination). The sentence when it cannot be. A
    // file placed and then cut off from its row by a kill goes back to `from` at the next
    // launch, so the import places it again with its row; `way_back` is for a placement that
    // is itself the return of such a file (it stays where it went).
    static Result<RecordedPlacement> begin(catalog::Connection& conn, std::string kind, const std::filesystem::path& from,
                                           std::string to_stored, std::string hash, uint64_t size, bool way_back = false);
    // library::place_file with the recorded token, the copy's identity recorded before it
    // takes its name. A failure ends the record (nothing was placed).
    library::IoResult<void> place(const std::filesystem::path& from, const std::filesystem::path& to);
    // The same into `name` of a folder held open (`library::hold_filing_folder`): the file goes
    // into the very folder held, whatever stands at its path by then.
    library::IoResult<void> place(const std::filesystem::path& from, const library::HeldFolder& into,
                                  std::string_view name);
    // The placed file at `placed` was rewritten in place (a new file under its name, holding
    // `hash`, `size` long): the record names it from now on, so that a kill before the row is
    // written leaves a file the next launch still tells as the import's own.
    Status rewritten(const std::filesystem::path& placed, std::string hash, uint64_t size);
    // The token recorded with the destination (empty when nothing could be recorded): a copy
    // made under it is the run's own, also the way back of a file whose row was refused.
    std::string token() const { return intent_ ? intent_->token : std::string(); }
    // The identity recorded for the file placed (the source's for a rename, the copy's for a copy
    // to another drive); none when nothing could be recorded.
    std::optional<own_file::Identity> placed_identity() const {
        return intent_ ? intent_->identity : std::nullopt;
    }
    // The row follows: call it in the transaction of the row's writes.
    Status complete();
    // The file is where it was (it never moved, or went back).
    void reverse();
    // The file this placement put at `placed` goes again, only while it is the very file placed
    // (the identity recorded for it), and the record ends; anything else standing there stays,
    // and the record stays for the next launch to settle. The sentence when nothing was removed.
    Status remove_placed(const std::filesystem::path& placed);

  private:
    catalog::Connection* conn_ = nullptr;
    std::optional<move_intent::Intent> intent_;
};

}  // namespace importer
