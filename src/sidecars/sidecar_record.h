// A sidecar the catalog keeps a row for (`photo_companions`, by its path) is rewritten only
// while it holds the bytes that row records, and the row follows every rewrite, so a sidecar
// someone edited since the program last placed or wrote it is never written over and the
// next rewrite can prove it. A row without a whole-file hash (an older row, or one a staging
// step filled with a name-and-size fingerprint) proves nothing: the writer goes on as it
// always did, and the row records what it writes.
//
// Synchronous, on the caller's thread and connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/sqlite.h"
#include "core/json.h"
#include "core/result.h"
#include "library/file_guard.h"
#include "library/own_file.h"

namespace sidecar_record {

struct Recorded {
    int64_t id = 0;
    std::string path;  // as stored
    int64_t bytes = 0;
    std::string hash;  // BLAKE3 of the bytes placed or last written; anything else proves nothing
    // A sidecar beside a protected-copy file: recorded in that file's `originals_files` row
    // (`id` is the photo's), not among the photo's companions, which follow the library file.
    bool protected_copy = false;
    // Recorded before the program placed the sidecar, and what stands at the name now is not
    // the file it placed: every rewrite or move of it is refused.
    bool not_placed_by_us = false;
    bool provable() const;
};

// The row that names `sidecar` (its path as given, or in its normal form): a companion row,
// else the protected-copy row that records it; none without one or when the catalog cannot
// be read. A protected-copy record a kill left before its sidecar was placed is settled here
// by what the run recorded: its own placed file completes it, its staging file and the record
// go when nothing of its stands at the name, and anything else there is `not_placed_by_us`.
std::optional<Recorded> find(catalog::Connection& conn, const std::filesystem::path& sidecar);

// The XMP side file that pairs with a photo (`photo_id`, its file at the whole path `photo`): the
// one the photo's own companion row names in the photo's folder, under whatever name it took
// there (a side file carried under a free name, because its own was taken, keeps pairing with
// its photo); only without such a row, the side file found by the photo's name
// (`sidecars::find_sidecar_file`), unless a companion row records that file (it is another
// photo's). None when it has none or the catalog cannot be read. With `photo_id` 0 (a copy no
// photo row names, such as an archived duplicate): only the side file found by its name that no
// row records.
struct Paired {
    std::filesystem::path path;
    bool recorded = false;    // named by the photo's companion row
    std::string source_name;  // that row's: the name the side file came with
};
std::optional<Paired> photo_sidecar(catalog::Connection& conn, int64_t photo_id, const std::filesystem::path& photo);
// The same, and the side file the photo's companion row names in its folder when nothing
// ordinary stands at that name any more: a recorded side file that is gone means the photo has
// none, never a file found at its side-file name (another program's), so `paired` is then none
// and `gone` says which file went.
struct Pairing {
    std::optional<Paired> paired;
    std::optional<std::filesystem::path> gone;
};
Pairing pair_photo_sidecar(catalog::Connection& conn, int64_t photo_id, const std::filesystem::path& photo);

// The photo's side file (`photo_sidecar`) read for what it says, through one opening of it: when
// a row records its bytes (its companion row, or the protected copy's row of a side file beside
// that file), the file proven to hold them, by length and hash; else the file found there,
// opened without following a link. Its text is UTF-8 of at most `cap` bytes. None when the photo
// has no side file; the refusal when it cannot be read as the photo's (changed since its row was
// written, a link, unreadable, too large, not text, or the one its row names gone: Missing):
// nothing of it counts as the photo's then.
struct PairedText {
    Paired paired;
    std::optional<Recorded> row;  // the row that names it, when one does
    std::string text;
};
file_guard::Guarded<std::optional<PairedText>> read_photo_sidecar(catalog::Connection& conn, int64_t photo_id,
                                                                   const std::filesystem::path& photo, uint64_t cap);
// The same of a side file `photo_sidecar` already answered.
file_guard::Guarded<PairedText> read_paired(catalog::Connection& conn, const Paired& paired, uint64_t cap);

// What a rewrite of the sidecar goes by: its row, and the file proven to be the one the row
// records (none when there is no row or it proves nothing).
struct Proof {
    std::optional<Recorded> row;
    std::optional<file_guard::Proven> file;
    // Whether `bytes` (what the writer read and is about to rewrite) are the bytes proven.
    bool holds(std::string_view bytes) const;
};

// The refusal when the sidecar's row records a hash and the file there is not what it
// records: "Orrerium did not overwrite <path>: the sidecar was changed after Orrerium last
// placed or wrote it, so it was kept as it is. Nothing was changed." (a link, a folder or
// nothing there: the guard's own sentence).
file_guard::Guarded<Proof> prove_before_rewrite(catalog::Connection& conn, const std::filesystem::path& sidecar);

// The same proof of a row already read, before `act` (a move, a rewrite, a recycle): the file
// proven when the row records a whole-file hash, none when it proves nothing (the caller goes
// on as it always did), or the refusal "Orrerium did not <verb> <path>: the sidecar was
// changed after Orrerium last placed or wrote it, so it was kept as it is. Nothing was
// changed." (a link, a folder or nothing there: the guard's own sentence).
file_guard::Guarded<std::optional<file_guard::Proven>> prove_row(const Recorded& row, file_guard::Act act);

// Whether the file at `place`, where the row does not name it, is the side file the row
// records: an ordinary file holding the very bytes the row records, by length and hash (the
// one an earlier move carried there before its row could follow). A row that records no
// whole-file hash proves nothing, so no file found elsewhere is ever taken for its side file.
bool found_as_recorded(const Recorded& row, const std::filesystem::path& place);

// After a rewrite: the row, when there is one, records `bytes` as what the sidecar holds. A
// sidecar with no row that lies beside a protected-copy file (one of its sidecar names) is
// recorded in that file's row, so that the next rewrite can prove it.
Status record_written(catalog::Connection& conn, const std::filesystem::path& sidecar, std::string_view bytes);
// The same for the row a proof found (`Proof::row`): that very row records `bytes`, whatever
// place it names by now (another act may have carried the sidecar on, by its name, with the
// new bytes, and its row with it, between the rewrite and this write).
Status record_written(catalog::Connection& conn, const Recorded& row, std::string_view bytes);

// A new sidecar holding `text` at `sidecar`, where nothing stands, placed the program's own
// way: written into a temporary under a name the catalog records first, then renamed to
// `sidecar` without replacing anything. Beside a protected-copy file its record (place,
// length, hash) is written first under a fresh token, with the identity of the file about to
// take the name before the rename, and only then is the record completed; a kill in between
// leaves the token standing, and `find` settles it by what was recorded (see there). Beside a
// photo of the library (`photo_id`), the companion row that pairs the new side file with the
// photo, recording its bytes, is written in the step that ends the temporary's record: a side
// file the program made is never left without the row that makes it the photo's (a move of the
// photo leaves a side file no row names where it stands), and a kill after the rename has the
// next launch write that row for the bytes it proves there. `also`: what the caller writes in
// that same step (`write`), kept with the temporary's record under a launch step of its own
// (`step`, registered with move_intent::register_in_place_step, with `values`) so that a kill
// once the side file has its name leaves it to the launch. False when nothing was placed.
struct AlsoWritten {
    std::string step;
    core::Json values;
    std::function<Status(catalog::Connection&)> write;
};
bool write_new(catalog::Connection& conn, const std::filesystem::path& sidecar, std::string_view text,
               int64_t photo_id, const AlsoWritten* also = nullptr);

// The companion row of a side file made from nothing beside photo `photo_id`, as the step that
// placed it writes it: a row already naming `path` is left as it is.
Status record_new_side_file(catalog::Connection& conn, int64_t photo_id, const std::filesystem::path& path,
                            int64_t bytes, const std::string& hash);
// Has the launch write that row for a new side file a kill left placed with its record open
// (`RecordedTemporary::finish_with` under `kNewSideFileStep`, `new_side_file_values`).
inline constexpr std::string_view kNewSideFileStep = "sidecar.new_side_file";
core::Json new_side_file_values(int64_t photo_id, const std::filesystem::path& path);
void register_landed_new_side_files();

// The point between a new sidecar placed and its record completed; a crash test stops the
// program there. Process-wide; none is set in the program.
void observe_placed(std::function<void(const std::filesystem::path& sidecar)> observer);

}  // namespace sidecar_record
