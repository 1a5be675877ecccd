/*
 * Turns the undng_scan and undng_followup tables into JSON for display: what can be unpacked, what
 * cannot and why, and whether the destination will do. analyze builds the whole summary, taking
 * the destination from its argument, then the saved preference, then the default, and testing it
 * in steps where the first objection wins. files_page and ticked_ready list single rows by the
 * same states. The amounts left to recover are counted by distinct original, so copies of one RAW
 * file are not added twice. Failed queries here show up as zeros or shorter lists, not as errors.
 */
#include "undng/analysis.h"

#include <cmath>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "core/paths.h"
#include "core/strict_json.h"
#include "core/text.h"
#include "core/utf8.h"
#include "governor/governor.h"
#include "library/folder_identity.h"
#include "library/destination.h"
#include "library/folders.h"
#include "library/protected_copy.h"
#include "platform/data_home.h"
#include "settings/folders.h"
#include "sorting/organize.h"
#include "undng/journal.h"

namespace undng {

namespace fs = std::filesystem;

namespace {

// Names the original a row stands for. Rows that share a digest fall into one group, while a row
// without a digest is keyed by its own path, so it counts by itself instead of merging with all
// the others that lack one.
constexpr const char* kKey = "CASE WHEN digest='' THEN path ELSE digest END";

// A failed query and a missing value both read as 0, so one bad count does not stop the summary
// from being built.
int64_t one_int(catalog::Connection& conn, const std::string& sql) {
    auto v = conn.query_int(sql);
    return v && *v ? **v : 0;
}

// The where text is joined into the SQL as it stands, so callers must pass fixed conditions and
// hand the values over as ?1 and ?2. The second value is bound only when it is not empty, since a
// condition with one placeholder has no slot for it. At most five paths come back, the first in
// path order.
std::vector<std::string> sample_paths(catalog::Connection& conn, const std::string& where, std::string_view p1,
                                      std::string_view p2 = {}) {
    std::vector<std::string> out;
    auto st = conn.prepare("SELECT path FROM undng_scan WHERE " + where + " ORDER BY path LIMIT 5");
    if (!st) return out;
    st->bind(1, p1);
    if (!p2.empty()) st->bind(2, p2);
    for (;;) {
        auto r = st->step();
        if (!r || !*r) break;
        out.push_back(st->column_text(0));
    }
    return out;
}

// Unlike sample_paths this binds both values every time, so the condition must contain both ?1 and
// ?2.
int64_t count_where(catalog::Connection& conn, const std::string& where, std::string_view p1, std::string_view p2) {
    auto st = conn.prepare("SELECT COUNT(*) FROM undng_scan WHERE " + where);
    if (!st) return 0;
    st->bind(1, p1).bind(2, p2);
    auto r = st->step();
    return r && *r ? st->column_int(0) : 0;
}

// Both wordings travel with the count, which leaves the choice between plural and singular to
// whoever shows the group.
core::Json group(std::string reason, std::string reason_one, int64_t count, std::vector<std::string> samples) {
    core::Json g = core::Json::object();
    g["reason"] = std::move(reason);
    g["reason_one"] = std::move(reason_one);
    g["count"] = count;
    g["samples"] = std::move(samples);
    return g;
}

// Expects a JSON array of strings. One element of another type discards the whole list, so a
// damaged preference is never half used: ["/a", 5] gives just the library root, as do an empty
// array and text that does not parse. The result has at least one entry in every case.
std::vector<std::string> read_roots(const std::string& text, const fs::path& library_root) {
    std::vector<std::string> out;
    try {
        const auto v = core::Json::parse(core::trim_white_space(text));
        if (v.is_array()) {
            for (const auto& e : v) {
                if (!e.is_string()) {
                    out.clear();
                    break;
                }
                out.push_back(e.get<std::string>());
            }
        }
    } catch (...) {
        out.clear();
    }
    if (out.empty()) out.push_back(core::path_text(library_root));
    return out;
}


}  // namespace

// Unpacked files must land outside the library so that the import can take them in. If the
// pictures folder would put them under a managed folder, the home folder is used instead. That
// second choice is not tested here; analyze checks it like any other destination.
fs::path recovery_destination(const settings::Settings& s) {
    const auto env = platform::Environment::from_process();
    fs::path d = platform::pictures_dir(env) / "unDNG Recovered";
    const std::string given = settings::is_blank(s.library_root) ? std::string() : *s.library_root;
    if (library::is_under_any(library::managed_folders(given, s), d) && !env.home.empty())
        d = env.home / "unDNG Recovered";
    return d;
}

// Adds 2 percent and drops the fraction: 1000 bytes become 1020, while 10 stay at 10. Values
// beyond int64_t are capped before the cast, because converting such a double is undefined
// behaviour. NaN needs its own test, as both range comparisons are false for it.
int64_t with_margin(double bytes) {
    const double v = bytes * 1.02;
    if (std::isnan(v)) return 0;
    // INT64_MAX has no exact double, so this literal is really 2^63, one past the range; that is
    // why the test is >= and not >.
    if (v >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);
}

// Units step by 1024 and end at TB: 1023 gives "1023.0 B", 1536 gives "1.5 KB", and 2048 TB stays
// "2048.0 TB" because there is no larger unit to move to.
std::string size_text(int64_t bytes) {
    if (bytes < 1024) return fmt::format("{}.0 B", bytes);
    static const char* units[] = {"KB", "MB", "GB", "TB"};
    double v = static_cast<double>(bytes) / 1024.0;
    int u = 0;
    while (v >= 1024.0 && u < 3) {
        v /= 1024.0;
        ++u;
    }
    return fmt::format("{:.1f} {}", v, units[u]);
}

// Gathers the counts first and then judges the destination. The result of ensure_tables is
// ignored: if a table is absent, one_int reads its counts as 0. The figures a caller needs to
// decide on a run, such as to_recover and refusal, are kept as fields beside the JSON and hold the
// same values.
UndngAnalysis analyze(catalog::Connection& conn, const settings::Settings& s, const fs::path& library_root,
                      const std::string& destination_arg) {
    (void)ensure_tables(conn);
    UndngAnalysis a;
    core::Json& j = a.json;
    j = core::Json::object();
    j["scanned"] = one_int(conn, "SELECT COUNT(*) FROM undng_scan");
    {
        auto t = conn.query_text("SELECT COALESCE(MAX(at),'') FROM undng_scan");
        j["scanned_at"] = t && *t ? **t : std::string();
    }
    j["last_scan_at"] = read_pref(conn, "last_scan_at");
    j["recoverable_copies"] = one_int(conn, "SELECT COUNT(*) FROM undng_scan WHERE has_original=1");
    {
        // Copies of one original form a group, and the largest recorded length stands for it.
        // Three DNGs with the same digest and 24 MB each give recoverable_copies 3,
        // recoverable_unique 1 and unique_bytes 24 MB, while naive_bytes comes to 72 MB.
        int64_t groups = 0, bytes = 0;
        if (auto st = conn.prepare(std::string("SELECT COUNT(*), COALESCE(SUM(m),0) FROM (SELECT MAX(uncompressed_len) "
                                               "AS m FROM undng_scan WHERE has_original=1 GROUP BY ") +
                                   kKey + ")"))
            if (auto r = st->step(); r && *r) {
                groups = st->column_int(0);
                bytes = st->column_int(1);
            }
        j["recoverable_unique"] = groups;
        j["unique_bytes"] = bytes;
    }
    j["naive_bytes"] = one_int(conn, "SELECT COALESCE(SUM(uncompressed_len),0) FROM undng_scan WHERE has_original=1");
    j["name_only"] = count_in_state(conn, "name_only");
    j["no_original"] = count_in_state(conn, "no_original");
    j["not_a_dng"] = count_in_state(conn, "not_a_dng");
    j["unsupported"] = count_in_state(conn, "unsupported");
    j["already_recovered"] = count_in_state(conn, "recovered");
    j["already_recovered_bytes"] =
        one_int(conn, "SELECT COALESCE(SUM(uncompressed_len),0) FROM undng_scan WHERE state='recovered'");
    // Only what a run would pick up counts as left: a DNG whose stored copy did not match
    // its digest stays as it is until it is looked at again.
    {
        // The NOT IN part drops an original as soon as one copy of it is recovered or in the
        // library, even if other copies still stand at 'found'. With two copies of digest A, one
        // of them recovered, and a single 1000-byte original B, to_recover is 1 and bytes_required
        // is 1020.
        int64_t groups = 0, bytes = 0;
        if (auto st = conn.prepare(
                std::string("SELECT COUNT(*), COALESCE(SUM(m),0) FROM (SELECT MAX(uncompressed_len) AS m FROM "
                            "undng_scan WHERE has_original=1 AND state IN ('found','failed','gone') AND ") +
                kKey + " NOT IN (SELECT " + kKey + " FROM undng_scan WHERE state IN ('recovered','in_library')) GROUP BY " +
                kKey + ")"))
            if (auto r = st->step(); r && *r) {
                groups = st->column_int(0);
                bytes = st->column_int(1);
            }
        a.to_recover = groups;
        a.bytes_required = with_margin(static_cast<double>(bytes));
    }
    j["to_recover"] = a.to_recover;
    j["bytes_required"] = a.bytes_required;

    const std::vector<std::string> roots = read_roots(read_pref(conn, "roots"), library_root);
    const std::string default_destination = core::path_text(recovery_destination(s));
    // Only an empty text falls through to the next source; one made of blanks is kept, and refused
    // further down.
    std::string destination = destination_arg;
    if (destination.empty()) destination = read_pref(conn, "destination");
    if (destination.empty()) destination = default_destination;
    j["destination"] = destination;
    j["default_destination"] = default_destination;
    {
        // Where the RAW file of a DNG from outside the library lands (the destination's dated
        // folders), and where a library photo's lands: the library's own month folder.
        j["output_example"] = core::path_text(fs::path(destination) / "2019" / "08");
        // Stays in use when category_folder_path fails or names no folder for 1 August 2019.
        std::string library_example = core::path_text(library_root / "2019" / "08");
        if (auto folder = organize::category_folder_path(conn, s, "others", 2019, 8, 1); folder && *folder)
            library_example = core::path_text(**folder);
        j["library_example"] = library_example;
    }

    // An empty refusal means nothing has objected so far. The order matters: the blank test comes
    // first because front() on an empty string is undefined, and the path must be known to be
    // absolute before the later tests compare it with other folders.
    std::string refusal;
    const fs::path dest(destination);
    if (core::trim_white_space(destination).empty()) {
        refusal = "Choose a folder for the unpacked camera RAW files first.";
    } else if (destination.front() != '/' || destination.find('\0') != std::string::npos) {
        refusal = fmt::format("{} is not a full path. Pick the folder by its full path, like /media/you/Photos.",
                              destination);
    } else if (auto protected_refusal = library::refuse_inside_protected_copy(dest)) {
        refusal = *protected_refusal;
    } else if (library::is_under_any(library::managed_folders(core::path_text(library_root), s), dest)) {
        // RAW files that are not photos of the library land here, for the import queue to
        // take in; inside the library nothing would ever import them.
        refusal = "That folder is inside your library. Camera RAW files that are not photos of the library yet must "
                  "land outside it, so the import can bring them in \u2014 pick a different folder.";
    } else {
        // The first scanned folder that contains the destination is the one named in the sentence.
        // When no roots were saved, read_roots has supplied the library root, so there is still
        // something to compare with.
        const library::Place dest_place = library::Place::of(dest);
        for (const auto& root : roots)
            if (dest_place.within(library::Place::of(fs::path(root)))) {
                refusal = fmt::format("That folder is inside {}, which is one of the folders being scanned. Recovered "
                                      "camera RAW files must go somewhere separate \u2014 pick a different folder "
                                      "(another drive is ideal).",
                                      root);
                break;
            }
    }
    if (refusal.empty()) {
        // check_destination works from a Settings value, so the library root given to this call is
        // put into a copy when the setting is blank; otherwise the check would see no library
        // root. It runs only if nothing above objected, so an earlier sentence is never replaced.
        settings::Settings with_root = s;
        if (settings::is_blank(with_root.library_root) && !library_root.empty())
            with_root.library_root = core::path_text(library_root);
        if (auto checked = library::check_destination(with_root, destination); !checked) {
            using Why = library::DestinationRefusal::Why;
            // This case gets the same wording as the managed-folder test above; the others bring
            // their own sentence.
            if (checked.error().why == Why::InsideLibrary)
                refusal = "That folder is inside your library. Camera RAW files that are not photos of the library yet "
                          "must land outside it, so the import can bring them in \u2014 pick a different folder.";
            else
                refusal = std::move(checked.error().sentence);
        }
    }
    // Read even after a refusal, so the free space is reported either way. A figure that cannot be
    // read becomes 0 and, if nothing else objected, a refusal of its own.
    const auto free = library::free_space_at(dest);
    if (refusal.empty() && !free)
        refusal = fmt::format("{} cannot be reached right now. Nothing is broken \u2014 reconnect the drive, or pick "
                              "somewhere else.",
                              destination);
    // Capped at INT64_MAX before the cast, so a very large figure cannot turn negative and fail
    // the comparison with bytes_required.
    a.destination_free_bytes = free ? static_cast<int64_t>(std::min<uint64_t>(*free, INT64_MAX)) : 0;
    a.refusal = refusal;
    j["destination_free_bytes"] = a.destination_free_bytes;
    // Equality counts as fitting, because bytes_required already contains the 2 percent margin.
    j["fits"] = refusal.empty() && a.destination_free_bytes >= a.bytes_required;
    j["roots"] = roots;

    core::Json cannot = core::Json::array();
    // Each entry ties a state to two sentence endings, one for many files and one for a single
    // file. A state without rows adds no group.
    const struct {
        const char* state;
        const char* many;
        const char* one;
    } groups[] = {
        {"name_only",
         "record the camera RAW file's name, but Lightroom's \"Embed Original Raw File\" option was off when they were "
         "made. The RAW is not inside them, so nothing can get it back",
         "records the camera RAW file's name, but Lightroom's \"Embed Original Raw File\" option was off when it was "
         "made. The RAW is not inside it, so nothing can get it back"},
        {"no_original", "carry no record of a camera RAW file at all. They were never made with one embedded",
         "carries no record of a camera RAW file at all. It was never made with one embedded"},
        {"not_a_dng", "are named .dng but are not DNG files", "is named .dng but is not a DNG file"},
        {"unsupported",
         "are a kind of DNG Orrerium does not read, so it leaves them alone rather than risk misreading them",
         "is a kind of DNG Orrerium does not read, so it leaves it alone rather than risk misreading it"},
    };
    for (const auto& g : groups)
        if (const int64_t n = count_in_state(conn, g.state); n > 0)
            cannot.push_back(group(g.many, g.one, n, sample_paths(conn, "state=?1", g.state)));
    // Splits the 'changed' rows by their recorded error, since one part needs another look and the
    // other needs nothing done. COALESCE matters: in SQL a NULL compared with <> gives NULL, so
    // without it a row with no error would fall into neither group.
    const std::string differs = "state=?1 AND COALESCE(error,'')<>?2", same = "state=?1 AND COALESCE(error,'')=?2";
    if (const int64_t n = count_where(conn, differs, "changed", kEditedAfterImport); n > 0)
        cannot.push_back(group("have changed since Orrerium looked at them, so they were not unpacked. Press Look "
                               "again, then unpack them",
                               "has changed since Orrerium looked at it, so it was not unpacked. Press Look again, then "
                               "unpack it",
                               n, sample_paths(conn, differs, "changed", kEditedAfterImport)));
    if (const int64_t n = count_where(conn, same, "changed", kEditedAfterImport); n > 0)
        cannot.push_back(group("were edited after Orrerium imported them, so Orrerium did not unpack them. Nothing was "
                               "changed, and there is nothing you need to do",
                               "was edited after Orrerium imported it, so Orrerium did not unpack it. Nothing was "
                               "changed, and there is nothing you need to do",
                               n, sample_paths(conn, same, "changed", kEditedAfterImport)));
    j["cannot"] = std::move(cannot);
    j["refusal"] = refusal;
    // This and the next two are fixed answers; neither the settings nor the tables are consulted
    // for them.
    j["make_jpg"] = false;
    j["recycle_dngs"] = true;
    j["confirm_phrase"] = "DELETE";
    j["jpgs_written"] = one_int(conn, "SELECT COUNT(*) FROM undng_scan WHERE jpg_path<>''");
    j["dngs_recycled"] = one_int(conn, "SELECT COUNT(*) FROM undng_scan WHERE dng_recycled=1");
    j["disposition"] = "recycle";
    const std::string move_dir = read_pref(conn, "dng_move_dir");
    j["move_dir"] = move_dir;
    // A blank preference gives an empty example, where joining the folder name to it would show a
    // relative path.
    j["move_example"] = core::trim_white_space(move_dir).empty()
                            ? std::string()
                            : core::path_text(fs::path(move_dir) / "unDNG Source DNGs");
    j["move_refusal"] = "";
    j["disposition_confirm"] = "DELETE";
    j["dngs_moved"] = one_int(conn, "SELECT COUNT(*) FROM undng_scan WHERE dng_moved_to<>''");
    j["derivatives_now"] = false;
    {
        // Both start at 0, so the fields are present even if the query fails. COALESCE covers the
        // other case, as SUM over no rows is NULL.
        int64_t folders = 0, files = 0;
        if (auto st = conn.prepare("SELECT COUNT(*), COALESCE(SUM(files),0) FROM undng_followup WHERE state='pending'"))
            if (auto r = st->step(); r && *r) {
                folders = st->column_int(0);
                files = st->column_int(1);
            }
        j["followup_files"] = files;
        j["followup_folders"] = folders;
    }
    j["followup_handed"] = one_int(conn, "SELECT COUNT(*) FROM undng_followup WHERE state='handed'");
    core::Json refused = core::Json::array();
    // At most 20 refused folders are listed, in folder order, and a failed step ends the list with
    // the rows read so far.
    if (auto st = conn.prepare(
            "SELECT folder, files, reason FROM undng_followup WHERE state='refused' ORDER BY folder LIMIT 20"))
        for (;;) {
            auto r = st->step();
            if (!r || !*r) break;
            core::Json row = core::Json::object();
            row["folder"] = st->column_text(0);
            row["files"] = st->column_int(1);
            row["reason"] = st->column_text(2);
            refused.push_back(std::move(row));
        }
    j["followup_refused"] = std::move(refused);
    // Both must hold before low priority is claimed: the background setting is on, and the current
    // intent is WhileUsing.
    const bool low = governor::current_state().background_priority &&
                     governor::current_intent() == governor::Intent::WhileUsing;
    j["resource_profile"] = fmt::format(
        "One file at a time, on one thread, holding about 64 KB of it in memory however large the file is \u2014 a "
        "24 MB camera RAW file and a 24 GB one cost the same. Nothing else in Orrerium runs while it does. {} Pause "
        "and Stop take effect within one 64 KB block, and a stopped run resumes from its own journal.",
        low ? "It runs at low CPU and disk priority, so the rest of your computer stays responsive."
            : "It runs at normal priority \u2014 the resource governor's background setting is off, so it takes the "
              "speed it can get.");
    j["already_in_library"] = count_in_state(conn, "in_library");
    j["changed"] = count_in_state(conn, "changed");
    return a;
}

// Pages through one tab's rows in path order. The condition is picked from fixed texts, so the tab
// name itself never enters the SQL, and an unknown name shows the rows still to be unpacked. total
// covers the whole tab and not just the page; it counts rows, so with several copies of one
// original it can exceed analyze's to_recover.
core::Json files_page(catalog::Connection& conn, const std::string& tab, int64_t offset, int64_t limit) {
    std::string where;
    if (tab == "cannot") where = "state IN ('name_only','no_original','not_a_dng','unsupported','corrupt','changed')";
    else if (tab == "unpacked") where = "state IN ('recovered','duplicate','in_library')";
    else where = "state IN ('found','failed','gone') AND has_original=1";
    // A limit of 0 becomes 1 and 9999 becomes 500; a negative offset starts at the first row.
    limit = std::clamp<int64_t>(limit, 1, 500);
    if (offset < 0) offset = 0;
    core::Json out = core::Json::object();
    core::Json rows = core::Json::array();
    const int64_t total = one_int(conn, "SELECT COUNT(*) FROM undng_scan WHERE " + where);
    if (auto st = conn.prepare("SELECT path, original_name, uncompressed_len, state, digest, verified, output_path, "
                               "error, capture_date FROM undng_scan WHERE " +
                               where + " ORDER BY path LIMIT ?1 OFFSET ?2")) {
        st->bind(1, limit).bind(2, offset);
        // A second statement, prepared once and reset for each row, so counting the copies does
        // not disturb the row that st stands on.
        auto copies = conn.prepare("SELECT COUNT(*) FROM undng_scan WHERE digest=?1 AND has_original=1");
        for (;;) {
            auto r = st->step();
            if (!r || !*r) break;
            const std::string path = st->column_text(0), digest = st->column_text(4), date = st->column_text(8);
            // A row counts as a single copy when it has no digest to match by, or when the count
            // cannot be read.
            int64_t n = 1;
            if (!digest.empty() && copies) {
                copies->reset();
                copies->bind(1, digest);
                if (auto c = copies->step(); c && *c) n = copies->column_int(0);
            }
            core::Json row = core::Json::object();
            row["dng_path"] = path;
            row["dng_name"] = core::path_text(fs::path(path).filename());
            row["original_name"] = st->column_text(1);
            row["bytes"] = st->column_int(2);
            row["state"] = st->column_text(3);
            row["copies"] = n;
            row["verified"] = st->column_int(5) != 0;
            row["output_path"] = st->column_text(6);
            row["error"] = st->column_text(7);
            // The stored date has three forms: empty gives date_read false, "-" gives date_read
            // true with no date to show, and any other text is passed on as it is.
            row["capture_date"] = date == "-" ? std::string() : date;
            row["date_read"] = !date.empty();
            rows.push_back(std::move(row));
        }
    }
    out["rows"] = std::move(rows);
    out["total"] = total;
    return out;
}

// Maps each path that can still be unpacked to its recorded length, by the same condition as the
// default tab of files_page. A ticked path that is unknown or whose state has moved on is simply
// absent, so callers must not expect one entry per path. Repeated paths collapse into one key, and
// if the statement cannot be prepared the object is empty.
core::Json ticked_ready(catalog::Connection& conn, const std::vector<std::string>& paths) {
    std::map<std::string, int64_t> ready;
    auto st = conn.prepare(
        "SELECT uncompressed_len FROM undng_scan WHERE path=?1 AND has_original=1 AND state IN ('found','failed','gone')");
    if (st)
        for (const auto& p : paths) {
            st->reset();
            st->bind(1, p);
            if (auto r = st->step(); r && *r) ready[p] = st->column_int(0);
        }
    core::Json out = core::Json::object();
    for (const auto& [p, b] : ready) out[p] = b;
    return out;
}

}  // namespace undng
