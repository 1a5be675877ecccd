// What the page's server sends when the page asks for a library file by its whole path to show
// it: the viewer's full picture of a photo, a RAW's working or Quick-View Copy, a screen copy.
// The page takes that picture for the photo (and the user decides what to keep or send to the
// Trash by it), so a place a catalog row names is sent only as the file proven to hold the bytes
// that row records: another file standing at a photo's name (other bytes of the same length, a
// link to another photo) is never shown as the photo.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "catalog/sqlite.h"
#include "library/file_guard.h"

namespace library {

// The proofs made lately, so a large file (a video the page seeks through, asking for one range
// after another) is not hashed again for every request: a proof is taken again from the cache
// only for the same place and the same recorded bytes, while its name still leads to the file
// proven and nothing has written to that file since (its whole identity, the inode's change time
// included). Safe to use from several threads.
class ServedProofs {
  public:
    // A descriptor of the file to send (the caller closes it), -1 when a row names the place and
    // nothing there proves to be its file, none when no row names it. The rows are matched on
    // `requested` (as the page gave it; thumbnails are served_thumbnail's) as they store their
    // place; only when no row names it so, on `admitted` (where it leads, as the asset scope
    // resolved it), so a link at a photo's name never has another photo's file sent in its place.
    std::optional<int> open(catalog::Connection& conn, const file_guard::Roots& roots,
                            const std::filesystem::path& requested, const std::filesystem::path& admitted);

  private:
    struct Kept {
        std::string recorded;  // the row that proved it: its place, length and content
        file_guard::Proven proven;
    };
    std::mutex mutex_;
    std::vector<Kept> kept_;  // newest last
};

}  // namespace library
