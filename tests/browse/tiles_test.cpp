// Photo tiles: the three paths a tile gives for each kind of catalog row, paths that would
// lead outside the page's folders, strict row reading, the JSON form, and that the page may
// really load a tile's thumbnail and viewable copy through the asset protocol.
#include <gtest/gtest.h>

#include <fstream>

#include "browse/gallery.h"
#include "settings/published.h"
#include "settings/settings.h"
#include "shell/server.h"
#include "support/library_test.h"

namespace browse_tiles_test {

using gallery::TilePlaces;
using gallery::TileRow;
using core::Json;
using std::nullopt;
using std::optional;
using std::string;

const string kHash = "ab34567890123456789012345678901234567890123456789012345678901234";
// Relative to the library folder, as an artifact row stores it; the folder ab is the first two
// characters of the content hash.
const string kRecorded = ".orrerium/thumbs/ab/" + kHash + ".jpg";
const string kBucketed = "/photos/" + kRecorded;
// The hash, a dot and a further part before the extension. This still counts as the content's own
// thumbnail, while the hash followed directly by another character, as in the case with 0.jpg,
// does not.
const string kOwnName = ".orrerium/thumbs/ab/" + kHash + ".3cbeea1b39bc.jpg";
// Another content, with its own folder cd, for a recorded thumbnail that belongs to a different
// photo.
const string kOther = "cd34567890123456789012345678901234567890123456789012345678901234";

// Relative paths are joined to the first folder, and thumbnails and viewable copies must lie in
// one of the listed folders. /media/vault is listed so that a full path outside the library can
// still be accepted; /etc, /root and /photos-private are left out so that theirs are refused.
const TilePlaces kPlaces{"/photos", "/photos/.orrerium/thumbs", {"/photos", "/media/vault"}};

// The defaults describe an ordinary JPEG whose thumbnail flag is set but which has no artifacts,
// so a case names only what differs. Designated initializers must follow the order of declaration,
// so a new member's place here decides where the cases may write it.
struct TileCase {
    const char* what;
    string name = "IMG_0001.jpg";
    bool has_thumb = true;
    bool raw_linked = false;
    // This order is not the order of preference: a RAW file's viewable path tries full, hq, daily
    // and then the thumbnail.
    optional<string> abs_path, hq, daily, thumb, full;
    string rel_path = "2024/05/IMG_0001.jpg";
    string hash = kHash;
    // expected
    optional<string> want_thumb;
    // Plain text, not optional: a linked RAW file without its path expects an empty string,
    // whereas a missing thumbnail or viewable path is nullopt.
    string want_full;
    optional<string> want_view;
};

TEST(TilePaths, EachKindOfRowGivesItsThumbnailFileAndViewablePath) {
    const string own = "/photos/2024/05/IMG_0001.jpg";
    // RAW is judged by the name's extension in either case, or by the link flag; rel_path keeps
    // its .jpg throughout and does not decide it. A refused or blank copy passes the choice on to
    // the next. For x.cr3, /root/f.jpg and /etc/shadow are outside, and d/../../../secret.jpg
    // climbs from /photos/d above the library, so the recorded thumbnail is shown. A thumbnail
    // must pass two tests, lying in a listed folder and being named for the row's hash, and when
    // it fails no other name is tried for it.
    const std::vector<TileCase> cases = {
        {.what = "no thumbnail flag: no thumbnail, whatever artifacts say",
         .has_thumb = false, .thumb = ".orrerium/thumbs/x.jpg",
         .want_thumb = nullopt, .want_full = own, .want_view = own},
        // Only a thumbnail its row records is named: a file at the content's name may be
        // another program's, or another photo's thumbnail renamed there.
        {.what = "thumbnail without an artifact: none, never the content's name",
         .want_thumb = nullopt, .want_full = own, .want_view = own},
        {.what = "a blank thumbnail artifact counts as none",
         .thumb = "   ", .want_thumb = nullopt, .want_full = own, .want_view = own},
        {.what = "the recorded thumbnail under a name of its own beside the content's",
         .thumb = kOwnName, .want_thumb = "/photos/" + kOwnName, .want_full = own, .want_view = own},
        {.what = "the recorded thumbnail at the content's name",
         .thumb = kRecorded, .want_thumb = kBucketed, .want_full = own, .want_view = own},
        {.what = "a JPEG is its own viewable copy even with working copies",
         .hq = ".orrerium/derived/hq.jpg", .daily = ".orrerium/derived/d.jpg", .thumb = kRecorded,
         .full = ".orrerium/full/f.jpg", .want_thumb = kBucketed, .want_full = own, .want_view = own},
        {.what = "names without a RAW extension are not RAW",
         .name = "README", .hq = "h.jpg", .want_thumb = nullopt, .want_full = own, .want_view = own},
        {.what = "a name ending in a dot has no extension",
         .name = "photo.", .hq = "h.jpg", .want_thumb = nullopt, .want_full = own, .want_view = own},
        {.what = "RAW by its upper-case extension: the hq copy before the daily one",
         .name = "IMG_0001.CR3", .hq = ".orrerium/derived/hq.jpg", .daily = ".orrerium/derived/d.jpg",
         .thumb = kRecorded, .want_thumb = kBucketed, .want_full = own, .want_view = "/photos/.orrerium/derived/hq.jpg"},
        {.what = "RAW: a blank full copy is skipped for the daily one",
         .name = "IMG_0001.nef", .daily = ".orrerium/derived/d.jpg", .full = " ",
         .want_thumb = nullopt, .want_full = own, .want_view = "/photos/.orrerium/derived/d.jpg"},
        {.what = "RAW: the full copy first",
         .name = "a.b.DNG", .hq = "hq.jpg", .full = "Full/f.jpg",
         .want_thumb = nullopt, .want_full = own, .want_view = "/photos/Full/f.jpg"},
        {.what = "RAW without copies shows its recorded thumbnail",
         .name = "x.arw", .thumb = kRecorded, .want_thumb = kBucketed, .want_full = own, .want_view = kBucketed},
        {.what = "RAW without copies or a recorded thumbnail has nothing to show, whatever stands at its name",
         .name = "x.arw", .want_thumb = nullopt, .want_full = own, .want_view = nullopt},
        {.what = "RAW without copies or thumbnail has nothing to show",
         .name = "x.arw", .has_thumb = false, .want_thumb = nullopt, .want_full = own, .want_view = nullopt},
        {.what = "a linked RAW file is where the user keeps it",
         .name = "IMG.jpg", .raw_linked = true, .abs_path = "/home/you/RAW/IMG.CR2", .hq = ".orrerium/derived/hq.jpg",
         .thumb = kRecorded, .want_thumb = kBucketed, .want_full = "/home/you/RAW/IMG.CR2",
         .want_view = "/photos/.orrerium/derived/hq.jpg"},
        {.what = "a linked RAW file without its path",
         .name = "IMG.CR2", .raw_linked = true, .thumb = kRecorded, .want_thumb = kBucketed, .want_full = "",
         .want_view = kBucketed},
        {.what = "a copy recorded with its full path in another page folder",
         .name = "IMG.CR2", .hq = "/media/vault/.orrerium/derived/hq.jpg", .want_thumb = nullopt,
         .want_full = own, .want_view = "/media/vault/.orrerium/derived/hq.jpg"},
        // Recorded paths that would lead the page outside its folders are never given, and the
        // content's name does not stand in for them.
        {.what = "a thumbnail artifact climbing out of the library",
         .thumb = "../../etc/" + kHash + ".jpg", .want_thumb = nullopt, .want_full = own, .want_view = own},
        {.what = "a thumbnail artifact that is a full path elsewhere",
         .thumb = "/etc/" + kHash + ".jpg", .want_thumb = nullopt, .want_full = own, .want_view = own},
        {.what = "a folder whose name only starts like the library's",
         .thumb = "/photos-private/" + kHash + ".jpg", .want_thumb = nullopt, .want_full = own, .want_view = own},
        {.what = "RAW copies outside are skipped for the next one",
         .name = "x.cr3", .hq = "/etc/shadow", .daily = "d/../../../secret.jpg", .thumb = kRecorded,
         .full = "/root/f.jpg", .want_thumb = kBucketed, .want_full = own, .want_view = kBucketed},
        {.what = "a file path climbing out: the text stays, nothing is loaded from it",
         .thumb = kRecorded, .rel_path = "../elsewhere/IMG.jpg", .want_thumb = kBucketed,
         .want_full = "/photos/../elsewhere/IMG.jpg", .want_view = nullopt},
        {.what = "a short or slashed hash names no thumbnail of its own",
         .hash = "../a", .want_thumb = nullopt, .want_full = own, .want_view = own},
        {.what = "a one-character hash names no thumbnail of its own",
         .hash = "a", .want_thumb = nullopt, .want_full = own, .want_view = own},
        // A thumbnail is shown only as named for the photo's own content: the page's server
        // sends one only as a row of that content proves it, so a row with no content, or one
        // whose thumbnail row names another content's, would show another photo's picture.
        {.what = "a row without a content shows no thumbnail, whatever its row records",
         .thumb = kRecorded, .hash = "", .want_thumb = nullopt, .want_full = own, .want_view = own},
        {.what = "a RAW row without a content has nothing to show large either",
         .name = "x.arw", .thumb = kRecorded, .hash = "  ", .want_thumb = nullopt, .want_full = own,
         .want_view = nullopt},
        {.what = "a thumbnail row naming another content's thumbnail",
         .thumb = ".orrerium/thumbs/cd/" + kOther + ".jpg", .want_thumb = nullopt, .want_full = own, .want_view = own},
        {.what = "a name that only begins with the content",
         .thumb = ".orrerium/thumbs/ab/" + kHash + "0.jpg", .want_thumb = nullopt, .want_full = own,
         .want_view = own},
        // Paths not written in their normal form are judged by their names, and given as written.
        {.what = "doubled slashes and a dot name inside the library",
         .thumb = ".orrerium//thumbs/./" + kHash + ".jpg", .want_thumb = "/photos/.orrerium//thumbs/./" + kHash + ".jpg",
         .want_full = own, .want_view = own},
        {.what = "a path that comes back to the library folder itself",
         .thumb = "x/..", .want_thumb = nullopt, .want_full = own, .want_view = own},
        {.what = "a path ending in a slash names no file, so no thumbnail of the content",
         .thumb = kHash + ".jpg/", .want_thumb = nullopt, .want_full = own, .want_view = own},
        {.what = "the library folder with a slash after it",
         .thumb = "/photos/", .want_thumb = nullopt, .want_full = own, .want_view = own},
    };
    for (const auto& c : cases) {
        // Names the case in a failure message, since every case runs through the same
        // expectations.
        SCOPED_TRACE(c.what);
        TileRow row;
        row.id = 42;
        row.original_name = c.name;
        row.taken_at = "2024-05-17 10:00:00";
        row.year = 2024;
        row.month = 5;
        row.has_thumb = c.has_thumb;
        row.hash = c.hash;
        row.rel_path = c.rel_path;
        row.size = 1234;
        row.raw_linked = c.raw_linked;
        row.original_abs_path = c.abs_path;
        row.hq = c.hq;
        row.daily = c.daily;
        row.thumb = c.thumb;
        row.full = c.full;
        // No files are written for these cases, so the expected paths follow from the row and the
        // folder names alone.
        const auto t = gallery::tile_from_row(kPlaces, row);
        // Folders written with a slash at the end (their normal form keeps it) hold the same.
        const TilePlaces unusual{"/photos", "/photos/.orrerium/thumbs", {"/photos/", "/media/vault/"}};
        // The same row is judged again with the other spelling of the folders. Only the thumbnail
        // and viewable path are compared, as those are the two that the folder list decides.
        const auto same = gallery::tile_from_row(unusual, row);
        EXPECT_EQ(same.thumb, t.thumb);
        EXPECT_EQ(same.view_path, t.view_path);
        EXPECT_EQ(t.thumb, c.want_thumb);
        // The file's own path is given even when it lies outside the listed folders, as
        // /home/you/RAW/IMG.CR2 does. It is text to show, so the folder rule applies only to the
        // other two.
        EXPECT_EQ(t.full, c.want_full);
        EXPECT_EQ(t.view_path, c.want_view);
        EXPECT_EQ(t.id, 42);
        EXPECT_EQ(t.name, c.name);
        EXPECT_EQ(t.raw_linked, c.raw_linked);
    }
}

TEST(TilePaths, OrderedByAnotherListAndWrittenAsJson) {
    std::unordered_map<int64_t, gallery::PhotoTile> tiles;
    tiles[3] = gallery::PhotoTile{.id = 3};
    tiles[7] = gallery::PhotoTile{.id = 7};
    // 9 has no tile and is skipped. The second 3 finds its tile already taken out of the map, so
    // four ids give two tiles, 7 and then 3.
    const std::vector<int64_t> ids{7, 3, 9, 3};
    const auto ordered = gallery::tiles_in_id_order(ids, tiles);
    ASSERT_EQ(ordered.size(), 2u);
    EXPECT_EQ(ordered[0].id, 7);
    EXPECT_EQ(ordered[1].id, 3);
    // The function uses up the map it is given, so a caller must not expect to find its tiles
    // there afterwards.
    EXPECT_TRUE(tiles.empty());

    // An empty page is an empty array, not null, so the reader can loop over it without a special
    // case.
    EXPECT_EQ(gallery::tiles_to_json({}).dump(), "[]");
    gallery::PhotoTile t{.id = 1, .name = "a.jpg", .taken_at = "2024-01-01 00:00:00", .year = 2024, .month = 1,
                         .is_video = false, .thumb = std::nullopt, .full = "/p/a.jpg", .view_path = "/p/a.jpg",
                         .size = 9, .raw_linked = false};
    // Compared as text, so the key order counts, and an absent thumbnail must be written as null
    // and not left out.
    EXPECT_EQ(gallery::tiles_to_json({t}).dump(),
              R"([{"id":1,"name":"a.jpg","taken_at":"2024-01-01 00:00:00","year":2024,"month":1,"is_video":false,)"
              R"("thumb":null,"full":"/p/a.jpg","view_path":"/p/a.jpg","size":9,"raw_linked":false}])");
    // Copied or moved into the answer, the same text; a thumbnail and no viewable copy as well.
    t.thumb = "/p/t.jpg";
    t.view_path.reset();
    const std::vector<gallery::PhotoTile> kept{t, t};
    const std::string copied = gallery::tiles_to_json(kept).dump();
    // The copy made here is a temporary, so its strings may be moved into the answer while kept
    // stays whole. The copied text was taken first, from kept itself.
    EXPECT_EQ(gallery::tiles_to_json(std::vector<gallery::PhotoTile>(kept)).dump(), copied);
    // Equal texts alone would also pass if both forms were wrong in the same way, so the content
    // is checked once.
    EXPECT_NE(copied.find(R"("thumb":"/p/t.jpg","full":"/p/a.jpg","view_path":null)"), std::string::npos) << copied;
}

class TilesOnCatalog : public testing_support::LibraryTest {
  protected:
    TilesOnCatalog() { consistency.opt_out("the tiles only read rows that stand for files the tests never write"); }
    // Every row shares one hash and one date; only the id and the names built from it differ. The
    // names end in .CR3, so a viewable path has to come from a copy or a thumbnail. The thumbnail
    // flag is set but no artifact row is written, which leaves a photo without a thumbnail until a
    // test records one. Extra columns and values each start with a comma.
    void photo(int64_t id, const string& extra_cols = "", const string& extra_vals = "") {
        exec("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, has_thumb" + extra_cols +
             ") VALUES (" + std::to_string(id) + ", '" + kHash + "', 5, '2024-05-17 10:00:00', 2024, 5, " +
             "'2024/05/a" + std::to_string(id) + ".CR3', 'a" + std::to_string(id) + ".CR3', 1" + extra_vals + ")");
    }
    // The limit is far above the few rows a test adds, so one page holds them all.
    Json page() { return ok("gallery_page", Json{{"offset", 0}, {"limit", 100}}); }
};

TEST_F(TilesOnCatalog, ValuesOfTheWrongKindFailTheRowWithTheirColumn) {
    photo(1);
    // Shows that the page reads well before any damage, so a later refusal can only come from the
    // damaged value.
    ASSERT_EQ(page().size(), 1u);
    // Each damage below is repaired before the next one.
    struct Damage {
        string damage, repair, reason;
    };
    // The column numbers are positions in the page's query, so a column added ahead of them
    // changes these texts. 4294967296 is 2 to the power 32, whose low 32 bits are all zero:
    // narrowed silently, the year would read as 0. The last case damages an artifact, not the
    // photo, and still fails, because the copies' paths are read in the same row.
    const std::vector<Damage> damages = {
        {"UPDATE photos SET size = 'big' WHERE id = 1", "UPDATE photos SET size = 5",
         "column 9 holds text where an integer is expected"},
        {"UPDATE photos SET year = 4294967296 WHERE id = 1", "UPDATE photos SET year = 2024",
         "column 3 holds 4294967296, which does not fit a 32-bit integer"},
        {"UPDATE photos SET original_abs_path = x'07' WHERE id = 1", "UPDATE photos SET original_abs_path = NULL",
         "column 11 holds a blob where text is expected"},
        {"INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES (1, 'hq', x'00', 1)", "DELETE FROM artifacts",
         "column 12 holds a blob where text is expected"},
    };
    for (const auto& d : damages) {
        exec(d.damage);
        // One unreadable value refuses the whole page; the row is not dropped quietly. The answer
        // is a fixed sentence followed by the reason, which names the column.
        EXPECT_EQ(refused("gallery_page", Json{{"offset", 0}, {"limit", 100}}),
                  "Orrerium could not read this page of your library: " + d.reason);
        exec(d.repair);
        // Proves the repair worked, so that the next reason is not hidden behind a leftover of
        // this one. The repairs need no WHERE because photo 1 is the only row.
        EXPECT_EQ(page().size(), 1u);
    }
    // A month beyond 32 bits is narrowed, as the grid always did.
    exec("UPDATE photos SET month = 4294967301 WHERE id = 1");
    // 4294967301 is 2 to the power 32 plus 5, so its low 32 bits give 5. The year in the list
    // above is refused for the same kind of value.
    EXPECT_EQ(page()[0]["month"], 5);
}

TEST_F(TilesOnCatalog, ThePageMayLoadEveryThumbnailAndViewableCopyItIsGiven) {
    photo(1);
    // A linked RAW file kept outside the library, which tells the path that is only shown apart
    // from the copies that are loaded.
    photo(2, ", raw_linked, original_abs_path", ", 1, '/elsewhere/a2.CR3'");
    photo(3);
    exec("INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES (2, 'hq', '.orrerium/derived/hq2.jpg', 1)");
    // A daily copy comes before the thumbnail for a RAW file, so if this outside path were
    // accepted it would appear as photo 1's viewable path.
    exec("INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES (1, 'daily', '/etc/hostname', 1)");
    const string thumb_rel = ".orrerium/thumbs/ab/" + kHash + ".jpg";
    exec("INSERT INTO artifacts(photo_id, tier, rel_path, bytes, content_hash) VALUES (1, 'thumb', '" + thumb_rel +
         "', 4, 'recorded')");

    // All three share one date, and the page lists them with the highest id first: index 0 is
    // photo 3, index 1 is photo 2 and index 2 is photo 1.
    const Json tiles = page();
    ASSERT_EQ(tiles.size(), 3u);
    // The thumbnail its row records; the daily copy outside was not offered in its place.
    EXPECT_EQ(tiles[2]["thumb"], (lib / thumb_rel).string());
    // With its daily copy refused and no other copy recorded, the RAW photo falls back to its
    // thumbnail.
    EXPECT_EQ(tiles[2]["view_path"], tiles[2]["thumb"]);
    EXPECT_EQ(tiles[1]["full"], "/elsewhere/a2.CR3");
    // Photo 3 shares photo 1's content but no row records a thumbnail of its own: the file at
    // the content's name is not named for it, nor is its viewable copy.
    EXPECT_TRUE(tiles[0]["thumb"].is_null());
    EXPECT_TRUE(tiles[0]["view_path"].is_null());

    // Once the files exist, the asset protocol admits each path the page was given.
    shell::AssetScope scope;
    // The folders come from the settings, not from a list written in the test, so this checks that
    // the paths the gallery gives and the folders the server admits agree.
    scope.replace(settings::asset_folders(c.state.settings_copy(), home.data_home()));
    // The full path is left out on purpose: photo 2's lies in /elsewhere, which the page is shown
    // but does not load, and the loop would otherwise create a file there.
    for (const auto& t : tiles)
        for (const char* key : {"thumb", "view_path"}) {
            // Photo 3 has neither path, so nothing is created or asked for it.
            if (t[key].is_null()) continue;
            const std::filesystem::path p(t[key].get<string>());
            std::filesystem::create_directories(p.parent_path());
            // The stream is a temporary that closes at the end of this statement, so the file is
            // complete on disk before the scope is asked about it.
            std::ofstream(p) << "jpeg";
            EXPECT_TRUE(scope.admit(p)) << p;
        }
}

}  // namespace
