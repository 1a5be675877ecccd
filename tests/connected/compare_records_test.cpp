// The comparison's report as it is stored and read back, the resume prints, the checksum
// rule and the checkpoint writer.
#include <gtest/gtest.h>

#include "connected/compare.h"
#include "support/job_fixture.h"

namespace connected_compare_records_test {

using compare::CompareReport;
using compare::Print;
using core::Json;

// Builds a print that differs from its siblings in byte 0 alone, so the first byte decides how the
// prints sort. The fill has to run before the assignment, or it would overwrite that byte.
Print print_of(unsigned char first, unsigned char fill = 0x11) {
    Print p;
    p.fill(fill);
    p[0] = first;
    return p;
}

TEST(CompareRecords, ReportIsStoredCompactWithSortedKeysAndPrintsOnlyWhenThereAreSome) {
    CompareReport r;
    r.phase = "comparing";
    r.address = "http://nas.lan:2283";
    r.server.listed = 3;
    r.tally.matched_files = 2;
    r.library_total = 9;
    r.current = "a.jpg";
    // Comparing the whole text pins the key order, the lack of whitespace and the fact that zero
    // counters are still written. It also shows that an empty resume_prints leaves its key out
    // altogether. A new report field changes this string, so the two must be edited together.
    EXPECT_EQ(r.serialize().dump(),
              R"({"address":"http://nas.lan:2283","current":"a.jpg","library_total":9,"phase":"comparing",)"
              R"("server":{"bytes_known":0,"external_library":0,"fingerprinted":0,"listed":3,"repeated":0,)"
              R"("unreadable":0,"videos":0,"without_fingerprint":0},"tally":{"local_bytes_read":0,"local_checked":0,)"
              R"("local_read":0,"local_skipped_by_size":0,"local_unreadable":0,"matched_assets":0,"matched_bytes":0,)"
              R"("matched_files":2}})");
    r.resume_prints = "AAAA";
    EXPECT_EQ(r.serialize()["resume_prints"], "AAAA");
}

TEST(CompareRecords, StoredReportsReadWithDefaultsOrNotAtAll) {
    // Unknown keys are skipped, and missing ones, whether whole sections or single counters, fall
    // back to zero or empty text.
    auto only_server = CompareReport::read(R"({"server":{"listed":3},"unknown":[1]})");
    ASSERT_TRUE(only_server);
    EXPECT_EQ(only_server->server.listed, 3u);
    EXPECT_EQ(only_server->server.repeated, 0u);
    EXPECT_EQ(only_server->phase, "");
    EXPECT_EQ(only_server->tally.local_checked, 0u);
    // One bad part rejects the whole report, with no partial result. The cases are, in order: a
    // repeated key, a number where text belongs, a negative count, an array in place of an object,
    // text after the closing brace, a top-level array and a fractional count.
    for (const char* bad : {R"({"tally":{"local_read":1,"local_read":2}})", R"({"phase":3})",
                            R"({"server":{"listed":-1}})", R"({"server":[]})", "{}x", "[]", R"({"library_total":1.5})"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(CompareReport::read(bad));
    }
}

TEST(CompareRecords, ResumePrintsAreSortedPaddedBase64OfWholePrints) {
    // 0xFF must sort last, which holds only if bytes compare as unsigned.
    const Print a = print_of(0x01), b = print_of(0x02), c = print_of(0xFF);
    EXPECT_EQ(compare::encode_prints({}), "");
    // A print is 20 bytes, so the padding cycles with the count: 20 bytes leave 2 over and give 28
    // characters with one "=", 40 leave 1 over and give 56 with two, and 60 divide evenly into 80
    // with none.
    EXPECT_EQ(compare::encode_prints({a}).size(), 28u);
    EXPECT_TRUE(compare::encode_prints({a}).ends_with("=") && !compare::encode_prints({a}).ends_with("=="));
    EXPECT_EQ(compare::encode_prints({a, b}).size(), 56u);
    EXPECT_TRUE(compare::encode_prints({a, b}).ends_with("=="));
    EXPECT_EQ(compare::encode_prints({a, b, c}).size(), 80u);
    EXPECT_EQ(compare::encode_prints({a, b, c}).find('='), std::string::npos);

    // The same matches give the same text whatever order they were found in.
    compare::ServerIndex one, two;
    for (auto p : {c, a, b}) one.prints[p].matched = true;
    for (auto p : {b, c, a}) two.prints[p].matched = true;
    // Indexing inserts a default entry whose matched flag stays false, so matched_prints has to
    // filter on the flag rather than return every key.
    two.prints[print_of(0x05)];  // listed, never matched
    EXPECT_EQ(compare::matched_prints(one), (std::vector<Print>{a, b, c}));
    EXPECT_EQ(compare::encode_prints(compare::matched_prints(one)), compare::encode_prints(compare::matched_prints(two)));

    auto back = compare::decode_prints(compare::encode_prints({a, c}));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, (std::vector<Print>{a, c}));
    // 39 bytes are no whole number of prints; 40 are two.
    const std::string b39 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";  // 52 characters: 39 bytes
    EXPECT_FALSE(compare::decode_prints(b39));
    // The extra group adds one byte, 39 + 1 = 40. Both prints are then identical, and the decoder
    // keeps the repeat instead of merging or refusing it.
    auto forty = compare::decode_prints(b39 + "AA==");
    ASSERT_TRUE(forty);
    EXPECT_EQ(forty->size(), 2u);
}

TEST(CompareRecords, ChecksumsAreExactlyTwentyBytesOfCanonicalBase64) {
    const std::string twenty = "qUqP5cyxm6YcTAhz05Hph5gvu9M=";  // SHA-1 of "test"
    struct Case {
        std::string text;
        bool ok;
    };
    // Whitespace around the text is tolerated, but the encoding itself must be exact. 27
    // characters carry 162 bits for 160 bits of data, so the last two must be zero: "M" is 001100
    // and passes, "N" is 001101 and fails.
    const Case cases[] = {
        {twenty, true},
        {"  " + twenty + "\n", true},
        {"qUqP5cyxm6YcTAhz05Hph5gvu9M", false},     // padding left off
        {"qUqP5cyxm6YcTAhz05Hph5gvu9N=", false},    // stray bits after the last byte
        {"qUqP5cyxm6YcTAhz05Hph5gvuw==", false},    // 19 bytes
        {"qUqP5cyxm6YcTAhz05Hph5gvu9MA", false},    // 21 bytes
        {"qUqP5cyxm6YcTAhz05Hph5gv-9M=", false},    // the URL alphabet
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(compare::decode_checksum(c.text).has_value(), c.ok);
    }
}

TEST(CompareRecords, CheckpointWritesTheRowOnlyWithAJobId) {
    testing_support::JobLibrary lib;
    lib.exec("INSERT INTO jobs(id, kind, state) VALUES (4, 'catalog_export', 'running')");
    auto conn = lib.catalog();
    CompareReport r;
    r.phase = "comparing";
    // Without a job id the call leaves the row as it was inserted, with checkpoint 0 and progress
    // "{}".
    compare::save_checkpoint(conn, std::nullopt, 77, r);
    EXPECT_EQ(lib.number("SELECT checkpoint FROM jobs WHERE id=4"), 0);
    EXPECT_EQ(lib.text("SELECT progress_json FROM jobs WHERE id=4"), "{}");
    compare::save_checkpoint(conn, 4, 77, r);
    EXPECT_EQ(lib.number("SELECT checkpoint FROM jobs WHERE id=4"), 77);
    EXPECT_EQ(lib.text("SELECT progress_json FROM jobs WHERE id=4"), r.serialize().dump());

    // The first argument alone picks the kind, true for cancelled and false for paused. The
    // matched prints are passed separately and end up encoded in the outcome's progress, although
    // r.resume_prints was never set here.
    const auto paused = compare::stopped_outcome(false, r, {print_of(1)});
    const auto cancelled = compare::stopped_outcome(true, r, {print_of(1)});
    EXPECT_EQ(paused.kind, jobs::JobOutcome::Kind::Paused);
    EXPECT_EQ(cancelled.kind, jobs::JobOutcome::Kind::Cancelled);
    EXPECT_EQ(paused.progress["resume_prints"], compare::encode_prints({print_of(1)}));
}

}  // namespace connected_compare_records_test
