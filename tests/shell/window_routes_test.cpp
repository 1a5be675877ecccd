// The page's native facilities over real HTTP: the file dialogs reach the window with
// what the page asked for and answer what the user chose; without a window they refuse;
// restarting answers before the program goes down.
#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <mutex>

#include "app/app_config.h"
#include "app/app_state.h"
#include "app/dispatcher.h"
#include "app/modules.h"
#include "shell/server.h"
#include "shell/window_routes.h"

namespace shell_window_routes_test {

using core::Json;

class FakeWindow final : public shell::NativeWindow {
  public:
    Status connect() override { return {}; }
    void run(const shell::WindowSettings&) override {}
    void end() override {}
    bool present() override { return true; }
    // The dialogs run on the server's threads; the test reads and sets through the lock,
    // which orders the two where the HTTP round trip alone is invisible to a race checker.
    Result<std::optional<std::vector<std::string>>> open_dialog(const shell::OpenDialogRequest& r) override {
        std::lock_guard lock(mutex_);
        last_open_ = r;
        return open_answer_;
    }
    Result<std::optional<std::string>> save_dialog(const shell::SaveDialogRequest& r) override {
        std::lock_guard lock(mutex_);
        last_save_ = r;
        return save_answer_;
    }

    std::optional<shell::OpenDialogRequest> last_open() {
        std::lock_guard lock(mutex_);
        return last_open_;
    }
    std::optional<shell::SaveDialogRequest> last_save() {
        std::lock_guard lock(mutex_);
        return last_save_;
    }
    void forget_requests() {
        std::lock_guard lock(mutex_);
        last_open_.reset();
    }
    void answer(Result<std::optional<std::vector<std::string>>> open, Result<std::optional<std::string>> save) {
        std::lock_guard lock(mutex_);
        open_answer_ = std::move(open);
        save_answer_ = std::move(save);
    }

  private:
    std::mutex mutex_;
    std::optional<shell::OpenDialogRequest> last_open_;
    std::optional<shell::SaveDialogRequest> last_save_;
    Result<std::optional<std::vector<std::string>>> open_answer_ = std::nullopt;
    Result<std::optional<std::string>> save_answer_ = std::nullopt;
};

struct Shell {
    app::AppState state;
    command::MigrationNotice notice;
    shell::EventHub events;
    shell::AssetScope scope;
    shell::ShellHost host{events, scope};
    command::CommandTable table;
    std::unique_ptr<app::Dispatcher> dispatcher;
    std::unique_ptr<shell::Server> server;
    std::string key = "0123456789abcdefghij";
    std::atomic<int> restarts{0};

    explicit Shell(shell::NativeWindow* window) {
        dispatcher = std::make_unique<app::Dispatcher>(table, command::CallContext{state, notice, host});
        server = std::make_unique<shell::Server>(
            *dispatcher, events, scope,
            shell::ServerConfig{key, app::page_policy(app::build_app_config(), {}), shell::embedded_assets()});
        shell::install_dialog_routes(*server, window);
        shell::install_restart_route(*server, [this] { ++restarts; });
        auto port = server->start(0, false);
        EXPECT_TRUE(port) << (port ? "" : port.error());
    }
    ~Shell() { server->stop(); }

    httplib::Result post(const std::string& path, const std::string& body) {
        httplib::Client c("127.0.0.1", server->port());
        c.set_read_timeout(5, 0);
        httplib::Headers headers{{"Cookie", "orrerium_key=" + key}, {"Origin", server->origin()}};
        return c.Post(path, headers, body, "application/json");
    }
};

TEST(WindowRoutes, OpenDialogCarriesThePagesRequestToTheWindow) {
    FakeWindow window;
    Shell shell(&window);
    auto res = shell.post("/shell/dialog/open", R"({"directory":false,"multiple":true,"title":"Choose photos",
        "defaultPath":"/home/you/Pictures","filters":[{"name":"Photos","extensions":["jpg",".HEIC"]},
        {"name":"All","extensions":["*"]}]})");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    const auto opened = window.last_open();
    ASSERT_TRUE(opened);
    const auto& r = *opened;
    EXPECT_FALSE(r.directory);
    EXPECT_TRUE(r.multiple);
    EXPECT_EQ(r.title, "Choose photos");
    EXPECT_EQ(r.default_path, "/home/you/Pictures");
    ASSERT_EQ(r.filters.size(), 2u);
    EXPECT_EQ(r.filters[0].name, "Photos");
    EXPECT_EQ(r.filters[0].extensions, (std::vector<std::string>{"jpg", "HEIC"}));
    EXPECT_EQ(r.filters[1].extensions, (std::vector<std::string>{"*"}));

    // Keys left out take their defaults.
    ASSERT_TRUE(shell.post("/shell/dialog/open", R"({"title":null})"));
    const auto defaults = window.last_open();
    ASSERT_TRUE(defaults);
    EXPECT_FALSE(defaults->directory);
    EXPECT_FALSE(defaults->multiple);
    EXPECT_FALSE(defaults->title);
    EXPECT_TRUE(defaults->filters.empty());
}

TEST(WindowRoutes, DialogsAnswerNullOnePathOrAListAsAsked) {
    FakeWindow window;
    Shell shell(&window);
    struct Case {
        const char* what;
        const char* path;
        const char* body;
        Result<std::optional<std::vector<std::string>>> open;
        Result<std::optional<std::string>> save;
        int status;
        Json answer;
    } cases[] = {
        {"cancelled open", "/shell/dialog/open", "{}", std::nullopt, std::nullopt, 200, nullptr},
        {"one file", "/shell/dialog/open", R"({"multiple":false})", std::vector<std::string>{"/p/a.jpg"}, std::nullopt,
         200, "/p/a.jpg"},
        {"several files", "/shell/dialog/open", R"({"multiple":true})",
         std::vector<std::string>{"/p/a.jpg", "/p/b c.jpg"}, std::nullopt, 200, Json::array({"/p/a.jpg", "/p/b c.jpg"})},
        {"one folder, asked as a list", "/shell/dialog/open", R"({"directory":true,"multiple":true})",
         std::vector<std::string>{"/p"}, std::nullopt, 200, Json::array({"/p"})},
        {"cancelled save", "/shell/dialog/save", "{}", std::nullopt, std::nullopt, 200, nullptr},
        {"save", "/shell/dialog/save", R"({"defaultPath":"export.zip"})", std::nullopt, "/p/export.zip", 200,
         "/p/export.zip"},
        {"a name that is not UTF-8", "/shell/dialog/open", "{}", std::vector<std::string>{"/p/caf\xE9.jpg"},
         std::nullopt, 422, nullptr},
        {"the window went away", "/shell/dialog/save", "{}", std::nullopt,
         std::unexpected(std::string("The Orrerium window is closing, so it cannot show a dialog.")), 409, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        window.answer(c.open, c.save);
        auto res = shell.post(c.path, c.body);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status) << res->body;
        const Json answer = Json::parse(res->body);
        if (c.status == 200) EXPECT_EQ(answer, c.answer);
        else EXPECT_TRUE(answer.is_string() && !answer.get<std::string>().empty()) << res->body;
    }
}

TEST(WindowRoutes, RefusesMalformedRequestsWithASentence) {
    FakeWindow window;
    Shell shell(&window);
    // a value nested far deeper than any request, which must not reach a parser that descends per level
    const std::string deep = "{\"filters\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
    const std::string bodies[] = {
        deep,
        "not json",
        "[]",
        R"({"directory":"yes"})",
        R"({"multiple":1})",
        R"({"title":5})",
        R"({"defaultPath":["/a"]})",
        R"({"filters":{"name":"x"}})",
        R"({"filters":[{"name":"x"}]})",
        R"({"filters":[{"name":"x","extensions":[3]}]})",
        R"({"filters":[{"name":"x","extensions":[""]}]})",
        R"({"filters":[{"name":"x","extensions":["a/b"]}]})",
    };
    for (const std::string& body : bodies) {
        SCOPED_TRACE(body.substr(0, 60));
        window.forget_requests();
        auto res = shell.post("/shell/dialog/open", body);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400);
        EXPECT_TRUE(Json::parse(res->body).is_string());
        EXPECT_FALSE(window.last_open()) << "the window was asked despite a bad request";
    }
    auto save = shell.post("/shell/dialog/save", R"({"title":false})");
    ASSERT_TRUE(save);
    EXPECT_EQ(save->status, 400);
    EXPECT_FALSE(window.last_save());
}

TEST(WindowRoutes, WithoutAWindowTheDialogsAnswer409) {
    Shell shell(nullptr);
    for (const char* path : {"/shell/dialog/open", "/shell/dialog/save"}) {
        SCOPED_TRACE(path);
        auto res = shell.post(path, "{}");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 409);
        const Json sentence = Json::parse(res->body);
        ASSERT_TRUE(sentence.is_string());
        EXPECT_FALSE(sentence.get<std::string>().empty());
    }
}

TEST(WindowRoutes, RestartAnswersAndThenAsksForTheRestart) {
    Shell shell(nullptr);
    auto res = shell.post("/shell/restart", "");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(Json::parse(res->body), nullptr);
    EXPECT_EQ(shell.restarts, 1);

    // Like every shell route, it needs this start's key.
    httplib::Client c("127.0.0.1", shell.server->port());
    auto stranger = c.Post("/shell/restart", httplib::Headers{{"Origin", shell.server->origin()}}, "", "application/json");
    ASSERT_TRUE(stranger);
    EXPECT_EQ(stranger->status, 401);
    EXPECT_EQ(shell.restarts, 1);
}

}  // namespace
