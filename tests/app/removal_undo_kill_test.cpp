// The real program deleting photos the user has made their own (in an album, turned, rated,
// tagged, given a tier), one by itself or a whole import, and undoing it, killed at points of
// the removal and of its undo picked at random, then started again: once the launch has
// settled and the undo has run to its end, every photo is back under its own id with every
// row that named it, the album's list and grid count it alike, and the library passes its
// check.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <httplib.h>

#include "../importplan/go_fixtures.h"
#include "catalog/catalog.h"
#include "core/json.h"
#include "settings/settings.h"
#include "support/fresh_catalog.h"
#include "support/library_consistency.h"
#include "support/program.h"
#include "support/program_settings.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_child.h"

namespace app_removal_undo_kill_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::Json;

// A running program: its bridge, and its standard error read as it goes.
class Running {
  public:
    explicit Running(const fs::path& home) {
        program_ = testing_support::start_program(home, {"--no-window", "--port", "0"});
        drain_ = std::thread([this] { errors_ = testing_support::read_all_errors(program_); });
        const auto link = testing_support::find_key_link(testing_support::read_line(program_.out));
        if (!link) return;
        port_ = link->port;
        headers_ = {{"Cookie", "orrerium_key=" + link->key}, {"Origin", "http://127.0.0.1:" + std::to_string(port_)}};
    }
    ~Running() { end(SIGKILL); }
    bool started() const { return port_ > 0; }

    // The answer of a command (its JSON), or its refusal as {"refused": sentence}.
    Json call(const std::string& name, const Json& args = Json::object()) {
        httplib::Client c("127.0.0.1", port_);
        c.set_read_timeout(60, 0);
        auto answer = c.Post("/ipc/" + name, headers_, args.dump(), "application/json");
        if (!answer) return Json{{"refused", "no answer"}};
        const Json body = Json::parse(answer->body, nullptr, false);
        if (answer->status != 200) return Json{{"refused", body.is_string() ? body.get<std::string>() : answer->body}};
        return body;
    }
    // Until the program has ended by itself (a crash point), or `timeout`.
    bool ended_within(std::chrono::milliseconds timeout) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until) {
            int status = 0;
            if (::waitpid(program_.pid, &status, WNOHANG) == program_.pid) {
                program_.pid = -1;
                close();
                return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    int end(int signal) {
        if (program_.pid <= 0) {
            close();
            return 0;
        }
        ::kill(program_.pid, signal);
        const int code = testing_support::wait_exit(program_.pid);
        program_.pid = -1;
        close();
        return code;
    }
    const std::string& errors() const { return errors_; }

  private:
    void close() {
        if (drain_.joinable()) drain_.join();
        if (program_.out) std::fclose(program_.out);
        if (program_.err_fd >= 0) ::close(program_.err_fd);
        program_.out = nullptr;
        program_.err_fd = -1;
    }
    testing_support::Program program_;
    std::thread drain_;
    std::string errors_;
    int port_ = 0;
    httplib::Headers headers_;
};

bool refused(const Json& answer) { return answer.is_object() && answer.contains("refused"); }

class RemovalUndoKill : public ::testing::Test {
  protected:
    testing_support::TempDir tmp;
    fs::path home = tmp / "home";
    fs::path library = home / "Pictures" / "Orrerium" / "Library";
    std::vector<int64_t> photos;
    int64_t batch = 0;
    int64_t album = 0;
    std::map<int64_t, std::string> page_view;  // each photo as the page saw it before any removal

    void SetUp() override {
        ASSERT_TRUE(testing_support::fresh_catalog(library));
        settings::Settings s;
        s.library_root = library.string();
        s.governor.disk_floor_enforced = false;
        ASSERT_TRUE(testing_support::save_program_settings(home, s));
    }

    std::string sql_text(const std::string& sql) {
        auto conn = catalog::Connection::open_existing(catalog::catalog_path(library));
        if (!conn) return "<no catalog>";
        (void)conn->set_busy_timeout(5000);
        auto t = conn->query_text(sql);
        return t && *t ? **t : std::string();
    }
    int64_t sql_number(const std::string& sql) {
        const std::string t = sql_text(sql);
        return t.empty() || t == "<no catalog>" ? -1 : std::stoll(t);
    }
    void sql_exec(const std::string& sql) {
        auto conn = catalog::Connection::open_existing(catalog::catalog_path(library));
        ASSERT_TRUE(conn);
        (void)conn->set_busy_timeout(5000);
        auto done = conn->exec(sql);
        ASSERT_TRUE(done) << done.error() << "\n" << sql;
    }

    // Until no job is queued or running and the work gate is free (a job's row can read
    // ended while it still holds the gate for its last writes).
    void settle(Running& run) {
        const auto until = std::chrono::steady_clock::now() + 120s;
        while (std::chrono::steady_clock::now() < until &&
               (sql_text("SELECT COUNT(*) FROM jobs WHERE state IN ('queued','running')") != "0" ||
                run.call("gate_status").value("held", false)))
            std::this_thread::sleep_for(20ms);
        EXPECT_EQ(sql_text("SELECT COUNT(*) FROM jobs WHERE state IN ('queued','running')"), "0") << "a job did not end";
    }

    // A card of `count` pictures imported as the import card does: one import, its photos.
    void import_card(Running& run, int count) {
        const fs::path card = tmp / "card";
        for (int i = 0; i < count; ++i)
            go_fixtures::camera_jpeg(card / fmt::format("IMG_{:04}.JPG", i), 7100 + static_cast<unsigned>(i),
                                     fmt::format("2024:03:0{} 10:00:00", 1 + i));
        const Json entry = run.call("queue_add", {{"path", card.string()}});
        ASSERT_FALSE(refused(entry)) << entry.dump();
        const int64_t id = entry.is_number() ? entry.get<int64_t>() : entry.value("id", int64_t{0});
        const Json scan = run.call("import_plan_scan", {{"entryId", id}, {"entryKind", "folder"}});
        ASSERT_FALSE(refused(scan)) << scan.dump();
        settle(run);
        const std::string plan = sql_text(fmt::format(
            "SELECT id FROM dup_plans WHERE kind='import' AND json_extract(source_json,'$.entry_id')={} ORDER BY id "
            "DESC LIMIT 1",
            id));
        ASSERT_FALSE(plan.empty());
        const Json go = run.call("import_plan_go", {{"planId", std::stoll(plan)}, {"transferMode", "copy"}});
        ASSERT_FALSE(refused(go)) << go.dump();
        const auto until = std::chrono::steady_clock::now() + 120s;
        while (std::chrono::steady_clock::now() < until &&
               sql_text(fmt::format("SELECT COUNT(*) FROM dup_plan_files WHERE plan_id={} AND state IN "
                                    "('planned','condemned','staged')",
                                    plan)) != "0")
            std::this_thread::sleep_for(20ms);
        settle(run);
    }

    // The library of the test: an import of four photos, each in an album, turned right,
    // rated, tagged and given a tier, through the page's commands where it has one.
    void make_library() {
        Running run(home);
        ASSERT_TRUE(run.started()) << run.errors();
        import_card(run, 4);
        auto ids = sql_text("SELECT group_concat(id) FROM (SELECT id FROM photos ORDER BY id)");
        std::istringstream in(ids);
        for (std::string id; std::getline(in, id, ',');) photos.push_back(std::stoll(id));
        ASSERT_EQ(photos.size(), 4u) << ids;
        batch = sql_number("SELECT batch_id FROM photos WHERE batch_id IS NOT NULL LIMIT 1");
        ASSERT_GT(batch, 0);
        ASSERT_EQ(sql_number(fmt::format("SELECT COUNT(*) FROM photos WHERE batch_id={}", batch)), 4);
        const Json made = run.call("album_create", {{"name", "Holiday"}});
        ASSERT_FALSE(refused(made)) << made.dump();
        album = made["id"].get<int64_t>();
        const Json added = run.call("album_add", {{"albumId", album}, {"photoIds", photos}});
        ASSERT_FALSE(refused(added)) << added.dump();
        for (std::size_t i = 0; i < photos.size(); ++i) {
            const int64_t id = photos[i];
            const Json turned = run.call("rotate_photo", {{"photoId", id}, {"turn", i % 2 ? "left" : "right"}});
            ASSERT_FALSE(refused(turned)) << turned.dump();
            const Json tier = run.call("quality_set_user_tier", {{"photoId", id}, {"tier", i % 2 ? "low" : "high"}});
            ASSERT_FALSE(refused(tier)) << tier.dump();
            // The tagger's suggestion and the user's rating, as the analysers and the file's
            // metadata leave them; the user confirms the tag on the page.
            sql_exec(fmt::format("UPDATE photos SET rating={} WHERE id={}", 2 + i, id));
            sql_exec(fmt::format("INSERT INTO photo_tag(photo_id, tag, score, state, model_id) VALUES ({}, 'beach', "
                                 "0.9, 'suggested', 'tagger')",
                                 id));
            const Json tag = run.call("tag_confirm", {{"photoId", id}, {"tag", "beach"}});
            ASSERT_FALSE(refused(tag)) << tag.dump();
        }
        settle(run);
        for (int64_t id : photos) page_view[id] = seen(run, id);
        EXPECT_EQ(run.end(SIGTERM), 0) << run.errors();
    }

    // Every row that names photo `id`, as text (an artifact's own number left out: a copy put
    // back may take another; so is a derived copy's time of making).
    std::string whole(int64_t id) {
        auto conn = catalog::Connection::open_existing(catalog::catalog_path(library));
        if (!conn) return "<no catalog>";
        (void)conn->set_busy_timeout(5000);
        std::string out;
        const struct {
            const char* table;
            const char* column;
        } tables[] = {{"photos", "id"},         {"artifacts", "photo_id"}, {"album_photos", "photo_id"},
                      {"photo_rotation", "photo_id"}, {"photo_tag", "photo_id"}, {"photo_metadata", "photo_id"}};
        for (const auto& t : tables) {
            std::string columns;
            auto names = conn->prepare(fmt::format("SELECT name FROM pragma_table_info('{}') ORDER BY cid", t.table));
            while (names) {
                auto row = names->step();
                if (!row || !*row) break;
                const std::string name = names->column_text(0);
                if (std::string(t.table) == "artifacts" && name == "id") continue;
                // A thumbnail made again (its file went with the removal, its row stayed) is
                // the same copy with a later time; the original's row keeps its own.
                const std::string value = std::string(t.table) == "artifacts" && name == "created_at"
                                              ? "CASE WHEN tier='original_copy' THEN created_at END"
                                              : name;
                columns += (columns.empty() ? "" : "||'|'||") + fmt::format("quote({})", value);
            }
            auto st = conn->prepare(fmt::format("SELECT {} FROM {} WHERE {}={} ORDER BY 1", columns, t.table, t.column, id));
            out += std::string(t.table) + ":";
            while (st) {
                auto row = st->step();
                if (!row || !*row) break;
                out += " [" + st->column_text(0) + "]";
            }
            out += "\n";
        }
        return out;
    }

    // Photo `id` as the page sees it: its orientation, its tier and its albums.
    std::string seen(Running& run, int64_t id) {
        const Json turned = run.call("rotation_state", {{"photoId", id}});
        const Json tiers = run.call("quality_photo_tiers", {{"photoId", id}});
        const Json albums = run.call("albums_for_photo", {{"photoId", id}});
        return fmt::format("orientation {}, tier {}, albums {}", turned.value("orientation", Json()).dump(),
                           tiers.value("effective_tier", Json()).dump(), albums.dump());
    }

    std::map<int64_t, std::string> snapshot() {
        std::map<int64_t, std::string> all;
        for (int64_t id : photos) all[id] = whole(id);
        return all;
    }

    int64_t present() {
        return sql_number(fmt::format("SELECT COUNT(*) FROM photos WHERE id IN ({})", fmt::join(photos, ",")));
    }

    // The album as its card in the list and its grid count it.
    std::pair<int64_t, int64_t> album_counts(Running& run) {
        int64_t listed = -1;
        for (const auto& a : run.call("album_list"))
            if (a.is_object() && a.value("id", int64_t{0}) == album) listed = a.value("photo_count", int64_t{-1});
        const Json grid = run.call("album_photos_count", {{"albumId", album}});
        return {listed, grid.is_number() ? grid.get<int64_t>() : -1};
    }

    void consistent(const std::string& when) {
        SCOPED_TRACE(when);
        settings::Settings s;
        s.library_root = library.string();
        EXPECT_TRUE(testing_support::library_is_consistent(library, s));
    }

    // A start with `point` armed running `act`, which ends there; with none (empty), killed
    // from outside a moment after the act was asked for, while its job is under way.
    template <class Act>
    void killed_at(const std::string& point, std::mt19937& random, Act act) {
        std::optional<testing_support::ScopedEnv> crash;
        if (!point.empty()) crash.emplace("ORRERIUM_CRASH_AT", point);
        Running run(home);
        ASSERT_TRUE(run.started()) << run.errors();
        act(run);
        if (point.empty()) {
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 30000));
            run.end(SIGKILL);
        } else {
            EXPECT_TRUE(run.ended_within(60s)) << "the program did not reach " << point;
        }
    }
};

// Rounds of a delete and its undo, each killed at a point the seed picks (ORRERIUM_KILL_SEED
// replays one): after every kill the next start settles what was cut short; the undo then
// runs to its end (resumed, or started again when the launch gave the removal back whole)
// and every photo is itself again.
TEST_F(RemovalUndoKill, KilledInTheRemovalAndItsUndoEveryPhotoComesBackWhole) {
    const uint32_t seed = testing_support::kill_seed();
    SCOPED_TRACE("ORRERIUM_KILL_SEED=" + std::to_string(seed));
    std::mt19937 random(seed);
    make_library();
    ASSERT_FALSE(HasFatalFailure());
    const auto before = snapshot();
    for (const auto& [id, rows] : before) {
        ASSERT_NE(rows.find("album_photos: ["), std::string::npos) << rows;
        ASSERT_NE(rows.find("photo_rotation: ["), std::string::npos) << rows;
        ASSERT_NE(rows.find("'beach'"), std::string::npos) << rows;
        ASSERT_EQ(page_view[id].find("null"), std::string::npos) << page_view[id];
    }

    for (int round = 0; round < 3; ++round) {
        const bool whole_import = random() % 2 == 0;
        const int64_t one = photos[random() % photos.size()];
        // Each also killed from outside (""), a moment after it was asked for.
        const std::vector<std::string> removal_points = {"removal.committed:1", "removal.sent:1", ""};
        const std::vector<std::string> undo_points = {"undo.files_back:1", ""};
        const std::string removal_point = removal_points[random() % removal_points.size()];
        const std::string undo_point = undo_points[random() % undo_points.size()];
        SCOPED_TRACE(fmt::format("round {}: {} killed at {}, its undo at {}", round + 1,
                                 whole_import ? fmt::format("import {} deleted", batch)
                                              : fmt::format("photo {} deleted", one),
                                 removal_point.empty() ? "a moment" : removal_point,
                                 undo_point.empty() ? "a moment" : undo_point));

        killed_at(removal_point, random, [&](Running& run) {
            const Json out = whole_import ? run.call("delete_import", {{"batchId", batch}})
                                          : run.call("delete_photo", {{"photoId", one}});
            // Answered before the point, or cut short by it.
            if (refused(out)) EXPECT_EQ(out["refused"], "no answer") << out.dump();
        });
        {
            Running run(home);
            ASSERT_TRUE(run.started()) << run.errors();
            settle(run);
            // A deletion of an import cut short waits, paused, to be resumed from the page; its
            // undo is offered once it has ended.
            const std::string paused =
                sql_text("SELECT id FROM jobs WHERE kind='mass_recycle' AND state='paused' ORDER BY id DESC LIMIT 1");
            if (!paused.empty()) {
                const Json resumed = run.call("job_resume", {{"id", std::stoll(paused)}});
                EXPECT_FALSE(refused(resumed)) << resumed.dump();
                settle(run);
            }
            // Settled: each photo is gone with its file or still whole; the album counts alike.
            const auto [listed, grid] = album_counts(run);
            EXPECT_EQ(listed, grid);
            EXPECT_EQ(grid, present());
            for (int64_t id : photos)
                if (sql_number(fmt::format("SELECT COUNT(*) FROM photos WHERE id={}", id)) == 1)
                    EXPECT_EQ(whole(id), before.at(id)) << "photo " << id << " kept, not as it was";
            consistent("after the removal was cut short");
            EXPECT_EQ(run.end(SIGTERM), 0) << run.errors();
        }
        if (present() < static_cast<int64_t>(photos.size()))
            killed_at(undo_point, random, [&](Running& run) {
                const Json job = run.call("undo_last_action_start");
                EXPECT_TRUE(job.is_number()) << job.dump() << "\njobs: "
                                             << sql_text("SELECT group_concat(id||' '||kind||' '||state, '; ') FROM jobs")
                                             << "\nundo: "
                                             << sql_text("SELECT group_concat(id||' '||action||' '||state||' '||"
                                                         "ifnull(source_job_id,'-'), '; ') FROM undo_journal");
            });

        Running run(home);
        ASSERT_TRUE(run.started()) << run.errors();
        // The undo to its end: one cut short is resumed (the launch may have given its photos
        // their rows already; what else it brings back, the import's row, is still to come);
        // one the launch found nothing left of is started again while photos are still away.
        const auto paused_undo = [&] {
            return sql_text("SELECT id FROM jobs WHERE kind='undo_restore' AND state='paused' ORDER BY id DESC LIMIT 1");
        };
        settle(run);
        for (int attempt = 0; attempt < 3 && (present() < static_cast<int64_t>(photos.size()) || !paused_undo().empty());
             ++attempt) {
            const std::string paused = paused_undo();
            const Json job = paused.empty() ? run.call("undo_last_action_start")
                                            : run.call("job_resume", {{"id", std::stoll(paused)}});
            EXPECT_FALSE(refused(job)) << job.dump();
            settle(run);
        }
        EXPECT_EQ(paused_undo(), "");
        EXPECT_EQ(present(), static_cast<int64_t>(photos.size()));
        EXPECT_EQ(sql_text("SELECT group_concat(restore_error, ' / ') FROM undo_items WHERE restored=0 AND "
                           "restore_error IS NOT NULL"),
                  "");
        for (int64_t id : photos) {
            SCOPED_TRACE(fmt::format("photo {}", id));
            EXPECT_EQ(whole(id), before.at(id));
            EXPECT_EQ(seen(run, id), page_view.at(id));
        }
        EXPECT_EQ(album_counts(run), std::make_pair(int64_t{4}, int64_t{4}));
        consistent("after the undo");
        EXPECT_EQ(run.end(SIGTERM), 0) << run.errors();
        if (HasFailure()) break;
    }
}

}  // namespace app_removal_undo_kill_test
