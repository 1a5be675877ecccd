/*
 * Works out the folder and file names photos are filed under, moves the files there and keeps the
 * catalog in step with each move. A wanted name goes through safe_file_name, then clean_file_name
 * if it cannot stand as it is, and free_destination_name numbers it until nothing in the folder
 * has it. A FilingStep carries the filing columns before and after a move. file_photo stores the
 * step in the move's intent and runs write_filing in the transaction that ends the move. The
 * finishers set up by register_filing_recovery run the same write_filing from the stored intent,
 * so they have to be registered before interrupted moves are settled.
 */
#include "sorting/organize.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>

#include <fmt/format.h>

#include "categories/categories.h"
#include "core/json.h"
#include "core/strict_json.h"
#include "core/paths.h"
#include "core/utf8.h"
#include "ledger/ledger.h"
#include "library/file_guard.h"
#include "library/folders.h"
#include "library/move_intent.h"
#include "library/own_file.h"
#include "settings/change.h"
#include "settings/folders.h"
#include "sidecars/sidecar_record.h"
#include "sidecars/sidecars.h"
#include "sorting/companions.h"

namespace organize {

namespace fs = std::filesystem;

namespace {

// Shared by both name fallbacks; starts at 0 with the program and is never reset.
std::atomic<uint64_t> g_name_counter{0};

// fetch_add returns the value before the addition, so the first number handed out is 1. The single
// atomic step keeps two threads from getting the same number.
uint64_t next_counter() { return g_name_counter.fetch_add(1) + 1; }

// Counted in characters, not bytes: 100 characters of UTF-8 can take up to 400 bytes, which is why
// the byte limit below is needed as well.
constexpr std::size_t kMaxChars = 100;
// Room below the 255-byte limit of Linux names for a "_<number>" before the extension.
constexpr std::size_t kMaxBytes = 200;

// Indexed by month minus one, so a month has to be held to 1..12 before the lookup.
constexpr std::array<const char*, 12> kMonths = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                 "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

// The cast to unsigned matters: where char is signed, a byte of 0x80 or above would be negative,
// pass the < 0x20 test and make every non-ASCII name forbidden.
bool forbidden(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || c == '"' || c == '*' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' ||
           c == '\\' || c == '|';
}

// Changes a to z only and leaves other bytes alone, so multi-byte characters stay whole and the
// result does not depend on the locale.
std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Windows reserves these names whatever their case and whatever follows the first dot, so
// "con.tar.gz" is tested as "CON". COM and LPT count with one digit from 1 to 9: "com1.txt" is
// reserved, "com0.txt" and "com10.txt" are not.
bool reserved_device_name(std::string_view name) {
    const std::string stem = ascii_upper(name.substr(0, name.find('.')));
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
    if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' && stem[3] <= '9')
        return true;
    return false;
}

// lstat looks at the entry itself, so a symbolic link whose target is gone still counts as a taken
// name.
bool exists_no_follow(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// A name that may be created in a folder as it is.
bool keepable(std::string_view name) {
    // Only the byte limit applies here: an otherwise plain name of 150 ASCII letters is kept
    // whole, while the cut to 100 characters is made in clean_file_name, for names that fail one
    // of these tests.
    if (name.empty() || name.size() > kMaxBytes || !core::utf8_valid(name)) return false;
    if (std::any_of(name.begin(), name.end(), forbidden)) return false;
    // Windows drops a dot at the end of a name, so two names differing only in that would collide
    // once the library is copied there.
    if (name == "." || name == ".." || name.back() == '.') return false;
    if (core::trim_white_space(name) != name) return false;
    return !reserved_device_name(name);
}

// Returns a shorter view of the same bytes, so the text behind it has to outlive the result. A
// text of dots alone comes back empty.
std::string_view strip_trailing_dots(std::string_view s) {
    while (!s.empty() && s.back() == '.') s.remove_suffix(1);
    return s;
}

}  // namespace

// Text that matches none of the five words tested, the default's own word included, falls through
// to the last return. A new layout needs its word here and in value(), its folder in dated_folder
// and label(), and a place in all().
LibraryLayout LibraryLayout::parse(const std::optional<std::string>& text) {
    const std::string word = settings::effective_layout(text);
    using F = Form;
    if (word == "yyyy_mm_mmm_dd") return {F::YyyyMmMmmDd};
    if (word == "yyyy_mm") return {F::YyyyMm};
    if (word == "yyyy_mmm") return {F::YyyyMmm};
    if (word == "yyyy_mm_dd") return {F::YyyyMmDd};
    if (word == "yyyy") return {F::Yyyy};
    return {F::YyyyMmMmm};
}

const std::array<LibraryLayout, 6>& LibraryLayout::all() {
    using F = Form;
    static const std::array<LibraryLayout, 6> order{{{F::YyyyMmMmm}, {F::YyyyMmMmmDd}, {F::YyyyMm}, {F::YyyyMmm},
                                                     {F::YyyyMmDd}, {F::Yyyy}}};
    return order;
}

// Gives back the word that parse() maps to the same form, so a stored setting survives a round
// trip. The default form leaves the switch by break, with no default label, so that a compiler can
// still warn about a form left out.
std::string_view LibraryLayout::value() const {
    switch (form) {
        case Form::YyyyMmMmmDd: return "yyyy_mm_mmm_dd";
        case Form::YyyyMm: return "yyyy_mm";
        case Form::YyyyMmm: return "yyyy_mmm";
        case Form::YyyyMmDd: return "yyyy_mm_dd";
        case Form::Yyyy: return "yyyy";
        case Form::YyyyMmMmm: break;
    }
    return "yyyy_mm_mmm";
}

// Has to agree with what dated_folder builds for 15 July 2024, since the two are written
// separately: "2024/07 JUL/15" here is year, then "07 JUL", then "15" there.
std::string_view LibraryLayout::label() const {
    switch (form) {
        case Form::YyyyMmMmmDd: return "2024/07 JUL/15";
        case Form::YyyyMm: return "2024/07";
        case Form::YyyyMmm: return "2024/JUL";
        case Form::YyyyMmDd: return "2024/07/15";
        case Form::Yyyy: return "2024";
        case Form::YyyyMmMmm: break;
    }
    return "2024/07 JUL";
}

fs::path dated_folder(LibraryLayout layout, int32_t year, int32_t month, int32_t day) {
    // The clamp comes before the month table is indexed: month 0 becomes 1 and reads entry 0, JAN,
    // and month 13 becomes 12 and reads DEC. The day is not checked against the month, so 31
    // February gives a folder "31".
    month = std::clamp(month, 1, 12);
    day = std::clamp(day, 1, 31);
    const std::string yyyy = fmt::format("{:04}", year);
    const std::string mm = fmt::format("{:02}", month);
    const std::string dd = fmt::format("{:02}", day);
    const std::string mon = kMonths[static_cast<std::size_t>(month - 1)];
    using F = LibraryLayout::Form;
    switch (layout.form) {
        case F::YyyyMmMmmDd: return fs::path(yyyy) / (mm + " " + mon) / dd;
        case F::YyyyMm: return fs::path(yyyy) / mm;
        case F::YyyyMmm: return fs::path(yyyy) / mon;
        case F::YyyyMmDd: return fs::path(yyyy) / mm / dd;
        case F::Yyyy: return fs::path(yyyy);
        case F::YyyyMmMmm: break;
    }
    return fs::path(yyyy) / (mm + " " + mon);
}

// Replacement runs first and trimming after it, so a forbidden character at either end survives as
// "_": "a:b?.jpg" becomes "a_b_.jpg" and "?" becomes "_". A name such as "..." loses all its dots
// and comes back empty, which tells safe_file_name to use its numbered fallback.
std::string clean_file_name(std::string_view name) {
    std::string replaced;
    replaced.reserve(name.size());
    for (std::size_t i = 0; i < name.size();) {
        const std::size_t len = core::utf8_char_length(name, i);
        const std::string_view ch = name.substr(i, len);
        // Works one UTF-8 character at a time. A single byte of 0x80 or above cannot be a
        // character of its own, and a longer sequence that is not valid is replaced as a whole by
        // one "_".
        if ((len == 1 && (forbidden(name[i]) || static_cast<unsigned char>(name[i]) >= 0x80)) ||
            (len > 1 && !core::utf8_valid(ch)))
            replaced += '_';
        else replaced += ch;
        i += len;
    }
    std::string_view s = core::trim_white_space(replaced);
    // Trimmed a second time because taking the dots off can uncover white space: "name ." becomes
    // "name " and then "name".
    s = core::trim_white_space(strip_trailing_dots(s));
    if (s.empty() || s == "." || s == "..") return {};

    std::string out;
    // The underscore goes before the first dot because the reservation is judged on the part up to
    // there: "con.tar.gz" becomes "con_.tar.gz", whereas "con.tar_.gz" would still be reserved.
    if (reserved_device_name(s)) {
        const auto dot = s.find('.');
        if (dot == std::string_view::npos) out = std::string(s) + "_";
        else out = std::string(s.substr(0, dot)) + "_." + std::string(s.substr(dot + 1));
    } else {
        out = std::string(core::utf8_prefix(s, kMaxChars));
    }
    // Drops whole characters from the end, since erasing at a fixed byte could split one. For 100
    // characters of 3 bytes each, 300 bytes, it removes 34 and stops at 198.
    while (out.size() > kMaxBytes) {
        std::size_t last = 0;
        for (std::size_t i = 0; i < out.size(); i += core::utf8_char_length(out, i)) last = i;
        out.erase(last);
    }
    return out;
}

std::string safe_file_name(const fs::path& /*folder*/, std::string_view wanted) {
    // Names are checked as single names without separators, so whatever is kept stays
    // inside the folder it is joined to.
    if (keepable(wanted)) return std::string(wanted);
    // Reached when the name cannot stand as it is. "a:b.jpg" comes out as "a_b.jpg", while "..."
    // cleans to nothing and gets a name such as "file_1".
    std::string cleaned = clean_file_name(wanted);
    if (!cleaned.empty()) return cleaned;
    return fmt::format("file_{}", next_counter());
}

fs::path free_destination_name(const fs::path& folder, std::string_view wanted) {
    const std::string name = safe_file_name(folder, wanted);
    const fs::path first = folder / name;
    if (!exists_no_follow(first)) return first;
    // Splits at the last dot, so the number goes before the final extension and the file keeps its
    // type: "archive.tar.gz" becomes "archive.tar_0001.gz". A name whose one dot comes first has
    // an empty stem, and ".nomedia" becomes "_0001.nomedia".
    const auto dot = name.rfind('.');
    const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    const std::string ext = dot == std::string::npos ? std::string() : name.substr(dot);
    for (int i = 1; i <= 99999; ++i) {
        // Padded to four digits, so names sort in order up to 9999; from 10000 on, the number
        // simply grows to five digits.
        fs::path candidate = folder / fmt::format("{}_{:04}{}", stem, i, ext);
        if (!exists_no_follow(candidate)) return candidate;
    }
    // Checked too: a counter name can be taken by a file an earlier run of the program left.
    for (;;) {
        fs::path candidate = folder / fmt::format("{}_{}{}", stem, next_counter(), ext);
        if (!exists_no_follow(candidate)) return candidate;
    }
}

namespace {

// Keeps an absent text apart from an empty one in the JSON, because undo has to put back NULL
// where the column was NULL.
core::Json text_or_null(const std::optional<std::string>& text) {
    return text ? core::Json(*text) : core::Json(nullptr);
}

// The XMP sidecar that belongs to this photo alone: the one its companion row names, whatever
// its name; else the full-name form always, the stem form only when no other file in the folder
// shares the stem (it would be that file's too).
std::optional<sidecar_record::Paired> own_sidecar(catalog::Connection& conn, int64_t photo_id, const fs::path& photo) {
    auto found = sidecar_record::photo_sidecar(conn, photo_id, photo);
    if (!found || found->recorded) return found;
    const std::string full = photo.filename().string() + ".";
    // The full name plus a dot ties the sidecar to this one file: for IMG_1.jpg, "IMG_1.jpg.xmp"
    // passes at once, while "IMG_1.xmp" goes on to the stem check and is left behind if, say,
    // IMG_1.mov lies in the same folder.
    if (found->path.filename().string().starts_with(full)) return found;
    if (sidecars::stem_shared_in_folder(photo)) return std::nullopt;
    return found;
}

}  // namespace

Result<RouteRow> load_route_row(catalog::Connection& conn, int64_t photo_id) {
    // The columns are read below by their position in this list, so adding or moving one means
    // renumbering the reads. COALESCE gives a plain value for columns whose NULL means the same as
    // empty or zero; the ones read with column_opt_text keep NULL apart.
    auto st = conn.prepare(
        "SELECT id, hash, original_name, COALESCE(rel_path,''), year, month, is_video, raw_linked, "
        "COALESCE(not_a_meme,0), meme_routed_at, meme_home_rel, meme_archived_at, COALESCE(taken_at,''), routed_kind, "
        "sort_verdict, COALESCE(meme_reasons,''), COALESCE(meme_score,0) FROM photos WHERE id=?1");
    if (!st) return fail(fmt::format("photo {}: {}", photo_id, st.error()));
    st->bind(1, photo_id);
    auto more = st->step();
    if (!more) return fail(fmt::format("photo {}: {}", photo_id, more.error()));
    if (!*more) return fail(fmt::format("photo {}: it is not in the catalog", photo_id));
    // Without a year no dated folder can be made, so such a photo is refused here instead of being
    // filed under year 0000.
    if (st->is_null(4)) return fail(fmt::format("photo {}: it has no capture year in the catalog", photo_id));
    RouteRow r;
    r.id = st->column_int(0);
    r.hash = st->column_text(1);
    r.original_name = st->column_text(2);
    r.rel_path = st->column_text(3);
    r.year = static_cast<int32_t>(st->column_int(4));
    r.month = static_cast<int32_t>(st->column_int(5));
    r.is_video = st->column_int(6) != 0;
    r.raw_linked = st->column_int(7) != 0;
    r.not_a_meme = st->column_int(8) != 0;
    r.meme_routed_at = st->column_opt_text(9);
    r.meme_home_rel = st->column_opt_text(10);
    r.meme_archived_at = st->column_opt_text(11);
    r.taken_at = st->column_text(12);
    r.routed_kind = st->column_opt_text(13);
    r.sort_verdict = st->column_opt_text(14);
    r.meme_reasons = st->column_text(15);
    // Clamped while still 64 bits wide: cast straight to uint8_t, a stored 300 would wrap round to
    // 44 and -5 to 251.
    r.meme_score = static_cast<uint8_t>(std::clamp<int64_t>(st->column_int(16), 0, 100));
    return r;
}

// The values are matched to the fields by position, so this list has to follow the order in which
// PrevState declares them.
PrevState PrevState::of(const RouteRow& row) {
    return PrevState{row.meme_routed_at, row.meme_home_rel, row.meme_archived_at,
                     row.not_a_meme,     row.routed_kind,   row.sort_verdict};
}

std::optional<PrevState> PrevState::read(std::string_view text) {
    auto doc = strict_json::parse(text);
    if (!doc || !doc->value.is_object()) return std::nullopt;
    const core::Json& j = doc->value;
    PrevState p;
    // Returns false for a value of the wrong type only. A missing or null key returns true and
    // leaves the field empty, so {"routed_at": 5} makes the whole state unreadable while
    // {"routed_at": null} does not.
    auto text_of = [&](const char* key, std::optional<std::string>& out) {
        const auto it = j.find(key);
        if (it == j.end() || it->is_null()) return true;
        if (!it->is_string()) return false;
        out = it->get<std::string>();
        return true;
    };
    if (!text_of("routed_at", p.routed_at) || !text_of("home_rel", p.home_rel) ||
        !text_of("archived_at", p.archived_at) || !text_of("routed_kind", p.routed_kind) ||
        !text_of("sort_verdict", p.sort_verdict))
        return std::nullopt;
    // The one key that has to be there. This is what turns "{}" into an unreadable state instead
    // of one with every field empty, which an undo would otherwise write over the photo's filing.
    const auto mark = j.find("not_a_meme");
    if (mark == j.end() || !mark->is_boolean()) return std::nullopt;
    p.not_a_meme = mark->get<bool>();
    return p;
}

std::string PrevState::json() const {
    try {
        core::Json j = core::Json::object();
        j["routed_at"] = text_or_null(routed_at);
        j["home_rel"] = text_or_null(home_rel);
        j["archived_at"] = text_or_null(archived_at);
        j["not_a_meme"] = not_a_meme;
        j["routed_kind"] = text_or_null(routed_kind);
        j["sort_verdict"] = text_or_null(sort_verdict);
        return j.dump();
    } catch (...) {
        // Building or dumping JSON can throw, for example on text that is not valid UTF-8. The
        // "{}" stored then is refused by read(), so the lost state shows up as unreadable and is
        // not taken for an empty filing.
        return "{}";
    }
}

int32_t day_of_month(std::string_view taken_at) {
    // substr throws when it starts beyond the end of the text, so short times are turned away
    // first.
    if (taken_at.size() < 10) return 1;
    // Accepts a padded or signed day as well: "2024-07-15" gives 15, while " 5" and "+5" in the
    // day's place both give 5. "1x", "00" and "32" fall back to 1.
    const std::string_view two = core::trim_white_space(taken_at.substr(8, 2));
    std::string_view digits = two;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return 1;
    // At most two digits are left here, so stoi can neither overflow nor find nothing to read.
    const int value = std::stoi(std::string(digits));
    return value >= 1 && value <= 31 ? value : 1;
}

// Three outcomes to tell apart: an error when the category lookup fails, an empty optional when no
// library folder is set, and otherwise a path.
Result<std::optional<fs::path>> builtin_folder_for_code(catalog::Connection& conn, const settings::Settings& s,
                                                        std::string_view code) {
    using Folder = std::optional<fs::path>;
    // Has to come first, because the fallback at the end dereferences library_root.
    if (settings::is_blank(s.library_root)) return Folder();
    auto folder = categories::filing_folder(conn, s, code);
    if (!folder) return fail(std::move(folder.error()));
    if (*folder) return Folder(fs::path(**folder));
    return Folder(fs::path(std::string(core::trim_white_space(*s.library_root))) / "Photographs");
}

Result<std::optional<fs::path>> category_folder_path(catalog::Connection& conn, const settings::Settings& s,
                                                     std::string_view code, int32_t year, int32_t month, int32_t day) {
    auto base = builtin_folder_for_code(conn, s, code);
    // Passes on both an error and "no library folder" unchanged; past this line there is a base
    // path. With the default layout, July 2024 then ends in Originals/2024/07 JUL.
    if (!base || !*base) return base;
    return std::optional<fs::path>(**base / "Originals" /
                                   dated_folder(LibraryLayout::parse(s.library_layout), year, month, day));
}

namespace {

// These two words are stored with each move's intent and matched to a finisher at a later start of
// the program. If one is changed, intents stored under the old word no longer find theirs.
constexpr std::string_view kFilingKind = "filing";
constexpr std::string_view kFilingSideKind = "filing_side";

// Parsed back into JSON so that it nests in the payload as an object; as a plain string it would
// be turned away by prev_from.
core::Json prev_json(const PrevState& p) { return core::Json::parse(p.json(), nullptr, false); }

// Turned back into text so that PrevState::read applies the same strict rules to a nested state as
// to a stored one.
std::optional<PrevState> prev_from(const core::Json& j, const char* key) {
    const auto it = j.find(key);
    if (it == j.end() || !it->is_object()) return std::nullopt;
    return PrevState::read(it->dump());
}

std::optional<int64_t> number_or_none(const core::Json& j, const char* key) {
    const auto it = j.find(key);
    if (it == j.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<int64_t>();
}

}  // namespace

// Everything write_filing needs apart from the photo and its two places, which the intent carries
// itself. A field added to FilingStep has to be written here and taken up in read(), or a move
// finished at the next launch will lack it.
core::Json FilingStep::payload() const {
    core::Json j = core::Json::object();
    j["after"] = prev_json(after);
    j["verdict_too"] = verdict_too;
    j["batch"] = batch ? core::Json(*batch) : core::Json(nullptr);
    j["action"] = action;
    j["prev"] = prev_json(prev);
    j["reverses"] = reverses ? core::Json(*reverses) : core::Json(nullptr);
    j["undone_batch"] = undone_batch;
    return j;
}

// Strict about the two states, lenient about the rest: without "after" there is nothing sound to
// write to the photo's row, while a missing number or flag falls back to none, 0 or false.
std::optional<FilingStep> FilingStep::read(const core::Json& j) {
    if (!j.is_object()) return std::nullopt;
    FilingStep step;
    auto after = prev_from(j, "after");
    auto prev = prev_from(j, "prev");
    if (!after || !prev) return std::nullopt;
    step.after = std::move(*after);
    step.prev = std::move(*prev);
    const auto too = j.find("verdict_too");
    step.verdict_too = too != j.end() && too->is_boolean() && too->get<bool>();
    step.batch = number_or_none(j, "batch");
    if (const auto a = j.find("action"); a != j.end() && a->is_string()) step.action = a->get<std::string>();
    step.reverses = number_or_none(j, "reverses");
    step.undone_batch = number_or_none(j, "undone_batch").value_or(0);
    // A batch means a log row will be inserted, and its action decides the event's kind and
    // whether a pass is stamped, so a batch without an action is refused.
    if (step.batch && step.action.empty()) return std::nullopt;
    return step;
}

namespace {

// A confirmed boarding pass or ticket filed into its folder is stamped filed in the transaction
// that records its move (and by the launch's completion of that move), never in a step after
// it: a kill in between would leave the answer looking unfiled, and taking it back would then
// clear the answer and leave the file in the pass folder.
Status stamp_pass_filed(catalog::Connection& conn, int64_t photo_id, std::string_view action) {
    // Any other action returns success with nothing written, so write_filing can call this for
    // every logged move.
    std::string_view kind;
    if (action == "to_boarding_passes") kind = "boarding_passes";
    else if (action == "to_tickets") kind = "tickets";
    else return {};
    // The filed_at IS NULL test keeps the first stamp if the step is written again. No matching
    // row is not an error: a photo can be moved into these folders without a confirmed answer of
    // that kind.
    auto st = conn.prepare(
        "UPDATE photo_passes SET filed_at=datetime('now','localtime') WHERE photo_id=?1 AND verdict=?2 AND "
        "filed_at IS NULL");
    if (!st) return fail("the catalog would not record the pass as filed: " + st.error());
    st->bind(1, photo_id).bind(2, kind);
    if (auto ran = st->run(); !ran) return fail("the catalog would not record the pass as filed: " + ran.error());
    return {};
}

// A pass's filing put back takes its stamp with it, in the step that marks the move reversed
// (and in the launch's completion of that step): a stamp outliving its move says the photo is
// filed while it stands at its old place, and keeps it from ever being filed again. The answer
// itself stays, confirmed and waiting to be filed.
Status clear_pass_stamp(catalog::Connection& conn, int64_t photo_id, int64_t reversed_move) {
    // The EXISTS part ties the clearing to the move being reversed: undoing a "route" move leaves
    // a pass's stamp alone, and undoing "to_tickets" removes it.
    auto st = conn.prepare(
        "UPDATE photo_passes SET filed_at=NULL WHERE photo_id=?1 AND filed_at IS NOT NULL AND EXISTS (SELECT 1 FROM "
        "meme_moves m WHERE m.id=?2 AND m.photo_id=?1 AND m.action IN ('to_boarding_passes', 'to_tickets'))");
    if (!st) return fail("the catalog would not record the pass as no longer filed: " + st.error());
    st->bind(1, photo_id).bind(2, reversed_move);
    if (auto ran = st->run(); !ran) return fail("the catalog would not record the pass as no longer filed: " + ran.error());
    return {};
}

}  // namespace

Status write_filing(catalog::Connection& conn, int64_t photo_id, const FilingStep& step, std::string_view from_rel,
                    std::string_view to_rel) {
    // Runs inside the caller's transaction and returns at the first failure, possibly with some
    // rows already written, so the caller must not commit after an error. Parameters 6 and 7 exist
    // only when the verdict is written too, hence the same condition on the text and on the
    // binding.
    std::string sql = "UPDATE photos SET meme_routed_at=?1, meme_home_rel=?2, meme_archived_at=?3, routed_kind=?4";
    if (step.verdict_too) sql += ", not_a_meme=?6, sort_verdict=?7";
    sql += " WHERE id=?5";
    auto st = conn.prepare(sql);
    if (!st) return fail("the catalog would not accept the filing: " + st.error());
    const PrevState& a = step.after;
    st->bind(1, a.routed_at).bind(2, a.home_rel).bind(3, a.archived_at).bind(4, a.routed_kind).bind(5, photo_id);
    if (step.verdict_too) st->bind(6, int64_t{a.not_a_meme ? 1 : 0}).bind(7, a.sort_verdict);
    if (auto done = st->run(); !done) return fail("the catalog would not accept the filing: " + done.error());
    // Has to be read before any other statement runs, since the next write replaces the count.
    // SQLite counts a matched row even if its values stay the same, so anything but 1 means the
    // photo's row is gone.
    if (conn.changes() != 1) return fail(std::string("the catalog would not accept the filing: the photo is no longer in it"));
    if (step.batch) {
        if (auto logged = insert_meme_move(conn, *step.batch, step.action, photo_id, from_rel, to_rel, step.prev);
            !logged)
            return logged;
        if (auto stamped = stamp_pass_filed(conn, photo_id, step.action); !stamped) return stamped;
    }
    // An undo adds no row to meme_moves for the reversal itself: the old row is stamped and the
    // Restored event points at it. Here from_rel is the filed place and to_rel the place the file
    // went back to.
    if (step.reverses) {
        auto done = conn.prepare("UPDATE meme_moves SET reversed_at=datetime('now','localtime') WHERE id=?1");
        if (!done) return fail("the catalog would not mark the move undone: " + done.error());
        done->bind(1, *step.reverses);
        if (auto ran = done->run(); !ran) return fail("the catalog would not mark the move undone: " + ran.error());
        if (auto cleared = clear_pass_stamp(conn, photo_id, *step.reverses); !cleared) return cleared;
        ledger::PhotoEvent event;
        event.photo_id = photo_id;
        if (std::string hash = photo_hash(conn, photo_id); !hash.empty()) event.hash = std::move(hash);
        event.kind = ledger::PhotoEventKind::Restored;
        if (!from_rel.empty()) event.from_path = std::string(from_rel);
        if (!to_rel.empty()) event.to_path = std::string(to_rel);
        event.reason = fmt::format("undid sorting batch {}", step.undone_batch);
        event.ref_table = ledger::kRefMemeMoves;
        event.ref_id = *step.reverses;
        ledger::record_photo_event(conn, event);
    }
    return {};
}

Status write_filing_alone(catalog::Connection& conn, int64_t photo_id, const FilingStep& step,
                          std::string_view from_rel, std::string_view to_rel) {
    // An error from write_filing leaves before commit, so a half-written step is not made
    // permanent.
    auto tx = catalog::Transaction::begin(conn);
    if (!tx) return fail("the catalog would not accept the filing: " + tx.error());
    if (auto written = write_filing(conn, photo_id, step, from_rel, to_rel); !written) return written;
    return tx->commit();
}

namespace {

// The sidecar's recorded place follows it in the transaction that ends the filing move.
Status point_companion_at(catalog::Connection& conn, int64_t photo_id, const fs::path& from, const fs::path& to) {
    // Matches the old path as exact text. A sidecar that was found beside the photo and has no
    // companion row updates nothing, and that still counts as success.
    auto rows = conn.prepare("UPDATE photo_companions SET path=?1 WHERE path=?2 AND photo_id=?3");
    if (!rows) return fail("the catalog would not record where the sidecar went: " + rows.error());
    rows->bind(1, to.string()).bind(2, from.string()).bind(3, photo_id);
    if (auto ran = rows->run(); !ran) return fail("the catalog would not record where the sidecar went: " + ran.error());
    return {};
}

// Where a sidecar a filing move took along stands now, when a kill cut the move short after the
// sidecar went and before the catalog followed: the file of its recorded identity in the folder
// it went to (a rename keeps it). None when it is still where it was, or cannot be told.
std::optional<fs::path> sidecar_now(const core::Json& sidecar) {
    if (!sidecar.is_object()) return std::nullopt;
    const auto text = [&](const char* key) {
        const auto it = sidecar.find(key);
        return it != sidecar.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const fs::path from = text("from"), folder = text("folder");
    const auto identity = own_file::Identity::parse(text("identity"));
    // If something still stands at the old path, the sidecar is taken as not moved and its
    // recorded place is left as it is.
    if (from.empty() || folder.empty() || !identity || core::exists_no_follow(from)) return std::nullopt;
    std::error_code ec;
    // The error-code forms keep an unreadable or missing folder from throwing; the search just
    // ends with nothing found. Entries are compared by identity, not by name, because the sidecar
    // may have been given a new name on the way.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (own_file::identity_of(it->path()) == identity) return it->path();
    return std::nullopt;
}

}  // namespace

void register_filing_recovery() {
    // The sidecar that went with a filing move: its recorded place follows it.
    move_intent::register_finisher(std::string(kFilingSideKind), [](catalog::Connection& conn, const move_intent::Intent& i) -> Status {
        // An intent without a companion object has no recorded place to change and ends as a
        // success; an error here would be reported for a move that needs nothing more.
        const auto it = i.payload.find("companion");
        if (it == i.payload.end() || !it->is_object()) return {};
        return point_companion_at(conn, it->value("photo", int64_t{0}), fs::path(it->value("from", std::string())),
                                  fs::path(it->value("to", std::string())));
    });
    // Repeats the catalog work of file_photo from the stored intent alone, since nothing of the
    // interrupted call is left in memory. A record that cannot be read gives an error, so the move
    // is not passed off as finished.
    move_intent::register_finisher(std::string(kFilingKind), [](catalog::Connection& conn, const move_intent::Intent& i) -> Status {
        if (!i.photo_id) return fail(std::string("the filing move names no photo"));
        auto step = FilingStep::read(i.payload);
        if (!step) return fail(std::string("the filing move's record cannot be read"));
        if (auto written = write_filing(conn, *i.photo_id, *step, i.from_path, i.to_path); !written) return written;
        if (const auto it = i.payload.find("sidecar"); it != i.payload.end())
            if (auto now = sidecar_now(*it))
                return point_companion_at(conn, *i.photo_id, fs::path(it->value("from", std::string())), *now);
        return {};
    });
}

// Asks SQLite for the time so that the text has the same form and time zone as the stamps the SQL
// here writes itself, such as "2024-07-15 10:30:00".
Result<std::string> local_now(catalog::Connection& conn) {
    auto now = conn.query_text("SELECT datetime('now','localtime')");
    if (!now) return fail("the catalog would not tell the time: " + now.error());
    if (!*now) return fail(std::string("the catalog would not tell the time"));
    return **now;
}

Result<std::string> file_photo(catalog::Connection& conn, const fs::path& library_root, const settings::Settings& s,
                               int64_t photo_id, std::string_view subject, const fs::path& folder,
                               std::string_view wanted, const FilingStep& step, fs::path* moved_to,
                               bool* left_moved) {
    auto photo = file_guard::read_photo(conn, photo_id);
    if (!photo) return fail(std::move(photo.error()));
    const auto roots = file_guard::Roots::of(library_root, s);
    // Turns the stored relative path into the file's real place and refuses one that may not be
    // moved, before any intent is prepared.
    auto source = file_guard::place_of(roots, photo->rel_path, file_guard::Act::Move, subject);
    if (!source) return fail(std::move(source.error().sentence));
    // Looked up before the move, while the photo still lies beside its sidecar; the stem check
    // needs the other files of that same folder.
    const auto sidecar = own_sidecar(conn, photo_id, *source);

    // The lambdas below hold references to this call's arguments and locals, so the request must
    // not be kept beyond move_photo.
    move_intent::MoveRequest request;
    request.kind = std::string(kFilingKind);
    request.photo_id = photo_id;
    // Looks at the folder afresh on each call, so a name taken since the last look is passed over.
    request.destination = [&](int) { return free_destination_name(folder, wanted); };
    request.payload = step.payload();
    request.left_moved = left_moved;
    // The photo's sidecar goes with it as one recorded unit: its move is recorded with the
    // photo's, it follows once the photo is placed, and its recorded place changes in the
    // transaction that records the photo's move. A kill anywhere is settled by the next launch
    // by where the photo's row then stands; one that cannot follow stays where it was.
    if (sidecar)
        request.followers = [&](const fs::path& to) {
            // Named after the photo again, from the name it came with when a row records one (a
            // free name it took beside the photo says nothing of the photo's).
            const std::string came_as = sidecar->recorded && !sidecar->source_name.empty()
                                            ? sidecar->source_name
                                            : sidecar->path.filename().string();
            const std::string wanted_side = sorting::companion_name(to.filename().string(), to.stem().string(), came_as);
            // Chosen after the photo's own name is known, and run through the same search, so the
            // sidecar takes a number of its own if the matching name is already in use.
            const fs::path side_to = free_destination_name(to.parent_path(), wanted_side);
            // The companion object is read in two places, the catalog step below and the side
            // finisher in register_filing_recovery, so its keys "photo", "from" and "to" have to
            // stay the same in all three.
            return std::vector<move_intent::Follower>{move_intent::Follower{
                std::string(kFilingSideKind), sidecar->path, side_to,
                core::Json{{"companion", core::Json{{"photo", photo_id}, {"from", sidecar->path.string()},
                                                    {"to", side_to.string()}}}}}};
        };
    // Any error returned here fails the transaction, so the photo's new place, the filing columns,
    // the log row and the sidecar's path are recorded together or not at all.
    request.catalog = [&](catalog::Connection& c, const move_intent::Moved& m) -> Status {
        if (auto written = write_filing(c, photo_id, step, m.from_rel, m.to_rel); !written) return written;
        for (const auto& side : m.followers) {
            const core::Json companion = side.payload.value("companion", core::Json::object());
            if (auto pointed = point_companion_at(c, photo_id, fs::path(companion.value("from", std::string())),
                                                  fs::path(companion.value("to", std::string())));
                !pointed)
                return pointed;
        }
        return {};
    };
    auto moved = move_intent::move_photo(conn, roots, request);
    if (!moved) return fail(std::move(moved.error()));
    // Set on success only; after an error the caller's path keeps the value it had.
    if (moved_to) *moved_to = moved->to;
    return moved->to_rel;
}

Result<std::string> file_photo(catalog::Connection& conn, const fs::path& library_root, const settings::Settings& s,
                               const RouteRow& row, const fs::path& folder, const FilingStep& step,
                               bool* left_moved) {
    // The original name serves twice: as the subject in error sentences and as the wanted file
    // name, so a number picked up in an earlier folder is not carried along.
    return file_photo(conn, library_root, s, row.id, row.original_name, folder, row.original_name, step, nullptr,
                      left_moved);
}

std::string choice_saved_sentence(std::string_view subject, std::string_view cause, bool left_moved) {
    return left_moved ? steward_adapter::choice_saved_record_failed(subject, cause)
                      : steward_adapter::choice_saved_move_failed(subject, cause);
}

// Failed queries, missing photos and NULL hashes all give empty text. The callers here then leave
// the event's hash unset, so a hash that cannot be read does not stop a move from being logged.
std::string photo_hash(catalog::Connection& conn, int64_t photo_id) {
    auto st = conn.prepare("SELECT hash FROM photos WHERE id=?1");
    if (!st) return {};
    st->bind(1, photo_id);
    auto more = st->step();
    if (!more || !*more || st->is_null(0)) return {};
    return st->column_text(0);
}

Status insert_meme_move(catalog::Connection& conn, int64_t batch, std::string_view action, int64_t photo_id,
                        std::string_view from_rel, std::string_view to_rel, const PrevState& prev) {
    auto st = conn.prepare(
        "INSERT INTO meme_moves(batch, action, photo_id, from_rel, to_rel, prev_state) VALUES (?1,?2,?3,?4,?5,?6)");
    if (!st) return fail("the catalog would not log the move: " + st.error());
    // The earlier filing is stored as text in prev_state, the form PrevState::read takes back for
    // an undo.
    st->bind(1, batch).bind(2, action).bind(3, photo_id).bind(4, from_rel).bind(5, to_rel).bind(6, prev.json());
    if (auto ran = st->run(); !ran) return fail("the catalog would not log the move: " + ran.error());
    // Taken right after the insert: recording the event may insert rows of its own, and the id
    // would then point at one of those.
    const int64_t move_id = conn.last_insert_rowid();
    ledger::PhotoEvent event;
    event.photo_id = photo_id;
    if (std::string hash = photo_hash(conn, photo_id); !hash.empty()) event.hash = std::move(hash);
    event.kind = ledger::sorting_move_kind(action);
    if (!from_rel.empty()) event.from_path = std::string(from_rel);
    if (!to_rel.empty()) event.to_path = std::string(to_rel);
    event.reason = fmt::format("sorting action '{}', batch {}", action, batch);
    event.ref_table = ledger::kRefMemeMoves;
    event.ref_id = move_id;
    ledger::record_photo_event(conn, event);
    return {};
}

}  // namespace organize
