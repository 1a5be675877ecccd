// Proofs for files whose bytes only a record made elsewhere speaks for, built on the guard
// (file_guard.h): a file no row names at all, known by where it stands, a derived copy whose
// row is being written again from a snapshot of it, and a file an act cut short had recorded
// before it went. None takes a length, a name or a device and inode for a proof of what a file
// holds.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/text.h"
#include "core/utf8.h"
#include "library/file_guard.h"

namespace library {

// A file no row records the bytes of (one no row names at all, found where it stands): opened
// at its place as `file_guard::open_recorded` opens it (no link followed), and its content
// hashed through the descriptor held, so that what an act records of it (an undo's length and
// hash) is what the held file holds, and the act goes through that very file (its identity,
// `still_the_same`), never through a second look at the name. While it is held no other file
// can take its inode number. It proves the file is the one looked at, not that it is any row's.
inline file_guard::Guarded<file_guard::Proven> hold_standing(const file_guard::Roots& roots,
                                                             std::string_view stored_path, file_guard::Act act) {
    auto opened = file_guard::open_recorded(roots, stored_path, act);
    if (!opened) return opened;
    if (auto hashed = opened->content_hash(); !hashed) return std::unexpected(std::move(hashed.error()));
    return opened;
}

// An artifact's file whose row is written again from a record of it (an undo putting back the
// rows it snapshotted): by its length and the content hash the record keeps, for every act. A
// record that keeps no hash proves nothing of the file at its place, whatever its length: that
// file is refused (Unproven), so the row is not written again over a file it may not mean.
// Nothing there is refused as the guard refuses it (Missing).
inline file_guard::Guarded<file_guard::Proven> prove_recorded_artifact(const file_guard::Roots& roots,
                                                                       const file_guard::ArtifactRow& row,
                                                                       file_guard::Act act) {
    if (row.content_hash && !row.content_hash->empty()) return file_guard::prove_artifact(roots, row, act);
    if (auto opened = file_guard::open_recorded(roots, row.rel_path, act); !opened) return opened;
    const std::string who(core::trim_white_space(row.rel_path));
    const std::string what =
        "the record of the copy keeps no hash of its content, and a length is no proof that the file there is the copy "
        "Orrerium made";
    return std::unexpected(file_guard::Refusal{
        file_guard::Refusal::Kind::Unproven,
        fmt::format("Orrerium did not {} {}: {}. Nothing was changed.", file_guard::act_verb(act), who, what), what});
}

// A file an act cut short had recorded before it went (a removal killed between its record and
// the Trash), at its whole place `path` (its folder opened as the system resolves it, the file
// itself without following a link), proven by the length and content hash (BLAKE3, hex) that
// record kept, for every act. A record that kept no hash proves nothing of the file there,
// whatever its place, length and times: a new file that took the freed inode and length of the
// one recorded looks the same to them. Refused (Unproven), so nothing is taken for it.
inline file_guard::Guarded<file_guard::Proven> prove_by_record(const std::filesystem::path& path, uint64_t size,
                                                               std::string_view hash, file_guard::Act act) {
    const std::string shown = core::path_text(path);
    if (hash.empty()) {
        const std::string what =
            "nothing recorded its content when it was about to go, and its place, length and times are no proof "
            "that it is the file recorded";
        return std::unexpected(file_guard::Refusal{
            file_guard::Refusal::Kind::Unproven,
            fmt::format("Orrerium did not {} {}: {}. Nothing was changed.", file_guard::act_verb(act), shown, what),
            what});
    }
    return file_guard::prove_file_named(file_guard::Roots::library_only(path.parent_path()), path.filename(), size,
                                        hash, act, shown);
}

}  // namespace library
