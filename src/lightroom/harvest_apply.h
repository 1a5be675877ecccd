// Putting back what a Lightroom Classic catalog said about an imported photo: the import scan
// kept each catalog image's facts as a harvest row matched to a file of the plan; after Go,
// the post-import work hands each photo here. The facts go into the photo's empty fields
// through the metadata merge (provenance "lightroom"; a value the photo has is never
// overwritten); when the user asked for everything the catalog knows, the whole record, the
// develop settings of its XMP packet and the packet are kept in `photo_lightroom`. No file of
// the library or of the source is touched.
#pragma once

#include <cstdint>

#include "catalog/sqlite.h"
#include "core/result.h"

namespace lrcat {

// Applies the harvest of import plan `import_plan_id` to photo `photo_id`. Success also when
// there was nothing to apply (no matched row, facts that do not read); a failure is a sentence
// for the user. With `bring_all`, the photo's `photo_lightroom` row is written once.
Status apply_harvest(catalog::Connection& conn, int64_t import_plan_id, int64_t photo_id, bool bring_all);

}  // namespace lrcat
