// Where a Go run makes its staging copies, so that only what the run made is ever removed as
// its leftovers. The staging folder may be a folder of the user's choosing that holds their own
// files, and a name that merely looks like the program's ("qz_<pid>_<n>.tmp") proves nothing:
// so each run records a folder of its own before it makes it, as an intent of the store every
// act of two steps is recorded in (move_intent.h; its place and the writing process's id and
// start time in the payload), makes it without replacing anything, records the folder's
// identity, and makes every staging copy inside it under the usual name. What a kill leaves
// there is the run's own and nothing else: the launch's one pass of those records (once the
// file moves are settled), the end of the next Go and the Clean staging command remove, for
// every recorded folder whose writer has ended (temporaries.h), the staging copies in it, the
// folder once it is empty, and its record. A file there of any other name, a link, or a folder
// that is not the one recorded stays as it is.
//
// On the caller's thread and connection; recording refuses inside an open transaction.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/sqlite.h"
#include "core/result.h"

namespace staging_copies {

// The kind of a run folder's intent.
inline constexpr std::string_view kRunFolderKind = "import_staging_folder";

// Hands the launch's one pass of recorded acts the run folders to settle, after the other kinds.
void register_launch_settler();

// A run's own folder in the staging folder, recorded and made; when dropped (or `close`d) the
// copies left in it, the folder and its record go.
class RunFolder {
  public:
    // "<staging>/.qz-go-<token>", recorded with this process, then made.
    static Result<RunFolder> open(catalog::Connection& conn, const std::filesystem::path& staging);

    RunFolder(RunFolder&& other) noexcept;
    RunFolder& operator=(RunFolder&&) = delete;
    RunFolder(const RunFolder&) = delete;
    ~RunFolder();

    const std::filesystem::path& path() const { return path_; }
    // Removes what the run left in its folder (copies prepared and never used), the folder and
    // its record. The number of copies removed.
    int64_t close();

  private:
    RunFolder(catalog::Connection& conn, int64_t id, std::filesystem::path path)
        : conn_(&conn), id_(id), path_(std::move(path)) {}
    catalog::Connection* conn_ = nullptr;
    int64_t id_ = 0;
    std::filesystem::path path_;
};

// For every recorded folder whose writer has ended: its staging copies, the folder when
// nothing else is in it, and its record. The number of copies removed; a catalog that cannot
// be read is the error, a folder that cannot be cleared is left for the next time.
Result<int64_t> remove_left(catalog::Connection& conn);

// A recorded run's folder that is still the one the run made (reached without a link, its
// identity as recorded), and the run's staging copies in it (plain files under its writer's
// names), for a caller that takes them away another way (Remove all data sends them to the
// Trash). A recorded folder gone or replaced is left out; nothing is changed.
struct LeftFolder {
    std::filesystem::path folder;
    std::vector<std::string> copies;  // names in the folder
};
Result<std::vector<LeftFolder>> recorded_folders(catalog::Connection& conn);

}  // namespace staging_copies
