// A library with its catalog, an application state pointed at it, the page's events kept,
// and job bodies of the test's own in place of the program's. It ends with the library
// consistency check once the jobs are done (support/library_consistency.h), looking at the
// library before every command through JobCommands.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <thread>

#include "app/dispatcher.h"
#include "app/app_state.h"
#include "app/modules.h"
#include "catalog/catalog.h"
#include "support/fresh_catalog.h"
#include "support/library_consistency.h"
#include "support/recording_host.h"
#include "jobs/runner.h"
#include "settings/settings.h"
#include "support/temp_dir.h"

namespace testing_support {

// A door a job body waits at until the test opens it.
class Door {
  public:
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    // The body arrived and waits.
    void wait() {
        std::unique_lock lock(mutex_);
        arrived_ = true;
        cv_.notify_all();
        cv_.wait_for(lock, std::chrono::seconds(10), [&] { return open_; });
    }
    void wait_for_arrival() {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, std::chrono::seconds(10), [&] { return arrived_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
    bool arrived_ = false;
};

struct JobLibrary {
    TempDir dir;
    app::AppState state;
    RecordingHost host;
    jobs::KindTable bodies;

    JobLibrary() {
        auto s = state.settings_copy();
        s.library_root = (dir / "library").string();
        s.perf_mode = settings::PerfMode::LowPower;
        s.governor.disk_floor_enforced = false;
        state.replace_settings(s);
        auto c = catalog();  // made before the first job, as the program's launch does
        install();
    }
    ~JobLibrary() {
        wait_gate_free();
        jobs::install_job_environment({});
        if (!::testing::Test::HasFatalFailure()) consistency.finish(dir / "library", state.settings_copy());
    }
    ConsistencyCheck consistency;
    // Before an act that is not a command through JobCommands (which does it by itself).
    void before_act() { consistency.checkpoint(dir / "library", state.settings_copy(), state.work_gate->load()); }
    // Everything as it stands is the test's own setup (after a change of its own between acts).
    void setup_done() { consistency.setup_done(dir / "library", state.settings_copy()); }

    // Puts the test's bodies in force (call again after changing `bodies`).
    void install() {
        jobs::install_job_environment(jobs::JobEnvironment{
            std::make_shared<const jobs::KindTable>(bodies), &jobs::system_clock(),
            jobs::WatchdogLimits{std::chrono::milliseconds(10), std::chrono::seconds(90), std::chrono::seconds(21600)}});
    }

    catalog::Connection catalog() {
        auto c = testing_support::fresh_catalog(dir / "library");
        EXPECT_TRUE(c) << (c ? "" : c.error());
        return std::move(*c);
    }
    std::string text(const std::string& sql) {
        auto c = catalog();
        auto v = c.query_text(sql);
        EXPECT_TRUE(v) << (v ? "" : v.error()) << sql;
        return v && *v ? **v : "<null>";
    }
    int64_t number(const std::string& sql) {
        auto c = catalog();
        auto v = c.query_int(sql);
        EXPECT_TRUE(v) << (v ? "" : v.error()) << sql;
        return v && *v ? **v : -1;
    }
    void exec(const std::string& sql) {
        auto c = catalog();
        auto r = c.exec(sql);
        ASSERT_TRUE(r) << r.error() << sql;
    }
    std::string job_state(int64_t id) { return text("SELECT state FROM jobs WHERE id=" + std::to_string(id)); }
    // What a job left in its row's progress.
    core::Json job_result(int64_t id) {
        return core::Json::parse(text("SELECT progress_json FROM jobs WHERE id=" + std::to_string(id)));
    }
    // A photo row for a library file at `rel`; `extra` is an UPDATE's SET list applied to it.
    int64_t photo_row(const std::string& rel, const std::string& extra = "") {
        auto c = catalog();
        auto st = c.prepare(
            "INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name) VALUES "
            "(?1, 1, '2021-07-04 12:00:00', 2021, 7, ?2, ?3)");
        EXPECT_TRUE(st) << (st ? "" : st.error());
        st->bind(1, "h-" + rel).bind(2, rel).bind(3, std::filesystem::path(rel).filename().string());
        EXPECT_TRUE(st->run());
        const int64_t id = c.last_insert_rowid();
        if (!extra.empty()) exec("UPDATE photos SET " + extra + " WHERE id=" + std::to_string(id));
        return id;
    }

    // The job thread gives the gate back as its very last step, and the page hears of it
    // just after. A long job on a loaded machine under the sanitizers takes its time: the
    // wait is generous and ends as soon as the gate is free.
    void wait_gate_free() {
        auto settled = [&] {
            if (state.work_gate->load()) return false;
            auto gates = host.payloads("gate_status");
            return gates.empty() || gates.back()["held"] == false;
        };
        for (int i = 0; i < 24000 && !settled(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(settled()) << "the job never gave the gate back";
    }

    // The `job_progress` events of one job that carry a final state.
    std::vector<core::Json> finals(int64_t id) {
        std::vector<core::Json> out;
        for (auto& p : host.payloads("job_progress"))
            if (p["job_id"] == id && p["state"] != "running") out.push_back(p);
        return out;
    }
};

// The dispatcher with every module's commands, answering for a JobLibrary's state and host.
struct JobCommands {
    command::MigrationNotice notice;
    command::CommandTable table;
    std::unique_ptr<app::Dispatcher> dispatcher;
    JobLibrary* library = nullptr;
    explicit JobCommands(JobLibrary& lib) : library(&lib) {
        app::register_all_commands(table);
        dispatcher = std::make_unique<app::Dispatcher>(table, command::CallContext{lib.state, notice, lib.host});
    }
    command::Answer call(std::string name, core::Json args = core::Json::object()) {
        library->consistency.checkpoint(library->dir / "library", library->state.settings_copy(),
                                        library->state.work_gate->load());
        std::promise<command::Answer> p;
        auto f = p.get_future();
        if (!dispatcher->dispatch(command::Invocation{std::move(name), std::move(args)},
                                  [&](command::Answer a) { p.set_value(std::move(a)); }))
            return std::unexpected(std::string("not dispatched"));
        return f.get();
    }
};

}  // namespace testing_support
