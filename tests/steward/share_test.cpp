// Lesson sharing is held at every step: the status says why, the start refuses, the parcel
// preview measures a parcel that is never sealed, and no request reaches the relay, whatever
// the switch says. The disclosure is the same text every time, with or without a library.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "steward/steward_lesson.h"
#include "steward/steward_outbox.h"
#include "jobs/executor.h"
#include "jobs/progress.h"
#include "support/library_test.h"
#include "support/recording_host.h"
#include "support/temp_dir.h"
#include "support/tls_test_server.h"
#include "updates/updater.h"

namespace steward_share_test {

using core::Json;
namespace fs = std::filesystem;

// The vendor relay, counting every request of any kind that reaches it.
class CountingRelay {
  public:
    // One handler answers 200 to every path under GET, POST and PUT, so a command that did call
    // out would succeed and still be caught by the count.
    explicit CountingRelay(const fs::path& dir) : http_(dir, "relay") {
        auto count = [this](const httplib::Request&, httplib::Response& res) {
            ++requests;
            res.status = 200;
        };
        http_.server().Get(".*", count);
        http_.server().Post(".*", count);
        http_.server().Put(".*", count);
        http_.start();
        // From here the updater hands out this server's address and the CA file its certificate is
        // checked against. The override is set through a free function, so it applies to the whole
        // test process until the destructor clears it.
        updater::set_relay_for_tests(updater::RelayEndpoint{http_.origin(), http_.authority().ca_file.string()});
    }
    // The override goes before the server stops, so code that asks for the relay in between is not
    // given the address of a dead one.
    ~CountingRelay() {
        updater::set_relay_for_tests(std::nullopt);
        http_.stop();
    }
    std::string origin() const { return http_.origin(); }
    // Atomic because the server's own threads add to it while the test thread reads it.
    std::atomic<int> requests{0};

  private:
    // Declared after the counter, so it is built later and destroyed first: the handlers hold
    // `this` and need the counter for as long as the server lives.
    testing_support::TlsTestServer http_;
};

// Each test gets its own library and relay. Tests put the state they need into the catalog and
// settings directly, then run the commands and look at the answers, the tables and the relay's
// count.
class Share : public testing_support::LibraryTest {
  protected:
    // Must stay above `relay`, which is built from this folder's path and has to be gone before
    // the folder is.
    testing_support::TempDir tls;
    CountingRelay relay{tls.path()};

    // A trainer key set by one test would otherwise still be there for the next, and a status
    // expected to say that the key is missing would give the later reason instead. The relay
    // override needs no line here, since the relay's destructor clears it.
    void TearDown() override { steward_lesson::set_trainer_key_for_tests(std::nullopt); }

    // Three states matter: on, off, and never chosen (nullopt). The rest of the settings is copied
    // back unchanged, so the library stays the one under test.
    void sharing(std::optional<bool> on) {
        auto s = c.state.settings_copy();
        s.steward_sharing = on;
        c.state.replace_settings(s);
    }
    // `n` held lessons: every `unknown_every`-th one sorted into Unknown (0: none).
    void hold(int n, int unknown_every = 0, const std::string& chosen = "memes") {
        // One transaction for all rows: with up to 20000 inserts, a commit for each would make the
        // tests very slow.
        auto conn = catalog();
        ASSERT_TRUE(conn.exec("BEGIN"));
        auto st = conn.prepare(
            "INSERT INTO steward_lessons(chosen, guess, confidence, score, threshold, signals, evidence, day) "
            "VALUES (?1, 'memes', 0.9, 80, 60, 'no_exif,text_density', '~caption_band', '2024-05-01')");
        ASSERT_TRUE(st);
        // Counting from 1 makes `hold(10, 3)` mark lessons 3, 6 and 9, and `hold(4, 1)` mark all
        // four. A second call adds to what is held and replaces nothing.
        for (int i = 1; i <= n; ++i) {
            // SQLite refuses new bindings on a statement that has run and has not been reset.
            st->reset();
            // The test for zero comes first, so the default never reaches a modulo by zero.
            st->bind(1, unknown_every && i % unknown_every == 0 ? std::string("unknown") : chosen);
            ASSERT_TRUE(st->run());
        }
        ASSERT_TRUE(conn.exec("COMMIT"));
    }
};

TEST_F(Share, StatusSaysWhyLessonsWait) {
    hold(12);
    sharing(false);
    Json s = ok("steward_share_status");
    // The whole object is compared, so a member added to the status or dropped from it fails here
    // too.
    EXPECT_EQ(s, Json::parse(R"({"enabled":false,"beta_consent":false,"release_flag":"STEWARD_SHARING_BETA_CONSENT",
        "pending":12,"batches":0,"bytes":0,"full":false,"blocked":"Sharing what the sorter learns is switched off.",
        "last_error":null,"endpoint":")" + relay.origin() + R"(/steward/steward.php?action=steward_submit"})"));
    sharing(std::nullopt);  // absent counts as off
    EXPECT_EQ(ok("steward_share_status")["blocked"], steward_outbox::kSharingOff);

    // The reasons come in a fixed order: the switch, then the trainer key, then the credential.
    // Each step here removes one reason and the next shows. Nothing in this test supplies a
    // credential, so the last one stays.
    sharing(true);
    EXPECT_EQ(ok("steward_share_status")["blocked"], steward_outbox::kNoTrainerKey);
    steward_lesson::set_trainer_key_for_tests(std::string(64, 'A'));
    EXPECT_EQ(ok("steward_share_status")["blocked"], steward_outbox::kNoCredential);

    // Each blob is one byte long, so the expected 35 (10 + 20 + 5) can only come from the `bytes`
    // column. The last row has no error, and its NULL must not hide the 'newest' of the row before
    // it.
    exec("INSERT INTO steward_outbox(batch_id, sealed, bytes, lessons, last_error) VALUES "
         "('a', x'00', 10, 1, 'first'), ('b', x'00', 20, 1, 'newest'), ('c', x'00', 5, 1, NULL)");
    s = ok("steward_share_status");
    EXPECT_EQ(s["batches"], 3);
    EXPECT_EQ(s["bytes"], 35);
    EXPECT_EQ(s["last_error"], "newest");
    EXPECT_EQ(s["beta_consent"], false);
    EXPECT_EQ(relay.requests.load(), 0);
}

TEST_F(Share, StatusIsFullAtTheCapAndSurvivesAMissingOutbox) {
    // The cap is reached at exactly 20000: 19999 lessons are not yet full, and the one added next
    // makes them so.
    hold(19999);
    EXPECT_EQ(ok("steward_share_status")["full"], false);
    hold(1);
    EXPECT_EQ(ok("steward_share_status")["full"], true);
    // Without the table the outbox figures fall back to zero and null, while the lessons, kept in
    // their own table, are still counted.
    exec("DROP TABLE steward_outbox");
    const Json s = ok("steward_share_status");
    EXPECT_EQ(s["batches"], 0);
    EXPECT_EQ(s["bytes"], 0);
    EXPECT_TRUE(s["last_error"].is_null());
    EXPECT_EQ(s["pending"], 20000);
}

TEST_F(Share, StartAlwaysRefusesAndReachesNothing) {
    hold(3);
    // The first case has a well-formed key and is still refused for the switch, which shows that
    // the switch is looked at first. The key of 63 letters and a "g" has the right length, so only
    // the check of its characters can refuse it.
    struct Case {
        std::optional<bool> on;
        std::optional<std::string> key;
        std::string refusal;
    } cases[] = {
        {false, std::string(64, 'a'), steward_outbox::kSharingOff},
        {std::nullopt, std::nullopt, steward_outbox::kSharingOff},
        {true, std::nullopt, "a steward public key is 64 hex characters"},
        {true, std::string(63, 'a') + "g", "a steward public key is 64 hex characters"},
        {true, std::string(64, 'a'), steward_outbox::kNoCredential},
    };
    for (const auto& cs : cases) {
        sharing(cs.on);
        steward_lesson::set_trainer_key_for_tests(cs.key);
        EXPECT_EQ(refused("steward_share_start"), cs.refusal);
    }
    // The refusal comes before anything is queued: there is no job row, not even a failed one, and
    // the three lessons are still held.
    EXPECT_EQ(catalog().query_int("SELECT COUNT(*) FROM jobs")->value_or(-1), 0);
    EXPECT_EQ(catalog().query_int("SELECT COUNT(*) FROM steward_outbox")->value_or(-1), 0);
    EXPECT_EQ(catalog().query_int("SELECT COUNT(*) FROM steward_lessons")->value_or(-1), 3);
    EXPECT_EQ(relay.requests.load(), 0);
}

// The program's own body for the kind: it reports "preparing", then ends failed with the
// start command's sentence for the switch it was run under; it writes nothing and reaches
// nothing.
TEST_F(Share, TheJobBodyPreparesThenEndsWithTheHeldSentence) {
    hold(4);
    testing_support::RecordingHost host;
    auto conn = catalog();
    const auto table = jobs::program_kind_table();
    ASSERT_NE(table.find("steward_share"), nullptr);
    struct Case {
        std::optional<bool> on;
        std::optional<std::string> key;
        std::string sentence;
    } cases[] = {
        {false, std::string(64, 'b'), steward_outbox::kSharingOff},
        {std::nullopt, std::string(64, 'b'), steward_outbox::kSharingOff},
        {true, std::string(64, 'x'), "a steward public key is 64 hex characters"},
        {true, std::string(64, 'B'), steward_outbox::kNoCredential},
    };
    for (const auto& cs : cases) {
        // Drops the events of the case before, so the count of one below belongs to this run
        // alone.
        host.clear();
        steward_lesson::set_trainer_key_for_tests(cs.key);
        settings::Settings s = c.state.settings_copy();
        // This copy is never stored in `c.state`: the body has to take the switch from the
        // settings it is handed. The key, in contrast, reaches it through the process-wide
        // override.
        s.steward_sharing = cs.on;
        auto heartbeat = std::make_shared<std::atomic<uint64_t>>(0);
        jobs::ProgressReporter progress("steward_share", 7, heartbeat, jobs::system_clock().now(),
                                        jobs::system_clock());
        const auto outcome = jobs::execute_with(table, conn, "steward_share", lib, s, Json::object(), core::make_flag(),
                                                core::make_flag(), progress);
        EXPECT_EQ(outcome.kind, jobs::JobOutcome::Kind::Failed);
        EXPECT_EQ(outcome.error, cs.sentence);
        const auto beats = host.payloads("job_progress");
        ASSERT_EQ(beats.size(), 1u);
        EXPECT_EQ(beats[0]["detail"], (Json{{"phase", "preparing"}, {"started", true}}));
        EXPECT_EQ(beats[0]["kind"], "steward_share");
    }
    EXPECT_EQ(conn.query_int("SELECT COUNT(*) FROM steward_outbox")->value_or(-1), 0);
    EXPECT_EQ(conn.query_int("SELECT COUNT(*) FROM steward_lessons")->value_or(-1), 4);
    EXPECT_EQ(relay.requests.load(), 0);
}

TEST_F(Share, PreviewOfNoLessons) {
    // A total that is no number is read as 0 and does not fail the preview.
    exec("INSERT INTO steward_meta(key, value) VALUES ('lessons_sent_total', 'x')");
    const Json p = ok("steward_parcel_preview");
    EXPECT_EQ(p, Json::parse(R"({"lessons_waiting":0,"lessons":0,"parcels":0,"fields":0,"bytes_sealed":0,
        "class":"labels","consent_purpose":"steward_training_share","consent_granted_at":"","by_category":{},
        "endpoint":")" + relay.origin() + R"(/steward/steward.php?action=steward_submit","queued_parcels":0,
        "lessons_sent_total":0,"last_send_at":null,"blocked":"Sharing what the sorter learns is switched off."})"));
    // Sharing off: no install id is made.
    EXPECT_FALSE(fs::exists(lib / ".orrerium" / "install_id.txt"));
}

TEST_F(Share, PreviewOfSevenLessonsOutOfTen) {
    hold(10, 3);  // lessons 3, 6 and 9 were sorted into Unknown
    // A name of the user's own must not appear in the answer: this lesson is counted under
    // "custom". With three of the ten in Unknown, that leaves six "memes" and one "custom", the
    // seven expected below.
    exec("UPDATE steward_lessons SET chosen='Grandma' WHERE id=10");
    exec("INSERT INTO steward_meta(key, value) VALUES ('consent_granted_at', '2024-04-01T09:00:00Z'), "
         "('lessons_sent_total', '4'), ('last_send_at', '2024-04-02 10:00:00')");
    sharing(true);
    const Json p = ok("steward_parcel_preview");
    EXPECT_EQ(p["lessons_waiting"], 10);
    EXPECT_EQ(p["lessons"], 7);
    EXPECT_EQ(p["parcels"], 1);
    EXPECT_EQ(p["fields"], 18);
    EXPECT_GT(p["bytes_sealed"].get<int64_t>(), 48);
    EXPECT_EQ(p["by_category"].dump(), R"({"custom":1,"memes":6})");
    EXPECT_EQ(p["consent_granted_at"], "2024-04-01T09:00:00Z");
    EXPECT_EQ(p["lessons_sent_total"], 4);
    EXPECT_EQ(p["last_send_at"], "2024-04-02 10:00:00");
    // A missing trainer key is reported but does not stop the measuring: the figures above are
    // filled in all the same.
    EXPECT_EQ(p["blocked"], steward_outbox::kNoTrainerKey);
    // Sharing on makes the install id the lesson keys are worked out from.
    EXPECT_TRUE(fs::exists(lib / ".orrerium" / "install_id.txt"));
    // Two previews of unchanged lessons measure the same, though each has its own batch id.
    EXPECT_EQ(ok("steward_parcel_preview")["bytes_sealed"], p["bytes_sealed"]);
    EXPECT_EQ(relay.requests.load(), 0);
    EXPECT_EQ(catalog().query_int("SELECT COUNT(*) FROM steward_outbox")->value_or(-1), 0);
}

TEST_F(Share, PreviewTakesTheFirstTwoThousand) {
    // One lesson more than a parcel holds: `parcels` counts what all 2001 would need, while
    // `lessons` covers the first parcel only.
    hold(2001);
    const Json p = ok("steward_parcel_preview");
    EXPECT_EQ(p["lessons_waiting"], 2001);
    EXPECT_EQ(p["parcels"], 2);
    EXPECT_EQ(p["lessons"], 2000);
}

TEST_F(Share, PreviewOfLessonsThatAllFallAway) {
    hold(4, 1);  // every lesson sorted into Unknown
    Json p = ok("steward_parcel_preview");
    EXPECT_EQ(p["lessons_waiting"], 4);
    EXPECT_EQ(p["lessons"], 0);
    EXPECT_EQ(p["fields"], 0);

    // An install id that is not lower-case hexadecimal: every lesson yields no row.
    exec("DELETE FROM steward_lessons");
    // These two are sorted into "memes", so the install id is the only thing left that can make
    // them fall away.
    hold(2);
    fs::create_directories(lib / ".orrerium");
    // Written before sharing is switched on, because a preview with sharing on makes an id of its
    // own when there is none.
    std::ofstream(lib / ".orrerium" / "install_id.txt") << "NOT-AN-ID";
    sharing(true);
    p = ok("steward_parcel_preview");
    EXPECT_EQ(p["lessons"], 0);
    EXPECT_EQ(p["bytes_sealed"], 0);
}

TEST_F(Share, PreviewRefusesAStoredLessonOfTheWrongType) {
    hold(1);
    // SQLite stores the text in the numeric column without complaint, so the type is checked on
    // reading. Such a lesson fails the whole preview with the column's name, where one sorted into
    // Unknown is quietly left out.
    exec("UPDATE steward_lessons SET confidence='high'");
    EXPECT_NE(refused("steward_parcel_preview").find("confidence"), std::string::npos);
}

TEST_F(Share, APathFedIntoEveryFieldComesOutAsNothing) {
    const std::string path = "/home/dad/Pictures/Grandma's 90th/IMG_0001.jpg";
    auto conn = catalog();
    auto st = conn.prepare(
        "INSERT INTO steward_lessons(chosen, guess, confidence, score, threshold, signals, evidence, source, day, "
        "text_density_band, surface) VALUES (?1, ?1, 0.5, 50, 50, ?1, ?1, 'sorting', ?1, ?1, ?1)");
    ASSERT_TRUE(st);
    // One binding fills all seven places where `?1` stands.
    ASSERT_TRUE(st->bind(1, path).run());
    steward_lesson::StoredLesson l;
    auto read = conn.prepare(
        "SELECT id, chosen, guess, confidence, score, threshold, signals, evidence, source, day, text_density_band, "
        "was_in_a_category_folder, already_in_chosen, was_in_unknown, surface FROM steward_lessons");
    ASSERT_TRUE(read && *read->step());
    auto stored = steward_outbox::stored_lesson_from_row(*read);
    ASSERT_TRUE(stored) << stored.error();
    auto row = steward_lesson::lesson_row_from_stored(std::string(32, '0'), *stored);
    // Without a row there would be no text to search, and the checks below would pass while
    // proving nothing.
    ASSERT_TRUE(row);
    const std::string line = steward::parcel::write_lesson_lines({*row});
    for (const char* piece : {"home", "dad", "Grandma", "IMG_0001", "jpg", "/"})
        EXPECT_EQ(line.find(piece), std::string::npos) << piece << " in " << line;
}

TEST(ShareDisclosure, EqualsItsGoldenTextWithoutALibrary) {
    testing_support::TempHome home;
    testing_support::Commands c;
    // A fixed address keeps the text the same on every run; a test server's address could differ
    // from the golden file.
    updater::set_relay_for_tests(updater::RelayEndpoint{"https://relay.example", ""});
    auto first = c.call("steward_share_disclosure", Json::object());
    auto second = c.call("steward_share_disclosure", Json::object());
    // Cleared before the first ASSERT, which returns from the test on failure and would leave the
    // override to later tests.
    updater::set_relay_for_tests(std::nullopt);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, *second);
    const std::string golden_file = std::string(ORRERIUM_SOURCE_DIR) + "/tests/fixtures/steward/share_disclosure.json";
    // After a deliberate change of the words: ORRERIUM_WRITE_GOLDEN=1 writes the new text to review.
    if (std::getenv("ORRERIUM_WRITE_GOLDEN")) std::ofstream(golden_file) << first->dump(2) << "\n";
    std::ifstream in(golden_file);
    std::stringstream golden;
    golden << in.rdbuf();
    // A golden file that is missing reads as empty text and stops here with a plain failure,
    // before the parser throws on it.
    ASSERT_FALSE(golden.str().empty());
    // Both sides go through the same `dump(2)`, so the file's own spacing and final newline do not
    // count.
    EXPECT_EQ(first->dump(2), Json::parse(golden.str()).dump(2));
    // The same number as `fields` in the preview of seven lessons: a field added to the parcel has
    // to be disclosed here as well.
    EXPECT_EQ((*first)["what_leaves"].size(), 18u);
    EXPECT_EQ((*first)["never_leaves"].size(), 6u);
    EXPECT_EQ((*first)["signal_names"].size(), 15u);
    // The key is worked out from the install, never random.
    EXPECT_EQ((*first)["what_leaves"][0].get<std::string>().find("random id for this one lesson"), std::string::npos);
}

}  // namespace steward_share_test
