// What a run said when its library vanished under it. The run's own record lives in the
// catalog, which went with the library, so the sentence is kept in the data home instead
// (`<data home>/libraries-gone.json`, one entry per library folder) and told again by every
// later attempt to open that library, until a catalog is set up there again.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace catalog {

// Keeps `sentence` as what the last run on the library at `library_root` said when the
// library was found gone. Best effort: a data home that cannot be written only loses the note.
void keep_gone_note(const std::filesystem::path& library_root, std::string_view sentence);

struct GoneNote {
    std::string at;        // local time, "YYYY-MM-DD HH:MM"
    std::string sentence;  // what the run said
};
// The note kept for the library at `library_root`, none when nothing is kept. Reads the data
// home without making anything.
std::optional<GoneNote> gone_note(const std::filesystem::path& library_root);

// Forgets the note of the library at `library_root` (a catalog is set up there again).
void forget_gone_note(const std::filesystem::path& library_root);

}  // namespace catalog
