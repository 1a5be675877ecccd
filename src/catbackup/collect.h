// Reading the user's decisions out of a catalog, section by section, into a backup body; the
// restore uses the same collectors to learn what a library already holds. Everything only
// reads, on the caller's connection, without a transaction. A value of the wrong type, or
// text that is not UTF-8, ends the collection with a sentence naming the column.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/sqlite.h"
#include "catbackup/records.h"
#include "core/result.h"

namespace catbackup {

// `sort_corrections` or `pass_corrections`, by id; any other name is refused before a
// query is built ("unknown correction table: <name>").
Result<std::vector<CorrectionRow>> correction_rows(catalog::Connection& conn, std::string_view table);

// Every provenance row whose photograph is still in the library, by id.
Result<std::vector<MetaProvRow>> meta_provenance_rows(catalog::Connection& conn);

struct CollectedGroups {
    std::vector<DupGroupRow> groups;  // by id
    int64_t left_out = 0;             // groups with no member, or a member that cannot be named
};
Result<CollectedGroups> dup_group_rows(catalog::Connection& conn);

// Every event of the photo history, by id; a NULL event hash falls back to its photo's.
Result<std::vector<LedgerRow>> ledger_rows(catalog::Connection& conn);

// The learning-state keys whose values are correction ids, and the table they count in. An
// id names another row in another library, so a backup carries the correction's row key
// instead (`kCorrectionMarkPrefix` and the key), and a restore turns it back into that
// library's own id.
struct IdMark {
    std::string_view key;
    std::string_view table;
};
inline constexpr IdMark kIdMarks[] = {{"reset_at_id", "sort_corrections"}, {"passes_reset_at_id", "pass_corrections"}};
inline constexpr std::string_view kCorrectionMarkPrefix = "correction:";

// The whole body for the requested section keys, with its notes; `library_root` as configured.
Result<Body> collect_body(catalog::Connection& conn, const std::string& library_root,
                          const std::vector<std::string>& requested);

}  // namespace catbackup
