/*
 * Checks that the file at a recorded place is still the one the catalog describes before the
 * program acts on it. A stored path is first matched by its names against the allowed roots, then
 * its folders are opened one name at a time so that a link below the root is refused, and the file
 * ends up in a Proven owning two descriptors, the file's and its folder's. Length is compared
 * before content, and the identity taken at opening lets later calls notice a swap or an edit.
 * Catalog databases and deletions go another way, looking at the file by name without opening it
 * here. A photo whose recorded content is in doubt can be settled by comparing its picture data,
 * metadata left out, with a copy of the imported bytes. A failed check comes back as a Refusal
 * that carries the act and the reason.
 */
#include "library/file_guard.h"
#include "library/proof_again.h"

#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "core/text.h"
#include "core/utf8.h"
#include "library/file_acts.h"
#include "library/staged_place.h"
#include "library/transfer.h"
#include "platform/digest.h"
#include "platform/own_files.h"
#include "settings/folders.h"

namespace file_guard {

namespace fs = std::filesystem;

namespace {

// 1 MiB, the largest buffer hash_fd asks for; a longer file goes through the same buffer in
// several reads.
constexpr std::size_t kHashChunk = 1 << 20;
// Files larger than this are not read whole for the picture-data proof of an older photo.
constexpr uint64_t kPictureProofLimit = 512ull << 20;

// Seconds and nanoseconds are folded into one signed count so that two times compare in a single
// test: 2 s and 5 ns give 2000000005. The cast to 64 bits comes before the multiplication, which
// would overflow 32 bits.
int64_t mtime_ns(const struct stat& st) {
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

// The change time moves on a rename, a new link or a change of mode as well as on a write. Checks
// that have to hold across a rename leave it out; the others use it to notice a change that kept
// the size and the modification time.
int64_t ctime_ns(const struct stat& st) {
    return static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
}

// Resets the descriptor to -1, so closing twice does nothing and a number the system has since
// given to another file is not closed by mistake.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

std::string shown_or(std::string_view shown, std::string_view stored) {
    return std::string(shown.empty() ? stored : shown);
}

// `what` has to read as a clause without a full stop, because it is set into the sentence: Delete,
// "a.jpg" and "the file is no longer there" give "did not delete a.jpg: the file is no longer
// there. Nothing was changed." The bare reason is kept beside the sentence for callers that word
// their own. Since the text promises that nothing was changed, it belongs to checks that run
// before the act.
Refusal refusal(Refusal::Kind kind, Act act, std::string_view shown, std::string_view what) {
    return Refusal{kind, fmt::format("Orrerium did not {} {}: {}. Nothing was changed.", act_verb(act), shown, what),
                   std::string(what)};
}

// The whole contents of an open file as its BLAKE3 hash text, read from the start.
Result<std::string> hash_fd(int fd) {
    platform::Blake3 hasher;
    // A buffer fitted to the file and left unfilled: most proofs are of files far smaller
    // than a chunk, and a whole zeroed chunk for each cost more than hashing them.
    struct stat st{};
    // A 3,000-byte file gets a 4,096-byte buffer, a 200,000-byte file one of exactly its size, a
    // 10 MiB file one of 1 MiB. The lower bound also keeps an empty file from asking for a buffer
    // of zero bytes, with which pread would return 0 whatever the file held. The size is just a
    // hint here: the loop below reads until the end of the file, even if the file has grown.
    const std::size_t chunk =
        ::fstat(fd, &st) == 0 && st.st_size >= 0
            ? std::clamp<std::size_t>(static_cast<std::size_t>(st.st_size), std::size_t{4096}, kHashChunk)
            : kHashChunk;
    auto buffer = std::make_unique_for_overwrite<uint8_t[]>(chunk);
    off_t at = 0;
    for (;;) {
        // pread takes its own offset and leaves the descriptor's position alone, so hashing can be
        // repeated and does not disturb other reads through the same descriptor.
        const ssize_t n = ::pread(fd, buffer.get(), chunk, at);
        if (n < 0) {
            // A signal interrupted the read before it gave any bytes; the same offset is tried
            // again.
            if (errno == EINTR) continue;
            return fail(std::strerror(errno));
        }
        if (n == 0) break;
        hasher.update(std::span<const uint8_t>(buffer.get(), static_cast<std::size_t>(n)));
        at += n;
    }
    return hasher.hex();
}

// Reads at most `size` bytes from the start. A file that has become shorter gives a shorter string
// rather than an error, and bytes past `size` are not looked for, so a caller that needs the exact
// content has to check the result itself.
Result<std::string> read_fd(int fd, uint64_t size) {
    std::string out(static_cast<std::size_t>(size), '\0');
    std::size_t at = 0;
    while (at < out.size()) {
        const ssize_t n = ::pread(fd, out.data() + at, out.size() - at, static_cast<off_t>(at));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(std::strerror(errno));
        }
        if (n == 0) break;
        at += static_cast<std::size_t>(n);
    }
    out.resize(at);
    return out;
}

// The names of a relative path, or none when one of them climbs ("..") or stands for the
// folder itself ("."); repeated separators count as one.
std::optional<std::vector<std::string>> names_of(const fs::path& relative) {
    // "2020//05/a.jpg" gives {"2020", "05", "a.jpg"}, and a trailing separator, which the path
    // iterator shows as an empty name, is dropped. "2020/../a.jpg" gives none, even though it
    // would normalise to a plain name. An empty path gives an empty list, not none, so callers
    // test for both.
    std::vector<std::string> out;
    for (const auto& part : relative) {
        const std::string name = part.string();
        if (name.empty() || name == "/") continue;
        if (name == "." || name == "..") return std::nullopt;
        out.push_back(name);
    }
    return out;
}

// The remainder of `p` below `root`, compared name by name; none when `p` is not below it.
std::optional<fs::path> below(const fs::path& root, const fs::path& p) {
    // Works on the text of the paths and does not touch the disk. Whole names are compared, so
    // "/photos2/a.jpg" is not below "/photos", which a comparison of prefixes would accept. Root
    // "/photos/" with "/photos/2020/a.jpg" gives "2020/a.jpg". When `p` is the root itself the
    // result is an empty path, not none, and the caller has to turn that away.
    const fs::path r = root.lexically_normal(), q = p.lexically_normal();
    auto ri = r.begin(), qi = q.begin();
    for (; ri != r.end(); ++ri) {
        if (ri->empty()) continue;  // what a trailing "/" leaves
        if (qi == q.end() || *qi != *ri) return std::nullopt;
        ++qi;
    }
    fs::path rest;
    for (; qi != q.end(); ++qi)
        if (!qi->empty()) rest /= *qi;
    return rest;
}

// The outcome of matching a stored path: the root stays separate from the names below it because
// Opener treats the two differently, following links in the root if told to but not in the names.
struct Located {
    fs::path root;
    std::vector<std::string> names;  // at least one: the file's own name last
};

// A stored path is trimmed of the white space a catalog row may carry; a path `exact` is the
// file system's own spelling and is taken as it is.
Guarded<Located> locate(const Roots& roots, std::string_view stored_path, Act act, std::string_view shown,
                        bool exact = false) {
    const std::string who = shown_or(shown, stored_path);
    const std::string_view trimmed = exact ? stored_path : core::trim_white_space(stored_path);
    // Prepared once because several checks below end in the same answer: blank, climbing, under no
    // root, or naming a root instead of a file.
    const auto outside = refusal(Refusal::Kind::Outside, act, who, "its recorded place lies outside the library");
    if (trimmed.empty()) return std::unexpected(outside);
    const fs::path stored{std::string(trimmed)};
    Located out;
    if (stored.is_absolute()) {
        // A path stored whole is under one of the roots, the library first. Names that climb
        // are refused before any comparison, so "root/../elsewhere" cannot pass as below root.
        if (!names_of(stored.relative_path())) return std::unexpected(outside);
        std::vector<fs::path> candidates{roots.library};
        candidates.insert(candidates.end(), roots.others.begin(), roots.others.end());
        for (const auto& root : candidates) {
            // A root that is blank or relative cannot be compared with a whole path. Skipping it
            // also keeps an unset folder from matching.
            if (root.empty() || !root.is_absolute()) continue;
            auto rest = below(root, stored);
            // An empty remainder means the stored path is this root itself, a folder and not a
            // file; another root may still hold it as something below.
            if (!rest || rest->empty()) continue;
            out.root = root;
            // Dereferenced without a test: the path was already refused if it had a climbing name,
            // and `below` builds its result from normalised names, so names_of cannot answer none
            // here.
            out.names = *names_of(*rest);
            // The first root that holds the path wins, so with nested roots the order in
            // `candidates` decides which one the folders are opened from.
            break;
        }
        if (out.root.empty()) return std::unexpected(outside);
    } else {
        // A relative path is taken as below the library alone; the other roots are reachable just
        // through whole paths. "a.jpg" becomes the library root with the single name "a.jpg".
        auto names = names_of(stored);
        if (!names || names->empty() || roots.library.empty()) return std::unexpected(outside);
        out.root = roots.library;
        out.names = std::move(*names);
    }
    if (out.names.empty()) return std::unexpected(outside);
    return out;
}

// Whether `name` in the folder `folder_fd` leads to the file `expected` describes, and `fd`
// (that file, held open) is still unchanged; the refusal saying what differs otherwise.
Guarded<void> same_file(int folder_fd, const std::string& name, int fd, const Identity& expected, Act act,
                        std::string_view shown, bool with_change_time = false) {
    const auto changed = [&](std::string_view what) {
        return std::unexpected(refusal(Refusal::Kind::Changed, act, shown, what));
    };
    // Two looks are needed. The one by name shows whether the folder entry still leads to the
    // proven inode; the one through the descriptor shows whether that inode has been altered. A
    // file replaced by a rename leaves the held descriptor unchanged, and just the first look
    // notices it.
    struct stat by_name{}, held{};
    // A link at the name is looked at itself, not followed, so a link pointing back to the proven
    // file fails the inode comparison below.
    if (::fstatat(folder_fd, name.c_str(), &by_name, AT_SYMLINK_NOFOLLOW) != 0)
        return changed("the file went away after Orrerium checked it");
    if (::fstat(fd, &held) != 0) return changed("the file could not be looked at again");
    if (by_name.st_dev != expected.device || by_name.st_ino != expected.inode || held.st_dev != expected.device ||
        held.st_ino != expected.inode)
        return changed("another file took its place after Orrerium checked it");
    // The change time is compared on request, because a rename or a new link moves it without
    // touching the content; `Opener::again` leaves it out for that reason.
    if (static_cast<uint64_t>(held.st_size) != expected.size || mtime_ns(held) != expected.mtime_ns ||
        (with_change_time && ctime_ns(held) != expected.ctime_ns))
        return changed("the file was changed after Orrerium checked it");
    // An inode number can be given to a new file once the old one is gone. The birth time tells
    // the two apart, and is compared where the proof recorded one.
    if (expected.birth_ns) {
        const auto now = own_file::identity_of_fd(fd);
        if (!now || now->birth_ns != expected.birth_ns)
            return changed("another file took its place after Orrerium checked it");
    }
    return {};
}

// Tells whether the entry itself is a link. A failed look counts as no, so the caller goes on to
// report the error it had from opening.
bool is_link_at(int dir, const std::string& name) {
    struct stat st{};
    return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// The whole identity a look at a file gives, birth time where the file system keeps one.
Identity identity_of(const struct statx& sx) {
    const auto ns = [](const struct statx_timestamp& t) {
        return static_cast<int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec;
    };
    Identity id;
    // statx gives the device as two parts; makedev joins them into the form fstat uses in st_dev,
    // so identities from both calls can be compared.
    id.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    id.inode = sx.stx_ino;
    id.size = sx.stx_size;
    id.mtime_ns = ns(sx.stx_mtime);
    id.ctime_ns = ns(sx.stx_ctime);
    // The bit is set when the file system supplied a birth time. Without it the field holds no
    // usable value, and birth_ns stays empty, which the comparisons take as "not recorded" rather
    // than as time zero.
    if (sx.stx_mask & STATX_BTIME) id.birth_ns = ns(sx.stx_btime);
    return id;
}

// What stands at `name` in the folder `dir` (or at a whole path with AT_FDCWD), looked at
// without opening it and without following a link: the identity of an ordinary file, or the
// refusal saying what stands there instead.
Guarded<Identity> look_at(int dir, const std::string& name, Act act, std::string_view shown) {
    struct statx sx{};
    // Asks by name without opening, because closing a descriptor to a file drops the POSIX locks
    // this process holds on it, which would hurt an open catalog.
    if (::statx(dir, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
        // Saved at once: the calls that build the message may change errno before strerror reads
        // it.
        const int e = errno;
        // ENOTDIR means that something on the way is no longer a folder, so the file cannot be at
        // this path either.
        if (e == ENOENT || e == ENOTDIR) return std::unexpected(refusal(Refusal::Kind::Missing, act, shown, "the file is no longer there"));
        return std::unexpected(refusal(Refusal::Kind::Unreadable, act, shown,
                                       fmt::format("the file could not be looked at ({})", std::strerror(e))));
    }
    if (S_ISLNK(sx.stx_mode))
        return std::unexpected(refusal(Refusal::Kind::Link, act, shown, "a link stands there in place of the file"));
    if (!S_ISREG(sx.stx_mode))
        return std::unexpected(refusal(Refusal::Kind::NotPlain, act, shown, "what stands there is not an ordinary file"));
    return identity_of(sx);
}

// Whether what stands at a name now is the file `expected` describes, unchanged (its change
// time and, where the proof took one, its birth time too); the refusal as `same_file` words it.
Guarded<void> same_identity(const Identity& now, const Identity& expected, Act act, std::string_view shown) {
    const auto changed = [&](std::string_view what) {
        return std::unexpected(refusal(Refusal::Kind::Changed, act, shown, what));
    };
    // Device, inode and birth time say which file it is; size and times say whether it was
    // altered. Testing them in that order makes a replacement read as "another file" and not as an
    // edit. A birth time is demanded of `now` when `expected` has one, so an identity that lacks
    // it fails.
    if (now.device != expected.device || now.inode != expected.inode ||
        (expected.birth_ns && now.birth_ns != expected.birth_ns))
        return changed("another file took its place after Orrerium checked it");
    if (now.size != expected.size || now.mtime_ns != expected.mtime_ns || now.ctime_ns != expected.ctime_ns)
        return changed("the file was changed after Orrerium checked it");
    return {};
}

}  // namespace

// The words stand after "did not" in a refusal, so each is a bare verb phrase. Read and Examine
// read alike but are checked differently: check_opened and prove_catalog_named stop at the length
// for Read and go on to the content for Examine.
std::string_view act_verb(Act act) {
    switch (act) {
        case Act::Read: return "read";
        case Act::Render: return "make a picture from";
        case Act::Export: return "export";
        case Act::Move: return "move";
        case Act::MoveOut: return "move out of the library";
        case Act::Paint: return "change";
        case Act::Overwrite: return "overwrite";
        case Act::Recycle: return "send to the Trash";
        case Act::Delete: return "delete";
        case Act::Examine: return "read";
    }
    // Reached by a value outside the enumeration; the switch has no default label, so compilers
    // can warn when a new act is added without its words.
    return "touch";
}

// Collects the places a whole path in the catalog may lie under. The library stays in its own
// member because relative paths are resolved against it alone and because locate tries it before
// the others. A folder that is not set adds nothing.
Roots Roots::of(const fs::path& library_root, const settings::Settings& s) {
    Roots r{library_root, {}};
    if (auto v = settings::video_folder(s)) r.others.push_back(*v);
    if (auto v = settings::raw_vault_dir(s)) r.others.push_back(*v);
    // The duplicates archive, where a pair's JPEG or a duplicate's copy may stand while a
    // photo row still names it (a move the next launch finishes), also when set outside.
    if (auto v = settings::duplicates_archive_dir(s)) r.others.push_back(*v);
    // The sorting folders a user may have put outside the library.
    for (const auto* own : {&s.memes_dir, &s.memes_archive_dir, &s.screenshots_dir, &s.unsure_dir})
        if (!settings::is_blank(*own)) r.others.emplace_back(std::string(core::trim_white_space(**own)));
    return r;
}

// With no other roots, a whole path is accepted below the library and refused elsewhere.
Roots Roots::library_only(const fs::path& library_root) { return Roots{library_root, {}}; }

// ---- Proven

Proven::~Proven() {
    close_fd(fd_);
    close_fd(folder_fd_);
}

// Goes through the assignment, which first closes whatever fd_ and folder_fd_ hold. That works
// because a new object's descriptors are expected to start out negative; without such defaults it
// would close a stray number.
Proven::Proven(Proven&& other) noexcept { *this = std::move(other); }

// Exactly one object owns each descriptor. The target gives up its own pair first, then takes the
// other's and leaves -1 behind, so the moved-from object closes nothing and still_the_same refuses
// it as not proven. The test for self-assignment keeps an object from closing the descriptors it
// is about to take.
Proven& Proven::operator=(Proven&& other) noexcept {
    if (this == &other) return *this;
    close_fd(fd_);
    close_fd(folder_fd_);
    path_ = std::move(other.path_);
    shown_ = std::move(other.shown_);
    act_ = other.act_;
    fd_ = std::exchange(other.fd_, -1);
    folder_fd_ = std::exchange(other.folder_fd_, -1);
    name_ = std::move(other.name_);
    size_ = other.size_;
    hash_ = std::move(other.hash_);
    dev_ = other.dev_;
    ino_ = other.ino_;
    mtime_ns_ = other.mtime_ns_;
    ctime_ns_ = other.ctime_ns_;
    birth_ns_ = other.birth_ns_;
    return *this;
}

// Meant for the moment just before an act: the name must still lead to the proven inode, and size,
// modification time and change time must all be as recorded. A rename by the program itself moves
// the change time on common file systems, and after one the proof has to be renewed through
// prove_again.
Guarded<void> Proven::still_the_same() const {
    if (fd_ < 0 || folder_fd_ < 0)
        return std::unexpected(refusal(Refusal::Kind::Changed, act_, shown_, "it was not proven"));
    return same_file(folder_fd_, name_, fd_, identity(), act_, shown_, /*with_change_time=*/true);
}

Guarded<void> Proven::unchanged() const {
    if (fd_ < 0 || folder_fd_ < 0)
        return std::unexpected(refusal(Refusal::Kind::Changed, act_, shown_, "it was not proven"));
    struct statx sx{};
    // The empty path with AT_EMPTY_PATH asks about the open descriptor itself, so this look cannot
    // be diverted by a change of name. still_the_same then adds the look by name. A failed look is
    // reported as Unreadable here, not as a change.
    if (::statx(fd_, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
        return std::unexpected(refusal(Refusal::Kind::Unreadable, act_, shown_,
                                       fmt::format("the file could not be looked at ({})", std::strerror(errno))));
    if (auto same = same_identity(identity_of(sx), identity(), act_, shown_); !same) return same;
    return still_the_same();
}

// The first call reads the whole file, later ones return the kept text. The kept text speaks for
// the moment it was read; still_the_same or prove_again tells whether it still applies. An empty
// hash_ is the mark of "not hashed yet", which prove_again relies on as well.
Guarded<std::string> Proven::content_hash() {
    if (!hash_.empty()) return hash_;
    auto h = hash_fd(fd_);
    if (!h) return std::unexpected(refusal(Refusal::Kind::Unreadable, act_, shown_,
                                           fmt::format("the file could not be read ({})", h.error())));
    hash_ = std::move(*h);
    return hash_;
}

// Returns the bytes just if they are the proven ones. Being const, it does not fill hash_: a file
// proven by its length alone is held to that length, one already hashed to its content too.
Guarded<std::vector<uint8_t>> Proven::read_whole() const {
    if (fd_ < 0) return std::unexpected(refusal(Refusal::Kind::Changed, act_, shown_, "it was not proven"));
    std::vector<uint8_t> out(static_cast<std::size_t>(size_));
    std::size_t at = 0;
    while (at < out.size()) {
        const ssize_t n = ::pread(fd_, out.data() + at, out.size() - at, static_cast<off_t>(at));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(refusal(Refusal::Kind::Unreadable, act_, shown_,
                                           fmt::format("the file could not be read ({})", std::strerror(errno))));
        }
        if (n == 0) break;
        at += static_cast<std::size_t>(n);
    }
    // One byte more than proven, or fewer: the file changed after the proof.
    uint8_t extra = 0;
    // A file proven at 100 bytes is read up to offset 100, and then one byte at offset 100 is
    // tried. If a byte arrives, the file has grown. The test is skipped when the loop ended early,
    // since a short file is already a change.
    const bool longer = at == out.size() && ::pread(fd_, &extra, 1, static_cast<off_t>(at)) > 0;
    if (at != out.size() || longer ||
        (!hash_.empty() && platform::blake3_hex(std::span<const uint8_t>(out.data(), out.size())) != hash_))
        return std::unexpected(
            refusal(Refusal::Kind::Changed, act_, shown_, "the file was changed after Orrerium checked it"));
    return out;
}

// Opens a located file one name at a time, never following a link below the root.
class Opener {
  public:
    // The proof's identity taken again from the file it holds open (library/proof_again.h).
    static Guarded<void> again(Proven& p) {
        // Renews a proof whose change time has moved, for example through a rename, by showing
        // that the content is still the same. On a refusal the Proven keeps its old values.
        const auto changed = [&](std::string_view what) {
            return std::unexpected(refusal(Refusal::Kind::Changed, p.act_, p.shown_, what));
        };
        if (p.fd_ < 0 || p.folder_fd_ < 0) return changed("it was not proven");
        // Without a stored hash there is nothing to compare the new reading with, so the caller
        // must have gone through content_hash before this.
        if (p.hash_.empty()) return changed("it was proven by its length alone");
        if (auto same = same_file(p.folder_fd_, p.name_, p.fd_, p.identity(), p.act_, p.shown_); !same) return same;
        // Read anew from the descriptor and not through content_hash, which would hand back the
        // kept text and compare it with itself.
        auto h = hash_fd(p.fd_);
        if (!h) return std::unexpected(refusal(Refusal::Kind::Unreadable, p.act_, p.shown_,
                                               fmt::format("the file could not be read ({})", h.error())));
        if (*h != p.hash_) return changed("the file was changed after Orrerium checked it");
        struct stat st {};
        // Looks once more after the hashing: a write made during the read could have altered bytes
        // already hashed. Unmoved size and modification time speak against that, and then the
        // present change time becomes the one later checks expect.
        if (::fstat(p.fd_, &st) != 0 || static_cast<uint64_t>(st.st_size) != p.size_ || mtime_ns(st) != p.mtime_ns_)
            return changed("the file was changed after Orrerium checked it");
        p.ctime_ns_ = ctime_ns(st);
        return {};
    }

    // The whole identity the proof holds the file by, as the descriptor shows it.
    static void take_identity(Proven& out, const struct stat& st, int fd) {
        out.size_ = static_cast<uint64_t>(st.st_size);
        out.dev_ = st.st_dev;
        out.ino_ = st.st_ino;
        out.mtime_ns_ = mtime_ns(st);
        out.ctime_ns_ = ctime_ns(st);
        // fstat gives no birth time, so it comes from a second look through the same descriptor.
        // If that fails the field stays empty and birth time plays no part in later comparisons.
        if (const auto whole = own_file::identity_of_fd(fd)) out.birth_ns_ = whole->birth_ns;
    }

    // The folder that holds the file, opened one name at a time from the root; the descriptor
    // is the caller's to close.
    static Guarded<int> open_holder(const fs::path& root, const std::vector<std::string>& names, Act act,
                                    const std::string& shown, bool follow_root) {
        const auto refuse = [&](Refusal::Kind kind, std::string_view what) {
            return std::unexpected(refusal(kind, act, shown, what));
        };
        // With follow_root the root may itself be a link, as a user may have placed the library
        // behind one. O_NOFOLLOW bears on the last name of a path, so links earlier in the root
        // path are followed either way.
        int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_root ? 0 : O_NOFOLLOW));
        if (dir < 0) {
            const int e = errno;
            if (e == ENOENT || e == ENOTDIR) return refuse(Refusal::Kind::Missing, "the folder that holds it is not there");
            if (e == ELOOP) return refuse(Refusal::Kind::Link, "a folder on its way is a link");
            return refuse(Refusal::Kind::Unreadable, fmt::format("its folder could not be opened ({})", std::strerror(e)));
        }
        // Walks the names except the last, which is the file's own. {"2020", "05", "a.jpg"} opens
        // the root, then "2020" in it, then "05" in that, and returns the descriptor of "05"; a
        // single name returns the root's. Opening each folder relative to the last one held means
        // that swapping an outer folder midway cannot redirect the walk.
        for (std::size_t i = 0; i + 1 < names.size(); ++i) {
            const int next = ::openat(dir, names[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (next < 0) {
                const int e = errno;
                // Linux answers ENOTDIR and not ELOOP when O_DIRECTORY and O_NOFOLLOW meet a link,
                // so a look at the entry decides whether it was a link or some other thing that is
                // no folder. It has to come before `dir` is closed.
                const bool link = e == ELOOP || (e == ENOTDIR && is_link_at(dir, names[i]));
                ::close(dir);
                if (link) return refuse(Refusal::Kind::Link, "a folder on its way is a link");
                if (e == ENOENT || e == ENOTDIR) return refuse(Refusal::Kind::Missing, "the file is no longer there");
                return refuse(Refusal::Kind::Unreadable,
                              fmt::format("a folder on its way could not be opened ({})", std::strerror(e)));
            }
            ::close(dir);
            // The outer folder is let go once the inner one is open, so one descriptor is held at
            // a time and each way out has just that one to close.
            dir = next;
        }
        return dir;
    }

    static Guarded<Proven> open(const fs::path& root, const std::vector<std::string>& names, Act act,
                                const std::string& shown, bool follow_root) {
        auto holder = open_holder(root, names, act, shown, follow_root);
        if (!holder) return std::unexpected(std::move(holder.error()));
        fs::path full = root;
        for (const auto& n : names) full /= n;
        // open_name takes the folder's descriptor whether it succeeds or not, so it is not closed
        // here.
        return open_name(*holder, names.back(), std::move(full), act, shown);
    }

    // The file `name` in the open folder `dir` (whose descriptor it takes), never through a
    // link, known as `full`.
    static Guarded<Proven> open_name(int dir, const std::string& name, fs::path full, Act act, const std::string& shown) {
        Proven out;
        out.act_ = act;
        out.shown_ = shown;
        const auto refuse = [&](Refusal::Kind kind, std::string_view what) {
            return std::unexpected(refusal(kind, act, shown, what));
        };
        // O_NONBLOCK keeps the open from waiting on a pipe that has no writer, and O_NOCTTY keeps
        // a terminal from becoming the controlling one. What was opened is judged by fstat
        // afterwards, because a check by name before the open could be out of date by the time of
        // the open.
        const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd < 0) {
            const int e = errno;
            // errno was saved above because is_link_at makes a system call of its own, and that
            // call needs `dir` still open.
            const bool link = e == ELOOP || is_link_at(dir, name);
            ::close(dir);
            if (link) return refuse(Refusal::Kind::Link, "a link stands there in place of the file");
            if (e == ENOENT) return refuse(Refusal::Kind::Missing, "the file is no longer there");
            // ENXIO is what opening a socket gives, or a device with nothing behind it; such a
            // thing cannot be an ordinary file.
            if (e == ENXIO || e == EISDIR) return refuse(Refusal::Kind::NotPlain, "what stands there is not an ordinary file");
            return refuse(Refusal::Kind::Unreadable, fmt::format("the file could not be opened ({})", std::strerror(e)));
        }
        // From here on `out` owns both descriptors, so the refusals below close them through its
        // destructor. Before this point `dir` had to be closed by hand.
        out.fd_ = fd;
        out.folder_fd_ = dir;
        out.name_ = name;
        struct stat st{};
        if (::fstat(fd, &st) != 0) return refuse(Refusal::Kind::Unreadable, "the file could not be looked at");
        if (!S_ISREG(st.st_mode)) return refuse(Refusal::Kind::NotPlain, "what stands there is not an ordinary file");
        // The descriptor is only read; a blocking read is what the hashing wants.
        if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        take_identity(out, st, fd);
        out.path_ = std::move(full);
        return out;
    }

    // The file the caller wrote through `fd` (whose descriptor it takes, as it takes `dir`'s),
    // held through that descriptor only while `name` in `dir` still leads to it.
    static Guarded<Proven> adopt_written(int dir, int fd, const std::string& name, fs::path full, Act act,
                                         const std::string& shown) {
        // Both descriptors go into `out` before anything is checked, so each refusal below closes
        // them. Later hashing reads through the same descriptor with pread, so the caller must
        // have opened it for reading as well as writing.
        Proven out;
        out.act_ = act;
        out.shown_ = shown;
        out.fd_ = fd;
        out.folder_fd_ = dir;
        out.name_ = name;
        out.path_ = std::move(full);
        const auto refuse = [&](Refusal::Kind kind, std::string_view what) {
            return std::unexpected(refusal(kind, act, shown, what));
        };
        struct stat st{}, by_name{};
        if (fd < 0 || dir < 0 || ::fstat(fd, &st) != 0) return refuse(Refusal::Kind::Unreadable, "the file could not be looked at");
        if (!S_ISREG(st.st_mode)) return refuse(Refusal::Kind::NotPlain, "what stands there is not an ordinary file");
        // The descriptor proves what was written, but not that the name still leads there.
        // Matching device and inode tie the two together, and a link at the name is not followed
        // and so does not match.
        if (::fstatat(dir, name.c_str(), &by_name, AT_SYMLINK_NOFOLLOW) != 0 || by_name.st_dev != st.st_dev ||
            by_name.st_ino != st.st_ino)
            return refuse(Refusal::Kind::Changed, "another file took its place after Orrerium wrote it");
        // With a second hard link the same bytes could be altered through another name, or be a
        // file that existed elsewhere before. A count of 0 means the name has since been removed.
        if (st.st_nlink != 1)
            return refuse(Refusal::Kind::Changed, "it has another name as well, so it is not only the file Orrerium wrote");
        take_identity(out, st, fd);
        return out;
    }
};

// Answers where a stored path points without touching the disk: no file has to exist there, and
// links are not looked for. A caller that goes on to use the file still needs one of the proofs.
Guarded<fs::path> place_of(const Roots& roots, std::string_view stored_path, Act act, std::string_view shown) {
    auto where = locate(roots, stored_path, act, shown);
    if (!where) return std::unexpected(std::move(where.error()));
    fs::path full = where->root;
    for (const auto& n : where->names) full /= n;
    return full;
}

// Opens the file and records its identity, but compares neither length nor content with the
// catalog. Callers pass the result on to check_opened or check_artifact, or do their own
// comparison.
Guarded<Proven> open_recorded(const Roots& roots, std::string_view stored_path, Act act, std::string_view shown) {
    auto where = locate(roots, stored_path, act, shown);
    if (!where) return std::unexpected(std::move(where.error()));
    return Opener::open(where->root, where->names, act, shown_or(shown, stored_path), true);
}

// Deletes a file by an Identity taken earlier, for example by prove_catalog_named. It is compared
// twice: in full, change time included, while the file stands at its name, and again once it has
// been set aside for removal.
Guarded<void> remove_proven(const Roots& roots, const fs::path& relative, const Identity& proven,
                            std::string_view shown) {
    const std::string named = relative.string();
    const std::string who = shown_or(shown, named);
    auto where = locate(roots, named, Act::Delete, who, true);
    if (!where) return std::unexpected(std::move(where.error()));
    // The file itself is looked at by its name, never opened: it may be a catalog that
    // connections of this process hold locks on, and closing a descriptor of it would give
    // them all up (see `prove_catalog_named`).
    auto holder = Opener::open_holder(where->root, where->names, Act::Delete, who, true);
    if (!holder) return std::unexpected(std::move(holder.error()));
    const int dir = *holder;
    const std::string& name = where->names.back();
    auto now = look_at(dir, name, Act::Delete, who);
    if (!now) {
        ::close(dir);
        return std::unexpected(std::move(now.error()));
    }
    if (auto same = same_identity(*now, proven, Act::Delete, who); !same) {
        ::close(dir);
        return same;
    }
    // Only as the very file looked at: renamed aside and looked at there, never opened (its
    // change time moved with the rename; its birth time, where the file system keeps one, tells
    // a file made since on a freed inode).
    fs::path folder = where->root;
    // The text path of the folder behind `dir`. remove_as_told is given both, and the last name is
    // left out because it is passed separately.
    for (std::size_t i = 0; i + 1 < where->names.size(); ++i) folder /= where->names[i];
    fs::path kept;
    // The callback decides whether the file set aside is the proven one. It leaves the change time
    // out, as the rename has just moved it; with it the test would fail on file systems that
    // record renames. A failed look counts as a no.
    const int e = file_acts::remove_as_told(
        dir, folder, name,
        [&](int in, const std::string& at) {
            auto aside = look_at(in, at, Act::Delete, who);
            return aside && aside->device == proven.device && aside->inode == proven.inode &&
                   aside->size == proven.size && aside->mtime_ns == proven.mtime_ns &&
                   (!proven.birth_ns || aside->birth_ns == proven.birth_ns);
        },
        &kept);
    ::close(dir);
    // ESTALE and EBUSY are taken here as answers of remove_as_told and not as plain system errors:
    // a different file was found, and with EBUSY it could not be put back, so the message tells
    // the user where it now lies.
    if (e == ESTALE)
        return std::unexpected(refusal(Refusal::Kind::Changed, Act::Delete, who,
                                       "another file took its place after Orrerium checked it"));
    if (e == EBUSY)
        return std::unexpected(refusal(Refusal::Kind::Changed, Act::Delete, who,
                                       fmt::format("another file took its place after Orrerium checked it, and it "
                                                   "could not be put back: it is kept at {}",
                                                   core::path_text(kept))));
    if (e != 0)
        return std::unexpected(refusal(Refusal::Kind::Unreadable, Act::Delete, who,
                                       fmt::format("the file could not be deleted ({})", std::strerror(e))));
    return {};
}

// Gives the present identity without comparing it with anything, for callers that keep it and
// compare later. The folder is opened, the file itself is not, so locks held on it are left alone.
Guarded<Identity> look_named(const Roots& roots, const fs::path& relative, Act act, std::string_view shown) {
    const std::string named = relative.string();
    const std::string who = shown_or(shown, named);
    auto where = locate(roots, named, act, who, true);
    if (!where) return std::unexpected(std::move(where.error()));
    auto holder = Opener::open_holder(where->root, where->names, act, who, true);
    if (!holder) return std::unexpected(std::move(holder.error()));
    auto seen = look_at(*holder, where->names.back(), act, who);
    ::close(*holder);
    return seen;
}

// The counterpart of prove_file_named for a catalog database: it returns an Identity and not a
// Proven, since holding a descriptor here would mean closing it later and losing the process's
// locks. remove_proven accepts the result.
Guarded<Identity> prove_catalog_named(const Roots& roots, const fs::path& relative, uint64_t size,
                                      std::string_view hash, Act act, std::string_view shown) {
    const std::string named = relative.string();
    const std::string who = shown_or(shown, named);
    auto where = locate(roots, named, act, who, true);
    if (!where) return std::unexpected(std::move(where.error()));
    auto holder = Opener::open_holder(where->root, where->names, act, who, true);
    if (!holder) return std::unexpected(std::move(holder.error()));
    const int dir = *holder;
    const std::string& name = where->names.back();
    fs::path full = where->root;
    for (const auto& n : where->names) full /= n;
    // Wrapped in a lambda that runs at once, so that each early return inside it passes the single
    // close of `dir` below.
    const auto proved = [&]() -> Guarded<Identity> {
        auto before = look_at(dir, name, act, who);
        if (!before) return before;
        if (before->size != size)
            return std::unexpected(refusal(Refusal::Kind::Size, act, who,
                                           fmt::format("the file there holds {} bytes where the catalog records {}",
                                                       before->size, size)));
        // A read is satisfied by the length; the identity still comes back for later comparison.
        if (act == Act::Read) return before;
        // SQLite opens the file by its whole path, so the bytes it gave are this file's only
        // when that path and the name in the folder opened here both led to it, unchanged,
        // before and after the read (a rename or a new link moves its change time).
        const auto by_path = [&]() -> Guarded<Identity> {
            return look_at(AT_FDCWD, full.string(), act, who);
        };
        auto reached = by_path();
        if (!reached) return reached;
        if (auto same = same_identity(*reached, *before, act, who); !same) return std::unexpected(same.error());
        auto digest = library::hash_catalog_file(full);
        if (!digest)
            return std::unexpected(refusal(Refusal::Kind::Unreadable, act, who,
                                           fmt::format("the file could not be read ({})", digest.error().message)));
        // Both looks are taken after the hashing, one through the held folder and one by the whole
        // path, before the first is judged. Each must match the look made before the hashing,
        // change time included, or the hash could belong to other bytes.
        for (auto after : {look_at(dir, name, act, who), by_path()}) {
            if (!after) return after;
            if (auto same = same_identity(*after, *before, act, who); !same) return std::unexpected(same.error());
        }
        // Compared last, so a mismatch is reported as wrong content just when the file stood still
        // during the read. A file altered midway is reported as changed instead.
        if (library::hash_hex(*digest) != hash)
            return std::unexpected(refusal(Refusal::Kind::Content, act, who,
                                           "the file there is not this photo: its content is not what the catalog records"));
        // The identity from before the read is the one handed back, now known to match what stood
        // there afterwards.
        return before;
    }();
    ::close(dir);
    return proved;
}

namespace {

// The common end of the proofs for photos and plain files. A refusal from opening passes through
// as it is. The length comes first because it costs nothing: a file of 5,001 bytes against a
// record of 5,000 is refused without being read.
Guarded<Proven> check_opened(Guarded<Proven> opened, uint64_t size, std::string_view hash, Act act,
                             const std::string& who) {
    if (!opened) return opened;
    if (opened->size() != size)
        return std::unexpected(refusal(Refusal::Kind::Size, act, who,
                                       fmt::format("the file there holds {} bytes where the catalog records {}",
                                                   opened->size(), size)));
    // A read stops here with the content unhashed. Such a Proven has an empty hash_, so
    // prove_again refuses it unless content_hash is called first.
    if (act == Act::Read) return opened;
    auto h = opened->content_hash();
    if (!h) return std::unexpected(std::move(h.error()));
    if (*h != hash)
        return std::unexpected(refusal(Refusal::Kind::Content, act, who,
                                       "the file there is not this photo: its content is not what the catalog records"));
    return opened;
}

// A linked RAW is the user's own file outside the library: its folder is the user's (opened as
// it is named), its name is never a link.
Guarded<Proven> open_linked(const PhotoRow& row, Act act, const std::string& who) {
    // The parent folder stands in as the root and the file name as the one name below it, so links
    // among the folders are followed while a link at the name itself is refused. A path ending in
    // a separator has no file name and is turned away, as is one with "..".
    const fs::path p(row.linked_path);
    if (!p.is_absolute() || !p.has_filename() || !names_of(p.relative_path()))
        return std::unexpected(refusal(Refusal::Kind::Outside, act, who, "its recorded place is not a whole path"));
    return Opener::open(p.parent_path(), {p.filename().string()}, act, who, true);
}

// Must choose between linked_path and rel_path by the same test as open_photo, or a refusal would
// name a different file from the one opened.
std::string photo_shown(const PhotoRow& row) {
    if (row.raw_linked && !row.linked_path.empty()) return row.linked_path;
    return std::string(core::trim_white_space(row.rel_path));
}

Guarded<Proven> open_photo(const Roots& roots, const PhotoRow& row, Act act) {
    const std::string who = photo_shown(row);
    if (row.raw_linked && !row.linked_path.empty()) return open_linked(row, act, who);
    return open_recorded(roots, row.rel_path, act, who);
}

// One source of the imported bytes an older photo's file may be checked against.
std::optional<std::string> reference_picture(catalog::Connection& conn, const PhotoRow& row) {
    // Gathers paths where the bytes as imported may still lie and returns the picture hash of the
    // first that proves to be them. The order of the queries is the order of trying, with the file
    // the photo was imported from last.
    std::vector<std::string> candidates;
    const auto collect = [&](const char* sql) {
        auto st = conn.prepare(sql);
        // A source that cannot be queried is passed over, and a failing step ends just that query.
        // The other sources may still supply a reference, and finding none leads to a refusal, not
        // to a false proof.
        if (!st) return;
        st->bind(1, row.id).bind(2, row.hash);
        for (;;) {
            auto more = st->step();
            if (!more || !*more) break;
            if (auto v = st->column_opt_text(0)) candidates.push_back(*v);
        }
    };
    // Each query is tied to the photo's import hash as well as its id, so a backup taken of some
    // later state of the file is not offered.
    collect("SELECT backup_path FROM original_meta_backups WHERE photo_id=?1 AND kind='original' AND before_hash=?2 "
            "ORDER BY id");
    collect("SELECT backup_path FROM sidecar_embed WHERE photo_id=?1 AND before_hash=?2");
    collect("SELECT source_path FROM photos WHERE id=?1 AND hash=?2");
    for (const auto& candidate : candidates) {
        const fs::path p(candidate);
        if (!p.is_absolute() || !p.has_filename()) continue;
        auto opened = Opener::open(p.parent_path(), {p.filename().string()}, Act::Read, candidate, true);
        if (!opened || opened->size() > kPictureProofLimit) continue;
        auto bytes = read_fd(opened->fd(), opened->size());
        // A path in the catalog shows where the bytes were, not that they are still there. The
        // whole file must hash to the import hash before its picture data may serve as reference.
        if (!bytes || platform::blake3_hex(std::span<const uint8_t>(
                          reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size())) != row.hash)
            continue;  // not the imported bytes: it proves nothing
        if (auto picture = picture_data_hash(*bytes)) return picture;
    }
    return std::nullopt;
}

// Settles a photo an older version may have rewritten: true when its file is proven to be the
// imported bytes, or those bytes with only their metadata rewritten (then recorded).
bool settle_unproven(catalog::Connection& conn, const PhotoRow& row, Proven& file) {
    // Goes from the cheap proof to the costly one. If the whole file hashes to the import hash it
    // was not altered, and that is recorded. Otherwise the picture data of this file and of a
    // reference must agree, which shows that the difference lies in metadata. A format
    // picture_data_hash does not know, a file above the limit or a missing reference leaves the
    // photo unsettled.
    auto now = file.content_hash();
    if (!now) return false;
    if (*now == row.hash) return static_cast<bool>(record_content(conn, row.id, *now, file.size()));
    if (file.size() > kPictureProofLimit) return false;
    auto bytes = read_fd(file.fd(), file.size());
    if (!bytes) return false;
    const auto current = picture_data_hash(*bytes);
    if (!current) return false;
    const auto reference = reference_picture(conn, row);
    if (!reference || *reference != *current) return false;
    // Records the hash of the whole file and not of the picture data, so from now on the photo is
    // proven the ordinary way. A failed write counts as unsettled.
    return static_cast<bool>(record_content(conn, row.id, *now, file.size()));
}

// `conn` may be null; then a photo in doubt can still be matched by its import hash but not
// settled or recorded.
Guarded<Proven> prove_row(catalog::Connection* conn, const Roots& roots, const PhotoRow& row, Act act) {
    const std::string who = photo_shown(row);
    auto opened = open_photo(roots, row, act);
    if (!opened) return opened;
    // A photo marked as unproven but with a recorded content hash has something to be compared
    // with, and takes the ordinary check at the end.
    if (row.unproven && !row.content_hash) {
        if (conn && settle_unproven(*conn, row, *opened)) return opened;
        // For a read, either recorded length will do. With a size of 5,000 and recorded_bytes of
        // 5,200, a file of 5,200 bytes opens for Read, while a Move still needs the content and is
        // refused below unless the import hash matches.
        if (act == Act::Read &&
            (opened->size() == static_cast<uint64_t>(row.size) ||
             (row.recorded_bytes && opened->size() == static_cast<uint64_t>(*row.recorded_bytes))))
            return opened;
        // Reached when nothing could be settled: no connection, or the record could not be
        // written. A file that hashes to the import hash is the photo all the same. The hash is
        // kept in the Proven, so check_opened does not read the file again.
        auto h = opened->content_hash();
        if (h && *h == row.hash) return check_opened(std::move(opened), static_cast<uint64_t>(row.size), row.hash, act, who);
        return std::unexpected(refusal(
            Refusal::Kind::Unproven, act, who,
            "an earlier version of Orrerium rewrote this file in place without recording its content, and Orrerium "
            "cannot prove that the file there is still this photo"));
    }
    return check_opened(std::move(opened), static_cast<uint64_t>(row.size), row.current_hash(), act, who);
}

}  // namespace

// The left join keeps a photo that has no entry in photo_content_unproven; the joined id is then
// null and the photo counts as not in doubt. Null text and numbers become empty and 0, but
// content_hash and recorded_bytes stay optional because their absence has a meaning in prove_row.
Result<PhotoRow> read_photo(catalog::Connection& conn, int64_t photo_id) {
    const auto unreadable = [&](const std::string& e) {
        return fail(fmt::format("Orrerium could not read photo {} from the catalog: {}", photo_id, e));
    };
    auto st = conn.prepare(
        "SELECT COALESCE(rel_path,''), COALESCE(hash,''), content_hash, COALESCE(size,0), COALESCE(raw_linked,0), "
        "COALESCE(original_abs_path,''), u.photo_id IS NOT NULL, u.recorded_bytes FROM photos p "
        "LEFT JOIN photo_content_unproven u ON u.photo_id = p.id WHERE p.id=?1");
    if (!st) return unreadable(st.error());
    st->bind(1, photo_id);
    auto row = st->step();
    if (!row) return unreadable(row.error());
    // The query worked but found nothing, which gets its own wording: the photo was removed, the
    // catalog is not unreadable.
    if (!*row) return fail(fmt::format("photo {} is no longer in the catalog", photo_id));
    PhotoRow out;
    out.id = photo_id;
    out.rel_path = st->column_text(0);
    out.hash = st->column_text(1);
    out.content_hash = st->column_opt_text(2);
    out.size = st->column_int(3);
    out.raw_linked = st->column_int(4) != 0;
    out.linked_path = st->column_text(5);
    out.unproven = st->column_int(6) != 0;
    if (!st->is_null(7)) out.recorded_bytes = st->column_int(7);
    return out;
}

// Looks up one copy of a photo by its tier. A row without a content hash is returned all the same;
// check_artifact decides what may be done with it.
Result<ArtifactRow> read_artifact(catalog::Connection& conn, int64_t photo_id, std::string_view tier) {
    auto st = conn.prepare("SELECT rel_path, bytes, content_hash FROM artifacts WHERE photo_id=?1 AND tier=?2");
    if (!st) return fail(fmt::format("Orrerium could not read the {} copy of photo {}: {}", tier, photo_id, st.error()));
    st->bind(1, photo_id).bind(2, tier);
    auto row = st->step();
    if (!row) return fail(fmt::format("Orrerium could not read the {} copy of photo {}: {}", tier, photo_id, row.error()));
    if (!*row) return fail(fmt::format("photo {} has no {} copy in the catalog", photo_id, tier));
    return ArtifactRow{photo_id, std::string(tier), st->column_text(0), st->column_int(1), st->column_opt_text(2)};
}

// Reads the row afresh, so it judges by what the catalog says now. A failure to read it becomes a
// Catalog refusal, built by hand because there is no path yet to show, just the id.
Guarded<Proven> prove_photo(catalog::Connection& conn, const Roots& roots, int64_t photo_id, Act act) {
    auto row = read_photo(conn, photo_id);
    if (!row)
        return std::unexpected(Refusal{Refusal::Kind::Catalog,
                                       fmt::format("Orrerium did not {} photo {}: {}.", act_verb(act), photo_id,
                                                   row.error()),
                                       row.error()});
    return prove_row(&conn, roots, *row, act);
}

// For a caller that already holds the row. The row is not updated when a photo in doubt is settled
// on the way: the catalog may then have a new content hash and size that the caller's copy lacks,
// so read it again before another proof.
Guarded<Proven> prove_photo(catalog::Connection& conn, const Roots& roots, const PhotoRow& row, Act act) {
    return prove_row(&conn, roots, row, act);
}

// Writes nothing to the catalog, as no connection is at hand. A photo in doubt stays in doubt,
// even if its file turns out to be the imported bytes.
Guarded<Proven> prove_photo(const Roots& roots, const PhotoRow& row, Act act) {
    return prove_row(nullptr, roots, row, act);
}

namespace {

// Stricter than check_opened: the content is hashed for a read as well, so each copy that comes
// through here has its hash_ set and can be renewed with prove_again.
Guarded<Proven> check_artifact(Guarded<Proven> opened, const ArtifactRow& row, Act act, const std::string& who) {
    if (!opened) return opened;
    // A row that records neither the copy's length nor its content says nothing of it: an empty
    // file put at its name would pass its length of nothing (no copy the program makes is empty).
    if (row.bytes <= 0 && (!row.content_hash || row.content_hash->empty()))
        return std::unexpected(refusal(Refusal::Kind::Unproven, act, who,
                                       "the catalog records neither its length nor its content, so nothing says it "
                                       "is the copy Orrerium made"));
    if (opened->size() != static_cast<uint64_t>(row.bytes))
        return std::unexpected(refusal(Refusal::Kind::Size, act, who,
                                       fmt::format("the file there holds {} bytes where the catalog records {}",
                                                   opened->size(), row.bytes)));
    // A length is no proof of a copy: another file of the same length may stand at its name. A
    // row that records no content (an older version wrote it) proves nothing for any act, a read
    // included: what stands there is left as it is, and a copy for display is made again.
    if (!row.content_hash || row.content_hash->empty())
        return std::unexpected(refusal(Refusal::Kind::Unproven, act, who,
                                       "the catalog records no content for it, so nothing says it is the copy "
                                       "Orrerium made"));
    auto h = opened->content_hash();
    if (!h) return std::unexpected(std::move(h.error()));
    if (*h != *row.content_hash)
        return std::unexpected(refusal(Refusal::Kind::Content, act, who,
                                       "the file there is not the copy Orrerium made: its content is not what the "
                                       "catalog records"));
    return opened;
}

}  // namespace

// Goes through open_recorded, so a copy is looked for below the same roots as a photo and its
// stored path is trimmed in the same way.
Guarded<Proven> prove_artifact(const Roots& roots, const ArtifactRow& row, Act act) {
    const std::string who = std::string(core::trim_white_space(row.rel_path));
    return check_artifact(open_recorded(roots, row.rel_path, act, who), row, act, who);
}

// The path is a catalog text and gets trimmed: " 2020/a.jpg " finds "2020/a.jpg". For a name that
// came from the file system use prove_file_named, which keeps its white space.
Guarded<Proven> prove_file(const Roots& roots, std::string_view stored_path, uint64_t size, std::string_view hash,
                           Act act, std::string_view shown) {
    const std::string who = shown_or(shown, core::trim_white_space(stored_path));
    return check_opened(open_recorded(roots, stored_path, act, who), size, hash, act, who);
}

// The name is taken exactly, so a file really called "a.jpg " is found under that name and not
// mistaken for "a.jpg".
Guarded<Proven> prove_file_named(const Roots& roots, const fs::path& relative, uint64_t size, std::string_view hash,
                                 Act act, std::string_view shown) {
    const std::string named = relative.string();
    const std::string who = shown_or(shown, named);
    auto where = locate(roots, named, act, who, true);
    if (!where) return std::unexpected(std::move(where.error()));
    return check_opened(Opener::open(where->root, where->names, act, who, true), size, hash, act, who);
}

// Accepts the file by its identity and not by length or hash: one of the given identities must be
// that of the file now at the name. An empty list, or a file whose identity cannot be taken, is
// refused. The content is not read, so prove_again needs a call of content_hash first.
Guarded<Proven> prove_renamed(const Roots& roots, const fs::path& relative,
                              const std::vector<own_file::Identity>& identities, Act act, std::string_view shown) {
    const std::string named = relative.string();
    const std::string who = shown_or(shown, named);
    auto where = locate(roots, named, act, who, true);
    if (!where) return std::unexpected(std::move(where.error()));
    auto opened = Opener::open(where->root, where->names, act, who, true);
    if (!opened) return opened;
    const auto found = own_file::identity_of_fd(opened->fd());
    for (const auto& id : identities)
        if (found && id.same_file(*found)) return opened;
    return std::unexpected(refusal(Refusal::Kind::Content, act, who,
                                   "the file there is not the one Orrerium moved: another file took its name"));
}

// For a whole path that need not lie under any root. It is walked from the top of the file system,
// so each folder on the way is opened without following links, unlike open_linked, which opens the
// parent in one go.
Guarded<Proven> prove_found(const fs::path& path, uint64_t size, std::string_view hash, Act act,
                            std::string_view shown) {
    const std::string who = shown_or(shown, path.string());
    const auto names = path.is_absolute() ? names_of(path.relative_path()) : std::nullopt;
    if (!names || names->empty())
        return std::unexpected(refusal(Refusal::Kind::Outside, act, who, "its recorded place is not a whole path"));
    return check_opened(Opener::open(path.root_path(), *names, act, who, true), size, hash, act, who);
}

// Six fields joined by colons in a fixed order, with "-" for a birth time the file system did not
// give: device 5, inode 77, 1,500 bytes and times 10 and 12 make "5:77:1500:10:12:-".
// parse_identity_record depends on the order and the count.
std::string identity_record(const Identity& id) {
    return fmt::format("{}:{}:{}:{}:{}:{}", static_cast<uint64_t>(id.device), static_cast<uint64_t>(id.inode), id.size,
                       id.mtime_ns, id.ctime_ns, id.birth_ns ? std::to_string(*id.birth_ns) : std::string("-"));
}

std::optional<Identity> parse_identity_record(std::string_view text) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto colon = text.find(':');
        // At the last part `colon` is npos, and substr then takes the rest of the text. An empty
        // text still gives one empty part, which the count below turns away.
        parts.push_back(text.substr(0, colon));
        if (colon == std::string_view::npos) break;
        text.remove_prefix(colon + 1);
    }
    if (parts.size() != 6) return std::nullopt;
    const auto number = [](std::string_view part, auto& into) {
        // The whole part must be digits: from_chars stops at the first character it cannot use, so
        // "12x" is caught by comparing the end. It also rejects a number too large for its type,
        // and a minus sign for the unsigned fields; times may be negative.
        const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), into);
        return !part.empty() && ec == std::errc{} && end == part.data() + part.size();
    };
    uint64_t device = 0, inode = 0;
    Identity id;
    if (!number(parts[0], device) || !number(parts[1], inode) || !number(parts[2], id.size) ||
        !number(parts[3], id.mtime_ns) || !number(parts[4], id.ctime_ns))
        return std::nullopt;
    id.device = static_cast<dev_t>(device);
    id.inode = static_cast<ino_t>(inode);
    // "-" leaves birth_ns empty, so comparisons skip it. Reading it as 0 would demand a birth time
    // of zero and refuse the file.
    if (parts[5] != "-") {
        int64_t birth = 0;
        if (!number(parts[5], birth)) return std::nullopt;
        id.birth_ns = birth;
    }
    return id;
}

// The identity to note down before a move, for prove_renamed to look for afterwards. The change
// time is not carried over, because the rename itself moves it.
own_file::Identity Proven::moved_identity() const {
    own_file::Identity id;
    id.device = static_cast<uint64_t>(dev_);
    id.inode = static_cast<uint64_t>(ino_);
    id.size = size_;
    id.mtime_ns = mtime_ns_;
    id.birth_ns = birth_ns_;
    id.whole = true;
    return id;
}

// Makes the file's present content the recorded one. It opens no transaction of its own, so a
// caller that needs the three changes to stand or fall together has to supply one.
Status record_content(catalog::Connection& conn, int64_t photo_id, std::string_view content_hash, uint64_t size) {
    const auto refused = [&](const std::string& e) {
        return fail(fmt::format("Orrerium could not record the new content of photo {}: {}", photo_id, e));
    };
    const auto bytes = static_cast<int64_t>(size);
    // A content equal to the import hash is stored as null, so null means "as imported" and the
    // hash is not kept twice.
    auto up = conn.prepare(
        "UPDATE photos SET content_hash = CASE WHEN hash = ?2 THEN NULL ELSE ?2 END, size = ?3 WHERE id = ?1");
    if (!up) return refused(up.error());
    up->bind(1, photo_id).bind(2, content_hash).bind(3, bytes);
    if (auto done = up->run(); !done) return refused(done.error());
    // An update that matches no row is not an error to SQLite, so the count shows whether the
    // photo still exists. The next two statements may match nothing, which is fine: a photo need
    // not have such a copy or be in doubt.
    if (conn.changes() != 1) return refused("the photo is no longer in the catalog");
    // The original_copy row takes the new length and loses its content hash, as the old one
    // described the bytes before the change.
    auto art = conn.prepare("UPDATE artifacts SET bytes = ?2, content_hash = NULL WHERE photo_id = ?1 AND tier = 'original_copy'");
    if (!art) return refused(art.error());
    art->bind(1, photo_id).bind(2, bytes);
    if (auto done = art->run(); !done) return refused(done.error());
    // The mark of doubt goes last, after the new content and length were accepted.
    auto settled = conn.prepare("DELETE FROM photo_content_unproven WHERE photo_id = ?1");
    if (!settled) return refused(settled.error());
    settled->bind(1, photo_id);
    if (auto done = settled->run(); !done) return refused(done.error());
    return {};
}

// ---- picture data

namespace {

// Hashes a JPEG with its metadata segments left out, so two files that differ just there give the
// same text. Each segment is a marker, two length bytes and data. The walk gives none for a broken
// or cut-off file, since a partial hash could match another partial one.
std::optional<std::string> jpeg_picture_hash(std::string_view b) {
    platform::Blake3 hasher;
    std::size_t at = 2;
    hasher.update(b.substr(0, 2));
    while (at + 4 <= b.size()) {
        // The run of 0xFF bytes before a marker may be of any length. They are skipped and one is
        // put back when the segment is hashed, so padding makes no difference to the result.
        if (static_cast<uint8_t>(b[at]) != 0xFF) return std::nullopt;
        while (at < b.size() && static_cast<uint8_t>(b[at]) == 0xFF) ++at;  // fill bytes
        if (at >= b.size()) return std::nullopt;
        const uint8_t marker = static_cast<uint8_t>(b[at]);
        ++at;
        if (marker == 0xD9) {  // the end, with no scan: not a picture
            return std::nullopt;
        }
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length follows
        if (at + 2 > b.size()) return std::nullopt;
        // Big-endian, and the count includes its own two bytes: 0x00 0x10 is 16, meaning 14 bytes
        // of data, and the next marker follows 16 bytes on. A value below 2 cannot be right and is
        // refused.
        const std::size_t length = (static_cast<uint8_t>(b[at]) << 8) | static_cast<uint8_t>(b[at + 1]);
        if (length < 2 || at + length > b.size()) return std::nullopt;
        // The application segments and the comment. They are stepped over by their length but not
        // hashed; the other segments, such as tables and frame headers, decide how the picture
        // decodes and are hashed whole.
        const bool metadata = (marker >= 0xE0 && marker <= 0xEF) || marker == 0xFE;
        if (marker == 0xDA) {
            // The first scan and everything after it: the writers change only what comes before.
            const char m[2] = {static_cast<char>(0xFF), static_cast<char>(marker)};
            hasher.update(std::string_view(m, 2));
            // From the length bytes of the scan header to the end of the file, without parsing:
            // compressed data has no lengths to step by. Bytes added after the picture therefore
            // change the hash.
            hasher.update(b.substr(at));
            return hasher.hex();
        }
        if (!metadata) {
            const char m[2] = {static_cast<char>(0xFF), static_cast<char>(marker)};
            hasher.update(std::string_view(m, 2));
            hasher.update(b.substr(at, length));
        }
        at += length;
    }
    return std::nullopt;
}

// Walks the chunks after the 8-byte signature. A chunk is 4 bytes of length, 4 of type, the data
// and 4 of checksum, hence the 12: a first chunk with 13 bytes of data runs from offset 8 to 33.
std::optional<std::string> png_picture_hash(std::string_view b) {
    platform::Blake3 hasher;
    std::size_t at = 8;
    bool image = false;
    while (at + 12 <= b.size()) {
        const uint32_t length = (static_cast<uint32_t>(static_cast<uint8_t>(b[at])) << 24) |
                                (static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 16) |
                                (static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 8) |
                                static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3]));
        // Summed as size_t so that a huge length in a damaged file is not wrapped to a small one
        // in 32 bits before the comparison.
        if (at + 12 + static_cast<std::size_t>(length) > b.size()) return std::nullopt;
        const std::string_view type = b.substr(at + 4, 4);
        // Text, Exif and time chunks are left out. An unknown type counts as picture data, so a
        // difference there makes the hashes differ and the proof fail rather than pass.
        const bool metadata = type == "tEXt" || type == "zTXt" || type == "iTXt" || type == "eXIf" || type == "tIME";
        if (!metadata) hasher.update(b.substr(at + 4, 4 + length));
        if (type == "IDAT") image = true;
        at += 12 + length;
        // The hash is handed out at IEND and just if some image data was seen; a file that ends
        // earlier gives none. Bytes after IEND are not looked at.
        if (type == "IEND") return image ? std::optional<std::string>(hasher.hex()) : std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

// Chooses the format by the first bytes, not by a file name. None means either an unknown format
// or a damaged file, and settle_unproven takes both as no proof.
std::optional<std::string> picture_data_hash(std::string_view bytes) {
    if (bytes.size() > 4 && static_cast<uint8_t>(bytes[0]) == 0xFF && static_cast<uint8_t>(bytes[1]) == 0xD8)
        return jpeg_picture_hash(bytes);
    if (bytes.size() > 8 && bytes.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return png_picture_hash(bytes);
    return std::nullopt;
}

Guarded<void> prove_again(Proven& proven) { return Opener::again(proven); }

}  // namespace file_guard

namespace library {

// Opens a file in a folder the caller already holds, without going through its path again, so a
// renamed folder still leads to the same place. The file's identity is recorded but its content is
// not compared with anything.
file_guard::Guarded<file_guard::Proven> open_staged(const HeldFolder& folder, std::string_view name,
                                                    file_guard::Act act) {
    const std::string shown = core::path_text(folder.path_of(name));
    const std::string plain(name);
    if (!folder.held() || !platform::plain_name(plain))
        return std::unexpected(file_guard::refusal(file_guard::Refusal::Kind::Outside, act, shown, "it is not a name in its folder"));
    // A second descriptor of the folder, because open_name takes the one it is given and
    // HeldFolder keeps its own. The copy is closed on exec like the other descriptors here.
    const int dir = ::fcntl(folder.fd(), F_DUPFD_CLOEXEC, 0);
    if (dir < 0)
        return std::unexpected(file_guard::refusal(file_guard::Refusal::Kind::Unreadable, act, shown,
                                                   fmt::format("its folder could not be held ({})", std::strerror(errno))));
    return file_guard::Opener::open_name(dir, plain, folder.path_of(name), act, shown);
}

// Takes `fd` whatever the outcome: the early refusals close it by hand, and adopt_written puts it
// into a Proven that does. The caller must not close it afterwards.
file_guard::Guarded<file_guard::Proven> hold_written(const HeldFolder& folder, std::string_view name, int fd,
                                                     file_guard::Act act) {
    const std::string shown = core::path_text(folder.path_of(name));
    const std::string plain(name);
    if (!folder.held() || !platform::plain_name(plain)) {
        if (fd >= 0) ::close(fd);
        return std::unexpected(file_guard::refusal(file_guard::Refusal::Kind::Outside, act, shown, "it is not a name in its folder"));
    }
    const int dir = ::fcntl(folder.fd(), F_DUPFD_CLOEXEC, 0);
    if (dir < 0) {
        // Saved before the close, which could replace errno and make the message name the wrong
        // cause.
        const int e = errno;
        if (fd >= 0) ::close(fd);
        return std::unexpected(file_guard::refusal(file_guard::Refusal::Kind::Unreadable, act, shown,
                                                   fmt::format("its folder could not be held ({})", std::strerror(e))));
    }
    return file_guard::Opener::adopt_written(dir, fd, plain, folder.path_of(name), act, shown);
}

}  // namespace library
