// Bringing a photo's derived copies in line after its file was replaced by other bytes (a
// black-out, its undo, a DNG pointed at the RAW file it held): every screen, daily, hq and
// rendered full copy is thrown away to be made again on demand, and a camera JPEG kept as the
// full-quality copy, which cannot be made again, follows the new content hash under its new
// name. Never fails (a step that goes wrong is skipped for that row), never deletes a file
// outside the derived folders.
//
// In two halves, so that a crash never leaves rows naming files that are gone nor a file no
// row names: `refresh_derivative_rows` makes the catalog writes through the caller's
// connection, inside the caller's transaction, and returns the file work they stand for; the
// caller records that work in the same transaction (`DerivedFileWork::to_json`), commits, then
// calls `carry_out` and forgets the record. A launch after a crash in between calls
// `carry_out` on the recorded work again: it removes only the files the work names, still the
// same files (device, inode, length and time) and named by no row, and renames a camera JPEG without
// replacing anything; a rename that cannot be done puts the row back on the file's old name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "library/own_file.h"
#include "settings/settings.h"

namespace catalog {
class Connection;
}

namespace fullcopy {

struct DerivedFileWork {
    // A file to remove, known by its device and inode, length and modification time (an
    // inode is soon used again for a file made after the copy went).
    struct Removal {
        std::filesystem::path path;
        own_file::Identity identity;
        uint64_t bytes = 0;
        int64_t modified_ns = 0;
    };
    struct Rename {
        int64_t artifact_id = 0;
        std::filesystem::path from, to;
        std::string from_stored;  // the row's rel_path before, given back when the rename fails
        own_file::Identity identity;
    };
    std::vector<Removal> removals;
    std::vector<Rename> renames;

    bool empty() const { return removals.empty() && renames.empty(); }
    core::Json to_json() const;
    // Work read back from its record; entries that cannot be read are left out.
    static DerivedFileWork from_json(const core::Json& j);
};

// The catalog half, in the caller's transaction.
DerivedFileWork refresh_derivative_rows(catalog::Connection& conn, const std::filesystem::path& library_root,
                                        const settings::Settings& s, int64_t photo_id, std::string_view new_hash);

// The file half, after the commit (or at launch): safe to run again on the same work.
void carry_out(catalog::Connection& conn, const std::filesystem::path& library_root, const DerivedFileWork& work);

// Both halves at once, for a caller with no record of its own to keep the work in: the file
// work is done before the caller's transaction commits.
void refresh_derivatives(catalog::Connection& conn, const std::filesystem::path& library_root,
                         const settings::Settings& s, int64_t photo_id, std::string_view new_hash);

}  // namespace fullcopy
