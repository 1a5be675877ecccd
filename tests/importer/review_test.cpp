// The steps around a held file taking a photo's place: the photo's hash as it stands, and the
// replaced photo's full-quality copy going to the Trash while the new photo's is decided again.
#include <gtest/gtest.h>

#include "support/derived_rows.h"
#include "support/fresh_catalog.h"
#include "../support/file_substitutes.h"
#include "../support/trash_env.h"
#include "catalog/catalog.h"
#include "importer/review.h"
#include "settings/settings.h"

namespace importer_review_test {

namespace fs = std::filesystem;
using testing_support::TrashEnv;

// Photo 1 is the replaced one and photo 2 the one taking its place; remove_replaced_full_copy
// takes the new id first, then the replaced id. Swapping them would turn the checks on artifacts
// and decisions around.
TEST(ReviewSwapSteps, TheReplacedPhotosFullCopyGoesAndTheNewOneIsDecidedAgain) {
    TrashEnv trash;
    const fs::path lib = trash.first() / "lib";
    auto conn = testing_support::fresh_catalog(lib);
    ASSERT_TRUE(conn) << conn.error();
    auto& c = *conn;
    settings::Settings s;
    s.library_root = lib.string();
    // Inserted in this order into a fresh catalog, old.jpg becomes photo 1 and new.jpg photo 2,
    // the ids used below. Each hash is the name's first letter 64 times, so photo 1 has 64 'o' and
    // photo 2 has 64 'n'.
    for (const char* name : {"old.jpg", "new.jpg"})
        ASSERT_TRUE(c.exec(std::string("INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name) "
                                       "VALUES ('") + std::string(64, name[0]) + "', 1, '2024-01-01 00:00:00', 2024, 1, "
                                       "'p/" + name + "', '" + name + "')"));
    // The file has to be on disk before its row is recorded: the helper is given only the path,
    // while the row holds the file's length and content.
    TrashEnv::write(lib / "derived/full/old.jpg", "full copy");
    testing_support::record_derived_copy(c, lib, 1, "full", "derived/full/old.jpg");
    ASSERT_TRUE(c.exec("INSERT INTO working_copy_decisions(photo_id, plan, rule) VALUES (1, 'keep', 'r1')"));

    auto hash = review::check_photo_unchanged(c, 1);
    ASSERT_TRUE(hash) << hash.error();
    EXPECT_EQ(*hash, std::string(64, 'o'));
    // No photo has id 9, so the check gives an error and not an empty hash.
    EXPECT_FALSE(review::check_photo_unchanged(c, 9));

    // nullopt means nothing was left behind; a copy that stays gives a sentence instead, as the
    // next test shows.
    EXPECT_EQ(review::remove_replaced_full_copy(c, lib, s, 2, 1), std::nullopt);
    EXPECT_FALSE(fs::exists(lib / "derived/full/old.jpg"));
    EXPECT_EQ(TrashEnv::read(trash.home_trash() / "files/old.jpg"), "full copy");
    EXPECT_EQ(*c.query_text("SELECT COUNT(*) FROM artifacts WHERE photo_id=1"), "0");
    // Only photo 1 had a decision before the call. The single "2" shows both halves: the replaced
    // photo's row is gone and one was written for the new photo.
    EXPECT_EQ(*c.query_text("SELECT group_concat(photo_id) FROM working_copy_decisions"), "2");

    // The same photo on both sides: nothing of its own goes.
    TrashEnv::write(lib / "derived/full/new.jpg", "kept");
    testing_support::record_derived_copy(c, lib, 2, "full", "derived/full/new.jpg");
    review::remove_replaced_full_copy(c, lib, s, 2, 2);
    EXPECT_TRUE(fs::exists(lib / "derived/full/new.jpg"));
}

TEST(ReviewSwapSteps, AnotherFileAtTheReplacedFullCopysPlaceStays) {
    // A full copy is proven by its place, its length and the content its row records.
    for (const auto& sub : testing_support::file_substitutes()) {
        SCOPED_TRACE(sub.name);
        // A new Trash and catalog for each substitute, so the inserted photo is always id 1 and no
        // earlier round's old.jpg can be in the Trash.
        TrashEnv trash;
        const fs::path lib = trash.first() / "lib";
        auto conn = testing_support::fresh_catalog(lib);
        ASSERT_TRUE(conn) << conn.error();
        auto& c = *conn;
        settings::Settings s;
        s.library_root = lib.string();
        ASSERT_TRUE(c.exec("INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name) VALUES ('" +
                           std::string(64, 'n') + "', 1, '2024-01-01 00:00:00', 2024, 1, 'p/new.jpg', 'new.jpg')"));
        const fs::path place = lib / "derived/full/old.jpg";
        TrashEnv::write(place, "full copy");
        // Recorded while the true copy still stands, so the row describes "full copy" and the
        // substitute put there next is what differs from it. Photo 7 gets no photos row in this
        // test; its artifact row alone names the copy.
        testing_support::record_derived_copy(c, lib, 7, "full", "derived/full/old.jpg");
        sub.apply(place, "full copy", trash.first() / "aside.jpg");
        // Read after the substitution, so the later comparison proves that the substitute itself
        // was left unchanged.
        const std::string standing = testing_support::read_bytes(place);

        const auto left = review::remove_replaced_full_copy(c, lib, s, 1, 7);
        ASSERT_TRUE(left);
        EXPECT_TRUE(left->starts_with("Orrerium did not send to the Trash derived/full/old.jpg: ")) << *left;
        EXPECT_NE(left->find(sub.what), std::string::npos) << *left;
        EXPECT_EQ(testing_support::read_bytes(place), standing);
        EXPECT_FALSE(fs::exists(trash.home_trash() / "files/old.jpg"));
    }
}

}  // namespace
