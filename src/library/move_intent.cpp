#include "library/move_intent.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "library/folders.h"
#include "library/placing.h"
#include "platform/durable.h"

namespace move_intent {

namespace fs = std::filesystem;

namespace {

constexpr int kNameAttempts = 8;

std::function<void(Step)>& step_observer() {
    static std::function<void(Step)> f;
    return f;
}
void reached(Step step) {
    if (const auto& f = step_observer()) f(step);
}

std::mutex& finishers_mutex() {
    static std::mutex m;
    return m;
}
std::map<std::string, Finisher>& finishers() {
    static std::map<std::string, Finisher> m;
    return m;
}
std::set<std::string>& launch_reversals() {
    static std::set<std::string> s;
    return s;
}
bool reversed_at_launch(const std::string& kind) {
    std::lock_guard lock(finishers_mutex());
    return launch_reversals().contains(kind);
}
Finisher finisher_for(const std::string& kind) {
    std::lock_guard lock(finishers_mutex());
    auto it = finishers().find(kind);
    return it == finishers().end() ? Finisher() : it->second;
}

Status run_one(catalog::Connection& conn, std::string_view sql, const std::function<void(catalog::Statement&)>& bind) {
    auto st = conn.prepare(sql);
    if (!st) return fail(st.error());
    bind(*st);
    return st->run();
}

// rel_path and the original_copy artifact name the file's new place.
Status point_photo_at(catalog::Connection& conn, int64_t photo_id, const std::string& to_path, uint64_t size) {
    auto st = conn.prepare("UPDATE photos SET rel_path=?1 WHERE id=?2");
    if (!st) return fail(st.error());
    st->bind(1, to_path).bind(2, photo_id);
    if (auto done = st->run(); !done) return fail(done.error());
    if (conn.changes() != 1) return fail(std::string("the photo is no longer in the catalog"));
    return run_one(conn,
                   "INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES (?1,'original_copy',?2,?3) "
                   "ON CONFLICT(photo_id, tier) DO UPDATE SET rel_path=excluded.rel_path, bytes=excluded.bytes",
                   [&](catalog::Statement& s) {
                       s.bind(1, photo_id).bind(2, to_path).bind(3, static_cast<int64_t>(size));
                   });
}

Intent read_intent(const catalog::Statement& st) {
    Intent i;
    i.id = st.column_int(0);
    i.kind = st.column_text(1);
    i.photo_id = st.column_opt_int(2);
    i.from_path = st.column_text(3);
    i.to_path = st.column_text(4);
    i.token = st.column_text(5);
    if (auto text = st.column_opt_text(6)) i.identity = own_file::Identity::parse(*text);
    i.content_hash = st.column_text(7);
    i.size = static_cast<uint64_t>(std::max<int64_t>(st.column_int(8), 0));
    i.payload = core::Json::parse(st.column_text(9), nullptr, false);
    if (!i.payload.is_object()) i.payload = core::Json::object();
    i.state = st.column_text(10);
    i.note = st.column_text(11);
    return i;
}

// The photo's rel_path now, or none.
std::optional<std::string> rel_path_of(catalog::Connection& conn, int64_t photo_id) {
    auto st = conn.prepare("SELECT rel_path FROM photos WHERE id=?1");
    if (!st) return std::nullopt;
    st->bind(1, photo_id);
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    return st->column_opt_text(0);
}

// Whether the intent's source still holds the proven bytes at its recorded place.
bool source_in_place(const file_guard::Roots& roots, const Intent& i) {
    if (i.content_hash.empty())
        return static_cast<bool>(file_guard::open_recorded(roots, i.from_path, file_guard::Act::Read));
    return static_cast<bool>(file_guard::prove_file(roots, i.from_path, i.size, i.content_hash, file_guard::Act::Delete));
}

Status complete_in_catalog(catalog::Connection& conn, const Intent& i) {
    auto tx = catalog::Transaction::begin(conn);
    if (!tx) return fail(std::move(tx.error()));
    if (i.photo_id) {
        if (auto pointed = point_photo_at(conn, *i.photo_id, i.to_path, i.size); !pointed) return pointed;
    }
    if (auto finish = finisher_for(i.kind)) {
        if (auto done = finish(conn, i); !done) return done;
    }
    if (auto done = complete(conn, i.id); !done) return done;
    return tx->commit();
}

void mark_stuck(catalog::Connection& conn, const Intent& i, const std::string& why) {
    (void)run_one(conn, "UPDATE file_intents SET state='stuck', note=?2 WHERE id=?1",
                  [&](catalog::Statement& s) { s.bind(1, i.id).bind(2, why); });
}

// The file of a move whose row never committed, back at the place it came from: never over
// anything standing there, into a folder that still exists (a card taken out is not made
// again), under the intent's token when it crosses drives (a copy a kill left from an earlier
// try at this goes first, known by that name).
Status return_unrowed(const file_guard::Roots& roots, const Intent& i, const own_file::Recorded& recorded,
                      const own_file::Inspection& found) {
    const fs::path from = fs::path(i.from_path).is_absolute() ? fs::path(i.from_path) : roots.library / i.from_path;
    std::error_code ec;
    if (!fs::is_directory(from.parent_path(), ec))
        return fail(fmt::format("its row was never written and the folder it came from, {}, is not there", from.parent_path().string()));
    const own_file::Recorded earlier{from, i.token, std::nullopt, i.content_hash};
    if (const auto left = own_file::inspect(earlier); left.found == own_file::Inspection::Found::Staged)
        if (auto removed = own_file::remove_own(earlier, left); !removed) return removed;
    // The file standing there is the run's own (checked by `found`), proven again right before.
    if (auto again = own_file::inspect(recorded); again.found != own_file::Inspection::Found::Placed || again.path != found.path)
        return fail("the file at its new place changed while Orrerium was about to put it back");
    if (auto back = library::place_file(found.path, from, i.token); !back)
        return fail(fmt::format("its row was never written and it could not go back to {}: {}", from.string(),
                                back.error().message));
    return {};
}

bool core_exists(const fs::path& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0;
}

// Renames the proven file (through the folder it was proven in) to `to`, never replacing.
int rename_proven(const file_guard::Proven& file, const fs::path& to) {
    if (::renameat2(file.folder_fd(), file.name().c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
    return platform::rename_no_replace_code(file.path(), to);
}

}  // namespace

void observe_steps(std::function<void(Step)> observer) { step_observer() = std::move(observer); }

Status begin(catalog::Connection& conn, Intent& i) {
    if (conn.in_transaction())
        return fail(std::string("Orrerium must record where a file goes before it moves it, outside other work"));
    if (i.token.empty()) {
        auto token = own_file::new_token();
        if (!token) return fail(std::move(token.error()));
        i.token = std::move(*token);
    }
    auto st = conn.prepare(
        "INSERT INTO file_intents(kind, photo_id, from_path, to_path, token, identity, content_hash, size, payload) "
        "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9)");
    if (!st) return fail("Orrerium could not record the move it was about to make: " + st.error());
    st->bind(1, i.kind).bind(2, i.photo_id).bind(3, i.from_path).bind(4, i.to_path).bind(5, i.token);
    if (i.identity) st->bind(6, i.identity->text());
    else st->bind_null(6);
    st->bind(7, i.content_hash).bind(8, static_cast<int64_t>(i.size)).bind(9, i.payload.dump());
    if (auto done = st->run(); !done) return fail("Orrerium could not record the move it was about to make: " + done.error());
    i.id = conn.last_insert_rowid();
    i.state = "begun";
    return {};
}

Status note_identity(catalog::Connection& conn, int64_t id, const own_file::Identity& identity) {
    auto done = run_one(conn, "UPDATE file_intents SET identity=?2 WHERE id=?1",
                        [&](catalog::Statement& s) { s.bind(1, id).bind(2, identity.text()); });
    if (!done) return fail("Orrerium could not record the file it was about to place: " + done.error());
    return {};
}

Status complete(catalog::Connection& conn, int64_t id) {
    return run_one(conn, "DELETE FROM file_intents WHERE id=?1", [&](catalog::Statement& s) { s.bind(1, id); });
}

Status reverse(catalog::Connection& conn, int64_t id) { return complete(conn, id); }

Result<std::vector<Intent>> pending(catalog::Connection& conn) {
    auto st = conn.prepare(
        "SELECT id, kind, photo_id, from_path, to_path, token, identity, content_hash, size, payload, state, note "
        "FROM file_intents ORDER BY id");
    if (!st) return fail(st.error());
    std::vector<Intent> out;
    for (;;) {
        auto row = st->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        out.push_back(read_intent(*st));
    }
    return out;
}

void register_finisher(std::string kind, Finisher finisher) {
    std::lock_guard lock(finishers_mutex());
    finishers()[std::move(kind)] = std::move(finisher);
}

void register_launch_reversal(std::string kind) {
    std::lock_guard lock(finishers_mutex());
    launch_reversals().insert(std::move(kind));
}

Recovery recover(catalog::Connection& conn, const file_guard::Roots& roots) {
    Recovery out;
    auto all = pending(conn);
    if (!all) {
        out.notes.push_back("the recorded file moves could not be read: " + all.error());
        return out;
    }
    // A move that takes another's file back where it came from (the way back of a placement
    // whose row was refused) is settled first: the move it takes back then finds the file
    // where the way back left it.
    const auto resolved = [&](const std::string& stored) {
        const fs::path p(stored);
        return (p.is_absolute() ? p : roots.library / p).lexically_normal();
    };
    std::set<int64_t> ways_back;
    for (const Intent& a : *all)
        for (const Intent& b : *all)
            if (b.id < a.id && resolved(b.to_path) == resolved(a.from_path) && resolved(b.from_path) == resolved(a.to_path))
                ways_back.insert(a.id);
    std::stable_partition(all->begin(), all->end(), [&](const Intent& a) { return ways_back.contains(a.id); });
    for (const Intent& i : *all) {
        if (i.state != "begun") continue;
        const auto to = file_guard::place_of(roots, i.to_path, file_guard::Act::Move);
        if (!to) {
            mark_stuck(conn, i, to.error().sentence);
            ++out.stuck;
            out.notes.push_back(fmt::format("move {} left as it was: {}", i.id, to.error().sentence));
            continue;
        }
        const own_file::Recorded recorded{*to, i.token, i.identity, i.content_hash};
        const auto found = own_file::inspect(recorded);
        const bool launch_reversal = reversed_at_launch(i.kind);
        const bool source = !launch_reversal && source_in_place(roots, i);
        const auto now = i.photo_id ? rel_path_of(conn, *i.photo_id) : std::nullopt;
        const bool catalog_at_to = now && *now == i.to_path;
        using F = own_file::Inspection::Found;

        const auto completed = [&](std::string_view how) {
            if (auto done = complete_in_catalog(conn, i); !done) {
                out.notes.push_back(fmt::format("move {} could not be recorded: {}", i.id, done.error()));
                return;
            }
            ++out.completed;
            out.notes.push_back(fmt::format("move {} of {} to {} completed ({})", i.id, i.from_path, i.to_path, how));
        };
        const auto reversed = [&](std::string_view how) {
            if (auto done = reverse(conn, i.id); !done) {
                out.notes.push_back(fmt::format("move {} could not be dropped: {}", i.id, done.error()));
                return;
            }
            ++out.reversed;
            out.notes.push_back(fmt::format("move {} of {} reversed ({})", i.id, i.from_path, how));
        };
        const auto stuck = [&](std::string why) {
            mark_stuck(conn, i, why);
            ++out.stuck;
            out.notes.push_back(fmt::format("move {} of {} left as it was: {}", i.id, i.from_path, why));
        };

        if (launch_reversal) {
            // The row that was to name the new file never committed: the run's own copy goes,
            // so the file is made again from its source; someone else's file is not touched.
            if (found.found == F::Placed || found.found == F::Staged) {
                if (auto removed = own_file::remove_own(recorded, found); removed) reversed("the unrecorded copy was removed");
                else stuck(removed.error());
            } else {
                reversed(found.found == F::NotOurs ? "another file holds the destination" : "nothing had been placed");
            }
        } else if (found.found == F::Placed) {
            if (!source && i.payload.value(kReturnUnrowed, false)) {
                if (auto back = return_unrowed(roots, i, recorded, found); back) reversed("the file went back, its row never written");
                else stuck(std::move(back.error()));
            } else if (!source) {
                completed("the file had arrived");
            } else if (catalog_at_to) {
                // The copy arrived and the catalog followed; only the source's removal was cut
                // short. It holds the proven bytes (checked above), so it goes now.
                auto from = file_guard::prove_file(roots, i.from_path, i.size, i.content_hash, file_guard::Act::Delete);
                if (from && ::unlinkat(from->folder_fd(), from->name().c_str(), 0) == 0) completed("the source was removed");
                else stuck("the copy arrived but the source could not be removed");
            } else if (auto removed = own_file::remove_own(recorded, found); removed) {
                reversed("the unfinished copy was removed");
            } else {
                stuck(removed.error());
            }
        } else if (found.found == F::Staged) {
            const fs::path from = fs::path(i.from_path).is_absolute() ? fs::path(i.from_path) : roots.library / i.from_path;
            const bool withdraw = i.payload.value(kWithdrawUnplaced, false) && (source || core_exists(from));
            if (withdraw) {
                if (auto removed = own_file::remove_own(recorded, found); removed) reversed("the unfinished copy was removed");
                else stuck(removed.error());
            } else if (found.complete && !source) {
                if (auto placed = own_file::rename_into_place(found.path, *to); placed) completed("the proven copy was placed");
                else stuck(placed.error().message);
            } else if (auto removed = own_file::remove_own(recorded, found); removed) {
                if (source) reversed("the unfinished copy was removed");
                else stuck("the copy was unfinished and the file is not at its old place");
            } else {
                stuck(removed.error());
            }
        } else if (source) {
            reversed(found.found == F::NotOurs ? "another file holds the destination" : "the file had not moved");
        } else {
            stuck("the file is neither at its old place nor at its new one");
        }
    }
    return out;
}

Result<Moved> move_photo(catalog::Connection& conn, const file_guard::Roots& roots, const MoveRequest& request) {
    auto row = file_guard::read_photo(conn, request.photo_id);
    if (!row) return fail(std::move(row.error()));
    auto proven = file_guard::prove_photo(conn, roots, *row, file_guard::Act::Move);
    if (!proven) return fail(std::move(proven.error().sentence));

    Moved moved;
    moved.from = proven->path();
    moved.from_rel = row->rel_path;
    std::optional<Intent> intent;
    for (int attempt = 0; attempt < kNameAttempts && !intent; ++attempt) {
        const fs::path to = request.destination(attempt);
        struct stat st{};
        if (to.empty() || ::lstat(to.c_str(), &st) == 0) continue;
        std::error_code ec;
        fs::create_directories(to.parent_path(), ec);
        if (ec) return fail(fmt::format("could not create {}: {}", to.parent_path().string(), ec.message()));

        Intent i;
        i.kind = request.kind;
        i.photo_id = request.photo_id;
        i.from_path = row->rel_path;
        i.to_path = library::rel_path_under(roots.library, to);
        // The destination lies under the library or another of its roots, like every place
        // the catalog may record.
        if (auto inside = file_guard::place_of(roots, i.to_path, file_guard::Act::Move, to.string()); !inside)
            return fail(std::move(inside.error().sentence));
        i.content_hash = proven->hash();
        i.size = proven->size();
        i.payload = request.payload;
        if (auto begun = begin(conn, i); !begun) return fail(std::move(begun.error()));
        reached(Step::Recorded);

        struct stat folder{};
        const bool same_volume = ::stat(to.parent_path().c_str(), &folder) == 0 && folder.st_dev == proven->device();
        if (same_volume) {
            if (auto noted = note_identity(conn, i.id, {static_cast<uint64_t>(proven->device()),
                                                        static_cast<uint64_t>(proven->inode())});
                !noted) {
                (void)reverse(conn, i.id);
                return fail(std::move(noted.error()));
            }
            if (auto same = proven->still_the_same(); !same) {
                (void)reverse(conn, i.id);
                return fail(std::move(same.error().sentence));
            }
            const int err = rename_proven(*proven, to);
            if (err == 0) {
                (void)platform::sync_folder(to.parent_path());
                (void)platform::sync_folder(moved.from.parent_path());
                i.identity = own_file::Identity{static_cast<uint64_t>(proven->device()),
                                                static_cast<uint64_t>(proven->inode())};
                moved.to = to;
                intent = std::move(i);
                break;
            }
            (void)reverse(conn, i.id);
            if (err == EEXIST) continue;
            if (err != EXDEV)
                return fail(fmt::format("{} could not be moved to {}: {}", moved.from.string(), to.string(),
                                        std::strerror(err)));
        }
        const int64_t id = i.id;
        auto copied = own_file::copy_owned(moved.from, to, i.token, i.content_hash,
                                           [&](const own_file::Identity& who) { return note_identity(conn, id, who); });
        if (!copied) {
            (void)reverse(conn, i.id);
            if (copied.error().kind == own_file::PlaceFailure::Taken) continue;
            return fail(std::move(copied.error().message));
        }
        i.identity = *copied;
        moved.to = to;
        moved.copied = true;
        intent = std::move(i);
    }
    if (!intent) return fail(fmt::format("every name Orrerium tried for {} was taken", moved.from.filename().string()));
    reached(Step::Placed);
    moved.intent_id = intent->id;
    moved.to_rel = intent->to_path;

    // A copy's source goes inside the catalog's transaction, just before the commit: a source
    // that cannot be removed (a read-only card, an immutable file) withdraws the copy, so that
    // the photo is never in two places with the catalog naming one. A kill after the removal
    // and before the commit leaves the run's own copy placed and the source gone, which the
    // next launch completes.
    int source_error = 0;
    const auto write_catalog = [&]() -> Status {
        auto tx = catalog::Transaction::begin(conn);
        if (!tx) return fail(std::move(tx.error()));
        if (auto pointed = point_photo_at(conn, request.photo_id, moved.to_rel, intent->size); !pointed) return pointed;
        if (request.catalog) {
            if (auto done = request.catalog(conn, moved); !done) return done;
        }
        if (auto done = complete(conn, intent->id); !done) return done;
        if (moved.copied) {
            if (auto same = proven->still_the_same(); !same) {
                source_error = EBUSY;
                return fail(std::move(same.error().sentence));
            }
            if (::unlinkat(proven->folder_fd(), proven->name().c_str(), 0) != 0) {
                source_error = errno;
                return fail(std::string(std::strerror(source_error)));
            }
            (void)platform::sync_folder(moved.from.parent_path());
            reached(Step::SourceRemoved);
        }
        return tx->commit();
    };
    if (auto written = write_catalog(); !written) {
        const bool source_gone = moved.copied && source_error == 0 && !core_exists(moved.from);
        if (source_gone) {
            // Only the commit failed, after the source was removed: the file is at its new
            // place alone, and the intent the next launch completes says so.
            return fail(fmt::format("{} was moved to {} but the catalog would not record it ({}); Orrerium will finish "
                                    "recording the move when it next starts",
                                    moved.from.filename().string(), moved.to.string(), written.error()));
        }
        // The file goes back (a copy's own file is removed; its source never left); only then
        // is the intent dropped. When it cannot go back the intent stays for the next launch.
        bool back = false;
        const own_file::Recorded recorded{moved.to, intent->token, intent->identity, intent->content_hash};
        if (moved.copied) {
            back = static_cast<bool>(own_file::remove_own(recorded, own_file::inspect(recorded)));
        } else {
            back = static_cast<bool>(own_file::rename_into_place(moved.to, moved.from));
        }
        if (moved.copied && source_error != 0) {
            if (back) {
                (void)reverse(conn, intent->id);
                return fail(fmt::format("{} could not be removed from {} ({}), so Orrerium took away the copy it had "
                                        "made at {}. The file stayed where it is.",
                                        moved.from.filename().string(), moved.from.parent_path().string(),
                                        written.error(), moved.to.parent_path().string()));
            }
            return fail(fmt::format("{} could not be removed from {} ({}), and the copy Orrerium had made at {} could "
                                    "not be taken away yet; the catalog still names the file where it was, and "
                                    "Orrerium will remove its copy when it next starts",
                                    moved.from.filename().string(), moved.from.parent_path().string(),
                                    written.error(), moved.to.string()));
        }
        if (back) {
            (void)reverse(conn, intent->id);
            return fail(fmt::format("the catalog would not accept the move, so the file stayed where it was: {}",
                                    written.error()));
        }
        return fail(fmt::format("the file was moved to {} but the catalog would not accept it ({}), and it could not "
                                "be put back; Orrerium will finish recording the move when it next starts",
                                moved.to.string(), written.error()));
    }
    reached(Step::Committed);
    return moved;
}

}  // namespace move_intent
