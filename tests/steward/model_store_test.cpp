// The Steward model records under the data home: the two install records, the refusal memo,
// adopting a base bundle with its one previous, and rolling the base back.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "steward/steward_consume.h"
#include "support/temp_dir.h"

namespace model_store_test {

namespace sc = steward_consume;
namespace fs = std::filesystem;
using testing_support::TempDir;

// The parent folders are made first because an output stream cannot create them. Any earlier text
// is replaced, and the stream is a temporary, so the file is flushed and closed before the next
// statement reads it.
void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}
// Reads bytes as they are, so comparisons also catch a changed line ending. A file that cannot be
// opened gives an empty string, not a failure.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The checksum is taken last, over the filled-in bundle: a field changed afterwards needs it
// computed again. The same arguments give the same bundle each time, which the test that offers
// one base twice relies on.
steward::BaseBundle bundle(const std::string& version, const std::string& domain = "orrerium.sort") {
    steward::BaseBundle b;
    b.format = "steward-base-model";
    b.format_version = 1;
    b.domain = domain;
    b.version = version;
    b.trained_at = "2026-04-01";
    b.trained_on_events = 12;
    b.axis = {{"axis_edges", 0.5f}};
    b.restraint = {{"no_exif", 2.0f}};
    b.checksum = steward::body_checksum(b);
    return b;
}

// Keeps three outcomes apart: a file that cannot be read gives its error, an absent one gives
// "none", and a good one gives its version. A damaged file can therefore not pass for a missing
// one in the expectations below.
std::string version_in(const fs::path& base, const char* name) {
    auto b = sc::read_base_file(base, name);
    if (!b) return "unreadable: " + b.error();
    return *b ? (*b)->version : "none";
}

TEST(ModelInstallRecordFile, IsReadOnlyWhenEveryKeyIsThereOnceWithItsType) {
    TempDir t;
    // The negative version shows the field is signed, and the quotes and line break in the notes
    // have to survive escaping on the way out and back.
    const sc::ModelInstallRecord r{-1, 1700000000, 0, 120, "2026-05-01", "line \"two\"\n", std::string(64, 'a')};
    auto text = r.serialize();
    ASSERT_TRUE(text) << text.error();
    // The whole text is pinned: key order, two-space indent and no line break after the closing
    // brace.
    EXPECT_EQ(*text, "{\n  \"model_version\": -1,\n  \"installed_at_unix\": 1700000000,\n  \"from_version\": 0,\n"
                     "  \"trained_on\": 120,\n  \"trained_at\": \"2026-05-01\",\n  \"notes\": \"line \\\"two\\\"\\n\",\n"
                     "  \"zip_sha256\": \"" + std::string(64, 'a') + "\"\n}");
    // Changes the first match only, and the text must be present: string::replace throws when find
    // comes back with npos. For "-1" the first match is the value of model_version, and for "{" it
    // is the opening brace.
    auto replace = [&](const std::string& from, const std::string& to) {
        std::string s = *text;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    // Unknown keys and trailing white space are tolerated. A missing key, a repeated key, a
    // fraction, a number in quotes or anything after the object is not. 9223372036854775808 is one
    // more than a signed 64-bit integer can hold.
    const std::pair<std::string, bool> cases[] = {
        {*text, true},
        {*text + " \n\t\r\n", true},
        {replace("{", "{\"extra\": [1, {\"x\": null}],"), true},
        {replace(",\n  \"notes\": \"line \\\"two\\\"\\n\"", ""), false},
        {replace("-1", "3.0"), false},
        {replace("-1", "\"3\""), false},
        {replace("-1", "9223372036854775808"), false},
        {replace("{", "{\"model_version\": 2,"), false},
        {*text + "{}", false},
        {*text + "x", false},
        {"", false},
        {"[]", false},
    };
    for (const auto& [body, readable] : cases) {
        SCOPED_TRACE(body);
        write(t.path() / "install.json", body);
        auto got = sc::read_install_record(t.path());
        EXPECT_EQ(got.has_value(), readable);
        // The readable variants must all give the same record, so an extra key changes nothing.
        // Testing got as well avoids dereferencing a failed read after the expectation above has
        // already reported it.
        if (readable && got) EXPECT_EQ(*got, r);
    }
    fs::remove(t.path() / "install.json");
    // An absent record is a failed read here, unlike the refusal memo, where an absent file means
    // an empty memo.
    EXPECT_FALSE(sc::read_install_record(t.path()));
}

TEST(InstalledRecordFile, IsWrittenPrettyAndReadWithinItsRanges) {
    TempDir t;
    // 4294967295 is the largest unsigned 32-bit value. It must round-trip, while 4294967296 in the
    // list further down must be refused.
    const sc::InstallRecord r{7, "2026.1", "0123456789abcdef", 4294967295u, std::string(64, 'b'), 1700000001};
    ASSERT_TRUE(sc::write_installed_record(t.path(), r));
    const std::string text = slurp(t.path() / "installed.json");
    EXPECT_EQ(text, "{\n  \"manifest_seq\": 7,\n  \"model_version\": \"2026.1\",\n  \"vocabulary_id\": \"0123456789abcdef\",\n"
                    "  \"feature_schema_version\": 4294967295,\n  \"sha256\": \"" + std::string(64, 'b') +
                        "\",\n  \"installed_at_unix\": 1700000001\n}");
    // The text goes first to a file with the extension swapped for .tmp, and moving that onto the
    // target must leave nothing behind.
    EXPECT_FALSE(fs::exists(t.path() / "installed.tmp"));
    auto back = sc::read_installed_record(t.path());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, r);
    auto with = [&](const std::string& from, const std::string& to) {
        std::string s = text;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    // Each variant breaks one rule: a negative sequence number, a value one past 32 bits, a key
    // given twice and a stray closing brace.
    for (const std::string& bad : {with("\"manifest_seq\": 7", "\"manifest_seq\": -7"),
                                   with("4294967295", "4294967296"), with("\"sha256\"", "\"sha256\": \"x\", \"sha256\""),
                                   text + "}"}) {
        SCOPED_TRACE(bad);
        write(t.path() / "installed.json", bad);
        EXPECT_FALSE(sc::read_installed_record(t.path()));
    }
}

TEST(WritingAFile, LeavesTheOldOneWholeWhenTheMoveFails) {
    TempDir t;
    // The target is a folder with something in it: the temporary file cannot be moved onto it.
    fs::create_directories(t.path() / "installed.json" / "in-the-way");
    auto r = sc::write_installed_record(t.path(), sc::InstallRecord{});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("could not finish writing ")) << r.error();
    // A failed move also clears away its temporary file, so a later write does not start beside a
    // leftover.
    EXPECT_FALSE(fs::exists(t.path() / "installed.tmp"));
    EXPECT_TRUE(fs::is_directory(t.path() / "installed.json" / "in-the-way"));
    // A folder that cannot be made.
    write(t.path() / "file", "x");
    // "file" is a regular file, so the folder "file/sub" cannot be made. This fails before any
    // writing starts and has its own sentence, distinct from the failed move above.
    auto p = sc::write_file_atomically(t.path() / "file" / "sub" / "refusals.json", "{}");
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().starts_with("could not prepare ")) << p.error();
}

TEST(RefusalMemo, ABreachOfAnyRuleIsTheEmptyMemo) {
    TempDir t;
    const fs::path f = t.path() / "refusals.json";
    EXPECT_EQ(sc::refusal_memo(t.path()), sc::RefusalMemo{});
    // The memo is taken whole or not at all: with "ab" at 4.5, the valid entry "cd" is dropped
    // too. Rejected text and a memo with nothing in it compare equal here, so the case with "no"
    // and two entries is the one that proves values are read.
    const std::pair<std::string, sc::RefusalMemo> cases[] = {
        {"{}", {}},
        {"{\"last\": null, \"last_at_unix\": null, \"denied\": {}}", {}},
        {"{\"last\": \"no\", \"last_at_unix\": 5, \"denied\": {\"ab\": 4, \"cd\": -2}, \"other\": [1]}",
         {"no", 5, {{"ab", 4}, {"cd", -2}}}},
        {"{\"denied\": {\"ab\": 4.5, \"cd\": 1}}", {}},
        {"{\"denied\": {\"ab\": 9223372036854775808}}", {}},
        {"{\"last\": \"a\", \"last\": \"b\", \"denied\": {}}", {}},
        {"{\"denied\": {}} {}", {}},
        {"{\"last\": 3, \"denied\": {}}", {}},
    };
    for (const auto& [text, memo] : cases) {
        SCOPED_TRACE(text);
        write(f, text);
        EXPECT_EQ(sc::refusal_memo(t.path()), memo);
    }
}

TEST(RefusalMemo, RecordingLowersTheHashAndForgetsAfterThirtyDays) {
    TempDir t;
    const int64_t now = 10'000'000;
    // Thirty days are 2592000 seconds. "kept" is one second younger than that and still counts,
    // "old" is exactly that age and does not, and "future" has a negative age and counts as
    // recent.
    ASSERT_TRUE(sc::write_refusal_memo(t.path(), sc::RefusalMemo{std::nullopt, std::nullopt,
                                                                  {{"kept", now - 2591999}, {"old", now - 2592000},
                                                                   {"future", now + 50}}}));
    // The lookup lowers the hash it is given, so "KEPT" finds the entry stored as "kept".
    EXPECT_TRUE(sc::refused_recently(sc::refusal_memo(t.path()).denied, "KEPT", now));
    EXPECT_FALSE(sc::refused_recently(sc::refusal_memo(t.path()).denied, "old", now));
    EXPECT_TRUE(sc::refused_recently(sc::refusal_memo(t.path()).denied, "future", now));
    // The sentence is handed back unchanged, so a caller can record and report in one step. The
    // hash is lowered but not trimmed: "ABCdef " is stored as "abcdef " with its space.
    EXPECT_EQ(sc::record_refusal(t.path(), "the sentence", std::string("ABCdef "), now), "the sentence");
    auto m = sc::refusal_memo(t.path());
    EXPECT_EQ(m.last, "the sentence");
    EXPECT_EQ(m.last_at_unix, now);
    // Recording also prunes: "old" is gone from the file, not merely ignored by the lookup.
    EXPECT_EQ(m.denied, (std::map<std::string, int64_t>{{"abcdef ", now}, {"future", now + 50}, {"kept", now - 2591999}}));
    // Blank or no hash: nothing entered, expired entries still go.
    sc::record_refusal(t.path(), "again", std::string("  "), now + 2);
    sc::record_refusal(t.path(), "and again", std::nullopt, now + 2);
    m = sc::refusal_memo(t.path());
    EXPECT_EQ(m.last, "and again");
    EXPECT_EQ(m.denied.size(), 2u);
    EXPECT_FALSE(m.denied.contains("kept"));
    // The saturating age: an entry from the far past is old, not new.
    EXPECT_FALSE(sc::refused_recently({{"x", INT64_MIN}}, "x", INT64_MAX));
    // The opposite extreme: the age saturates at the negative end and counts as recent, like any
    // entry dated ahead of now.
    EXPECT_TRUE(sc::refused_recently({{"x", INT64_MAX}}, "x", INT64_MIN));
}

TEST(RefusalMemo, IsWrittenInThePrettyForm) {
    TempDir t;
    ASSERT_TRUE(sc::write_refusal_memo(t.path(), {}));
    EXPECT_EQ(slurp(t.path() / "refusals.json"), "{\n  \"last\": null,\n  \"last_at_unix\": null,\n  \"denied\": {}\n}");
    // The entries are given as b, a and written as a, b, because the map keeps its keys sorted.
    // The file therefore does not depend on the order of recording.
    ASSERT_TRUE(sc::write_refusal_memo(t.path(), sc::RefusalMemo{"say \"no\"", -4, {{"b", 2}, {"a", 1}}}));
    EXPECT_EQ(slurp(t.path() / "refusals.json"),
              "{\n  \"last\": \"say \\\"no\\\"\",\n  \"last_at_unix\": -4,\n  \"denied\": {\n    \"a\": 1,\n    \"b\": 2\n  }\n}");
    EXPECT_FALSE(fs::exists(t.path() / "refusals.tmp"));
}

TEST(AdoptingABase, RefusesAnotherDomainOrVersionAndKeepsOnePrevious) {
    TempDir t;
    const fs::path base = t.path();
    std::optional<std::string> detail;
    // The domain must match exactly: one trailing space or one capital letter is enough for a
    // refusal. The error quotes the domain, which makes such a space visible.
    for (const char* domain : {"orrerium.sort ", "Orrerium.sort"}) {
        auto r = sc::adopt_base(base, bundle("1", domain), "", detail);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "refused: this base model was trained for domain \"" + std::string(domain) +
                                 "\", not \"orrerium.sort\"");
    }
    // The third argument is the version the listing offered. It is compared with case, so "V1"
    // does not match "v1"; the calls below that pass an empty string are accepted whatever the
    // version.
    auto r = sc::adopt_base(base, bundle("v1"), "V1", detail);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "refused: the listing offered model V1 and the file inside says it is v1. Nothing was installed.");
    // The detail carries the same sentence without the "refused: " prefix.
    EXPECT_EQ(detail, "the listing offered model V1 and the file inside says it is v1. Nothing was installed.");
    // The refusals come before anything is written, so the folder is still empty after three of
    // them.
    EXPECT_TRUE(fs::is_empty(base));

    // A stale previous goes when there is no current.
    write(base / "previous.json", steward::pretty_text(bundle("stale")));
    // Cleared so that the check after the next call shows a successful adoption leaves the detail
    // unset.
    detail.reset();
    ASSERT_TRUE(sc::adopt_base(base, bundle("a"), "", detail));
    EXPECT_FALSE(detail);
    EXPECT_EQ(version_in(base, "current.json"), "a");
    EXPECT_EQ(version_in(base, "previous.json"), "none");
    ASSERT_TRUE(sc::adopt_base(base, bundle("b"), "b", detail));
    // After "b" the pair was b and a. Adopting "c" moves b to previous and a is gone, since one
    // earlier base is kept.
    ASSERT_TRUE(sc::adopt_base(base, bundle("c"), "", detail));
    EXPECT_EQ(version_in(base, "current.json"), "c");
    EXPECT_EQ(version_in(base, "previous.json"), "b");
    EXPECT_FALSE(fs::exists(base / "current.tmp"));

    // A damaged current is refused with the reader's sentence, and nothing moves.
    const std::string damaged = slurp(base / "current.json") + "}";
    write(base / "current.json", damaged);
    r = sc::adopt_base(base, bundle("d"), "", detail);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("not a readable base model: trailing characters")) << r.error();
    EXPECT_EQ(slurp(base / "current.json"), damaged);
    EXPECT_EQ(version_in(base, "previous.json"), "b");
}

TEST(AdoptingABase, OfferedAgainWhileInUseKeepsTheOneBefore) {
    TempDir t;
    const fs::path base = t.path();
    std::optional<std::string> detail;
    ASSERT_TRUE(sc::adopt_base(base, bundle("a"), "", detail));
    ASSERT_TRUE(sc::adopt_base(base, bundle("b"), "b", detail));
    const std::string in_use = slurp(base / "current.json");
    // Rotating here would put "b" in both files and lose "a", leaving nothing different to roll
    // back to.
    ASSERT_TRUE(sc::adopt_base(base, bundle("b"), "b", detail));
    EXPECT_EQ(slurp(base / "current.json"), in_use);
    EXPECT_EQ(version_in(base, "previous.json"), "a");
    // Another bundle under the same version text is not the one in use: it rotates as ever.
    steward::BaseBundle other = bundle("b");
    // The content changes while the version stays "b", and the checksum is renewed to keep the
    // bundle valid. Recognising the base in use therefore takes more than its version.
    other.trained_on_events = 13;
    other.checksum = steward::body_checksum(other);
    ASSERT_TRUE(sc::adopt_base(base, other, "b", detail));
    EXPECT_EQ(slurp(base / "previous.json"), in_use);
}

TEST(AdoptingABase, ThatCannotWriteTheNewCurrentPutsThePreviousBack) {
    TempDir t;
    const fs::path base = t.path();
    std::optional<std::string> detail;
    ASSERT_TRUE(sc::adopt_base(base, bundle("a"), "", detail));
    ASSERT_TRUE(sc::adopt_base(base, bundle("b"), "", detail));
    // current.tmp is a folder that cannot be replaced: the write of the new current fails.
    fs::create_directories(base / "current.tmp" / "x");
    // The pair is b and a before the call. The failed write must undo the rotation completely: b
    // returns to current and a is still the previous one, not overwritten by b.
    auto r = sc::adopt_base(base, bundle("c"), "", detail);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("could not write ")) << r.error();
    EXPECT_EQ(version_in(base, "current.json"), "b");
    EXPECT_EQ(version_in(base, "previous.json"), "a");
}

TEST(RollingTheBaseBack, ExchangesTheTwoAndRewritesTheRecord) {
    TempDir home;
    // Adopting takes the base folder itself, while rolling back takes the data home and finds the
    // folder within it. Passing one for the other would look in the wrong place.
    const fs::path base = sc::base_dir(home.path());
    auto r = sc::roll_back_base(home.path(), 100);
    EXPECT_EQ(r.status, "nothing_to_roll_back_to");
    EXPECT_EQ(r.text, "There is no earlier base model on this computer to go back to. Orrerium keeps exactly one "
                      "previous version, and there has not been a second one yet.");

    std::optional<std::string> detail;
    ASSERT_TRUE(sc::adopt_base(base, bundle("a"), "", detail));
    ASSERT_TRUE(sc::adopt_base(base, bundle("b"), "", detail));
    ASSERT_TRUE(sc::write_installed_record(base, sc::InstallRecord{9, "b", "v", 1, "s", 50}));
    r = sc::roll_back_base(home.path(), 200);
    EXPECT_EQ(r.status, "rolled_back");
    EXPECT_EQ(r.model_version, "a");
    EXPECT_EQ(version_in(base, "current.json"), "a");
    EXPECT_EQ(version_in(base, "previous.json"), "b");
    // Only the version and the install time change, from "b" at 50 to "a" at 200. The other fields
    // are carried over from the old record.
    EXPECT_EQ(sc::read_installed_record(base), (sc::InstallRecord{9, "a", "v", 1, "s", 200}));
    // And back again: the two trade places.
    EXPECT_EQ(sc::roll_back_base(home.path(), 300).model_version, "b");

    // With no current: the previous becomes current, and there is nothing left to go back to.
    fs::remove(base / "current.json");
    fs::remove(base / "installed.json");
    r = sc::roll_back_base(home.path(), 400);
    EXPECT_EQ(r.status, "rolled_back");
    EXPECT_EQ(r.model_version, "a");
    EXPECT_FALSE(fs::exists(base / "previous.json"));
    // A missing install record does not stop the roll-back, and none is invented for it.
    EXPECT_FALSE(fs::exists(base / "installed.json"));
    EXPECT_EQ(sc::roll_back_base(home.path(), 500).status, "nothing_to_roll_back_to");

    // A previous that was edited by hand is refused, and nothing moves.
    write(base / "previous.json", steward::pretty_text(bundle("x")) + "]");
    r = sc::roll_back_base(home.path(), 600);
    EXPECT_EQ(r.status, "failed");
    EXPECT_TRUE(r.text.starts_with("Orrerium could not go back to the previous model (not a readable base model")) << r.text;
    EXPECT_EQ(version_in(base, "current.json"), "a");
}

// A roll-back killed between its two files: the base that was in use waits under a name of its
// own, and the launch's settling keeps it as the previous one once the other is current, or
// drops it when nothing had changed yet. Either way each base is in one of the two files, never
// the same one in both.
TEST(RollingTheBaseBack, CutShortIsSettledWithEachBaseKeptOnce) {
    struct Case {
        const char* name;
        const char* current;  // the base `current.json` holds when the kill came
        bool leaving_whole;   // the record of the base leaving was written whole
        const char* want_current;
        const char* want_previous;
        const char* want_recorded;  // the base-model record's version afterwards
    };
    const Case cases[] = {
        {"killed once the previous base was current", "a", true, "a", "b", "a"},
        {"killed before the previous base took its place", "b", true, "b", "a", "b"},
        {"killed while the record of the base leaving was written", "b", false, "b", "a", "b"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TempDir home;
        const fs::path base = sc::base_dir(home.path());
        // The first case starts with "a" in both files and "b" only in leaving.json, the moment
        // when losing that file would lose "b". The other two still have "b" as current.
        ASSERT_TRUE(sc::write_base_file(base, "current.json", bundle(k.current)));
        ASSERT_TRUE(sc::write_base_file(base, "previous.json", bundle("a")));
        // The record still names "b" in each case, so the first one also checks that settling
        // corrects it to "a".
        ASSERT_TRUE(sc::write_installed_record(base, sc::InstallRecord{9, "b", "v", 1, "s", 50}));
        const std::string leaving = steward::pretty_text(bundle("b"));
        // Half of the text is not complete JSON. That leaving file cannot be used, and need not
        // be, because the base it describes is still current.
        write(base / "leaving.json", k.leaving_whole ? leaving : leaving.substr(0, leaving.size() / 2));
        write(base / "leaving.tmp", "half of a record");

        sc::settle_base_change(home.path(), 700);
        EXPECT_EQ(version_in(base, "current.json"), k.want_current);
        EXPECT_EQ(version_in(base, "previous.json"), k.want_previous);
        EXPECT_EQ(sc::read_installed_record(base)->model_version, k.want_recorded);
        EXPECT_FALSE(fs::exists(base / "leaving.json"));
        EXPECT_FALSE(fs::exists(base / "leaving.tmp"));
        // And the next roll-back trades the two as ever.
        EXPECT_EQ(sc::roll_back_base(home.path(), 800).model_version, k.want_previous);
        EXPECT_EQ(version_in(base, "previous.json"), k.want_current);
    }
}

}  // namespace model_store_test
