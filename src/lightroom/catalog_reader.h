// Reading one Lightroom Classic catalog: every photo it lists becomes one `LrFacts` record,
// with the photo's XMP text as the catalog keeps it and its Lightroom image id. The reader
// takes an open read-only connection, writes nothing and never fails as a whole: a catalog
// not shaped like a Lightroom catalog, or whose photo list does not read, gives a note
// instead of photos, and a side table that is missing or unreadable only leaves the facts it
// would have given absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "catalog/sqlite.h"
#include "lightroom/lrcat.h"

namespace lightroom {

// XMP texts longer than this are not kept.
inline constexpr std::size_t kMaxXmpBytes = 2097152;

struct LrImage {
    lrcat::LrFacts facts;
    std::optional<std::string> xmp;
    int64_t lr_image_id = 0;
};

struct LrCatalogRead {
    std::string catalog_version;
    std::vector<LrImage> images;
    std::vector<std::string> notes;
};

// `catalog_path`: the catalog's name as the scan records it (never a temporary copy's).
LrCatalogRead read_catalog(catalog::Connection& conn, const std::string& catalog_path);

}  // namespace lightroom
