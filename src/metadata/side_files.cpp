/*
 * Composes the names of the files that may stand beside a photo, working on its path as text. A
 * name is split at its last dot into stem and extension, and two builders join those pieces into
 * candidates in the photo's folder. The order of the export list matters, because its readers stop
 * at the first candidate that yields facts. The last function runs both builders on a bare name
 * and looks up the results in a held folder.
 */
#include "metadata/side_files.h"

#include <string>
#include <string_view>

#include "core/utf8.h"
#include "library/held_folder.h"

namespace metadata {

namespace fs = std::filesystem;

namespace {

// Stem and extension of a file name: a name without a dot, or whose only dot is its first
// character, is all stem.
struct NameParts {
    std::string stem;
    std::string ext;  // without its dot
    bool has_ext = false;
};

// Splits at the last dot: "a.b.jpg" gives "a.b" and "jpg". ".." needs its own test because its
// last dot is at index 1, not 0.
NameParts split_name(const std::string& name) {
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name == "..") return {name, {}, false};
    return {name.substr(0, dot), name.substr(dot + 1), true};
}

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (const char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

std::vector<fs::path> sidecar_candidates(const fs::path& path) {
    const fs::path folder = path.parent_path();
    const std::string name = path.filename().string();
    const NameParts parts = split_name(name);
    auto at = [&folder](const std::string& n) { return folder.empty() ? fs::path(n) : folder / n; };
    // Without a dot the stem is the whole name, so "scan" yields "scan.xmp" twice and "scan.XMP"
    // twice; there are still four entries.
    return {at(parts.stem + ".xmp"), at(name + ".xmp"), at(parts.stem + ".XMP"), at(name + ".XMP")};
}

std::vector<fs::path> takeout_json_for(const fs::path& path) {
    const std::string name = path.filename().string();
    if (name.empty() || name == "." || name == ".." || !core::utf8_valid(name)) return {};
    const fs::path folder = path.parent_path();
    auto at = [&folder](const std::string& n) { return folder.empty() ? fs::path(n) : folder / n; };
    const NameParts parts = split_name(name);
    const std::string& stem = parts.stem;
    const std::string& ext = parts.ext;

    std::vector<fs::path> out{at(name + ".json"), at(name + ".supplemental-metadata.json"), at(stem + ".json")};
    // Takeout names the JSON after the upload, not after the edited copy it also exports.
    for (const std::string_view ending : {"-edited", "-bearbeitet", "-modifi\xC3\xA9"}) {
        if (!std::string_view(stem).ends_with(ending)) continue;
        // "IMG_1-edited.jpg" gives the base "IMG_1" and adds "IMG_1.jpg.json" and its companions,
        // after the edited copy's own names.
        const std::string base = stem.substr(0, stem.size() - ending.size());
        out.push_back(at(base + "." + ext + ".json"));
        out.push_back(at(base + "." + ext + ".supplemental-metadata.json"));
        out.push_back(at(base + ".json"));
        break;
    }
    // A numbered duplicate "IMG_1(2).jpg" has its JSON as "IMG_1.jpg(2).json".
    const auto open = stem.rfind('(');
    const auto close = stem.rfind(')');
    // In "IMG_1(2)" the brackets are at 5 and 7, leaving "2" to test; "IMG_1()" is refused because
    // empty text does not count as digits.
    if (open != std::string::npos && close != std::string::npos && open < close &&
        all_digits(std::string_view(stem).substr(open + 1, close - open - 1))) {
        const std::string base = stem.substr(0, open);
        const std::string number = stem.substr(open, close - open + 1);
        out.push_back(at(base + "." + ext + number + ".json"));
    }
    return out;
}

bool side_file_names_taken(const library::HeldFolder& folder, std::string_view name) {
    const fs::path photo{std::string(name)};
    for (const auto& side : sidecar_candidates(photo))
        if (folder.look(side.filename().string())) return true;
    for (const auto& side : takeout_json_for(photo))
        if (folder.look(side.filename().string())) return true;
    return false;
}

}  // namespace metadata
