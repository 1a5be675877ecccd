#include "sourcemove/run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <span>

#include <fmt/format.h>

#include "core/paths.h"
#include "library/destination.h"
#include "library/folder_identity.h"
#include "library/folders.h"
#include "library/file_acts.h"
#include "library/own_file.h"
#include "platform/durable.h"
#include "platform/digest.h"
#include "sourcemove/analysis.h"

namespace sourcemove {

namespace {

std::function<void(MoveStep)>& step_observer() {
    static std::function<void(MoveStep)> observer;
    return observer;
}

void notify_step(MoveStep step) {
    if (const auto& f = step_observer()) f(step);
}

}  // namespace

void observe_move_steps(std::function<void(MoveStep)> observer) { step_observer() = std::move(observer); }

namespace fs = std::filesystem;
using library::MoveOutcome;

namespace {

// Splits at the last dot; a name without one, whose only dot leads, or that ends in its
// dot (".." among them) is all stem.
std::pair<std::string, std::string> stem_and_extension(const std::string& name) {
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {name, ""};
    return {name.substr(0, dot), name.substr(dot + 1)};
}

std::string with_extension(const std::string& stem, const std::string& extension) {
    return extension.empty() ? stem : stem + "." + extension;
}

std::string last_name(const std::string& path) {
    const std::string name = fs::path(path).filename().string();
    return name.empty() || name == "." || name == ".." ? "file" : name;
}

// Counts progress reports: the first item at once, then every 64 items or 200 ms.
class Throttle {
  public:
    explicit Throttle(jobs::Clock& clock) : clock_(clock), last_(clock.now()) {}
    bool due() {
        ++since_;
        const auto now = clock_.now();
        if (since_ > 63 || now - last_ >= std::chrono::milliseconds(200)) {
            since_ = 0;
            last_ = now;
            return true;
        }
        return false;
    }

  private:
    jobs::Clock& clock_;
    jobs::Instant last_;
    unsigned since_ = 64;  // the first item is reported at once
};

}  // namespace

std::string target_name(const library::HeldFolder& destination, const std::string& source,
                        const std::string& source_norm) {
    const std::string name = last_name(source);
    if (!destination.look(name)) return name;
    const auto [stem, extension] = stem_and_extension(name);
    const std::string tag =
        platform::blake3_hex(std::span(reinterpret_cast<const uint8_t*>(source_norm.data()), source_norm.size()))
            .substr(0, 8);
    for (int k = 0; k < 1000; ++k) {
        const std::string candidate =
            with_extension(k == 0 ? fmt::format("{} ({})", stem, tag) : fmt::format("{} ({}-{})", stem, tag, k), extension);
        if (!destination.look(candidate)) return candidate;
    }
    return name;  // every name taken: the move refuses to replace it
}

std::string put_back_name(const library::HeldFolder& folder, const std::string& former) {
    const std::string name = last_name(former);
    if (!folder.look(name)) return name;
    const auto [stem, extension] = stem_and_extension(name);
    for (int k = 0; k < 1000; ++k) {
        const std::string candidate = with_extension(
            k == 0 ? fmt::format("{} (put back)", stem) : fmt::format("{} (put back {})", stem, k), extension);
        if (!folder.look(candidate)) return candidate;
    }
    return name;  // every name taken: the put-back refuses to replace it
}

// ---- the move ------------------------------------------------------------------------------

namespace {

class MoveRun {
  public:
    explicit MoveRun(MoveInputs& in)
        : in_(in), clock_(in.hooks.clock ? *in.hooks.clock : jobs::system_clock()), throttle_(clock_) {
        p_.batch_id = in.batch_id;
        p_.destination = in.destination;
        p_.total = in.total;
    }

    MoveResult run() {
        catalog::Connection& conn = in_.conn;
        if (auto ok = ensure_tables(conn); !ok) return end(RunEnd::Failed, ok.error());
        // A run killed between writing an item and recording its file's fate left it planned.
        settle_planned(conn, std::nullopt, in_.batch_id);
        if (auto id = find_or_open_run(); !id) return end(RunEnd::Failed, id.error());
        else p_.run_id = *id;
        report();

        managed_ = library::PlaceSet(library::managed_folders(in_.library_root.string(), in_.settings));
        // Every file goes in through the folder the start checked and held.
        if (!in_.folder) {
            auto held = hold_move_destination(in_.settings, in_.library_root, in_.destination);
            if (!held) return end(RunEnd::Failed, held.error());
            in_.folder = std::make_shared<const library::HeldFolder>(std::move(*held));
        }
        folder_ = in_.folder;
        destination_id_ = folder_->id();
        free_ = library::free_space_at(in_.destination).value_or(0);

        std::string after;
        for (;;) {
            if (core::raised(in_.stop)) return end(RunEnd::Cancelled);
            if (core::raised(in_.pause)) return end(RunEnd::Paused);
            auto page = batch_sources(conn, in_.batch_id, after);
            if (!page) return end(RunEnd::Failed, page.error());
            if (page->empty()) {
                p_.phase = "done";
                p_.current.clear();
                finish_run(conn, p_);
                // A file that could not be moved is still offered: the offer goes only when
                // every file of the import went (or stays where it must).
                if (p_.failed == 0) (void)set_offer_state(conn, in_.batch_id, "moved");
                report();
                return {RunEnd::Done, p_};
            }
            for (const auto& source : *page) {
                if (core::raised(in_.stop)) return end(RunEnd::Cancelled);
                if (core::raised(in_.pause)) return end(RunEnd::Paused);
                after = source.src;
                if (auto paused = handle(source)) return end(RunEnd::Paused, std::nullopt, *paused);
                if (throttle_.due()) report();
            }
        }
    }

  private:
    Result<int64_t> find_or_open_run() {
        catalog::Connection& conn = in_.conn;
        auto st = conn.prepare(
            "SELECT id FROM source_move_runs WHERE batch_id=?1 AND destination=?2 AND state='open' "
            "ORDER BY id DESC LIMIT 1");
        if (!st) return fail(std::move(st.error()));
        st->bind(1, in_.batch_id).bind(2, in_.destination);
        auto row = st->step();
        if (!row) return fail(std::move(row.error()));
        if (*row) return st->column_int(0);
        auto ins = conn.prepare("INSERT INTO source_move_runs(batch_id, destination) VALUES (?1, ?2)");
        if (!ins) return fail(std::move(ins.error()));
        ins->bind(1, in_.batch_id).bind(2, in_.destination);
        if (auto ok = ins->run(); !ok) return fail(std::move(ok.error()));
        return conn.last_insert_rowid();
    }

    void report() {
        if (in_.report) in_.report(p_.done, p_.total, core::Json(p_));
    }

    MoveResult end(RunEnd how, std::optional<std::string> error = std::nullopt,
                   std::optional<std::string> pause_reason = std::nullopt) {
        if (error) p_.add_error(std::move(*error));
        if (pause_reason) {
            p_.add_error(*pause_reason);
            p_.pause_reason = std::move(*pause_reason);
        }
        end_run(in_.conn, p_, how);
        return {how, p_};
    }

    void skipped(std::optional<std::string> note) {
        ++p_.done;
        ++p_.skipped;
        if (note) p_.add_note(std::move(*note));
    }
    void gone() {
        ++p_.done;
        ++p_.already_gone;
    }
    void failed(std::string message) {
        ++p_.done;
        ++p_.failed;
        p_.add_error(std::move(message));
    }

    // The outcome of one file operation's failure: a pause (its message) for a drive that
    // went away or filled up, else a failed file.
    std::optional<std::string> pause_or_fail(const MoveOutcome& outcome) {
        if (outcome.kind == MoveOutcome::Kind::Unreachable || outcome.kind == MoveOutcome::Kind::DiskFull) {
            ++p_.done;
            return outcome.message;
        }
        failed(outcome.message);
        return std::nullopt;
    }

    // One recorded source; answers the pause reason when the run must stop here.
    std::optional<std::string> handle(const RecordedSource& source) {
        catalog::Connection& conn = in_.conn;
        const std::string& P = source.src;
        p_.current = P;
        if (++since_free_read_ >= 256) {
            if (auto free = library::free_space_at(in_.destination)) free_ = *free;
            since_free_read_ = 0;
        }

        if (P.find("::") != std::string::npos) {
            skipped(fmt::format("{} came from inside an archive \u2014 Orrerium does not move part of a .zip out from "
                                "under you. The archive itself is untouched.",
                                P));
            return std::nullopt;
        }
        if (managed_.holds(P)) {
            skipped(fmt::format("{} is inside a folder Orrerium manages \u2014 that is one of the app's own copies, "
                                "not one of your source files. Left exactly where it is.",
                                P));
            return std::nullopt;
        }
        if (source.linked) {
            skipped(fmt::format("{} is a RAW file Orrerium reads in place \u2014 it was never copied, so this file IS "
                                "your library's copy of that photo. Moving it would take the photo out of your "
                                "library. Left exactly where it is.",
                                P));
            return std::nullopt;
        }
        const std::string N = core::normalize_path(P);
        if (moved_to(conn, N)) {
            skipped(std::nullopt);
            return std::nullopt;
        }
        const fs::path parent = fs::path(P).parent_path();
        if (!parent.empty() && destination_id_ && library::folder_id(parent) == destination_id_) {
            skipped(fmt::format("{} is already in that folder.", P));
            return std::nullopt;
        }

        struct stat st {};
        if (::stat(P.c_str(), &st) != 0) {
            if (errno == ENOENT || errno == ENOTDIR) {
                gone();
                return std::nullopt;
            }
            return pause_or_fail(library::classify_io_error(library::IoError::from_errno(errno, P), "look at " + P));
        }
        struct stat lst {};
        if (::lstat(P.c_str(), &lst) != 0 || S_ISLNK(lst.st_mode) || !S_ISREG(st.st_mode)) {
            gone();
            return std::nullopt;
        }
        const auto size = static_cast<uint64_t>(st.st_size);
        // One file system with the folder the run holds: a rename.
        const bool same = destination_id_ && static_cast<uint64_t>(st.st_dev) == destination_id_->device;

        if (!same && free_ < size) {
            auto again = library::free_space_at(in_.destination);
            if (!again) {
                ++p_.done;
                return fmt::format("Orrerium could not read {} to check the space left there. It may have been "
                                   "unplugged or disconnected. Nothing further was moved, and nothing already "
                                   "moved was lost.",
                                   in_.destination);
            }
            free_ = *again;
            if (free_ < size) {
                ++p_.done;
                return fmt::format("{} has only {} free and the next file needs {}. Nothing further was moved, and "
                                   "nothing already moved was lost.",
                                   in_.destination, size_text(clamp(free_)), size_text(clamp(size)));
            }
        }
        // Only the file the import took in is moved, on one file system as across two: a
        // picture put at its name since (another one on the card) was never in the library, and
        // a user who empties the "moved" folder believing it holds copies would lose it. The
        // proof is its bytes against what the import read there, which the photo's event keeps
        // when the library's copy was rewritten since (a date or place embedded).
        const auto source_identity = own_file::identity_of(P);
        auto digest = library::hash_file(P);
        if (!digest) {
            if (digest.error().code == ENOENT) {
                gone();
                return std::nullopt;
            }
            return pause_or_fail(library::classify_io_error(digest.error(), "read " + P));
        }
        const std::string hash = library::hash_hex(*digest);
        auto known = imported_hashes(conn, in_.batch_id, P);
        if (!known) {
            failed(fmt::format("{} was left where it is: {}", P, known.error()));
            return std::nullopt;
        }
        if (std::find(known->begin(), known->end(), hash) == known->end()) {
            skipped(fmt::format("{} no longer holds the picture Orrerium imported from there \u2014 it was changed or "
                                "replaced since, so the library does not have it. Left exactly where it is.",
                                P));
            return std::nullopt;
        }
        // A rename moves whatever stands at the name: the file read must be the file there.
        if (same && (!source_identity || own_file::identity_of(P) != source_identity)) {
            skipped(fmt::format("{} changed while Orrerium read it, so it was left exactly where it is.", P));
            return std::nullopt;
        }

        const std::string name = target_name(*folder_, P, N);
        const fs::path T = folder_->path_of(name);
        // The item is written before the file is touched: a move the catalog cannot record is
        // a move the undo could never put back, so it is not made. It records the target with
        // a token of its own and, for a rename, the source's identity (which the renamed file
        // keeps), so that crash repair knows the run's own file from anything else there.
        auto token = own_file::new_token();
        if (!token) {
            failed(fmt::format("{} was left where it is: {}", P, token.error()));
            return std::nullopt;
        }
        int64_t item = 0;
        {
            auto ins = conn.prepare(
                "INSERT INTO source_move_items(run_id, from_path, from_norm, to_path, size, hash, state, token, "
                "identity, copied) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'planned', ?7, ?8, ?9)");
            Status ok = ins ? Status{} : Status(fail(ins.error()));
            if (ins) {
                ins->bind(1, p_.run_id).bind(2, P).bind(3, N).bind(4, T.string()).bind(5, clamp(size)).bind(6, hash);
                ins->bind(7, *token).bind(8, same && source_identity ? source_identity->text() : std::string());
                ins->bind(9, int64_t{!same});
                ok = ins->run();
            }
            if (!ok) {
                failed(fmt::format("{} was left where it is: Orrerium could not record the move in its catalog "
                                   "first, so it could not have put it back ({}).",
                                   P, ok.error()));
                return std::nullopt;
            }
            item = conn.last_insert_rowid();
        }

        MoveOutcome outcome;
        for (int attempt = 1;; ++attempt) {
            outcome = in_.hooks.move ? in_.hooks.move(P, T, same, same ? std::string() : hash)
                                     : place(item, P, name, same, hash, *token, source_identity);
            if (outcome.kind != MoveOutcome::Kind::Busy || attempt >= 3) break;
            clock_.sleep_for(std::chrono::milliseconds(250 * attempt));
        }
        if (outcome.kind == MoveOutcome::Kind::Moved) {
            if (in_.hooks.after_move) in_.hooks.after_move(item);
            update_item(conn, item, "moved", "");
            ++p_.done;
            ++p_.moved;
            p_.bytes_moved += outcome.bytes;
            if (!same) free_ = free_ > outcome.bytes ? free_ - outcome.bytes : 0;
            return std::nullopt;
        }
        update_item(conn, item, "failed", outcome.message);
        return pause_or_fail(outcome);
    }

    // Places one source at its target the run's own way: a rename without replacing on one
    // file system; else a copy under the staging name, proven, recorded, placed without
    // replacing, and only then the source's removal. A source that cannot be removed is not
    // copied, and a copy whose source still would not go is taken away again: a move never
    // leaves the file in both places.
    MoveOutcome place(int64_t item, const fs::path& P, const std::string& name, bool same, const std::string& hash,
                      const std::string& token, const std::optional<own_file::Identity>& proven) {
        using own_file::PlaceFailure;
        const library::HeldFolder& folder = *folder_;
        const fs::path T = folder.path_of(name);
        const auto placed_size = [&] {
            const auto st = folder.look(name);
            return st ? static_cast<uint64_t>(st->st_size) : uint64_t{0};
        };
        const auto taken = [&] {
            return MoveOutcome::failed(fmt::format("{} was left where it is: another file took {} meanwhile.", P.string(),
                                                   T.string()));
        };
        if (same) {
            auto renamed = own_file::rename_into_place(P, folder, name);
            if (renamed) {
                // Swapped in between the proof and the rename: it goes back to its name.
                if (own_file::identity_at(folder.fd(), name) == proven) {
                    notify_step(MoveStep::Renamed);
                    return MoveOutcome::moved(placed_size());
                }
                auto back = own_file::rename_into_place(T, P);
                return MoveOutcome::failed(
                    back ? fmt::format("{} was left where it is: it changed while Orrerium moved it.", P.string())
                         : fmt::format("{} changed while Orrerium moved it, and could not go back from {}: {}",
                                       P.string(), T.string(), back.error().message));
            }
            if (renamed.error().kind == PlaceFailure::Taken) return taken();
            if (renamed.error().kind != PlaceFailure::OtherVolume)
                return library::classify_io_error(library::IoError::from_errno(renamed.error().code, P), "move " + P.string());
            // Not one file system after all (a bind mount): copied, as across two.
            if (auto st = in_.conn.prepare("UPDATE source_move_items SET copied=1, identity='' WHERE id=?1")) {
                st->bind(1, item);
                (void)st->run();
            }
        }
        if (const auto folder = P.parent_path(); ::access(folder.empty() ? "." : folder.c_str(), W_OK) != 0) {
            const std::string why = std::strerror(errno);
            return MoveOutcome::failed(fmt::format(
                "{} was not moved: it cannot be removed from where it is ({}; a write-protected card or a read-only "
                "drive), so a copy would leave it in both places. Nothing was copied.",
                P.string(), why));
        }
        // The copy is proven against the bytes the import took in, read from the source just now.
        const std::string& expected = hash;
        auto placed = own_file::copy_owned(P, folder, name, token, expected, [&](const own_file::Identity& identity) {
            return note_identity(in_.conn, item, false, identity);
        });
        if (!placed) {
            if (placed.error().kind == PlaceFailure::Taken) return taken();
            if (placed.error().code == 0) return MoveOutcome::failed(fmt::format("{}: {}", P.string(), placed.error().message));
            return library::classify_io_error(library::IoError::from_errno(placed.error().code, T), "copy " + P.string());
        }
        const uint64_t bytes = placed_size();
        notify_step(MoveStep::CopyPlaced);
        // The source goes only while its name still leads to the file read and copied: another
        // picture put on the card at its name meanwhile was never in the library.
        const int err = in_.hooks.remove_source ? in_.hooks.remove_source(P)
                        : proven                ? file_acts::remove_unchanged(P, *proven)
                                                : ESTALE;
        if (err == 0) {
            notify_step(MoveStep::SourceRemoved);
            return MoveOutcome::moved(bytes);
        }
        const own_file::Recorded recorded{T, token, *placed, expected};
        if (err == ESTALE) {
            if (auto withdrawn = own_file::remove_own(recorded, own_file::inspect(recorded)); !withdrawn)
                return MoveOutcome::failed(fmt::format(
                    "{} was not moved: another file stands at its name now (or it changed) since Orrerium read it, so "
                    "it was left where it is; its copy at {} could not be taken away again ({}).",
                    P.string(), T.string(), withdrawn.error()));
            return MoveOutcome::failed(fmt::format(
                "{} was not moved: another file stands at its name now (or it changed) since Orrerium read it, so it "
                "was left where it is and its copy was taken away again.",
                P.string()));
        }
        if (auto withdrawn = own_file::remove_own(recorded, own_file::inspect(recorded)); !withdrawn)
            return MoveOutcome::failed(fmt::format(
                "{} was copied to {} and verified byte for byte, but the source file could not be removed ({}), nor "
                "the copy ({}). Nothing was lost \u2014 the file is now in BOTH places.",
                P.string(), T.string(), std::strerror(err), withdrawn.error()));
        return MoveOutcome::failed(fmt::format(
            "{} was not moved: it could not be removed from where it is ({}), so its copy was taken away again. The "
            "file is only where it was.",
            P.string(), std::strerror(err)));
    }

    static int64_t clamp(uint64_t v) {
        return v > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v);
    }

    MoveInputs& in_;
    jobs::Clock& clock_;
    Throttle throttle_;
    SourceMoveProgress p_;
    library::PlaceSet managed_;
    std::shared_ptr<const library::HeldFolder> folder_;
    std::optional<library::FolderId> destination_id_;
    uint64_t free_ = 0;
    unsigned since_free_read_ = 0;
};

}  // namespace

MoveResult run_source_move(MoveInputs& in) { return MoveRun(in).run(); }

// ---- the undo ------------------------------------------------------------------------------

namespace {

class UndoRun {
  public:
    explicit UndoRun(UndoInputs& in)
        : in_(in), clock_(in.hooks.clock ? *in.hooks.clock : jobs::system_clock()), throttle_(clock_) {
        p_.run_id = in.run_id;
        p_.total = in.total;
        settings_ = in.settings;
        if (settings::is_blank(settings_.library_root) && !in.library_root.empty())
            settings_.library_root = in.library_root.string();
    }

    UndoResult run() {
        catalog::Connection& conn = in_.conn;
        if (auto ok = ensure_tables(conn); !ok) {
            p_.add_error(ok.error());
            return end(RunEnd::Failed);
        }
        settle_planned(conn, in_.run_id, std::nullopt);
        settle_put_backs(conn, in_.run_id);
        report();
        int64_t last = 0;
        for (;;) {
            if (core::raised(in_.stop)) return end(RunEnd::Cancelled);
            if (core::raised(in_.pause)) return end(RunEnd::Paused);
            struct Item {
                int64_t id;
                std::string from, to, hash, token, identity;
            };
            std::vector<Item> page;
            {
                auto st = conn.prepare(
                    "SELECT id, from_path, to_path, hash, token, identity FROM source_move_items WHERE run_id=?1 "
                    "AND state='moved' "
                    "AND id>?2 ORDER BY id LIMIT 256");
                if (!st) {
                    p_.add_error(st.error());
                    return end(RunEnd::Failed);
                }
                st->bind(1, in_.run_id).bind(2, last);
                for (;;) {
                    auto row = st->step();
                    if (!row) {
                        p_.add_error(fmt::format("Orrerium could not read {}: {}", "the moves to put back", row.error()));
                        return end(RunEnd::Failed);
                    }
                    if (!*row) break;
                    page.push_back(Item{st->column_int(0), st->column_text(1), st->column_text(2), st->column_text(3),
                                        st->column_text(4), st->column_text(5)});
                }
            }
            if (page.empty()) {
                p_.phase = "done";
                p_.current.clear();
                const auto left = count_moved(conn, in_.run_id);
                if (!left || *left == 0) {
                    if (auto st = conn.prepare("UPDATE source_move_runs SET state='undone', "
                                               "finished_at=datetime('now','localtime') WHERE id=?1")) {
                        st->bind(1, in_.run_id);
                        (void)st->run();
                    }
                    if (auto batch = run_id_batch(conn, in_.run_id)) (void)set_offer_state(conn, *batch, "offered");
                }
                report();
                return {RunEnd::Done, p_};
            }
            for (const auto& item : page) {
                if (core::raised(in_.stop)) return end(RunEnd::Cancelled);
                if (core::raised(in_.pause)) return end(RunEnd::Paused);
                last = item.id;
                put_back(item.id, item.from, item.to, item.hash, item.token, item.identity);
                if (throttle_.due()) report();
            }
        }
    }

  private:
    void report() {
        if (in_.report) in_.report(p_.done, p_.total, core::Json(p_));
    }

    UndoResult end(RunEnd how) {
        p_.phase = std::string(end_word(how));
        if (how == RunEnd::Paused || how == RunEnd::Cancelled) p_.stopped_early = true;
        return {how, p_};
    }

    void put_back(int64_t id, const std::string& F, const std::string& T, const std::string& H,
                  const std::string& token, const std::string& identity) {
        catalog::Connection& conn = in_.conn;
        p_.current = T;
        ++p_.done;
        struct stat st {};
        if (::lstat(T.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            ++p_.failed;
            p_.add_error(fmt::format("{} is no longer at {} \u2014 it was moved or deleted after Orrerium put it there, "
                                     "so there is nothing to put back.",
                                     F, T));
            update_item(conn, id, "missing", "not at its moved-to path at undo time");
            return;
        }
        // The folder it came from is judged as every place the program writes into is, where a
        // write there would really land (a link put at its path since is followed, and refused
        // when it leads into the library or another place the program keeps): a drive that is
        // not connected is not filled in on the system disk, and nothing is put back where no
        // row would name it.
        fs::path folder = fs::path(F).parent_path();
        if (folder.empty()) folder = ".";
        if (auto checked = library::check_destination(settings_, folder.string()); !checked) {
            refused(F, folder, checked.error());
            return;
        }
        // Only the file the move placed there goes back: the one the move recorded, whole
        // (device, inode, length, times) and byte for byte where its bytes were recorded. A file
        // put at that name since, even on the freed inode number or rewritten with its times
        // kept, is not it and would go onto the card as the original.
        const auto proven = proven_moved(T, H, token, identity);
        if (!proven) {
            ++p_.failed;
            p_.add_error(fmt::format("{} is no longer the file Orrerium moved there from {}, so it was left where it is.",
                                     T, F));
            return;
        }
        // Written only through the folder checked and held (made again as the user had it when
        // it is gone, a card's folder a camera emptied), so a folder swapped at its path
        // afterwards leads nothing elsewhere.
        auto held = library::hold_destination(settings_, folder.string(), {}, true);
        if (!held) {
            refused(F, folder, held.error());
            return;
        }
        const library::HeldFolder& into = held->folder;
        const std::string name = put_back_name(into, F);
        const fs::path D = folder / name;  // as the user knows the folder
        const auto into_id = into.id();
        const bool same = into_id && static_cast<uint64_t>(st.st_dev) == into_id->device;
        const MoveOutcome outcome =
            in_.hooks.move ? in_.hooks.move(T, D, same, H) : move_back(id, fs::path(T), into, name, same, H, *proven);
        if (outcome.kind != MoveOutcome::Kind::Moved) {
            record_put_back(conn, id, "", "", "");
            ++p_.failed;
            p_.add_error(fmt::format("could not put {} back: {}", F, outcome.message));
            return;
        }
        if (in_.hooks.after_move) in_.hooks.after_move(id);
        notify_step(MoveStep::PutBack);
        ++p_.restored;
        if (name != last_name(F)) {
            ++p_.restored_beside;
            p_.add_error(fmt::format("{} was put back as {} \u2014 something else is at its original name now.", F,
                                     D.string()));
        }
        update_item(conn, id, "undone", D.string());
    }

    // Moves a file back the run's own way: where it goes is recorded with a token first (and
    // the identity a rename keeps), then a rename without replacing, or a proven copy placed
    // without replacing and only then the moved file's removal; a copy whose moved file will
    // not go is taken away again.
    // The identity of the file at `T` when it is the one the move put there (see put_back);
    // none otherwise. An item of a version that recorded no whole identity is proven by its
    // recorded hash alone, and one with neither proves nothing.
    static std::optional<own_file::Identity> proven_moved(const fs::path& T, const std::string& hash,
                                                          const std::string& token, const std::string& identity) {
        const auto before = own_file::identity_of(T);
        if (!before) return std::nullopt;
        const auto recorded = own_file::Identity::parse(identity);
        if (recorded && recorded->whole) {
            const own_file::Recorded moved{T, token, recorded, hash};
            if (own_file::inspect(moved).found != own_file::Inspection::Found::Placed) return std::nullopt;
        } else {
            if (hash.empty()) return std::nullopt;
            auto digest = library::hash_file(T);
            if (!digest || library::hash_hex(*digest) != hash) return std::nullopt;
        }
        // Still the file just read.
        if (own_file::identity_of(T) != before) return std::nullopt;
        return before;
    }

    MoveOutcome move_back(int64_t id, const fs::path& T, const library::HeldFolder& folder, const std::string& name,
                          bool same, const std::string& hash, const own_file::Identity& proven) {
        catalog::Connection& conn = in_.conn;
        const fs::path D = folder.path_of(name);  // named in the record and the words only
        auto token = own_file::new_token();
        if (!token) return MoveOutcome::failed(token.error());
        record_put_back(conn, id, D.string(), *token, same ? proven.text() : std::string());
        using own_file::PlaceFailure;
        if (same) {
            auto renamed = own_file::rename_into_place(T, folder, name);
            if (renamed) {
                // Swapped in between the proof and the rename: it goes back to the moved-to name.
                if (own_file::identity_at(folder.fd(), name) != proven) {
                    auto back = own_file::rename_into_place(D, T);
                    record_put_back(conn, id, "", "", "");
                    return MoveOutcome::failed(
                        back ? fmt::format("{} changed while Orrerium put it back, so it was left where it is",
                                           T.string())
                             : fmt::format("{} changed while Orrerium put it back, and could not return from {}: {}",
                                           T.string(), D.string(), back.error().message));
                }
                const auto st = folder.look(name);
                return MoveOutcome::moved(st ? static_cast<uint64_t>(st->st_size) : 0);
            }
            if (renamed.error().kind == PlaceFailure::Taken)
                return MoveOutcome::failed(fmt::format("another file took {} meanwhile", D.string()));
            if (renamed.error().kind != PlaceFailure::OtherVolume)
                return library::classify_io_error(library::IoError::from_errno(renamed.error().code, T), "move " + T.string());
            record_put_back(conn, id, D.string(), *token, "");
        }
        // The copy is proven against the bytes the move recorded (hashed afresh where it recorded none).
        auto placed = own_file::copy_owned(T, folder, name, *token, hash, [&](const own_file::Identity& placed_identity) {
            return note_identity(conn, id, true, placed_identity);
        });
        if (!placed) {
            if (placed.error().kind == PlaceFailure::Taken)
                return MoveOutcome::failed(fmt::format("another file took {} meanwhile", D.string()));
            return MoveOutcome::failed(placed.error().message);
        }
        const auto st = folder.look(name);
        const uint64_t bytes = st ? static_cast<uint64_t>(st->st_size) : 0;
        // The moved file goes only while its name still leads to the file proven and copied back.
        const int err = in_.hooks.remove_source ? in_.hooks.remove_source(T) : file_acts::remove_unchanged(T, proven);
        if (err == 0) return MoveOutcome::moved(bytes);
        const own_file::Recorded back{D, *token, *placed, {}};
        if (auto withdrawn = own_file::remove_own(back, own_file::inspect(back)); !withdrawn)
            return MoveOutcome::failed(fmt::format("{} was copied back to {} but could not be removed ({}), nor the copy "
                                                   "({}). Nothing was lost \u2014 the file is now in BOTH places.",
                                                   T.string(), D.string(), std::strerror(err), withdrawn.error()));
        return MoveOutcome::failed(fmt::format("{} could not be removed ({}), so its copy at {} was taken away again",
                                               T.string(), std::strerror(err), D.string()));
    }

    // The put-back of `from` refused where the folder it came from now leads: the file stays
    // where the move put it, for a later undo.
    void refused(const std::string& from, const fs::path& folder, const library::DestinationRefusal& refusal) {
        ++p_.failed;
        if (refusal.why == library::DestinationRefusal::Why::DriveMissing)
            p_.add_error(fmt::format("could not put {} back: {} is not there \u2014 the drive it came from may not be "
                                     "connected. Connect it and put them back again.",
                                     from, folder.string()));
        else
            p_.add_error(fmt::format("could not put {} back: {}", from, refusal.sentence));
    }

    UndoInputs& in_;
    settings::Settings settings_;
    jobs::Clock& clock_;
    Throttle throttle_;
    SourceMoveUndoProgress p_;
};

}  // namespace

UndoResult run_source_move_undo(UndoInputs& in) { return UndoRun(in).run(); }

}  // namespace sourcemove
