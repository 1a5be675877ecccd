/*
 * Works out which files of a vault folder a move has to carry, and whether something stands in the
 * way of moving it. The listing walks the folder without entering other file systems and yields
 * sorted relative paths, which are then matched against the proofs of an earlier run. The refusal
 * checks return either the sentence to show the user or nothing, and read the catalog through a
 * short-lived peek. Nothing is kept here between calls, so an answer describes the folder only as
 * it was when asked.
 */
#include "vaults/move_checks.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "core/paths.h"
#include "core/utf8.h"
#include "datahome/datahome.h"
#include "library/cut_short_records.h"
#include "originals/relocate.h"
#include "platform/mounts.h"
#include "vaults/catalog_peek.h"
#include "vaults/delete.h"

namespace vaults {

namespace fs = std::filesystem;

// A folder that cannot be examined gives an empty list, the same answer as an empty folder, so a
// caller that must tell the two apart has to check the folder itself.
std::vector<fs::path> list_files_under(const fs::path& folder) {
    struct stat top {};
    // `stat` follows links, so the device number is that of the folder reached even when `folder`
    // is itself a symbolic link.
    if (::stat(folder.c_str(), &top) != 0) return {};
    const std::string canonical = platform::canonical_absolute(folder.string());
    const std::string base = folder.string();
    // The mount table says what is mounted where; a device number of its own alone is no
    // mount (btrfs gives every subvolume one), so it decides only when the table is unreadable.
    const auto inner = mounts_inside(canonical);
    datahome::WalkRule rule;
    rule.list_links = false;
    rule.enter = [&](const fs::path& sub) {
        // Without a mount table, a subfolder is entered only if it lies on the same device as the
        // top folder; one that cannot be examined is not entered.
        if (!inner) {
            struct stat st {};
            return ::lstat(sub.c_str(), &st) == 0 && st.st_dev == top.st_dev;
        }
        // The walk spells paths as `folder` was given, while the mounts were asked for under the
        // canonical spelling, so the prefix is swapped before comparing. If /tmp/v has the
        // canonical form /data/v, then /tmp/v/a is looked up as /data/v/a, in folded form.
        const std::string text = core::fold_path_text(canonical + sub.string().substr(base.size()));
        return std::find(inner->begin(), inner->end(), text) == inner->end();
    };
    return datahome::list_files(folder, rule);
}

// All or nothing: one name that cannot be recorded fails the whole list, so no file is silently
// left out for its name.
Result<std::vector<fs::path>> move_file_list(const fs::path& folder) {
    std::vector<fs::path> out;
    for (const fs::path& file : list_files_under(folder)) {
        fs::path rel = file.lexically_relative(folder);
        const std::string text = rel.generic_string();
        // SQLite's write-ahead log and shared-memory index belong to the database's open
        // connections and change under them. The comparison uses the full relative path, so only
        // the vault's own catalog loses these two; a similar name elsewhere in the folder is still
        // listed.
        if (text == std::string(kCatalogKey) + "-wal" || text == std::string(kCatalogKey) + "-shm") continue;
        if (!core::utf8_valid(text))
            return fail(fmt::format("{}: its name is not valid UTF-8, so Orrerium cannot record it as moved. Rename "
                                    "it, then move the vault.",
                                    core::utf8_lossy(file.string())));
        out.push_back(std::move(rel));
    }
    // fs::path orders by components, so "a/b" comes before "a-b".
    std::sort(out.begin(), out.end());
    return out;
}

std::optional<std::string> first_linked_raw_inside(const fs::path& vault_folder) {
    // A catalog that cannot be read counts as holding no linked original: the move carries
    // every file of the folder whatever it holds, and loses none.
    const LinkedRaw linked = linked_raw_check(vault_folder);
    if (linked.unreadable || linked.inside.empty()) return std::nullopt;
    return linked.inside.front();
}

// Only the first find is named, so a vault with several links or mounts is refused again, with the
// next one, after each is dealt with.
std::optional<std::string> reaches_outside_refusal(const fs::path& vault_folder, std::string_view name) {
    const auto found = links_and_mounts_inside(vault_folder);
    if (found.empty()) return std::nullopt;
    const auto& [where, is_mount] = found.front();
    return is_mount ? fmt::format("{} is where another file system is mounted, inside the vault \u201c{}\u201d. A move "
                                  "copies only what lies in the vault folder itself, so what that file system holds "
                                  "would be missing at the new place. Unmount it (or move its files into the vault), "
                                  "then move the vault. Nothing has been touched.",
                                  core::path_text(where), name)
                    : fmt::format("{} is a symbolic link inside the vault \u201c{}\u201d, pointing somewhere else. A "
                                  "move copies only what lies in the vault folder itself, so what the link reaches "
                                  "would be missing at the new place. Remove the link (or move what it points to into "
                                  "the vault), then move the vault. Nothing has been touched.",
                                  core::path_text(where), name);
}

namespace {

// The first column of the first row of `sql`, or none (no such table in an older catalog, or
// nothing readable).
std::optional<int64_t> first_number(sqlite3* db, const char* sql) {
    sqlite3_stmt* st = nullptr;
    std::optional<int64_t> v;
    // The NULL test matters because SQLite reads a NULL column as the integer 0, which would pass
    // for a real number.
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW &&
        sqlite3_column_type(st, 0) != SQLITE_NULL)
        v = sqlite3_column_int64(st, 0);
    // Reached on every path; after a failed prepare `st` is null, which `sqlite3_finalize` accepts
    // as a no-op.
    sqlite3_finalize(st);
    return v;
}

// A catalog without the undo table gives no number, which counts as no undo under way.
bool undo_under_way(sqlite3* db) {
    return first_number(db, "SELECT COUNT(*) FROM undo_journal WHERE state='restoring'").value_or(0) > 0;
}

}  // namespace

// A catalog that is absent or cannot be opened answers false, just as one without a running undo
// does.
bool undo_under_way(const fs::path& vault_folder) {
    const fs::path file = catalog::catalog_path(vault_folder);
    if (!core::exists_no_follow(file)) return false;
    auto peek = peek_catalog(file);
    return peek && undo_under_way(peek->get());
}

std::optional<std::string> waiting_acts_refusal(const fs::path& vault_folder, std::string_view name) {
    const fs::path file = catalog::catalog_path(vault_folder);
    if (!core::exists_no_follow(file)) return std::nullopt;
    auto peek = peek_catalog(file);
    if (!peek) return std::nullopt;
    sqlite3* db = peek->get();
    // An undo puts its files back at the places they had here (its records keep them): one under
    // way ends here, finished or stopped, before the vault goes (a stopped one is then set aside
    // with every other undo made before the move).
    if (undo_under_way(db))
        return fmt::format("\u201c{}\u201d has an undo that has not finished. It puts files back where they were in "
                           "this vault, so it has to end here first: finish it (or stop it), then move the vault. "
                           "Nothing has been touched.",
                           name);
    const auto waiting = cut_short_records::waiting(db);
    // `db` is borrowed from `peek` and must not be used past this point; everything needed from
    // the catalog has to be read above.
    peek->reset();
    if (waiting.empty()) return std::nullopt;
    const auto ended_by = [&](cut_short_records::EndedBy by) {
        return std::any_of(waiting.begin(), waiting.end(), [&](const auto& w) { return w.kind->ended_by == by; });
    };
    // Several kinds can wait at once, and the flags choose the advice. With an import and a
    // straightening waiting, the first two branches are passed over because `by_import` is set,
    // and the third is taken because `by_settling` is not, with `resume` appended.
    const bool by_settling = ended_by(cut_short_records::EndedBy::Settling);
    const bool by_import = ended_by(cut_short_records::EndedBy::ImportGo);
    const bool by_plan = ended_by(cut_short_records::EndedBy::PlanRun);
    const std::string list = cut_short_records::listed(waiting);
    // A straightening's moves its launch could not tell are finished only by resuming its plan.
    const std::string resume =
        by_plan ? std::string(" Resume the straightening whose files wait (or give up its plan) first.") : std::string();
    // This branch leaves out `resume`, since its own sentence already tells the user to resume the
    // plan.
    if (by_plan && !by_settling && !by_import)
        return fmt::format("“{0}” still holds work that was cut short and is not finished: {1}. The "
                           "straightening's next run finishes it, and a move would carry it where its files could no "
                           "longer be told apart. Open “{0}” and resume that straightening (or give up its "
                           "plan), then move it. Nothing has been touched.",
                           name, list);
    if (!by_import)
        return fmt::format("\u201c{0}\u201d still holds work that was cut short and is not finished: {1}. Orrerium "
                           "finishes it when it opens the vault, and a move would carry it where its files could no longer "
                           "be told apart. Open \u201c{0}\u201d (if it is the vault you have open, quit Orrerium and start "
                           "it again), then move it. Nothing has been touched.{2}",
                           name, list, resume);
    if (!by_settling)
        return fmt::format("\u201c{0}\u201d still holds work that was cut short and is not finished: {1}. The import "
                           "finishes it when its Go goes on, and a move would carry it where its files could no longer "
                           "be told apart. Open \u201c{0}\u201d and press Go on that import again (or, if its archive is "
                           "gone for good, remove that import from the queue and start Orrerium again), then move it. "
                           "Nothing has been touched.{2}",
                           name, list, resume);
    return fmt::format("\u201c{0}\u201d still holds work that was cut short and is not finished: {1}. Orrerium "
                       "finishes the import's when its Go goes on and the rest when it opens the vault, and a move would "
                       "carry it where its files could no longer be told apart. Open \u201c{0}\u201d (if it is the vault "
                       "you have open, quit Orrerium and start it again) and press Go on that import again (or, if its "
                       "archive is gone for good, remove that import from the queue and start Orrerium again), then "
                       "move it. Nothing has been touched.{2}",
                       name, list, resume);
}

// A folder that is missing or unreadable counts as having no entries; the error code keeps the
// iterator from throwing.
bool folder_has_entries(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    return !ec && it != end;
}

// Counts the listed files that have a proof, by key alone: contents are not compared here, and a
// proof whose file is no longer listed adds nothing.
uint64_t count_already_moved(const std::vector<fs::path>& relative_files, const MoveProofs& proofs) {
    if (proofs.empty()) return 0;
    return static_cast<uint64_t>(std::count_if(relative_files.begin(), relative_files.end(), [&](const fs::path& rel) {
        return proofs.contains(journal_key(rel));
    }));
}

// Small sizes are given exactly: 1023 is "1023 bytes", while 1024 goes to the shared formatter.
std::string move_size_text(uint64_t bytes) {
    if (bytes < 1024) return fmt::format("{} bytes", bytes);
    return originals::size_text(bytes);
}

// Unknown free space is a refusal, not a pass.
Status check_move_space(std::string_view name, const std::string& destination, uint64_t bytes,
                        std::optional<uint64_t> free_bytes) {
    if (!free_bytes)
        return fail(fmt::format("Orrerium could not read how much space is free at {}. It will not start a move it "
                                "cannot size.",
                                destination));
    // One GiB is kept spare on top of the files: 5 GiB of files need 6 GiB, and exactly 6 GiB free
    // is enough.
    constexpr uint64_t kMargin = uint64_t{1} << 30;
    // The sum is capped at the largest value; a wrapped one would come out tiny and let an
    // impossible move through.
    const uint64_t needed = bytes > std::numeric_limits<uint64_t>::max() - kMargin ? std::numeric_limits<uint64_t>::max()
                                                                                   : bytes + kMargin;
    if (*free_bytes >= needed) return {};
    return fail(fmt::format("Moving \u201c{}\u201d needs {} at {}, and only {} is free. Clear some space, then move it.",
                            name, move_size_text(needed), destination, move_size_text(*free_bytes)));
}

}  // namespace vaults
