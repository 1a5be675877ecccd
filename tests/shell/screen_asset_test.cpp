// A screen copy reaches the page the way the viewer asks for it: the command over the bridge,
// then the picture through the asset route of the real shell server.
#include <gtest/gtest.h>

#include <httplib.h>
#include <vips/vips.h>

#include "app/app_config.h"
#include "app/dispatcher.h"
#include "app/modules.h"
#include "catalog/catalog.h"
#include "imaging/photo_fixtures.h"
#include "settings/published.h"
#include "shell/server.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using lib::Json;

TEST(ScreenCopyOverTheShell, EnsureScreenAnswersAPathTheAssetRouteServes) {
    testing_support::TempDir dir;
    const fs::path library = dir / "Library";
    fs::create_directories(library / "2024");
    photo_fixtures::card_jpeg(library / "2024/IMG_0001.JPG", 6000, 4000, {6, {}});

    lib::AppState state;
    auto s = state.settings_copy();
    s.library_root = library.string();
    state.replace_settings(s);
    {
        auto conn = db::open_catalog(library);
        ASSERT_TRUE(conn) << conn.error();
        ASSERT_TRUE(conn->exec("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, "
                               "orientation, width, height) VALUES (1, '" + std::string(64, 'a') +
                               "', 1, '2024-05-01 10:00:00', 2024, 5, '2024/IMG_0001.JPG', 'IMG_0001.JPG', 6, 6000, 4000)"));
    }
    lib::MigrationNotice notice;
    shell::EventHub events;
    shell::AssetScope scope;
    shell::ShellHost host{events, scope};
    lib::CommandTable table;
    lib::register_all_commands(table);
    lib::Dispatcher dispatcher(table, lib::CallContext{state, notice, host});
    const std::string key = "screen-copy-key-0001";
    shell::Server server(dispatcher, events, scope,
                         shell::ServerConfig{key, lib::page_policy(lib::build_app_config(), {}), shell::embedded_assets()});
    ASSERT_TRUE(server.start(0, false));
    settings::refresh_asset_scope(host, s, dir / "data home");  // as the program does with the settings it loaded

    httplib::Client c("127.0.0.1", server.port());
    c.set_read_timeout(60, 0);
    const httplib::Headers headers{{"Cookie", "orrerium_key=" + key}, {"Origin", server.origin()}};
    auto answer = c.Post("/ipc/ensure_screen", headers, Json{{"photoId", 1}}.dump(), "application/json");
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200) << answer->body;
    const std::string path = Json::parse(answer->body).get<std::string>();
    EXPECT_EQ(fs::path(path).parent_path().parent_path(), library / ".orrerium/derived/screen");

    auto picture = c.Get(("/asset/" + shell::percent_encode(path)).c_str(), headers);
    ASSERT_TRUE(picture);
    ASSERT_EQ(picture->status, 200);
    EXPECT_EQ(picture->get_header_value("Content-Type"), "image/jpeg");
    VipsImage* img = vips_image_new_from_buffer(picture->body.data(), picture->body.size(), "", nullptr);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(vips_image_get_width(img), 2560);
    EXPECT_EQ(vips_image_get_height(img), 3840);
    g_object_unref(img);

    // A hostile id is refused by the bridge, and the route serves nothing outside the library.
    auto bad = c.Post("/ipc/ensure_screen", headers, R"({"photoId":"1 OR 1=1"})", "application/json");
    ASSERT_TRUE(bad);
    EXPECT_NE(bad->status, 200);
    auto outside = c.Get(("/asset/" + shell::percent_encode(path + "/../../../../../../etc/passwd")).c_str(), headers);
    ASSERT_TRUE(outside);
    EXPECT_EQ(outside->status, 403);
    server.stop();
}

}  // namespace
