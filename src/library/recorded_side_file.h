// A photo's side file (its XMP side file, an export's JSON) read for what it says only as the
// file a companion row of the photo names, holding the bytes that row records. A file found at
// a side-file name beside the photo, or beside where it was imported from, is no side file of
// the photo's until a row records it: what stands there may be another program's, or another
// photo's, and what it says would be taken for the photo's own.
//
// Synchronous, on the caller's thread and connection; reads no more than the cap asks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/sqlite.h"
#include "library/file_guard.h"

namespace library {

struct RecordedSideFile {
    std::string path;  // as its row stores it
    std::string text;  // its bytes, exactly as recorded
};

// The first companion row of the photo of `kind` ("xside", "export"; placed, not staged) whose
// file, reached under `roots` without following a link, holds the length and content hash
// (BLAKE3) the row records, read once through the descriptor proven: at most `cap` bytes, and
// never empty. None when no row of that kind names such a file: no row, a row that records no
// hash, a file changed since its row was written (edited, swapped, a link put there), gone,
// larger than the cap, or one that cannot be read now.
inline std::optional<RecordedSideFile> read_recorded_side_file(catalog::Connection& conn,
                                                               const file_guard::Roots& roots, int64_t photo_id,
                                                               std::string_view kind, uint64_t cap) {
    struct Row {
        std::string path;
        int64_t bytes = 0;
        std::string hash;
    };
    std::vector<Row> rows;
    {
        auto st = conn.prepare(
            "SELECT path, bytes, hash FROM photo_companions WHERE photo_id=?1 AND kind=?2 AND staged=0 ORDER BY id");
        if (!st) return std::nullopt;
        st->bind(1, photo_id).bind(2, kind);
        for (;;) {
            auto more = st->step();
            if (!more || !*more) break;
            rows.push_back(Row{st->column_text(0), st->column_int(1), st->column_text(2)});
        }
    }
    const auto whole_hash = [](std::string_view hash) {
        if (hash.size() != 64) return false;
        for (const char c : hash)
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
        return true;
    };
    for (const auto& row : rows) {
        if (row.bytes <= 0 || static_cast<uint64_t>(row.bytes) > cap || !whole_hash(row.hash)) continue;
        auto proven = file_guard::prove_file(roots, row.path, static_cast<uint64_t>(row.bytes), row.hash,
                                             file_guard::Act::Examine);
        if (!proven) continue;
        auto bytes = proven->read_whole();
        if (!bytes || bytes->empty()) continue;
        return RecordedSideFile{row.path, std::string(bytes->begin(), bytes->end())};
    }
    return std::nullopt;
}

}  // namespace library
