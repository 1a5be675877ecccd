// Keep rules over duplicate groups: for every open group, the copy to keep is chosen first
// (by size for "largest", by the best-copy ranking for any other rule); then every other
// copy that may go is handed on as an item, and the group is closed by a resolution item
// naming the copies kept. Copies the law protects (Unsure, linked RAW files, the refusals
// every rule obeys) are left alone and counted. A look-alike that is not the same file as the
// copy kept is a photograph of its own until the user says otherwise: unless the user chose
// these groups, it stays, is counted, and keeps its group open for the user to decide.
//
// All copies to keep are chosen before the first item leaves, so that a photo kept in one
// group is never recycled out of another. Reads only; every change happens downstream when
// the sink's items are carried out.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "catalog/sqlite.h"
#include "core/result.h"
#include "library/file_guard.h"
#include "jobs/preparing.h"
#include "recycle/resolved_item.h"
#include "recycle/mass_outcome.h"

namespace massdelete {

enum class KeepMode {
    Apply,     // every group is resolved, even one whose other copies were all left alone
    BestOnly,  // only copies of a category set to recycle go; a group where none went stays open
    Sweep,     // like best-only for the groups, without the category question
};

// Success, or the stop sentence: a catalog error, the sink's own sentence, or the stop or
// pause marker of the preparing step, to be passed up unchanged. The copies' files are read
// as their rows prove them under `roots` (the library's own folders when none are given).
Status resolve_keep_rule(catalog::Connection& conn, const std::filesystem::path& library_root,
                         std::string_view rule, std::span<const int64_t> group_ids, KeepMode mode,
                         const jobs::PrepareContext& context, const recycle::ItemSink& sink, recycle::MassOutcome& outcome,
                         bool groups_chosen = false, const file_guard::Roots* roots = nullptr);

}  // namespace massdelete
