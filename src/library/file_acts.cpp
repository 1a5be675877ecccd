#include "library/file_acts.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/text.h"
#include "core/utf8.h"
#include "library/folders.h"
#include "library/made_temporary.h"
#include "library/made_unrecorded.h"
#include "library/move_intent.h"
#include "library/staged_place.h"
#include "library/transfer.h"
#include "library/trash_acts.h"
#include "platform/data_home.h"
#include "platform/digest.h"
#include "platform/trash.h"

namespace file_acts {

namespace fs = std::filesystem;

Result<RecordFolder> own_record_folder(const fs::path& root, const fs::path& relative, bool make,
                                              bool data_home) {
    bool climbs = false, own = false, first = true;
    for (const auto& part : relative) {
        const std::string name = part.string();
        if (name.empty() || name == ".") continue;
        if (name == "..") climbs = true;
        if (first && name == library::kOwnFolderName) own = true;
        first = false;
    }
    if (relative.is_absolute() || climbs)
        return fail(fmt::format("{} is not a folder inside {}", core::path_text(relative), core::path_text(root)));
    if (!own && !data_home && !(root.filename() == library::kOwnFolderName))
        return fail(fmt::format("{} is not one of Orrerium's own folders, so nothing of Orrerium's is written or "
                                "removed there",
                                core::path_text(root / relative)));
    // The data home is the program's own throughout and is made when missing; a library folder
    // that is gone is never made again by a record.
    if (data_home && make)
        if (auto made = platform::ensure_folder(root); !made) return fail(std::move(made.error()));
    return platform::OwnFolder::open(root, relative, make);
}

Result<RecordFolder> own_record_folder_holding(const fs::path& folder, bool make) {
    fs::path base, relative;
    bool below = false;
    for (const auto& part : folder) {
        if (below) relative /= part;
        else if (part == library::kOwnFolderName) below = true;
        else base /= part;
    }
    if (!below)
        return fail(fmt::format("{} is not one of Orrerium's own folders", core::path_text(folder)));
    for (const auto& part : relative)
        if (part == "..")
            return fail(fmt::format("{} is not a folder inside {}", core::path_text(relative),
                                    core::path_text(base / library::kOwnFolderName)));
    // The own folder itself is opened from the folder it stands in, never through a link put at
    // its name (a vault's or a video folder's `.orrerium` made a link to another place's), and
    // never made here; only the names below it are made when `make`.
    auto own = platform::OwnFolder::open(base, std::string(library::kOwnFolderName), /*make=*/false);
    if (!own) return fail(std::move(own.error()));
    if (relative.empty()) return own;
    return own->folder(relative, make);
}

std::vector<std::string> remove_leftover_saves(const RecordFolder& folder) {
    std::vector<std::string> removed;
    for (const std::string& name : folder.names()) {
        if (!platform::is_json_replacement_leftover(name)) continue;
        auto gone = folder.remove_file_if(name, [](const struct stat& st) { return !S_ISREG(st.st_mode); });
        if (gone && *gone) removed.push_back(name);
    }
    return removed;
}

Status append_log_line(const fs::path& data_home, std::string_view message) {
    auto logs = own_record_folder(data_home, "logs", /*make=*/true, /*data_home=*/true);
    if (!logs) return fail(std::move(logs.error()));
    return logs->append("orrerium.log", platform::now_stamp() + " " + std::string(message) + "\n");
}

Result<bool> remove_own_socket(const fs::path& path) {
    auto folder = platform::OwnFolder::open(path.parent_path());
    if (!folder) return fail(std::move(folder.error()));
    return folder->remove_socket(path.filename().string());
}

Result<bool> remove_own_temporary(const library::HeldFolder& folder, std::string_view name, std::string_view token) {
    if (token.size() < 16 || name.find(token) == std::string_view::npos || !platform::plain_name(name))
        return fail(fmt::format("{} is not a temporary file of this run's, so Orrerium left it as it is",
                                core::path_text(folder.path_of(name))));
    fs::path kept;
    const int e = remove_looked_at(folder.fd(), folder.path(), name, /*link_too=*/true, &kept);
    if (e == 0) return true;
    if (e == ENOENT) return false;
    if (e == EISDIR)
        return fail(fmt::format("{} is not a file, so Orrerium left it as it is", core::path_text(folder.path_of(name))));
    if (e == ESTALE)
        return fail(fmt::format("another file was put at {} as Orrerium was about to remove its temporary there, so "
                                "that file was left where it stood",
                                core::path_text(folder.path_of(name))));
    if (e == EBUSY)
        return fail(fmt::format("another file was put at {} as Orrerium was about to remove its temporary there, and it "
                                "could not be put back: it is kept at {}",
                                core::path_text(folder.path_of(name)), core::path_text(kept)));
    return fail(fmt::format("{}: {}", core::path_text(folder.path_of(name)), core::errno_text(e)));
}

namespace {

// The entry at `name`, of a kind `wanted` takes, removed as the very entry looked at.
int remove_entry_looked_at(int folder_fd, const fs::path& folder, std::string_view name,
                           const std::function<bool(mode_t)>& wanted, fs::path* kept) {
    if (folder_fd < 0 || !platform::plain_name(name)) return EINVAL;
    const std::string n(name);
    // The look: the entry at the name, held without opening what it holds (a link is not
    // followed), so no other file can be given its inode while it is judged and removed.
    const int entry = ::openat(folder_fd, n.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (entry < 0) return errno;
    struct stat held {};
    if (::fstat(entry, &held) != 0) {
        const int e = errno;
        ::close(entry);
        return e;
    }
    if (!wanted(held.st_mode)) {
        ::close(entry);
        return EISDIR;
    }
    const int e = remove_as_told(
        folder_fd, folder, n,
        [&](int dir, const std::string& at) {
            struct stat st {};
            return ::fstatat(dir, at.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == held.st_dev &&
                   st.st_ino == held.st_ino && (st.st_mode & S_IFMT) == (held.st_mode & S_IFMT);
        },
        kept);
    ::close(entry);
    return e;
}

}  // namespace

int remove_looked_at(int folder_fd, const fs::path& folder, std::string_view name, bool link_too, fs::path* kept) {
    return remove_entry_looked_at(
        folder_fd, folder, name, [link_too](mode_t mode) { return S_ISREG(mode) || (link_too && S_ISLNK(mode)); }, kept);
}

int remove_link_looked_at(int folder_fd, const fs::path& folder, std::string_view name, fs::path* kept) {
    return remove_entry_looked_at(folder_fd, folder, name, [](mode_t mode) { return S_ISLNK(mode); }, kept);
}

std::optional<own_file::Identity> made_identity(int fd) { return own_file::identity_of_fd(fd); }

namespace {

std::mutex g_before_staging_removed_mutex;
std::function<void(const fs::path&)> g_before_staging_removed_for_tests;

void before_staging_removed(const fs::path& staging) {
    std::function<void(const fs::path&)> between;
    {
        std::lock_guard lock(g_before_staging_removed_mutex);
        between = g_before_staging_removed_for_tests;
    }
    if (between) between(staging);
}

}  // namespace

namespace {

std::mutex g_before_removal_mutex;
std::function<void(const fs::path&)> g_before_removal_for_tests;

void before_removal(const fs::path& at) {
    std::function<void(const fs::path&)> between;
    {
        std::lock_guard lock(g_before_removal_mutex);
        between = g_before_removal_for_tests;
    }
    if (between) between(at);
}

std::mutex g_after_set_aside_mutex;
std::function<void(const fs::path&)> g_after_set_aside_for_tests;

void after_set_aside(const fs::path& aside) {
    std::function<void(const fs::path&)> between;
    {
        std::lock_guard lock(g_after_set_aside_mutex);
        between = g_after_set_aside_for_tests;
    }
    if (between) between(aside);
}

std::mutex g_removal_refused_mutex;
std::function<int(const fs::path&)> g_removal_refused_for_tests;

// The system's number a test makes the removal of the file named `at` fail with; 0 for none.
int removal_refused(const fs::path& at) {
    std::function<int(const fs::path&)> refuse;
    {
        std::lock_guard lock(g_removal_refused_mutex);
        refuse = g_removal_refused_for_tests;
    }
    return refuse ? refuse(at) : 0;
}

// The name a removal of a run's own staging file or temporary sets `name` aside under: told from
// `name` alone (which holds the run's token), so that a removal a kill cut short between its two
// steps leaves what it set aside where the next removal of the same name looks.
std::string set_aside_name(std::string_view name) {
    const std::string digest =
        platform::blake3_hex(std::span(reinterpret_cast<const uint8_t*>(name.data()), name.size()));
    return ".qz-gone-" + digest.substr(0, 32);
}

// What a removal of `name` that a kill cut short left set aside goes back to `name`, never over
// anything, and is judged there as whatever stands at the name is: it may be the run's own file
// or another program's that had taken the name. The sentence when it stands set aside and cannot
// go back (another file took the name since): it stays, and so does the run's record of it.
Status bring_back_set_aside(const library::HeldFolder& folder, const std::string& name) {
    const std::string aside = set_aside_name(name);
    if (!folder.look(aside)) return {};
    const int e = folder.rename_no_replace(aside, name);
    if (e == 0) {
        (void)folder.sync();
        return {};
    }
    if (e == ENOENT) return {};
    return fail(fmt::format("{} holds what Orrerium set aside from {} as it was removing a file of its own, and it "
                            "could not go back there ({}): it is kept where it is",
                            core::path_text(folder.path_of(aside)), core::path_text(folder.path_of(name)),
                            core::errno_text(e)));
}

}  // namespace

AfterOwnFileSetAsideForTests::AfterOwnFileSetAsideForTests(std::function<void(const fs::path& aside)> between) {
    std::lock_guard lock(g_after_set_aside_mutex);
    g_after_set_aside_for_tests = std::move(between);
}

AfterOwnFileSetAsideForTests::~AfterOwnFileSetAsideForTests() {
    std::lock_guard lock(g_after_set_aside_mutex);
    g_after_set_aside_for_tests = nullptr;
}

RemovalRefusedForTests::RemovalRefusedForTests(std::function<int(const fs::path& at)> refuse) {
    std::lock_guard lock(g_removal_refused_mutex);
    g_removal_refused_for_tests = std::move(refuse);
}

RemovalRefusedForTests::~RemovalRefusedForTests() {
    std::lock_guard lock(g_removal_refused_mutex);
    g_removal_refused_for_tests = nullptr;
}

BeforeRemovalForTests::BeforeRemovalForTests(std::function<void(const fs::path& at)> between) {
    std::lock_guard lock(g_before_removal_mutex);
    g_before_removal_for_tests = std::move(between);
}

BeforeRemovalForTests::~BeforeRemovalForTests() {
    std::lock_guard lock(g_before_removal_mutex);
    g_before_removal_for_tests = nullptr;
}

namespace {

thread_local RemovalsJournalledByCaller::Journal* g_caller_journal = nullptr;

std::mutex g_set_aside_observer_mutex;
std::function<void()> g_set_aside_observer;

void reached_set_aside() {
    std::function<void()> hit;
    {
        std::lock_guard lock(g_set_aside_observer_mutex);
        hit = g_set_aside_observer;
    }
    if (hit) hit();
}

// What stands at `name` in the folder, told as a removal records it: an ordinary file or a link
// (a run's own temporary may be one), by its file system, inode, length, modification and
// birth times. Nothing else is ever removed as told.
std::optional<own_file::Identity> entry_identity(int dirfd, const char* name, int flags) {
    struct statx sx {};
    if (::statx(dirfd, name, flags | AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME,
                &sx) != 0)
        return std::nullopt;
    if (!S_ISREG(sx.stx_mode) && !S_ISLNK(sx.stx_mode)) return std::nullopt;
    own_file::Identity id;
    id.device = static_cast<uint64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor));
    id.inode = sx.stx_ino;
    id.size = sx.stx_size;
    id.mtime_ns = static_cast<int64_t>(sx.stx_mtime.tv_sec) * 1000000000LL + sx.stx_mtime.tv_nsec;
    if (sx.stx_mask & STATX_BTIME)
        id.birth_ns = static_cast<int64_t>(sx.stx_btime.tv_sec) * 1000000000LL + sx.stx_btime.tv_nsec;
    id.whole = true;
    return id;
}

// The record of one removal, made before the file is set aside: a kill between the rename
// aside and the removal leaves the file under a name nothing else looks for, and the next launch
// (or the caller's own journal, for the move of the data home) finds it by this record. In the
// data home's store of intents, or in the journal of the caller that keeps its own.
struct SetAsideRecord {
    SetAside left;
    RemovalsJournalledByCaller::Journal* journal = nullptr;
    std::optional<catalog::Connection> store;
    fs::path home;
    int64_t id = 0;
    void end(bool removed) {
        if (journal) {
            if (journal->ended) journal->ended(left);
            return;
        }
        (void)(removed ? move_intent::complete(*store, id) : move_intent::reverse(*store, id));
    }
    // The file could not take its name back: its caller is told it stays, so the record now says
    // to put it back, never to remove it, and it is settled again when the act ends, not only at
    // the next launch (the caller's journal is settled by the caller's own end).
    void keep(bool told_stays) {
        if (journal) {
            if (told_stays) {
                SetAside kept = left;
                kept.told.reset();
                (void)journal->record(kept);
            }
            return;
        }
        if (told_stays) (void)move_intent::note_identity(*store, id, own_file::Identity{});
        move_intent::leave_for_later(home, id);
    }
};

Result<SetAsideRecord> record_set_aside(int folder_fd, const fs::path& folder, const std::string& name,
                                         const std::string& aside, const own_file::Identity& told) {
    struct stat held {};
    if (::fstat(folder_fd, &held) != 0) return fail(core::errno_text(errno));
    SetAsideRecord record;
    record.left = SetAside{folder, library::FolderId{static_cast<uint64_t>(held.st_dev), static_cast<uint64_t>(held.st_ino)},
                           name, aside, told};
    if (g_caller_journal) {
        record.journal = g_caller_journal;
        if (auto recorded = record.journal->record(record.left); !recorded) return fail(std::move(recorded.error()));
        return record;
    }
    auto home = platform::data_home_dir();
    if (!home) return fail(std::move(home.error()));
    auto store = move_intent::open_home_store(*home);
    if (!store) return fail(std::move(store.error()));
    move_intent::Intent intent;
    intent.kind = kSetAsideKind;
    intent.from_path = (folder / name).string();
    intent.to_path = (folder / aside).string();
    intent.identity = told;
    intent.size = told.size;
    intent.payload = core::Json{{"folder_device", record.left.folder_id.device},
                                {"folder_inode", record.left.folder_id.inode}};
    if (auto begun = move_intent::begin(*store, intent); !begun) return fail(std::move(begun.error()));
    record.store = std::move(*store);
    record.home = *home;
    record.id = intent.id;
    return record;
}

}  // namespace

RemovalsJournalledByCaller::RemovalsJournalledByCaller(Journal journal)
    : outer_(g_caller_journal), journal_(std::move(journal)) {
    g_caller_journal = &journal_;
}
RemovalsJournalledByCaller::~RemovalsJournalledByCaller() { g_caller_journal = outer_; }

core::Json SetAside::to_json() const {
    core::Json j{{"folder", folder.string()},
                 {"folder_device", folder_id.device},
                 {"folder_inode", folder_id.inode},
                 {"name", name},
                 {"aside", aside}};
    if (told) j["told"] = told->text();
    return j;
}

std::optional<SetAside> SetAside::from_json(const core::Json& j) {
    if (!j.is_object()) return std::nullopt;
    const auto text = [&](const char* key) -> std::optional<std::string> {
        const auto it = j.find(key);
        if (it == j.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    const auto number = [&](const char* key) -> std::optional<uint64_t> {
        const auto it = j.find(key);
        if (it == j.end() || !it->is_number_unsigned()) return std::nullopt;
        return it->get<uint64_t>();
    };
    const auto folder = text("folder"), name = text("name"), aside = text("aside");
    const auto device = number("folder_device"), inode = number("folder_inode");
    if (!folder || !name || !aside || !device || !inode) return std::nullopt;
    SetAside left{fs::path(*folder), library::FolderId{*device, *inode}, *name, *aside, std::nullopt};
    if (const auto told = text("told")) {
        left.told = own_file::Identity::parse(*told);
        if (!left.told) return std::nullopt;
    }
    return left;
}

void observe_set_aside(std::function<void()> observer) {
    std::lock_guard lock(g_set_aside_observer_mutex);
    g_set_aside_observer = std::move(observer);
}

int remove_as_told(int folder_fd, const fs::path& folder, std::string_view name,
                   const std::function<bool(int folder_fd, const std::string& at)>& still_it, fs::path* kept,
                   std::string_view aside_name) {
    const std::string n(name);
    if (folder_fd < 0 || !platform::plain_name(n)) return EINVAL;
    std::string aside(aside_name);
    if (aside.empty()) {
        auto token = own_file::new_token();
        if (!token) return EIO;
        aside = ".qz-gone-" + *token;
    }
    // What the record names is the file told, held while it is judged: the name's entry, held
    // without opening its contents, is still it and still the entry at the name after that.
    const int entry = ::openat(folder_fd, n.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (entry < 0) return errno;
    const auto told = entry_identity(entry, "", AT_EMPTY_PATH);
    bool it = told && still_it(folder_fd, n);
    if (it) {
        const auto there = entry_identity(folder_fd, n.c_str(), 0);
        it = there && there->device == told->device && there->inode == told->inode;
    }
    ::close(entry);
    if (!it) return ESTALE;
    std::optional<SetAsideRecord> record;
    {
        auto made = record_set_aside(folder_fd, folder, n, aside, *told);
        if (!made) {
            std::fprintf(stderr, "%s was not removed: %s\n", core::path_text(folder / n).c_str(), made.error().c_str());
            return EIO;
        }
        record = std::move(*made);
    }
    before_removal(folder / n);
    if (const int e = platform::rename_no_replace_at(folder_fd, n, folder_fd, aside); e != 0) {
        if (record) record->end(false);
        return e;
    }
    (void)platform::sync_folder_fd(folder_fd);
    after_set_aside(folder / aside);
    if (record->journal && record->journal->set_aside) record->journal->set_aside();
    reached_set_aside();
    if (!still_it(folder_fd, aside)) {
        // Another file took the name between the last look and the rename: it goes back at once.
        // When it cannot, the record stays, and the end of the act or the next launch puts it
        // back (it is not the file told, so it is never removed).
        if (platform::rename_no_replace_at(folder_fd, aside, folder_fd, n) != 0) {
            if (kept) *kept = folder / aside;
            record->keep(/*told_stays=*/false);
            return EBUSY;
        }
        (void)platform::sync_folder_fd(folder_fd);
        if (record) record->end(false);
        return ESTALE;
    }
    const int refused = removal_refused(folder / n);
    if (refused != 0 || (::unlinkat(folder_fd, aside.c_str(), 0) != 0 && errno != ENOENT)) {
        const int e = refused != 0 ? refused : errno;
        // Not removed: it takes its name back rather than stay hidden under the aside name.
        if (platform::rename_no_replace_at(folder_fd, aside, folder_fd, n) == 0) {
            (void)platform::sync_folder_fd(folder_fd);
            if (record) record->end(false);
        } else {
            // Its caller is told it stays: it is put back, never removed.
            record->keep(/*told_stays=*/true);
        }
        return e;
    }
    (void)platform::sync_folder_fd(folder_fd);
    if (record) record->end(true);
    return 0;
}

namespace {

// The nearest folder on the way to `folder` that stands: a folder gone from a file system that
// is here (its nearest standing ancestor on the device recorded) was removed with all it held;
// one whose ancestor lies on another device may be on a drive not connected now.
bool gone_from_its_drive(const fs::path& folder, uint64_t device) {
    for (fs::path up = folder.parent_path(); !up.empty(); up = up.parent_path()) {
        struct stat st {};
        if (::stat(up.c_str(), &st) == 0) return static_cast<uint64_t>(st.st_dev) == device;
        if (up == up.root_path()) break;
    }
    return false;
}

Result<std::string> settle_intent(catalog::Connection&, const file_guard::Roots&, const move_intent::Intent& i) {
    const fs::path aside_path(i.to_path), home(i.from_path);
    SetAside left{aside_path.parent_path(),
                  library::FolderId{i.payload.value("folder_device", uint64_t{0}), i.payload.value("folder_inode", uint64_t{0})},
                  home.filename().string(), aside_path.filename().string(), std::nullopt};
    if (!aside_path.is_absolute() || home.parent_path() != left.folder)
        return fail(fmt::format("the record of a removal in {} names no file Orrerium set aside",
                                core::path_text(left.folder)));
    // An identity the record was told to forget (the file could not take its name back) is not whole.
    if (i.identity && i.identity->whole) left.told = i.identity;
    return settle_set_aside(left);
}

}  // namespace

Result<std::string> settle_set_aside(const SetAside& left) {
    const fs::path& folder = left.folder;
    const std::string& aside = left.aside;
    const std::string& name = left.name;
    const fs::path aside_path = folder / aside, home = folder / name;
    if (!folder.is_absolute() || !platform::plain_name(aside) || !platform::plain_name(name))
        return fail(fmt::format("the record of a removal in {} names no file Orrerium set aside", core::path_text(folder)));
    const uint64_t device = left.folder_id.device;
    const uint64_t inode = left.folder_id.inode;
    auto held = library::HeldFolder::open(folder);
    if (!held) {
        if ((held.error() == ENOENT || held.error() == ENOTDIR) && gone_from_its_drive(folder, device)) {
            // Deleted, or moved elsewhere on its drive, which nothing here can tell apart: the
            // record ends, and the program's log says under which name the file stands there, for
            // a folder the user moved away and looks into.
            std::string said = fmt::format(
                "{} is gone from its drive, and with it what a removal cut short had set aside there: if the folder was "
                "moved elsewhere rather than deleted, {} stands in it as {}, and Orrerium touches nothing there",
                core::path_text(folder), name, aside);
            // While the data home itself moves, its log is the move's to place: the line waits
            // for the caller to write it at the new place.
            if (g_caller_journal) {
                if (g_caller_journal->log) g_caller_journal->log(said);
            } else if (auto home = platform::data_home_dir()) {
                (void)append_log_line(*home, said);
            }
            return said;
        }
        return fail(fmt::format("{} cannot be reached now ({}; its drive may not be connected), so what a removal cut "
                                "short set aside there as {} is settled at a later launch",
                                core::path_text(folder), core::errno_text(held.error()), aside));
    }
    struct stat st {};
    if (::fstat(held->fd(), &st) != 0 || static_cast<uint64_t>(st.st_dev) != device ||
        static_cast<uint64_t>(st.st_ino) != inode)
        return fail(fmt::format("{} is another folder now than the one a removal cut short set {} aside in, so nothing "
                                "there was touched",
                                core::path_text(folder), aside));
    if (::fstatat(held->fd(), aside.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return std::string();  // removed, or back at its name, before the kill
        return fail(fmt::format("{}: {}", core::path_text(aside_path), core::errno_text(errno)));
    }
    const auto is_told = [&](int dir, const std::string& at) {
        const auto now = entry_identity(dir, at.c_str(), 0);
        return now && left.told && now->same_file(*left.told);
    };
    if (is_told(held->fd(), aside)) {
        const int e = remove_as_told(held->fd(), folder, aside, is_told);
        if (e == 0 || e == ENOENT)
            return fmt::format("{}, which a removal cut short had left set aside as {}, was removed",
                               core::path_text(home), aside);
        return fail(fmt::format("{}, which a removal cut short had left set aside as {}, could not be removed: {}",
                                core::path_text(home), aside, core::errno_text(e)));
    }
    // Not the very file the removal was told (another that took the name in that instant, the
    // file changed since, or one its caller was told stays): it goes back under its name, never
    // over anything.
    const int e = platform::rename_no_replace_at(held->fd(), aside, held->fd(), name);
    if (e == ENOENT) return std::string();
    if (e != 0)
        return fail(fmt::format("{} holds a file that a removal cut short set aside from {} and was not told to remove, "
                                "and it could not go back there ({}): it is kept where it is",
                                core::path_text(aside_path), core::path_text(home), core::errno_text(e)));
    (void)held->sync();
    return fmt::format("{}, which a removal cut short had set aside and was not told to remove, is back at its name",
                       core::path_text(home));
}

void register_set_aside_settler() {
    static std::once_flag once;
    std::call_once(once, [] { move_intent::register_launch_settler_saying(kSetAsideKind, &settle_intent); });
}

namespace {

// The held file `fd` is the one at `at` in the folder: the same device and inode, which no other
// file can be given while the descriptor keeps it alive.
bool held_file_at(int fd, int folder_fd, const std::string& at) {
    struct stat held {}, there {};
    return ::fstat(fd, &held) == 0 && ::fstatat(folder_fd, at.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(there.st_mode) && there.st_dev == held.st_dev && there.st_ino == held.st_ino;
}

// Removes `name` in `folder` only as the file `fd` holds open (`remove_as_told`). True when
// removed; false when another file stood at the name (it is back there) or nothing did; the
// error when the system refused, with the sentence.
Result<bool> remove_as_held(const library::HeldFolder& folder, const std::string& name, int fd,
                            std::string_view aside = {}) {
    fs::path kept;
    const int e = remove_as_told(
        folder.fd(), folder.path(), name, [&](int dir, const std::string& at) { return held_file_at(fd, dir, at); }, &kept,
        aside);
    if (e == 0) return true;
    if (e == ENOENT || e == ESTALE) return false;
    if (e == EBUSY)
        return fail(fmt::format("another file was put at {} as Orrerium was about to remove its own, and it "
                                "could not be put back: it is kept at {}",
                                core::path_text(folder.path_of(name)), core::path_text(kept)));
    return fail(fmt::format("{}: {}", core::path_text(folder.path_of(name)), core::errno_text(e)));
}

}  // namespace

Result<bool> remove_held_file(const library::HeldFolder& folder, std::string_view name, int fd) {
    if (fd < 0 || !platform::plain_name(name)) return false;
    const std::string n(name);
    // The last look spares another file at the name even the moment aside.
    if (!held_file_at(fd, folder.fd(), n)) return false;
    return remove_as_held(folder, n, fd);
}

int remove_identified(int folder_fd, const fs::path& folder, std::string_view name, const own_file::Identity& identity) {
    if (!identity.whole) return ESTALE;  // an old record of device and inode alone proves nothing
    if (folder_fd < 0 || !platform::plain_name(name)) return EINVAL;
    const std::string n(name);
    const auto there = own_file::identity_at(folder_fd, n);
    if (!there) {
        struct stat st {};
        return ::fstatat(folder_fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT ? ESTALE : ENOENT;
    }
    if (!there->same_file(identity)) return ESTALE;
    // Taken from the file in this run: a rewrite since, its times put back, moved the change time.
    if (identity.change_ns && there->change_ns != identity.change_ns) return ESTALE;
    // Once aside its change time has moved with the rename, and the rest is compared.
    return remove_as_told(folder_fd, folder, n, [&](int dir, const std::string& at) {
        const auto aside = own_file::identity_at(dir, at);
        return aside && aside->same_file(identity);
    });
}

Result<bool> remove_made_temporary(const library::HeldFolder& folder, std::string_view name, std::string_view token,
                                   const MadeFile& mine) {
    if (token.size() < 16 || name.find(token) == std::string_view::npos || !platform::plain_name(name))
        return fail(fmt::format("{} is not a temporary file of this run's, so Orrerium left it as it is",
                                core::path_text(folder.path_of(name))));
    // A removal of it a kill cut short is taken up where it stopped.
    if (auto back = bring_back_set_aside(folder, std::string(name)); !back) return fail(std::move(back.error()));
    const int fd = folder.open_file(name, O_RDONLY | O_NONBLOCK);
    if (fd < 0) return false;  // nothing there, or nothing of the run's (a link, a file it cannot open)
    struct stat opened{};
    bool own = ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_nlink == 1;
    if (own) {
        if (struct stat held{}; mine.held >= 0 && ::fstat(mine.held, &held) == 0)
            own = held.st_dev == opened.st_dev && held.st_ino == opened.st_ino;
        else if (mine.made)
            own = [&] {
                const auto now = own_file::identity_of_fd(fd);
                return now && now->made_as(*mine.made);
            }();
        else
            own = false;
    }
    // Only while the name still leads to the file just told as the run's.
    const auto now = own ? folder.look(name) : std::nullopt;
    own = now && now->st_dev == opened.st_dev && now->st_ino == opened.st_ino;
    if (!own) {
        ::close(fd);
        return false;
    }
    auto removed = remove_as_held(folder, std::string(name), fd, set_aside_name(name));
    ::close(fd);
    return removed;
}

BeforeOwnStagingRemovedForTests::BeforeOwnStagingRemovedForTests(std::function<void(const fs::path& staging)> between) {
    std::lock_guard lock(g_before_staging_removed_mutex);
    g_before_staging_removed_for_tests = std::move(between);
}

BeforeOwnStagingRemovedForTests::~BeforeOwnStagingRemovedForTests() {
    std::lock_guard lock(g_before_staging_removed_mutex);
    g_before_staging_removed_for_tests = nullptr;
}

Result<bool> remove_own_staging(const fs::path& path, std::string_view token, const RecordedStaging& recorded) {
    const std::string name = path.filename().string();
    // The token tells the name as the run's; what goes is told by what is opened there.
    if (token.empty() || name.find(token) == std::string::npos || !platform::plain_name(name))
        return fail(fmt::format("{} is not a staging file of this run's, so Orrerium left it as it is",
                                core::path_text(path)));
    const fs::path up = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    auto folder = library::HeldFolder::open(up);
    if (!folder) {
        if (folder.error() == ENOENT || folder.error() == ENOTDIR) return false;
        return fail(fmt::format("{}: {}", core::path_text(up), core::errno_text(folder.error())));
    }
    // A removal of it a kill cut short is taken up where it stopped.
    if (auto back = bring_back_set_aside(*folder, name); !back) return fail(std::move(back.error()));
    // Opened once, a link never followed, and not blocking on a pipe put at the name.
    const int fd = folder->open_file(name, O_RDONLY | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat opened {};
    const auto now = own_file::identity_of_fd(fd);
    bool own = ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_nlink == 1 && now;
    if (own && recorded.made) own = now->made_as(*recorded.made);
    if (own && recorded.proven) own = now->same_file(*recorded.proven);
    // The name still leads to the file just opened.
    const auto look = own ? folder->look(name) : std::nullopt;
    own = look && look->st_dev == opened.st_dev && look->st_ino == opened.st_ino;
    if (!own) {
        ::close(fd);
        return false;
    }
    before_staging_removed(path);
    auto removed = remove_as_held(*folder, name, fd, set_aside_name(name));
    ::close(fd);
    return removed;
}

Result<bool> remove_made_temporary(const fs::path& path, std::string_view token, const MadeFile& mine) {
    const fs::path up = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    auto folder = library::HeldFolder::open(up);
    if (!folder) {
        if (folder.error() == ENOENT || folder.error() == ENOTDIR) return false;
        return fail(fmt::format("{}: {}", core::path_text(up), core::errno_text(folder.error())));
    }
    return remove_made_temporary(*folder, path.filename().string(), token, mine);
}

Result<int> open_own_temporary(const fs::path& path, std::string_view token, mode_t mode) {
    const std::string name = path.filename().string();
    if (token.size() < 16 || name.find(token) == std::string::npos || !platform::plain_name(name))
        return fail(fmt::format("{} is not a temporary file of this run's, so Orrerium did not write to it",
                                core::path_text(path)));
    const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
    // The folder as the removal of this temporary will find it: a link at its name would lead
    // the bytes into another folder, where the run's removal, which follows no such link,
    // would leave them for good.
    auto folder = library::HeldFolder::open(parent);
    if (!folder) {
        const int e = folder.error();
        return fail(fmt::format("{}: {}", core::path_text(parent),
                                e == ELOOP || e == ENOTDIR ? std::string("a link or a file stands where a folder belongs")
                                                           : core::errno_text(e)));
    }
    // Not blocking on the open, so that a pipe put at the name cannot hang the writer.
    const int fd = ::openat(folder->fd(), name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    const int open_error = errno;
    if (fd < 0) return fail(fmt::format("{}: {}", core::path_text(path), core::errno_text(open_error)));
    struct stat st {};
    // A second name elsewhere makes the file someone's besides the run's: it is never emptied.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink > 1) {
        ::close(fd);
        return fail(fmt::format("{} is not a temporary file of this run's alone, so Orrerium did not write to it",
                                core::path_text(path)));
    }
    if ((st.st_size != 0 && ::ftruncate(fd, 0) != 0) || ::fcntl(fd, F_SETFL, 0) != 0) {
        const int e = errno;
        ::close(fd);
        return fail(fmt::format("{}: {}", core::path_text(path), core::errno_text(e)));
    }
    return fd;
}

Status keep_times_of_staging(const fs::path& destination, std::string_view token, const struct timespec times[2]) {
    const fs::path staging = own_file::staging_path(destination, token);
    if (token.size() < 16)
        return fail(fmt::format("{} is not a staging file of this run's, so Orrerium left it as it is",
                                core::path_text(staging)));
    const fs::path parent = staging.has_parent_path() ? staging.parent_path() : fs::path(".");
    // The folder as the system resolves it, as the copy was made there; the staging file itself
    // is never reached through a link.
    const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(fmt::format("{}: {}", core::path_text(parent), core::errno_text(errno)));
    const library::HeldFolder folder = library::HeldFolder::adopt(fd, parent);
    const std::string name = staging.filename().string();
    const auto st = folder.look(name);
    if (!st) return fail(fmt::format("{}: {}", core::path_text(staging), core::errno_text(errno)));
    if (!S_ISREG(st->st_mode))
        return fail(fmt::format("{} is not a file, so Orrerium left it as it is", core::path_text(staging)));
    if (::utimensat(folder.fd(), name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        return fail(fmt::format("{}: {}", core::path_text(staging), core::errno_text(errno)));
    return {};
}

Result<bool> remove_own_temporary(const fs::path& path, std::string_view token) {
    const fs::path up = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    auto folder = library::HeldFolder::open(up);
    if (!folder) {
        if (folder.error() == ENOENT || folder.error() == ENOTDIR) return false;
        return fail(fmt::format("{}: {}", core::path_text(up), core::errno_text(folder.error())));
    }
    return remove_own_temporary(*folder, path.filename().string(), token);
}

std::expected<MadeFolder, int> make_folder(const library::HeldFolder& parent, std::string_view name, mode_t mode) {
    if (!platform::plain_name(name)) return std::unexpected(EINVAL);
    const std::string n(name);
    if (::mkdirat(parent.fd(), n.c_str(), mode) != 0) return std::unexpected(errno);
    const auto st = parent.look(name);
    if (!st || !S_ISDIR(st->st_mode)) return std::unexpected(st ? ENOTDIR : errno);
    (void)parent.sync();
    return MadeFolder{n, library::FolderId{static_cast<uint64_t>(st->st_dev), static_cast<uint64_t>(st->st_ino)}};
}

Result<bool> remove_made_folder(const library::HeldFolder& parent, const MadeFolder& made) {
    const auto st = parent.look(made.name);
    if (!st) {
        if (errno == ENOENT) return false;
        return fail(fmt::format("{}: {}", core::path_text(parent.path_of(made.name)), core::errno_text(errno)));
    }
    if (!S_ISDIR(st->st_mode) || static_cast<uint64_t>(st->st_dev) != made.id.device ||
        static_cast<uint64_t>(st->st_ino) != made.id.inode)
        return false;
    if (::unlinkat(parent.fd(), made.name.c_str(), AT_REMOVEDIR) != 0) {
        if (errno == ENOTEMPTY || errno == EEXIST || errno == ENOENT) return false;
        return fail(fmt::format("{}: {}", core::path_text(parent.path_of(made.name)), core::errno_text(errno)));
    }
    (void)parent.sync();
    return true;
}

Result<Temporary> temporary_in(const library::HeldFolder& folder, std::string_view before, std::string_view after,
                               bool private_file, bool read_too) {
    if (!folder.held()) return fail(fmt::format("{} is not open", core::path_text(folder.path())));
    return platform::TemporaryFile::create_in(folder.fd(), folder.path(), before, after, private_file, read_too);
}

Result<bool> remove_empty_folder(const library::HeldFolder& parent, std::string_view name) {
    const std::string n(name);
    if (n.empty() || n == "." || n == ".." || n.find('/') != std::string::npos)
        return fail(fmt::format("\"{}\" is not a folder name", n));
    const auto st = parent.look(n);
    if (!st) {
        if (errno == ENOENT) return false;
        return fail(fmt::format("{}: {}", core::path_text(parent.path_of(n)), core::errno_text(errno)));
    }
    if (!S_ISDIR(st->st_mode)) return false;
    // The system removes a folder only while it is empty: one that holds anything, or that
    // something was put in since it was looked at, stays with all it holds.
    if (::unlinkat(parent.fd(), n.c_str(), AT_REMOVEDIR) != 0) {
        if (errno == ENOTEMPTY || errno == EEXIST || errno == ENOENT || errno == ENOTDIR) return false;
        return fail(fmt::format("{}: {}", core::path_text(parent.path_of(n)), core::errno_text(errno)));
    }
    (void)parent.sync();
    return true;
}

Result<bool> remove_empty_folder(const fs::path& folder) {
    const fs::path normal = folder.lexically_normal();
    fs::path name = normal.filename();
    fs::path up = normal.parent_path();
    if (name.empty()) {  // a trailing separator
        name = up.filename();
        up = up.parent_path();
    }
    if (up.empty()) up = ".";
    auto parent = library::HeldFolder::open(up);
    if (!parent) {
        if (parent.error() == ENOENT || parent.error() == ENOTDIR) return false;
        return fail(fmt::format("{}: {}", core::path_text(up), core::errno_text(parent.error())));
    }
    return remove_empty_folder(*parent, name.string());
}

std::optional<SeenEmptyFolder> see_empty_folder(const fs::path& folder) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    // Listed through a descriptor of the folder just judged, never through a link put there since.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat opened {};
    const bool same = ::fstat(fd, &opened) == 0 && opened.st_dev == st.st_dev && opened.st_ino == st.st_ino;
    DIR* dir = same ? ::fdopendir(fd) : nullptr;
    if (!dir) {
        ::close(fd);
        return std::nullopt;
    }
    bool empty = true;
    errno = 0;
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        empty = false;
        break;
    }
    const bool read_to_end = errno == 0;
    ::closedir(dir);
    if (!empty || !read_to_end) return std::nullopt;
    return SeenEmptyFolder{folder, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

bool still_the_empty_folder(const SeenEmptyFolder& seen) {
    const auto now = see_empty_folder(seen.path);
    return now && now->device == seen.device && now->inode == seen.inode;
}

namespace {

std::mutex g_between_mutex;
std::function<void()> g_between_for_tests;

void between_look_and_rename() {
    std::function<void()> between;
    {
        std::lock_guard lock(g_between_mutex);
        between = g_between_for_tests;
    }
    if (between) between();
}

// Whether `name` in `folder` is the very file `proven` holds open, as proven: the same device
// and inode (the open descriptor keeps that inode alive, so no new file can be given its number
// meanwhile, on ext4, tmpfs or any other file system), an ordinary file, its length,
// modification time and (where the file system gives one) birth time as proven. With
// `unchanged`, its inode change time too: a file written since the proof with its modification
// time put back moves it, and no one can set it back. Only before a rename: the rename itself
// moves it (ext4 and tmpfs alike), so the look once it has its new name cannot compare it.
bool is_proven_file_at(const file_guard::Proven& proven, int folder_fd, const std::string& name,
                       bool unchanged = false) {
    struct stat there_st {}, held {};
    if (::fstatat(folder_fd, name.c_str(), &there_st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    const struct stat* there = &there_st;
    if (!S_ISREG(there->st_mode) || ::fstat(proven.fd(), &held) != 0) return false;
    const file_guard::Identity id = proven.identity();
    const auto ns = [](const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec; };
    if (there->st_dev != held.st_dev || there->st_ino != held.st_ino || held.st_dev != id.device ||
        held.st_ino != id.inode || static_cast<uint64_t>(held.st_size) != id.size || ns(held.st_mtim) != id.mtime_ns)
        return false;
    if (unchanged && ns(held.st_ctim) != id.ctime_ns) return false;
    if (id.birth_ns) {
        const auto now = own_file::identity_of_fd(proven.fd());
        if (!now || now->birth_ns != id.birth_ns) return false;
    }
    return true;
}

}  // namespace

BeforeProvenRenameForTests::BeforeProvenRenameForTests(std::function<void()> between) {
    std::lock_guard lock(g_between_mutex);
    g_between_for_tests = std::move(between);
}

BeforeProvenRenameForTests::~BeforeProvenRenameForTests() {
    std::lock_guard lock(g_between_mutex);
    g_between_for_tests = nullptr;
}

int rename_proven(const file_guard::Proven& proven, const library::HeldFolder& into, std::string_view name) {
    if (proven.fd() < 0 || proven.folder_fd() < 0) return ESTALE;
    if (!into.held() || !platform::plain_name(name)) return EINVAL;
    // The last look: the proven name still leads to the file held, unchanged since its proof.
    if (!is_proven_file_at(proven, proven.folder_fd(), proven.name(), true)) return ESTALE;
    between_look_and_rename();
    const std::string to(name);
    if (const int e = platform::rename_no_replace_at(proven.folder_fd(), proven.name(), into.fd(), to); e != 0) return e;
    if (is_proven_file_at(proven, into.fd(), to)) return 0;
    // Another file took the proven name between the look and the rename (or the file was
    // written to): it goes back under the name it stood at, and nothing of it is taken.
    if (platform::rename_no_replace_at(into.fd(), to, proven.folder_fd(), proven.name()) != 0) return EBUSY;
    (void)platform::sync_folder_fd(proven.folder_fd());
    return ESTALE;
}

int put_back_proven(const file_guard::Proven& proven, const library::HeldFolder& from, std::string_view name) {
    if (!from.held() || !platform::plain_name(name)) return EINVAL;
    const std::string at(name);
    if (!is_proven_file_at(proven, from.fd(), at)) return from.look(at) ? ESTALE : ENOENT;
    if (const int e = platform::rename_no_replace_at(from.fd(), at, proven.folder_fd(), proven.name()); e != 0) return e;
    // Its change time moved with the renames, and is not compared once it is back.
    if (!is_proven_file_at(proven, proven.folder_fd(), proven.name())) {
        // Another file took `name` between the look and the rename: it goes back where it was.
        if (platform::rename_no_replace_at(proven.folder_fd(), proven.name(), from.fd(), at) != 0) return EBUSY;
        return ESTALE;
    }
    (void)platform::sync_folder_fd(proven.folder_fd());
    return 0;
}

Status remove_proven_file(const file_guard::Proven& proven) {
    if (auto same = proven.still_the_same(); !same) return fail(same.error().what);
    // Only the very file held goes: once aside, its change time has moved with the rename.
    fs::path kept;
    const int e = remove_as_told(
        proven.folder_fd(), proven.path().parent_path(), proven.name(),
        [&](int dir, const std::string& at) { return is_proven_file_at(proven, dir, at); }, &kept);
    if (e == 0) return {};
    if (e == ESTALE)
        return fail(fmt::format("another file was put at {} as Orrerium was about to remove it, so that file was left "
                                "where it stood",
                                core::path_text(proven.path())));
    if (e == EBUSY)
        return fail(fmt::format("another file was put at {} as Orrerium was about to remove it, and it could not be "
                                "put back: it is kept at {}",
                                core::path_text(proven.path()), core::path_text(kept)));
    return fail(core::errno_text(e));
}

int remove_unchanged(const fs::path& path, const own_file::Identity& identity) {
    if (!identity.whole) return ESTALE;  // an old record of device and inode alone proves nothing
    const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const std::string name = path.filename().string();
    if (!platform::plain_name(name)) return EINVAL;
    // The folder as the system resolves it: what must be proven is the file its name leads to.
    const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    const library::HeldFolder folder = library::HeldFolder::adopt(fd, parent);
    return remove_identified(folder.fd(), parent, name, identity);
}

int remove_holding(const fs::path& path, std::string_view hash) {
    if (hash.empty()) return ESTALE;
    const auto before = own_file::identity_of(path);
    if (!before) return ::access(path.c_str(), F_OK) == 0 || errno != ENOENT ? ESTALE : ENOENT;
    auto digest = library::hash_file(path);
    if (!digest) return digest.error().code != 0 ? digest.error().code : EIO;
    if (library::hash_hex(*digest) != hash) return ESTALE;
    // Still the file just read: what was hashed is what goes.
    return remove_unchanged(path, *before);
}

Status send_proven_to_trash(const file_guard::Proven& proven) { return trash_acts::send_proven({&proven}); }

Status send_folder_to_trash(const fs::path& path, const library::FolderId& proven) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return fail(fmt::format("Orrerium did not send {} to the Trash: {}", core::path_text(path), core::errno_text(errno)));
    if (!S_ISDIR(st.st_mode) || static_cast<uint64_t>(st.st_dev) != proven.device ||
        static_cast<uint64_t>(st.st_ino) != proven.inode)
        return fail(fmt::format("Orrerium did not send {} to the Trash: another folder (or a link) stands at its name "
                                "now. Nothing was changed.",
                                core::path_text(path)));
    return platform::trash_send(platform::trash_places(), {path});
}

int rename_proven_folder(const library::HeldFolder& parent, std::string_view name, std::string_view to,
                         const library::FolderId& proven) {
    if (!parent.held() || !platform::plain_name(name) || !platform::plain_name(to)) return EINVAL;
    const auto is_proven = [&](std::string_view at) {
        const auto st = parent.look(at);
        return st && S_ISDIR(st->st_mode) && static_cast<uint64_t>(st->st_dev) == proven.device &&
               static_cast<uint64_t>(st->st_ino) == proven.inode;
    };
    if (!is_proven(name)) return parent.look(name) ? ESTALE : ENOENT;
    if (const int e = parent.rename_no_replace(name, to); e != 0) return e;
    if (!is_proven(to)) {
        // Another folder took the name between the look and the rename: it goes back.
        if (parent.rename_no_replace(to, name) != 0) return EBUSY;
        (void)parent.sync();
        return ESTALE;
    }
    (void)parent.sync();
    return 0;
}

namespace {

// Whether the held file has a second name: a file the run made new has one, and a file of
// another's linked in at the run's name is that other file.
bool has_second_name(int fd) {
    struct stat st{};
    return ::fstat(fd, &st) != 0 || st.st_nlink != 1;
}

// Whether `fd` is the very file whose identity the run recorded (its staging copy's, once the
// copy was proven; until then the record may name the file it was copied from, so another
// identity disproves nothing). An old record of device and inode alone proves nothing.
bool recorded_identity_holds(const own_file::Recorded& recorded, int fd) {
    if (!recorded.identity || !recorded.identity->whole) return false;
    const auto now = own_file::identity_of_fd(fd);
    return now && now->same_file(*recorded.identity);
}

// Whether the first `length` bytes of the two open files are the same.
bool same_prefix(int a, int b, uint64_t length) {
    std::vector<char> x(1 << 16), y(1 << 16);
    uint64_t at = 0;
    while (at < length) {
        const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(x.size(), length - at));
        const auto read_at = [&](int fd, char* into) {
            std::size_t got = 0;
            while (got < want) {
                const ssize_t n = ::pread(fd, into + got, want - got, static_cast<off_t>(at + got));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return false;
                got += static_cast<std::size_t>(n);
            }
            return true;
        };
        if (!read_at(a, x.data()) || !read_at(b, y.data()) || std::memcmp(x.data(), y.data(), want) != 0) return false;
        at += want;
    }
    return true;
}

}  // namespace

Status place_own_staged(const file_guard::Roots& roots, const own_file::Recorded& recorded, uint64_t size) {
    if (recorded.token.empty() || recorded.content_hash.empty())
        return fail(fmt::format("nothing Orrerium recorded proves a copy it staged for {}", recorded.destination.string()));
    const fs::path staging = own_file::staging_path(recorded.destination, recorded.token);
    auto proven = file_guard::prove_file(roots, staging.string(), size, recorded.content_hash, file_guard::Act::Move);
    if (!proven)
        return fail(fmt::format("{} is not the copy Orrerium staged there ({}), so it was left as it is", staging.string(),
                                proven.error().what));
    // Its destination lies beside it: the folder its proof holds.
    auto placed = library::place_staged(*proven, recorded.content_hash, size, recorded.destination.filename().string());
    if (placed) return {};
    if (placed.error().kind == own_file::PlaceFailure::Taken)
        return fail(fmt::format("another file stands at {}, so the copy Orrerium staged for it was left at {}",
                                recorded.destination.string(), staging.string()));
    return fail(std::move(placed.error().message));
}

// Whether the first `length` bytes of the file `source` names, as it stands now, are those of
// `fd`. For a copy whose run recorded no bytes of what it copied (a kill before the copy was
// recorded): a file at the run's own staging name that holds nothing but the start of a file still
// standing where the run copied it from loses nothing when it goes.
static bool prefix_of_standing_source(const file_guard::Roots& roots, std::string_view source, int fd, uint64_t length) {
    const fs::path named(std::string{source});
    const fs::path whole = named.is_absolute() ? named : roots.library / named;
    struct stat st {};
    if (::stat(whole.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) < length)
        return false;
    const auto size = static_cast<uint64_t>(st.st_size);
    auto from = file_guard::prove_file(roots, source, size, "", file_guard::Act::Read);
    if (!from && from.error().kind == file_guard::Refusal::Kind::Outside && named.is_absolute())
        from = file_guard::prove_found(named, size, "", file_guard::Act::Read);
    return from && same_prefix(fd, from->fd(), length);
}

Result<std::optional<std::string>> remove_own_staged(const file_guard::Roots& roots, const own_file::Recorded& recorded,
                                                     uint64_t size, std::string_view source) {
    if (recorded.token.empty())
        return fail(fmt::format("nothing Orrerium recorded names a copy of its own beside {}", recorded.destination.string()));
    const fs::path staging = own_file::staging_path(recorded.destination, recorded.token);
    auto held = file_guard::open_recorded(roots, staging.string(), file_guard::Act::Delete);
    if (!held) {
        if (held.error().kind == file_guard::Refusal::Kind::Missing) return std::nullopt;
        if (held.error().kind == file_guard::Refusal::Kind::Unreadable || held.error().kind == file_guard::Refusal::Kind::Catalog)
            return fail(held.error().sentence);
        return fmt::format("{} is not a file Orrerium made ({}), so it was left as it is", staging.string(),
                           held.error().what);
    }
    bool own = recorded_identity_holds(recorded, held->fd());
    if (!own && recorded.made && !has_second_name(held->fd())) {
        const auto now = own_file::identity_of_fd(held->fd());
        own = now && now->made_as(*recorded.made);
    }
    if (!own && !recorded.identity && !recorded.made) {
        // Made under the name recorded for it, and cut off before what it is could be recorded.
        struct stat st{};
        own = ::fstat(held->fd(), &st) == 0 && library::made_and_never_recorded(st);
    }
    if (!own && !has_second_name(held->fd())) {
        if (!recorded.content_hash.empty() && held->size() == size) {
            const auto hash = held->content_hash();
            own = hash && *hash == recorded.content_hash;
        }
        if (!own && !source.empty() && !recorded.content_hash.empty() && held->size() <= size) {
            // A copy cut short holds the first bytes of the file it was copied from.
            auto from = file_guard::prove_file(roots, source, size, recorded.content_hash, file_guard::Act::Examine);
            if (!from && from.error().kind == file_guard::Refusal::Kind::Outside && fs::path(std::string(source)).is_absolute())
                from = file_guard::prove_found(fs::path(std::string(source)), size, recorded.content_hash,
                                               file_guard::Act::Examine);
            own = from && same_prefix(held->fd(), from->fd(), held->size());
        }
        if (!own && !source.empty() && recorded.content_hash.empty())
            own = prefix_of_standing_source(roots, source, held->fd(), held->size());
    }
    if (!own)
        return fmt::format("{} is not provably the copy Orrerium was making there, so it was left as it is",
                           staging.string());
    if (auto removed = remove_proven_file(*held); !removed)
        return fail(fmt::format("{} was left as it is: {}", staging.string(), removed.error()));
    return std::nullopt;
}

}  // namespace file_acts

// ---- giving a staging file its name (library/staged_place.h)

namespace library {

namespace fs = std::filesystem;

namespace {

std::mutex g_before_place_mutex;
std::function<void(const fs::path&)> g_before_place_for_tests;

}  // namespace

BeforeStagedPlaceForTests::BeforeStagedPlaceForTests(std::function<void(const fs::path& staged)> between) {
    std::lock_guard lock(g_before_place_mutex);
    g_before_place_for_tests = std::move(between);
}

BeforeStagedPlaceForTests::~BeforeStagedPlaceForTests() {
    std::lock_guard lock(g_before_place_mutex);
    g_before_place_for_tests = nullptr;
}

void reached_staged_place(const fs::path& staged) {
    std::function<void(const fs::path&)> between;
    {
        std::lock_guard lock(g_before_place_mutex);
        between = g_before_place_for_tests;
    }
    if (between) between(staged);
}

namespace {

std::mutex g_after_written_mutex;
std::function<void(const fs::path&)> g_after_written_for_tests;

}  // namespace

AfterStagedWrittenForTests::AfterStagedWrittenForTests(std::function<void(const fs::path& staged)> between) {
    std::lock_guard lock(g_after_written_mutex);
    g_after_written_for_tests = std::move(between);
}

AfterStagedWrittenForTests::~AfterStagedWrittenForTests() {
    std::lock_guard lock(g_after_written_mutex);
    g_after_written_for_tests = nullptr;
}

void reached_staged_written(const fs::path& staged) {
    std::function<void(const fs::path&)> between;
    {
        std::lock_guard lock(g_after_written_mutex);
        between = g_after_written_for_tests;
    }
    if (between) between(staged);
}

namespace {

own_file::PlaceError place_failure(int code, std::string message) {
    own_file::PlaceFailure kind = own_file::PlaceFailure::Failed;
    if (code == EEXIST) kind = own_file::PlaceFailure::Taken;
    else if (code == EXDEV) kind = own_file::PlaceFailure::OtherVolume;
    return own_file::PlaceError{kind, code, std::move(message)};
}

}  // namespace

own_file::Placed<own_file::Identity> place_staged(file_guard::Proven& staged, std::string_view hash,
                                                  std::optional<uint64_t> size, const HeldFolder& into,
                                                  std::string_view name, const own_file::RecordIdentity& record) {
    const std::string from = core::path_text(staged.path()), to = core::path_text(into.path_of(name));
    const auto refused = [&](int code, std::string why) -> own_file::Placed<own_file::Identity> {
        return std::unexpected(place_failure(code, fmt::format("{} was not given the name {}: {}", from, to, why)));
    };
    if (hash.empty()) return refused(0, "nothing Orrerium recorded tells what it must hold");
    struct stat st {};
    if (::fstat(staged.fd(), &st) != 0) return refused(errno, std::strerror(errno));
    // A file the run made has this one name; a file linked in at it is someone else's too.
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1)
        return refused(0, "it has another name as well, so it is not the file Orrerium made");
    if (size && staged.size() != *size)
        return refused(0, fmt::format("it holds {} bytes where Orrerium made {}", staged.size(), *size));
    auto held = staged.content_hash();
    if (!held) return refused(0, held.error().what);
    if (*held != hash) return refused(0, "it does not hold the bytes Orrerium proved");
    const own_file::Identity identity = staged.moved_identity();
    // The record's own sentence, as its writer gave it.
    if (record)
        if (auto recorded = record(identity); !recorded) return std::unexpected(place_failure(0, recorded.error()));
    reached_staged_place(staged.path());
    const int err = file_acts::rename_proven(staged, into, name);
    if (err == 0) {
        (void)into.sync();
        (void)platform::sync_folder_fd(staged.folder_fd());
        return identity;
    }
    if (err == EEXIST) return refused(EEXIST, "another file stands there, and it was left as it is");
    if (err == ESTALE)
        return refused(0, "another file was put at its name after Orrerium proved it, or it changed since; that "
                          "file was left where it stood");
    if (err == EBUSY)
        return refused(0, "another file was put at its name after Orrerium proved it and took the name before it "
                          "could be put back; it is not Orrerium's");
    return refused(err, std::strerror(err));
}

own_file::Placed<own_file::Identity> place_staged(file_guard::Proven& staged, std::string_view hash,
                                                  std::optional<uint64_t> size, std::string_view name,
                                                  const own_file::RecordIdentity& record) {
    const int again = ::fcntl(staged.folder_fd(), F_DUPFD_CLOEXEC, 0);
    if (again < 0) {
        const int err = errno;
        return std::unexpected(place_failure(0, fmt::format("{} was not given its name: {}", core::path_text(staged.path()),
                                                            std::strerror(err))));
    }
    const HeldFolder beside = HeldFolder::adopt(again, staged.path().parent_path());
    return place_staged(staged, hash, size, beside, name, record);
}

own_file::Placed<own_file::Identity> place_staged(const fs::path& staging, std::string_view hash,
                                                  std::optional<uint64_t> size, const fs::path& destination,
                                                  const own_file::RecordIdentity& record) {
    const auto parent = [](const fs::path& p) { return p.has_parent_path() ? p.parent_path() : fs::path("."); };
    const auto unreachable = [&](const fs::path& folder, int code) -> own_file::Placed<own_file::Identity> {
        return std::unexpected(place_failure(code == EEXIST ? 0 : code,
                                             fmt::format("{} was not given the name {}: its folder {} could not be held ({})",
                                                         core::path_text(staging), core::path_text(destination),
                                                         core::path_text(folder), std::strerror(code))));
    };
    auto from = HeldFolder::open(parent(staging));
    if (!from) return unreachable(parent(staging), from.error());
    std::optional<HeldFolder> other;
    if (parent(destination) != parent(staging)) {
        auto into = HeldFolder::open(parent(destination));
        if (!into) return unreachable(parent(destination), into.error());
        other = std::move(*into);
    }
    auto staged = open_staged(*from, staging.filename().string());
    if (!staged)
        return std::unexpected(place_failure(0, fmt::format("{} was not given the name {}: {}", core::path_text(staging),
                                                            core::path_text(destination), staged.error().what)));
    return place_staged(*staged, hash, size, other ? *other : *from, destination.filename().string(), record);
}

}  // namespace library
