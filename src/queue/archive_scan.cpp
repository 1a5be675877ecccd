/*
 * Counts what a queued ZIP or RAR archive would bring in and keeps the figures, or the reason it
 * cannot be used, on its archive_queue row. run_archive_queue is the outer shell: it calls
 * scan_queued_archive, catches whatever that throws, puts a row left in "scanning" back to
 * "queued" and releases the guard last. The scan settles the Lightroom question first, because the
 * answer decides which entries count, and only then has count_archive_entries walk the archive.
 * The shared stop flag is watched throughout, and a stopped count stores no figures.
 */
#include "queue/archive_scan.h"

#include <sys/stat.h>

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "core/json.h"
#include "core/utf8.h"
#include "queue/archive_walk.h"
#include "library/folders.h"
#include "queue/stages.h"
#include "settings/settings.h"
#include "core/filekinds.h"

namespace queue {

namespace fs = std::filesystem;

namespace {

// Best effort: a statement that cannot be prepared or run is passed over. The SQL given must take
// the JSON as ?1 and the row id as ?2. The one-record array replaces any errors the row held
// before.
void store_error(catalog::Connection& conn, int64_t id, const std::string& sentence, const std::string& path,
                 const char* sql) {
    core::Json record = core::Json::object();
    record["error"] = sentence;
    record["path"] = path;
    if (auto st = conn.prepare(sql)) {
        st->bind(1, core::Json::array({record}).dump()).bind(2, id);
        (void)st->run();
    }
}

// The database's integers are signed, so a value above INT64_MAX is held at that limit; a plain
// cast would store it as a negative number.
int64_t clamp64(uint64_t v) { return static_cast<int64_t>(std::min<uint64_t>(v, INT64_MAX)); }

// The test subtracts first, so it cannot overflow itself: 10 added to UINT64_MAX - 5 finds only 5
// left and gives UINT64_MAX.
uint64_t add_saturating(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

}  // namespace

// Only a walk that cannot be carried out is an error. A password, a stop, damage and refused
// entries come back inside the counts, for the caller to judge.
Result<ArchiveCounts> count_archive_entries(const fs::path& path, ArchiveFormat format, bool include_videos,
                                            const lightroom::CatalogDecision& decision, const core::SharedFlag& stop,
                                            uint64_t limit) {
    ArchiveCounts counts;
    const std::string archive_text = core::utf8_lossy(path.string());
    // Details are kept for the first kProblemsKept problems while the number goes on rising, so
    // the difference between the two tells how many went unlisted.
    auto problem = [&](std::string where, std::string sentence) {
        if (counts.problems.size() < kProblemsKept)
            counts.problems.push_back(EntryProblem{std::move(where), std::move(sentence)});
        ++counts.problem_count;
    };
    // Entries behind damage, told once the reader's reason is known.
    std::vector<std::pair<std::string, bool>> unread;
    uint64_t unread_count = 0;
    auto walk = walk_archive(
        path, format,
        [&](const ArchiveEntry& entry) {
            // Answering false ends the walk, so a stop takes effect at the next entry.
            if (stop->load()) {
                counts.stopped = true;
                return false;
            }
            if (entry.folder) return true;
            // Any encrypted file refuses the archive, whether or not it would be counted.
            if (entry.encrypted) {
                counts.password = true;
                return true;
            }
            // The Lightroom decision takes part in the classification, so the same archive can
            // give different totals under another answer.
            const queue::EntryClass c = queue::classify_entry(entry.name, include_videos, decision);
            if (c.kind != queue::EntryKind::Media) return true;
            const std::string where = archive_text + "::" + entry.name;
            // Each refusal from here on returns at once, so an entry is reported for one reason
            // only and adds nothing to the totals.
            if (entry.link) {
                problem(where, kEntryIsLink);
                return true;
            }
            if (entry.bad_name) {
                problem(where, kEntryBadName);
                return true;
            }
            // An entry of exactly the limit still counts. The size is the one recorded in the
            // archive's directory, as nothing is unpacked here.
            if (entry.size > kArchiveMediaLimit) {
                problem(where, too_large_sentence(entry.size));
                return true;
            }
            if (entry.size == 0) {
                problem(where, kEntryEmpty);
                return true;
            }
            const std::string_view file = c.file_name;
            ++counts.total;
            counts.total_bytes = add_saturating(counts.total_bytes, entry.size);
            // The kind's numeric value is the index into both arrays. The scan relies on the order
            // raw, non-raw, likely screenshot, video, other when it fills the columns and the
            // report.
            const auto kind = static_cast<std::size_t>(core::file_kind(file));
            ++counts.count[kind];
            counts.bytes[kind] = add_saturating(counts.bytes[kind], entry.size);
            return true;
        },
        limit,
        [&](const ArchiveEntry& entry, bool at_damage) {
            if (entry.folder) return;
            if (entry.encrypted) counts.password = true;
            const auto kind = queue::classify_entry(entry.name, include_videos, decision).kind;
            // Nested archives are told here too, although the walk above passes over them without
            // a word.
            if (kind != queue::EntryKind::Media && kind != queue::EntryKind::NestedArchive) return;
            if (unread.size() < kProblemsKept) unread.emplace_back(archive_text + "::" + entry.name, at_damage);
            ++unread_count;
        });
    if (!walk) return fail(std::move(walk.error()));
    for (auto& [where, at_damage] : unread)
        problem(std::move(where), at_damage ? damaged_entry_sentence(walk->damage) : after_damage_sentence(walk->damage));
    // Entries beyond those held add to the number alone: 120 unread with 100 held raises it by the
    // other 20.
    if (unread_count > unread.size()) counts.problem_count += unread_count - unread.size();
    // Damage with nothing listed behind it: what follows is unknown, and the card says so.
    if (walk->stopped_by_damage && unread_count == 0) problem(archive_text, damaged_rest_sentence(walk->damage));
    if (walk->limited) problem(archive_text, left_out_sentence(limit, walk->left_out));
    // With encrypted headers there may be no entry to visit, so the per-entry test alone would
    // miss the password.
    if (walk->encrypted_headers) counts.password = true;
    // Catches a stop that came after the last entry was visited.
    if (stop->load()) counts.stopped = true;
    return counts;
}

// Best effort, like store_error: a failure here is not reported to the caller.
void requeue_archive(catalog::Connection& conn, int64_t id) {
    if (auto st = conn.prepare("UPDATE archive_queue SET state=?1 WHERE id=?2")) {
        st->bind(1, "queued").bind(2, id);
        (void)st->run();
    }
}

// Success means the outcome is settled, which includes a row marked failed because of its archive.
// An error means the scan could not do its own work, and the row may then still say "scanning";
// run_archive_queue deals with that.
Status scan_queued_archive(const settings::Settings& s, int64_t id, const core::SharedFlag& stop,
                           const ProgressSink& progress, const lightroom::NoticeSink& notice, uint64_t limit) {
    if (!s.library_root) return fail("no library configured");
    auto opened = catalog::open_catalog(*s.library_root);
    if (!opened) return fail(std::move(opened.error()));
    catalog::Connection& conn = *opened;

    std::string path, kind;
    {
        auto st = conn.prepare("SELECT path, kind FROM archive_queue WHERE id=?1");
        if (!st) return fail(fmt::format("archive queue entry {} not found: {}", id, st.error()));
        st->bind(1, id);
        auto more = st->step();
        if (!more) return fail(fmt::format("archive queue entry {} not found: {}", id, more.error()));
        if (!*more) return fail(fmt::format("archive queue entry {} not found: no such row", id));
        path = st->column_text(0);
        kind = st->column_text(1);
    }
    // Every kind other than "zip" is read as RAR.
    const ArchiveFormat format = kind == "zip" ? ArchiveFormat::Zip : ArchiveFormat::Rar;

    struct stat info{};
    // A folder or device at the path is refused along with a missing file.
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        if (auto st = conn.prepare("UPDATE archive_queue SET state=?1 WHERE id=?2")) {
            st->bind(1, "failed").bind(2, id);
            (void)st->run();
        }
        store_error(conn, id, kArchiveUnreachable, path, "UPDATE archive_queue SET errors_json=?1 WHERE id=?2");
        return {};
    }

    lightroom::CatalogDecision decision = lightroom::catalog_decision(conn, "archive", id);
    if (decision.kind == lightroom::CatalogDecision::Kind::None) {
        std::vector<std::pair<std::string, bool>> listing;
        // An archive that cannot be listed here has no notice; the count says what is wrong.
        // Only the entries that are a sign by themselves are kept, in order: the signs found
        // among them are those of the whole listing, and memory does not grow with the archive.
        std::vector<std::pair<std::string, bool>> one(1);
        (void)walk_archive(path, format, [&](const ArchiveEntry& entry) {
            // The slot is filled afresh for each entry, so moving it into the listing below is
            // harmless.
            one[0] = {entry.name, entry.folder};
            if (lightroom::find_catalog_signals(one)) listing.push_back(std::move(one[0]));
            return true;
        });
        // The scan ends here with the row's state untouched and nothing counted. Counting waits
        // until catalog_decision answers something other than None.
        if (auto signals = lightroom::find_catalog_signals(listing)) {
            lightroom::record_catalog_notice(conn, "archive", id, signals->image_files_rel, signals->signals);
            notice(lightroom::make_catalog_notice("archive", id, path, signals->image_files_rel, signals->signals, "pending"));
            return {};
        }
        // Without signs there is nothing to ask, so everything counts. This choice is used for the
        // present scan and not stored.
        decision = lightroom::CatalogDecision{lightroom::CatalogDecision::Kind::Everything, {}};
    }

    if (auto st = conn.prepare("UPDATE archive_queue SET state=?1 WHERE id=?2")) {
        st->bind(1, "scanning").bind(2, id);
        (void)st->run();
    }
    QueueProgress report;
    report.queue_id = id;
    report.state = "scanning";
    progress(report);

    ArchiveCounts counts;
    {
        queue::StageTimer stage(queue::Stage::ReadingArchive);
        auto counted = count_archive_entries(path, format, s.include_videos, decision, stop, limit);
        if (!counted) {
            // An archive whose list of contents does not read cannot be imported: the row says
            // so, rather than waiting as if it had never been counted.
            if (counted.error().rfind("not a valid ", 0) != 0) return fail(std::move(counted.error()));
            auto st = conn.prepare("UPDATE archive_queue SET state='failed' WHERE id=?1");
            if (!st) return fail(std::move(st.error()));
            st->bind(1, id);
            if (auto done = st->run(); !done) return fail(std::move(done.error()));
            store_error(conn, id, unreadable_archive_sentence(counted.error()), path,
                        "UPDATE archive_queue SET errors_json=?1 WHERE id=?2");
            report.state = "failed";
            report.error_count = 1;
            progress(report);
            return {};
        }
        counts = *counted;
    }
    // Tested before the password and the totals, because a count cut short says nothing dependable
    // about the archive.
    if (counts.stopped || stop->load()) {
        requeue_archive(conn, id);
        return {};
    }
    // One encrypted file is enough to refuse the whole archive, so the totals gathered from its
    // other entries are not stored.
    if (counts.password) {
        core::Json record = core::Json::object();
        record["error"] = kPasswordProtected;
        record["path"] = path;
        auto st = conn.prepare("UPDATE archive_queue SET state='failed', errors_json=?1 WHERE id=?2");
        if (!st) return fail(std::move(st.error()));
        st->bind(1, core::Json::array({record}).dump()).bind(2, id);
        if (auto done = st->run(); !done) return fail(std::move(done.error()));
        report.state = "failed";
        progress(report);
        return {};
    }

    // What was not counted is kept as the row's errors, so its card says which entries and why.
    core::Json errors = core::Json::array();
    for (const EntryProblem& p : counts.problems) errors.push_back(core::Json{{"error", p.sentence}, {"path", p.path}});
    // With 130 problems of which 100 were kept, this adds one closing record that speaks of 30
    // more entries.
    if (counts.problem_count > counts.problems.size())
        errors.push_back(core::Json{
            {"error", fmt::format("{} more entries of this archive were not counted for reasons like those above",
                                  counts.problem_count - counts.problems.size())},
            {"path", path}});
    // The placeholders are numbered, so their order in the text does not matter: 1 and 2 are the
    // totals, 3 to 12 the five kinds, 13 the row id and 14 the errors.
    auto st = conn.prepare(
        "UPDATE archive_queue SET state='queued', total=?1, total_bytes=?2, raw_count=?3, raw_bytes=?4, "
        "nonraw_count=?5, nonraw_bytes=?6, likely_screenshot_count=?7, likely_screenshot_bytes=?8, video_count=?9, "
        "video_bytes=?10, other_count=?11, other_bytes=?12, errors_json=?14 WHERE id=?13");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, clamp64(counts.total)).bind(2, clamp64(counts.total_bytes));
    // Each kind takes a count and a byte slot side by side: kind 0 fills 3 and 4, kind 4 fills 11
    // and 12.
    for (int k = 0; k < 5; ++k)
        st->bind(3 + 2 * k, clamp64(counts.count[static_cast<std::size_t>(k)]))
            .bind(4 + 2 * k, clamp64(counts.bytes[static_cast<std::size_t>(k)]));
    st->bind(13, id).bind(14, errors.dump());
    if (auto done = st->run(); !done) return fail(std::move(done.error()));

    report.state = "queued";
    // The full number of problems, which can be larger than the list stored with the row.
    report.error_count = counts.problem_count;
    report.total = counts.total;
    report.total_bytes = counts.total_bytes;
    report.raw_count = counts.count[0];
    report.raw_bytes = counts.bytes[0];
    report.nonraw_count = counts.count[1];
    report.nonraw_bytes = counts.bytes[1];
    report.likely_screenshot_count = counts.count[2];
    report.likely_screenshot_bytes = counts.bytes[2];
    report.video_count = counts.count[3];
    report.video_bytes = counts.bytes[3];
    report.other_count = counts.count[4];
    report.other_bytes = counts.bytes[4];
    progress(report);
    return {};
}

void run_archive_queue(SingleRowScan captured) {
    const int64_t id = captured.id;
    Status result;
    try {
        result = scan_queued_archive(captured.settings, id, captured.stop, &emit_archive_progress, &lightroom::emit_catalog_notice);
    } catch (...) {
        result = fail("the scan crashed: " + crash_message(std::current_exception()));
        // After a throw the row is queued again without a look at its state. The check further
        // down then finds it no longer "scanning" and leaves it alone.
        if (captured.library_root)
            if (auto conn = catalog::open_catalog(*captured.library_root)) requeue_archive(*conn, id);
    }
    if (!result) {
        if (captured.library_root) {
            if (auto conn = catalog::open_catalog(*captured.library_root)) {
                bool scanning = false;
                if (auto st = conn->prepare("SELECT state FROM archive_queue WHERE id=?1")) {
                    st->bind(1, id);
                    auto more = st->step();
                    // Only a row still marked "scanning" is put back, so one already marked failed
                    // keeps that verdict.
                    scanning = more && *more && st->column_text(0) == "scanning";
                }
                if (scanning) requeue_archive(*conn, id);
            }
        }
        emit_scan_failed(result.error());
    }
    // Released last, after the row and the messages are settled, so whoever takes the guard next
    // does not meet a half-finished scan.
    if (captured.guard) captured.guard->release();
}

}  // namespace queue
