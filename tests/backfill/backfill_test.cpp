// Reprocessing lists select only what is still missing; the camera write fills empty columns
// and never replaces what other features wrote.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/fresh_catalog.h"
#include "backfill/backfill.h"
#include "catalog/catalog.h"
#include "fullcopy/fullcopy_xmp.h"
#include "settings/settings.h"
#include "support/temp_dir.h"

namespace backfill_backfill_test {

// Each test builds its own Library, so ids can start at 1 without clashing. The connection is
// declared after the directory and is therefore destroyed first, before the TempDir its database
// file lies in.
struct Library {
    testing_support::TempDir dir;
    catalog::Connection conn;
    Library() {
        auto c = testing_support::fresh_catalog(dir / "library");
        // EXPECT rather than ASSERT, because the ASSERT macros return from the function and cannot
        // be used in a constructor.
        EXPECT_TRUE(c) << (c ? "" : c.error());
        conn = std::move(*c);
    }
    // The extra columns and values are pasted into the SQL as they are, so both must start with a
    // comma, match in number and order, and carry their own quotes. Photo 1 named a.jpg gets the
    // hash h1 and the path 2025/a.jpg; a name holding a single quote would break the statement.
    void photo(int id, const std::string& name, const std::string& extra_cols = "", const std::string& extra_vals = "") {
        auto r = conn.exec(fmt::format(
            "INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name{}) VALUES ({}, 'h{}', 1, "
            "'2025-01-01', 2025, 1, '2025/{}', '{}'{})",
            extra_cols, id, id, name, name, extra_vals));
        ASSERT_TRUE(r) << r.error();
    }
};

TEST(Backfill, CameraWriteFillsOnlyEmptyColumns) {
    Library lib;
    lib.photo(1, "a.jpg", ", artist, copyright", ", 'Ada', '© Ada'");
    lib.photo(2, "b.jpg");
    backfill::CameraDetails d;
    d.camera_make = "Fuji";
    d.iso = 200;
    d.artist = "Camera Owner";
    d.copyright = "camera text";
    for (int id : {1, 2}) backfill::write_photo_camera(lib.conn, id, d);
    auto st = lib.conn.prepare("SELECT camera_make, iso, artist, copyright, lens_model FROM photos ORDER BY id");
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(st->column_text(0), "Fuji");
    EXPECT_EQ(st->column_int(1), 200);
    EXPECT_EQ(st->column_text(2), "Ada");  // kept
    EXPECT_EQ(st->column_text(3), "© Ada");
    // The details carry no lens model, and the column has to stay NULL instead of turning into an
    // empty string.
    EXPECT_TRUE(st->is_null(4));
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(st->column_text(2), "Camera Owner");
    // Written rows leave the camera list; a photo with nothing to write stays on it.
    lib.photo(3, "c.jpg");
    // Photos 1 and 2 received a camera make above, so only the newly added photo 3 is still
    // listed.
    auto rows = backfill::list_photos_without_camera(lib.conn);
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].id, 3);
}

TEST(Backfill, RawListIsCaseInsensitiveAndSkipsCopiesThatExist) {
    Library lib;
    lib.photo(1, "A.CR3");
    lib.photo(2, "A.CR3.xmp");
    lib.photo(3, "b.nef");
    lib.photo(4, "c.jpg");
    // The 'full' artifact takes photo 3 off the list although b.nef is a RAW name. Of the others,
    // A.CR3 matches despite its capitals, while A.CR3.xmp merely contains the extension and does
    // not end in it.
    auto r = lib.conn.exec("INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES (3, 'full', 'x.jpg', 1)");
    ASSERT_TRUE(r) << r.error();
    auto rows = backfill::list_raws_without_quick_view(lib.conn);
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].id, 1);
    // For this list the extra field carries the photo's hash, which photo() made from the id.
    EXPECT_EQ((*rows)[0].extra, "h1");
}

TEST(Backfill, TextDefaultsAndOtherLists) {
    Library lib;
    lib.photo(1, "a.jpg");
    backfill::fill_photo_text_defaults(lib.conn, 1);
    // In SQL a NULL never equals '', so the count reaches 1 only when all four columns hold real
    // empty strings.
    EXPECT_EQ(**lib.conn.query_int("SELECT COUNT(*) FROM photos WHERE keywords='' AND label='' AND title='' AND description=''"), 1);
    // The three functions share one signature, which lets a single loop run them. A photo with
    // nothing but its basic row belongs on none of these lists.
    for (auto list : {backfill::list_held_without_dimensions, backfill::list_held_without_camera,
                      backfill::list_held_without_sidecar_details}) {
        auto rows = list(lib.conn);
        ASSERT_TRUE(rows) << rows.error();
        EXPECT_TRUE(rows->empty());
    }
    auto analyse = backfill::list_photos_to_analyse(lib.conn);
    ASSERT_TRUE(analyse) << analyse.error();
    EXPECT_EQ(analyse->size(), 1u);
    auto dates = backfill::list_photos_for_embedded_date(lib.conn);
    ASSERT_TRUE(dates) << dates.error();
    EXPECT_EQ(dates->size(), 1u);
}

TEST(Backfill, JpegAndPngNames) {
    // The extension is compared without regard to case, and .jpe counts as JPEG. A name without a
    // dot, or one ending in a dot, has no extension to match and is dropped.
    const std::pair<const char*, bool> cases[] = {{"2025/IMG_0001.JPG", true}, {"scan.png", true}, {"a.jpe", true},
                                                  {"photo.tif", false},        {"noext", false},   {"dot.", false}};
    std::vector<backfill::EmbedPhotoRow> rows;
    for (auto [name, keep] : cases) {
        EXPECT_EQ(backfill::is_jpeg_or_png_name(name), keep) << name;
        // The row count before the push serves as the id, giving 0 to 5 in case order.
        rows.push_back({static_cast<int64_t>(rows.size()), name, "", {}, {}, {}});
    }
    EXPECT_EQ(backfill::keep_jpeg_and_png(rows).size(), 3u);
    // The compared text is 38 characters long. It pins the p alias, which a query using these
    // conditions must give its photos table, and the LOWER call that makes the match ignore case.
    EXPECT_EQ(backfill::raw_name_conditions().substr(0, 38), "LOWER(p.original_name) LIKE '%.dng' OR");
}

TEST(Backfill, QuickViewCopiesNeedXmpOnlyWhenTheirJpegCarriesStaleOrNoFields) {
    Library lib;
    lib.photo(1, "a.nef", ", title", ", 'Sunset'");
    lib.photo(2, "b.nef", ", title", ", 'Written'");
    lib.photo(3, "c.nef");  // nothing to carry
    lib.photo(4, "d.nef", ", title", ", 'Png copy'");
    lib.photo(5, "e.mov", ", title, is_video", ", 'Video', 1");
    lib.photo(6, "f.nef", ", title", ", 'Changed'");
    // Taken from the catalog as it stands, so the fingerprint stored for photo 2 below equals the
    // one its current fields produce. Changing photo 2 after this point would make its copy stale.
    const auto written = fullcopy_xmp::xmp_fields_for_photo(lib.conn, 2);
    ASSERT_TRUE(written) << written.error();
    const std::pair<int, std::string> copies[] = {{1, "a.jpg"}, {2, "b.JPEG"}, {3, "c.jpg"}, {4, "d.png"}, {5, "e.jpg"},
                                                  {6, "f.jpe"}};
    // The last value is pasted in as SQL: quoted text for photos 2 and 6, a bare NULL for the
    // rest.
    for (const auto& [id, name] : copies)
        ASSERT_TRUE(lib.conn.exec(fmt::format("INSERT INTO artifacts(photo_id, tier, rel_path, bytes, xmp_fp) VALUES "
                                              "({0}, 'full', '.orrerium/full/{1}', 1, {2})",
                                              id, name,
                                              id == 2   ? "'" + fullcopy_xmp::xmp_fingerprint(*written) + "'"
                                              : id == 6 ? std::string("'stale'")
                                                        : std::string("NULL"))));
    auto listed = backfill::list_quick_view_copies(lib.conn);
    ASSERT_TRUE(listed) << listed.error();
    std::vector<int64_t> ids;
    for (const auto& c : *listed) ids.push_back(c.photo_id);
    EXPECT_EQ(ids, (std::vector<int64_t>{1, 2, 3, 4, 6}));  // never a video's
    // Photo 1 has a title but no fingerprint, and photo 6 has one that does not match, so both are
    // chosen. Photo 2 matches, photo 3 has no fields to write, and the copy of photo 4 is a PNG.
    EXPECT_EQ(backfill::select_copies_needing_xmp(lib.conn, *listed),
              (std::vector<backfill::QuickViewCopy>{{1, ".orrerium/full/a.jpg"}, {6, ".orrerium/full/f.jpe"}}));
}

}  // namespace

namespace backfill_backfill_test {

TEST(Backfill, QuickViewWorkItemsTakeALinkedRawFromWhereItIsAndMarkTheRawVault) {
    settings::Settings s;
    s.library_root = "/lib";
    s.raw_vault_dir = "/vault";
    // The third field is the path of a linked file and the fourth says whether the row is linked.
    // An unlinked row is found by joining its relative path to the library root.
    std::vector<backfill::PhotoFileRow> rows = {
        {1, "2024/a.dng", "", false, "hash-a", ""},
        {2, "2024/b.nef", "/vault/2024/b.nef", true, "hash-b", ""},
        {3, "2024/c.cr3", "/vaulted/c.cr3", true, "hash-c", ""},  // shares only the start of the vault's name
    };
    const auto items = backfill::quick_view_work_items(rows, "/lib", s);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].source, std::filesystem::path("/lib/2024/a.dng"));
    EXPECT_EQ(items[1].source, std::filesystem::path("/vault/2024/b.nef"));
    EXPECT_EQ(items[2].source, std::filesystem::path("/vaulted/c.cr3"));
    EXPECT_EQ(items[1].hash, "hash-b");
    EXPECT_EQ(items[2].photo_id, 3);
    EXPECT_FALSE(items[0].in_raw_vault);
    EXPECT_TRUE(items[1].in_raw_vault);
    // As plain text /vaulted/c.cr3 starts with /vault, so a bare prefix test would mark it
    // wrongly; the match has to end at a folder boundary.
    EXPECT_FALSE(items[2].in_raw_vault);
}

}  // namespace
