// The photo-training ledger read strictly, written back whole, withdrawn when photo training is
// turned off; the channel's status and its send, which always refuses.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <sstream>

#include "core/dates.h"
#include "steward/photo_channel.h"
#include "support/library_test.h"

namespace photo_channel_test {

using core::Json;
namespace fs = std::filesystem;

// A complete entry, with an upload id and a null last error. Tests start from this and spoil or
// remove one key at a time, so a refusal can be put down to that key.
Json entry(const std::string& id, const std::string& state, int64_t bytes = 1, const std::string& day = "2024-05-01") {
    return Json{{"sample_id", id},       {"photo_hash", "h-" + id}, {"category", "memes"},  {"day", day},
                {"state", state},        {"sealed_bytes", bytes},   {"sha256", "abc"},      {"chunks", 2},
                {"chunks_sent", 1},      {"upload_id", "up-" + id}, {"attempts", 3},        {"last_try_epoch", -5},
                {"last_error", nullptr}};
}

// Gives the local calendar date in the form the ledger's day field uses. The ten characters and
// their terminator fit the buffer.
std::string days_ago(int days) {
    const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() -
                                                               std::chrono::hours(24 * days));
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

class PhotoChannel : public testing_support::LibraryTest {
  protected:
    fs::path dot() { return lib / ".orrerium"; }
    fs::path file() { return dot() / "photo_channel.json"; }
    // Takes raw text, so that a test can store a ledger that is not valid JSON; the overload below
    // builds a well-formed one.
    void write(const std::string& text) {
        fs::create_directories(dot());
        std::ofstream(file(), std::ios::binary) << text;
    }
    void write(const std::vector<Json>& entries, Json cursors = Json::object(), int version = 1) {
        // The note differs from the default one, so a rewrite that put in its own note instead of
        // keeping the one it read would show.
        Json j = {{"version", version}, {"note", "as read"}, {"cursors", cursors}, {"entries", entries}};
        write(j.dump(2));
    }
    std::string slurp() {
        std::ifstream in(file(), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Changes one flag in a copy and puts the whole copy back, so the other settings stay as they
    // were.
    void switch_on(bool on) {
        auto s = c.state.settings_copy();
        s.training_photos_opt_in = on;
        c.state.replace_settings(s);
    }
};

TEST_F(PhotoChannel, NoLedgerReadsEmptyAndWithdrawingWritesNothing) {
    // The folder is removed first, so that its absence at the end proves neither reading nor
    // withdrawing created it.
    fs::remove_all(dot());
    const auto l = photo_channel::load_ledger(lib);
    EXPECT_EQ(l.version, 1u);
    EXPECT_EQ(l.note, photo_channel::kLedgerNote);
    EXPECT_TRUE(l.cursors.empty());
    EXPECT_TRUE(l.entries.empty());
    photo_channel::withdraw_queued(lib);
    EXPECT_FALSE(fs::exists(dot()));
}

TEST_F(PhotoChannel, DamagedOrForeignLedgersReadEmptyAndStayUntouched) {
    // The upload id and the last error may be missing, and the case built from this entry is the
    // one that must be readable. Leaving out sha256, in contrast, spoils the ledger.
    Json no_upload = entry("a", "queued");
    no_upload.erase("upload_id");
    no_upload.erase("last_error");
    Json missing = entry("a", "queued");
    missing.erase("sha256");
    Json too_many_chunks = entry("a", "queued");
    // One past the largest unsigned 32-bit value; it must be refused, not wrapped round to 0.
    too_many_chunks["chunks"] = 4294967296LL;
    Json bad_state = entry("a", "queued");
    bad_state["state"] = "Queued";
    Json negative_u32 = entry("a", "queued");
    negative_u32["attempts"] = -1;
    // One bad entry makes the whole ledger read as empty. A repeated key, trailing text, a byte
    // order mark and another version do the same, while an unknown top-level key is accepted.
    struct Case {
        std::string text;
        bool readable;
    } cases[] = {
        {Json{{"version", 2}, {"note", "n"}, {"cursors", Json::object()}, {"entries", Json::array()}}.dump(), false},
        {Json{{"version", 1}, {"note", "n"}, {"cursors", Json::object()}, {"entries", {missing}}}.dump(), false},
        {Json{{"version", 1}, {"note", "n"}, {"cursors", Json::object()}, {"entries", {too_many_chunks}}}.dump(), false},
        {Json{{"version", 1}, {"note", "n"}, {"cursors", Json::object()}, {"entries", {bad_state}}}.dump(), false},
        {Json{{"version", 1}, {"note", "n"}, {"cursors", Json::object()}, {"entries", {negative_u32}}}.dump(), false},
        {R"({"version":1,"version":1,"note":"n","cursors":{},"entries":[]})", false},
        {R"({"version":1,"note":"n","cursors":{},"entries":[]} x)", false},
        {"\xEF\xBB\xBF{\"version\":1,\"note\":\"n\",\"cursors\":{},\"entries\":[]}", false},
        {"[]", false},
        {Json{{"version", 1}, {"note", "n"}, {"cursors", {{"a", 1}}}, {"entries", {no_upload}}, {"extra", 1}}.dump(),
         true},
    };
    for (const auto& c : cases) {
        write(c.text);
        const auto l = photo_channel::load_ledger(lib);
        // Several refused cases hold no entries to begin with, so this check alone says little
        // about them. For those, the unchanged file after the withdrawal is what counts.
        EXPECT_EQ(!l.entries.empty(), c.readable) << c.text;
        photo_channel::withdraw_queued(lib);
        // The readable ledger is left out because its queued entry is withdrawn, which rewrites
        // the file.
        if (!c.readable) EXPECT_EQ(slurp(), c.text);  // never overwritten
    }
}

TEST_F(PhotoChannel, WithdrawalRefusesQueuedSamplesOnly) {
    fs::create_directories(dot() / "photo_outbox");
    for (const char* id : {"q1", "q2", "s1"}) std::ofstream(dot() / "photo_outbox" / (std::string(id) + ".sealed")) << id;
    // With backslashes taken as separators, "..\..\evil" would lead from the outbox to this file.
    // It must survive, since a sample id from the ledger must not reach outside the outbox.
    std::ofstream(lib / "evil.sealed") << "keep me";
    Json extra = entry("q2", "queued");
    extra["unknown_key"] = true;
    write({entry("q1", "queued", -7), entry("s1", "sent"), extra, entry("..\\..\\evil", "queued"),
           entry("../evil", "queued"), entry("C:evil", "queued")},
          Json{{"b", 2}, {"a", -1}});
    photo_channel::withdraw_queued(lib);

    auto after = Json::parse(slurp());
    EXPECT_EQ(after["note"], "as read");
    // The cursors went in as b, a and come out sorted, with the negative value intact.
    EXPECT_EQ(after["cursors"].dump(), R"({"a":-1,"b":2})");
    const auto& e = after["entries"];
    ASSERT_EQ(e.size(), 6u);
    // Index 1 is the sent sample. The three entries with path-like ids are refused like the
    // others, although no file is removed for them.
    for (int i : {0, 2, 3, 4, 5}) {
        EXPECT_EQ(e[i]["state"], "refused") << i;
        EXPECT_TRUE(e[i]["upload_id"].is_null());
        EXPECT_EQ(e[i]["last_error"], photo_channel::kTrainingTurnedOff);
    }
    // A sent sample keeps every field, its upload id included; its sealed file stays as well.
    EXPECT_EQ(e[1], entry("s1", "sent"));
    EXPECT_EQ(e[0]["sealed_bytes"], -7);
    EXPECT_EQ(e[0]["last_try_epoch"], -5);
    // An unknown key does not make an entry unreadable, but it is not carried through the rewrite.
    EXPECT_FALSE(e[2].contains("unknown_key"));
    EXPECT_FALSE(fs::exists(dot() / "photo_outbox/q1.sealed"));
    EXPECT_FALSE(fs::exists(dot() / "photo_outbox/q2.sealed"));
    EXPECT_TRUE(fs::exists(dot() / "photo_outbox/s1.sealed"));
    EXPECT_TRUE(fs::exists(lib / "evil.sealed"));
    for (const auto& e : fs::directory_iterator(dot()))  // no temporary file left behind
        EXPECT_NE(e.path().extension(), ".tmp") << e.path();
    // Key order of an entry as written.
    EXPECT_EQ(e[0].begin().key(), "sample_id");
    EXPECT_EQ((--e[0].end()).key(), "last_error");
}

TEST_F(PhotoChannel, StatusCountsTheLedger) {
    Json refused_today = entry("r", "refused", 5, core::today_ymd());
    refused_today["last_error"] = "second";
    Json first_err = entry("f", "refused");
    first_err["last_error"] = "first";
    // Order matters here: both refused entries carry an error, and the status reports the one
    // later in the ledger, "second".
    write({first_err, refused_today, entry("q", "queued", 10, core::today_ymd()), entry("w7", "sent", 1, days_ago(7)),
           entry("w8", "sent", 1, days_ago(8)), entry("x", "sent", 1, "x")});
    switch_on(false);
    Json s = ok("photo_channel_status");
    EXPECT_EQ(s["enabled"], false);
    EXPECT_EQ(s["waiting"], 1);
    // Only the queued sample counts, at 10 bytes; the refused one's 5 are left out.
    EXPECT_EQ(s["waiting_bytes"], 10);
    EXPECT_EQ(s["sent_this_week"], 2);  // seven days ago and "x", not eight
    // Counts by day whatever the state: the refused sample and the queued one both carry today's
    // date.
    EXPECT_EQ(s["prepared_today"], 2);
    EXPECT_EQ(s["last_refusal"], "second");
    EXPECT_EQ(s["blocked"], "Photo training: off.");
    EXPECT_EQ(s["line"], "Photo training: off");
    EXPECT_EQ(s["key_configured"], false);
    EXPECT_EQ(s["day_cap"], 200);
    EXPECT_EQ(s.begin().key(), "enabled");
    EXPECT_EQ((--s.end()).key(), "endpoint");

    switch_on(true);
    s = ok("photo_channel_status");
    EXPECT_EQ(s["blocked"], photo_channel::kBlockedOn);
    EXPECT_EQ(s["line"], "Photo training: on \u2014 no server key yet, so nothing can be sent");
    // Taken before both attempts to send, so the comparison at the end shows that neither refusal
    // touched the ledger.
    const std::string before = slurp();
    EXPECT_EQ(refused("photo_channel_send"), photo_channel::kBlockedOn);
    switch_on(false);
    EXPECT_EQ(refused("photo_channel_send"), "Photo training: off.");
    EXPECT_EQ(slurp(), before);
}

TEST_F(PhotoChannel, TheOutboxIsFullByCountOrBytes) {
    // Either limit is enough: 24 queued samples of one byte, or one sample of 134217728 bytes. The
    // second case stays under both, since 134217727 / 23 rounds down to 5835553 and 23 of those
    // make 134217719.
    struct Case {
        std::vector<Json> entries;
        bool full;
    } cases[] = {
        {std::vector<Json>(24, entry("q", "queued", 1)), true},
        {std::vector<Json>(23, entry("q", "queued", 134217727 / 23)), false},
        {{entry("q", "queued", 134217728)}, true},
        {{}, false},
    };
    for (const auto& c : cases) {
        write(c.entries);
        EXPECT_EQ(ok("photo_channel_status")["full"], c.full) << c.entries.size();
    }
}

// A plain TEST, because the fixture brings a library with it and this refusal needs there to be
// none.
TEST(PhotoChannelCommands, RefuseWithoutALibrary) {
    testing_support::TempHome home;
    testing_support::Commands c;
    for (const char* name : {"photo_channel_status", "photo_channel_send"}) {
        auto a = c.call(name);
        ASSERT_FALSE(a);
        EXPECT_EQ(a.error(), "no library configured");
    }
}

}  // namespace photo_channel_test
