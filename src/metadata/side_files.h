// The names of the side files that travel with a photo, composed from its path alone (the
// disk is never touched): its XMP sidecars and the JSON files Google Takeout and Facebook
// exports put beside it.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace library {
class HeldFolder;
}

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

// Whether something already stands in `folder` at one of the names the side files of a photo
// named `name` take (its XMP sidecars, its export JSON files). The import brings a photo in with
// what stands there, so a photo made under that name would be filed with another photograph's
// keywords, captions and dates: a writer that makes a photo for the import to bring in takes a
// name none of whose side-file names is taken.
bool side_file_names_taken(const library::HeldFolder& folder, std::string_view name);

}  // namespace metadata
