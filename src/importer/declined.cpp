#include "importer/declined.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <limits>

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "catalog/rows.h"
#include "catalog/shared.h"
#include "core/filekinds.h"
#include "core/text.h"
#include "core/utf8.h"
#include "platform/data_home.h"
#include "platform/digest.h"
#include "imaging/lookalike_index.h"
#include "imaging/phash.h"
#include "importer/decline.h"
#include "metadata/file_meta.h"
#include "library/file_acts.h"
#include "library/file_guard.h"
#include "library/folders.h"
#include "library/kept_copy.h"
#include "library/move_intent.h"
#include "importer/photo_row.h"
#include "importer/prepare.h"
#include "importer/staging_copies.h"
#include "library/transfer.h"
#include "jobs/gate.h"
#include "jobs/shared.h"
#include "ledger/ledger.h"
#include "ledger/reasons.h"
#include "library/protected_copy.h"
#include "recycle/disposal.h"
#include "recycle/journal.h"
#include "recycle/recycle.h"
#include "recycle/sent_record.h"
#include "settings/commands.h"
#include "settings/folders.h"
#include "settings/settings.h"

namespace decline {

namespace fs = std::filesystem;

namespace {

constexpr const char* kInsideArchive =
    "This file is inside an archive. An archive is never changed, so there is nothing to send to the Trash.";
constexpr const char* kInsideManaged =
    "This file is inside a folder Orrerium manages, so it is not sent to the Trash from here.";
constexpr const char* kNoLongerThere = "The file is no longer at its declined location.";
constexpr const char* kBinDidNotTake =
    "The Trash did not take this file, so it is still exactly where it was.";

std::string exact_sentence() { return std::string(importer::default_reason_text(importer::DeclineReason::ExactDuplicate)); }
std::string lower_sentence() { return std::string(importer::default_reason_text(importer::DeclineReason::LowerQuality)); }

std::string display_name(const std::string& source_path) {
    const std::string last = fs::path(source_path).filename().string();
    if (!last.empty() && core::utf8_valid(last)) return last;
    return source_path;
}

void mark_kept(catalog::Connection& conn, int64_t id, const std::string& sentence) {
    if (auto st = conn.prepare("UPDATE import_declined SET disposition=?1, reason = reason || ' ' || ?2 WHERE id=?3")) {
        st->bind(1, "recycle_failed").bind(2, sentence).bind(3, id);
        (void)st->run();
    }
}

void mark_recycled(catalog::Connection& conn, int64_t id) {
    if (auto st = conn.prepare("UPDATE import_declined SET disposition=?1 WHERE id=?2")) {
        st->bind(1, "recycled").bind(2, id);
        (void)st->run();
    }
}

struct Candidate {
    int64_t id = 0;
    std::string source;
    std::optional<int64_t> kept_photo;
    importer::DeclinedBytes judged;  // what it held when it was declined (hash empty: unknown)
    std::string declined_at;
};

// The kept photo must be proven, by its content, before its duplicate may go: the copy that
// stays, its library file at its row's place reached without links, holding the bytes the
// catalog records for it now. A presence or a length proves nothing.
std::optional<std::string> kept_copy_refusal(catalog::Connection& conn, const file_guard::Roots& roots,
                                             const Candidate& c) {
    auto unproven = [](std::string why) {
        return recycle::source_kept_reason({recycle::DisposalKind::CopyUnproven, std::move(why), {}});
    };
    if (!c.kept_photo) return unproven("the catalog row does not name a library file");
    // The photo's own file is never the copy that stays for itself.
    auto proven = kept_copy::prove_kept_copy_apart(conn, roots, kept_copy::KeptCopy::photo(*c.kept_photo), c.source);
    if (!proven) {
        if (proven.error().kind == file_guard::Refusal::Kind::Catalog)
            return unproven("the catalog row does not name a library file");
        return unproven(proven.error().what);
    }
    return std::nullopt;
}

}  // namespace

void to_json(core::Json& j, const DeclinedRow& r) {
    j = core::Json::object();
    j["id"] = r.id;
    j["run_id"] = r.run_id;
    j["source_path"] = r.source_path;
    j["reason"] = r.reason;
    j["reason_code"] = r.reason_code;
    j["matched_photo_id"] = core::or_null(r.matched_photo_id);
    j["disposition"] = r.disposition;
    j["harvested"] = r.harvested;
    j["declined_at"] = r.declined_at;
    j["overridden_at"] = core::or_null(r.overridden_at);
}

void to_json(core::Json& j, const OverrideResult& r) {
    j = core::Json::object();
    j["imported"] = r.imported;
    j["refused"] = r.refused;
}

void to_json(core::Json& j, const RecycleRestResult& r) {
    j = core::Json::object();
    j["recycled"] = r.recycled;
    j["failed"] = r.failed;
}

std::string derived_reason_code(std::string_view stored_code, std::string_view reason) {
    if (!core::trim_white_space(stored_code).empty()) return std::string(stored_code);
    if (reason.starts_with(exact_sentence())) return "exact_duplicate";
    if (reason.starts_with(lower_sentence())) return "lower_quality";
    return "other";
}

Result<std::vector<DeclinedRow>> list_declined(catalog::Connection& conn, int64_t run_id, int64_t page) {
    auto st = conn.prepare(
        "SELECT d.id, d.run_id, d.source_path, d.reason, d.matched_photo_id, d.disposition, d.harvested, "
        "d.declined_at, d.reason_code, "
        "(SELECT p.imported_at FROM photos p WHERE p.source_path = d.source_path AND p.imported_at >= d.declined_at "
        "AND (d.hash IS NULL OR d.hash = '' OR p.hash = d.hash) ORDER BY p.id DESC LIMIT 1) "
        "FROM import_declined d WHERE d.run_id=?1 ORDER BY d.id ASC LIMIT ?2 OFFSET ?3");
    if (!st) return fail(std::move(st.error()));
    // A page far beyond any run must not wrap the offset round to the start.
    const int64_t clamped = std::max<int64_t>(page, 0);
    const int64_t offset = clamped > std::numeric_limits<int64_t>::max() / kDeclinedPageSize
                               ? std::numeric_limits<int64_t>::max()
                               : clamped * kDeclinedPageSize;
    st->bind(1, run_id).bind(2, kDeclinedPageSize).bind(3, offset);
    std::vector<DeclinedRow> out;
    bool first = true;
    for (;;) {
        auto more = st->step();
        if (!more) {
            if (first) return fail(std::move(more.error()));
            break;  // a failure part-way ends the page where it stands
        }
        first = false;
        if (!*more) break;
        DeclinedRow r;
        auto id = catalog::rows::integer(*st, 0);
        auto run = catalog::rows::integer(*st, 1);
        auto source = catalog::rows::text(*st, 2);
        auto reason = catalog::rows::text(*st, 3);
        auto disposition = catalog::rows::text(*st, 5);
        auto harvested = catalog::rows::integer(*st, 6);
        auto at = catalog::rows::text(*st, 7);
        auto code = catalog::rows::text(*st, 8);
        auto overridden = catalog::rows::opt_text(*st, 9);
        const bool matched_ok = st->is_null(4) || catalog::rows::integer(*st, 4).has_value();
        if (!id || !run || !source || !reason || !disposition || !harvested || !at || !code || !overridden ||
            !matched_ok)
            continue;
        r.id = *id;
        r.run_id = *run;
        r.source_path = std::move(*source);
        r.reason = std::move(*reason);
        r.reason_code = derived_reason_code(*code, r.reason);
        r.matched_photo_id = st->column_opt_int(4);
        r.disposition = std::move(*disposition);
        r.harvested = *harvested != 0;
        r.declined_at = std::move(*at);
        r.overridden_at = std::move(*overridden);
        out.push_back(std::move(r));
    }
    return out;
}

namespace {

// Local time "YYYY-MM-DD hh:mm:ss" as Unix seconds; none when it does not read so.
std::optional<int64_t> local_seconds(std::string_view text) {
    std::tm t{};
    if (text.size() < 19 || std::sscanf(std::string(text).c_str(), "%d-%d-%d %d:%d:%d", &t.tm_year, &t.tm_mon,
                                        &t.tm_mday, &t.tm_hour, &t.tm_min, &t.tm_sec) != 6)
        return std::nullopt;
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    t.tm_isdst = -1;
    const std::time_t at = std::mktime(&t);
    if (at == static_cast<std::time_t>(-1)) return std::nullopt;
    return static_cast<int64_t>(at);
}

}  // namespace

Status bring_back_from_trash(const std::string& source, std::string_view declined_at,
                             const std::optional<importer::DeclinedBytes>& judged, const trash_acts::WayBack& way) {
    // Only what went to the Trash from that very place after the file was declined can be it,
    // and only the bytes that were declined are it: another file sent from the same place since
    // (by a file manager, say) stays in the Trash.
    if (!judged)
        return fail(
            "Orrerium kept no record of the bytes it declined, so it cannot tell which file in the Trash is this "
            "one. Put it back from the Trash yourself and try again. Nothing was imported.");
    const auto since = local_seconds(declined_at);
    const auto listing = recycle::list_bin_on_worker();
    const std::string wanted = core::normalize_path(source);
    std::vector<recycle::BinItem> candidates;
    std::size_t cursor = 0;
    while (auto item = jobs::next_bin_item_at_path(listing, cursor, wanted))
        if (!since || item->deleted_at >= *since) candidates.push_back(*item);
    if (candidates.empty())
        return fail(
            "It is not in the Trash any more (the Trash may have been emptied), so there is nothing to bring back. "
            "Nothing was imported.");
    // The newest first: the clear-out's own send is the last one from that place that holds them.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const recycle::BinItem& a, const recycle::BinItem& b) { return a.deleted_at > b.deleted_at; });
    std::optional<std::string> refused;
    for (const auto& item : candidates) {
        const fs::path info(item.id);
        auto back = recycle::restore_holding_on_worker(info.parent_path().parent_path(), info.stem().string(),
                                                       fs::path(source), judged->bytes, judged->hash, way);
        if (back) return {};
        if (!refused) refused = back.error();
    }
    // The Trash's refusal is a sentence of its own, which may come without its full stop; the
    // user reads the two as two sentences.
    std::string said = std::move(*refused);
    if (!said.empty() && said.back() != '.') said += '.';
    return fail(fmt::format("{} Nothing was imported.", said));
}

namespace {

// Bringing a declined file back out of the Trash and the row that says it stands at its place
// again are one act of two steps: recorded before the file leaves the Trash, so a kill between
// the two (or a copy that then fails) never leaves a row saying the file is in the Trash while
// it stands at its place and the Trash no longer holds it.
constexpr const char kBringBackKind[] = "declined_bring_back";

std::function<void()>& brought_back_observer() {
    static std::function<void()> observer;
    return observer;
}

Status mark_standing_again(catalog::Connection& conn, int64_t id) {
    auto st = conn.prepare(
        "UPDATE import_declined SET disposition='left_in_place' WHERE id=?1 AND disposition='recycled'");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, id);
    if (auto ran = st->run(); !ran) return fail(std::move(ran.error()));
    return {};
}

Status bring_back_recorded(catalog::Connection& conn, int64_t id, int64_t run_id, const std::string& source,
                           std::string_view declined_at, const std::optional<importer::DeclinedBytes>& judged,
                           const trash_acts::WayBack& way) {
    move_intent::Intent record;
    record.kind = kBringBackKind;
    record.from_path = "the Trash";
    record.to_path = source;
    record.payload = core::Json{{"run", run_id}, {"row", id}};
    if (auto begun = move_intent::begin(conn, record); !begun)
        return fail(fmt::format(
            "Orrerium could not record that it was about to bring this file back from the Trash ({}), so it "
            "stays there. Nothing was imported.",
            begun.error()));
    auto back = bring_back_from_trash(source, declined_at, judged, way);
    if (!back) {
        (void)move_intent::reverse(conn, record.id);
        return back;
    }
    if (brought_back_observer()) brought_back_observer()();
    // The row follows the file in the step that ends the record; a failure here leaves the
    // record for the launch, which settles the row from what stands at the place.
    auto tx = catalog::Transaction::begin(conn);
    if (!tx) return {};
    if (auto marked = mark_standing_again(conn, id); !marked) return {};
    if (auto ended = move_intent::complete(conn, record.id); !ended) return {};
    (void)tx->commit();
    return {};
}

// At launch, a bring-back cut short between the Trash and the row: a file standing at the
// declined place with the bytes that were declined is the one brought back, and its row says
// so now; anything else (still in the Trash, another file at the place) leaves the row as it is.
Result<std::string> settle_cut_short_bring_back(catalog::Connection& conn, const file_guard::Roots&,
                                                const move_intent::Intent& i) {
    const auto& p = i.payload;
    if (!p.contains("row") || !p["row"].is_number_integer())
        return fail(std::string("its record does not name the declined file's row"));
    const int64_t id = p["row"].get<int64_t>();
    std::string source;
    std::string disposition;
    std::optional<std::string> hash;
    bool sized = false;
    uint64_t bytes = 0;
    {
        auto st = conn.prepare("SELECT source_path, disposition, size, hash FROM import_declined WHERE id=?1");
        if (!st) return fail(std::move(st.error()));
        st->bind(1, id);
        auto row = st->step();
        if (!row) return fail(std::move(row.error()));
        if (!*row) return fmt::format("a declined file's return from the Trash cut short: its row {} is gone", id);
        source = st->column_text(0);
        disposition = st->column_text(1);
        hash = st->column_opt_text(3);
        sized = !st->is_null(2);
        bytes = static_cast<uint64_t>(std::max<int64_t>(st->column_int(2), 0));
    }
    if (disposition != "recycled")
        return fmt::format("a declined file's return from the Trash cut short: {} already says where it is", source);
    if (!hash || hash->empty() || !sized)
        return fmt::format("a declined file's return from the Trash cut short: {} left as recorded", source);
    // Its whole content, not only its length: another file of the same length may stand there.
    if (!importer::prove_source_file(source, bytes, *hash, file_guard::Act::Examine))
        return fmt::format("a declined file's return from the Trash cut short: nothing at {} holds the bytes that "
                           "were declined, so its row is left as it was",
                           source);
    if (auto marked = mark_standing_again(conn, id); !marked) return fail(std::move(marked.error()));
    return fmt::format("a declined file's return from the Trash cut short: {} stands at its place again", source);
}

}  // namespace

fs::path declined_override_dir(const fs::path& library_root) {
    return library_root / ".orrerium" / "declined-override";
}

Result<OverrideResult> run_declined_override(const fs::path& root, const settings::Settings& s, int64_t run_id,
                                             const std::vector<int64_t>& ids) {
    auto conn = catalog::open_catalog(root);
    if (!conn) return fail(std::move(conn.error()));
    OverrideResult out;
    if (ids.empty()) return out;

    // The copies are made in a folder of this pass's own, recorded before it is made: what the
    // pass leaves there (a copy not filed, or one a kill cut short) goes when the pass ends or
    // at the next launch, and nothing else there is ever the program's to remove.
    const fs::path parent = declined_override_dir(root);
    if (auto made = library::make_folder_in_library(root, parent); !made)
        return fail(fmt::format("Orrerium could not make {}: {}", parent.string(), made.error()));
    struct EmptyParent {
        fs::path parent;
        // Once the pass's own folder is gone, and only when nothing is left in it: whatever
        // else stands there stays as it is.
        ~EmptyParent() { (void)file_acts::remove_empty_folder(parent); }
    } empty_parent{parent};
    auto run_folder = staging_copies::RunFolder::open(*conn, parent);
    if (!run_folder) return fail(std::move(run_folder.error()));
    const fs::path work = run_folder->path();
    // A declined source in a folder the settings set outside the library (a sorting folder the
    // import reads from) goes back through that folder, never through a link put below it.
    const trash_acts::WayBack way{root, library::outside_folders(root, s)};
    // A photo imported after all belongs to the import that declined it: its history counts it.
    std::optional<int64_t> batch;
    if (auto st = conn->prepare("SELECT id FROM batches WHERE id=?1"); st) {
        st->bind(1, run_id);
        if (auto row = st->step(); row && *row) batch = run_id;
    }

    for (const int64_t id : ids) {
        std::string source;
        std::string disposition;
        std::string declined_at;
        std::optional<importer::DeclinedBytes> judged;
        {
            auto st = conn->prepare(
                "SELECT source_path, disposition, size, hash, declined_at FROM import_declined WHERE id=?1 AND "
                "run_id=?2");
            if (!st) return fail(std::move(st.error()));
            st->bind(1, id).bind(2, run_id);
            auto row = st->step();
            if (!row) return fail(std::move(row.error()));
            if (!*row) {
                out.refused.push_back(fmt::format("Row {} is not part of this import's declined list.", id));
                continue;
            }
            source = st->column_text(0);
            disposition = st->column_text(1);
            declined_at = st->column_text(4);
            if (auto hash = st->column_opt_text(3); hash && !hash->empty() && !st->is_null(2))
                judged = importer::DeclinedBytes{*hash, static_cast<uint64_t>(std::max<int64_t>(st->column_int(2), 0))};
        }
        const std::string name = display_name(source);
        if (disposition == "recycled") {
            // The import cleared this file out to the Trash: it is brought back to where it was
            // declined first, as the file manager's Restore would (unless someone already did),
            // and then imported as any other. Its bytes are still proven below.
            if (!core::is_plain_file(source))
                if (auto back = bring_back_recorded(*conn, id, run_id, source, declined_at, judged, way); !back) {
                    out.refused.push_back(name + ": " + back.error());
                    continue;
                }
        }
        if (!core::is_plain_file(source)) {
            out.refused.push_back(fmt::format(
                "{}: The file is no longer at {}. Untick it, or put the file back and try again.", name, source));
            continue;
        }
        const fs::path copy = importer::staging_temp_path(work);
        auto copied = library::copy_file(source, copy);
        if (!copied) {
            out.refused.push_back(name + ": " + copied.error().message);
            continue;
        }
        // Only the file that was declined is imported after all: the bytes read for the copy
        // must be the ones recorded when it was declined. (Files declined before that record
        // was kept have nothing to compare with and are imported as they are.)
        if (judged && (copied->bytes != judged->bytes || library::hash_hex(copied->digest) != judged->hash)) {
            // The pass's own copy, made just now in its own folder, while it holds what was copied.
            (void)file_acts::remove_holding(copy, library::hash_hex(copied->digest));
            out.refused.push_back(fmt::format(
                "{}: The file at {} is not the one Orrerium declined any more \u2014 it has changed since. Nothing "
                "was imported; import its folder again to have it judged afresh.",
                name, source));
            continue;
        }
        // The file the import cleared out stands where it was declined again, whatever comes
        // of the import now: its row says so.
        if (disposition == "recycled")
            if (auto st = conn->prepare("UPDATE import_declined SET disposition='left_in_place' WHERE id=?1"); st) {
                st->bind(1, id);
                (void)st->run();
            }
        importer::InsertPhoto request;
        request.library_root = root;
        request.settings = s;
        request.file = copy;
        request.hash = library::hash_hex(copied->digest);
        const auto extension = core::file_extension(name);
        request.is_video = extension && core::is_video_extension(core::ascii_lower(*extension));
        std::optional<uint64_t> phash;
        if (!request.is_video) phash = phash::phash_of_path(copy);
        if (phash) request.phash = static_cast<int64_t>(*phash);
        request.size = copied->bytes;
        request.original_name = name;
        request.source_path = source;
        request.batch_id = batch;
        request.meta = metadata::read_metadata(copy, source);
        request.thumbnail_from_file = true;
        auto filed = importer::insert_photo(*conn, request);
        if (!filed) {
            // A copy the filing handed back stays in the pass's folder, which takes it at its end.
            out.refused.push_back(name + ": " + filed.error());
            continue;
        }
        if (phash) {
            auto& index = lookalike_index::process_index();
            std::lock_guard lock(index.mutex);
            index.index.insert(*filed, *phash);
        }
        ledger::PhotoEvent event;
        event.kind = ledger::PhotoEventKind::Imported;
        if (!source.empty()) event.from_path = source;
        event.reason = ledger::reasons::kImportedDeclinedOverride;
        event.batch_id = run_id;
        ledger::record_photo_event(*conn, event);
        ++out.imported;
    }
    if (batch && out.imported > 0)
        if (auto st = conn->prepare(
                "UPDATE batches SET new_count=(SELECT COUNT(*) FROM photos WHERE batch_id=?1), "
                "size_bytes=(SELECT COALESCE(SUM(size),0) FROM photos WHERE batch_id=?1) WHERE id=?1");
            st) {
            st->bind(1, *batch);
            (void)st->run();
        }
    return out;
}

namespace {

// The rest's send and the rows that follow it are one act of two steps, recorded before the
// send: a kill between the two is settled at the next launch (`settle_cut_short_rest`) the way
// the next rest would settle it.
constexpr const char kRestSendKind[] = "declined_rest_send";

std::function<void()>& rest_sent_observer() {
    static std::function<void()> observer;
    return observer;
}

std::string rest_op(int64_t run_id) { return fmt::format("declined-manual-{}", run_id); }

fs::path rest_journal(const fs::path& root, int64_t run_id) {
    return root / ".orrerium" / recycle::kJournalFolder / (rest_op(run_id) + ".jsonl");
}

// The journals that name what was sent of a run's declined files: the rest's own, and the one
// of the import's own Go, whose checkpoints send its declined duplicates in Move mode under the
// import's number (a Go cut short after that send leaves its rows left in place too).
std::vector<fs::path> send_journals(const fs::path& root, int64_t run_id) {
    return {rest_journal(root, run_id),
            root / ".orrerium" / recycle::kJournalFolder / fmt::format("declined-{}.jsonl", run_id)};
}

// The run's rows still left in place, as a rest reads them: `ids` empty means all of them.
Result<std::vector<Candidate>> left_in_place(catalog::Connection& conn, int64_t run_id, const std::vector<int64_t>& ids,
                                             const std::vector<int64_t>& keep_ids) {
    std::vector<Candidate> candidates;
    auto st = conn.prepare(
        "SELECT id, source_path, matched_photo_id, size, hash, declined_at FROM import_declined "
        "WHERE run_id=?1 AND disposition=?2");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, run_id).bind(2, "left_in_place");
    for (;;) {
        auto more = st->step();
        if (!more) return fail(std::move(more.error()));
        if (!*more) break;
        const int64_t id = st->column_int(0);
        if (!ids.empty() && std::find(ids.begin(), ids.end(), id) == ids.end()) continue;
        if (std::find(keep_ids.begin(), keep_ids.end(), id) != keep_ids.end()) continue;
        Candidate c{id, st->column_text(1), st->column_opt_int(2), {}, st->column_text(5)};
        if (auto hash = st->column_opt_text(4); hash && !hash->empty() && !st->is_null(3))
            c.judged = {*hash, static_cast<uint64_t>(std::max<int64_t>(st->column_int(3), 0))};
        candidates.push_back(std::move(c));
    }
    return candidates;
}

void record_recycled(catalog::Connection& conn, const Candidate& c, int64_t run_id,
                     const char* reason = ledger::reasons::kDeclinedRecycleRest) {
    mark_recycled(conn, c.id);
    ledger::PhotoEvent event;
    event.kind = ledger::PhotoEventKind::Recycled;
    if (!c.source.empty()) event.from_path = c.source;
    event.reason = reason;
    event.batch_id = run_id;
    ledger::record_photo_event(conn, event);
}

// A rest (or a Move Go's checkpoint) cut short after the Trash took its batch and before the
// rows were marked leaves each row as it was and its file gone. A file the send's journals name
// that the Trash holds, sent from that very place since the file was declined and holding the
// bytes that were declined, went there by that send, and its row says so now instead of "no
// longer there".
bool earlier_sent(recycle::JournalledSends& earlier, const Candidate& c) {
    return earlier.sent(c.source, c.judged.bytes, c.judged.hash, local_seconds(c.declined_at));
}

// A row whose file has left its place is settled by what the run's journal and the Trash
// hold: sent by this rest, it is marked so; otherwise it is left for the rest to tell.
bool settled_as_sent(catalog::Connection& conn, recycle::JournalledSends& earlier, const Candidate& c, int64_t run_id,
                     const char* reason = ledger::reasons::kDeclinedRecycleRest) {
    if (core::is_plain_file(c.source) || !earlier_sent(earlier, c)) return false;
    record_recycled(conn, c, run_id, reason);
    return true;
}

// At launch, a send of declined files the program was killed in between its send and its rows
// (a rest's, or a Move Go checkpoint's): each row it recorded that is still left in place is
// settled as the next rest would settle it, its event in the words of the act that sent it. A
// file still at its place stays as its row says; one gone but not in the Trash from there is
// left for the next rest to call "no longer there", which is the user's to see.
Result<std::string> settle_cut_short_send(catalog::Connection& conn, const file_guard::Roots& roots,
                                          const move_intent::Intent& i, const char* reason, std::string_view what) {
    const auto& p = i.payload;
    if (!p.contains("run") || !p["run"].is_number_integer() || !p.contains("rows") || !p["rows"].is_array())
        return fail(std::string("its record does not name the run and its rows"));
    const int64_t run_id = p["run"].get<int64_t>();
    std::vector<int64_t> ids;
    for (const auto& id : p["rows"])
        if (id.is_number_integer()) ids.push_back(id.get<int64_t>());
    if (ids.empty()) return std::string();
    auto candidates = left_in_place(conn, run_id, ids, {});
    if (!candidates) return fail(std::move(candidates.error()));
    recycle::JournalledSends earlier(send_journals(roots.library, run_id));
    int64_t marked = 0;
    auto tx = catalog::Transaction::begin(conn);
    if (!tx) return fail(std::move(tx.error()));
    for (const auto& c : *candidates) marked += settled_as_sent(conn, earlier, c, run_id, reason) ? 1 : 0;
    if (auto done = tx->commit(); !done) return fail(std::move(done.error()));
    return fmt::format("{} of import {} cut short: {} of its {} file(s) recorded as in the Trash", what, run_id,
                       marked, ids.size());
}

Result<std::string> settle_cut_short_rest(catalog::Connection& conn, const file_guard::Roots& roots,
                                          const move_intent::Intent& i) {
    return settle_cut_short_send(conn, roots, i, ledger::reasons::kDeclinedRecycleRest, "a rest of declined files");
}

Result<std::string> settle_cut_short_go_send(catalog::Connection& conn, const file_guard::Roots& roots,
                                             const move_intent::Intent& i) {
    return settle_cut_short_send(conn, roots, i, ledger::reasons::kMoveModeDeclinedRecycled,
                                 "a Move import's send of its declined duplicates");
}

}  // namespace

Result<RecycleRestResult> recycle_rest(const fs::path& root, const settings::Settings& s, int64_t run_id,
                                       const std::vector<int64_t>& ids, const std::vector<int64_t>& keep_ids,
                                       const recycle::ProvenSend& send) {
    auto conn = catalog::open_catalog(root);
    if (!conn) return fail(std::move(conn.error()));
    ensure_reason_code_column(*conn);

    auto loaded = left_in_place(*conn, run_id, ids, keep_ids);
    if (!loaded) return fail(std::move(loaded.error()));
    const std::vector<Candidate> candidates = std::move(*loaded);

    const auto managed = library::managed_folders(root.string(), s);
    std::vector<fs::path> library_folders(managed.begin(), managed.end());
    // Every folder the library files photos into, wherever it is set (a memes folder outside
    // the library): a declined file there is a library photo's own file, never one to send.
    const library::PlaceSet managed_places(library_folders);
    const library::PlaceSet filing_places = library::filing_places(s);
    const file_guard::Roots roots = file_guard::Roots::of(root, s);
    RecycleRestResult out;
    std::vector<const Candidate*> batch;
    recycle::ProvenBatch proven;
    const std::string op = rest_op(run_id);
    recycle::JournalledSends earlier(send_journals(root, run_id));
    for (const auto& c : candidates) {
        std::optional<std::string> kept;
        if (c.source.find("::") != std::string::npos) kept = kInsideArchive;
        else if (managed_places.holds(c.source) || filing_places.holds(c.source)) kept = kInsideManaged;
        else if (auto vault = recycle::other_vault_name(library_folders, c.source))
            kept = "This file belongs to your " + *vault +
                   " vault. Orrerium never sends one vault's photographs to the Trash while another one is open "
                   "\u2014 open that vault to work on its files.";
        else if (auto protected_copy = library::refuse_inside_protected_copy(c.source)) kept = protected_copy;
        else if (auto unproven = kept_copy_refusal(*conn, roots, c)) kept = unproven;
        else if (settled_as_sent(*conn, earlier, c, run_id)) {
            ++out.recycled;
            continue;
        } else if (!core::is_plain_file(c.source)) kept = kNoLongerThere;
        // The file goes only while it holds the bytes it was declined for: any other file at
        // its place (a photo never imported, an edited copy) stays.
        else if (c.judged.hash.empty()) kept = importer::kDeclinedBytesUnrecorded;
        else if (auto file = importer::prove_source_file(c.source, c.judged.bytes, c.judged.hash,
                                                         file_guard::Act::Recycle);
                 !file)
            kept = fmt::format(importer::kDeclinedFileChanged, file.error().what);
        else
            proven.add(c.source, std::move(*file));
        if (kept) {
            mark_kept(*conn, c.id, *kept);
            ++out.failed;
        } else {
            batch.push_back(&c);
        }
    }
    if (batch.empty()) return out;

    const auto journals = recycle::library_journal_folder(root);
    if (!journals) {
        for (const auto* c : batch) mark_kept(*conn, c->id, journals.error());
        out.failed += static_cast<int64_t>(batch.size());
        return out;
    }
    std::vector<fs::path> paths;
    for (const auto* c : batch) paths.emplace_back(c->source);
    // Recorded before anything is sent: a kill after the Trash took the batch and before its
    // rows follow is settled at launch, never left for a later rest to find.
    move_intent::Intent record;
    record.kind = kRestSendKind;
    record.from_path = batch.front()->source;
    record.to_path = "the Trash";
    core::Json rows = core::Json::array();
    for (const auto* c : batch) rows.push_back(c->id);
    record.payload = core::Json{{"run", run_id}, {"rows", std::move(rows)}};
    if (auto begun = move_intent::begin(*conn, record); !begun) {
        const std::string sentence =
            fmt::format("Orrerium could not record the removal it was about to make ({}), so nothing was sent.", begun.error());
        for (const auto* c : batch) mark_kept(*conn, c->id, sentence);
        out.failed += static_cast<int64_t>(batch.size());
        return out;
    }
    auto sent = recycle::recycle_with_quota_guard(*conn, op, *journals / (op + ".jsonl"), paths, proven.sender(send));
    if (rest_sent_observer()) rest_sent_observer()();
    auto tx = catalog::Transaction::begin(*conn);
    if (!tx) return fail(std::move(tx.error()));
    if (!sent) {
        for (const auto* c : batch) mark_kept(*conn, c->id, sent.error());
        out.failed += static_cast<int64_t>(batch.size());
        (void)move_intent::complete(*conn, record.id);
        if (auto done = tx->commit(); !done) return fail(std::move(done.error()));
        return out;
    }
    // What is on disk decides, not what the Trash call reported: only a file plainly absent
    // was recycled.
    for (const auto* c : batch) {
        if (const std::string changed = proven.changed(c->source); !changed.empty()) {
            mark_kept(*conn, c->id, fmt::format(importer::kDeclinedFileChanged, changed));
            ++out.failed;
            continue;
        }
        struct stat st{};
        const int err = ::lstat(c->source.c_str(), &st) == 0 ? 0 : errno;
        if (err == ENOENT) {
            record_recycled(*conn, *c, run_id);
            ++out.recycled;
        } else if (err == 0) {
            mark_kept(*conn, c->id, kBinDidNotTake);
            ++out.failed;
        } else {
            mark_kept(*conn, c->id,
                      fmt::format("Orrerium could not tell whether the Trash took this file: {}", std::strerror(err)));
            ++out.failed;
        }
    }
    // The rows and the end of the record land together: a kill before this commit leaves the
    // record, and the launch settles the rows from the disk and the Trash.
    if (auto ended = move_intent::complete(*conn, record.id); !ended) return fail(std::move(ended.error()));
    if (auto done = tx->commit(); !done) return fail(std::move(done.error()));
    return out;
}

Result<core::Json> import_declined_list(command::CallContext& ctx, int64_t run_id, int64_t page) {
    auto root = settings::library_root_or_refuse(ctx.state);
    if (!root) return fail(std::move(root.error()));
    auto conn = catalog::open_catalog(*root);
    if (!conn) return fail(std::move(conn.error()));
    ensure_reason_code_column(*conn);
    const int64_t served = std::max<int64_t>(page, 0);
    int64_t total = 0;
    if (auto st = conn->prepare("SELECT COUNT(*) FROM import_declined WHERE run_id=?1")) {
        st->bind(1, run_id);
        if (auto row = st->step(); row && *row) total = st->column_int(0);
    }
    auto rows = list_declined(*conn, run_id, served);
    if (!rows) return fail(std::move(rows.error()));
    core::Json out = core::Json::object();
    out["rows"] = *rows;
    out["total"] = total;
    out["page"] = served;
    out["page_size"] = kDeclinedPageSize;
    return out;
}

Result<OverrideResult> import_declined_override(command::CallContext& ctx, int64_t run_id, std::vector<int64_t> ids) {
    const settings::Settings live = ctx.state.settings_copy();
    if (!settings::is_blank(live.library_root)) {
        const auto env = platform::Environment::from_process();
        if (!settings::is_under_allowed_root(*live.library_root, env))
            return fail(settings::vault_location_sentence(env));
    }
    auto gate = jobs::begin_exclusive_change(ctx.state);
    if (!gate) return fail(std::move(gate.error()));
    auto root = settings::library_root_or_refuse(ctx.state);
    if (!root) return fail(std::move(root.error()));
    return run_declined_override(*root, ctx.state.settings_copy(), run_id, ids);
}

Result<RecycleRestResult> import_declined_recycle_rest(command::CallContext& ctx, int64_t run_id,
                                                       std::vector<int64_t> ids, std::vector<int64_t> keep_ids) {
    auto gate = jobs::begin_exclusive_change(ctx.state);
    if (!gate) return fail(std::move(gate.error()));
    auto root = settings::library_root_or_refuse(ctx.state);
    if (!root) return fail(std::move(root.error()));
    return recycle_rest(*root, ctx.state.settings_copy(), run_id, ids, keep_ids, &recycle::send_proven_to_bin);
}

void observe_rest_sent(std::function<void()> observer) { rest_sent_observer() = std::move(observer); }
void observe_brought_back(std::function<void()> observer) { brought_back_observer() = std::move(observer); }

void register_commands(command::CommandTable& table) {
    move_intent::register_launch_settler_saying(kRestSendKind, &settle_cut_short_rest);
    move_intent::register_launch_settler_saying(kBringBackKind, &settle_cut_short_bring_back);
    move_intent::register_launch_settler_saying(kGoDeclinedSendKind, &settle_cut_short_go_send);
    table.bind<&import_declined_list>("import_declined_list");
    table.bind<&import_declined_override>("import_declined_override");
    table.bind<&import_declined_recycle_rest>("import_declined_recycle_rest");
}

}  // namespace decline
