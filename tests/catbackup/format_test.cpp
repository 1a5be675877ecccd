// The decisions backup file: the texts it is written as, its checksum, and every refusal of a
// file that is damaged, edited, newer, protected or hostile.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "catbackup/format.h"
#include "catbackup/records.h"
#include "catbackup/sections.h"
#include "catbackup/stream.h"
#include "core/strict_json.h"
#include "support/temp_dir.h"

namespace catbackup_format_test {

namespace fs = std::filesystem;
using catbackup::Body;
using core::Json;

// Start of the sentence for text that fails to parse. It stops right after the open bracket, so a
// test appends the parser's reason to it, and the full message then closes with a bracket and a
// full stop.
const std::string kCantRead = "This backup can't be read \u2014 it may have been edited, or the file may be damaged (";

// The body most tests here start from. It leaves sort_corrections, pass_corrections, albums and
// meta_provenance unset, so a round trip also covers sections that are not carried, and its values
// are picked to need escaping or to be absent. Several tests edit particular entries by position,
// so changing rows, notes or their order here affects them too.
Body sample_body() {
    Body b;
    b.kind = "orrerium.catalog-backup";
    b.format_version = 1;
    b.encryption = "none";
    b.created_at = "2025-03-07 14:05:09";
    b.app_version = "0.7.5";
    b.library_root = "/media/me/Photos";
    b.schema_version = 76;
    // The last name belongs to no section this build knows and has no data in the body. The list
    // must still come back as written, because the read body is compared with this one as a whole.
    b.sections = {"categories", "learning_state", "photo_marks", "dup_decisions", "ledger", "future_section"};
    // The display name mixes a quotation mark, a tab and accented letters, because the canonical
    // text escapes the first two and leaves the letters as they are.
    b.categories = std::vector<catbackup::CategoryRow>{
        {"memes", "Memes \"and\"\tjokes \u00e9t\u00e9", "Memes/Old", "move", true, true},
        {"cats", "Cats", "", "keep", false, false}};
    b.learning_state = catbackup::LearningState{{{"enabled", "1"}, {"reset_at_id", "0"}}};
    // The two marks cover both states of the optional flag: the first leaves meme_routable unset,
    // which is written as null, and the second sets it to false. The two must not merge on the way
    // through the file.
    b.photo_marks = std::vector<catbackup::PhotoMark>{{"h1", true, std::nullopt, "meme"}, {"h2", false, false, {}}};
    catbackup::DupGroupRow g;
    g.kind = "exact";
    g.key_hash = "h1";
    g.note = "line one\nline two \x01 \x7f / end";
    g.created_at = "2025-01-01 10:00:00";
    // One member is named by its photo hash and the other by its duplicate hash, and the second
    // has no dimensions. The second's last value, kept, is false, which the checksum test relies
    // on when it sets that flag to true.
    g.members = {{"h1", std::nullopt, 10, 4000, 3000, "jpeg", "", "/src/a.jpg", 100, false, true},
                 {std::nullopt, "d1", 10, std::nullopt, std::nullopt, "jpeg", "", "/src/b.jpg", 100, true, false}};
    b.dup_decisions = std::vector<catbackup::DupGroupRow>{g};
    // Two rows, so the checksum test can drop the first and still leave a well-formed list.
    b.ledger = std::vector<catbackup::LedgerRow>{{"h1", "imported", std::nullopt, "/lib/a.jpg", "", "2025-01-01"},
                                                 {std::nullopt, "moved", "/a", "/b", "tidy", "2025-01-02"}};
    b.notes = {"note one", "note two"};
    return b;
}

// Writes a body out with a checksum that fits it. The sum is taken over the compact canonical text
// although the file itself is indented. A test that changes the body before calling this gets a
// file that passes the checksum and so reaches the checks behind it.
std::string file_of(const Body& b) {
    auto canonical = catbackup::canonical_body_json(b);
    EXPECT_TRUE(canonical);
    return catbackup::envelope_file_text(b, catbackup::sha256_hex(*canonical));
}

// The file's JSON with the checksum recomputed over whatever body it now holds (as a writer
// that knows members this build does not would have made it).
std::string resealed(Json envelope) {
    // Sums the body exactly as the JSON holds it, unknown members included and in their present
    // order. A reader that sums only the members it knows therefore gets another value as soon as
    // an unknown one is present.
    envelope["checksum"] = catbackup::sha256_hex(strict_json::dump_compact(envelope["body"]));
    return strict_json::dump_pretty(envelope);
}

// The parsed value keeps members in the order of the text, which is why dumping its body again can
// equal the canonical text.
Json json_of(const std::string& text) { return Json::parse(text); }

// Every object's members in reverse order, at every depth.
Json reversed(const Json& v) {
    // The items of a list keep their places, since their order is part of the data; only objects
    // nested inside them are turned round.
    if (v.is_array()) {
        Json out = Json::array();
        for (const auto& item : v) out.push_back(reversed(item));
        return out;
    }
    if (!v.is_object()) return v;
    Json out = Json::object();
    // The members are collected first and then inserted from the back, because an object keeps the
    // order of insertion. Nested values are already reversed when they enter the list.
    std::vector<std::pair<std::string, Json>> members;
    for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(it.key(), reversed(it.value()));
    for (auto it = members.rbegin(); it != members.rend(); ++it) out[it->first] = it->second;
    return out;
}

// Changes the first occurrence only. A text that isn't found fails the test, as an unchanged input
// would make the case prove nothing. The assertion needs a void function and leaves only this
// helper, so the calling test runs on.
void replace_once(std::string& text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
}

// Checks one body in both its forms: the indented file, which must parse back to an equal body,
// and the canonical text the checksum is taken over, whose escapes and member order are pinned
// because any change to them would alter the checksum of the same decisions.
TEST(BackupFile, IsWrittenIndentedAndReadsBackTheSameBody) {
    const Body b = sample_body();
    const std::string file = file_of(b);
    EXPECT_TRUE(file.starts_with("{\n  \"checksum\": \""));
    EXPECT_NE(file.find("\n  \"body\": {\n    \"kind\": \"orrerium.catalog-backup\",\n"), std::string::npos);
    // A section that isn't carried is still written, as null, rather than left out.
    EXPECT_NE(file.find("\"pass_corrections\": null"), std::string::npos);
    EXPECT_EQ(file.back(), '}');  // no line break after the envelope
    auto read = catbackup::parse_backup(file);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, b);

    const std::string canonical = *catbackup::canonical_body_json(b);
    // Only the JSON escapes: a quotation mark, a tab, a line break and control characters; the
    // solidus, 0x7F and accented letters stay as they are.
    EXPECT_NE(canonical.find(R"(Memes \"and\"\tjokes )"
                             "\u00e9t\u00e9"),
              std::string::npos);
    EXPECT_NE(canonical.find(R"(line one\nline two \u0001 )"
                             "\x7f"
                             " / end"),
              std::string::npos);
    // The member order is part of the summed text, so kind, format_version and encryption have to
    // stay in these places.
    EXPECT_TRUE(canonical.starts_with(R"({"kind":"orrerium.catalog-backup","format_version":1,"encryption":"none",)"));
    EXPECT_NE(canonical.find(R"("meme_routable":null,"sort_verdict":"meme")"), std::string::npos);
    // The two forms are the same tokens: the pretty body without the white space between
    // tokens is the canonical text.
    EXPECT_EQ(strict_json::dump_compact(json_of(file)["body"]), canonical);
}

// The reader sums the canonical text of what it understood, not the bytes of the file. So seven
// rewritten files that mean the same must read as the same body, while four small changes of value
// must each be refused with both sums in the message.
TEST(BackupFile, ChecksumIgnoresLayoutAndOrderButNotOneValue) {
    const Body b = sample_body();
    const std::string file = file_of(b);
    const Json envelope = json_of(file);

    std::string escaped = file;
    replace_once(escaped, "\"app_version\": \"0.7.5\"", "\"app_version\": \"\\u0030.7.5\"");
    std::string upper = file;
    const auto sum = envelope["checksum"].get<std::string>();
    std::string upper_sum = sum;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF. The upper-case digits must still compare as equal to the computed sum.
    for (char& ch : upper_sum) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    replace_once(upper, sum, upper_sum);
    Json with_comments = envelope;
    // Unknown members are added both beside the body and inside it. They are ignored when read and
    // when summed, so the recorded checksum still fits.
    with_comments["comment"] = "kept by hand";
    with_comments["body"]["note to self"] = Json::array({1, {{"deep", true}}});
    std::string tabs = strict_json::dump_pretty(envelope);
    // Turns the first two spaces of each indented line into a tab and a space. Both strings are
    // three characters long, and moving on by two lands on that space, past the line break, so no
    // line is changed twice. Line breaks inside values are written as escapes, so only indentation
    // is touched.
    for (std::size_t at = 0; (at = tabs.find("\n  ", at)) != std::string::npos; at += 2) tabs.replace(at, 3, "\n\t ");
    Json missing_section = envelope;
    missing_section["body"].erase("pass_corrections");  // null and missing are the same body

    const std::vector<std::pair<std::string, std::string>> same = {
        {"one line", strict_json::dump_compact(envelope)},
        {"tabs", "\r\n" + tabs + "\n\n"},
        {"members reversed", reversed(envelope).dump(3)},
        {"unicode escape", escaped},
        {"upper-case checksum", upper},
        {"members added by hand", with_comments.dump(1)},
        {"section left out", missing_section.dump()},
    };
    // Comparing whole bodies, and not just the success of the read, also shows that nothing was
    // lost or reordered on the way.
    for (const auto& [name, text] : same) {
        SCOPED_TRACE(name);
        auto read = catbackup::parse_backup(text);
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(*read, b);
    }

    Json one_letter = envelope;
    // Changes one letter, from "two" to "twp", and keeps the length, so only the content can give
    // it away.
    one_letter["body"]["notes"][1] = "note twp";
    Json one_row = envelope;
    one_row["body"]["ledger"].erase(0);
    Json section_null = envelope;
    // Null is a valid way to write this section, so the file still parses and the checksum alone
    // reveals that the marks are gone.
    section_null["body"]["photo_marks"] = nullptr;
    Json flag = envelope;
    flag["body"]["dup_decisions"][0]["members"][1]["kept"] = true;
    for (const auto& [name, changed] : std::vector<std::pair<std::string, Json>>{{"one letter of a note", one_letter},
                                                                                 {"one ledger row", one_row},
                                                                                 {"a section", section_null},
                                                                                 {"a kept flag", flag}}) {
        SCOPED_TRACE(name);
        auto read = catbackup::parse_backup(changed.dump(2));
        ASSERT_FALSE(read);
        // Dumping the edited JSON gives the same text as the reader's canonical form here, because
        // the edits neither add unknown members nor move any. That lets the test predict the
        // computed sum in the message.
        const std::string computed = catbackup::sha256_hex(strict_json::dump_compact(changed["body"]));
        EXPECT_EQ(read.error(),
                  "This backup doesn't match its own checksum, so it has been changed or damaged since it was written. "
                  "Nothing was restored. (recorded " +
                      sum + ", computed " + computed + ")");
        // Guards the cases themselves: an edit that left the body as it was would make both sums
        // equal.
        EXPECT_NE(sum, computed);
    }
}

// Parsing comes before the checksum, so these texts are refused for their syntax or shape even
// where their recorded sum is only "00". The reasons are compared as prefixes, since many
// positions depend on the length of the sample.
TEST(BackupFile, RefusesWhatIsNotAReadableBackupWithItsReason) {
    // A body left open on purpose: its closing brace is missing so that further members can be
    // appended.
    const std::string body =
        R"({"kind":"orrerium.catalog-backup","format_version":1,"encryption":"none","created_at":"t",)"
        R"("app_version":"0.7.5","library_root":"/l","schema_version":76,"sections":[],"notes":[])";
    // Appends members to the open body, then closes it and the envelope with the two braces. The
    // text passed in has to begin with a comma.
    auto with = [&](const std::string& extra) { return R"({"checksum":"00","body":)" + body + extra + "}}"; };
    const std::string valid = file_of(sample_body());
    struct Case {
        std::string name, text, reason;
    };
    // The column counts what has been read when the problem shows. {"checksum":"00"} is 17
    // characters long and lacks its body only at the end, hence column 17; a second checksum key
    // after the first 17 characters ends at column 27. Records may also be lists of values in
    // member order, so "[1]" fails on its first value and not for being a list. Depth counts
    // inside unknown members too, so seventy nested lists are refused although their content would
    // be ignored.
    const std::vector<Case> cases = {
        {"empty file", "", "EOF while parsing a value at line 1 column 0"},
        {"byte-order mark", "\xEF\xBB\xBF" + valid, "expected value at line 1 column 1"},
        {"cut short in an object", valid.substr(0, valid.size() / 2), "EOF while parsing "},
        {"cut short in a string", R"({"checksum":"00)", "EOF while parsing a string at line 1 column 15"},
        {"cut short in a list", R"({"checksum":"00","body":{"sections":[)",
         "EOF while parsing a list at line 1 column 37"},
        {"trailing characters", valid + "\n x", "trailing characters at line "},
        {"not an object", "[1]", "invalid type: integer `1`, expected a string at line 1 column 2"},
        {"no body", R"({"checksum":"00"})", "missing field `body` at line 1 column 17"},
        {"checksum twice", R"({"checksum":"00","checksum":"01","body":)" + body + "}}",
         "duplicate field `checksum` at line 1 column 27"},
        {"kind twice", with(R"(,"kind":"x")"), "duplicate field `kind` at line "},
        {"no notes",
         R"({"checksum":"00","body":{"kind":"k","format_version":1,"encryption":"none","created_at":"t",)"
         R"("app_version":"v","library_root":"/l","schema_version":1,"sections":[]}})",
         "missing field `notes` at line "},
        {"no sections",
         R"({"checksum":"00","body":{"kind":"k","format_version":1,"encryption":"none",)"
         R"("created_at":"t","app_version":"v","library_root":"/l","schema_version":1,"notes":[]}})",
         "missing field `sections` at line "},
        {"format version negative", R"({"checksum":"0","body":{"format_version":-1}})",
         "invalid value: integer `-1`, expected u32 at line "},
        {"format version fraction", R"({"checksum":"0","body":{"format_version":1.0}})",
         "invalid type: floating point `1`, expected u32 at line "},
        {"format version as text", R"({"checksum":"0","body":{"format_version":"1"}})",
         "invalid type: string \"1\", expected u32 at line "},
        {"schema version beyond i64", R"({"checksum":"0","body":{"schema_version":9223372036854775808}})",
         "invalid value: integer `9223372036854775808`, expected i64 at line "},
        {"envelope short as an array", R"(["00"])",
         "invalid length 1, expected struct Envelope with 2 elements at line "},
        {"body short as an array", R"(["00",["orrerium.catalog-backup",1]])",
         "invalid length 2, expected struct Body with 18 elements at line "},
        {"envelope long as an array", R"(["00",)" + body + "},3]", "trailing characters at line "},
        {"section as an object", with(R"(,"albums":{})"), "invalid type: map, expected a sequence at line "},
        {"learning state as a list", with(R"(,"learning_state":[])"),
         "invalid type: sequence, expected a map at line "},
        {"a row of the wrong kind", with(R"(,"ledger":[7])"),
         "invalid type: integer `7`, expected struct LedgerRow at "},
        {"a ledger row without reason", with(R"(,"ledger":[{"kind":"moved","at":"t"}])"), "missing field `reason` at "},
        {"a ledger row whose kind is null", with(R"(,"ledger":[{"kind":null,"reason":"","at":"t"}])"),
         "invalid type: null, expected a string at "},
        {"a ledger row of five values", with(R"(,"ledger":[[null,"moved",null,null,""]])"),
         "invalid length 5, expected struct LedgerRow with 6 elements at "},
        {"nested too deep", with(R"(,"extra":)" + std::string(70, '[') + std::string(70, ']')),
         "recursion limit exceeded at line 1 column "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = catbackup::parse_backup(c.text);
        ASSERT_FALSE(read);
        EXPECT_TRUE(read.error().starts_with(kCantRead + c.reason)) << read.error();
        // Together with the prefix above, this leaves only the rest of the position unchecked in
        // the middle of the message.
        EXPECT_TRUE(read.error().ends_with(").")) << read.error();
    }
    // Compares one message in full, so that text slipping in between the reason and the closing
    // bracket would be noticed.
    EXPECT_EQ(catbackup::parse_backup("").error(), kCantRead + "EOF while parsing a value at line 1 column 0).");
    // Without the mark the same text reads; a body without a ledger reads with the ledger not carried.
    EXPECT_TRUE(catbackup::parse_backup(valid));
    // The ledger is unset before the checksum is made, and its null member is then erased. Both
    // forms have the same canonical text, so the recorded sum still fits.
    Body no_ledger = sample_body();
    no_ledger.ledger.reset();
    Json e = json_of(file_of(no_ledger));
    e["body"].erase("ledger");
    EXPECT_TRUE(catbackup::parse_backup(e.dump()));
}

// Each change is made before the file is sealed, so the checksum fits and the later checks decide.
// Kind and encryption must match exactly, including case and spaces, while only a format above the
// supported one is refused, so format 0 reads.
TEST(BackupFile, ChecksKindVersionAndProtectionOnlyAfterTheChecksum) {
    struct Case {
        std::string name;
        std::function<void(Body&)> change;
        std::string error;  // empty: reads
    };
    // The quoted names are trimmed for display but not for comparison: " none" is refused, yet
    // shown without its space. A kind that is blank after trimming appears as (nothing), while an
    // empty encryption appears as empty quotation marks.
    const std::vector<Case> cases = {
        {"kind in another case", [](Body& b) { b.kind = "Orrerium.catalog-backup"; },
         "That isn't a Orrerium backup \u2014 it says it is \u201cOrrerium.catalog-backup\u201d. Nothing was "
         "restored."},
        {"kind of spaces", [](Body& b) { b.kind = "   "; },
         "That isn't a Orrerium backup \u2014 it says it is \u201c(nothing)\u201d. Nothing was restored."},
        {"format 2", [](Body& b) { b.format_version = 2; },
         "This backup was written by a newer Orrerium (format v2; this build understands up to v1). Nothing has been "
         "changed. Update Orrerium, then open it again."},
        {"format 0", [](Body& b) { b.format_version = 0; }, ""},
        {"encryption None", [](Body& b) { b.encryption = "None"; },
         "This backup is protected with \u201cNone\u201d, which this build of Orrerium cannot open. Nothing was "
         "restored."},
        {"encryption with a space", [](Body& b) { b.encryption = " none"; },
         "This backup is protected with \u201cnone\u201d, which this build of Orrerium cannot open. Nothing was "
         "restored."},
        {"encryption empty", [](Body& b) { b.encryption = ""; },
         "This backup is protected with \u201c\u201d, which this build of Orrerium cannot open. Nothing was restored."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Body b = sample_body();
        c.change(b);
        auto read = catbackup::parse_backup(file_of(b));
        if (c.error.empty()) {
            EXPECT_TRUE(read) << read.error();
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), c.error);
        }
    }

    // A checksum of nothing, and a newer writer's members sealed into its checksum: both are
    // refused as changed, before the version or the kind is looked at.
    Json blank = json_of(file_of(sample_body()));
    // A checksum of spaces only is reported as "nothing" instead of being quoted.
    blank["checksum"] = "  ";
    auto read = catbackup::parse_backup(blank.dump());
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().find("(recorded nothing, computed ") != std::string::npos) << read.error();
    Json newer = json_of(file_of(sample_body()));
    newer["body"]["format_version"] = 2;
    newer["body"]["kind"] = "something else";
    // This member is what makes the sums differ: resealed counts it, whereas the reader leaves it
    // out of its own sum. The format and kind changed above would each be refused too, so the
    // message shows which check came first.
    newer["body"]["albums_v2"] = Json::array();
    read = catbackup::parse_backup(resealed(newer));
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().starts_with("This backup doesn't match its own checksum")) << read.error();
}

// A single record read by the backup's rules, the way a parked row's payload is; read from a
// stream as a file's rows are, it must come out the same, or be refused in the same words.
template <class T>
Result<T> record(const std::string& text) {
    // Reads by way of a parsed document. The lambda folds a syntax error and a record error into
    // one result, so both kinds can be compared with the streamed read below.
    Result<T> whole = [&]() -> Result<T> {
        auto doc = strict_json::parse(text, catbackup::backup_parse_options());
        if (!doc) return fail(doc.error());
        return strict_json::read_whole<T>(strict_json::Cursor(*doc), strict_json::Missing::Name,
                                          strict_json::Arrays::AsRecord);
    }();
    catbackup::Input in = catbackup::Input::of_text(text);
    catbackup::Reader r(in, catbackup::kBackupMaxDepth);
    T streamed{};
    // The end of the text is checked only after a good read; otherwise a second error could
    // replace the first one, whose words are being compared.
    Status ok = catbackup::read(r, streamed);
    if (ok) ok = r.finish();
    // Success is spelled "read" on both sides, so one comparison covers agreement on success, on
    // refusal and on the exact words, position included.
    EXPECT_EQ(ok ? std::string("read") : ok.error(), whole ? std::string("read") : whole.error()) << text;
    if (ok && whole) EXPECT_EQ(streamed, *whole) << text;
    return whole;
}

// The reason without " at line L column C".
template <class T>
std::string refusal(const Result<T>& r) {
    if (r) return "read";
    return r.error().substr(0, r.error().find(" at line "));
}

// Values are never converted to fit: 1 is no boolean, "90" no number, and 90.0 or 9e1 no integer
// even though their value is whole. A list must have as many values as the record has members, so
// one too few and one too many are both refused.
TEST(BackupRecords, TakeOnlyTheirOwnTypesAndEveryRequiredKey) {
    using catbackup::CategoryRow;
    using catbackup::CorrectionRow;
    using catbackup::PhotoMark;
    // The inside of a correction without braces, score or decided_at, so that each case can add
    // its own score or leave out the date.
    const std::string correction = R"("photo_hash":"h","original_name":"a.jpg","guessed_kind":"meme",)"
                                   R"("chosen_kind":"photo","reasons":"text","move_threshold":70,"source":"deck")";
    // The integer limits behave differently at each end. 9223372036854775808, one above the i64
    // maximum, is still read as an integer and refused for its value. One below the minimum fits
    // no integer type, so it becomes a floating point number and is refused for its type, as is
    // -0. The two limits themselves read.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {refusal(record<PhotoMark>(R"({"photo_hash":"h","not_a_meme":1})")),
         "invalid type: integer `1`, expected a boolean"},
        {refusal(record<PhotoMark>(R"({"photo_hash":"h","not_a_meme":"true"})")),
         "invalid type: string \"true\", expected a boolean"},
        {refusal(record<PhotoMark>(R"({"photo_hash":"h","not_a_meme":null})")),
         "invalid type: null, expected a boolean"},
        {refusal(record<PhotoMark>(R"({"not_a_meme":false})")), "missing field `photo_hash`"},
        {refusal(record<PhotoMark>(R"(["h",false])")), "invalid length 2, expected struct PhotoMark with 4 elements"},
        {refusal(record<PhotoMark>(R"(["h",false,null,null,1])")), "trailing characters"},
        {refusal(record<PhotoMark>("{\"photo_hash\":\"h\",\"not_a_meme\":false} x")), "trailing characters"},
        {refusal(record<catbackup::DupGroupRow>(
             R"({"kind":"exact","key_hash":"","threshold":0,"note":"","created_at":"t"})")),
         "missing field `members`"},
        {refusal(record<catbackup::DupGroupRow>(
             R"({"kind":"similar","key_hash":"","threshold":90.0,"note":"","created_at":"t","members":[]})")),
         "invalid type: floating point `90`, expected i64"},
        {refusal(record<catbackup::DupGroupRow>(
             R"({"kind":"similar","key_hash":"","threshold":9e1,"note":"","created_at":"t","members":[]})")),
         "invalid type: floating point `90`, expected i64"},
        {refusal(record<catbackup::DupGroupRow>(
             R"({"kind":"similar","key_hash":"","threshold":"90","note":"","created_at":"t","members":[]})")),
         "invalid type: string \"90\", expected i64"},
        {refusal(record<catbackup::MetaProvRow>(
             R"({"photo_hash":"h","field":"a","field":"b","from_kind":"k","from_name":"n","from_path":"p","merged_at":"t"})")),
         "duplicate field `field`"},
        {refusal(record<CategoryRow>(
             R"({"code":"c","code":"d","display":"","folder":"","disposition":"keep","builtin":false,"enabled":true})")),
         "duplicate field `code`"},
        {refusal(record<CategoryRow>(
             R"({"code":"c","display":"","folder":"","disposition":"keep","builtin":1,"enabled":true})")),
         "invalid type: integer `1`, expected a boolean"},
        {refusal(record<CategoryRow>(R"(["c","d","f","keep",false])")),
         "invalid length 5, expected struct CategoryRow with 6 elements"},
        {refusal(record<CategoryRow>(R"(["c","d","f","keep",false,true,7])")), "trailing characters"},
        {refusal(record<CorrectionRow>("{" + correction + R"(,"score":1})")), "missing field `decided_at`"},
        {refusal(record<CorrectionRow>(
             R"({"photo_hash":"h","original_name":"","guessed_kind":"","chosen_kind":"","score":1,"move_threshold":1,"decided_at":"t"})")),
         "missing field `reasons`"},
        {refusal(record<CorrectionRow>("{" + correction + R"(,"score":2.0,"decided_at":"t"})")),
         "invalid type: floating point `2`, expected i64"},
        {refusal(record<CorrectionRow>("{" + correction + R"(,"score":1e3,"decided_at":"t"})")),
         "invalid type: floating point `1000`, expected i64"},
        {refusal(record<CorrectionRow>("{" + correction + R"(,"score":-0,"decided_at":"t"})")),
         "invalid type: floating point `-0`, expected i64"},
        {refusal(record<CorrectionRow>("{" + correction + R"(,"score":9223372036854775808,"decided_at":"t"})")),
         "invalid value: integer `9223372036854775808`, expected i64"},
        {refusal(record<CorrectionRow>("{" + correction + R"(,"score":-9223372036854775809,"decided_at":"t"})")),
         "invalid type: floating point `-9.223372036854776e+18`, expected i64"},
        {refusal(record<CorrectionRow>("{" + correction + R"(,"score":9223372036854775807,"decided_at":"t"})")),
         "read"},
        {refusal(record<CorrectionRow>("{" + correction + R"(,"score":-9223372036854775808,"decided_at":"t"})")),
         "read"},
        {refusal(record<catbackup::AlbumRow>(R"({"name":"a","created_at":"t","photo_hashes":null})")),
         "invalid type: null, expected a sequence"},
        {refusal(record<catbackup::LearningState>(R"({"a":"1","b":5})")),
         "invalid type: integer `5`, expected a string"},
        {refusal(record<catbackup::LearningState>(R"({"a":null})")), "invalid type: null, expected a string"},
    };
    // The records were all read while the list was being built, so a disagreement between the two
    // ways of reading has already been reported by then, with its text. The index here only
    // identifies a pair whose words differ.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cases[i].first, cases[i].second);
    }
}

// An optional key may be missing or null with the same result, unknown keys are skipped, and a
// list stands for the object with its values in member order. The last part covers types with
// rules of their own: the learning state as a map and the membership as a pair.
TEST(BackupRecords, ReadOptionalAndExtraKeysAndArraysAsTheirObjects) {
    auto mark = record<catbackup::PhotoMark>(R"({"photo_hash":"h","not_a_meme":false})");
    ASSERT_TRUE(mark) << mark.error();
    EXPECT_FALSE(mark->meme_routable);
    EXPECT_FALSE(mark->sort_verdict);
    // Optional values that were missing are written back as null, so the output names all four
    // members whatever the input left out.
    EXPECT_EQ(catbackup::compact_text(*mark),
              R"({"photo_hash":"h","not_a_meme":false,"meme_routable":null,"sort_verdict":null})");
    EXPECT_EQ(*record<catbackup::PhotoMark>(R"(["h",false,null,null])"), *mark);
    EXPECT_EQ(*record<catbackup::PhotoMark>(R"({"extra":{"deep":[1,{"x":null}]},"not_a_meme":false,"photo_hash":"h"})"),
              *mark);
    // White space after the record is allowed, unlike other trailing text.
    EXPECT_TRUE(catbackup::read_mark_payload(catbackup::compact_text(*mark) + "\n"));

    // Each entry is the open start of a member row, completed below. Reading does not require
    // exactly one of the two hashes: one, both and neither are all accepted.
    for (const char* member :
         {R"({"photo_hash":null,"duplicate_hash":"d")", R"({"photo_hash":null,"duplicate_hash":null)",
          R"({"photo_hash":"p","duplicate_hash":"d")"}) {
        SCOPED_TRACE(member);
        auto m = record<catbackup::DupMemberRow>(std::string(member) +
                                                 R"(,"bytes":1,"format":"","taken_at":"","source_path":"",)"
                                                 R"("likeness":100,"is_raw_linked":false,"kept":false})");
        EXPECT_TRUE(m) << m.error();
    }
    auto group = record<catbackup::DupGroupRow>(
        R"({"kind":"exact","key_hash":"","threshold":0,"note":"","created_at":"t","members":[]})");
    ASSERT_TRUE(group);
    // An empty list of members is accepted, although leaving the key out is refused.
    EXPECT_TRUE(group->members.empty());

    // A map's members in any order, a name given twice keeping its later value.
    auto state =
        record<catbackup::LearningState>(R"({"reset_at_id":"0","enabled":"0","enabled":"1","ab":"x","a":"y"})");
    ASSERT_TRUE(state) << state.error();
    // The map comes out sorted by name, so "a" stands before "ab". Its repeated "enabled" takes
    // the later "1", whereas a repeated key in a record such as CategoryRow is an error.
    EXPECT_EQ(strict_json::dump_compact(catbackup::write_value(*state)),
              R"({"a":"y","ab":"x","enabled":"1","reset_at_id":"0"})");

    auto ledger = record<catbackup::LedgerRow>(R"({"kind":"moved","reason":"","at":"t","job_id":7})");
    ASSERT_TRUE(ledger);
    // The unknown job_id is dropped, and the three keys that were not given come back unset rather
    // than as empty strings.
    EXPECT_EQ(*ledger, (catbackup::LedgerRow{std::nullopt, "moved", std::nullopt, std::nullopt, "", "t"}));
    EXPECT_EQ(*record<catbackup::LedgerRow>(R"([null,"moved",null,null,"","t"])"), *ledger);

    // A parked album membership: exactly two strings.
    auto m = catbackup::read_membership_payload(catbackup::membership_payload("Trip \"24\"", "h"));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->album, "Trip \"24\"");
    // The pair has its own wording for a wrong length, and unlike the records it has no object
    // form.
    EXPECT_EQ(refusal(catbackup::read_membership_payload(R"(["a"])")), "invalid length 1, expected a tuple of size 2");
    EXPECT_EQ(refusal(catbackup::read_membership_payload(R"(["a","b","c"])")), "trailing characters");
    EXPECT_EQ(refusal(catbackup::read_membership_payload(R"({"a":"b"})")),
              "invalid type: map, expected a tuple of size 2");
}

// Lookup is exact: another case, a trailing space, part of a longer name and the empty string all
// miss.
TEST(BackupSections, AreFoundByTheirExactKeyOnly) {
    EXPECT_TRUE(catbackup::find_section("sort_corrections"));
    for (const char* key : {"Categories", "ledger ", "corrections", ""}) EXPECT_FALSE(catbackup::find_section(key)) << key;
    // Unknown names are returned in the order listed, with repeats kept.
    EXPECT_EQ(catbackup::unknown_sections({"ledger", "future_section", "albums", "future_section"}),
              (std::vector<std::string>{"future_section", "future_section"}));
    EXPECT_EQ(catbackup::section_label("albums"), "Your albums");
    // A key without a label of its own is shown as it stands, so a section from a newer writer can
    // still be named.
    EXPECT_EQ(catbackup::section_label("later"), "later");
}

// Everything a file hands its visitor, put back together as a body.
struct Collect final : catbackup::BodyVisitor {
    // Filled only from the visitor's calls; read_file adds the header values afterwards.
    Body b;
    template <class T>
    static Status add(std::optional<std::vector<T>>& section, T&& row) {
        // Uses the optional without testing it, so section_begin must have run for the section
        // before its first row arrives.
        section->push_back(std::move(row));
        return {};
    }
    // Creating the list here, and not at the first row, keeps an empty section distinct from one
    // that isn't carried. The learning state needs no entry because it arrives whole in a single
    // call, and keys not named here change nothing.
    Status section_begin(std::string_view key) override {
        if (key == "categories") b.categories.emplace();
        if (key == "sort_corrections") b.sort_corrections.emplace();
        if (key == "pass_corrections") b.pass_corrections.emplace();
        if (key == "albums") b.albums.emplace();
        if (key == "photo_marks") b.photo_marks.emplace();
        if (key == "dup_decisions") b.dup_decisions.emplace();
        if (key == "meta_provenance") b.meta_provenance.emplace();
        if (key == "ledger") b.ledger.emplace();
        return {};
    }
    Status category(catbackup::CategoryRow&& r) override { return add(b.categories, std::move(r)); }
    Status correction(std::string_view key, catbackup::CorrectionRow&& r) override {
        // Both kinds of correction share one row type and one call, so the section key alone
        // decides which list receives the row.
        return add(key == "sort_corrections" ? b.sort_corrections : b.pass_corrections, std::move(r));
    }
    Status learning_state(catbackup::LearningState&& s) override {
        b.learning_state = std::move(s);
        return {};
    }
    Status album_begin(const std::string& name, const std::string& created_at) override {
        // The album is added without photos, and its hashes then arrive one at a time.
        return add(b.albums, catbackup::AlbumRow{name, created_at, {}});
    }
    Status album_photo(std::string&& h) override {
        // Appends to the album begun last, so album_begin has to come before the hashes that
        // belong to it, and they keep the order in which they arrive.
        b.albums->back().photo_hashes.push_back(std::move(h));
        return {};
    }
    Status photo_mark(catbackup::PhotoMark&& r) override { return add(b.photo_marks, std::move(r)); }
    Status dup_group(catbackup::DupGroupRow&& r) override { return add(b.dup_decisions, std::move(r)); }
    Status meta_provenance(catbackup::MetaProvRow&& r) override { return add(b.meta_provenance, std::move(r)); }
    Status ledger(catbackup::LedgerRow&& r) override { return add(b.ledger, std::move(r)); }
};

// A file read through the stream, as the commands read it, its rows as they were handed on.
Result<Body> read_file(const fs::path& path, bool watch = false) {
    // Opening and reading can each fail. Opening gives its message directly, while reading gives a
    // fault with a sentence, of which only the sentence is passed on.
    auto file = catbackup::open_backup_file(path.string());
    if (!file) return fail(file.error());
    Collect got;
    auto read = catbackup::read_backup_file(*file, path.string(), got, watch);
    if (!read) return fail(read.error().sentence);
    // The header values, section names and notes come back in the result and not through the
    // visitor. They are copied over so that the whole body can be compared with the one that was
    // written.
    got.b.kind = read->kind;
    got.b.format_version = read->format_version;
    got.b.encryption = read->encryption;
    got.b.created_at = read->created_at;
    got.b.app_version = read->app_version;
    got.b.library_root = read->library_root;
    got.b.schema_version = read->schema_version;
    got.b.sections = read->sections;
    got.b.notes = read->notes;
    return got.b;
}

TEST(BackupFileReading, RefusesWhatIsNoBackupFileBeforeParsingIt) {
    testing_support::TempDir dir;
    const fs::path latin1 = dir / "latin1.qzbackup";
    // The byte 0xE9 is an accented e in Latin-1, but in UTF-8 it needs two continuation bytes, and
    // a quotation mark follows it instead.
    std::ofstream(latin1) << "{\"checksum\":\"caf\xe9\"}";
    const fs::path cut = dir / "cut.qzbackup";
    // 0xC3 starts a two-byte character whose second byte never comes, so this can only be noticed
    // at the end of the file.
    std::ofstream(cut) << "{\"checksum\":\"caf\xc3";  // a character cut off at the end
    const fs::path fifo = dir / "pipe";
    // A pipe that nobody writes to. An ordinary blocking open for reading would wait for a writer
    // and hang the test, so the refusal has to come without such a wait.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    const std::vector<std::pair<fs::path, std::string>> cases = {
        {latin1, "stream did not contain valid UTF-8"},
        {cut, "stream did not contain valid UTF-8"},
        {dir.path(), "Is a directory"},
        {dir / "missing.qzbackup", "No such file or directory"},
        {fifo, "it is not a file"},
    };
    for (const auto& [path, cause] : cases) {
        SCOPED_TRACE(path);
        auto read = read_file(path);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), "Couldn't read " + path.string() + ": " + cause);
    }
}

TEST(BackupFileReading, TakesAFileOfAnySizeAPieceAtATime) {
    // No size is refused any more: a sparse file far larger than any library's backup is
    // read only as far as its first fault, a few bytes in.
    testing_support::TempDir dir;
    const fs::path big = dir / "huge.qzbackup";
    { std::ofstream(big) << "{"; }
    // Grows the file to 3 GiB plus one byte, which read as zeros. The brace written before is
    // already on disk because its stream closed at the end of its block. The second byte is thus a
    // zero where a key should start, which gives column 2 in the message.
    fs::resize_file(big, (uint64_t{3} << 30) + 1);  // sparse: nothing is written
    auto read = read_file(big);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), kCantRead + "key must be a string at line 1 column 2).");

    // A body of several pieces, with every member of every object in reverse order, accented
    // letters across the pieces' edges: read from the file as from the whole text.
    Body b = sample_body();
    b.ledger->clear();
    // With 30,000 rows, each must take about 105 bytes for the file to pass the 3 MiB asserted
    // below; the 64-digit hash and the indentation provide most of that.
    for (int i = 0; i < 30000; ++i)
        b.ledger->push_back({fmt::format("{:064x}", i), "moved", "/carte/\u00e9t\u00e9/" + std::to_string(i), "/l/x", "",
                             "2025-01-01"});
    // The hashes are deliberately not in sorted order, so a reader that sorted them would fail the
    // comparison.
    b.albums = std::vector<catbackup::AlbumRow>{{"Trip", "t", {"h2", "h1"}}};
    const std::string in_order = file_of(b);
    ASSERT_GT(in_order.size(), std::size_t{3} << 20);
    // Here the body stands before the checksum and kind comes last within it. The reader therefore
    // can't count on knowing either when the rows go by, yet must still call the visitor in an
    // order that Collect can take.
    const std::string upside_down = reversed(json_of(in_order)).dump(2);
    for (const auto& [name, text] : {std::pair{"in order", in_order}, std::pair{"reversed", upside_down}}) {
        SCOPED_TRACE(name);
        const fs::path file = dir / (std::string(name) + ".qzbackup");
        // The unnamed stream is destroyed at the end of this statement, so the text is flushed and
        // the file closed before it is read.
        std::ofstream(file, std::ios::binary) << text;
        auto got = read_file(file);
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, b);
    }
}

// One open file is read three times. The first and the last read both succeed, so each read has to
// start again from the beginning of the file.
TEST(BackupFileReading, AFileThatChangesWhileItIsWatchedIsNotTrusted) {
    testing_support::TempDir dir;
    const fs::path path = dir / "d.qzbackup";
    std::ofstream(path) << file_of(sample_body());
    auto file = catbackup::open_backup_file(path.string());
    ASSERT_TRUE(file) << file.error();
    // Overrides nothing and relies on the visitor's default answers, because only the outcome of
    // the read matters here.
    struct Nothing final : catbackup::BodyVisitor {
    } nothing;
    ASSERT_TRUE(catbackup::read_backup_file(*file, path.string(), nothing, true));
    // A line break at the end is white space to the parser and changes neither the body nor its
    // checksum, so only the watch can notice it. The change falls between two reads, not during
    // one, and must be reported all the same.
    std::ofstream(path, std::ios::app) << "\n";  // the same body, but not the same file any more
    auto again = catbackup::read_backup_file(*file, path.string(), nothing, true);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().fault, catbackup::Fault::Input);
    EXPECT_EQ(again.error().sentence,
              "Couldn't read " + path.string() + ": the file changed while Orrerium was reading it");
    // Without the watch the altered file reads normally, which shows that the refusal above came
    // from the watch and not from the content.
    EXPECT_TRUE(catbackup::read_backup_file(*file, path.string(), nothing, false));
}

TEST(BackupFile, TheStreamedLayoutIsTheOneEarlierVersionsWrote) {
    // Files written before, by a dump of the whole value, and files written now are the same
    // bytes, so each version reads the other's.
    const Body b = sample_body();
    const std::string checksum = catbackup::sha256_hex(*catbackup::canonical_body_json(b));
    const std::string earlier = strict_json::dump_pretty(catbackup::write_value(catbackup::Envelope{checksum, b}));
    // Compares two independent ways of producing the text, streaming the body and dumping a
    // complete value, byte for byte. A change of indentation, member order or escaping in just one
    // of them fails here.
    EXPECT_EQ(catbackup::envelope_file_text(b, checksum), earlier);
    // The same comparison for the compact form matters for the checksum: if the two differed, the
    // same decisions would get different sums depending on how they were written.
    EXPECT_EQ(*catbackup::canonical_body_json(b), strict_json::dump_compact(catbackup::write_value(b)));
    auto read = catbackup::parse_backup(earlier);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, b);
}

}  // namespace catbackup_format_test
