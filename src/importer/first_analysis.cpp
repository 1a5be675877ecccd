#include "importer/first_analysis.h"

#include <string>

#include "library/first_look.h"

namespace importer {

namespace {

// Where the photo's file was placed, as its row says; empty when the row cannot be read.
std::filesystem::path placed_file(catalog::Connection& conn, const std::filesystem::path& library_root,
                                  int64_t photo_id) {
    auto st = conn.prepare("SELECT rel_path FROM photos WHERE id=?1");
    if (!st) return {};
    st->bind(1, photo_id);
    auto row = st->step();
    if (!row || !*row) return {};
    return library_root / st->column_text(0);
}

}  // namespace

void first_analysis(catalog::Connection& conn, const std::filesystem::path& library_root, const settings::Settings& s,
                    int64_t photo_id, const StagedFile& item, RoutingTallies& tallies) {
    const std::filesystem::path file = placed_file(conn, library_root, photo_id);
    const first_look::NewPhoto photo{.photo_id = photo_id,
                                     .library_root = library_root,
                                     .settings = s,
                                     .hash = item.hash,
                                     .file = file,
                                     .width = item.width,
                                     .height = item.height,
                                     .meme = item.meme,
                                     .text = item.text};
    first_look::run_all(conn, photo);
    // Routing comes last: it moves the file the analysers above were shown.
    if (const auto kind = sort_at_import::route_at_import(conn, library_root, s, photo_id, item.meme)) {
        if (*kind == "memes") ++tallies.memes;
        else if (*kind == "screenshots") ++tallies.screenshots;
        else if (*kind == "unsure") ++tallies.unsure;
    }
}

}  // namespace importer
