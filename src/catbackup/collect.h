// Reading the user's decisions out of a catalog, section by section, as a backup body; the
// restore uses the same readers to learn what a library already holds. Rows are handed on
// one at a time as the statements step, so nothing holds a whole section. Everything only
// reads, on the caller's connection, without a transaction. A value of the wrong type, or
// text that is not UTF-8, ends the reading with a sentence naming the column.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/sqlite.h"
#include "catbackup/records.h"
#include "core/result.h"

namespace catbackup {

class JsonWriter;

// `sort_corrections` or `pass_corrections`, by id; any other name is refused before a
// query is built ("unknown correction table: <name>"). A failure `take` answers ends it.
Status each_correction_row(catalog::Connection& conn, std::string_view table,
                           const std::function<Status(CorrectionRow&&)>& take);

// Every provenance row whose photograph is still in the library, by id.
Status each_meta_provenance_row(catalog::Connection& conn, const std::function<Status(MetaProvRow&&)>& take);

// Every group that can be carried, by id, each with all its members; `left_out` counts the
// groups with no member, or a member that cannot be named.
Status each_dup_group(catalog::Connection& conn, const std::function<Status(DupGroupRow&&)>& take, int64_t& left_out);

// Every event of the photo history, by id; a NULL event hash falls back to its photo's.
Status each_ledger_row(catalog::Connection& conn, const std::function<Status(LedgerRow&&)>& take);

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

// Writes the body for the requested section keys into `w`, as the value that follows the
// envelope's "body" key: the catalog is read section by section as the text is written.
// `library_root` is the folder as configured. `created_at` is written as given;
// `at_created_at` is called just before it is, so that a writer can find its place and put
// the time collection finished there afterwards. The first failure ends it; what was written
// of the body is then worth nothing.
Status write_body(catalog::Connection& conn, const std::string& library_root, const std::vector<std::string>& requested,
                  JsonWriter& w, const std::string& created_at, const std::function<void()>& at_created_at);

// The local date and time, "%Y-%m-%d %H:%M:%S".
std::string local_now();

}  // namespace catbackup
