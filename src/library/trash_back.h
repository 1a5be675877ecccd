// A Trash item brought back to its place when the Trash it lies in is on another drive than
// that place (a vault moved to another drive since the item was sent): no rename can take it
// there, so it comes back as a copy, as one act of two steps. The act is recorded as an intent
// (move_intent.h) of the caller's kind before anything is made; the item, proven by the bytes
// the caller recorded, is copied into the folder the caller held under the name the intent
// records (never over anything, no link followed); the copy is proven by those bytes; the
// caller's row follows in one transaction; then the item and its .trashinfo go, as the very file
// proven, and only then does the intent end. A kill anywhere is settled at the next launch by
// `settle`, which the caller's kind registers as its launch settler: a copy placed is finished
// (its row written, again if it was already, the item still in the Trash removed as proven), a
// partial copy of its own is removed, and anything else at the place stays.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "catalog/sqlite.h"
#include "core/json.h"
#include "core/result.h"
#include "library/file_guard.h"
#include "library/held_folder.h"
#include "library/move_intent.h"

namespace trash_back {

// What the caller's row writes, in the transaction that ends the act (at launch too): they read
// what they need from the intent's payload, and may run more than once for one act.
using Catalog = std::function<Status(catalog::Connection&, const move_intent::Intent&)>;

struct Request {
    std::string kind;              // the intent's kind, whose launch settler calls `settle`
    std::filesystem::path trash;   // the Trash folder the item lies in
    std::string id;                // its name there (files/<id>, info/<id>.trashinfo)
    std::filesystem::path to;      // where it comes back (absolute), a name in `into`
    core::Json payload = core::Json::object();  // the caller's, kept with the intent
    Catalog catalog;
};

// Brings `item` (the Trash item's file, proven) back to `request.to` through `into` (the folder
// `to` lies in, held open). Outside any transaction: the intent must be on disk first. A refusal
// leaves the item in the Trash and nothing of the act behind. Success answers a sentence when
// the copy is back but the item could not be taken out of the Trash (it stays there as well),
// else an empty one.
Result<std::string> bring_back(catalog::Connection& conn, const file_guard::Proven& item,
                               const library::HeldFolder& into, const Request& request);

// The launch settler's work for an intent `bring_back` recorded: what it did, in a sentence.
Result<std::string> settle(catalog::Connection& conn, const move_intent::Intent& intent, const Catalog& catalog);

// The points a crash test stops the act at: the intent recorded (nothing made yet); the copy at
// its place (its row not written yet, the item still in the Trash); the row written (the item
// still in the Trash, the intent still recorded). Process-wide, on the calling thread; none is set
// in the program.
enum class Step { Recorded, Placed, Committed };
void observe_steps(std::function<void(Step)> observer);

}  // namespace trash_back
