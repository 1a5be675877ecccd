/*
 * Proves that a copy meant to stay holds its recorded bytes, and tells what stands at a path. Each
 * proof takes a place, length and hash from a catalog row or the caller's KeptCopy and hands them
 * to file_guard under kStrict; prove_kept_copy rewords a refusal to speak of the copy that stays.
 * The functions given a `leaving` path then compare device and inode with the file about to go.
 * The look_at functions stand apart from the proofs and answer Unreachable when absence cannot be
 * told from a folder being away.
 */
#include "library/kept_copy.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "core/text.h"
#include "library/folder_identity.h"

namespace kept_copy {

namespace fs = std::filesystem;

namespace {

constexpr auto kStrict = file_guard::Act::Recycle;  // a proof by content, never by length alone

file_guard::Refusal kept_refusal(file_guard::Refusal::Kind kind, std::string_view shown, std::string what) {
    // Braced initialisers run left to right, so the sentence is formatted from `what` before the
    // last one moves it away. Keep that order.
    return file_guard::Refusal{
        kind,
        fmt::format("Orrerium sent no other copy to the Trash, because the copy that stays is not proven \u2014 {}: {}.",
                    shown, what),
        std::move(what)};
}

file_guard::Guarded<file_guard::Proven> reworded(file_guard::Guarded<file_guard::Proven> proven, std::string_view shown) {
    if (proven) return proven;
    return std::unexpected(kept_refusal(proven.error().kind, shown, std::move(proven.error().what)));
}

// A whole path outside every root (a linked RAW archived as a duplicate): its folder is the
// user's, opened as named; the file itself is never a link.
file_guard::Guarded<file_guard::Proven> prove_whole_path(const file_guard::Roots& roots, const std::string& place,
                                                         uint64_t size, const std::string& hash) {
    const fs::path p(place);
    // The folder is added to a copy of the roots, so the wider reach ends with this proof. A row
    // naming /cards/a/x.raw makes /cards/a a root here only; a relative path adds none.
    file_guard::Roots own = roots;
    if (p.is_absolute() && p.has_parent_path()) own.others.push_back(p.parent_path());
    return file_guard::prove_file(own, place, size, hash, kStrict);
}

file_guard::Guarded<file_guard::Proven> prove_duplicate(catalog::Connection& conn, const file_guard::Roots& roots,
                                                        int64_t id) {
    const std::string shown = fmt::format("archived duplicate {}", id);
    auto st = conn.prepare("SELECT COALESCE(archive_path,''), size, COALESCE(hash,''), raw_linked FROM duplicates WHERE id=?1");
    if (!st) return std::unexpected(kept_refusal(file_guard::Refusal::Kind::Catalog, shown,
                                                 fmt::format("its row could not be read ({})", st.error())));
    st->bind(1, id);
    auto row = st->step();
    if (!row) return std::unexpected(kept_refusal(file_guard::Refusal::Kind::Catalog, shown,
                                                  fmt::format("its row could not be read ({})", row.error())));
    if (!*row) return std::unexpected(kept_refusal(file_guard::Refusal::Kind::Catalog, shown, "it is no longer in the catalog"));
    const std::string place(core::trim_white_space(st->column_text(0)));
    // A negative length becomes 0 before the cast, since -1 would turn into 18446744073709551615.
    const auto size = static_cast<uint64_t>(std::max<int64_t>(st->column_int(1), 0));
    const std::string hash = st->column_text(2);
    const bool linked = st->column_int(3) != 0;
    if (place.empty())
        return std::unexpected(kept_refusal(file_guard::Refusal::Kind::Outside, shown, "its row names no file"));
    if (hash.empty())
        return std::unexpected(kept_refusal(file_guard::Refusal::Kind::Catalog, place, "its row records no content hash"));
    return reworded(linked ? prove_whole_path(roots, place, size, hash)
                           : file_guard::prove_file(roots, place, size, hash, kStrict),
                    place);
}

}  // namespace

// When a member carries both ids, the photo wins.
std::optional<KeptCopy> KeptCopy::of_member(const catalog::GroupMemberRow& member) {
    if (member.photo_id) return photo(*member.photo_id);
    if (member.duplicate_id) return duplicate(*member.duplicate_id);
    return std::nullopt;
}

file_guard::Guarded<file_guard::Proven> prove_kept_copy(catalog::Connection& conn, const file_guard::Roots& roots,
                                                        const KeptCopy& copy) {
    switch (copy.kind) {
        case KeptCopy::Kind::Photo: {
            auto row = file_guard::read_photo(conn, copy.id);
            if (!row)
                return std::unexpected(kept_refusal(file_guard::Refusal::Kind::Catalog, fmt::format("photo {}", copy.id),
                                                    row.error()));
            // This choice affects only the wording of a refusal: prove_photo is given the row, not
            // this string.
            const std::string shown = row->raw_linked && !row->linked_path.empty()
                                          ? row->linked_path
                                          : std::string(core::trim_white_space(row->rel_path));
            return reworded(file_guard::prove_photo(conn, roots, *row, kStrict), shown);
        }
        case KeptCopy::Kind::Duplicate: return prove_duplicate(conn, roots, copy.id);
        case KeptCopy::Kind::File: {
            const std::string shown(core::trim_white_space(copy.stored_path));
            if (core::trim_white_space(copy.hash).empty())
                return std::unexpected(kept_refusal(file_guard::Refusal::Kind::Catalog, shown, "no content hash is recorded for it"));
            return reworded(file_guard::prove_file(roots, copy.stored_path, copy.size, copy.hash, kStrict), shown);
        }
    }
    // Every case above returns, so this is reached only by a kind outside the enum.
    return std::unexpected(kept_refusal(file_guard::Refusal::Kind::Catalog, "?", "it is of no known kind"));
}

file_guard::Guarded<file_guard::Proven> prove_kept_copy_apart(catalog::Connection& conn,
                                                              const file_guard::Roots& roots, const KeptCopy& copy,
                                                              const fs::path& leaving) {
    auto proven = prove_kept_copy(conn, roots, copy);
    if (!proven) return proven;
    struct stat going{};
    // Paths cannot settle this: hard links a.jpg and b.jpg differ in name but share device and
    // inode, so keeping one while the other goes is refused. The proof is still held open here, so
    // its inode cannot have passed to another file. If nothing stands at `leaving`, the proof is
    // returned as it is.
    if (::lstat(leaving.c_str(), &going) == 0 && proven->device() == going.st_dev && proven->inode() == going.st_ino)
        return std::unexpected(kept_refusal(file_guard::Refusal::Kind::Unproven, proven->path().string(),
                                            "it is the very file about to go, not another copy of it"));
    return proven;
}

std::optional<LiveCopy> prove_live_copy(catalog::Connection& conn, const file_guard::Roots& roots,
                                        std::string_view hash, const fs::path& leaving,
                                        std::optional<int64_t>* own_photo) {
    const std::string trimmed(core::trim_white_space(hash));
    if (trimmed.empty()) return std::nullopt;
    // All ids are read, and the statement closed by the inner scope, before any proof starts:
    // prove_photo may write to the catalog, and a write under a read still being stepped can be
    // refused.
    std::vector<int64_t> ids;
    {
        auto st = conn.prepare("SELECT id FROM photos WHERE hash=?1 ORDER BY id");
        if (!st) return std::nullopt;
        st->bind(1, trimmed);
        for (;;) {
            auto row = st->step();
            // A failed read ends the list like its last row. That can only cost candidates, since
            // each id kept still has to be proven.
            if (!row || !*row) break;
            ids.push_back(st->column_int(0));
        }
    }
    struct stat gone{};
    const bool leaving_known = ::lstat(leaving.c_str(), &gone) == 0;
    // Lowest id first, stopping at the first proof. With ids 4, 7 and 9, where 4 is the leaving
    // file and 7 cannot be proven, own_photo becomes 4 and 9 is returned. Had 4 been another
    // proven copy, it would be returned at once and own_photo left unset.
    for (const int64_t id : ids) {
        auto proven = file_guard::prove_photo(conn, roots, id, kStrict);
        if (!proven) continue;
        // The very file about to go, by whatever name (a hard link among them), is no copy that stays.
        if (leaving_known && proven->device() == gone.st_dev && proven->inode() == gone.st_ino) {
            if (own_photo && !*own_photo) *own_photo = id;
            continue;
        }
        return LiveCopy{id, std::move(*proven)};
    }
    return std::nullopt;
}

namespace {

// Follows a link to the folder, and opens it because attributes alone do not show that it can be
// read. An empty folder answers too.
bool answers(const fs::path& folder) {
    struct stat st{};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    DIR* d = ::opendir(folder.c_str());
    if (!d) return false;
    ::closedir(d);
    return true;
}

}  // namespace

Standing look_at(const fs::path& place, const fs::path& within) {
    const auto once = [&]() -> std::optional<Standing> {
        struct stat st{};
        if (::lstat(place.c_str(), &st) == 0) return S_ISREG(st.st_mode) ? Standing::Ordinary : Standing::Other;
        // ENOENT alone may mean gone, but it also comes from a missing parent folder, so the empty
        // result leaves the folders to be checked.
        if (errno != ENOENT) return Standing::Unreachable;  // EIO, EACCES, ENOTDIR, ELOOP ...
        return std::nullopt;
    };
    if (auto first = once()) return *first;
    // Gone only when the folder that should hold it is there and can be read: a missing
    // folder or a drive that is not mounted says nothing about the file itself.
    const fs::path parent = place.parent_path();
    // A bare name has no folder to ask, and a path ending in a slash names no file.
    if (parent.empty() || place.filename().empty()) return Standing::Unreachable;
    if (!answers(parent)) {
        // Below a folder known to answer, missing folders on the way mean the file is gone too,
        // as long as the nearest folder that is there answers.
        if (within.empty() || !answers(within) || !library::is_within(parent, within)) return Standing::Unreachable;
        // Climbs to the nearest folder that exists, without leaving `within`. For
        // /lib/2024/05/a.jpg with 05 missing, /lib/2024 is asked, and if it answers the file may
        // be gone. lstat makes a link on the way Unreachable, as it may lead to a drive that is
        // away.
        fs::path up = parent;
        for (;;) {
            struct stat st{};
            if (::lstat(up.c_str(), &st) == 0) {
                if (!S_ISDIR(st.st_mode) || !answers(up)) return Standing::Unreachable;
                break;
            }
            if (errno != ENOENT || up == up.parent_path() || !library::is_within(up.parent_path(), within))
                return Standing::Unreachable;
            up = up.parent_path();
        }
    }
    // Asked again now that the folder is known to answer, so a file that came back with a
    // slow drive is not taken for gone.
    if (auto again = once()) return *again;
    return Standing::Gone;
}

std::vector<Standing> look_at_recorded(const std::vector<fs::path>& places) {
    std::vector<Standing> out;
    out.reserve(places.size());
    for (const auto& place : places) out.push_back(look_at(place));
    // The folders, by what they are, that still hold one of the files recorded in them.
    std::vector<library::FolderId> holding;
    // This pass must finish before any Gone is judged, because the file that vouches for a folder
    // may come later in the list. Comparing folder ids lets two paths to one folder count
    // together.
    for (std::size_t i = 0; i < places.size(); ++i) {
        if (out[i] != Standing::Ordinary) continue;
        if (auto id = library::folder_id(places[i].parent_path());
            id && std::find(holding.begin(), holding.end(), *id) == holding.end())
            holding.push_back(*id);
    }
    for (std::size_t i = 0; i < places.size(); ++i) {
        if (out[i] != Standing::Gone) continue;
        const auto id = library::folder_id(places[i].parent_path());
        // If a.jpg stands and b.jpg is missing from the same folder, b.jpg stays Gone; if both are
        // missing, both become Unreachable.
        if (!id || std::find(holding.begin(), holding.end(), *id) == holding.end()) out[i] = Standing::Unreachable;
    }
    return out;
}

}  // namespace kept_copy
