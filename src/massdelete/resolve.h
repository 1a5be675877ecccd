// Turning a `MassSelector` into the concrete steps of a mass deletion. The resolver never
// deletes and never writes: it reads the catalog on the caller's connection, hands every
// `ResolvedItem` to the caller's sink as soon as it is built, reports its loops through the
// preparing step (which also answers the stop and pause markers), and counts into the run's
// outcome what only it can know (archived last copies kept).
//
// The sink may carry out batches, and so change the catalog, while the resolution goes on:
// every listing is read whole before its first item leaves, and rows read again by id that
// are gone meanwhile are passed over.
#pragma once

#include <filesystem>
#include <string>

#include "catalog/sqlite.h"
#include "core/result.h"
#include "jobs/preparing.h"
#include "recycle/resolved_item.h"
#include "massdelete/selector.h"
#include "recycle/mass_outcome.h"
#include "settings/settings.h"
#include "trashroom/trash_fit.h"

namespace massdelete {

// Success, or the first error: a read failure or refusal of the resolution, a stop marker,
// or the sink's own sentence. Items handed over before an error stay handed over. A sweep
// into the Trash asks `probe` (this computer's when null) for the room it may fill. The
// settings, when given, name the library's folders outside its root (a memes folder set
// elsewhere), whose files never leave as loose files.
Status resolve_selector(catalog::Connection& conn, const std::filesystem::path& library_root,
                        const MassSelector& selector, const jobs::PrepareContext& context, recycle::MassOutcome& outcome,
                        const recycle::ItemSink& sink, const trashroom::BinProbe* probe = nullptr,
                        const settings::Settings* settings = nullptr);

}  // namespace massdelete
