// The real program killed at chosen points while it moves a large data home, and at random
// points of a Move import whose files the user edits meanwhile, then started again: no file
// is ever lost, and the last start finishes the work.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>
#include <sqlite3.h>

#include "../importplan/go_fixtures.h"
#include "catalog/catalog.h"
#include "catalog/library_lock.h"
#include "core/json.h"
#include "importplan/plan_scan.h"
#include "library/own_file.h"
#include "platform/data_home.h"
#include "platform/digest.h"
#include "settings/settings.h"
#include "settings/store.h"
#include "support/fresh_catalog.h"
#include "support/library_consistency.h"
#include "support/program.h"
#include "support/program_settings.h"
#include "support/raw_http.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

extern char** environ;

namespace app_launch_kill_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::size_t line_count(const fs::path& p) {
    const std::string text = read(p);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

class Program {
  public:
    // `xdg`: the folder the configuration and data homes are in (the home's own when empty).
    // `extra_env`: more variables for the program's environment ("NAME=value").
    Program(const fs::path& home, const fs::path& output, const fs::path& xdg = {},
            const std::vector<std::string>& extra_env = {}) {
        const fs::path xdg_root = xdg.empty() ? home : xdg;
        std::vector<std::string> env_text;
        for (char** e = environ; *e; ++e) {
            std::string_view v = *e;
            if (v.starts_with("HOME=") || v.starts_with("XDG_")) continue;
            env_text.emplace_back(v);
        }
        env_text.push_back("HOME=" + home.string());
        env_text.push_back("XDG_CONFIG_HOME=" + (xdg_root / ".config").string());
        env_text.push_back("XDG_DATA_HOME=" + (xdg_root / ".local/share").string());
        env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
        std::vector<char*> envp;
        for (auto& s : env_text) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::string bin = ORRERIUM_BIN, a1 = "--no-window", a2 = "--port", a3 = "0";
        char* argv[] = {bin.data(), a1.data(), a2.data(), a3.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        const int rc = posix_spawn(&pid_, bin.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) pid_ = -1;
    }
    ~Program() { stop(SIGKILL); }
    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        return true;
    }
    void stop(int signal) {
        if (pid_ <= 0) return;
        ::kill(pid_, signal);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
};

TEST(LaunchKill, KillingTheProgramWhileItMovesLosesNoFile) {
    testing_support::TempDir tmp;
    const fs::path home = tmp / "home";
    const fs::path old_place = home / ".config/com.marlowfen.orrerium";
    const fs::path data_home = home / ".local/share/Orrerium";
    const fs::path journal = data_home / "journals/datahome-migration.jsonl";
    const fs::path log = data_home / "logs/orrerium.log";
    const fs::path output = tmp / "program-output.txt";

    // 160 files of 384 KiB with distinct contents, spread over folders.
    std::map<std::string, std::string> digests;  // relative path -> digest
    std::mt19937_64 random(7);
    std::string block(384 * 1024, '\0');
    for (int i = 0; i < 160; ++i) {
        for (std::size_t k = 0; k + 8 <= block.size(); k += 8) {
            const uint64_t v = random();
            std::memcpy(block.data() + k, &v, 8);
        }
        const std::string rel = "folder" + std::to_string(i % 7) + "/file" + std::to_string(i) + ".bin";
        fs::create_directories((old_place / rel).parent_path());
        std::ofstream(old_place / rel, std::ios::binary) << block;
        digests[rel] = platform::blake3_hex(std::span(reinterpret_cast<const uint8_t*>(block.data()), block.size()));
    }

    auto content_is = [&](const fs::path& p, const std::string& digest) {
        auto d = platform::blake3_file(p);
        return d && *d == digest;
    };
    // Every file is whole at its old place, its new place, or both; never only a broken copy.
    auto nothing_lost = [&] {
        for (const auto& [rel, digest] : digests) {
            const bool at_old = fs::exists(old_place / rel) && content_is(old_place / rel, digest);
            const bool at_new = fs::exists(data_home / rel) && content_is(data_home / rel, digest);
            EXPECT_TRUE(at_old || at_new) << rel;
            if (fs::exists(data_home / rel)) EXPECT_TRUE(at_new) << "a broken copy stands at " << rel;
        }
    };

    // Kill after a number of journal lines, then at once after a restart.
    for (std::size_t kill_after : {1u, 40u, 41u, 100u}) {
        SCOPED_TRACE(kill_after);
        Program program(home, output);
        ASSERT_TRUE(program.started());
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (program.running() && line_count(journal) < kill_after && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        program.stop(SIGKILL);
        nothing_lost();
    }
    {
        // Killed right away, before or during its first file.
        Program program(home, output);
        std::this_thread::sleep_for(5ms);
        program.stop(SIGKILL);
        nothing_lost();
    }

    // The kills cut the move short: files are still waiting at the old place.
    std::size_t waiting = 0;
    for (const auto& [rel, digest] : digests) waiting += fs::exists(old_place / rel);
    EXPECT_GT(waiting, 0u);

    // The last start finishes the move and logs its summary (a killed start may have logged
    // one already: only what this start appends counts).
    const std::size_t logged_before = read(log).size();
    auto this_start = [&] {
        const std::string text = read(log);
        return text.size() > logged_before ? text.substr(logged_before) : std::string();
    };
    Program program(home, output);
    ASSERT_TRUE(program.started());
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (this_start().find("data home migration:") == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    program.stop(SIGKILL);
    ASSERT_NE(this_start().find("data home migration:"), std::string::npos) << read(output);
    EXPECT_NE(this_start().find(" 0 error(s)"), std::string::npos) << read(log);

    for (const auto& [rel, digest] : digests) {
        EXPECT_TRUE(content_is(data_home / rel, digest)) << rel;
        EXPECT_FALSE(fs::exists(old_place / rel)) << rel;
    }
    EXPECT_TRUE(fs::exists(old_place / "MOVED-TO.txt"));
    for (auto& e : fs::recursive_directory_iterator(data_home))
        EXPECT_FALSE(own_file::is_staging_name(e.path().filename().string())) << e.path();
}

// An older data home at its old place (two files of the user's there), with the data home
// it moves to on the next start.
struct OldDataHome {
    testing_support::TempDir tmp;
    const fs::path home = tmp / "home";
    const fs::path old_place = home / ".config/com.marlowfen.orrerium";
    const fs::path data_home = home / ".local/share/Orrerium";
    const fs::path output = tmp / "program-output.txt";
    const std::map<std::string, std::string> files{{"kept/notes.txt", "the user's notes"},
                                                  {"journals/undo.jsonl", "one line\n"}};

    OldDataHome() {
        for (const auto& [rel, bytes] : files) {
            fs::create_directories((old_place / rel).parent_path());
            std::ofstream(old_place / rel, std::ios::binary) << bytes;
        }
    }

    // Starts the program armed to kill itself at `point`, and waits until it has.
    void killed_at(const std::string& point) const {
        Program killed(home, output, {}, {"ORRERIUM_CRASH_AT=" + point + ":1"});
        ASSERT_TRUE(killed.started());
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (killed.running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
        ASSERT_FALSE(killed.running()) << read(output);
        ASSERT_NE(read(output).find("crash point " + point + " reached 1 time(s)"), std::string::npos) << read(output);
    }

    // Starts the program again and answers what its log says of that start once the move's
    // line is there (the program is then stopped).
    std::string next_start() const {
        const fs::path log = data_home / "logs/orrerium.log";
        const std::size_t logged_before = fs::exists(log) ? read(log).size() : 0;
        Program again(home, output);
        EXPECT_TRUE(again.started());
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        std::string this_start;
        while (this_start.find("data home migration:") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
            const std::string text = fs::exists(log) ? read(log) : std::string();
            this_start = text.size() > logged_before ? text.substr(logged_before) : std::string();
        }
        again.stop(SIGKILL);
        return this_start;
    }
};

// Killed at each step of one file's move of the data home (its copy in place with no journal
// line yet; its journal line written, the original still there), the program leaves the file
// whole at one place or both, and the next start finishes the move without a word of error.
TEST(LaunchKill, AFileMoveKilledBetweenItsStepsIsFinishedByTheNextStart) {
    for (const char* point : {"datahome.copy_placed", "datahome.journalled"}) {
        SCOPED_TRACE(point);
        const OldDataHome scene;
        const auto& [old_place, data_home, files] = std::tie(scene.old_place, scene.data_home, scene.files);
        const auto whole_at = [&](const fs::path& place, const std::string& rel) {
            return fs::exists(place / rel) && read(place / rel) == files.at(rel);
        };
        ASSERT_NO_FATAL_FAILURE(scene.killed_at(point));
        std::size_t at_both = 0;
        for (const auto& [rel, bytes] : files) {
            EXPECT_TRUE(whole_at(old_place, rel) || whole_at(data_home, rel)) << rel;
            if (fs::exists(data_home / rel)) EXPECT_TRUE(whole_at(data_home, rel)) << "a broken copy stands at " << rel;
            at_both += whole_at(old_place, rel) && whole_at(data_home, rel);
        }
        EXPECT_EQ(at_both, 1u) << "the kill fell between a copy and the removal of its original";

        const std::string this_start = scene.next_start();
        EXPECT_NE(this_start.find(" 0 error(s)"), std::string::npos) << this_start << read(scene.output);
        for (const auto& [rel, bytes] : files) {
            EXPECT_TRUE(whole_at(data_home, rel)) << rel;
            EXPECT_FALSE(fs::exists(old_place / rel)) << rel;
        }
        EXPECT_TRUE(fs::exists(old_place / "MOVED-TO.txt"));
        for (auto& e : fs::recursive_directory_iterator(data_home))
            EXPECT_FALSE(own_file::is_staging_name(e.path().filename().string())) << e.path();
    }
}

// Killed as the move removes a moved file's original (set aside under a name of the removal's
// own, recorded in the move's journal, not yet removed), the program leaves that file under its
// aside name; the next start removes it there, as the very file the move copied, before it walks
// the old place again, so nothing of it is left under a name nothing looks for, at either place.
TEST(LaunchKill, AnOriginalSetAsideAsTheMoveRemovedItIsSettledByTheNextStart) {
    const OldDataHome scene;
    const auto& [old_place, data_home, files] = std::tie(scene.old_place, scene.data_home, scene.files);
    const auto set_aside_in = [](const fs::path& place) {
        std::vector<fs::path> found;
        if (!fs::exists(place)) return found;
        for (auto& e : fs::recursive_directory_iterator(place))
            if (e.path().filename().string().starts_with(".qz-gone-")) found.push_back(e.path());
        return found;
    };
    ASSERT_NO_FATAL_FAILURE(scene.killed_at("datahome.removal_set_aside"));
    const auto aside = set_aside_in(old_place);
    ASSERT_EQ(aside.size(), 1u) << "the kill left no original set aside";
    // Its bytes are whole at the new place: the removal comes only after the copy is proven.
    std::size_t moved = 0;
    for (const auto& [rel, bytes] : files) moved += fs::exists(data_home / rel) && read(data_home / rel) == bytes;
    EXPECT_GE(moved, 1u);

    const std::string this_start = scene.next_start();
    EXPECT_NE(this_start.find(" 0 error(s)"), std::string::npos) << this_start << read(scene.output);
    for (const auto& [rel, bytes] : files) {
        EXPECT_TRUE(fs::exists(data_home / rel) && read(data_home / rel) == bytes) << rel;
        EXPECT_FALSE(fs::exists(old_place / rel)) << rel;
    }
    EXPECT_TRUE(set_aside_in(old_place).empty());
    EXPECT_TRUE(set_aside_in(data_home).empty());
    EXPECT_TRUE(fs::exists(old_place / "MOVED-TO.txt"));
}

// An older data home's record of unfinished work, killed in the middle of a write, is a database
// with the journal that takes the write back. Killed again as the launch moves it (its first file
// placed, before the next), the program never leaves the database opened without its journal:
// the next start finishes the move, and the database reads whole, as it was before that write.
TEST(LaunchKill, ADatabaseMovedWithItsJournalIsKilledBetweenTheTwoAndReadsWholeAfterTheNextStart) {
    testing_support::TempDir tmp;
    const fs::path home = tmp / "home";
    const fs::path old_journals = home / "Pictures/Orrerium/_Orrerium App Data/journals";
    const fs::path store = old_journals / "file-intents.sqlite";
    const fs::path moved = home / ".local/share/Orrerium/journals/file-intents.sqlite";
    const fs::path output = tmp / "program-output.txt";
    fs::create_directories(old_journals);
    // A process that writes the database and dies before its write commits, as a kill leaves it.
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        sqlite3* db = nullptr;
        if (sqlite3_open(store.c_str(), &db) != SQLITE_OK) ::_exit(1);
        std::string fill = "INSERT INTO older(what) VALUES ";
        for (int i = 0; i < 300; ++i) fill += fmt::format("{}('record {} {}')", i ? "," : "", i, std::string(200, 'r'));
        const std::string steps = "PRAGMA journal_mode=DELETE; PRAGMA cache_size=1; CREATE TABLE older(what TEXT); " +
                                  fill + "; BEGIN; UPDATE older SET what = 'half written';";
        if (sqlite3_exec(db, steps.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) ::_exit(2);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_TRUE(fs::exists(fs::path(store.native() + "-journal")));

    {
        Program killed(home, output, {}, {"ORRERIUM_CRASH_AT=datahome.copy_placed:1"});
        ASSERT_TRUE(killed.started());
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (killed.running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
        ASSERT_FALSE(killed.running()) << read(output);
    }
    ASSERT_NE(read(output).find("crash point datahome.copy_placed reached 1 time(s)"), std::string::npos) << read(output);
    {
        // The next start, until it serves: its launch-time move is done by then.
        const auto serving = [&] {
            const std::string text = read(output);
            std::size_t n = 0;
            for (auto at = text.find("Orrerium is running"); at != std::string::npos; at = text.find("Orrerium is running", at + 1)) ++n;
            return n;
        };
        const std::size_t before = serving();
        Program again(home, output);
        ASSERT_TRUE(again.started());
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (serving() == before && again.running() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        again.stop(SIGTERM);
    }
    ASSERT_TRUE(fs::exists(moved)) << read(output);
    EXPECT_FALSE(fs::exists(store));
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(moved.c_str(), &db), SQLITE_OK);
    const auto one_text = [&](const char* sql) {
        sqlite3_stmt* st = nullptr;
        std::string out = "(" + std::string(sqlite3_errmsg(db)) + ")";
        if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        sqlite3_finalize(st);
        return out;
    };
    EXPECT_EQ(one_text("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(one_text("SELECT COUNT(*) FROM older WHERE what LIKE 'record %'"), "300");
    sqlite3_close(db);
}

std::string digest_of(const std::string& bytes) {
    return platform::blake3_hex(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// The hashes of every file in a folder and below it.
std::set<std::string> digests_under(const fs::path& folder) {
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_regular_file()) out.insert(digest_of(read(it->path())));
    return out;
}

// Saved as an editor saves: new bytes under a name of their own, renamed over the file.
void save_as_an_editor_does(const fs::path& file, const std::string& bytes) {
    const fs::path temporary = file.parent_path() / ("." + file.filename().string() + ".saving");
    std::ofstream(temporary, std::ios::binary | std::ios::trunc) << bytes;
    fs::rename(temporary, file);
}

// A Move import of a card run by the real program and killed at random points while the user
// edits some of its files: sources replaced by other pictures and side files rewritten, each
// once its photo has reached the library (so after its copy was made). After every restart, and
// after a last Go that runs to its end: every source is where it was holding what the user last
// saved there, or it is in the Trash holding bytes the library holds as a photo with its row;
// the same for each side file; no staging copy is left; the catalog passes its quick check and
// the library its consistency check.
TEST(LaunchKill, AMoveImportKilledWhileItsSourcesAreEditedLosesNothing) {
    testing_support::TempDir tmp;
    testing_support::ScopedEnv any_fs("ORRERIUM_ALLOW_ANY_FS", "1");
    const fs::path home = tmp / "home";
    const fs::path library = home / "Pictures/Orrerium/Library";
    const fs::path card = tmp / "card";
    const fs::path trash = home / ".local/share/Trash/files";
    settings::Settings s;
    s.library_root = library.string();
    s.governor.disk_floor_enforced = false;
    s.verify_copies = true;
    ASSERT_TRUE(testing_support::save_program_settings(home, s));

    const char* seed_text = std::getenv("ORRERIUM_KILL_SEED");
    const unsigned seed = seed_text ? static_cast<unsigned>(std::stoul(seed_text)) : std::random_device{}();
    SCOPED_TRACE("ORRERIUM_KILL_SEED=" + std::to_string(seed));
    std::mt19937 random(seed);

    // 40 photos; every fifth has a side file; of those the user edits some once their photo is in.
    constexpr int kPhotos = 40;
    std::vector<fs::path> sources, sides;
    std::map<fs::path, std::string> saved;  // what the user last saved at each source and side file
    std::set<fs::path> to_replace, to_rewrite;
    for (int i = 0; i < kPhotos; ++i) {
        const fs::path p = card / fmt::format("IMG_{:04}.JPG", i);
        go_fixtures::camera_jpeg(p, 9100 + i, i % 2 ? "2023:11:20 08:30:00" : "2024:03:07 10:00:00");
        sources.push_back(p);
        saved[p] = read(p);
        if (i % 5 == 1) to_replace.insert(p);
        if (i % 5 == 0) {
            const fs::path side = card / fmt::format("IMG_{:04}.xmp", i);
            std::ofstream(side) << "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>";
            sides.push_back(side);
            saved[side] = read(side);
            if (i % 10 == 0) to_rewrite.insert(p);
        }
    }
    // The pictures edited sources are replaced by: bytes no import brings in.
    std::map<fs::path, std::string> replacement;
    for (const auto& p : to_replace) {
        const fs::path made = tmp / "edits" / p.filename();
        go_fixtures::camera_jpeg(made, 77000 + static_cast<unsigned>(replacement.size()), "2022:01:01 00:00:00");
        replacement[p] = read(made);
    }

    // The plan, scanned as the import card scans it.
    int64_t plan = 0;
    {
        auto conn = testing_support::fresh_catalog(library);
        ASSERT_TRUE(conn) << conn.error();
        const core::Json source = {{"entry_id", 7}, {"entry_kind", "folder"}, {"path", card.string()}};
        auto st = conn->prepare("INSERT INTO dup_plans(kind, rule, source_json) VALUES ('import','import',?1)");
        st->bind(1, source.dump());
        ASSERT_TRUE(st->run());
        plan = conn->last_insert_rowid();
        const core::Json params{{"mode", "scan"}, {"plan_id", plan}};
        importplan::ScanInputs in{*conn, library, s, params, core::make_flag(), core::make_flag(), nullptr, 2, {}};
        ASSERT_EQ(importplan::run_import_scan(in).kind, jobs::JobOutcome::Kind::Done);
        ASSERT_TRUE(conn->exec(fmt::format("UPDATE dup_plans SET phase='executing' WHERE id={}", plan)));
    }

    auto catalog_text = [&](const std::string& sql) {
        auto conn = catalog::Connection::open_existing(catalog::catalog_path(library));
        if (!conn) return std::string("<no catalog>");
        (void)conn->set_busy_timeout(5000);
        auto t = conn->query_text(sql);
        return t && *t ? **t : std::string();
    };
    auto library_hashes = [&] {
        std::set<std::string> out;
        auto conn = catalog::Connection::open_existing(catalog::catalog_path(library));
        if (!conn) return out;
        (void)conn->set_busy_timeout(5000);
        for (const char* sql : {"SELECT hash FROM photos", "SELECT hash FROM photo_companions WHERE staged=0"}) {
            auto st = conn->prepare(sql);
            if (!st) continue;
            while (auto row = st->step()) {
                if (!*row) break;
                out.insert(st->column_text(0));
            }
        }
        return out;
    };
    auto nothing_lost = [&](const std::string& when) {
        SCOPED_TRACE(when);
        const auto in_trash = digests_under(trash);
        const auto in_library = library_hashes();
        for (const auto& [file, bytes] : saved) {
            if (fs::exists(file)) {
                EXPECT_EQ(read(file), bytes) << "the program changed " << file;
            } else {
                EXPECT_TRUE(in_trash.contains(digest_of(bytes))) << file << " is gone, and not in the Trash";
                EXPECT_TRUE(in_library.contains(digest_of(bytes)))
                    << file << " went to the Trash holding bytes the library does not hold";
            }
        }
        EXPECT_EQ(catalog_text("PRAGMA quick_check"), "ok");
        for (const auto& d : testing_support::library_discrepancies(library, s))
            ADD_FAILURE() << "the library is not consistent with its catalog: " << d;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(library / ".orrerium/staging", ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
            EXPECT_TRUE(!it->is_regular_file() && !it->path().filename().string().starts_with(".qz-go-"))
                << "left in the staging folder: " << it->path();
    };

    // The user's edits: each once its photo is in the library.
    std::set<fs::path> edited;
    auto edit_what_arrived = [&] {
        auto conn = catalog::Connection::open_existing(catalog::catalog_path(library));
        if (!conn) return;
        auto st = conn->prepare("SELECT source_path FROM photos");
        if (!st) return;
        while (auto row = st->step()) {
            if (!*row) break;
            const fs::path p = st->column_text(0);
            if (edited.contains(p)) continue;
            if (to_replace.contains(p)) {
                save_as_an_editor_does(p, replacement[p]);
                saved[p] = replacement[p];
            } else if (to_rewrite.contains(p)) {
                const fs::path side = fs::path(p).replace_extension(".xmp");
                const std::string text =
                    "<x:xmpmeta xmlns:x='adobe:ns:meta/'><!-- " + side.filename().string() + " edited --></x:xmpmeta>";
                save_as_an_editor_does(side, text);
                saved[side] = text;
            }
            edited.insert(p);
        }
    };

    // A running program whose standard error is read as it goes (a full pipe would stop it).
    struct Running {
        testing_support::Program program;
        std::thread drain;
        std::string errors;
        void start(const fs::path& home) {
            program = testing_support::start_program(home, {"--no-window", "--port", "0"});
            drain = std::thread([this] { errors = testing_support::read_all_errors(program); });
        }
        int end(int signal) {
            if (program.pid <= 0) return -1;
            ::kill(program.pid, signal);
            const int code = testing_support::wait_exit(program.pid);
            program.pid = -1;
            if (drain.joinable()) drain.join();
            if (program.out) std::fclose(program.out);
            if (program.err_fd >= 0) ::close(program.err_fd);
            program.out = nullptr;
            program.err_fd = -1;
            return code;
        }
        ~Running() { end(SIGKILL); }
    };
    // Starts the program (its launch repairs what the last one left) and presses Go.
    auto start_go = [&](Running& run) {
        run.start(home);
        const auto link = testing_support::find_key_link(testing_support::read_line(run.program.out));
        EXPECT_TRUE(link) << "the program did not start";
        if (!link) return false;
        nothing_lost("after the launch");
        httplib::Client c("127.0.0.1", link->port);
        c.set_read_timeout(60, 0);
        const httplib::Headers headers{{"Cookie", "orrerium_key=" + link->key},
                                       {"Origin", "http://127.0.0.1:" + std::to_string(link->port)}};
        const std::string go = core::Json{{"planId", plan}, {"transferMode", "move"}}.dump();
        // The launch after a kill may be checking the catalog: Go waits for it.
        const auto until = std::chrono::steady_clock::now() + 30s;
        for (;;) {
            auto answer = c.Post("/ipc/import_plan_go", headers, go, "application/json");
            if (answer && answer->status == 200) return true;
            // A run killed only after it had placed every file leaves a finished plan, which
            // Go rightly refuses: there is nothing left to press it for.
            if (answer && catalog_text(fmt::format("SELECT COUNT(*) FROM dup_plan_files WHERE plan_id={} AND state IN "
                                                   "('planned','condemned','staged')",
                                                   plan)) == "0")
                return true;
            if (std::chrono::steady_clock::now() > until) {
                ADD_FAILURE() << "Go was refused: " << (answer ? answer->body : std::string("no answer"));
                return false;
            }
            std::this_thread::sleep_for(20ms);
        }
    };
    auto photos_in = [&] { return std::atoi(catalog_text("SELECT COUNT(*) FROM photos").c_str()); };

    // Three kills: after a random number of photos, then a few milliseconds more; the last as
    // sources are going to the Trash.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("kill " + std::to_string(round + 1));
        Running run;
        ASSERT_TRUE(start_go(run));
        const int before = photos_in();
        const int target = std::min(kPhotos, before + 1 + static_cast<int>(random() % 8));
        const auto recycled = [&] { return catalog_text("SELECT COUNT(*) FROM photo_events WHERE kind='recycled'"); };
        const std::string recycled_before = recycled();
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            edit_what_arrived();
            if (round < 2 && photos_in() >= target) break;
            // The last kill once sources have begun to go (or the run has ended).
            if (round == 2 && (recycled() != recycled_before ||
                               catalog_text("SELECT COUNT(*) FROM jobs WHERE state='running'") == "0"))
                break;
            std::this_thread::sleep_for(1ms);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(random() % (round < 2 ? 15000 : 3000)));
        run.end(SIGKILL);
    }

    // The last start repairs, and a Go runs to its end.
    {
        Running run;
        ASSERT_TRUE(start_go(run));
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (std::chrono::steady_clock::now() < deadline &&
               catalog_text(fmt::format("SELECT COUNT(*) FROM dup_plan_files WHERE plan_id={} AND state IN "
                                        "('planned','condemned','staged')",
                                        plan)) != "0") {
            edit_what_arrived();
            std::this_thread::sleep_for(2ms);
        }
        // The job's end: the gate free again, its last checkpoint done.
        while (std::chrono::steady_clock::now() < deadline &&
               catalog_text("SELECT COUNT(*) FROM jobs WHERE state='running'") != "0")
            std::this_thread::sleep_for(5ms);
        edit_what_arrived();
        EXPECT_EQ(run.end(SIGTERM), 0) << run.errors;
    }
    nothing_lost("after the last Go");
    EXPECT_EQ(photos_in(), kPhotos);
    // A source replaced once its copy was made is where the user saved it. (A side file may
    // have been rewritten before its copy was taken: then the library holds the new text, and
    // it may go.)
    for (const auto& p : to_replace) EXPECT_EQ(read(p), replacement[p]) << p;
    EXPECT_EQ(edited.size(), static_cast<std::size_t>(kPhotos));
}

// Two programs, each with a data home of its own whose settings name the same library (two
// accounts on a shared drive), each with a card of pictures that share their names and capture
// time with the other's: the first opens the library and imports its card; the second starts,
// touches nothing of the library (no interrupted work put back, nothing imported, declined or
// sent to the Trash), and says on its banner and in every refusal which program holds it. The
// first killed, its lock is gone with it, and the second imports its card: every picture of
// both cards is in the library, none declined as a copy of the other's, no source recycled.
TEST(LibraryLock, ASecondProgramOnTheSameLibraryIsRefusedAndTouchesNothingUntilTheFirstIsGone) {
    testing_support::TempDir tmp;
    const testing_support::ScopedEnv any_fs("ORRERIUM_ALLOW_ANY_FS", "1");
    // One computer's home (its Pictures holds the library), two data homes.
    const fs::path shared_home = tmp / "home";
    const fs::path library = shared_home / "Pictures/Orrerium/Shared Photos";
    fs::create_directories(library);
    settings::Settings s;
    s.library_root = library.string();
    s.governor.disk_floor_enforced = false;

    // Four pictures on each card, named and dated alike, each of its own noise.
    constexpr int kPictures = 4;
    const fs::path first_card = tmp / "first card", second_card = tmp / "second card";
    std::map<fs::path, std::string> sources;
    for (int i = 0; i < kPictures; ++i)
        for (const auto& [card, seed] : {std::pair{first_card, 300u}, std::pair{second_card, 400u}}) {
            const fs::path p = card / fmt::format("IMG_{:04}.JPG", i);
            go_fixtures::camera_jpeg(p, seed + static_cast<unsigned>(i), "2024:05:18 14:02:11");
            sources[p] = read(p);
        }
    // Each card's plan, scanned as the import card scans it.
    std::map<fs::path, int64_t> plans;
    {
        auto conn = testing_support::fresh_catalog(library);
        ASSERT_TRUE(conn) << conn.error();
        for (const fs::path& card : {first_card, second_card}) {
            const core::Json source = {{"entry_id", static_cast<int64_t>(plans.size() + 1)},
                                       {"entry_kind", "folder"},
                                       {"path", card.string()}};
            auto st = conn->prepare("INSERT INTO dup_plans(kind, rule, source_json) VALUES ('import','import',?1)");
            st->bind(1, source.dump());
            ASSERT_TRUE(st->run());
            const int64_t plan = conn->last_insert_rowid();
            const core::Json params{{"mode", "scan"}, {"plan_id", plan}};
            importplan::ScanInputs in{*conn, library, s, params, core::make_flag(), core::make_flag(), nullptr, 2, {}};
            ASSERT_EQ(importplan::run_import_scan(in).kind, jobs::JobOutcome::Kind::Done);
            ASSERT_TRUE(conn->exec(fmt::format("UPDATE dup_plans SET phase='executing' WHERE id={}", plan)));
            plans[card] = plan;
        }
    }
    const auto catalog_int = [&](const std::string& sql) -> int64_t {
        auto conn = catalog::Connection::open_existing(catalog::catalog_path(library));
        if (!conn) return -1;
        (void)conn->set_busy_timeout(5000);
        auto v = conn->query_int(sql);
        return v && *v ? **v : -1;
    };

    struct Running {
        fs::path home, output;
        std::unique_ptr<Program> program;
        int port = 0;
        std::string key;
    };
    const auto start = [&](const std::string& name) {
        Running r{tmp / name, tmp / (name + "-output.txt"), nullptr, 0, {}};
        platform::Environment env;
        env.program_dir = fs::path(ORRERIUM_BIN).parent_path();
        env.home = shared_home;
        env.config_home = r.home / ".config";
        env.data_home = r.home / ".local/share";
        EXPECT_TRUE(settings::save_settings(settings::Places::for_environment(env), s));
        r.program = std::make_unique<Program>(shared_home, r.output, r.home);
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string out = read(r.output);
            const auto at = out.find("Orrerium is running. Open http://127.0.0.1:");
            if (at != std::string::npos && out.find('\n', at) != std::string::npos) {
                const std::string line = out.substr(at, out.find('\n', at) - at);
                const auto colon = line.rfind(':'), slash = line.find("/?key=");
                r.port = std::stoi(line.substr(colon + 1, slash - colon - 1));
                r.key = line.substr(slash + 6);
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_GT(r.port, 0) << read(r.output);
        return r;
    };
    // One call through the page's bridge: the status and the answer's JSON.
    const auto call = [](const Running& r, const std::string& name, const core::Json& args) {
        const std::string body = args.dump();
        const std::string origin = "http://127.0.0.1:" + std::to_string(r.port);
        const std::string answer = testing_support::exchange(
            r.port, "POST /ipc/" + name + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(r.port) +
                        "\r\nCookie: orrerium_key=" + r.key + "\r\nOrigin: " + origin +
                        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nConnection: close\r\n\r\n" + body);
        const auto split = answer.find("\r\n\r\n");
        return std::pair{testing_support::status_of(answer),
                         core::Json::parse(split == std::string::npos ? "null" : answer.substr(split + 4), nullptr,
                                           false)};
    };
    const auto go = [&](const Running& r, const fs::path& card) {
        return call(r, "import_plan_go", core::Json{{"planId", plans[card]}, {"transferMode", "copy"}});
    };
    // Until the card's Go has placed or declined every file and its job has ended.
    const auto wait_for_go = [&](const fs::path& card) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline &&
               (catalog_int(fmt::format("SELECT COUNT(*) FROM dup_plan_files WHERE plan_id={} AND state IN "
                                        "('planned','condemned','staged')",
                                        plans[card])) != 0 ||
                catalog_int("SELECT COUNT(*) FROM jobs WHERE state IN ('queued','running')") != 0))
            std::this_thread::sleep_for(5ms);
    };
    const auto sources_untouched = [&] {
        for (const auto& [file, bytes] : sources) EXPECT_EQ(read(file), bytes) << file;
    };

    Running first = start("first");
    Running second = start("second");
    ASSERT_GT(first.port, 0);
    ASSERT_GT(second.port, 0);
    const std::string holder = fmt::format("The library at {} is open in another Orrerium: process {} on \u201c",
                                           library.string(), first.program->pid());
    const std::string holder_home = ", whose data home is " + (first.home / ".local/share/Orrerium").string() + ", since ";

    // The second says so on its banner and refuses the work, naming the first.
    const auto [banner_status, banner] = call(second, "datahome_migration_errors", core::Json::object());
    ASSERT_EQ(banner_status, 200) << banner.dump();
    ASSERT_EQ(banner.size(), 1u) << banner.dump();
    EXPECT_TRUE(banner[0].get<std::string>().starts_with(holder)) << banner.dump();
    EXPECT_NE(banner[0].get<std::string>().find(holder_home), std::string::npos) << banner.dump();
    const auto [refused_status, refused] = call(second, "queue_add", core::Json{{"path", second_card.string()}});
    EXPECT_EQ(refused_status, 400);
    EXPECT_EQ(refused, banner[0]);

    // The first imports its card while the second's Go is refused, touching nothing.
    EXPECT_EQ(call(first, "datahome_migration_errors", core::Json::object()).second, core::Json::array());
    const auto [first_go_status, first_go] = go(first, first_card);
    ASSERT_EQ(first_go_status, 200) << first_go.dump();
    const auto [second_go_status, second_go] = go(second, second_card);
    EXPECT_EQ(second_go_status, 400) << second_go.dump();
    // (the import wizard puts its own words before the catalog's)
    EXPECT_TRUE(second_go.is_string() && second_go.get<std::string>().ends_with(banner[0].get<std::string>()))
        << second_go.dump();
    wait_for_go(first_card);
    EXPECT_EQ(catalog_int("SELECT COUNT(*) FROM photos"), kPictures);
    EXPECT_EQ(catalog_int(fmt::format("SELECT COUNT(*) FROM dup_plan_files WHERE plan_id={} AND state='planned'",
                                      plans[second_card])),
              kPictures);
    sources_untouched();

    // The first dies without closing: its lock dies with it, and the second may work now.
    first.program->stop(SIGKILL);
    EXPECT_EQ(call(second, "datahome_migration_errors", core::Json::object()).second, core::Json::array());
    const auto [later_go_status, later_go] = go(second, second_card);
    ASSERT_EQ(later_go_status, 200) << later_go.dump();
    wait_for_go(second_card);
    const auto lock = core::Json::parse(read(catalog::library_lock_path(library)), nullptr, false);
    EXPECT_EQ(lock.value("pid", 0), second.program->pid()) << lock.dump();
    second.program->stop(SIGTERM);
    // Gone at its close: the library is free for whoever comes next.
    const int fd = ::open(catalog::library_lock_path(library).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ::close(fd);

    // Every picture of both cards is in the library; none was declined, none recycled.
    EXPECT_EQ(catalog_int("SELECT COUNT(*) FROM photos"), 2 * kPictures);
    EXPECT_EQ(catalog_int("SELECT COUNT(*) FROM import_declined"), 0);
    EXPECT_EQ(catalog_int("SELECT COUNT(*) FROM photo_events WHERE kind='recycled'"), 0);
    {
        auto conn = catalog::Connection::open_existing(catalog::catalog_path(library));
        ASSERT_TRUE(conn);
        std::set<std::string> held;
        auto st = conn->prepare("SELECT hash FROM photos");
        while (auto row = st->step()) {
            if (!*row) break;
            held.insert(st->column_text(0));
        }
        for (const auto& [file, bytes] : sources) EXPECT_TRUE(held.contains(digest_of(bytes))) << file;
    }
    sources_untouched();
    for (const Running* r : {&first, &second})
        EXPECT_FALSE(fs::exists(r->home / ".local/share/Trash/files")) << r->home;
    EXPECT_TRUE(testing_support::library_is_consistent(library));
}

}  // namespace
