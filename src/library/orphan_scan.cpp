#include "library/held_folder.h"
#include "library/orphan_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <unordered_map>

#include <fmt/format.h>

#include "catalog/backup.h"
#include "catalog/catalog.h"
#include "core/text.h"
#include "library/folder_identity.h"
#include "library/file_acts.h"
#include "library/folders.h"
#include "library/temporaries.h"

namespace library {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCaches[] = {"thumbs", "derived/daily", "derived/hq", "derived/full"};

bool four_digits(const std::string& name) {
    if (name.size() != 4) return false;
    for (char c : name)
        if (c < '0' || c > '9') return false;
    return true;
}

// A real folder: links to folders are neither listed nor entered.
bool plain_dir(const fs::directory_entry& e) {
    std::error_code ec;
    return e.symlink_status(ec).type() == fs::file_type::directory && !ec;
}

// Something is there (a file, a folder, or what a link points at).
bool reachable(const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0;
}

// A folder of a root's own working folder (its caches, its review folder), reached from the
// root through real folders only: one of them a link (a cache moved to another drive, or a
// link planted there) leads outside what the root holds, so the files found through it are
// neither the root's orphans nor its untracked photos, and nothing offered to go through it
// could go (every removal refuses a folder on its way that is a link).
bool reached_without_link(const fs::path& root, const fs::path& folder) {
    fs::path at = root;
    for (const auto& part : folder.lexically_relative(root)) {
        if (part.empty() || part == ".") continue;
        if (part == "..") return false;
        at /= part;
        struct stat st{};
        if (::lstat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    }
    return true;
}

std::vector<fs::directory_entry> listing(const fs::path& folder) {
    std::vector<fs::directory_entry> out;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) out.push_back(*it);
    return out;
}

// The forms under which a stored path is known: as stored, and as the walk names the file
// it points at (a path stored whole for a file inside the library meets the relative name).
void know(KnownPaths& known, const fs::path& library_root, const std::string& stored) {
    known.insert(core::ascii_lower(stored));
    const std::string_view trimmed = core::trim_white_space(stored);
    if (trimmed.empty()) return;
    known.insert(core::ascii_lower(library::rel_path_under(library_root, library_root / fs::path(trimmed))));
}

// The caches where a file named for the content of a held file or an archived duplicate is
// that content's copy (a photo's copies are accounted for by their rows alone). A Quick-View
// Copy (derived/full) is accounted for by its photo's row alone: it may be the user's own
// camera JPEG, and a file that only bears a copy's name is never taken for one.
constexpr const char* kHashCaches[] = {"thumbs", "derived/daily", "derived/hq"};

// The cached files of one content hash in each searched root, named as the walk names them.
void know_hash_slowly(KnownPaths& known, const fs::path& library_root, const std::vector<fs::path>& roots,
                      const std::string& hash) {
    if (hash.size() < 2) return;
    for (const auto& root : roots) {
        const fs::path work = root / ".orrerium";
        for (const char* cache : kHashCaches) {
            const fs::path file = library::bucketed_path(work / cache, hash);
            known.insert(core::ascii_lower(library::rel_path_under(library_root, file)));
        }
    }
}

bool plain_hash(std::string_view hash) {
    if (hash.size() < 2) return false;
    for (char c : hash)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    return true;
}

// The names the walk gives a hash's cached files, built as text. A library holds a hash per
// photo and the consistency check runs after every test that changes files: building each
// name through path objects, once per cache and root, was most of a small library's check.
// The folder part of each cache is named once; a hash of ASCII letters and digits is its own
// file name and its first two characters its bucket, so the name is the folder's name, the
// bucket and the file name joined by "/" (see `bucketed_path` and `rel_path_under`). Any
// other hash, or a library folder lying inside a cache folder, is named the slow way.
class HashNames {
  public:
    HashNames(const fs::path& library_root, const std::vector<fs::path>& roots) : library_root_(library_root), roots_(roots) {
        const std::size_t root_names = name_count(library_root.native());
        for (const auto& root : roots) {
            for (const char* cache : kHashCaches) {
                const fs::path folder = root / ".orrerium" / cache;
                if (name_count(folder.native()) < root_names) {
                    quick_ = false;
                    return;
                }
                std::string lead = core::ascii_lower(library::rel_path_under(library_root, folder));
                if (!lead.empty() && lead.back() != '/') lead += '/';
                leads_.push_back(std::move(lead));
            }
        }
    }

    void know(KnownPaths& known, const std::string& hash) const {
        if (hash.size() < 2) return;
        if (!quick_ || !plain_hash(hash)) {
            know_hash_slowly(known, library_root_, roots_, hash);
            return;
        }
        const std::string lower = core::ascii_lower(hash);
        std::string name;
        for (const auto& lead : leads_) {
            name.assign(lead).append(lower, 0, 2).append(1, '/').append(lower);
            known.insert(name + ".jpg");
        }
    }

  private:
    // The names of a path as `rel_path_under` counts them: a leading "/" is one, runs of
    // separators count as one.
    static std::size_t name_count(std::string_view text) {
        std::size_t n = 0, i = 0;
        if (!text.empty() && text[0] == '/') {
            ++n;
            while (i < text.size() && text[i] == '/') ++i;
        }
        while (i < text.size()) {
            ++n;
            while (i < text.size() && text[i] != '/') ++i;
            while (i < text.size() && text[i] == '/') ++i;
        }
        return n;
    }

    const fs::path& library_root_;
    const std::vector<fs::path>& roots_;
    // Each cache folder's name, lower-cased, ending in "/" unless empty.
    std::vector<std::string> leads_;
    bool quick_ = true;
};

void walk(const fs::path& folder, const fs::path& library_root, const KnownPaths& known, bool media_only,
          const std::function<void(std::string)>& sink) {
    for (const auto& entry : listing(folder)) {
        std::error_code ec;
        const auto type = entry.symlink_status(ec).type();
        if (ec) continue;
        if (type == fs::file_type::directory) {
            walk(entry.path(), library_root, known, media_only, sink);
            continue;
        }
        if (type != fs::file_type::regular) continue;
        if (media_only && library::media_kind(entry.path(), true) == library::MediaKind::Other) continue;
        std::string name = library::rel_path_under(library_root, entry.path());
        if (known.contains(core::ascii_lower(name))) continue;
        sink(std::move(name));
    }
}

// A file named as a photo's side file is: an XMP sidecar or an export's JSON. Hidden names
// are not (the program's own temporaries among them, which their runs account for).
bool side_file_name(const fs::path& p) {
    if (p.filename().string().starts_with(".")) return false;
    const std::string ext = core::ascii_lower(p.extension().string());
    return ext == ".xmp" || ext == ".json";
}

// Every side file below `folder` no row names whose folder holds no photo (among `stems`, the
// lower-cased names of the catalog's photos without their extension, by the walk's name of
// their folder) that it belongs to, that is whose name it does not begin with.
void walk_side_files(const fs::path& folder, const fs::path& library_root, const KnownPaths& known,
                     const std::unordered_map<std::string, std::vector<std::string>>& stems,
                     const std::function<void(std::string)>& sink) {
    for (const auto& entry : listing(folder)) {
        std::error_code ec;
        const auto type = entry.symlink_status(ec).type();
        if (ec) continue;
        if (type == fs::file_type::directory) {
            walk_side_files(entry.path(), library_root, known, stems, sink);
            continue;
        }
        if (type != fs::file_type::regular || !side_file_name(entry.path())) continue;
        std::string name = library::rel_path_under(library_root, entry.path());
        const std::string lower = core::ascii_lower(name);
        if (known.contains(lower)) continue;
        const std::string own = core::ascii_lower(entry.path().filename().string());
        const auto beside = stems.find(core::ascii_lower(library::rel_path_under(library_root, entry.path().parent_path())));
        if (beside != stems.end() &&
            std::any_of(beside->second.begin(), beside->second.end(),
                        [&](const std::string& stem) { return !stem.empty() && own.starts_with(stem); }))
            continue;
        sink(std::move(name));
    }
}

std::string could_not_read(std::string_view what, const std::string& error) {
    return fmt::format("Orrerium could not read {}: {}", what, error);
}

}  // namespace

void to_json(core::Json& j, const MissingFile& m) {
    j = core::Json::object();
    j["photo_id"] = m.photo_id;
    j["tier"] = m.tier;
    j["rel_path"] = m.rel_path;
}

void to_json(core::Json& j, const OrphanScan& s) {
    j = core::Json::object();
    j["missing"] = core::Json::array();
    for (const auto& m : s.missing) j["missing"].push_back(m);
    j["missing_truncated"] = s.missing_truncated;
    j["orphans"] = s.orphans;
    j["orphans_truncated"] = s.orphans_truncated;
    j["orphans_found"] = s.orphans_found;
    j["orphans_beside_library"] = s.orphans_beside_library;
    j["untracked_photos"] = s.untracked_photos;
    j["untracked_truncated"] = s.untracked_truncated;
    j["stray_side_files"] = s.stray_side_files;
    j["stray_side_files_truncated"] = s.stray_side_files_truncated;
    j["stray_side_file_rows"] = s.stray_side_file_rows;
    j["stray_side_file_rows_truncated"] = s.stray_side_file_rows_truncated;
}

std::vector<fs::path> orphan_dirs(const fs::path& root) {
    std::vector<fs::path> out;
    for (const char* cache : kCaches) out.push_back(root / ".orrerium" / cache);
    return out;
}

namespace {

// The folder `folder` below `root`, opened from the root (as the system resolves it) through
// real folders only, never a link: -1 when a folder of the way is missing or a link.
int open_below_without_link(const fs::path& root, const fs::path& folder) {
    int at = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (const auto& part : folder.lexically_relative(root)) {
        if (at < 0) return -1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            ::close(at);
            return -1;
        }
        const int next = ::openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(at);
        at = next;
    }
    return at;
}

// The names the folder `dir` holds, listed through a descriptor of its own, in order; none when it
// cannot be listed.
std::vector<std::string> names_in(int dir) {
    auto names = library::names_in_folder(dir);
    if (!names) return {};
    std::sort(names->begin(), names->end());
    return std::move(*names);
}

// Removes from the folder `dir` holds (`shown`), and from the folders below it (each opened
// through the one above, never through a link), the ordinary files `leftover` tells as a gone
// writer's, each only as the very file looked at: another put at its name since stays.
void remove_leftovers_in(int dir, const fs::path& shown, const fs::path& root,
                         const std::function<bool(const std::string&)>& leftover, bool below, int depth,
                         std::vector<std::string>& removed) {
    bool any = false;
    for (const std::string& name : names_in(dir)) {
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            if (!below || depth >= 16) continue;
            const int sub = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) continue;
            remove_leftovers_in(sub, shown / name, root, leftover, below, depth + 1, removed);
            ::close(sub);
            continue;
        }
        if (!S_ISREG(st.st_mode) || !leftover(name)) continue;
        if (file_acts::remove_looked_at(dir, shown, name, /*link_too=*/false) == 0) {
            removed.push_back((shown / name).lexically_relative(root).generic_string());
            any = true;
        }
    }
    if (any) (void)::fsync(dir);
}

}  // namespace

std::vector<std::string> remove_cache_leftovers(const fs::path& root) {
    std::vector<std::string> removed;
    // A catalog backup a kill cut short: its temporary alone, through the folder opened (no
    // link followed, none removed).
    const fs::path backups = catalog::backups_folder(root);
    if (const int folder = ::open(backups.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); folder >= 0) {
        remove_leftovers_in(
            folder, backups, root,
            [](const std::string& name) {
                return catalog::is_backup_temporary(name) && temporaries::left_by_gone_writer(name);
            },
            /*below=*/false, 0, removed);
        ::close(folder);
    }
    for (const auto& cache : orphan_dirs(root)) {
        // What lies through a link is not the library's.
        const int folder = open_below_without_link(root, cache);
        if (folder < 0) continue;
        remove_leftovers_in(
            folder, cache, root, [](const std::string& name) { return temporaries::left_by_gone_writer(name); },
            /*below=*/true, 0, removed);
        ::close(folder);
    }
    return removed;
}

std::vector<fs::path> year_dirs(const fs::path& folder) {
    std::vector<fs::path> out;
    for (const auto& e : listing(folder))
        if (four_digits(e.path().filename().string()) && plain_dir(e)) out.push_back(e.path());
    return out;
}

std::vector<fs::path> untracked_dirs(const fs::path& root) {
    std::vector<fs::path> out = year_dirs(root);
    for (const auto& top : listing(root)) {
        const std::string name = top.path().filename().string();
        if (name.starts_with(".") || four_digits(name) || !plain_dir(top)) continue;
        for (const auto& inner : listing(top.path())) {
            const std::string lower = core::ascii_lower(inner.path().filename().string());
            if ((lower == "originals" || lower == "thumbnails" || lower == "quick-view copies") && plain_dir(inner))
                for (auto& year : year_dirs(inner.path())) out.push_back(std::move(year));
        }
    }
    return out;
}

void walk_unknown_files(const fs::path& folder, const fs::path& library_root, const KnownPaths& known,
                        bool media_only, const std::function<void(std::string)>& sink) {
    if (!reachable(folder)) return;
    walk(folder, library_root, known, media_only, sink);
}

Result<std::vector<std::string>> read_text_column(catalog::Statement& statement, std::string_view label) {
    std::vector<std::string> out;
    for (;;) {
        auto row = statement.step();
        if (!row) return fail(could_not_read(label, row.error()));
        if (!*row) return out;
        if (auto v = statement.column_opt_text(0)) out.push_back(std::move(*v));
    }
}

Result<OrphanScan> scan_orphans(const fs::path& library_root, const std::optional<fs::path>& raw_vault,
                                const std::optional<fs::path>& video_folder, uint64_t limit) {
    return scan_orphans(library_root, raw_vault, video_folder, limit, std::nullopt);
}

Result<OrphanScan> scan_orphans(const fs::path& library_root, const std::optional<fs::path>& raw_vault,
                                const std::optional<fs::path>& video_folder, uint64_t limit,
                                const std::optional<fs::path>& duplicates_archive) {
    auto opened = catalog::open_catalog(library_root);
    if (!opened) return fail(std::move(opened.error()));
    catalog::Connection& conn = *opened;

    std::vector<fs::path> roots{library_root};
    if (raw_vault) roots.push_back(*raw_vault);
    if (video_folder) roots.push_back(*video_folder);

    KnownPaths known;
    OrphanScan out;

    {
        auto st = conn.prepare("SELECT photo_id, tier, rel_path FROM artifacts");
        if (!st) return fail(st.error());
        for (;;) {
            auto row = st->step();
            if (!row) return fail(row.error());
            if (!*row) break;
            if (st->is_null(1) || st->is_null(2))
                return fail(fmt::format("an artifacts row of photo {} has no {}", st->column_int(0),
                                        st->is_null(1) ? "tier" : "path"));
            MissingFile m{st->column_int(0), st->column_text(1), st->column_text(2)};
            know(known, library_root, m.rel_path);
            const std::string_view trimmed = core::trim_white_space(m.rel_path);
            if (trimmed.empty()) continue;
            if (reachable(library_root / fs::path(trimmed))) continue;
            if (out.missing.size() < limit) out.missing.push_back(std::move(m));
            else out.missing_truncated = true;
        }
    }
    {
        const auto index_unreadable = [](const std::string& e) {
            return fmt::format("Orrerium could not read the protected copy's index: {}", e);
        };
        auto st = conn.prepare("SELECT photo_id, vault_path FROM originals_files");
        if (!st) return fail(index_unreadable(st.error()));
        std::vector<MissingFile> rows;
        for (;;) {
            auto row = st->step();
            if (!row) return fail(index_unreadable(row.error()));
            if (!*row) break;
            rows.push_back({st->column_int(0), "original_vault", st->column_text(1)});
        }
        const uint64_t remaining = out.missing.size() >= limit ? 0 : limit - out.missing.size();
        uint64_t collected = 0;
        for (auto& r : rows) {
            if (reachable(fs::path(r.rel_path))) continue;
            if (collected < remaining) {
                out.missing.push_back(std::move(r));
                ++collected;
            } else {
                out.missing_truncated = true;
            }
        }
    }
    const auto column = [&](const char* sql, std::string_view label) -> Result<std::vector<std::string>> {
        auto st = conn.prepare(sql);
        if (!st) return fail(st.error());
        return read_text_column(*st, label);
    };
    // Each photo's folder (as the walk names it) with the names its side files begin with.
    std::unordered_map<std::string, std::vector<std::string>> stems;
    {
        auto paths = column("SELECT rel_path FROM photos", "the photos in your library");
        if (!paths) return fail(std::move(paths.error()));
        for (const auto& p : *paths) {
            know(known, library_root, p);
            const std::string_view trimmed = core::trim_white_space(p);
            if (trimmed.empty()) continue;
            const fs::path place = library_root / fs::path(trimmed);
            stems[core::ascii_lower(library::rel_path_under(library_root, place.parent_path()))].push_back(
                core::ascii_lower(place.stem().string()));
        }
    }
    KnownPaths side_files;
    {
        auto named = column("SELECT path FROM photo_companions", "the side files of your photos");
        if (!named) return fail(std::move(named.error()));
        // A companion is the photo's own file whatever its extension (an edited copy beside its
        // original is a picture): the row that names it accounts for it.
        for (const auto& p : *named) {
            know(side_files, library_root, p);
            know(known, library_root, p);
        }
        auto sidecars = column("SELECT rel_path FROM photo_sidecars", "the sidecars of your photos");
        if (!sidecars) return fail(std::move(sidecars.error()));
        for (const auto& p : *sidecars) know(side_files, library_root, p);
        auto gone = column(
            "SELECT path FROM photo_companions WHERE staged=0 AND (photo_id IS NULL OR photo_id NOT IN (SELECT id "
            "FROM photos)) ORDER BY id",
            "the side files of your photos");
        if (!gone) return fail(std::move(gone.error()));
        for (auto& p : *gone) {
            if (out.stray_side_file_rows.size() < limit) out.stray_side_file_rows.push_back(std::move(p));
            else out.stray_side_file_rows_truncated = true;
        }
    }
    // A file at a photo's content's name in a cache is the photo's copy only as a row records it
    // (known above by its path): another program's file there, one a row an older version wrote
    // never named, or a refused hold's thumbnail is no copy of the library's, whatever its name.
    // A file held for review and an archived duplicate have no rows for their cached files: the
    // content's name alone accounts for those.
    const HashNames hash_names(library_root, roots);
    for (const char* sql : {"SELECT hash FROM review_queue", "SELECT hash FROM duplicates"}) {
        auto hashes = column(sql, "the content hashes your library still uses");
        if (!hashes) return fail(std::move(hashes.error()));
        for (const auto& h : *hashes) hash_names.know(known, h);
    }
    {
        // An archived duplicate is named by its row, wherever the archive lies.
        auto archived = column("SELECT archive_path FROM duplicates", "the archived duplicates");
        if (!archived) return fail(std::move(archived.error()));
        for (const auto& p : *archived) know(known, library_root, p);
    }
    {
        auto held = column("SELECT held_rel_path FROM review_queue", "the files held for review");
        if (!held) return fail(std::move(held.error()));
        for (const auto& p : *held) know(known, library_root, p);
    }
    {
        // Files a removal recorded and has still to send (another program's, left for it to
        // finish) are accounted for: they are leaving, no strays to offer for the Trash.
        auto leaving = column("SELECT path FROM intent_files WHERE sent=0", "the files a removal has still to send");
        if (!leaving) return fail(std::move(leaving.error()));
        for (const auto& p : *leaving) {
            know(known, library_root, p);
            know(side_files, library_root, p);
        }
    }
    {
        // A library photo's DNG whose RAW file took the photo's place, which an unpacking has
        // still to send to the Trash of the program that began it (left for it by another
        // program), is leaving too. (The unpacking's journal is made on its first use.)
        auto journal = conn.prepare("SELECT 1 FROM pragma_table_info('undng_scan') WHERE name='dng_owed'");
        if (!journal) return fail(journal.error());
        auto kept = journal->step();
        if (!kept) return fail(kept.error());
        if (*kept) {
            auto owed = column("SELECT path FROM undng_scan WHERE dng_owed=1", "the DNGs an unpacking has still to send");
            if (!owed) return fail(std::move(owed.error()));
            for (const auto& p : *owed) know(known, library_root, p);
        }
    }
    conn = catalog::Connection();  // closed before the folders are walked

    std::vector<fs::path> orphan_folders, untracked_folders;
    std::size_t library_orphan_folders = 0;
    for (std::size_t r = 0; r < roots.size(); ++r)
        for (auto& d : orphan_dirs(roots[r])) {
            if (!reached_without_link(roots[r], d)) continue;
            if (r == 0) ++library_orphan_folders;  // the library's own come first
            orphan_folders.push_back(std::move(d));
        }
    for (const auto& root : roots)
        for (auto& d : untracked_dirs(root)) untracked_folders.push_back(std::move(d));
    // The duplicates archive, when asked for, walked for what no row names. Inside the library
    // it is reached as the library's own folders are, through real folders only; an archive
    // that holds the library folder would walk the library a second time.
    std::optional<fs::path> archive;
    if (duplicates_archive && !duplicates_archive->empty() && reachable(*duplicates_archive) &&
        !Place::of(library_root).within(Place::of(*duplicates_archive))) {
        const fs::path rel = duplicates_archive->lexically_normal().lexically_relative(library_root.lexically_normal());
        const bool named_inside = !rel.empty() && *rel.begin() != "..";
        if (!Place::of(*duplicates_archive).within(Place::of(library_root)))
            archive = *duplicates_archive;
        else if (named_inside && reached_without_link(library_root, *duplicates_archive))
            archive = *duplicates_archive;
    }
    // Kept last in the list whether it is walked or not: its side files are left out below.
    const fs::path review = library_root / ".orrerium" / "review";
    untracked_folders.push_back(reached_without_link(library_root, review) ? review : fs::path());

    for (std::size_t i = 0; i < orphan_folders.size(); ++i)
        walk_unknown_files(orphan_folders[i], library_root, known, false, [&](std::string p) {
            ++out.orphans_found;
            if (i >= library_orphan_folders) ++out.orphans_beside_library;
            if (out.orphans.size() < limit) out.orphans.push_back(std::move(p));
            else out.orphans_truncated = true;
        });
    for (const auto& folder : untracked_folders)
        walk_unknown_files(folder, library_root, known, true, [&](std::string p) {
            if (out.untracked_photos.size() < limit) out.untracked_photos.push_back(std::move(p));
            else out.untracked_truncated = true;
        });
    if (archive) {
        // (A year folder of the archive's own may have been walked above already.)
        const std::unordered_set<std::string> listed(out.untracked_photos.begin(), out.untracked_photos.end());
        walk_unknown_files(*archive, library_root, known, true, [&](std::string p) {
            if (listed.contains(p)) return;
            if (out.untracked_photos.size() < limit) out.untracked_photos.push_back(std::move(p));
            else out.untracked_truncated = true;
        });
    }
    untracked_folders.pop_back();  // the review folder's side files wait with their held photos
    for (const auto& folder : untracked_folders)
        if (reachable(folder))
            walk_side_files(folder, library_root, side_files, stems, [&](std::string p) {
                if (out.stray_side_files.size() < limit) out.stray_side_files.push_back(std::move(p));
                else out.stray_side_files_truncated = true;
            });
    return out;
}

}  // namespace library
