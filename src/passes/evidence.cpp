// The pass evidence scorer: the tests on the upper-cased text, the score and kind they give,
// what learning makes of them, and the `photo_passes` row.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>

#include "core/text.h"
#include "passes/passes.h"

namespace passes {

namespace {

// One test's fixed facts. `weight` adds to the score, `lean` pulls the kind towards a boarding
// pass (positive) or a ticket (negative), and `strong` marks evidence a detection cannot do
// without: `weigh_evidence` wants at least one strong hit beside two that are not.
struct CodeFacts {
    std::string_view code;
    unsigned weight;
    int lean;
    bool strong;
    std::string_view words;
};

// In the order the tests run, which is also the order of equal weights.
constexpr std::array<CodeFacts, 12> kCodes{{
    {"bcbp_barcode", 40, 3, true, "the text of an airline barcode, in the standard airlines use"},
    {"pass_phrase", 35, 3, true, "the words \u201cboarding pass\u201d, in one of the languages it prints in"},
    {"ticket_phrase", 35, -3, true, "wording that only appears on an entry ticket, like \u201cadmit one\u201d"},
    {"flight_designator", 20, 1, false, "a flight number \u2014 an airline's two letters and up to four digits"},
    {"airport_pair", 18, 1, false, "two airport codes, the shape of a journey from one place to another"},
    {"seat_and_gate", 15, 0, false, "a seat or a gate \u2014 which is on a plane ticket and on a concert one"},
    {"booking_ref", 15, 0, false, "a six-character booking reference"},
    {"boarding_words", 12, 1, false, "words from an air ticket: boarding, terminal, zone, passenger"},
    {"venue_words", 12, -1, false, "words from an event ticket: doors, admission, section, valid"},
    {"order_ref", 10, -1, false, "an order or confirmation number"},
    {"name_hit", 10, 0, false, "the file's own name says it is one"},
    {"date_time", 8, 0, false, "a date and a time of day together"},
}};

// The two cautions stay out of `kCodes`, so they carry no weight or lean; either one keeps
// `is_pass` false.
constexpr std::string_view kTooLittle = "too_little_text";
constexpr std::string_view kWall = "wall_of_text";

// Null for a code outside the table, the cautions included, so callers must test the pointer. What
// it points to is static and never expires.
const CodeFacts* facts_of(std::string_view code) {
    for (const auto& f : kCodes)
        if (f.code == code) return &f;
    return nullptr;
}

// Needles must be upper-case, because they are looked for byte by byte in text that was
// upper-cased first. The French phrase is listed with both apostrophes for the same reason: a byte
// search does not treat them as equal. A phrase broken over two lines is not found.
constexpr std::string_view kPassPhrases[] = {
    "BOARDING PASS",  "BOARDINGPASS",        "MOBILE BOARDING PASS", "CARTE D'EMBARQUEMENT",
    "CARTE D\u2019EMBARQUEMENT", "BORDKARTE", "TARJETA DE EMBARQUE", "CART\u00c3O DE EMBARQUE",
    "CARTA D'IMBARCO", "INSTAPKORT",         "\u642d\u4e57\u5238",   "\u767b\u673a\u724c",
    "\ud0d1\uc2b9\uad8c"};
// GENERAL ADMISSION also contains ADMISSION from the venue words, so it brings a supporting hit of
// its own: 35 + 12 points and a lean of -3 - 1 = -4.
constexpr std::string_view kTicketPhrases[] = {"ADMIT ONE",  "GENERAL ADMISSION", "ENTRY TICKET", "ENTRANCE TICKET",
                                               "ADMISSION TICKET", "E-TICKET", "ETICKET",    "DAY PASS",
                                               "TIMED ENTRY", "DOORS OPEN",      "EINTRITTSKARTE", "BIGLIETTO",
                                               "ENTRADA GENERAL"};
// However many of these appear, the test counts once, for 12 points. BOARDING is among them, so
// the phrase BOARDING PASS sets off this test as well.
constexpr std::string_view kBoardingWords[] = {"BOARDING", "TERMINAL", "DEPARTURE", "DEPARTS",  "ARRIVAL",
                                               "ARRIVES",  "PASSENGER", "ZONE",     "GROUP",    "SEQUENCE",
                                               "CABIN",    "ECONOMY",  "BUSINESS CLASS", "FREQUENT FLYER",
                                               "BAGGAGE",  "CHECK-IN", "AIRLINE",  "FLIGHT"};
constexpr std::string_view kVenueWords[] = {"ADMISSION", "DOORS", "VENUE", "SECTION", "ADULT", "CHILD",
                                            "VALID FOR", "NO REFUND", "NON-REFUNDABLE", "PRESENT THIS", "SCAN AT",
                                            "EXHIBITION", "MUSEUM", "CONCERT", "STADIUM", "BOX OFFICE"};
constexpr std::string_view kOrderPhrases[] = {"ORDER NUMBER", "ORDER NO", "ORDER #", "CONFIRMATION NUMBER",
                                              "CONFIRMATION CODE", "BOOKING REFERENCE", "BOOKING REF",
                                              "RECORD LOCATOR", "RESERVATION CODE"};
// Looked for in the original file name, not in the photo's text. A bare TICKET is enough here, and
// the hit has no lean, so a name has no say in which kind is chosen.
constexpr std::string_view kNameWords[] = {"BOARDINGPASS", "BOARDING_PASS", "BOARDING PASS", "BOARDING-PASS",
                                           "ETICKET",      "E-TICKET",      "TICKET",        "BORDKARTE"};
constexpr std::string_view kSeatWords[] = {"SEAT", "GATE", "ASIENTO", "PLATZ"};
constexpr std::string_view kMonths[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                        "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
// Three-letter words that `airport_pair` must not take for airport codes. Months and weekdays are
// listed so that a printed date such as FRI 12 JUN adds no codes.
constexpr std::string_view kCommonWords[] = {
    "AND", "THE", "FOR", "YOU", "ARE", "NOT", "ALL", "ANY", "CAN", "USE", "ONE", "TWO", "OUT", "NEW", "DAY",
    "MAY", "PER", "VAT", "USD", "EUR", "GBP", "TAX", "FEE", "ADD", "END", "TOP", "ROW", "SEE", "GET", "HAS",
    "HIS", "HER", "WAS", "ITS", "OUR", "WHO", "WHY", "HOW", "NOW", "OFF", "PRE", "PDF", "JPG", "PNG", "WWW",
    "COM", "NET", "ORG", "LTD", "INC", "ETC", "MIN", "MAX", "AVG", "SUM", "MON", "TUE", "WED", "THU", "FRI",
    "SAT", "SUN", "JAN", "FEB", "MAR", "APR", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC", "SEQ", "GTE",
    "AGE", "BAG", "BAR", "BOX", "BUY", "CAR", "EAT", "FUN", "KID", "LOW", "MAP", "MRS", "NON", "OWN", "PAY",
    "PIN", "PLC", "PUB", "RUN", "SIT", "TEL", "TIP", "VIA", "WIN", "YES", "OLD"};
// A word added or dropped needs this count changed too, so the list cannot shift unnoticed.
static_assert(std::size(kCommonWords) == 101);

// One needle anywhere is enough, even inside a longer word: CHILD is found in CHILDREN.
template <std::size_t N>
bool contains_any(std::string_view text, const std::string_view (&needles)[N]) {
    return std::any_of(std::begin(needles), std::end(needles),
                       [&](std::string_view n) { return text.find(n) != std::string_view::npos; });
}

// ASCII only: the bytes of a multi-byte UTF-8 character fail both this and `is_digit`.
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// True for an empty string, so callers make sure of the length first.
bool all_of(std::string_view s, bool (*pred)(char)) { return std::all_of(s.begin(), s.end(), pred); }

// A token: a maximal run of letters and numerals, with its length in characters.
struct Token {
    // A view into the text given to `tokens_of`, which has to outlive the token.
    std::string_view bytes;
    // Code points, not bytes. When it equals `bytes.size()` the token is pure ASCII, which the
    // flight and seat tests rely on.
    std::size_t chars = 0;
};

// `U8_NEXT` gives a negative value for malformed UTF-8; here that acts as a separator.
bool alphanumeric(UChar32 c) {
    if (c < 0) return false;
    if (u_isUAlphabetic(c)) return true;
    const auto t = u_charType(c);
    return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

// `start` is the byte offset of the open token, or -1 between tokens. "BA 287/12A" gives BA, 287
// and 12A.
std::vector<Token> tokens_of(std::string_view text) {
    std::vector<Token> out;
    int32_t i = 0;
    const auto n = static_cast<int32_t>(text.size());
    int32_t start = -1;
    std::size_t chars = 0;
    while (i < n) {
        // `U8_NEXT` moves `i` past the character, so its first byte is remembered: a token ends
        // there when the character is a separator.
        const int32_t at = i;
        UChar32 c;
        U8_NEXT(text.data(), i, n, c);
        if (alphanumeric(c)) {
            if (start < 0) start = at, chars = 0;
            ++chars;
        } else if (start >= 0) {
            out.push_back({text.substr(start, at - start), chars});
            start = -1;
        }
    }
    // A token running to the end of the text meets no separator and is closed here.
    if (start >= 0) out.push_back({text.substr(start), chars});
    return out;
}

// Drops leading white space only. The subtraction relies on the trimmed view pointing into `s`,
// and a blank line returns before it.
std::string_view trim_start(std::string_view s) {
    const std::string_view trimmed = core::trim_white_space(s);
    return trimmed.empty() ? trimmed : s.substr(static_cast<std::size_t>(trimmed.data() - s.data()));
}

// Judges each line alone: M1 or M2, then a name of capitals and blanks up to a slash. "M1DOE/JANE
// E" passes, being 12 bytes long with DOE before the slash; a digit or hyphen in that name rules
// the line out.
bool barcode_line(std::string_view text) {
    std::size_t pos = 0;
    // `pos` equals the size when the text ends in a line break. `substr` accepts that position and
    // yields an empty last line.
    while (pos <= text.size()) {
        const auto nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = trim_start(line);
        if (line.size() >= 10 && (line.starts_with("M1") || line.starts_with("M2"))) {
            const auto slash = line.find('/', 2);
            if (slash != std::string_view::npos) {
                const std::string_view name = line.substr(2, slash - 2);
                if (std::all_of(name.begin(), name.end(), [](char c) { return is_upper(c) || c == ' '; })) return true;
            }
        }
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return false;
}

// Accepts a single token such as BA287, or the word FLIGHT followed by airline and number as
// separate tokens, as in FLIGHT BA 287. Without FLIGHT the split form does not count.
bool flight_number(const std::vector<Token>& tokens) {
    for (const auto& t : tokens) {
        // Two airline characters and one to four digits make 3 to 6. Equal byte and character
        // counts mean ASCII, so bytes 0 and 1 are whole characters.
        if (t.chars < 3 || t.chars > 6 || t.bytes.size() != t.chars) continue;
        const char a = t.bytes[0], b = t.bytes[1];
        const bool first = is_upper(a) || is_digit(a);
        // One of the two must be a letter: U2 and 9W can start a flight number, while a year such
        // as 2024 cannot.
        const bool second = is_upper(b) || (is_digit(b) && is_upper(a));
        if (first && second && all_of(t.bytes.substr(2), is_digit)) return true;
    }
    // Written as `i + 2 < size` because `size - 2` would wrap round with fewer than two tokens.
    for (std::size_t i = 0; i + 2 < tokens.size(); ++i) {
        const auto &a = tokens[i].bytes, &b = tokens[i + 1].bytes, &c = tokens[i + 2].bytes;
        if (a == "FLIGHT" && b.size() == 2 && (is_upper(b[0]) || is_upper(b[1])) && !c.empty() && c.size() <= 4 &&
            all_of(c, is_digit))
            return true;
    }
    return false;
}

// Needs two different codes, not necessarily side by side. LHR printed twice is no pair; LHR and,
// further on, JFK is.
bool airport_pair(const std::vector<Token>& tokens) {
    std::optional<std::string_view> first;
    for (const auto& t : tokens) {
        if (t.bytes.size() != 3 || !all_of(t.bytes, is_upper)) continue;
        if (std::find(std::begin(kCommonWords), std::end(kCommonWords), t.bytes) != std::end(kCommonWords)) continue;
        if (!first) first = t.bytes;
        else if (*first != t.bytes) return true;
    }
    return false;
}

// A seat word anywhere, or one or two digits followed by a letter from A to K. 12A counts; 12L and
// 123A do not.
bool seat_or_gate(std::string_view text, const std::vector<Token>& tokens) {
    if (contains_any(text, kSeatWords)) return true;
    return std::any_of(tokens.begin(), tokens.end(), [](const Token& t) {
        if (t.chars < 2 || t.chars > 3 || t.bytes.size() != t.chars) return false;
        const char last = t.bytes.back();
        return last >= 'A' && last <= 'K' && all_of(t.bytes.substr(0, t.bytes.size() - 1), is_digit);
    });
}

// Demanding both a letter and a digit tells a reference like X7K2PQ from a six-letter word or a
// six-digit number.
bool booking_reference(const std::vector<Token>& tokens) {
    return std::any_of(tokens.begin(), tokens.end(), [](const Token& t) {
        const auto& s = t.bytes;
        return s.size() == 6 && std::all_of(s.begin(), s.end(), [](char c) { return is_upper(c) || is_digit(c); }) &&
               std::any_of(s.begin(), s.end(), is_upper) && std::any_of(s.begin(), s.end(), is_digit);
    });
}

// A digit right before a colon counts as the time; a 20xx token or a month abbreviation anywhere
// counts as the date. 10:45 with JUN is enough, either alone is not.
bool date_and_time(std::string_view text, const std::vector<Token>& tokens) {
    bool time = false;
    for (std::size_t i = 0; i + 1 < text.size() && !time; ++i) time = is_digit(text[i]) && text[i + 1] == ':';
    if (!time) return false;
    const bool year = std::any_of(tokens.begin(), tokens.end(), [](const Token& t) {
        return t.bytes.size() == 4 && t.bytes.starts_with("20") && all_of(t.bytes, is_digit);
    });
    return year || contains_any(text, kMonths);
}

}  // namespace

// These words are stored in `photo_passes.code` and read back by `answer_of_word`, so the two must
// change together.
std::string_view kind_word(PassKind kind) {
    switch (kind) {
        case PassKind::boarding_passes: return "boarding_passes";
        case PassKind::tickets: return "tickets";
        case PassKind::unsure_pass: return "unsure_pass";
        case PassKind::none: break;
    }
    return "none";
}

unsigned evidence_weight(std::string_view code) {
    const CodeFacts* f = facts_of(code);
    return f ? f->weight : 0;
}

int evidence_lean(std::string_view code) {
    const CodeFacts* f = facts_of(code);
    return f ? f->lean : 0;
}

std::string describe_evidence(std::string_view code) {
    if (const CodeFacts* f = facts_of(code)) return std::string(f->words);
    if (code == kTooLittle) return "too few words were read to judge this at all";
    if (code == kWall) return "far too much text \u2014 this reads like a document, not a ticket";
    return "a piece of evidence this version has no words for";
}

// `word_count` is taken as given, not checked against `text`. BOARDING PASS, BA287, LHR, JFK and
// SEAT 12A hit five tests: 35 + 20 + 18 + 15 + 12 = 100, one strong and four supporting, with a
// lean of 3 + 1 + 1 + 1 = 6, a boarding pass.
PassEvidence weigh_evidence(std::string_view original_name, std::string_view text, uint32_t word_count) {
    // The tokens are views into this string, so it must stay unchanged until the last test has
    // run.
    const std::string upper = core::unicode_upper(text);
    const std::string name = core::unicode_upper(original_name);
    const auto tokens = tokens_of(upper);

    PassEvidence e;
    // 8 to 400 words raise no caution. The tests run either way, so codes and score are filled in
    // even when a caution refuses the photo.
    if (word_count < 8) e.cautions.emplace_back(kTooLittle);
    else if (word_count > 400) e.cautions.emplace_back(kWall);

    // Position is the only link to `kCodes`: result i belongs to entry i. Move or add a test in
    // both places, or hits take another code's weight; too few initialisers still compile, and the
    // rest read as false.
    const bool found[kCodes.size()] = {
        barcode_line(upper),
        contains_any(upper, kPassPhrases),
        contains_any(upper, kTicketPhrases),
        flight_number(tokens),
        airport_pair(tokens),
        seat_or_gate(upper, tokens),
        booking_reference(tokens),
        contains_any(upper, kBoardingWords),
        contains_any(upper, kVenueWords),
        contains_any(upper, kOrderPhrases),
        contains_any(name, kNameWords),
        date_and_time(upper, tokens),
    };
    std::vector<const CodeFacts*> hits;
    for (std::size_t i = 0; i < kCodes.size(); ++i)
        if (found[i]) hits.push_back(&kCodes[i]);
    // Stable, so that equal weights keep the table's order, pass_phrase before ticket_phrase. This
    // order reaches the stored reasons.
    std::stable_sort(hits.begin(), hits.end(), [](const CodeFacts* a, const CodeFacts* b) { return a->weight > b->weight; });

    unsigned sum = 0, strong = 0, supporting = 0;
    int lean = 0;
    for (const CodeFacts* f : hits) {
        e.codes.emplace_back(f->code);
        sum += f->weight;
        (f->strong ? strong : supporting) += 1;
        if (f->lean != 0) {
            e.kind_codes.emplace_back(f->code);
            lean += f->lean;
        }
    }
    // All twelve weights add up to 230, hence the cap before narrowing.
    e.score = static_cast<uint8_t>(std::min(sum, 100u));
    // The score plays no part here. ADMIT ONE with a telling file name and a date makes 35 + 10 +
    // 8 = 53: `is_pass` holds, yet 53 is below `kDetectionScore`.
    e.is_pass = strong >= 1 && supporting >= 2 && e.cautions.empty();
    // BOARDING PASS beside E-TICKET leans 3 - 3 + 1 = 1, and -1 to 1 is unsure. Without `is_pass`
    // the kind stays none.
    if (e.is_pass) e.kind = lean >= 2 ? PassKind::boarding_passes : lean <= -2 ? PassKind::tickets : PassKind::unsure_pass;
    return e;
}

// A code with a lean is written twice, plain and with "~". `read_correction_row` splits the list
// again, so no code may contain a comma or begin with "!" or "~".
std::string reasons_text(const PassEvidence& e) {
    std::string out;
    auto add = [&](std::string_view prefix, const std::string& code) {
        if (!out.empty()) out += ',';
        out += prefix;
        out += code;
    };
    for (const auto& c : e.codes) add("", c);
    for (const auto& c : e.cautions) add("!", c);
    for (const auto& c : e.kind_codes) add("~", c);
    return out;
}

// Learning may change the kind or the score but cannot turn refused evidence into a pass:
// `is_pass` is read here and never set.
Judgement judge(PassEvidence evidence, const steward::LearningExplanation& learned) {
    if (learned.kind_applied && evidence.is_pass && !evidence.kind_codes.empty()) {
        const steward::Answer a = steward::kind_lean(learned, evidence.kind_codes, true);
        evidence.kind = a.is_category(0) ? PassKind::boarding_passes
                        : a.is_category(1) ? PassKind::tickets
                                           : PassKind::unsure_pass;
    }
    Judgement j;
    j.final_score = steward::adjust_score(learned, evidence.score, evidence.codes, learned.restraint_applied);
    j.detected = evidence.is_pass && j.final_score >= kDetectionScore;
    // Moved last, because the lines above still read `evidence`.
    j.evidence = std::move(evidence);
    return j;
}

// An error leaves `st` or `row` without a value, and `*row` is false when nothing matched; all of
// these answer no.
bool waiting_for_answer(catalog::Connection& conn, int64_t photo_id) {
    auto st = conn.prepare("SELECT 1 FROM photo_passes WHERE photo_id=?1 AND verdict IS NULL");
    if (!st) return false;
    st->bind(1, photo_id);
    auto row = st->step();
    return row && *row;
}

std::optional<PassEvidence> score_pass_evidence(catalog::Connection& conn, int64_t photo_id,
                                                std::string_view original_name, std::string_view text,
                                                uint32_t word_count) {
    // Holding the shared pointer keeps this explanation alive for the whole call, even if another
    // thread empties the cache meanwhile.
    const auto learned = learning_state(conn);
    Judgement j = judge(weigh_evidence(original_name, text, word_count), *learned);

    // A photo the user already answered for is theirs: neither re-scored nor taken back.
    if (auto st = conn.prepare("SELECT verdict FROM photo_passes WHERE photo_id=?1")) {
        st->bind(1, photo_id);
        // A row with a null verdict is still undecided and goes on to be re-scored.
        if (auto row = st->step(); row && *row && !st->is_null(0)) return std::nullopt;
    }
    if (!j.detected) {
        // Clears a detection left by an earlier scoring; the verdict condition spares an answered
        // row.
        if (auto st = conn.prepare("DELETE FROM photo_passes WHERE photo_id=?1 AND verdict IS NULL")) {
            st->bind(1, photo_id);
            (void)st->run();
        }
        return std::nullopt;
    }
    // A repeated detection overwrites the undecided row and renews its time. The closing WHERE
    // protects an answered row even when the check above could not be read.
    if (auto st = conn.prepare(
            "INSERT INTO photo_passes(photo_id, code, score, reasons) VALUES (?1,?2,?3,?4) ON CONFLICT(photo_id) DO "
            "UPDATE SET code=excluded.code, score=excluded.score, reasons=excluded.reasons, "
            "detected_at=datetime('now','localtime') WHERE photo_passes.verdict IS NULL")) {
        st->bind(1, photo_id).bind(2, kind_word(j.evidence.kind));
        // The row gets the score after learning, while the returned evidence keeps the base score.
        st->bind(3, int64_t{j.final_score}).bind(4, reasons_text(j.evidence));
        (void)st->run();
    }
    return std::move(j.evidence);
}

}  // namespace passes
