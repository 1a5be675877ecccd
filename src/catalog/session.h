// Work a crash left running, found paused at the next launch, and the per-library session
// marker that tells an unclean close. (The page reads the outcome through `interrupted_work`
// of the jobs module.)
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/sqlite.h"
#include "core/result.h"

namespace catalog {

// One `schema_meta` value; none for a missing row, a NULL or non-text value, or any failure.
std::optional<std::string> get_schema_meta(Connection& conn, std::string_view key);
Status set_schema_meta(Connection& conn, std::string_view key, std::string_view value);

// The ids of the `interrupted_jobs` list: a JSON array of whole numbers. Anything else,
// one element that is not such a number included, reads as no ids.
std::vector<int64_t> interrupted_job_ids(const std::optional<std::string>& text);

// Sets running work to paused (imports, jobs, archive imports), records the paused jobs in
// `interrupted_jobs`, marks the session open and, after an unclean close, starts the catalog
// check on a thread of its own. Diagnostics go to standard error.
void recover_interrupted_work(Connection& conn, const std::filesystem::path& library_root);
// The same without the session marker: for a library switched to, whose opening marks its
// session itself.
void pause_interrupted_work(Connection& conn);

// True when the last session did not close cleanly; marks this one open.
bool mark_session_open(Connection& conn);
// A clean close of the library's session: `session_open` becomes "0" and the write-ahead
// log is folded into the catalog. A library without a catalog file is left alone (opening
// would create one); every failure is ignored.
void mark_session_closed(const std::filesystem::path& library_root);

// Starts the catalog check on a background thread (the program waits for it before it
// ends, see core/threads.h).
void start_catalog_check(const std::filesystem::path& library_root);
// Body of the check thread: a quick check of the catalog, recorded in `unclean_check`.
void check_catalog_after_unclean_close(const std::filesystem::path& library_root);

}  // namespace catalog
