/*
 * Serves the duplicates archive to the command table: paging and counting entries, bringing one
 * back as a photo, sending one to the Trash, and counting or starting the emptying of the whole
 * archive. Except for archive_delete_all, a command opens the catalog through open_archive and
 * hands the connection to a function that does the work or runs one query itself. Restoring
 * deletes the archive row through a callback given to the importer, while deleting builds one item
 * and sends it through the mass-removal run, so undo and history are written there. Proofs of a
 * file come before the step that moves it, and the look-alike index is touched only after a photo
 * has been filed.
 */
#include "cleanup/dup_archive.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "catalog/catalog.h"
#include "cleanup/move_aside.h"
#include "core/filekinds.h"
#include "imaging/phash.h"
#include "importer/copy_in.h"
#include "importer/photo_row.h"
#include "jobs/gate.h"
#include "jobs/runner.h"
#include "ledger/ledger.h"
#include "library/row_write.h"
#include "metadata/file_meta.h"
#include "metadata/given_side_files.h"
#include "massdelete/mass_job.h"
#include "recycle/refusals.h"
#include "library/kept_copy.h"
#include "trashroom/trash_fit.h"
#include "recycle/recycle.h"
#include "recycle/mass_run.h"
#include "massdelete/resolve.h"
#include "recycle/row_proof.h"
#include "library/file_guard.h"
#include "settings/folders.h"
#include "settings/settings.h"
#include "journal/journal.h"
#include "library/thumbnails.h"

namespace dup_archive {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kExamplesShown = 5;

// A look-alike hash of 0 counts as no hash at all, so restore_entry neither passes it to the
// importer nor puts it in the index.
std::optional<uint64_t> phash_of(const fs::path& p) {
    auto h = phash::phash_of_path(p);
    if (h && *h == 0) return std::nullopt;
    return h;
}

struct Opened {
    catalog::Connection conn;
    LibraryPaths paths;
    settings::Settings settings;
};

// The settings are copied once, so the library root, the thumbnail folder and the settings handed
// on all come from the same snapshot. A missing library is reported before any catalog is opened.
Result<Opened> open_archive(const command::State& state) {
    settings::Settings s = state.settings_copy();
    auto paths = library_paths(s);
    if (!paths) return fail(std::move(paths.error()));
    auto conn = catalog::open_catalog(paths->root);
    if (!conn) return fail(std::move(conn.error()));
    return Opened{std::move(*conn), std::move(*paths), std::move(s)};
}

// What restoring and deleting need of one archive row. A NULL hash in the catalog arrives here as
// an empty string, because read_row coalesces it.
struct Row {
    std::string hash, name, source_path, archive_path;
    int64_t size = 0;
    bool raw_linked = false;
};

// Tells a database failure from an id that is simply not there: the first passes on the database's
// error, the second gives kNotInArchive, as when the entry was restored or deleted after the page
// was drawn.
Result<Row> read_row(catalog::Connection& conn, int64_t id) {
    auto st = conn.prepare(
        "SELECT COALESCE(hash,''), original_name, source_path, archive_path, size, raw_linked FROM duplicates "
        "WHERE id=?1");
    if (!st) return fail(st.error());
    st->bind(1, id);
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return fail(kNotInArchive);
    return Row{st->column_text(0), st->column_text(1), st->column_text(2), st->column_text(3), st->column_int(4),
               st->column_int(5) != 0};
}

// The statement must take exactly one parameter, ?1, which receives the id.
Status run_sql(catalog::Connection& conn, std::string_view sql, int64_t id) {
    auto st = conn.prepare(sql);
    if (!st) return fail(st.error());
    st->bind(1, id);
    return st->run();
}

}  // namespace

// A missing thumbnail or match is written as null rather than left out, so a reader finds the same
// keys in every entry.
void to_json(core::Json& j, const ArchiveEntry& e) {
    j = core::Json::object();
    j["id"] = e.id;
    j["original_name"] = e.original_name;
    j["source_path"] = e.source_path;
    j["archive_path"] = e.archive_path;
    j["size"] = e.size;
    j["archived_at"] = e.archived_at;
    j["thumb"] = e.thumb ? core::Json(*e.thumb) : core::Json(nullptr);
    j["matched_rel_path"] = e.matched_rel_path ? core::Json(*e.matched_rel_path) : core::Json(nullptr);
    j["raw_linked"] = e.raw_linked;
}

void to_json(core::Json& j, const ArchiveEmptyPreflight& p) {
    j = core::Json::object();
    j["files"] = p.files;
    j["bytes"] = p.bytes;
    j["linked_originals"] = p.linked_originals;
    j["last_copies_kept"] = p.last_copies_kept;
    j["last_copy_examples"] = p.last_copy_examples;
}

// A blank root and a missing thumbnail folder end in the same message. The blank check must come
// first, because the root is dereferenced below.
Result<LibraryPaths> library_paths(const settings::Settings& s) {
    if (settings::is_blank(s.library_root)) return fail(jobs::kNoLibraryConfigured);
    auto thumbs = settings::thumbs_dir(s);
    if (!thumbs) return fail(jobs::kNoLibraryConfigured);
    return LibraryPaths{fs::path(*s.library_root), *thumbs};
}

// Newest entries come first, by descending id. The LEFT JOIN keeps an entry in the list even when
// its matched photo has no row.
Result<std::vector<ArchiveEntry>> list_entries(catalog::Connection& conn, const file_guard::Roots& roots,
                                               int64_t offset, int64_t limit) {
    // A limit of 0 becomes 1 and 9999 becomes 500; an offset of -3 becomes 0. SQLite reads a
    // negative LIMIT as no limit, so without the clamp one call could return the whole table.
    limit = std::clamp<int64_t>(limit, 1, 500);
    offset = std::max<int64_t>(offset, 0);
    // The columns are read by position below: 0 to 7 belong to the entry, 8 to 10 to the matched
    // photo. Adding or moving one here means renumbering the reads, including the list of required
    // columns.
    auto st = conn.prepare(
        "SELECT d.id, d.original_name, d.source_path, d.archive_path, d.size, d.archived_at, d.hash, d.raw_linked, "
        "p.id, p.rel_path, p.has_thumb FROM duplicates d LEFT JOIN photos p ON p.id = d.matched_photo_id "
        "ORDER BY d.id DESC LIMIT ?1 OFFSET ?2");
    if (!st) return fail(st.error());
    st->bind(1, limit).bind(2, offset);
    const auto unreadable = [](std::string_view cause) {
        return fmt::format("Orrerium could not read the duplicates archive: {}", cause);
    };
    std::vector<ArchiveEntry> out;
    for (;;) {
        auto row = st->step();
        if (!row) return fail(unreadable(row.error()));
        if (!*row) break;
        // Name, source path, archive path and hash must be present, though the hash is not carried
        // into ArchiveEntry. One row that breaks this fails the whole page with its id in the
        // message, instead of being shown half empty.
        for (int col : {1, 2, 3, 6})
            if (st->is_null(col)) return fail(unreadable(fmt::format("entry {} has no value in a required column",
                                                                     st->column_int(0))));
        ArchiveEntry e;
        e.id = st->column_int(0);
        e.original_name = st->column_text(1);
        e.source_path = st->column_text(2);
        e.archive_path = st->column_text(3);
        e.size = st->column_int(4);
        e.archived_at = st->column_text(5);
        e.raw_linked = st->column_int(7) != 0;
        // The photo's id is NULL when the join found nothing, so this test must pass before
        // columns 9 and 10 mean anything.
        const bool photo_exists = !st->is_null(8);
        if (photo_exists) {
            e.matched_rel_path = st->column_text(9);
            if (st->column_int(10) != 0)
                if (auto shown = library::shown_thumbnail(conn, roots, st->column_int(8))) e.thumb = shown->string();
        }
        out.push_back(std::move(e));
    }
    return out;
}

// Both branches leave the new photo's id in filed and hand the importer a callback that deletes
// the archive row. They differ in the file: a linked RAW is copied from the user's folder, while
// an archived copy is proven and then moved.
Result<int64_t> restore_entry(catalog::Connection& conn, const fs::path& root, const settings::Settings& s,
                              lookalike_index::LockedIndex& index, int64_t id) {
    auto row = read_row(conn, id);
    if (!row) return fail(std::move(row.error()));
    // The folder is optional: a source path without a parent, such as a bare file name, or a
    // failed lookup leaves it empty and the restore goes on.
    std::optional<int64_t> folder_id;
    if (const fs::path parent = fs::path(row->source_path).parent_path(); !parent.empty())
        if (auto fid = catalog::folder_id_for_path(conn, parent.string())) folder_id = *fid;

    std::optional<uint64_t> phash;
    // Only a placeholder, since a Result must hold something; either branch overwrites it or
    // returns before it is read.
    Result<int64_t> filed = fail(std::string());
    if (row->raw_linked) {
        // The user's own RAW is read where it lies and copied in; it is never moved.
        const fs::path raw(row->source_path);
        if (!core::is_plain_file(raw)) return fail(kLinkedRawGone);
        phash = phash_of(raw);
        const metadata::FileMeta meta = metadata::read_metadata(raw, raw);
        importer::CopyIn request;
        request.from = raw;
        request.hash = row->hash;
        request.phash = phash;
        // A negative recorded size is raised to 0 first, because casting -1 straight to uint64_t
        // would give 18446744073709551615.
        request.size = static_cast<uint64_t>(std::max<int64_t>(row->size, 0));
        request.original_name = row->name;
        request.folder_id = folder_id;
        // The request holds only a pointer, so meta must stay alive until copy_in_as_photo has
        // returned.
        request.meta = &meta;
        request.with_row = [id](catalog::Connection& c, int64_t) {
            return run_sql(c, "DELETE FROM duplicates WHERE id=?1", id);
        };
        request.thumbnail_from_file = true;
        filed = importer::copy_in_as_photo(conn, root, s, request);
    } else {
        const fs::path file(row->archive_path);
        // The archived copy moves into the library only while it is the file its row means
        // (its place, length and content hash); any other file there stays where it is.
        auto proven = recycle::prove_archived_duplicate(conn, recycle::removal_roots(root, &s), id,
                                                           file_guard::Act::Move);
        if (!proven) {
            // A file that is gone gets the archive's own message; any other refusal keeps the
            // guard's sentence, which says what did not match.
            if (proven.error().kind == file_guard::Refusal::Kind::Missing) return fail(kArchivedFileGone);
            return fail(std::move(proven.error().sentence));
        }
        phash = phash_of(file);
        importer::InsertPhoto request;
        request.library_root = root;
        request.settings = s;
        request.file = file;
        request.hash = row->hash;
        // The same 64 bits are passed on as a signed number: a hash with all bits set becomes -1
        // here, while the index below receives the unsigned value.
        if (phash) request.phash = static_cast<int64_t>(*phash);
        request.size = static_cast<uint64_t>(std::max<int64_t>(row->size, 0));
        request.original_name = row->name;
        request.source_path = row->source_path;
        request.folder_id = folder_id;
        // Its details are what the copy itself carries: a side file standing beside where it was
        // imported from now (or beside it in the archive) is no record of this copy's, and says
        // nothing of it.
        metadata::GivenSideFiles own;
        // With a source path of /photos/trip/a.jpg the name given is a.jpg; the entry's original
        // name stands in when no source path was recorded.
        own.found_name = fs::path(row->source_path.empty() ? row->name : row->source_path).filename().string();
        // Whole seconds are cut from the nanoseconds of the proven file's identity, so
        // 1700000000999999999 becomes 1700000000. Taking it from the proof ties the time to the
        // file that was checked.
        own.modified = static_cast<std::time_t>(proven->identity().mtime_ns / 1'000'000'000);
        request.meta = metadata::read_metadata_given(file, own);
        // The archive row goes in the transaction that writes the photo's row, so a kill
        // leaves either the archived file with its row or the photo with its own.
        request.with_row = [id](catalog::Connection& c, int64_t) {
            return run_sql(c, "DELETE FROM duplicates WHERE id=?1", id);
        };
        // Reading it (its look-alike hash, its metadata) took a while: the move goes only if
        // the name still leads to the very file proven.
        if (auto same = proven->still_the_same(); !same) return fail(std::move(same.error().sentence));
        request.thumbnail_from_file = true;
        filed = importer::insert_photo(conn, request);
    }
    if (!filed) return fail(std::move(filed.error()));
    // The index learns of the photo only once it has been filed, so a failed restore leaves no
    // entry pointing at nothing. The lock covers just the insert, not the slow file work before
    // it.
    if (phash) {
        std::lock_guard lock(index.mutex);
        index.index.insert(*filed, *phash);
    }
    return *filed;
}

// Works in three steps: build one item and refuse early where needed, pass it through a mass run
// of one, then read from that run whether the entry really went. On failure the undo entry is
// withdrawn; on success it is closed with a summary.
Status delete_entry(catalog::Connection& conn, const fs::path& root, const settings::Settings& s, int64_t id) {
    auto row = read_row(conn, id);
    if (!row) return fail(std::move(row.error()));
    recycle::ResolvedItem item;
    item.target = recycle::ArchivedDuplicateTarget{id};
    item.tag = id;
    // A linked RAW adds no file to the item, only a count, so there is nothing for the Trash and
    // no surviving copy has to be proven.
    if (row->raw_linked) {
        item.linked = 1;
    } else {
        // The twin is proven where the archive's own check proves it: an archived copy inside the
        // library lies under the library too.
        file_guard::Roots twin_roots = file_guard::Roots::library_only(root);
        twin_roots.others.push_back(root);
        // Some library photo must be proven to hold this content, with the archived path passed
        // along so that the copy about to go can be told from its twin. Without one, this may be
        // the last copy and the entry is refused.
        const auto live = kept_copy::prove_live_copy(conn, twin_roots, row->hash, row->archive_path);
        if (!live) return fail(recycle::last_copy_sentence(row->name, row->archive_path));
        // Refusals the Trash call would make come before anything changes.
        std::error_code ec;
        // symlink_status looks at the link itself, so a link to a folder does not count as a
        // folder here and goes on to the proof below. A missing path passes this test too.
        const auto st = fs::symlink_status(row->archive_path, ec);
        if (fs::is_directory(st)) return fail(fmt::format("\u201c{}\u201d is a folder, not an archived file", row->archive_path));
        // The archived copy goes only while it is the file its row means. A copy already gone
        // is the row's alone to remove, as before.
        auto proven = recycle::prove_archived_duplicate(conn, recycle::removal_roots(root, &s), id,
                                                           file_guard::Act::Recycle);
        if (!proven && proven.error().kind != file_guard::Refusal::Kind::Missing)
            return fail(std::move(proven.error().sentence));
        if (proven) item.files.push_back({fs::path(row->archive_path), static_cast<uint64_t>(std::max<int64_t>(row->size, 0)), {}, {}});
        item.keep = kept_copy::KeptCopy::photo(live->photo_id);
    }

    // The removal every other one goes through: the undo item, the row's removal and the record
    // of the file about to go land together before the file leaves, and a kill in between is
    // finished (or the row given back) by the next launch, never a file left with no row.
    const journal::OfferedEntries older = journal::offered_entries(conn);
    const std::optional<int64_t> entry = journal::open_journal_entry(conn, "empty_archive", std::nullopt);
    static const std::atomic<bool> never{false};
    const recycle::RecycleBinDisposer to_trash;
    const trashroom::SystemBinProbe probe = trashroom::system_probe();
    // The fields are filled by position, so a change to the order in MassRun has to be repeated
    // here. The Trash disposer and the probe are declared first and therefore outlive the run.
    recycle::MassRun run{conn,  root,  std::nullopt, "archive_delete", false,   to_trash, probe,
                         false, never, never,        std::nullopt,     nullptr, {}};
    // Records that opening an undo entry was already attempted above, even when the attempt gave
    // none.
    run.entry_tried = true;
    run.entry = entry;
    run.settings = &s;
    run.events_name_entry = true;
    run.duplicate_reason = row->raw_linked
                               ? "archived duplicate removed one at a time \u2014 the linked RAW file outside the "
                                 "library was not touched"
                               : "archived duplicate removed one at a time \u2014 its copy was sent to the Trash";
    (void)recycle::take_resolved_item(run, std::move(item));
    (void)recycle::flush_item_batches(run, true);
    recycle::forget_sends(run);
    // The results of the two calls above are not consulted. What counts is a settled record that
    // carries this entry's id as its tag and is marked removed.
    const bool removed = std::any_of(run.settled.begin(), run.settled.end(),
                                     [&](const recycle::MassRun::Settled& e) { return e.tag == id && e.removed; });
    if (!removed) {
        if (entry) journal::withdraw_entry(conn, *entry, older);
        if (!run.outcome.errors.empty()) return fail(run.outcome.errors.front());
        return fail(fmt::format("\u201c{}\u201d could not be removed, so it stays in the archive with its row.", row->name));
    }
    if (entry)
        journal::close_journal_entry(conn, *entry,
                                  row->raw_linked ? "Removed an archived duplicate \u2014 the linked RAW file was left in place"
                                                  : "Removed an archived duplicate \u2014 1 copy sent to the Trash");
    return {};
}

// Walks the same EmptyArchive selection that archive_delete_all starts, but the callback only adds
// up what it is handed and sends nothing to the Trash.
Result<ArchiveEmptyPreflight> empty_preflight(catalog::Connection& conn, const fs::path& root) {
    const std::atomic<bool> never{false};
    const std::function<void(uint64_t, uint64_t, core::Json)> quiet = [](uint64_t, uint64_t, core::Json) {};
    const jobs::PrepareContext context{never, never, quiet};
    recycle::MassOutcome outcome;
    ArchiveEmptyPreflight p;
    auto walked = massdelete::resolve_selector(
        conn, root, massdelete::EmptyArchive{}, context, outcome,
        [&](recycle::ResolvedItem item, recycle::MassOutcome&) -> Status {
            // Two items with one file each, of 3000000 and 5000000 bytes, and a third with linked
            // set to 1 and no files give files 2, bytes 8000000 and linked_originals 1.
            p.linked_originals += item.linked;
            for (const auto& f : item.files) {
                ++p.files;
                p.bytes += f.bytes;
            }
            return {};
        });
    if (!walked) return fail(std::move(walked.error()));
    p.last_copies_kept = static_cast<uint64_t>(std::max<int64_t>(outcome.archived_last_copies_kept, 0));
    // Eight collected sentences give five examples and two give two; last_copies_kept is a
    // separate count and is not cut.
    for (std::size_t i = 0; i < outcome.errors.size() && i < kExamplesShown; ++i)
        p.last_copy_examples.push_back(outcome.errors[i]);
    return p;
}

// ---- commands

Result<std::vector<ArchiveEntry>> archive_list(command::CallContext& ctx, int64_t offset, int64_t limit) {
    auto a = open_archive(ctx.state);
    if (!a) return fail(std::move(a.error()));
    return list_entries(a->conn, file_guard::Roots::of(a->paths.root, a->settings), offset, limit);
}

// Counts the rows themselves, without the join or the checks for missing values that list_entries
// makes.
Result<int64_t> archive_count(command::CallContext& ctx) {
    auto a = open_archive(ctx.state);
    if (!a) return fail(std::move(a.error()));
    auto n = a->conn.query_int("SELECT COUNT(*) FROM duplicates");
    if (!n) return fail(std::move(n.error()));
    return n->value_or(0);
}

Result<void> archive_restore(command::CallContext& ctx, int64_t id) {
    // The gate is taken before the catalog is opened and lives until the function returns. Being
    // declared first, it is released last, after the connection has closed.
    auto gate = jobs::begin_exclusive_change(ctx.state);
    if (!gate) return fail(std::move(gate.error()));
    auto a = open_archive(ctx.state);
    if (!a) return fail(std::move(a.error()));
    auto restored = restore_entry(a->conn, a->paths.root, a->settings, lookalike_index::process_index(), id);
    if (!restored) return fail(std::move(restored.error()));
    return {};
}

Result<void> archive_delete(command::CallContext& ctx, int64_t id) {
    // Held for the whole deletion, like the gate in archive_restore; here a failure is always told
    // as kGateBusy.
    auto gate = jobs::try_take_work_gate(ctx.state);
    if (!gate) return fail(jobs::kGateBusy);
    auto a = open_archive(ctx.state);
    if (!a) return fail(std::move(a.error()));
    return delete_entry(a->conn, a->paths.root, a->settings, id);
}

Result<int64_t> archive_delete_all(command::CallContext& ctx) {
    // Only reads the gate's flag and does not hold it, unlike archive_delete. The removal itself
    // is started as a mass deletion, whose result is passed straight back.
    if (ctx.state.work_gate->load()) return fail(recycle::kImportRunning);
    // A library folder of only blanks is no library, here as everywhere else in this file.
    if (auto paths = library_paths(ctx.state.settings_copy()); !paths) return fail(std::move(paths.error()));
    return massdelete::start_mass_recycle(ctx, massdelete::EmptyArchive{});
}

Result<ArchiveEmptyPreflight> archive_empty_preflight(command::CallContext& ctx) {
    auto a = open_archive(ctx.state);
    if (!a) return fail(std::move(a.error()));
    return empty_preflight(a->conn, a->paths.root);
}

// The quoted strings are the names callers use, so renaming a function leaves them unchanged,
// while changing a string breaks its callers.
void register_commands(command::CommandTable& table) {
    table.bind<&archive_list>("archive_list");
    table.bind<&archive_count>("archive_count");
    table.bind<&archive_restore>("archive_restore");
    table.bind<&archive_delete>("archive_delete");
    table.bind<&archive_delete_all>("archive_delete_all");
    table.bind<&archive_empty_preflight>("archive_empty_preflight");
    // The duplicate move fills the same folder.
    cleanup::register_move_commands(table);
}

}  // namespace dup_archive
