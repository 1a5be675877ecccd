/*
 * Carries learned corrections between libraries as a JSON file whose hashes show damage. Export
 * goes from the catalog through profile_rows into a File, takes a checksum over its canonical text
 * and lays the file out with file_text. Import runs the other way: read_profile parses,
 * prove_profile checks the hashes, and merge_profile_rows inserts what is not yet held. Both
 * directions depend on the same canonical form and the same row key over a correction's contents,
 * so changing either makes existing files fail. Rows should be proven before they are merged,
 * since the merge takes their keys as given.
 */
#include "steward/steward_profile.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <unordered_map>
#include <utility>

#include <unistd.h>

#include "core/strict_json.h"
#include "core/text.h"
#include "core/utf8.h"
#include "platform/digest.h"
#include "platform/durable.h"
#include "platform/random.h"
#include "steward/learning.h"
#include "steward/parcel.h"
#include "steward/steward_adapter.h"

namespace steward_profile {

namespace fs = std::filesystem;
using core::Json;

// ---- the canonical form

namespace {

// Strings are written exactly as the lesson parcel writes them: one canonical form.
void put_string(std::string& out, std::string_view text) { out += steward::parcel::json_string(text); }

// The shortest digits that read back as the same value, laid out the way Ryū's own printer
// lays them out: 0.5, 1.0, 1e-7, 1.5e20.
template <class F>
void put_shortest(std::string& out, F v) {
    // JSON has no infinity or NaN, so both become null. For the rest, to_chars in scientific form
    // yields the shortest round-trip digits, which the code below lays out anew: 12.5 arrives as
    // 1.25e+01, so the digits are 125 and exp10 is 1.
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(end - buf));
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const std::size_t e = sci.find('e');
    std::string digits;
    for (char ch : sci.substr(0, e))
        if (ch != '.') digits += ch;
    int exp10 = 0;
    // from_chars accepts a minus but not a plus, so the plus of e+01 has to be skipped; otherwise
    // exp10 would stay 0.
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
    if (digits == "0") {
        out += "0.0";
        return;
    }
    const int n = static_cast<int>(digits.size());
    const int kk = exp10 + 1;  // the value is 0.<digits> x 10^kk
    // k is the number of zeros to add after the digits, negative when the point falls inside or
    // before them. 150 has digits 15 and kk 3, so k is 1 and it prints 150.0; 12.5 has kk 2 and
    // splits into 12 and 5; 0.05 has kk -1 and gets one zero after the point. Past the limits an
    // exponent is used: kk is 17 for 1e16 and -5 for 1e-6. The limits are part of the hashed form.
    const int k = kk - n;
    if (k >= 0 && kk <= 16) {
        out += digits + std::string(static_cast<std::size_t>(k), '0') + ".0";
    } else if (kk > 0 && kk <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(kk)) + "." + digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0." + std::string(static_cast<std::size_t>(-kk), '0') + digits;
    } else if (n == 1) {
        out += digits + "e" + std::to_string(kk - 1);
    } else {
        out += digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(kk - 1);
    }
}

void put_value(std::string& out, const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: out += "null"; break;
        case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
        case Json::value_t::number_integer: out += std::to_string(v.get<int64_t>()); break;
        case Json::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); break;
        case Json::value_t::number_float: put_shortest(out, v.get<double>()); break;
        case Json::value_t::string: put_string(out, v.get_ref<const std::string&>()); break;
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& item : v) {
                if (!first) out += ',';
                first = false;
                put_value(out, item);
            }
            out += ']';
            break;
        }
        case Json::value_t::object: {
            // Keys are sorted by their bytes, so the order in which an object's members were
            // written cannot change the checksum. The map points into `v`, which outlives it, so
            // the values are not copied.
            std::map<std::string, const Json*> sorted;
            for (auto it = v.begin(); it != v.end(); ++it) sorted[it.key()] = &it.value();
            out += '{';
            bool first = true;
            for (const auto& [key, value] : sorted) {
                if (!first) out += ',';
                first = false;
                put_string(out, key);
                out += ':';
                put_value(out, *value);
            }
            out += '}';
            break;
        }
        default: out += "null";
    }
}

// Appends one object to a string in call order. Nothing is sorted here, so the order of calls in
// row_text, event_text and canonical_form is part of the hashed form. The constructor writes the
// opening brace and close() the closing one; without close() the text stays unfinished. The string
// is held by reference and must outlive the writer.
class Writer {
  public:
    explicit Writer(std::string& out) : out_(out) { out_ += '{'; }
    Writer& str(const char* key, std::string_view v) { return name(key), put_string(out_, v), *this; }
    Writer& boolean(const char* key, bool v) { return name(key), out_ += v ? "true" : "false", *this; }
    Writer& num(const char* key, uint64_t v) { return name(key), out_ += std::to_string(v), *this; }
    Writer& raw(const char* key, const std::string& json) { return name(key), out_ += json, *this; }
    void close() { out_ += '}'; }

  private:
    void name(const char* key) {
        if (!first_) out_ += ',';
        first_ = false;
        put_string(out_, key);
        out_ += ':';
    }
    std::string& out_;
    bool first_ = true;
};

std::string row_text(const ProfileRow& r) {
    std::string out;
    Writer(out)
        .str("row_key", r.row_key)
        .boolean("forgotten", r.forgotten)
        .str("subject_key", r.subject_key)
        .str("signals", r.signals)
        .str("evidence", r.evidence)
        .str("machine_said", r.machine_said)
        .str("human_said", r.human_said)
        .num("score", r.score)
        .num("threshold", r.threshold)
        .str("source", r.source)
        .str("ts", r.ts)
        .close();
    return out;
}

// A missing guess or confidence is written as null, while a missing region_features is left out
// altogether. That difference is part of the hashed form.
std::string event_text(const TrainingEvent& e) {
    std::string out;
    Writer w(out);
    w.str("content_hash", e.content_hash).str("chosen_category", e.chosen_category);
    std::string guess = "null";
    if (e.model_guess) guess.clear(), put_string(guess, *e.model_guess);
    w.raw("model_guess", guess);
    std::string confidence;
    if (e.model_confidence) put_shortest(confidence, *e.model_confidence);
    else confidence = "null";
    w.raw("model_confidence", confidence);
    w.str("ts", e.ts);
    if (e.region_features) {
        std::string rf;
        put_value(rf, *e.region_features);
        w.raw("region_features", rf);
    }
    w.close();
    return out;
}

}  // namespace

// The text that is hashed, not the text of the file: file_text has its own layout, so white space
// and member order in a file do not affect the checksum. The checksum is not a member here, as it
// cannot cover itself. `domains` is written even when empty, as {}.
std::string canonical_form(const File& f) {
    std::string domains = "{";
    bool first = true;
    for (const auto& [name, block] : f.domains) {
        if (!first) domains += ',';
        first = false;
        put_string(domains, name);
        domains += ':';
        std::string rows = "[";
        for (std::size_t i = 0; i < block.corrections.size(); ++i) rows += (i ? "," : "") + row_text(block.corrections[i]);
        rows += ']';
        Writer(domains).boolean("enabled", block.enabled).raw("corrections", rows).close();
    }
    domains += '}';
    std::string out;
    Writer w(out);
    w.str("format", f.format)
        .num("format_version", f.format_version)
        .str("steward_version", f.steward_version)
        .str("exported_at", f.exported_at)
        .str("exported_by", f.exported_by)
        .raw("domains", domains);
    // An empty event map leaves the member out, so a file without `events` and one with an empty
    // `events` have the same checksum.
    if (!f.events.empty()) {
        std::string events = "{";
        bool first_event = true;
        for (const auto& [name, list] : f.events) {
            if (!first_event) events += ',';
            first_event = false;
            put_string(events, name);
            events += ":[";
            for (std::size_t i = 0; i < list.size(); ++i) events += (i ? "," : "") + event_text(list[i]);
            events += ']';
        }
        events += '}';
        w.raw("events", events);
    }
    w.close();
    return out;
}

std::string profile_checksum(const File& f) {
    platform::Blake3 h;
    h.update(canonical_form(f));
    return h.hex();
}

// The separator after each piece keeps the boundaries in the hash: without it "ab","c" and
// "a","bc" would give the same key. The forgotten flag is not hashed, so a correction keeps its
// key after being forgotten and the merge still recognises it.
std::string profile_row_key(const std::string& domain, const ProfileRow& r) {
    platform::Blake3 h;
    for (const std::string& piece : {domain, r.subject_key, r.signals, r.evidence, r.machine_said, r.human_said,
                                     std::to_string(r.score), std::to_string(r.threshold), r.source, r.ts}) {
        h.update(piece);
        h.update(std::string_view("\x1f", 1));
    }
    return h.hex();
}

// ---- reading

namespace {

using strict_json::Cursor;

// The members of a record by name: a key given twice, or a required one missing, is refused.
class Members {
  public:
    static Result<Members> of(const Cursor& c, std::string_view what) {
        if (!c.value().is_object()) return fail(c.invalid_type(std::string(what)));
        return Members(c);
    }
    // The member's cursor, none when absent; a repeated key is an error.
    Result<std::optional<Cursor>> get(const std::string& key) const {
        // Repeats are looked up in the parser's marks before the value is fetched, because the
        // member found below does not show that its name was given twice. A name is checked when
        // it is asked for; other members are ignored here.
        if (const auto* m = c_.marks(); m && m->repeated)
            for (const auto& rep : *m->repeated)
                if (rep.key == key) return fail(strict_json::at_position("duplicate field `" + key + "`", rep.at));
        std::size_t i = 0;
        for (auto it = c_.value().begin(); it != c_.value().end(); ++it, ++i)
            if (it.key() == key) return std::optional<Cursor>(c_.child(i, it.value()));
        return std::optional<Cursor>{};
    }
    template <class T>
    Status need(const std::string& key, T& out) const {
        auto m = get(key);
        if (!m) return fail(std::move(m.error()));
        if (!*m) return fail(c_.located("missing field `" + key + "`"));
        return strict_json::read(**m, out);
    }
    const Cursor& cursor() const { return c_; }

  private:
    explicit Members(const Cursor& c) : c_(c) {}
    Cursor c_;
};

// Expands to a bare `if` that returns from the calling function, so an `else` written right after
// it would bind to the macro's own `if`. The branches in read_event need their braces for this
// reason.
#define ORR_TRY(expr)                                    \
    if (auto orr_done = (expr); !orr_done) return fail(std::move(orr_done.error()))

Status read_row(const Cursor& c, ProfileRow& r) {
    auto m = Members::of(c, "struct ProfileRow");
    if (!m) return fail(std::move(m.error()));
    ORR_TRY(m->need("row_key", r.row_key));
    ORR_TRY(m->need("forgotten", r.forgotten));
    ORR_TRY(m->need("subject_key", r.subject_key));
    ORR_TRY(m->need("signals", r.signals));
    ORR_TRY(m->need("evidence", r.evidence));
    ORR_TRY(m->need("machine_said", r.machine_said));
    ORR_TRY(m->need("human_said", r.human_said));
    ORR_TRY(m->need("score", r.score));
    ORR_TRY(m->need("threshold", r.threshold));
    ORR_TRY(m->need("source", r.source));
    ORR_TRY(m->need("ts", r.ts));
    return {};
}

Status read_block(const Cursor& c, DomainBlock& b) {
    auto m = Members::of(c, "struct DomainBlock");
    if (!m) return fail(std::move(m.error()));
    ORR_TRY(m->need("enabled", b.enabled));
    auto rows = m->get("corrections");
    if (!rows) return fail(std::move(rows.error()));
    if (!*rows) return fail(c.located("missing field `corrections`"));
    return strict_json::read_sequence_with(**rows, b.corrections, read_row);
}

Status read_event(const Cursor& c, TrainingEvent& e) {
    auto m = Members::of(c, "struct TrainingEvent");
    if (!m) return fail(std::move(m.error()));
    ORR_TRY(m->need("content_hash", e.content_hash));
    ORR_TRY(m->need("chosen_category", e.chosen_category));
    for (const char* key : {"model_guess", "model_confidence", "region_features"}) {
        auto v = m->get(key);
        if (!v) return fail(std::move(v.error()));
        // Null counts as absent, which matches event_text: a null guess and a missing one both
        // come out as null, and a null region_features comes out as nothing.
        if (!*v || (*v)->is_null()) continue;
        if (std::string_view(key) == "model_guess") {
            ORR_TRY(strict_json::read(**v, e.model_guess));
        } else if (std::string_view(key) == "model_confidence") {
            ORR_TRY(strict_json::read(**v, e.model_confidence));
        } else {
            e.region_features = (*v)->value();
        }
    }
    ORR_TRY(m->need("ts", e.ts));
    return {};
}

// A map whose keys keep their later value.
template <class T, class ReadItem>
Status read_map(const Cursor& c, std::map<std::string, T>& out, ReadItem&& read_item) {
    if (!c.value().is_object()) return fail(c.invalid_type("a map"));
    std::size_t i = 0;
    for (auto it = c.value().begin(); it != c.value().end(); ++it, ++i) {
        T value{};
        ORR_TRY(read_item(c.child(i, it.value()), value));
        out[it.key()] = std::move(value);
    }
    return {};
}

}  // namespace

// Yields the File and the checksum it claims without comparing the two; prove_profile does that.
// Errors stop the reading at once, so a file with several faults reports the first one met.
Result<ReadProfile> read_profile(std::string_view bytes) {
    strict_json::ParseOptions options;
    options.max_depth = 128;
    // Repeats have to get past the parser because the rule differs by level: a repeated domain or
    // event name keeps its later value, while a repeated field of a record is refused by Members.
    options.later_key_wins = true;
    auto doc = strict_json::parse(bytes, options);
    if (!doc) return fail(std::move(doc.error()));
    const Cursor top(*doc);
    auto m = Members::of(top, "struct File");
    if (!m) return fail(std::move(m.error()));
    ReadProfile r;
    File& f = r.file;
    ORR_TRY(m->need("format", f.format));
    ORR_TRY(m->need("format_version", f.format_version));
    ORR_TRY(m->need("steward_version", f.steward_version));
    ORR_TRY(m->need("exported_at", f.exported_at));
    ORR_TRY(m->need("exported_by", f.exported_by));
    auto domains = m->get("domains");
    if (!domains) return fail(std::move(domains.error()));
    if (!*domains) return fail(top.located("missing field `domains`"));
    ORR_TRY(read_map(**domains, f.domains, read_block));
    auto events = m->get("events");
    if (!events) return fail(std::move(events.error()));
    // `events` may be missing, and the map then stays empty. A null is not taken as missing:
    // read_map refuses it because it is not an object.
    if (*events)
        ORR_TRY(read_map(**events, f.events, [](const Cursor& c, std::vector<TrainingEvent>& list) {
            return strict_json::read_sequence_with(c, list, read_event);
        }));
    ORR_TRY(m->need("checksum", r.checksum));
    return r;
}

// The order of the checks decides which message a user sees. The version comes before the checksum
// because a newer format may hash differently, and such a file should lead to the advice to
// update, not to a report of damage.
Result<File> prove_profile(std::string_view bytes) {
    auto read = read_profile(bytes);
    if (!read) return fail("not a readable profile: " + read.error());
    File& f = read->file;
    if (f.format != kFormat)
        return fail("not a Steward profile: the file says its format is \"" + f.format +
                    "\", expected \"steward-profile\"");
    if (f.format_version > kHighestVersion)
        return fail("this profile was written in format version " + std::to_string(f.format_version) +
                    " and this build reads up to version " + std::to_string(kHighestVersion) +
                    ". Update the app that is importing it.");
    const std::string computed = profile_checksum(f);
    if (computed != read->checksum)
        return fail("this profile has been truncated or edited: its checksum says " + read->checksum +
                    " and its contents hash to " + computed + ". Nothing was imported.");
    // The checksum covers row_key as written and cannot tell whether it fits its row, so each key
    // is computed again from the contents. merge_profile_rows finds duplicates by this key alone:
    // a wrong one could let a held correction in twice or keep a new one out.
    for (const auto& [domain, block] : f.domains)
        for (const auto& row : block.corrections)
            if (const std::string key = profile_row_key(domain, row); key != row.row_key)
                return fail("a correction in domain \"" + domain + "\" carries the wrong row key (" + row.row_key +
                            ", expected " + key + "). Nothing was imported.");
    return std::move(f);
}

// The checksum is passed in, not computed, so the caller has to give the one made from this same
// File. Member order is free here, since reading goes by name and the checksum is computed from
// the File.
std::string file_text(const File& f, const std::string& checksum) {
    Json j = Json::object();
    j["format"] = f.format;
    j["format_version"] = f.format_version;
    j["steward_version"] = f.steward_version;
    j["exported_at"] = f.exported_at;
    j["exported_by"] = f.exported_by;
    j["domains"] = Json::object();
    for (const auto& [name, block] : f.domains) {
        Json rows = Json::array();
        for (const auto& r : block.corrections)
            rows.push_back(Json{{"row_key", r.row_key},
                                {"forgotten", r.forgotten},
                                {"subject_key", r.subject_key},
                                {"signals", r.signals},
                                {"evidence", r.evidence},
                                {"machine_said", r.machine_said},
                                {"human_said", r.human_said},
                                {"score", r.score},
                                {"threshold", r.threshold},
                                {"source", r.source},
                                {"ts", r.ts}});
        j["domains"][name] = Json{{"enabled", block.enabled}, {"corrections", std::move(rows)}};
    }
    if (!f.events.empty()) {
        // Written from the canonical text of each event, so numbers keep its shortest form.
        Json events = Json::object();
        for (const auto& [name, list] : f.events) {
            Json items = Json::array();
            for (const auto& e : list) items.push_back(Json::parse(event_text(e)));
            events[name] = std::move(items);
        }
        j["events"] = std::move(events);
    }
    j["checksum"] = checksum;
    return strict_json::dump_pretty(j);
}

// ---- the catalog's part

Result<std::vector<std::string>> profile_domains(catalog::Connection& conn) {
    // An empty store gives no domain at all, not one without rows, so its export has an empty
    // `domains`.
    auto n = steward_adapter::correction_count(conn);
    if (!n) return fail(std::move(n.error()));
    if (*n == 0) return std::vector<std::string>{};
    return std::vector<std::string>{kSortDomain};
}

namespace {

// Signals are the trimmed items that do not begin with "!", "#" or "~"; evidence the items that
// begin with "~", taken as they stand without it.
void split_reasons(std::string_view reasons, std::string& signals, std::string& evidence) {
    // The last item is the one with no comma after it. "blur, !flat,~ratio=2" gives signals "blur"
    // and evidence "ratio=2", and !flat is dropped. A tilde marks evidence only as the very first
    // character: " ~x", with a space before it, ends up in neither list. An empty text is one
    // empty item and adds nothing.
    for (;;) {
        const std::size_t comma = reasons.find(',');
        const std::string_view item = reasons.substr(0, comma);
        if (item.starts_with('~')) {
            evidence += (evidence.empty() ? "" : ",") + std::string(item.substr(1));
        } else {
            const std::string_view t = core::trim_white_space(item);
            if (!t.empty() && !t.starts_with('!') && !t.starts_with('#') && !t.starts_with('~'))
                signals += (signals.empty() ? "" : ",") + std::string(t);
        }
        if (comma == std::string_view::npos) break;
        reasons = reasons.substr(comma + 1);
    }
}

// Pairs a row with what the profile form has no place for: the local id, which is compared with
// the reset mark, and the stored flag.
struct StoredRow {
    int64_t id = 0;
    ProfileRow row;
    bool forgotten_here = false;  // imported already forgotten
};

Result<std::vector<StoredRow>> corrections_as_profile_rows(catalog::Connection& conn) {
    auto st = conn.prepare(
        "SELECT id, hash, guessed_kind, chosen_kind, score, reasons, move_threshold, source, decided_at, forgotten "
        "FROM sort_corrections ORDER BY id");
    if (!st) return fail(std::move(st.error()));
    std::vector<StoredRow> out;
    for (;;) {
        auto more = st->step();
        if (!more) return fail(std::move(more.error()));
        if (!*more) break;
        // Covers the nine columns before `forgotten`. Messages count from 1, so a NULL score, at
        // index 4, is reported as column 5.
        for (int col = 0; col < 9; ++col)
            if (st->is_null(col)) return fail("a stored correction has no value in column " + std::to_string(col + 1));
        StoredRow r;
        r.id = st->column_int(0);
        r.row.subject_key = st->column_text(1);
        r.row.machine_said = steward::answer_label(steward_adapter::answer_of_word(st->column_text(2)));
        r.row.human_said = steward::answer_label(steward_adapter::answer_of_word(st->column_text(3)));
        // Clamped before the cast, because uint8_t wraps: 300 would turn into 44 and here becomes
        // 100.
        r.row.score = static_cast<uint8_t>(std::clamp<int64_t>(st->column_int(4), 0, 100));
        split_reasons(st->column_text(5), r.row.signals, r.row.evidence);
        r.row.threshold = static_cast<uint8_t>(std::clamp<int64_t>(st->column_int(6), 0, 100));
        r.row.source = st->column_text(7);
        r.row.ts = st->column_text(8);
        // Comes after the fields it hashes, which by now are in profile form: labels, clamped
        // numbers and split reasons. Changing one of them later would leave a key that
        // prove_profile refuses.
        r.row.row_key = profile_row_key(kSortDomain, r.row);
        r.forgotten_here = st->column_int(9) != 0;
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace

Result<std::vector<ProfileRow>> profile_rows(catalog::Connection& conn, const std::string& domain) {
    // Another domain is answered with no rows, not with an error. Forgotten corrections stay in
    // the list with their flag set, so the forgetting travels with the export.
    if (domain != kSortDomain) return std::vector<ProfileRow>{};
    const int64_t reset = steward_adapter::reset_point(conn);
    auto stored = corrections_as_profile_rows(conn);
    if (!stored) return fail(std::move(stored.error()));
    std::vector<ProfileRow> rows;
    for (auto& s : *stored) {
        // With the reset mark at 40, row 40 is forgotten and row 41 is not, unless its own flag is
        // set.
        s.row.forgotten = s.id <= reset || s.forgotten_here;
        rows.push_back(std::move(s.row));
    }
    return rows;
}

// Format and version keep the defaults of File, and no events are filled in, so the exported file
// has no `events` member. The checksum is taken last, when the File is complete. It covers
// exported_at, so exports of the same corrections at different times have different checksums.
Result<std::string> export_profile(catalog::Connection& conn, const std::string& exported_by,
                                   const std::string& exported_at) {
    File f;
    f.steward_version = std::string(steward::kStewardVersion);
    f.exported_at = exported_at;
    f.exported_by = exported_by;
    auto domains = profile_domains(conn);
    if (!domains) return fail("correction store: " + domains.error());
    for (const auto& d : *domains) {
        auto rows = profile_rows(conn, d);
        if (!rows) return fail("correction store: " + rows.error());
        const auto enabled = steward_adapter::learning_state_get(conn, "enabled");
        // An unset switch counts as on; a stored value other than "1" counts as off.
        f.domains[d] = DomainBlock{!enabled || *enabled == "1", std::move(*rows)};
    }
    return file_text(f, profile_checksum(f));
}

namespace {

// The way back from a profile label to the catalog's word. Whatever is neither unsure nor category
// 0 or 1 becomes "photo", so there is no error path.
std::string word_of_label(std::string_view label) {
    const steward::Answer a = steward::parse_answer_label(label);
    if (a.kind == steward::Answer::Kind::unsure) return "unsure";
    if (a.is_category(0)) return "screenshot";
    if (a.is_category(1)) return "meme";
    return "photo";
}

// Joins the two lists into one text that split_reasons can take apart again: signals "a,b" and
// evidence "c" give "a,b,~c". The tilde has to follow the comma directly, as split_reasons looks
// for it there. Empty items are left out, so two empty lists give an empty text.
std::string rebuilt_reasons(const ProfileRow& r) {
    std::string out;
    auto add = [&](std::string_view list, bool evidence) {
        for (;;) {
            const std::size_t comma = list.find(',');
            const std::string_view item = core::trim_white_space(list.substr(0, comma));
            if (!item.empty()) out += (out.empty() ? "" : ",") + std::string(evidence ? "~" : "") + std::string(item);
            if (comma == std::string_view::npos) break;
            list = list.substr(comma + 1);
        }
    };
    add(r.signals, false);
    add(r.evidence, true);
    return out;
}

}  // namespace

// Inserts the rows whose key is not among those computed from the stored corrections and returns
// how many it inserted. Known rows are skipped, not updated.
Result<uint64_t> merge_profile_rows(catalog::Connection& conn, const std::string& domain,
                                    const std::vector<ProfileRow>& rows) {
    if (domain != kSortDomain)
        return fail("this profile teaches \"" + domain +
                    "\", not \"orrerium.sort\" (Orrerium's own sorting) \u2014 nothing was imported.");
    auto stored = corrections_as_profile_rows(conn);
    if (!stored) return fail(std::move(stored.error()));
    std::unordered_map<std::string, int64_t> known;
    for (const auto& s : *stored) known.emplace(s.row.row_key, s.id);
    // A row the other library had forgotten arrives forgotten on its own row. The reset mark
    // is this library's: raising it would also forget every correction made here before the
    // import, which an import (it only ever adds) must never do. A row this library already
    // holds keeps what this library knows of it.
    auto insert = conn.prepare(
        "INSERT INTO sort_corrections(photo_id, hash, original_name, guessed_kind, chosen_kind, score, reasons, "
        "move_threshold, source, decided_at, forgotten) VALUES (NULL, ?1, '', ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    if (!insert) return fail(std::move(insert.error()));
    uint64_t added = 0;
    for (const auto& r : rows) {
        if (known.contains(r.row_key)) continue;
        // One prepared statement serves all rows, and SQLite refuses new bindings on a statement
        // that has been stepped until it is reset.
        insert->reset();
        insert->bind(1, r.subject_key).bind(2, word_of_label(r.machine_said)).bind(3, word_of_label(r.human_said));
        insert->bind(4, static_cast<int64_t>(r.score)).bind(5, rebuilt_reasons(r));
        insert->bind(6, static_cast<int64_t>(r.threshold)).bind(7, r.source).bind(8, r.ts);
        insert->bind(9, static_cast<int64_t>(r.forgotten ? 1 : 0));
        if (auto ran = insert->run(); !ran) return fail(std::move(ran.error()));
        // Remembering the new key makes a second copy of the row in the same profile count as
        // known, so it is neither inserted nor counted again.
        known.emplace(r.row_key, conn.last_insert_rowid());
        ++added;
    }
    return added;
}

}  // namespace steward_profile
