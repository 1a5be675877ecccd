// Triage: the six words of a group's pattern and their parser, how a group is assessed, the
// scan job through the commands (status, board with headlines, samples), a pause in the
// middle of a batch resumed from the last save with one and with two workers, and approving
// a pattern with every refusal and the job that trashes the matching copies.
#include <gtest/gtest.h>

#include <atomic>

#include <fmt/format.h>

#include "support/fresh_catalog.h"
#include "catalog/shared.h"
#include "duplicates/triage.h"
#include "support/dup_library.h"
#include "jobs/clock.h"
#include "settings/settings.h"

namespace duplicates_triage_test {

namespace fs = std::filesystem;
using core::Json;
using dup_test::Library;
using triage::PatternKey;

// Sets just the facts the tests below vary and leaves the other fields at their defaults. The name
// defaults to a real one because a blank name makes assess_group call the group incomplete before
// it looks at anything else.
catalog::GroupMemberRow row(int64_t bytes, std::optional<int64_t> w, std::optional<int64_t> h, std::string format,
                            std::string taken_at, std::string source, std::string name = "a.jpg") {
    catalog::GroupMemberRow m;
    m.bytes = bytes;
    m.width = w;
    m.height = h;
    m.format = std::move(format);
    m.taken_at = std::move(taken_at);
    m.source_path = std::move(source);
    m.original_name = std::move(name);
    return m;
}

// Parsing is strict: six words, each one admitted at its own position, with no trimming and no
// folding of case. What does parse must print back as the same text, since the board, the samples
// and the approval all name a pattern by that text.
TEST(TriageKey, OnlySixAdmittedWordsParseAndTheTextFormRoundTrips) {
    const struct {
        const char* text;
        bool valid;
    } cases[] = {
        {"similar|differ|same|2x|same-day|same-folder", true},
        {"exact|unknown|unknown|unknown|unknown|unknown", true},
        {"exact|same|same|10x+|differ|cross-folder", true},
        {"similar|differ|same|2x|same-day", false},                  // five words
        {"similar|differ|same|2x|same-day|same-folder|", false},     // trailing bar
        {"similar|differ|same|2x|same-day|same-folder|x", false},    // seven
        {"Similar|differ|same|2x|same-day|same-folder", false},      // a capital
        {"similar| differ|same|2x|same-day|same-folder", false},     // a blank
        {"similar||same|2x|same-day|same-folder", false},            // an empty piece
        {"similar|differ|same|3x|same-day|same-folder", false},      // no such word
        {"similar|same-folder|same|2x|same-day|differ", false},      // words in the wrong place
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto key = triage::parse_pattern_key(c.text);
        // An ASSERT, so a case whose verdict is wrong ends the test here. The text comparison
        // below then runs only for keys that did parse.
        ASSERT_EQ(key.has_value(), c.valid);
        if (key) EXPECT_EQ(triage::key_text(*key), c.text);
    }
}

// Each word is worked out over the whole group, and one member with an unusable fact turns that
// word to unknown for all of them. The other words are unaffected, so a key can be part known and
// part unknown.
TEST(TriageKey, EachWordComesFromAllMembers) {
    const auto key = [](std::string_view kind, std::vector<catalog::GroupMemberRow> m) {
        return triage::key_text(triage::pattern_key_of_group(kind, m));
    };
    const std::string t = "2021-05-06 10:11:12";
    // Folders compare with either separator and in any letter case; formats in any case.
    EXPECT_EQ(key("exact", {row(1000, 10, 10, "jpg", t, "C:/Photos/2019/a.jpg"),
                            row(1000, 10, 10, "JPG", t, "c:\\photos\\2019\\b.JPG")}),
              "exact|same|same|near-identical|same-second|same-folder");
    // A rotated copy's swapped sides differ; a missing side is unknown.
    EXPECT_EQ(key("similar", {row(1, 10, 20, "jpg", t, "/a/x"), row(1, 20, 10, "png", t, "/b/x")}),
              "similar|differ|differ|near-identical|same-second|cross-folder");
    // Four edge cases in one row: a kind other than exact comes out as similar, one absent height
    // makes the dimensions unknown, an empty format makes the format unknown, and a source path of
    // one blank makes the folder unknown. Sizes and times are still compared as usual.
    EXPECT_EQ(key("anything", {row(1, 10, std::nullopt, "", t, " "), row(1, 10, 10, "jpg", t, "/a/x")}),
              "similar|unknown|unknown|near-identical|same-second|unknown");
    // The bucket follows largest divided by smallest. Up to and including 1.1 is near-identical
    // (1100 / 1000), from there to just under 10 is 2x (1101 and 9999 both), and exactly 10 is
    // already 10x+. A zero or negative size gives no usable ratio, so it is unknown and never
    // reaches the division.
    const struct {
        int64_t a, b;
        const char* bucket;
    } sizes[] = {{1000, 1100, "near-identical"}, {1000, 1101, "2x"}, {1000, 9999, "2x"},
                 {1000, 10000, "10x+"},          {1000, 0, "unknown"}, {-5, 1000, "unknown"}};
    for (const auto& s : sizes) {
        SCOPED_TRACE(fmt::format("{} {}", s.a, s.b));
        EXPECT_EQ(triage::pattern_key_of_group("exact", std::vector{row(s.a, 1, 1, "jpg", t, "/a/x"),
                                                                    row(s.b, 1, 1, "jpg", t, "/a/y")})
                      .bytes_bucket,
                  s.bucket);
    }
    // A time is trimmed of outer blanks and must then be a real calendar moment in the one stored
    // form. Colons in the date, a T between date and time, a fraction of a second or 30 February
    // make the relation unknown instead of differ. The day is compared by date and not by
    // distance, so nearly eight hours apart on one date is same-day.
    const struct {
        const char* a;
        const char* b;
        const char* relation;
    } times[] = {{"2021-05-06 10:11:12", "2021-05-06 18:00:00", "same-day"},
                 {"2021-05-06 10:11:12", " 2021-05-06 10:11:12 ", "same-second"},
                 {"2021-05-06 10:11:12", "2021-05-07 10:11:12", "differ"},
                 {"2021:05:06 10:11:12", "2021-05-06 10:11:12", "unknown"},
                 {"2021-05-06T10:11:12", "2021-05-06 10:11:12", "unknown"},
                 {"2021-05-06 10:11:12.5", "2021-05-06 10:11:12", "unknown"},
                 {"2021-02-30 10:11:12", "2021-05-06 10:11:12", "unknown"},
                 {"", "2021-05-06 10:11:12", "unknown"}};
    for (const auto& c : times) {
        SCOPED_TRACE(fmt::format("{} / {}", c.a, c.b));
        auto one = row(1, 1, 1, "jpg", c.a, "/a/x"), two = row(1, 1, 1, "jpg", c.b, "/a/y");
        // These two values are 890 ms apart, yet the row with equal times still expects
        // same-second. Bringing the fraction into the relation would move such groups to another
        // pattern.
        one.subsec_ms = 10;
        two.subsec_ms = 900;  // never looked at here
        EXPECT_EQ(triage::pattern_key_of_group("exact", std::vector{one, two}).time_relation, c.relation);
    }
    // A single member is the same as itself wherever its facts are known.
    EXPECT_EQ(key("exact", {row(5, 3, 3, "gif", t, "noslash")}), "exact|same|same|near-identical|same-second|same-folder");
}

// The checks run in a fixed order and the first that applies decides. A group with a note and an
// unnamed copy is therefore incomplete and not edited, and a RAW+JPEG pair is set aside before any
// pattern is made for it.
TEST(TriageAssess, IncompleteThenEditedThenPairThenPattern) {
    // At 25 MB against the 5 MB of the JPEG helper, the RAW is the largest member of each group it
    // joins, and the expected reclaimable bytes rest on that. Both helpers share folder and sides,
    // so only format, size, time and name can tell the members apart.
    const auto raw = [](std::string taken, std::string name) {
        return row(25'000'000, 100, 80, "cr2", std::move(taken), "/card/a", std::move(name));
    };
    const auto jpg = [](std::string taken, std::string name, int64_t bytes = 5'000'000) {
        return row(bytes, 100, 80, "jpg", std::move(taken), "/card/a", std::move(name));
    };
    using K = triage::GroupOutcome::Kind;
    const struct {
        const char* what;
        triage::WorkItem item;
        K kind;
        // The expected values fit the bytes of the members that may be freed, less the largest
        // member, and not below zero. Three JPEGs of 300, 500 and -4 give 300 + 500 + 0 - 500 =
        // 300, the negative size counting as nothing. A RAW of 25 MB with two JPEGs of 5 MB gives
        // 10 - 25, so 0.
        int64_t reclaimable;
    } cases[] = {
        {"no members", {1, "exact", "", {}}, K::Incomplete, 0},
        {"a note and an unnamed copy", {1, "exact", "edited_derivative", {jpg("2021-01-01 00:00:00", " ")}},
         K::Incomplete, 0},
        {"a note", {1, "exact", "edited_derivative", {jpg("2021-01-01 00:00:00", "a.jpg")}}, K::Edited, 0},
        {"RAW and JPEG one second apart",
         {1, "similar", "", {raw("2021-01-01 00:00:00", "IMG_1.CR2"), jpg("2021-01-01 00:00:01", "img_1.jpg")}},
         K::Pair, 0},
        {"RAW and JPEG three seconds apart",
         {1, "similar", "", {raw("2021-01-01 00:00:00", "IMG_1.CR2"), jpg("2021-01-01 00:00:03", "img_1.jpg")}},
         K::Pattern, 0},
        {"a third member",
         {1, "similar", "",
          {raw("2021-01-01 00:00:00", "IMG_1.CR2"), jpg("2021-01-01 00:00:01", "img_1.jpg"),
           jpg("2021-01-01 00:00:01", "img_1 (1).jpg")}},
         K::Pattern, 0},  // the RAW is largest and never freed; the two JPEGs do not exceed it
        {"three JPEGs", {1, "exact", "", {jpg("x", "a.jpg", 300), jpg("x", "b.jpg", 500), jpg("x", "c.jpg", -4)}},
         K::Pattern, 300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto out = triage::assess_group(c.item);
        EXPECT_EQ(out.kind, c.kind);
        // Bytes and member count are compared for patterns alone. The zeros in the table's other
        // rows are placeholders that no check reads.
        if (c.kind == K::Pattern) {
            EXPECT_EQ(out.reclaimable_bytes, c.reclaimable);
            EXPECT_EQ(out.member_count, static_cast<int64_t>(c.item.members.size()));
        }
    }
    // Three seconds is too far apart for one shot, so the two files fall through to an ordinary
    // pattern. That pattern still shows them as different formats, cr2 against jpg.
    const auto three_seconds = triage::assess_group(
        {1, "similar", "", {raw("2021-01-01 00:00:00", "IMG_1.CR2"), jpg("2021-01-01 00:00:03", "img_1.jpg")}});
    EXPECT_EQ(three_seconds.key.format_relation, "differ");
}

// Several headlines could fit one key, so the order of the questions matters. The kind is settled
// first: an exact group stays "the same file" even when its sides, formats and sizes differ. Among
// similar groups, unknown dimensions win over a differing format in the 2x row, and a differing
// format wins over differing dimensions in the near-identical row.
TEST(TriageBoard, HeadlinesFollowTheWordsInOrder) {
    const struct {
        const char* key;
        const char* headline;
    } cases[] = {
        {"exact|same|same|near-identical|same-second|same-folder", "The same file, twice in one folder"},
        {"exact|differ|differ|10x+|differ|cross-folder", "The same file, copied into two places"},
        {"exact|same|same|near-identical|same-second|unknown", "The same file, in more than one place"},
        {"similar|differ|same|2x|same-day|same-folder", "A resized copy"},
        {"similar|same|differ|10x+|same-second|same-folder", "A RAW and its JPEG"},
        {"similar|same|differ|2x|same-second|same-folder", "The same picture saved in another file type"},
        {"similar|unknown|differ|2x|same-day|same-folder", "Look-alikes Orrerium cannot measure yet"},
        {"similar|differ|differ|near-identical|differ|unknown", "The same picture saved in another file type"},
        {"similar|differ|unknown|near-identical|differ|unknown", "The same picture at a different size"},
        {"similar|same|unknown|near-identical|differ|unknown", "The same picture, saved again"},
        {"similar|same|same|2x|same-second|unknown", "Two frames from the same instant"},
        {"similar|same|same|2x|same-day|unknown", "Look-alike versions of one picture"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        // The parse result is dereferenced without a check, so each key in the table has to be one
        // that parse_pattern_key admits.
        EXPECT_EQ(triage::describe_pattern(*triage::parse_pattern_key(c.key)).first, c.headline);
    }
}

// Open groups 1..n of two photos each whose words vary with the id, so the scan finds
// several patterns; group 3 is a RAW+JPEG pair, group 4 carries a note, group 5 has an
// unnamed copy.
void many_groups(Library& lib, int64_t n) {
    // One transaction around all the inserts, because the pause test builds more than five
    // thousand groups and a commit for each statement would be slow.
    lib.exec("BEGIN");
    // Group i gets members 2i and 2i+1, both on photo i at first. The remainders of i choose the
    // words: by 3 the kind, by 4 the size, by 5 the height, by 7 the format, by 2 the time and by
    // 11 the folder. Group 8, for example, is similar with 1000 and 1050 bytes an hour apart,
    // which gives similar|same|same|near-identical|same-day|same-folder.
    lib.exec(fmt::format(
        "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM k WHERE i < {0}) "
        "INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name) "
        "SELECT i, printf('%064x', i), 1000 + i, '2024-05-01 10:00:00', 2024, 5, printf('2024/p%d.jpg', i), "
        "printf('p%d.jpg', i) FROM k;"
        "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM k WHERE i < {0}) "
        "INSERT INTO dup_groups(id, kind) SELECT i, CASE WHEN i % 3 = 0 THEN 'exact' ELSE 'similar' END FROM k;"
        "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM k WHERE i < {0}) "
        "INSERT INTO dup_members(id, group_id, photo_id, bytes, width, height, format, taken_at, source_path) "
        "SELECT 2*i, i, i, 1000, 100, 80, 'jpg', '2024-05-01 10:00:00', '/card/a.jpg' FROM k;"
        "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM k WHERE i < {0}) "
        "INSERT INTO dup_members(id, group_id, photo_id, bytes, width, height, format, taken_at, source_path) "
        "SELECT 2*i+1, i, i, CASE i % 4 WHEN 0 THEN 1050 WHEN 1 THEN 5000 ELSE 20000 END, 100, "
        "CASE WHEN i % 5 = 0 THEN 60 ELSE 80 END, CASE WHEN i % 7 = 0 THEN 'png' ELSE 'jpg' END, "
        "CASE WHEN i % 2 = 0 THEN '2024-05-01 11:00:00' ELSE '2024-05-01 10:00:00' END, "
        "CASE WHEN i % 11 = 0 THEN '/backup/a.jpg' ELSE '/card/b.jpg' END FROM k;",
        n));
    lib.exec("UPDATE photos SET original_name='IMG_3.CR2' WHERE id=3");
    // Turns both members of group 3 to cr2, and the next statement puts member 7 (2*3+1) back to
    // jpg, which leaves exactly one RAW. The group's kind is exact, as 3 divides by 3, and the
    // scan is still expected to count it as a pair, so the pair check does not depend on the kind.
    lib.exec("UPDATE dup_members SET format='cr2', taken_at='2024-05-01 10:00:00' WHERE group_id=3");
    lib.exec("UPDATE dup_members SET format='jpg' WHERE id=7");
    // The ids start at 100000 to stay clear of photos 1..n, whose highest id in these tests is
    // 5220. Members 7 and 11 are moved to these two rows, because pairing and completeness go by
    // the photo's name, and both members of a group shared one photo until now.
    lib.exec("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name) VALUES "
             "(100000, 'jj', 5, '2024-05-01 10:00:00', 2024, 5, '2024/img_3.jpg', 'img_3.jpg'), "
             "(100001, 'blank', 5, '2024-05-01 10:00:00', 2024, 5, '2024/blank.jpg', '  ')");
    lib.exec("UPDATE dup_members SET photo_id=100000 WHERE id=7");
    lib.exec("UPDATE dup_groups SET note='edited_derivative' WHERE id=4");
    lib.exec("UPDATE dup_members SET photo_id=100001 WHERE id=11");
    lib.exec("COMMIT");
}

// The scan time is removed because it differs from run to run, which would keep two boards from
// ever comparing equal. On an error the failure is recorded and a null value returned, which
// equals no board, not even an empty one.
Json board(Library& lib) {
    auto a = lib.call("triage_patterns");
    EXPECT_TRUE(a) << (a ? "" : a.error());
    if (!a) return Json();
    for (auto& card : *a) card.erase("scanned_at");
    return *a;
}

TEST(TriageScan, AScanSortsEveryOpenGroupAndTheBoardAndSamplesReadIt) {
    Library lib;
    // Before any scan: nothing stored, the live counts still count.
    many_groups(lib, 40);
    lib.exec("UPDATE dup_groups SET resolved_at='2024-01-01' WHERE id=40");
    auto before = lib.call("triage_status");
    ASSERT_TRUE(before) << before.error();
    // The whole text is compared, so the order of the fields is pinned along with their values.
    // The stored total is 0 while open_groups_now is 39: the first comes from a scan, the second
    // from the catalog at the moment of asking.
    EXPECT_EQ(before->dump(), R"({"state":"never","groups_total":0,"groups_scanned":0,"skipped_pairs":0,)"
                              R"("skipped_edited":0,"skipped_incomplete":0,"patterns":0,"reclaimable_bytes":0,)"
                              R"("started_at":"","finished_at":"","open_groups_now":39})");
    EXPECT_EQ(board(lib), Json::array());

    auto started = lib.call("triage_scan_start");
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(started->is_number_integer());
    ASSERT_EQ(lib.wait(started->get<int64_t>()), "done") << lib.job_error(started->get<int64_t>());

    auto status = lib.call("triage_status");
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["state"], "complete");
    EXPECT_EQ((*status)["groups_total"], 39);
    // Scanned counts each group looked at, including the three that were set aside, so it reaches
    // the total even though fewer groups end up on the cards.
    EXPECT_EQ((*status)["groups_scanned"], 39);
    EXPECT_EQ((*status)["skipped_pairs"], 1);
    EXPECT_EQ((*status)["skipped_edited"], 1);
    EXPECT_EQ((*status)["skipped_incomplete"], 1);
    EXPECT_NE((*status)["finished_at"], "");

    const Json cards = board(lib);
    ASSERT_GT(cards.size(), 3u);
    int64_t groups = 0, reclaimable = 0;
    for (std::size_t i = 0; i < cards.size(); ++i) {
        const Json& c = cards[i];
        SCOPED_TRACE(c.dump());
        groups += c["group_count"].get<int64_t>();
        reclaimable += c["reclaimable_bytes"].get<int64_t>();
        const auto key = triage::parse_pattern_key(c["key"].get<std::string>());
        ASSERT_TRUE(key);
        EXPECT_EQ(c["headline"], triage::describe_pattern(*key).first);
        EXPECT_FALSE(c["meaning"].get<std::string>().empty());
        EXPECT_LE(c["sample_group_ids"].size(), 4u);
        // Cards come with the most reclaimable bytes first. Ties are allowed here, and their order
        // is checked in the next test.
        if (i > 0) EXPECT_GE(cards[i - 1]["reclaimable_bytes"], c["reclaimable_bytes"]);
    }
    // 39 open groups less one pair, one edited and one incomplete. A group counted on two cards,
    // or dropped without being counted as skipped, would break this sum.
    EXPECT_EQ(groups, 36);
    EXPECT_EQ((*status)["patterns"], static_cast<int64_t>(cards.size()));
    EXPECT_EQ((*status)["reclaimable_bytes"], reclaimable);

    // The group 1 card: similar, sides equal, 1000 and 5000 bytes, one instant, one folder.
    const std::string key1 = "similar|same|same|2x|same-second|same-folder";
    const Json* card1 = nullptr;
    for (const auto& c : cards)
        if (c["key"] == key1) card1 = &c;
    ASSERT_NE(card1, nullptr) << cards.dump();
    EXPECT_EQ((*card1)["headline"], "Two frames from the same instant");
    // Samples: the lowest open ids of the pattern, as conflict entries; a resolved one is skipped.
    const Json ids = (*card1)["sample_group_ids"];
    ASSERT_GE(ids.size(), 2u);
    // Resolving a group after the scan leaves the stored sample list as it was, so the samples
    // command has to check each id again when it reads. Five groups share this key (1, 13, 17, 29
    // and 37) and the card holds the first four, so the one resolved here is group 1.
    lib.exec(fmt::format("UPDATE dup_groups SET resolved_at='2024-01-01' WHERE id={}", ids[0].get<int64_t>()));
    auto samples = lib.call("triage_samples", Json{{"patternKey", key1}, {"limit", 2}});
    ASSERT_TRUE(samples) << samples.error();
    // The limit counts ids looked at, not entries returned. With limit 2 the command reads ids 1
    // and 13, drops the resolved 1 and returns 13 alone; it does not go on to 17 to fill the gap.
    ASSERT_EQ(samples->size(), 1u);
    EXPECT_EQ((*samples)[0]["group_id"], ids[1]);
    EXPECT_EQ((*samples)[0]["members"].size(), 2u);
    auto one = lib.call("triage_samples", Json{{"patternKey", key1}, {"limit", 0}});
    ASSERT_TRUE(one);
    EXPECT_TRUE(one->empty());  // limit 0 looks at exactly the first id, resolved now
    auto all = lib.call("triage_samples", Json{{"patternKey", key1}, {"limit", 100}});
    ASSERT_TRUE(all);
    // A limit beyond the list is no error. All four stored ids are looked at and the resolved one
    // is left out, which leaves three.
    EXPECT_EQ(all->size(), std::min<std::size_t>(ids.size(), 4) - 1);

    // A new scan replaces the board; a damaged sample list reads as empty.
    lib.exec(fmt::format("UPDATE triage_patterns SET sample_group_ids='not json' WHERE kind='similar' AND "
                         "dims_relation='same' AND format_relation='same' AND bytes_bucket='2x' AND "
                         "time_relation='same-second' AND folder_relation='same-folder'"));
    // The damage costs the card its samples only. The card itself stays on the board, since its
    // words still form a key.
    for (const auto& c : board(lib))
        if (c["key"] == key1) EXPECT_EQ(c["sample_group_ids"], Json::array());
    auto none = lib.call("triage_samples", Json{{"patternKey", key1}, {"limit", 4}});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST(TriageScan, HostileKeysLimitsAndStoredRowsAreRefusedOrLeftOut) {
    Library lib;
    for (const char* bad : {"similar|differ|same|2x|same-day", "similar|differ|same|2x|same-day|same-folder|",
                            "SIMILAR|differ|same|2x|same-day|same-folder", "'; DROP TABLE dup_groups; --"}) {
        auto a = lib.call("triage_samples", Json{{"patternKey", bad}, {"limit", 1}});
        ASSERT_FALSE(a) << bad;
        EXPECT_EQ(a.error(), "unknown pattern");
    }
    // A fraction, a string and an explicit null are refused while the arguments are read, with a
    // message naming the argument and the command. The key in this call is a good one, so the
    // limit alone can be the cause.
    for (const Json& limit : {Json(1.5), Json("2"), Json(nullptr)}) {
        auto a = lib.call("triage_samples", Json{{"patternKey", "exact|same|same|2x|same-day|same-folder"}, {"limit", limit}});
        ASSERT_FALSE(a) << limit.dump();
        EXPECT_TRUE(a.error().starts_with("invalid args `limit` for command `triage_samples`")) << a.error();
    }
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM sqlite_master WHERE name='dup_groups'"), 1);
    // Another job holding the gate: the scan is refused and nothing is started.
    lib.c->state.work_gate->store(true);
    auto busy = lib.call("triage_scan_start", Json{{"unexpected", 1}});
    // Lowered before any assertion, since a failing ASSERT returns at once and would leave the
    // gate raised.
    lib.c->state.work_gate->store(false);
    ASSERT_FALSE(busy);
    EXPECT_FALSE(busy.error().empty());
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM jobs"), 0);

    // Rows whose words are not a key stay off the board; equal bytes order by groups, then by row.
    lib.exec("INSERT INTO triage_patterns(kind, dims_relation, format_relation, bytes_bucket, time_relation, "
             "folder_relation, group_count, reclaimable_bytes, sample_group_ids) VALUES "
             "('Exact','same','same','2x','same-day','same-folder', 9, 900, '[]'), "
             "('exact','same','same','3x','same-day','same-folder', 9, 900, '[]'), "
             "('exact','same','same','2x','same-day','same-folder', 1, 50, '[1]'), "
             "('exact','same','same','2x','same-day','cross-folder', 2, 50, '[2]'), "
             "('exact','same','same','2x','same-day','unknown', 1, 50, '[3]')");
    const Json cards = board(lib);
    // Five rows went in. The two with "Exact" and "3x" hold the most bytes, 900 each, and would
    // head the list if they were let through.
    ASSERT_EQ(cards.size(), 3u);
    EXPECT_EQ(cards[0]["folder_relation"], "cross-folder");
    EXPECT_EQ(cards[1]["folder_relation"], "same-folder");
    EXPECT_EQ(cards[2]["folder_relation"], "unknown");
    EXPECT_EQ(cards[1]["sample_group_ids"], Json::array({1}));

    // A row that cannot be read fails the board as a whole.
    lib.exec("CREATE TABLE keep_board AS SELECT * FROM triage_patterns; DROP TABLE triage_patterns; "
             "CREATE TABLE triage_patterns(id INTEGER PRIMARY KEY, kind TEXT, dims_relation TEXT, format_relation "
             "TEXT, bytes_bucket TEXT, time_relation TEXT, folder_relation TEXT, group_count INTEGER, member_count "
             "INTEGER, reclaimable_bytes INTEGER, sample_group_ids TEXT, scanned_at TEXT); "
             "INSERT INTO triage_patterns(kind, dims_relation, format_relation, bytes_bucket, time_relation, "
             "folder_relation, group_count, member_count, reclaimable_bytes, sample_group_ids, scanned_at) VALUES "
             "('exact','same','same','2x','same-day','same-folder', NULL, 0, 0, '[]', 'x')");
    // The words of this row form a good key, so it is not passed over like the rows above. Its
    // group_count is NULL, which the rebuilt table accepts because it declares no constraint on
    // that column, and that is what makes the read fail.
    auto broken = lib.call("triage_patterns");
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with("Orrerium could not read the duplicate patterns it found: ")) << broken.error();
}

// Runs the scan body as the runner does, for the job row `job`, with `workers` per batch.
jobs::JobOutcome run_scan(Library& lib, int64_t job, std::atomic<bool>& pause_flag,
                          std::function<uint64_t()> workers) {
    // Opens a second connection on the library's own folder. The groups written through the
    // Library are visible here, so this call does not empty a catalog that already exists.
    auto conn = std::move(*testing_support::fresh_catalog(lib.root));
    const auto settings = lib.c->state.settings_copy();
    auto heartbeat = std::make_shared<std::atomic<uint64_t>>(0);
    jobs::ProgressReporter progress("triage_scan", job, heartbeat, jobs::system_clock().now(), jobs::system_clock());
    const Json params{{"job_id", job}};
    const jobs::BodyChoice choice{"triage_scan", {}, {}, {}, {}};
    const std::string kind = "triage_scan";
    auto pause = core::make_flag(false);
    auto stop = core::make_flag(false);
    jobs::JobInputs in{conn, kind, lib.root, settings, params, choice, stop, pause, progress};
    // The scan asks this hook how many workers to use, and the tests use that moment as their
    // clock: it is the one point inside a run where they can count batches and raise the pause.
    triage::ScanTools tools{[&] {
        // The callback has to run before the flag is read. The pause test raises its flag inside
        // the callback, and in the other order the pause would arrive one batch late.
        const uint64_t n = workers();
        if (pause_flag.load()) pause->store(true);
        return n;
    }};
    return triage::run_triage_scan_job(in, tools);
}

TEST(TriageScan, APauseInTheTenthBatchResumesFromTheEighthWithOneOrTwoWorkers) {
    // Ten full batches of 512 and a last one of 100, 5220 groups in all. The pause thus falls well
    // after a save, with work still left to resume.
    constexpr int64_t kGroups = 10 * 512 + 100;
    // The board of a scan never interrupted, to compare with.
    Json expected;
    {
        Library lib;
        many_groups(lib, kGroups);
        lib.exec("INSERT INTO jobs(id, kind, state, params_json) VALUES (1, 'triage_scan', 'running', '{}')");
        std::atomic<bool> never{false};
        // Three workers here, against one and two below, so comparing the boards also shows that
        // the result does not depend on how a batch was split.
        ASSERT_EQ(run_scan(lib, 1, never, [] { return uint64_t{3}; }).kind, jobs::JobOutcome::Kind::Done);
        expected = board(lib);
        EXPECT_EQ(lib.text("SELECT state FROM triage_scan_meta"), "complete");
    }
    for (const uint64_t workers : {uint64_t{1}, uint64_t{2}}) {
        SCOPED_TRACE(fmt::format("{} worker(s)", workers));
        Library lib;
        many_groups(lib, kGroups);
        lib.exec("INSERT INTO jobs(id, kind, state, params_json) VALUES (7, 'triage_scan', 'running', '{}')");
        std::atomic<bool> raise{false};
        int batch = 0;
        // The eleventh call belongs to the tenth batch, because the first one comes before any
        // batch is read. The pause is therefore seen with the tenth batch read and the ninth
        // already done but not yet saved.
        const auto outcome = run_scan(lib, 7, raise, [&] {
            // The budget is asked once as the run starts, then once per batch after reading it.
            raise = ++batch == 1 + 10;
            return workers;
        });
        ASSERT_EQ(outcome.kind, jobs::JobOutcome::Kind::Paused) << outcome.error;
        // What is stored is the save after the eighth batch.
        EXPECT_EQ(lib.text("SELECT state FROM triage_scan_meta"), "partial");
        // 8 * 512 = 4096. Group ids here run from 1 without gaps, so the last id saved and the
        // number of groups saved are the same figure, and this check cannot tell the two apart.
        EXPECT_EQ(lib.number("SELECT checkpoint FROM jobs WHERE id=7"), 8 * 512);
        EXPECT_EQ(lib.number("SELECT groups_scanned FROM triage_scan_meta"), 8 * 512);
        EXPECT_EQ(lib.number("SELECT finished_at IS NULL FROM triage_scan_meta"), 1);
        EXPECT_EQ(outcome.progress["groups_scanned"], 8 * 512);
        // 5220 - 4096 = 1124. The outcome reports the saved position and not how far the run
        // really got, in step with what a resume will start from.
        EXPECT_EQ(outcome.progress["remaining"], kGroups - 8 * 512);
        const std::string started = lib.text("SELECT started_at FROM triage_scan_meta");

        // Resumed under the same job: the ninth and tenth batches are looked at again, once.
        std::atomic<bool> never{false};
        batch = 0;
        const auto resumed = run_scan(lib, 7, never, [&] {
            ++batch;
            return workers;
        });
        ASSERT_EQ(resumed.kind, jobs::JobOutcome::Kind::Done) << resumed.error;
        // The 1124 groups left make batches of 512, 512 and 100, so three calls after the one at
        // the start. A resume from the beginning would ask twelve times.
        EXPECT_EQ(batch, 1 + 3);
        EXPECT_EQ(lib.text("SELECT state FROM triage_scan_meta"), "complete");
        EXPECT_EQ(lib.number("SELECT groups_scanned FROM triage_scan_meta"), kGroups);
        EXPECT_EQ(lib.text("SELECT started_at FROM triage_scan_meta"), started);
        // Equal to the uninterrupted board, so the batches looked at twice were folded in once.
        // Had the paused run left its ninth batch in the stored counts, some group counts would be
        // too high.
        EXPECT_EQ(board(lib), expected);

        // A new scan (checkpoint 0) starts afresh over a partial board.
        lib.exec("UPDATE triage_scan_meta SET state='partial', groups_scanned=3");
        lib.exec("INSERT INTO jobs(id, kind, state, params_json) VALUES (8, 'triage_scan', 'running', '{}')");
        ASSERT_EQ(run_scan(lib, 8, never, [&] { return workers; }).kind, jobs::JobOutcome::Kind::Done);
        // Job 8 has no checkpoint, so the leftover partial state is thrown away. Continuing from
        // the stored 3 would end at 5223 instead of 5220.
        EXPECT_EQ(lib.number("SELECT groups_scanned FROM triage_scan_meta"), kGroups);
        EXPECT_EQ(board(lib), expected);
    }
}

TEST(TriageScan, AnEmptyLibraryCompletesAtOnceAndAPauseBetweenBatchesKeepsWhatWasFolded) {
    Library lib;
    lib.exec("INSERT INTO jobs(id, kind, state, params_json) VALUES (1, 'triage_scan', 'running', '{}')");
    std::atomic<bool> never{false};
    ASSERT_EQ(run_scan(lib, 1, never, [] { return uint64_t{1}; }).kind, jobs::JobOutcome::Kind::Done);
    EXPECT_EQ(lib.text("SELECT state || ' ' || groups_total FROM triage_scan_meta"), "complete 0");
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM triage_patterns"), 0);

    // A pattern's samples are its four lowest group ids.
    for (int64_t g : {44, 7, 30, 9, 31}) {
        // The groups are added out of order, so the sorted samples below cannot come from
        // insertion order. Member ids of ten times the group id, and one more, stay distinct: 70
        // and 71, 300 and 301, 310 and 311.
        lib.group(g);
        lib.member(g * 10, g, lib.photo(fmt::format("a{}.jpg", g)), 100);
        lib.member(g * 10 + 1, g, lib.photo(fmt::format("b{}.jpg", g)), 100);
    }
    lib.exec("INSERT INTO jobs(id, kind, state, params_json) VALUES (2, 'triage_scan', 'running', '{}')");
    ASSERT_EQ(run_scan(lib, 2, never, [] { return uint64_t{2}; }).kind, jobs::JobOutcome::Kind::Done);
    // group_concat would join the lists of several patterns, so this one list also shows that all
    // five groups fell into a single pattern. Group 44 is the highest id and is left out of the
    // samples, yet it counts in the five below.
    EXPECT_EQ(lib.text("SELECT group_concat(sample_group_ids) FROM triage_patterns"), "[7,9,30,31]");
    EXPECT_EQ(lib.number("SELECT group_count FROM triage_patterns"), 5);
}

// The refusals are met one at a time: each step repairs just the cause of the last sentence, so
// the next check in line has to answer. Moving a check in the command changes which sentence comes
// back here.
TEST(TriageApply, EveryRefusalInOrderThenTheJobTrashesTheCopiesOfMatchingGroups) {
    Library lib;
    const std::string key = "exact|same|same|near-identical|same-second|same-folder";
    const auto apply = [&](const std::string& k) { return lib.call("triage_apply_start", Json{{"patternKey", k}}); };
    // An ASSERT inside this lambda leaves the lambda only, so after a failed refusal the test goes
    // on to the next step.
    const auto refused = [&](const std::string& k, const std::string& sentence) {
        auto a = apply(k);
        ASSERT_FALSE(a) << k;
        EXPECT_EQ(a.error(), sentence);
    };

    // The gate first, even for a key that is no pattern; then the key, even without a library.
    lib.c->state.work_gate->store(true);
    refused("nonsense", "An import is running \u2014 pause it before deleting.");
    lib.c->state.work_gate->store(false);
    auto s = lib.c->state.settings_copy();
    s.library_root.reset();
    lib.c->state.replace_settings(s);
    refused("exact|same|same|near-identical|same-second", "That is not a pattern Orrerium recognises.");
    refused(key, "no library configured");
    s.library_root = lib.root.string();
    lib.c->state.replace_settings(s);
    for (const Json& bad : {Json(5), Json(nullptr)}) {
        auto a = lib.call("triage_apply_start", Json{{"patternKey", bad}});
        ASSERT_FALSE(a);
        EXPECT_TRUE(a.error().starts_with("invalid args `patternKey` for command `triage_apply_start`")) << a.error();
    }

    refused(key, "There is no pattern board yet. Press \u201cFind patterns\u201d first.");
    lib.exec("INSERT INTO triage_scan_meta(id, state, groups_total) VALUES (1, 'partial', 0)");
    refused(key, "That scan is partial, not finished \u2014 a part-way count is not a total, so nothing can be "
                 "approved from it. Find patterns again and let it finish.");

    // Groups 1 and 2 match the key (one folder); group 3 is cross-folder; group 4 is a RAW+JPEG pair.
    for (int64_t g = 1; g <= 3; ++g) {
        lib.group(g);
        lib.member(g * 10, g, lib.photo(fmt::format("keep{}.jpg", g), 50), 50);
        lib.member(g * 10 + 1, g, lib.photo(fmt::format("copy{}.jpg", g), 50), 50,
                   g == 3 ? "source_path='/other/x.jpg'" : "");
    }
    lib.group(4, "similar");
    lib.member(40, 4, lib.photo("IMG_4.CR2", 50), 50, "format='cr2'");
    lib.member(41, 4, lib.photo("img_4.jpg", 50), 50);
    lib.exec("UPDATE triage_scan_meta SET state='complete', groups_total=3");
    // Four groups are open now against the three stored. The pair in group 4 counts too, since
    // this comparison is about open groups and not about those that match the key.
    refused(key, "Your library has gained duplicates since this scan (4 groups now, 3 when it ran), so this card no "
                 "longer shows what would happen. Find patterns again first.");
    // With 5 stored and 4 open the check lets the call through to the next refusal. Only growth
    // since the scan makes a card stale; groups resolved in the meantime do not.
    lib.exec("UPDATE triage_scan_meta SET groups_total=5");
    refused(key, "That pattern is not on the current board. Find patterns again.");
    lib.exec("INSERT INTO triage_patterns(kind, dims_relation, format_relation, bytes_bucket, time_relation, "
             "folder_relation, group_count) VALUES ('exact','same','same','near-identical','same-second',"
             "'same-folder', 0)");
    refused(key, "That pattern has no groups left in it.");
    // The stored 3 is more than the two groups that really match. It only has to be above zero to
    // let the job start, and the job does its own matching.
    lib.exec("UPDATE triage_patterns SET group_count=3");

    auto started = apply(key);
    ASSERT_TRUE(started) << started.error();
    const int64_t job = started->get<int64_t>();
    // The job stores the key and not a list of group ids, so which groups it touches is decided
    // when it runs.
    EXPECT_EQ(lib.text(fmt::format("SELECT params_json FROM jobs WHERE id={}", job)),
              R"({"selector":{"op":"triage_pattern","pattern_key":")" + key + R"("}})");
    ASSERT_EQ(lib.wait(job), "done") << lib.job_error(job);
    const Json out = Json::parse(lib.text(fmt::format("SELECT progress_json FROM jobs WHERE id={}", job)));
    EXPECT_EQ(out["pattern_groups_matched"], 2);
    // Matched and skipped add up to 3 while 4 groups are open, so the skipped figure is not simply
    // the number of groups left alone.
    EXPECT_EQ(out["pattern_groups_skipped"], 1);
    // One copy from each of the two matching groups, so one photo of each stays in the library.
    // Groups 3 and 4 remain open and lose nothing.
    EXPECT_EQ(out["photos_removed"], 2);
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM dup_groups WHERE resolved_at IS NOT NULL"), 2);
    EXPECT_EQ(lib.text("SELECT group_concat(id) FROM dup_groups WHERE resolved_at IS NULL ORDER BY id"), "3,4");
    EXPECT_EQ(lib.text("SELECT summary FROM undo_journal"), "Approved a duplicate pattern \u2014 2 copies sent to the Trash");
}

}  // namespace
