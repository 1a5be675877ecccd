// The program's analysers of a newly imported photo: adding them again at a second start of
// the module registry changes nothing, and they run in the order that gives preparation's meme
// score the last word over a remembered sort choice, as the first analysis always has.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "support/fresh_catalog.h"
#include "app/modules.h"
#include "catalog/catalog.h"
#include "importer/first_analysis.h"
#include "importer/photo_row.h"
#include "library/first_look.h"
#include "support/temp_dir.h"

namespace app_analysers_test {

namespace fs = std::filesystem;

std::string one_value(catalog::Connection& c, const std::string& sql) {
    auto v = c.query_text(sql);
    EXPECT_TRUE(v) << (v ? "" : v.error()) << "\n" << sql;
    return v && *v ? **v : "<null>";
}

TEST(Analysers, AddedAgainNothingRunsTwiceAndTheMemeScoreHasTheLastWord) {
    const auto before = first_look::names();
    app::register_all_analysers();
    EXPECT_EQ(first_look::names(), before);
    for (const auto& name : before) EXPECT_EQ(std::count(before.begin(), before.end(), name), 1) << name;

    testing_support::TempDir dir;
    const fs::path lib = dir / "lib";
    auto conn = testing_support::fresh_catalog(lib);
    ASSERT_TRUE(conn) << conn.error();
    auto& c = *conn;
    settings::Settings s;
    s.library_root = lib.string();
    std::ofstream(dir / "staged.jpg") << "bytes of a meme";
    importer::InsertPhoto r;
    r.library_root = lib;
    r.settings = s;
    r.file = dir / "staged.jpg";
    r.hash = std::string(64, 'c');
    r.size = 15;
    r.original_name = "funny.jpg";
    r.source_path = "/card/funny.jpg";
    r.meta.taken_at = "2024-05-01 09:00:00";
    r.meta.year = 2024;
    r.meta.month = 5;
    auto id = importer::insert_photo(c, r);
    ASSERT_TRUE(id) << id.error();
    ASSERT_TRUE(c.exec("INSERT INTO sort_corrections(hash, chosen_kind, guessed_kind) VALUES ('" + r.hash +
                       "', 'photo', 'meme')"));

    // The user once said these bytes are a photo (not routable); preparation scored a meme.
    importer::StagedFile item;
    item.hash = r.hash;
    item.width = 500;
    item.height = 500;
    item.meme = importer::MemeVerdict{88, "[\"caption\"]", true};
    importer::RoutingTallies tallies;
    importer::first_analysis(c, lib, s, *id, item, tallies);
    EXPECT_EQ(one_value(c, "SELECT sort_verdict || '|' || not_a_meme || '|' || meme_score || '|' || meme_routable || "
                           "'|' || width FROM photos WHERE id=" + std::to_string(*id)),
              "photo|1|88|1|500");
}

}  // namespace app_analysers_test
