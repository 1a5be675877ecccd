/*
 * Works out sidecar names for a photo, looks for them on disk, and derives the folder text and
 * picture hash that go with them. Finding and naming share one split of the file name into stem
 * and extension. A new sidecar's name depends on a listing of the photo's folder at that moment,
 * so the answer can change when a neighbour with the same stem appears or goes.
 */
#include "sidecars/sidecars.h"

#include <algorithm>
#include <system_error>

#include "core/filekinds.h"
#include "core/text.h"
#include "core/utf8.h"
#include "platform/digest.h"
#include "sidecars/jpeg_scan.h"

namespace fs = std::filesystem;

namespace sidecars {

namespace {

// The extension is what follows the last dot of the name, unless that dot comes first.
struct NameParts {
    std::string stem;
    std::optional<std::string> ext;
};

// "a.tar.gz" splits into "a.tar" and "gz"; ".hidden" is all stem; "a." has an extension that is
// present but empty.
NameParts split_name(const std::string& name) {
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return {name, std::nullopt};
    return {name.substr(0, dot), name.substr(dot + 1)};
}

}  // namespace

std::vector<fs::path> sidecar_path_variants(const fs::path& photo) {
    const fs::path folder = photo.parent_path();
    const std::string name = photo.filename().string();
    const NameParts parts = split_name(name);
    auto at = [&folder](const std::string& n) { return folder.empty() ? fs::path(n) : folder / n; };
    return {at(name + ".xmp"), at(name + ".XMP"), at(parts.stem + ".xmp"), at(parts.stem + ".XMP")};
}

std::optional<fs::path> find_sidecar_file(const fs::path& photo) {
    // Without a name the candidates would be a bare ".xmp" in the folder.
    if (photo.filename().empty()) return std::nullopt;
    for (const auto& candidate : sidecar_path_variants(photo))
        if (core::is_plain_file(candidate)) return candidate;
    return std::nullopt;
}

bool stem_shared_in_folder(const fs::path& photo) {
    const fs::path folder = photo.parent_path();
    const std::string name = core::utf8_lossy(photo.filename().string());
    if (folder.empty() || name.empty()) return false;
    const std::string own_name = core::ascii_lower(name);
    const std::string own_stem = core::ascii_lower(split_name(name).stem);
    if (own_stem.empty()) return false;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return false;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return false;
        const std::string entry = core::ascii_lower(core::utf8_lossy(it->path().filename().string()));
        // The names are lower-cased by now, so an entry differing from the photo only in ASCII
        // case is skipped as well.
        if (entry == own_name) continue;
        const NameParts parts = split_name(entry);
        // A sidecar does not count as a neighbour; otherwise IMG_1.xmp would make IMG_1.jpg look
        // shared.
        if (parts.ext && *parts.ext == "xmp") continue;
        if (parts.stem == own_stem) return true;
    }
    return false;
}

fs::path new_sidecar_path(const fs::path& photo) {
    // With IMG_1.CR2 and IMG_1.JPG side by side, the stem form would give both IMG_1.xmp; the full
    // name keeps them apart.
    if (stem_shared_in_folder(photo)) return photo.parent_path() / (photo.filename().string() + ".xmp");
    const NameParts parts = split_name(photo.filename().string());
    return photo.parent_path() / (parts.stem + ".xmp");
}

std::optional<std::pair<std::string, std::string>> split_folder_and_name(const fs::path& library_root,
                                                                         const fs::path& file) {
    if (!file.has_filename() || !file.has_parent_path()) return std::nullopt;
    const fs::path parent = file.parent_path();
    const std::string name = core::utf8_lossy(file.filename().string());
    // Component-wise prefix, so "/lib2" does not lie under "/lib".
    auto parts_of = [](const fs::path& p) {
        std::vector<fs::path> out;
        // A trailing slash yields an empty last part, dropped here so that "/lib/" and "/lib"
        // compare equal.
        for (const auto& part : p)
            if (!part.empty()) out.push_back(part);
        return out;
    };
    const auto root_parts = parts_of(library_root);
    const auto parent_parts = parts_of(parent);
    // An empty root would be a prefix of every path, so it is ruled out first.
    const bool under = !root_parts.empty() && root_parts.size() <= parent_parts.size() &&
                       std::equal(root_parts.begin(), root_parts.end(), parent_parts.begin());
    if (!under) return std::pair{core::utf8_lossy(parent.string()), name};
    fs::path rel;
    // With root "/lib", "/lib/2020/a.jpg" gives "2020" and "a.jpg".
    for (std::size_t i = root_parts.size(); i < parent_parts.size(); ++i) rel /= parent_parts[i];
    return std::pair{core::utf8_lossy(rel.string()), name};
}

std::optional<std::string> jpeg_scan_fingerprint(std::span<const uint8_t> bytes) {
    const auto start = jpeg_scan_start(bytes);
    if (!start) return std::nullopt;
    // Segments ahead of the scan stay out of the hash, so rewriting only those leaves it
    // unchanged. Bytes that follow the picture are included.
    return platform::blake3_hex(bytes.subspan(*start));
}

}  // namespace sidecars
