// Reading one Lightroom Classic catalog: every photo it lists becomes one `LrFacts` record,
// with the photo's XMP text as the catalog keeps it and its Lightroom image id. The reader
// takes an open read-only connection, writes nothing and never fails as a whole: a catalog
// not shaped like a Lightroom catalog, or whose photo list does not read, gives a note
// instead of photos, and a side table that is missing or unreadable only leaves the facts it
// would have given absent.
//
// The photos are handed over one at a time as the photo list is read, so memory holds the
// compact lookups of the side tables and one photo, never the whole catalog: an XMP packet
// is read when its photo comes, and parsed only when it may hold a value the tables did not
// give. What one photo may carry is bounded (texts of `kMaxTextBytes`, `kMaxListEntries`
// keywords and collections, `kMaxListBytes` of names in its lists, a file name and path no
// file system exceeds); what was left out is said in one of the reading's notes.
//
// A column the catalog computes on reading (a virtual generated column) is read as NULL: a
// foreign catalog never runs its own expressions during the scan.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "catalog/sqlite.h"
#include "lightroom/lrcat.h"

namespace lightroom {

// XMP texts longer than this are not kept.
inline constexpr std::size_t kMaxXmpBytes = 2097152;
// Keywords, and collections, one photo brings in at most.
inline constexpr std::size_t kMaxListEntries = 500;
// The bytes of the names and paths of all the lists of one photo together.
inline constexpr std::size_t kMaxListBytes = 65536;
// A photo whose file name or rebuilt path is longer names no file on any file system.
inline constexpr std::size_t kMaxFileNameBytes = 1024;
inline constexpr std::size_t kMaxPathBytes = 4096;

struct LrImage {
    lrcat::LrFacts facts;
    std::optional<std::string> xmp;
    int64_t lr_image_id = 0;
    std::string facts_json;  // `facts.serialize()`, when the reading was asked for it
};

struct LrCatalogRead {
    std::string catalog_version;
    std::vector<LrImage> images;  // filled by the collecting form only
    std::vector<std::string> notes;
    int64_t images_listed = 0;    // photos handed over (or collected)
};

// Handed each listed photo in the photo list's order; false ends the reading there.
using ImageSink = std::function<bool(LrImage&)>;

struct ReadOptions {
    // How many threads the reading may keep busy. With two or more, the connection is used by
    // a thread of the reading's own for the whole call (the caller leaves it alone meanwhile),
    // the photos' packets are parsed on others, and `each` still runs on the caller's thread,
    // in the photo list's order, while the reading goes on.
    unsigned threads = 1;
    // Each photo also comes with its facts' JSON text.
    bool facts_json = false;
};

// `catalog_path`: the catalog's name as the scan records it (never a temporary copy's).
LrCatalogRead read_catalog(catalog::Connection& conn, const std::string& catalog_path, const ImageSink& each,
                           const ReadOptions& options = {});
// The same, every photo collected into `images`.
LrCatalogRead read_catalog(catalog::Connection& conn, const std::string& catalog_path);

}  // namespace lightroom
