#include "vaults/move.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "catalog/library_lock.h"
#include "core/paths.h"
#include "core/threads.h"
#include "datahome/datahome.h"
#include "platform/data_home.h"
#include "library/file_acts.h"
#include "library/file_guard.h"
#include "library/own_file.h"
#include "library/transfer.h"
#include "jobs/gate.h"
#include "platform/mounts.h"
#include "settings/folders.h"
#include "settings/settings.h"
#include "settings/store.h"
#include "vaults/catalog_hold.h"
#include "vaults/move_checks.h"
#include "vaults/other_vaults.h"
#include "vaults/identity.h"
#include "vaults/move_journal.h"
#include "vaults/move_switch.h"
#include "vaults/places.h"
#include "vaults/records.h"
#include "vaults/repoint_catalog.h"
#include "vaults/vaults.h"

namespace vaults {

namespace fs = std::filesystem;

namespace {

constexpr const char* kMoveGateBusy = "A job is running. Pause or finish it, then move this vault.";
constexpr const char* kNothingDeleted = "the move is paused and nothing has been deleted.";
constexpr const char* kClosing =
    "Orrerium was closing, so the move stopped between two files. Nothing has been deleted; start the move again "
    "to finish it.";

// A file at a destination that this move's journal does not name as its own.
std::string taken_sentence(const fs::path& destination) {
    return fmt::format("{} is already there, and this move did not put it there. Orrerium leaves it as it is: move "
                       "it out of the way, then start the move again. The move is paused and nothing has been "
                       "deleted.",
                       destination.string());
}

std::function<void(CopyPoint, const fs::path&)>& copy_observer() {
    static std::function<void(CopyPoint, const fs::path&)> observer;
    return observer;
}

struct SharedStatus {
    std::mutex mutex;
    VaultMoveStatus status;
};

SharedStatus& shared_status() {
    static SharedStatus s;
    return s;
}

std::string raw_path_text(const fs::path& p) { return p.string(); }

std::optional<uint64_t> size_of(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
    return static_cast<uint64_t>(st.st_size);
}

Result<std::string> hash_of(const fs::path& p, library::SourceOpen how = library::SourceOpen::Plain) {
    auto digest = how == library::SourceOpen::Catalog ? library::hash_catalog_file(p) : library::hash_file(p);
    if (!digest) return fail(std::move(digest.error().message));
    return library::hash_hex(*digest);
}

// The copy at `rel` below the destination, when it is what the journal proved it to be: the
// guard's proof of its length and content, never through a link.
file_guard::Guarded<file_guard::Proven> prove_copy(const fs::path& destination, const fs::path& rel, uint64_t bytes,
                                                   const std::string& hash) {
    return file_guard::prove_file_named(file_guard::Roots::library_only(destination), rel, bytes, hash,
                                        file_guard::Act::Move, raw_path_text(destination / rel));
}

// A file of the old place, proven to be what the journal recorded of it; the catalog through
// SQLite's own handle, since this program's connections may hold it open (a descriptor of our
// own, closed, would give up their locks).
file_guard::Guarded<file_guard::Identity> prove_old_copy(const file_guard::Roots& roots, const fs::path& rel,
                                                         const MoveEntry& recorded, file_guard::Act act,
                                                         const fs::path& shown) {
    if (journal_key(rel) == kCatalogKey)
        return file_guard::prove_catalog_named(roots, rel, recorded.bytes, recorded.hash, act, raw_path_text(shown));
    auto proven = file_guard::prove_file_named(roots, rel, recorded.bytes, recorded.hash, act, raw_path_text(shown));
    if (!proven) return std::unexpected(std::move(proven.error()));
    return proven->identity();
}

// Removes every empty sub-folder of `folder`, deepest first, never `folder` itself; links
// and other mounted file systems are not entered.
void remove_empty_folders(const fs::path& folder) {
    std::vector<fs::path> subfolders;
    std::vector<fs::path> pending{folder};
    struct stat top {};
    if (::stat(folder.c_str(), &top) != 0) return;
    while (!pending.empty()) {
        const fs::path dir = std::move(pending.back());
        pending.pop_back();
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            struct stat st {};
            if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_dev != top.st_dev) continue;
            subfolders.push_back(it->path());
            pending.push_back(it->path());
        }
    }
    const auto depth = [](const fs::path& p) { return std::distance(p.begin(), p.end()); };
    std::stable_sort(subfolders.begin(), subfolders.end(),
                     [&](const fs::path& a, const fs::path& b) { return depth(a) > depth(b); });
    for (const auto& dir : subfolders) (void)file_acts::remove_empty_folder(dir);
}

// The time left: a smoothed byte rate over this run, shown in whole minutes once 50
// files have been copied in it.
class TimeLeft {
  public:
    explicit TimeLeft(std::chrono::steady_clock::time_point start) : start_(start) {}

    std::optional<uint64_t> after_copy(uint64_t bytes_done, uint64_t bytes_total) {
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        if (elapsed > 0) {
            const double current = static_cast<double>(bytes_done) / elapsed;
            rate_ = known_ ? rate_ + (current - rate_) * 0.2 : current;
            known_ = true;
        }
        ++copied_;
        if (copied_ < 50 || !known_ || rate_ <= 0) return std::nullopt;
        const uint64_t left = bytes_total > bytes_done ? bytes_total - bytes_done : 0;
        const double seconds = std::ceil(static_cast<double>(left) / rate_);
        constexpr double kMax = static_cast<double>(std::numeric_limits<uint64_t>::max());
        const double minutes = std::max(1.0, std::ceil(seconds / 60.0));
        if (minutes * 60.0 >= kMax) return std::numeric_limits<uint64_t>::max();
        return static_cast<uint64_t>(minutes) * 60;
    }

  private:
    std::chrono::steady_clock::time_point start_;
    double rate_ = 0;
    bool known_ = false;
    uint64_t copied_ = 0;
};

// One run of a move, keeping its own status and publishing it whole.
class MoveRun {
  public:
    MoveRun(const VaultMovePreview& plan, const std::atomic<bool>& pause, const std::atomic<bool>& stop,
            const VaultMoveHooks& hooks)
        : plan_(plan), source_(plan.source), destination_(plan.destination), pause_(pause), stop_(stop),
          hooks_(hooks) {}

    VaultMoveOutcome run();

  private:
    void publish() {
        publish_move_status(status_);
        if (hooks_.published) hooks_.published(status_);
    }
    VaultMoveOutcome paused(std::optional<std::string> reason) {
        status_.active = false;
        status_.phase = "paused";
        status_.refusal = reason;
        publish();
        return VaultMoveOutcome{VaultMoveOutcome::Kind::Paused, {}, 0, 0, std::move(reason), {}};
    }
    VaultMoveOutcome after_switch_failure(const std::string& reason) {
        return paused(fmt::format("{} The copy at {} is complete and verified, and nothing has been deleted.", reason,
                                  plan_.destination));
    }

    // Copies one file and records its proof; the sentence that pauses the move otherwise.
    Status copy_and_record(const fs::path& rel, bool plain_record_error);
    // Makes way for a copy at `dst` by the journal's records: removes this move's own staging
    // files there, and its own earlier copy unless that holds `digest` (true: kept, it is the
    // copy). Anything the journal does not name is the sentence that pauses the move.
    Result<bool> clear_for_copy(const fs::path& dst, const std::string& digest, uint64_t size);
    // The catalog held still while it is read, when this is the catalog and no hold is on.
    Result<std::optional<CatalogHold>> hold_for(const std::string& key);

    Status pass_copy(bool& ended, VaultMoveOutcome& outcome);
    Status pass_catch_up();
    Result<std::vector<fs::path>> pass_final_check();
    // This move's own earlier copies of files the vault no longer holds (removed or renamed at
    // the old place between a run cut short and this one): at the new place they would be
    // library files no row names. Each goes only as the file this move made, with the bytes it
    // copied; anything else there is the sentence that pauses the move.
    Status remove_copies_left_behind(const std::vector<fs::path>& files);
    // The switch recorded as begun, written, and recorded as done; put back (and recorded so)
    // when a step of it fails, so the old place stays the vault.
    Status switch_over();
    void remove_old_copies(const std::vector<fs::path>& files);
    // A move whose switch the journal records: the new place is the live vault, so nothing is
    // copied any more; the switch is finished when it was cut short, and only the old copies
    // that still hold what was proven copied are removed.
    VaultMoveOutcome finish_switched(const MoveSwitch& recorded);
    // After the old copy of `rel` was removed (or refused, `removed`): its catalog's side files
    // go with it, and the crash test's point.
    void remove_old_copy(const fs::path& rel, const file_guard::Guarded<void>& removed);
    void remove_catalog_companions();
    VaultMoveOutcome done();
    MoveSwitch switch_step(MoveSwitch::State state) const {
        return MoveSwitch{state, plan_.source, plan_.destination, plan_.name, switch_intent_};
    }
    void observe(CopyPoint at, const fs::path& path) const {
        if (const auto& observer = copy_observer()) observer(at, path);
    }

    const VaultMovePreview& plan_;
    const fs::path source_;
    const fs::path destination_;
    const std::atomic<bool>& pause_;
    const std::atomic<bool>& stop_;
    const VaultMoveHooks& hooks_;
    VaultMoveStatus status_;
    fs::path journal_;
    // The switch's record in the data home's store of intents, once it is begun.
    int64_t switch_intent_ = 0;
    MoveProofs proofs_;
    // What the journal records of every file this move set out to create, by destination.
    std::map<std::string, std::vector<MovePlacing>> placings_;
    // What the final check proved of each source file, by journal key: its removal goes
    // through the guard only while its name still leads to that very file, unchanged.
    std::map<std::string, file_guard::Identity> proven_sources_;
    // Held from the catch-up pass until the old catalog is gone: nothing may commit to the
    // old catalog once its last copy has been made.
    CatalogHold catalog_hold_;
    // The journal as read at the start, and what the source folder was when the move began.
    MoveJournal journal_read_;
    std::optional<VaultIdentity> source_identity_;
};

Result<std::optional<CatalogHold>> MoveRun::hold_for(const std::string& key) {
    if (key != kCatalogKey || catalog_hold_.held()) return std::optional<CatalogHold>();
    const fs::path file = source_ / kCatalogKey;
    auto hold = CatalogHold::take(file);
    if (!hold)
        return fail(fmt::format("The catalog {} is in use and could not be held still to copy it ({}) \u2014 {}",
                                raw_path_text(file), hold.error(), kNothingDeleted));
    return std::optional<CatalogHold>(std::move(*hold));
}

Result<bool> MoveRun::clear_for_copy(const fs::path& dst, const std::string& digest, uint64_t size) {
    const auto found = placings_.find(core::normalize_path(dst));
    std::optional<std::pair<own_file::Recorded, own_file::Inspection>> placed;
    if (found != placings_.end()) {
        for (const MovePlacing& p : found->second) {
            // The identity alone makes a placed file this move's: the inode it created, whatever
            // was written into it since. Its bytes decide below whether it is kept.
            own_file::Recorded recorded{dst, p.token, own_file::Identity::parse(p.identity), {}};
            const own_file::Inspection seen = own_file::inspect(recorded);
            if (seen.found == own_file::Inspection::Found::Staged) {
                // A copy of this move's cut short before it got its name goes only as what the
                // journal proves it (the copy it recorded, these bytes, or the start of the file
                // it copies): another program's file put at that name stays, and the copy is
                // made again under a name of its own.
                recorded.content_hash = p.hash;
                file_guard::Roots roots = file_guard::Roots::library_only(dst.parent_path());
                const fs::path src = source_ / dst.lexically_relative(destination_);
                roots.others.push_back(src.parent_path());
                if (auto removed = file_acts::remove_own_staged(roots, recorded, p.bytes, src.string()); !removed)
                    return fail(fmt::format("{} could not be removed ({}) \u2014 {}", raw_path_text(seen.path),
                                            removed.error(), kNothingDeleted));
            } else if (seen.found == own_file::Inspection::Found::Placed) {
                recorded.content_hash = p.hash;  // what it was copied as
                placed.emplace(std::move(recorded), seen);
            }
        }
    }
    if (!placed) {
        if (core::exists_no_follow(dst)) return fail(taken_sentence(dst));
        return false;
    }
    // This move's own copy, placed before its proof was journalled, or proven before the
    // source changed: kept when it holds what the source holds now, replaced otherwise.
    if (placed->first.content_hash == digest && prove_copy(destination_, dst.lexically_relative(destination_), size, digest))
        return true;
    placed->first.content_hash.clear();
    if (auto removed = own_file::remove_own(placed->first, placed->second); !removed)
        return fail(fmt::format("The earlier copy {} could not be replaced ({}) \u2014 {}", raw_path_text(dst),
                                removed.error(), kNothingDeleted));
    return false;
}

Status MoveRun::copy_and_record(const fs::path& rel, bool plain_record_error) {
    const fs::path src = source_ / rel;
    const fs::path dst = destination_ / rel;
    const std::string key = journal_key(rel);
    auto hold = hold_for(key);
    if (!hold) return fail(hold.error());
    // The live catalog is read only through SQLite's handle, so that the locks this program's
    // connections hold on it stay theirs while the move reads it.
    const library::SourceOpen how = key == kCatalogKey ? library::SourceOpen::Catalog : library::SourceOpen::Plain;
    const uint64_t size = size_of(src).value_or(0);
    auto digest = hash_of(src, how);
    if (!digest)
        return fail(fmt::format("{} could not be read ({}) \u2014 {}", raw_path_text(src), digest.error(), kNothingDeleted));
    const auto record_failed = [&](const std::string& error) {
        return fmt::format("The copy of {} could not be recorded ({}) \u2014 {}", raw_path_text(src), error,
                           kNothingDeleted);
    };

    auto kept = clear_for_copy(dst, *digest, size);
    if (!kept) return fail(kept.error());
    if (!*kept) {
        // The destination file is named in the journal, with the token of its staging name,
        // before anything is created there.
        auto token = own_file::new_token();
        if (!token) return fail(record_failed(token.error()));
        MovePlacing placing{dst.string(), *token, *digest, size, {}};
        if (auto ok = append_move_placing(journal_, placing); !ok) return fail(record_failed(ok.error()));
        auto& recorded = placings_[core::normalize_path(dst)];
        recorded.push_back(placing);
        const std::size_t at = recorded.size() - 1;
        const own_file::RecordIdentity note_identity = [&](const own_file::Identity& identity) -> Status {
            if (const auto& observer = copy_observer()) observer(CopyPoint::Staged, dst);
            if (auto ok = append_move_placed_identity(journal_, placing.destination, placing.token, identity.text()); !ok)
                return fail(record_failed(ok.error()));
            placings_[core::normalize_path(dst)][at].identity = identity.text();
            return {};
        };
        auto hash = copy_and_verify(src, dst, *digest, *token, note_identity, how);
        if (!hash) return fail(hash.error());
        if (const auto& observer = copy_observer()) observer(CopyPoint::Placed, dst);
    }
    MoveEntry entry{key, size, *digest, platform::now_stamp()};
    if (auto ok = append_move_entry(journal_, entry); !ok) {
        if (plain_record_error) return fail(ok.error());
        return fail(fmt::format("The copy of {} is proven but could not be recorded ({}) \u2014 {}", raw_path_text(src),
                                ok.error(), kNothingDeleted));
    }
    proofs_[key] = std::move(entry);
    return {};
}

Status MoveRun::pass_copy(bool& ended, VaultMoveOutcome& outcome) {
    auto files = move_file_list(source_);
    if (!files) return fail(files.error());
    TimeLeft time_left(std::chrono::steady_clock::now());
    for (const fs::path& rel : *files) {
        if (stop_.load()) {
            status_.active = false;
            status_.phase = "stopped";
            publish();
            ended = true;
            outcome = VaultMoveOutcome{VaultMoveOutcome::Kind::Stopped, {}, 0, 0, std::nullopt, {}};
            return {};
        }
        if (pause_.load()) {
            ended = true;
            outcome = paused(std::nullopt);
            return {};
        }
        if (core::closing_down()) return fail(kClosing);
        const std::string key = journal_key(rel);
        if (auto it = proofs_.find(key); it != proofs_.end()) {
            if (prove_copy(destination_, rel, it->second.bytes, it->second.hash)) {
                ++status_.files_done;
                status_.bytes_done += it->second.bytes;
                publish();
                continue;
            }
            // The copy changed or went away since it was proven: copy it again.
            proofs_.erase(it);
        }
        if (auto ok = copy_and_record(rel, false); !ok) return ok;
        ++status_.files_done;
        status_.bytes_done += proofs_[key].bytes;
        status_.eta_seconds = time_left.after_copy(status_.bytes_done, status_.bytes_total);
        publish();
    }
    return {};
}

Status MoveRun::pass_catch_up() {
    // From here to the removal of the old catalog, nothing commits to it.
    if (core::exists_no_follow(source_ / kCatalogKey)) {
        auto hold = hold_for(std::string(kCatalogKey));
        if (!hold) return fail(hold.error());
        if (*hold) catalog_hold_ = std::move(**hold);
    }
    auto files = move_file_list(source_);
    if (!files) return fail(files.error());
    for (const fs::path& rel : *files) {
        if (core::closing_down()) return fail(kClosing);
        const fs::path src = source_ / rel;
        const auto size = size_of(src);
        if (!size) continue;
        const std::string key = journal_key(rel);
        auto it = proofs_.find(key);
        bool current = it != proofs_.end() && it->second.bytes == *size;
        if (current && key == kCatalogKey) {
            auto hash = hash_of(src, library::SourceOpen::Catalog);
            if (!hash)
                return fail(fmt::format("{} could not be re-read before the old copies were removed ({}) \u2014 {}",
                                        raw_path_text(src), hash.error(), kNothingDeleted));
            current = *hash == it->second.hash;
        }
        if (current) continue;
        if (auto ok = copy_and_record(rel, true); !ok) return ok;
    }
    return {};
}

Result<std::vector<fs::path>> MoveRun::pass_final_check() {
    // What a link or another file system holds is not copied: the move stops before the switch
    // rather than leave it behind.
    if (auto refused = reaches_outside_refusal(source_, plan_.name))
        return fail(fmt::format("{} The move is paused and nothing has been deleted.",
                                refused->substr(0, refused->rfind(" Nothing has been touched."))));
    // The folder copied is the one the move began in: another one put at its place meanwhile
    // is not the vault, and its files are not removed for it.
    if (source_identity_) {
        auto now = identity_of(source_);
        if (!now || !same_vault(*source_identity_, *now))
            return fail(fmt::format("{} is no longer the folder the move began in. The move is paused and nothing has "
                                    "been deleted.",
                                    raw_path_text(source_)));
    }
    auto files = move_file_list(source_);
    if (!files) return fail(files.error());
    const auto roots = file_guard::Roots::library_only(source_);
    proven_sources_.clear();
    for (const fs::path& rel : *files) {
        if (core::closing_down()) return fail(kClosing);
        const fs::path src = source_ / rel;
        const fs::path dst = destination_ / rel;
        const std::string key = journal_key(rel);
        auto it = proofs_.find(key);
        if (it == proofs_.end())
            return fail(fmt::format("{} was never recorded as copied. The move is paused and nothing has been deleted.",
                                    raw_path_text(dst)));
        // Content, not size, decides before any source goes: a file edited in place keeps
        // its size, and is copied again here. The proof is the guard's, made for the
        // deletion that follows, and what it proved is kept for it.
        const auto prove_source = [&] { return prove_old_copy(roots, rel, it->second, file_guard::Act::Delete, src); };
        const auto changed = [](const file_guard::Refusal& r) {
            return r.kind == file_guard::Refusal::Kind::Size || r.kind == file_guard::Refusal::Kind::Content;
        };
        auto proven = prove_source();
        if (!proven && changed(proven.error())) {
            if (auto ok = copy_and_record(rel, false); !ok) return fail(ok.error());
            it = proofs_.find(key);
            proven = prove_source();
            if (!proven && changed(proven.error()))
                return fail(fmt::format("{} kept changing while it was being moved. The move is paused and nothing has "
                                        "been deleted.",
                                        raw_path_text(src)));
        }
        if (!proven)
            return fail(fmt::format("{} could not be re-read before the old copies were removed ({}) \u2014 {}",
                                    raw_path_text(src), proven.error().what, kNothingDeleted));
        proven_sources_[key] = *proven;
        if (auto copy = prove_copy(destination_, rel, it->second.bytes, it->second.hash); !copy)
            return fail(fmt::format("{} is not the copy that was proven ({}). The move is paused and nothing has been "
                                    "deleted.",
                                    raw_path_text(dst), copy.error().what));
    }
    return std::move(*files);
}

Status MoveRun::remove_copies_left_behind(const std::vector<fs::path>& files) {
    std::set<std::string> wanted;
    for (const fs::path& rel : files) wanted.insert(core::normalize_path(destination_ / rel));
    for (const auto& [dst_key, placings] : placings_) {
        if (wanted.contains(dst_key) || placings.empty()) continue;
        const fs::path dst(placings.front().destination);
        std::optional<std::pair<own_file::Recorded, own_file::Inspection>> placed;
        for (const MovePlacing& p : placings) {
            own_file::Recorded recorded{fs::path(p.destination), p.token, own_file::Identity::parse(p.identity), p.hash};
            const own_file::Inspection seen = own_file::inspect(recorded);
            if (seen.found == own_file::Inspection::Found::Placed) {
                placed.emplace(std::move(recorded), seen);
            } else if (seen.found == own_file::Inspection::Found::Staged) {
                if (auto removed = own_file::remove_own(recorded, seen); !removed)
                    return fail(fmt::format("{} could not be removed ({}) \u2014 {}", raw_path_text(seen.path),
                                            removed.error(), kNothingDeleted));
            }
        }
        if (placed) {
            if (auto removed = own_file::remove_own(placed->first, placed->second); !removed)
                return fail(fmt::format("The earlier copy {} of a file the vault no longer holds could not be removed "
                                        "({}) \u2014 {}",
                                        raw_path_text(dst), removed.error(), kNothingDeleted));
        } else if (core::exists_no_follow(dst)) {
            // Not the bytes this move copied there (another program's file, or its copy changed
            // since): at the new place it would be a file the catalog knows nothing of.
            return fail(fmt::format("{} is at the new place, and it is not the copy this move made of a file the "
                                    "vault no longer holds. Orrerium leaves it as it is: move it out of the way, then "
                                    "start the move again. The move is paused and nothing has been deleted.",
                                    raw_path_text(dst)));
        }
    }
    return {};
}

Status MoveRun::switch_over() {
    // Recorded before its first step: a kill anywhere in it is settled at the next launch from
    // that record. The journal then says the switch has begun, for the move's own resume.
    auto recorded = record_switch(switch_step(MoveSwitch::State::Begun));
    if (!recorded)
        return fail(fmt::format("The switch to {} could not be recorded ({}). Nothing has been changed or deleted.",
                                plan_.destination, recorded.error()));
    switch_intent_ = *recorded;
    observe(CopyPoint::SwitchRecorded, destination_);
    if (auto ok = append_move_switch(journal_, switch_step(MoveSwitch::State::Begun)); !ok) {
        end_switch_record(switch_intent_);
        return fail(fmt::format("The switch to {} could not be recorded in {} ({}).", plan_.destination,
                                raw_path_text(journal_), ok.error()));
    }
    observe(CopyPoint::SwitchBegun, destination_);
    SwitchWritten how_far;
    auto written = write_switch(switch_step(MoveSwitch::State::Begun),
                                [&] { observe(CopyPoint::RegistrySwitched, destination_); }, &how_far);
    if (!written) {
        // Put back at once: the program keeps working at the old place, which must stay the
        // vault the registry and the settings name.
        if (auto back = unwrite_switch(switch_step(MoveSwitch::State::Begun), how_far.settings); !back)
            return fail(fmt::format("{} It could not be put back either ({}); Orrerium settles it at its next start.",
                                    written.error(), back.error()));
        if (append_move_switch(journal_, switch_step(MoveSwitch::State::Reversed))) end_switch_record(switch_intent_);
        return fail(written.error());
    }
    // A failure to record it done leaves it begun, and its record with it: the next launch finds
    // the switch written and records it then.
    if (append_move_switch(journal_, switch_step(MoveSwitch::State::Done))) end_switch_record(switch_intent_);
    return {};
}

void MoveRun::remove_old_copy(const fs::path& rel, const file_guard::Guarded<void>& removed) {
    const fs::path src = source_ / rel;
    if (!removed) {
        status_.kept.push_back(removed.error().sentence);
        return;
    }
    if (journal_key(rel) == kCatalogKey) remove_catalog_companions();
    observe(CopyPoint::OldCopyRemoved, src);
}

void MoveRun::remove_catalog_companions() {
    // The old catalog's log and index are its own: they go once it is gone. Its log was emptied
    // before its last copy was made; one that holds changes all the same stays, and is said.
    if (core::exists_no_follow(source_ / kCatalogKey)) return;
    const auto roots = file_guard::Roots::library_only(source_);
    for (const char* companion : {"-wal", "-shm"}) {
        fs::path side = fs::path(kCatalogKey);
        side += companion;
        const fs::path file = source_ / side;
        const auto size = size_of(file);
        if (!size) continue;
        if (std::string_view(companion) == "-wal" && *size > 0) {
            status_.kept.push_back(fmt::format("Orrerium did not delete {}: it holds changes of the old catalog that "
                                               "were never copied.",
                                               raw_path_text(file)));
            continue;
        }
        if (std::string_view(companion) == "-shm") {
            // The index holds nothing of the catalog's (SQLite builds it again from the log),
            // and SQLite keeps its locks in it: a connection here may still have it open, and
            // a descriptor of our own, closed, would give up that connection's locks. It is
            // looked at by its name, never opened, and removed while the name leads to it.
            if (auto seen = file_guard::look_named(roots, side, file_guard::Act::Delete, raw_path_text(file)))
                (void)file_guard::remove_proven(roots, side, *seen, raw_path_text(file));
            continue;
        }
        // SQLite keeps no lock in the log: reading it through a descriptor of our own gives up
        // nothing.
        auto hash = hash_of(file);
        if (!hash) continue;
        if (auto proven = file_guard::prove_file_named(roots, side, *size, *hash, file_guard::Act::Delete,
                                                       raw_path_text(file)))
            (void)file_guard::remove_proven(roots, side, proven->identity(), raw_path_text(file));
    }
}

void MoveRun::remove_old_copies(const std::vector<fs::path>& files) {
    const auto roots = file_guard::Roots::library_only(source_);
    for (auto it = files.rbegin(); it != files.rend(); ++it) {
        const fs::path src = source_ / *it;
        const std::string key = journal_key(*it);
        // A file that changed, or that another file or a link replaced, after its proof is
        // not the one copied: it stays, and the user is told.
        const auto proven = proven_sources_.find(key);
        const auto removed = proven == proven_sources_.end()
                                 ? file_guard::Guarded<void>(std::unexpected(file_guard::Refusal{
                                       file_guard::Refusal::Kind::Changed,
                                       fmt::format("Orrerium did not delete {}: it was not checked. Nothing was changed.",
                                                   raw_path_text(src)),
                                       "it was not checked"}))
                                 : file_guard::remove_proven(roots, *it, proven->second, raw_path_text(src));
        // The hold ends only once the old catalog is gone, so nothing committed to it after
        // its last copy; its log and index go with it, and stay with it when it was kept.
        if (key == kCatalogKey) catalog_hold_.release();
        remove_old_copy(*it, removed);
    }
    catalog_hold_.release();
    remove_empty_folders(source_);
}

// The closing sentence, with the old files kept and why.
std::string done_sentence(const std::string& destination, const std::vector<std::string>& kept) {
    std::string out = fmt::format("Done. Your vault now lives at {}.", destination);
    if (kept.empty()) return out;
    out += kept.size() == 1
               ? std::string(" One file was kept at the old place because it is not the file that was copied:")
               : fmt::format(" {} files were kept at the old place because they are not the files that were copied:",
                             kept.size());
    for (const auto& why : kept) out += " " + why;
    return out;
}

VaultMoveOutcome MoveRun::done() {
    status_.active = false;
    status_.phase = "done";
    status_.done_message = done_sentence(plan_.destination, status_.kept);
    publish();
    return VaultMoveOutcome{VaultMoveOutcome::Kind::Done, plan_.destination, status_.files_done, status_.bytes_done,
                            std::nullopt, status_.kept};
}

VaultMoveOutcome MoveRun::finish_switched(const MoveSwitch& recorded) {
    status_.files_done = status_.files_total;
    status_.bytes_done = status_.bytes_total;
    if (recorded.state == MoveSwitch::State::Begun) {
        // Cut short and not settled yet: finished when the new place holds the vault and the
        // old place is as it was copied, else put back so that the copy runs again. Its record
        // ends with it (an older version's switch has none).
        switch_intent_ = recorded.intent;
        status_.phase = "updating the catalog";
        publish();
        if (auto why = switch_blocked(journal_read_, recorded)) {
            if (auto back = unwrite_switch(recorded); !back)
                return paused(fmt::format("The switch to {} was cut short and can be neither finished ({}) nor put "
                                          "back ({}). Nothing has been deleted.",
                                          plan_.destination, *why, back.error()));
            if (append_move_switch(journal_, switch_step(MoveSwitch::State::Reversed))) end_switch_record(switch_intent_);
            return paused(fmt::format("The switch to {} was cut short, and {}, so {} stays your vault. Start the "
                                      "move again to copy it afresh. Nothing has been deleted.",
                                      plan_.destination, *why, plan_.source));
        }
        SwitchWritten how_far;
        if (auto ok = write_switch(recorded, {}, &how_far); !ok) {
            if (unwrite_switch(recorded, how_far.settings) &&
                append_move_switch(journal_, switch_step(MoveSwitch::State::Reversed)))
                end_switch_record(switch_intent_);
            return after_switch_failure(ok.error());
        }
        if (append_move_switch(journal_, switch_step(MoveSwitch::State::Done))) end_switch_record(switch_intent_);
        if (hooks_.switched) hooks_.switched();
    }

    // The old copies go only while the new place holds the vault: were it gone, they would be
    // the only copies left.
    auto there = identity_of(destination_);
    if (!there || (source_identity_ && there->vault_id != source_identity_->vault_id))
        return paused(fmt::format("Your vault now lives at {}, but Orrerium cannot find it there ({}), so it keeps "
                                  "the old copies at {}. Connect the drive it is on, then start the move again to "
                                  "remove them. Nothing has been deleted.",
                                  plan_.destination, there ? "its catalog is another library's" : there.error(),
                                  plan_.source));
    // And only from the folder the move began in: not from another folder made at its place.
    auto standing = look_at_folder(source_);
    if (!standing) {
        // The folder that held it is there and the old folder is not: it is gone already, and
        // nothing is left to remove. Where neither is, its drive is not connected.
        if (!look_at_folder(source_.parent_path()))
            return paused(fmt::format("Your vault now lives at {}. Orrerium cannot reach {}, where its old copies "
                                      "are: connect the drive it is on, then start the move again to remove them. "
                                      "Nothing has been deleted.",
                                      plan_.destination, plan_.source));
        retire_move_journal(journal_);
        return done();
    }
    if (!source_identity_)
        return paused(fmt::format("Orrerium has no record of which folder the move began in, so it leaves the old "
                                  "copies at {} as they are: remove them yourself once you have checked your vault at "
                                  "{}. Nothing has been deleted.",
                                  plan_.source, plan_.destination));
    VaultIdentity now = standing->identity;
    if (standing->catalog != StandingFolder::Catalog::Read) now.vault_id = source_identity_->vault_id;
    if (!same_vault(*source_identity_, now))
        return paused(fmt::format("{} is not the folder the move began in (another folder stands at its place), so "
                                  "Orrerium leaves it as it is. Your vault lives at {}. Nothing has been deleted.",
                                  plan_.source, plan_.destination));
    standing->held = library::HeldFolder();

    status_.phase = "removing the old copies";
    publish();
    auto files = move_file_list(source_);
    if (!files) return paused(files.error());
    // The old catalog last, and only while its log holds nothing its copy does not.
    std::stable_partition(files->begin(), files->end(), [](const fs::path& rel) { return journal_key(rel) != kCatalogKey; });
    const auto roots = file_guard::Roots::library_only(source_);
    for (const fs::path& rel : *files) {
        const fs::path src = source_ / rel;
        const std::string key = journal_key(rel);
        const auto proof = proofs_.find(key);
        std::optional<std::string> kept;
        if (proof == proofs_.end()) {
            kept = fmt::format("Orrerium did not delete {}: it was never copied to the new place.", raw_path_text(src));
        } else if (key == kCatalogKey) {
            const auto log = size_of(fs::path(src.string() + "-wal"));
            if (log && *log > 0)
                kept = fmt::format("Orrerium did not delete {}: its log holds changes that were never copied.",
                                   raw_path_text(src));
        }
        if (kept) {
            status_.kept.push_back(std::move(*kept));
            continue;
        }
        auto proven = prove_old_copy(roots, rel, proof->second, file_guard::Act::Delete, src);
        remove_old_copy(rel, proven ? file_guard::remove_proven(roots, rel, *proven, raw_path_text(src))
                                    : file_guard::Guarded<void>(std::unexpected(proven.error())));
    }
    remove_catalog_companions();
    remove_empty_folders(source_);
    datahome::write_moved_to_note(source_, destination_);
    retire_move_journal(journal_);
    return done();
}

VaultMoveOutcome MoveRun::run() {
    auto journal = move_journal_path(source_);
    if (!journal) {
        status_ = VaultMoveStatus{};
        status_.name = plan_.name;
        return paused(journal.error());
    }
    journal_ = *journal;

    status_ = VaultMoveStatus{};
    status_.active = true;
    status_.phase = "copying";
    status_.name = plan_.name;
    status_.source = plan_.source;
    status_.destination = plan_.destination;
    status_.files_total = plan_.files;
    status_.bytes_total = plan_.bytes;
    publish();

    journal_read_ = read_move_journal(journal_);
    proofs_ = journal_read_.proofs;
    placings_ = journal_read_.placings;
    source_identity_ = journal_read_.source_identity;
    // Once the switch is recorded the new place is the live vault: nothing is copied over it.
    if (const MoveSwitch* recorded = journal_read_.switch_towards(plan_.destination)) return finish_switched(*recorded);

    const std::string dest_key = core::normalize_path(destination_);
    // The destination is named in the journal before anything is copied into it, so that
    // its files are later known to be this move's own; with it, what the source folder is.
    const bool named = std::any_of(journal_read_.destinations.begin(), journal_read_.destinations.end(),
                                   [&](const std::string& d) { return core::normalize_path(d) == dest_key; });
    auto standing = identity_of(source_);
    if (standing) source_identity_ = *standing;
    if (!named || (standing && journal_read_.source_identity != *standing) || journal_read_.source.empty())
        if (auto ok = append_move_start(journal_, plan_.destination, plan_.source, source_identity_); !ok)
            return paused(fmt::format("The move could not be recorded in {} ({}) \u2014 {}", raw_path_text(journal_),
                                      ok.error(), kNothingDeleted));

    bool ended = false;
    VaultMoveOutcome outcome;
    if (auto ok = pass_copy(ended, outcome); !ok) return paused(ok.error());
    if (ended) return outcome;
    if (auto ok = pass_catch_up(); !ok) return paused(ok.error());
    auto files = pass_final_check();
    if (!files) return paused(files.error());
    if (auto ok = remove_copies_left_behind(*files); !ok) return paused(ok.error());

    status_.phase = "updating the catalog";
    status_.eta_seconds.reset();
    publish();
    if (auto ok = switch_over(); !ok) return after_switch_failure(ok.error());
    if (hooks_.switched) hooks_.switched();

    status_.phase = "removing the old copies";
    publish();
    remove_old_copies(*files);
    datahome::write_moved_to_note(source_, destination_);
    retire_move_journal(journal_);
    return done();
}

// Only a vault of the list is moved. A move cut off after the list already named its
// destination (while the old copies were being removed) is let through to finish.
std::optional<std::string> unlisted_vault_refusal(const std::vector<VaultRecord>& records,
                                                  const VaultMovePreview& plan) {
    const auto listed = [&](const std::string& folder) {
        const std::string key = core::normalize_path(folder);
        return std::any_of(records.begin(), records.end(),
                           [&](const VaultRecord& r) { return core::normalize_path(r.path) == key; });
    };
    if (listed(plan.source) || (plan.resuming && listed(plan.destination))) return std::nullopt;
    return fmt::format("{} is not a vault Orrerium knows about.", plan.source);
}

// The vault moved is the one the list means, standing at its folder (not a folder of the
// user's made at its place, nor a copy of it), and holds no folder of another vault. A move
// already switched to its new place is checked by the move itself, against its journal. With
// `hold`, the proof's hold on the vault as a library is handed to `kept`, for the move to keep
// to its end.
std::optional<std::string> move_source_refusal(std::vector<VaultRecord>& records, const VaultMovePreview& plan,
                                               const settings::Settings& live, bool hold,
                                               std::shared_ptr<const catalog::LibraryHold>* kept = nullptr) {
    if (auto refused = unlisted_vault_refusal(records, plan)) return refused;
    if (plan.switched) return std::nullopt;
    const VaultRecord* record = find_record_by_path(records, core::normalize_path(plan.source));
    if (!record) return std::nullopt;
    auto proven = prove_vault_folder(*record, VaultAct::Move, hold);
    if (!proven) return proven.error();
    if (auto refused = other_vault_folder_refusal(plan.source, record->name, records, live, VaultAct::Move))
        return refused;
    if (kept) *kept = std::move(proven->library_hold);
    return std::nullopt;
}

// The body of the move's thread: the move, its line on standard error, the live settings
// reloaded once the move switched, and the work gate given back in every case.
void vault_move_thread(const VaultMovePreview& plan, command::State& state, command::Host& host) {
    VaultMoveHooks hooks;
    hooks.switched = [&] { reload_settings_state(state, &host); };
    const VaultMoveOutcome outcome = run_vault_move(plan, move_pause_flag(), move_stop_flag(), hooks);
    switch (outcome.kind) {
        case VaultMoveOutcome::Kind::Done:
            std::fprintf(stderr, "vault move: %llu files (%llu bytes) now live at %s\n",
                         static_cast<unsigned long long>(outcome.files), static_cast<unsigned long long>(outcome.bytes),
                         outcome.destination.c_str());
            for (const auto& why : outcome.kept) std::fprintf(stderr, "vault move: kept \u2014 %s\n", why.c_str());
            break;
        case VaultMoveOutcome::Kind::Paused:
            std::fprintf(stderr, "vault move: paused \u2014 %s\n", outcome.reason.value_or("the user paused it").c_str());
            break;
        case VaultMoveOutcome::Kind::Stopped: std::fprintf(stderr, "vault move: stopped by the user\n"); break;
    }
}

}  // namespace

// ---- status and flags ----------------------------------------------------------------------

void to_json(core::Json& j, const VaultMoveStatus& s) {
    j = core::Json::object();
    j["active"] = s.active;
    j["phase"] = s.phase;
    j["name"] = s.name;
    j["source"] = s.source;
    j["destination"] = s.destination;
    j["files_done"] = s.files_done;
    j["files_total"] = s.files_total;
    j["bytes_done"] = s.bytes_done;
    j["bytes_total"] = s.bytes_total;
    j["eta_seconds"] = core::or_null(s.eta_seconds);
    j["refusal"] = core::or_null(s.refusal);
    j["done_message"] = core::or_null(s.done_message);
}

VaultMoveStatus move_status() {
    auto& shared = shared_status();
    std::lock_guard lock(shared.mutex);
    return shared.status;
}

void publish_move_status(const VaultMoveStatus& status) {
    auto& shared = shared_status();
    std::lock_guard lock(shared.mutex);
    shared.status = status;
}

std::atomic<bool>& move_pause_flag() {
    static std::atomic<bool> flag{false};
    return flag;
}

std::atomic<bool>& move_stop_flag() {
    static std::atomic<bool> flag{false};
    return flag;
}

// ---- one file ------------------------------------------------------------------------------

Result<std::string> copy_and_verify(const fs::path& source, const fs::path& destination,
                                    const std::string& expected_hash, std::string_view token,
                                    const own_file::RecordIdentity& record, library::SourceOpen how) {
    using Stage = library::CopyFailure::Stage;
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Whatever stands at the destination stays: the copy is created under the run's own
        // staging name and placed without replacing anything.
        if (core::exists_no_follow(destination)) return fail(taken_sentence(destination));
        auto placed = datahome::copy_into_place(source, destination, expected_hash, token, record, how);
        if (placed) return expected_hash;
        const library::CopyFailure& why = placed.error();
        const std::string error = why.cause ? why.cause->message : why.message;
        switch (why.stage) {
            case Stage::CreateFolder:
                return fail(fmt::format("could not create {}: {}", raw_path_text(destination.parent_path()), error));
            case Stage::Copy:
            case Stage::Place:
                if (why.cause && why.cause->code == EEXIST && core::exists_no_follow(destination))
                    return fail(taken_sentence(destination));
                return fail(fmt::format("{} could not be copied to {} ({}) \u2014 {}", raw_path_text(source),
                                        raw_path_text(destination), error, kNothingDeleted));
            case Stage::Reread:
                return fail(fmt::format("the copy of {} could not be read back ({}) \u2014 {}", raw_path_text(source), error,
                                        kNothingDeleted));
            case Stage::Mismatch: break;  // once more
        }
    }
    return fail(fmt::format("The copy of {} did not read back identical, twice. The move is paused and nothing has "
                            "been deleted.",
                            raw_path_text(source)));
}

void observe_copy(std::function<void(CopyPoint at, const fs::path& destination)> observer) {
    copy_observer() = std::move(observer);
}

VaultMoveOutcome run_vault_move(const VaultMovePreview& plan, const std::atomic<bool>& pause,
                                const std::atomic<bool>& stop, const VaultMoveHooks& hooks) {
    return MoveRun(plan, pause, stop, hooks).run();
}

// ---- commands ------------------------------------------------------------------------------

Result<core::Json> vault_move_preview(command::CallContext& ctx, std::string path) {
    auto rec = reconcile_registry(ctx.state, &ctx.notice, &ctx.host);
    const std::string trimmed(core::trim_white_space(path));
    const std::string name = vault_name_for_path(rec.registry.vaults, trimmed);
    auto plan = plan_vault_move(trimmed, name, std::nullopt);
    if (!plan) return fail(plan.error());
    if (auto refused = move_source_refusal(rec.registry.vaults, *plan, ctx.state.settings_copy(), /*hold=*/false))
        return fail(*refused);
    // While work holds the gate its own acts are recorded and not cut short: the start, which
    // waits for the gate, looks then.
    if (!plan->switched && !jobs::gate_status(ctx.state).held)
        if (auto waiting = waiting_acts_refusal(plan->source, plan->name)) return fail(*waiting);
    return core::Json(*plan);
}

Result<core::Json> vault_move_start(command::CallContext& ctx, std::string path, std::string confirm,
                                   std::optional<std::string> drive) {
    if (core::trim_white_space(confirm) != "MOVE")
        return fail(fmt::format("Type {} exactly to confirm. Nothing has been touched.", "MOVE"));
    auto rec = reconcile_registry(ctx.state, &ctx.notice, &ctx.host);
    const std::string trimmed(core::trim_white_space(path));
    const std::string name = vault_name_for_path(rec.registry.vaults, trimmed);
    const FloorRule rule = FloorRule::from(ctx.state.settings_copy().governor);
    auto registered = register_vault_drive(drive, rec.data_home, rule);
    if (!registered) return fail(registered.error());
    auto plan = plan_vault_move(trimmed, name, *registered);
    if (!plan) return fail(plan.error());
    // The vault is held as a library by this program from its proof to the move's end, as the
    // open vault is: another program that opened it meanwhile would change a catalog being
    // copied, or files whose old copies the move removes.
    std::shared_ptr<const catalog::LibraryHold> vault_hold;
    if (auto refused =
            move_source_refusal(rec.registry.vaults, *plan, ctx.state.settings_copy(), /*hold=*/true, &vault_hold))
        return fail(*refused);

    auto gate = jobs::try_take_work_gate(ctx.state);
    if (!gate) return fail(kMoveGateBusy);
    // Looked at again with the gate held: nothing of the program's own can record an act now.
    if (!plan->switched)
        if (auto waiting = waiting_acts_refusal(plan->source, plan->name)) return fail(*waiting);
    move_pause_flag() = false;
    move_stop_flag() = false;
    VaultMoveStatus status;
    status.active = true;
    status.phase = "copying";
    status.name = plan->name;
    status.source = plan->source;
    status.destination = plan->destination;
    status.files_total = plan->files;
    status.bytes_total = plan->bytes;
    publish_move_status(status);

    // The guard travels with the thread's task: dropped with it, run or not, it gives the
    // gate back.
    auto held = std::make_shared<jobs::WorkGateGuard>(std::move(*gate));
    auto kept = std::make_shared<std::shared_ptr<const catalog::LibraryHold>>(std::move(vault_hold));
    command::State& state = ctx.state;
    command::Host& host = ctx.host;
    auto started = core::start_background_thread("orr-vault-move", 0, [plan = *plan, held, kept, &state, &host] {
        vault_move_thread(plan, state, host);
        kept->reset();
        held->release();
    });
    if (!started) {
        status.active = false;
        status.phase = "paused";
        status.refusal = fmt::format("Orrerium could not start the move ({}). Nothing has been touched.", started.error());
        publish_move_status(status);
        return fail(*status.refusal);
    }
    return core::Json(*plan);
}

Result<core::Json> vault_move_status(command::CallContext&) { return core::Json(move_status()); }

Result<core::Json> vault_move_pause(command::CallContext&) {
    move_pause_flag() = true;
    return core::Json(nullptr);
}

Result<core::Json> vault_move_stop(command::CallContext&) {
    move_stop_flag() = true;
    return core::Json(nullptr);
}

void register_move_commands(command::CommandTable& table) {
    register_switch_settler();
    table.bind<&vault_move_preview>("vault_move_preview");
    table.bind<&vault_move_start>("vault_move_start");
    table.bind<&vault_move_status>("vault_move_status");
    table.bind<&vault_move_pause>("vault_move_pause");
    table.bind<&vault_move_stop>("vault_move_stop");
}

}  // namespace vaults
