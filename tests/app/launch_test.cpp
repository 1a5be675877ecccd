// The launch-time setup as a whole, on a temporary HOME and library.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/crash_points.h"
#include "app/launch.h"
#include "app/app_state.h"
#include "catalog/catalog.h"
#include "catalog/session.h"
#include "settings/settings.h"
#include "settings/store.h"
#include "steward/photo_channel.h"
#include "support/library_consistency.h"
#include "support/temp_dir.h"
#include "platform/data_home.h"

namespace app_launch_test {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class ScopeHost final : public command::Host {
  public:
    void emit(std::string_view event, const core::Json&) override { events.emplace_back(event); }
    void set_asset_scope(std::vector<fs::path> folders) override { scope = std::move(folders); }
    std::vector<std::string> events;
    std::vector<fs::path> scope;
};

struct Launch {
    testing_support::TempDir tmp;
    platform::Environment env;
    fs::path data_home;
    app::AppState state;
    command::MigrationNotice notice;
    ScopeHost host;
    std::vector<std::string> order;
    Launch() {
        env.program_dir = tmp / "prog";
        env.home = tmp / "home";
        env.config_home = env.home / ".config";
        env.data_home = env.home / ".local/share";
        data_home = env.data_home / "Orrerium";
    }
    ~Launch() { command::store_host(nullptr); }
    std::string run() {
        app::LaunchServices services;
        services.env = env;
        services.take_home_restructure_holding = [this](const fs::path&) { order.push_back("restructure"); };
        services.sync_vault_registry = [this](const settings::Settings& s) {
            order.push_back("vaults");
            // The loaded settings reach the registry before they reach the application state.
            (void)s;
            EXPECT_FALSE(state.settings_copy().library_root.has_value());
        };
        services.start_governor_sampler = [this] { order.push_back("governor"); };
        services.start_watched_folder_poller = [this] { order.push_back("watched"); };
        testing::internal::CaptureStderr();
        app::launch_setup(state, notice, host, services);
        return testing::internal::GetCapturedStderr();
    }
};

TEST(LaunchSetup, BringsAStartedProcessToReady) {
    Launch l;
    const fs::path library = l.tmp / "Photos";
    settings::Settings s;
    s.library_root = library.string();
    ASSERT_TRUE(settings::save_settings(settings::Places::for_environment(l.env), s));
    fs::create_directories(l.data_home / "scratch/old");
    std::ofstream(l.data_home / "scratch/old/leftover.tmp") << "x";
    fs::create_directories(l.env.config_home / "com.marlowfen.orrerium");
    std::ofstream(l.env.config_home / "com.marlowfen.orrerium/vaults.json") << "{}";
    {
        auto conn = catalog::create_catalog(library);
        ASSERT_TRUE(conn);
        ASSERT_TRUE(conn->exec("INSERT INTO jobs(id, kind, state) VALUES (3,'rescan','running')"));
        ASSERT_TRUE(catalog::set_schema_meta(*conn, "session_open", "1"));
    }
    fs::create_directories(library / ".orrerium/declined-override/x");
    // Saves cut short by a kill: their temporaries go, anything else of that kind stays.
    std::ofstream(l.data_home / "settings.json.tmp") << "{\"theme\":";
    std::ofstream(l.data_home / "vaults.json.tmp") << "{";
    std::ofstream(l.data_home / "notes.tmp") << "mine";
    fs::create_directories(l.data_home / "folder.json.tmp");

    const std::string err = l.run();
    EXPECT_NE(err.find("data home: " + l.data_home.string() + "\n"), std::string::npos) << err;
    EXPECT_NE(err.find("data home migration: 1 moved, 0 already done, 0 sent to the Trash, 0 error(s)\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("recovered 1 interrupted job(s) as paused\n"), std::string::npos) << err;
    EXPECT_NE(err.find("the last session did not close cleanly; checking the catalog\n"), std::string::npos) << err;

    EXPECT_TRUE(fs::is_empty(l.data_home / "scratch"));
    EXPECT_EQ(read(l.data_home / "vaults.json"), "{}");
    EXPECT_FALSE(fs::exists(l.data_home / "settings.json.tmp"));
    EXPECT_FALSE(fs::exists(l.data_home / "vaults.json.tmp"));
    EXPECT_TRUE(fs::exists(l.data_home / "notes.tmp"));
    EXPECT_TRUE(fs::is_directory(l.data_home / "folder.json.tmp"));
    EXPECT_EQ(l.state.settings_copy().library_root, library.string());  // the whole file was read
    const std::string log = read(l.data_home / "logs/orrerium.log");
    EXPECT_NE(log.find(" data home: " + l.data_home.string() + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" data home migration: 1 moved"), std::string::npos) << log;
    // Nothing recorded it as the program's: it stays.
    EXPECT_TRUE(fs::is_directory(library / ".orrerium/declined-override/x"));
    EXPECT_EQ(l.order, (std::vector<std::string>{"restructure", "vaults", "governor", "watched"}));
    EXPECT_EQ(l.state.settings_copy().library_root, library.string());
    EXPECT_FALSE(l.host.scope.empty());
    EXPECT_EQ(l.host.scope.front(), library);
    EXPECT_TRUE(l.notice.copy().empty());
    {
        auto conn = catalog::create_catalog(library);
        ASSERT_TRUE(conn);
        EXPECT_EQ(**conn->query_text("SELECT state FROM jobs WHERE id=3"), "paused");
        EXPECT_EQ(catalog::get_schema_meta(*conn, "interrupted_jobs"), "[3]");
        // The check runs on its own thread; it ends with its verdict.
        for (int i = 0; i < 500 && catalog::get_schema_meta(*conn, "unclean_check") == "pending"; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(catalog::get_schema_meta(*conn, "unclean_check"), "ok");
    }

    // A second launch appends a second start line and clears scratch again.
    std::ofstream(l.data_home / "scratch/again.tmp") << "y";
    Launch second;
    second.env = l.env;
    second.run();
    EXPECT_TRUE(fs::is_empty(l.data_home / "scratch"));
    const std::string log2 = read(l.data_home / "logs/orrerium.log");
    std::size_t starts = 0;
    for (auto at = log2.find(" data home: /"); at != std::string::npos; at = log2.find(" data home: /", at + 1)) ++starts;
    EXPECT_EQ(starts, 2u);

    // Scratch made a link to a folder of the user's, and a link of a leftover save's name to a
    // file of theirs: each link goes or stays as a link, and what they led to is untouched.
    const fs::path theirs = l.tmp / "Pictures";
    fs::create_directories(theirs);
    std::ofstream(theirs / "IMG_0001.JPG") << "the user's photo";
    fs::remove_all(l.data_home / "scratch");
    fs::create_directory_symlink(theirs, l.data_home / "scratch");
    fs::create_symlink(theirs / "IMG_0001.JPG", l.data_home / "photos.json.tmp");
    Launch third;
    third.env = l.env;
    third.run();
    EXPECT_EQ(read(theirs / "IMG_0001.JPG"), "the user's photo");
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(l.data_home / "scratch")));
    EXPECT_TRUE(fs::is_directory(l.data_home / "scratch"));
    EXPECT_TRUE(fs::is_empty(l.data_home / "scratch"));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(l.data_home / "photos.json.tmp")));
}

// A switch-off of photo training killed after the queued samples' sealed files were removed and
// before the ledger was saved: the next launch ends the withdrawal while training is still off,
// and leaves the samples queued when it was switched on again.
TEST(LaunchSetup, AWithdrawalOfQueuedPhotoSamplesCutShortIsFinishedWhileTrainingIsOff) {
    for (const bool training_on : {false, true}) {
        SCOPED_TRACE(training_on ? "training on" : "training off");
        Launch l;
        const fs::path library = l.tmp / "Photos";
        settings::Settings s;
        s.library_root = library.string();
        s.training_photos_opt_in = training_on;
        ASSERT_TRUE(settings::save_settings(settings::Places::for_environment(l.env), s));
        ASSERT_TRUE(catalog::create_catalog(library));
        fs::create_directories(library / ".orrerium/photo_outbox");
        // One sample's sealed file went before the kill, the other's is still there.
        std::ofstream(library / ".orrerium/photo_outbox/q2.sealed") << "sealed";
        const auto entry = [](const char* id) {
            return core::Json{{"sample_id", id},  {"photo_hash", "h"}, {"category", "memes"}, {"day", "2026-12-30"},
                              {"state", "queued"}, {"sealed_bytes", 6},  {"sha256", "abc"},     {"chunks", 1},
                              {"chunks_sent", 0},  {"upload_id", nullptr}, {"attempts", 0},   {"last_try_epoch", 0},
                              {"last_error", nullptr}};
        };
        std::ofstream(library / ".orrerium/photo_channel.json")
            << core::Json{{"version", 1}, {"note", ""}, {"cursors", core::Json::object()}, {"entries", {entry("q1"), entry("q2")}}}.dump();

        l.run();
        const auto ledger = photo_channel::load_ledger(library);
        ASSERT_EQ(ledger.entries.size(), 2u);
        for (const auto& e : ledger.entries)
            EXPECT_EQ(e.state, training_on ? photo_channel::SampleState::queued : photo_channel::SampleState::refused)
                << e.sample_id;
        EXPECT_EQ(fs::exists(library / ".orrerium/photo_outbox/q2.sealed"), training_on);
    }
}

// Lesson sharing switched off by a run killed once settings.json said so and before the catalog
// followed: the next launch deletes the lessons, the outbox and the consent time while sharing is
// still off, and leaves them when it was switched on again.
TEST(LaunchSetup, ALessonSharingSwitchOffCutShortIsFinishedWhileSharingIsOff) {
    for (const bool sharing_on : {false, true}) {
        SCOPED_TRACE(sharing_on ? "sharing on" : "sharing off");
        Launch l;
        const fs::path library = l.tmp / "Photos";
        settings::Settings s;
        s.library_root = library.string();
        s.steward_sharing = sharing_on;
        ASSERT_TRUE(settings::save_settings(settings::Places::for_environment(l.env), s));
        {
            auto conn = catalog::create_catalog(library);
            ASSERT_TRUE(conn) << conn.error();
            ASSERT_TRUE(conn->exec(
                "INSERT INTO steward_lessons(chosen, signals, evidence, source, day, created_at) "
                "VALUES ('memes', 'text', '', 'trainer', '2026-12-30', '2026-12-30 10:00:00');"
                "INSERT INTO steward_outbox(batch_id, sealed, bytes, lessons) VALUES ('b1', x'00', 1, 1);"
                "INSERT INTO steward_meta(key, value) VALUES ('consent_granted_at', '2026-12-30T09:00:00+00:00');"));
        }

        l.run();
        auto conn = catalog::open_catalog(library);
        ASSERT_TRUE(conn) << conn.error();
        for (const char* table : {"steward_lessons", "steward_outbox"}) {
            auto n = conn->query_int(std::string("SELECT COUNT(*) FROM ") + table);
            ASSERT_TRUE(n && *n);
            EXPECT_EQ(**n, sharing_on ? 1 : 0) << table;
        }
        auto consent = conn->query_int("SELECT COUNT(*) FROM steward_meta WHERE key='consent_granted_at'");
        ASSERT_TRUE(consent && *consent);
        EXPECT_EQ(**consent, sharing_on ? 1 : 0);
        EXPECT_TRUE(testing_support::library_is_consistent(library, s));
    }
}

TEST(LaunchSetup, GoesOnWhenTheLibraryOrTheHomeIsMissing) {
    {
        Launch l;
        settings::Settings s;
        std::ofstream(l.tmp / "not-a-folder") << "x";
        s.library_root = (l.tmp / "not-a-folder").string();
        ASSERT_TRUE(settings::save_settings(settings::Places::for_environment(l.env), s));
        const std::string err = l.run();
        EXPECT_NE(err.find("db init failed: "), std::string::npos) << err;
        EXPECT_EQ(l.state.settings_copy().library_root, s.library_root);
        EXPECT_EQ(l.order, (std::vector<std::string>{"vaults", "governor", "watched"}));
    }
    {
        Launch l;
        l.env.home.clear();
        l.env.config_home.clear();
        l.env.data_home.clear();
        const std::string err = l.run();
        EXPECT_NE(err.find("data home: unavailable (Orrerium could not find where to keep its own data (HOME is not set).)\n"),
                  std::string::npos)
            << err;
        EXPECT_NE(err.find("scratch could not be cleared on launch: Orrerium could not find where to keep its own data"),
                  std::string::npos);
        const auto sentences = l.notice.copy();
        ASSERT_FALSE(sentences.empty());
        EXPECT_TRUE(sentences[0].ends_with("Orrerium moved nothing. Check that you can save files there, then start "
                                           "Orrerium again."));
        EXPECT_EQ(l.order, (std::vector<std::string>{"vaults", "governor", "watched"}));
    }
}

// A library whose catalog is gone at launch (its folder deleted, or only the catalog) is told on
// the launch's banner with the sentence every command gives, and nothing is made in its place.
TEST(LaunchSetup, ALibraryFoundGoneIsToldOnTheBannerAndNotMadeAgain) {
    for (const bool folder_gone : {true, false}) {
        SCOPED_TRACE(folder_gone ? "the whole folder is gone" : "only its catalog is gone");
        Launch l;
        const fs::path lib = l.tmp / "Lib";
        { ASSERT_TRUE(catalog::create_catalog(lib)); }
        settings::Settings s;
        s.library_root = lib.string();
        ASSERT_TRUE(settings::save_settings(settings::Places::for_environment(l.env), s));
        fs::remove_all(folder_gone ? lib : lib / ".orrerium");

        const std::string err = l.run();
        EXPECT_NE(err.find("db init failed: "), std::string::npos) << err;
        const auto sentences = l.notice.copy();
        const std::string told = "The catalog of the library at " + lib.string() + " is gone";
        EXPECT_EQ(std::count_if(sentences.begin(), sentences.end(),
                                [&](const std::string& line) { return line.starts_with(told); }),
                  1)
            << ::testing::PrintToString(sentences);
        EXPECT_EQ(fs::exists(lib), !folder_gone);
        EXPECT_FALSE(fs::exists(lib / ".orrerium"));
        EXPECT_EQ(l.state.settings_copy().library_root, s.library_root);
    }
}

}  // namespace

// The chaos run's kill at a file step is armed only by ORRERIUM_CRASH_AT naming a known point
// and a count from 1: without it nothing is armed and nothing is said; anything else is refused
// with a sentence and arms nothing (the test process would die by SIGKILL if it did, at the
// point it reaches first).
TEST(LaunchSetup, ACrashPointIsArmedOnlyByAKnownPointAndCount) {
    ::unsetenv("ORRERIUM_CRASH_AT");
    EXPECT_FALSE(app::arm_crash_point_from_environment().has_value());
    const auto names = app::crash_point_names();
    ASSERT_NE(std::find(names.begin(), names.end(), "move.placed"), names.end());
    for (const char* bad : {"move.placed", "move.placed:0", "move.placed:-2", "move.placed:2x", "nowhere:1", ":3", "move.placed:"}) {
        ::setenv("ORRERIUM_CRASH_AT", bad, 1);
        const auto refused = app::arm_crash_point_from_environment();
        ASSERT_TRUE(refused.has_value()) << bad;
        EXPECT_NE(refused->find("nothing armed"), std::string::npos) << *refused;
    }
    // A stall waits for a file the run names: without an absolute path to wait for, none is armed.
    for (const char* resume : {static_cast<const char*>(nullptr), "", "relative/resume"}) {
        if (resume == nullptr)
            ::unsetenv("ORRERIUM_CRASH_RESUME");
        else
            ::setenv("ORRERIUM_CRASH_RESUME", resume, 1);
        for (const char* bad : {"move.placed:2:stall", "move.placed:stall", "move.placed:0:stall", "move.placed:2:stal"}) {
            ::setenv("ORRERIUM_CRASH_AT", bad, 1);
            const auto refused = app::arm_crash_point_from_environment();
            ASSERT_TRUE(refused.has_value()) << bad;
            EXPECT_NE(refused->find("nothing armed"), std::string::npos) << *refused;
        }
    }
    ::unsetenv("ORRERIUM_CRASH_RESUME");
    ::unsetenv("ORRERIUM_CRASH_AT");
}
