// The block about Steward on this computer: counters, marks, decisions and the downloaded
// model, every number 0 and every optional value null when it cannot be read.
#include <gtest/gtest.h>

#include <fstream>

#include "steward/steward_adapter.h"
#include "steward/steward_consume.h"
#include "support/library_test.h"

namespace steward_local_stats_test {

using core::Json;

class LocalStats : public testing_support::LibraryTest {
  protected:
    std::filesystem::path models() { return home.data_home() / "steward" / "model"; }
    // Parent folders are made first, and opening truncates, so a test can write install.json again
    // and again. Binary mode keeps the newlines as given.
    void write(const std::filesystem::path& file, const std::string& text) {
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << text;
    }
    // A record the reader accepts. Its exact text matters, because
    // AnInstallRecordThatBreaksTheRuleIsNoRecord finds and replaces pieces of it.
    static std::string record(int64_t version, const std::string& extra = "") {
        return "{\n  \"model_version\": " + std::to_string(version) +
               ",\n  \"installed_at_unix\": 1714550000,\n  \"from_version\": 0,\n  \"trained_on\": 5000,\n"
               "  \"trained_at\": \"2024-04-30\",\n  \"notes\": \"spring\",\n  \"zip_sha256\": \"" +
               std::string(64, 'a') + "\"" + extra + "\n}";
    }
    // A null pointer is stored as SQL NULL. The name serves as hash, path and original name alike,
    // so names within a test should differ. The returned rowid is what steward_marks holds as
    // photo_id.
    int64_t add_photo(const std::string& name, const char* routed_kind, const char* verdict) {
        auto conn = catalog();
        auto st = conn.prepare(
            "INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name, routed_kind, sort_verdict) "
            "VALUES (?1, 1, '2024-05-01 10:00:00', 2024, 5, ?1, ?1, ?2, ?3)");
        EXPECT_TRUE(st);
        st->bind(1, name);
        if (routed_kind) st->bind(2, routed_kind);
        else st->bind_null(2);
        if (verdict) st->bind(3, verdict);
        else st->bind_null(3);
        EXPECT_TRUE(st->run());
        return conn.last_insert_rowid();
    }
};

TEST_F(LocalStats, AFreshCatalogReadsAllZero) {
    // Counters and versions in use fall back to 0, but a time, a training count or an earlier
    // version falls back to null, which keeps absent apart from zero.
    const Json j = ok("steward_local_stats");
    EXPECT_EQ(j, Json::parse(R"({"lessons_taught":0,"lessons_sent":0,"lessons_waiting":0,"last_send_at":null,
        "marked_for_deletion":0,"sorted_by_hand":0,"sorted_alone":0,"model_version":0,"model_installed_version":0,
        "model_installed_at_unix":null,"model_trained_on":null,"previous_model_version":null})"));
}

TEST_F(LocalStats, CountsWhatTheLibraryHolds) {
    // Counters are kept as text in steward_meta, and a leading plus sign still parses: +12 is
    // reported as 12.
    exec("INSERT INTO steward_meta(key, value) VALUES ('lessons_taught_total', '+12'), ('lessons_sent_total', '4'), "
         "('last_send_at', '2024-05-01 10:00:00')");
    exec("INSERT INTO steward_lessons(chosen, day) VALUES ('meme', '2024-05-01'), ('photo', '2024-05-01')");
    exec("INSERT INTO sort_corrections(hash, guessed_kind, chosen_kind) VALUES ('a','meme','photo'), "
         "('b','meme','meme'), ('c','unsure','screenshot')");
    // This photo has no routed_kind, so it stays out of sorted_alone. It is here to carry the one
    // valid mark.
    const int64_t kept = add_photo("kept.png", nullptr, nullptr);
    add_photo("alone.png", "memes", "");       // routed, no verdict: sorted alone
    add_photo("alone2.png", "memes", nullptr);  // the same
    add_photo("decided.png", "memes", "meme");  // the user set it: by hand
    exec("INSERT INTO steward_marks(photo_id, marked_day) VALUES (" + std::to_string(kept) +
         ", '2024-05-01'), (9999, '2024-05-01')");  // the second photo was deleted elsewhere
    const Json j = ok("steward_local_stats");
    EXPECT_EQ(j["lessons_taught"], 12);
    EXPECT_EQ(j["lessons_sent"], 4);
    EXPECT_EQ(j["lessons_waiting"], 2);
    EXPECT_EQ(j["last_send_at"], "2024-05-01 10:00:00");
    EXPECT_EQ(j["marked_for_deletion"], 1);
    // Reading the statistics also deletes marks whose photo is gone, so this query has to come
    // after the command: two marks went in and one is left.
    EXPECT_EQ(catalog().query_int("SELECT COUNT(*) FROM steward_marks")->value_or(-1), 1);  // the stale mark is gone
    EXPECT_EQ(j["sorted_by_hand"], 3);
    // alone.png and alone2.png are counted; kept.png has no route, and decided.png has a verdict.
    EXPECT_EQ(j["sorted_alone"], 2);
}

TEST_F(LocalStats, ReportsTheDownloadedModelBesideTheShippedOne) {
    // The two folders feed separate fields: current fills the model_installed ones and
    // model_trained_on, previous only its version. model_version stays 0, since a download doesn't
    // replace the shipped model.
    write(models() / "current" / "install.json", record(3));
    write(models() / "previous" / "install.json", record(2));
    const Json j = ok("steward_local_stats");
    EXPECT_EQ(j["model_version"], 0);
    EXPECT_EQ(j["model_installed_version"], 3);
    EXPECT_EQ(j["model_installed_at_unix"], 1714550000);
    EXPECT_EQ(j["model_trained_on"], 5000);
    EXPECT_EQ(j["previous_model_version"], 2);
}

TEST_F(LocalStats, AnInstallRecordThatBreaksTheRuleIsNoRecord) {
    const std::string good = record(3);
    // Proves that the untouched record is accepted, so a refusal below comes from the text of its
    // case. The lambda writes the file before it hands over the path.
    ASSERT_TRUE(steward_consume::read_install_record([&] {
        write(models() / "current" / "install.json", good);
        return models() / "current";
    }()));
    // from must occur in the record: otherwise find gives npos and std::string::replace throws
    // out_of_range. Only the first occurrence is changed.
    auto replace = [&](const std::string& from, const std::string& to) {
        std::string t = good;
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    // Numbers must be written as plain integers: 3.0 and 3e0 are refused though they equal 3, and
    // 9223372036854775808 is one more than int64_t holds. The 100000 open brackets check that deep
    // nesting ends in a refusal and not in a stack overflow.
    struct Case {
        const char* what;
        std::string text;
    } cases[] = {
        {"a fraction", replace("\"model_version\": 3", "\"model_version\": 3.0")},
        {"an exponent", replace("\"model_version\": 3", "\"model_version\": 3e0")},
        {"a text number", replace("\"model_version\": 3", "\"model_version\": \"3\"")},
        {"beyond 64 bits", replace("\"model_version\": 3", "\"model_version\": 9223372036854775808")},
        {"a key twice", replace("\"model_version\": 3", "\"model_version\": 3, \"model_version\": 4")},
        {"a key missing", replace("  \"notes\": \"spring\",\n", "")},
        {"something after it", good + " {}"},
        {"not an object", "[3]"},
        {"not JSON", "model_version=3"},
        {"empty", ""},
        {"nested without end", std::string(100000, '[')},
    };
    for (const auto& c : cases) {
        write(models() / "current" / "install.json", c.text);
        EXPECT_FALSE(steward_consume::read_install_record(models() / "current")) << c.what;
        // The command still succeeds with a bad record and reports the downloaded model as absent.
        const Json j = ok("steward_local_stats");
        EXPECT_EQ(j["model_installed_version"], 0) << c.what;
        EXPECT_TRUE(j["model_trained_on"].is_null()) << c.what;
    }
    // Members of other names are skipped whole; a negative signed field is a number like any other.
    write(models() / "current" / "install.json",
          replace("\"from_version\": 0", "\"from_version\": -1, \"later\": {\"x\": [1, 2]}"));
    auto read = steward_consume::read_install_record(models() / "current");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->from_version, -1);
    EXPECT_EQ(read->zip_sha256, std::string(64, 'a'));
}

}  // namespace steward_local_stats_test
