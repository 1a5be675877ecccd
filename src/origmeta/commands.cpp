#include "origmeta/commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "core/filekinds.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/utf8.h"
#include "jobs/gate.h"
#include "library/file_acts.h"
#include "library/file_guard.h"
#include "library/folder_identity.h"
#include "library/held_folder.h"
#include "library/own_file.h"
#include "library/protected_copy_rows.h"
#include "origmeta/best_copy.h"
#include "origmeta/embed_original.h"
#include "origmeta/import_merge.h"
#include "origmeta/write_back.h"
#include "origmeta/write_back_photo.h"
#include "sidecars/sidecar_record.h"
#include "platform/digest.h"
#include "platform/durable.h"
#include "settings/settings.h"
#include "sidecars/sidecar_record.h"
#include "sidecars/sidecars.h"

namespace fs = std::filesystem;

namespace origmeta {

namespace {

struct Library {
    fs::path root;
    catalog::Connection conn;
};

Result<Library> open_library(command::CallContext& ctx) {
    const auto settings = ctx.state.settings_copy();
    if (!settings.library_root || core::trim_white_space(*settings.library_root).empty())
        return fail(kChooseLibraryFirst);
    fs::path root(*settings.library_root);
    auto conn = catalog::open_catalog(root);
    if (!conn) return fail(std::move(conn.error()));
    return Library{std::move(root), std::move(*conn)};
}

// The gate for the whole of an apply or undo; the refusal names what holds it.
Result<jobs::WorkGateGuard> take_gate(command::CallContext& ctx) {
    if (auto held = jobs::refuse_if_gate_held(ctx.state); !held) return fail(std::move(held.error()));
    auto guard = jobs::begin_exclusive_change(ctx.state);
    if (!guard)
        return fail(jobs::gate_refusal_message(ctx.state.pause_requested->load() || ctx.state.stop_requested->load()));
    return guard;
}

int64_t count_or_zero(catalog::Connection& conn, const char* sql, std::optional<std::string_view> text) {
    auto st = conn.prepare(sql);
    if (!st) return 0;
    if (text) st->bind(1, *text);
    auto row = st->step();
    if (!row || !*row) return 0;
    return st->column_int(0);
}

// Puts `bytes` back as `file` through a recorded temporary beside it: recorded, created under
// a name only this undo uses, read back, given the file's permissions, flushed, and renamed
// over the file proven (or, where nothing stood, to its name without replacing anything)
// inside one transaction with `follow`, the catalog writes that say what the file holds
// again (taken before the rename, so a catalog that cannot be written leaves the file as it
// is). A kill after the rename is finished at the next launch by the record. A user's file or a
// link beside it is never written through. Nothing, or why the file was not put back (when the
// rename happened and the catalog could not follow, the record stays for the next launch).
std::optional<std::string> restore_file(catalog::Connection& conn, const fs::path& file, const Bytes& bytes,
                                        const file_guard::Proven* proven,
                                        const std::function<Status(catalog::Connection&)>& follow) {
    const auto refused = [&](std::string why) {
        return std::optional<std::string>(fmt::format("{} could not be put back ({})", file.string(), why));
    };
    struct stat st{};
    const mode_t mode = ::stat(file.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
    auto tmp = own_file::RecordedTemporary::record(conn, own_file::kRewriteTemporaryKind, file,
                                                   core::utf8_lossy(file.string()));
    if (!tmp) return refused(tmp.error());
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // With the file's own permission bits exactly, not narrowed by the process's umask; forced
    // to disk.
    if (auto written = tmp->write(text, mode, /*exact_mode=*/true); !written) return refused(written.error());
    const auto back = read_whole_file(tmp->path());
    if (!back || *back != bytes) return refused("its new copy did not read back");
    auto tx = catalog::Transaction::begin(conn);
    if (!tx) return refused("Orrerium could not record it: " + tx.error());
    // A proven file is replaced through the folder it was proven in, only while its name still
    // leads to the file proven.
    if (proven) {
        if (auto same = proven->still_the_same(); !same) return std::optional<std::string>(same.error().sentence);
        if (auto placed = tmp->replace_proven(*proven); !placed) return refused(placed.error());
    } else if (auto placed = tmp->place_new_target(); !placed) {
        // Nothing stood at the name when the undo looked: it is made there, never over a file
        // put there since.
        return refused(placed.error());
    }
    Status followed = follow(conn);
    if (followed) followed = tmp->complete();
    if (followed) followed = tx->commit();
    if (!followed) {
        tmp->leave_for_launch();
        return fmt::format("{} holds its bytes from before the run again, but the catalog could not follow ({}); "
                           "Orrerium records it when it next starts",
                           file.string(), followed.error());
    }
    return std::nullopt;
}

// What the file holds now, when it is not what the backup holds, is copied beside the backup
// as <backup>.before-undo[-N] first: an edit made after the run (another program's work
// in the sidecar) is never lost to an undo. Each copy is a new file under a name nothing
// held. False when that copy cannot be made.
bool keep_current_aside(const fs::path& file, const fs::path& backup) {
    const auto current = read_whole_file(file);
    if (!current) return true;  // nothing there to lose
    const auto kept = read_whole_file(backup);
    if (kept && *kept == *current) return true;
    for (int n = 1; n < 1000; ++n) {
        fs::path aside = backup;
        aside += n == 1 ? std::string(".before-undo") : ".before-undo-" + std::to_string(n);
        const NewFile made = write_new_file(aside, *current);
        if (made == NewFile::Taken) continue;
        return made == NewFile::Written;
    }
    return false;
}

// Two names of one file or folder: the same text, or the same place as the system knows it (the
// library named through a link or another mount since the run recorded its paths).
bool same_place(const fs::path& a, const fs::path& b) {
    if (a.lexically_normal() == b.lexically_normal()) return true;
    return library::Place::of(a).same_as(library::Place::of(b));
}

// The bytes of a backup the run made, read only from the run's own backup folder, held open
// (`run_folder`): its recorded folder must be that very folder, whatever name it was recorded
// under, and the backup is opened there by its name without following a link.
std::optional<Bytes> read_run_backup(const std::optional<library::HeldFolder>& run_folder, const fs::path& backup) {
    if (!run_folder || !backup.has_parent_path() || !backup.has_filename()) return std::nullopt;
    if (!library::Place::of(backup.parent_path()).same_as(run_folder->place())) return std::nullopt;
    const int fd = run_folder->open_file(backup.filename().string());
    if (fd < 0) return std::nullopt;
    Bytes out;
    uint8_t buf[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    ::close(fd);
    return out;
}

bool is_sidecar_name(const fs::path& file) { return core::ascii_lower(file.extension().string()) == ".xmp"; }

// Where the photo's own library file is recorded to be, whatever stands there now.
std::optional<fs::path> own_place(catalog::Connection& conn, const fs::path& library_root, int64_t photo_id) {
    auto row = file_guard::read_photo(conn, photo_id);
    if (!row) return std::nullopt;
    auto place = file_guard::place_of(file_guard::Roots::library_only(library_root), row->rel_path,
                                      file_guard::Act::Overwrite);
    if (!place) return std::nullopt;
    return place->lexically_normal();
}

// Where the photo's files stand now, as its rows name them: its own library file and its
// protected-copy file.
std::vector<fs::path> photo_places_now(catalog::Connection& conn, const fs::path& library_root, int64_t photo_id) {
    std::vector<fs::path> out;
    if (auto own = own_place(conn, library_root, photo_id)) out.push_back(*own);
    if (auto st = conn.prepare("SELECT vault_path FROM originals_files WHERE photo_id=?1")) {
        st->bind(1, photo_id);
        if (auto row = st->step(); row && *row) {
            const std::string vault(core::trim_white_space(st->column_text(0)));
            if (!vault.empty()) out.push_back(fs::path(vault).lexically_normal());
        }
    }
    return out;
}

// Whether `file`, a file a run wrote into for the photo, is still one of the photo's: its own
// library file or protected-copy file where their rows name them now, or the side file that
// pairs with one of them (the one its companion row names, gone or not; without such a row,
// one at its side-file names). A photo moved since (filed into another folder, its side file
// with it) has none of them at the places the run wrote, and whatever stands there now, or
// nothing, is not its.
bool still_the_photos(catalog::Connection& conn, const std::vector<fs::path>& places, int64_t photo_id,
                      const fs::path& file) {
    const fs::path normal = file.lexically_normal();
    for (const auto& place : places) {
        if (!is_sidecar_name(file)) {
            if (same_place(place, file)) return true;
            continue;
        }
        const auto pairing = sidecar_record::pair_photo_sidecar(conn, photo_id, place);
        if (pairing.paired && same_place(pairing.paired->path, file)) return true;
        if (pairing.gone && pairing.gone->lexically_normal() == normal) return true;
        if (pairing.paired || pairing.gone) continue;
        for (const auto& candidate : sidecars::sidecar_path_variants(place))
            if (candidate.lexically_normal() == normal) return true;
    }
    return false;
}

// A photo Orrerium filed into another folder since the run (a filing, a restructure, a review's
// move) is no longer where the run wrote into it, but its rows say where its file and the side
// file that went with it are now: the run's rows of the library file it wrote into, and of that
// side file, are read at those places from here on, so every proof the undo makes holds there
// as it would have at the old ones (the library file proven against its row and holding the
// bytes the run left, the side file holding what the run left in it). The same holds for its
// protected-copy file, whose own place changes apart from the photo's (the copy's folder chosen
// anew and the copies made there, a vault moved or pointed at another mount point): the run's
// row of the copy it wrote into is read where the copy's row names it now, and so is the side
// file beside it. Only one file of each kind is followed, inside the library for the library
// file and outside it for the copy, and a file only while the run's row records the bytes the
// run left: a backup from before those were kept has nothing to prove the file there by. A file
// another program moved leaves its row naming the old place, so it is not followed, and stays
// refused.
template <typename R>
void follow_refiled_photo(catalog::Connection& conn, const fs::path& library_root, int64_t photo,
                          const std::vector<fs::path>& places, std::vector<R*>& photo_rows) {
    const auto follow = [&](bool side_file, bool in_library, const std::optional<fs::path>& to) {
        std::optional<fs::path> from;
        for (R* r : photo_rows) {  // newest first
            if (is_sidecar_name(r->file) != side_file) continue;
            if (!side_file && r->kind == kCreatedSidecarKind) continue;
            const fs::path file = fs::path(r->file).lexically_normal();
            if (still_the_photos(conn, places, photo, file)) {
                if (to && same_place(*to, file)) return;  // the run wrote there already: nothing to follow
                continue;
            }
            // The library's files and the protected copy's are followed each to their own.
            if (library::is_within(file, library_root) != in_library) continue;
            if (from && *from == file) continue;
            if (from) return;
            if (!side_file && r->after.empty()) return;
            from = file;
        }
        if (!from || !to) return;
        for (R* r : photo_rows)
            if (fs::path(r->file).lexically_normal() == *from) r->file = core::utf8_lossy(to->string());
    };
    // A side file no row names at the photo's new side-file name is not the one that went with it.
    const auto recorded_side_file = [&](const fs::path& beside) {
        const auto pairing = sidecar_record::pair_photo_sidecar(conn, photo, beside);
        return pairing.paired && pairing.paired->recorded
                   ? std::optional<fs::path>(pairing.paired->path.lexically_normal())
                   : std::nullopt;
    };
    if (const auto own = own_place(conn, library_root, photo)) {
        follow(false, true, own);
        follow(true, true, recorded_side_file(*own));
    }
    // The copy's side file is the one the copy's row records beside it.
    std::optional<fs::path> copy, copy_side_file;
    if (auto st = conn.prepare("SELECT vault_path, COALESCE(sidecar_path, '') FROM originals_files WHERE photo_id=?1")) {
        st->bind(1, photo);
        if (auto row = st->step(); row && *row) {
            const std::string vault(core::trim_white_space(st->column_text(0)));
            if (!vault.empty()) copy = fs::path(vault).lexically_normal();
            const fs::path side = fs::path(st->column_text(1)).lexically_normal();
            if (copy && !side.empty() && side.parent_path() == copy->parent_path()) copy_side_file = side;
        }
    }
    if (copy && !library::is_within(*copy, library_root)) {
        follow(false, false, copy);
        follow(true, false, copy_side_file);
    }
}

}  // namespace

Result<core::Json> original_meta_status(command::CallContext& ctx) {
    auto lib = open_library(ctx);
    if (!lib) return fail(std::move(lib.error()));
    auto& conn = lib->conn;
    int64_t photos = 0, fields = 0;
    for (const auto& p : origmeta::load_meta_fields(conn, 0)) {
        ++photos;
        fields += static_cast<int64_t>(p.fields.size());
    }
    const char* by_kind = "SELECT COUNT(*) FROM original_meta_writes WHERE written_to=?1";
    core::Json out = core::Json::object();
    out["photos_owed"] = photos;
    out["fields_owed"] = fields;
    out["written_embedded"] = count_or_zero(conn, by_kind, "embedded");
    out["written_sidecar"] = count_or_zero(conn, by_kind, "sidecar");
    out["written_both"] = count_or_zero(conn, by_kind, "both");
    out["refused"] = count_or_zero(conn, by_kind, "refused");
    out["last_run_id"] = count_or_zero(conn, "SELECT COALESCE(MAX(run_id),0) FROM original_meta_writes", std::nullopt);
    return out;
}

Result<WriteBackRun> original_meta_apply(command::CallContext& ctx, std::optional<int64_t> limit) {
    auto gate = take_gate(ctx);
    if (!gate) return fail(std::move(gate.error()));
    auto lib = open_library(ctx);
    if (!lib) return fail(std::move(lib.error()));
    return write_back_run(lib->conn, lib->root, limit.value_or(kDefaultApplyLimit));
}

namespace {

// undo_run's work; `left` gathers the photos with a file the run wrote that is not put back.
Result<int64_t> undo_run_files(catalog::Connection& conn, const fs::path& library_root, int64_t run_id,
                               std::vector<std::string>* refusals, std::set<int64_t>& left) {
    // Only backups the run itself made are read: a row naming any other file proves nothing.
    std::optional<library::HeldFolder> run_folder;
    // (The library folder is reached as the settings name it; nothing below it through a link.)
    if (auto own = library::HeldFolder::open(library_root / ".orrerium"))
        if (auto held = own->folder(fs::path("origmeta-backups") / std::to_string(run_id), /*make=*/false))
            run_folder = std::move(*held);
    struct Row {
        int64_t photo = 0;
        std::string kind, file, backup, hash, after;
    };
    std::vector<Row> rows;
    {
        auto st = conn.prepare(
            "SELECT photo_id, kind, file_path, backup_path, before_hash, after_hash FROM original_meta_backups "
            "WHERE run_id=?1 "
            "ORDER BY id DESC");
        if (!st) return fail(std::move(st.error()));
        st->bind(1, run_id);
        while (true) {
            auto row = st->step();
            if (!row) break;
            if (!*row) break;
            rows.push_back({st->column_int(0), st->column_text(1), st->column_text(2), st->column_text(3),
                            st->column_text(4), st->column_text(5)});
        }
    }
    // The rows photo by photo, each photo's newest first: a photo's own library file is
    // overwritten only once proven to be the file its row means (holding what the run wrote
    // into it), and a photo refused keeps every file as it is. One proof is held at a time.
    std::vector<int64_t> order;
    std::map<int64_t, std::vector<Row*>> by_photo;
    for (auto& r : rows) {
        if (r.file.empty()) continue;
        auto& list = by_photo[r.photo];
        if (list.empty()) order.push_back(r.photo);
        list.push_back(&r);
    }

    int64_t put_back = 0;
    std::set<int64_t> rewound;  // photos with a file now as it was before the run
    // What is said about each photo that is not wholly put back.
    const auto name_of = [&](int64_t photo) {
        const auto row = file_guard::read_photo(conn, photo);
        return row ? std::string(core::trim_white_space(row->rel_path)) : fmt::format("photo {}", photo);
    };
    const auto leave = [&](int64_t photo, bool touched, const std::string& why) {
        left.insert(photo);
        if (refusals)
            refusals->push_back(touched ? fmt::format("{}: only part of it was put back \u2014 {}. What is still "
                                                      "as the run left it keeps its backup, and the undo can be run "
                                                      "again.",
                                                      name_of(photo), why)
                                        : fmt::format("{}: left as it was, with the details the run wrote \u2014 {}. "
                                                      "Its backups are kept, and the undo can be run again.",
                                                      name_of(photo), why));
    };
    for (const int64_t photo : order) {
        // The files put back first, each newest backup first; the sidecars the run made go
        // last, only once every file of the photo is back: a photo that cannot be put back
        // keeps everything the run left.
        std::vector<const Row*> photo_rows;
        for (const Row* rp : by_photo[photo])
            if (rp->kind != kCreatedSidecarKind) photo_rows.push_back(rp);
        for (const Row* rp : by_photo[photo])
            if (rp->kind == kCreatedSidecarKind) photo_rows.push_back(rp);
        // Every file the run wrote into for the photo must still be one of its own: a photo moved
        // since keeps what the run wrote, with its backups, and nothing at its old places is put
        // back over or made. A photo Orrerium itself filed elsewhere since is followed first.
        const auto places = photo_places_now(conn, library_root, photo);
        follow_refiled_photo(conn, library_root, photo, places, by_photo[photo]);
        const auto moved_from = std::find_if(photo_rows.begin(), photo_rows.end(), [&](const Row* r) {
            return r->kind != kCreatedSidecarKind && !still_the_photos(conn, places, photo, fs::path(r->file));
        });
        if (moved_from != photo_rows.end()) {
            left.insert(photo);
            if (refusals)
                refusals->push_back(
                    places.empty()
                        ? fmt::format("{}: this photo is no longer in the library, so nothing at its old place ({}) "
                                      "was touched, and its backups are kept",
                                      name_of(photo), (*moved_from)->file)
                        : fmt::format("{}: this photo was moved since the details were written into it, so nothing at "
                                      "its old place ({}) was touched; it keeps the details, and its backups are kept",
                                      name_of(photo), (*moved_from)->file));
            continue;
        }
        std::optional<file_guard::Proven> proof;
        const auto own = own_place(conn, library_root, photo);
        // The newest of the run's rows for the photo's own file (the rows come newest first).
        const auto own_row = !own ? photo_rows.end() : std::find_if(photo_rows.begin(), photo_rows.end(), [&](const Row* r) {
            return r->kind != kCreatedSidecarKind && !is_sidecar_name(r->file) && same_place(*own, r->file);
        });
        if (own_row != photo_rows.end()) {
            auto proven = file_guard::prove_photo(conn, file_guard::Roots::library_only(library_root), photo,
                                                  file_guard::Act::Overwrite);
            if (!proven) {
                left.insert(photo);
                if (refusals) refusals->push_back(std::move(proven.error().sentence));
                continue;
            }
            // The backup goes back only over the bytes the run wrote (or over its own bytes, put
            // back by an earlier undo): otherwise a rotation, a black-out or another write
            // changed the file since, and the older bytes would undo that change.
            auto holds = proven->content_hash();
            if (!holds) {
                left.insert(photo);
                if (refusals) refusals->push_back(std::move(holds.error().sentence));
                continue;
            }
            const Row& own_bytes = **own_row;
            // A backup an older version made has no record of what it wrote: the guard's proof
            // against the catalog's bytes is all there is, as it was then.
            if (!own_bytes.after.empty() && *holds != own_bytes.hash && *holds != own_bytes.after) {
                left.insert(photo);
                if (refusals)
                    refusals->push_back(fmt::format(
                        "{}: the file was changed after the details were written into it (a rotation, a black-out or "
                        "another write), so that later change was kept, its backup was kept and nothing was changed",
                        name_of(photo)));
                continue;
            }
            proof = std::move(*proven);
        }
        // The photo's protected-copy file the run wrote into is put back the same way: proven
        // against its own row, and only over the bytes the run wrote there (or its own bytes,
        // put back by an earlier undo). Whatever else stands at its place is someone's, and stays.
        std::optional<file_guard::Proven> vault_proof;
        bool vault_refused = false;
        for (const Row* rp : photo_rows) {
            if (rp->kind == kCreatedSidecarKind || is_sidecar_name(rp->file)) continue;
            if (own && same_place(*own, rp->file)) continue;
            auto proven = prove_protected_copy_file(conn, library_root, photo, fs::path(rp->file),
                                                    file_guard::Act::Overwrite);
            if (!proven) continue;  // not the file the photo's protected-copy row records
            file_guard::Guarded<std::string> holds = std::unexpected(file_guard::Refusal{});
            if (*proven) holds = (*proven)->content_hash();
            else holds = std::unexpected(std::move(proven->error()));
            if (!holds) {
                vault_refused = true;
                left.insert(photo);
                if (refusals) refusals->push_back(std::move(holds.error().sentence));
            } else if (!rp->after.empty() && *holds != rp->hash && *holds != rp->after) {
                vault_refused = true;
                left.insert(photo);
                if (refusals)
                    refusals->push_back(fmt::format(
                        "{}: the file was changed after the details were written into it, so that later change was "
                        "kept, its backup was kept and nothing was changed",
                        rp->file));
            } else {
                vault_proof = std::move(**proven);
            }
            break;  // the newest of the run's rows for that file
        }
        if (vault_refused) continue;
        // A sidecar the run rewrote goes back only while it holds what the run left in it (or the
        // text from before the run, put back by an earlier undo): an edit another program made
        // since is theirs, and stays, with its backup. It is opened without following a link and
        // replaced only while its name still leads to the file opened. Nothing standing at its
        // name has nothing to lose: the backup is put back there.
        std::map<std::string, file_guard::Proven> sidecar_proofs;
        std::optional<std::string> sidecar_refused;
        std::set<std::string> sidecars_seen;
        for (const Row* rp : photo_rows) {
            if (rp->kind == kCreatedSidecarKind || !is_sidecar_name(rp->file)) continue;
            const fs::path file = fs::path(rp->file).lexically_normal();
            if (!sidecars_seen.insert(file.string()).second) continue;  // the newest row for that file
            if (!file.is_absolute() || !file.has_parent_path()) continue;
            auto opened = file_guard::open_recorded(file_guard::Roots{library_root, {file.parent_path()}}, rp->file,
                                                    file_guard::Act::Overwrite);
            if (!opened && opened.error().kind == file_guard::Refusal::Kind::Missing) continue;
            if (!opened) {
                sidecar_refused = std::move(opened.error().sentence);
                break;
            }
            const auto holds = opened->content_hash();
            if (!holds) {
                sidecar_refused = holds.error().sentence;
                break;
            }
            // A backup an older version made has no record of what the run wrote: the sidecar's
            // own row, when it records its bytes, says what Orrerium last left there.
            std::optional<std::string> left_there;
            if (!rp->after.empty()) left_there = rp->after;
            else if (const auto row = sidecar_record::find(conn, file); row && row->provable()) left_there = row->hash;
            if (left_there && *holds != *left_there && *holds != rp->hash) {
                sidecar_refused = fmt::format(
                    "{}: the sidecar was changed after the details were written into it, so that later change was "
                    "kept, its backup was kept and nothing was changed",
                    rp->file);
                break;
            }
            sidecar_proofs.emplace(file.string(), std::move(*opened));
        }
        if (sidecar_refused) {
            left.insert(photo);
            if (refusals) refusals->push_back(std::move(*sidecar_refused));
            continue;
        }
        bool touched = false;
        std::optional<std::string> stopped;
        for (const Row* rp : photo_rows) {
            const Row& r = *rp;
            const fs::path file(r.file);
            if (r.kind == kCreatedSidecarKind) {
                // Only while it is still exactly what the run left: anything added since is someone's.
                // It is opened without following a link, proven by its content, and deleted by
                // its name in the folder that holds it while that name still leads to it.
                if (!is_sidecar_name(file) || !file.is_absolute() || !file.has_parent_path()) continue;
                auto opened = file_guard::open_recorded(file_guard::Roots{library_root, {file.parent_path()}}, r.file,
                                                        file_guard::Act::Delete);
                if (!opened && (opened.error().kind == file_guard::Refusal::Kind::Missing ||
                                opened.error().kind == file_guard::Refusal::Kind::Link ||
                                opened.error().kind == file_guard::Refusal::Kind::NotPlain))
                    continue;  // gone, or no sidecar of the run's stands there
                const auto holds = opened ? opened->content_hash() : std::unexpected(opened.error());
                if (!holds || *holds != r.hash) {
                    stopped = fmt::format("the sidecar it made, {}, was changed since, so it stays as it is",
                                          file.string());
                    break;
                }
                // Its companion row goes first: a kill before the file goes leaves the run's
                // bytes beside the photo, never a row naming a side file that is gone (which
                // would keep every later write from giving the photo one).
                const auto companion = sidecar_record::find(conn, file);
                const bool own_row = companion && !companion->protected_copy && companion->provable() &&
                                     companion->hash == *holds;
                if (own_row) {
                    auto del = conn.prepare("DELETE FROM photo_companions WHERE id=?1");
                    if (!del || !del->bind(1, companion->id).run()) {
                        stopped = fmt::format("the sidecar it made, {}, could not be taken away", file.string());
                        break;
                    }
                }
                if (!file_acts::remove_proven_file(*opened)) {
                    if (own_row)
                        (void)sidecar_record::record_new_side_file(conn, photo, file, companion->bytes, companion->hash);
                    stopped = fmt::format("the sidecar it made, {}, could not be taken away", file.string());
                    break;
                }
                ++put_back;
                touched = true;
                continue;
            }
            const auto bytes = read_run_backup(run_folder, r.backup);
            if (!bytes || platform::blake3_hex(*bytes) != r.hash) {
                stopped = fmt::format("the backup of {} is missing or no longer matches what was saved", file.string());
                break;
            }
            if (!keep_current_aside(file, r.backup)) {
                stopped = fmt::format("what {} holds now could not be kept beside its backup first", file.string());
                break;
            }
            const bool own_file = !is_sidecar_name(file) && proof && same_place(proof->path(), file);
            // The file's row says what it holds again, or the next write is refused: the photo's
            // own library file, a sidecar, a protected-copy file.
            const auto follow = [&](catalog::Connection& c) -> Status {
                if (own_file) return file_guard::record_content(c, r.photo, r.hash, bytes->size());
                if (is_sidecar_name(file)) {
                    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
                    return sidecar_record::record_written(c, file, text);
                }
                auto changed = library::record_protected_copy_bytes(c, {r.photo, r.file}, r.hash, bytes->size());
                if (!changed) return fail(std::move(changed.error()));
                return {};
            };
            const bool vault_file = !own_file && vault_proof &&
                                    same_place(vault_proof->path(), file);
            const auto sidecar_proof = sidecar_proofs.find(file.lexically_normal().string());
            const file_guard::Proven* proven_file = own_file     ? &*proof
                                                    : vault_file ? &*vault_proof
                                                    : sidecar_proof != sidecar_proofs.end() ? &sidecar_proof->second
                                                                                            : nullptr;
            // A photo's own or protected-copy file is only ever put back over the file proven; a
            // sidecar only over the one proven, or where nothing stood.
            if (!proven_file && !is_sidecar_name(file)) {
                stopped = fmt::format("{} could not be proven to be the file the run wrote into, so it was left as "
                                      "it is",
                                      file.string());
                break;
            }
            // A proven file is put back at the name it was proven under.
            if (auto why = restore_file(conn, proven_file ? proven_file->path() : file, *bytes, proven_file, follow)) {
                stopped = std::move(*why);
                break;
            }
            // What stands there now is the backup this undo put back: an older row of the same
            // sidecar goes back over that very file.
            if (is_sidecar_name(file)) {
                if (sidecar_proof != sidecar_proofs.end()) sidecar_proofs.erase(sidecar_proof);
                const fs::path normal = file.lexically_normal();
                if (auto again = file_guard::open_recorded(file_guard::Roots{library_root, {normal.parent_path()}},
                                                           r.file, file_guard::Act::Overwrite))
                    sidecar_proofs.emplace(normal.string(), std::move(*again));
            }
            ++put_back;
            touched = true;
        }
        if (stopped) {
            leave(photo, touched, *stopped);
            continue;
        }
        if (touched) rewound.insert(photo);
    }
    // The run's fields are owed again, so a later run writes them afresh; a photo left as it
    // was, or only partly put back, keeps its rows until its files are back. A later run that
    // wrote into the same photo's files wrote into bytes that are gone now, and what it left
    // alone it judged by those bytes: all of it is owed again too. Its working-copy rows name
    // another file, which the undo did not touch.
    std::string kept;
    for (const int64_t photo : left) kept += (kept.empty() ? "" : ",") + std::to_string(photo);
    const auto owed_again = [&](const std::string& sql, std::optional<int64_t> photo) -> Status {
        auto st = conn.prepare(sql);
        if (!st) return fail(std::move(st.error()));
        st->bind(1, run_id);
        if (photo) st->bind(2, *photo);
        return st->run();
    };
    Status owed = owed_again(kept.empty() ? std::string("DELETE FROM original_meta_writes WHERE run_id=?1")
                                          : "DELETE FROM original_meta_writes WHERE run_id=?1 AND photo_id NOT IN (" +
                                                kept + ")",
                             std::nullopt);
    for (const int64_t photo : rewound) {
        if (!owed) break;
        owed = owed_again("DELETE FROM original_meta_writes WHERE run_id>?1 AND photo_id=?2 AND written_to<>'working_copy'",
                          photo);
    }
    if (!owed && refusals && !rewound.empty())
        refusals->push_back(fmt::format("The files were put back, but Orrerium could not record that the details the "
                                        "run wrote are gone from them ({}); run the undo again.",
                                        owed.error()));
    return put_back;
}

}  // namespace

Result<int64_t> undo_run(catalog::Connection& conn, const fs::path& library_root, int64_t run_id,
                         std::vector<std::string>* refusals) {
    std::set<int64_t> left;
    return undo_run_files(conn, library_root, run_id, refusals, left);
}

Status note_import_run(catalog::Connection& conn, int64_t batch_id, int64_t run_id) {
    if (batch_id <= 0 || run_id <= 0) return {};
    auto st = conn.prepare(
        "INSERT OR IGNORE INTO batch_write_backs(batch_id, run_id) SELECT ?1, ?2 "
        "WHERE EXISTS (SELECT 1 FROM original_meta_backups WHERE run_id=?2)");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, batch_id).bind(2, run_id);
    return st->run();
}

Result<int64_t> undo_import_runs(catalog::Connection& conn, const fs::path& library_root, int64_t batch_id) {
    std::vector<int64_t> runs;
    {
        auto st = conn.prepare("SELECT run_id FROM batch_write_backs WHERE batch_id=?1 ORDER BY run_id DESC");
        if (!st) return fail(std::move(st.error()));
        st->bind(1, batch_id);
        while (true) {
            auto row = st->step();
            if (!row) return fail(std::move(row.error()));
            if (!*row) break;
            runs.push_back(st->column_int(0));
        }
    }
    int64_t put_back = 0;
    std::set<int64_t> left;
    for (const int64_t run : runs) {
        auto done = undo_run_files(conn, library_root, run, nullptr, left);
        if (!done) return fail(std::move(done.error()));
        put_back += *done;
        auto forget = conn.prepare("DELETE FROM batch_write_backs WHERE batch_id=?1 AND run_id=?2");
        if (!forget) return fail(std::move(forget.error()));
        forget->bind(1, batch_id).bind(2, run);
        if (auto ok = forget->run(); !ok) return fail(std::move(ok.error()));
    }
    // What the import merged into the catalog goes back with the files, except for a photo
    // whose file still holds it.
    if (auto merged = undo_import_merges(conn, batch_id, left); !merged) return fail(std::move(merged.error()));
    return put_back;
}

Result<int64_t> original_meta_undo(command::CallContext& ctx, int64_t run_id) {
    auto gate = take_gate(ctx);
    if (!gate) return fail(std::move(gate.error()));
    auto lib = open_library(ctx);
    if (!lib) return fail(std::move(lib.error()));
    std::vector<std::string> refusals;
    auto put_back = undo_run(lib->conn, lib->root, run_id, &refusals);
    if (!put_back || refusals.empty()) return put_back;
    // What was not put back is said, with what was.
    std::string sentence = fmt::format("{} file(s) were put back.", *put_back);
    for (const auto& r : refusals) sentence += " " + r;
    return fail(std::move(sentence));
}

void register_commands(command::CommandTable& table) {
    register_landed_write_backs();
    table.bind<&original_meta_status>("original_meta_status");
    table.bind<&original_meta_apply>("original_meta_apply");
    table.bind<&original_meta_undo>("original_meta_undo");
}

}  // namespace origmeta
