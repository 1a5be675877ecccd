// The duplicate-group selectors whose groups are chosen at the moment the job runs: one
// Trash-sized slice of a sweep (or every open group for a permanent sweep), and the groups
// that match an approved triage pattern. Both hand their groups to the keep rules.
#pragma once

#include <filesystem>

#include "catalog/sqlite.h"
#include "core/result.h"
#include "library/file_guard.h"
#include "jobs/preparing.h"
#include "recycle/resolved_item.h"
#include "massdelete/selector.h"
#include "recycle/mass_outcome.h"
#include "trashroom/trash_fit.h"

namespace massdelete {

// Refuses, before anything is touched, a volume without a Trash, a quota that is only an
// estimate and a slice that does not exist.
Status resolve_sweep(catalog::Connection& conn, const std::filesystem::path& library_root,
                     const SweepDuplicates& sweep, const trashroom::BinProbe& probe, const jobs::PrepareContext& context,
                     recycle::MassOutcome& outcome, const recycle::ItemSink& sink,
                     const file_guard::Roots* roots = nullptr);

// Refuses a board that is not current, a key that is no pattern and a pattern not on the
// board; otherwise every open group without a note that matches the pattern now, with the
// "smart" rule. RAW+JPEG pairs and groups with an unnamed copy never match.
Status resolve_triage_pattern(catalog::Connection& conn, const std::filesystem::path& library_root,
                              const TriagePattern& pattern, const jobs::PrepareContext& context,
                              recycle::MassOutcome& outcome, const recycle::ItemSink& sink,
                              const file_guard::Roots* roots = nullptr);

}  // namespace massdelete
