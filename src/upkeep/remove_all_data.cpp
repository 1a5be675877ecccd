// `remove_all_data`: everything Orrerium made for the open library goes to the Trash, one
// target after another; a target that cannot go stays and is reported, and the rest are
// still tried. Nothing is deleted outright and no undo entry is written.
#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <expected>
#include <functional>
#include <map>
#include <string_view>
#include <system_error>

#include "catalog/catalog.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/utf8.h"
#include "importer/staging_copies.h"
#include "jobs/gate.h"
#include "library/file_guard.h"
#include "library/folder_identity.h"
#include "library/folders.h"
#include "library/held_folder.h"
#include "library/move_intent.h"
#include "library/own_file.h"
#include "library/protected_copy.h"
#include "library/trash_acts.h"
#include "platform/data_home.h"
#include "upkeep/upkeep.h"
#include "recycle/recycle.h"
#include "settings/change.h"
#include "settings/folders.h"
#include "settings/published.h"
#include "settings/settings.h"
#include "settings/store.h"
#include "stats/stats.h"
#include "vaults/delete.h"
#include "vaults/records.h"
#include "vaults/vaults.h"

namespace upkeep {

namespace fs = std::filesystem;

namespace {

void account_file(recycle::MassOutcome& out, const Result<recycle::RecycleOutcome>& sent) {
    if (!sent) out.record_failure(sent.error());
    else if (sent->recycled) out.record_recycled(static_cast<int64_t>(sent->bytes));
    else ++out.skipped_missing;
}

std::string shown(const fs::path& p) { return core::utf8_lossy(p.native()); }

// A folder target must be a real folder of its own: never a link, a file, or a folder that
// holds the library itself (a staging or archive setting pointing above the library would
// otherwise take the photos along) or another vault. Answers whether it may be taken.
bool folder_target_allowed(recycle::MassOutcome& out, const fs::path& folder, const fs::path& library_root,
                           const std::vector<vaults::VaultRecord>& other_vaults) {
    struct stat st{};
    if (::lstat(folder.c_str(), &st) != 0) return false;  // not there: nothing to do
    if (!S_ISDIR(st.st_mode)) {
        out.record_failure(fmt::format("refusing to recycle {} \u2014 not a subfolder", shown(folder)));
        return false;
    }
    // By what the folders are: the library reached by another name is held all the same.
    const library::Place target = library::Place::of(folder);
    if (library::Place::of(library_root).within(target)) {
        out.record_failure(fmt::format(
            "refusing to recycle {} \u2014 it holds the library itself, and the copied photos were not asked for",
            shown(folder)));
        return false;
    }
    for (const auto& v : other_vaults)
        if (library::Place::of(fs::path(v.path)).within(target)) {
            out.record_failure(
                fmt::format("refusing to recycle {} \u2014 it holds another vault, {}", shown(folder), v.name));
            return false;
        }
    return true;
}

void account_tally(recycle::MassOutcome& out, vaults::RemovalTally& tally) {
    out.files_recycled += static_cast<int64_t>(tally.recycled_items);
    out.bytes_freed += static_cast<int64_t>(tally.recycled_bytes);
    const uint64_t failures = std::max<uint64_t>(tally.problems, tally.errors.size());
    for (auto& e : tally.errors) out.record_failure(std::move(e));
    out.error_count += static_cast<int64_t>(failures - tally.errors.size());
}

// A folder that is the program's as a whole (a recycle run's parking folder the journal
// records): it goes whole.
void recycle_own_folder(recycle::MassOutcome& out, const fs::path& folder, const fs::path& library_root,
                        const std::vector<vaults::VaultRecord>& other_vaults) {
    // The folder judged is the one that goes: it is held from before it is judged.
    auto looked = library::HeldFolder::open(folder);
    if (!folder_target_allowed(out, folder, library_root, other_vaults)) return;
    vaults::RemovalTally tally;
    const library::HeldFolder none;
    vaults::recycle_vault_folder(folder, tally, looked ? *looked : none);
    account_tally(out, tally);
}

// Whether two paths name one folder: by its identity, not by the text of the paths.
bool same_folder(const fs::path& a, const fs::path& b) {
    struct stat x{}, y{};
    return ::lstat(a.c_str(), &x) == 0 && ::lstat(b.c_str(), &y) == 0 && S_ISDIR(x.st_mode) && S_ISDIR(y.st_mode) &&
           x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

// What the program made in a folder that may be the user's own (the staging folder or the
// duplicates archive as the settings name them): `recorded` sends the files and folders a row
// records there, each as its rule proves it; the folder itself then goes only when nothing
// else is in it, and otherwise stays with everything else in it.
void recycle_what_we_made(recycle::MassOutcome& out, const fs::path& folder, const fs::path& library_root,
                          const std::vector<vaults::VaultRecord>& other_vaults,
                          const std::function<void(recycle::MassOutcome&)>& recorded) {
    if (!folder_target_allowed(out, folder, library_root, other_vaults)) return;
    // Nothing inside the protected copy is touched, not even what the program recorded there.
    if (auto refused = library::refuse_inside_protected_copy(folder)) {
        out.record_failure(std::move(*refused));
        return;
    }
    recorded(out);
    vaults::RemovalTally tally;
    const bool taken = vaults::recycle_folder_holding_nothing(folder, tally);
    account_tally(out, tally);
    if (!taken)
        out.record_failure(fmt::format("Orrerium left {} where it is: it holds files Orrerium did not make, so only "
                                       "its own went to the Trash",
                                       shown(folder)));
}

// What the catalog records of the files the program put into folders that may be the user's.
struct Recorded {
    struct Copy {
        std::string stored;  // as the row stores it
        std::string hash;
        uint64_t size = 0;
    };
    std::vector<Copy> archived;                    // archived duplicates
    std::vector<fs::path> quarantine_folders;      // folders recycle runs parked files in
    std::vector<staging_copies::LeftFolder> staging_runs;  // Go runs' own folders, as they stand
    // Their copies, each opened where the run's folder was found and held from that look to its
    // send (nothing records their bytes by name); the errno where one could not be opened.
    std::map<std::string, std::expected<trash_acts::HeldFile, int>> staged;
    // Files the catalog records the program made in its working folders (thumbnails, screen
    // versions, held files, catalog backups), by the path they stand at, with what proves them
    // where known.
    std::map<std::string, Copy> made;
};

// Each row of `sql` handed to `take`; a failure says which of the program's records (`what`)
// could not be read.
Result<void> each_row(catalog::Connection& conn, const char* sql, std::string_view what,
                      const std::function<void(catalog::Statement&)>& take) {
    auto st = conn.prepare(sql);
    if (!st) return fail(st.error());
    for (;;) {
        auto row = st->step();
        if (!row) return fail(fmt::format("Orrerium could not read {}: {}", what, row.error()));
        if (!*row) return {};
        take(*st);
    }
}

uint64_t size_at(catalog::Statement& st, int column) { return static_cast<uint64_t>(std::max<int64_t>(st.column_int(column), 0)); }

Result<Recorded> read_recorded(catalog::Connection& conn, const fs::path& root) {
    Recorded r;
    if (auto read = each_row(conn, "SELECT archive_path, hash, size FROM duplicates WHERE raw_linked=0 ORDER BY id",
                             "the archived duplicates",
                             [&](catalog::Statement& st) { r.archived.push_back({st.column_text(0), st.column_text(1), size_at(st, 2)}); });
        !read)
        return fail(read.error());
    if (auto read = each_row(conn, "SELECT DISTINCT quarantine_dir FROM undo_items WHERE quarantine_dir IS NOT NULL",
                             "the undo journal",
                             [&](catalog::Statement& st) {
                                 if (const std::string dir = st.column_text(0); !core::trim_white_space(dir).empty())
                                     r.quarantine_folders.emplace_back(dir);
                             });
        !read)
        return fail(read.error());
    auto runs = staging_copies::recorded_folders(conn);
    if (!runs) return fail(fmt::format("Orrerium could not read the staging folders its imports recorded: {}", runs.error()));
    r.staging_runs = std::move(*runs);
    const auto at = [&](const std::string& stored) {
        const fs::path p(std::string(core::trim_white_space(stored)));
        return (p.is_absolute() ? p : root / p).lexically_normal().string();
    };
    const auto made = [&](int path, int hash, int size) {
        return [&r, &at, path, hash, size](catalog::Statement& st) {
            if (const std::string rel = st.column_text(path); !core::trim_white_space(rel).empty())
                r.made.emplace(at(rel), Recorded::Copy{rel, st.column_text(hash), size_at(st, size)});
        };
    };
    if (auto read = each_row(conn,
                             "SELECT rel_path, COALESCE(bytes,0), COALESCE(content_hash,'') FROM artifacts "
                             "WHERE tier<>'original_copy' ORDER BY rowid",
                             "the thumbnails it recorded", made(0, 2, 1));
        !read)
        return fail(read.error());
    if (auto read = each_row(conn, "SELECT held_rel_path, hash, size FROM review_queue ORDER BY id",
                             "the files it holds for review", made(0, 1, 2));
        !read)
        return fail(read.error());
    // The catalog backups, each recorded as it took its name. Only a plain name of the backups
    // folder is one of them: a row can never make a file elsewhere the program's.
    if (auto read = each_row(conn, "SELECT name, bytes, hash FROM catalog_backups ORDER BY id",
                             "the catalog backups it recorded",
                             [&](catalog::Statement& st) {
                                 const std::string name = st.column_text(0);
                                 const std::string hash = st.column_text(2);
                                 if (name.empty() || name == "." || name == ".." ||
                                     name.find('/') != std::string::npos || hash.empty())
                                     return;
                                 const std::string stored = ".orrerium/backups/" + name;
                                 r.made.emplace(at(stored), Recorded::Copy{stored, hash, size_at(st, 1)});
                             });
        !read)
        return fail(read.error());
    for (const auto& run : r.staging_runs)
        for (const auto& copy : run.copies) {
            const fs::path p = (run.folder / copy).lexically_normal();
            r.made.emplace(p.string(), Recorded::Copy{});
            r.staged.emplace(p.string(), trash_acts::HeldFile::open(p));
        }
    return r;
}

// Whether `p` lies below `folder`, name by name.
bool below(const fs::path& folder, const fs::path& p) {
    const fs::path rel = p.lexically_normal().lexically_relative(folder.lexically_normal());
    return !rel.empty() && rel != "." && *rel.begin() != "..";
}

// A file sent to the Trash only while it is the file proven a moment ago.
void recycle_proven(recycle::MassOutcome& out, file_guard::Guarded<file_guard::Proven> proven) {
    if (!proven) {
        if (proven.error().kind == file_guard::Refusal::Kind::Missing) ++out.skipped_missing;
        else out.record_failure(std::move(proven.error().sentence));
        return;
    }
    account_file(out, recycle::recycle_proven(*proven));
}

// A working folder's files, sorted into what the program recorded making and everything else
// (links, files no row records, entries that cannot be read). Folders are looked into, never
// followed through a link.
struct Sorted {
    std::vector<fs::path> own;
    std::vector<fs::path> strangers;
    // The own files whose row records no content, each opened at the look that sorted it and
    // held until it is sent: nothing else can prove them.
    std::map<std::string, trash_acts::HeldFile> held;
};

std::function<void(const fs::path&)>& folder_sorted() {
    static std::function<void(const fs::path&)> observer;
    return observer;
}

std::function<void(const fs::path&)>& folder_held() {
    static std::function<void(const fs::path&)> observer;
    return observer;
}

// A file the program knows only by where it stands, sent only as the file opened at its look.
Result<recycle::RecycleOutcome> recycle_held(const fs::path& p, const std::expected<trash_acts::HeldFile, int>& held) {
    if (held) return recycle::recycle_held(*held);
    if (held.error() == ENOENT) return recycle::RecycleOutcome{0, false, true};
    return fail(fmt::format("Orrerium did not send {} to the Trash: {}. Nothing was changed.", shown(p),
                            held.error() == ELOOP ? "it is a link, not a file Orrerium made"
                            : held.error() == EISDIR || held.error() == EINVAL
                                ? "it is not the plain file Orrerium made"
                                : "it could not be opened (" + core::errno_text(held.error()) + ")"));
}

// Walked through the folder held, each folder below opened from its parent and each name looked
// at without following a link: a folder on the way turned into a link after the hold leads the
// walk nowhere else. A file the program made but whose row records no content is judged by what
// is opened at its name (an ordinary file, never through a link), and that file is the one held.
void sort_folder(const library::HeldFolder& folder, const Recorded& recorded, Sorted& into) {
    const auto names = folder.names();
    if (!names) {
        into.strangers.push_back(folder.path());
        return;
    }
    for (const std::string& name : *names) {
        const fs::path p = folder.path_of(name);
        const auto st = folder.look(name);
        if (!st) {
            if (errno != ENOENT) into.strangers.push_back(p);  // gone since the listing: nothing to sort
            continue;
        }
        if (S_ISDIR(st->st_mode)) {
            auto below = folder.folder(name, /*make=*/false);
            if (below) sort_folder(*below, recorded, into);
            else if (below.error() != ENOENT) into.strangers.push_back(p);
            continue;
        }
        const std::string key = p.lexically_normal().string();
        const auto row = recorded.made.find(key);
        if (row == recorded.made.end()) {
            into.strangers.push_back(p);
            continue;
        }
        if (row->second.hash.empty()) {
            auto held = trash_acts::HeldFile::open_in(folder, name);
            if (!held) {
                // Gone since the listing: nothing to send. Anything else is not the file listed.
                if (held.error() != ENOENT) into.strangers.push_back(p);
                continue;
            }
            into.held.emplace(key, std::move(*held));
            into.own.push_back(p);
            continue;
        }
        // Proven by its row's content before anything of it goes.
        (S_ISREG(st->st_mode) ? into.own : into.strangers).push_back(p);
    }
}

// One of Orrerium's working folders (inside a hidden .orrerium folder). It goes whole only when
// nothing is in it but what the program recorded making, each file whose row records its
// content still holding it; otherwise its own files go one by one (each proven where its row
// records its content) and the folder stays with everything else, said in the answer. A
// recorded file that no longer holds its recorded bytes is someone else's now, and stays.
//
// `within`, for a folder of the library's own working folder: that folder as the removal held it
// at its start, which the folder is opened from, and `still_ours` asks again, before the folder
// is looked into and before anything of it is sent, whether that is still the folder at its name
// (so a link put there meanwhile leads nothing of someone else's into the Trash).
void recycle_working_folder(recycle::MassOutcome& out, const fs::path& folder, const fs::path& library_root,
                            const std::vector<vaults::VaultRecord>& other_vaults, const Recorded& recorded,
                            const file_guard::Roots& roots, const library::HeldFolder* within = nullptr,
                            const std::function<bool()>& still_ours = {}) {
    if (still_ours && !still_ours()) return;
    // The folder sorted is the one that goes whole: it is held from before it is looked into.
    auto looked = within ? within->folder(folder.filename(), /*make=*/false) : library::HeldFolder::open(folder);
    if (looked) looked->known_as(folder);
    else if (looked.error() == ENOENT) return;  // not there: nothing to do
    if (!folder_target_allowed(out, folder, library_root, other_vaults)) return;
    if (!looked) {
        out.record_failure(fmt::format("Orrerium left {} where it is: it could not be opened ({})", shown(folder),
                                       core::errno_text(looked.error())));
        return;
    }
    if (folder_held()) folder_held()(folder);
    Sorted sorted;
    sort_folder(*looked, recorded, sorted);
    std::erase_if(sorted.own, [&](const fs::path& p) {
        const auto row = recorded.made.find(p.lexically_normal().string());
        if (row == recorded.made.end() || row->second.hash.empty()) return false;
        auto proven = file_guard::prove_file(roots, row->second.stored, row->second.size, row->second.hash,
                                             file_guard::Act::Recycle);
        if (proven || proven.error().kind == file_guard::Refusal::Kind::Missing) return false;
        sorted.strangers.push_back(p);
        return true;
    });
    if (folder_sorted()) folder_sorted()(folder);
    if (still_ours && !still_ours()) return;
    if (sorted.strangers.empty()) {
        vaults::RemovalTally tally;
        vaults::recycle_vault_folder(folder, tally, *looked);
        account_tally(out, tally);
        return;
    }
    for (const fs::path& p : sorted.own) {
        const auto row = recorded.made.find(p.lexically_normal().string());
        if (row != recorded.made.end() && !row->second.hash.empty())
            recycle_proven(out, file_guard::prove_file(roots, row->second.stored, row->second.size, row->second.hash,
                                                       file_guard::Act::Recycle));
        else if (const auto held = sorted.held.find(p.lexically_normal().string()); held != sorted.held.end())
            account_file(out, recycle::recycle_held(held->second));
    }
    const size_t more = sorted.strangers.size() - 1;
    out.record_failure(fmt::format(
        "Orrerium left {} where it is: it holds files Orrerium did not make ({}{}), so only its own went to the Trash",
        shown(folder), shown(sorted.strangers.front()),
        more == 0 ? std::string() : fmt::format(" and {} more", more)));
}

std::function<void()>& catalog_noted() {
    static std::function<void()> observer;
    return observer;
}

std::function<void()>& target_sent() {
    static std::function<void()> observer;
    return observer;
}

void one_target_done() {
    if (target_sent()) target_sent()();
}

// The record, in the data home's store of intents, that a removal of everything is under way
// for one library: the catalog is among what goes, so it cannot hold the record of its own
// removal, and a kill between the first send and the last would otherwise leave rows naming
// files already in the Trash with nothing to say a removal had begun.
constexpr const char* kRemovalKind = "remove_all_data";

Result<int64_t> record_removal(const fs::path& root, bool include_library_copies) {
    auto home = platform::data_home_dir();
    if (!home) return fail(home.error());
    auto store = move_intent::open_home_store(*home);
    if (!store) return fail(std::move(store.error()));
    move_intent::Intent i;
    i.kind = kRemovalKind;
    i.from_path = root.string();
    i.to_path = root.string();
    i.payload = core::Json{{"library", root.string()}, {"include_library_copies", include_library_copies}};
    if (auto begun = move_intent::begin(*store, i); !begun) return fail(std::move(begun.error()));
    return i.id;
}

void end_removal_record(int64_t intent) {
    auto home = platform::data_home_dir();
    if (!home) return;
    // Left in place when the store cannot be reached: the next launch finishes what is left,
    // which is then nothing, and ends it.
    if (auto store = move_intent::open_home_store(*home, /*make=*/false); store && store->handle())
        (void)move_intent::complete(*store, intent);
}

bool nothing_at(const fs::path& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) != 0 && errno == ENOENT;
}

// The library is gone from Orrerium's point of view: the settings stop naming it (so nothing
// opens, and re-creates, a catalog there) and its vault record goes. Every other vault and
// every other setting stays.
void forget_library(command::CallContext& ctx, const fs::path& library_root) {
    settings::Settings next = ctx.state.settings_copy();
    next.library_root.reset();
    vaults::VaultFolders{}.apply_to(next);
    settings::ChangeOptions options;
    options.tolerate_unreachable_protected_copy = true;
    (void)settings::apply_settings_change(ctx.host, ctx.state, std::move(next), options);

    // Under the gate the removal holds.
    auto rec = vaults::reconcile_registry(ctx.state, &ctx.notice, &ctx.host, /*gate_held=*/true);
    const std::string key = core::normalize_path(library_root);
    std::erase_if(rec.registry.vaults, [&](const vaults::VaultRecord& r) { return core::normalize_path(r.path) == key; });
    if (rec.registry.current && core::normalize_path(*rec.registry.current) == key) rec.registry.current.reset();
    (void)vaults::save_registry(rec.data_home, rec.registry);
}

// A working folder `.orrerium` of the library, the RAW vault or the video folder, held from the
// removal's start: everything of it is opened from the folder held, and before each step that
// reads or sends through it the removal asks again whether its name still leads to that folder
// (never a link), so a link put there, before the start or after it, leads nothing of someone
// else's into the Trash. Said once; after that nothing more of it goes.
class WorkingFolderHold {
  public:
    // `base`'s working folder as it stands now; `base` itself is opened as the settings name it.
    static WorkingFolderHold of(const fs::path& base) {
        WorkingFolderHold h;
        h.base_ = base;
        h.at_ = base / std::string(library::kOwnFolderName);
        const int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return h;  // nothing there, or nothing to reach: nothing of it goes
        const auto held_base = library::HeldFolder::adopt(fd, base);
        auto dot = held_base.folder(std::string(library::kOwnFolderName), /*make=*/false);
        if (dot) {
            h.id_ = dot->id();
            h.held_ = std::move(*dot);
        } else if (dot.error() != ENOENT) {
            h.refused_at_start_ = true;
        }
        return h;
    }
    // The library's own working folder, held as the removal found it at its start.
    static WorkingFolderHold library_own(const fs::path& root) {
        WorkingFolderHold h;
        h.base_ = root;
        h.at_ = root / std::string(library::kOwnFolderName);
        if (auto held = library::HeldFolder::open(h.at_)) {
            h.id_ = held->id();
            h.held_ = std::move(*held);
        }
        return h;
    }

    const fs::path& path() const { return at_; }
    const library::HeldFolder* held() const { return held_ ? &*held_ : nullptr; }
    bool gone_astray() const { return astray_; }

    // Whether it may still be read and sent through; the first time it may not, the answer's
    // sentence says why.
    bool still_ours(recycle::MassOutcome& out) {
        if (astray_) return false;
        std::optional<std::string> why;
        const auto linked = catalog::linked_place(base_);
        if (linked && linked->folder)
            why = fmt::format("it is {}a link{}, and what it leads to", refused_at_start_ ? "" : "now ",
                              linked->leads.empty() ? std::string() : " to " + linked->leads);
        else if (nothing_at(at_))
            return false;  // nothing there: nothing of it to send
        else if (!id_ || library::folder_id(at_) != id_)
            why = refused_at_start_ ? std::string("it is not a folder of Orrerium's own, and what stands there")
                                    : std::string("another folder stands at its name now than the one it began with, "
                                                  "and that folder");
        if (!why) return true;
        astray_ = true;
        out.record_failure(fmt::format("Orrerium sent nothing {}from {}: {} is not this library's to send to the "
                                       "Trash. What was {}there stays.",
                                       refused_at_start_ ? "" : "more ", shown(at_), *why,
                                       refused_at_start_ ? "" : "still "));
        return false;
    }

  private:
    fs::path base_, at_;
    std::optional<library::HeldFolder> held_;
    std::optional<library::FolderId> id_;
    bool refused_at_start_ = false;  // a link (or no folder) stood there when the removal began
    bool astray_ = false;
};

}  // namespace

// The removal itself. `resumed` is the record of a removal a kill cut short, finished at
// launch: it is not recorded again, and a catalog already gone with the rest says that only
// what comes after it (the settings) is left to do.
static Result<recycle::MassOutcome> remove_everything(command::CallContext& ctx, bool include_library_copies,
                                               std::optional<int64_t> resumed) {
    // The catalog goes away with everything else, so there is no undo left to retire.
    auto gate = jobs::try_take_work_gate(ctx.state);
    if (!gate) return fail(jobs::kGateBusy);
    const settings::Settings s = ctx.state.settings_copy();
    auto root_or = stats::library_root_or_err(s);
    if (!root_or) return fail(std::move(root_or.error()));
    const fs::path root = *root_or;
    const fs::path work = root / ".orrerium";
    // A working folder turned into a link since the library was chosen leads to someone else's
    // files (another library's catalog among them): nothing there is this library's to send.
    if (auto linked = catalog::linked_place(root))
        return fail(fmt::format("Orrerium removed nothing: {} is a link{}, not the library's own {}, and what it "
                                "leads to is not this library's to send to the Trash. Put the {} itself back in "
                                "place of the link, then try again.",
                                shown(linked->at), linked->leads.empty() ? std::string() : " to " + linked->leads,
                                linked->folder ? "working folder" : "catalog", linked->folder ? "folder" : "file"));
    const auto roots = file_guard::Roots::of(root, s);
    // The working folder the look above found is held from here to the end: every step that
    // reads or sends through it asks first whether its name still leads to that folder, by the
    // same rule, so a link put there later leads nothing of someone else's into the Trash. The
    // RAW vault's and the video folder's working folders are held the same way, from the start.
    auto work_hold = WorkingFolderHold::library_own(root);
    std::vector<std::pair<WorkingFolderHold, std::vector<const char*>>> beside;
    if (auto vault = settings::raw_vault_dir(s))
        beside.emplace_back(WorkingFolderHold::of(*vault), std::vector{"thumbs", "derived"});
    if (auto videos = settings::video_folder(s))
        beside.emplace_back(WorkingFolderHold::of(*videos), std::vector{"thumbs"});

    recycle::MassOutcome out;
    const auto work_still_ours = [&]() -> bool { return work_hold.still_ours(out); };
    Recorded recorded;
    bool own_record = false;  // the record of this removal was made here, and ends here
    // Before the first send, whatever goes first.
    const auto record_first = [&]() -> Status {
        if (resumed) return {};
        auto recorded_removal = record_removal(root, include_library_copies);
        if (!recorded_removal)
            return fail(fmt::format("Orrerium removed nothing: it could not record the removal it was about to make, "
                                    "which it needs to finish it should it be cut short: {}",
                                    recorded_removal.error()));
        resumed = *recorded_removal;
        own_record = true;
        return {};
    };
    {
        // What the program put into folders that may be the user's is known only from the
        // catalog, which goes last.
        const bool catalog_gone = resumed && nothing_at(work / "catalog.db");
        auto conn = catalog_gone ? Result<catalog::Connection>(fail("the catalog went before the run was cut short"))
                                 : catalog::open_catalog(root);
        if (!conn && include_library_copies && !catalog_gone) return fail(std::move(conn.error()));
        // Without the copies asked for, a catalog that cannot be read leaves nothing known as
        // the program's in the user's folders: they keep all they hold.
        if (conn) {
            auto read = read_recorded(*conn, root);
            if (!read) return fail(std::move(read.error()));
            recorded = std::move(*read);
        }
        if (conn && include_library_copies) {
            // A linked RAW is the user's own file, catalogued where it lies: whatever row
            // names it, it is never sent away.
            std::vector<int64_t> photos;
            std::vector<std::string> unowned;
            auto st = conn->prepare(
                "SELECT p.id, a.rel_path FROM artifacts a LEFT JOIN photos p ON p.id=a.photo_id "
                "WHERE a.tier='original_copy' AND COALESCE(p.raw_linked,0)=0 ORDER BY a.rowid");
            if (!st) return fail(st.error());
            for (;;) {
                auto row = st->step();
                if (!row)
                    return fail(fmt::format("Orrerium could not read the library's protected original copies: {}",
                                            row.error()));
                if (!*row) break;
                if (st->is_null(0)) unowned.push_back(st->column_text(1));
                else photos.push_back(st->column_int(0));
            }
            if (auto linked = conn->query_int("SELECT COUNT(*) FROM photos WHERE raw_linked<>0"); linked && *linked)
                out.linked_originals_untouched = **linked;
            if (auto recorded_first = record_first(); !recorded_first) return fail(recorded_first.error());
            // Each copy goes only while the guard proves it the photo's own file (its length and
            // content): another file standing at a photo's place stays, with the guard's sentence.
            for (const int64_t id : photos) {
                recycle_proven(out, file_guard::prove_photo(*conn, roots, id, file_guard::Act::Recycle));
                one_target_done();
            }
            // A copy whose photo row is gone has nothing to prove it by.
            for (const auto& rel : unowned) {
                if (core::trim_white_space(rel).empty()) continue;
                auto there = file_guard::open_recorded(roots, rel, file_guard::Act::Recycle);
                if (!there && there.error().kind == file_guard::Refusal::Kind::Missing) ++out.skipped_missing;
                else
                    out.record_failure(fmt::format("Orrerium did not send to the Trash {}: no photo row says what "
                                                   "it holds. Nothing was changed.",
                                                   shown(root / fs::path(std::string(core::trim_white_space(rel))))));
            }
        }
    }  // closed before the catalog files are sent away
    // Nothing has gone yet: the removal is recorded before its first send, whatever it sends.
    if (auto recorded_first = record_first(); !recorded_first) return fail(recorded_first.error());


    // This vault's data only: a folder setting that reaches into another vault is refused.
    std::vector<vaults::VaultRecord> others =
        vaults::reconcile_registry(ctx.state, &ctx.notice, &ctx.host, /*gate_held=*/true).registry.vaults;
    std::erase_if(others, [&](const vaults::VaultRecord& v) {
        return core::normalize_path(v.path) == core::normalize_path(root);
    });

    // The catalog files as the connections just closed left them, each identity whole (device,
    // inode, length, times): only those files go at the end, after the working folders, and
    // another file put at a catalog file's name meanwhile (or a link) stays. Nothing here opens
    // them: a descriptor of ours closed would give up the locks other connections hold.
    const fs::path catalog_file = work / "catalog.db";
    std::vector<std::pair<fs::path, std::optional<own_file::Identity>>> catalog_files;
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const fs::path p(catalog_file.native() + suffix);
        catalog_files.emplace_back(p, own_file::identity_of(p));
    }
    if (catalog_noted()) catalog_noted()();

    // The library's hidden working folder holds only what the program made.
    const std::optional<fs::path> staging = settings::staging_folder(s);
    const bool own_staging = staging && same_folder(*staging, work / "staging");
    // Its staging folder goes whole even when the settings now name another one: a run made
    // before the change may have left its copies there.
    for (const char* own : {"derived", "thumbs", "review", "backups", "staging"}) {
        if (work_hold.held())
            recycle_working_folder(out, work / own, root, others, recorded, roots, work_hold.held(), work_still_ours);
        one_target_done();
    }
    // The folders Go runs made for their staging copies, each recorded before it was made,
    // wherever the staging folder was then: the copies a run left in its own folder go, and the
    // folder once nothing else is in it. Those inside the library's own staging folder went
    // with it above.
    for (const auto& run : recorded.staging_runs) {
        if (below(work, run.folder) && !work_still_ours()) continue;
        recycle_what_we_made(out, run.folder, root, others, [&](recycle::MassOutcome& o) {
            for (const auto& copy : run.copies) {
                const fs::path p = (run.folder / copy).lexically_normal();
                if (const auto held = recorded.staged.find(p.string()); held != recorded.staged.end())
                    account_file(o, recycle_held(p, held->second));
            }
        });
    }
    // A staging folder the user chose keeps everything but what recycle runs recorded parking
    // there and the runs' folders above.
    if (staging && !own_staging)
        recycle_what_we_made(out, *staging, root, others, [&](recycle::MassOutcome& o) {
            for (const auto& parked : recorded.quarantine_folders)
                if (same_folder(parked.parent_path(), *staging)) recycle_own_folder(o, parked, root, others);
        });
    // The duplicates archive: the archived copies the catalog records there, each proven.
    if (auto archive = settings::duplicates_archive_dir(s)) {
        recycle_what_we_made(out, *archive, root, others, [&](recycle::MassOutcome& o) {
            for (const auto& copy : recorded.archived) {
                if (!below(*archive, fs::path(std::string(core::trim_white_space(copy.stored))))) continue;
                recycle_proven(o, file_guard::prove_file(roots, copy.stored, copy.size, copy.hash,
                                                         file_guard::Act::Recycle));
            }
        });
    }
    for (auto& [hold, folders] : beside) {
        const auto still_ours = [&hold, &out] { return hold.still_ours(out); };
        if (!still_ours() || !hold.held()) continue;
        for (const char* own : folders)
            recycle_working_folder(out, hold.path() / own, root, others, recorded, roots, hold.held(), still_ours);
    }

    const bool catalog_astray = !work_still_ours() && work_hold.gone_astray();
    for (const auto& [p, noted] : catalog_files) {
        if (catalog_astray) break;
        if (!noted) {
            if (nothing_at(p)) ++out.skipped_missing;
            else
                out.record_failure(fmt::format("Orrerium did not send {} to the Trash: it is not the ordinary file "
                                               "Orrerium found there when its catalog closed. Nothing was changed.",
                                               shown(p)));
            continue;
        }
        if (nothing_at(p)) {
            ++out.skipped_missing;
            continue;
        }
        if (auto sent = recycle::send_own_to_bin(p, *noted); !sent) out.record_failure(sent.error());
        else out.record_recycled(static_cast<int64_t>(noted->size));
    }

    if (auto originals = settings::default_originals_dir(s.originals_vault_dir.value_or("")))
        out.originals_vault_left = shown(*originals);

    // Only once the catalog is really gone: a catalog that stayed keeps its vault listed, so
    // the user can close what holds it and try again.
    if (nothing_at(catalog_file)) forget_library(ctx, root);
    if (own_record) end_removal_record(*resumed);
    return out;
}

// At launch, a removal of everything a kill cut short is finished, not taken back: the user
// asked for everything to go and said so twice, what went is in the Trash with no record of
// where, and a library given back half would miss the files that went. Only while the settings
// still name the library the record names: one they no longer name was already forgotten, all
// the rest gone before it.
static Result<std::string> settle_cut_short_removal(command::CallContext& ctx, const move_intent::Intent& i) {
    const std::string library = i.payload.value("library", std::string());
    const bool copies = i.payload.value("include_library_copies", false);
    if (library.empty()) return fail("its record names no library, so nothing was removed");
    settings::Loaded loaded = settings::load_settings();
    const settings::Settings& s = loaded.settings;
    if (!s.library_root || core::normalize_path(*s.library_root) != core::normalize_path(library))
        return fmt::format("Remove all data for {}, cut short when Orrerium last closed, had already finished",
                           library);
    // What the removal decides from (the folders it may send, the protected copy it never
    // touches) is the saved settings, as the command would have found them.
    ctx.state.replace_settings(s);
    settings::refresh_managed_roots(s);
    auto done = remove_everything(ctx, copies, i.id);
    if (!done) return fail(fmt::format("Remove all data for {} could not be finished: {}", library, done.error()));
    return fmt::format("Remove all data for {}, cut short when Orrerium last closed, was finished: {} item(s) to the "
                       "Trash, {} error(s){}",
                       library, done->files_recycled, done->error_count,
                       done->errors.empty() ? std::string() : " (" + done->errors.front() + (done->errors.size() > 1 ? ", ..." : "") + ")");
}

Result<recycle::MassOutcome> run_remove_all_data(command::CallContext& ctx, bool include_library_copies) {
    return remove_everything(ctx, include_library_copies, std::nullopt);
}

Result<recycle::MassOutcome> remove_all_data(command::CallContext& ctx, bool include_library_copies) {
    return run_remove_all_data(ctx, include_library_copies);
}

void register_removal_settler(command::CallContext ctx) {
    move_intent::register_launch_settler_saying(
        kRemovalKind, [ctx](catalog::Connection&, const file_guard::Roots&, const move_intent::Intent& i) mutable {
            return settle_cut_short_removal(ctx, i);
        });
}

void observe_removal_targets(std::function<void()> observer) { target_sent() = std::move(observer); }

void observe_working_folder_sorted(std::function<void(const fs::path&)> observer) { folder_sorted() = std::move(observer); }

void observe_working_folder_held(std::function<void(const fs::path&)> observer) { folder_held() = std::move(observer); }

void observe_catalog_files_noted(std::function<void()> observer) { catalog_noted() = std::move(observer); }

}  // namespace upkeep
