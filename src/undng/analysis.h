// The read-only side of the Unpack DNGs page: the analysis of the journal (what the last scan
// found, what is left to unpack and what it needs, why some DNGs cannot be unpacked, whether
// the destination is acceptable), one page of a tab of the file list, which ticked DNGs are
// still ready, and the hand-over of the folders of recovered RAW files to the import queue.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "catalog/sqlite.h"
#include "core/json.h"
#include "settings/settings.h"

namespace undng {

// Where RAW files of DNGs that are not photos of the library are unpacked: "unDNG
// Recovered" in the user's Pictures folder, or in the home folder when that lies inside the
// library.
std::filesystem::path recovery_destination(const settings::Settings& s);

struct UndngAnalysis {
    core::Json json;  // the page's object, keys in the page's order
    int64_t to_recover = 0;
    int64_t bytes_required = 0;
    int64_t destination_free_bytes = 0;
    std::string refusal;
};
UndngAnalysis analyze(catalog::Connection& conn, const settings::Settings& s, const std::filesystem::path& library_root,
                      const std::string& destination);

// bytes × 1.02, truncated into 64 bits (saturating; NaN gives 0).
int64_t with_margin(double bytes);
// 512.0 B, 1.5 KB, 3.0 TB …
std::string size_text(int64_t bytes);

core::Json files_page(catalog::Connection& conn, const std::string& tab, int64_t offset, int64_t limit);
core::Json ticked_ready(catalog::Connection& conn, const std::vector<std::string>& paths);

}  // namespace undng
