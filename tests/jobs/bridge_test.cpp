// A job started by a command over the real shell: the page's event stream carries its
// progress and the gate's status, and Pause and Resume work on it through the bridge.
#include <gtest/gtest.h>

#include <httplib.h>

#include "support/fresh_catalog.h"
#include "app/app_config.h"
#include "app/app_state.h"
#include "app/dispatcher.h"
#include "app/modules.h"
#include "catalog/catalog.h"
#include "core/threads.h"
#include "support/job_fixture.h"
#include "jobs/params.h"
#include "settings/settings.h"
#include "shell/server.h"

namespace jobs_bridge_test {

using jobs::JobInputs;
using jobs::JobOutcome;
using core::Json;
using testing_support::Door;

struct Page {
    testing_support::TempDir dir;
    app::AppState state;
    command::MigrationNotice notice;
    shell::EventHub events;
    shell::AssetScope scope;
    shell::ShellHost host{events, scope};
    command::CommandTable table;
    std::unique_ptr<app::Dispatcher> dispatcher;
    std::unique_ptr<shell::Server> server;
    std::string key = "0123456789abcdefghij";

    std::mutex stream_mutex;
    std::string stream;
    std::atomic<bool> listening{true};
    std::thread listener;

    Page() {
        auto s = state.settings_copy();
        s.library_root = (dir / "library").string();
        s.perf_mode = settings::PerfMode::LowPower;
        s.governor.disk_floor_enforced = false;
        state.replace_settings(s);
        (void)testing_support::fresh_catalog(dir / "library");

        app::register_all_commands(table);
        dispatcher = std::make_unique<app::Dispatcher>(table, command::CallContext{state, notice, host});
        server = std::make_unique<shell::Server>(
            *dispatcher, events, scope,
            shell::ServerConfig{key, app::page_policy(app::build_app_config(), {}), shell::embedded_assets()});
        auto port = server->start(0, false);
        EXPECT_TRUE(port) << (port ? "" : port.error());
        command::store_host(&host);

        listener = std::thread([this] {
            httplib::Client c("127.0.0.1", server->port());
            c.set_read_timeout(20, 0);
            c.Get("/events", {{"Cookie", "orrerium_key=" + key}}, [this](const char* data, size_t len) {
                std::lock_guard lock(stream_mutex);
                stream.append(data, len);
                return listening.load();
            });
        });
    }
    ~Page() {
        for (int i = 0; i < 2000 && state.work_gate->load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        command::store_host(nullptr);
        listening = false;
        host.emit("gate_status", Json::object());  // wakes the listener so it can notice
        listener.join();
        server->stop();
        jobs::install_job_environment({});
    }

    Result<Json> call(const std::string& name, const Json& args) {
        httplib::Client c("127.0.0.1", server->port());
        c.set_read_timeout(60, 0);  // a sanitizer build answers slowly on a busy machine
        auto res = c.Post(("/ipc/" + name).c_str(), {{"Cookie", "orrerium_key=" + key}, {"Origin", server->origin()}},
                          args.dump(), "application/json");
        if (!res) return fail("no answer");
        auto body = Json::parse(res->body);
        if (res->status != 200) return fail(body.get<std::string>());
        return body;
    }

    // Every event of one name on the stream so far, parsed.
    std::vector<Json> received(const std::string& name) {
        std::lock_guard lock(stream_mutex);
        std::vector<Json> out;
        const std::string head = "event: " + name + "\ndata: ";
        for (size_t at = stream.find(head); at != std::string::npos; at = stream.find(head, at + 1)) {
            const size_t start = at + head.size();
            out.push_back(Json::parse(stream.substr(start, stream.find('\n', start) - start)));
        }
        return out;
    }
    // Waits until `pred` holds for the events of that name.
    bool await(const std::string& name, const std::function<bool(const std::vector<Json>&)>& pred) {
        for (int i = 0; i < 1000; ++i) {
            if (pred(received(name))) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};

bool has_state(const std::vector<Json>& events, int64_t id, const std::string& state) {
    for (const auto& e : events)
        if (e["job_id"] == id && e["state"] == state) return true;
    return false;
}

TEST(JobsOverTheBridge, ProgressAndGateStatusReachThePageAndPauseAndResumeWork) {
    Page page;
    // Four items; waits before the second until the test opens the door (once), pauses
    // between items and saves where it stopped.
    Door door;
    // However the test ends, the job is let through and has ended before the door goes: its
    // own end, the work gate given back, never every background thread of the test program (a
    // reader thread an earlier test started lives as long as the program).
    struct LetThrough {
        Door& door;
        app::AppState& state;
        ~LetThrough() {
            door.open();
            for (int i = 0; i < 6000 && state.work_gate->load(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    } let_through{door, page.state};
    std::atomic<bool> wait_once{true};
    jobs::KindTable bodies;
    bodies.set("thumb_regen", [&](JobInputs& in) -> JobOutcome {
        const int64_t id = *jobs::param_int(in.params, "job_id");
        auto read = in.conn.prepare("SELECT checkpoint FROM jobs WHERE id=?1");
        read->bind(1, id);
        (void)read->step();
        for (int64_t i = read->column_int(0); i < 4; ++i) {
            if (i == 1 && wait_once.exchange(false)) door.wait();
            if (in.pause->load()) {
                auto save = in.conn.prepare("UPDATE jobs SET checkpoint=?2 WHERE id=?1");
                save->bind(1, id).bind(2, i);
                (void)save->run();
                return JobOutcome::paused(Json{{"done", i}});
            }
            in.progress.report(i + 1, 4, Json{{"phase", "thumbs"}});
        }
        return JobOutcome::done(Json{{"done", 4}});
    });
    jobs::install_job_environment({std::make_shared<const jobs::KindTable>(std::move(bodies)), &jobs::system_clock(),
                                   jobs::WatchdogLimits{std::chrono::milliseconds(10)}});

    auto started = page.call("thumb_regen_start", Json{{"onlyGhosts", false}, {"onlyMissing", true}});
    ASSERT_TRUE(started) << started.error();
    const int64_t id = started->get<int64_t>();
    door.wait_for_arrival();

    ASSERT_TRUE(page.await("gate_status", [](const auto& g) {
        return !g.empty() && g.back()["held"] == true && g.back()["what"] == "Rebuilding thumbnails";
    }));
    ASSERT_TRUE(page.await("job_progress", [&](const auto& p) {
        for (const auto& e : p)
            if (e["job_id"] == id && e["state"] == "running" && e["done"] == 1 && e["total"] == 4) return true;
        return false;
    }));

    ASSERT_TRUE(page.call("job_pause", Json::object()));
    ASSERT_TRUE(page.await("gate_status", [](const auto& g) { return g.back()["winding_down"] == true; }));
    door.open();
    ASSERT_TRUE(page.await("job_progress", [&](const auto& p) { return has_state(p, id, "paused"); }));
    ASSERT_TRUE(page.await("gate_status", [](const auto& g) { return g.back()["held"] == false; }));

    auto resumed = page.call("job_resume", Json{{"id", id}});
    ASSERT_TRUE(resumed) << resumed.error();
    EXPECT_EQ(*resumed, id);
    ASSERT_TRUE(page.await("job_progress", [&](const auto& p) { return has_state(p, id, "done"); }));

    // Item 1 was reported before the pause; the resumed run carried on from item 1.
    std::vector<uint64_t> done_counts;
    for (const auto& e : page.received("job_progress"))
        if (e["state"] == "running") done_counts.push_back(e["done"]);
    EXPECT_EQ(done_counts, (std::vector<uint64_t>{1, 2, 3, 4}));
    auto status = page.call("gate_status", Json::object());
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["held"], false);
}

}  // namespace
