#include "importer/staging_copies.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/text.h"
#include "library/file_acts.h"
#include "library/held_folder.h"
#include "library/move_intent.h"
#include "library/own_file.h"
#include "library/temporaries.h"

namespace staging_copies {

namespace fs = std::filesystem;

namespace {

struct RunRecord {
    int64_t id = 0;
    fs::path folder;
    temporaries::Writer writer;
    std::optional<std::string> identity;
};

std::string identity_text(const struct stat& st) {
    return own_file::Identity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)}.text();
}

// The run's record ends: nothing of it is left to remove.
bool forget_run(catalog::Connection& conn, int64_t id) { return move_intent::complete(conn, id).has_value(); }

// The record of a run's folder, as its intent holds it.
RunRecord run_of(const move_intent::Intent& i) {
    RunRecord r;
    r.id = i.id;
    r.folder = i.payload.value("folder", std::string());
    r.writer.pid = static_cast<long>(i.payload.value("pid", int64_t{0}));
    if (const auto started = i.payload.find("started"); started != i.payload.end() && started->is_number_integer())
        r.writer.started = started->get<uint64_t>();
    if (i.identity) r.identity = i.identity->text();
    return r;
}

// Closes a descriptor when it goes.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// The record's folder opened as the run made it: its parent, and the folder itself reached
// without a link and holding the identity recorded. `Gone` when nothing of the run's stands
// there (gone, a link, another folder under its name); `Unreadable` when it cannot be told now.
enum class Standing { Ours, Gone, Unreadable };
Standing open_run_folder(const RunRecord& run, Fd& parent, Fd& folder) {
    parent.fd = ::open(run.folder.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent.fd < 0) return errno == ENOENT || errno == ENOTDIR ? Standing::Gone : Standing::Unreadable;
    const std::string name = run.folder.filename().string();
    folder.fd = ::openat(parent.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder.fd < 0)
        return errno == ENOENT || errno == ENOTDIR || errno == ELOOP ? Standing::Gone : Standing::Unreadable;
    struct stat st{};
    if (::fstat(folder.fd, &st) != 0) return Standing::Unreadable;
    if (run.identity && *run.identity != identity_text(st)) return Standing::Gone;
    return Standing::Ours;
}

// The staging copies of the record's writer in its open folder: plain files under its names.
std::optional<std::vector<std::string>> copies_in(const RunRecord& run, const Fd& folder) {
    std::vector<std::string> copies;
    const int listing = ::dup(folder.fd);
    if (listing < 0) return std::nullopt;
    DIR* dir = ::fdopendir(listing);
    if (!dir) {
        ::close(listing);
        return std::nullopt;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view entry_name = entry->d_name;
        if (!entry_name.starts_with("qz_") || temporaries::writer_of(entry_name) != run.writer.pid) continue;
        struct stat file{};
        if (::fstatat(folder.fd, entry->d_name, &file, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(file.st_mode)) continue;
        copies.emplace_back(entry_name);
    }
    ::closedir(dir);
    return copies;
}

// The staging copies of the record's writer in its folder, the folder once empty, the record.
// A folder that is not the one recorded (gone, a link, another folder under its name) ends the
// record with nothing touched; one that cannot be read now keeps it for the next time.
struct Cleared {
    int64_t removed = 0;
    bool ended = false;  // the record with it
};
Cleared clear_run(catalog::Connection& conn, const RunRecord& run) {
    Fd parent, folder;
    const Standing standing = open_run_folder(run, parent, folder);
    if (standing != Standing::Ours) return {0, standing == Standing::Gone && forget_run(conn, run.id)};
    const auto copies = copies_in(run, folder);
    if (!copies) return {};
    // Through the folder proven the run's own, each copy by its name in it.
    const library::HeldFolder held = library::HeldFolder::adopt(std::exchange(folder.fd, -1), run.folder);
    int64_t removed = 0;
    for (const auto& copy : *copies)
        if (held.remove(copy) == 0) ++removed;
    // Anything else in it (not a copy of this run's) keeps the folder; the record ends all the
    // same, as nothing of the run's is left there.
    const library::HeldFolder up = library::HeldFolder::adopt(std::exchange(parent.fd, -1), run.folder.parent_path());
    const auto emptied = file_acts::remove_empty_folder(up, run.folder.filename().string());
    return {removed, emptied.has_value() && forget_run(conn, run.id)};
}

Result<std::vector<RunRecord>> read_runs(catalog::Connection& conn) {
    auto mine = move_intent::pending_of(conn, {kRunFolderKind});
    if (!mine) return fail(std::move(mine.error()));
    std::vector<RunRecord> runs;
    for (const auto& i : *mine) runs.push_back(run_of(i));
    return runs;
}

// Settles, once the other acts of two steps are (a file move's settling may hand a placed file
// back to its staging copy, which then must still be there), every run's folder whose writer
// has ended; a live writer's stays recorded.
void settle_run_folders(catalog::Connection& conn, const file_guard::Roots&, const settings::Settings&,
                        const std::vector<move_intent::Intent>& intents, move_intent::Recovery& out) {
    for (const auto& i : intents) {
        const RunRecord run = run_of(i);
        if (!temporaries::writer_gone(run.writer)) continue;
        const Cleared cleared = clear_run(conn, run);
        if (cleared.ended) ++out.completed;
        if (cleared.removed > 0)
            out.notes.push_back(fmt::format("removed {} staging copies left by an import that was cut short in {}",
                                            cleared.removed, run.folder.string()));
    }
}

}  // namespace

Result<RunFolder> RunFolder::open(catalog::Connection& conn, const fs::path& staging) {
    if (conn.in_transaction())
        return fail("Orrerium could not record its staging folder inside an unfinished catalog change");
    const temporaries::Writer self = temporaries::this_process();
    for (int attempt = 0; attempt < 4; ++attempt) {
        auto token = own_file::new_token();
        if (!token) return fail(std::move(token.error()));
        const fs::path folder = staging / (".qz-go-" + *token);
        // The folder names no file of a photo's: it is the payload's, never a move's two ends.
        move_intent::Intent intent{.kind = std::string(kRunFolderKind), .token = *token};
        intent.payload = core::Json{{"folder", folder.string()}, {"pid", static_cast<int64_t>(self.pid)}};
        intent.payload["started"] = self.started ? core::Json(*self.started) : core::Json(nullptr);
        if (auto begun = move_intent::begin(conn, intent); !begun)
            return fail(fmt::format("Orrerium could not record its staging folder: {}", begun.error()));
        const int64_t id = intent.id;
        auto parent = library::HeldFolder::open(staging);
        auto made = parent ? file_acts::make_folder(*parent, folder.filename().string())
                           : std::expected<file_acts::MadeFolder, int>(std::unexpected(parent.error()));
        if (!made) {
            const int err = made.error();
            (void)move_intent::reverse(conn, id);
            if (err == EEXIST) continue;  // never a folder someone else made: another name
            return fail(fmt::format("Orrerium could not make its working folder {}: {}", folder.string(),
                                    core::errno_text(err)));
        }
        (void)move_intent::note_identity(conn, id, own_file::Identity{made->id.device, made->id.inode});
        return RunFolder(conn, id, folder);
    }
    return fail(fmt::format("Orrerium could not find a free name for its working folder in {}", staging.string()));
}

RunFolder::RunFolder(RunFolder&& other) noexcept
    : conn_(other.conn_), id_(other.id_), path_(std::move(other.path_)) {
    other.conn_ = nullptr;
}

RunFolder::~RunFolder() { (void)close(); }

int64_t RunFolder::close() {
    if (!conn_) return 0;
    catalog::Connection& conn = *conn_;
    conn_ = nullptr;
    RunRecord run{id_, path_, temporaries::this_process(), std::nullopt};
    if (auto st = conn.prepare("SELECT identity FROM file_intents WHERE id=?1 AND kind=?2")) {
        st->bind(1, id_).bind(2, std::string(kRunFolderKind));
        if (auto row = st->step(); row && *row) run.identity = st->column_opt_text(0);
        else return 0;  // no record: nothing of it is the run's to remove
    }
    return clear_run(conn, run).removed;
}

Result<int64_t> remove_left(catalog::Connection& conn) {
    auto runs = read_runs(conn);
    if (!runs) return fail(std::move(runs.error()));
    int64_t removed = 0;
    for (const auto& run : *runs)
        if (temporaries::writer_gone(run.writer)) removed += clear_run(conn, run).removed;
    return removed;
}

void register_launch_settler() { move_intent::register_launch_settler_together(std::string(kRunFolderKind), &settle_run_folders); }

Result<std::vector<LeftFolder>> recorded_folders(catalog::Connection& conn) {
    auto runs = read_runs(conn);
    if (!runs) return fail(std::move(runs.error()));
    std::vector<LeftFolder> out;
    for (const auto& run : *runs) {
        Fd parent, folder;
        if (open_run_folder(run, parent, folder) != Standing::Ours) continue;
        auto copies = copies_in(run, folder);
        if (!copies) continue;
        out.push_back(LeftFolder{run.folder, std::move(*copies)});
    }
    return out;
}

}  // namespace staging_copies
