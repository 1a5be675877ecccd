/*
 * Builds and reads the append-only text log of one folder's move. Each append function turns a
 * record into one compact JSON line, and read_move_journal replays the lines from top to bottom
 * into a MoveJournal, so the state of a move is whatever its lines add up to. The kinds of line
 * carry no type field: they are told apart by the keys they hold, and the readers are tried in a
 * fixed order. Order in the file matters, since later proofs and switches replace earlier ones and
 * an identity line needs its placing line before it. Nothing is cached between calls.
 */
#include "vaults/move_journal.h"

#include <array>
#include <ctime>
#include <fstream>
#include <sstream>

#include "core/paths.h"
#include "core/strict_json.h"
#include "core/utf8.h"
#include "datahome/datahome.h"
#include "library/file_acts.h"
#include "platform/data_home.h"
#include "platform/digest.h"
#include "platform/durable.h"

namespace vaults {

namespace fs = std::filesystem;

namespace {

// Counted in characters, each written as one byte, so a live journal name has at most 11 + 40 + 1
// + 16 + 6 = 74 bytes.
constexpr std::size_t kNameChars = 40;

// The order is also the order of the array form of an entry. Three of the four are strings, so
// swapping "hash" and "at" would misread array lines without any error.
const std::array<strict_json::Field<MoveEntry>, 4> kEntryFields{{
    strict_json::field<&MoveEntry::rel>("rel"),
    strict_json::field<&MoveEntry::bytes>("bytes"),
    strict_json::field<&MoveEntry::hash>("hash"),
    strict_json::field<&MoveEntry::at>("at"),
}};

// Takes one whole UTF-8 character; one of several bytes, such as "é", is refused by its length.
bool is_ascii_alnum(std::string_view ch) {
    if (ch.size() != 1) return false;
    const char c = ch[0];
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The folder's last component, whatever trailing "/" it was written with.
std::string last_component(const fs::path& folder) {
    std::string text = folder.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    // The root has no last component, so its journal name gets an empty name part and is told
    // apart by its digest alone.
    if (text == "/") return {};
    const auto slash = text.rfind('/');
    return slash == std::string::npos ? text : text.substr(slash + 1);
}

// A missing key and a value that is not a string look the same here; the caller decides whether
// that spoils the line or is only an absent option.
std::optional<std::string> text_at(const core::Json& v, const char* key) {
    auto it = v.find(key);
    if (it == v.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// A start line {"move_started", "to", and, from this version on, "from" and "identity"}.
bool read_start_line(std::string_view line, MoveJournal& out) {
    auto doc = strict_json::parse(line);
    // "rel" belongs to proof entries: a malformed entry that falls through to this reader must not
    // pass for a start line.
    if (!doc || !doc->value.is_object() || doc->value.contains("rel")) return false;
    const auto& v = doc->value;
    auto to = text_at(v, "to");
    if (!to || !v.contains("move_started")) return false;
    out.destinations.push_back(std::move(*to));
    // A start line without "from" leaves the source given by an earlier line in place.
    if (auto from = text_at(v, "from")) out.source = std::move(*from);
    if (auto id = v.find("identity"); id != v.end() && id->is_object()) {
        VaultIdentity identity;
        const auto number = [&](const char* key) -> std::optional<uint64_t> {
            auto it = id->find(key);
            // A negative number, a fraction or a string counts as absent.
            if (it == id->end() || !it->is_number_unsigned()) return std::nullopt;
            return it->get<uint64_t>();
        };
        const auto device = number("device"), inode = number("inode");
        auto vault_id = text_at(*id, "vault_id");
        // The identity is taken whole or not at all; only the volume's UUID may be missing, and
        // then reads as empty.
        if (device && inode && vault_id) {
            identity.device = *device;
            identity.inode = *inode;
            identity.vault_id = std::move(*vault_id);
            identity.volume_uuid = text_at(*id, "volume_uuid").value_or("");
            out.source_identity = std::move(identity);
        }
    }
    return true;
}

// A switch line {"switch": "begun"|"done"|"reversed", "from", "to", "name", "at"}.
bool read_switch_line(std::string_view line, MoveJournal& out) {
    auto doc = strict_json::parse(line);
    if (!doc || !doc->value.is_object() || doc->value.contains("rel")) return false;
    const auto& v = doc->value;
    auto state = text_at(v, "switch");
    auto from = text_at(v, "from");
    auto to = text_at(v, "to");
    if (!state || !from || !to) return false;
    MoveSwitch step;
    if (*state == "begun") step.state = MoveSwitch::State::Begun;
    else if (*state == "done") step.state = MoveSwitch::State::Done;
    else if (*state == "reversed") step.state = MoveSwitch::State::Reversed;
    else return false;
    step.source = std::move(*from);
    step.destination = std::move(*to);
    step.name = text_at(v, "name").value_or("");
    if (auto id = v.find("intent"); id != v.end() && id->is_number_integer()) step.intent = id->get<int64_t>();
    // The whole record is replaced, not merged: after "begun" with an intent of 7 and "done"
    // without one, the state is Done and the intent 0.
    out.last_switch = std::move(step);
    return true;
}

// A placing line {"placing": <file>, "token", "hash", "bytes"} or an identity line
// {"placed": <file>, "token", "identity"}; anything else is neither.
bool read_placing_line(std::string_view line, MoveJournal& out) {
    auto doc = strict_json::parse(line);
    if (!doc || !doc->value.is_object() || doc->value.contains("rel")) return false;
    const auto& v = doc->value;
    const auto text = [&](const char* key) -> std::optional<std::string> {
        auto it = v.find(key);
        if (it == v.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    const auto token = text("token");
    // The token is what pairs an identity line with its placing, so a line without one is useless.
    if (!token || token->empty()) return false;
    if (auto file = text("placing")) {
        auto hash = text("hash");
        auto bytes = v.find("bytes");
        if (!hash || bytes == v.end() || !bytes->is_number_unsigned()) return false;
        // Placings pile up under one key: a file whose copy was started twice keeps both, each
        // with its own token.
        out.placings[core::normalize_path(*file)].push_back(
            MovePlacing{*file, *token, *hash, bytes->get<uint64_t>(), {}});
        return true;
    }
    if (auto file = text("placed")) {
        auto identity = text("identity");
        if (!identity) return false;
        auto found = out.placings.find(core::normalize_path(*file));
        // An identity with no placing before it in the file names nothing the move recorded, so it
        // is dropped.
        if (found == out.placings.end()) return false;
        for (auto& p : found->second)
            if (p.token == *token) p.identity = *identity;
        return true;
    }
    return false;
}

}  // namespace

std::string move_journal_name(const fs::path& source) {
    const std::string name = last_component(source);
    std::string part;
    std::size_t i = 0;
    // The loop counts characters while i advances by bytes, so no character is cut in half. "Été
    // 24" gives "-t--24".
    for (std::size_t count = 0; i < name.size() && count < kNameChars; ++count) {
        const std::size_t len = core::utf8_char_length(name, i);
        const std::string_view ch(name.data() + i, len);
        part += is_ascii_alnum(ch) ? std::string(ch) : std::string("-");
        i += len;
    }
    // Keeps apart folders that share a last component, such as /a/Family and /b/Family. The
    // normalized form is hashed, so spellings that normalize alike find the same journal.
    platform::Blake3 digest;
    digest.update(core::utf8_lossy(core::normalize_path(source)));
    return "vault-move-" + part + "-" + digest.hex(8) + ".jsonl";
}

Result<fs::path> move_journal_path(const fs::path& source) {
    auto home = platform::data_home_dir();
    if (!home) return fail(home.error());
    auto folder = file_acts::own_record_folder(*home, "journals", /*make=*/true, /*data_home=*/true);
    if (!folder) return fail(std::move(folder.error()));
    return folder->path_of(move_journal_name(source));
}

// The lossy conversion keeps the key valid UTF-8; one bad byte in the journal would make
// read_move_journal discard the whole of it.
std::string journal_key(const fs::path& relative) { return core::utf8_lossy(relative.generic_string()); }

std::optional<MoveEntry> parse_move_entry(std::string_view line) {
    auto doc = strict_json::parse(line);
    if (!doc) return std::nullopt;
    const strict_json::Cursor c(*doc);
    MoveEntry e;
    if (doc->value.is_array()) {
        // The array form has no keys to check, so its length must match exactly before the values
        // are read by position.
        if (doc->value.size() != kEntryFields.size()) return std::nullopt;
        std::size_t i = 0;
        for (const auto& item : doc->value) {
            if (!kEntryFields[i].read(c.child(i, item), e)) return std::nullopt;
            ++i;
        }
        return e;
    }
    if (!doc->value.is_object()) return std::nullopt;
    for (const auto& f : kEntryFields)
        if (!doc->value.contains(std::string(f.key))) return std::nullopt;
    if (!strict_json::read_record<MoveEntry>(c, "MoveEntry", std::span<const strict_json::Field<MoveEntry>>(kEntryFields), e))
        return std::nullopt;
    return e;
}

std::string move_entry_line(const MoveEntry& entry) {
    return strict_json::dump_compact(strict_json::write_record<MoveEntry>(std::span<const strict_json::Field<MoveEntry>>(kEntryFields), entry));
}

MoveJournal read_move_journal(const fs::path& journal) {
    MoveJournal out;
    std::ifstream in(journal, std::ios::binary);
    if (!in) return out;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) return out;
    const std::string text = buffer.str();
    if (!core::utf8_valid(text)) return out;
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        // A last line without a newline has no position to skip past, so the rest is cleared and
        // the loop ends.
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        const auto first = line.find_first_not_of(" \t\r\n\f\v");
        if (first == std::string_view::npos) continue;
        line = line.substr(first, line.find_last_not_of(" \t\r\n\f\v") - first + 1);
        if (auto e = parse_move_entry(line)) {
            // The subscript copies the key into the map before the assignment moves the entry out.
            // A later line for the same key replaces the earlier proof.
            out.proofs[e->rel] = std::move(*e);
        } else if (!read_start_line(line, out) && !read_switch_line(line, out)) {
            (void)read_placing_line(line, out);
        }
    }
    return out;
}

Status append_move_entry(const fs::path& journal, const MoveEntry& entry) {
    return datahome::append_journal_line(journal, move_entry_line(entry));
}

// The pointer leads into this journal's own last_switch, so it must not outlive the journal or a
// change of that member. Only the last switch counts: a "reversed" line after a "begun" one gives
// null.
const MoveSwitch* MoveJournal::switch_towards(const std::string& destination) const {
    if (!last_switch || last_switch->state == MoveSwitch::State::Reversed) return nullptr;
    if (core::normalize_path(last_switch->destination) != core::normalize_path(destination)) return nullptr;
    return &*last_switch;
}

Status append_move_start(const fs::path& journal, const std::string& destination, const std::string& source,
                         const std::optional<VaultIdentity>& source_identity) {
    core::Json line = core::Json::object();
    line["move_started"] = platform::now_stamp();
    line["to"] = destination;
    // Left out when empty, because the reader would take an empty "from" as the source and
    // overwrite a known one.
    if (!source.empty()) line["from"] = source;
    if (source_identity)
        line["identity"] = core::Json{{"device", source_identity->device},
                                      {"inode", source_identity->inode},
                                      {"volume_uuid", source_identity->volume_uuid},
                                      {"vault_id", source_identity->vault_id}};
    return datahome::append_journal_line(journal, strict_json::dump_compact(line));
}

Status append_move_switch(const fs::path& journal, const MoveSwitch& step) {
    core::Json line = core::Json::object();
    line["switch"] = step.state == MoveSwitch::State::Begun  ? "begun"
                     : step.state == MoveSwitch::State::Done ? "done"
                                                             : "reversed";
    line["from"] = step.source;
    line["to"] = step.destination;
    line["name"] = step.name;
    // Zero means no stored intent and is not written; the reader's default gives 0 back.
    if (step.intent > 0) line["intent"] = step.intent;
    line["at"] = platform::now_stamp();
    return datahome::append_journal_line(journal, strict_json::dump_compact(line));
}

// Must be appended before the identity line of the same file and token, or the reader finds
// nothing to attach that identity to.
Status append_move_placing(const fs::path& journal, const MovePlacing& placing) {
    core::Json line = core::Json::object();
    line["placing"] = placing.destination;
    line["token"] = placing.token;
    line["hash"] = placing.hash;
    line["bytes"] = placing.bytes;
    return datahome::append_journal_line(journal, strict_json::dump_compact(line));
}

// The destination must normalize to the same key as in the placing line and the token must be
// equal; otherwise the identity is ignored on reading.
Status append_move_placed_identity(const fs::path& journal, const std::string& destination, const std::string& token,
                                   const std::string& identity) {
    core::Json line = core::Json::object();
    line["placed"] = destination;
    line["token"] = token;
    line["identity"] = identity;
    return datahome::append_journal_line(journal, strict_json::dump_compact(line));
}

void retire_move_journal(const fs::path& journal) {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    // The folder is opened but not created: without it there is no journal to retire.
    auto folder = file_acts::own_record_folder(journal.parent_path(), {}, /*make=*/false, /*data_home=*/true);
    if (!folder) return;
    const std::string name = journal.filename().string();
    // The new name no longer matches move_journal_name, so a later move of the same folder starts
    // with an empty journal. The folder is synced only after a rename that worked, to make the new
    // name last through a power cut.
    if (folder->rename_replacing(name, name + ".done-" + stamp)) (void)folder->sync();
}

}  // namespace vaults
