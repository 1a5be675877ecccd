/*
 * Decides whether a folder may be straightened, walks it, and writes one proposed move per file
 * into the catalog without moving anything. A job checks the root, finds or creates the plan row,
 * and hands it to a walk that lists folders, gets a category for each file and queues rows for
 * batched inserts. The folder rows double as the memory of what is planned, so a folder's row and
 * its move rows have to be committed together for a stopped walk to resume correctly. The plan
 * card is later built from those rows and the totals saved with the plan.
 */
#include "straighten/plan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <map>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "categories/categories.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/utf8.h"
#include "governor/compute.h"
#include "library/folder_identity.h"
#include "library/folders.h"
#include "library/protected_copy.h"
#include "lightroom/catalog_notices.h"
#include "platform/data_home.h"
#include "platform/sysinfo.h"
#include "queue/known_sources.h"
#include "queue/queue.h"
#include "settings/folder_checks.h"
#include "settings/folders.h"
#include "vaults/places.h"
#include "vaults/records.h"

namespace straighten {

namespace fs = std::filesystem;

namespace {

// Anything past this many bytes cannot be named to the kernel in one path.
constexpr std::size_t kStraightenLongestPath = 4095;
// The limit is tested after a whole folder, so a transaction can grow past it: a single folder of
// 5000 files is committed in one piece. Splitting a folder would let a resumed walk take it for
// finished.
constexpr uint64_t kStraightenRowsPerCommit = 2000;

// These texts are the keys of the saved `untouched_json`, and `plan_card` shows them as they
// stand. Rewording one changes new plans only; finished plans keep the old sentence.
constexpr const char* kLinkReason = "a symbolic link, never followed";
constexpr const char* kHousekeepingReason = "Windows housekeeping files";
constexpr const char* kEmptyReason = "empty (0-byte) files";
constexpr const char* kNotUtf8Reason = "names that are not valid UTF-8 (rename them and plan again)";
constexpr const char* kNotAFileReason = "not ordinary files (devices, pipes or sockets)";

// The `error_code` form turns a path that cannot be examined into false instead of an exception.
// Links are followed, so a link to a folder counts as a folder.
bool is_folder_seen(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

bool exists_seen(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// `key` serves the comparison by text, while `shown` serves the comparison by what the folder is
// and the sentence given to the user.
struct RootGuard {
    std::string key;    // comparable form
    std::string shown;  // as the user set it
    enum class Kind { Own, Protected, Video, RawVault, Category, Vault } kind = Kind::Own;
};

// Collects the folders that may be neither straightened nor contained in a straightened one. Order
// matters to `check_root`, which answers with the first guard that matches: the library and its
// own folders come first, so a clash with them is explained before one with a category folder.
// Without a connection the category folders are left out.
std::vector<RootGuard> guards_of(const settings::Settings& s, catalog::Connection* conn) {
    std::vector<RootGuard> out;
    std::optional<fs::path> root;
    if (!settings::is_blank(s.library_root)) root = fs::path(*s.library_root);
    // Each entry is optional, and a folder that is not set simply adds no guard.
    for (const auto& p : {root, settings::staging_folder(s), settings::duplicates_archive_dir(s), settings::review_dir(s)})
        if (p) out.push_back({catalog::norm_path(p->string()), p->string(), RootGuard::Kind::Own});
    // Orrerium's own data (its settings, the vault list, the models) is moved by no one.
    if (const fs::path home = vaults::data_home(); home.is_absolute())
        out.push_back({catalog::norm_path(home.string()), home.string(), RootGuard::Kind::Own});
    if (s.originals_vault_dir)
        if (auto p = settings::default_originals_dir(*s.originals_vault_dir))
            out.push_back({catalog::norm_path(p->string()), p->string(), RootGuard::Kind::Protected});
    if (auto p = settings::video_folder(s)) out.push_back({catalog::norm_path(p->string()), p->string(), RootGuard::Kind::Video});
    if (auto p = settings::raw_vault_dir(s))
        out.push_back({catalog::norm_path(p->string()), p->string(), RootGuard::Kind::RawVault});
    // The user's other vaults are libraries too: straightening one from outside would move its
    // photos out from under its catalog.
    const std::string open_key = root ? catalog::norm_path(root->string()) : std::string();
    for (const auto& vault : vaults::load_registry(vaults::data_home()).registry.vaults) {
        const std::string key = catalog::norm_path(vault.path);
        // The open vault is already guarded as one of the program's own folders; listing it again
        // as another vault would describe it wrongly. An empty key names no folder.
        if (key.empty() || key == open_key) continue;
        out.push_back({key, vault.path, RootGuard::Kind::Vault});
    }
    if (conn) {
        // These three codes are asked for whether or not the table lists them. A code that appears
        // twice only adds the same guard again.
        std::vector<std::string> codes{"memes", "screenshots", "unsure"};
        if (auto st = conn->prepare("SELECT code FROM categories ORDER BY code")) {
            while (true) {
                auto row = st->step();
                // A read error ends the list just as the last row does, and the codes gathered so
                // far are still used.
                if (!row || !*row) break;
                codes.push_back(st->column_text(0));
            }
        }
        for (const auto& code : codes) {
            auto folder = categories::filing_folder(*conn, s, code);
            if (!folder || !*folder || core::trim_white_space(**folder).empty()) continue;
            out.push_back({catalog::norm_path(**folder), **folder, RootGuard::Kind::Category});
        }
    }
    return out;
}

// A shared beginning is not enough: "/a/Photos2" starts with "/a/Photos", but the next character
// is "2", not a slash, so it lies outside, while "/a/Photos/x" lies inside. Equal keys count as
// within. "/" already ends in its slash and so holds every longer key that starts with it; an
// empty outer key holds nothing.
bool key_within(const std::string& inner, const std::string& outer) {
    return !outer.empty() && (inner == outer || (inner.size() > outer.size() && inner.starts_with(outer) &&
                                                 (inner[outer.size()] == '/' || outer == "/")));
}

// `inner` is `outer` or lies inside it: by their written forms, or by what the folders are
// (a bind mount of the library, or a drive reached by two names, is the library under another
// path, and straightening it would move the library's own files).
bool within(const std::string& inner_key, const std::string& inner_shown, const RootGuard& outer, bool outer_inside) {
    // `outer_inside` turns the question round: true asks whether the guarded folder lies inside
    // the chosen one. The cheap text comparison goes first, and the folders themselves are
    // compared only when it says no.
    if (outer_inside) return key_within(outer.key, inner_key) || library::is_within(outer.shown, inner_shown);
    return key_within(inner_key, outer.key) || library::is_within(inner_shown, outer.shown);
}

std::string guard_what(RootGuard::Kind k) {
    switch (k) {
        case RootGuard::Kind::Video: return "the video folder";
        case RootGuard::Kind::RawVault: return "the RAW vault";
        case RootGuard::Kind::Category: return "a category folder";
        case RootGuard::Kind::Protected: return "the protected copy";
        case RootGuard::Kind::Vault: return "another of your Orrerium vaults";
        case RootGuard::Kind::Own: break;
    }
    return "Orrerium's own folders";
}

// Adds a slash only where one is missing: "/" and "a" give "/a", "/x" and "a" give "/x/a". An
// empty root gives the bare name.
std::string join_name(const std::string& root, std::string_view name) {
    if (root.empty() || root.back() == '/') return root + std::string(name);
    return root + "/" + std::string(name);
}

// The sum is made in 128 bits because seconds times a billion can pass the 64-bit range. The
// result is then clamped: a time before 1970 becomes 0, one too late becomes the largest value,
// and 1.5 seconds after the epoch gives 1500000000.
int64_t listing_mtime_ns(const struct stat& st) {
    const __int128 ns = static_cast<__int128>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    if (ns < 0) return 0;
    if (ns > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(ns);
}

}  // namespace

// The walk uses the same guards as `check_root`, so a guarded folder met further down is pruned by
// the same list that judged the root. Only the comparable keys are handed out.
std::vector<std::string> guarded_folders(const settings::Settings& s, catalog::Connection* conn) {
    std::vector<std::string> out;
    for (auto& g : guards_of(s, conn)) out.push_back(std::move(g.key));
    return out;
}

// Returns the path with links resolved, and callers must go on with that one, not with the text
// they passed in. The tests run from the form of the path, through whether it opens and where it
// lies, to the guarded folders and the bucket names; the first that fails supplies the sentence.
// It only reads, which is why the page, the start command and the job can each call it.
Result<std::string> check_root(const settings::Settings& s, const std::string& root, catalog::Connection* conn) {
    if (root.empty()) return fail("Choose a folder to straighten first.");
    // A path read against the program's own working folder, or one the system would cut
    // short at a NUL, names another folder than the one the user sees.
    if (root.front() != '/' || root.find('\0') != std::string::npos)
        return fail(fmt::format(
            "{} is not a full path. Pick the folder by its full path, like /media/you/Photos. Nothing has been "
            "touched.",
            root));
    if (!is_folder_seen(root)) return fail(fmt::format("{} is not a folder Orrerium can open. Nothing has been touched.", root));
    std::error_code ec;
    // If the path cannot be resolved, the text as given is judged instead.
    const fs::path canonical = fs::canonical(root, ec);
    const std::string shown = ec ? root : platform::path_text(canonical);
    const std::string key = catalog::norm_path(shown);
    // The places no folder of the user's may be, judged as the import queue judges a source,
    // on the folder the path leads to once its links and detours are followed.
    if (queue::source_place_refusal(shown, "folder")) {
        // A path that normalises to nothing is the file system's top, which gets a sentence of its
        // own because "is inside" would make no sense for it.
        if (core::normalize_path(shown).empty())
            return fail(fmt::format("{} is the top of the whole system. Pick the folder whose files you want sorted. "
                                    "Nothing has been touched.",
                                    shown));
        const auto data_home = vaults::data_home();
        // The refusal is already decided at this point. This second question only finds a label
        // for the sentence, and without one the wording falls back to "is a system folder".
        const auto problem = settings::folder_place_problem(shown, data_home);
        const std::string where = problem && !problem->label.empty() ? fmt::format("is inside {}", problem->label)
                                                                     : std::string("is a system folder");
        return fail(fmt::format("{} {}. Orrerium straightens only folders of your own, never the system's or its own "
                                "data. Nothing has been touched.",
                                shown, where));
    }
    for (const auto& g : guards_of(s, conn)) {
        if (g.key.empty()) continue;
        // Both directions are tested for the program's own folders, each with its own explanation.
        // A root equal to the library counts as inside it, so it gets the first sentence.
        if (g.kind == RootGuard::Kind::Own) {
            if (within(key, shown, g, false))
                return fail(fmt::format(
                    "{} is inside Orrerium's own folders. The straightener only works on archives OUTSIDE the library "
                    "\u2014 the library already has its own reorganiser, and two engines moving the same files would "
                    "fight. Nothing has been touched.",
                    shown));
            if (within(key, shown, g, true))
                return fail(fmt::format(
                    "{} CONTAINS Orrerium's own folders. Straightening from above the library would move the library. "
                    "Pick a folder that does not contain it. Nothing has been touched.",
                    shown));
            continue;
        }
        if (within(key, shown, g, false)) {
            // The protected copy has its own wording in the library code. If that gives none, the
            // general sentence below still refuses the folder.
            if (g.kind == RootGuard::Kind::Protected)
                if (auto refusal = library::refuse_inside_roots({g.key}, shown)) return fail(*refusal);
            return fail(fmt::format(
                "{} is inside {} ({}), which Orrerium files into itself. Straightening it would move files out from "
                "under it. Nothing has been touched.",
                shown, guard_what(g.kind), g.shown));
        }
        if (within(key, shown, g, true))
            return fail(fmt::format(
                "{} CONTAINS {} ({}). Straightening from above it would move files Orrerium looks after. Pick a folder "
                "that does not contain it. Nothing has been touched.",
                shown, guard_what(g.kind), g.shown));
    }
    // Asked once more outside the loop, by the path alone, so this answer does not depend on which
    // folders the settings name.
    if (auto refusal = library::refuse_inside_protected_copy(shown)) return fail(*refusal);
    for (Category c : kCategories) {
        const std::string p = join_name(shown, bucket_folder(c));
        // An existing folder with a bucket's name is accepted and used; anything else standing
        // there blocks the plan, since the bucket could not be created. Both tests are needed,
        // because a name that does not exist yet is no folder either.
        if (exists_seen(p) && !is_folder_seen(p))
            return fail(fmt::format(
                "{} already exists and is a file, not a folder. Orrerium will not rename or replace it. Nothing has "
                "been touched.",
                p));
    }
    return shown;
}

// Returns an empty string both when the volume's facts cannot be read and when its type is not one
// of the FAT family, so an empty note does not prove that permissions will be carried.
std::string filesystem_note(const std::string& root, const platform::SystemRoots& roots) {
    auto facts = platform::volume_facts(root, roots);
    if (!facts) return "";
    const std::string type = facts->mount.fs_type;
    static const char* const kNoPermissions[] = {"vfat", "msdos", "exfat", "fat"};
    if (std::find(std::begin(kNoPermissions), std::end(kNoPermissions), type) == std::end(kNoPermissions)) return "";
    return fmt::format(
        "{0} is formatted {1}. File permissions are not carried on a {1} volume, so anything Orrerium has to copy "
        "rather than rename there takes the destination folder's permissions.",
        root, type);
}

core::Json to_json(const BucketSummary& b) {
    return core::Json{{"code", b.code}, {"label", b.label}, {"path", b.path},
                      {"files", b.files}, {"bytes", b.bytes}, {"adopted", b.adopted}};
}

// Gives the buckets in the order of `kCategories`, without counts. `adopted` is read from the disk
// at the time of the call and not stored, so it turns true for a plan once its bucket folders
// exist.
std::vector<BucketSummary> bucket_summaries(const std::string& root) {
    std::vector<BucketSummary> out;
    for (Category c : kCategories) {
        BucketSummary b;
        b.code = std::string(category_code(c));
        b.label = std::string(bucket_folder(c));
        b.path = join_name(root, b.label);
        b.adopted = is_folder_seen(b.path);
        out.push_back(std::move(b));
    }
    return out;
}

// Both outcomes fill the same keys, so the page can read any of them without looking at `ok`
// first. On refusal `root` is the text the user gave; on success it is the resolved path.
core::Json preflight(const settings::Settings& s, const std::string& root, catalog::Connection& conn) {
    core::Json j = core::Json::object();
    auto checked = check_root(s, root, &conn);
    if (!checked) {
        j["root"] = root;
        j["root_volume"] = "";
        j["ok"] = false;
        j["refusal"] = checked.error();
        j["categories"] = core::Json::array();
        j["confirm_phrase"] = kConfirmPhrase;
        j["filesystem_note"] = "";
        return j;
    }
    j["root"] = *checked;
    j["root_volume"] = compute::volume_key(*checked);
    j["ok"] = true;
    j["refusal"] = "";
    core::Json buckets = core::Json::array();
    for (const auto& b : bucket_summaries(*checked)) buckets.push_back(to_json(b));
    j["categories"] = std::move(buckets);
    j["confirm_phrase"] = kConfirmPhrase;
    j["filesystem_note"] = filesystem_note(*checked);
    return j;
}

// Running and paused plans count as open too, and the highest id wins. A query that fails reads
// the same as having no open plan.
std::optional<int64_t> newest_open_plan(catalog::Connection& conn) {
    auto id = conn.query_int(
        "SELECT id FROM straighten_plans WHERE state IN ('planning','planned','running','paused') ORDER BY id DESC "
        "LIMIT 1");
    if (!id || !*id) return std::nullopt;
    return **id;
}

// Builds the card from two sources: the totals come from the plan's row, the figures per bucket
// are counted afresh from its move rows. During a walk the two can differ, because the row's
// totals are written at checkpoints and at the end.
Result<core::Json> plan_card(catalog::Connection& conn, int64_t plan_id) {
    auto st = conn.prepare(
        "SELECT root, root_volume, depth, state, scan_done, files_seen, files_planned, bytes_planned, pruned_dirs, "
        "untouched_json, approved_at FROM straighten_plans WHERE id=?1");
    if (!st) return fail(fmt::format("straightening plan {} is not on file: {}", plan_id, st.error()));
    st->bind(1, plan_id);
    auto row = st->step();
    if (!row) return fail(fmt::format("straightening plan {} is not on file: {}", plan_id, row.error()));
    if (!*row) return fail(fmt::format("straightening plan {} is not on file: Query returned no rows", plan_id));
    const std::string root = st->column_text(0);
    core::Json j = core::Json::object();
    j["plan_id"] = plan_id;
    j["root"] = root;
    j["root_volume"] = st->column_text(1);
    j["depth"] = st->column_text(2);
    j["state"] = st->column_text(3);
    j["scan_done"] = st->column_int(4) != 0;
    j["files_seen"] = st->column_int(5);
    j["files_planned"] = st->column_int(6);
    j["bytes_planned"] = st->column_int(7);
    j["dirs_pruned"] = st->column_int(8);
    const std::string untouched_text = st->column_text(9);
    const bool approved = !st->is_null(10);

    core::Json buckets = core::Json::array();
    for (auto b : bucket_summaries(root)) {
        // Skipped rows are left out here and reported as `refused_rows`, so a bucket shows just
        // what a run would bring into it. If the query fails, the bucket keeps the values
        // `bucket_summaries` gave it.
        if (auto q = conn.prepare("SELECT COUNT(*), COALESCE(SUM(size),0) FROM straighten_moves WHERE plan_id=?1 AND "
                                  "category=?2 AND state<>'skipped'")) {
            q->bind(1, plan_id).bind(2, b.code);
            if (auto r = q->step(); r && *r) {
                b.files = q->column_int(0);
                b.bytes = q->column_int(1);
            }
        }
        buckets.push_back(to_json(b));
    }
    j["categories"] = std::move(buckets);
    // A count that cannot be read is shown as 0 and does not fail the whole card.
    const auto count = [&](const char* sql) -> int64_t {
        auto v = conn.query_int(sql, plan_id);
        return v && *v ? **v : 0;
    };
    j["pairs_kept_together"] =
        count("SELECT COUNT(*) FROM straighten_moves WHERE plan_id=?1 AND companion_of IS NOT NULL AND category='raw'");
    int64_t sidecars = 0;
    if (auto q = conn.prepare("SELECT src_name FROM straighten_moves WHERE plan_id=?1 AND companion_of IS NOT NULL")) {
        q->bind(1, plan_id);
        while (true) {
            auto r = q->step();
            if (!r || !*r) break;
            const std::string name = q->column_text(0);
            const auto dot = name.rfind('.');
            // A name without a dot, or with nothing after its last dot, has no extension to test.
            // "IMG_1.XMP" is tested as "xmp".
            if (dot == std::string::npos || dot + 1 == name.size()) continue;
            if (is_sidecar_extension(core::ascii_lower(std::string_view(name).substr(dot + 1)))) ++sidecars;
        }
    }
    j["sidecars_kept_together"] = sidecars;

    core::Json untouched = core::Json::array();
    int64_t untouched_total = 0;
    // Parsing without exceptions matters because the text is written only when the walk finishes.
    // Text that does not parse to an object leaves the list empty and the total at 0.
    auto parsed = core::Json::parse(untouched_text, nullptr, false);
    if (parsed.is_object()) {
        std::vector<std::pair<std::string, int64_t>> reasons;
        bool whole = true;
        for (auto it = parsed.begin(); it != parsed.end(); ++it) {
            // One value that is not an integer discards the whole list, so the total shown is not
            // the sum of just a part: {"a":3,"b":"x"} gives no reasons and 0.
            if (!it.value().is_number_integer()) {
                whole = false;
                break;
            }
            reasons.emplace_back(it.key(), it.value().get<int64_t>());
        }
        if (whole) {
            // The largest group comes first, and the stable sort leaves reasons with equal counts
            // in the order the object gave them.
            std::stable_sort(reasons.begin(), reasons.end(), [](auto& a, auto& b) { return a.second > b.second; });
            for (auto& [reason, n] : reasons) {
                untouched.push_back(core::Json{{"reason", reason}, {"files", n}});
                untouched_total += n;
            }
        }
    }
    j["untouched"] = std::move(untouched);
    j["untouched_total"] = untouched_total;
    j["refused_rows"] = count("SELECT COUNT(*) FROM straighten_moves WHERE plan_id=?1 AND state='skipped'");
    j["filesystem_note"] = filesystem_note(root);
    j["same_volume"] = true;
    j["approved"] = approved;
    j["confirm_phrase"] = kConfirmPhrase;
    j["undo_note"] =
        "Nothing is deleted; every move is undoable \u2014 but only until the next job runs, because Orrerium keeps "
        "one undo at a time.";
    j["refusal"] = "";
    return j;
}

// Gives the same id on the first call and on later ones. The row is read back by its key because
// an ignored insert does not set `last_insert_rowid`, which would still hold the id of some
// earlier row.
Result<int64_t> dir_id(catalog::Connection& conn, int64_t plan_id, const std::string& rel_dir) {
    auto ins = conn.prepare("INSERT OR IGNORE INTO straighten_dirs(plan_id, rel_dir) VALUES (?1,?2)");
    if (!ins) return fail(ins.error());
    ins->bind(1, plan_id).bind(2, rel_dir);
    if (auto r = ins->run(); !r) return fail(r.error());
    auto sel = conn.prepare("SELECT id FROM straighten_dirs WHERE plan_id=?1 AND rel_dir=?2");
    if (!sel) return fail(sel.error());
    sel->bind(1, plan_id).bind(2, rel_dir);
    auto row = sel->step();
    if (!row) return fail(row.error());
    if (!*row) return fail("the folder's row could not be read back");
    return sel->column_int(0);
}

// ---- the walk

namespace {

// Expects a name already in lower case, which is why even ".DS_Store" is spelled in small letters
// here.
bool is_housekeeping(const std::string& lower) {
    return lower == "desktop.ini" || lower == "picasa.ini" || lower == "thumbs.db" || lower == ".ds_store";
}

// Recycle bins, system and Orrerium folders by name: never straightened.
bool pruned_by_name(const std::string& name) {
    if (lightroom::is_lrcat_name(name)) return true;
    const std::string lower = core::ascii_lower(name);
    // The first three names are compared in lower case because they may come from volumes that
    // ignore case; the Linux names below must match exactly.
    if (lower == "system volume information" || lower == "$recycle.bin" || lower == ".orrerium") return true;
    if (name == ".Trash" || name == "lost+found") return true;
    // Matches trash folders that end in a user number, such as ".Trash-1000". The length test is
    // needed because `all_of` is true for an empty range, so a bare ".Trash-" would match without
    // it.
    if (name.starts_with(".Trash-") && name.size() > 7 &&
        std::all_of(name.begin() + 7, name.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return true;
    return false;
}

// One folder still to walk: its path, and its path relative to the root ("" for the root).
struct Pending {
    std::string path;
    std::string rel;
};

// A folder's entries as one listing gives them: the folder is opened once and every entry is
// looked at through it, links never followed (`fstatat` without following), so a tree of a
// hundred thousand files costs what `find` costs to list it.
class Listing {
  public:
    explicit Listing(const std::string& folder) : dir_(::opendir(folder.c_str())) {
        // Taken straight after `opendir`, before another call can overwrite `errno`. A caller has
        // to look at `error()` before asking for entries.
        if (!dir_) error_ = errno;
    }
    ~Listing() {
        if (dir_) ::closedir(dir_);
    }
    Listing(const Listing&) = delete;
    Listing& operator=(const Listing&) = delete;

    int error() const { return error_; }
    // The next entry's name and facts; false at the end. An entry whose facts cannot be read
    // is passed over.
    bool next(std::string& name, struct stat& st) {
        for (;;) {
            errno = 0;
            const dirent* e = ::readdir(dir_);
            if (!e) return false;
            // Passes over "." and "..", which would send the walk round in circles. Other names
            // with a leading dot go through: "..." has a third dot where ".." ends.
            if (e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0))) continue;
            // The link itself is described, not its target, so a link to a folder reaches the walk
            // as a link and is not descended into.
            if (::fstatat(::dirfd(dir_), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            name = e->d_name;
            return true;
        }
    }

  private:
    DIR* dir_ = nullptr;
    int error_ = 0;
};

// One move row as the walk writes it.
struct MoveRow {
    // `src` and `dest` are ids of `straighten_dirs` rows, not paths, and `companion_of` is the id
    // of another move row. The row's own id is chosen before it is written.
    int64_t id = 0, src = 0, dest = 0, size = 0, mtime_ns = 0;
    std::string name, why;
    Category category = Category::others;
    // A skipped row is still stored, with the reason in `why`, so the card can count what was
    // refused.
    bool skipped = false;
    std::optional<int64_t> companion_of;
};

// Rows written by one statement: the cost of a statement is paid once for all of them.
constexpr std::size_t kMovesPerInsert = 64;

class PlanWalk {
  public:
    // Reads everything that stays the same during the walk once: guarded places, buckets, mount
    // points, the root's device and the compiled statements. The connection and the progress
    // record are held by reference and must outlive the object.
    PlanWalk(catalog::Connection& conn, const settings::Settings& s, int64_t plan_id, const std::string& root,
             bool thorough, Progress& p, const WalkOptions& o)
        : conn_(conn), plan_id_(plan_id), root_(root), progress_(p) {
        // The folders are judged by what they are, not by how their paths are written: a bind
        // mount of the library or of a bucket inside the root is that folder under another name.
        guarded_ = library::PlaceSet(guarded_folders(s, &conn));
        std::vector<std::string> buckets;
        for (Category c : kCategories) buckets.push_back(join_name(root, bucket_folder(c)));
        buckets_ = library::PlaceSet(buckets);
        decide_ = decide_options(conn, s.meme_move_threshold, thorough);
        decide_.look = o.look;
        if (auto table = platform::read_mount_table(o.system))
            for (const auto& m : *table) mount_points_.push_back(m.mount_point);
        struct stat st {};
        if (::stat(root.c_str(), &st) == 0) root_dev_ = st.st_dev;
        // Every statement of the walk is compiled once, here, and only bound per folder and file.
        const auto prepare = [&](std::optional<catalog::Statement>& into, const char* sql) {
            // A statement that does not compile leaves its slot empty, and the methods test for
            // that: `folder_id` falls back to `dir_id`, and `flush` hands the rows to `write_one`
            // singly when the batch form is missing.
            if (auto st = conn_.prepare(sql)) into.emplace(std::move(*st));
        };
        prepare(planned_before_, "SELECT COUNT(*) FROM straighten_dirs WHERE plan_id=?1 AND rel_dir=?2");
        prepare(dir_insert_, "INSERT OR IGNORE INTO straighten_dirs(plan_id, rel_dir) VALUES (?1,?2)");
        prepare(dir_select_, "SELECT id FROM straighten_dirs WHERE plan_id=?1 AND rel_dir=?2");
        const std::string insert =
            "INSERT INTO straighten_moves(id, plan_id, src_dir_id, src_name, dest_dir_id, dest_name, category, why, "
            "size, mtime_ns, state, companion_of) VALUES ";
        std::string many = insert;
        // Builds 64 groups of 12 placeholders, 768 in all. `bind_row` depends on this layout: the
        // first row takes parameters 1 to 12, the last 757 to 768. A new column means changing
        // both groups, the single-row form and the binding together.
        for (std::size_t k = 0; k < kMovesPerInsert; ++k) many += k ? ",(?,?,?,?,?,?,?,?,?,?,?,?)" : "(?,?,?,?,?,?,?,?,?,?,?,?)";
        prepare(move_insert_, (insert + "(?,?,?,?,?,?,?,?,?,?,?,?)").c_str());
        prepare(batch_insert_, many.c_str());
        prepare(checkpoint_,
                "UPDATE straighten_plans SET files_seen=?2, files_planned=?3, bytes_planned=?4, pruned_dirs=?5, "
                "scan_cursor=?6 WHERE id=?1");
    }

    // Returns nothing when the tree was walked to its end, otherwise "cancelled" or "paused". The
    // folders wait on an explicit stack, so depth costs memory and not call frames, and the last
    // subfolder pushed is the next one walked.
    std::optional<std::string> run(const core::SharedFlag& stop, const core::SharedFlag& pause,
                                   jobs::ProgressReporter* reporter) {
        const auto started = std::chrono::steady_clock::now();
        std::vector<Pending> stack{{root_, ""}};
        std::vector<PlannedFile> files;
        std::vector<std::pair<std::string, struct stat>> subfolders;
        std::string name;
        struct stat st {};
        while (!stack.empty()) {
            const Pending folder = std::move(stack.back());
            stack.pop_back();
            // The flags are looked at between folders, so a folder in hand is finished first. The
            // folder just taken off the stack has no row yet, and a later walk finds it again from
            // the root. Cancelling wins when both flags are up.
            if (core::raised(stop) || core::raised(pause)) {
                commit();
                return core::raised(stop) ? "cancelled" : "paused";
            }
            // A folder planned earlier is still listed, because folders below it may not have been
            // reached. Its files are passed over, or they would get a second row each.
            const bool resumed = planned_before(folder.rel);

            files.clear();
            subfolders.clear();
            Listing listing(folder.path);
            // Nothing below an unreadable folder is reached either, since its subfolders are known
            // only from this listing.
            if (listing.error()) {
                progress_.add_error(fmt::format("could not read {}: {}", platform::path_text(folder.path),
                                                std::generic_category().message(listing.error())));
                continue;
            }
            while (listing.next(name, st)) {
                if (S_ISDIR(st.st_mode)) {
                    subfolders.emplace_back(std::move(name), st);
                    continue;
                }
                if (resumed) continue;
                // Links, devices and empty files count as seen as well, so this figure can be
                // higher than the number of planned files.
                ++progress_.files_seen;
                if (S_ISLNK(st.st_mode)) {
                    ++untouched_[kLinkReason];
                    continue;
                }
                if (!S_ISREG(st.st_mode)) {
                    ++untouched_[kNotAFileReason];
                    continue;
                }
                if (!core::utf8_valid(name)) {
                    ++untouched_[kNotUtf8Reason];
                    continue;
                }
                std::string lower = core::ascii_lower(name);
                if (is_housekeeping(lower)) {
                    ++untouched_[kHousekeepingReason];
                    continue;
                }
                if (st.st_size == 0) {
                    ++untouched_[kEmptyReason];
                    continue;
                }
                files.push_back(planned_file(std::move(name), static_cast<uint64_t>(st.st_size), listing_mtime_ns(st)));
            }
            // The subfolders go on the stack before the files are recorded, so they are walked
            // even if recording this folder fails.
            for (auto& [sub_name, sub_st] : subfolders) {
                std::string sub_path = join_name(folder.path, sub_name);
                if (pruned(sub_name, sub_path, sub_st)) {
                    ++pruned_dirs_;
                    continue;
                }
                // A folder whose name cannot be written down cannot be planned: its files
                // would be named to the run by another path than their own.
                if (!core::utf8_valid(sub_name)) {
                    if (!resumed) ++untouched_[kNotUtf8Reason];
                    continue;
                }
                // Keeps the relative path free of a leading slash: "2019" below the root, then
                // "2019/May" below that. `planned_before` looks folders up by this exact text.
                stack.push_back({std::move(sub_path), folder.rel.empty() ? sub_name : folder.rel + "/" + sub_name});
            }
            if (resumed) continue;

            // A folder whose files were all left untouched gets no row and is simply looked
            // through again by a resumed walk.
            if (!files.empty() && !record(folder, files)) continue;
            progress_.dirs_pruned = pruned_dirs_;
            progress_.files_total = files_planned_;
            progress_.bytes_total = bytes_planned_;
            progress_.current = platform::path_text(folder.path);
            progress_.elapsed_s = static_cast<uint64_t>(
                std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count());
            // The root is looked at after each folder to notice a drive that was unplugged. This
            // only changes the note; the walk itself goes on, and the folders it can no longer
            // open are added as errors.
            struct stat rs {};
            if (::stat(root_.c_str(), &rs) == 0) {
                progress_.drive_present = true;
                progress_.drive_note.clear();
            } else {
                progress_.drive_present = false;
                progress_.drive_note = fmt::format(
                    "Orrerium can no longer see {}. Nothing has been moved \u2014 plug it back in and start the plan "
                    "again.",
                    root_);
            }
            // Decided before `commit` runs, because that sets the counter back to 0. The total
            // reported is 0, since the walk cannot know how many files are still to come.
            const bool commit_due = rows_since_commit_ >= kStraightenRowsPerCommit;
            if (reporter && (progress_.files_seen % 64 == 0 || commit_due))
                reporter->report(progress_.files_seen, 0, progress_.serialize());
            if (commit_due && open_) {
                commit();
                // Written after the commit, so the saved totals do not run ahead of the rows. The
                // cursor is a record of the last folder; this walk does not read it back, and
                // resumes by the folder rows instead.
                if (checkpoint_) {
                    checkpoint_->reset();
                    checkpoint_->bind(1, plan_id_).bind(2, static_cast<int64_t>(progress_.files_seen));
                    checkpoint_->bind(3, static_cast<int64_t>(files_planned_)).bind(4, static_cast<int64_t>(bytes_planned_));
                    checkpoint_->bind(5, static_cast<int64_t>(pruned_dirs_)).bind(6, folder.rel);
                    (void)checkpoint_->run();
                }
            }
        }
        // The last rows must be in the catalog before the plan is marked as planned, because
        // `scan_done` is what lets `straighten_run_start` accept it.
        commit();
        core::Json untouched = core::Json::object();
        for (const auto& [reason, n] : untouched_) untouched[reason] = n;
        // The flag, the state and the totals change in one statement, so no reader finds a
        // finished walk with unfinished figures.
        if (auto up = conn_.prepare("UPDATE straighten_plans SET files_seen=?2, files_planned=?3, bytes_planned=?4, "
                                    "pruned_dirs=?5, untouched_json=?6, scan_done=1, state='planned' WHERE id=?1")) {
            up->bind(1, plan_id_).bind(2, static_cast<int64_t>(progress_.files_seen));
            up->bind(3, static_cast<int64_t>(files_planned_)).bind(4, static_cast<int64_t>(bytes_planned_));
            up->bind(5, static_cast<int64_t>(pruned_dirs_)).bind(6, untouched.dump());
            (void)up->run();
        }
        // Copied again because the final commit can drop rows the catalog refused and lower the
        // totals.
        progress_.files_total = files_planned_;
        progress_.bytes_total = bytes_planned_;
        progress_.dirs_pruned = pruned_dirs_;
        return std::nullopt;
    }

  private:
    bool pruned(const std::string& name, const std::string& sub, const struct stat& st) {
        if (pruned_by_name(name)) return true;
        // Files in a bucket already lie where a plan would send them. Walking one would also
        // mislead the resume test, since bucket folders have rows in `straighten_dirs` as
        // destinations.
        if (buckets_.holds(sub)) return true;
        // Another file system mounted inside the root is not part of this tree.
        if (root_dev_ && st.st_dev != *root_dev_) return true;
        // A bind mount of the same file system carries the same device number and gets past the
        // test above, so the path is compared with the mount table as well, in its normalised and
        // its written form.
        const std::string key = catalog::norm_path(sub);
        for (const auto& m : mount_points_)
            if (m == key || m == sub) return true;
        return guarded_.holds(sub);
    }

    // Whether an earlier walk of this plan already planned the folder's files.
    bool planned_before(const std::string& rel) {
        // Without the statement each folder is treated as new.
        if (!planned_before_) return false;
        planned_before_->reset();
        planned_before_->bind(1, plan_id_).bind(2, rel);
        auto r = planned_before_->step();
        const bool seen = r && *r && planned_before_->column_int(0) > 0;
        // Resetting ends the read, so the statement does not keep it open while the walk writes.
        planned_before_->reset();
        return seen;
    }

    // Does the work of `dir_id` with the statements kept by the walk. Each is reset before it is
    // bound again, as SQLite refuses to bind a statement that has been stepped and not reset.
    Result<int64_t> folder_id(const std::string& rel) {
        if (!dir_insert_ || !dir_select_) return dir_id(conn_, plan_id_, rel);
        dir_insert_->reset();
        dir_insert_->bind(1, plan_id_).bind(2, rel);
        if (auto r = dir_insert_->run(); !r) return fail(r.error());
        dir_select_->reset();
        dir_select_->bind(1, plan_id_).bind(2, rel);
        auto row = dir_select_->step();
        if (!row) return fail(row.error());
        if (!*row) return fail("the folder's row could not be read back");
        const int64_t id = dir_select_->column_int(0);
        dir_select_->reset();
        return id;
    }

    // The bucket folders' rows, read once per walk.
    std::optional<int64_t> bucket_id(Category c) {
        // The category's number is the index, so the enum has to count from 0 and stay within the
        // five slots. A failed lookup is not remembered, and the next file of that category tries
        // again.
        auto& slot = bucket_ids_[static_cast<std::size_t>(c)];
        if (!slot)
            if (auto id = folder_id(std::string(bucket_folder(c)))) slot = *id;
        return slot;
    }

    void commit() {
        // The waiting rows go in first, inside the open transaction. Otherwise a folder's row
        // could be committed without some of its moves, and a resumed walk would pass the folder
        // over and lose those files from the plan.
        flush(true);
        // Once the commit gives up the write lock another writer may add rows, so the next id has
        // to be read again.
        next_id_.reset();
        if (!open_) return;
        (void)conn_.exec("COMMIT");
        open_ = false;
        rows_since_commit_ = 0;
    }

    // The id the next move row gets. The walk names its rows itself, so that a companion's
    // row can point at its principal's before either is written and rows can be written many
    // to a statement; it holds the write lock (or is the only writer, under the work gate)
    // from this read to the rows' insert.
    std::optional<int64_t> next_move_id() {
        if (!next_id_) {
            // Takes the higher of the highest id ever handed out and the highest still present, so
            // ids of deleted rows are not used again. With a sequence of 120 and a top row of 100
            // the next id is 121; with neither it is 1.
            auto top = conn_.query_int(
                "SELECT MAX(COALESCE((SELECT seq FROM sqlite_sequence WHERE name='straighten_moves'), 0), "
                "COALESCE((SELECT MAX(id) FROM straighten_moves), 0))");
            if (!top || !*top) return std::nullopt;
            next_id_ = **top + 1;
        }
        return (*next_id_)++;
    }

    // Turns one folder's files into queued rows, and returns false only if the folder itself could
    // not be given a row. The rows may still be waiting in memory when it returns; `commit` is
    // what guarantees they were offered to the catalog.
    bool record(const Pending& folder, const std::vector<PlannedFile>& files) {
        // Takes the write lock at once instead of at the first insert, so ids read afterwards stay
        // free. If it cannot be had, `open_` stays false and the next folder tries again.
        if (!open_) open_ = static_cast<bool>(conn_.exec("BEGIN IMMEDIATE"));
        auto src = folder_id(folder.rel);
        if (!src) {
            progress_.add_error(fmt::format("could not record {}: {}", platform::path_text(folder.path), src.error()));
            return false;
        }
        // The whole folder is judged in one call, because a decision can name another file of the
        // same folder as its principal.
        const auto decisions = decide_folder(files, fs::path(folder.path), decide_);
        // Maps a file's position in `files` to its row id, with 0 for none so far.
        row_of_.assign(files.size(), 0);
        for (const auto& d : decisions) {
            const auto& f = files[d.index];
            const auto dest = bucket_id(d.category);
            if (!dest) continue;
            const auto id = next_move_id();
            if (!id) continue;
            MoveRow r;
            r.id = *id;
            r.src = *src;
            r.dest = *dest;
            r.name = f.name;
            r.category = d.category;
            // Adds up root, slash, bucket, slash and name in bytes. A root of 20, a bucket of 6
            // and a name of 10 give 20 + 1 + 6 + 1 + 10 = 38. Linux allows 4096 bytes with the
            // closing NUL, which leaves 4095.
            const std::size_t length = root_.size() + 1 + bucket_folder(d.category).size() + 1 + f.name.size();
            r.skipped = length > kStraightenLongestPath;
            r.why = r.skipped
                        ? fmt::format("its destination path would be {} bytes long, past what Linux can address", length)
                        : d.why;
            r.size = static_cast<int64_t>(f.size);
            r.mtime_ns = f.mtime_ns;
            // The link is set only if the principal already has its row id, so it depends on a
            // principal coming before its companions in `decisions`. A companion whose principal
            // got no row is planned on its own.
            if (d.principal && row_of_[*d.principal] != 0) r.companion_of = row_of_[*d.principal];
            row_of_[d.index] = r.id;
            count(r, true);
            pending_.push_back(std::move(r));
        }
        // Writes full batches only, so small folders share a statement. With ten files in each,
        // six folders leave 60 rows waiting; the seventh makes 70, of which 64 are written and 6
        // wait.
        flush(false);
        return true;
    }

    // The rows waiting to be written: whole batches at once, the rest too when `all`. A batch
    // the catalog refuses is written row by row, and a row it still refuses is dropped (with
    // the principal link of any companion of it).
    void flush(bool all) {
        std::size_t at = 0;
        if (batch_insert_)
            for (; pending_.size() - at >= kMovesPerInsert; at += kMovesPerInsert) {
                auto& ins = *batch_insert_;
                ins.reset();
                for (std::size_t k = 0; k < kMovesPerInsert; ++k) bind_row(ins, static_cast<int>(k * 12), pending_[at + k]);
                // SQLite undoes a failed insert as a whole, so none of the 64 rows is in the table
                // and writing them one at a time cannot double any.
                if (!ins.run())
                    for (std::size_t k = 0; k < kMovesPerInsert; ++k) write_one(pending_[at + k]);
            }
        if (all)
            for (; at < pending_.size(); ++at) write_one(pending_[at]);
        // `at` is the number of rows dealt with, written or dropped, and just that many leave the
        // front of the queue.
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
        // The dropped ids are needed as long as a queued companion may still point at one, so they
        // are forgotten only when the queue is empty.
        if (pending_.empty()) dropped_.clear();
    }

    void write_one(MoveRow& r) {
        // Works because a principal is queued ahead of its companions: by the time a companion is
        // written, its principal's fate is known. The file keeps its own move and loses just the
        // link.
        if (r.companion_of && dropped_.count(*r.companion_of)) r.companion_of.reset();
        if (move_insert_) {
            auto& ins = *move_insert_;
            ins.reset();
            bind_row(ins, 0, r);
            if (ins.run()) return;
        }
        dropped_.insert(r.id);
        // Takes back what `record` counted when it queued the row, so the totals match what was
        // stored.
        count(r, false);
    }

    // `base` is the number of parameters taken by the rows before this one, so the second row of a
    // batch, with base 12, fills 13 to 24. The name is bound twice because a plan proposes the
    // file's present name as its name in the bucket.
    void bind_row(catalog::Statement& ins, int base, const MoveRow& r) {
        ins.bind(base + 1, r.id).bind(base + 2, plan_id_).bind(base + 3, r.src).bind(base + 4, r.name);
        ins.bind(base + 5, r.dest).bind(base + 6, r.name).bind(base + 7, category_code(r.category)).bind(base + 8, r.why);
        ins.bind(base + 9, r.size).bind(base + 10, r.mtime_ns).bind(base + 11, r.skipped ? "skipped" : "pending");
        ins.bind(base + 12, r.companion_of);
    }

    // Counts a row as planned (it is counted when queued, and taken back if it is dropped).
    void count(const MoveRow& r, bool add) {
        // Adding and taking back must see the same size, category and skipped flag, or the
        // unsigned totals would drift. `write_one` changes only `companion_of`, which is not
        // counted.
        const auto step = [add](uint64_t& n, uint64_t by) { n = add ? n + by : n - by; };
        step(files_planned_, 1);
        step(rows_since_commit_, 1);
        // A skipped row counts as a file and towards the commit limit, but adds no bytes and no
        // bucket entry, as it will not be moved.
        if (r.skipped) return;
        step(bytes_planned_, static_cast<uint64_t>(r.size));
        step(progress_.buckets[static_cast<std::size_t>(r.category)], 1);
    }

    catalog::Connection& conn_;
    int64_t plan_id_;
    std::string root_;
    Progress& progress_;
    library::PlaceSet guarded_;
    library::PlaceSet buckets_;
    std::vector<std::string> mount_points_;
    // Empty when the root could not be examined; the device comparison in `pruned` is then left
    // out.
    std::optional<dev_t> root_dev_;
    DecideOptions decide_;
    std::map<std::string, uint64_t> untouched_;
    std::optional<catalog::Statement> planned_before_, dir_insert_, dir_select_, move_insert_, batch_insert_, checkpoint_;
    std::array<std::optional<int64_t>, 5> bucket_ids_{};
    std::vector<int64_t> row_of_;
    // Already counted in the totals although not yet in the catalog, so the walk must not end
    // without a `commit`.
    std::vector<MoveRow> pending_;
    std::set<int64_t> dropped_;
    std::optional<int64_t> next_id_;
    uint64_t files_planned_ = 0, bytes_planned_ = 0, pruned_dirs_ = 0, rows_since_commit_ = 0;
    // True only while a transaction begun by this walk is open.
    bool open_ = false;
};

}  // namespace

// Makes a new walk for each call, so cached folder ids, totals and statements do not outlive it.
// The plan's row must exist already, and `root` should be the path `check_root` returned, since
// paths are built from it as it stands.
std::optional<std::string> plan_moves(catalog::Connection& conn, const settings::Settings& s, int64_t plan_id,
                                      const std::string& root, bool thorough, const core::SharedFlag& stop,
                                      const core::SharedFlag& pause, jobs::ProgressReporter* reporter,
                                      Progress& progress, const WalkOptions& options) {
    PlanWalk walk(conn, s, plan_id, root, thorough, progress, options);
    return walk.run(stop, pause, reporter);
}

// The body of the planning job: checks the folder, picks up an unfinished plan or creates one,
// runs the walk and turns its answer into a job outcome. Stopping and pausing both leave the plan
// in `planning`, which is what lets a later job for the same root continue it.
jobs::JobOutcome run_planning(jobs::JobInputs& in, const WalkOptions& options) {
    Progress p;
    p.phase = "scanning";
    in.progress.phase_started("scanning");
    const auto given = in.params.find("root");
    if (given == in.params.end() || !given->is_string())
        return jobs::JobOutcome::failed("no folder was named to straighten, so nothing was looked at");
    const bool thorough = in.params.value("depth", core::Json()) == "thorough";
    // Checked again because folders and settings can change between the command and the job, and
    // because the command may have had no catalog to read the category folders from.
    auto checked = check_root(in.settings, given->get<std::string>(), &in.conn);
    if (!checked) return jobs::JobOutcome::failed(checked.error());
    const std::string root = *checked;
    // A stop that arrives this early is answered before any plan row is created.
    if (core::raised(in.stop)) {
        p.phase = "cancelled";
        p.stopped_early = true;
        return jobs::JobOutcome::cancelled(p.serialize());
    }
    const platform::ThreadBackgroundMode background;

    int64_t plan_id = 0;
    {
        // Continues a plan only if its walk is unfinished and its root is the same text. Both
        // sides hold the resolved path, so a folder chosen through a link still finds its plan.
        auto st = in.conn.prepare("SELECT id FROM straighten_plans WHERE state='planning' AND scan_done=0 AND root=?1 ORDER "
                            "BY id DESC LIMIT 1");
        if (st) {
            st->bind(1, root);
            if (auto r = st->step(); r && *r) plan_id = st->column_int(0);
        }
    }
    // The overlap test is for new plans only; a plan being resumed would otherwise be refused for
    // overlapping itself.
    if (plan_id == 0) {
        auto open = in.conn.prepare("SELECT id, root FROM straighten_plans WHERE state IN ('planning','planned','running','paused')");
        if (!open) return jobs::JobOutcome::failed(fmt::format("Orrerium could not read the straightening plans already on file: {}", open.error()));
        const std::string key = catalog::norm_path(root);
        while (true) {
            auto r = open->step();
            // A list that cannot be read to its end refuses the new plan, because an unread row
            // might cover the same files.
            if (!r) return jobs::JobOutcome::failed(fmt::format("Orrerium could not read the straightening plans already on file: {}", r.error()));
            if (!*r) break;
            const std::string other = open->column_text(1);
            // Overlap counts in both directions: an open plan for /a/Photos blocks one for
            // /a/Photos/2019 and one for /a alike.
            const std::string other_key = catalog::norm_path(other);
            // By what the folders are as well as by their text: the same folder under a second
            // name (a bind mount, a drive mounted twice) holds the same files.
            if (key_within(key, other_key) || key_within(other_key, key) || library::overlap(root, other))
                return jobs::JobOutcome::failed(fmt::format(
                    "There is already an unfinished straightening plan (#{}) for {}. Finish or abandon it before "
                    "planning another over the same files.",
                    open->column_int(0), other));
        }
        auto ins = in.conn.prepare("INSERT INTO straighten_plans(root, root_volume, depth, state) VALUES (?1,?2,?3,'planning')");
        if (!ins) return jobs::JobOutcome::failed("Orrerium could not start a plan");
        ins->bind(1, root).bind(2, compute::volume_key(root)).bind(3, thorough ? "thorough" : "fast");
        if (!ins->run()) return jobs::JobOutcome::failed("Orrerium could not start a plan");
        // Read directly after the insert, before another insert on this connection can change it.
        plan_id = in.conn.last_insert_rowid();
    }
    p.root = root;
    p.plan_id = plan_id;
    p.can_resume = true;
    auto stopped = plan_moves(in.conn, in.settings, plan_id, root, thorough, in.stop, in.pause, &in.progress, p, options);
    if (stopped && *stopped == "cancelled") {
        p.phase = "cancelled";
        p.stopped_early = true;
        return jobs::JobOutcome::cancelled(p.serialize());
    }
    if (stopped) {
        p.phase = "paused";
        p.paused_reason = "paused part-way through the walk \u2014 nothing has been moved";
        return jobs::JobOutcome::paused(p.serialize());
    }
    p.phase = "planned";
    // The work of this job is the planning itself, so the planned files count as done even though
    // none has been moved.
    p.files_done = p.files_total;
    p.can_resume = false;
    in.progress.report(p.files_seen, p.files_seen, p.serialize());
    // Counts as a failure only if errors came up and not one file was seen, as when the root
    // cannot be listed. A tree with some unreadable folders still ends as done, with its errors in
    // the progress.
    if (p.files_total == 0 && p.files_seen == 0 && p.error_count > 0)
        return jobs::JobOutcome::failed_with_progress(
            fmt::format("Nothing could be done: all {} files failed. Nothing was lost \u2014 see the details below for "
                        "why, fix it, and press Resume.",
                        p.error_count),
            p.serialize());
    return jobs::JobOutcome::done(p.serialize());
}

}  // namespace straighten
