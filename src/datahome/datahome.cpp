#include "datahome/datahome.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "catalog/library_lock.h"
#include "command/call_context.h"
#include "core/dates.h"
#include "core/json.h"
#include "core/paths.h"
#include "library/file_acts.h"
#include "library/folder_identity.h"
#include "library/folders.h"
#include "library/held_folder.h"
#include "library/staged_place.h"
#include "platform/durable.h"
#include "platform/data_home.h"
#include "platform/digest.h"

namespace datahome {

namespace fs = std::filesystem;

using platform::now_stamp;
using platform::path_text;
using platform::plain_error_text;
using platform::Environment;

namespace {

constexpr const char* kJournalRel = "journals/datahome-migration.jsonl";
// The move's record of the files its removals set aside, beside its journal of moved files.
constexpr const char* kRemovalsRel = "journals/datahome-removals.jsonl";

// The files a removal of the move set aside that wait for their name (recorded, not ended): the
// move passes over them, and a folder that holds one is not done.
thread_local std::set<std::string> g_waiting_aside;
constexpr const char* kNoteName = "MOVED-TO.txt";

std::string errno_text(int err) { return std::strerror(err); }

// A descriptor closed on every path out.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    // Closes now; a failing close (delayed write error) is a failure of the write.
    int close_now() {
        const int rc = ::close(fd);
        fd = -1;
        return rc == 0 ? 0 : errno;
    }
};

// fsync of a folder, so a name created, renamed or removed in it survives a power cut.
int sync_folder(const fs::path& folder) {
    Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.fd < 0) return errno;
    return ::fsync(fd.fd) == 0 ? 0 : errno;
}

// BLAKE3 of the whole file as hash text; the error is the system's message.
Result<std::string> hash_file(const fs::path& path) {
    auto digest = library::hash_file(path);
    if (!digest) return fail(std::move(digest.error().message));
    return library::hash_hex(*digest);
}

// Removes a moved file from its old place only while it still holds the bytes its proven copy
// was made from (`digest`): a file changed or put there since stays, so nothing is lost that
// has no copy. A link the move followed goes as a link, as the very link looked at: a file put
// at its name since stays, and what it leads to is never touched. Set aside first and recorded
// in the move's journal as every removal of the move is, so a kill before it is gone leaves no
// link under an aside name for the next walk to take for a file of the old place.
Result<void> remove_moved_source(const fs::path& path, const std::string& digest) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        auto folder = file_acts::own_record_folder(path.parent_path(), {}, /*make=*/false, /*data_home=*/true);
        if (!folder) return fail(std::move(folder.error()));
        fs::path kept;
        const int e = file_acts::remove_link_looked_at(folder->fd(), path.parent_path(), path.filename().string(), &kept);
        // Another file at its name now (from the look on) is not the link the move followed: it stays.
        if (e == 0 || e == ENOENT || e == EISDIR || e == ESTALE) return {};
        if (e == EBUSY)
            return fail(fmt::format("another file was put at its name as Orrerium removed the link there, and it could "
                                    "not be put back: it is kept at {}",
                                    path_text(kept)));
        return fail(errno_text(e));
    }
    const int e = file_acts::remove_holding(path, digest);
    if (e == ESTALE) return fail("it changed after Orrerium copied it, so it was kept");
    if (e != 0) return fail(errno_text(e));
    return {};
}

// Makes `folder` and the folders missing on its way: the nearest one already there is opened
// as the system resolves it, and each missing name below it is made and opened from its parent
// without following a link, so a link planted on the way cannot lead the copy elsewhere.
Status make_folders_below_existing(const fs::path& folder) {
    fs::path there = folder.lexically_normal();
    fs::path missing;
    struct stat st {};
    // Up to the nearest name that stands (a file there is refused by the open below).
    while (::stat(there.c_str(), &st) != 0 && errno == ENOENT) {
        if (!there.has_relative_path() || there.filename().empty()) break;
        missing = missing.empty() ? there.filename() : there.filename() / missing;
        there = there.parent_path();
    }
    auto base = library::HeldFolder::open(there);
    if (!base) return fail(fmt::format("{}: {}", there.string(), errno_text(base.error())));
    if (missing.empty()) return {};
    auto made = base->folder(missing, /*make=*/true);
    if (!made)
        return fail(fmt::format("{}: {}", folder.string(),
                                made.error() == ELOOP || made.error() == ENOTDIR
                                    ? std::string("a link or a file stands where a folder belongs")
                                    : errno_text(made.error())));
    return {};
}

bool exists_no_follow(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::optional<uint64_t> size_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<uint64_t>(st.st_size);
}

std::string relative_text(const fs::path& file, const fs::path& root) {
    return file.lexically_relative(root).generic_string();
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Lines at line feeds, a carriage return before each dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

std::string compact(const core::Json& j) { return j.dump(-1, ' ', false, core::Json::error_handler_t::replace); }

}  // namespace

Status append_journal_line(const fs::path& file, std::string_view line) {
    // Journals live one folder down in the data home (`journals/`): that folder is opened
    // without following a link, so a line meant for the program's record never lands in a
    // folder of the user's.
    const fs::path folder = file.parent_path();
    auto journals = file_acts::own_record_folder(folder.parent_path(), folder.filename(), /*make=*/true,
                                                 /*data_home=*/true);
    if (!journals) return fail(std::move(journals.error()));
    const std::string name = file.filename().string();
    const bool existed = journals->look(name).has_value();
    std::string text(line);
    text += '\n';
    if (auto appended = journals->append(name, text, 0644, /*synced=*/true); !appended) return appended;
    if (!existed) (void)journals->sync();
    return {};
}

namespace {

// Creates the note; an existing one is never replaced.
void write_note(const fs::path& folder, const std::string& text) {
    const fs::path note = folder / kNoteName;
    auto created = own_file::create_exclusive(note);
    if (!created) return;
    Fd fd(*created);
    std::string_view rest = text;
    while (!rest.empty()) {
        const ssize_t w = ::write(fd.fd, rest.data(), rest.size());
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return;
        rest.remove_prefix(static_cast<std::size_t>(w));
    }
    ::fsync(fd.fd);
    fd.close_now();
    (void)sync_folder(folder);
}

// True when one of the two folders is the other or lies inside it, by what the folders are.
bool overlapping(const fs::path& a, const fs::path& b) { return library::overlap(a, b); }

bool is_folder(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

}  // namespace

// ---- journal ------------------------------------------------------------------------------

std::optional<JournalEntry> parse_journal_entry(std::string_view line) {
    const auto j = core::Json::parse(line.begin(), line.end(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    auto text = [&](const char* key) -> const std::string* {
        auto it = j.find(key);
        return it != j.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
    };
    const auto* src = text("src");
    const auto* dst = text("dst");
    const auto* hash = text("hash");
    const auto* at = text("at");
    auto bytes = j.find("bytes");
    if (!src || !dst || !hash || !at || bytes == j.end()) return std::nullopt;
    uint64_t size = 0;
    if (bytes->is_number_unsigned()) size = bytes->get<uint64_t>();
    else if (bytes->is_number_integer() && bytes->get<int64_t>() >= 0) size = static_cast<uint64_t>(bytes->get<int64_t>());
    else return std::nullopt;
    return JournalEntry{*src, *dst, size, *hash, *at};
}

Status append_journal_entry(const fs::path& journal, const JournalEntry& e) {
    core::Json j = core::Json::object();
    j["src"] = e.src;
    j["dst"] = e.dst;
    j["bytes"] = e.bytes;
    j["hash"] = e.hash;
    j["at"] = e.at;
    return append_journal_line(journal, compact(j));
}

DoneSources read_done_sources(const fs::path& journal) {
    DoneSources done;
    const std::string text = read_text(journal);
    for (auto line : split_lines(text)) {
        if (line.find_first_not_of(" \t\r\f\v") == std::string_view::npos) continue;
        if (auto e = parse_journal_entry(line)) done[e->src] = e->hash;
    }
    return done;
}

// ---- listing ------------------------------------------------------------------------------

std::vector<fs::path> list_files(const fs::path& root, const WalkRule& rule) {
    std::vector<fs::path> out;
    std::vector<fs::path> pending{root};
    while (!pending.empty()) {
        const fs::path folder = std::move(pending.back());
        pending.pop_back();
        std::error_code ec;
        fs::directory_iterator it(folder, ec), end;
        std::vector<fs::path> subfolders;
        for (; !ec && it != end; it.increment(ec)) {
            std::error_code sec;
            const auto status = it->symlink_status(sec);
            if (!rule.list_links && (sec || fs::is_symlink(status) || status.type() == fs::file_type::unknown))
                continue;
            if (fs::is_directory(status)) {
                if (!rule.enter || rule.enter(it->path())) subfolders.push_back(it->path());
            } else {
                out.push_back(it->path());
            }
        }
        // Depth first, in listing order.
        for (auto s = subfolders.rbegin(); s != subfolders.rend(); ++s) pending.push_back(*s);
    }
    return out;
}

// ---- moving one folder --------------------------------------------------------------------

bool skip_nothing(std::string_view) { return false; }

bool skip_in_install_move(std::string_view relative) {
    const std::string_view first = relative.substr(0, relative.find('/'));
    for (std::string_view name : {"scratch", "updates", "crashdumps", "tiff-converted", "redact-cuts"})
        if (first == name) return true;
    if (first.starts_with("safety-copy")) return true;
    // The journal of earlier moves stays with the folder it describes; the lock and socket
    // belong to whichever instance runs on that folder.
    return relative == kJournalRel || relative == kRemovalsRel || relative == "orrerium.lock" ||
           relative == "orrerium.sock";
}

bool skip_in_pictures_move(std::string_view relative) {
    // The logs stay with the folder they were written in: this launch has begun its own.
    const std::string_view first = relative.substr(0, relative.find('/'));
    return first == "logs" || skip_in_install_move(relative);
}

std::expected<own_file::Identity, library::CopyFailure> copy_into_place(const fs::path& src, const fs::path& dst,
                                                                        std::string_view digest, std::string_view token,
                                                                        const own_file::RecordIdentity& record,
                                                                        library::SourceOpen how) {
    using Stage = library::CopyFailure::Stage;
    const fs::path folder = dst.parent_path();
    if (auto made = make_folders_below_existing(folder); !made)
        return std::unexpected(library::CopyFailure{Stage::CreateFolder, made.error(), std::nullopt});
    std::string fresh;
    if (token.empty()) {
        auto made = own_file::new_token();
        if (!made) return std::unexpected(library::CopyFailure{Stage::Copy, made.error(), std::nullopt});
        fresh = std::move(*made);
        token = fresh;
    }
    // The staging name carries the token the caller recorded: created exclusively, it is the
    // run's own, and a file that already has it (anyone's) stays as it is. The copy is made,
    // re-read and placed through the folder held from here on, and what takes `dst`'s name is
    // the very file re-read: another put at the staging name meanwhile is left where it is.
    const fs::path staged = own_file::staging_path(dst, token);
    auto held = library::hold_folder_in_library({}, folder, /*make=*/false);
    if (!held) return std::unexpected(library::CopyFailure{Stage::CreateFolder, held.error(), std::nullopt});
    auto copied = library::copy_staged(src, *held, staged.filename().string(), digest, how);
    if (!copied) return std::unexpected(std::move(copied.error()));  // it removed what it made, and only that
    auto placed = library::place_staged(*copied, digest, std::nullopt, dst.filename().string(), record);
    if (!placed) {
        // The copy goes only while its name still leads to it.
        if (file_acts::remove_proven_file(*copied)) (void)held->sync();
        std::optional<library::IoError> cause;
        if (placed.error().code != 0) {
            cause = library::IoError::from_errno(placed.error().code, dst);
            cause->message = placed.error().message;
        }
        return std::unexpected(library::CopyFailure{Stage::Place, std::move(placed.error().message), std::move(cause)});
    }
    return *placed;
}

namespace {

std::function<void(MoveStep)>& move_step_observer() {
    static std::function<void(MoveStep)> f;
    return f;
}

void reached(MoveStep step) {
    if (const auto& f = move_step_observer()) f(step);
}

// What stands at a move's destination, reached from the folder the move goes into name by
// name. Only a file of the destination's own can be the proven copy: a link at its name may
// lead back to the original itself (or to another file the move is about to take away), whose
// removal would then leave nothing. A folder on the way that is a link (a models folder the
// user keeps on another disk) is followed only when it leads outside the folder moved from.
struct AtDestination {
    enum class Kind { Absent, Link, Unreadable, File } kind = Kind::Absent;
    std::string digest;  // File: its BLAKE3 as hash text
    std::string error;   // Unreadable: the system's message
    std::optional<library::HeldFolder> folder;  // File: the folder that holds it
};

AtDestination look_at_destination(const fs::path& root, const fs::path& relative, const fs::path& source) {
    AtDestination at;
    // The folder the move goes into is taken as the system resolves it (a data home the user
    // keeps on another disk through a link is still the data home): the move proved it does
    // not overlap the folder moved from, by what the two folders are.
    const int root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root_fd < 0) {
        if (errno == ENOENT) return at;
        at.kind = AtDestination::Kind::Unreadable;
        at.error = errno_text(errno);
        return at;
    }
    std::optional<library::HeldFolder> folder = library::HeldFolder::adopt(root_fd, root);
    for (const auto& part : relative.parent_path()) {
        const std::string step = part.string();
        if (step.empty() || step == ".") continue;
        const auto st = folder->look(step);
        // Missing, or a file where a folder belongs: nothing is there, and the copy's own
        // folder making says what stands in its way.
        if (!st && errno == ENOENT) return at;
        if (st && S_ISLNK(st->st_mode)) {
            // Judged by what the folder it leads to is, from its own descriptor.
            const int led = ::openat(folder->fd(), step.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (led < 0) {
                at.kind = AtDestination::Kind::Link;
                return at;
            }
            auto there = library::HeldFolder::adopt(led, folder->path_of(step));
            const library::Place reached = there.place();
            const library::Place moved_from = library::Place::of(source);
            if (reached.within(moved_from) || moved_from.within(reached)) {
                at.kind = AtDestination::Kind::Link;
                return at;
            }
            folder = std::move(there);
            continue;
        }
        if (st && !S_ISDIR(st->st_mode)) return at;
        auto next = folder->folder(step, /*make=*/false);
        if (!next) {
            at.kind = AtDestination::Kind::Unreadable;
            at.error = errno_text(next.error());
            return at;
        }
        folder = std::move(*next);
    }
    const std::string name = relative.filename().string();
    const auto there = folder->look(name);
    if (!there) {
        if (errno == ENOENT) return at;
        at.kind = AtDestination::Kind::Unreadable;
        at.error = errno_text(errno);
        return at;
    }
    if (S_ISLNK(there->st_mode)) {
        at.kind = AtDestination::Kind::Link;
        return at;
    }
    auto digest = library::hash_file_in(*folder, name);
    if (!digest) {
        at.kind = AtDestination::Kind::Unreadable;
        at.error = std::move(digest.error().message);
        return at;
    }
    at.kind = AtDestination::Kind::File;
    at.digest = library::hash_hex(*digest);
    at.folder = std::move(*folder);
    return at;
}

// Forces the proven copy and its name to the disk, through the folder it was proven in (fsync
// needs no write access on Linux, and a copy may carry read-only permission bits).
bool make_durable(const AtDestination& at, const std::string& name) {
    Fd fd(at.folder->open_file(name));
    if (fd.fd < 0 || ::fsync(fd.fd) != 0) return false;
    return fd.close_now() == 0 && at.folder->sync().has_value();
}

struct FileMove {
    const fs::path& src;
    const fs::path& dst;
    const fs::path& source;       // the folder moved from; `src` lies below it
    const fs::path& destination;  // the folder the move goes into; `dst` lies below it
    const fs::path& journal;
    MigrationReport& report;
    std::string src_text;

    void error(std::string sentence) { report.errors.push_back(std::move(sentence)); }

    std::string move_token() const {
        const std::string text = "data home move\n" + src_text + "\n" + path_text(dst);
        return platform::blake3_hex(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())).substr(0, 32);
    }

    bool record(uint64_t size, const std::string& digest) {
        auto appended = append_journal_entry(journal, JournalEntry{src_text, path_text(dst), size, digest, now_stamp()});
        if (!appended) {
            error(fmt::format("Orrerium copied {} to its new folder but could not save its record of the move: {}. "
                              "Start Orrerium again to finish the move.",
                              src.string(), plain_error_text(appended.error())));
            return false;
        }
        return true;
    }

    bool remove_source(const std::string& digest) {
        if (auto removed = remove_moved_source(src, digest); !removed) {
            error(fmt::format("Orrerium copied {} to its new folder but could not remove the old file: {}. Close any "
                              "program that is using it, then start Orrerium again.",
                              src.string(), plain_error_text(removed.error())));
            return false;
        }
        return true;
    }

    AtDestination at_destination() const {
        return look_at_destination(destination, dst.lexically_relative(destination), source);
    }

    // The destination is a file of the destination's own, durable, and holds exactly `digest`.
    bool destination_proven(const std::string& digest) {
        const AtDestination at = at_destination();
        return at.kind == AtDestination::Kind::File && at.digest == digest && make_durable(at, dst.filename().string());
    }

    void run(const DoneSources& done) {
        std::optional<std::string> src_digest;
        // Resume: the journal says this file was moved. Its original goes only when the copy
        // is proven where it belongs with the digest the journal recorded; otherwise the file
        // is moved again from the start.
        if (auto it = done.find(src_text); it != done.end()) {
            if (!exists_no_follow(src)) {
                ++report.already_done;
                return;
            }
            auto digest = hash_file(src);
            if (digest && *digest == it->second && destination_proven(*digest)) {
                if (remove_source(*digest)) ++report.already_done;
                return;
            }
            if (digest) src_digest = *digest;
        }

        if (!src_digest) {
            auto digest = hash_file(src);
            if (!digest) {
                error(fmt::format("Orrerium could not read {}: {}. Close any program that is using this file, then "
                                  "start Orrerium again.",
                                  src.string(), plain_error_text(digest.error())));
                return;
            }
            src_digest = *digest;
        }
        const uint64_t size = size_of(src).value_or(0);

        if (const AtDestination at = at_destination(); at.kind != AtDestination::Kind::Absent) {
            if (at.kind == AtDestination::Kind::Link) {
                error(fmt::format("Orrerium did not move {}: {} leads through a link, and a link is never taken for "
                                  "the copy. Remove the link, then start Orrerium again.",
                                  src.string(), dst.string()));
                return;
            }
            if (at.kind == AtDestination::Kind::Unreadable) {
                error(fmt::format("Orrerium found {} but could not read it: {}. Close any program that is using it, "
                                  "then start Orrerium again.",
                                  dst.string(), plain_error_text(at.error)));
                return;
            }
            if (at.digest != *src_digest) {
                error(fmt::format("{} and {} both exist with different contents. Move the one you do not want out of "
                                  "its folder, then start Orrerium again.",
                                  src.string(), dst.string()));
                return;
            }
            // A copy from a move cut short after its rename: make sure it is on the disk
            // before the original goes.
            (void)make_durable(at, dst.filename().string());
            if (!record(size, *src_digest)) return;
            (void)remove_moved_source(src, *src_digest);  // a failure here is finished by the next launch, from the journal
            ++report.moved;
            return;
        }

        // The copy's staging name comes from the file it moves (the move has no record of its
        // own written before the copy), so anyone can put a file at it: what a kill left there
        // goes only as what it proves to be, this file's bytes or the start of them, copied from
        // the file still standing here. Anything else at that name stays, and the copy fails.
        const std::string token = move_token();
        const own_file::Recorded earlier{dst, token, std::nullopt, *src_digest};
        file_guard::Roots roots = file_guard::Roots::library_only(dst.parent_path());
        roots.others.push_back(src.parent_path());
        (void)file_acts::remove_own_staged(roots, earlier, size, src.string());
        auto copied = copy_into_place(src, dst, *src_digest, token, {});
        if (!copied) {
            const library::CopyFailure& why = copied.error();
            const std::string reason = plain_error_text(why.cause ? why.cause->message : why.message);
            using Stage = library::CopyFailure::Stage;
            if (why.stage == Stage::CreateFolder)
                error(fmt::format("Orrerium could not create the folder {}: {}. Check that you can save files there "
                                  "and that the drive has room, then start Orrerium again.",
                                  dst.parent_path().string(), reason));
            else if (why.stage == Stage::Place)
                error(fmt::format("Orrerium copied {} to {} but could not put the copy in place: {}. Check that no "
                                  "program is using the folder, then start Orrerium again.",
                                  src.string(), dst.string(), reason));
            else if (why.stage == Stage::Mismatch)
                error(fmt::format("The copy of {} did not match the file it came from, so Orrerium threw the copy "
                                  "away. Start Orrerium again to copy it once more.",
                                  src.string()));
            else if (why.stage == Stage::Reread)
                error(fmt::format("Orrerium copied {} to {} but could not read the copy to check it: {}. Close any "
                                  "program that is using the copy, then start Orrerium again.",
                                  src.string(), dst.string(), reason));
            else
                error(fmt::format("Orrerium could not copy {} to {}: {}. Check that the drive has room and that no "
                                  "program is using the file, then start Orrerium again.",
                                  src.string(), dst.string(), reason));
            return;
        }
        reached(MoveStep::CopyPlaced);
        if (!record(size, *src_digest)) return;
        reached(MoveStep::Journalled);
        if (remove_source(*src_digest)) ++report.moved;
    }
};

// The files SQLite keeps beside a database ("<name>-journal", "<name>-wal", "<name>-shm") hold
// pages of that database alone: the next open of a database writes them into it, whichever
// database they came from. The database they stand beside, when they are one's.
std::optional<fs::path> database_of(const fs::path& file) {
    const std::string name = file.filename().string();
    for (std::string_view suffix : {"-journal", "-wal", "-shm"})
        if (name.size() > suffix.size() && name.ends_with(suffix))
            return file.parent_path() / name.substr(0, name.size() - suffix.size());
    return std::nullopt;
}

// Whether a database's side file may go to the place beside the database's own destination: only
// while the database moves with it, into a place where nothing stands or where its proven copy
// stands already. Put beside another database (the one this launch already keeps there) it would
// be written into that one at its next open and ruin it. The sentence why not, else none.
std::optional<std::string> side_file_refusal(const fs::path& side, const fs::path& database, const fs::path& source,
                                             const fs::path& destination) {
    const fs::path database_dst = destination / database.lexically_relative(source);
    const AtDestination at = look_at_destination(destination, database_dst.lexically_relative(destination), source);
    if (at.kind == AtDestination::Kind::Absent) return std::nullopt;  // no database there for it to damage
    if (!exists_no_follow(database))
        return fmt::format("Orrerium did not move {}: it belongs to the database {}, which is no longer beside it, and "
                           "put beside the one that moved it could damage it. Remove it if {} is as you want it, then "
                           "start Orrerium again.",
                           side.string(), database.string(), database_dst.string());
    const auto digest = hash_file(database);
    if (at.kind == AtDestination::Kind::File && digest && at.digest == *digest) return std::nullopt;
    return fmt::format("Orrerium did not move {}: it belongs to the database {}, and {} holds another database, which "
                       "it would damage. Move the one you do not want out of its folder, with the files beside it whose "
                       "names begin with its name, then start Orrerium again.",
                       side.string(), database.string(), database_dst.string());
}

// A side file of the database `file` that still stands beside it.
std::optional<fs::path> side_file_left(const fs::path& file) {
    for (std::string_view suffix : {"-journal", "-wal", "-shm"})
        if (fs::path side(file.native() + std::string(suffix)); exists_no_follow(side)) return side;
    return std::nullopt;
}

}  // namespace

void observe_move_steps(std::function<void(MoveStep)> observer) { move_step_observer() = std::move(observer); }

bool move_tree(const fs::path& source, const fs::path& destination, const fs::path& journal, const DoneSources& done,
               MigrationReport& report, SkipRule skip) {
    if (exists_no_follow(source / kNoteName)) return true;
    std::vector<fs::path> files = list_files(source);
    // A database's side files go before the database, so a kill between the two never leaves a
    // moved database opened without the journal that completes it; a side file alone beside no
    // database is passed over by SQLite.
    std::stable_partition(files.begin(), files.end(), [](const fs::path& f) { return database_of(f).has_value(); });
    for (const fs::path& src : files) {
        const std::string rel = relative_text(src, source);
        if (skip(rel) || g_waiting_aside.contains(path_text(src))) continue;
        if (const auto database = database_of(src)) {
            if (auto refused = side_file_refusal(src, *database, source, destination)) {
                report.errors.push_back(std::move(*refused));
                continue;
            }
        } else if (const auto left = side_file_left(src)) {
            // Its journal stayed behind: moved without it, the database would be opened half written.
            report.errors.push_back(fmt::format("Orrerium did not move {}: {} beside it belongs to it and could not "
                                                "move first, and without it the database would be damaged. Start "
                                                "Orrerium again once that file can move.",
                                                src.string(), left->string()));
            continue;
        }
        const fs::path dst = destination / src.lexically_relative(source);
        FileMove move{src, dst, source, destination, journal, report, path_text(src)};
        move.run(done);
    }
    for (const fs::path& left : list_files(source))
        if (!skip(relative_text(left, source))) return false;  // a file set aside waiting for its name too
    return true;
}

void write_moved_to_note(const fs::path& old_folder, const fs::path& new_folder) {
    write_note(old_folder, fmt::format("Orrerium's data used to live here. It moved to:\n"
                                       "\n"
                                       "    {}\n"
                                       "\n"
                                       "on {}, per plans/Qz-DATA-HOME-11SEP2026.md.\n"
                                       "\n"
                                       "This folder is left in place, empty, on purpose — nothing here deletes it.\n",
                                       new_folder.string(), now_stamp()));
}

void write_install_moved_note(const fs::path& old_folder, const fs::path& new_folder, const fs::path& vaults_folder) {
    write_note(old_folder,
               fmt::format("Orrerium's own data used to live here. It moved to:\n"
                           "\n"
                           "    {}\n"
                           "\n"
                           "on {}, when Orrerium was installed for everyone on this computer.\n"
                           "\n"
                           "Your vaults did not move. They are still in:\n"
                           "\n"
                           "    {}\n"
                           "\n"
                           "The folders redact-cuts and tiff-converted, if they are here, were left on purpose: a cut or "
                           "a converted copy that is still waiting to be imported is kept where the Import queue looks "
                           "for it. Anything Orrerium no longer needed went to the Trash.\n",
                           new_folder.string(), now_stamp(), vaults_folder.string()));
}

// ---- the two launch-time moves ------------------------------------------------------------

namespace {

// A removal of the move's sets the file aside under a name of its own before it removes it. The
// move records that in its own journal, before the rename aside, not in the data home's store of
// intents: the move carries that very store to its new place. One line names the file set aside
// with the whole identity of the file told to go; another says the removal ended (removed, or
// back at its name). What stands recorded and not ended is settled before the move walks its
// folders (a kill between a rename aside and its removal) and again when it ends (a file that
// could not take its name back).
constexpr const char* kSetAsideKey = "removal_set_aside";
constexpr const char* kRemovalEndedKey = "removal_ended";

std::string aside_key(const file_acts::SetAside& left) { return path_text(left.folder / left.aside); }

file_acts::RemovalsJournalledByCaller::Journal removal_journal(const fs::path& journal, MigrationReport& report) {
    file_acts::RemovalsJournalledByCaller::Journal j;
    j.record = [journal](const file_acts::SetAside& left) -> Status {
        return append_journal_line(journal, compact(core::Json{{kSetAsideKey, left.to_json()}}));
    };
    // A line that could not be written leaves the record: the next settling finds nothing aside.
    j.ended = [journal](const file_acts::SetAside& left) {
        (void)append_journal_line(journal, compact(core::Json{{kRemovalEndedKey, aside_key(left)}}));
    };
    j.set_aside = [] { reached(MoveStep::RemovalSetAside); };
    // The log of the data home being moved may be among the files the move is about to place:
    // a line written there first would take that file's name.
    j.log = [&report](const std::string& line) { report.logged.push_back(line); };
    return j;
}

// The files the journal records as set aside by a removal that did not end, in the order set
// aside; a later line for the same aside name (the file could not take its name back) holds.
std::vector<file_acts::SetAside> removals_not_ended(const fs::path& journal) {
    std::vector<file_acts::SetAside> left;
    const std::string text = read_text(journal);
    for (auto line : split_lines(text)) {
        if (line.find("\"removal_") == std::string_view::npos) continue;
        const auto j = core::Json::parse(line.begin(), line.end(), nullptr, false);
        if (j.is_discarded() || !j.is_object()) continue;
        if (const auto it = j.find(kSetAsideKey); it != j.end()) {
            if (auto one = file_acts::SetAside::from_json(*it)) {
                std::erase_if(left, [&](const file_acts::SetAside& l) { return aside_key(l) == aside_key(*one); });
                left.push_back(std::move(*one));
            }
        } else if (const auto ended = j.find(kRemovalEndedKey); ended != j.end() && ended->is_string()) {
            const std::string key = ended->get<std::string>();
            std::erase_if(left, [&](const file_acts::SetAside& l) { return aside_key(l) == key; });
        }
    }
    return left;
}

// Settles each removal the journal records as not ended (file_acts::settle_set_aside): the file
// set aside goes only while it is still the very file told, any other goes back at its name. One
// that cannot be settled now stays recorded, and the move says so (once, however often it is
// tried in one launch).
void settle_removals(const fs::path& journal, MigrationReport& report) {
    g_waiting_aside.clear();
    for (const file_acts::SetAside& left : removals_not_ended(journal)) {
        report.attempted = true;
        auto settled = file_acts::settle_set_aside(left);
        if (!settled) {
            std::string sentence = fmt::format("Orrerium could not finish removing a file while it moved its own "
                                               "files: {}. Start Orrerium again to finish it.",
                                               plain_error_text(settled.error()));
            if (std::find(report.errors.begin(), report.errors.end(), sentence) == report.errors.end())
                report.errors.push_back(std::move(sentence));
            g_waiting_aside.insert(aside_key(left));
            continue;
        }
        if (!settled->empty()) std::fprintf(stderr, "data home migration: %s\n", settled->c_str());
        (void)append_journal_line(journal, compact(core::Json{{kRemovalEndedKey, aside_key(left)}}));
    }
}

// The removals of the move recorded in `journal` (its removals' own, beside the journal of the
// files it moved) while `move` runs, and settled before and after.
void with_removals_journalled(const fs::path& journal, MigrationReport& report, const std::function<void()>& move) {
    const file_acts::RemovalsJournalledByCaller journalled(removal_journal(journal, report));
    settle_removals(journal, report);
    move();
    settle_removals(journal, report);
    g_waiting_aside.clear();
}

// One of the program's old working folders, once everything worth keeping moved out: it goes
// to the Trash as the folder that stands there now, opened without following a link and held
// open until it went (so no other folder can take its inode number), and only while that very
// folder is there. A link or a file at its name is not the program's folder and stays as it
// is. False while the folder is still there to be sent.
bool send_leftover(const fs::path& leftover, const SendToBin& send_to_bin, MigrationReport& report) {
    if (!exists_no_follow(leftover)) return true;
    auto held = library::HeldFolder::open(leftover);
    const auto id = held ? held->id() : std::nullopt;
    if (!id) {
        std::error_code ec;
        return !fs::is_directory(fs::symlink_status(leftover, ec));  // a real folder not opened waits
    }
    if (!send_to_bin) return false;
    platform::FileStamp looked;
    looked.device = static_cast<dev_t>(id->device);
    looked.inode = static_cast<ino_t>(id->inode);
    looked.folder = true;
    if (auto sent = send_to_bin(leftover, looked); !sent) return false;
    ++report.recycled;
    return true;
}

}  // namespace

namespace {

void move_into_install_folder_journalled(const Environment& env, const fs::path& install, MigrationReport& report,
                                         const SendToBin& send_to_bin);
void move_older_places_journalled(const Environment& env, const fs::path& home, MigrationReport& report,
                                  const SendToBin& send_to_bin);

}  // namespace

void move_into_install_folder(const Environment& env, MigrationReport& report, const SendToBin& send_to_bin) {
    const auto install = install_data_dir(env);
    if (!install) return;
    // Its journal records each file it moves and removes, the data home's store of intents among them.
    with_removals_journalled(*install / kRemovalsRel, report,
                             [&] { move_into_install_folder_journalled(env, *install, report, send_to_bin); });
}

void move_older_places(const Environment& env, MigrationReport& report, const SendToBin& send_to_bin) {
    auto home = data_home_dir(env);
    if (!home) {
        report.errors.push_back(home.error() +
                                " Orrerium moved nothing. Check that you can save files there, then start Orrerium again.");
        return;
    }
    // Its journal records each file it moves and removes, the data home's store of intents among them.
    with_removals_journalled(*home / kRemovalsRel, report,
                             [&] { move_older_places_journalled(env, *home, report, send_to_bin); });
}

namespace {

void move_into_install_folder_journalled(const Environment& env, const fs::path& install_folder, MigrationReport& report,
                                         const SendToBin& send_to_bin) {
    const std::optional<fs::path> install = install_folder;
    const auto per_user = data_home_candidate(env);
    if (!per_user) return;
    if (!is_folder(*per_user) || exists_no_follow(*per_user / kNoteName)) return;
    if (overlapping(*install, *per_user)) return;

    const fs::path journal = *install / kJournalRel;
    const std::string from = path_text(*per_user);
    bool begun = false;
    const std::string text = read_text(journal);
    for (auto line : split_lines(text)) {
        const auto j = core::Json::parse(line.begin(), line.end(), nullptr, false);
        if (j.is_discarded() || !j.is_object()) continue;
        auto it = j.find("begun_from");
        if (it != j.end() && it->is_string() && it->get<std::string>() == from) {
            begun = true;
            break;
        }
    }
    const bool in_use = exists_no_follow(*install / "settings.json") || exists_no_follow(*install / "vaults.json");
    // A folder already in use that this move did not fill is never merged with another.
    if (in_use && !begun) return;

    report.attempted = true;
    if (!begun) {
        core::Json mark = core::Json::object();
        mark["at"] = now_stamp();
        mark["begun_from"] = from;
        mark["to"] = path_text(*install);
        if (auto written = append_journal_line(journal, compact(mark)); !written) {
            report.errors.push_back(fmt::format("Orrerium could not start moving its own files into {}: {}. Check "
                                                "that you can save files there, then start Orrerium again.",
                                                install->string(), plain_error_text(written.error())));
            return;
        }
    }
    const DoneSources done = read_done_sources(journal);
    const bool clear = move_tree(*per_user, *install, journal, done, report, skip_in_install_move);
    if (!clear || !report.errors.empty()) return;

    bool all_sent = true;
    for (const char* name : {"scratch", "crashdumps", "updates"})
        if (!send_leftover(*per_user / name, send_to_bin, report)) all_sent = false;
    if (all_sent) write_install_moved_note(*per_user, *install, pictures_dir(env) / "Orrerium");
}

void move_older_places_journalled(const Environment& env, const fs::path& home_folder, MigrationReport& report,
                                  const SendToBin& send_to_bin) {
    const std::optional<fs::path> home = home_folder;
    const fs::path journal = *home / kJournalRel;
    const DoneSources done = read_done_sources(journal);

    std::optional<fs::path> settings_place, models_place;
    if (!env.config_home.empty()) settings_place = env.config_home / "com.marlowfen.orrerium";
    if (!env.data_home.empty()) models_place = env.data_home / "com.marlowfen.orrerium" / "models";
    if (settings_place && !is_folder(*settings_place)) settings_place.reset();
    if (models_place && !is_folder(*models_place)) models_place.reset();
    // Where the versions before this one kept their data, in the Pictures folder. Once moved,
    // its note says so and it is passed over.
    std::optional<fs::path> pictures_place = pictures_data_home(env);
    if (pictures_place && (!is_folder(*pictures_place) || exists_no_follow(*pictures_place / kNoteName)))
        pictures_place.reset();
    if (settings_place || models_place || pictures_place) report.attempted = true;

    auto guarded_move = [&](const fs::path& from, const fs::path& to) {
        if (overlapping(from, to)) {
            report.errors.push_back(fmt::format("Orrerium did not move {} into {}: one of the two folders lies inside "
                                                "the other. Move one of them elsewhere, then start Orrerium again.",
                                                from.string(), to.string()));
            return;
        }
        if (move_tree(from, to, journal, done, report, skip_nothing)) write_moved_to_note(from, to);
    };
    // The newest of the older places first: its files are the ones the user last worked with.
    if (pictures_place) {
        if (overlapping(*pictures_place, *home)) {
            report.errors.push_back(fmt::format("Orrerium did not move {} into {}: one of the two folders lies inside "
                                                "the other. Move one of them elsewhere, then start Orrerium again.",
                                                pictures_place->string(), home->string()));
        } else if (move_tree(*pictures_place, *home, journal, done, report, skip_in_pictures_move)) {
            // What no later version needs goes to the Trash; files waiting for the import
            // queue (cuts, converted scans) stay where the queue looks for them.
            bool all_sent = true;
            for (const char* name : {"scratch", "crashdumps", "updates"})
                if (!send_leftover(*pictures_place / name, send_to_bin, report)) all_sent = false;
            if (all_sent) write_moved_to_note(*pictures_place, *home);
        }
    }
    if (settings_place) guarded_move(*settings_place, *home);
    if (models_place) {
        auto models = models_dir(env);
        if (!models)
            report.errors.push_back(models.error() +
                                    " Orrerium did not move its AI model files. Check that you can save files there, "
                                    "then start Orrerium again.");
        else guarded_move(*models_place, *models);
    }
}

}  // namespace

void publish_report(const Environment& env, const MigrationReport& report, command::MigrationNotice& notice) {
    notice.replace(report.errors);
    if (!report.attempted) return;
    const std::string summary =
        fmt::format("data home migration: {} moved, {} already done, {} sent to the Trash, {} error(s)", report.moved,
                    report.already_done, report.recycled, report.errors.size());
    std::fprintf(stderr, "%s\n", summary.c_str());
    for (const auto& sentence : report.errors) std::fprintf(stderr, "data home migration: %s\n", sentence.c_str());
    auto home = data_home_dir(env);
    if (!home) return;
    if (auto logged = file_acts::append_log_line(*home, summary); !logged)
        std::fprintf(stderr, "could not write the migration log line: %s\n", logged.error().c_str());
    for (const auto& line : report.logged)
        if (auto logged = file_acts::append_log_line(*home, line); !logged)
            std::fprintf(stderr, "could not write the migration log line: %s\n", logged.error().c_str());
}

// ---- command ------------------------------------------------------------------------------

namespace {

// The sentences the launch-time move of the data home left, for the page's banner, and what
// stands in the way of the open library as it stands now (another program has it open, or it
// is held without a lock): told on every page until it no longer holds.
Result<std::vector<std::string>> datahome_migration_errors(command::CallContext& ctx) {
    auto sentences = ctx.notice.copy();
    if (auto note = catalog::open_library_note()) sentences.push_back(std::move(note->sentence));
    return sentences;
}

}  // namespace

void register_commands(command::CommandTable& table) {
    table.bind<&datahome_migration_errors>("datahome_migration_errors");
}

}  // namespace datahome
