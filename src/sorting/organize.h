// Naming rules for filing a photo's file: the dated folder of the library's layout (the only
// place a dated folder name is composed), a file name that is safe to create on any file
// system the library may be copied to, and a name in a folder that is not taken yet.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/sqlite.h"
#include "core/result.h"
#include "settings/settings.h"

namespace organize {

// The dated-folder layout of the library, from the `library_layout` setting.
struct LibraryLayout {
    enum class Form { YyyyMmMmm, YyyyMmMmmDd, YyyyMm, YyyyMmm, YyyyMmDd, Yyyy };
    Form form = Form::YyyyMmMmm;

    // Trimmed text compared exactly; absent or unknown text is the default yyyy_mm_mmm.
    static LibraryLayout parse(const std::optional<std::string>& text);

    // The six layouts in the order they are offered, the default first.
    static const std::array<LibraryLayout, 6>& all();
    // The setting's text ("yyyy_mm") and the folder path it makes for 15 July 2024
    // ("2024/07"): fixed texts, never composed from a date.
    std::string_view value() const;
    std::string_view label() const;
    bool operator==(const LibraryLayout&) const = default;
};

// The library-relative dated folder: "2024/03 MAR" for yyyy_mm_mmm, "2024/03 MAR/07",
// "2024/03", "2024/MAR", "2024/03/07", "2024". Month held to 1..12 and day to 1..31, 0
// counting as 1.
std::filesystem::path dated_folder(LibraryLayout layout, int32_t year, int32_t month, int32_t day);

// The name with every forbidden character (" * / : < > ? \ | and controls, and every byte
// that is not valid UTF-8) made "_", trimmed, trailing dots stripped, a reserved device name
// given a "_" (con.txt → con_.txt, NUL → NUL_), then cut to 100 characters (and 200 bytes);
// empty when nothing usable is left.
std::string clean_file_name(std::string_view name);

// The wanted name when it is safe to create as it is, else its cleaned form, else
// "file_<n>" with the next value of the process-wide counter.
std::string safe_file_name(const std::filesystem::path& folder, std::string_view wanted);

// <folder>/<safe name> when nothing is there, else the first free of <stem>_0001<ext> …
// <stem>_99999<ext>, else <stem>_<n><ext> with the next value of the process-wide counter.
// The caller still creates the file without replacing anything: the name may be taken
// between this look and the creation.
std::filesystem::path free_destination_name(const std::filesystem::path& folder, std::string_view wanted);

// ---- moving a photo's file between filing folders ---------------------------------------

// The facts of one photo a filing move needs.
struct RouteRow {
    int64_t id = 0;
    std::string hash;
    std::string original_name;
    std::string rel_path;  // empty when NULL
    int32_t year = 0;
    int32_t month = 0;
    bool is_video = false;
    bool raw_linked = false;
    bool not_a_meme = false;  // NULL reads as false
    std::optional<std::string> meme_routed_at;
    std::optional<std::string> meme_home_rel;
    std::optional<std::string> meme_archived_at;
    std::string taken_at;  // empty when NULL
    std::optional<std::string> routed_kind;
    std::optional<std::string> sort_verdict;
    std::string meme_reasons;  // empty when NULL
    uint8_t meme_score = 0;    // held to 0..100, NULL as 0
};
// The photo's row, or "photo <id>: <catalog error>" (a missing photo included).
Result<RouteRow> load_route_row(catalog::Connection& conn, int64_t photo_id);

// A photo's filing just before a move, kept with the move so that undo can put it back.
struct PrevState {
    std::optional<std::string> routed_at, home_rel, archived_at;
    bool not_a_meme = false;
    std::optional<std::string> routed_kind, sort_verdict;

    static PrevState of(const RouteRow& row);
    // Compact JSON with the keys routed_at, home_rel, archived_at, not_a_meme, routed_kind,
    // sort_verdict in that order.
    std::string json() const;
};

// The day of a "YYYY-MM-DD ..." capture time: bytes 8 and 9 as a number 1..31, else 1.
int32_t day_of_month(std::string_view taken_at);

// The folder a category's photos are filed into (`categories::filing_folder`), or for a
// category without one the library's Photographs folder; none without a library folder.
Result<std::optional<std::filesystem::path>> builtin_folder_for_code(catalog::Connection& conn,
                                                                     const settings::Settings& s,
                                                                     std::string_view code);
// <category folder>/Originals/<dated folder of the library layout>, or none.
Result<std::optional<std::filesystem::path>> category_folder_path(catalog::Connection& conn,
                                                                  const settings::Settings& s, std::string_view code,
                                                                  int32_t year, int32_t month, int32_t day);

// A side file that travelled with its photo.
struct SideFileMove {
    std::filesystem::path from;
    std::filesystem::path to;
};
struct MovedFile {
    std::filesystem::path path;
    std::vector<SideFileMove> side_files;
};

// Moves the file into `folder` (made when missing) under a free name for `wanted`, never
// replacing anything: a rename that refuses an existing name on one file system, else a copy
// proved against `hash` before the source goes. Its XMP sidecar follows under the matching
// name (a stem-named sidecar only when no other file in the folder shares the stem); a
// sidecar that cannot follow stays where it was. Fails with a sentence and moves nothing.
Result<MovedFile> move_into_folder(const std::filesystem::path& source, const std::filesystem::path& folder,
                                   std::string_view wanted, std::string_view hash);

// Puts a moved file and its side files back where they were; false when the photo's file
// could not go back.
bool move_back(const MovedFile& moved, const std::filesystem::path& source, std::string_view hash);

// Points the catalog at the file's new place: `photos.rel_path`, the original_copy artifact
// and the rows of side files that moved with it. The new library-relative path, or "the
// catalog would not accept the move: <error>".
Result<std::string> record_move(catalog::Connection& conn, const std::filesystem::path& library_root,
                                int64_t photo_id, const std::filesystem::path& new_path,
                                const std::vector<SideFileMove>& side_files = {});

// Moves the photo's file and records the new place. When the catalog refuses, the file goes
// back; when it cannot go back either, the catalog is asked once more so that it names where
// the file really is. The new library-relative path, or a sentence (nothing changed).
Result<std::string> move_and_record(catalog::Connection& conn, const std::filesystem::path& library_root,
                                    const RouteRow& row, const std::filesystem::path& source,
                                    const std::filesystem::path& folder);

// The photo's content hash, or empty text.
std::string photo_hash(catalog::Connection& conn, int64_t photo_id);

// Logs one move of a batch in `meme_moves` and records the photo's event; failures are not
// reported (the move stands either way).
void insert_meme_move(catalog::Connection& conn, int64_t batch, std::string_view action, int64_t photo_id,
                      std::string_view from_rel, std::string_view to_rel, const PrevState& prev);

}  // namespace organize
