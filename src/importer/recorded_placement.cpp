/*
 * Wraps library::place_file in a move_intent record: begin writes the record, place puts the file
 * down under its token, rewritten brings it up to date, and complete or reverse ends it. The
 * optional intent_ carries the state between these calls. When begin found a transaction open it
 * stays empty; place then works without a record, rewritten, complete and reverse do nothing, and
 * remove_placed refuses.
 */
#include "importer/recorded_placement.h"

#include "library/own_file.h"
#include "library/placing.h"

namespace importer {

namespace fs = std::filesystem;

namespace {

// A function-local static is built on first use, and the reference lets the setter and both place
// overloads share it. Until one is set it is empty, which place tests before calling.
std::function<void(const fs::path&)>& placement_observer() {
    static std::function<void(const fs::path&)> f;
    return f;
}

}  // namespace

void observe_placements(std::function<void(const fs::path& to)> observer) { placement_observer() = std::move(observer); }

Result<RecordedPlacement> RecordedPlacement::begin(catalog::Connection& conn, std::string kind, const fs::path& from,
                                                   std::string to_stored, std::string hash, uint64_t size,
                                                   bool way_back) {
    RecordedPlacement out;
    out.conn_ = &conn;
    // A row written inside the caller's open transaction would become durable only with its
    // commit, too late to outlive a kill. This is a success, not an error, with intent_ left
    // empty.
    if (conn.in_transaction()) return out;
    move_intent::Intent i;
    i.kind = std::move(kind);
    i.from_path = from.string();
    i.to_path = std::move(to_stored);
    i.content_hash = std::move(hash);
    i.size = size;
    i.payload[move_intent::kWithdrawUnplaced] = true;  // only the import writes the row
    if (!way_back) i.payload[move_intent::kReturnUnrowed] = true;
    // A rename keeps the file's identity; a copy records its own before it is placed.
    i.identity = own_file::identity_of(from);
    if (auto begun = move_intent::begin(conn, i); !begun) return fail(std::move(begun.error()));
    // Stored only once the record was begun, so a filled intent_ means there is a record to update
    // or end.
    out.intent_ = std::move(i);
    return out;
}

library::IoResult<void> RecordedPlacement::place(const fs::path& from, const fs::path& to) {
    if (!intent_) return library::place_file(from, to);
    const int64_t id = intent_->id;
    auto placed = library::place_file(from, to, intent_->token, [this, id](const own_file::Identity& copy) {
        // Kept in memory as well as in the row, because remove_placed proves the file by this
        // value. If the callback is not called, the source's identity from begin stands.
        intent_->identity = copy;
        return move_intent::note_identity(*conn_, id, copy);
    });
    if (!placed) reverse();
    else if (const auto& told = placement_observer()) told(to);
    return placed;
}

library::IoResult<void> RecordedPlacement::place(const fs::path& from, const library::HeldFolder& into,
                                                 std::string_view name) {
    if (!intent_) return library::place_file(from, into, name);
    const int64_t id = intent_->id;
    auto placed = library::place_file(from, into, name, intent_->token, [this, id](const own_file::Identity& copy) {
        intent_->identity = copy;
        return move_intent::note_identity(*conn_, id, copy);
    });
    if (!placed) reverse();
    else if (const auto& told = placement_observer()) told(into.path_of(name));
    return placed;
}

Status RecordedPlacement::rewritten(const fs::path& placed, std::string hash, uint64_t size) {
    if (!intent_) return {};
    // Read before any write, so a file that has vanished leaves the record as it was.
    const auto identity = own_file::identity_of(placed);
    if (!identity) return fail(placed.string() + " is not there any more after its metadata was written");
    auto st = conn_->prepare("UPDATE file_intents SET content_hash=?2, size=?3 WHERE id=?1");
    if (!st) return fail("Orrerium could not record the file it placed: " + st.error());
    st->bind(1, intent_->id).bind(2, hash).bind(3, static_cast<int64_t>(size));
    if (auto done = st->run(); !done) return fail("Orrerium could not record the file it placed: " + done.error());
    if (auto noted = move_intent::note_identity(*conn_, intent_->id, *identity); !noted) return noted;
    // The copy in memory follows only after both writes succeeded.
    intent_->identity = *identity;
    intent_->content_hash = std::move(hash);
    intent_->size = size;
    return {};
}

Status RecordedPlacement::complete() {
    if (!intent_) return {};
    return move_intent::complete(*conn_, intent_->id);
}

void RecordedPlacement::reverse() {
    // The result is dropped, so a failed place still returns its own error. intent_ stays filled,
    // and token() and placed_identity() keep answering afterwards.
    if (intent_) (void)move_intent::reverse(*conn_, intent_->id);
}

Status RecordedPlacement::remove_placed(const fs::path& placed) {
    if (!intent_) return fail(placed.string() + " was placed without a record, so it is not taken away");
    // By the identity alone: the bytes there are known not to be the recorded ones.
    const own_file::Recorded recorded{placed, intent_->token, intent_->identity, {}};
    if (auto removed = own_file::remove_own(recorded, own_file::inspect(recorded)); !removed) return removed;
    reverse();
    return {};
}

}  // namespace importer
