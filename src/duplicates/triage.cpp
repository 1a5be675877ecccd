/*
 * Sorts the open duplicate groups into patterns, six-word keys for how a group's copies relate,
 * and keeps totals for each pattern in the catalog. The scan job reads groups in id order in
 * batches, assesses them on worker threads, folds the outcomes into a map on its own thread and
 * saves that map with the counters and a cursor, so a paused scan can go on from its last save.
 * The board, status and sample readers work from those saved tables, while samples are looked up
 * again among the groups still open. The commands at the end open a catalog connection of their
 * own for each read and pass it to these readers. A key travels as text joined with bars, and the
 * parser that takes it apart admits just the words listed at the top.
 */
#include "duplicates/triage.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "catalog/rows.h"
#include "core/text.h"
#include "duplicates/groups.h"
#include "governor/governor.h"
#include "jobs/params.h"
#include "jobs/runner.h"
#include "settings/folders.h"
#include "settings/settings.h"

namespace triage {

namespace fs = std::filesystem;

namespace {

// The words admitted at each position of a pattern key. pattern_key_of_group produces them and
// parse_pattern_key checks against them, so a new word has to be added in both places; a stored
// row with a word missing here is passed over when totals or the board are loaded.
constexpr std::array<std::string_view, 2> kKinds{"exact", "similar"};
constexpr std::array<std::string_view, 3> kRelations{"same", "differ", "unknown"};
constexpr std::array<std::string_view, 4> kBuckets{"near-identical", "2x", "10x+", "unknown"};
constexpr std::array<std::string_view, 4> kTimes{"same-second", "same-day", "differ", "unknown"};
constexpr std::array<std::string_view, 3> kFolders{"same-folder", "cross-folder", "unknown"};

// Exact, case-sensitive match: "Exact" or an empty piece is not admitted.
template <std::size_t N>
bool admitted(const std::array<std::string_view, N>& words, std::string_view w) {
    return std::find(words.begin(), words.end(), w) != words.end();
}

// The wording shared by failures to read a catalog value: what was being read, then the cause.
std::string unreadable(std::string_view what, const std::string& cause) {
    return fmt::format("Orrerium could not read {}: {}", what, cause);
}

constexpr std::string_view kPatternsUnreadable = "Orrerium could not read the duplicate patterns it found: ";

// A JSON array of integers, or an empty list for any other text.
std::vector<int64_t> read_id_list(const std::string& text) {
    // Parsing runs with exceptions off, so malformed text yields a value that is not an array and
    // falls out at the first check. One element that is not an integer discards the whole list,
    // including ids already collected: [3,"x",8] gives an empty list, not 3 and 8.
    std::vector<int64_t> out;
    const core::Json parsed = core::Json::parse(text, nullptr, false);
    if (!parsed.is_array()) return out;
    for (const auto& v : parsed) {
        if (!v.is_number_integer()) return {};
        // An unsigned number above the signed maximum would change its value in the conversion
        // below, and the result could name a different group.
        if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return {};
        out.push_back(v.get<int64_t>());
    }
    return out;
}

// Writes the form read_id_list reads back: {3, 8} becomes [3,8], and no ids become [].
std::string id_list_text(const std::vector<int64_t>& ids) {
    std::string out = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? "," : "") + std::to_string(ids[i]);
    return out + "]";
}

// The folder part of a path, normalised so that two spellings of one folder compare equal:
// "C:/Pics/A.JPG" gives "c:\pics". Lower-casing covers ASCII letters, so names that differ in the
// case of other letters stay different. A bare file name has no separator and gives an empty
// folder.
std::string folder_of(std::string_view source_path) {
    std::string path = core::ascii_lower(core::trim_white_space(source_path));
    std::replace(path.begin(), path.end(), '/', '\\');
    const auto cut = path.rfind('\\');
    return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

// For counts that are shown or reported: a failed query and a missing value both read as 0, so a
// caller cannot tell either from a real zero.
int64_t count_or_zero(catalog::Connection& conn, std::string_view sql) {
    auto v = conn.query_int(sql);
    return v && *v ? **v : 0;
}

}  // namespace

// The six words in a fixed order, the same order parse_pattern_key expects and the table's key
// columns are selected in. For example: similar|differ|same|2x|same-day|cross-folder.
std::string key_text(const PatternKey& k) {
    return fmt::format("{}|{}|{}|{}|{}|{}", k.kind, k.dims_relation, k.format_relation, k.bytes_bucket, k.time_relation,
                       k.folder_relation);
}

// The inverse of key_text, and the check on keys that come from a request or from the catalog.
// Text is cut at each bar, empty pieces included, so a trailing bar makes a seventh piece and the
// key is refused.
std::optional<PatternKey> parse_pattern_key(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        const auto bar = text.find('|', start);
        pieces.push_back(text.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
        if (bar == std::string_view::npos) break;
        start = bar + 1;
    }
    // The count has to be settled before the pieces are indexed below; empty text still yields one
    // piece, so it ends here too.
    if (pieces.size() != 6) return std::nullopt;
    if (!admitted(kKinds, pieces[0]) || !admitted(kRelations, pieces[1]) || !admitted(kRelations, pieces[2]) ||
        !admitted(kBuckets, pieces[3]) || !admitted(kTimes, pieces[4]) || !admitted(kFolders, pieces[5]))
        return std::nullopt;
    return PatternKey{std::string(pieces[0]), std::string(pieces[1]), std::string(pieces[2]),
                      std::string(pieces[3]), std::string(pieces[4]), std::string(pieces[5])};
}

// Compares the members with the first one, which is enough to tell whether they agree, since
// agreeing with the first means agreeing with each other. For each relation two facts are
// gathered, whether the values are known and whether they match, and "unknown" wins: one member
// without a width makes the size relation unknown even if two others plainly differ.
PatternKey pattern_key_of_group(std::string_view kind, std::span<const catalog::GroupMemberRow> members) {
    PatternKey key;
    // Anything other than "exact" counts as similar, so the key keeps to the admitted words.
    key.kind = kind == "exact" ? "exact" : "similar";
    // The first member is the reference for what follows, so an empty group has to leave before
    // front() is called.
    if (members.empty()) return {key.kind, "unknown", "unknown", "unknown", "unknown", "unknown"};
    const auto& first = members.front();

    bool dims_known = true, dims_same = true;
    bool formats_known = true, formats_same = true;
    bool bytes_known = true;
    int64_t smallest = 0, largest = 0;
    bool times_known = true, same_second = true, same_day = true;
    bool folders_known = true, folders_same = true;

    // Prepared once, in the same normal form the loop gives the other members' values. The first
    // member also passes through the loop, which is how its own missing values turn a relation to
    // unknown.
    const std::string first_format = core::ascii_lower(first.format);
    const std::string first_time(core::trim_white_space(first.taken_at));
    const std::string first_folder = folder_of(first.source_path);
    for (const auto& m : members) {
        // The reference's own width and height are tested before they are dereferenced; when they
        // are missing, the first pass of the loop has already made the relation unknown, so the
        // value of dims_same no longer matters.
        if (!m.width || !m.height) dims_known = false;
        else if (!first.width || !first.height || *m.width != *first.width || *m.height != *first.height)
            dims_same = false;

        if (m.format.empty()) formats_known = false;
        else if (core::ascii_lower(m.format) != first_format) formats_same = false;

        if (m.bytes <= 0) {
            bytes_known = false;
        } else {
            // Zero stands for "none seen yet"; it cannot be mistaken for a real size, because
            // sizes of zero or less are turned away above.
            smallest = smallest == 0 ? m.bytes : std::min(smallest, m.bytes);
            largest = std::max(largest, m.bytes);
        }

        const std::string time(core::trim_white_space(m.taken_at));
        // A time that does not parse makes the relation unknown and is not compared. Readable
        // times are compared as text: the whole trimmed string for the second, its first ten
        // characters for the day. The members' separate subsecond value plays no part.
        if (!catalog::parse_moment(time)) {
            times_known = false;
        } else {
            if (time != first_time) same_second = false;
            if (time.substr(0, 10) != first_time.substr(0, 10)) same_day = false;
        }

        // A blank path is unknown, but a path without a folder is known and has the empty folder,
        // so two bare file names count as coming from the same folder.
        if (core::trim_white_space(m.source_path).empty()) folders_known = false;
        else if (folder_of(m.source_path) != first_folder) folders_same = false;
    }

    key.dims_relation = !dims_known ? "unknown" : dims_same ? "same" : "differ";
    key.format_relation = !formats_known ? "unknown" : formats_same ? "same" : "differ";
    if (!bytes_known) {
        key.bytes_bucket = "unknown";
    } else {
        // With the sizes known, each member's is above zero and there is at least one member, so
        // the divisor is not zero. "2x" covers the whole span between the outer buckets: 4,300,000
        // against 4,000,000 bytes is 1.075 and near-identical, 3,000,000 against 1,000,000 is 3
        // and "2x", and exactly 10 is already "10x+".
        const double r = static_cast<double>(largest) / static_cast<double>(smallest);
        key.bytes_bucket = r <= 1.1 ? "near-identical" : r >= 10.0 ? "10x+" : "2x";
    }
    key.time_relation = !times_known ? "unknown" : same_second ? "same-second" : same_day ? "same-day" : "differ";
    key.folder_relation = !folders_known ? "unknown" : folders_same ? "same-folder" : "cross-folder";
    return key;
}

// Decides how one group counts, from the work item alone and without the catalog, so worker
// threads can run it side by side. The order of the checks settles groups that fit more than one
// case: a missing name comes before a note, and a note before a RAW and JPEG pair. Key, member
// count and bytes are filled in for a pattern outcome and left at their defaults otherwise.
GroupOutcome assess_group(const WorkItem& item) {
    GroupOutcome out;
    const bool unnamed = std::any_of(item.members.begin(), item.members.end(), [](const auto& m) {
        return core::trim_white_space(m.original_name).empty();
    });
    // A group without members, or with a member whose name is blank, goes back with the outcome's
    // default kind. read_batch gives a blank name when neither the photo row nor the duplicate row
    // supplies one.
    if (item.members.empty() || unnamed) return out;
    if (!item.note.empty()) {
        out.kind = GroupOutcome::Kind::Edited;
        return out;
    }
    if (conflicts::is_raw_jpeg_pair(item.members)) {
        out.kind = GroupOutcome::Kind::Pair;
        return out;
    }
    out.kind = GroupOutcome::Kind::Pattern;
    out.key = pattern_key_of_group(item.kind, item.members);
    out.member_count = static_cast<int64_t>(item.members.size());
    // The estimate is what goes if the largest copy stays: 5, 3 and 2 MB sum to 10, less 5, so 5
    // MB. RAW members count towards the largest but not towards the sum, so the difference can
    // fall below zero: a 25 MB RAW beside JPEGs of 5 and 4 MB gives 9 - 25, held at 0. Negative
    // sizes add nothing.
    int64_t sum = 0, largest = 0;
    for (const auto& m : item.members) {
        largest = std::max(largest, m.bytes);
        if (!conflicts::is_raw_member(m)) sum += std::max<int64_t>(m.bytes, 0);
    }
    out.reclaimable_bytes = std::max<int64_t>(0, sum - largest);
    return out;
}

// Gives the counters of the last save, or freshly made ones when there is no row or a value cannot
// be read. The values go through an array so that a failure on the third column cannot return a
// mix of stored and default counts. The column order has to match the field order of ScanCounters,
// since the result is built by position.
ScanCounters load_scan_counters(catalog::Connection& conn) {
    ScanCounters c;
    auto st = conn.prepare(
        "SELECT groups_scanned, skipped_pairs, skipped_edited, skipped_incomplete FROM triage_scan_meta WHERE id=1");
    if (!st) return c;
    auto row = st->step();
    if (!row || !*row) return c;
    int64_t v[4];
    for (int i = 0; i < 4; ++i) {
        auto n = catalog::rows::integer(*st, i);
        if (!n) return c;
        v[i] = *n;
    }
    return {v[0], v[1], v[2], v[3]};
}

// Reads the saved totals back into the form fold adds to, so a resumed scan continues from them. A
// failed step is an error and not an end of rows: going on with half a map would lead the next
// save to overwrite good totals with smaller ones.
Result<PatternMap> load_pattern_totals(catalog::Connection& conn) {
    auto st = conn.prepare(
        "SELECT kind, dims_relation, format_relation, bytes_bucket, time_relation, folder_relation, group_count, "
        "member_count, reclaimable_bytes, sample_group_ids FROM triage_patterns");
    if (!st) return fail(std::string(kPatternsUnreadable) + st.error());
    PatternMap map;
    for (;;) {
        auto row = st->step();
        if (!row) return fail(std::string(kPatternsUnreadable) + row.error());
        if (!*row) return map;
        // Joining the six columns with bars lets parse_pattern_key do the checking. A row it
        // refuses is skipped and does not fail the load.
        std::string words;
        for (int i = 0; i < 6; ++i) words += (i ? "|" : "") + st->column_text(i);
        auto key = parse_pattern_key(words);
        if (!key) continue;
        PatternTotals t;
        t.group_count = st->column_int(6);
        t.member_count = st->column_int(7);
        t.reclaimable_bytes = st->column_int(8);
        t.sample_group_ids = read_id_list(st->column_text(9));
        map[*key] = std::move(t);
    }
}

// Writes the pattern totals, the scan's single meta row and the job's checkpoint in one
// transaction, so a crash part-way cannot leave new totals beside an old cursor, which would count
// groups twice on resume. The caller must pass a cursor that matches the map: the id of the last
// group folded into it. No transaction may be open on the connection, because SQLite refuses a
// BEGIN inside another.
Status save_scan_state(catalog::Connection& conn, std::optional<int64_t> job_id, const PatternMap& map,
                       const ScanCounters& counters, int64_t groups_total, int64_t cursor, std::string_view state,
                       bool finished) {
    if (auto begun = conn.exec("BEGIN"); !begun) return begun;
    // The failure that led here is the one reported, so the rollback's own result is dropped.
    const auto roll_back = [&](std::string error) -> Status {
        (void)conn.exec("ROLLBACK");
        return fail(std::move(error));
    };
    {
        // The map holds running totals, not increments, so a conflicting row is replaced, not
        // added to, and saving the same map twice changes no count. Rows whose pattern is absent
        // from the map are left alone; a fresh scan clears the table beforehand.
        auto st = conn.prepare(
            "INSERT INTO triage_patterns(kind, dims_relation, format_relation, bytes_bucket, time_relation, "
            "folder_relation, group_count, member_count, reclaimable_bytes, sample_group_ids, scanned_at) VALUES "
            "(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10, datetime('now','localtime')) ON CONFLICT(kind, dims_relation, "
            "format_relation, bytes_bucket, time_relation, folder_relation) DO UPDATE SET "
            "group_count=excluded.group_count, member_count=excluded.member_count, "
            "reclaimable_bytes=excluded.reclaimable_bytes, sample_group_ids=excluded.sample_group_ids, "
            "scanned_at=excluded.scanned_at");
        if (!st) return roll_back(st.error());
        for (const auto& [k, t] : map) {
            // One prepared statement serves the whole map; SQLite needs it reset after a run
            // before it takes new bindings.
            st->reset();
            st->bind(1, k.kind).bind(2, k.dims_relation).bind(3, k.format_relation).bind(4, k.bytes_bucket);
            st->bind(5, k.time_relation).bind(6, k.folder_relation).bind(7, t.group_count).bind(8, t.member_count);
            st->bind(9, t.reclaimable_bytes).bind(10, id_list_text(t.sample_group_ids));
            if (auto ok = st->run(); !ok) return roll_back(ok.error());
        }
    }
    {
        // The row with id 1 is the only one this code uses. started_at is missing from the update
        // list, so later saves keep the time of the first, until a fresh scan deletes the row.
        // finished_at is in the list and becomes NULL again with each save that does not finish
        // the scan.
        auto st = conn.prepare(
            "INSERT INTO triage_scan_meta(id, state, groups_total, groups_scanned, skipped_pairs, skipped_edited, "
            "skipped_incomplete, started_at, finished_at) VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6, COALESCE((SELECT "
            "started_at FROM triage_scan_meta WHERE id=1), datetime('now','localtime')), CASE WHEN ?7 THEN "
            "datetime('now','localtime') ELSE NULL END) ON CONFLICT(id) DO UPDATE SET state=excluded.state, "
            "groups_total=excluded.groups_total, groups_scanned=excluded.groups_scanned, "
            "skipped_pairs=excluded.skipped_pairs, skipped_edited=excluded.skipped_edited, "
            "skipped_incomplete=excluded.skipped_incomplete, finished_at=excluded.finished_at");
        if (!st) return roll_back(st.error());
        st->bind(1, state).bind(2, groups_total).bind(3, counters.groups_scanned).bind(4, counters.skipped_pairs);
        st->bind(5, counters.skipped_edited).bind(6, counters.skipped_incomplete).bind(7, finished ? 1 : 0);
        if (auto ok = st->run(); !ok) return roll_back(ok.error());
    }
    // Without a job id there is no row to keep a checkpoint in, and the totals are saved alone.
    if (job_id)
        if (auto st = conn.prepare("UPDATE jobs SET checkpoint=?1 WHERE id=?2")) {
            st->bind(1, cursor).bind(2, *job_id);
            (void)st->run();
        }
    if (auto committed = conn.exec("COMMIT"); !committed) return roll_back(committed.error());
    return {};
}

// The detail sent with progress reports and with the job's end. The reclaimable bytes are summed
// over the map at each call, so they include batches not yet saved.
core::Json progress_detail(uint64_t workers, const ScanCounters& counters, const PatternMap& map,
                           int64_t groups_total) {
    int64_t reclaimable = 0;
    for (const auto& [_, t] : map) reclaimable += t.reclaimable_bytes;
    core::Json d = core::Json::object();
    d["phase"] = "triage_scan";
    d["patterns"] = map.size();
    d["groups_scanned"] = counters.groups_scanned;
    // The total is counted once when the job starts or resumes, while the scanned count carries
    // over a pause. Groups resolved or added in between can push it past the total: 120 scanned of
    // 100 gives 0 remaining, not -20.
    d["remaining"] = std::max<int64_t>(0, groups_total - counters.groups_scanned);
    d["reclaimable_bytes"] = reclaimable;
    d["skipped_pairs"] = counters.skipped_pairs;
    d["skipped_edited"] = counters.skipped_edited;
    d["skipped_incomplete"] = counters.skipped_incomplete;
    d["workers"] = workers;
    return d;
}

namespace {

// One batch's groups and their members, read on the job's connection.
Result<std::vector<WorkItem>> read_batch(catalog::Connection& conn, int64_t cursor) {
    // Pages by id and not by offset: the next batch starts after the last id seen, so groups
    // resolved between two batches cannot shift others out of the window. The ascending order is
    // relied on here and in the job, where the last item's id bounds the member query and becomes
    // the next cursor. An empty list means no open group is left after the cursor.
    std::vector<WorkItem> items;
    {
        auto st = conn.prepare(
            "SELECT id, kind, COALESCE(note,'') FROM dup_groups WHERE resolved_at IS NULL AND id > ?1 ORDER BY id "
            "LIMIT ?2");
        if (!st) return fail(st.error());
        st->bind(1, cursor).bind(2, kBatchSize);
        for (;;) {
            auto row = st->step();
            if (!row) return fail(row.error());
            if (!*row) break;
            auto id = catalog::rows::integer(*st, 0);
            auto kind = catalog::rows::text(*st, 1);
            auto note = catalog::rows::text(*st, 2);
            if (!id || !kind || !note)
                return fail(unreadable("the duplicate groups still to be looked at",
                                       !id ? id.error() : !kind ? kind.error() : note.error()));
            items.push_back(WorkItem{*id, std::move(*kind), std::move(*note), {}});
        }
    }
    // The member query takes its upper bound from the last item, so there has to be one.
    if (items.empty()) return items;
    // Maps a group id to its place in the batch, so a single query can fetch the members of the
    // whole batch and hand each to its group.
    std::unordered_map<int64_t, std::size_t> at;
    for (std::size_t i = 0; i < items.size(); ++i) at[items[i].id] = i;
    // The member loader's columns first, so the shared row reader applies; the group id last.
    auto st = conn.prepare(
        "SELECT m.id, m.photo_id, m.duplicate_id, m.bytes, m.width, m.height, m.format, m.taken_at, m.source_path, "
        "m.likeness, m.is_raw_linked, COALESCE(p.rel_path,''), COALESCE(p.original_abs_path,''), "
        "COALESCE(d.archive_path,''), COALESCE(p.hash, COALESCE(d.hash,'')), COALESCE(p.original_name, "
        "COALESCE(d.original_name,'')), p.subsec_ms, m.kept, m.group_id FROM dup_members m LEFT JOIN photos p ON "
        "p.id = m.photo_id LEFT JOIN duplicates d ON d.id = m.duplicate_id WHERE m.group_id > ?1 AND m.group_id <= ?2 "
        "ORDER BY m.group_id, m.id");
    if (!st) return fail(st.error());
    st->bind(1, cursor).bind(2, items.back().id);
    for (;;) {
        auto row = st->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        auto member = catalog::map_wide_photo_row(*st);
        if (!member) return fail(unreadable("the copies inside these duplicate groups", member.error()));
        auto it = at.find(st->column_int(18));
        // Members of a group resolved since the batch was read belong to no work item.
        if (it != at.end()) items[it->second].members.push_back(std::move(*member));
    }
    return items;
}

using Results = std::vector<std::pair<int64_t, GroupOutcome>>;

// Assesses the items on `workers` threads (or the calling thread for small work), each
// checking both flags before it takes the next item. Fewer results than items means a flag
// was raised.
Results assess_batch(const std::vector<WorkItem>& items, uint64_t workers, const core::SharedFlag& stop,
                     const core::SharedFlag& pause) {
    // Reserved for the full batch, one slot per item. With several threads the results arrive in
    // the order they finish, so the caller sorts them.
    Results results;
    results.reserve(items.size());
    const auto raised = [&] { return stop->load() || pause->load(); };
    if (workers < 2 || items.size() < 2) {
        for (const auto& item : items) {
            if (raised()) break;
            results.emplace_back(item.id, assess_group(item));
        }
        return results;
    }
    std::atomic<std::size_t> next{0};
    std::mutex guard;
    const auto work = [&] {
        for (;;) {
            if (raised()) return;
            // The atomic counter hands each index to exactly one thread. The flags are checked
            // before an index is taken and not after, so an item once taken is also finished, and
            // a flag raised when the last item is already taken still leaves a full set of
            // results.
            const std::size_t i = next.fetch_add(1);
            if (i >= items.size()) return;
            GroupOutcome outcome = assess_group(items[i]);
            // The assessment above runs without the lock; just the append to the shared list is
            // serialised.
            std::lock_guard lock(guard);
            results.emplace_back(items[i].id, std::move(outcome));
        }
    };
    std::vector<std::jthread> threads;
    threads.reserve(workers);
    for (uint64_t t = 0; t < workers; ++t) {
        // The system may refuse another thread. That is no reason to fail the scan, as fewer
        // threads still drain the same counter.
        try {
            threads.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // the threads that did start share the items; see below for none at all
        }
    }
    // If not even one thread started, the calling thread does the work, so a short result still
    // means a raised flag and nothing else.
    if (threads.empty()) work();
    // The join has to come before the return: the threads hold references to results, guard and
    // next, which live in this call.
    threads.clear();  // joins
    return results;
}

// Adds one batch's outcomes to the running totals, on the job's thread, so the map needs no lock.
// groups_scanned is left to the caller, which counts skipped groups as well.
void fold(PatternMap& map, ScanCounters& counters, const Results& results) {
    for (const auto& [id, outcome] : results) {
        switch (outcome.kind) {
            case GroupOutcome::Kind::Pair: ++counters.skipped_pairs; break;
            case GroupOutcome::Kind::Edited: ++counters.skipped_edited; break;
            case GroupOutcome::Kind::Incomplete: ++counters.skipped_incomplete; break;
            case GroupOutcome::Kind::Pattern: {
                // The first group of a pattern creates its entry. The groups that reach a pattern
                // first give its samples, and as the caller sorts by id, those are the four lowest
                // ids scanned.
                PatternTotals& t = map[outcome.key];
                ++t.group_count;
                t.member_count += outcome.member_count;
                t.reclaimable_bytes += outcome.reclaimable_bytes;
                if (t.sample_group_ids.size() < 4) t.sample_group_ids.push_back(id);
                break;
            }
        }
    }
}

}  // namespace

// Runs or resumes the scan. Three things must stay in step: the map and counters in memory, the
// cursor up to which they hold, and saved_cursor, up to which the catalog holds them. A failure
// returns at once and leaves the last save as it stands.
jobs::JobOutcome run_triage_scan_job(jobs::JobInputs& in, const ScanTools& tools) {
    using Clock = std::chrono::steady_clock;
    in.progress.phase_started("preparing");
    catalog::Connection& conn = in.conn;

    const std::optional<int64_t> job_id = jobs::param_int(in.params, "job_id");
    // Stays 0, meaning a scan from the start, when there is no job id, no such row or the read
    // fails. Any other value is the id of the last group included in the saved totals.
    int64_t checkpoint = 0;
    if (job_id)
        if (auto st = conn.prepare("SELECT checkpoint FROM jobs WHERE id=?1")) {
            st->bind(1, *job_id);
            if (auto row = st->step(); row && *row) checkpoint = st->column_int(0);
        }
    const int64_t groups_total = count_or_zero(conn, "SELECT COUNT(*) FROM dup_groups WHERE resolved_at IS NULL");

    PatternMap map;
    ScanCounters counters;
    // A fresh scan clears the earlier result first, since saves never delete patterns that no
    // longer occur. The empty state is then saved at once, so the status shows a running scan
    // before the first batch is through. A resumed scan needs the stored totals instead, because
    // it reads groups from the checkpoint on.
    if (checkpoint <= 0) {
        if (auto cleared = conn.exec("DELETE FROM triage_patterns; DELETE FROM triage_scan_meta;"); !cleared)
            return jobs::JobOutcome::failed(cleared.error());
        if (auto saved = save_scan_state(conn, job_id, map, counters, groups_total, 0, "running", false); !saved)
            return jobs::JobOutcome::failed(saved.error());
        checkpoint = 0;
    } else {
        counters = load_scan_counters(conn);
        auto loaded = load_pattern_totals(conn);
        if (!loaded) return jobs::JobOutcome::failed(loaded.error());
        map = std::move(*loaded);
    }

    // How many threads the next batch may use. It is asked again for each batch, so a changed
    // budget takes effect while the scan runs. A workers function in the tools replaces the
    // governor, and an answer of 0 becomes 1 so that the scan still moves.
    const auto budget = [&]() -> uint64_t {
        uint64_t n = 0;
        if (tools.workers) {
            n = tools.workers();
        } else {
            const std::string paths[] = {in.root.string()};
            n = governor::budget_for_job(in.settings.perf_mode, paths).workers_now;
        }
        return n == 0 ? 1 : n;
    };
    uint64_t workers = budget();
    auto last_report = Clock::now();
    int64_t cursor = checkpoint;
    int64_t saved_cursor = checkpoint;
    int batches = 0;
    const auto report = [&] {
        // Negative values are lifted to 0 before the cast, which would otherwise turn them into
        // enormous unsigned numbers.
        in.progress.report(static_cast<uint64_t>(std::max<int64_t>(counters.groups_scanned, 0)),
                           static_cast<uint64_t>(std::max<int64_t>(groups_total, 0)),
                           progress_detail(workers, counters, map, groups_total));
        last_report = Clock::now();
    };

    for (;;) {
        // A request seen here falls between two batches, where the map and the cursor agree, so
        // the closing save below can keep the work done so far.
        if (in.stop->load() || in.pause->load()) break;
        auto items = read_batch(conn, cursor);
        if (!items) return jobs::JobOutcome::failed(items.error());
        if (items->empty()) break;
        workers = budget();

        Results results = assess_batch(*items, workers, in.stop, in.pause);
        // Threads finish in varying order. Sorting by group id makes the chosen samples the same
        // however many workers ran.
        std::sort(results.begin(), results.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        // Fewer results than items means the batch was cut short. Its results are not folded, and
        // the map is put back to the saved state to match saved_cursor. If the last save was at id
        // 400 and the cut comes in the batch after 600, totals and checkpoint both return to 400
        // and the resumed scan reads the ids above it.
        if (results.size() < items->size()) {
            // Caught half-way: everything since the last save is looked at again on resume.
            auto reloaded = load_pattern_totals(conn);
            if (!reloaded) return jobs::JobOutcome::failed(reloaded.error());
            map = std::move(*reloaded);
            counters = load_scan_counters(conn);
            (void)save_scan_state(conn, job_id, map, counters, groups_total, saved_cursor, "partial", false);
            auto detail = progress_detail(workers, counters, map, groups_total);
            return in.stop->load() ? jobs::JobOutcome::cancelled(std::move(detail))
                                   : jobs::JobOutcome::paused(std::move(detail));
        }
        fold(map, counters, results);
        // Counts the whole batch, skipped groups included, so the figure can be set against the
        // number of open groups.
        counters.groups_scanned += static_cast<int64_t>(items->size());
        const int64_t last_id = items->back().id;
        // Saving after several batches and not after each keeps down the number of transactions.
        // The cursor written is this batch's last id, because the batch is already in the map.
        if (++batches >= kBatchesPerSave) {
            if (auto saved = save_scan_state(conn, job_id, map, counters, groups_total, last_id, "running", false);
                !saved)
                return jobs::JobOutcome::failed(saved.error());
            batches = 0;
            saved_cursor = last_id;
        }
        // At most about five reports a second, however fast the batches go by.
        if (Clock::now() - last_report > std::chrono::milliseconds(200)) report();
        cursor = last_id;
    }

    // Both flags are read once, so the state saved and the outcome returned agree even if a flag
    // is raised in between. A flag raised just after the last batch still counts as unfinished;
    // resuming then finds no more groups and completes.
    const bool stopped = in.stop->load(), paused = in.pause->load();
    const bool finished = !stopped && !paused;
    // Also writes the batches folded since the last periodic save, with the cursor that matches
    // them.
    if (auto saved = save_scan_state(conn, job_id, map, counters, groups_total, cursor,
                                     finished ? "complete" : "partial", finished);
        !saved)
        return jobs::JobOutcome::failed(saved.error());
    // Sent whatever the time since the last report, so the final figures are shown. When both
    // flags are up, the stop request decides the outcome.
    report();
    auto detail = progress_detail(workers, counters, map, groups_total);
    if (stopped) return jobs::JobOutcome::cancelled(std::move(detail));
    if (paused) return jobs::JobOutcome::paused(std::move(detail));
    return jobs::JobOutcome::done(std::move(detail));
}

// The totals of one pattern, for a caller that already holds its key. None is returned both when
// the pattern is not on the board and when its row cannot be read. The sample ids are not fetched
// and stay empty in the result.
std::optional<PatternTotals> pattern_totals(catalog::Connection& conn, const PatternKey& key) {
    auto st = conn.prepare(
        "SELECT group_count, member_count, reclaimable_bytes FROM triage_patterns WHERE kind=?1 AND "
        "dims_relation=?2 AND format_relation=?3 AND bytes_bucket=?4 AND time_relation=?5 AND folder_relation=?6");
    if (!st) return std::nullopt;
    st->bind(1, key.kind).bind(2, key.dims_relation).bind(3, key.format_relation).bind(4, key.bytes_bucket);
    st->bind(5, key.time_relation).bind(6, key.folder_relation);
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    PatternTotals t;
    auto g = catalog::rows::integer(*st, 0), m = catalog::rows::integer(*st, 1), r = catalog::rows::integer(*st, 2);
    if (!g || !m || !r) return std::nullopt;
    t.group_count = *g;
    t.member_count = *m;
    t.reclaimable_bytes = *r;
    return t;
}

// ---- the board

std::pair<std::string_view, std::string_view> describe_pattern(const PatternKey& k) {
    // The first matching description wins, so the order of the tests is part of the meaning, with
    // narrow cases ahead of the broad ones that would swallow them. Both views point at string
    // literals and stay valid after the key is gone.
    if (k.kind == "exact") {
        if (k.folder_relation == "same-folder")
            return {"The same file, twice in one folder",
                    "Byte-for-byte identical files that came from the same folder \u2014 usually a copy made and left "
                    "behind, like \u201cIMG_0042 (1).jpg\u201d. The copies are the same file, so keeping one loses "
                    "nothing."};
        if (k.folder_relation == "cross-folder")
            return {"The same file, copied into two places",
                    "Byte-for-byte identical files that arrived from different folders \u2014 a backup drive and a "
                    "camera card holding the same picture, say. Nothing is lost by keeping one: the copies are the "
                    "same file. This is normally the biggest and the safest group on the board."};
        return {"The same file, in more than one place",
                "Byte-for-byte identical files. Orrerium has no record of where some of them came from, so it cannot "
                "say whether they were copied across folders or sat side by side."};
    }
    // A similar key with differing sizes, one format and "2x" is called a resized copy. With
    // near-identical bytes the same key falls through to the plainer text about a different size.
    const bool big_bytes = k.bytes_bucket == "2x" || k.bytes_bucket == "10x+";
    if (k.dims_relation == "differ" && k.format_relation == "same" && big_bytes)
        return {"A resized copy",
                "The same picture at two sizes in the same file type \u2014 an email or web copy made from the "
                "full-size one. The smaller file has less picture in it, and it cannot be made bigger again."};
    // Has to stand before the general test for differing formats, which would otherwise catch
    // these groups too.
    if (k.dims_relation == "same" && k.format_relation == "differ" && k.bytes_bucket == "10x+" &&
        k.time_relation == "same-second")
        return {"A RAW and its JPEG",
                "A RAW and a JPEG of the same shot. Orrerium now treats those as ONE photo with two files, so this "
                "should not be appearing here at all \u2014 if this card has any groups in it, run \u201cResolve RAW "
                "+ JPEG pairs\u201d under Library tools first and scan again."};
    // Tested before format, bytes and time, so a group with an unmeasured picture gets this text
    // whatever its other relations say.
    if (k.dims_relation == "unknown")
        return {"Look-alikes Orrerium cannot measure yet",
                "Pictures that look alike, but Orrerium could not read the size of at least one of them \u2014 a "
                "photo format this computer has no decoder for, or a file it has not measured yet. It will not guess "
                "which is better. Run \u201cPrepare data\u201d, or install the decoder package the Duplicates page "
                "names, then scan again."};
    if (k.format_relation == "differ")
        return {"The same picture saved in another file type",
                "The same picture held in two different file types \u2014 a PNG and a JPEG of one image, for "
                "instance. Which one is worth keeping depends on what you use it for, so look at a sample before "
                "deciding."};
    if (k.dims_relation == "differ")
        return {"The same picture at a different size",
                "The same picture at two different pixel sizes. The smaller one has less picture in it, and "
                "enlarging it later cannot bring the detail back."};
    if (k.bytes_bucket == "near-identical")
        return {"The same picture, saved again",
                "The same picture saved more than once at almost the same size \u2014 usually the same file re-saved "
                "by another program, so the versions differ in their internal details rather than in what you see."};
    if (k.time_relation == "same-second")
        return {"Two frames from the same instant",
                "Pictures taken in the same instant that look alike \u2014 a burst, or a camera set to save more than "
                "one file per shot. These are often genuinely different photographs, so look at a sample before "
                "treating them as copies."};
    return {"Look-alike versions of one picture",
            "Pictures that look alike but do not fall into a tidier group. Worth looking at a sample before deciding "
            "anything about them."};
}

// The JSON library finds this by its name and argument type when a card is serialised. "key"
// carries the joined text that triage_samples takes back, beside the six words on their own.
void to_json(core::Json& j, const PatternCard& c) {
    j = core::Json::object();
    j["key"] = key_text(c.key);
    j["kind"] = c.key.kind;
    j["dims_relation"] = c.key.dims_relation;
    j["format_relation"] = c.key.format_relation;
    j["bytes_bucket"] = c.key.bytes_bucket;
    j["time_relation"] = c.key.time_relation;
    j["folder_relation"] = c.key.folder_relation;
    j["headline"] = c.headline;
    j["meaning"] = c.meaning;
    j["group_count"] = c.totals.group_count;
    j["member_count"] = c.totals.member_count;
    j["reclaimable_bytes"] = c.totals.reclaimable_bytes;
    j["sample_group_ids"] = c.totals.sample_group_ids;
    j["scanned_at"] = c.scanned_at;
}

// Serialises the status; finished_at goes out as an empty string, not null, while the scan has not
// finished.
void to_json(core::Json& j, const TriageStatus& s) {
    j = core::Json::object();
    j["state"] = s.state;
    j["groups_total"] = s.groups_total;
    j["groups_scanned"] = s.groups_scanned;
    j["skipped_pairs"] = s.skipped_pairs;
    j["skipped_edited"] = s.skipped_edited;
    j["skipped_incomplete"] = s.skipped_incomplete;
    j["patterns"] = s.patterns;
    j["reclaimable_bytes"] = s.reclaimable_bytes;
    j["started_at"] = s.started_at;
    j["finished_at"] = s.finished_at;
    j["open_groups_now"] = s.open_groups_now;
}

// Gathers what can be read and never fails. The number of open groups and the pattern sums come
// from their own queries, so they are filled in even when no scan has left a meta row; the
// remaining fields then keep their defaults. open_groups_now is counted at this moment, while
// groups_total is the count the scan saved, so the two can differ.
TriageStatus read_status(catalog::Connection& conn) {
    TriageStatus s;
    s.open_groups_now = count_or_zero(conn, "SELECT COUNT(*) FROM dup_groups WHERE resolved_at IS NULL");
    if (auto st = conn.prepare("SELECT COUNT(*), COALESCE(SUM(reclaimable_bytes),0) FROM triage_patterns"))
        if (auto row = st->step(); row && *row) {
            s.patterns = st->column_int(0);
            s.reclaimable_bytes = st->column_int(1);
        }
    auto st = conn.prepare(
        "SELECT state, groups_total, groups_scanned, skipped_pairs, skipped_edited, skipped_incomplete, started_at, "
        "finished_at FROM triage_scan_meta WHERE id=1");
    if (!st) return s;
    auto row = st->step();
    if (!row || !*row) return s;
    auto state = catalog::rows::text(*st, 0);
    // The meta fields are read in full before the first is assigned, so an unreadable one leaves
    // the defaults in place and not a half-filled status.
    int64_t n[5];
    for (int i = 0; i < 5; ++i) {
        auto v = catalog::rows::integer(*st, 1 + i);
        if (!v) return s;
        n[i] = *v;
    }
    auto started = catalog::rows::text(*st, 6);
    auto finished = catalog::rows::opt_text(*st, 7);
    // Tests whether finished_at could be read, not whether it has a value: NULL is a normal answer
    // for an unfinished scan and becomes empty text below.
    if (!state || !started || !finished) return s;
    s.state = *state;
    s.groups_total = n[0];
    s.groups_scanned = n[1];
    s.skipped_pairs = n[2];
    s.skipped_edited = n[3];
    s.skipped_incomplete = n[4];
    s.started_at = *started;
    s.finished_at = finished->value_or("");
    return s;
}

// The board's cards, those with the most reclaimable bytes first; group count and then row id
// settle ties, which keeps the order stable between calls. A column that cannot be read fails the
// whole board, while a row with words outside the admitted lists is left out.
Result<std::vector<PatternCard>> read_board(catalog::Connection& conn) {
    auto st = conn.prepare(
        "SELECT kind, dims_relation, format_relation, bytes_bucket, time_relation, folder_relation, group_count, "
        "member_count, reclaimable_bytes, sample_group_ids, scanned_at FROM triage_patterns ORDER BY "
        "reclaimable_bytes DESC, group_count DESC, id ASC");
    if (!st) return fail(st.error());
    std::vector<PatternCard> cards;
    for (;;) {
        auto row = st->step();
        if (!row) return fail(std::string(kPatternsUnreadable) + row.error());
        if (!*row) return cards;
        std::string words[6];
        for (int i = 0; i < 6; ++i) {
            auto w = catalog::rows::text(*st, i);
            if (!w) return fail(std::string(kPatternsUnreadable) + w.error());
            words[i] = std::move(*w);
        }
        int64_t n[3];
        for (int i = 0; i < 3; ++i) {
            auto v = catalog::rows::integer(*st, 6 + i);
            if (!v) return fail(std::string(kPatternsUnreadable) + v.error());
            n[i] = *v;
        }
        auto samples = catalog::rows::text(*st, 9);
        auto scanned = catalog::rows::text(*st, 10);
        if (!samples) return fail(std::string(kPatternsUnreadable) + samples.error());
        if (!scanned) return fail(std::string(kPatternsUnreadable) + scanned.error());
        auto key = parse_pattern_key(fmt::format("{}", fmt::join(words, "|")));
        if (!key) continue;
        PatternCard card;
        // The description is taken before the key is moved into the card, since afterwards the
        // key's words may be empty. A damaged sample list costs the card its samples and nothing
        // more.
        const auto [headline, meaning] = describe_pattern(*key);
        card.key = std::move(*key);
        card.headline = headline;
        card.meaning = meaning;
        card.totals = {n[0], n[1], n[2], read_id_list(*samples)};
        card.scanned_at = std::move(*scanned);
        cards.push_back(std::move(card));
    }
}

// Shows a few of a pattern's groups as they are now, not as they were at the scan. An unknown
// pattern or an unreadable sample list gives an empty result.
Result<std::vector<conflicts::ConflictGroup>> read_samples(catalog::Connection& conn, const file_guard::Roots& thumbs,
                                                           const PatternKey& key, int64_t limit) {
    // The upper bound of 4 is as many ids as fold keeps for a pattern; a limit of 0 or below is
    // lifted to 1.
    const std::size_t n = static_cast<std::size_t>(std::clamp<int64_t>(limit, 1, 4));
    std::vector<int64_t> ids;
    if (auto st = conn.prepare(
            "SELECT sample_group_ids FROM triage_patterns WHERE kind=?1 AND dims_relation=?2 AND format_relation=?3 "
            "AND bytes_bucket=?4 AND time_relation=?5 AND folder_relation=?6")) {
        st->bind(1, key.kind).bind(2, key.dims_relation).bind(3, key.format_relation).bind(4, key.bytes_bucket);
        st->bind(5, key.time_relation).bind(6, key.folder_relation);
        if (auto row = st->step(); row && *row && st->column_type(0) == 3 /* SQLITE_TEXT */)
            ids = read_id_list(st->column_text(0));
    }
    // The cut comes before the groups are looked up, so one that drops out is not replaced: with a
    // limit of 2 and samples 3, 8 and 12, a resolved group 3 leaves just group 8.
    if (ids.size() > n) ids.resize(n);
    std::vector<conflicts::ConflictGroup> out;
    for (int64_t id : ids) {
        auto st = conn.prepare(
            "SELECT kind, threshold, wasted, note FROM dup_groups WHERE id=?1 AND resolved_at IS NULL AND "
            "member_count > 0");
        // A group resolved or emptied since the scan returns no row and is passed over, as is one
        // whose lookup fails. An error while building the entry ends the whole call instead.
        if (!st) continue;
        st->bind(1, id);
        auto row = st->step();
        if (!row || !*row) continue;
        conflicts::GroupRow group{id, st->column_text(0), st->column_int(1), st->column_int(2), st->column_text(3)};
        auto entry = conflicts::conflict_group_entry(conn, thumbs, "smart", group);
        if (!entry) return fail(std::move(entry.error()));
        if (*entry) out.push_back(std::move(**entry));
    }
    return out;
}

// ---- commands

namespace {

// What a command needs for one call. It owns the connection, so it has to outlive the reads made
// through it.
struct OpenLibrary {
    catalog::Connection conn;
    fs::path root;
    settings::Settings settings;
};

// Works on a copy of the settings, so a change made elsewhere during the call does not reach it.
// The blank check comes before library_root is dereferenced and gives the jobs' own message for a
// missing library.
Result<OpenLibrary> open_library_catalog(const command::State& state) {
    settings::Settings s = state.settings_copy();
    if (settings::is_blank(s.library_root)) return fail(jobs::kNoLibraryConfigured);
    fs::path root(*s.library_root);
    auto conn = catalog::open_catalog(root);
    if (!conn) return fail(std::move(conn.error()));
    return OpenLibrary{std::move(*conn), std::move(root), std::move(s)};
}

}  // namespace

// Starts the job by the kind name under which register_commands installs its body; the two strings
// have to stay equal. It passes no parameters of its own.
Result<int64_t> triage_scan_start(command::CallContext& ctx) {
    return jobs::start_job(ctx.state, "triage_scan", core::Json::object());
}

Result<TriageStatus> triage_status(command::CallContext& ctx) {
    auto lib = open_library_catalog(ctx.state);
    if (!lib) return fail(std::move(lib.error()));
    return read_status(lib->conn);
}

Result<std::vector<PatternCard>> triage_patterns(command::CallContext& ctx) {
    auto lib = open_library_catalog(ctx.state);
    if (!lib) return fail(std::move(lib.error()));
    return read_board(lib->conn);
}

// The key arrives as free text from the caller and is parsed before it reaches a query, so a
// malformed one is answered with "unknown pattern". A well-formed key that matches no row gives an
// empty list instead.
Result<std::vector<conflicts::ConflictGroup>> triage_samples(command::CallContext& ctx, std::string pattern_key,
                                                             int64_t limit) {
    auto lib = open_library_catalog(ctx.state);
    if (!lib) return fail(std::move(lib.error()));
    const auto thumbs = groups::thumbnail_dirs(lib->root, ctx.state.settings_copy());
    auto key = parse_pattern_key(pattern_key);
    if (!key) return fail("unknown pattern");
    return read_samples(lib->conn, thumbs, *key, limit);
}

// Installs the job body and binds the four commands. The lambda is there because the body is
// called with one argument and the scan function also takes tools; a plain function pointer would
// not carry the default for them.
void register_commands(command::CommandTable& table) {
    jobs::install_program_body("triage_scan", [](jobs::JobInputs& in) { return run_triage_scan_job(in); });
    table.bind<&triage_scan_start>("triage_scan_start");
    table.bind<&triage_status>("triage_status");
    table.bind<&triage_patterns>("triage_patterns");
    table.bind<&triage_samples>("triage_samples");
}

}  // namespace triage
