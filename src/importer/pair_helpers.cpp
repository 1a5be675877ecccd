#include "importer/pair_helpers.h"

#include <fmt/format.h>

#include <system_error>

#include "core/filekinds.h"
#include "core/text.h"
#include "library/file_acts.h"
#include "library/folders.h"
#include "importer/recorded_placement.h"
#include "library/placing.h"
#include "library/row_write.h"
#include "importer/prepare.h"
#include "ledger/ledger.h"
#include "ledger/reasons.h"
#include "metamerge/metamerge.h"
#include "sorting/organize.h"

namespace importer {

namespace fs = std::filesystem;

void note_file_error(core::Json& errors, std::string_view source_path, std::string_view message) {
    if (!errors.is_array()) errors = core::Json::array();
    if (errors.size() >= kMaxFileErrors) return;
    errors.push_back({{"path", source_path}, {"error", message}});
}

void count_imported_kind(FileTallies& t, const StagedFile& f) {
    if (f.at_source) {
        ++t.raw;
        return;
    }
    if (f.is_video) return;
    const std::string ext = core::lower_after_last_dot(f.name);
    if (ext == "psd" || ext == "psb")
        ++t.photoshop;
    else
        ++t.other_pictures;
}

std::string take_back_placed(catalog::Connection& conn, const file_guard::Roots* roots, RecordedPlacement& placement,
                             const fs::path& placed, const fs::path& came_from, const std::string& hash, uint64_t size,
                             std::string_view error) {
    const auto move_back = [&]() -> library::IoResult<void> {
        if (!roots || !file_guard::place_of(*roots, came_from.string(), file_guard::Act::Move))
            return library::place_file(placed, came_from, placement.token());
        auto back = RecordedPlacement::begin(conn, "import_return", placed, came_from.string(), hash, size);
        if (!back) return std::unexpected(library::IoError{library::IoError::Kind::System, 0, back.error(), came_from});
        auto returned = back->place(placed, came_from);
        if (returned) back->reverse();  // neither place is named by a row: the record just ends
        return returned;
    };
    std::string sentence(error);
    if (auto back = move_back(); !back) {
        sentence += fmt::format(" \u2014 the file could not be moved back and was left at {}: {}", placed.string(),
                                back.error().message);
        return sentence;
    }
    placement.reverse();
    return sentence;
}

namespace {
// The run's staged copy of an item, only while it holds the bytes staged: anything else at its
// name stays for the run's own clean-up of its staging folder.
void remove_staged(const ImportItem& item) { (void)file_acts::remove_holding(item.staged_path, item.hash); }
}  // namespace

void archive_exact_duplicate(catalog::Connection& conn, const file_guard::Roots& roots, const settings::Settings& s,
                             const fs::path& archive_folder, const ImportItem& item,
                             std::optional<int64_t> batch_id, int64_t matched_photo_id, FileTallies& tallies,
                             core::Json& errors) {
    if (item.staged_path.string() == item.source_path) {
        ++tallies.errors;
        note_file_error(errors, item.source_path,
                        "refused to move the user's own RAW file into the archive (rule K0) \u2014 nothing was moved");
        return;
    }
    const std::string prefix = item.hash.substr(0, std::min<std::size_t>(8, item.hash.size()));
    const auto dot = item.original_name.rfind('.');
    const std::string name = dot == std::string::npos
                                 ? fmt::format("{}_{}", item.original_name, prefix)
                                 : fmt::format("{}_{}.{}", item.original_name.substr(0, dot), prefix,
                                               item.original_name.substr(dot + 1));
    std::error_code ec;
    // Never the library folder again (one deleted under the run), nor an archive of the user's
    // whose drive is away; an archive whose path now leads into the library is not the archive.
    auto held = library::hold_filing_folder(roots.library, s, archive_folder);
    if (!held) {
        ++tallies.errors;
        note_file_error(errors, item.source_path, fmt::format("archive move failed: {}", held.error()));
        remove_staged(item);
        return;
    }
    // A name another archived duplicate's row keeps while its file is away is not free either.
    auto free = library::free_library_name(conn, roots.library, held->path(),
                                           organize::safe_file_name(held->path(), name));
    if (!free) {
        ++tallies.errors;
        note_file_error(errors, item.source_path, fmt::format("archive move failed: {}", free.error()));
        remove_staged(item);
        return;
    }
    const fs::path destination = std::move(*free);
    const std::string destination_name = destination.filename().string();
    // Recorded before the duplicate moves: a kill midway leaves only what the next launch
    // tells as this move's own.
    auto placement = RecordedPlacement::begin(conn, "import_duplicate", item.staged_path, destination.string(), item.hash,
                                              item.size);
    if (!placement) {
        ++tallies.errors;
        note_file_error(errors, item.source_path, fmt::format("archive move failed: {}", placement.error()));
        remove_staged(item);
        return;
    }
    if (auto placed = placement->place(item.staged_path, *held, destination_name); !placed) {
        ++tallies.errors;
        note_file_error(errors, item.source_path, fmt::format("archive move failed: {}", placed.error().message));
        remove_staged(item);
        return;
    }
    // The archive row and the end of the copy's record are one step: a kill after the row but
    // before its record ended would have the next launch take the archived copy back as one no
    // row names, and the row would name a file that is gone.
    const auto record = [&]() -> Status {
        auto unit = library::begin_row(conn);
        if (!unit) return fail(std::move(unit.error()));
        auto st = conn.prepare(
            "INSERT INTO duplicates(hash, size, original_name, source_path, archive_path, batch_id, matched_photo_id) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
        Status done = st ? Status() : Status(fail(st.error()));
        if (st) {
            st->bind(1, item.hash).bind(2, static_cast<int64_t>(item.size)).bind(3, item.original_name);
            st->bind(4, item.source_path).bind(5, destination.string()).bind(6, batch_id).bind(7, matched_photo_id);
            done = st->run();
        }
        if (done) done = placement->complete();
        if (!done) {
            library::rollback_row(*unit);
            return done;
        }
        return library::commit_row(*unit);
    };
    if (const Status recorded = record(); !recorded) {
        // No row names the archived copy: it goes back (under a recorded name when its staged
        // place lies under the library's roots), and the staged copy goes as on any other
        // failure here.
        ++tallies.errors;
        note_file_error(errors, item.source_path,
                        take_back_placed(conn, &roots, *placement, destination, item.staged_path, item.hash,
                                         item.size, fmt::format("archive record failed: {}", recorded.error())));
        if (!fs::exists(fs::symlink_status(destination, ec))) remove_staged(item);
        return;
    }
    ++tallies.duplicates;
    ledger::PhotoEvent ev;
    ev.hash = item.hash;
    ev.kind = ledger::PhotoEventKind::Duplicate;
    if (!item.source_path.empty()) ev.from_path = item.source_path;
    ev.to_path = destination.string();
    ev.reason = fmt::format(ledger::reasons::kDuplicateArchived, matched_photo_id);
    ev.batch_id = batch_id;
    ledger::record_photo_event(conn, ev);
}

OwnImport tally_own_import(const ImportItem& item, const StagedFile& file, bool bytes_count,
                           const Result<int64_t>& result, FileTallies& tallies, core::Json& errors) {
    if (result) {
        ++tallies.imported;
        if (item.is_video) ++tallies.videos;
        if (bytes_count) tallies.bytes += item.size;
        count_imported_kind(tallies, file);
        return {true, *result};
    }
    ++tallies.errors;
    note_file_error(errors, item.source_path, result.error());
    if (item.staged_path.string() != item.source_path) remove_staged(item);
    return {false, std::nullopt};
}

std::vector<std::string> merge_metadata_into(catalog::Connection& conn, int64_t into_photo_id, std::string_view from_name,
                                             std::string_view from_path, metadata::CarriedMeta values) {
    values.from_name = std::string(from_name);
    values.from_path = std::string(from_path);
    auto filled = metamerge::merge_fields(conn, into_photo_id, values, std::nullopt);
    if (!filled) return {};
    return std::move(*filled);
}

}  // namespace importer
