// Putting a verified backup body back into the open library, section by section in the
// catalogue's order. A photograph is found by content hash and a row the library already
// holds by its row key or natural key: what is missing is written, what is there is counted,
// what the library holds differently is left alone (a built-in category still at its shipped
// settings excepted), and a decision whose photograph is not here yet is parked in
// `restore_pending` for a later reattach. Each statement commits on its own, except that a
// duplicate group and an album are each written whole or not at all; the first failure ends
// the restore with the database's text, and what was written before it stays.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/sqlite.h"
#include "catbackup/library.h"
#include "catbackup/records.h"
#include "core/json.h"
#include "core/result.h"

namespace catbackup {

// The four restorers that a reattach also runs, each on one section's rows.
Result<SectionOutcome> restore_corrections(catalog::Connection& conn, std::string_view key,
                                           const std::vector<CorrectionRow>& rows);
Result<SectionOutcome> restore_photo_marks(catalog::Connection& conn, const std::vector<PhotoMark>& rows);
Result<SectionOutcome> restore_dup_decisions(catalog::Connection& conn, const std::vector<DupGroupRow>& rows);
Result<SectionOutcome> restore_meta_provenance(catalog::Connection& conn, const std::vector<MetaProvRow>& rows);

struct RestoreReport {
    uint32_t format_version = 0;
    std::string created_at;
    std::string app_version;
    std::string library_root;
    std::vector<SectionOutcome> sections;
    std::vector<std::string> unknown_sections;
    std::vector<std::string> notes;
};
core::Json write_report(const RestoreReport& r);

// The chosen sections (exact keys, repeats collapsed) that the body carries.
Result<RestoreReport> restore_sections(catalog::Connection& conn, Body body, const std::vector<std::string>& chosen);

}  // namespace catbackup
