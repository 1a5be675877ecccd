/*
 * Keeps a per-library JSON ledger of photo samples, empties its queue on request and answers two
 * commands about it. Reading goes through strict_json and small typed readers into a Ledger, and
 * writing rebuilds the whole document from that struct, so the two halves must agree on member
 * names and kinds. No ledger is cached: channel_status and withdraw_queued each load it afresh
 * from disk. withdraw_queued is the one path here that changes it, deleting sealed files first and
 * saving the ledger last. The sole state shared across calls is the observer slot run between
 * those two steps.
 */
#include "steward/photo_channel.h"

#include <chrono>
#include <ctime>
#include <fstream>
#include <limits>
#include <sstream>
#include <utility>

#include "command/call_context.h"
#include "core/dates.h"
#include "core/strict_json.h"
#include "platform/own_files.h"
#include "platform/durable.h"
#include "settings/settings.h"
#include "updates/updater.h"

namespace photo_channel {

namespace fs = std::filesystem;
using core::Json;

namespace {

fs::path dot_folder(const fs::path& root) { return root / ".orrerium"; }
fs::path ledger_file(const fs::path& root) { return dot_folder(root) / "photo_channel.json"; }

const char* state_text(SampleState s) {
    switch (s) {
        case SampleState::queued: return "queued";
        case SampleState::sent: return "sent";
        case SampleState::refused: return "refused";
    }
    // Reached only by a value outside the three enumerators.
    return "queued";
}

// Readers of one member; false when the member is missing or of the wrong kind.
const Json* member(const Json& obj, const char* key) {
    // The pointer looks into obj, so it holds only while obj lives unchanged.
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}
bool read_text(const Json& obj, const char* key, std::string& out) {
    const Json* v = member(obj, key);
    if (!v || !v->is_string()) return false;
    out = v->get<std::string>();
    return true;
}
bool read_opt_text(const Json& obj, const char* key, std::optional<std::string>& out) {
    const Json* v = member(obj, key);
    // A missing member and an explicit null both read as no value and succeed; only a present
    // value of another kind fails.
    if (!v || v->is_null()) return out = std::nullopt, true;
    if (!v->is_string()) return false;
    out = v->get<std::string>();
    return true;
}
bool read_i64(const Json& v, int64_t& out) {
    // Unsigned values are tested first because they also count as integers below. Without the
    // bound, 9223372036854775808, one past the int64_t maximum, would turn negative instead of
    // being refused.
    if (v.is_number_unsigned()) {
        if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
        out = static_cast<int64_t>(v.get<uint64_t>());
        return true;
    }
    if (!v.is_number_integer()) return false;
    out = v.get<int64_t>();
    return true;
}
bool read_i64(const Json& obj, const char* key, int64_t& out) {
    const Json* v = member(obj, key);
    return v && read_i64(*v, out);
}
bool read_u32(const Json& obj, const char* key, uint32_t& out) {
    int64_t n = 0;
    // The range is checked at 64 bits before narrowing; a cast alone would turn 4294967296 into 0.
    if (!read_i64(obj, key, n) || n < 0 || n > 4294967295LL) return false;
    out = static_cast<uint32_t>(n);
    return true;
}

// All or nothing: one missing or mistyped member, or an unknown state word, rejects the entry.
// Only upload_id and last_error may be absent. Members not named here are ignored, and a later
// save does not write them back.
std::optional<LedgerEntry> read_entry(const Json& e) {
    if (!e.is_object()) return std::nullopt;
    LedgerEntry out;
    std::string state;
    if (!read_text(e, "sample_id", out.sample_id) || !read_text(e, "photo_hash", out.photo_hash) ||
        !read_text(e, "category", out.category) || !read_text(e, "day", out.day) || !read_text(e, "state", state) ||
        !read_i64(e, "sealed_bytes", out.sealed_bytes) || !read_text(e, "sha256", out.sha256) ||
        !read_u32(e, "chunks", out.chunks) || !read_u32(e, "chunks_sent", out.chunks_sent) ||
        !read_opt_text(e, "upload_id", out.upload_id) || !read_u32(e, "attempts", out.attempts) ||
        !read_i64(e, "last_try_epoch", out.last_try_epoch) || !read_opt_text(e, "last_error", out.last_error))
        return std::nullopt;
    if (state == "queued") out.state = SampleState::queued;
    else if (state == "sent") out.state = SampleState::sent;
    else if (state == "refused") out.state = SampleState::refused;
    else return std::nullopt;
    return out;
}

// One bad cursor or entry rejects the whole ledger, so a caller never sees part of one. Both
// containers must be present, even when empty. The version is only read here; load_ledger decides
// whether it is accepted.
std::optional<Ledger> read_ledger(std::string_view text) {
    auto doc = strict_json::parse(text);
    if (!doc || !doc->value.is_object()) return std::nullopt;
    const Json& j = doc->value;
    Ledger l;
    if (!read_u32(j, "version", l.version) || !read_text(j, "note", l.note)) return std::nullopt;
    const Json* cursors = member(j, "cursors");
    const Json* entries = member(j, "entries");
    if (!cursors || !cursors->is_object() || !entries || !entries->is_array()) return std::nullopt;
    for (auto it = cursors->begin(); it != cursors->end(); ++it) {
        int64_t n = 0;
        if (!read_i64(it.value(), n)) return std::nullopt;
        l.cursors[it.key()] = n;
    }
    for (const auto& e : *entries) {
        auto entry = read_entry(e);
        if (!entry) return std::nullopt;
        l.entries.push_back(std::move(*entry));
    }
    return l;
}

// A sample id names one file of the outbox; anything that could lead elsewhere names none.
bool plain_file_name(const std::string& name) {
    // Separators stop a name such as "../a" from leaving the folder. On Windows a colon can name a
    // drive or an alternate stream, and a NUL would cut the name short in a C call.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\\') == std::string::npos && name.find(':') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

}  // namespace

Ledger load_ledger(const fs::path& library_root) {
    std::ifstream in(ledger_file(library_root), std::ios::binary);
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    if (!in.good() && !in.eof()) return {};
    auto ledger = read_ledger(text.str());
    if (!ledger || ledger->version != 1) return {};
    return std::move(*ledger);
}

std::string ledger_text(const Ledger& ledger) {
    Json j = Json::object();
    j["version"] = ledger.version;
    j["note"] = ledger.note;
    // Set to an empty object, and entries below to an empty array, before filling: read_ledger
    // refuses a document that lacks either, so an empty ledger must still write both.
    j["cursors"] = Json::object();
    for (const auto& [k, v] : ledger.cursors) j["cursors"][k] = v;
    j["entries"] = Json::array();
    for (const auto& e : ledger.entries) {
        Json o = Json::object();
        o["sample_id"] = e.sample_id;
        o["photo_hash"] = e.photo_hash;
        o["category"] = e.category;
        o["day"] = e.day;
        o["state"] = state_text(e.state);
        o["sealed_bytes"] = e.sealed_bytes;
        o["sha256"] = e.sha256;
        o["chunks"] = e.chunks;
        o["chunks_sent"] = e.chunks_sent;
        o["upload_id"] = core::or_null(e.upload_id);
        o["attempts"] = e.attempts;
        o["last_try_epoch"] = e.last_try_epoch;
        o["last_error"] = core::or_null(e.last_error);
        j["entries"].push_back(std::move(o));
    }
    return strict_json::dump_pretty(j);
}

Status save_ledger(const fs::path& library_root, const Ledger& ledger) {
    auto folder = platform::OwnFolder::open(library_root, ".orrerium", true);
    if (!folder) return fail("Could not create " + dot_folder(library_root).string() + ": " + folder.error());
    // The folder is already open, so only the bare file name is passed.
    return folder->write_file(ledger_file(library_root).filename().string(), ledger_text(ledger));
}

// The result refers into the given vector: growing or destroying that vector leaves the references
// dangling, so never pass a temporary. A later change of state does not update the list.
std::vector<std::reference_wrapper<const LedgerEntry>> queued_entries(const std::vector<LedgerEntry>& entries) {
    std::vector<std::reference_wrapper<const LedgerEntry>> out;
    for (const auto& e : entries)
        if (e.state == SampleState::queued) out.emplace_back(e);
    return out;
}

namespace {
std::function<void()>& removed_slot() {
    static std::function<void()> slot;
    return slot;
}
}  // namespace

// Replaces any earlier observer; an empty function clears it.
void observe_samples_removed(std::function<void()> observer) { removed_slot() = std::move(observer); }

void withdraw_queued(const fs::path& library_root) {
    Ledger ledger = load_ledger(library_root);
    // load_ledger also returns an empty ledger for a damaged file or another version, so leaving
    // here keeps such a file from being overwritten.
    if (queued_entries(ledger.entries).empty()) return;
    auto outbox = platform::OwnFolder::open(library_root, ".orrerium/photo_outbox", false);
    for (auto& e : ledger.entries) {
        if (e.state != SampleState::queued) continue;
        // The id comes from the ledger file, so it is checked before it becomes part of a file
        // name. An entry with an unusable id is still refused below, but no file is touched for
        // it.
        if (outbox && plain_file_name(e.sample_id)) (void)outbox->remove_file(e.sample_id + ".sealed");
        e.state = SampleState::refused;
        e.upload_id.reset();
        e.last_error = kTrainingTurnedOff;
    }
    // Files go before the save on purpose. If the process stops here, the entries on disk still
    // say queued, and the next withdrawal goes over them again. Saved first, they would read
    // refused and the loop would skip their remaining files.
    if (const auto& removed = removed_slot()) removed();
    (void)save_ledger(library_root, ledger);
}

namespace {

std::string local_ymd(std::chrono::system_clock::time_point when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    // Fills the caller's own tm rather than the static one that localtime shares.
    localtime_r(&t, &tm);
    char buf[16];
    // Zero-padded year, month and day make text order equal date order, which channel_status
    // relies on. A four-digit year needs 11 bytes with the terminator.
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

std::string photo_endpoint() {
    return updater::relay_endpoint().origin + "/orreriumrelay/steward-samples/steward-samples.php?action=photo_open";
}

}  // namespace

Json channel_status(const fs::path& library_root, bool enabled) {
    const Ledger ledger = load_ledger(library_root);
    const auto queued = queued_entries(ledger.entries);
    int64_t waiting_bytes = 0;
    for (const LedgerEntry& e : queued) waiting_bytes += e.sealed_bytes;
    // 604800 seconds is seven days. The bound itself counts: on the 10th it is the 3rd, and a sent
    // entry of the 3rd is included.
    const std::string week = local_ymd(std::chrono::system_clock::now() - std::chrono::seconds(604800));
    const std::string today = core::today_ymd();
    uint64_t sent_this_week = 0, prepared_today = 0;
    for (const auto& e : ledger.entries) {
        if (e.state == SampleState::sent && e.day >= week) ++sent_this_week;
        // Counts entries of today in any state, refused ones too.
        if (e.day == today) ++prepared_today;
    }
    std::optional<std::string> last_refusal;
    // Entries run oldest first, so walking backwards finds the error of the newest entry that has
    // one, whatever its state.
    for (auto it = ledger.entries.rbegin(); it != ledger.entries.rend(); ++it)
        if (it->last_error) {
            last_refusal = it->last_error;
            break;
        }
    Json j = Json::object();
    j["enabled"] = enabled;
    j["alpha"] = true;
    j["release_flag"] = "TRAINING_PHOTOS_ALPHA_FLAG";
    j["key_configured"] = false;
    j["token_configured"] = false;
    j["token_build_var"] = "ORRERIUM_PHOTO_RELAY_TOKEN";
    j["key_build_var"] = "ORRERIUM_MOSSGATE_PHOTO_KEY";
    j["waiting"] = queued.size();
    j["waiting_bytes"] = waiting_bytes;
    j["sent_this_week"] = sent_this_week;
    j["prepared_today"] = prepared_today;
    j["day_cap"] = 200;
    // Either limit is enough: 24 queued samples of any size, or 134217728 bytes (128 MiB) in
    // fewer. With 23 samples and 134217727 bytes it is still false. The flag is only reported
    // here.
    j["full"] = queued.size() >= 24 || waiting_bytes >= 134217728;
    j["last_refusal"] = core::or_null(last_refusal);
    j["blocked"] = enabled ? kBlockedOn : kBlockedOff;
    j["line"] = enabled ? "Photo training: on \u2014 no server key yet, so nothing can be sent" : "Photo training: off";
    j["endpoint"] = photo_endpoint();
    return j;
}

namespace {

Result<Json> photo_channel_status(command::CallContext& ctx) {
    // Works on a copy of the settings, so the library path and the switch come from the same
    // snapshot. An unset path and an empty one are treated alike.
    const auto s = ctx.state.settings_copy();
    if (!s.library_root || s.library_root->empty()) return fail("no library configured");
    return channel_status(fs::path(*s.library_root), s.training_photos_opt_in);
}

Result<Json> photo_channel_send(command::CallContext& ctx) {
    const auto s = ctx.state.settings_copy();
    if (!s.library_root || s.library_root->empty()) return fail("no library configured");
    // Both branches fail, so this command never succeeds; the switch only picks the reason. A
    // missing library is reported ahead of either.
    return fail(s.training_photos_opt_in ? kBlockedOn : kBlockedOff);
}

}  // namespace

void register_commands(command::CommandTable& table) {
    // The text is the name the command is registered under, separate from the function's own name,
    // so renaming the function need not change it.
    table.bind<&photo_channel_status>("photo_channel_status");
    table.bind<&photo_channel_send>("photo_channel_send");
}

}  // namespace photo_channel
