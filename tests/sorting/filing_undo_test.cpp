// Undoing a batch of filing moves moves only the photo's own file: the photo must still be filed
// where the batch put it and the file there must be proven to be it, else that move is refused
// and said so, and nothing changes.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/sorting_library.h"

namespace sorting_filing_undo_test {

namespace fs = std::filesystem;
using core::Json;

class FilingUndo : public testing_support::SortingLibrary {
  protected:
    int64_t file_as(int64_t photo, const std::string& category) {
        const Json out = ok("reclassify_photo", Json{{"photoId", photo}, {"categoryCode", category}});
        EXPECT_EQ(out.value("moved", -1), 1) << out.dump();
        return out.value("batch", int64_t{-1});
    }
    std::string where(int64_t photo) { return text(fmt::format("SELECT rel_path FROM photos WHERE id={}", photo)); }
};

TEST_F(FilingUndo, AnOlderBatchNeverMovesAnotherPhotosFileFiledUnderTheSameName) {
    const int64_t a = add({.rel = "2019/05 MAY/a.jpg", .bytes = std::string("photo A's bytes")});
    const int64_t b = add({.rel = "Camera/a.jpg", .bytes = std::string("photo B's bytes")});
    const int64_t first = file_as(a, "memes");
    const std::string filed = where(a);
    ASSERT_EQ(filed, "Memes/Originals/2019/05 MAY/a.jpg");
    file_as(a, "others");  // and back among the photographs
    ASSERT_EQ(where(a), "2019/05 MAY/a.jpg");
    file_as(b, "memes");  // the same name in the same folder, free again
    ASSERT_EQ(where(b), filed);

    const std::string refusal = refused("memes_undo_move", Json{{"batch", first}});
    EXPECT_EQ(refusal, fmt::format("\u201ca.jpg\u201d is no longer where Orrerium filed it, so Orrerium did not move it. "
                                   "Put it back at {} or leave it where it is.",
                                   (lib / filed).string()));
    // Each row still names its own bytes; nothing moved.
    EXPECT_EQ(where(a), "2019/05 MAY/a.jpg");
    EXPECT_EQ(read(lib / "2019/05 MAY/a.jpg"), "photo A's bytes");
    EXPECT_EQ(where(b), filed);
    EXPECT_EQ(read(lib / filed), "photo B's bytes");
    EXPECT_EQ(number(fmt::format("SELECT COUNT(*) FROM meme_moves WHERE batch={} AND reversed_at IS NULL", first)), 1);
}

TEST_F(FilingUndo, AFileAtTheFiledPlaceThatIsNotThePhotoIsNotMovedBack) {
    const int64_t a = add({.rel = "2019/05 MAY/a.jpg", .bytes = std::string("photo A's bytes")});
    const int64_t batch = file_as(a, "memes");
    const std::string filed = where(a);
    // Something else took the photo's place (another program, a copy over it by hand).
    write(lib / filed, "someone else");
    consistency.opt_out("the test replaces the photo's file by hand");
    const std::string refusal = refused("memes_undo_move", Json{{"batch", batch}});
    EXPECT_EQ(refusal, fmt::format("Orrerium did not move {}: the file there holds 12 bytes where the catalog "
                                   "records 15. Nothing was changed.",
                                   filed));
    EXPECT_EQ(read(lib / filed), "someone else");
    EXPECT_EQ(where(a), filed);
}

// An older batch whose photo was filed on since: its file is no longer at the older batch's
// place, and undoing that batch must not put the older filing back over the newer one (the
// catalog would say "among the photographs" of a file that stands in another category's folder).
TEST_F(FilingUndo, AnOlderBatchWhosePhotoWasFiledOnSinceLeavesTheNewerFiling) {
    const int64_t a = add({.rel = "2019/05 MAY/a.jpg", .bytes = std::string("photo A's bytes")});
    const int64_t first = file_as(a, "memes");
    const std::string was_filed = where(a);
    file_as(a, "screenshots");
    const std::string filed = where(a);
    ASSERT_EQ(filed, "Screenshots/Originals/2019/05 MAY/a.jpg");
    const std::string newer = filing(a);

    EXPECT_EQ(refused("memes_undo_move", Json{{"batch", first}}),
              fmt::format("\u201ca.jpg\u201d is no longer where Orrerium filed it, so Orrerium did not move it. "
                          "Put it back at {} or leave it where it is.",
                          (lib / was_filed).string()));
    EXPECT_EQ(filing(a), newer);
    EXPECT_EQ(read(lib / filed), "photo A's bytes");
    EXPECT_EQ(number(fmt::format("SELECT COUNT(*) FROM meme_moves WHERE batch={} AND reversed_at IS NULL", first)), 1);

    // The newer batch, then the older one, go back in turn.
    EXPECT_EQ(ok("memes_undo_move", Json::object()).value("moved", -1), 1);
    EXPECT_EQ(where(a), was_filed);
    EXPECT_EQ(ok("memes_undo_move", Json{{"batch", first}}).value("moved", -1), 1);
    EXPECT_EQ(where(a), "2019/05 MAY/a.jpg");
    EXPECT_EQ(read(lib / "2019/05 MAY/a.jpg"), "photo A's bytes");
}

TEST_F(FilingUndo, TheBatchStillGoesBackWhenTheFileIsThePhotos) {
    const int64_t a = add({.rel = "2019/05 MAY/a.jpg", .bytes = std::string("photo A's bytes")});
    const int64_t batch = file_as(a, "memes");
    EXPECT_EQ(ok("memes_undo_move", Json{{"batch", batch}}).value("moved", -1), 1);
    EXPECT_EQ(where(a), "2019/05 MAY/a.jpg");
    EXPECT_EQ(read(lib / "2019/05 MAY/a.jpg"), "photo A's bytes");
}

}  // namespace sorting_filing_undo_test

namespace sorting_filing_undo_test {

// A photo filed into a sorting folder the settings keep on a drive of its own: with that drive
// unplugged, undoing the filing cannot reach the file, and it must not put the filing back
// alone (a photograph by the catalog, its home forgotten, the move closed, while the file stays
// in the memes folder on that drive). The move stays open, and once the drive is back the undo
// brings the photo home.
TEST_F(FilingUndo, AFileOnAnUnpluggedDriveStaysFiledUntilTheDriveIsBack) {
    const fs::path drive = home.base() / "Drive";
    const fs::path memes = drive / "Memes";
    fs::create_directories(memes);
    set([&](settings::Settings& s) { s.memes_dir = memes.string(); });
    const int64_t a = add({.rel = "2019/05 MAY/a.jpg", .bytes = std::string("photo A's bytes")});
    const int64_t batch = file_as(a, "memes");
    const fs::path filed = memes / "Originals/2019/05 MAY/a.jpg";
    ASSERT_EQ(where(a), filed.string());
    const std::string before = filing(a);

    const fs::path unplugged = home.base() / "unplugged";
    fs::rename(drive, unplugged);  // the drive away; its mount point left empty
    fs::create_directories(drive);
    setup_done();
    EXPECT_EQ(refused("memes_undo_move", Json{{"batch", batch}}),
              fmt::format("\u201ca.jpg\u201d was filed into {}, which cannot be reached now (its drive may not be "
                          "connected, or the folder was moved away), so Orrerium did not put it back. Connect its "
                          "drive, then undo again.",
                          filed.parent_path().string()));
    EXPECT_EQ(filing(a), before);
    EXPECT_EQ(number(fmt::format("SELECT COUNT(*) FROM meme_moves WHERE batch={} AND reversed_at IS NULL", batch)), 1);

    fs::remove(drive);
    fs::rename(unplugged, drive);  // plugged back
    setup_done();
    const Json back = ok("memes_undo_move", Json{{"batch", batch}});
    EXPECT_EQ(back["moved"], 1);
    EXPECT_EQ(where(a), "2019/05 MAY/a.jpg");
    EXPECT_EQ(read(lib / "2019/05 MAY/a.jpg"), "photo A's bytes");
    EXPECT_FALSE(fs::exists(filed));
    EXPECT_EQ(text(fmt::format("SELECT COALESCE(routed_kind,'-') FROM photos WHERE id={}", a)), "-");
}

}  // namespace sorting_filing_undo_test
