// The real program killed (SIGKILL) at random moments while it deletes photos one at a time
// and while it keeps the best copy of each of many duplicate groups, then started again: at
// every start each photograph's bytes are either in the library with its rows or in the Trash
// once, the removal cut short has an undo that brings it back, the catalog passes its own
// check and the library its consistency check; resumed, the keep rule finishes with the whole
// job's counts, and undoing it puts every copy back.
//
// Cheap by default (a few kills over small files); ORRERIUM_FULL_KILL_TESTS=1 kills twenty
// times over three hundred groups.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "core/json.h"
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

namespace massdelete_removal_kill_test {

namespace fs = std::filesystem;
using core::Json;
using namespace std::chrono_literals;

bool full() {
    const char* v = std::getenv("ORRERIUM_FULL_KILL_TESTS");
    return v && std::string(v) == "1";
}

std::string digest(const std::string& bytes) {
    return platform::blake3_hex(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The program running on the test's home, its standard error drained so that it never
// blocks on a full pipe.
class Running {
  public:
    explicit Running(const fs::path& home) : program_(testing_support::start_program(home, {"--no-window", "--port", "0"})) {
        link_ = testing_support::find_key_link(testing_support::read_line(program_.out));
        drain_ = std::thread([this] { errors_ = testing_support::read_all_errors(program_); });
    }
    ~Running() { kill(); }
    bool started() const { return link_.has_value(); }
    const std::string& errors() const { return errors_; }

    // The command's answer: its JSON value, or the error sentence (ok false).
    std::pair<bool, Json> call(const std::string& name, const Json& args = Json::object()) const {
        if (!link_) return {false, Json("not started")};
        const std::string body = args.dump();
        const std::string origin = fmt::format("http://127.0.0.1:{}", link_->port);
        const std::string request = fmt::format(
            "POST /ipc/{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nCookie: orrerium_key={}\r\nOrigin: {}\r\nContent-Type: "
            "application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
            name, link_->port, link_->key, origin, body.size(), body);
        const std::string answer = testing_support::exchange(link_->port, request, 30s);
        const auto at = answer.find("\r\n\r\n");
        if (at == std::string::npos) return {false, Json("no answer")};
        try {
            return {testing_support::status_of(answer) == 200, Json::parse(answer.substr(at + 4))};
        } catch (...) {
            return {false, Json(answer.substr(at + 4))};
        }
    }
    void kill() {
        if (program_.pid <= 0) return;
        ::kill(program_.pid, SIGKILL);
        testing_support::wait_exit(program_.pid);
        program_.pid = -1;
        if (drain_.joinable()) drain_.join();
        if (program_.out) std::fclose(program_.out);
        if (program_.err_fd >= 0) ::close(program_.err_fd);
        program_.out = nullptr;
        program_.err_fd = -1;
    }

  private:
    testing_support::Program program_;
    std::optional<testing_support::KeyLink> link_;
    std::thread drain_;
    std::string errors_;
};

// A home and a library of `n` small photos (each its own bytes, rows that describe them).
struct Library {
    testing_support::TempDir tmp;
    testing_support::ScopedEnv any_fs{"ORRERIUM_ALLOW_ANY_FS", "1"};
    fs::path home = tmp / "home", root = tmp / "Library";
    // The checks look at the program's own Trash.
    testing_support::ScopedEnv home_env{"HOME", home.string()};
    testing_support::ScopedEnv data_env{"XDG_DATA_HOME", (home / ".local/share").string()};
    settings::Settings s;
    std::vector<std::string> bytes;  // by photo id - 1

    explicit Library(int n) {
        s.library_root = root.string();
        s.governor.disk_floor_enforced = false;
        EXPECT_TRUE(testing_support::save_program_settings(home, s));
        auto conn = testing_support::fresh_catalog(root);
        EXPECT_TRUE(conn);
        EXPECT_TRUE(conn->exec("BEGIN IMMEDIATE"));
        for (int i = 1; i <= n; ++i) {
            bytes.push_back(fmt::format("the bytes of photograph {:04}", i));
            const std::string rel = rel_of(i);
            fs::create_directories((root / rel).parent_path());
            std::ofstream(root / rel, std::ios::binary) << bytes.back();
            EXPECT_TRUE(conn->exec(fmt::format(
                "INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name) VALUES ({}, '{}', {}, "
                "'2024-05-01 10:00:00', 2024, 5, '{}', '{}')",
                i, digest(bytes.back()), bytes.back().size(), rel, fs::path(rel).filename().string())));
            EXPECT_TRUE(conn->exec(fmt::format(
                "INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES ({}, 'original_copy', '{}', {})", i, rel,
                bytes.back().size())));
        }
        EXPECT_TRUE(conn->exec("COMMIT"));
    }
    static std::string rel_of(int i) { return fmt::format("2024/05/IMG_{:04}.JPG", i); }
    catalog::Connection db() const { return std::move(*catalog::open_catalog(root)); }
    int64_t number(const std::string& sql) const {
        auto conn = db();
        auto v = conn.query_int(sql);
        return v && *v ? **v : -1;
    }
    std::string text(const std::string& sql) const {
        auto conn = db();
        auto v = conn.query_text(sql);
        return v && *v ? **v : "";
    }
    // Every content in the Trash, with how often.
    std::map<std::string, int> trashed() const {
        std::map<std::string, int> found;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(home / ".local/share/Trash/files", ec), end; !ec && it != end;
             it.increment(ec))
            if (it->is_regular_file()) ++found[read(it->path())];
        return found;
    }

    // Every photograph in the library with its rows, or in the Trash once without them; the
    // catalog's own check; the library's consistency. The ids in the Trash are answered.
    std::set<int> nothing_lost(const char* when) const {
        SCOPED_TRACE(when);
        std::set<int> gone;
        const auto trash = trashed();
        auto conn = db();
        EXPECT_EQ(conn.query_text("PRAGMA quick_check")->value_or(""), "ok");
        for (int i = 1; i <= static_cast<int>(bytes.size()); ++i) {
            // By its place: a photo the undo brings back gets a row of its own.
            const bool row =
                conn.query_int(fmt::format("SELECT COUNT(*) FROM photos WHERE rel_path='{}'", rel_of(i)))->value_or(0) == 1;
            const bool home = fs::exists(root / rel_of(i));
            const auto found = trash.find(bytes[i - 1]);
            const int copies = found == trash.end() ? 0 : found->second;
            EXPECT_EQ(row, home) << rel_of(i);
            EXPECT_EQ(copies, home ? 0 : 1) << rel_of(i);
            if (home) EXPECT_EQ(read(root / rel_of(i)), bytes[i - 1]) << rel_of(i);
            if (!home) gone.insert(i);
        }
        EXPECT_TRUE(testing_support::library_is_consistent(root, s));
        return gone;
    }
};

// Fifty photos deleted one at a time as the page does, the program killed at random moments
// and started again until every one is gone.
TEST(RemovalKill, SingleDeletesKilledAtRandomMomentsLoseNothing) {
    Library lib(50);
    std::mt19937 random(20240501);
    const int kills = full() ? 20 : 3;
    int killed = 0;
    int cut_short = 0;  // the photo whose delete the last kill may have cut short
    for (int round = 0; round < 60; ++round) {
        Running program(lib.home);
        ASSERT_TRUE(program.started()) << "the program did not start";
        // What the last kill cut short was settled before the program answered.
        const std::set<int> gone = lib.nothing_lost(fmt::format("after start {}", round).c_str());
        EXPECT_EQ(lib.number("SELECT COUNT(*) FROM undo_journal WHERE action='delete_photo' AND state='open'"), 0)
            << "a delete's undo entry was left open:\n" << program.errors();
        // When its rows are gone, the newest entry is restorable and brings it back.
        if (cut_short > 0 && gone.contains(cut_short)) {
            EXPECT_EQ(lib.text("SELECT state FROM undo_journal WHERE action='delete_photo' ORDER BY id DESC LIMIT 1"),
                      "restorable");
            EXPECT_EQ(lib.number(fmt::format("SELECT COUNT(*) FROM undo_items WHERE journal_id=(SELECT MAX(id) FROM "
                                             "undo_journal WHERE action='delete_photo') AND json_extract(row_json, "
                                             "'$.rel_path')='{}'",
                                             Library::rel_of(cut_short))),
                      1);
        }
        if (gone.size() == lib.bytes.size()) break;

        std::atomic<int> deleting{0};
        std::thread sender([&] {
            for (int i = 1; i <= static_cast<int>(lib.bytes.size()); ++i) {
                if (gone.contains(i)) continue;
                deleting.store(i);
                const auto [ok, answer] = program.call("delete_photo", Json{{"photoId", i}});
                if (!ok) break;  // killed under it
                EXPECT_EQ(answer["error_count"], 0) << answer.dump();
            }
            deleting.store(0);
        });
        if (killed < kills) {
            std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(2000, 80000)(random)));
            program.kill();
            ++killed;
        }
        sender.join();
        cut_short = deleting.load();
    }
    EXPECT_GE(killed, 1);
    // The last delete is undone: the photograph comes back byte for byte.
    Running program(lib.home);
    ASSERT_TRUE(program.started());
    lib.nothing_lost("all deleted");
    const std::string last_rel = lib.text(
        "SELECT json_extract(row_json, '$.rel_path') FROM undo_items WHERE journal_id=(SELECT MAX(id) FROM undo_journal "
        "WHERE state='restorable')");
    ASSERT_FALSE(last_rel.empty());
    const int last = std::stoi(last_rel.substr(last_rel.find("IMG_") + 4, 4));
    const auto [ok, job] = program.call("undo_last_action_start");
    ASSERT_TRUE(ok) << job.dump();
    for (int i = 0; i < 3000 && lib.text(fmt::format("SELECT state FROM jobs WHERE id={}", job.get<int64_t>())) != "done"; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(read(lib.root / Library::rel_of(last)), lib.bytes[last - 1]);
    program.kill();
    lib.nothing_lost("after the undo");
}

// Keeping the best copy of each of many duplicate pairs, killed at random moments; each start
// resumes the paused job, until it ends. Its counts are the whole job's, and its undo brings
// every copy back.
TEST(RemovalKill, AKeepRuleKilledAtRandomMomentsLosesNothingAndResumesToTrueCounts) {
    const int groups = full() ? 300 : 60;
    Library lib(2 * groups);
    {
        auto conn = lib.db();
        ASSERT_TRUE(conn.exec("BEGIN IMMEDIATE"));
        for (int g = 1; g <= groups; ++g) {
            ASSERT_TRUE(conn.exec(fmt::format("INSERT INTO dup_groups(id, kind) VALUES ({}, 'exact')", g)));
            ASSERT_TRUE(conn.exec(fmt::format("INSERT INTO dup_members(group_id, photo_id, bytes, width, height, format) "
                                              "VALUES ({0}, {1}, 900, 10, 10, 'jpg'), ({0}, {2}, 100, 10, 10, 'jpg')",
                                              g, 2 * g - 1, 2 * g)));
        }
        ASSERT_TRUE(conn.exec("COMMIT"));
    }
    std::vector<int64_t> ids;
    for (int g = 1; g <= groups; ++g) ids.push_back(g);
    std::mt19937 random(20240502);
    const int kills = full() ? 20 : 3;
    int killed = 0;
    int64_t job = 0;
    for (int round = 0; round < 80; ++round) {
        Running program(lib.home);
        ASSERT_TRUE(program.started()) << "the program did not start";
        const std::set<int> gone = lib.nothing_lost(fmt::format("after start {}", round).c_str());
        for (const int i : gone) EXPECT_EQ(i % 2, 0) << "a kept copy left the library: " << Library::rel_of(i);
        if (job == 0) {
            const auto [ok, started] = program.call("apply_keep", Json{{"rule", "largest"}, {"groupIds", ids}});
            ASSERT_TRUE(ok) << started.dump();
            job = started.get<int64_t>();
        } else {
            const std::string state = lib.text(fmt::format("SELECT state FROM jobs WHERE id={}", job));
            if (state == "done") break;
            ASSERT_EQ(state, "paused") << "the interrupted job was not paused at launch";
            const auto [ok, resumed] = program.call("job_resume", Json{{"id", job}});
            ASSERT_TRUE(ok) << resumed.dump();
        }
        if (killed < kills) {
            std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(5000, 250000)(random)));
            ++killed;
        } else {
            for (int i = 0; i < 6000 && lib.text(fmt::format("SELECT state FROM jobs WHERE id={}", job)) == "running"; ++i)
                std::this_thread::sleep_for(10ms);
        }
        program.kill();
        if (lib.text(fmt::format("SELECT state FROM jobs WHERE id={}", job)) == "done") {
            Running last(lib.home);
            ASSERT_TRUE(last.started());
            lib.nothing_lost("the job done");
            break;
        }
    }
    ASSERT_EQ(lib.text(fmt::format("SELECT state FROM jobs WHERE id={}", job)), "done");
    const Json outcome = Json::parse(lib.text(fmt::format("SELECT progress_json FROM jobs WHERE id={}", job)));
    EXPECT_EQ(outcome["files_recycled"], groups) << outcome.dump();
    EXPECT_EQ(outcome["photos_removed"], groups) << outcome.dump();
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM photos"), groups);
    EXPECT_EQ(lib.text("SELECT state || ' ' || summary FROM undo_journal WHERE action='apply_keep'"),
              fmt::format("restorable Applied the keep rule to duplicate groups \u2014 {} copies sent to the Trash", groups));

    // Undone: every copy is back in the library with its rows.
    Running program(lib.home);
    ASSERT_TRUE(program.started());
    const auto [ok, undo] = program.call("undo_last_action_start");
    ASSERT_TRUE(ok) << undo.dump();
    for (int i = 0; i < 6000 && lib.text(fmt::format("SELECT state FROM jobs WHERE id={}", undo.get<int64_t>())) != "done";
         ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(lib.text(fmt::format("SELECT state FROM jobs WHERE id={}", undo.get<int64_t>())), "done");
    program.kill();
    EXPECT_TRUE(lib.nothing_lost("undone").empty());
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM photos"), 2 * groups);
}

}  // namespace massdelete_removal_kill_test
