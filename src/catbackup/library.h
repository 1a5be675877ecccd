// What every backup command that works on a library shares: opening the current library's
// catalog, counting, the table of parked decisions (`restore_pending`, made on first use,
// never by the schema steps), the row keys by which a decision already held is recognised,
// finding a photograph by content hash, and one section's outcome of a restore.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/sqlite.h"
#include "catbackup/records.h"
#include "command/state.h"
#include "core/json.h"
#include "core/result.h"

namespace catbackup {

inline constexpr const char* kNoLibraryConfigured = "no library configured";
inline constexpr const char* kPendingTable = "restore_pending";

struct OpenLibrary {
    catalog::Connection conn;
    std::string root;  // the library folder as configured
};

// The settings are locked only to copy the library folder; "no library configured" without
// one, else the catalog's own opening error.
Result<OpenLibrary> open_library(const command::State& state);

// The first column of the first row as an integer; 0 when the query fails in any way.
int64_t count_rows(catalog::Connection& conn, std::string_view sql);

Status ensure_pending_table(catalog::Connection& conn);

// BLAKE3 of the parts' UTF-8 bytes, each followed by one NUL byte, as 64 hex characters.
std::string row_key(std::initializer_list<std::string_view> parts);
std::string row_key(const std::vector<std::string>& parts);

// The row keys of the records that a library may already hold. A group is the same group
// when it is of the same kind with the same members (by their two hashes); a ledger event's
// fingerprint is its hash, kind, paths, reason and time.
std::string correction_key(const CorrectionRow& r);
std::string mark_key(const PhotoMark& r);
std::string group_key(const DupGroupRow& r);
std::string provenance_key(const MetaProvRow& r);
std::string ledger_fingerprint(const LedgerRow& r);

// The id of a photograph with this content hash; none for an empty hash and for any error.
std::optional<int64_t> photo_id_by_hash(catalog::Connection& conn, std::string_view hash);
// The id of a photograph, or of an archived duplicate, with this content hash: the lowest among
// those `taken` does not hold (none likewise). Copies of one content are each their own row, so
// members of one group that share a hash never name one row.
std::optional<int64_t> photo_id_by_hash_apart(catalog::Connection& conn, std::string_view hash,
                                              const std::set<int64_t>& taken);
std::optional<int64_t> duplicate_id_by_hash_apart(catalog::Connection& conn, std::string_view hash,
                                                  const std::set<int64_t>& taken);

// Parks one decision: true when it was stored, false when that section and row key were
// parked already (the stored row is kept unchanged).
Result<bool> park_row(catalog::Connection& conn, std::string_view section, std::string_view photo_hash,
                      std::string_view key, std::string_view payload);
// Parks one decision and counts it into `parked` when it was stored.
Status park_counted(catalog::Connection& conn, std::string_view section, std::string_view photo_hash,
                    std::string_view key, std::string_view payload, int64_t& parked);

// The row keys a library holds of one kind, kept while a section is restored in a temporary
// table of the connection, `temp.qz_present_<name>` (the name is a constant of the code). It
// is filled once, when made: rows written afterwards are not in it.
class PresentKeys {
  public:
    using Add = std::function<Status(const std::string& key)>;
    static Result<PresentKeys> build(catalog::Connection& conn, std::string_view name,
                                     const std::function<Status(const Add&)>& fill);
    Result<bool> contains(const std::string& key);

  private:
    PresentKeys(catalog::Statement find) : find_(std::move(find)) {}
    catalog::Statement find_;
};

// What became of one section's rows.
struct SectionOutcome {
    std::string key;
    std::string label;
    int64_t offered = 0;
    int64_t added = 0;
    int64_t already_present = 0;
    int64_t conflicted = 0;
    int64_t parked = 0;
    int64_t detached = 0;
    std::string note;
};
SectionOutcome new_outcome(std::string_view key, int64_t offered);
core::Json write_outcome(const SectionOutcome& o);

}  // namespace catbackup
