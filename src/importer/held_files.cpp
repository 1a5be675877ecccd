#include "importer/held_files.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <system_error>

#include "catalog/catalog.h"
#include "core/filekinds.h"
#include "core/text.h"
#include "core/utf8.h"
#include "importer/copy_in.h"
#include "metadata/file_meta.h"
#include "library/file_guard.h"
#include "library/folders.h"
#include "importer/photo_row.h"
#include "importer/pair_helpers.h"
#include "importer/recorded_placement.h"
#include "library/placing.h"
#include "jobs/gate.h"
#include "journal/journal.h"
#include "ledger/ledger.h"
#include "ledger/reasons.h"
#include "metamerge/metamerge.h"
#include "settings/folders.h"
#include "settings/settings.h"
#include "sorting/organize.h"

namespace importer {

namespace fs = std::filesystem;

namespace {

constexpr const char kNotInQueue[] =
    "Orrerium could not find that held file in the review queue \u2014 it may have been decided already.";
constexpr const char kNoMatchToRefuse[] =
    "This held file was matched with no photo in your library, so there is nothing to refuse it in favour of. "
    "Nothing was changed: keep it, or leave it held.";
constexpr const char kHeldPathOutside[] =
    "The held file's recorded place is not inside the library's review area, so Orrerium left it alone.";

// A held path names a file below the library only: no absolute path, no step up.
std::optional<fs::path> held_file(const fs::path& library_root, std::string_view held_rel_path) {
    const fs::path rel(std::string(core::trim_white_space(held_rel_path)));
    if (rel.empty() || rel.is_absolute()) return std::nullopt;
    for (const auto& part : rel)
        if (part == "..") return std::nullopt;
    return library_root / rel;
}

}  // namespace

std::string name_key(std::string_view name) {
    std::string_view stem = name;
    const auto dot = name.rfind('.');
    if (dot != std::string_view::npos && dot != 0 && name != "..") {
        stem = name.substr(0, dot);
        if (!core::utf8_valid(stem)) stem = name;
    }
    std::string key;
    for (char c : stem) {
        if (c >= 'A' && c <= 'Z') key.push_back(static_cast<char>(c - 'A' + 'a'));
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) key.push_back(c);
    }
    return key;
}

bool filenames_related(std::string_view held_name, std::string_view match_name) {
    const std::string a = name_key(held_name), b = name_key(match_name);
    if (a.size() < 3 || b.size() < 3) return false;
    return a.starts_with(b) || b.starts_with(a);
}

std::string name_format(std::string_view name) { return core::lower_after_last_dot(name); }

std::string archive_file_name(std::string_view original_name, std::string_view hash) {
    const std::string_view short_hash = hash.substr(0, std::min<std::size_t>(8, hash.size()));
    const auto dot = original_name.rfind('.');
    if (dot == std::string_view::npos) return fmt::format("{}_{}", original_name, short_hash);
    return fmt::format("{}_{}.{}", original_name.substr(0, dot), short_hash, original_name.substr(dot + 1));
}

void record_dup_correction(catalog::Connection& conn, std::string_view resolution, std::string_view source,
                           const PairFacts& f) {
    std::optional<int64_t> pixel_gap;
    std::optional<double> aspect_delta;
    if (f.held_width && f.held_height && f.match_width && f.match_height) {
        pixel_gap = *f.held_width * *f.held_height - *f.match_width * *f.match_height;
        if (*f.held_height >= 1 && *f.match_height >= 1)
            aspect_delta = static_cast<double>(*f.held_width) / static_cast<double>(*f.held_height) -
                           static_cast<double>(*f.match_width) / static_cast<double>(*f.match_height);
    }
    auto st = conn.prepare(
        "INSERT INTO dup_corrections(resolution, source, held_hash, held_name, match_photo_id,\n"
        "             match_name, pixel_gap, aspect_delta, held_raw, match_raw, held_format,\n"
        "             match_format, filenames_related, likeness)\n"
        "         VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14)");
    if (!st) return;
    st->bind(1, resolution).bind(2, source).bind(3, f.held_hash).bind(4, f.held_name).bind(5, f.match_photo_id);
    st->bind(6, f.match_name).bind(7, pixel_gap).bind(8, aspect_delta).bind(9, int64_t{f.held_raw ? 1 : 0});
    st->bind(10, int64_t{f.match_raw ? 1 : 0}).bind(11, name_format(f.held_name)).bind(12, name_format(f.match_name));
    st->bind(13, int64_t{filenames_related(f.held_name, f.match_name) ? 1 : 0}).bind(14, f.likeness);
    (void)st->run();
}

namespace {

// The held file as a metadata donor: its 25 carried columns, its extra metadata, capture
// time, name and source path, read from its review row.
std::optional<metadata::CarriedMeta> read_held_donor(catalog::Connection& conn, int64_t review_id) {
    std::string columns;
    for (auto c : metamerge::kMergeColumns) columns += fmt::format("{}, ", c);
    auto st = conn.prepare(fmt::format("SELECT {}meta_json, COALESCE(taken_at,''), original_name, "
                                       "COALESCE(source_path,'') FROM review_queue WHERE id=?1",
                                       columns));
    if (!st) return std::nullopt;
    st->bind(1, review_id);
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    metadata::CarriedMeta donor;
    const int n = static_cast<int>(metamerge::kMergeColumns.size());
    for (int i = 0; i < n; ++i) donor.values.push_back(metamerge::read_value(*st, i));
    if (st->column_type(n) == SQLITE_TEXT) donor.meta_json = st->column_text(n);
    donor.taken_at = st->column_text(n + 1);
    donor.from_name = st->column_text(n + 2);
    donor.from_path = st->column_text(n + 3);
    donor.from_id = review_id;
    donor.from_kind = "review";
    // A held file's date was never confirmed as its own capture time, so it is never merged.
    donor.taken_at_is_capture = false;
    donor.rating = 0;
    return donor;
}

void merge_held_details(catalog::Connection& conn, int64_t review_id, int64_t photo_id,
                        const std::optional<std::string>& origin, std::optional<int64_t> undo_entry) {
    auto donor = read_held_donor(conn, review_id);
    if (!donor) return;
    // The caller's origin names where the refusal came from; when it is given it stands as the
    // donor's path so the provenance rows say so.
    if (origin && !core::trim_white_space(*origin).empty()) donor->from_path = *origin;
    (void)metamerge::merge_fields(conn, photo_id, *donor, undo_entry);
}

// One held file's review row, read once for keeping and for refusing it.
struct HeldRow {
    std::string held_rel, hash, name, source_path;
    int64_t phash = 0, size = 0;
    std::optional<int64_t> folder_id, match, width, height, likeness;
    bool raw_linked = false;
};

Result<HeldRow> read_held_row(catalog::Connection& conn, int64_t review_id) {
    auto st = conn.prepare(
        "SELECT held_rel_path, hash, phash, size, original_name, source_path, folder_id,\n"
        "                    raw_linked, match_photo_id, width, height, likeness\n"
        "             FROM review_queue WHERE id=?1");
    if (!st) return fail(st.error());
    st->bind(1, review_id);
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return fail(kNotInQueue);
    HeldRow h;
    h.held_rel = st->column_text(0);
    h.hash = st->column_text(1);
    h.phash = st->column_int(2);
    h.size = st->column_int(3);
    h.name = st->column_text(4);
    h.source_path = st->column_text(5);
    h.folder_id = st->column_opt_int(6);
    h.raw_linked = st->column_int(7) != 0;
    h.match = st->column_opt_int(8);
    h.width = st->column_opt_int(9);
    h.height = st->column_opt_int(10);
    h.likeness = st->column_opt_int(11);
    return h;
}

}  // namespace

Status refuse_held_file(catalog::Connection& conn, const fs::path& library_root, const settings::Settings& s,
                        int64_t review_id, std::optional<std::string> origin, std::string_view source,
                        std::optional<int64_t> undo_entry) {
    const auto archive = settings::duplicates_archive_dir(s);
    if (!archive) return fail(kNoArchive);

    auto held_row = read_held_row(conn, review_id);
    if (!held_row) return fail(held_row.error());
    const auto& [held_rel, hash, name, source_path, phash, size, folder_id, match, width, height, likeness,
                 raw_linked] = *held_row;
    // A hold that matched nothing has no photo to be a duplicate of.
    if (!match) return fail(kNoMatchToRefuse);
    // The held file's details go into the matched photo before it leaves the queue; a merge
    // that cannot be made never stops the refusal.
    merge_held_details(conn, review_id, *match, origin, undo_entry);

    std::string archive_path;
    std::string moved_to;  // where the held copy now lies, when it moved
    std::optional<RecordedPlacement> placement;
    if (raw_linked) {
        archive_path = source_path;
    } else {
        // The archive is held as the folder the settings mean: one of the user's own that is
        // missing may be on a drive not connected now (it is not made again where its path
        // leads), and one that now leads into the library is not it. The file goes in through
        // the folder held.
        auto archive_folder = library::hold_filing_folder(library_root, s, *archive);
        if (!archive_folder) return fail(std::move(archive_folder.error()));
        const std::string destination_name =
            organize::free_destination_name(archive_folder->path(), archive_file_name(name, hash)).filename().string();
        const fs::path destination = archive_folder->path_of(destination_name);
        const auto held = held_file(library_root, held_rel);
        if (!held) return fail(kHeldPathOutside);
        // The held file goes to the archive only while it is the file its review row means (its
        // place, length and content hash); any other file there stays as it is. One already
        // gone leaves nothing to move.
        auto proven = file_guard::prove_file(file_guard::Roots::of(library_root, s), held_rel,
                                             static_cast<uint64_t>(std::max<int64_t>(size, 0)), hash,
                                             file_guard::Act::Move, held->string());
        if (!proven && proven.error().kind != file_guard::Refusal::Kind::Missing)
            return fail(std::move(proven.error().sentence));
        if (proven) {
            // Recorded before the file moves: a kill before its rows are written leaves only
            // what the next launch tells as this refusal's own.
            auto recorded = RecordedPlacement::begin(conn, "import_refuse_held", *held, destination.string(), hash,
                                                     static_cast<uint64_t>(std::max<int64_t>(size, 0)));
            if (!recorded) return fail(std::move(recorded.error()));
            placement = std::move(*recorded);
            if (auto same = proven->still_the_same(); !same) {
                placement->reverse();
                return fail(std::move(same.error().sentence));
            }
            if (auto placed = placement->place(*held, *archive_folder, destination_name); !placed)
                return fail(placed.error().message);
            moved_to = destination.string();
        }
        archive_path = core::utf8_lossy(destination.string());
    }

    // The archive row, the undo record, the end of the placement's record and the review row's
    // removal are one step: a kill leaves either the held file in review under its row, or the
    // archived file under its own, never both rows or neither.
    const auto take_back = [&](const std::string& error) -> Status {
        if (!placement) return fail(error);
        const auto roots = file_guard::Roots::of(library_root, s);
        return fail(take_back_placed(conn, &roots, *placement, fs::path(moved_to), *held_file(library_root, held_rel),
                                     hash, static_cast<uint64_t>(std::max<int64_t>(size, 0)), error));
    };
    if (auto begun = conn.exec("SAVEPOINT qz_refuse_held"); !begun) return take_back(begun.error());
    const auto roll_back = [&](const std::string& error) {
        (void)conn.exec("ROLLBACK TO qz_refuse_held");
        (void)conn.exec("RELEASE qz_refuse_held");
        return take_back(error);
    };
    {
        auto st = conn.prepare(
            "INSERT INTO duplicates(hash, size, original_name, source_path, archive_path,\n"
            "             matched_photo_id, raw_linked)\n"
            "         VALUES (?1,?2,?3,?4,?5,?6,?7)");
        if (!st) return roll_back(st.error());
        st->bind(1, hash).bind(2, size).bind(3, name).bind(4, source_path).bind(5, archive_path).bind(6, match);
        st->bind(7, int64_t{raw_linked ? 1 : 0});
        // No row names the archived file: it goes back to the review area, where its review
        // row still names it.
        if (auto ran = st->run(); !ran) return roll_back(ran.error());
    }
    // Recorded before the review row goes, so an undo can put the file back in the queue; a
    // record that cannot be written never stops the refusal.
    if (undo_entry)
        (void)journal::journal_held_refused(conn, *undo_entry, review_id, conn.last_insert_rowid(), moved_to);

    ledger::PhotoEvent ev;
    ev.hash = hash;
    ev.kind = ledger::PhotoEventKind::Duplicate;
    if (!held_rel.empty()) ev.from_path = held_rel;
    ev.to_path = archive_path;
    ev.reason = fmt::format(ledger::reasons::kDuplicateRefusedHeld, *match);
    ledger::record_photo_event(conn, ev);

    {
        auto st = conn.prepare("DELETE FROM review_queue WHERE id=?1");
        if (!st) return roll_back(st.error());
        st->bind(1, review_id);
        if (auto ran = st->run(); !ran) return roll_back(ran.error());
    }
    if (placement)
        if (auto completed = placement->complete(); !completed) return roll_back(completed.error());
    if (auto released = conn.exec("RELEASE qz_refuse_held"); !released) return roll_back(released.error());

    // The thumbnail of the held bytes stays: the archived duplicate's row now names those bytes
    // (a restore of it shows that thumbnail again), and the orphan scan tells it by them.

    const MatchFacts m = read_match(conn, *match);
    record_dup_correction(conn, "refuse", source,
                          {hash, name, match, m.name, width, height, m.width, m.height, raw_linked, m.raw, likeness});
    return {};
}

MatchFacts read_match(catalog::Connection& conn, int64_t photo_id) {
    MatchFacts m;
    auto st = conn.prepare("SELECT original_name, raw_linked, width, height FROM photos WHERE id=?1");
    if (!st) return m;
    st->bind(1, photo_id);
    auto row = st->step();
    if (!row || !*row) return m;
    m.name = st->column_text(0);
    m.raw = st->column_int(1) != 0;
    m.width = st->column_opt_int(2);
    m.height = st->column_opt_int(3);
    return m;
}

Result<int64_t> keep_held_file(catalog::Connection& conn, const fs::path& library_root, const settings::Settings& s,
                               lookalike_index::LockedIndex& index, int64_t review_id, std::string_view resolution,
                               std::string_view source, std::optional<int64_t> undo_entry,
                               std::optional<MatchFacts> match_facts) {
    auto held_row = read_held_row(conn, review_id);
    if (!held_row) return fail(held_row.error());
    const auto& [held_rel, hash, name, source_path, phash, size, folder_id, match, width, height, likeness,
                 raw_linked] = *held_row;
    const auto opt_phash = phash != 0 ? std::optional<uint64_t>(static_cast<uint64_t>(phash)) : std::nullopt;

    // The review row goes in the unit that writes the photo's row: a kill between the two would
    // leave a held file in the queue that is the photo's own file by then, and a refusal of it
    // would archive nothing yet record an archived copy and merge it into another photo.
    // With an undo entry the keep is recorded in that same unit, before the review row goes:
    // the photo's row and the record that takes it back to the queue exist only together, so
    // an undo of the act that kept it never leaves a photo the library did not have.
    const bool journalled = undo_entry && !raw_linked;
    const auto leave_queue = [review_id, journalled, undo_entry](catalog::Connection& c, int64_t photo_id) -> Status {
        if (journalled) {
            auto rel = c.prepare("SELECT rel_path FROM photos WHERE id=?1");
            if (!rel) return fail(std::move(rel.error()));
            rel->bind(1, photo_id);
            auto row = rel->step();
            if (!row) return fail(std::move(row.error()));
            if (!*row) return fail(std::string("the new photo's row could not be read back"));
            if (!journal::journal_held_kept(c, *undo_entry, review_id, photo_id, rel->column_text(0)))
                return fail(std::string("Orrerium could not record this keep for Undo, so the held file stays on hold"));
        }
        auto st = c.prepare("DELETE FROM review_queue WHERE id=?1");
        if (!st) return fail(std::move(st.error()));
        st->bind(1, review_id);
        if (auto ran = st->run(); !ran) return ran;
        if (c.changes() != 1) return fail(kNotInQueue);
        return {};
    };
    Result<int64_t> filed = fail(std::string());
    if (raw_linked) {
        const metadata::FileMeta meta = metadata::read_metadata(source_path, source_path);
        CopyIn request;
        request.from = source_path;
        request.hash = hash;
        request.phash = opt_phash;
        request.size = static_cast<uint64_t>(size);
        request.original_name = name;
        request.folder_id = folder_id;
        request.meta = &meta;
        request.thumbnail_from_file = true;
        request.with_row = leave_queue;
        filed = copy_in_as_photo(conn, library_root, s, request);
    } else {
        const auto held = held_file(library_root, held_rel);
        if (!held) return fail(kHeldPathOutside);
        // The held file is filed only while it is the file its review row means (its place,
        // length and content hash), as a refusal proves it: any other file there stays as it
        // is, and none of its details become the photo's.
        auto proven = file_guard::prove_file(file_guard::Roots::of(library_root, s), held_rel,
                                             static_cast<uint64_t>(std::max<int64_t>(size, 0)), hash,
                                             file_guard::Act::Move, held->string());
        if (!proven) {
            if (proven.error().kind == file_guard::Refusal::Kind::Missing) return fail(kHeldFileGone);
            return fail(std::move(proven.error().sentence));
        }
        InsertPhoto request;
        request.library_root = library_root;
        request.settings = s;
        request.file = *held;
        request.hash = hash;
        if (phash != 0) request.phash = phash;
        request.size = static_cast<uint64_t>(size);
        request.original_name = name;
        request.source_path = source_path;
        request.folder_id = folder_id;
        request.meta = metadata::read_metadata(*held, source_path);
        request.proven = &*proven;
        request.thumbnail_from_file = true;
        request.with_row = leave_queue;
        filed = insert_photo(conn, request);
    }
    if (!filed) return fail(filed.error());
    // The held row's picture size becomes the photo's, as an import's first look records it:
    // without it the next copy of this photo cannot be weighed against it (a smaller copy
    // would wait for a person instead of being declined) until a rebuild measures it again.
    if (width && height) {
        auto st = conn.prepare("UPDATE photos SET width=?2, height=?3 WHERE id=?1 AND width IS NULL AND height IS NULL");
        if (st) {
            st->bind(1, *filed).bind(2, *width).bind(3, *height);
            (void)st->run();
        }
    }

    if (opt_phash) {
        std::lock_guard lock(index.mutex);
        index.index.insert(*filed, *opt_phash);
    }
    if (match) {
        const MatchFacts m = match_facts ? *match_facts : read_match(conn, *match);
        record_dup_correction(conn, resolution, source,
                              {hash, name, match, m.name, width, height, m.width, m.height, raw_linked, m.raw, likeness});
    }
    return *filed;
}

namespace {

template <class Decide>
auto under_gate(command::CallContext& ctx, Decide decide) -> decltype(decide(std::declval<catalog::Connection&>(),
                                                                         std::declval<const fs::path&>(),
                                                                         std::declval<const settings::Settings&>())) {
    auto gate = jobs::begin_exclusive_change(ctx.state);
    if (!gate) return fail(gate.error());
    auto root = settings::library_root_or_refuse(ctx.state);
    if (!root) return fail(root.error());
    const settings::Settings s = ctx.state.settings_copy();
    auto conn = catalog::open_catalog(*root);
    if (!conn) return fail(conn.error());
    return decide(*conn, *root, s);
}

}  // namespace

Result<int64_t> review_keep(command::CallContext& ctx, int64_t id) {
    return under_gate(ctx, [&](catalog::Connection& conn, const fs::path& root, const settings::Settings& s) {
        return keep_held_file(conn, root, s, lookalike_index::process_index(), id, "keep", "single");
    });
}

Result<void> review_refuse(command::CallContext& ctx, int64_t id) {
    return under_gate(ctx, [&](catalog::Connection& conn, const fs::path& root, const settings::Settings& s) {
        return refuse_held_file(conn, root, s, id, std::nullopt, "single");
    });
}

void register_review_commands(command::CommandTable& table) {
    table.bind<&review_keep>("review_keep");
    table.bind<&review_refuse>("review_refuse");
}

}  // namespace importer
