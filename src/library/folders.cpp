#include "library/folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <cctype>
#include <array>

#include <fmt/format.h>

#include "core/filekinds.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/utf8.h"
#include "library/folder_identity.h"
#include "library/held_folder.h"
#include "platform/data_home.h"
#include "platform/mounts.h"
#include "settings/folders.h"
#include "settings/settings.h"

namespace library {

namespace fs = std::filesystem;

namespace {

// Splits a path text into its names; a leading "/" is a name of its own (the root), and
// runs of separators count as one. Each name comes with the offset just past it.
struct Name {
    std::string_view text;
    std::size_t end;
};

std::vector<Name> names_of(std::string_view s) {
    std::vector<Name> out;
    std::size_t i = 0;
    if (!s.empty() && s[0] == '/') {
        out.push_back({s.substr(0, 1), 1});
        while (i < s.size() && s[i] == '/') ++i;
    }
    while (i < s.size()) {
        const std::size_t start = i;
        while (i < s.size() && s[i] != '/') ++i;
        out.push_back({s.substr(start, i - start), i});
        while (i < s.size() && s[i] == '/') ++i;
    }
    return out;
}

}  // namespace

namespace {

// The mount a folder held open is on; none where the kernel does not say.
std::optional<uint64_t> mount_of(int fd) {
    struct statx sx{};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) != 0 || (sx.stx_mask & STATX_MNT_ID) == 0) return std::nullopt;
    return sx.stx_mnt_id;
}

// The sentence for a folder of the settings' set outside the library that is not there.
std::string settings_folder_gone(std::string which, const path& folder) {
    if (which.empty()) which = "the folder";
    which[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(which[0])));
    return fmt::format("{} {} is not there (its drive may not be connected, or the folder was moved or deleted), so "
                       "nothing was put in it and it was not made again. Connect its drive, or choose another folder "
                       "for it in Settings.",
                       which, folder.lexically_normal().string());
}

// `p` is `base` or lies below it, by the names of their texts (the folder may not be there).
bool lexically_within(const path& base, const path& p);

// The outermost folder on the way to `wanted` that is one of the settings' folders set outside
// the library by its device and inode (its path followed as it leads), and which one.
struct FoundByIdentity {
    const FilingFolder* folder = nullptr;  // one of `outside`, which outlives it
    path at;
    dev_t dev = 0;
    ino_t ino = 0;
};
std::optional<FoundByIdentity> settings_folder_by_identity(const path& library_root,
                                                           const std::vector<FilingFolder>& outside,
                                                           const path& wanted) {
    std::vector<std::pair<const FilingFolder*, struct stat>> there;
    for (const auto& f : outside) {
        if (f.kind == FilingFolder::Kind::Library || f.folder.empty()) continue;
        if (!library_root.empty() && lexically_within(library_root, f.folder)) continue;
        struct stat st{};
        if (::stat(f.folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) there.emplace_back(&f, st);
    }
    if (there.empty()) return std::nullopt;
    path on_the_way;
    for (const auto& name : wanted.lexically_normal()) {
        on_the_way /= name;
        if (name.empty()) continue;
        struct stat st{};
        if (::stat(on_the_way.c_str(), &st) != 0) return std::nullopt;  // nothing below a name not there
        for (const auto& [f, at] : there)
            if (at.st_dev == st.st_dev && at.st_ino == st.st_ino) return FoundByIdentity{f, on_the_way, st.st_dev, st.st_ino};
    }
    return std::nullopt;
}

// The walk of make_folder_in_library and hold_folder_in_library: the folder made when `make`,
// held when `hold` (without `hold` a folder under none of the anchors is only made). `root_words`
// name `library_root` in the sentence told when it is gone; `outside` are the folders of the
// settings' set outside the library, each walked from as the library is.
Result<HeldFolder> walk_to_folder(const path& library_root, const path& folder, bool make, bool hold,
                                  Mounts mounts = Mounts::Any, std::string_view root_words = "The library folder",
                                  const std::vector<FilingFolder>& outside = {}) {
    const path wanted = folder.lexically_normal();
    // The names of `wanted` after those of `base`, when it lies below (or is) `base`.
    const auto below = [&](const path& base) -> std::optional<std::vector<std::string>> {
        const path b = base.lexically_normal();
        auto w = wanted.begin();
        for (auto it = b.begin(); it != b.end(); ++it, ++w) {
            if (it->empty() && std::next(it) == b.end()) break;  // a trailing separator
            if (w == wanted.end() || *w != *it) return std::nullopt;
        }
        std::vector<std::string> rest;
        for (; w != wanted.end(); ++w)
            if (!w->empty()) rest.push_back(w->string());
        return rest;
    };
    // The folder that must be there: the library's own `.orrerium` for a folder inside it; for
    // the `.orrerium` of a vault (the RAW vault's, the video folder's) the vault's folder, when
    // the library is known (its own folder is another), else that `.orrerium` itself; else the
    // library root for a folder below it.
    const bool under_root = !library_root.empty() && below(library_root).has_value();
    const path own = library_root.empty() ? path() : (library_root / kOwnFolderName).lexically_normal();
    std::optional<path> anchor;
    // Without a library at hand, the folder that holds the `.orrerium` on the way (a library's or
    // a vault's, whichever it is): that `.orrerium` is opened from it without following a link.
    std::optional<path> holder;
    if (!own.empty() && below(own)) {
        anchor = own;
    } else {
        path walked;
        for (const auto& name : wanted) {
            if (name == kOwnFolderName) {
                anchor = library_root.empty() ? walked / name : walked;
                if (library_root.empty()) holder = walked.empty() ? path(".") : walked;
                break;
            }
            walked /= name;
        }
    }
    if (!anchor && under_root) anchor = library_root.lexically_normal();
    // A folder below one the settings set outside the library (the video folder, the RAW vault,
    // the duplicates archive, a sorting folder) is reached from that folder, the innermost one it
    // lies in: the folder itself is opened as the user named it (it may be a link of theirs),
    // and every name below it one at a time without following a link, so a link put at a dated
    // folder's name never leads a photo into the folder it points at.
    const FilingFolder* settings_anchor = nullptr;
    if (!anchor) {
        for (const auto& f : outside) {
            if (f.kind == FilingFolder::Kind::Library || f.folder.empty()) continue;
            if (!library_root.empty() && lexically_within(library_root, f.folder)) continue;
            if (!lexically_within(f.folder, wanted)) continue;
            if (!settings_anchor || lexically_within(settings_anchor->folder, f.folder)) settings_anchor = &f;
        }
        if (settings_anchor) anchor = settings_anchor->folder.lexically_normal();
    }
    // The same settings folder named another way (a link of the user's above it, a path written
    // through another mount of it): the outermost folder on the way that is that very folder, by
    // its device and inode, is walked from as the settings folder is, and every name below it
    // one at a time without following a link. The outermost, so that a link put below it (at a
    // dated folder's name, into another of the settings' folders) is never where the walk starts.
    std::optional<std::pair<dev_t, ino_t>> anchor_identity;
    if (!anchor)
        if (auto found = settings_folder_by_identity(library_root, outside, wanted)) {
            settings_anchor = found->folder;
            anchor = found->at;
            anchor_identity.emplace(found->dev, found->ino);
        }
    if (!anchor) {
        if (make) {
            std::error_code ec;
            fs::create_directories(wanted, ec);
            if (ec) return fail(ec.message());
        }
        if (!hold) return HeldFolder();
        // A folder the user set outside every library is reached as its path leads.
        const int fd = ::open(wanted.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return fail(fmt::format("{}: {}", wanted.string(), std::strerror(errno)));
        return HeldFolder::adopt(fd, wanted);
    }
    const auto names = below(*anchor);
    if (!names) return fail(fmt::format("{} does not lie below {}", wanted.string(), anchor->string()));
    // A folder that must be there inside the library (its own `.orrerium`, a vault's folder in it)
    // is reached from the library folder, one name at a time without following a link: a link put
    // at its name, or a folder renamed away and another made there by a link, never leads the
    // folders made below it out of the library.
    std::vector<std::string> to_anchor;
    path base = *anchor;
    if (holder) {
        // A link put at `.orrerium` (to a folder of the user's, say) never leads what is made
        // below it elsewhere.
        base = *holder;
        to_anchor.push_back(std::string(kOwnFolderName));
    } else if (under_root) {
        const path root = library_root.lexically_normal();
        const path a = anchor->lexically_normal();
        auto it = a.begin();
        bool within = true;
        for (auto r = root.begin(); r != root.end(); ++r, ++it) {
            if (r->empty() && std::next(r) == root.end()) break;
            if (it == a.end() || *it != *r) {
                within = false;
                break;
            }
        }
        if (within) {
            base = root;
            for (; it != a.end(); ++it)
                if (!it->empty()) to_anchor.push_back(it->string());
        }
    }
    int dir = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int link_errno = 0;
    {
        path reached = base;
        for (const auto& name : to_anchor) {
            if (dir < 0) break;
            reached /= name;
            const int next = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            const int e = errno;
            ::close(dir);
            dir = next;
            if (next < 0) {
                errno = e;
                if (e == ELOOP || e == ENOTDIR) link_errno = e;
                if (link_errno)
                    return fail(fmt::format("{}: a link or a file stands where a folder belongs", reached.string()));
            }
        }
    }
    if (dir < 0) {
        const int e = errno;
        if (e != ENOENT && e != ENOTDIR) return fail(fmt::format("{}: {}", anchor->string(), std::strerror(e)));
        if (settings_anchor) return fail(settings_folder_gone(settings_anchor->what, settings_anchor->folder));
        struct stat st{};
        const bool root_there = !library_root.empty() && ::stat(library_root.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        if (under_root && !root_there)
            return fail(fmt::format("{} {} is not there any more, so nothing was placed in it and it was not made "
                                    "again.",
                                    root_words, library_root.lexically_normal().string()));
        // The anchor is Orrerium's own folder itself, or the vault's (or protected copy's) folder
        // that holds one: the sentence names the folder that is gone for what it is.
        if (anchor->filename() == kOwnFolderName)
            return fail(fmt::format("Orrerium's own folder {} is not there any more (the library or vault it belongs "
                                    "to was moved or deleted), so nothing was placed in it and it was not made again.",
                                    anchor->string()));
        return fail(fmt::format("The folder {} that holds Orrerium's own folder {} is not there any more (it was moved "
                                "or deleted, or its drive is not connected), so nothing was placed in it and it was "
                                "not made again.",
                                anchor->string(), (*anchor / kOwnFolderName).string()));
    }
    // A folder found by its identity is walked from only while it is still that folder.
    if (anchor_identity) {
        struct stat st{};
        if (::fstat(dir, &st) != 0 || st.st_dev != anchor_identity->first || st.st_ino != anchor_identity->second) {
            ::close(dir);
            return fail(fmt::format("{} was moved or replaced while a folder was being made in it, so nothing was "
                                    "put in it",
                                    anchor->string()));
        }
    }
    path walked = *anchor;
    const std::optional<uint64_t> anchor_mount = mounts == Mounts::AnchorsOwn ? mount_of(dir) : std::nullopt;
    for (const auto& name : *names) {
        walked /= name;
        if (make && ::mkdirat(dir, name.c_str(), 0755) != 0 && errno != EEXIST) {
            const int e = errno;
            ::close(dir);
            return fail(fmt::format("{}: {}", walked.string(), std::strerror(e)));
        }
        const int next = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int e = errno;
        ::close(dir);
        if (next < 0)
            return fail(fmt::format("{}: {}", walked.string(),
                                    e == ELOOP || e == ENOTDIR ? std::string("a link or a file stands where a folder "
                                                                             "belongs")
                                                               : std::string(std::strerror(e))));
        dir = next;
        // A folder of another mount (a drive or another folder mounted at the name) is no
        // folder of the anchor's, whatever the path says: nothing goes through it.
        if (mounts == Mounts::AnchorsOwn && mount_of(dir) != anchor_mount) {
            ::close(dir);
            return fail(fmt::format("{}: another drive or folder is mounted where a folder belongs", walked.string()));
        }
    }
    return HeldFolder::adopt(dir, wanted);
}

}  // namespace

Status make_folder_in_library(const path& library_root, const path& folder) {
    auto walked = walk_to_folder(library_root, folder, true, false);
    if (!walked) return fail(std::move(walked.error()));
    return {};
}

Result<HeldFolder> hold_folder_in_library(const path& library_root, const path& folder, bool make, Mounts mounts) {
    return walk_to_folder(library_root, folder, make, true, mounts);
}

bool still_at_its_path(const path& library_root, const path& folder, const HeldFolder& held) {
    const auto there = hold_folder_in_library(library_root, folder, /*make=*/false);
    const auto was = held.id();
    return there && was && there->id() == was;
}

Status make_folder_in_library(const path& library_root, const std::vector<FilingFolder>& outside, const path& folder) {
    auto walked = walk_to_folder(library_root, folder, true, false, Mounts::Any, "The library folder", outside);
    if (!walked) return fail(std::move(walked.error()));
    return {};
}

Result<HeldFolder> hold_folder_in_library(const path& library_root, const std::vector<FilingFolder>& outside,
                                          const path& folder, bool make, Mounts mounts) {
    return walk_to_folder(library_root, folder, make, true, mounts, "The library folder", outside);
}

bool still_at_its_path(const path& library_root, const std::vector<FilingFolder>& outside, const path& folder,
                       const HeldFolder& held) {
    const auto there = hold_folder_in_library(library_root, outside, folder, /*make=*/false);
    const auto was = held.id();
    return there && was && there->id() == was;
}

std::vector<FilingFolder> outside_folders(const std::vector<path>& others) {
    std::vector<FilingFolder> out;
    for (const auto& other : others) out.push_back({other, "", FilingFolder::Kind::Staging});
    return out;
}

Status make_folder_from(const WalkRoot& root, const path& folder) {
    auto walked = walk_to_folder(root.folder, folder, true, false, Mounts::Any, root.what);
    if (!walked) return fail(std::move(walked.error()));
    return {};
}

Result<HeldFolder> hold_folder_from(const WalkRoot& root, const path& folder, bool make) {
    return walk_to_folder(root.folder, folder, make, true, Mounts::Any, root.what);
}

namespace {

// `p` is `base` or lies below it, by the names of their texts (the folder may not be there).
bool lexically_within(const path& base, const path& p) {
    const std::string base_text = base.lexically_normal().native();
    const std::string text = p.lexically_normal().native();
    const auto base_names = names_of(base_text);
    const auto names = names_of(text);
    if (base_names.empty() || base_names.size() > names.size()) return false;
    for (std::size_t i = 0; i < base_names.size(); ++i)
        if (base_names[i].text != names[i].text) return false;
    return true;
}

}  // namespace

Status settings_folder_there(const path& library_root, const std::vector<FilingFolder>& folders, const path& folder) {
    for (const auto& f : folders) {
        if (f.kind == FilingFolder::Kind::Library) continue;
        if (!library_root.empty() && lexically_within(library_root, f.folder)) continue;  // the library's own rule
        if (!lexically_within(f.folder, folder)) continue;
        if (core::is_folder(f.folder)) return {};
        return fail(settings_folder_gone(f.what, f.folder));
    }
    return {};
}

Status settings_folder_there(const path& library_root, const settings::Settings& s, const path& folder) {
    const path library = !library_root.empty() ? library_root
                         : settings::is_blank(s.library_root)
                             ? path()
                             : path(std::string(core::trim_white_space(*s.library_root)));
    return settings_folder_there(library, filing_folders(s), folder);
}

std::vector<FilingFolder> outside_folders(const path& library_root, const settings::Settings& s) {
    const path library = !library_root.empty() ? library_root
                         : settings::is_blank(s.library_root)
                             ? path()
                             : path(std::string(core::trim_white_space(*s.library_root)));
    std::vector<FilingFolder> out;
    for (auto& f : filing_folders(s)) {
        if (f.kind == FilingFolder::Kind::Library) continue;
        if (!library.empty() && lexically_within(library, f.folder)) continue;
        out.push_back(std::move(f));
    }
    return out;
}

Status make_filing_folder(const path& library_root, const settings::Settings& s, const path& folder) {
    if (auto there = settings_folder_there(library_root, s, folder); !there) return there;
    return make_folder_in_library(library_root, outside_folders(library_root, s), folder);
}

Result<HeldFolder> hold_filing_folder(const path& library_root, const settings::Settings& s, const path& folder) {
    if (auto there = settings_folder_there(library_root, s, folder); !there) return fail(std::move(there.error()));
    auto held = hold_folder_in_library(library_root, outside_folders(library_root, s), folder, true);
    if (!held) return fail(std::move(held.error()));
    // Inside the library the walk above followed no link below it.
    if (library_root.empty() || lexically_within(library_root, folder)) return held;
    const std::vector<FilingFolder> folders = filing_folders(s);
    std::string which = "the folder";
    bool named_below = false;
    for (const auto& f : folders)
        if (f.kind != FilingFolder::Kind::Library && lexically_within(f.folder, folder)) {
            which = f.what;
            named_below = true;
            break;
        }
    const Place here = held->place();
    // Named another way (below none of the settings' texts), the folder was walked from the
    // settings folder found on its way by its identity, one name at a time below it: it lies in
    // that folder. A folder named below a settings folder's text is not looked at so, for that
    // folder itself may now lead into another.
    const std::vector<FilingFolder> outside = outside_folders(library_root, s);
    const auto found = named_below ? std::nullopt : settings_folder_by_identity(library_root, outside, folder);
    for (const auto& f : folders) {
        // The folder itself, a folder of the settings it is set in, and one set inside it.
        if (lexically_within(f.folder, folder) || lexically_within(folder, f.folder)) continue;
        if (found && found->folder->folder == f.folder) continue;
        const Place other = Place::of(f.folder);
        if (other.empty() || !here.within(other)) continue;
        which[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(which[0])));
        return fail(fmt::format("{} {} now leads into {} (a link may stand at its place), so nothing was put in it. "
                                "Choose the folder again in Settings.",
                                which, folder.lexically_normal().string(), f.what));
    }
    return held;
}

Result<std::optional<std::string>> make_settings_folder(const settings::Settings& s, const path& library_root,
                                                        const path& folder, bool chosen, bool setting_up) {
    const bool in_library = !library_root.empty() && lexically_within(library_root, folder);
    if (chosen || (setting_up && in_library)) {
        if (in_library && !setting_up) {
            if (auto made = make_folder_in_library(library_root, folder); !made) return fail(std::move(made.error()));
        } else if (auto made = platform::make_folders(folder); !made) {
            return fail(std::move(made.error()));
        }
        return std::optional<std::string>();
    }
    if (auto there = settings_folder_there(library_root, s, folder); !there)
        return std::optional<std::string>(std::move(there.error()));
    if (auto made = make_folder_in_library(library_root, outside_folders(library_root, s), folder); !made)
        return fail(std::move(made.error()));
    return std::optional<std::string>();
}

std::optional<path> derived_dir(const settings::Settings& s) {
    if (!s.library_root) return std::nullopt;
    return path(*s.library_root) / ".orrerium" / "derived";
}

std::optional<path> raw_vault_derived_dir(const settings::Settings& s) {
    auto vault = settings::raw_vault_dir(s);
    if (!vault) return std::nullopt;
    return *vault / ".orrerium" / "derived";
}

path bucketed_path(const path& folder, std::string_view key) {
    std::string name(key);
    std::replace(name.begin(), name.end(), '/', '_');
    std::string bucket(core::utf8_prefix(name, 2));
    while (bucket.size() < 2) bucket += '_';
    if (bucket == "..") bucket = "__";
    return folder / bucket / (name + ".jpg");
}

FilingRoot picture_filing_root(const path& library_root, const settings::Settings& s, std::string_view original_name) {
    const path library_thumbs = settings::thumbs_dir(s).value_or(library_root / ".orrerium" / "thumbs");
    const auto ext = core::file_extension(original_name);
    if (ext && core::is_raw_extension(core::ascii_lower(*ext)) && s.raw_vault_enabled) {
        auto vault = settings::raw_vault_dir(s);
        auto vault_thumbs = settings::raw_vault_thumbs_dir(s);
        if (vault && vault_thumbs) return {*vault, *vault_thumbs};
    }
    return {library_root, library_thumbs};
}

std::vector<std::string> managed_folders(std::string_view given, const settings::Settings& s) {
    std::vector<std::optional<path>> candidates;
    candidates.emplace_back(given.empty() ? std::nullopt : std::optional<path>(path(std::string(given))));
    candidates.push_back(settings::video_folder(s));
    candidates.push_back(settings::raw_vault_dir(s));
    if (s.originals_vault_dir) candidates.push_back(settings::default_originals_dir(*s.originals_vault_dir));
    std::vector<std::string> out;
    for (const auto& c : candidates) {
        if (!c) continue;
        std::string comparable = core::normalize_path(*c);
        if (!comparable.empty()) out.push_back(std::move(comparable));
    }
    return out;
}

std::vector<FilingFolder> filing_folders(const settings::Settings& s) {
    std::vector<FilingFolder> out;
    std::vector<Place> seen;
    using Kind = FilingFolder::Kind;
    const auto add = [&](const std::optional<path>& folder, const char* what, Kind kind) {
        if (!folder || folder->empty() || !folder->is_absolute()) return;
        Place place = Place::of(*folder);
        if (place.empty()) return;
        for (const auto& other : seen)
            if (other.same_as(place)) return;
        seen.push_back(std::move(place));
        out.push_back({*folder, what, kind});
    };
    const auto own = [](const std::optional<std::string>& field) -> std::optional<path> {
        if (settings::is_blank(field)) return std::nullopt;
        return path(std::string(core::trim_white_space(*field)));
    };
    add(own(s.library_root), "your Orrerium library", Kind::Library);
    add(settings::staging_folder(s), "your library's staging folder", Kind::Staging);
    add(settings::duplicates_archive_dir(s), "your library's duplicates archive", Kind::DuplicatesArchive);
    add(settings::raw_vault_dir(s), "your library's RAW vault", Kind::RawVault);
    add(settings::video_folder(s), "your library's video folder", Kind::VideoFolder);
    add(settings::memes_dir(s), "your library's memes folder", Kind::Memes);
    add(settings::memes_archive_dir(s), "your library's memes archive", Kind::MemesArchive);
    add(own(s.screenshots_dir), "your library's screenshots folder", Kind::Screenshots);
    add(own(s.unsure_dir), "your library's Unsure folder", Kind::Unsure);
    add(settings::review_dir(s), "your library's review folder", Kind::Review);
    if (!settings::is_blank(s.originals_vault_dir))
        add(settings::default_originals_dir(*s.originals_vault_dir), "your protected copy", Kind::ProtectedCopy);
    return out;
}

PlaceSet filing_places(const settings::Settings& s) {
    std::vector<path> folders;
    for (auto& folder : filing_folders(s)) folders.push_back(std::move(folder.folder));
    return PlaceSet(folders);
}

std::optional<FilingMeeting> meets_filing_folder(const settings::Settings& s, const path& p) {
    const Place given = Place::of(p);
    if (given.empty()) return std::nullopt;
    for (auto& folder : filing_folders(s)) {
        const Place place = Place::of(folder.folder);
        if (given.within(place)) return FilingMeeting{std::move(folder), true, given.same_as(place)};
        if (place.within(given)) return FilingMeeting{std::move(folder), false, false};
    }
    return std::nullopt;
}

bool is_under_any(const std::vector<std::string>& folders, const path& p) { return PlaceSet(folders).holds(p); }

bool lies_in_own_folder(const path& p) {
    return std::any_of(p.begin(), p.end(), [](const path& name) { return name.native() == kOwnFolderName; });
}

std::string rel_path_under(const path& root, const path& p) {
    const std::string& text = p.native();
    const auto root_names = names_of(root.native());
    const auto names = names_of(text);
    if (root_names.size() > names.size()) return platform::path_text(p);
    for (std::size_t i = 0; i < root_names.size(); ++i)
        if (root_names[i].text != names[i].text) return platform::path_text(p);
    std::size_t at = root_names.empty() ? 0 : names[root_names.size() - 1].end;
    if (!root_names.empty())
        while (at < text.size() && text[at] == '/') ++at;
    return platform::path_text(path(text.substr(at)));
}

std::optional<uint64_t> free_space_at(const path& p) {
    path current = p;
    for (;;) {
        struct stat st {};
        if (!current.empty() && ::stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            auto space = platform::space_of(current);
            if (!space) return std::nullopt;
            return space->free_bytes;
        }
        if (current.empty() || !current.has_parent_path() || current.parent_path() == current) return std::nullopt;
        current = current.parent_path();
    }
}

MediaKind media_kind(const path& p, bool want_videos) {
    const std::string name = p.filename().native();
    if (name.empty() || name == "..") return MediaKind::Other;
    const auto extension = core::file_extension(name);
    if (!extension || !core::utf8_valid(*extension)) return MediaKind::Other;
    const std::string lower = core::ascii_lower(*extension);
    if (core::is_picture_extension(lower))
        return MediaKind::Picture;
    if (want_videos && core::is_video_extension(lower)) return MediaKind::Video;
    return MediaKind::Other;
}

}  // namespace library
