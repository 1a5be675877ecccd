// What a vault move checks before it copies anything, and the file list it copies: every
// file of the vault folder (links and other mounted file systems passed over), whether a
// destination folder already holds something, whether a linked RAW original lies inside
// the vault, how much of an interrupted move is done, and whether the destination has room.
// These only read; none of them fails on a part of the folder that cannot be read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "vaults/move_journal.h"

namespace vaults {

// The catalog's journal key. Its write-ahead log and index ("-wal", "-shm") are never
// copied as files: the catalog is copied only while it is held still with everything in
// its main file (see catalog_hold.h).
inline constexpr std::string_view kCatalogKey = ".orrerium/catalog.db";

// Every file below `folder` as full paths, in walk order (depth first, last folder found
// first). Symbolic links are neither listed nor followed; a folder on which another file
// system is mounted is not entered; what cannot be read is passed over.
std::vector<std::filesystem::path> list_files_under(const std::filesystem::path& folder);

// The files a move of `folder` copies, relative to it and sorted component by component:
// the listing above without the catalog's "-wal" and "-shm" files. A file whose name is not
// valid UTF-8 cannot be recorded in the journal and refuses the list with a sentence.
Result<std::vector<std::filesystem::path>> move_file_list(const std::filesystem::path& folder);

// The first linked RAW original (as the catalog records it) lying inside the vault folder;
// none when there is none, or when the catalog is missing or cannot be read.
std::optional<std::string> first_linked_raw_inside(const std::filesystem::path& vault_folder);

// The first symbolic link or mount point inside the vault folder, as the sentence refusing to
// move the vault `name`: the move copies only what lies in the folder itself, so what a link
// or another file system holds would be missing at the new place. None when it holds neither.
std::optional<std::string> reaches_outside_refusal(const std::filesystem::path& vault_folder, std::string_view name);

// The sentence refusing to move the vault `name` while its catalog still records an act a kill
// cut short that no settling has finished, of every kind `library/cut_short_records.h` lists
// (a file's move or change, a removal's files still to go to the Trash, a black-out's swap, a
// DNG being unpacked, an import's staging, …), each named once with its count; or while an undo
// is under way there. Those records know the vault's files by what they are on this drive
// (their inode among them), so at a new place every one would be a stranger: a moved photo's
// record stuck, a removal's files kept, a staging folder never cleared. The vault's own
// settling (when it is opened, or at the launch for the vault open then) finishes them first,
// and an import's next Go the entries it took out of an archive. None when nothing waits, or
// when the catalog cannot be read (the move carries every file whatever it holds).
std::optional<std::string> waiting_acts_refusal(const std::filesystem::path& vault_folder, std::string_view name);

// Whether the catalog of the vault at `vault_folder` records an undo under way (paused, or cut
// short by a kill): its records keep the places its files had when it was made, so it ends
// where the vault was, before the vault's folder gets another path. False without a readable
// catalog.
bool undo_under_way(const std::filesystem::path& vault_folder);

// True when listing the folder yields an entry; false for an empty folder or one that
// cannot be listed.
bool folder_has_entries(const std::filesystem::path& folder);

// How many of the files (relative paths) have a proof in the journal.
uint64_t count_already_moved(const std::vector<std::filesystem::path>& relative_files, const MoveProofs& proofs);

// "512 bytes" below 1024 bytes, else one decimal and KB, MB, GB or TB ("1.5 GB").
std::string move_size_text(uint64_t bytes);

// Room for `bytes` plus 1 GiB at the destination, or the refusal naming both sizes; a free
// space that could not be read refuses too.
Status check_move_space(std::string_view name, const std::string& destination, uint64_t bytes,
                        std::optional<uint64_t> free_bytes);

}  // namespace vaults
