// The full sidecar writer on a real library: a new sidecar, one filled in without a byte
// of it moving, one that already has everything, a JPEG that takes the packet itself (and
// one that keeps its own), two sidecars that disagree, the protected copy, refusals that
// leave files untouched; and exiftool reading back what was written.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "support/meta_fixtures.h"
#include "fullcopy/jpeg_xmp.h"
#include "metadata/xmp.h"
#include "metadata/xmp_summary.h"
#include "platform/digest.h"
#include "settings/folders.h"
#include "settings/published.h"
#include "settings/settings.h"
#include "sidecars/sidecar_full.h"
#include "sidecars/sidecars.h"
#include "support/killed_at_record.h"
#include "support/library_test.h"
#include "support/place_substitutes.h"

namespace sidecars_sidecar_full_writer_test {

namespace fs = std::filesystem;
using meta_fixtures::read_file;
using meta_fixtures::write_file;
using Kind = sidecar_full::FullSidecarOutcome::Kind;

std::span<const uint8_t> span_of(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

const std::string kOtherSidecar =
    "<?xml version=\"1.0\"?>\n<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n <rdf:RDF "
    "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n  <rdf:Description rdf:about=\"\"\n"
    "    xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\"\n"
    "    xmp:Rating=\"2\" crs:Exposure2012=\"+0.50\">\n   <dc:title xmlns:dc=\"http://purl.org/dc/elements/1.1/\">"
    "<rdf:Alt><rdf:li xml:lang=\"x-default\">Their title</rdf:li></rdf:Alt></dc:title>\n  </rdf:Description>\n"
    " </rdf:RDF>\n</x:xmpmeta>\n";

class FullSidecarWriter : public testing_support::LibraryTest {
  protected:
    catalog::Connection conn;
    void SetUp() override {
        LibraryTest::SetUp();
        conn = catalog();
    }
    void TearDown() override {
        settings::refresh_managed_roots(settings::Settings{});
        LibraryTest::TearDown();
    }

    void run(const std::string& sql) {
        auto r = conn.exec(sql);
        ASSERT_TRUE(r) << r.error() << "\n" << sql;
    }
    // A photo whose library file is `rel`, written with `bytes`, with a rich catalog row.
    fs::path photo(int64_t id, const std::string& rel, const std::string& bytes) {
        run(fmt::format(
            "INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, source_path) "
            "VALUES ({0}, 'h{0}', 1, '2021-07-04 18:30:05', 2021, 7, '{1}', 'p.jpg', '/card/p{0}.jpg')",
            id, rel));
        run(fmt::format("UPDATE photos SET title='Our title', description='Harbour at dusk', keywords='[\"sea\",\"boat\"]', "
                        "artist='Ann', copyright='(c) Ann & co', rating=4, label='Red', camera_make='Canon', "
                        "camera_model='EOS R5', f_number=2.8, exposure_time=0.004, iso=200, width=6000, height=4000, "
                        "gps_lat=-33.8568, gps_lon=151.2153, gps_alt=12.5, flash_fired=0 WHERE id={}",
                        id));
        run(fmt::format("INSERT INTO photo_metadata(photo_id, grp, key, value) VALUES ({0}, 'Exif', 'MakerNote', "
                        "'[8192 bytes of vendor data - not decoded]'), ({0}, 'Exif', 'ExposureProgram', '2')",
                        id));
        const fs::path p = lib / rel;
        write_file(p, bytes);
        testing_support::describe_file(conn, id, bytes);  // the row describes the file written for it
        return p;
    }
    sidecar_full::FullSidecarOutcome write(int64_t id) { return sidecar_full::write_full_sidecar(conn, lib, id); }
    static std::string jpeg() { return std::string(reinterpret_cast<const char*>(meta_fixtures::kJpeg), sizeof meta_fixtures::kJpeg); }
    fs::path backups() const { return lib / ".orrerium" / "sidecar-full-backups"; }
};

TEST_F(FullSidecarWriter, CreatesASidecarBesideARawAndExiftoolReadsItBack) {
    const fs::path raw = photo(1, "2021/07/IMG_1.CR3", "not really a raw");
    const auto o = write(1);
    ASSERT_EQ(o.kind, Kind::Created) << o.reason;
    EXPECT_EQ(o.path, lib / "2021/07/IMG_1.xmp");
    EXPECT_EQ(read_file(raw), "not really a raw");
    EXPECT_FALSE(fs::exists(backups()));

    const std::string text = read_file(o.path);
    const auto back = xmp::parse_packet(text);
    EXPECT_EQ(back.title, "Our title");
    EXPECT_EQ(back.rights, "(c) Ann & co");
    EXPECT_EQ(back.keywords, "[\"sea\",\"boat\"]");
    EXPECT_EQ(back.date_created->text, "2021-07-04 18:30:05");

    const auto j = meta_fixtures::exiftool(o.path, "-XMP:all -Warning");
    ASSERT_TRUE(j.is_object()) << "exiftool is installed by scripts/bootstrap";
    EXPECT_FALSE(j.contains("Warning")) << j.dump();
    EXPECT_EQ(j["Title"], "Our title");
    EXPECT_EQ(j["Description"], "Harbour at dusk");
    EXPECT_EQ(j["Subject"], core::Json::array({"sea", "boat"}));
    EXPECT_EQ(j["Creator"], "Ann");
    EXPECT_EQ(j["Rights"], "(c) Ann & co");
    EXPECT_EQ(j["Rating"], 4);
    EXPECT_EQ(j["Label"], "Red");
    EXPECT_EQ(j["Make"], "Canon");
    EXPECT_EQ(j["FNumber"], 2.8);
    EXPECT_EQ(j["ExposureTime"], 0.004);
    EXPECT_EQ(j["ISO"], 200);
    EXPECT_NEAR(j["GPSLatitude"].get<double>(), -33.8568, 1e-4);
    EXPECT_NEAR(j["GPSLongitude"].get<double>(), 151.2153, 1e-4);
    EXPECT_EQ(j["GPSAltitude"], 12.5);
    EXPECT_EQ(j["DateCreated"], "2021:07:04 18:30:05");
    EXPECT_EQ(j["DocumentID"], "xmp.did:h1");
}

TEST_F(FullSidecarWriter, FillsAnotherProgramsSidecarWithoutMovingAByte) {
    photo(1, "2021/07/IMG_1.CR3", "raw");
    const fs::path side = lib / "2021/07/IMG_1.CR3.xmp";
    write_file(side, kOtherSidecar);
    // A link planted where the backup goes is replaced, never written through.
    write_file(lib / "victim.txt", "keep me");
    fs::create_directories(backups());
    fs::create_symlink(lib / "victim.txt", backups() / "1_IMG_1.CR3.xmp");

    const auto o = write(1);
    ASSERT_EQ(o.kind, Kind::Merged) << o.reason;
    EXPECT_EQ(o.path, side);
    EXPECT_EQ(o.key_properties_kept, 2u);  // their rating and title
    const std::string after = read_file(side);
    // Everything they wrote is still there in order; ours comes inside their description.
    const auto tag_end = kOtherSidecar.find("+0.50\"") + 6;
    EXPECT_EQ(after.substr(0, tag_end), kOtherSidecar.substr(0, tag_end));
    EXPECT_TRUE(after.ends_with(kOtherSidecar.substr(tag_end + 1)));
    const auto back = xmp::parse_packet(after);
    EXPECT_EQ(back.rating, 2);
    EXPECT_EQ(back.title, "Their title");
    EXPECT_EQ(back.description, "Harbour at dusk");
    EXPECT_EQ(xmp::summarize_packet(after).has_develop, true);

    ASSERT_TRUE(o.backup);
    EXPECT_EQ(o.backup->backup, backups() / "1_IMG_1.CR3.xmp");
    EXPECT_EQ(read_file(o.backup->backup), kOtherSidecar);
    EXPECT_FALSE(fs::is_symlink(o.backup->backup));
    EXPECT_EQ(read_file(lib / "victim.txt"), "keep me");
    EXPECT_EQ(o.backup->before_hash, platform::blake3_hex(span_of(kOtherSidecar)));
    EXPECT_GT(o.properties_added, 10u);

    const auto j = meta_fixtures::exiftool(side, "-XMP:all -Warning");
    ASSERT_TRUE(j.is_object());
    EXPECT_FALSE(j.contains("Warning")) << j.dump();
    EXPECT_EQ(j["Rating"], 2);
    EXPECT_EQ(j["Title"], "Their title");
    EXPECT_EQ(j["Description"], "Harbour at dusk");
    EXPECT_EQ(j["Subject"], core::Json::array({"sea", "boat"}));

    // A second run finds nothing missing and makes no backup.
    fs::remove_all(backups());
    const auto again = write(1);
    EXPECT_EQ(again.kind, Kind::Unchanged) << again.reason;
    EXPECT_EQ(read_file(side), after);
    EXPECT_FALSE(fs::exists(backups()));
}

// The backup of the user's own sidecar outlives every later rewrite: a second merge keeps it
// where it is and backs up what it rewrites beside it.
TEST_F(FullSidecarWriter, ALaterRewriteKeepsTheBackupOfTheUsersOwnSidecar) {
    photo(1, "2021/07/IMG_1.CR3", "raw");
    const fs::path side = lib / "2021/07/IMG_1.CR3.xmp";
    write_file(side, kOtherSidecar);
    before_act();
    const auto first = write(1);
    ASSERT_EQ(first.kind, Kind::Merged) << first.reason;
    ASSERT_TRUE(first.backup);
    const std::string merged_once = read_file(side);

    run("UPDATE photos SET lens_model='RF24-70mm F2.8 L IS USM' WHERE id=1");
    before_act();
    const auto second = write(1);
    ASSERT_EQ(second.kind, Kind::Merged) << second.reason;
    ASSERT_TRUE(second.backup);
    EXPECT_EQ(read_file(backups() / "1_IMG_1.CR3.xmp"), kOtherSidecar);
    EXPECT_NE(second.backup->backup, first.backup->backup);
    EXPECT_EQ(read_file(second.backup->backup), merged_once);
    EXPECT_EQ(second.backup->before_hash, platform::blake3_hex(span_of(merged_once)));

    // A rewrite of bytes already backed up adds no copy of them.
    write_file(side, merged_once);
    setup_done();
    const auto third = write(1);
    ASSERT_EQ(third.kind, Kind::Merged) << third.reason;
    ASSERT_TRUE(third.backup);
    EXPECT_EQ(third.backup->backup, second.backup->backup);
    EXPECT_EQ(std::distance(fs::directory_iterator(backups()), fs::directory_iterator()), 2);
}

TEST_F(FullSidecarWriter, EmbedsIntoAJpegWithoutASidecar) {
    const fs::path p = photo(1, "2021/07/IMG_1.jpg", jpeg());
    fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
    const auto before = sidecars::jpeg_scan_fingerprint(span_of(jpeg()));
    const auto o = write(1);
    ASSERT_EQ(o.kind, Kind::Embedded) << o.reason;
    EXPECT_EQ(o.path, p);
    EXPECT_EQ(o.container, "JPEG APP1");
    const std::string after = read_file(p);
    EXPECT_EQ(sidecars::jpeg_scan_fingerprint(span_of(after)), before);
    ASSERT_TRUE(o.backup);
    EXPECT_EQ(read_file(o.backup->backup), jpeg());
    EXPECT_FALSE(sidecars::find_sidecar_file(p));
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    for (const auto& e : fs::directory_iterator(p.parent_path()))
        EXPECT_FALSE(e.path().filename().string().starts_with(".qz")) << e.path();

    const auto j = meta_fixtures::exiftool(p, "-XMP:all -Warning");
    ASSERT_TRUE(j.is_object());
    EXPECT_FALSE(j.contains("Warning")) << j.dump();
    EXPECT_EQ(j["Title"], "Our title");
    EXPECT_EQ(j["Rating"], 4);
    EXPECT_NEAR(j["GPSLatitude"].get<double>(), -33.8568, 1e-4);

    // Now the JPEG carries a packet of its own: the next write goes to a new sidecar.
    const auto second = write(1);
    ASSERT_EQ(second.kind, Kind::Created) << second.reason;
    EXPECT_EQ(read_file(p), after);
}

// The JPEG route rewrites the photo's own file: any other file at its place is refused and
// nothing is written, neither into it nor beside it, and the catalog stays as it was.
TEST_F(FullSidecarWriter, AnotherFileAtThePhotosPlaceTakesNoPacket) {
    const fs::path p = photo(1, "2021/07/IMG_1.jpg", jpeg());
    std::string other = jpeg();
    other.insert(2, std::string("\xFF\xFE\x00\x08another", 11));  // another picture file: a comment more
    const auto catalog_now = [&] {
        auto v = conn.query_text("SELECT hash || '|' || COALESCE(content_hash,'-') || '|' || size FROM photos WHERE id=1");
        return v && *v ? **v : std::string("(none)");
    };
    // A link, nothing and a folder are no file of the photo's at all.
    const std::set<std::string> no_file = {"a link to the photo's very bytes", "nothing", "a folder"};
    for (const auto& sub : testing_support::place_substitutes(other)) {
        SCOPED_TRACE(sub.name);
        sub.apply(p, jpeg(), home.base() / "aside.jpg");
        const std::string standing = testing_support::what_stands_at(p);
        const std::string before = catalog_now();
        const auto folder = testing_support::names_under(p.parent_path());
        const auto o = write(1);
        EXPECT_EQ(o.kind, Kind::Skipped);
        if (no_file.contains(sub.name)) {
            EXPECT_EQ(o.reason, "that photo's file could not be found on disk");
        } else {
            EXPECT_TRUE(o.reason.starts_with("Orrerium did not change 2021/07/IMG_1.jpg: ")) << o.reason;
            EXPECT_NE(o.reason.find(sub.what), std::string::npos) << o.reason;
        }
        EXPECT_EQ(testing_support::what_stands_at(p), standing);
        EXPECT_EQ(catalog_now(), before);
        EXPECT_EQ(testing_support::names_under(p.parent_path()), folder) << "no sidecar, no staged file";
        EXPECT_FALSE(fs::exists(backups()));
        if (fs::exists(home.base() / "aside.jpg")) EXPECT_EQ(read_file(home.base() / "aside.jpg"), jpeg());
        testing_support::restore_file(p, jpeg());
        fs::remove(home.base() / "aside.jpg");
        EXPECT_TRUE(testing_support::library_is_consistent(lib, c.state.settings_copy()));
    }
    // Its own bytes take the packet.
    EXPECT_EQ(write(1).kind, Kind::Embedded);
    EXPECT_TRUE(testing_support::library_is_consistent(lib, c.state.settings_copy()));
}

TEST_F(FullSidecarWriter, JpegRefusalsLeaveTheFileAlone) {
    // Not a JPEG inside: refused, and no sidecar written either.
    const fs::path bad = photo(1, "2021/07/IMG_1.JPEG", "\x89PNG not a jpeg");
    auto o = write(1);
    EXPECT_EQ(o.kind, Kind::Skipped);
    EXPECT_EQ(o.reason, "this file is not a JPEG Orrerium can read");
    EXPECT_EQ(read_file(bad), "\x89PNG not a jpeg");
    EXPECT_FALSE(sidecars::find_sidecar_file(bad));

    // A JPEG cut off before its scan.
    const fs::path cut = photo(2, "2021/07/IMG_2.jpg", jpeg().substr(0, 100));
    o = write(2);
    EXPECT_EQ(o.reason, "this file is not a JPEG Orrerium can read");
    EXPECT_EQ(read_file(cut), jpeg().substr(0, 100));

    // A packet too large for one segment: 65,505 bytes and more never fit.
    const fs::path big = photo(3, "2021/07/IMG_3.jpg", jpeg());
    run(fmt::format("INSERT INTO photo_text(photo_id, text, engine, lang) VALUES (3, '{}', 'tesseract', 'eng')",
                    std::string(7000, 'W') + " " + std::string(900, 'x')));
    run("UPDATE photos SET description='" + std::string(60000, 'd') + "' WHERE id=3");
    o = write(3);
    EXPECT_EQ(o.reason, "that JPEG could not take an XMP segment, so it was left alone");
    EXPECT_EQ(read_file(big), jpeg());
    EXPECT_FALSE(sidecars::find_sidecar_file(big));

    // No room for the verified copy: nothing written.
    const fs::path ok = photo(4, "2021/07/IMG_4.jpg", jpeg());
    fs::create_directories(lib / ".orrerium");
    write_file(backups(), "a file where the folder should be");
    o = write(4);
    EXPECT_EQ(o.reason, "Orrerium could not first make a verified copy, so nothing was written");
    EXPECT_EQ(read_file(ok), jpeg());
}

TEST_F(FullSidecarWriter, TwoSidecarsThatDisagreeAreLeftToTheUser) {
    const fs::path p = photo(1, "2021/07/IMG_1.JPG", jpeg());
    const fs::path full = lib / "2021/07/IMG_1.JPG.xmp";
    const fs::path stem = lib / "2021/07/IMG_1.xmp";
    std::string other = kOtherSidecar;
    other.replace(other.find("Their title"), 11, "Other title");
    write_file(full, kOtherSidecar);
    write_file(stem, other);

    auto o = write(1);
    EXPECT_EQ(o.kind, Kind::Skipped);
    EXPECT_EQ(o.reason, fmt::format("this photo has two sidecars that disagree \xE2\x80\x94 {} and {}. Orrerium will "
                                    "not choose between them or write into either; that decision is yours.",
                                    full.string(), stem.string()));
    EXPECT_EQ(read_file(full), kOtherSidecar);
    EXPECT_EQ(read_file(stem), other);
    EXPECT_EQ(read_file(p), jpeg());

    // Agreeing on the compared fields (develop settings differ), the full-name one is filled.
    write_file(stem, kOtherSidecar + "<!-- a note -->");
    o = write(1);
    EXPECT_EQ(o.kind, Kind::Merged) << o.reason;
    EXPECT_EQ(o.path, full);
    EXPECT_EQ(read_file(stem), kOtherSidecar + "<!-- a note -->");
}

TEST_F(FullSidecarWriter, SidecarsItCannotUseAreLeftExactlyAsTheyWere) {
    struct Case {
        std::string text;
        const char* reason;
    };
    const Case cases[] = {
        {"<x:xmpmeta><rdf:RDF/></x:xmpmeta>", "that sidecar has no rdf:Description to add to, so it was left alone"},
        {"<rdf:Description a=\"unclosed>", "that sidecar has no rdf:Description to add to, so it was left alone"},
        {"<rdf:Description rdf:about=\"\">\xFF\xFE</rdf:Description>",
         "that sidecar could not be read, so it was left exactly as it was"},
        {std::string(3 * 1024 * 1024, ' '), "that sidecar could not be read, so it was left exactly as it was"},
    };
    int id = 0;
    for (const auto& c : cases) {
        ++id;
        photo(id, fmt::format("2021/07/IMG_{}.tif", id), "tiff");
        const fs::path side = lib / fmt::format("2021/07/IMG_{}.xmp", id);
        write_file(side, c.text);
        const auto o = write(id);
        EXPECT_EQ(o.kind, Kind::Skipped) << id;
        EXPECT_EQ(o.reason, c.reason) << id;
        EXPECT_EQ(read_file(side), c.text) << id;
    }
    EXPECT_FALSE(fs::exists(backups()));
}

// A sidecar with a catalog row is merged into only while it holds what the row records (a
// row without a whole-file hash proves nothing), and the row records what was written.
TEST_F(FullSidecarWriter, ARecordedSidecarEditedSinceIsKeptAndAWrittenOneIsRecorded) {
    const std::string theirs(kOtherSidecar);
    struct Case {
        const char* what;
        std::string on_disk;
        std::string row_hash;
        bool merged;
    };
    const Case cases[] = {
        {"holding what its row records", theirs, platform::blake3_hex(span_of(theirs)), true},
        {"edited after it was recorded", theirs + " ", platform::blake3_hex(span_of(theirs)), false},
        {"a row with a staging fingerprint", theirs, "512:1700000000", true},
    };
    int64_t id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ++id;
        photo(id, fmt::format("2021/07/IMG_{}.CR3", id), "raw");
        const fs::path side = lib / fmt::format("2021/07/IMG_{}.CR3.xmp", id);
        write_file(side, c.on_disk);
        run(fmt::format("INSERT INTO photo_companions(photo_id, kind, source_name, path, staged, bytes, hash) VALUES "
                        "({}, 'xside', '{}', '{}', 0, {}, '{}')",
                        id, side.filename().string(), side.string(), theirs.size(), c.row_hash));
        setup_done();  // the sidecar and its row, as the case has them
        const auto row = [&] {
            auto st = conn.prepare("SELECT bytes || ' ' || hash FROM photo_companions WHERE photo_id=?1");
            st->bind(1, id);
            EXPECT_TRUE(*st->step());
            return st->column_text(0);
        };
        const std::string before = row();

        const auto o = write(id);
        const std::string now = read_file(side);
        if (c.merged) {
            ASSERT_EQ(o.kind, Kind::Merged) << o.reason;
            EXPECT_EQ(row(), fmt::format("{} {}", now.size(), platform::blake3_hex(span_of(now))));
        } else {
            EXPECT_EQ(o.kind, Kind::Skipped);
            EXPECT_EQ(o.reason, fmt::format("Orrerium did not overwrite {}: the sidecar was changed after Orrerium last "
                                            "placed or wrote it, so it was kept as it is. Nothing was changed.",
                                            side.string()));
            EXPECT_EQ(now, c.on_disk);
            EXPECT_EQ(row(), before);
            EXPECT_FALSE(fs::exists(backups() / fmt::format("{}_IMG_{}.CR3.xmp", id, id)));
        }
    }
}

// The side file filled is the one the catalog pairs with the photo: its own under a free name
// (its name was taken when it came), or at a name of its own while another photo's side file
// stands at the other; a file at its side-file name that is not its own (no row's, or another
// photo's) is never written into, nor weighed against its own.
TEST_F(FullSidecarWriter, TheSidecarFilledIsTheOneItsRowNamesNeverAStrangerAtItsName) {
    std::string stranger = kOtherSidecar;
    stranger.replace(stranger.find("Their title"), 11, "A stranger's");
    struct Case {
        const char* what;
        const char* own;      // its own side file, recorded by its row (none: it has none)
        const char* at_name;  // the file at its side-file name
        bool at_name_recorded;  // ... recorded as another photo's
        const char* filled;   // the side file the outcome names
        Kind kind;
    };
    const Case cases[] = {
        {"its own under a free name, a file no row records at its name", "IMG_1.CR3_0001.xmp", "IMG_1.CR3.xmp", false,
         "IMG_1.CR3_0001.xmp", Kind::Merged},
        {"another photo's at its name, none of its own", nullptr, "IMG_2.CR3.xmp", true, "IMG_2.xmp", Kind::Created},
        {"its own at its stem name, another photo's that disagrees at its full name", "IMG_3.xmp", "IMG_3.CR3.xmp", true,
         "IMG_3.xmp", Kind::Merged},
    };
    const auto record = [&](int64_t photo_id, const fs::path& side, const std::string& text) {
        run(fmt::format("INSERT INTO photo_companions(photo_id, kind, source_name, path, staged, bytes, hash) VALUES "
                        "({}, 'xside', 'IMG.xmp', '{}', 0, {}, '{}')",
                        photo_id, side.string(), text.size(), platform::blake3_hex(span_of(text))));
    };
    int64_t id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ++id;
        photo(id, fmt::format("2021/07/IMG_{}.CR3", id), "raw");
        const fs::path folder = lib / "2021/07";
        if (c.own) {
            write_file(folder / c.own, kOtherSidecar);
            record(id, folder / c.own, kOtherSidecar);
        }
        write_file(folder / c.at_name, stranger);
        if (c.at_name_recorded) {
            photo(10 + id, fmt::format("2021/07/IMG_{}.CR3.png", id), "another photo");
            record(10 + id, folder / c.at_name, stranger);
        }
        before_act();
        const auto o = write(id);
        EXPECT_EQ(o.kind, c.kind) << o.reason;
        if (o.kind != c.kind) continue;
        EXPECT_EQ(o.path, folder / c.filled);
        EXPECT_EQ(xmp::parse_packet(read_file(o.path)).description, "Harbour at dusk");
        EXPECT_EQ(read_file(folder / c.at_name), stranger);
    }
}

TEST_F(FullSidecarWriter, NeverWritesInsideTheProtectedCopy) {
    const fs::path chosen = home.base() / "Backup";
    const fs::path root = *settings::default_originals_dir(chosen.string());
    const fs::path kept = root / "2021/07/IMG_1.jpg";
    write_file(kept, jpeg());
    const fs::path own = photo(1, "2021/07/IMG_1.jpg", jpeg());
    run(fmt::format("INSERT INTO originals_files(photo_id, hash, bytes, vault_path) VALUES (1, 'h1', 1, '{}')",
                    kept.string()));
    settings::Settings s;
    s.originals_vault_dir = chosen.string();
    settings::refresh_managed_roots(s);

    // The library's own file takes the packet; the protected copy is not opened for writing.
    const auto o = write(1);
    ASSERT_EQ(o.kind, Kind::Embedded) << o.reason;
    EXPECT_EQ(o.path, own);
    EXPECT_EQ(read_file(kept), jpeg());
    EXPECT_EQ(fs::directory_iterator(kept.parent_path())->path(), kept);

    // Without a library file there is nothing it may write.
    fs::remove(own);
    setup_done();  // the photo's file gone is this test's own doing
    const auto none = write(1);
    EXPECT_EQ(none.kind, Kind::Skipped);
    EXPECT_NE(none.reason.find(kept.string()), std::string::npos) << none.reason;
    EXPECT_EQ(std::distance(fs::directory_iterator(kept.parent_path()), fs::directory_iterator()), 1);
}

// A protected copy left where it was made when the settings later named another folder for the
// copy is still the protected copy, as its row records it: its JPEG is never rewritten, the
// packet goes into a new sidecar beside it, and the library's own file is not the best copy.
TEST_F(FullSidecarWriter, AProtectedCopyOutsideTheFolderTheSettingsNameIsNeverRewritten) {
    const fs::path kept = home.base() / "Backup" / "originals" / "2021/07/IMG_1.jpg";
    write_file(kept, jpeg());
    const fs::path own = photo(1, "2021/07/IMG_1.jpg", jpeg());
    run(fmt::format("INSERT INTO originals_files(photo_id, hash, bytes, vault_path) VALUES (1, 'h1', {}, '{}')",
                    jpeg().size(), kept.string()));
    const fs::path later = home.base() / "Backup2";
    fs::create_directories(later);
    settings::Settings s;
    s.originals_vault_dir = later.string();
    settings::refresh_managed_roots(s);

    const auto o = write(1);
    ASSERT_EQ(o.kind, Kind::Created) << o.reason;
    EXPECT_EQ(o.path.parent_path(), kept.parent_path());
    EXPECT_EQ(read_file(kept), jpeg()) << "the protected copy's JPEG is not rewritten";
    EXPECT_EQ(read_file(own), jpeg());
    EXPECT_EQ(xmp::parse_packet(read_file(o.path)).title, "Our title");
    EXPECT_TRUE(testing_support::library_is_consistent(lib, c.state.settings_copy()));
}

TEST_F(FullSidecarWriter, RefusesMissingFilesTheImportSourceAndUnknownPhotos) {
    EXPECT_EQ(write(99).reason, "that photo's file could not be found on disk");
    photo(1, "2021/07/IMG_1.jpg", jpeg());
    run("UPDATE photos SET source_path='" + (lib / "2021/07/IMG_1.jpg").string() + "' WHERE id=1");
    EXPECT_EQ(write(1).reason, "that path is the file you imported FROM, not Orrerium's own copy \xE2\x80\x94 refused");
    EXPECT_EQ(read_file(lib / "2021/07/IMG_1.jpg"), jpeg());
    photo(2, "2021/07/IMG_2.jpg", jpeg());
    run("UPDATE photos SET rating='four' WHERE id=2");  // a column that does not read as its type
    EXPECT_EQ(write(2).reason, "that photo is no longer in the catalog");
    // A new sidecar never replaces what holds its name.
    photo(3, "2021/07/IMG_3.png", "png");
    fs::create_symlink(lib / "nowhere", lib / "2021/07/IMG_3.xmp");
    EXPECT_EQ(write(3).reason, "a new sidecar could not be written");
    EXPECT_TRUE(fs::is_symlink(lib / "2021/07/IMG_3.xmp"));
}

}  // namespace

namespace sidecars_sidecar_full_writer_test {

TEST_F(FullSidecarWriter, RecognisedTextAndAutomaticTagsFollowTheRecordAndTheSwitch) {
    photo(1, "2021/07/IMG_1.tif", "tiff");
    run("INSERT INTO photo_text(photo_id, text, engine, lang, word_count) VALUES (1, '  " + std::string(8000, 'a') +
        "\xC3\xA9" + "  ', ' tesseract ', ' eng ', 1)");
    const bool was = settings::AUTO_DESCRIBE_ACTIVE.load();
    settings::AUTO_DESCRIBE_ACTIVE = false;
    auto fields = sidecar_full::read_sidecar_fields(conn, 1);
    ASSERT_TRUE(fields) << fields.error();
    EXPECT_EQ(fields->read_text, std::string(8000, 'a'));  // 8000 characters kept
    EXPECT_EQ(fields->text_engine, "tesseract eng");
    EXPECT_TRUE(fields->auto_tags.empty());
    EXPECT_EQ(fields->maker_note.size, 8192u);
    EXPECT_EQ(fields->dates->source, sidecar_full::DateSource::CatalogCaptureTime);

    settings::AUTO_DESCRIBE_ACTIVE = true;
    fields = sidecar_full::read_sidecar_fields(conn, 1);
    settings::AUTO_DESCRIBE_ACTIVE = was;
    ASSERT_TRUE(fields);
    ASSERT_FALSE(fields->auto_tags.empty());
    EXPECT_TRUE(fields->auto_tags_generator);

    const auto o = [&] {
        settings::AUTO_DESCRIBE_ACTIVE = true;
        auto r = write(1);
        settings::AUTO_DESCRIBE_ACTIVE = was;
        return r;
    }();
    ASSERT_EQ(o.kind, Kind::Created) << o.reason;
    const std::string text = read_file(o.path);
    EXPECT_NE(text.find("<qz:AutoTags><rdf:Bag><rdf:li>" + fields->auto_tags.front()), std::string::npos);
    EXPECT_NE(text.find("qz:AutoTagsHumanAuthored=\"False\""), std::string::npos);
    EXPECT_NE(text.find("<Iptc4xmpCore:ExtDescrAccessibility>"), std::string::npos);
    EXPECT_NE(text.find("qzm:AccessibilityTextRecogniser=\"tesseract eng\""), std::string::npos);
    const auto j = meta_fixtures::exiftool(o.path, "-XMP:all -Warning");
    ASSERT_TRUE(j.is_object());
    EXPECT_FALSE(j.contains("Warning")) << j.dump().substr(0, 300);
    EXPECT_EQ(j["ExtDescrAccessibility"], std::string(8000, 'a'));
}

// Whatever the user keeps beside the file, whatever its name, stays byte for byte on every
// route: the new bytes are written under a name only this write recorded and uses.
TEST_F(FullSidecarWriter, AUsersFileBesideTheTargetSurvivesEveryRoute) {
    photo(1, "2021/07/IMG_1.CR3", "raw one");
    photo(2, "2021/08/IMG_2.CR3", "raw two");
    write_file(lib / "2021/08/IMG_2.CR3.xmp", kOtherSidecar);
    photo(3, "2021/09/IMG_3.jpg", jpeg());
    const std::string pid = std::to_string(::getpid());
    struct Case {
        int64_t id;
        Kind kind;
        const char* target;
    };
    for (const Case& c : {Case{1, Kind::Created, "2021/07/IMG_1.xmp"}, Case{2, Kind::Merged, "2021/08/IMG_2.CR3.xmp"},
                          Case{3, Kind::Embedded, "2021/09/IMG_3.jpg"}}) {
        SCOPED_TRACE(c.target);
        const fs::path target = lib / c.target;
        // The name earlier versions staged under, and one in the look of our own staging names.
        const fs::path old_name = target.parent_path() / (".qz-fullxmp-" + pid + "-" + target.filename().string());
        const fs::path look_alike = target.parent_path() / (".qz-own-" + std::string(32, 'a') + "-" +
                                                            target.filename().string());
        write_file(old_name, "the user's own file");
        write_file(look_alike, "another of the user's files");
        setup_done();  // the user's files are theirs, not the library's
        const auto o = write(c.id);
        ASSERT_EQ(o.kind, c.kind) << o.reason;
        EXPECT_EQ(o.path, target);
        EXPECT_EQ(read_file(old_name), "the user's own file");
        EXPECT_EQ(read_file(look_alike), "another of the user's files");
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(target.parent_path())) names.insert(e.path().filename().string());
        EXPECT_EQ(names.size(), c.kind == Kind::Embedded ? 3u : 4u) << fmt::format("{}", fmt::join(names, ", "));
        auto open = conn.query_int("SELECT COUNT(*) FROM file_intents");
        ASSERT_TRUE(open && *open);
        EXPECT_EQ(**open, 0);
    }
}

// A kill once the merged sidecar is written beside the user's, before it takes its place:
// the user's sidecar is as it was, and the next launch removes that temporary and nothing else.
TEST_F(FullSidecarWriter, AKillBeforeTheMergeIsPlacedLeavesOnlyItsTemporaryWhichTheNextLaunchRemoves) {
    photo(1, "2021/07/IMG_1.CR3", "raw");
    write_file(lib / "2021/07/IMG_1.CR3.xmp", kOtherSidecar);
    write_file(lib / ("2021/07/.qz-own-" + std::string(32, '0') + "-IMG_1.CR3.xmp"), "a look-alike of a temporary");
    const auto beside = [&] {
        std::map<std::string, std::string> out;
        for (const auto& e : fs::directory_iterator(lib / "2021/07")) out[e.path().filename().string()] = read_file(e.path());
        return out;
    };
    const auto before = beside();
    const auto repaired = testing_support::killed_at_the_temporary_then_repaired(
        lib, settings::Settings{}, [&](catalog::Connection& child) { (void)sidecar_full::write_full_sidecar(child, lib, 1); });
    EXPECT_EQ(repaired.reversed, 1) << fmt::format("{}", fmt::join(repaired.notes, "\n"));
    EXPECT_EQ(repaired.stuck, 0);
    EXPECT_EQ(beside(), before);
    auto open = conn.query_int("SELECT COUNT(*) FROM file_intents");
    ASSERT_TRUE(open && *open);
    EXPECT_EQ(**open, 0);

    const auto o = write(1);
    EXPECT_EQ(o.kind, Kind::Merged) << o.reason;
    EXPECT_EQ(read_file(lib / ("2021/07/.qz-own-" + std::string(32, '0') + "-IMG_1.CR3.xmp")), "a look-alike of a temporary");
}

// A kill as the catalog records the new bytes, once they stand in the user's file: the rows
// are written with the end of the rewrite's record, so the next launch finds the record and
// makes them say what the file holds, for a merged sidecar and for a JPEG that took the packet.
TEST_F(FullSidecarWriter, AKillAsTheCatalogFollowsTheNewBytesIsFinishedAtTheNextLaunch) {
    struct Case {
        const char* what;
        std::string rel;    // the photo's file
        std::string side;   // the user's sidecar beside it ("": the JPEG takes the packet)
        std::string write;  // the catalog write the kill comes at
        std::string row;    // what records the rewritten file's bytes, "<bytes> <hash>"
    };
    const Case cases[] = {
        {"a merged sidecar", "2021/07/IMG_1.CR3", "2021/07/IMG_1.CR3.xmp", "BEFORE UPDATE ON photo_companions",
         "SELECT bytes || ' ' || hash FROM photo_companions WHERE photo_id=1"},
        {"a JPEG that took the packet", "2021/07/IMG_2.jpg", "", "BEFORE UPDATE ON photos",
         "SELECT size || ' ' || content_hash FROM photos WHERE id=2"},
    };
    int64_t id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ++id;
        photo(id, c.rel, c.side.empty() ? jpeg() : std::string("raw"));
        const fs::path rewritten = lib / (c.side.empty() ? c.rel : c.side);
        if (!c.side.empty()) {
            write_file(rewritten, kOtherSidecar);
            run(fmt::format("INSERT INTO photo_companions(photo_id, kind, source_name, path, staged, bytes, hash) VALUES "
                            "({}, 'xside', '{}', '{}', 0, {}, '{}')",
                            id, rewritten.filename().string(), rewritten.string(), kOtherSidecar.size(),
                            platform::blake3_hex(span_of(kOtherSidecar))));
        }
        const std::string before = read_file(rewritten);
        const auto repaired = testing_support::killed_at_the_write_then_repaired(
            lib, settings::Settings{}, c.write,
            [&](catalog::Connection& child) { (void)sidecar_full::write_full_sidecar(child, lib, id); });
        EXPECT_EQ(repaired.completed, 1) << fmt::format("{}", fmt::join(repaired.notes, "\n"));
        EXPECT_EQ(repaired.stuck, 0);
        const std::string now = read_file(rewritten);
        EXPECT_NE(now, before) << "the new bytes stand in the file";
        auto row = conn.query_text(c.row);
        ASSERT_TRUE(row && *row);
        EXPECT_EQ(**row, fmt::format("{} {}", now.size(), platform::blake3_hex(span_of(now))));
        auto open = conn.query_int("SELECT COUNT(*) FROM file_intents");
        ASSERT_TRUE(open && *open);
        EXPECT_EQ(**open, 0);
        EXPECT_TRUE(testing_support::library_is_consistent(lib, settings::Settings{}));
    }
}

}  // namespace
