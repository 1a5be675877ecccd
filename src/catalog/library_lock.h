// One library, one program at a time. Two programs working on one library at once (two
// accounts on a shared drive, each with a data home whose settings name the same library)
// each decide from a catalog the other is changing: photos declined as copies of ones the
// other has not finished, sources sent to the Trash. So the program holds an exclusive lock on
// the library itself, `<library>/.orrerium/library.lock`, from the moment it opens the library
// until it leaves it (another library chosen, or the program ending), and refuses a library
// another program holds with a sentence naming that program.
//
// The lock is a `flock` on the file, which belongs to the open file and dies with the
// process: a lock left by a program that crashed never blocks the next one. The file itself
// says who holds it (process, computer, data home, since when), written by the holder once
// the lock is its own. A library on a file system that cannot lock files opens with a
// warning, never silently shared.
//
// Every catalog connection goes through here (catalog::open_catalog, create_catalog): once
// the program enforces the locks (`enforce_library_locks`, at launch), a connection is opened
// only to a library this process holds, taken on the way when it is free, and keeps the hold
// while it is open. The library the program has open (`set_open_library`, which follows the
// settings' library folder) is held between connections too. Without enforcement (tests, tools)
// nothing is locked.
//
// Safe on any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/result.h"

namespace catalog {

// The lock file of a library.
std::filesystem::path library_lock_path(const std::filesystem::path& library_root);

// From now on every catalog is opened only under its library's lock, and the lock file names
// this program by its process, this computer and `data_home` (as text). Called once at launch.
void enforce_library_locks(std::string data_home);
// Whether the locks are enforced in this process.
bool library_locks_enforced();

// This process's hold on a library: kept by every connection to its catalog and by the open
// library, let go when the last of them goes.
class LibraryHold;

// The hold on the library at `library_root` (nothing is made but the lock file in its
// `.orrerium`): the one this process has, or a new one when the library is free. The refusal
// sentence when another program holds it, or when its lock file is not one Orrerium can use.
// On a file system without locks the hold stands without a lock and carries the warning
// (`unlocked_warning`). Without enforcement, or for a folder that is no library yet (no
// `.orrerium`), an empty hold.
Result<std::shared_ptr<const LibraryHold>> hold_library(const std::filesystem::path& library_root);

// Keeps one idle connection to the library's catalog (`catalog_file`, in write-ahead-log mode)
// for as long as the hold lasts, so that the connections of single commands are never the last
// to close. Opened once, after the first connection under the hold; a catalog that cannot be
// opened or read is simply not kept.
void keep_catalog_open(const LibraryHold& hold, const std::filesystem::path& catalog_file);

// The warning of a hold that stands without a lock; none for a locked one.
std::optional<std::string> unlocked_warning(const LibraryHold& hold);

// What stands in the way of the open library: another program holds it (`refused`), or it is
// held without a lock on a file system that has none.
struct LibraryNote {
    bool refused = false;
    std::string sentence;
};

// The library the program has open now (none: no library); the hold on the one before is let
// go (once no connection keeps it), the new one taken when it is free. The note about the new
// one: none when it is held (or there is none, or nothing is enforced).
std::optional<LibraryNote> set_open_library(const std::optional<std::filesystem::path>& library_root);
// The note about the open library as it stands now: a library another program held when it
// was opened is taken as soon as that program lets go, and then there is none.
std::optional<LibraryNote> open_library_note();

// Tests: while one of these lives, locking fails with `error` (ENOLCK: a file system that
// cannot lock files) for every library taken anew. One at a time.
class LockFailureForTests {
  public:
    explicit LockFailureForTests(int error);
    ~LockFailureForTests();
    LockFailureForTests(const LockFailureForTests&) = delete;
    LockFailureForTests& operator=(const LockFailureForTests&) = delete;
};

// Tests: enforcement on for the life of this object (with `data_home` as the holder's), off
// again afterwards, every hold of the process let go.
class LibraryLocksForTests {
  public:
    explicit LibraryLocksForTests(std::string data_home);
    ~LibraryLocksForTests();
    LibraryLocksForTests(const LibraryLocksForTests&) = delete;
    LibraryLocksForTests& operator=(const LibraryLocksForTests&) = delete;
};

}  // namespace catalog
