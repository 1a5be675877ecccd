// The viewer shows a photo large from its own file (or a RAW's working copy, or a screen copy),
// which the page asks the program for by its whole path. The picture shown is taken for the
// photo, and the user keeps or sends photos to the Trash by it, so on the real program a place a
// catalog row names is sent only as the file that row proves: another file standing at a
// photo's name is never shown as the photo, also after the same file was shown a moment before.
#include <gtest/gtest.h>

#include <httplib.h>

#include <fstream>
#include <span>

#include <fmt/format.h>

#include "core/json.h"
#include "platform/digest.h"
#include "shell/server.h"
#include "support/derived_rows.h"
#include "support/fresh_catalog.h"
#include "support/program.h"
#include "support/temp_dir.h"

namespace shell_photo_file_route_test {

namespace fs = std::filesystem;
using core::Json;

void write(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

std::string blake3_of(const std::string& bytes) {
    return platform::blake3_hex(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

TEST(PhotoFileRoute, APlaceARowNamesIsServedOnlyAsTheFileThatRowProves) {
    testing_support::TempDir tmp;
    const fs::path home = tmp / "home";
    const fs::path data_home = home / ".local/share/Orrerium";
    const fs::path library = home / "Pictures/Orrerium/Family";
    fs::create_directories(data_home);
    std::ofstream(data_home / "settings.json") << Json{{"library_root", library.string()}}.dump();

    // Four photos, each imported with bytes of the same length. Photo 2's file is then written
    // over by another program with other bytes of that length; photo 3's name is made a link to
    // photo 1's file. Photo 1 has a screen copy recorded with its bytes, and photo 4 one that a
    // stranger replaced. A file no row names stands in the library too.
    const auto bytes_of = [](int id) { return fmt::format("PHOTO-{}-BYTES", id); };
    const auto file_of = [&](int id) { return library / fmt::format("2024/05/IMG_{}.JPG", id); };
    const fs::path screen_one = library / ".orrerium/derived/screen/one.jpg";
    const fs::path screen_four = library / ".orrerium/derived/screen/four.jpg";
    const fs::path loose = library / "2024/05/scan.jpg";
    write(screen_one, "SCREEN-ONE");
    write(screen_four, "SCREEN-FOUR");
    write(loose, "LOOSE-SCAN");
    {
        auto conn = testing_support::fresh_catalog(library);
        ASSERT_TRUE(conn) << conn.error();
        for (int id = 1; id <= 4; ++id) {
            write(file_of(id), bytes_of(id));
            ASSERT_TRUE(conn->exec(fmt::format(
                "INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name) "
                "VALUES ({0}, '{1}', {2}, '2024-05-0{0} 10:00:00', 2024, 5, '2024/05/IMG_{0}.JPG', 'IMG_{0}.JPG')",
                id, blake3_of(bytes_of(id)), bytes_of(id).size())));
        }
        testing_support::record_derived_copy(*conn, library, 1, "screen", ".orrerium/derived/screen/one.jpg");
        testing_support::record_derived_copy(*conn, library, 4, "screen", ".orrerium/derived/screen/four.jpg");
    }
    write(file_of(2), "STRAN-2-BYTES");
    ASSERT_EQ(fs::file_size(file_of(2)), bytes_of(2).size());
    fs::remove(file_of(3));
    fs::create_symlink(file_of(1), file_of(3));
    write(screen_four, "STRANGER-FO");

    struct Running {
        testing_support::Program program;
        ~Running() { testing_support::stop_program(program); }
    } run{testing_support::start_program(home, {"--no-window", "--port", "0"})};
    const auto link = testing_support::find_key_link(testing_support::read_line(run.program.out));
    ASSERT_TRUE(link) << "the program did not say where it serves";
    httplib::Client c("127.0.0.1", link->port);
    c.set_read_timeout(30, 0);
    const std::string origin = "http://127.0.0.1:" + std::to_string(link->port);
    const httplib::Headers headers{{"Cookie", "orrerium_key=" + link->key}, {"Origin", origin}};
    const auto get = [&](const fs::path& path) {
        auto res = c.Get(("/asset/" + shell::percent_encode(path.string())).c_str(), headers);
        EXPECT_TRUE(res) << path;
        return res ? std::pair{res->status, res->body} : std::pair{0, std::string()};
    };

    // The viewer is handed the photo's own file as the picture to show.
    auto page = c.Post("/ipc/gallery_page", headers, Json{{"offset", 0}, {"limit", 100}}.dump(), "application/json");
    ASSERT_TRUE(page);
    ASSERT_EQ(page->status, 200) << page->body;
    std::map<int64_t, Json> view_of;
    for (const auto& tile : Json::parse(page->body)) view_of[tile["id"].get<int64_t>()] = tile["view_path"];
    EXPECT_EQ(view_of[2], file_of(2).string());

    const struct {
        const char* what;
        fs::path path;
        std::optional<std::string> served;  // none: refused, and none of a photo's bytes sent
    } cases[] = {
        {"a photo's own file", file_of(1), bytes_of(1)},
        {"the same, asked for again", file_of(1), bytes_of(1)},
        {"a stranger of the recorded length over a photo's file", file_of(2), std::nullopt},
        {"a link at a photo's name to another photo's file", file_of(3), std::nullopt},
        {"a photo's own file reached by an address that climbs and comes back", library / "2024/05/../05/IMG_1.JPG",
         bytes_of(1)},
        {"a derived copy as its row records it", screen_one, std::string("SCREEN-ONE")},
        {"a stranger over a recorded derived copy", screen_four, std::nullopt},
        {"a file no row names", loose, std::string("LOOSE-SCAN")},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        const auto [status, body] = get(k.path);
        if (k.served) {
            EXPECT_EQ(status, 200) << body;
            EXPECT_EQ(body, *k.served);
        } else {
            EXPECT_NE(status, 200);
            for (const char* shown : {"PHOTO-", "STRAN", "SCREEN-"}) EXPECT_EQ(body.find(shown), std::string::npos) << body;
        }
    }

    // A file shown a moment ago and then written over in place is not sent again as the photo.
    write(file_of(1), "STRAN-1-BYTES");
    const auto [status, body] = get(file_of(1));
    EXPECT_NE(status, 200);
    EXPECT_EQ(body.find("STRAN"), std::string::npos) << body;

    // Nothing the route refused was touched.
    EXPECT_EQ(fs::file_size(file_of(2)), bytes_of(2).size());
    EXPECT_TRUE(fs::is_symlink(file_of(3)));
    EXPECT_EQ(testing_support::stop_program(run.program), 0);
}

}  // namespace shell_photo_file_route_test
