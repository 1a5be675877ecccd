// A screen copy reaches the page the way the viewer asks for it, on the real program: the
// command over the bridge, then the picture through the asset route of the program's server.
#include <gtest/gtest.h>

#include <httplib.h>
#include <vips/vips.h>

#include <fstream>
#include <iterator>

#include "support/fresh_catalog.h"
#include "support/library_consistency.h"
#include "catalog/catalog.h"
#include "core/json.h"
#include "support/photo_fixtures.h"
#include "library/folders.h"
#include "shell/server.h"
#include "support/program.h"
#include "support/temp_dir.h"

namespace shell_screen_asset_test {

namespace fs = std::filesystem;
using core::Json;

TEST(ScreenCopyOverTheShell, EnsureScreenAnswersAPathTheAssetRouteServes) {
    testing_support::TempDir tmp;
    const fs::path home = tmp / "home";
    const fs::path data_home = home / ".local/share/Orrerium";
    const fs::path library = home / "Pictures/Orrerium/Family";
    fs::create_directories(data_home);
    fs::create_directories(library / "2024");
    std::ofstream(data_home / "settings.json") << Json{{"library_root", library.string()}}.dump();
    // A camera's 6000 x 4000 photo taken with the camera turned (orientation 6).
    photo_fixtures::card_jpeg(library / "2024/IMG_0001.JPG", 6000, 4000, {6, {}});
    const std::string hash(64, 'a');
    {
        auto conn = testing_support::fresh_catalog(library);
        ASSERT_TRUE(conn) << conn.error();
        ASSERT_TRUE(conn->exec("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, "
                               "orientation, width, height) VALUES (1, '" + hash +
                               "', 1, '2024-05-01 10:00:00', 2024, 5, '2024/IMG_0001.JPG', 'IMG_0001.JPG', 6, 6000, 4000)"));
        // The row describes the file (its made-up import hash stays): a copy is made only from
        // the file proven to be the photo.
        std::ifstream in(library / "2024/IMG_0001.JPG", std::ios::binary);
        testing_support::describe_file(*conn, 1, std::string(std::istreambuf_iterator<char>(in), {}));
    }

    struct Running {
        testing_support::Program program;
        ~Running() { testing_support::stop_program(program); }
    } run{testing_support::start_program(home, {"--no-window", "--port", "0"})};
    const auto link = testing_support::find_key_link(testing_support::read_line(run.program.out));
    ASSERT_TRUE(link) << "the program did not say where it serves";
    httplib::Client c("127.0.0.1", link->port);
    c.set_read_timeout(120, 0);
    const std::string origin = "http://127.0.0.1:" + std::to_string(link->port);
    const httplib::Headers headers{{"Cookie", "orrerium_key=" + link->key}, {"Origin", origin}};

    auto answer = c.Post("/ipc/ensure_screen", headers, Json{{"photoId", 1}}.dump(), "application/json");
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200) << answer->body;
    const fs::path path = Json::parse(answer->body).get<std::string>();
    EXPECT_EQ(path, library::bucketed_path(library / ".orrerium/derived/screen", hash));

    auto picture = c.Get(("/asset/" + shell::percent_encode(path.string())).c_str(), headers);
    ASSERT_TRUE(picture);
    ASSERT_EQ(picture->status, 200);
    EXPECT_EQ(picture->get_header_value("Content-Type"), "image/jpeg");
    VipsImage* img = vips_image_new_from_buffer(picture->body.data(), picture->body.size(), "", nullptr);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(vips_image_get_width(img), 2560);  // upright, its long side the default 3840
    EXPECT_EQ(vips_image_get_height(img), 3840);
    g_object_unref(img);

    // The cache counts the copy; a hostile id is refused by the bridge; the route serves
    // nothing outside the library, however the path climbs.
    auto status = c.Post("/ipc/screen_cache_status", headers, "{}", "application/json");
    ASSERT_TRUE(status);
    ASSERT_EQ(status->status, 200) << status->body;
    EXPECT_EQ(Json::parse(status->body)["count"], 1);
    EXPECT_EQ(Json::parse(status->body)["bytes"], fs::file_size(path));
    auto bad = c.Post("/ipc/ensure_screen", headers, R"({"photoId":"1 OR 1=1"})", "application/json");
    ASSERT_TRUE(bad);
    EXPECT_NE(bad->status, 200);
    std::ofstream(tmp / "secret.txt") << "not a picture of the library";
    for (const std::string& outside :
         {path.string() + "/../../../../../../../../../secret.txt", (tmp / "secret.txt").string()}) {
        auto refused = c.Get(("/asset/" + shell::percent_encode(outside)).c_str(), headers);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 403) << outside;
    }
    EXPECT_EQ(testing_support::stop_program(run.program), 0);
}

}  // namespace
