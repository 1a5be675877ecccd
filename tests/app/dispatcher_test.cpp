// The command table and the dispatcher, driven with argument objects exactly as the page
// sends them. Handlers bound here are test doubles on real table entries.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "app/dispatcher.h"
#include "app/app_state.h"
#include "app/modules.h"
#include "jobs/gate.h"
#include "library/file_acts.h"
#include "library/move_intent.h"
#include "library/own_file.h"
#include "support/file_fixtures.h"
#include "support/vault_env.h"

namespace app_dispatcher_test {

using command::Answer;
using command::CallContext;
using core::Json;

struct Fixture {
    app::AppState state;
    command::MigrationNotice notice;
    command::NullHost host;
    CallContext ctx{state, notice, host};
};

Answer call(app::Dispatcher& d, std::string name, std::optional<Json> args) {
    std::promise<Answer> p;
    auto f = p.get_future();
    const std::string sent = name;
    if (!d.dispatch(command::Invocation{std::move(name), std::move(args)}, [&](Answer a) { p.set_value(std::move(a)); }))
        return std::unexpected(command::not_found_message(sent));
    return f.get();
}

// photo_meta (photoId) and activity_feed (filter, beforeId, limit) are real table entries.
Result<Json> photo_meta_double(CallContext&, int64_t photo_id) { return Json{{"id", photo_id}}; }
Result<Json> activity_feed_double(CallContext&, std::optional<std::string> filter, std::optional<int64_t> before,
                                  uint32_t limit) {
    return Json{{"filter", filter ? Json(*filter) : Json()}, {"before", before ? Json(*before) : Json()}, {"limit", limit}};
}
Result<void> job_pause_double(CallContext&) { return {}; }
Result<Json> album_add_double(CallContext&, int64_t album, std::vector<int64_t> ids) {
    return Json{{"album", album}, {"n", ids.size()}};
}

TEST(CommandTable, HoldsEveryCommandOnceWithItsKind) {
    auto specs = command::command_specs();
    EXPECT_EQ(specs.size(), 388u);
    std::set<std::string_view> names;
    std::size_t async = 0;
    for (const auto& s : specs) {
        EXPECT_TRUE(names.insert(s.name).second) << s.name;
        if (s.kind == command::CommandKind::Async) ++async;
    }
    // The decisions backup's export, inspection, restore and reattach read or write as much as
    // a library holds: they run off the command thread too.
    // So do the update check and the download: a shelf that answers slowly holds no other command.
    // So do a Steward profile's import (a file of up to 64 MB read and merged into the catalog)
    // and the Summit edition's download.
    EXPECT_EQ(async, 57u);
    // spot checks of keys in declaration order
    command::CommandTable t;
    (void)t;
    for (const auto& s : specs) {
        if (s.name == "conflicts_list") {
            ASSERT_EQ(s.args.count, 7u);
            EXPECT_EQ(s.args.keys[0], "show");
            EXPECT_EQ(s.args.keys[6], "limit");
        }
        if (s.name == "photo_description") EXPECT_EQ(s.kind, command::CommandKind::Async);
        if (s.name == "get_settings") EXPECT_EQ(s.kind, command::CommandKind::Sync);
        if (s.name == "update_check" || s.name == "update_stage" || s.name == "steward_profile_import" ||
            s.name == "summit_install")
            EXPECT_EQ(s.kind, command::CommandKind::Async) << s.name;
        if (s.name.starts_with("catalog_backup_") && s.name != "catalog_backup_preview")
            EXPECT_EQ(s.kind, command::CommandKind::Async) << s.name;
    }
}

TEST(CommandTable, UnboundAndMisspelledNamesAreNotFound) {
    command::CommandTable t;
    t.bind<&photo_meta_double>("photo_meta");
    EXPECT_NE(t.find("photo_meta"), nullptr);
    for (std::string_view name : {"Photo_meta", "photo_meta ", "photo_met", "", "photo_meta_", "get_settings",
                                  "a_name_longer_than_every_command_in_the_table_by_far_really"}) {
        EXPECT_EQ(t.find(name), nullptr) << "'" << name << "'";
    }
    EXPECT_EQ(t.registered(), std::vector<std::string_view>{"photo_meta"});
}

TEST(Dispatcher, ArgumentRefusalsAndAcceptance) {
    Fixture fx;
    command::CommandTable t;
    t.bind<&photo_meta_double>("photo_meta");
    t.bind<&activity_feed_double>("activity_feed");
    t.bind<&job_pause_double>("job_pause");
    t.bind<&album_add_double>("album_add");
    app::Dispatcher d(t, fx.ctx);

    struct Case {
        const char* name;
        std::optional<Json> args;
        std::optional<Json> ok;
        const char* error;
    };
    const Case cases[] = {
        {"photo_meta", Json{{"photoId", 7}}, Json{{"id", 7}}, nullptr},
        {"photo_meta", Json{{"photoId", 7}, {"extra", "ignored"}}, Json{{"id", 7}}, nullptr},
        {"photo_meta", Json::object(), std::nullopt,
         "invalid args `photoId` for command `photo_meta`: command photo_meta missing required key photoId"},
        {"photo_meta", Json{{"photoId", "7"}}, std::nullopt,
         "invalid args `photoId` for command `photo_meta`: invalid type: string \"7\", expected i64"},
        {"photo_meta", Json{{"photoId", 1.5}}, std::nullopt,
         "invalid args `photoId` for command `photo_meta`: invalid type: floating point `1.5`, expected i64"},
        {"photo_meta", Json{{"photoId", nullptr}}, std::nullopt,
         "invalid args `photoId` for command `photo_meta`: invalid type: null, expected i64"},
        {"photo_meta", std::nullopt, std::nullopt,
         "invalid args `photoId` for command `photo_meta`: command photo_meta expected a value for key photoId but "
         "the IPC call used a bytes payload"},
        // optional keys: null and absent are the same
        {"activity_feed", Json{{"filter", nullptr}, {"limit", 5}}, Json{{"filter", nullptr}, {"before", nullptr}, {"limit", 5}},
         nullptr},
        {"activity_feed", Json{{"limit", 5}}, Json{{"filter", nullptr}, {"before", nullptr}, {"limit", 5}}, nullptr},
        {"activity_feed", Json{{"filter", "moved"}, {"beforeId", 9}, {"limit", 5}},
         Json{{"filter", "moved"}, {"before", 9}, {"limit", 5}}, nullptr},
        {"activity_feed", Json{{"limit", -1}}, std::nullopt,
         "invalid args `limit` for command `activity_feed`: invalid value: integer `-1`, expected u32"},
        // a value built in C++ as a signed integer is held to the same upper bound
        {"activity_feed", Json{{"limit", int64_t{5'000'000'000}}}, std::nullopt,
         "invalid args `limit` for command `activity_feed`: invalid value: integer `5000000000`, expected u32"},
        {"activity_feed", Json{{"filter", 3}, {"limit", 1}}, std::nullopt,
         "invalid args `filter` for command `activity_feed`: invalid type: integer `3`, expected a string"},
        // the first failing key in declaration order is the one named
        {"activity_feed", Json{{"filter", 3}}, std::nullopt,
         "invalid args `filter` for command `activity_feed`: invalid type: integer `3`, expected a string"},
        {"album_add", Json{{"albumId", 1}, {"photoIds", {1, 2, 3}}}, Json{{"album", 1}, {"n", 3}}, nullptr},
        {"album_add", Json{{"albumId", 1}, {"photoIds", {1, "x"}}}, std::nullopt,
         "invalid args `photoIds` for command `album_add`: invalid type: string \"x\", expected i64"},
        {"album_add", Json{{"albumId", 1}, {"photoIds", 4}}, std::nullopt,
         "invalid args `photoIds` for command `album_add`: invalid type: integer `4`, expected a sequence"},
        // a command without arguments ignores whatever it is sent, even a byte payload
        {"job_pause", Json{{"anything", true}}, Json(nullptr), nullptr},
        {"job_pause", std::nullopt, Json(nullptr), nullptr},
        // names are exact
        {"Job_pause", Json::object(), std::nullopt, "Command Job_pause not found"},
        {"job_pause ", Json::object(), std::nullopt, "Command job_pause  not found"},
        {"get_settings", Json::object(), std::nullopt, "Command get_settings not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + (c.args ? c.args->dump() : "<bytes>"));
        Answer a = call(d, c.name, c.args);
        if (c.ok) {
            ASSERT_TRUE(a) << a.error();
            EXPECT_EQ(*a, *c.ok);
        } else {
            ASSERT_FALSE(a);
            EXPECT_EQ(a.error(), c.error);
        }
    }
}

// Synchronous commands share one thread and keep their arrival order.
std::vector<int>* g_order = nullptr;
std::set<std::thread::id>* g_threads = nullptr;
Result<Json> sync_double(CallContext&, uint32_t n) {
    g_order->push_back(static_cast<int>(n));
    g_threads->insert(std::this_thread::get_id());
    return Json(n);
}

TEST(Dispatcher, SynchronousCallsRunInArrivalOrderOnOneThread) {
    Fixture fx;
    command::CommandTable t;
    t.bind<&sync_double>("jobs_recent");  // synchronous, one argument
    std::vector<int> order;
    std::set<std::thread::id> threads;
    g_order = &order;
    g_threads = &threads;
    {
        app::Dispatcher d(t, fx.ctx);
        std::vector<std::future<Answer>> answers;
        for (int i = 0; i < 200; ++i) {
            auto p = std::make_shared<std::promise<Answer>>();
            answers.push_back(p->get_future());
            ASSERT_TRUE(d.dispatch({"jobs_recent", Json{{"limit", i}}}, [p](Answer a) { p->set_value(std::move(a)); }));
        }
        for (int i = 0; i < 200; ++i) EXPECT_EQ(*answers[i].get(), Json(i));
    }
    std::vector<int> expected(200);
    for (int i = 0; i < 200; ++i) expected[i] = i;
    EXPECT_EQ(order, expected);
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
}

// Asynchronous calls run beside each other: a slow one does not hold up a quick one.
std::promise<void>* g_release = nullptr;
Result<Json> slow_async(CallContext&) {
    g_release->get_future().wait();
    return Json("slow");
}
Result<Json> quick_async(CallContext&, int64_t) { return Json("quick"); }

TEST(Dispatcher, AsynchronousCallsDoNotWaitForEachOther) {
    Fixture fx;
    command::CommandTable t;
    t.bind<&slow_async>("gallery_count");        // asynchronous
    t.bind<&quick_async>("photo_description");  // asynchronous
    std::promise<void> release;
    g_release = &release;
    app::Dispatcher d(t, fx.ctx);
    auto slow = std::make_shared<std::promise<Answer>>();
    auto slow_f = slow->get_future();
    ASSERT_TRUE(d.dispatch({"gallery_count", Json::object()}, [slow](Answer a) { slow->set_value(std::move(a)); }));
    EXPECT_EQ(*call(d, "photo_description", Json{{"photoId", 1}}), Json("quick"));
    release.set_value();
    EXPECT_EQ(*slow_f.get(), Json("slow"));
}

Result<Json> throwing_double(CallContext&) { throw std::runtime_error("boom"); }

TEST(Dispatcher, AHandlerThatThrowsStillAnswersOnce) {
    Fixture fx;
    command::CommandTable t;
    t.bind<&throwing_double>("job_cancel");
    app::Dispatcher d(t, fx.ctx);
    Answer a = call(d, "job_cancel", Json::object());
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), "Orrerium could not finish job_cancel: an internal error occurred (boom).");
}

TEST(Dispatcher, ProgramTableAnswersTheMigrationReport) {
    Fixture fx;
    command::CommandTable t;
    app::register_all_commands(t);
    app::Dispatcher d(t, fx.ctx);
    EXPECT_EQ(*call(d, "datahome_migration_errors", Json::object()), Json::array());
    fx.notice.replace({"one", "two"});
    EXPECT_EQ(*call(d, "datahome_migration_errors", Json::object()), (Json{"one", "two"}));
}

}  // namespace

namespace app_dispatcher_test {

// A command whose removal could not give the file its name back (the system refused to remove it
// while another file stood at its name, gone again before the command ended) leaves no file set
// aside once the dispatcher is done: the end of the command put it back at its name.
std::filesystem::path* g_going = nullptr;
Result<void> removal_left_aside(CallContext&) {
    const std::filesystem::path file = *g_going;
    const auto identity = own_file::identity_of(file);
    if (!identity) return fail("no file");
    {
        const file_acts::AfterOwnFileSetAsideForTests taken([&](const std::filesystem::path&) {
            file_fixtures::write(file, "a file put at its name");
        });
        const file_acts::RemovalRefusedForTests refusing([](const std::filesystem::path&) { return EACCES; });
        if (file_acts::remove_unchanged(file, *identity) != EACCES) return fail("the removal was not refused");
    }
    std::filesystem::remove(file);
    return {};
}

TEST(Dispatcher, WhatACommandLeftSetAsideIsPutBackWhenItEnds) {
    Fixture fx;
    testing_support::TempHome home;
    std::filesystem::path file = home.base() / "folder" / "a.jpg";
    file_fixtures::write(file, "the file told to go");
    g_going = &file;
    command::CommandTable t;
    t.bind<&removal_left_aside>("job_pause");
    {
        app::Dispatcher d(t, fx.ctx);
        const auto answer = call(d, "job_pause", Json::object());
        ASSERT_TRUE(answer) << answer.error();
    }
    g_going = nullptr;
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(file.parent_path())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"a.jpg"});
    EXPECT_EQ(file_fixtures::read(file), "the file told to go");
    auto store = move_intent::open_home_store(home.data_home(), /*make=*/false);
    ASSERT_TRUE(store && store->handle());
    auto pending = move_intent::pending(*store);
    ASSERT_TRUE(pending);
    EXPECT_TRUE(pending->empty());
}

}  // namespace app_dispatcher_test

namespace app_dispatcher_test {

// What a command left for later is settled off the command's thread and with the work gate held:
// a settling that hangs (its file on a drive that does not answer) holds up neither that
// command's answer nor the next one's, and it never runs beside work that holds the gate.
constexpr const char* kHangingKind = "dispatcher_test_hanging";
std::filesystem::path* g_left_home = nullptr;
Result<void> leaves_a_record(CallContext&) {
    auto store = move_intent::open_home_store(*g_left_home);
    if (!store) return fail(store.error());
    move_intent::Intent intent{.kind = kHangingKind, .from_path = "a", .to_path = "b"};
    if (auto begun = move_intent::begin(*store, intent); !begun) return fail(begun.error());
    move_intent::leave_for_later(*g_left_home, intent.id);
    return {};
}
Result<Json> answers_at_once(CallContext&, uint32_t n) { return Json(n); }

TEST(Dispatcher, WhatACommandLeftIsSettledAfterItsAnswerWithTheGateHeld) {
    Fixture fx;
    testing_support::TempHome home;
    std::filesystem::path data_home = home.data_home();
    g_left_home = &data_home;
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    auto entered = std::make_shared<std::promise<bool>>();
    const core::SharedFlag gate = fx.state.work_gate;
    move_intent::register_launch_settler_saying(
        kHangingKind, [released, entered, gate](catalog::Connection&, const file_guard::Roots&,
                                                const move_intent::Intent&) -> Result<std::string> {
            entered->set_value(gate->load());
            released.wait();
            return std::string("the hanging record settled");
        });
    command::CommandTable t;
    t.bind<&leaves_a_record>("job_pause");
    t.bind<&answers_at_once>("jobs_recent");
    {
        app::Dispatcher d(t, fx.ctx);
        // Let go before the dispatcher ends, whatever failed: its end waits for the settling.
        struct Release {
            std::shared_ptr<std::promise<void>> promise;
            ~Release() { promise->set_value(); }
        } let_go{release};
        auto first = std::make_shared<std::promise<Answer>>();
        auto first_answer = first->get_future();
        ASSERT_TRUE(d.dispatch({"job_pause", Json::object()}, [first](Answer a) { first->set_value(std::move(a)); }));
        // The settling is stopped until released: an answer that waited on it would never come.
        ASSERT_EQ(first_answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        ASSERT_TRUE(first_answer.get());
        auto settling = entered->get_future();
        ASSERT_EQ(settling.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_TRUE(settling.get()) << "settled without the work gate";
        auto next = std::make_shared<std::promise<Answer>>();
        auto next_answer = next->get_future();
        ASSERT_TRUE(d.dispatch({"jobs_recent", Json{{"limit", 3}}}, [next](Answer a) { next->set_value(std::move(a)); }));
        ASSERT_EQ(next_answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_EQ(*next_answer.get(), Json(3));
        // Nothing else changes the catalog while the record is settled.
        EXPECT_FALSE(jobs::try_take_work_gate(fx.state).has_value());
    }
    EXPECT_FALSE(fx.state.work_gate->load());
    move_intent::register_launch_settler_saying(kHangingKind, {});
    g_left_home = nullptr;
    auto store = move_intent::open_home_store(data_home, /*make=*/false);
    ASSERT_TRUE(store && store->handle());
    auto pending = move_intent::pending(*store);
    ASSERT_TRUE(pending);
    EXPECT_TRUE(pending->empty());
    EXPECT_FALSE(move_intent::anything_left_for_later());
}

}  // namespace app_dispatcher_test
