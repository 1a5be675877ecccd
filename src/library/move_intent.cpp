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
#include <sqlite3.h>

#include "catalog/schema_text.h"
#include "core/text.h"
#include "library/file_acts.h"
#include "library/folders.h"
#include "library/photo_place.h"
#include "library/placing.h"
#include "library/rewrite_record.h"
#include "library/transfer.h"
#include "platform/durable.h"
#include "settings/folders.h"
#include "settings/settings.h"

namespace move_intent {

namespace fs = std::filesystem;

namespace {

constexpr int kNameAttempts = 8;
// The payload key of a follower: {"photo", "to", "intent"} of the move it goes with.
constexpr const char* kFollows = "follows";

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
Finisher& in_place_finisher() {
    static Finisher f;
    return f;
}
std::map<std::string, InPlaceStep>& in_place_steps() {
    static std::map<std::string, InPlaceStep> m;
    return m;
}
std::set<std::string>& launch_reversals() {
    static std::set<std::string> s;
    return s;
}
// In the order the pass runs them (see `in_settling_order`), never by name.
struct TogetherKind {
    std::string kind;
    KindSettler settler;
    std::vector<std::string> after;
};
std::vector<TogetherKind>& together_settlers() {
    static std::vector<TogetherKind> v;
    return v;
}
// The kinds settled together as the pass runs them: by registration, each after the registered
// kinds it must follow. A loop of such wishes (a registration error) is broken by registration.
std::vector<TogetherKind> in_settling_order() {
    std::vector<TogetherKind> left = together_settlers(), out;
    while (!left.empty()) {
        auto next = std::find_if(left.begin(), left.end(), [&](const TogetherKind& k) {
            return std::none_of(k.after.begin(), k.after.end(), [&](const std::string& first) {
                return std::any_of(left.begin(), left.end(), [&](const TogetherKind& o) { return o.kind == first; });
            });
        });
        if (next == left.end()) next = left.begin();
        out.push_back(std::move(*next));
        left.erase(next);
    }
    return out;
}
std::map<std::string, SayingSettler>& settlers() {
    static std::map<std::string, SayingSettler> m;
    return m;
}
std::map<std::string, SayingSettler>& last_settlers() {
    static std::map<std::string, SayingSettler> m;
    return m;
}
SayingSettler settler_for(const std::string& kind) {
    std::lock_guard lock(finishers_mutex());
    auto it = settlers().find(kind);
    return it == settlers().end() ? SayingSettler() : it->second;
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
        if (auto pointed = library::point_photo_at(conn, *i.photo_id, i.to_path); !pointed) return pointed;
    }
    if (auto finish = finisher_for(i.kind)) {
        if (auto done = finish(conn, i); !done) return done;
    }
    if (auto done = complete(conn, i.id); !done) return done;
    return tx->commit();
}

// A rewrite in place whose new bytes landed: the rows follow them and the intent ends, as one.
Status complete_landed(catalog::Connection& conn, const Intent& i, const std::function<Status()>& also = {}) {
    Finisher finish;
    {
        std::lock_guard lock(finishers_mutex());
        finish = in_place_finisher();
    }
    auto tx = catalog::Transaction::begin(conn);
    if (!tx) return fail(std::move(tx.error()));
    if (finish) {
        if (auto done = finish(conn, i); !done) return done;
    }
    // What the rewriter wrote beside the proving rows follows too, or none of it does.
    if (const auto then = i.payload.find(kLandedThen); then != i.payload.end() && then->is_array()) {
        for (const core::Json& entry : *then) {
            const std::string name = entry.is_object() ? entry.value("step", std::string()) : std::string();
            InPlaceStep step;
            {
                std::lock_guard lock(finishers_mutex());
                if (auto it = in_place_steps().find(name); it != in_place_steps().end()) step = it->second;
            }
            if (!step) return fail(fmt::format("nothing in this version of Orrerium finishes its \"{}\"", name));
            const auto values = entry.find("values");
            if (auto done = step(conn, i, values != entry.end() ? *values : core::Json::object()); !done) return done;
        }
    }
    if (also)
        if (auto done = also(); !done) return done;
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
    // A file set aside under that very name (a derived copy retired on its own drive) is the
    // file to put back, never such a copy.
    const own_file::Recorded earlier{from, i.token, std::nullopt, i.content_hash};
    if (const auto left = own_file::inspect(earlier);
        left.found == own_file::Inspection::Found::Staged && left.path != recorded.destination)
        if (auto removed = own_file::remove_own(earlier, left); !removed) return removed;
    // The file standing there is the run's own (checked by `found`), proven again right before.
    if (auto again = own_file::inspect(recorded); again.found != own_file::Inspection::Found::Placed || again.path != found.path)
        return fail("the file at its new place changed while Orrerium was about to put it back");
    if (auto back = library::place_file(found.path, from, i.token); !back)
        return fail(fmt::format("its row was never written and it could not go back to {}: {}", from.string(),
                                back.error().message));
    return {};
}

// An act of two steps handed to the settler of its kind: it ends once settled, or stays stuck
// with the settler's sentence.
void settle_by_kind(catalog::Connection& conn, const file_guard::Roots& roots, const Intent& i,
                    const SayingSettler& settle, Recovery& out) {
    auto said = settle(conn, roots, i);
    Status settled = said ? complete(conn, i.id) : Status(fail(said.error()));
    if (!settled) {
        mark_stuck(conn, i, settled.error());
        ++out.stuck;
        out.notes.push_back(fmt::format("{} {} left as it was: {}", i.kind, i.id, settled.error()));
        return;
    }
    ++out.completed;
    out.notes.push_back(said->empty() ? fmt::format("{} {} settled", i.kind, i.id) : *said);
}

// Watches the pass's connection for a write begun while a read of the same connection is still
// being stepped (a loop over a query's rows that writes, a statement left unreset): the read
// holds a snapshot, and a write on top of it cannot wait for the lock as a fresh write does, so
// SQLite refuses it at once whenever another connection holds the lock or has written since.
// A write inside a transaction already begun holds the lock: only the one that would take it
// (a write outside any transaction, or the BEGIN of one) is looked at.
class OpenReadWatch {
public:
    OpenReadWatch(catalog::Connection& conn, Recovery& out) : db_(conn.handle()), out_(out) {
        if (db_) sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, &OpenReadWatch::on_statement, this);
    }
    ~OpenReadWatch() {
        if (db_) sqlite3_trace_v2(db_, 0, nullptr, nullptr);
    }
    OpenReadWatch(const OpenReadWatch&) = delete;
    OpenReadWatch& operator=(const OpenReadWatch&) = delete;
    // Whose settling the writes from now on are.
    void settling(std::string who) { who_ = std::move(who); }

private:
    static int on_statement(unsigned, void* self, void* statement, void*) {
        static_cast<OpenReadWatch*>(self)->look(static_cast<sqlite3_stmt*>(statement));
        return 0;
    }
    void look(sqlite3_stmt* write) {
        if (!sqlite3_get_autocommit(db_)) return;
        const char* text = sqlite3_sql(write);
        const std::string_view sql = text ? text : "";
        const bool begins = core::ascii_lower(sql.substr(0, 5)) == "begin";
        if (sqlite3_stmt_readonly(write) && !begins) return;
        for (sqlite3_stmt* s = sqlite3_next_stmt(db_, nullptr); s; s = sqlite3_next_stmt(db_, s)) {
            if (s == write || !sqlite3_stmt_busy(s) || !sqlite3_stmt_readonly(s)) continue;
            const char* read = sqlite3_sql(s);
            std::string line = fmt::format("{}: \"{}\" began while \"{}\" was still being read", who_, sql,
                                           read ? read : "");
            if (std::find(out_.reads_left_open.begin(), out_.reads_left_open.end(), line) != out_.reads_left_open.end())
                return;
            out_.notes.push_back(line);
            out_.reads_left_open.push_back(std::move(line));
            return;
        }
    }
    sqlite3* db_;
    Recovery& out_;
    std::string who_ = "the settling";
};

bool core_exists(const fs::path& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0;
}


}  // namespace

void observe_steps(std::function<void(Step)> observer) { step_observer() = std::move(observer); }

namespace {

Status insert_intent(catalog::Connection& conn, Intent& i) {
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

// The photo's move and its followers' in one transaction: a follower names the move it goes with.
Status begin_unit(catalog::Connection& conn, Intent& lead, std::vector<Intent>& followers) {
    if (conn.in_transaction())
        return fail(std::string("Orrerium must record where a file goes before it moves it, outside other work"));
    auto tx = catalog::Transaction::begin(conn);
    if (!tx) return fail("Orrerium could not record the move it was about to make: " + tx.error());
    if (auto done = insert_intent(conn, lead); !done) return done;
    for (Intent& f : followers) {
        f.payload[kFollows]["intent"] = lead.id;
        if (auto done = insert_intent(conn, f); !done) return done;
    }
    if (auto done = tx->commit(); !done) return fail("Orrerium could not record the move it was about to make: " + done.error());
    return {};
}

void drop_unit(catalog::Connection& conn, int64_t lead, std::vector<Intent>& followers) {
    for (const Intent& f : followers) (void)complete(conn, f.id);
    followers.clear();
    (void)complete(conn, lead);
}

// Whether a follower holds the bytes a row of the photo's side files records of the file at its
// place. A side file changed since its row was written (by the user, another program) is not
// the file that row means: it is not carried under it, and stays with its row where it is. A row
// written without its content proves nothing and stops nothing.
bool holds_its_recorded_bytes(catalog::Connection& conn, const file_guard::Roots& roots, int64_t photo_id,
                              const fs::path& from, uint64_t size, const std::string& hash) {
    auto st = conn.prepare("SELECT path, bytes, hash FROM photo_companions WHERE photo_id=?1 AND staged=0");
    if (!st) return false;
    st->bind(1, photo_id);
    const fs::path here = from.lexically_normal();
    for (;;) {
        auto row = st->step();
        if (!row || !*row) return static_cast<bool>(row);
        const std::string stored(core::trim_white_space(st->column_text(0)));
        const fs::path place = fs::path(stored).is_absolute() ? fs::path(stored) : roots.library / stored;
        if (place.lexically_normal() != here) continue;
        const std::string recorded = core::ascii_lower(core::trim_white_space(st->column_text(2)));
        const bool has_content =
            recorded.size() == 64 && std::all_of(recorded.begin(), recorded.end(), [](char c) {
                return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
            });
        if (has_content && (recorded != hash || st->column_int(1) != static_cast<int64_t>(size))) return false;
    }
}

// The follower intents of a move to `to`, each proven readable and, where a row of the photo's
// side files records its bytes, holding them; its source and place under the roots and its place
// free. The others are left out (their files stay).
std::vector<Intent> followers_of(catalog::Connection& conn, const file_guard::Roots& roots,
                                 const std::vector<Follower>& wanted, int64_t photo_id, const std::string& to_rel) {
    std::vector<Intent> out;
    for (const Follower& w : wanted) {
        struct stat st{};
        if (w.to.empty() || ::lstat(w.to.c_str(), &st) == 0) continue;
        if (::lstat(w.from.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        Intent f;
        f.kind = w.kind;
        f.from_path = library::rel_path_under(roots.library, w.from);
        f.to_path = library::rel_path_under(roots.library, w.to);
        if (!file_guard::place_of(roots, f.from_path, file_guard::Act::Move) ||
            !file_guard::place_of(roots, f.to_path, file_guard::Act::Move))
            continue;
        const auto digest = library::hash_file(w.from);
        f.identity = own_file::identity_of(w.from);
        if (!digest || !f.identity) continue;
        f.content_hash = library::hash_hex(*digest);
        f.size = static_cast<uint64_t>(st.st_size);
        if (!holds_its_recorded_bytes(conn, roots, photo_id, w.from, f.size, f.content_hash)) continue;
        f.payload = w.payload.is_object() ? w.payload : core::Json::object();
        f.payload[kFollows] = core::Json{{"photo", photo_id}, {"to", to_rel}};
        out.push_back(std::move(f));
    }
    return out;
}

// Moves the file at `stored` (a follower's, at either end of its move) to `to`, only as the file
// its record proves: it is opened and proven by the length and hash its intent recorded, then
// renamed from the folder its proof holds into the destination folder held open, right after its
// name is checked to lead to it still, so a file put at its name since the proof (a turn's new
// side file, another program's, even one of the very same bytes) is never carried under a record
// of bytes it does not hold; across drives a copy is made through the held folder under the
// intent's token and its source goes only while it is still that file. `record` (may be empty)
// receives the identity that is to stand at `to`, before anything moves.
Status move_proven_follower(const file_guard::Roots& roots, const Intent& f, std::string_view stored, const fs::path& to,
                            const own_file::RecordIdentity& record) {
    auto from = file_guard::prove_file(roots, stored, f.size, f.content_hash, file_guard::Act::Move);
    if (!from) return fail(std::move(from.error().sentence));
    auto into = library::hold_folder_in_library(roots.library, library::outside_folders(roots.others), to.parent_path());
    if (!into) return fail(fmt::format("{} was not moved to {}: {}", from->path().string(), to.parent_path().string(),
                                       into.error()));
    reached(Step::FollowerProven);
    const std::string leaf = to.filename().string();
    struct stat folder{};
    if (::fstat(into->fd(), &folder) == 0 && folder.st_dev == from->device()) {
        // The identity recorded is the proven file's, so that a kill after the rename finds it
        // at its place as the run's own.
        if (record)
            if (auto noted = record(from->moved_identity()); !noted) return noted;
        if (auto same = from->still_the_same(); !same) return fail(std::move(same.error().sentence));
        // Renamed through the folder its proof holds, and checked once it has the name to be the
        // file proven: another file put at its name between the last look and the rename goes
        // back where it stood, and nothing of it is carried under this record.
        const int err = file_acts::rename_proven(*from, *into, leaf);
        if (err == 0) {
            (void)into->sync();
            (void)platform::sync_folder(from->path().parent_path());
            return {};
        }
        if (err == EEXIST) return fail(fmt::format("refusing to replace {}", to.string()));
        if (err == ESTALE)
            return fail(fmt::format("{} was not moved to {}: another file was put at its name after Orrerium proved "
                                    "it, or it changed since; that file was left where it stood",
                                    from->path().string(), to.string()));
        if (err == EBUSY)
            return fail(fmt::format("{} was not moved to {}: another file was put at its name after Orrerium proved "
                                    "it and took the name {} before it could be put back; it is not Orrerium's",
                                    from->path().string(), to.string(), to.string()));
        if (err != EXDEV)
            return fail(fmt::format("{} could not be moved to {}: {}", from->path().string(), to.string(),
                                    std::strerror(err)));
    }
    auto copied = own_file::copy_owned(from->path(), *into, leaf, f.token, f.content_hash,
                                       [&](const own_file::Identity& who) -> Status {
                                           library::reached_staged(own_file::staging_path(to, f.token));
                                           return record ? record(who) : Status{};
                                       });
    if (!copied) return fail(std::move(copied.error().message));
    if (auto same = from->still_the_same(); !same) {
        // The copy holds the bytes proven, but the name it came from now leads to another file:
        // that file stays, and so does the copy's source wherever it went; the copy is taken back.
        const auto standing = own_file::identity_at(into->fd(), leaf);
        if (standing && standing->same_file(*copied))
            (void)file_acts::remove_identified(into->fd(), into->path(), leaf, *copied);
        return fail(std::move(same.error().sentence));
    }
    if (auto removed = file_acts::remove_proven_file(*from); !removed)
        std::fprintf(stderr, "placed %s but could not remove %s: %s\n", to.c_str(), from->path().c_str(),
                     removed.error().c_str());
    return {};
}

// Moves a follower's proven source to its place: a rename, or a copy under its recorded name.
Status place_follower(catalog::Connection& conn, const file_guard::Roots& roots, const Intent& f,
                      const fs::path& to) {
    const int64_t id = f.id;
    return move_proven_follower(roots, f, f.from_path, to,
                                [&](const own_file::Identity& who) { return note_identity(conn, id, who); });
}

// Takes a follower placed at `to` back to its old place (its source gone): the file proven at
// `to` by what its record says it holds, and no other, renamed back (or copied under its recorded
// name there, after which it goes from `to`). A file that took the follower's name since it was
// placed stays where it is.
Status put_back(const file_guard::Roots& roots, const Intent& f) {
    const fs::path from = fs::path(f.from_path).is_absolute() ? fs::path(f.from_path) : roots.library / f.from_path;
    const own_file::Recorded back{from, f.token, std::nullopt, f.content_hash};
    if (auto left = own_file::inspect(back); left.found == own_file::Inspection::Found::Staged)
        (void)own_file::remove_own(back, left);
    return move_proven_follower(roots, f, f.to_path, from, {});
}

}  // namespace

Status begin(catalog::Connection& conn, Intent& i) {
    if (conn.in_transaction())
        return fail(std::string("Orrerium must record where a file goes before it moves it, outside other work"));
    return insert_intent(conn, i);
}

Status begin_with(catalog::Connection& conn, Intent& i, const std::function<void(Intent&)>& with) {
    if (conn.in_transaction())
        return fail(std::string("Orrerium must record where a file goes before it moves it, outside other work"));
    auto tx = catalog::Transaction::begin(conn);
    if (!tx) return fail("Orrerium could not record the move it was about to make: " + tx.error());
    if (with) with(i);
    if (auto done = insert_intent(conn, i); !done) return done;
    if (auto done = tx->commit(); !done) return fail("Orrerium could not record the move it was about to make: " + done.error());
    return {};
}

Status note_identity(catalog::Connection& conn, int64_t id, const own_file::Identity& identity) {
    auto done = run_one(conn, "UPDATE file_intents SET identity=?2 WHERE id=?1",
                        [&](catalog::Statement& s) { s.bind(1, id).bind(2, identity.text()); });
    if (!done) return fail("Orrerium could not record the file it was about to place: " + done.error());
    return {};
}

Status begin_in_step(catalog::Connection& conn, Intent& i) {
    if (!conn.in_transaction())
        return fail(std::string("Orrerium must record what it is about to remove in the step that removes its rows"));
    return insert_intent(conn, i);
}

Result<int64_t> add_file(catalog::Connection& conn, const IntentFile& f) {
    auto st = conn.prepare(
        "INSERT INTO intent_files(intent_id, path, bytes, identity, undo_item, sent) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    if (!st) return fail(st.error());
    st->bind(1, f.intent_id).bind(2, f.path.string()).bind(3, static_cast<int64_t>(f.bytes)).bind(4, f.identity);
    st->bind(5, f.undo_item).bind(6, static_cast<int64_t>(f.sent ? 1 : 0));
    if (auto ran = st->run(); !ran) return fail(ran.error());
    return conn.last_insert_rowid();
}

Status complete(catalog::Connection& conn, int64_t id) {
    // Its files first: a kill between the two leaves the intent, with nothing left to act on.
    if (auto files = run_one(conn, "DELETE FROM intent_files WHERE intent_id=?1",
                             [&](catalog::Statement& s) { s.bind(1, id); });
        !files)
        return files;
    return run_one(conn, "DELETE FROM file_intents WHERE id=?1", [&](catalog::Statement& s) { s.bind(1, id); });
}

Status reverse(catalog::Connection& conn, int64_t id) { return complete(conn, id); }

namespace {

// The intents the condition picks (after "WHERE"; all of them when it is empty), oldest first.
Result<std::vector<Intent>> read_intents(catalog::Connection& conn, std::string_view where,
                                         const std::function<void(catalog::Statement&)>& bind) {
    auto st = conn.prepare(fmt::format(
        "SELECT id, kind, photo_id, from_path, to_path, token, identity, content_hash, size, payload, state, note "
        "FROM file_intents{}{} ORDER BY id",
        where.empty() ? "" : " WHERE ", where));
    if (!st) return fail(st.error());
    if (bind) bind(*st);
    std::vector<Intent> out;
    for (;;) {
        auto row = st->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        out.push_back(read_intent(*st));
    }
    return out;
}

}  // namespace

Result<std::vector<Intent>> pending(catalog::Connection& conn) { return read_intents(conn, {}, nullptr); }

Result<std::vector<Intent>> pending_of(catalog::Connection& conn, std::initializer_list<std::string_view> kinds) {
    if (kinds.size() == 0) return std::vector<Intent>{};
    std::string marks;
    for (std::size_t n = 1; n <= kinds.size(); ++n) marks += fmt::format("{}?{}", n == 1 ? "" : ", ", n);
    return read_intents(conn, fmt::format("kind IN ({})", marks), [&](catalog::Statement& st) {
        int n = 0;
        for (std::string_view kind : kinds) st.bind(++n, kind);
    });
}

Result<std::vector<Intent>> pending_of_photo(catalog::Connection& conn, std::string_view kind, int64_t photo_id) {
    return read_intents(conn, "kind=?1 AND photo_id=?2",
                        [&](catalog::Statement& st) { st.bind(1, kind).bind(2, photo_id); });
}

Result<std::vector<Intent>> pending_with(catalog::Connection& conn, std::string_view kind, std::string_view key,
                                         int64_t value) {
    // Quoted in the path, so that a dot or a bracket in the key is read as part of its name; a
    // quote cannot be, and names no key of any payload.
    if (key.find('"') != std::string_view::npos) return fail(fmt::format("no recorded act has a key named {}", key));
    const std::string path = fmt::format("$.\"{}\"", key);
    return read_intents(conn, "kind=?1 AND json_extract(payload, ?2)=?3",
                        [&](catalog::Statement& st) { st.bind(1, kind).bind(2, path).bind(3, value); });
}

Result<std::vector<Intent>> pending_after_from_named(catalog::Connection& conn, int64_t after, std::string_view name) {
    if (name.empty() || name.find('/') != std::string_view::npos) return std::vector<Intent>{};
    return read_intents(conn, "id>?1 AND (from_path=?2 OR substr(from_path, -length(?2)-1)=('/' || ?2))",
                        [&](catalog::Statement& st) { st.bind(1, after).bind(2, name); });
}

void register_finisher(std::string kind, Finisher finisher) {
    std::lock_guard lock(finishers_mutex());
    finishers()[std::move(kind)] = std::move(finisher);
}

void register_in_place_finisher(Finisher finisher) {
    std::lock_guard lock(finishers_mutex());
    in_place_finisher() = std::move(finisher);
}

void register_in_place_step(std::string name, InPlaceStep step) {
    std::lock_guard lock(finishers_mutex());
    in_place_steps()[std::move(name)] = std::move(step);
}

file_guard::Roots launch_roots(catalog::Connection& conn, const fs::path& library_root, const settings::Settings& s) {
    file_guard::Roots roots = file_guard::Roots::of(library_root, s);
    const auto add = [&](const fs::path& folder) {
        const fs::path normal = folder.lexically_normal();
        if (normal.empty() || !normal.is_absolute() || normal == normal.root_path()) return;
        for (const fs::path& known : roots.others)
            if (known.lexically_normal() == normal) return;
        roots.others.push_back(normal);
    };
    if (!settings::is_blank(s.originals_vault_dir))
        if (auto copy = settings::default_originals_dir(*s.originals_vault_dir)) add(*copy);
    if (auto st = conn.prepare("SELECT DISTINCT original_abs_path FROM photos WHERE raw_linked<>0 AND "
                               "original_abs_path IS NOT NULL AND original_abs_path<>''")) {
        for (;;) {
            auto row = st->step();
            if (!row || !*row) break;
            add(fs::path(st->column_text(0)).parent_path());
        }
    }
    return roots;
}

void register_launch_settler(std::string kind, Settler settler) {
    if (!settler) return register_launch_settler_saying(std::move(kind), {});
    register_launch_settler_saying(std::move(kind),
                                   [settler = std::move(settler)](catalog::Connection& conn, const file_guard::Roots& roots,
                                                                  const Intent& i) -> Result<std::string> {
                                       if (auto settled = settler(conn, roots, i); !settled) return fail(settled.error());
                                       return std::string();
                                   });
}

void register_launch_settler_saying(std::string kind, SayingSettler settler) {
    std::lock_guard lock(finishers_mutex());
    if (!settler) settlers().erase(kind);
    else settlers()[std::move(kind)] = std::move(settler);
}

void register_launch_settler_together(std::string kind, KindSettler settler, std::vector<std::string> after) {
    std::lock_guard lock(finishers_mutex());
    auto& all = together_settlers();
    const auto at = std::find_if(all.begin(), all.end(), [&](const TogetherKind& k) { return k.kind == kind; });
    if (!settler) {
        if (at != all.end()) all.erase(at);
    } else if (at != all.end()) {
        at->settler = std::move(settler);
        at->after = std::move(after);
    } else {
        all.push_back({std::move(kind), std::move(settler), std::move(after)});
    }
}

void register_launch_settler_last(std::string kind, SayingSettler settler) {
    std::lock_guard lock(finishers_mutex());
    if (!settler) last_settlers().erase(kind);
    else last_settlers()[std::move(kind)] = std::move(settler);
}

void register_launch_reversal(std::string kind) {
    std::lock_guard lock(finishers_mutex());
    launch_reversals().insert(std::move(kind));
}

namespace {

// Where a rewrite in place's target stands now when another act carried it on, with the side
// file's row that proved it, after the rename: nothing is at the recorded place, and that row
// (`kLandedCompanion`) names another place under the roots where a file stands. Its stored
// path and that place; nothing otherwise.
std::optional<std::pair<std::string, fs::path>> carried_with_its_row(catalog::Connection& conn,
                                                                    const file_guard::Roots& roots, const Intent& i,
                                                                    const fs::path& recorded_place) {
    auto row = i.payload.find(kLandedCompanion);
    const bool protected_side = row == i.payload.end();
    if (protected_side) row = i.payload.find(kLandedProtectedSide);
    if (row == i.payload.end() || !row->is_number_integer()) return std::nullopt;
    struct stat st{};
    if (::lstat(recorded_place.c_str(), &st) == 0 || errno != ENOENT) return std::nullopt;
    auto named = conn.prepare(protected_side ? "SELECT sidecar_path FROM originals_files WHERE photo_id=?1 AND "
                                               "sidecar_path IS NOT NULL AND sidecar_path<>''"
                                             : "SELECT path FROM photo_companions WHERE id=?1 AND staged=0");
    if (!named) return std::nullopt;
    named->bind(1, row->get<int64_t>());
    auto found = named->step();
    if (!found || !*found) return std::nullopt;
    std::string stored = named->column_text(0);
    auto place = file_guard::place_of(roots, stored, file_guard::Act::Move);
    if (!place || place->lexically_normal() == recorded_place.lexically_normal()) return std::nullopt;
    if (::lstat(place->c_str(), &st) != 0) return std::nullopt;
    return std::pair{std::move(stored), std::move(*place)};
}

}  // namespace

Recovery recover(catalog::Connection& conn, const file_guard::Roots& roots, const settings::Settings* settings) {
    Recovery out;
    auto all = pending(conn);
    if (!all) {
        out.notes.push_back("the recorded file moves could not be read: " + all.error());
        return out;
    }
    // The kinds settled together go after the others, each with all of its intents; the kinds
    // settled last after them, told by what those came to.
    struct OfKind {
        std::string kind;
        KindSettler settler;
        std::vector<Intent> intents;
    };
    std::vector<OfKind> together;
    std::vector<std::pair<SayingSettler, Intent>> last;
    {
        std::lock_guard lock(finishers_mutex());
        // Each such settler runs even with none of its kind recorded: what its act leaves
        // outside the store (an undo entry a command opened before it recorded anything) is
        // its to end too.
        for (auto& k : in_settling_order()) together.push_back({std::move(k.kind), std::move(k.settler), {}});
        for (auto it = all->begin(); it != all->end();) {
            if (const auto found = std::find_if(together.begin(), together.end(),
                                                [&](const OfKind& k) { return k.kind == it->kind; });
                found != together.end()) {
                found->intents.push_back(std::move(*it));
                it = all->erase(it);
            } else if (const auto after = last_settlers().find(it->kind); after != last_settlers().end()) {
                last.emplace_back(after->second, std::move(*it));
                it = all->erase(it);
            } else {
                ++it;
            }
        }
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
    // A rewrite in place that went over a file another recorded move placed (an import's new
    // photo, its row not written yet, given its date and place) is settled before that move:
    // once it has landed, the move's record names the rewritten file, so the move is then told
    // by what stands there now, never taken for someone else's file.
    const auto landed_over = [&](const Intent& a) {
        return a.payload.value(kLandedInPlace, false) && !a.content_hash.empty() &&
               std::any_of(all->begin(), all->end(), [&](const Intent& b) {
                   return b.id < a.id && !b.payload.value(kLandedInPlace, false) &&
                          resolved(b.to_path) == resolved(a.to_path);
               });
    };
    std::set<int64_t> rewrites_first;
    for (const Intent& a : *all)
        if (landed_over(a)) rewrites_first.insert(a.id);
    std::stable_partition(all->begin(), all->end(), [&](const Intent& a) { return rewrites_first.contains(a.id); });
    OpenReadWatch watch(conn, out);
    for (std::size_t at = 0; at < all->size(); ++at) {
        watch.settling(fmt::format("{} {}", (*all)[at].kind, (*all)[at].id));
        // One an earlier launch left stuck is tried again like the others: what stopped it (a
        // folder away, a drive not connected) may have passed, and it is decided by what stands
        // now, by the same rules; while it still cannot be, it stays stuck and is said again.
        const Intent& i = (*all)[at];
        // An act of two steps that is no file move is settled by its own kind, from what the
        // catalog and the disk hold now; it ends once settled, or stays stuck with why not.
        if (const SayingSettler settle = settler_for(i.kind)) {
            settle_by_kind(conn, roots, i, settle, out);
            continue;
        }
        // One that names no file at either end is no move (a removal's item, whose files are
        // rows of their own): with no settler of its kind in this pass, it is left as it is, for
        // a settling that has one, never taken for a move gone wrong.
        if (i.from_path.empty() && i.to_path.empty()) {
            out.notes.push_back(fmt::format("{} {} left for a settling of its kind", i.kind, i.id));
            continue;
        }
        auto to = file_guard::place_of(roots, i.to_path, file_guard::Act::Move);
        if (!to) {
            mark_stuck(conn, i, to.error().sentence);
            ++out.stuck;
            out.notes.push_back(fmt::format("move {} left as it was: {}", i.id, to.error().sentence));
            continue;
        }
        const bool launch_reversal = reversed_at_launch(i.kind);
        // A side file rewritten in place and carried on since, with the row that proved it, is
        // settled where that row names it now.
        std::string target = i.to_path;
        if (launch_reversal && i.payload.value(kLandedInPlace, false))
            if (auto carried = carried_with_its_row(conn, roots, i, *to)) {
                target = std::move(carried->first);
                to = std::move(carried->second);
            }
        std::optional<own_file::Identity> made;
        if (const auto it = i.payload.find(kMadeAs); it != i.payload.end() && it->is_string())
            made = own_file::Identity::parse(it->get<std::string>());
        const own_file::Recorded recorded{*to, i.token, i.identity, i.content_hash, made};
        const auto found = own_file::inspect(recorded);
        const bool source = !launch_reversal && source_in_place(roots, i);
        const auto now = i.photo_id ? rel_path_of(conn, *i.photo_id) : std::nullopt;
        const bool catalog_at_to = now && *now == i.to_path;
        using F = own_file::Inspection::Found;
        // The run's own staging file goes only as what the run recorded proves it its own: the
        // identity it recorded, the bytes, or (a copy cut short) a prefix of the file it copied.
        // A rewrite's temporary is no copy of the file it names.
        // Anything else there stays, and what the launch says tells why (`left_or`).
        std::string staged_left;
        const auto remove_staged = [&]() -> Status {
            const bool copy = !i.payload.value(kLandedInPlace, false);
            auto removed = file_acts::remove_own_staged(roots, recorded, i.size, copy ? std::string_view(i.from_path) : "");
            if (!removed) return fail(std::move(removed.error()));
            if (*removed) staged_left = std::move(**removed);
            return {};
        };
        const auto left_or = [&](std::string how) { return staged_left.empty() ? how : staged_left; };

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

        if (const auto follows = i.payload.find(kFollows); follows != i.payload.end() && follows->is_object()) {
            // A file that goes with a photo goes where the photo's row now stands: carried on
            // when the photo's move was recorded, taken back when it was not. Its photo's move,
            // recorded first, has already been settled above.
            const auto lead = follows->value("intent", int64_t{0});
            const auto photo = follows->value("photo", int64_t{0});
            bool lead_open = false;
            if (auto still = conn.query_int(fmt::format("SELECT COUNT(*) FROM file_intents WHERE id={}", lead)); still && *still && **still > 0)
                lead_open = true;
            const auto photo_now = rel_path_of(conn, photo);
            const bool forward = photo_now && *photo_now == follows->value("to", std::string());
            if (lead_open) {
                stuck("the move of the photo it goes with is not decided");
            } else if (forward) {
                if (found.found == F::Placed) {
                    if (!source) {
                        completed("the file had arrived");
                    } else {
                        auto old = file_guard::prove_file(roots, i.from_path, i.size, i.content_hash, file_guard::Act::Delete);
                        if (old && file_acts::remove_proven_file(*old)) completed("the source was removed");
                        else stuck("the copy arrived but the source could not be removed");
                    }
                } else if (found.found == F::NotOurs) {
                    if (source) reversed("another file holds the destination");
                    else stuck("another file holds the destination and the file is not at its old place");
                } else if (!source) {
                    if (found.found == F::Staged && found.complete) {
                        if (auto placed = file_acts::place_own_staged(roots, recorded, i.size); placed) completed("the proven copy was placed");
                        else stuck(placed.error());
                    } else {
                        stuck("the file is neither at its old place nor at its new one");
                    }
                } else if (auto cleared = found.found == F::Staged ? remove_staged() : Status{}; !cleared) {
                    stuck(cleared.error());
                } else if (auto carried = place_follower(conn, roots, i, *to); carried) {
                    completed("carried after its photo");
                } else {
                    reversed("it could not follow its photo: " + carried.error());
                }
            } else if (found.found == F::Placed && !source) {
                // The photo stayed (or went back): so does the file that went with it.
                if (auto back = put_back(roots, i); back) reversed("it went back beside its photo");
                else stuck(back.error());
            } else if (found.found == F::Placed || found.found == F::Staged) {
                if (auto removed = found.found == F::Staged ? remove_staged() : own_file::remove_own(recorded, found); !removed)
                    stuck(removed.error());
                else if (source) reversed(left_or("the unfinished copy was removed"));
                else stuck(left_or("the copy was unfinished") + " and the file is not at its old place");
            } else if (source) {
                reversed(found.found == F::NotOurs ? "another file holds the destination" : "the file had not moved");
            } else {
                stuck("the file is neither at its old place nor at its new one");
            }
        } else if (launch_reversal && i.payload.value(kLandedInPlace, false) && !i.content_hash.empty() &&
                   (found.found == F::NotOurs ||
                    (found.found == F::Staged && !found.complete &&
                     file_guard::prove_file(roots, target, i.size, i.content_hash, file_guard::Act::Read)))) {
            // The temporary took the file's place and the kill came before the catalog
            // followed: exactly the recorded new bytes there mean the rewrite landed, and the
            // row that proves the file records them; anything else was changed since and is
            // never adopted. Killed in the instant after the two traded names, the old version
            // still stands at the temporary's name: it goes once the rewrite is complete.
            const auto holds = file_guard::prove_file(roots, target, i.size, i.content_hash, file_guard::Act::Overwrite);
            if (holds) {
                Intent landed = i;
                landed.payload["place"] = to->string();
                landed.payload["library"] = roots.library.string();
                // The older moves that placed the file the rewrite went over follow its new bytes.
                std::vector<std::size_t> carried;
                if (rewrites_first.contains(i.id))
                    for (std::size_t other = 0; other < all->size(); ++other) {
                        const Intent& b = (*all)[other];
                        if (b.id < i.id && !b.payload.value(kLandedInPlace, false) &&
                            resolved(b.to_path) == resolved(i.to_path))
                            carried.push_back(other);
                    }
                const auto now = own_file::identity_of(*to);
                const auto carry = [&]() -> Status {
                    for (const std::size_t other : carried) {
                        const int64_t id = (*all)[other].id;
                        if (auto done = run_one(conn, "UPDATE file_intents SET content_hash=?2, size=?3, identity=?4 WHERE id=?1",
                                                [&](catalog::Statement& s) {
                                                    s.bind(1, id).bind(2, i.content_hash).bind(3, static_cast<int64_t>(i.size));
                                                    if (now) s.bind(4, now->text());
                                                });
                            !done)
                            return done;
                    }
                    return {};
                };
                if (auto done = complete_landed(conn, landed, carry); !done) {
                    out.notes.push_back(fmt::format("move {} could not be recorded: {}", i.id, done.error()));
                } else {
                    ++out.completed;
                    if (found.found == F::Staged) {
                        // What stands at the temporary's name goes only as the file the new bytes
                        // replaced, unchanged: a file another program put at the file's name after
                        // the proof, which the trade of names carried there, stays.
                        std::optional<own_file::Identity> replaced;
                        if (const auto it = i.payload.find(own_file::kReplacedAs); it != i.payload.end() && it->is_string())
                            replaced = own_file::Identity::parse(it->get<std::string>());
                        const own_file::Recorded old{*to, i.token, replaced, {}};
                        if (auto removed = file_acts::remove_own_staged(roots, old, 0, ""); removed && *removed)
                            out.notes.push_back(std::move(**removed));
                    }
                    out.notes.push_back(fmt::format("the rewrite of {} completed (its new bytes had landed)", i.to_path));
                    for (const std::size_t other : carried) {
                        Intent& b = (*all)[other];
                        b.content_hash = i.content_hash;
                        b.size = i.size;
                        b.identity = now;
                    }
                }
            } else {
                stuck(fmt::format("{} does not hold the bytes Orrerium wrote there, so it was left as it is and its "
                                  "row still records what it held before",
                                  to->string()));
            }
        } else if (launch_reversal) {
            // The row that was to name the new file never committed: the run's own copy goes,
            // so the file is made again from its source; someone else's file is not touched.
            if (found.found == F::Placed || found.found == F::Staged) {
                if (auto removed = found.found == F::Staged ? remove_staged() : own_file::remove_own(recorded, found); removed)
                    reversed(left_or("the unrecorded copy was removed"));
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
                if (from && file_acts::remove_proven_file(*from)) completed("the source was removed");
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
                if (auto removed = remove_staged(); removed) reversed(left_or("the unfinished copy was removed"));
                else stuck(removed.error());
            } else if (found.complete && !source) {
                if (auto placed = file_acts::place_own_staged(roots, recorded, i.size); placed) completed("the proven copy was placed");
                else stuck(placed.error());
            } else if (auto removed = remove_staged(); removed) {
                if (source) reversed(left_or("the unfinished copy was removed"));
                else stuck(left_or("the copy was unfinished") + " and the file is not at its old place");
            } else {
                stuck(removed.error());
            }
        } else if (source) {
            reversed(found.found == F::NotOurs ? "another file holds the destination" : "the file had not moved");
        } else {
            stuck("the file is neither at its old place nor at its new one");
        }
    }
    // They settle by the settings the launch read (a photo given its rows back has its copies
    // made where those say): a pass without them leaves those intents as they are.
    for (const auto& of_kind : together) {
        watch.settling(of_kind.kind);
        if (settings) of_kind.settler(conn, roots, *settings, of_kind.intents, out);
        else if (!of_kind.intents.empty())
            out.notes.push_back(fmt::format("{} {} left for the launch's settling", of_kind.intents.size(), of_kind.kind));
    }
    // An act made of the acts settled above is told by what they came to, so it waits for them:
    // a pass that left them leaves it too.
    for (const auto& [settle, i] : last) {
        watch.settling(fmt::format("{} {}", i.kind, i.id));
        if (settings) settle_by_kind(conn, roots, i, settle, out);
        else out.notes.push_back(fmt::format("{} {} left for the launch's settling", i.kind, i.id));
    }
    return out;
}

namespace {

constexpr const char* kHomeStoreFolder = "journals";
constexpr const char* kHomeStoreName = "file-intents.sqlite";

// The same table as a catalog's, so that every function above reads and writes either store.
constexpr const char* kHomeStoreTable = catalog::schema_text::kFileIntents88;
constexpr const char* kHomeStoreFiles = catalog::schema_text::kIntentFiles114;

}  // namespace

Result<catalog::Connection> open_home_store(const fs::path& data_home, bool make) {
    const auto refused = [&](const std::string& why) {
        return fail(fmt::format("Orrerium could not open its record of unfinished work in {}: {}",
                                (data_home / kHomeStoreFolder / kHomeStoreName).string(), why));
    };
    auto folder = file_acts::own_record_folder(data_home, kHomeStoreFolder, make, /*data_home=*/true);
    if (!folder) {
        if (!make && !core_exists(data_home / kHomeStoreFolder)) return catalog::Connection();
        return refused(folder.error());
    }
    const auto there = folder->look(kHomeStoreName);
    if (!there) {
        if (!make) return catalog::Connection();
        // Made as an ordinary file through the held folder, never through a link put at its name.
        const int fd = folder->open_for_writing(kHomeStoreName, O_RDWR | O_CREAT, 0600);
        if (fd < 0) return refused(std::strerror(errno));
        ::close(fd);
        (void)folder->sync();
    } else if (!S_ISREG(there->st_mode)) {
        return refused("it is not an ordinary file");
    }
    auto conn = catalog::Connection::open_with_flags(
        folder->path_of(kHomeStoreName).string(),
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX);
    if (!conn) return refused(conn.error());
    // Several threads record here at once (each removal does): every statement waits its turn,
    // the first included.
    if (auto waited = conn->set_busy_timeout(5000); !waited) return refused(waited.error());
    // A record must be on the disk before the act's first step: a rollback journal forced to the
    // disk at every commit, and the folder with it.
    if (auto set = conn->exec("PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL;"); !set) return refused(set.error());
    if (auto made = conn->exec(kHomeStoreTable); !made) return refused(made.error());
    if (auto made = conn->exec(kHomeStoreFiles); !made) return refused(made.error());
    if (auto made = conn->exec(catalog::schema_text::kFileIntentsKindIndex122); !made) return refused(made.error());
    return conn;
}

Recovery recover_home(const fs::path& data_home) {
    Recovery out;
    // A removal anywhere may have left its record here, whatever module removed the file.
    file_acts::register_set_aside_settler();
    auto conn = open_home_store(data_home, /*make=*/false);
    if (!conn) {
        out.notes.push_back(conn.error());
        return out;
    }
    if (!conn->handle()) return out;
    auto all = pending(*conn);
    if (!all) {
        out.notes.push_back("the recorded unfinished work of the data home could not be read: " + all.error());
        return out;
    }
    const auto roots = file_guard::Roots::library_only(data_home);
    for (const Intent& i : *all) {
        if (const SayingSettler settle = settler_for(i.kind)) {
            settle_by_kind(*conn, roots, i, settle, out);
        } else {
            // Nothing of this version settles it: it stays for one that does, never guessed at.
            mark_stuck(*conn, i, fmt::format("nothing in this version of Orrerium settles its \"{}\"", i.kind));
            ++out.stuck;
            out.notes.push_back(fmt::format("{} {} left as it was: nothing in this version settles it", i.kind, i.id));
        }
    }
    return out;
}

namespace {

struct LeftForLater {
    fs::path data_home;
    int64_t id = 0;
};
std::mutex g_left_mutex;
std::vector<LeftForLater> g_left;
// One settling of what was left at a time: two acts ending together would hand one intent twice.
std::mutex g_left_settling_mutex;

}  // namespace

void leave_for_later(const fs::path& data_home, int64_t intent_id) {
    if (intent_id == 0) return;
    std::lock_guard lock(g_left_mutex);
    for (const auto& left : g_left)
        if (left.id == intent_id && left.data_home == data_home) return;
    g_left.push_back({data_home, intent_id});
}

bool anything_left_for_later() {
    std::lock_guard lock(g_left_mutex);
    return !g_left.empty();
}

std::vector<std::string> settle_left_for_later() {
    std::vector<std::string> said;
    file_acts::register_set_aside_settler();
    std::lock_guard settling(g_left_settling_mutex);
    std::vector<LeftForLater> left;
    {
        std::lock_guard lock(g_left_mutex);
        if (g_left.empty()) return said;
        left = g_left;
    }
    std::vector<LeftForLater> still;
    for (const LeftForLater& one : left) {
        auto conn = open_home_store(one.data_home, /*make=*/false);
        if (!conn) {
            still.push_back(one);
            continue;
        }
        if (!conn->handle()) continue;  // no store there any more: nothing of it is recorded
        auto all = pending(*conn);
        if (!all) {
            still.push_back(one);
            continue;
        }
        const auto it = std::find_if(all->begin(), all->end(), [&](const Intent& i) { return i.id == one.id; });
        if (it == all->end()) continue;  // settled since (a launch of another start, its own act)
        const SayingSettler settle = settler_for(it->kind);
        if (!settle) continue;  // nothing of this version settles it: the launch leaves it stuck
        auto done = settle(*conn, file_guard::Roots::library_only(one.data_home), *it);
        // Not settled now (the file still refused, its folder away): it stays recorded as it
        // was, for the end of a later act or the next launch.
        if (!done || !complete(*conn, it->id)) {
            still.push_back(one);
            continue;
        }
        said.push_back(done->empty() ? fmt::format("{} {} settled", it->kind, it->id) : *done);
    }
    std::lock_guard lock(g_left_mutex);
    // What was left meanwhile, by an act still under way, waits for its own end.
    for (const auto& added : std::vector<LeftForLater>(g_left.begin() + static_cast<std::ptrdiff_t>(left.size()), g_left.end()))
        still.push_back(added);
    g_left = std::move(still);
    return said;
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
    std::vector<Intent> unit;  // the followers recorded with the attempt's move
    library::HeldFolder into;  // the folder the file went into, as the walk found it
    for (int attempt = 0; attempt < kNameAttempts && !intent; ++attempt) {
        const fs::path wanted = request.destination(attempt);
        if (wanted.empty()) continue;
        // A name another photo's row holds while its file is away (renamed or moved by hand) is
        // that photo's: the file takes the next name free on disk and in the catalog.
        auto free = library::free_library_name(conn, roots.library, wanted.parent_path(), wanted.filename().string());
        if (!free) return fail(fmt::format("could not choose a name for {}: {}", moved.from.string(), free.error()));
        const fs::path to = *free;
        struct stat st{};
        if (::lstat(to.c_str(), &st) == 0) continue;
        // A folder of the settings' outside the library that is missing (its drive unplugged, its
        // path now leading onto the system disk) is never made again for the photo to go into.
        // Below such a folder each dated folder is made from it, never through a link.
        const std::vector<library::FilingFolder> others = library::outside_folders(roots.others);
        if (auto there = library::settings_folder_there(roots.library, others, to.parent_path()); !there)
            return fail(fmt::format("{} was not moved: {}", moved.from.string(), there.error()));
        if (auto made = library::make_folder_in_library(roots.library, others, to.parent_path()); !made)
            return fail(fmt::format("could not create {}: {}", to.parent_path().string(), made.error()));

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
        unit = request.followers ? followers_of(conn, roots, request.followers(to), request.photo_id, i.to_path)
                                 : std::vector<Intent>{};
        if (auto begun = begin_unit(conn, i, unit); !begun) return fail(std::move(begun.error()));
        reached(Step::Recorded);

        // The file goes into the folder as it stands now, reached again without following a
        // link and held: a folder renamed away since it was made, with a link or another folder
        // put at its name, is never where the photo lands while the catalog names the path.
        auto held = [&]() -> Result<library::HeldFolder> {
            if (request.into && request.into->path().lexically_normal() == to.parent_path().lexically_normal()) {
                auto again = request.into->again();
                if (!again) return fail(std::strerror(again.error()));
                return std::move(*again);
            }
            return library::hold_folder_in_library(roots.library, others, to.parent_path());
        }();
        if (!held) {
            drop_unit(conn, i.id, unit);
            return fail(fmt::format("{} was not moved to {}: {}", moved.from.string(), to.parent_path().string(),
                                    held.error()));
        }
        const std::string leaf = to.filename().string();
        struct stat folder{};
        const bool same_volume = ::fstat(held->fd(), &folder) == 0 && folder.st_dev == proven->device();
        if (same_volume) {
            if (auto noted = note_identity(conn, i.id, {static_cast<uint64_t>(proven->device()),
                                                        static_cast<uint64_t>(proven->inode())});
                !noted) {
                drop_unit(conn, i.id, unit);
                return fail(std::move(noted.error()));
            }
            if (auto same = proven->still_the_same(); !same) {
                drop_unit(conn, i.id, unit);
                return fail(std::move(same.error().sentence));
            }
            // Checked once it has the name to be the file proven: another file put at the
            // photo's name after the last look goes back where it stood.
            const int err = file_acts::rename_proven(*proven, *held, leaf);
            if (err == 0) {
                (void)held->sync();
                (void)platform::sync_folder(moved.from.parent_path());
                i.identity = proven->moved_identity();
                moved.to = to;
                intent = std::move(i);
                into = std::move(*held);
                break;
            }
            drop_unit(conn, i.id, unit);
            if (err == EEXIST) continue;
            if (err == ESTALE)
                return fail(fmt::format("Orrerium did not move {}: another file was put at its name after Orrerium "
                                        "checked it, or it changed since. Nothing was changed.",
                                        moved.from.string()));
            if (err == EBUSY)
                return fail(fmt::format("Orrerium did not move {}: another file was put at its name after Orrerium "
                                        "checked it and took the name {} before it could be put back; it is not the "
                                        "photo's.",
                                        moved.from.string(), to.string()));
            if (err != EXDEV)
                return fail(fmt::format("{} could not be moved to {}: {}", moved.from.string(), to.string(),
                                        std::strerror(err)));
        }
        const int64_t id = i.id;
        auto copied = own_file::copy_owned(moved.from, *held, leaf, i.token, i.content_hash,
                                           [&](const own_file::Identity& who) { return note_identity(conn, id, who); });
        if (!copied) {
            drop_unit(conn, i.id, unit);
            if (copied.error().kind == own_file::PlaceFailure::Taken) continue;
            return fail(std::move(copied.error().message));
        }
        i.identity = *copied;
        moved.to = to;
        moved.copied = true;
        intent = std::move(i);
        into = std::move(*held);
    }
    if (!intent) return fail(fmt::format("every name Orrerium tried for {} was taken", moved.from.filename().string()));
    reached(Step::Placed);
    moved.intent_id = intent->id;
    moved.to_rel = intent->to_path;

    // The catalog is to name the file by its path: the folder it went into must still stand
    // there. One renamed away meanwhile (another folder or a link put at its name) takes the
    // file back through the folder it is in, and nothing is recorded.
    if (auto there = library::hold_folder_in_library(roots.library, library::outside_folders(roots.others),
                                                     moved.to.parent_path());
        !there || there->id() != into.id()) {
        const std::string leaf = moved.to.filename().string();
        int back = 0;
        if (moved.copied) {
            const auto standing = own_file::identity_at(into.fd(), leaf);
            const bool ours = standing && intent->identity && standing->same_file(*intent->identity);
            back = ours ? file_acts::remove_identified(into.fd(), into.path(), leaf, *intent->identity) : EEXIST;
        } else {
            // Only the file proven goes back, and only while its name still leads to it.
            back = file_acts::put_back_proven(*proven, into, leaf);
        }
        for (const Intent& f : unit) (void)reverse(conn, f.id);
        if (back != 0 && !moved.copied && request.left_moved) *request.left_moved = true;
        if (back != 0)
            return fail(fmt::format("the folder {} was moved or replaced while {} was being moved into it, and the file "
                                    "could not be taken back ({}); Orrerium will settle the move when it next starts",
                                    moved.to.parent_path().string(), moved.from.filename().string(),
                                    std::strerror(back)));
        (void)reverse(conn, intent->id);
        return fail(fmt::format("the folder {} was moved or replaced while {} was being moved into it, so Orrerium "
                                "took the file back",
                                moved.to.parent_path().string(), moved.from.filename().string()));
    }

    // The files that go with the photo follow it now, each under its own record; one that
    // cannot is dropped from the unit and stays where it was. Their records end with the
    // photo's; when the photo goes back, they go back first.
    std::vector<Intent> carried;
    for (Intent& f : unit) {
        auto to = file_guard::place_of(roots, f.to_path, file_guard::Act::Move);
        if (to && place_follower(conn, roots, f, *to)) {
            f.identity = own_file::identity_of(*to);
            carried.push_back(f);
        } else {
            (void)reverse(conn, f.id);
        }
    }
    unit.clear();
    moved.followers = carried;
    if (!carried.empty()) reached(Step::FollowersPlaced);
    const auto take_back_unit = [&] {
        for (const Intent& f : carried) {
            if (put_back(roots, f)) (void)reverse(conn, f.id);
        }
        (void)reverse(conn, intent->id);
    };

    // A copy's source goes inside the catalog's transaction, just before the commit: a source
    // that cannot be removed (a read-only card, an immutable file) withdraws the copy, so that
    // the photo is never in two places with the catalog naming one. A kill after the removal
    // and before the commit leaves the run's own copy placed and the source gone, which the
    // next launch completes.
    int source_error = 0;
    const auto write_catalog = [&]() -> Status {
        auto tx = catalog::Transaction::begin(conn);
        if (!tx) return fail(std::move(tx.error()));
        if (auto pointed = library::point_photo_at(conn, request.photo_id, moved.to_rel); !pointed) return pointed;
        if (request.catalog) {
            if (auto done = request.catalog(conn, moved); !done) return done;
        }
        for (const Intent& f : carried) {
            if (auto done = complete(conn, f.id); !done) return done;
        }
        if (auto done = complete(conn, intent->id); !done) return done;
        if (moved.copied) {
            if (auto same = proven->still_the_same(); !same) {
                source_error = EBUSY;
                return fail(std::move(same.error().sentence));
            }
            // Only as the very file proven: another file put at its name in the instant stays.
            if (auto removed = file_acts::remove_proven_file(*proven); !removed) {
                source_error = EIO;
                return fail(std::move(removed.error()));
            }
            reached(Step::SourceRemoved);
        }
        return tx->commit();
    };
    if (auto written = write_catalog(); !written) {
        const bool source_gone = moved.copied && source_error == 0 && !core_exists(moved.from);
        if (source_gone) {
            // Only the commit failed, after the source was removed: the file is at its new
            // place alone, and the intent the next launch completes says so.
            if (request.left_moved) *request.left_moved = true;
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
            // The file proven goes back, through the folders the move held, only while the new
            // name still leads to it: another file put there since stays, and so does the
            // intent, for the next launch to settle by what then stands where.
            back = file_acts::put_back_proven(*proven, into, moved.to.filename().string()) == 0;
        }
        if (moved.copied && source_error != 0) {
            if (back) {
                take_back_unit();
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
            take_back_unit();
            return fail(fmt::format("the catalog would not accept the move, so the file stayed where it was: {}",
                                    written.error()));
        }
        // A rename that could not go back leaves the file at its new place; a copy that could not
        // be taken away leaves its source, still the file the catalog names, where it was.
        if (!moved.copied && request.left_moved) *request.left_moved = true;
        return fail(fmt::format("the file was moved to {} but the catalog would not accept it ({}), and it could not "
                                "be put back; Orrerium will finish recording the move when it next starts",
                                moved.to.string(), written.error()));
    }
    reached(Step::Committed);
    return moved;
}

}  // namespace move_intent
