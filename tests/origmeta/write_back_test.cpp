// The write-back commands on a real library, through the dispatcher as the page calls them:
// a JPEG without XMP takes the fields itself and in a new sidecar, a JPEG with its own
// packet keeps it byte for byte, a RAW and a PNG get sidecars and are never rewritten;
// backups verify, a passing failure leaves the fields owed, the undo puts every byte back
// and takes away the sidecars the run made; bad arguments are refused with the sentence.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <exiv2/exiv2.hpp>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/derived_rows.h"
#include "support/photo_fixtures.h"
#include "support/meta_fixtures.h"
#include "cleanup/meta.h"
#include "fullcopy/jpeg_xmp.h"
#include "jobs/gate.h"
#include "metadata/xmp.h"
#include "origmeta/commands.h"
#include "origmeta/write_back.h"
#include "library/move_intent.h"
#include "restructure/restructure.h"
#include "platform/digest.h"
#include "settings/settings.h"
#include "sidecars/sidecar_record.h"
#include "sidecars/sidecars.h"
#include "library/own_file.h"
#include "library/protected_copy_rows.h"
#include "catalog/catalog.h"
#include "support/killed_at_temporary.h"
#include "support/library_consistency.h"
#include "support/library_test.h"
#include "support/place_substitutes.h"
#include "journal/journal.h"
#include "journal/snapshot.h"

namespace origmeta_write_back_test {

namespace fs = std::filesystem;
using meta_fixtures::read_file;
using meta_fixtures::write_file;

std::span<const uint8_t> span_of(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Another editor's packet: develop settings and a rating, which nothing may disturb.
const std::string kTheirPacket =
    "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
    " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n  <rdf:Description rdf:about=\"\"\n"
    "    xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\"\n"
    "    xmp:Rating=\"2\" crs:Exposure2012=\"+0.50\" crs:Contrast2012=\"+12\"/>\n </rdf:RDF>\n</x:xmpmeta>\n"
    "                                                                  \n<?xpacket end=\"w\"?>";

// A sidecar another program wrote, with a title and nothing else.
const std::string kTheirSidecar =
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
    "<rdf:Description rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:title><rdf:Alt>"
    "<rdf:li xml:lang=\"x-default\">Their title</rdf:li></rdf:Alt></dc:title></rdf:Description></rdf:RDF>"
    "</x:xmpmeta>";

// A JPEG with an ICC profile, an application segment no library knows and a comment: the
// segments a metadata rewrite must carry over untouched.
std::string camera_jpeg(const fs::path& scratch) {
    photo_fixtures::solid_jpeg(scratch, 16, 16, {200, 120, 40}, photo_fixtures::srgb_icc());
    std::string bytes = read_file(scratch);
    fs::remove(scratch);
    const std::string app5 = std::string("\xFF\xE5\x00\x08", 4) + "QZTEST";
    const std::string com = std::string("\xFF\xFE\x00\x0E", 4) + "made by hand";
    bytes.insert(2, app5 + com);
    return bytes;
}

// Every header segment of `before` other than EXIF and XMP, byte for byte.
std::vector<std::string> kept_segments(const std::string& bytes) {
    std::vector<std::string> out;
    const auto header = fullcopy_xmp::jpeg_segments(span_of(bytes));
    if (!header) return out;
    for (const auto& s : header->segments) {
        if (s.marker == 0xE1) continue;
        out.push_back(bytes.substr(s.start, s.end - s.start));
    }
    return out;
}

std::string picture_data(const std::string& bytes) {
    return sidecars::jpeg_scan_fingerprint(span_of(bytes)).value_or("none");
}

std::string exif_text(const fs::path& p, const char* key) {
    auto image = Exiv2::ImageFactory::open(p.string());
    image->readMetadata();
    auto it = image->exifData().findKey(Exiv2::ExifKey(key));
    return it == image->exifData().end() ? std::string("(none)") : it->toString();
}

class WriteBack : public testing_support::LibraryTest {
  protected:
    catalog::Connection conn;
    void SetUp() override {
        LibraryTest::SetUp();
        conn = catalog();
    }
    void run(const std::string& sql) {
        auto r = conn.exec(sql);
        ASSERT_TRUE(r) << r.error() << "\n" << sql;
    }
    std::string q(const std::string& sql) {
        auto r = conn.query_text(sql);
        EXPECT_TRUE(r) << (r ? "" : r.error()) << "\n" << sql;
        return r && *r ? **r : std::string("(null)");
    }
    // A photo whose library file is `rel` holding `bytes`, whose catalog says a title, a
    // description, an artist, a place and a capture time, all merged from a duplicate.
    fs::path photo(int64_t id, const std::string& rel, const std::string& bytes,
                   const std::vector<std::string>& owed = {"title", "description"}) {
        run(fmt::format("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, "
                        "source_path, title, description, artist, gps_lat, gps_lon) VALUES ({0}, 'h{0}', 1, "
                        "'2019-07-14 16:05:31', 2019, 7, '{1}', 'p.jpg', '/card/p{0}.jpg', 'Harbour & boats', "
                        "'Dusk over the water', 'Ann', -33.8568, 151.2153)",
                        id, rel));
        for (const auto& f : owed)
            run(fmt::format("INSERT INTO meta_provenance(photo_id, field, value_text, from_kind, from_name, from_path) "
                            "VALUES ({}, '{}', 'x', 'import', 'dup.jpg', '/card/dup.jpg')",
                            id, f));
        const fs::path p = lib / rel;
        if (!bytes.empty()) {
            write_file(p, bytes);
            testing_support::describe_file(conn, id, bytes);  // the row describes the file written for it
        }
        return p;
    }
    core::Json apply(core::Json args = core::Json::object()) { return ok("original_meta_apply", std::move(args)); }
    core::Json status() { return ok("original_meta_status"); }
    int64_t undo(int64_t run_id) { return ok("original_meta_undo", {{"runId", run_id}}).get<int64_t>(); }
    fs::path backups() const { return lib / ".orrerium" / "origmeta-backups"; }
};

TEST_F(WriteBack, FourKindsOfBestCopyAndTheUndoPutsEveryByteBack) {
    const std::string plain = camera_jpeg(home.base() / "a.jpg");
    const std::string b_plain = camera_jpeg(home.base() / "b.jpg");
    const auto spliced = fullcopy_xmp::splice_xmp_jpeg(span_of(b_plain), kTheirPacket);
    ASSERT_TRUE(spliced);
    const std::string with_packet(spliced->begin(), spliced->end());
    const fs::path a = photo(1, "2019/07/A.jpg", plain);
    const fs::path b = photo(2, "2019/07/B.JPG", with_packet);
    const fs::path raw = photo(3, "2019/07/IMG_3.CR3", "not really a raw", {"title", "rating", "gps_lat"});
    const fs::path png = photo(4, "2019/07/scan.png",
                               std::string(reinterpret_cast<const char*>(meta_fixtures::kPng), sizeof meta_fixtures::kPng),
                               {"artist", "taken_at"});
    run("UPDATE photos SET rating=3 WHERE id=3");

    auto s = status();
    EXPECT_EQ(s["photos_owed"], 4);
    EXPECT_EQ(s["fields_owed"], 9);
    EXPECT_EQ(s["last_run_id"], 0);

    const auto r = apply();
    EXPECT_EQ(r["run_id"], 1);
    EXPECT_EQ(r["photos_examined"], 4);
    EXPECT_EQ(r["fields_written"], 9);
    EXPECT_EQ(r["into_original"], 4);  // both fields of A and of B
    EXPECT_EQ(r["sidecar_only"], 5);
    EXPECT_EQ(r["missing"], 0);
    EXPECT_EQ(r["failed"], 0);
    ASSERT_EQ(r["notes"].size(), 2u) << r.dump(2);  // the RAW and the PNG say why; A and B have nothing to explain
    EXPECT_NE(r["notes"][0].get<std::string>().find("is a RAW file"), std::string::npos);
    EXPECT_NE(r["notes"][1].get<std::string>().find("is a .png file"), std::string::npos);
    EXPECT_EQ(q("SELECT group_concat(photo_id || ':' || field || ':' || written_to, ' ') FROM (SELECT * FROM "
                "original_meta_writes WHERE written_to != 'working_copy' ORDER BY photo_id, id)"),
              "1:title:both 1:description:both 2:title:both 2:description:both 3:title:sidecar 3:rating:sidecar "
              "3:gps_lat:sidecar 4:artist:sidecar 4:taken_at:sidecar");

    // A: EXIF and a new packet added, every other segment and the picture data as they were.
    const std::string a_now = read_file(a);
    EXPECT_EQ(exif_text(a, "Exif.Image.ImageDescription"), "Dusk over the water");
    const auto a_packet = fullcopy_xmp::extract_jpeg_xmp(span_of(a_now));
    ASSERT_TRUE(a_packet);
    EXPECT_EQ(xmp::parse_packet(*a_packet).title, "Harbour & boats");
    EXPECT_EQ(picture_data(a_now), picture_data(plain));
    EXPECT_EQ(kept_segments(a_now), kept_segments(plain));
    EXPECT_TRUE(fs::exists(lib / "2019/07/A.xmp"));

    // B: the caption went into EXIF, its own packet is byte-identical, the title is in the sidecar.
    const std::string b_now = read_file(b);
    EXPECT_EQ(exif_text(b, "Exif.Image.ImageDescription"), "Dusk over the water");
    EXPECT_EQ(fullcopy_xmp::extract_jpeg_xmp(span_of(b_now)), kTheirPacket);
    EXPECT_EQ(picture_data(b_now), picture_data(with_packet));
    EXPECT_EQ(kept_segments(b_now), kept_segments(with_packet));
    EXPECT_EQ(xmp::parse_packet(read_file(lib / "2019/07/B.xmp")).title, "Harbour & boats");

    // The RAW is untouched; its sidecar holds the title, the rating and the place.
    EXPECT_EQ(read_file(raw), "not really a raw");
    const std::string raw_side = read_file(lib / "2019/07/IMG_3.xmp");
    EXPECT_EQ(xmp::parse_packet(raw_side).rating, 3);
    EXPECT_NE(raw_side.find("exif:GPSLatitude=\"33,51.4080S\""), std::string::npos) << raw_side;
    EXPECT_NE(raw_side.find("exif:GPSLongitude=\"151,12.9180E\""), std::string::npos);
    // The PNG likewise, with the artist and the capture date.
    EXPECT_EQ(read_file(png).size(), sizeof meta_fixtures::kPng);
    const std::string png_side = read_file(lib / "2019/07/scan.xmp");
    EXPECT_EQ(xmp::parse_packet(png_side).creator, "Ann");
    EXPECT_NE(png_side.find("photoshop:DateCreated=\"2019-07-14T16:05:31\""), std::string::npos) << png_side;

    // Backups: one per rewritten JPEG, verified by digest; each created sidecar recorded.
    EXPECT_EQ(q("SELECT group_concat(photo_id || ':' || kind, ' ') FROM (SELECT * FROM original_meta_backups "
                "WHERE run_id=1 ORDER BY photo_id, kind)"),
              "1:created_sidecar 1:original 2:created_sidecar 2:original 3:created_sidecar 4:created_sidecar");
    EXPECT_EQ(read_file(backups() / "1" / "1.original.jpg"), plain);
    EXPECT_EQ(read_file(backups() / "1" / "2.original.JPG"), with_packet);
    EXPECT_EQ(q("SELECT before_hash FROM original_meta_backups WHERE photo_id=2 AND kind='original'"),
              platform::blake3_hex(span_of(with_packet)));

    s = status();
    EXPECT_EQ(s["photos_owed"], 0);
    EXPECT_EQ(s["written_both"], 4);
    EXPECT_EQ(s["written_sidecar"], 5);
    EXPECT_EQ(s["written_embedded"], 0);
    EXPECT_EQ(s["last_run_id"], 1);

    // Nothing is owed any more: the next run examines nothing and keeps the same number.
    const auto again = apply();
    EXPECT_EQ(again["photos_examined"], 0);
    EXPECT_EQ(again["run_id"], 2);

    // The undo puts both JPEGs back byte for byte and takes the four sidecars away.
    EXPECT_EQ(undo(1), 6);
    EXPECT_EQ(read_file(a), plain);
    EXPECT_EQ(read_file(b), with_packet);
    EXPECT_EQ(read_file(raw), "not really a raw");
    for (const char* side : {"A.xmp", "B.xmp", "IMG_3.xmp", "scan.xmp"}) EXPECT_FALSE(fs::exists(lib / "2019/07" / side)) << side;
    s = status();
    EXPECT_EQ(s["photos_owed"], 4);
    EXPECT_EQ(s["fields_owed"], 9);

    // Undone again, the same two files come back from the same verified backups.
    EXPECT_EQ(undo(1), 2);
    EXPECT_EQ(read_file(a), plain);
}

TEST_F(WriteBack, AnExistingSidecarIsBackedUpAndAddedToAndTheUndoPutsItBack) {
    const fs::path p = photo(1, "2020/01/IMG_9.CR3", "raw bytes", {"description", "title"});
    const fs::path side = lib / "2020/01/IMG_9.CR3.xmp";
    write_file(side, kTheirSidecar);

    const auto r = apply({{"limit", nullptr}});
    EXPECT_EQ(r["sidecar_only"], 1);   // the description
    EXPECT_EQ(r["already_there"], 0);  // counted only for photos with nothing to write
    EXPECT_EQ(q("SELECT group_concat(field || ':' || written_to, ' ') FROM (SELECT * FROM original_meta_writes WHERE "
                "photo_id=1 AND written_to != 'working_copy' ORDER BY id)"),
              "title:refused description:sidecar");
    EXPECT_EQ(q("SELECT reason FROM original_meta_writes WHERE field='title'"),
              "the best copy already carries this, so Orrerium left it exactly as it was");
    const std::string now = read_file(side);
    EXPECT_EQ(xmp::parse_packet(now).title, "Their title");
    EXPECT_EQ(xmp::parse_packet(now).description, "Dusk over the water");
    EXPECT_EQ(read_file(backups() / "1" / "1.sidecar.xmp"), kTheirSidecar);

    // What stands at the sidecar's name after the run and is not what the run left there (an
    // edit another program made, a link to a copy of it) is kept where it is, with its backup,
    // and the undo says so; the fields stay written.
    const int64_t run_id = r["run_id"].get<int64_t>();
    const fs::path copy = home.base() / "elsewhere" / "copy.xmp";
    write_file(copy, now);
    std::string same_length = now;
    same_length[same_length.size() - 2] ^= 0x20;
    struct Case {
        const char* what;
        std::function<void()> make;
        std::string standing;
    };
    const Case cases[] = {
        {"an edit of another program", [&] { write_file(side, now + "<!-- edited -->"); }, now + "<!-- edited -->"},
        {"an edit of the same length", [&] { write_file(side, same_length); }, same_length},
        {"a link to a copy of it",
         [&] {
             fs::remove(side);
             fs::create_symlink(copy, side);
         },
         now},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        k.make();
        const std::string sentence = refused("original_meta_undo", {{"runId", run_id}});
        EXPECT_NE(sentence.find("0 file(s) were put back"), std::string::npos) << sentence;
        EXPECT_EQ(read_file(side), k.standing) << "what stands there is kept";
        EXPECT_EQ(fs::is_symlink(side), std::string(k.what) == "a link to a copy of it");
        EXPECT_EQ(read_file(copy), now);
        EXPECT_EQ(read_file(backups() / "1" / "1.sidecar.xmp"), kTheirSidecar);
        EXPECT_EQ(status()["fields_owed"], 0);
        fs::remove(side);
        write_file(side, now);
    }

    // Holding what the run left, it goes back; and again, holding its own text from before.
    EXPECT_EQ(undo(run_id), 1);
    EXPECT_EQ(read_file(side), kTheirSidecar);
    EXPECT_EQ(read_file(p), "raw bytes");
    EXPECT_EQ(undo(run_id), 1);
    EXPECT_EQ(read_file(side), kTheirSidecar);
    EXPECT_TRUE(testing_support::library_is_consistent(lib, c.state.settings_copy()));
}

// A sidecar the catalog keeps a row for is written into only while it holds what the row
// records; a sidecar someone edited since is kept as it is. The row follows every write and
// every undo, so the next write can prove the sidecar again.
TEST_F(WriteBack, ARecordedSidecarIsWrittenOnlyWhileItHoldsWhatItsRowRecords) {
    const std::string theirs(kTheirSidecar);
    const std::string theirs_hash = platform::blake3_hex(span_of(theirs));
    struct Case {
        const char* what;
        std::string on_disk;
        std::string row_hash;
        bool written;
    };
    const Case cases[] = {
        {"holding what its row records", theirs, theirs_hash, true},
        {"edited by someone after it was recorded", theirs + "<!-- mine -->", theirs_hash, false},
        {"a row whose fingerprint is no whole-file hash proves nothing", theirs, "8123:1700000000", true},
    };
    std::vector<fs::path> sides;
    int64_t id = 0;
    for (const auto& c : cases) {
        ++id;
        photo(id, fmt::format("2020/01/IMG_{}.CR3", id), "raw bytes " + std::to_string(id), {"description"});
        const fs::path side = lib / fmt::format("2020/01/IMG_{}.CR3.xmp", id);
        write_file(side, c.on_disk);
        run(fmt::format("INSERT INTO photo_companions(photo_id, kind, source_name, path, staged, bytes, hash) VALUES "
                        "({}, 'xside', '{}', '{}', 0, {}, '{}')",
                        id, side.filename().string(), side.string(), theirs.size(), c.row_hash));
        sides.push_back(side);
    }
    const auto row_of = [&](const fs::path& side) {
        return q(fmt::format("SELECT bytes || ' ' || hash FROM photo_companions WHERE path='{}'", side.string()));
    };
    const auto describing = [](const std::string& bytes) {
        return fmt::format("{} {}", bytes.size(), platform::blake3_hex(span_of(bytes)));
    };

    const auto r = apply();
    EXPECT_EQ(r["sidecar_only"], 2) << r.dump();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.what);
        const std::string now = read_file(sides[i]);
        if (c.written) {
            EXPECT_EQ(xmp::parse_packet(now).description, "Dusk over the water");
            EXPECT_EQ(row_of(sides[i]), describing(now)) << "the row records what was written";
        } else {
            EXPECT_EQ(now, c.on_disk) << "the user's edit is kept";
            EXPECT_EQ(row_of(sides[i]), fmt::format("{} {}", theirs.size(), c.row_hash));
            EXPECT_NE(r["notes"].dump().find("the sidecar was changed after Orrerium last placed or wrote it"),
                      std::string::npos)
                << r.dump();
        }
    }

    // Undone, each sidecar holds its bytes from before the run and its row says so: a later
    // run proves it and writes again.
    ASSERT_EQ(undo(r["run_id"].get<int64_t>()), 2);
    EXPECT_EQ(read_file(sides[0]), theirs);
    EXPECT_EQ(row_of(sides[0]), describing(theirs));
    EXPECT_EQ(apply()["sidecar_only"], 2);
    EXPECT_EQ(row_of(sides[0]), describing(read_file(sides[0])));
}

// The side file written into is the one the catalog pairs with the photo: its own under a free
// name (its name was taken when it came) takes the fields, and no second one is made at its name;
// another photo's side file standing at its side-file name is never written into, and the photo
// gets a side file of its own beside it.
TEST_F(WriteBack, TheSidecarWrittenIsTheOneItsRowNamesNeverAnotherPhotosAtItsName) {
    const std::string theirs(kTheirSidecar);
    struct Case {
        const char* what;
        std::string recorded_at;  // where its row records a side file holding theirs, below 2020/01
        bool owner_is_another;    // that row is another photo's
        std::string written;      // the side file that takes the description
    };
    const Case cases[] = {
        {"its own under a free name", "IMG_1.CR3_0001.xmp", false, "IMG_1.CR3_0001.xmp"},
        {"another photo's at its name", "IMG_2.CR3.xmp", true, "IMG_2.xmp"},
    };
    int64_t id = 0;
    for (const auto& c : cases) {
        ++id;
        photo(id, fmt::format("2020/01/IMG_{}.CR3", id), "raw bytes " + std::to_string(id), {"description"});
        int64_t owner = id;
        if (c.owner_is_another) {
            owner = 10 + id;
            photo(owner, fmt::format("2020/01/IMG_{}.CR3.png", id), "png bytes", {});
        }
        const fs::path side = lib / "2020/01" / c.recorded_at;
        write_file(side, theirs);
        run(fmt::format("INSERT INTO photo_companions(photo_id, kind, source_name, path, staged, bytes, hash) VALUES "
                        "({}, 'xside', 'IMG.xmp', '{}', 0, {}, '{}')",
                        owner, side.string(), theirs.size(), platform::blake3_hex(span_of(theirs))));
    }

    const auto r = apply();
    EXPECT_EQ(r["sidecar_only"], 2) << r.dump();
    id = 0;
    for (const auto& c : cases) {
        ++id;
        SCOPED_TRACE(c.what);
        const fs::path written = lib / "2020/01" / c.written;
        EXPECT_EQ(xmp::parse_packet(read_file(written)).description, "Dusk over the water");
        if (c.owner_is_another) EXPECT_EQ(read_file(lib / "2020/01" / c.recorded_at), theirs);
        // Nothing else beside the photo took its fields.
        for (const auto& other : sidecars::sidecar_path_variants(lib / fmt::format("2020/01/IMG_{}.CR3", id)))
            if (other != written && fs::exists(other))
                EXPECT_EQ(read_file(other), theirs) << other;
    }
}

// A side file its row records that has gone (the user deleted it): the photo has none, so a file
// another program put at its side-file name is neither read for it nor written into.
TEST_F(WriteBack, ARecordedSidecarThatIsGoneLeavesAStrangersAtItsNameAsItIs) {
    const std::string theirs(kTheirSidecar);
    photo(1, "2020/01/IMG_1.CR3", "raw bytes 1", {"description", "title"});
    const std::string own = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>";
    run(fmt::format("INSERT INTO photo_companions(photo_id, kind, source_name, path, staged, bytes, hash) VALUES "
                    "(1, 'xside', 'IMG.xmp', '{}', 0, {}, '{}')",
                    (lib / "2020/01/IMG_1.CR3_0001.xmp").string(), own.size(), platform::blake3_hex(span_of(own))));
    const fs::path stranger = lib / "2020/01/IMG_1.CR3.xmp";
    write_file(stranger, theirs);

    const auto r = apply();
    EXPECT_EQ(r["sidecar_only"], 0) << r.dump();
    EXPECT_EQ(r["already_there"], 0) << "their title is not the photo's";
    EXPECT_EQ(read_file(stranger), theirs);
    for (const auto& other : sidecars::sidecar_path_variants(lib / "2020/01/IMG_1.CR3"))
        if (other != stranger) EXPECT_FALSE(fs::exists(other)) << other;
    EXPECT_FALSE(fs::exists(lib / "2020/01/IMG_1.CR3_0001.xmp"));
    EXPECT_NE(q("SELECT group_concat(reason, ' ') FROM original_meta_writes WHERE photo_id=1").find(
                  "IMG_1.CR3_0001.xmp) is no longer there, so no side file was written"),
              std::string::npos)
        << q("SELECT group_concat(reason, ' ') FROM original_meta_writes WHERE photo_id=1");
}

// A sidecar rewritten by the write-back and killed as its row is to record the new text: the
// row and the rename are one step, so the launch finds the sidecar and its row as they were,
// or both new.
TEST_F(WriteBack, ASidecarKilledAsItsRowRecordsTheNewTextIsFoundWholeAtTheNextLaunch) {
    own_file::register_temporary_recovery();
    const auto s = c.state.settings_copy();
    const std::string theirs = kTheirSidecar;
    photo(1, "2020/01/IMG_1.CR3", "raw bytes 1", {"description"});
    const fs::path side = lib / "2020/01/IMG_1.CR3.xmp";
    write_file(side, theirs);
    run(fmt::format("INSERT INTO photo_companions(photo_id, kind, source_name, path, staged, bytes, hash) VALUES "
                    "(1, 'xside', '{}', '{}', 0, {}, '{}')",
                    side.filename().string(), side.string(), theirs.size(), platform::blake3_hex(span_of(theirs))));
    const auto repaired = testing_support::killed_at_the_write_then_repaired(
        lib, s, "BEFORE UPDATE OF hash ON photo_companions",
        [&](catalog::Connection& own) { (void)origmeta::write_back_run(own, lib, 10); });
    EXPECT_EQ(repaired.stuck, 0) << fmt::format("{}", fmt::join(repaired.notes, "\n"));
    EXPECT_EQ(q("SELECT COUNT(*) FROM file_intents"), "0");
    const std::string now = read_file(side);
    EXPECT_EQ(q(fmt::format("SELECT bytes || ' ' || hash FROM photo_companions WHERE path='{}'", side.string())),
              fmt::format("{} {}", now.size(), platform::blake3_hex(span_of(now))))
        << "the side file's row says what it holds";
    EXPECT_TRUE(testing_support::library_is_consistent(lib, s));
    // A later run proves the sidecar by its row and writes it.
    EXPECT_EQ(apply()["sidecar_only"], 1);
    EXPECT_EQ(xmp::parse_packet(read_file(side)).description, "Dusk over the water");
    EXPECT_TRUE(testing_support::library_is_consistent(lib, s));
}

TEST_F(WriteBack, UndoingAnOlderRunMakesWhatALaterRunDecidedOnTheSameFilesOwedAgain) {
    const std::string plain = camera_jpeg(home.base() / "a.jpg");
    const fs::path a = photo(1, "2019/07/A.jpg", plain, {"description"});
    const int64_t first = apply()["run_id"].get<int64_t>();
    EXPECT_EQ(exif_text(a, "Exif.Image.ImageDescription"), "Dusk over the water");
    // Later the title is merged in too; a second run finds it in the files the first run wrote.
    run("INSERT INTO meta_provenance(photo_id, field, value_text, from_kind, from_name, from_path) VALUES (1, 'title', "
        "'x', 'import', 'dup.jpg', '/card/dup.jpg')");
    const auto second = apply();
    EXPECT_EQ(second["already_there"], 1) << second.dump();
    EXPECT_EQ(q("SELECT written_to FROM original_meta_writes WHERE field='title'"), "refused");

    // The first run's undo takes those files back to before both runs: the second run's
    // judgement went with them, so the title is owed again, with the first run's caption.
    EXPECT_EQ(undo(first), 2);  // the JPEG, and the sidecar the first run made
    EXPECT_EQ(read_file(a), plain);
    EXPECT_FALSE(fs::exists(lib / "2019/07/A.xmp"));
    const auto s = status();
    EXPECT_EQ(s["photos_owed"], 1);
    EXPECT_EQ(s["fields_owed"], 2);
    const auto third = apply();
    EXPECT_EQ(third["fields_written"], 2) << third.dump();
    EXPECT_EQ(exif_text(a, "Exif.Image.ImageDescription"), "Dusk over the water");
    const auto packet = fullcopy_xmp::extract_jpeg_xmp(span_of(read_file(a)));
    ASSERT_TRUE(packet) << third.dump();
    EXPECT_EQ(xmp::parse_packet(*packet).title, "Harbour & boats");
    EXPECT_EQ(status()["fields_owed"], 0);
}

TEST_F(WriteBack, APassingFailureLeavesTheFieldsOwedForTheNextRun) {
    const std::string jpeg = camera_jpeg(home.base() / "a.jpg");
    const fs::path folder = lib / "2019/07";
    // Two ways a run cannot change the files today: the backup folder cannot be made, or the
    // temporaries beside the files cannot be recorded (the catalog refuses them for now).
    struct Blocker {
        const char* what;
        std::function<void()> raise, lower;
    };
    const std::vector<Blocker> blockers{
        {"backup folder", [&] { write_file(backups(), "a file where the backup folder should be"); },
         [&] { fs::remove(backups()); }},
        {"temporaries not recorded",
         [&] {
             run("CREATE TRIGGER no_temporaries BEFORE INSERT ON file_intents BEGIN SELECT RAISE(ABORT, 'busy'); END");
         },
         [&] { run("DROP TRIGGER no_temporaries"); }},
    };
    int64_t id = 0;
    for (const auto& b : blockers) {
        SCOPED_TRACE(b.what);
        ++id;
        run("DELETE FROM photos; DELETE FROM meta_provenance; DELETE FROM original_meta_writes");
        const fs::path p = photo(id, "2019/07/A.jpg", jpeg);
        write_file(folder / "A.jpg.xmp", kTheirSidecar);
        b.raise();

        auto r = apply();
        EXPECT_EQ(r["photos_examined"], 1);
        EXPECT_EQ(r["failed"], 1);  // the caption; the title is already in the sidecar
        ASSERT_EQ(r["notes"].size(), 1u);
        EXPECT_NE(r["notes"][0].get<std::string>().find("the next run tries again"), std::string::npos) << r.dump();
        EXPECT_EQ(read_file(p), jpeg);
        EXPECT_EQ(read_file(folder / "A.jpg.xmp"), kTheirSidecar);
        EXPECT_EQ(q("SELECT COUNT(*) FROM original_meta_writes WHERE field='description'"), "0");
        EXPECT_EQ(status()["fields_owed"], 1);

        b.lower();
        r = apply();
        EXPECT_EQ(r["photos_examined"], 1);
        EXPECT_EQ(r["into_original"], 1);
        EXPECT_EQ(q("SELECT written_to FROM original_meta_writes WHERE field='description'"), "both");
        EXPECT_EQ(exif_text(p, "Exif.Image.ImageDescription"), "Dusk over the water");
        EXPECT_EQ(status()["fields_owed"], 0);
    }
}

TEST_F(WriteBack, RefusalsThatLastAreRecordedAndStopOwing) {
    // An oversized sidecar is never read, so nothing can be added to it; the PNG itself is
    // never rewritten: the field is refused for good.
    photo(1, "2019/07/big.png", std::string(reinterpret_cast<const char*>(meta_fixtures::kPng), sizeof meta_fixtures::kPng),
          {"title"});
    write_file(lib / "2019/07/big.png.xmp", kTheirSidecar + std::string(2 * 1024 * 1024, ' '));
    // The file the photo was imported from is never written to.
    const std::string jpeg = camera_jpeg(home.base() / "s.jpg");
    photo(2, "2019/07/S.jpg", jpeg);
    run(fmt::format("UPDATE photos SET source_path='{}' WHERE id=2", (lib / "2019/07/S.jpg").string()));
    // A photo with no file at all is missing and stays owed; so is one whose stored path
    // climbs out of the library, whatever lies there.
    photo(3, "2019/07/gone.jpg", "");
    const std::string outside = camera_jpeg(home.base() / "o.jpg");
    write_file(lib.parent_path() / "outside.jpg", outside);
    photo(5, "../outside.jpg", "");
    // A JPEG whose EXIF already has a caption (another one) and whose catalog lost its
    // artist: nothing to write, both fields left alone.
    const fs::path has = lib / "2019/07/has.jpg";
    meta_fixtures::exif_jpeg(has, [](Exiv2::ExifData& ed) { ed["Exif.Image.ImageDescription"] = "Their caption"; });
    photo(4, "2019/07/has.jpg", read_file(has), {"description", "artist"});
    run("UPDATE photos SET artist=' ' WHERE id=4");

    const auto r = apply();
    EXPECT_EQ(r["photos_examined"], 5);
    EXPECT_EQ(r["missing"], 2);
    EXPECT_EQ(read_file(lib.parent_path() / "outside.jpg"), outside);
    EXPECT_EQ(r["already_there"], 2);
    EXPECT_EQ(r["fields_written"], 1);
    EXPECT_EQ(r["failed"], 2);  // the PNG's title, and photo 2 refused outright
    EXPECT_EQ(exif_text(has, "Exif.Image.ImageDescription"), "Their caption");
    EXPECT_EQ(q("SELECT COUNT(*) FROM original_meta_backups WHERE photo_id=4"), "0");
    EXPECT_EQ(q("SELECT group_concat(field || ':' || written_to || ':' || reason, ' / ') FROM (SELECT * FROM "
                "original_meta_writes WHERE photo_id=4 ORDER BY id)"),
              "description:refused:the best copy already carries this, so Orrerium left it exactly as it was / "
              "artist:refused:the catalog no longer holds a value for this, so there was nothing to add");
    const int64_t run_id = r["run_id"].get<int64_t>();
    EXPECT_EQ(origmeta::run_counts(conn, run_id, "refused"), 3);
    EXPECT_EQ(origmeta::run_counts(conn, run_id, "both"), 0);
    EXPECT_EQ(origmeta::run_counts(conn, run_id + 1, "refused"), 0);
    EXPECT_EQ(q("SELECT written_to || '|' || reason FROM original_meta_writes WHERE photo_id=1"),
              "refused|that sidecar could not be read, so it was left alone (that sidecar is larger than Orrerium will "
              "read) this best copy is a .png file. Orrerium "
              "can only add metadata to a JPEG without re-encoding the picture, and re-encoding a best copy would "
              "change it. The metadata went into its sidecar instead.");
    EXPECT_NE(r["notes"].dump().find("the file you imported FROM"), std::string::npos);
    EXPECT_EQ(read_file(lib / "2019/07/S.jpg"), jpeg);
    const auto s = status();
    EXPECT_EQ(s["photos_owed"], 3);
    EXPECT_EQ(s["refused"], 3);
}

TEST_F(WriteBack, ADateWithoutATimeIsRecordedForWhatItIs) {
    // A capture date without a time of day fits neither the file's date field nor the
    // sidecar's; the record says so, and speaks of the JPEG's own packet only when it has one.
    const std::string undated =
        "the capture date \u201c2019-07-14\u201d has no time of day, and the date fields of a photo and of its "
        "sidecar need one, so the date was not written.";
    const std::string own_packet =
        "this JPEG already carries its own XMP packet, and Orrerium will not replace one \u2014 develop settings and "
        "edit history live there. The metadata went into the sidecar instead.";
    const std::string plain = camera_jpeg(home.base() / "a.jpg");
    const auto spliced = fullcopy_xmp::splice_xmp_jpeg(span_of(camera_jpeg(home.base() / "b.jpg")), kTheirPacket);
    ASSERT_TRUE(spliced);
    const struct {
        const char* name;
        std::string bytes;
        std::vector<std::string> owed;
        std::string written;  // field:written_to:reason, in the order the fields were owed
    } cases[] = {
        {"only the date is owed", plain, {"taken_at"}, "taken_at:refused:" + undated},
        {"the title goes into the sidecar beside a packet of its own",
         std::string(spliced->begin(), spliced->end()),
         {"title", "taken_at"},
         "title:sidecar:" + own_packet + " " + undated + " / taken_at:sidecar:" + own_packet + " " + undated},
    };
    int64_t id = 0;
    for (const auto& c : cases) {
        ++id;
        photo(id, fmt::format("2019/07/D{}.jpg", id), c.bytes, c.owed);
        run(fmt::format("UPDATE photos SET taken_at='2019-07-14' WHERE id={}", id));
        apply();
        EXPECT_EQ(q(fmt::format("SELECT group_concat(field || ':' || written_to || ':' || reason, ' / ') FROM (SELECT "
                                "* FROM original_meta_writes WHERE photo_id={} AND written_to != 'working_copy' "
                                "ORDER BY id)",
                                id)),
                  c.written)
            << c.name;
    }
}

// Whatever a user keeps beside a photo or among the backups, at any name the write-back once
// used for files of its own (a file of theirs, or a link to a file outside the library),
// stays exactly as it is through a run and its undo, and the run still goes through.
TEST_F(WriteBack, FilesAndLinksAtTheNamesOfItsOwnFilesStayAsTheyAre) {
    const std::string jpeg = camera_jpeg(home.base() / "a.jpg");
    const struct {
        const char* what;
        std::string folder;
        bool link;
    } cases[] = {{"a user's files", "2019/07", false}, {"links to files outside the library", "2019/08", true}};
    struct Planted {
        fs::path at, outside;
        std::string bytes;
        bool link;
    };
    std::vector<Planted> planted;
    std::vector<fs::path> jpegs;
    int64_t id = 0;
    int n = 0;
    for (const auto& c : cases) {
        const int64_t with_sidecar = ++id, without = ++id;
        jpegs.push_back(photo(with_sidecar, c.folder + "/A.jpg", jpeg, {"description"}));
        jpegs.push_back(photo(without, c.folder + "/B.jpg", jpeg, {"description"}));
        const fs::path dir = lib / c.folder;
        write_file(dir / "A.jpg.xmp", kTheirSidecar);
        const fs::path ours = backups() / "1";
        for (const fs::path& at : {dir / "A.qz_origmeta_tmp.jpg", dir / "A.qz_origmeta_out.jpg",
                                   dir / "A.jpg.qz_origmeta_out.xmp", dir / "B.qz_origmeta_tmp.jpg",
                                   dir / "B.qz_origmeta_out.jpg", dir / "B.qz_origmeta_out.xmp",
                                   ours / fmt::format("{}.original.jpg", with_sidecar),
                                   ours / fmt::format("{}.sidecar.xmp", with_sidecar),
                                   ours / fmt::format("{}.original.jpg", without)}) {
            Planted p{at, home.base() / fmt::format("outside-{}.txt", ++n), fmt::format("theirs {} ({})", n, c.what),
                      c.link};
            fs::create_directories(at.parent_path());
            if (c.link) {
                write_file(p.outside, p.bytes);
                fs::create_symlink(p.outside, at);
            } else {
                write_file(at, p.bytes);
            }
            planted.push_back(std::move(p));
        }
    }
    const auto untouched = [&](const char* when) {
        for (const auto& p : planted) {
            SCOPED_TRACE(fmt::format("{}: {}", when, p.at.string()));
            EXPECT_EQ(fs::is_symlink(p.at), p.link);
            if (p.link) EXPECT_EQ(fs::read_symlink(p.at), p.outside);
            EXPECT_EQ(read_file(p.link ? p.outside : p.at), p.bytes);
        }
    };

    const auto r = apply();
    EXPECT_EQ(r["into_original"], 4) << r.dump();
    untouched("after the run");
    for (const auto& p : jpegs) EXPECT_EQ(exif_text(p, "Exif.Image.ImageDescription"), "Dusk over the water") << p;
    for (const auto& c : cases) {
        EXPECT_EQ(xmp::parse_packet(read_file(lib / c.folder / "A.jpg.xmp")).description, "Dusk over the water");
        EXPECT_TRUE(fs::exists(lib / c.folder / "B.xmp")) << c.what;
    }

    // The backups took names nothing held, and the undo finds them there.
    EXPECT_EQ(undo(1), 8);  // per folder: two JPEGs, the sidecar written into, the sidecar made
    untouched("after the undo");
    for (const auto& p : jpegs) EXPECT_EQ(read_file(p), jpeg) << p;
    for (const auto& c : cases) {
        EXPECT_EQ(read_file(lib / c.folder / "A.jpg.xmp"), kTheirSidecar) << c.what;
        EXPECT_FALSE(fs::exists(lib / c.folder / "B.xmp")) << c.what;
    }
}

// A kill after the new bytes are written beside the photo, before they replace it: the next
// launch removes that temporary, by its record, and nothing else; the next run writes again.
TEST_F(WriteBack, AKillBeforeTheNewBytesArePlacedLeavesOnlyTheTemporaryWhichTheNextLaunchRemoves) {
    const std::string jpeg = camera_jpeg(home.base() / "a.jpg");
    const fs::path a = photo(1, "2019/07/A.jpg", jpeg, {"description"});
    // A sidecar too large to read takes nothing, so the first file replaced is the photo's own.
    write_file(lib / "2019/07/A.jpg.xmp", kTheirSidecar + std::string(2 * 1024 * 1024 + 1, ' '));
    write_file(lib / "2019/07/A.qz_origmeta_out.jpg", "theirs");
    const auto beside = [&] {
        std::map<std::string, std::string> out;
        for (const auto& e : fs::directory_iterator(a.parent_path()))
            out[e.path().filename().string()] = read_file(e.path());
        return out;
    };
    const auto before = beside();
    const auto repaired = testing_support::killed_at_the_temporary_then_repaired(
        lib, c.state.settings_copy(),
        [&](catalog::Connection& own) { (void)origmeta::write_back_run(own, lib, 10); });
    EXPECT_EQ(repaired.reversed, 1) << fmt::format("{}", fmt::join(repaired.notes, "\n"));
    EXPECT_EQ(repaired.stuck, 0);
    EXPECT_EQ(beside(), before);
    EXPECT_EQ(q("SELECT COUNT(*) FROM file_intents"), "0");

    const auto r = apply();
    EXPECT_EQ(r["into_original"], 1) << r.dump();
    EXPECT_EQ(exif_text(a, "Exif.Image.ImageDescription"), "Dusk over the water");
    EXPECT_EQ(read_file(lib / "2019/07/A.qz_origmeta_out.jpg"), "theirs");
}

// A run killed after its new bytes went into the photo's file, or as the catalog records them:
// either the file holds what it held before, or the photo's row and the backup's record both
// know the bytes the run wrote. A later rotation is then never undone by putting that backup
// back over it.
TEST_F(WriteBack, AKillAroundTheNewBytesLeavesTheBackupKnowingWhatTheFileHolds) {
    struct Case {
        const char* name;
        bool at_rename;  // else at the photo row's record of the new bytes
        bool landed;     // the new bytes stand in the file after the launch
    };
    const Case cases[] = {
        {"killed right after the rename", true, true},
        {"killed as the photo's row records the new bytes", false, false},
    };
    own_file::register_temporary_recovery();
    const auto s = c.state.settings_copy();
    int64_t id = 1;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Only this case's photo owes fields.
        run("DELETE FROM meta_provenance");
        const std::string jpeg = camera_jpeg(home.base() / fmt::format("{}.jpg", id));
        const std::string rel = fmt::format("2019/07/K{}.jpg", id);
        const fs::path a = photo(id, rel, jpeg, {"description"});
        // A sidecar too large to read takes nothing, so the file replaced is the photo's own.
        write_file(fs::path(a).concat(".xmp"), kTheirSidecar + std::string(2 * 1024 * 1024 + 1, ' '));
        const auto act = [&](catalog::Connection& own) { (void)origmeta::write_back_run(own, lib, 10); };
        const auto repaired =
            k.at_rename ? testing_support::killed_after_the_rename_then_repaired(lib, s, act)
                        : testing_support::killed_at_the_write_then_repaired(
                              lib, s, "BEFORE UPDATE OF content_hash ON photos", act);
        EXPECT_EQ(repaired.stuck, 0) << fmt::format("{}", fmt::join(repaired.notes, "\n"));
        EXPECT_EQ(q("SELECT COUNT(*) FROM file_intents"), "0");
        const std::string held = read_file(a);
        EXPECT_EQ(held != jpeg, k.landed);
        const std::string held_hash = *platform::blake3_file(a);
        EXPECT_EQ(q(fmt::format("SELECT COUNT(*) FROM original_meta_backups WHERE photo_id={} AND kind='original' AND "
                                "(before_hash='{}' OR after_hash='{}')",
                                id, held_hash, held_hash)),
                  "1");
        EXPECT_TRUE(testing_support::library_is_consistent(lib, s));

        const auto turned = ok("rotate_photo", {{"photoId", id}, {"turn", "right"}});
        ASSERT_EQ(turned["orientation"], 6) << turned.dump();
        const std::string rotated = read_file(a);
        const std::string run_id =
            q(fmt::format("SELECT run_id FROM original_meta_backups WHERE photo_id={} AND kind='original'", id));
        const std::string sentence = refused("original_meta_undo", {{"runId", std::stoll(run_id)}});
        EXPECT_NE(sentence.find("the file was changed after the details were written into it"), std::string::npos)
            << sentence;
        EXPECT_EQ(read_file(a), rotated);
        EXPECT_TRUE(testing_support::library_is_consistent(lib, s));
        ++id;
    }
}

// A photo whose backup proves nothing is left as it was, every file of it (the sidecar the run
// made too) with its written rows, and the answer names it; one whose own file came back but
// whose sidecar someone changed since is named as only partly put back.
// Killed right after the details landed in a file (the photo's own, a sidecar it had, a new
// sidecar), the run's rows of them are written by the next launch with the file's: the page's
// status counts them as written and offers that run's undo, which puts back what the run
// changed, never a later run that found them there already.
TEST_F(WriteBack, AKillAfterTheDetailsLandInAFileLeavesTheirRowsForTheLaunchToWrite) {
    const auto s = c.state.settings_copy();
    const std::string raw_note = "this best copy is a RAW file.";
    struct Case {
        const char* what;
        std::string rel;
        std::string bytes;
        std::string sidecar;  // beside it before the run ("" none), recorded by a companion row
        const char* written_to;
        std::string reason;  // the rows' reason starts so
    };
    const std::string unreadable = kTheirSidecar + std::string(2 * 1024 * 1024 + 1, ' ');
    const Case cases[] = {
        {"a JPEG rewritten (its sidecar too large to take anything)", "2019/07/K.jpg",
         camera_jpeg(home.base() / "k.jpg"), unreadable, "embedded", "that sidecar could not be read"},
        {"a RAW's sidecar rewritten", "2019/08/R.CR3", "raw bytes", std::string(kTheirSidecar), "sidecar", raw_note},
        {"a RAW's new sidecar placed", "2019/09/N.CR3", "raw bytes of another", "", "sidecar", raw_note},
    };
    int64_t id = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        ++id;
        run("DELETE FROM meta_provenance WHERE photo_id NOT IN (SELECT photo_id FROM original_meta_writes)");
        const fs::path a = photo(id, k.rel, k.bytes, {"description", "artist"});
        const fs::path side = fs::path(a).replace_extension(".xmp");
        if (!k.sidecar.empty()) {
            write_file(side, k.sidecar);
            run(fmt::format("INSERT INTO photo_companions(photo_id, kind, source_name, path, staged, bytes, hash) "
                            "VALUES ({}, 'xside', '{}', '{}', 0, {}, '{}')",
                            id, side.filename().string(), side.string(), k.sidecar.size(),
                            platform::blake3_hex(span_of(k.sidecar))));
        }
        const auto repaired = testing_support::killed_after_the_rename_then_repaired(
            lib, s, [&](catalog::Connection& own) { (void)origmeta::write_back_run(own, lib, 10); });
        EXPECT_EQ(repaired.stuck, 0) << fmt::format("{}", fmt::join(repaired.notes, "\n"));
        EXPECT_TRUE(read_file(a) != k.bytes || (fs::exists(side) && read_file(side) != k.sidecar))
            << "the details landed in a file";
        EXPECT_EQ(q(fmt::format("SELECT group_concat(run_id || ':' || field || ':' || written_to, ' ') FROM (SELECT * "
                                "FROM original_meta_writes WHERE photo_id={} ORDER BY id)",
                                id)),
                  fmt::format("{0}:description:{1} {0}:artist:{1}", id, k.written_to));
        EXPECT_TRUE(q(fmt::format("SELECT reason FROM original_meta_writes WHERE photo_id={} AND field='artist'", id))
                        .starts_with(k.reason));
        const auto now = status();
        EXPECT_EQ(now["fields_owed"], 0) << now.dump();
        EXPECT_EQ(now["last_run_id"], id) << now.dump();
        EXPECT_EQ(apply()["photos_examined"], 0);

        EXPECT_GE(undo(id), 1);
        EXPECT_EQ(read_file(a), k.bytes);
        if (k.sidecar.empty()) EXPECT_FALSE(fs::exists(side));
        else EXPECT_EQ(read_file(side), k.sidecar);
        EXPECT_EQ(status()["fields_owed"], 2);
        EXPECT_TRUE(testing_support::library_is_consistent(lib, s));
    }
}

TEST_F(WriteBack, AnAlteredOrMissingBackupIsNeverRestored) {
    const std::string jpeg = camera_jpeg(home.base() / "a.jpg");
    const fs::path a = photo(1, "2019/07/A.jpg", jpeg);
    const fs::path b = photo(2, "2019/07/B.jpg", jpeg);
    apply();
    const std::string a_written = read_file(a), b_written = read_file(b);
    ASSERT_NE(a_written, jpeg);
    ASSERT_TRUE(fs::exists(lib / "2019/07/A.xmp"));
    const std::string writes = q("SELECT COUNT(*) FROM original_meta_writes WHERE run_id=1");
    write_file(backups() / "1" / "1.original.jpg", jpeg + "tampered");
    fs::remove(backups() / "1" / "2.original.jpg");
    std::string sentence = refused("original_meta_undo", {{"runId", 1}});
    EXPECT_TRUE(sentence.starts_with("0 file(s) were put back.")) << sentence;
    for (const char* rel : {"2019/07/A.jpg", "2019/07/B.jpg"})
        EXPECT_NE(sentence.find(fmt::format("{}: left as it was, with the details the run wrote", rel)), std::string::npos)
            << sentence;
    EXPECT_NE(sentence.find("is missing or no longer matches what was saved"), std::string::npos) << sentence;
    EXPECT_EQ(read_file(a), a_written);
    EXPECT_EQ(read_file(b), b_written);
    EXPECT_TRUE(fs::exists(lib / "2019/07/A.xmp"));
    EXPECT_TRUE(fs::exists(lib / "2019/07/B.xmp"));
    EXPECT_EQ(q("SELECT COUNT(*) FROM original_meta_writes WHERE run_id=1"), writes);

    // Rows that name files outside the run's own backups, or a created "sidecar" that is no
    // sidecar, are never acted on.
    const fs::path victim = home.base() / "victim.txt";
    write_file(victim, "precious");
    write_file(home.base() / "evil.bin", "overwritten");
    run(fmt::format("INSERT INTO original_meta_backups(run_id, photo_id, kind, file_path, backup_path, before_hash) "
                    "VALUES (1, 1, 'original', '{0}', '{1}', '{2}'), (1, 1, 'created_sidecar', '{0}', '', '{3}')",
                    victim.string(), (home.base() / "evil.bin").string(),
                    platform::blake3_hex(span_of(std::string("overwritten"))),
                    platform::blake3_hex(span_of(std::string("precious")))));
    sentence = refused("original_meta_undo", {{"runId", 1}});
    EXPECT_TRUE(sentence.starts_with("0 file(s) were put back.")) << sentence;
    EXPECT_EQ(read_file(victim), "precious");
    run("DELETE FROM original_meta_backups WHERE file_path LIKE '%victim.txt'");

    // A's backup whole again: its own file comes back, but the sidecar the run made and someone
    // changed since is theirs now: it stays, and A is named as only partly put back.
    write_file(backups() / "1" / "1.original.jpg", jpeg);
    write_file(lib / "2019/07/A.xmp", kTheirSidecar);
    setup_done();  // the side file's edit is the user's, after the row recorded what the run made
    sentence = refused("original_meta_undo", {{"runId", 1}});
    EXPECT_TRUE(sentence.starts_with("1 file(s) were put back.")) << sentence;
    EXPECT_NE(sentence.find("2019/07/A.jpg: only part of it was put back \u2014 the sidecar it made"), std::string::npos)
        << sentence;
    EXPECT_EQ(read_file(a), jpeg);
    EXPECT_EQ(read_file(lib / "2019/07/A.xmp"), kTheirSidecar);
    EXPECT_EQ(q("SELECT COUNT(*) FROM original_meta_writes WHERE run_id=1"), writes);
}

// The undo with the catalog's write lock held by another program: nothing can be recorded, so
// each photo is named as left as it was and keeps every file and its written rows, the sidecar
// the run made included. Once the catalog can be written, the same undo puts everything back.
TEST_F(WriteBack, AnUndoThatCannotWriteTheCatalogNamesEachPhotoLeftAsItWas) {
    const std::string jpeg = camera_jpeg(home.base() / "a.jpg");
    const fs::path a = photo(1, "2019/07/A.jpg", jpeg);
    apply();
    const std::string written = read_file(a);
    ASSERT_NE(written, jpeg);
    ASSERT_TRUE(fs::exists(lib / "2019/07/A.xmp"));
    const std::string writes = q("SELECT group_concat(written_to) FROM original_meta_writes WHERE run_id=1");

    {
        auto holder = catalog();
        ASSERT_TRUE(holder.exec("BEGIN IMMEDIATE"));
        auto own = catalog();
        ASSERT_TRUE(own.set_busy_timeout(0));
        before_act();
        std::vector<std::string> refusals;
        const auto put_back = origmeta::undo_run(own, lib, 1, &refusals);
        ASSERT_TRUE(put_back) << put_back.error();
        EXPECT_EQ(*put_back, 0);
        ASSERT_EQ(refusals.size(), 1u) << fmt::format("{}", fmt::join(refusals, "\n"));
        EXPECT_TRUE(refusals[0].starts_with("2019/07/A.jpg: left as it was, with the details the run wrote")) << refusals[0];
        ASSERT_TRUE(holder.exec("ROLLBACK"));
    }
    EXPECT_EQ(read_file(a), written);
    EXPECT_TRUE(fs::exists(lib / "2019/07/A.xmp"));
    EXPECT_EQ(q("SELECT group_concat(written_to) FROM original_meta_writes WHERE run_id=1"), writes);
    EXPECT_EQ(q("SELECT COUNT(*) FROM file_intents"), "0");
    EXPECT_TRUE(testing_support::library_is_consistent(lib, c.state.settings_copy()));

    EXPECT_EQ(undo(1), 2);
    EXPECT_EQ(read_file(a), jpeg);
    EXPECT_FALSE(fs::exists(lib / "2019/07/A.xmp"));
    EXPECT_EQ(q("SELECT COUNT(*) FROM original_meta_writes WHERE run_id=1"), "0");
}

TEST_F(WriteBack, TheCommandsRefuseBadArgumentsABusyGateAndNoLibrary) {
    // 501 owed photos whose files are gone: cheap to examine, each one stays owed.
    std::string values;
    for (int i = 1; i <= 501; ++i) {
        run(fmt::format("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, title) "
                        "VALUES ({0}, 'h{0}', 1, '2019-07-14 16:05:31', 2019, 7, 'gone/{0}.jpg', 'p.jpg', 't')",
                        i));
        values += fmt::format("{}({}, 'title', 't', 'import', 'd', '/d')", i == 1 ? "" : ",", i);
    }
    run("INSERT INTO meta_provenance(photo_id, field, value_text, from_kind, from_name, from_path) VALUES " + values);

    struct Case {
        core::Json args;
        int64_t examined;
    };
    for (const Case& c : std::vector<Case>{{core::Json::object(), 500},
                                           {{{"limit", nullptr}}, 500},
                                           {{{"limit", 0}}, 501},
                                           {{{"limit", -7}}, 501},
                                           {{{"limit", 3}}, 3},
                                           {{{"limit", INT64_MAX}}, 501}}) {
        const auto r = apply(c.args);
        EXPECT_EQ(r["photos_examined"], c.examined) << c.args.dump();
        EXPECT_EQ(r["missing"], c.examined) << c.args.dump();
        EXPECT_EQ(r["run_id"], 1) << "a run that records nothing keeps its number";
    }
    for (const auto& bad : {core::Json{{"limit", "5"}}, core::Json{{"limit", 1.5}},
                            core::Json{{"limit", 18446744073709551615ull}}}) {
        EXPECT_NE(refused("original_meta_apply", bad).find("invalid args `limit` for command `original_meta_apply`"),
                  std::string::npos)
            << bad.dump();
    }
    for (const auto& bad : {core::Json::object(), core::Json{{"runId", "1"}}, core::Json{{"runId", nullptr}},
                            core::Json{{"runId", 2.5}}}) {
        EXPECT_NE(refused("original_meta_undo", bad).find("invalid args `runId` for command `original_meta_undo`"),
                  std::string::npos)
            << bad.dump();
    }
    EXPECT_EQ(undo(987654321), 0);
    EXPECT_EQ(undo(-1), 0);

    {
        auto gate = jobs::try_take_work_gate(c.state);
        ASSERT_TRUE(gate);
        EXPECT_EQ(refused("original_meta_apply"), jobs::kGateBusy);
        EXPECT_EQ(refused("original_meta_undo", {{"runId", 1}}), jobs::kGateBusy);
        EXPECT_EQ(status()["photos_owed"], 501);  // the status only reads
    }
    EXPECT_FALSE(c.state.work_gate->load()) << "apply and undo give the gate back";

    auto s = c.state.settings_copy();
    s.library_root.reset();
    c.state.replace_settings(s);
    for (const char* name : {"original_meta_status", "original_meta_apply"})
        EXPECT_EQ(refused(name), "Choose a library folder first.") << name;
    EXPECT_EQ(refused("original_meta_undo", {{"runId", 1}}), "Choose a library folder first.");
}

// The write-back and its undo rewrite the photo's own file: any other file standing at its
// place is refused, written into or over by neither, nothing is written beside it, and the
// catalog stays as it was.
TEST_F(WriteBack, AnotherFileAtThePhotosPlaceIsNeitherWrittenIntoNorPutBackOver) {
    const std::string plain = camera_jpeg(home.base() / "a.jpg");
    const fs::path a = photo(1, "2019/07/A.jpg", plain);
    photo_fixtures::solid_jpeg(home.base() / "b.jpg", 24, 16, {10, 200, 90});
    const std::string other = read_file(home.base() / "b.jpg");
    photo(2, "2019/06/B.jpg", other, {});
    (void)status();  // the rows describe their files from here on
    consistency.opt_out("each case stands another file at the photo's place; the library is checked whole once "
                        "the photo's bytes are back");
    const auto catalog_now = [&] {
        return q("SELECT hash || '|' || COALESCE(content_hash,'-') || '|' || size FROM photos WHERE id=1") + " " +
               q("SELECT COUNT(*) || '/' || COALESCE(group_concat(field || ':' || written_to), '') FROM "
                 "original_meta_writes") +
               " " + q("SELECT COUNT(*) FROM original_meta_backups") + " " +
               q("SELECT COUNT(*) FROM photo_events WHERE photo_id=1");
    };
    // Where the write-back finds no file of the photo's at all, it counts it as missing.
    const std::set<std::string> no_file = {"a link to the photo's very bytes", "nothing", "a folder"};
    for (const char* command : {"original_meta_apply", "original_meta_undo"}) {
        SCOPED_TRACE(command);
        const bool undoing = std::string_view(command) == "original_meta_undo";
        if (undoing) ASSERT_EQ(apply()["into_original"], 2);  // something to undo
        const std::string bytes = read_file(a);
        for (const auto& sub : testing_support::place_substitutes(other)) {
            SCOPED_TRACE(sub.name);
            sub.apply(a, bytes, home.base() / "aside.jpg");
            const std::string standing = testing_support::what_stands_at(a);
            const std::string before = catalog_now();
            const auto folder = testing_support::names_under(a.parent_path());
            const auto backed_up = testing_support::names_under(backups());
            if (undoing) {
                const std::string sentence = refused(command, {{"runId", 1}});
                EXPECT_TRUE(sentence.starts_with("0 file(s) were put back. Orrerium did not overwrite ")) << sentence;
                EXPECT_NE(sentence.find(sub.what), std::string::npos) << sentence;
            } else {
                const auto r = apply();
                EXPECT_EQ(r["fields_written"], 0) << r.dump();
                if (no_file.contains(sub.name)) {
                    EXPECT_EQ(r["missing"], 1) << r.dump();
                } else {
                    EXPECT_EQ(r["failed"], 1) << r.dump();
                    ASSERT_EQ(r["notes"].size(), 1u) << r.dump();
                    EXPECT_NE(r["notes"][0].get<std::string>().find(sub.what), std::string::npos) << r.dump();
                }
            }
            EXPECT_EQ(testing_support::what_stands_at(a), standing);
            if (fs::exists(home.base() / "aside.jpg")) EXPECT_EQ(read_file(home.base() / "aside.jpg"), bytes);
            EXPECT_EQ(catalog_now(), before);
            EXPECT_EQ(testing_support::names_under(a.parent_path()), folder) << "no sidecar made or taken away";
            EXPECT_EQ(testing_support::names_under(backups()), backed_up);
            testing_support::restore_file(a, bytes);
            fs::remove(home.base() / "aside.jpg");
            EXPECT_TRUE(testing_support::library_is_consistent(lib, c.state.settings_copy()));
        }
    }
    // With its own bytes back, the undo puts back the photo's file and takes its sidecar away.
    EXPECT_EQ(undo(1), 2);
    EXPECT_EQ(read_file(a), plain);
    EXPECT_FALSE(fs::exists(lib / "2019/07/A.xmp"));
    EXPECT_TRUE(testing_support::library_is_consistent(lib, c.state.settings_copy()));
}

// A writer that rewrote the photo after the run (here a turn written into the file) keeps its
// change: the undo refuses the photo, says why, and keeps the backup and the run's sidecar.
// The library named another way since the run (through a link to its folder): the undo still
// finds the run's own backups and the photo's own file, by what their folders are, and puts
// every byte back.
TEST_F(WriteBack, TheUndoFindsTheRunsFilesWhenTheLibraryIsNamedAnotherWay) {
    const std::string jpeg = camera_jpeg(home.base() / "n.jpg");
    const fs::path p = photo(1, "2019/07/N.jpg", jpeg, {"description"});
    const auto r = apply();
    ASSERT_EQ(r["into_original"], 1) << r.dump();
    ASSERT_NE(read_file(p), jpeg);
    const fs::path alias = home.base() / "alias";
    fs::create_symlink(lib, alias);
    auto s = c.state.settings_copy();
    s.library_root = alias.string();
    c.state.replace_settings(s);
    EXPECT_EQ(undo(r["run_id"].get<int64_t>()), 2) << "the photo's file and the sidecar the run made";
    EXPECT_EQ(read_file(p), jpeg);
    EXPECT_FALSE(fs::exists(lib / "2019/07/N.xmp") || fs::exists(lib / "2019/07/N.jpg.xmp"));
    s.library_root = lib.string();
    c.state.replace_settings(s);
    EXPECT_TRUE(testing_support::library_is_consistent(lib, c.state.settings_copy()));
}

// A photo Orrerium filed into another folder since the run (its side file going with it) is
// followed there: the undo puts its bytes back where its row names it now, takes the side file
// the run made away from beside it, and never touches what stands at its old place (another
// photo filed there since). One removed from the library, one another program moved (its row
// still naming the old place) or one another program changed at its new place keeps what the
// run wrote, with its backups, and the undo says so.
TEST_F(WriteBack, TheUndoFollowsAPhotoOrreriumFiledElsewhereAndNothingElse) {
    photo_fixtures::solid_jpeg(home.base() / "stranger.jpg", 24, 16, {10, 200, 90});
    const std::string stranger = read_file(home.base() / "stranger.jpg");
    enum class After { Refiled, RefiledThenChanged, MovedByHand, Removed };
    struct Case {
        const char* what;
        std::string rel;
        std::string bytes;
        std::string their_sidecar;  // recorded beside it before the run; empty: none
        bool stranger_at_old_place;
        After after;
        const char* refusal;  // empty: the undo puts the photo back
    };
    const Case cases[] = {
        {"a JPEG written into and given a sidecar, another photo filed at its old place since", "2019/07/A.jpg",
         camera_jpeg(home.base() / "a.jpg"), "", true, After::Refiled, ""},
        {"a RAW whose recorded sidecar the run added to, nothing at its old place since", "2019/08/B.CR3",
         "raw bytes", std::string(kTheirSidecar), false, After::Refiled, ""},
        {"a RAW given a sidecar by the run", "2019/08/E.CR3", "raw bytes e", "", false, After::Refiled, ""},
        {"a JPEG written into, refiled, then rewritten by another program", "2019/10/D.jpg",
         camera_jpeg(home.base() / "d.jpg"), "", false, After::RefiledThenChanged, "the file was changed after"},
        {"a JPEG written into, then moved by another program", "2019/11/F.jpg", camera_jpeg(home.base() / "f.jpg"),
         "", false, After::MovedByHand, "Orrerium did not"},
        {"a JPEG written into, removed from the library since, another photo filed at its old place",
         "2019/09/C.jpg", camera_jpeg(home.base() / "c.jpg"), "", true, After::Removed, "is no longer in the library"},
    };
    int64_t id = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        const int64_t photo_id = ++id;
        const fs::path old_place = photo(photo_id, k.rel, k.bytes, {"description"});
        if (!k.their_sidecar.empty()) {
            const fs::path side = fs::path(old_place).replace_extension(".xmp");
            write_file(side, k.their_sidecar);
            run(fmt::format("INSERT INTO photo_companions(photo_id, kind, source_name, path, staged, bytes, hash) "
                            "VALUES ({}, 'xside', '{}', '{}', 0, {}, '{}')",
                            photo_id, side.filename().string(), side.string(), k.their_sidecar.size(),
                            platform::blake3_hex(span_of(k.their_sidecar))));
        }
        const auto r = apply();
        ASSERT_EQ(r["fields_written"], 1) << r.dump();
        const int64_t run_id = r["run_id"].get<int64_t>();
        const std::string made_sidecar =
            q(fmt::format("SELECT COALESCE(MAX(file_path),'') FROM original_meta_backups WHERE photo_id={} AND "
                          "kind='created_sidecar'",
                          photo_id));

        fs::path new_place = old_place;
        if (k.after == After::Removed) {
            (void)ok("delete_photo", {{"photoId", photo_id}});
            ASSERT_EQ(q(fmt::format("SELECT COUNT(*) FROM photos WHERE id={}", photo_id)), "0");
        } else if (k.after == After::MovedByHand) {
            new_place = lib / "elsewhere" / old_place.filename();
            fs::create_directories(new_place.parent_path());
            fs::rename(old_place, new_place);
        } else {
            const auto moved = ok("reclassify_photo", {{"photoId", photo_id}, {"categoryCode", "memes"}});
            ASSERT_EQ(moved["moved"], 1) << moved.dump();
            new_place = lib / q(fmt::format("SELECT rel_path FROM photos WHERE id={}", photo_id));
            ASSERT_NE(new_place, old_place);
        }
        const std::string as_run_left = k.after == After::Removed ? std::string() : read_file(new_place);
        if (k.after == After::RefiledThenChanged) write_file(new_place, as_run_left + "their edit");
        if (k.after == After::RefiledThenChanged || k.after == After::MovedByHand) setup_done();
        ASSERT_FALSE(fs::exists(old_place));
        if (k.stranger_at_old_place) photo(100 + photo_id, k.rel, stranger, {});

        const auto old_folder = testing_support::names_under(old_place.parent_path());
        const std::string written = k.after == After::Removed ? std::string() : read_file(new_place);
        const auto backed_up = testing_support::names_under(backups());
        if (*k.refusal == '\0') {
            EXPECT_GE(undo(run_id), 1);
            EXPECT_EQ(testing_support::names_under(old_place.parent_path()), old_folder)
                << "nothing made or written over at the old place";
            const auto side_now = sidecar_record::photo_sidecar(conn, photo_id, new_place);
            EXPECT_EQ(read_file(new_place), k.bytes) << "the photo's bytes from before the run, where it is now";
            if (!k.their_sidecar.empty()) {
                ASSERT_TRUE(side_now);
                EXPECT_EQ(read_file(side_now->path), k.their_sidecar) << "the sidecar is back as it was, beside the photo";
            } else {
                EXPECT_FALSE(made_sidecar.empty());
                EXPECT_FALSE(side_now) << "the sidecar the run made is taken away from beside the photo";
                EXPECT_EQ(q(fmt::format("SELECT COUNT(*) FROM photo_companions WHERE photo_id={}", photo_id)), "0");
            }
            EXPECT_EQ(q(fmt::format("SELECT COUNT(*) FROM original_meta_writes WHERE photo_id={}", photo_id)), "0")
                << "the fields are owed again";
        } else {
            const std::string sentence = refused("original_meta_undo", {{"runId", run_id}});
            EXPECT_TRUE(sentence.starts_with("0 file(s) were put back.")) << sentence;
            EXPECT_NE(sentence.find(k.refusal), std::string::npos) << sentence;
            EXPECT_EQ(testing_support::names_under(old_place.parent_path()), old_folder)
                << "nothing made or written over at the old place";
            if (k.after != After::Removed) EXPECT_EQ(read_file(new_place), written);
            EXPECT_EQ(testing_support::names_under(backups()), backed_up);
            EXPECT_EQ(q(fmt::format("SELECT COUNT(*) FROM original_meta_writes WHERE photo_id={}", photo_id)), "1")
                << "the photo still carries what the run wrote";
        }
        if (k.stranger_at_old_place) EXPECT_EQ(read_file(old_place), stranger);
        // What another program moved goes back, and what the undo gave back owes nothing to the
        // next case's run.
        if (k.after == After::MovedByHand) {
            fs::rename(new_place, old_place);
            setup_done();
        }
        EXPECT_TRUE(testing_support::library_is_consistent(lib, c.state.settings_copy()));
        run(fmt::format("DELETE FROM meta_provenance WHERE photo_id={}", photo_id));
    }
}

TEST_F(WriteBack, UndoAfterALaterRotationKeepsTheRotationAndTheBackup) {
    const fs::path a = photo(1, "2019/07/A.jpg", camera_jpeg(home.base() / "a.jpg"), {"description"});
    ASSERT_EQ(apply()["into_original"], 1);
    const std::string written = read_file(a);
    const auto turned = ok("rotate_photo", {{"photoId", 1}, {"turn", "right"}});
    ASSERT_EQ(turned["orientation"], 6) << turned.dump();
    const std::string rotated = read_file(a);
    ASSERT_NE(rotated, written) << "the turn is written into the file itself";
    const auto backed_up = testing_support::names_under(backups());
    const auto folder = testing_support::names_under(a.parent_path());

    const std::string sentence = refused("original_meta_undo", {{"runId", 1}});
    EXPECT_EQ(sentence, "0 file(s) were put back. 2019/07/A.jpg: the file was changed after the details were "
                        "written into it (a rotation, a black-out or another write), so that later change was kept, "
                        "its backup was kept and nothing was changed");
    EXPECT_EQ(read_file(a), rotated);
    EXPECT_EQ(testing_support::names_under(backups()), backed_up);
    EXPECT_EQ(testing_support::names_under(a.parent_path()), folder) << "the run's sidecar stays with the photo";
    EXPECT_EQ(status()["fields_owed"], 0) << "the file still holds what the run wrote";
    EXPECT_TRUE(testing_support::library_is_consistent(lib, c.state.settings_copy()));
}

TEST_F(WriteBack, TheProtectedCopyTakesTheFieldsAndItsUndoLeavesNothingThere) {
    const std::string jpeg = camera_jpeg(home.base() / "p.jpg");
    const fs::path library_file = photo(1, "2019/07/P.jpg", jpeg);
    const fs::path safe = home.base() / "protected" / "2019" / "P.jpg";
    write_file(safe, jpeg);
    run(fmt::format("INSERT INTO originals_files(photo_id, hash, bytes, vault_path) VALUES (1, 'h1', {}, '{}')",
                    jpeg.size(), safe.string()));
    EXPECT_EQ(origmeta::target_files_for_photo(conn, lib, 1), safe);

    const auto r = apply();
    EXPECT_EQ(r["into_original"], 2);
    EXPECT_EQ(exif_text(safe, "Exif.Image.ImageDescription"), "Dusk over the water");
    EXPECT_TRUE(fs::exists(safe.parent_path() / "P.xmp"));
    EXPECT_EQ(read_file(library_file), jpeg) << "the library's own file is not the best copy";

    EXPECT_EQ(undo(r["run_id"].get<int64_t>()), 2);
    EXPECT_EQ(read_file(safe), jpeg);
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(home.base() / "protected"))
        if (e.is_regular_file()) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"P.jpg"});
}

// The protected copy's row follows every write into its file (its length and the hash of what
// was written), so the next write proves the file by it and a file someone changed since is
// kept as it is; the undo records the bytes it puts back.
TEST_F(WriteBack, AWriteIntoTheProtectedCopyIsRecordedAndProvesTheNextOne) {
    const std::string jpeg = camera_jpeg(home.base() / "p.jpg");
    photo(1, "2019/07/P.jpg", jpeg, {"title"});
    const fs::path safe = home.base() / "protected" / "2019" / "P.jpg";
    write_file(safe, jpeg);
    run(fmt::format("INSERT INTO originals_files(photo_id, hash, bytes, vault_path) VALUES (1, 'h1', {}, '{}')",
                    jpeg.size(), safe.string()));
    const auto recorded = [&] {
        return q("SELECT bytes || ' ' || COALESCE(content_hash, 'none') FROM originals_files WHERE photo_id=1");
    };
    const auto as_written = [&] {
        const std::string now = read_file(safe);
        return fmt::format("{} {}", now.size(), platform::blake3_hex(span_of(now)));
    };
    // The copy found holding its bytes keeps the identity it was proven by; a write into it
    // must drop that, or a look that finds the file at that identity takes it as proven by
    // bytes the row no longer records.
    const auto proven_now = [&] {
        const std::string now = read_file(safe);
        auto holds = library::protected_copy_holds(conn, 1, safe, now.size(), platform::blake3_hex(span_of(now)));
        ASSERT_TRUE(holds && *holds);
        ASSERT_NE(q("SELECT COALESCE(proven_identity, 'none') FROM originals_files WHERE photo_id=1"), "none");
    };
    const auto forgotten = [&] {
        return q("SELECT COALESCE(proven_identity, 'none') FROM originals_files WHERE photo_id=1") == "none";
    };

    proven_now();
    const auto first = apply();
    ASSERT_EQ(first["into_original"], 1) << first.dump();
    ASSERT_NE(read_file(safe), jpeg);
    EXPECT_EQ(recorded(), as_written()) << "the row describes the bytes written";
    EXPECT_TRUE(forgotten()) << "the write-back";

    // The next write into the same file is proven by what the row recorded.
    run("UPDATE photos SET copyright='Ann 2019' WHERE id=1");
    run("INSERT INTO meta_provenance(photo_id, field, value_text, from_kind, from_name, from_path) "
        "VALUES (1, 'copyright', 'x', 'import', 'dup.jpg', '/card/dup.jpg')");
    const auto second = apply();
    ASSERT_EQ(second["into_original"], 1) << second.dump();
    EXPECT_EQ(exif_text(safe, "Exif.Image.Copyright"), "Ann 2019");
    EXPECT_EQ(recorded(), as_written());

    // Changed by someone since: another length, or the same length with other bytes.
    struct Case {
        const char* what;
        std::function<std::string(std::string)> change;
        const char* differs;
    };
    const Case cases[] = {
        {"another length", [](std::string b) { return b + "more"; }, "bytes where the catalog records"},
        {"other bytes of the same length",
         [](std::string b) {
             b[b.size() - 3] ^= 0x55;
             return b;
         },
         "its content is not what the catalog records"},
    };
    const std::string ours = read_file(safe);
    const std::string row_before = recorded();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string theirs = c.change(ours);
        write_file(safe, theirs);
        run("DELETE FROM original_meta_writes WHERE field='copyright'");
        const auto r = apply();
        EXPECT_EQ(r["into_original"], 0) << r.dump();
        EXPECT_EQ(read_file(safe), theirs) << "the user's change is kept";
        EXPECT_NE(r["notes"].dump().find(c.differs), std::string::npos) << r.dump();
        EXPECT_EQ(recorded(), row_before);
    }
    write_file(safe, ours);

    // Undone, the file holds its bytes from before each run again, and the row says so.
    proven_now();
    EXPECT_EQ(undo(2), 2) << "the file and its sidecar";
    EXPECT_EQ(recorded(), as_written());
    EXPECT_TRUE(forgotten()) << "the undo";
    EXPECT_EQ(undo(first["run_id"].get<int64_t>()), 2);
    EXPECT_EQ(read_file(safe), jpeg);
    EXPECT_EQ(recorded(), as_written());
    EXPECT_TRUE(testing_support::library_is_consistent(lib, c.state.settings_copy()));
}

// The undo puts a protected-copy file back only over the bytes the run wrote there: a file
// standing at its place with other bytes (someone's edit, a stranger of the same length) is
// kept exactly as it is, with the run's backup, and the undo can be run again once the run's
// bytes are back.
TEST_F(WriteBack, TheUndoPutsTheProtectedCopyBackOnlyOverWhatTheRunWrote) {
    const std::string jpeg = camera_jpeg(home.base() / "u.jpg");
    photo(1, "2019/07/U.jpg", jpeg, {"description"});
    const fs::path safe = home.base() / "protected" / "2019" / "U.jpg";
    write_file(safe, jpeg);
    run(fmt::format("INSERT INTO originals_files(photo_id, hash, bytes, vault_path) VALUES (1, 'h1', {}, '{}')",
                    jpeg.size(), safe.string()));
    const auto r = apply();
    ASSERT_EQ(r["into_original"], 1) << r.dump();
    const int64_t run_id = r["run_id"].get<int64_t>();
    const std::string ours = read_file(safe);
    ASSERT_NE(ours, jpeg);
    const auto row = [&] {
        return q("SELECT bytes || ' ' || COALESCE(content_hash, 'none') FROM originals_files WHERE photo_id=1");
    };
    const std::string row_after_run = row();
    const auto backed_up = testing_support::names_under(backups());

    struct Case {
        const char* what;
        std::function<std::string(std::string)> change;
    };
    const Case cases[] = {
        {"a stranger of the same length",
         [](std::string b) {
             b[b.size() - 3] ^= 0x55;
             return b;
         }},
        {"an edit of another length", [](std::string b) { return b + "more"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string theirs = c.change(ours);
        write_file(safe, theirs);
        const std::string sentence = refused("original_meta_undo", {{"runId", run_id}});
        EXPECT_NE(sentence.find("0 file(s) were put back"), std::string::npos) << sentence;
        EXPECT_EQ(read_file(safe), theirs) << "the file standing there is kept as it is";
        EXPECT_EQ(testing_support::names_under(backups()), backed_up) << "nothing is added beside the backup";
        EXPECT_EQ(row(), row_after_run);
        EXPECT_EQ(status()["fields_owed"], 0);
    }

    write_file(safe, ours);
    EXPECT_EQ(undo(run_id), 2) << "the file and the sidecar the run made";
    EXPECT_EQ(read_file(safe), jpeg);
    EXPECT_EQ(row(), fmt::format("{} {}", jpeg.size(), platform::blake3_hex(span_of(jpeg))));
    EXPECT_TRUE(testing_support::library_is_consistent(lib, c.state.settings_copy()));
}

// A protected copy whose own place changed since the run (its copies moved to another folder,
// the copy's row and the row of the sidecar beside it following them) is found where its row
// names it now: the undo puts its bytes back there and takes away the sidecar the run made
// beside it, making nothing at the old place. A copy changed at its new place since, or one
// another program moved (its row still naming the old place), keeps what stands there.
TEST_F(WriteBack, TheUndoFollowsAProtectedCopyWhoseRowNamesAnotherPlaceNow) {
    enum class After { RowFollows, RowFollowsThenChanged, MovedByHand };
    struct Case {
        const char* what;
        After after;
        const char* refusal;  // empty: the undo puts the copy back
    };
    const Case cases[] = {
        {"moved with its row", After::RowFollows, ""},
        {"moved with its row, then changed there", After::RowFollowsThenChanged, "where the catalog records"},
        {"moved by another program", After::MovedByHand, "the file is no longer there"},
    };
    int64_t id = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        const int64_t photo_id = ++id;
        const std::string jpeg = camera_jpeg(home.base() / "m.jpg");
        const std::string name = fmt::format("M{}.jpg", photo_id);
        photo(photo_id, "2019/07/" + name, jpeg, {"description"});
        const fs::path old_copy = home.base() / "protected" / "2019" / name;
        write_file(old_copy, jpeg);
        run(fmt::format("INSERT INTO originals_files(photo_id, hash, bytes, vault_path) VALUES ({0}, 'h{0}', {1}, '{2}')",
                        photo_id, jpeg.size(), old_copy.string()));
        const auto r = apply();
        ASSERT_EQ(r["into_original"], 1) << r.dump();
        const int64_t run_id = r["run_id"].get<int64_t>();
        const fs::path old_side = fs::path(old_copy).replace_extension(".xmp");
        ASSERT_TRUE(fs::exists(old_side));
        const std::string as_run_left = read_file(old_copy);
        ASSERT_NE(as_run_left, jpeg);

        // The copy and its sidecar in another folder now.
        const fs::path new_copy = home.base() / "protected elsewhere" / "2019" / name;
        const fs::path new_side = fs::path(new_copy).replace_extension(".xmp");
        fs::create_directories(new_copy.parent_path());
        fs::rename(old_copy, new_copy);
        fs::rename(old_side, new_side);
        if (k.after != After::MovedByHand)
            run(fmt::format("UPDATE originals_files SET vault_path='{}', sidecar_path='{}' WHERE photo_id={}",
                            new_copy.string(), new_side.string(), photo_id));
        if (k.after == After::RowFollowsThenChanged) write_file(new_copy, as_run_left + "their edit");
        setup_done();
        const std::string standing = read_file(new_copy);
        const auto backed_up = testing_support::names_under(backups());

        if (*k.refusal == '\0') {
            EXPECT_EQ(undo(run_id), 2) << "the copy and the sidecar the run made beside it";
            EXPECT_EQ(read_file(new_copy), jpeg) << "the copy's bytes from before the run, where it is now";
            EXPECT_FALSE(fs::exists(new_side)) << "the sidecar the run made is taken away from beside the copy";
            EXPECT_EQ(q(fmt::format("SELECT bytes || ' ' || COALESCE(content_hash, 'none') FROM originals_files "
                                    "WHERE photo_id={}",
                                    photo_id)),
                      fmt::format("{} {}", jpeg.size(), platform::blake3_hex(span_of(jpeg))));
            EXPECT_EQ(q(fmt::format("SELECT COUNT(*) FROM original_meta_writes WHERE photo_id={}", photo_id)), "0")
                << "the fields are owed again";
        } else {
            const std::string sentence = refused("original_meta_undo", {{"runId", run_id}});
            EXPECT_TRUE(sentence.starts_with("0 file(s) were put back.")) << sentence;
            EXPECT_NE(sentence.find(k.refusal), std::string::npos) << sentence;
            EXPECT_EQ(read_file(new_copy), standing) << "what stands there is kept as it is";
            EXPECT_TRUE(fs::exists(new_side));
            EXPECT_EQ(testing_support::names_under(backups()), backed_up);
        }
        EXPECT_FALSE(fs::exists(old_copy)) << "nothing made at the old place";
        EXPECT_FALSE(fs::exists(old_side));
        EXPECT_TRUE(testing_support::library_is_consistent(lib, c.state.settings_copy()));
        run(fmt::format("DELETE FROM meta_provenance WHERE photo_id={}", photo_id));
    }
}

// The sidecar a write-back places beside a protected-copy file is recorded in that file's row
// (place, length, whole-file hash): the next write proves it, and one the user edited since
// is kept as it is.
TEST_F(WriteBack, TheSidecarBesideTheProtectedCopyIsRecordedAndKeptOnceEdited) {
    const std::string jpeg = camera_jpeg(home.base() / "s.jpg");
    photo(1, "2019/07/S.jpg", jpeg, {"title"});
    const fs::path safe = home.base() / "protected" / "2019" / "S.jpg";
    const fs::path side = safe.parent_path() / "S.xmp";
    write_file(safe, jpeg);
    run(fmt::format("INSERT INTO originals_files(photo_id, hash, bytes, vault_path) VALUES (1, 'h1', {}, '{}')",
                    jpeg.size(), safe.string()));
    const auto recorded = [&] {
        return q("SELECT COALESCE(sidecar_path, 'none') || ' ' || COALESCE(sidecar_bytes, 0) || ' ' || "
                 "COALESCE(sidecar_hash, 'none') FROM originals_files WHERE photo_id=1");
    };
    const auto describing = [&](const std::string& bytes) {
        return fmt::format("{} {} {}", side.string(), bytes.size(), platform::blake3_hex(span_of(bytes)));
    };
    const auto owe = [&](const char* field, const char* value) {
        run(fmt::format("UPDATE photos SET {}='{}' WHERE id=1", field, value));
        run(fmt::format("INSERT INTO meta_provenance(photo_id, field, value_text, from_kind, from_name, from_path) "
                        "VALUES (1, '{}', 'x', 'import', 'dup.jpg', '/card/dup.jpg')",
                        field));
    };

    const auto first = apply();
    ASSERT_EQ(first["into_original"], 1) << first.dump();
    ASSERT_TRUE(fs::exists(side));
    EXPECT_EQ(recorded(), describing(read_file(side))) << "the sidecar placed is recorded";

    // Proven by its row, it is written again and the row follows.
    owe("description", "Dusk over the water");
    apply();
    const std::string ours = read_file(side);
    EXPECT_EQ(xmp::parse_packet(ours).description, "Dusk over the water") << ours;
    EXPECT_EQ(recorded(), describing(ours));

    // Edited by the user since: kept as it is, the row unchanged, the run says why.
    const std::string theirs = ours + "<!-- mine -->";
    write_file(side, theirs);
    owe("copyright", "Ann 2019");
    const auto r = apply();
    EXPECT_EQ(read_file(side), theirs);
    EXPECT_EQ(recorded(), describing(ours));
    EXPECT_NE(r["notes"].dump().find(fmt::format("Orrerium did not overwrite {}: the sidecar was changed after "
                                                 "Orrerium last placed or wrote it, so it was kept as it is.",
                                                 side.string())),
              std::string::npos)
        << r.dump();
}

// A kill after the sidecar beside a protected-copy file took its name and before its record
// was completed: the next write tells the file by what was recorded before it was placed. The
// file as placed is the program's and is written again; one the user changed since is kept as
// it is, with the sentence why.
TEST_F(WriteBack, AKillBetweenPlacingTheProtectedCopysSidecarAndItsRecordIsSettledByTheNextWrite) {
    struct Case {
        const char* name;
        bool edited;
    };
    for (const Case c : {Case{"as placed", false}, Case{"edited since", true}}) {
        SCOPED_TRACE(c.name);
        const int64_t id = c.edited ? 2 : 1;
        const std::string stem = c.edited ? "K2" : "K1";
        const std::string jpeg = camera_jpeg(home.base() / (stem + ".jpg"));
        photo(id, "2019/07/" + stem + ".jpg", jpeg, {"title"});
        const fs::path safe = home.base() / "protected" / "2019" / (stem + ".jpg");
        const fs::path side = safe.parent_path() / (stem + ".xmp");
        write_file(safe, jpeg);
        run(fmt::format("INSERT INTO originals_files(photo_id, hash, bytes, vault_path) VALUES ({}, 'h{}', {}, '{}')",
                        id, id, jpeg.size(), safe.string()));
        before_act();

        const pid_t child = ::fork();
        if (child == 0) {
            sidecar_record::observe_placed([](const fs::path&) { ::_exit(9); });
            auto own = catalog::open_catalog(lib);
            if (!own) ::_exit(2);
            (void)origmeta::write_back_run(*own, lib, 0);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << "the child did not place the sidecar: " << status;
        ASSERT_TRUE(fs::exists(side));
        const std::string placed = read_file(side);

        const std::string theirs = placed + "<!-- mine -->";
        if (c.edited) write_file(side, theirs);
        run(fmt::format("UPDATE photos SET copyright='Ann 2019' WHERE id={}", id));
        run(fmt::format("INSERT INTO meta_provenance(photo_id, field, value_text, from_kind, from_name, from_path) "
                        "VALUES ({}, 'copyright', 'x', 'import', 'dup.jpg', '/card/dup.jpg')",
                        id));
        const auto r = apply();
        const std::string now = read_file(side);
        const std::string refusal = fmt::format("Orrerium did not overwrite {}: the sidecar was changed after "
                                                "Orrerium last placed or wrote it, so it was kept as it is.",
                                                side.string());
        if (c.edited) {
            EXPECT_EQ(now, theirs);
            EXPECT_NE(r["notes"].dump().find(refusal), std::string::npos) << r.dump();
        } else {
            EXPECT_NE(now, placed) << "the sidecar as placed is the program's and takes the new field";
            EXPECT_EQ(r["notes"].dump().find(refusal), std::string::npos) << r.dump();
            EXPECT_EQ(q(fmt::format("SELECT sidecar_bytes || ' ' || sidecar_hash || ' ' || COALESCE(sidecar_token, "
                                    "'-') FROM originals_files WHERE photo_id={}",
                                    id)),
                      fmt::format("{} {} -", now.size(), platform::blake3_hex(span_of(now))));
        }
        // No staging file of the run is left beside it.
        for (const auto& e : fs::directory_iterator(safe.parent_path()))
            EXPECT_FALSE(own_file::is_staging_name(e.path().filename().string())) << e.path();
    }
}

// The side file a run makes for a photo whose file cannot take the fields (a RAW) is the
// photo's own: its companion row records the bytes placed, also after a kill right after the
// rename (the next launch writes the row for the bytes it proves there), so a move of the photo
// takes it along instead of leaving a side file no row names, and the undo takes it away with
// its row.
TEST_F(WriteBack, TheSidecarARunMakesIsThePhotosOwnWhereverThePhotoGoes) {
    own_file::register_temporary_recovery();
    sidecar_record::register_landed_new_side_files();
    const struct {
        const char* name;
        bool killed;  // as the side file took its name, before its row
        bool undone;  // else the photo is moved to another folder
    } cases[] = {
        {"placed, then the photo moved", false, false},
        {"killed as it was placed, then the photo moved", true, false},
        {"placed, then the run undone", false, true},
    };
    int64_t id = 1;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const fs::path raw = photo(id, fmt::format("2020/01/IMG_{}.CR3", id), fmt::format("raw bytes {}", id), {"description"});
        const fs::path side = lib / fmt::format("2020/01/IMG_{}.xmp", id);
        before_act();
        if (k.killed) {
            const pid_t child = ::fork();
            if (child == 0) {
                sidecar_record::observe_placed([](const fs::path&) { ::_exit(9); });
                auto own = catalog::open_catalog(lib);
                if (!own) ::_exit(2);
                (void)origmeta::write_back_run(*own, lib, 0);
                ::_exit(0);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << "the child did not place the sidecar: " << status;
            const auto repaired = move_intent::recover(conn, move_intent::launch_roots(conn, lib, c.state.settings_copy()));
            EXPECT_EQ(repaired.stuck, 0) << fmt::format("{}", fmt::join(repaired.notes, "\n"));
        } else {
            apply();
        }
        ASSERT_TRUE(fs::exists(side));
        const std::string made = read_file(side);
        EXPECT_EQ(q(fmt::format("SELECT photo_id || ' ' || bytes || ' ' || hash FROM photo_companions WHERE path='{}'",
                                side.string())),
                  fmt::format("{} {} {}", id, made.size(), platform::blake3_hex(span_of(made))));
        EXPECT_EQ(q("SELECT COUNT(*) FROM file_intents"), "0");
        if (k.undone) {
            undo(std::stoll(q(fmt::format("SELECT MAX(run_id) FROM original_meta_backups WHERE photo_id={}", id))));
            EXPECT_FALSE(fs::exists(side));
            EXPECT_EQ(q(fmt::format("SELECT COUNT(*) FROM photo_companions WHERE photo_id={}", id)), "0");
        } else {
            auto row = restructure::read_layout_photo(conn, id);
            ASSERT_TRUE(row);
            restructure::RestructureProgress p;
            restructure::relocate_photo_file(conn, lib, std::nullopt, std::nullopt, *row, raw, lib / "2021/02", p);
            EXPECT_EQ(p.moved, 1u);
            EXPECT_TRUE(p.errors.empty()) << fmt::format("{}", fmt::join(p.errors, "\n"));
            // Beside the photo, under its new name.
            const fs::path moved =
                (lib / q(fmt::format("SELECT rel_path FROM photos WHERE id={}", id))).replace_extension(".xmp");
            EXPECT_EQ(moved.parent_path(), lib / "2021/02");
            EXPECT_FALSE(fs::exists(side)) << "the side file the run made stayed behind its photo";
            ASSERT_TRUE(fs::exists(moved));
            EXPECT_EQ(read_file(moved), made);
            EXPECT_EQ(q(fmt::format("SELECT path FROM photo_companions WHERE photo_id={}", id)), moved.string());
        }
        ++id;
    }
}

// What a kill can leave of a sidecar recorded before it was placed beside a protected-copy
// file, and what the next write makes of it by the record alone: with nothing at the name the
// sidecar is written afresh; a file at the name that the run never placed is someone else's
// and is kept, even holding byte for byte what the run meant to write.
TEST_F(WriteBack, WhatAKillLeftOfAPendingSidecarIsToldByItsRecord) {
    struct Case {
        const char* name;
        bool someone_else;  // a file at the name the run did not place
    };
    const std::string token(32, 'a');
    int64_t id = 0;
    for (const Case c : {Case{"nothing left", false}, Case{"someone else's file", true}}) {
        SCOPED_TRACE(c.name);
        ++id;
        const std::string stem = fmt::format("P{}", id);
        const std::string jpeg = camera_jpeg(home.base() / (stem + ".jpg"));
        photo(id, "2019/07/" + stem + ".jpg", jpeg, {"title"});
        const fs::path safe = home.base() / "protected" / "2019" / (stem + ".jpg");
        const fs::path side = safe.parent_path() / (stem + ".xmp");
        write_file(safe, jpeg);
        const std::string meant = "<x:xmpmeta>what the run meant to write</x:xmpmeta>";
        run(fmt::format("INSERT INTO originals_files(photo_id, hash, bytes, vault_path, sidecar_path, sidecar_bytes, "
                        "sidecar_hash, sidecar_token) VALUES ({0}, 'h{0}', {1}, '{2}', '{3}', {4}, '{5}', '{6}')",
                        id, jpeg.size(), safe.string(), side.string(), meant.size(),
                        platform::blake3_hex(span_of(meant)), token));
        // Byte for byte what the run meant: still not the file it placed.
        if (c.someone_else) write_file(side, meant);
        before_act();

        const auto r = apply();
        const std::string refusal = fmt::format("Orrerium did not overwrite {}: the sidecar was changed after "
                                                "Orrerium last placed or wrote it, so it was kept as it is.",
                                                side.string());
        ASSERT_TRUE(fs::exists(side));
        const std::string now = read_file(side);
        if (c.someone_else) {
            EXPECT_EQ(now, meant);
            EXPECT_NE(r["notes"].dump().find(refusal), std::string::npos) << r.dump();
        } else {
            EXPECT_EQ(xmp::parse_packet(now).title, "Harbour & boats") << now;
            EXPECT_EQ(q(fmt::format("SELECT sidecar_bytes || ' ' || sidecar_hash || ' ' || COALESCE(sidecar_token, "
                                    "'-') FROM originals_files WHERE photo_id={}",
                                    id)),
                      fmt::format("{} {} -", now.size(), platform::blake3_hex(span_of(now))));
        }
    }
}

TEST_F(WriteBack, TheWorkingCopyIsRefreshedWithTheFieldsItCanShow) {
    const std::string jpeg = camera_jpeg(home.base() / "w.jpg");
    photo(1, "2019/07/W1.jpg", jpeg, {"title", "taken_at"});
    photo(2, "2019/07/W2.jpg", jpeg, {"taken_at", "gps_lat"});
    for (int id : {1, 2}) {
        write_file(lib / fmt::format(".orrerium/full/{}.jpg", id), jpeg);
        testing_support::record_derived_copy(conn, lib, id, "full", fmt::format(".orrerium/full/{}.jpg", id));
    }
    apply();
    EXPECT_EQ(q("SELECT group_concat(photo_id || ':' || field, ' ') FROM original_meta_writes WHERE "
                "written_to='working_copy'"),
              "1:title");
    const auto packet = fullcopy_xmp::extract_jpeg_xmp(span_of(read_file(lib / ".orrerium/full/1.jpg")));
    ASSERT_TRUE(packet);
    EXPECT_EQ(xmp::parse_packet(*packet).title, "Harbour & boats");
}

TEST_F(WriteBack, ARunKeepsFiftyNotesWhileItsCountsGoOn) {
    // Photos imported in place: their best copy is the file they came from, refused every time.
    for (int id = 1; id <= 51; ++id) {
        const fs::path p = photo(id, fmt::format("2019/07/{}.jpg", id),
                                 std::string(reinterpret_cast<const char*>(meta_fixtures::kJpeg), sizeof meta_fixtures::kJpeg));
        run(fmt::format("UPDATE photos SET source_path='{}' WHERE id={}", p.string(), id));
    }
    const auto r = apply();
    EXPECT_EQ(r["photos_examined"], 51);
    EXPECT_EQ(r["failed"], 51);
    EXPECT_EQ(r["notes"].size(), origmeta::kMaxRunNotes);
    EXPECT_EQ(q("SELECT COUNT(*) FROM original_meta_writes"), "0");
    EXPECT_EQ(status()["photos_owed"], 51);
}

TEST_F(WriteBack, OwedFieldsAreListedOncePerFieldUpToTheLimit) {
    consistency.opt_out("the owed fields are read from rows that stand for files the test never writes");
    for (int id : {7, 9, 12, 13})
        run(fmt::format("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name) VALUES "
                        "({0}, 'h{0}', 1, '2019-07-14 16:05:31', 2019, 7, '{0}.jpg', 'p.jpg')",
                        id));
    run("INSERT INTO meta_provenance(id, photo_id, field, from_kind, from_name, from_path) VALUES "
        "(1, 7, 'title', 'import', 'first', '/a'), (2, 7, 'rating', 'photo', 'x', ''), "
        "(3, 7, 'title', 'import', 'second', '/b'), (4, 9, 'camera_make', 'import', 'x', ''), "
        "(5, 9, 'label', 'import', 'x', ''), (6, 12, 'keywords', 'import', 'x', ''), "
        "(7, 13, 'title', 'import', 'x', ''), (8, 99, 'title', 'import', 'gone', '')");
    run("INSERT INTO original_meta_writes(run_id, photo_id, field, written_to) VALUES (1, 13, 'title', 'refused')");

    const auto two = origmeta::load_meta_fields(conn, 2);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].photo_id, 7);
    ASSERT_EQ(two[0].fields.size(), 2u);
    EXPECT_EQ(two[0].fields[0], (origmeta::OwedField{"title", "import", "first", "/a"}));
    EXPECT_EQ(two[0].fields[1].field, "rating");
    EXPECT_EQ(two[1].photo_id, 9);
    ASSERT_EQ(two[1].fields.size(), 1u);
    EXPECT_EQ(two[1].fields[0].field, "label");
    for (int64_t no_limit : {0, -1}) EXPECT_EQ(origmeta::load_meta_fields(conn, no_limit).size(), 3u);
}

TEST_F(WriteBack, TheCleanupPhaseNoteClosesItsUndoEntry) {
    origmeta::journal_note(std::nullopt, conn, 3, 5);
    auto entry = journal::open_journal_entry(conn, "merge_dup_meta", std::nullopt);
    ASSERT_TRUE(entry);
    ASSERT_TRUE(journal::RowSnapshot::serialize(conn, *entry, journal::RowSnapshot{journal::RowSnapshot::PlainFile{}}));
    origmeta::journal_note(entry, conn, 3, 5);
    EXPECT_EQ(q(fmt::format("SELECT state || '|' || summary FROM undo_journal WHERE id={}", *entry)),
              "restorable|Merged duplicate metadata \u2014 3 photo(s) enriched, 5 field(s) filled");
}

}  // namespace
