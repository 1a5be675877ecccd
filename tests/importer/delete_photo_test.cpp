// Deleting one photo: its files go to the test's own Trash (never deleted outright), shared
// derived files stay, a file that cannot go keeps the photo's row, and the record of what was
// done carries every key whatever was done.
#include <gtest/gtest.h>

#include "support/derived_rows.h"
#include "support/fresh_catalog.h"
#include "../support/library_consistency.h"
#include "../support/trash_env.h"
#include "catalog/catalog.h"
#include "core/json.h"
#include "importer/delete_photo.h"
#include "recycle/mass_outcome.h"

namespace importer_delete_photo_test {

namespace fs = std::filesystem;
using testing_support::TrashEnv;

class DeletePhoto : public ::testing::Test {
  protected:
    TrashEnv trash;
    fs::path lib;
    catalog::Connection c;
    void SetUp() override {
        lib = trash.first() / "lib";
        auto conn = testing_support::fresh_catalog(lib);
        ASSERT_TRUE(conn) << conn.error();
        c = std::move(*conn);
    }
    void exec(const std::string& sql) {
        auto ok = c.exec(sql);
        ASSERT_TRUE(ok) << ok.error() << "\n" << sql;
    }
    int64_t photo(const std::string& hash, const std::string& rel, bool raw_linked = false) {
        exec("INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name, source_path, raw_linked) "
             "VALUES ('" + hash + "', 5, '2024-01-01 00:00:00', 2024, 1, '" + rel + "', 'a.jpg', '/card/a.jpg', " +
             (raw_linked ? "1" : "0") + ")");
        return c.last_insert_rowid();
    }
    void artifact(int64_t id, const std::string& tier, const std::string& rel, const std::string* bytes = nullptr) {
        exec("INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES (" + std::to_string(id) + ", '" + tier +
             "', '" + rel + "', " + std::to_string(bytes ? bytes->size() : 0) + ")");
        if (bytes) TrashEnv::write(lib / rel, *bytes);
        // The photo's row describes its own file, and a derived copy's row the bytes written for
        // it, as the program records them: the guard proves each before it goes.
        if (bytes && tier == "original_copy") testing_support::describe_file(c, id, *bytes);
        else if (bytes) testing_support::record_derived_copy(c, lib, id, tier, rel);
    }
    std::string q(const std::string& sql) {
        auto v = c.query_text(sql);
        EXPECT_TRUE(v) << (v ? "" : v.error());
        return v && *v ? **v : "<null>";
    }
    std::size_t in_trash() const {
        std::size_t n = 0;
        std::error_code ec;
        for (auto it = fs::directory_iterator(trash.home_trash() / "files", ec); !ec && it != fs::directory_iterator(); ++it)
            ++n;
        return n;
    }
};

TEST_F(DeletePhoto, FilesGoToTheTrashSharedOnesStayAndTheRowsGoInOneStep) {
    const std::string hash(64, 'a');
    const std::string copy = "library copy", thumb = "thumbnail", full = "quick view";
    const int64_t id = photo(hash, "Photographs/a.jpg");
    artifact(id, "original_copy", "Photographs/a.jpg", &copy);
    artifact(id, "thumb", ".orrerium/thumbs/aa/" + hash + ".jpg", &thumb);
    exec("INSERT INTO duplicates(hash, size, original_name, source_path, archive_path, matched_photo_id) VALUES ('" +
         hash + "', 5, 'a.jpg', '/old/a.jpg', '/arch/a.jpg', " + std::to_string(id) + ")");
    exec("INSERT INTO photo_rotation(photo_id) VALUES (" + std::to_string(id) + ")");

    auto out = importer::delete_photo(c, file_guard::Roots::library_only(lib), id);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->photos_removed, 1);
    EXPECT_EQ(out->files_recycled, 1);
    EXPECT_EQ(out->bytes_freed, static_cast<int64_t>(copy.size()));
    EXPECT_EQ(out->error_count, 0);
    // The thumbnail still serves the archived duplicate of the same bytes: only its row went.
    EXPECT_TRUE(fs::exists(lib / ".orrerium/thumbs/aa" / (hash + ".jpg")));
    EXPECT_FALSE(fs::exists(lib / "Photographs/a.jpg"));
    EXPECT_EQ(in_trash(), 1u);
    EXPECT_EQ(TrashEnv::read(trash.home_trash() / "files/a.jpg"), copy);
    EXPECT_EQ(q("SELECT COUNT(*) FROM photos"), "0");
    EXPECT_EQ(q("SELECT COUNT(*) FROM artifacts"), "0");
    EXPECT_EQ(q("SELECT COUNT(*) FROM photo_rotation"), "0");
    EXPECT_EQ(q("SELECT COALESCE(matched_photo_id, 'null') FROM duplicates"), "null");
    EXPECT_EQ(q("SELECT kind || '|' || from_path || '|' || reason FROM photo_events"),
              "recycled|Photographs/a.jpg|deleted \u2014 its library files were sent to the Trash");
    EXPECT_EQ(q("SELECT group_concat(key || '=' || value, ',') FROM counters WHERE key IN "
                "('duplicates_ever_removed','files_ever_recycled','bytes_ever_reclaimed') ORDER BY key"),
              "bytes_ever_reclaimed=" + std::to_string(copy.size()) + ",duplicates_ever_removed=0,files_ever_recycled=1")
        << "a photo deleted is not a duplicate removed";
}

TEST_F(DeletePhoto, AFileThatCannotGoKeepsThePhotoAndAMissingOneIsOnlyCounted) {
    const std::string hash(64, 'b');
    const std::string copy = "copy";
    const int64_t id = photo(hash, "Photographs/b.jpg");
    artifact(id, "original_copy", "Photographs/b.jpg", &copy);
    artifact(id, "full", "derived/full/b.jpg");  // never written: already gone
    // A folder where a file should be is never sent: not a file the program made.
    artifact(id, "screen", "derived/screen/b");
    fs::create_directories(lib / "derived/screen/b");

    // The folder is met before anything leaves: the photo keeps its own file and every row.
    auto out = importer::delete_photo(c, file_guard::Roots::library_only(lib), id);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->photos_removed, 0);
    EXPECT_EQ(out->files_recycled, 0);
    EXPECT_EQ(out->error_count, 1);
    ASSERT_EQ(out->errors.size(), 1u);
    EXPECT_NE(out->errors[0].find("what stands there is not an ordinary file"), std::string::npos) << out->errors[0];
    EXPECT_EQ(q("SELECT COUNT(*) FROM photos"), "1");
    EXPECT_EQ(q("SELECT group_concat(tier) FROM (SELECT tier FROM artifacts ORDER BY tier)"), "full,original_copy,screen");
    EXPECT_EQ(TrashEnv::read(lib / "Photographs/b.jpg"), copy);
    EXPECT_EQ(q("SELECT COUNT(*) FROM photo_events"), "0");

    // Once the folder is out of the way a second try finishes what is left.
    fs::remove_all(lib / "derived/screen/b");
    auto again = importer::delete_photo(c, file_guard::Roots::library_only(lib), id);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->photos_removed, 1);
    EXPECT_EQ(again->files_recycled, 1);
    EXPECT_EQ(again->skipped_missing, 2);
    EXPECT_EQ(q("SELECT COUNT(*) FROM photos"), "0");
}

// A photo whose folder is away for a moment (its drive unplugged, the folder renamed while the
// user tidies up) cannot be checked: it is never taken for gone, so its row, its thumbnail and
// its undo stay as they were, and the sentence says why. Back in place, the photo goes as usual.
TEST_F(DeletePhoto, APhotoUnderAFolderThatIsAwayIsNeverTakenForGone) {
    const std::string hash(64, 'a');
    const std::string copy = "the only copy", thumb = "thumbnail";
    const int64_t id = photo(hash, "Photographs/2024/05/a.jpg");
    artifact(id, "original_copy", "Photographs/2024/05/a.jpg", &copy);
    artifact(id, "thumb", ".orrerium/thumbs/aa/" + hash + ".jpg", &thumb);
    testing_support::ConsistencyCheck check;
    const settings::Settings s{};
    check.setup_done(lib, s);

    fs::rename(lib / "Photographs/2024", lib / "Photographs/2024 (away)");
    auto out = importer::delete_photo(c, file_guard::Roots::library_only(lib), id);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->photos_removed, 0);
    EXPECT_EQ(out->skipped_missing, 0);
    EXPECT_EQ(out->files_recycled, 0);
    EXPECT_EQ(out->errors, (std::vector<std::string>{
                               "could not recycle " + (lib / "Photographs/2024/05/a.jpg").string() +
                               ": its folder cannot be reached now, so it stays with its catalog entry"}));
    EXPECT_EQ(q("SELECT rel_path FROM photos WHERE id=" + std::to_string(id)), "Photographs/2024/05/a.jpg");
    EXPECT_EQ(q("SELECT group_concat(tier) FROM (SELECT tier FROM artifacts ORDER BY tier)"), "original_copy,thumb");
    EXPECT_EQ(TrashEnv::read(lib / ".orrerium/thumbs/aa" / (hash + ".jpg")), thumb);
    EXPECT_EQ(in_trash(), 0u);
    EXPECT_EQ(q("SELECT COUNT(*) FROM undo_items"), "0");
    EXPECT_EQ(q("SELECT COUNT(*) FROM photo_events"), "0");

    fs::rename(lib / "Photographs/2024 (away)", lib / "Photographs/2024");
    check.checkpoint(lib, s);
    auto again = importer::delete_photo(c, file_guard::Roots::library_only(lib), id);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->photos_removed, 1);
    EXPECT_EQ(again->files_recycled, 2);
    EXPECT_EQ(TrashEnv::read(trash.home_trash() / "files/a.jpg"), copy);
    EXPECT_EQ(q("SELECT COUNT(*) FROM photos"), "0");
    check.finish(lib, s);
}

TEST_F(DeletePhoto, ADerivedCopyThatIsNotTheOneItsRowRecordsStaysAndKeepsThePhoto) {
    // The row records no hash of the copy (as rows written before copies kept one): its place and length prove it.
    const std::string hash(64, 'e');
    const std::string copy = "library copy", full = "quick view";
    const int64_t id = photo(hash, "Photographs/e.jpg");
    artifact(id, "original_copy", "Photographs/e.jpg", &copy);
    artifact(id, "full", "derived/full/e.jpg", &full);
    TrashEnv::write(lib / "derived/full/e.jpg", full + " of another photo");

    auto out = importer::delete_photo(c, file_guard::Roots::library_only(lib), id);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->photos_removed, 0);
    EXPECT_EQ(out->error_count, 1);
    EXPECT_EQ(out->errors, (std::vector<std::string>{
                               "Orrerium did not send to the Trash derived/full/e.jpg: the file there holds 27 bytes "
                               "where the catalog records 10. Nothing was changed."}));
    EXPECT_EQ(TrashEnv::read(lib / "derived/full/e.jpg"), full + " of another photo");
    EXPECT_EQ(TrashEnv::read(lib / "Photographs/e.jpg"), copy);
    EXPECT_EQ(q("SELECT COUNT(*) FROM photos"), "1");
    EXPECT_EQ(q("SELECT group_concat(tier) FROM (SELECT tier FROM artifacts ORDER BY tier)"), "full,original_copy");
}

// A derived copy whose row records neither its length nor its content (as a row written while
// its size was unknown) is proven by nothing: an empty file put at its name stays, and so does
// the photo, with its rows.
TEST_F(DeletePhoto, ADerivedCopyWhoseRowRecordsNothingOfItStaysAndKeepsThePhoto) {
    const std::string hash(64, 'b');
    const std::string copy = "library copy";
    const int64_t id = photo(hash, "Photographs/b.jpg");
    artifact(id, "original_copy", "Photographs/b.jpg", &copy);
    artifact(id, "screen", "derived/screen/b.jpg");
    TrashEnv::write(lib / "derived/screen/b.jpg", "");
    testing_support::ConsistencyCheck check;
    const settings::Settings s{};
    check.setup_done(lib, s);

    auto out = importer::delete_photo(c, file_guard::Roots::library_only(lib), id);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->photos_removed, 0);
    EXPECT_EQ(out->errors, (std::vector<std::string>{
                               "Orrerium did not send to the Trash derived/screen/b.jpg: the catalog records neither "
                               "its length nor its content, so nothing says it is the copy Orrerium made. Nothing was "
                               "changed."}));
    EXPECT_TRUE(fs::exists(lib / "derived/screen/b.jpg"));
    EXPECT_EQ(TrashEnv::read(lib / "Photographs/b.jpg"), copy);
    EXPECT_EQ(in_trash(), 0u);
    EXPECT_EQ(q("SELECT COUNT(*) FROM photos"), "1");
    EXPECT_EQ(q("SELECT group_concat(tier) FROM (SELECT tier FROM artifacts ORDER BY tier)"), "original_copy,screen");
    check.finish(lib, s);
}

TEST_F(DeletePhoto, EveryFileThatCannotGoIsWordedAndALinkedRawIsNeverTouched) {
    const int64_t id = photo(std::string(64, 'c'), "Photographs/c.jpg");
    const char* tiers[] = {"original_copy", "hq", "daily", "thumb", "screen", "full", "enhanced"};
    for (const char* tier : tiers) {
        artifact(id, tier, std::string("folders/") + tier);
        fs::create_directories(lib / "folders" / tier);
    }
    // Each file that cannot go is said (the six derived copies and the folder standing at the
    // photo's own copy), and nothing leaves.
    auto out = importer::delete_photo(c, file_guard::Roots::library_only(lib), id);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->error_count, 7);
    EXPECT_EQ(out->errors.size(), 7u);
    EXPECT_EQ(q("SELECT COUNT(*) FROM photos"), "1");
    EXPECT_EQ(q("SELECT COUNT(*) FROM artifacts"), "7");

    // A linked RAW's own file lies outside the library and has no artifact of its own.
    const fs::path own = trash.first() / "card/DSC_1.NEF";
    TrashEnv::write(own, "raw bytes");
    exec("INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name, source_path, raw_linked, "
         "original_abs_path) VALUES ('" + std::string(64, 'd') + "', 9, '2024-01-01 00:00:00', 2024, 1, '', "
         "'DSC_1.NEF', '" + own.string() + "', 1, '" + own.string() + "')");
    const int64_t raw = c.last_insert_rowid();
    auto gone = importer::delete_photo(c, file_guard::Roots::library_only(lib), raw);
    ASSERT_TRUE(gone) << gone.error();
    EXPECT_EQ(gone->linked_originals_untouched, 1);
    EXPECT_EQ(gone->photos_removed, 1);
    EXPECT_TRUE(fs::exists(own));
    EXPECT_EQ(q("SELECT COALESCE(from_path,'null') || '|' || reason FROM photo_events WHERE photo_id=" +
                std::to_string(raw)),
              "null|deleted from the catalog \u2014 the linked RAW file outside the library was not touched");

    auto missing = importer::delete_photo(c, file_guard::Roots::library_only(lib), 999);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().rfind("photo 999 not found: ", 0), 0u) << missing.error();
}

// With the catalog's write lock held elsewhere nothing can be recorded, so nothing leaves:
// the answer is an error, never plain success.
TEST_F(DeletePhoto, ALockedCatalogSendsNothingToTheTrash) {
    const std::string hash(64, 'f');
    const std::string copy = "locked copy";
    const int64_t id = photo(hash, "Photographs/f.jpg");
    artifact(id, "original_copy", "Photographs/f.jpg", &copy);
    auto holder = testing_support::fresh_catalog(lib);
    ASSERT_TRUE(holder);
    ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE"));
    ASSERT_TRUE(c.set_busy_timeout(50));
    auto out = importer::delete_photo(c, file_guard::Roots::library_only(lib), id);
    ASSERT_TRUE(holder->exec("ROLLBACK"));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->photos_removed, 0);
    EXPECT_EQ(out->files_recycled, 0);
    EXPECT_EQ(out->error_count, 1);
    EXPECT_EQ(TrashEnv::read(lib / "Photographs/f.jpg"), copy);
    EXPECT_EQ(in_trash(), 0u);
    EXPECT_EQ(q("SELECT COUNT(*) FROM photos"), "1");
    EXPECT_EQ(q("SELECT COUNT(*) FROM artifacts"), "1");
}

TEST(MassOutcome, EveryKeyIsWrittenInOrderAndFailuresBeyondFiftyAreOnlyCounted) {
    core::Json empty = recycle::MassOutcome{};
    EXPECT_EQ(empty.dump(),
              "{\"photos_removed\":0,\"files_recycled\":0,\"bytes_freed\":0,\"skipped_missing\":0,"
              "\"linked_originals_untouched\":0,\"archived_last_copies_kept\":0,\"errors\":[],\"error_count\":0,"
              "\"pattern_groups_matched\":0,\"pattern_groups_skipped\":0,\"halted\":false,\"halt_reason\":\"\","
              "\"originals_vault_left\":\"\",\"excluded_by_law\":0,\"left_by_disposition\":0,\"lookalikes_left\":0}");

    recycle::MassOutcome running, part;
    for (int i = 0; i < 45; ++i) running.record_failure("r" + std::to_string(i));
    for (int i = 0; i < 10; ++i) part.record_failure("p" + std::to_string(i));
    part.record_recycled(100);
    part.photos_removed = 1;
    part.excluded_by_law = 3;  // not a field a photo's deletion adds up
    running.accumulate(part);
    EXPECT_EQ(running.error_count, 55);
    ASSERT_EQ(running.errors.size(), 50u);
    EXPECT_EQ(running.errors.back(), "p4");
    EXPECT_EQ(running.files_recycled, 1);
    EXPECT_EQ(running.bytes_freed, 100);
    EXPECT_EQ(running.photos_removed, 1);
    EXPECT_EQ(running.excluded_by_law, 0);
}

}  // namespace
