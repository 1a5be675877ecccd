// A photo's thumbnail reaches the page on the real program only as its catalog row records it:
// the grid's page names a thumbnail only where a row records one, and the asset route sends a
// file of a thumbnails folder only as the row that records it proves it, whatever else stands at
// a thumbnail's name or however the address is spelt.
#include <gtest/gtest.h>

#include <httplib.h>

#include <fstream>

#include <fmt/format.h>

#include "core/json.h"
#include "library/folders.h"
#include "shell/server.h"
#include "support/derived_rows.h"
#include "support/fresh_catalog.h"
#include "support/program.h"
#include "support/temp_dir.h"

namespace shell_thumbnail_route_test {

namespace fs = std::filesystem;
using core::Json;

void write(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

TEST(ThumbnailRoute, OnlyTheThumbnailARowRecordsIsNamedAndServedAndOnlyAsItsBytesProveIt) {
    testing_support::TempDir tmp;
    const fs::path home = tmp / "home";
    const fs::path data_home = home / ".local/share/Orrerium";
    const fs::path library = home / "Pictures/Orrerium/Family";
    const fs::path thumbs = library / ".orrerium/thumbs";
    fs::create_directories(data_home);
    std::ofstream(data_home / "settings.json") << Json{{"library_root", library.string()}}.dump();

    // Photo 1 has its thumbnail, recorded with its bytes. Photo 2 has none on record, and a file
    // another program put at its content's name. Photo 3's recorded thumbnail was written over by
    // other bytes of the same length; photo 4's name holds a link to photo 1's thumbnail; photo 5
    // is an older catalog's row, which records a length and no content.
    const auto hash = [](char c) { return std::string(64, c); };
    const auto name = [&](char c) { return library::bucketed_path(thumbs, hash(c)); };
    const auto rel = [&](char c) { return fs::relative(name(c), library).string(); };
    write(name('a'), "THUMB-OF-ONE");
    write(name('b'), "A-STRANGER-AT-TWO");
    write(name('c'), "THUMB-OF-THREE");
    write(name('d'), "THUMB-OF-FOUR");
    write(name('e'), "THUMB-OF-FIVE");
    {
        auto conn = testing_support::fresh_catalog(library);
        ASSERT_TRUE(conn) << conn.error();
        for (int id = 1; id <= 5; ++id) {
            const char c = static_cast<char>('a' + id - 1);
            write(library / fmt::format("2024/05/IMG_{}.JPG", id), "JPEG");
            ASSERT_TRUE(conn->exec(fmt::format(
                "INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, has_thumb) "
                "VALUES ({0}, '{1}', 4, '2024-05-0{0} 10:00:00', 2024, 5, '2024/05/IMG_{0}.JPG', 'IMG_{0}.JPG', 1)",
                id, hash(c))));
            if (id != 2) testing_support::record_derived_copy(*conn, library, id, "thumb", rel(c));
        }
        ASSERT_TRUE(conn->exec("UPDATE artifacts SET content_hash = NULL WHERE photo_id = 5"));
        // A file held for review has its thumbnail under its content's name, with no row of it.
        write(name('f'), "THUMB-OF-HELD");
        ASSERT_TRUE(conn->exec(fmt::format(
            "INSERT INTO review_queue(held_rel_path, hash, phash, size, original_name, source_path, match_photo_id, "
            "likeness, taken_at, year, month) VALUES ('.orrerium/review/held.jpg', '{}', 0, 4, 'held.jpg', "
            "'/card/held.jpg', 1, 90, '2024-05-01 10:00:00', 2024, 5)",
            hash('f'))));
    }
    write(name('c'), "STRANGER-THREE");
    fs::remove(name('d'));
    fs::create_symlink(name('a'), name('d'));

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

    auto page = c.Post("/ipc/gallery_page", headers, Json{{"offset", 0}, {"limit", 100}}.dump(), "application/json");
    ASSERT_TRUE(page);
    ASSERT_EQ(page->status, 200) << page->body;
    std::map<int64_t, Json> thumb_of;
    for (const auto& tile : Json::parse(page->body)) thumb_of[tile["id"].get<int64_t>()] = tile["thumb"];
    ASSERT_EQ(thumb_of.size(), 5u);
    // A photo without a row of its thumbnail gets the page's "no thumbnail yet" tile, never an
    // address at its content's name.
    EXPECT_TRUE(thumb_of[2].is_null()) << thumb_of[2];
    EXPECT_EQ(thumb_of[1], name('a').string());

    const auto get = [&](const std::string& path) {
        auto res = c.Get(("/asset/" + shell::percent_encode(path)).c_str(), headers);
        EXPECT_TRUE(res) << path;
        return res ? std::pair{res->status, res->body} : std::pair{0, std::string()};
    };
    EXPECT_EQ(get(name('a').string()), std::pair(200, std::string("THUMB-OF-ONE")));
    EXPECT_EQ(get(name('f').string()), std::pair(200, std::string("THUMB-OF-HELD")));
    const struct {
        const char* what;
        std::string path;
    } refused[] = {
        {"a stranger where no row records a thumbnail", name('b').string()},
        {"a stranger of the recorded length over a recorded thumbnail", name('c').string()},
        {"a link planted at a recorded thumbnail's name", name('d').string()},
        {"a row that records no content", name('e').string()},
        {"a recorded thumbnail reached by an address that climbs and comes back",
         (thumbs / "aa/../aa" / name('a').filename()).string()},
        {"a photo's own file reached by climbing out of the thumbnails",
         (thumbs / "aa/../../../2024/05/IMG_1.JPG").string()},
        {"a recorded thumbnail reached through a dot name", (library / ".orrerium/./thumbs/aa" / name('a').filename()).string()},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.what);
        const auto [status, body] = get(r.path);
        EXPECT_NE(status, 200);
        for (const char* bytes : {"THUMB-OF", "STRANGER", "JPEG"}) EXPECT_EQ(body.find(bytes), std::string::npos) << body;
    }
    // Nothing the route refused was touched.
    EXPECT_EQ(fs::file_size(name('b')), std::string("A-STRANGER-AT-TWO").size());
    EXPECT_EQ(fs::file_size(name('c')), std::string("STRANGER-THREE").size());
    EXPECT_TRUE(fs::is_symlink(name('d')));
    EXPECT_EQ(testing_support::stop_program(run.program), 0);
}

}  // namespace
