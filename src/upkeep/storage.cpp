// Where the library's space goes (`storage_report`) and where each of its folders lies
// (`storage_locations`). Both only read; a figure that cannot be read counts as 0.
#include <fmt/format.h>

#include <system_error>

#include "catalog/catalog.h"
#include "catalog/shared.h"
#include "categories/categories.h"
#include "core/utf8.h"
#include "library/file_acts.h"
#include "platform/data_home.h"
#include "platform/mounts.h"
#include "upkeep/upkeep.h"
#include "settings/folders.h"
#include "settings/settings.h"
#include "stats/stats.h"
#include "stats/stats_records.h"
#include "vaults/delete.h"

namespace upkeep {

namespace fs = std::filesystem;

namespace {

// Two layers are tested: the outer one for a query that failed, the inner one for a query that
// gave no value. Both become 0, so a caller cannot tell an empty table from an unreadable one.
int64_t count_or_zero(catalog::Connection& conn, const char* sql) {
    auto v = conn.query_int(sql);
    return v && *v ? **v : 0;
}

// The error_code overload does not throw; on failure it returns the largest uintmax_t value.
// Without the test of `ec`, a missing file would put that huge number into the sums built from
// this figure.
uint64_t file_size_or_zero(const fs::path& p) {
    std::error_code ec;
    const auto n = fs::file_size(p, ec);
    return ec ? 0 : static_cast<uint64_t>(n);
}

// Indexed by the `kind` number of `routed_meme_totals`, so the order is part of the contract: 1 is
// memes, 2 screenshots, 3 unsure. Slot 0 only shifts the words to start at 1. A new kind needs a
// word here and a wider range check there.
constexpr const char* kRoutedWords[] = {"", "memes", "screenshots", "unsure"};

}  // namespace

// `bytes` and `free_bytes` are optional and go through `core::or_null`, which keeps "not measured"
// apart from a measured 0.
void to_json(core::Json& j, const StorageLocation& l) {
    j = core::Json::object();
    j["key"] = l.key;
    j["label"] = l.label;
    j["path"] = l.path;
    j["what"] = l.what;
    j["exists"] = l.exists;
    j["bytes"] = core::or_null(l.bytes);
    j["free_bytes"] = core::or_null(l.free_bytes);
    j["movable"] = l.movable;
    j["inactive"] = l.inactive;
}

// The size is the caller's: nothing is measured here, and nullopt means that no figure is offered.
// The entry is appended even when nothing stands at the path, with `exists` false, so the list can
// also show folders that are not created yet.
void describe_location(std::vector<StorageLocation>& list, std::string key, std::string label, const fs::path& path,
                       std::string what, std::optional<int64_t> bytes, bool movable, bool inactive) {
    StorageLocation l;
    l.key = std::move(key);
    l.label = std::move(label);
    l.path = core::utf8_lossy(path.native());
    l.what = std::move(what);
    std::error_code ec;
    // `symlink_status` does not follow a link, so a link whose target is gone still counts as
    // existing. `&&` evaluates its left side first, so `ec` is already filled in when it is read,
    // and a path that could not be examined counts as absent.
    l.exists = fs::exists(fs::symlink_status(path, ec)) && !ec;
    // Asked of the path itself: a folder that is not there has no drive to ask.
    if (auto space = platform::space_of(path)) l.free_bytes = space->free_bytes;
    l.bytes = bytes;
    l.movable = movable;
    l.inactive = inactive;
    list.push_back(std::move(l));
}

// SUM over no rows is NULL in SQL, and COALESCE turns that into 0. A tier without artifacts
// therefore gives the same answer as a failed prepare or step.
int64_t artifact_bytes_for_tier(catalog::Connection& conn, std::string_view tier) {
    auto st = conn.prepare("SELECT COALESCE(SUM(bytes),0) FROM artifacts WHERE tier=?1");
    if (!st) return 0;
    st->bind(1, tier);
    auto row = st->step();
    return row && *row ? st->column_int(0) : 0;
}

std::pair<int64_t, int64_t> routed_meme_totals(catalog::Connection& conn, int kind, bool untagged_as_memes) {
    // Guards the index into `kRoutedWords` below; a kind outside 1 to 3 answers (0, 0) without
    // asking the catalog.
    if (kind < 1 || kind > 3) return {0, 0};
    // The two statements differ only for rows whose `routed_kind` is NULL. With three routed
    // photos marked memes, NULL and screenshots, kind 1 counts 2 with the flag and 1 without it,
    // because NULL=?1 is never true. For kinds 2 and 3 the flag changes nothing, since a NULL is
    // read as 'memes'.
    auto st = conn.prepare(untagged_as_memes
                               ? "SELECT COUNT(*), COALESCE(SUM(size),0) FROM photos WHERE meme_routed_at IS NOT NULL "
                                 "AND COALESCE(routed_kind,'memes')=?1"
                               : "SELECT COUNT(*), COALESCE(SUM(size),0) FROM photos WHERE meme_routed_at IS NOT NULL "
                                 "AND routed_kind=?1");
    if (!st) return {0, 0};
    st->bind(1, kRoutedWords[kind]);
    auto row = st->step();
    if (!row || !*row) return {0, 0};
    return {st->column_int(0), st->column_int(1)};
}

// Fails only when the library root, the catalog or the tier usage cannot be had. Every figure
// after that falls back to 0 on its own, so one unreadable table does not cost the whole report.
Result<core::Json> storage_report(command::CallContext& ctx) {
    auto root = stats::library_root_or_err(ctx.state);
    if (!root) return fail(std::move(root.error()));
    auto conn = catalog::open_catalog(*root);
    if (!conn) return fail(std::move(conn.error()));
    auto tiers = stats_records::read_tier_usage(*conn);
    if (!tiers)
        return fail(fmt::format("Orrerium could not read how much space each kind of file uses: {}", tiers.error()));

    core::Json out = core::Json::object();
    out["tiers"] = core::Json::array();
    for (const auto& t : *tiers) out["tiers"].push_back(t);
    // The same `raw_linked<>0` test that `linked_raw_check` applies before a vault is deleted; the
    // two must go on meaning the same rows.
    out["linked_originals"] = count_or_zero(*conn, "SELECT COUNT(*) FROM photos WHERE raw_linked<>0");
    out["review_held"] = count_or_zero(*conn, "SELECT COUNT(*) FROM review_queue");
    out["review_bytes"] = count_or_zero(*conn, "SELECT COALESCE(SUM(size),0) FROM review_queue");
    out["archived_duplicates"] = count_or_zero(*conn, "SELECT COUNT(*) FROM duplicates");
    out["archive_bytes"] = count_or_zero(*conn, "SELECT COALESCE(SUM(size),0) FROM duplicates");
    const fs::path work = *root / ".orrerium";
    out["catalog_bytes"] = file_size_or_zero(work / "catalog.db");
    // Walked on disk rather than taken from the catalog: the sizes of regular files are added up,
    // links add nothing, and a folder that is not there gives 0.
    out["backups_bytes"] = vaults::folder_bytes(work / "backups");
    return out;
}

// Builds the list in a fixed order. Most entries are listed whether or not their folder exists;
// the three sorting folders and the protected copy appear only when a path for them can be worked
// out. Sizes come from catalog rows where the catalog records them, and from a walk of the disk
// for the catalog's own working folders.
Result<std::vector<StorageLocation>> storage_locations(command::CallContext& ctx) {
    // One copy serves the whole call, so the root, the folders and the on/off flags all come from
    // the same moment even if the settings change meanwhile.
    const settings::Settings s = ctx.state.settings_copy();
    auto root_or = stats::library_root_or_err(s);
    if (!root_or) return fail(std::move(root_or.error()));
    const fs::path root = *root_or;
    auto opened = catalog::open_catalog(root);
    if (!opened) return fail(std::move(opened.error()));
    // A reference into `opened`, which must stay alive as long as `conn` and the lambda below are
    // used.
    catalog::Connection& conn = *opened;

    std::vector<StorageLocation> list;
    const fs::path work = root / ".orrerium";
    describe_location(list, "library", "Library folder", root,
                      "The root of everything below that isn't on another drive.", std::nullopt, true, false);
    // Shares its path with the library entry, because the dated folders lie directly in the root;
    // only the size tells the two apart. The query text is a temporary that lives until the end of
    // this full expression, so the pointer from `c_str()` is valid throughout the call.
    describe_location(list, "photos", "Photo store (YYYY/MM)", root,
                      "Every photo Orrerium copied in, filed by the date it was taken.",
                      count_or_zero(conn, (std::string("SELECT COALESCE(SUM(") + catalog::kLibraryCopyBytesSql +
                                           "),0) FROM photos p")
                                              .c_str()),
                      false, false);
    {
        // Four parts in one figure, each counting 0 when it cannot be read. The backups are
        // included, so adding `backups_bytes` from `storage_report` to this would count them
        // twice.
        const uint64_t bytes = file_size_or_zero(work / "catalog.db") + vaults::folder_bytes(work / "thumbs") +
                               vaults::folder_bytes(work / "backups") + vaults::folder_bytes(work / "review");
        describe_location(list, "catalog", "Catalog, thumbnails and staging", work,
                          "The database of every photo ever imported, the gallery thumbnails, the staging area imports "
                          "are verified in, the review area, and catalog backups.",
                          static_cast<int64_t>(bytes), false, false);
    }
    // The pattern for folders the user can place: the one from the settings if there is one,
    // otherwise a default under the library.
    describe_location(list, "staging", "Staging folder", settings::staging_folder(s).value_or(work / "staging"),
                      "Where each file is copied and verified before it enters the library.", std::nullopt, true, false);
    // The size is the sum recorded in the `duplicates` table, the same query as `archive_bytes` in
    // `storage_report`. It does not look into the folder, so a file put there by hand does not
    // change it.
    describe_location(list, "duplicates", "Duplicates Archive",
                      settings::duplicates_archive_dir(s).value_or(root / "Duplicates Archive"),
                      "Refused and exact-duplicate copies, kept rather than deleted.",
                      count_or_zero(conn, "SELECT COALESCE(SUM(size),0) FROM duplicates"), true, false);
    // The tier name passed to `artifact_bytes_for_tier` must match the one stored in `artifacts`;
    // a misspelt one would show 0 without an error.
    describe_location(
        list, "full_copies", "Full-quality copies (RAW)", work / "derived" / "full",
        "One full-resolution JPEG per RAW file \u2014 the camera's own full-size rendering when it embedded one, "
        "otherwise Orrerium's own development of the sensor data. This is the picture everything else about a RAW is "
        "made from, and it is the largest thing on this list after your photos themselves. Your RAW originals are "
        "never changed, converted or replaced to produce it.",
        artifact_bytes_for_tier(conn, "full"), false, false);
    describe_location(list, "working_copies", "Working copies (preview cache)", work / "derived" / "screen",
                      "The viewable JPEG Orrerium generates the first time you open a photo, sized to your monitor's "
                      "long edge. A cache: removing one costs a regeneration, never a photo.",
                      artifact_bytes_for_tier(conn, "screen"), false, false);
    // Still listed when the RAW vault is switched off, then marked inactive. Its size is not
    // measured, hence nullopt.
    describe_location(list, "raw_vault", "RAW vault", settings::raw_vault_dir(s).value_or(root / "RAW Vault"),
                      "RAW files, their thumbnails, their full-quality copies and their working copies, kept in a "
                      "folder of their own. May sit on a different drive from the library.",
                      std::nullopt, true, !s.raw_vault_enabled);
    // `inactive` follows the setting while the size follows the catalog, so videos already
    // imported still show their bytes after video import is switched off.
    describe_location(list, "videos", "Video folder", settings::video_folder(s).value_or(root / "Videos"),
                      "Every video Orrerium imported, filed by the date it was taken, with its preview pictures "
                      "beside it. Videos live here and nowhere else: they are never mixed in with your photographs, "
                      "never grouped as near-duplicates and never meme-scored. May sit on a different drive from the "
                      "library.",
                      count_or_zero(conn, "SELECT COALESCE(SUM(size),0) FROM photos WHERE is_video=1"), true,
                      !s.include_videos);

    // A failed lookup and a kind without a folder both give nullopt, and the caller then leaves
    // that entry out. Captures by reference, so it is usable only inside this call.
    const auto kind_folder = [&](const char* code) -> std::optional<fs::path> {
        auto folder = categories::filing_folder(conn, s, code);
        if (!folder || !*folder) return std::nullopt;
        return fs::path(**folder);
    };
    if (auto folder = kind_folder("memes")) {
        // True here alone: a routed photo without a recorded kind is counted under memes, and so
        // under no other entry.
        const auto [count, bytes] = routed_meme_totals(conn, 1, true);
        // Inactive follows the auto-routing setting, not the count, so this entry can be inactive
        // while photos still wait in it. The next two go by the count instead.
        describe_location(list, "memes", "Memes awaiting review", *folder,
                          fmt::format("Photographs with words laid over them that Orrerium moved here for you to look "
                                      "at \u2014 {} right now. They are still in your catalog and nothing has been "
                                      "deleted; the Memes page can send any of them back to your pictures, archive "
                                      "them together, or recycle them.",
                                      count),
                          bytes, true, !s.meme_auto_route);
    }
    if (auto folder = kind_folder("screenshots")) {
        // Only rows explicitly marked as screenshots. If the query fails the count is 0, which
        // also marks the entry inactive.
        const auto [count, bytes] = routed_meme_totals(conn, 2, false);
        describe_location(list, "screenshots", "Screenshots awaiting review", *folder,
                          fmt::format("Flat interface captures \u2014 no photograph underneath the text \u2014 that "
                                      "Orrerium filed separately from the memes, {} right now. Same promise as every "
                                      "other folder here: still catalogued, nothing deleted, one click sends any of "
                                      "them back.",
                                      count),
                          bytes, true, count == 0);
    }
    if (auto folder = kind_folder("unsure")) {
        const auto [count, bytes] = routed_meme_totals(conn, 3, false);
        describe_location(list, "unsure", "Unsure \u2014 waiting for you to decide", *folder,
                          fmt::format("{} photos Orrerium could not confidently call a picture, a meme or a screenshot. "
                                      "Sort them on the Sorting screen, one keystroke each. NOTHING in this folder can "
                                      "be recycled: the moment the program admits it could not judge a picture is the "
                                      "worst possible moment to let it help you throw one away.",
                                      count),
                          bytes, true, count == 0);
    }
    {
        // These zeros stand when the prepare or the step fails; the entry is then listed as empty
        // and inactive.
        int64_t count = 0, bytes = 0;
        if (auto st = conn.prepare("SELECT COUNT(*), COALESCE(SUM(size),0) FROM photos WHERE meme_archived_at IS NOT NULL")) {
            if (auto row = st->step(); row && *row) {
                count = st->column_int(0);
                bytes = st->column_int(1);
            }
        }
        describe_location(list, "memes_archive", "Memes archive",
                          settings::memes_archive_dir(s).value_or(root / "Memes Archive"),
                          fmt::format("Memes you chose to keep together so you can clear them out in one go later "
                                      "\u2014 {} of them. One flat folder on purpose: emptying it is a single "
                                      "operation.",
                                      count),
                          bytes, true, count == 0);
    }
    // Decides both entries below: without a folder for the protected copy, neither it nor its
    // manifests are listed.
    if (auto originals = settings::default_originals_dir(s.originals_vault_dir.value_or(""))) {
        // Summed from `originals_files`; a failed query gives 0 as well, and 0 marks the entry
        // inactive.
        const int64_t bytes = count_or_zero(conn, "SELECT COALESCE(SUM(bytes),0) FROM originals_files");
        describe_location(list, "originals", "Protected copy", *originals,
                          "A second, protected copy of every photo. Orrerium never deletes or moves anything here "
                          "\u2014 not by a keep rule, not by a mass action, and not by \"Remove all Orrerium data\", "
                          "which reports this folder as deliberately left behind. The one thing it adds is a missing "
                          "detail, when you copy the details into the photo files, and Undo takes that back. Remove it "
                          "with your file manager if you ever really mean to.",
                          bytes, false, bytes == 0);
        // The manifests lie beside the parent of the protected copy, two levels up: for a copy at
        // /a/b/c the path is /a/manifests.
        describe_location(list, "originals_manifests", "Protected copy manifests",
                          originals->parent_path().parent_path() / "manifests",
                          "One CSV per relocation run, listing every file copied into the protected copy with its hash "
                          "\u2014 so the copy can be checked years from now without this program.",
                          std::nullopt, false, false);
    }
    {
        // Used as it is when no data home can be found, so the entry below always has a path to
        // describe.
        fs::path scratch = ".";
        if (auto home = platform::data_home_dir()) {
            scratch = *home / "scratch";
            (void)file_acts::own_record_folder(*home, "scratch", true, true);
        }
        // Marked inactive unconditionally and given no size, because the folder serves only while
        // a download is being handled.
        describe_location(list, "summit_download", "Summit edition download (temporary)", scratch,
                          "If you download the Summit edition from Settings, its installer is written here, checked "
                          "against its signature and checksum, run, and removed. Nothing is kept.",
                          std::nullopt, false, true);
    }
    return list;
}

}  // namespace upkeep
