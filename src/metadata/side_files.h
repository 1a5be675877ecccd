// The names of the side files that travel with a photo, composed from its path alone (the
// disk is never touched): its XMP sidecars and the JSON files Google Takeout and Facebook
// exports put beside it.
#pragma once

#include <filesystem>
#include <vector>

namespace metadata {


// The four XMP sidecar paths of `path`, always in this order: the extension replaced by
// "xmp" (".xmp" added when there is none), ".xmp" appended to the whole name, then the same
// two with "XMP".
std::vector<std::filesystem::path> sidecar_candidates(const std::filesystem::path& path);

// The export JSON paths of `path` in its folder, in the order they are looked for: the name
// with ".json" and ".supplemental-metadata.json", the stem with ".json", then the names of the
// original upload for an edited copy ("-edited", "-bearbeitet", "-modifié") and for a
// numbered duplicate ("IMG_1(1).jpg" → "IMG_1.jpg(1).json"). Empty when the path has no
// file name or its name is not UTF-8 text.
std::vector<std::filesystem::path> takeout_json_for(const std::filesystem::path& path);

}  // namespace metadata
