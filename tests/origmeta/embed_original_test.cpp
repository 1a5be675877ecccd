// The pieces of a write-back one by one: the EXIF and packet rewrite of a JPEG (exiv2 writes,
// exiv2 and exiftool read back), the probe of what a file already carries, the verified
// backup and its row, putting new bytes in place over a locked file, and the sidecar's
// reading limits, additions and read-back proof.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <exiv2/exiv2.hpp>
#include <filesystem>
#include <set>
#include <string>
#include <variant>

#include "support/fresh_catalog.h"
#include "support/meta_fixtures.h"
#include "catalog/catalog.h"
#include "fullcopy/jpeg_xmp.h"
#include "metadata/xmp.h"
#include "origmeta/embed_original.h"
#include "origmeta/sidecar_write.h"
#include "origmeta/write_back.h"
#include "platform/digest.h"
#include "sidecars/sidecars.h"
#include "support/temp_dir.h"

namespace origmeta_embed_original_test {

namespace fs = std::filesystem;
using meta_fixtures::read_file;
using meta_fixtures::write_file;

// Runs the single steps of a metadata write-back directly: JPEG rewrite, probe, backup, placing of
// new bytes and sidecar text. Small helpers turn strings into byte views and back, call the
// rewrite on a file and decode the EXIF of its result. span_of owns nothing, so the string behind
// it has to live until the call using the view ends. make_undo_backup and put_in_place return
// something false on success and a refusal otherwise, so EXPECT_FALSE marks success there; the
// refusal's passing flag separates causes that may go away from lasting ones. Each test works in
// its own temporary folder, so they share no state.
std::span<const uint8_t> span_of(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
std::string text_of(const origmeta::Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
    return out;
}

// Built from pointer and length, because the picture's bytes may include zeros that a C-string
// constructor would stop at.
std::string jpeg() { return {reinterpret_cast<const char*>(meta_fixtures::kJpeg), sizeof meta_fixtures::kJpeg}; }

// Hands over the path, the bytes read from it and the scan fingerprint of those same bytes, which
// the result's picture data can be held against. The fingerprint is dereferenced unchecked, so the
// file has to be a JPEG that yields one.
origmeta::RewriteOutcome rewrite(const fs::path& p, const origmeta::PhotoMetaFields& f,
                                 const std::vector<std::string>& fields) {
    // Named rather than passed as a temporary, since both spans below point into it.
    const std::string bytes = read_file(p);
    return origmeta::rewrite_jpeg_metadata(p, span_of(bytes), f, fields,
                                           *sidecars::jpeg_scan_fingerprint(span_of(bytes)));
}

// Decodes from memory, so a rewrite's result can be examined without being saved first. The data
// is returned by value and so outlives the image object. readMetadata has to run before exifData,
// which is empty until then.
Exiv2::ExifData exif_of(const std::string& bytes) {
    auto image = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(bytes.data()), static_cast<long>(bytes.size()));
    image->readMetadata();
    return image->exifData();
}

TEST(EmbedOriginal, AJpegWithoutMetadataGainsEXIFAndOnePacketAndKeepsItsPictureData) {
    testing_support::TempDir dir;
    const fs::path p = dir / "IMG_1.jpg";
    write_file(p, jpeg());
    origmeta::PhotoMetaFields f;
    f.title = "Harbour & <boats>";
    f.description = "Dusk";
    f.keywords = {"sea", "boat"};
    f.taken_at = "2019-07-14 16:05:31";
    // Zero is a real longitude, on the Greenwich meridian, and must not be taken for a missing
    // place; it comes out below with the reference E.
    f.location = {-33.8688, 0.0};
    // gps_lat stands for the whole place: naming it alone also writes the longitude, as the
    // GPSLongitudeRef check shows.
    const auto out = rewrite(p, f, {"title", "description", "keywords", "taken_at", "gps_lat"});
    ASSERT_TRUE(std::holds_alternative<origmeta::Bytes>(out));
    const std::string bytes = text_of(std::get<origmeta::Bytes>(out));
    EXPECT_EQ(read_file(p), jpeg()) << "the file itself is not touched by the rewrite";
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"IMG_1.jpg"}) << "nothing is written beside it";
    EXPECT_EQ(sidecars::jpeg_scan_fingerprint(span_of(bytes)), sidecars::jpeg_scan_fingerprint(span_of(jpeg())));

    const auto ed = exif_of(bytes);
    EXPECT_EQ(ed.findKey(Exiv2::ExifKey("Exif.Image.ImageDescription"))->toString(), "Dusk");
    EXPECT_EQ(ed.findKey(Exiv2::ExifKey("Exif.Photo.DateTimeOriginal"))->toString(), "2019:07:14 16:05:31");
    EXPECT_EQ(ed.findKey(Exiv2::ExifKey("Exif.GPSInfo.GPSLatitudeRef"))->toString(), "S");
    // The sign moves into the reference S, and 33.8688 splits into 33 degrees, 0.8688 * 60 =
    // 52.128 minutes, then 0.128 * 60 = 7.68 seconds, held as 7680/1000.
    EXPECT_EQ(ed.findKey(Exiv2::ExifKey("Exif.GPSInfo.GPSLatitude"))->toString(), "33/1 52/1 7680/1000");
    EXPECT_EQ(ed.findKey(Exiv2::ExifKey("Exif.GPSInfo.GPSLongitudeRef"))->toString(), "E");

    const auto packet = fullcopy_xmp::extract_jpeg_xmp(span_of(bytes));
    ASSERT_TRUE(packet);
    const auto back = xmp::parse_packet(*packet);
    EXPECT_EQ(back.title, "Harbour & <boats>");
    EXPECT_EQ(back.description, "Dusk");
    // The parsed packet gives its keywords as the text of a JSON array, not as a list.
    EXPECT_EQ(back.keywords, "[\"sea\",\"boat\"]");

    // exiftool, an independent reader, agrees.
    write_file(dir / "out.jpg", bytes);
    const auto j = meta_fixtures::exiftool(dir / "out.jpg", "-Warning -ImageDescription -Title -DateTimeOriginal");
    ASSERT_TRUE(j.is_object());
    EXPECT_FALSE(j.contains("Warning")) << j.dump();
    EXPECT_EQ(j["ImageDescription"], "Dusk");
    EXPECT_EQ(j["Title"], "Harbour & <boats>");
}

TEST(EmbedOriginal, AJpegsOwnPacketIsNeverReplaced) {
    testing_support::TempDir dir;
    // The three trailing spaces matter: the comparison at the end is byte for byte, so it would
    // also catch a rewrite that trims padding or serialises the packet again.
    const std::string packet = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
                               "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
                               "xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\" crs:Exposure2012=\"+1\"/>"
                               "</rdf:RDF></x:xmpmeta>   ";
    const std::string with_packet = text_of(*fullcopy_xmp::splice_xmp_jpeg(span_of(jpeg()), packet));
    const fs::path p = dir / "a.jpg";
    write_file(p, with_packet);
    origmeta::PhotoMetaFields f;
    f.title = "T";
    f.description = "D";
    f.taken_at = "2019-07-14";  // no time: no DateTimeOriginal
    // Only packet fields owed: nothing changes at all.
    EXPECT_TRUE(std::holds_alternative<origmeta::Unchanged>(rewrite(p, f, {"title", "taken_at"})));
    // A caption goes into EXIF; the packet comes out byte for byte.
    const auto out = rewrite(p, f, {"title", "description"});
    ASSERT_TRUE(std::holds_alternative<origmeta::Bytes>(out));
    const std::string bytes = text_of(std::get<origmeta::Bytes>(out));
    // The title was asked for too, but its place is the packet, which is already taken, so it is
    // left out here while the caption still reaches EXIF.
    EXPECT_EQ(fullcopy_xmp::extract_jpeg_xmp(span_of(bytes)), packet);
    EXPECT_EQ(exif_of(bytes).findKey(Exiv2::ExifKey("Exif.Image.ImageDescription"))->toString(), "D");
}

TEST(EmbedOriginal, TheProbeSeesEXIFThePacketAndTheSidecar) {
    testing_support::TempDir dir;
    const fs::path p = dir / "p.jpg";
    meta_fixtures::exif_jpeg(p, [](Exiv2::ExifData& ed) {
        ed["Exif.Image.ImageDescription"] = "";  // present, empty: still carried
        ed["Exif.GPSInfo.GPSLatitude"] = Exiv2::URationalValue();
    });
    write_file(dir / "p.xmp", "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
                              "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
                              "xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmp:Rating=\"0\"/></rdf:RDF></x:xmpmeta>");
    const std::string bytes = meta_fixtures::read_file(p);
    // The flags build up in one struct: first those of the picture's own bytes, then carried_flags
    // adds the sidecar's. The description found in EXIF has to survive that second step.
    auto c = origmeta::fields_already_in_file(span_of(bytes));
    xmp::carried_flags(meta_fixtures::read_file(dir / "p.xmp"), c);
    EXPECT_TRUE(c.description);
    // A rating of 0 counts as carried: presence decides, not the value.
    EXPECT_TRUE(c.rating);
    EXPECT_FALSE(c.gps_lat) << "a latitude without a longitude is no place";
    EXPECT_FALSE(c.title);
    // Bytes that are no picture carry nothing.
    EXPECT_EQ(origmeta::fields_already_in_file(span_of(std::string("not a picture"))), xmp::CarriedFields{});
    EXPECT_EQ(origmeta::fields_already_in_file({}), xmp::CarriedFields{});
}

TEST(EmbedOriginal, BackupsAreNamedVerifiedAndRecordedOrNothingChanges) {
    testing_support::TempDir dir;
    auto conn = testing_support::fresh_catalog(dir / "lib");
    ASSERT_TRUE(conn) << conn.error();
    const fs::path root = dir / "lib/.orrerium/origmeta-backups";
    const std::string old = "old bytes";
    // Run 4, photo 42: the copy is named run/photo.kind.extension below the root. A source without
    // an extension gets bin, and the extension's case is kept, as 43.original.JPG shows.
    EXPECT_FALSE(origmeta::make_undo_backup(*conn, 4, 42, "original", dir / "IMG_0042", span_of(old), root));
    EXPECT_FALSE(origmeta::make_undo_backup(*conn, 4, 43, "original", dir / "DSC.JPG", span_of(old), root));
    EXPECT_EQ(read_file(root / "4/42.original.bin"), old);
    EXPECT_EQ(read_file(root / "4/43.original.JPG"), old);
    auto row = conn->query_text("SELECT before_hash || '|' || before_bytes || '|' || kind FROM original_meta_backups "
                                "WHERE photo_id=43");
    ASSERT_TRUE(row && *row);
    // The row holds the hash and length of the bytes before the change; "old bytes" is 9 long.
    EXPECT_EQ(**row, platform::blake3_hex(span_of(old)) + "|9|original");

    // A backup whose row cannot be recorded is no backup: it goes, and the change is refused.
    ASSERT_TRUE(conn->exec("DROP TABLE original_meta_backups"));
    // With the table gone the insert fails after the folder and hash are otherwise in order. The
    // refusal has to be passing, so that the write can be tried again later, and the copy must not
    // stay behind without a row.
    const auto refused = origmeta::make_undo_backup(*conn, 5, 1, "sidecar", dir / "a.xmp", span_of(old), root);
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->passing);
    EXPECT_FALSE(fs::exists(root / "5/1.sidecar.xmp"));

    // The filesystem library gives the name ".." no extension, so the fallback applies.
    EXPECT_EQ(origmeta::backup_extension(dir / ".."), "bin");
}

TEST(EmbedOriginal, PuttingInPlaceKeepsThePermissionsAndLeavesALockedFileAlone) {
    testing_support::TempDir dir;
    auto conn = testing_support::fresh_catalog(dir / "lib");
    ASSERT_TRUE(conn) << conn.error();
    const fs::path p = dir / "a.jpg";
    write_file(p, "old");
    ::chmod(p.c_str(), 0640);
    EXPECT_FALSE(origmeta::put_in_place(*conn, p, span_of(std::string("new"))));
    EXPECT_EQ(read_file(p), "new");
    struct stat st{};
    ::stat(p.c_str(), &st);
    // The new bytes arrive in another file that takes the name, so the old mode has to be carried
    // over. The mask drops the file-type bits that st_mode also holds.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"a.jpg", "lib"})) << "no temporary is left beside it";
    // A failed query becomes an empty value, which is not equal to 0, so an error cannot pass for
    // an empty table.
    EXPECT_EQ(conn->query_int("SELECT COUNT(*) FROM file_intents").value_or(std::nullopt), 0) << "its record ended";

    // A read-only file, for a user who may not write it: refused, a passing refusal, untouched.
    ::chmod(p.c_str(), 0444);
    ::chmod(dir.path().c_str(), 0777);
    // Permission bits do not stop root, so the attempt is made in a child that can give up its
    // rights without affecting the remaining tests.
    const pid_t child = ::fork();
    if (child == 0) {
        // The group goes first: once the user id is dropped, the process may no longer change its
        // group. The child leaves by _exit throughout, so the parent's temporary folder is not
        // removed by a destructor running here.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(90);
        // The child opens a connection of its own, because an SQLite connection must not be used
        // across a fork.
        auto own = catalog::open_catalog(dir / "lib");
        if (!own) ::_exit(91);
        const auto r = origmeta::put_in_place(*own, p, span_of(std::string("newer")));
        ::_exit(r && r->passing ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // The exit code tells the failures apart: 90 the rights could not be dropped, 91 the catalog
    // did not open, 1 the call succeeded or its refusal was not a passing one.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(read_file(p), "new");
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"a.jpg", "lib"}));

    // Inside an open transaction the temporary cannot be recorded first: refused, untouched.
    ::chmod(p.c_str(), 0644);
    // The transaction stays open to the end of the test. A record made inside it could still be
    // rolled back, leaving a temporary on disk that no row names.
    auto tx = catalog::Transaction::begin(*conn);
    ASSERT_TRUE(tx);
    const auto inside = origmeta::put_in_place(*conn, p, span_of(std::string("newest")));
    ASSERT_TRUE(inside);
    EXPECT_TRUE(inside->passing);
    EXPECT_EQ(read_file(p), "new");
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"a.jpg", "lib"}));
}

// Backups are new files only: a name something already holds (a file or a link) is never
// written into; the next free name is taken and recorded, where the undo reads it.
TEST(EmbedOriginal, ABackupNeverWritesIntoANameAlreadyTaken) {
    testing_support::TempDir dir;
    auto conn = testing_support::fresh_catalog(dir / "lib");
    ASSERT_TRUE(conn) << conn.error();
    const fs::path root = dir / "lib/.orrerium/origmeta-backups";
    fs::create_directories(root / "7");
    write_file(dir / "outside.txt", "outside, precious");
    write_file(root / "7/1.original.jpg", "a file already there");
    // Opening this name for writing would follow the link and overwrite outside.txt. With two
    // names taken, the backup has to land on the suffix -3.
    fs::create_symlink(dir / "outside.txt", root / "7/1.original-2.jpg");
    const std::string old = "old bytes";
    ASSERT_FALSE(origmeta::make_undo_backup(*conn, 7, 1, "original", dir / "a.jpg", span_of(old), root));
    EXPECT_EQ(read_file(root / "7/1.original.jpg"), "a file already there");
    EXPECT_EQ(read_file(dir / "outside.txt"), "outside, precious");
    EXPECT_TRUE(fs::is_symlink(root / "7/1.original-2.jpg"));
    EXPECT_EQ(read_file(root / "7/1.original-3.jpg"), old);
    // The row must hold the name really used; with the first name in it, an undo would look at the
    // file that was there before.
    EXPECT_EQ(conn->query_text("SELECT backup_path FROM original_meta_backups WHERE photo_id=1").value_or(std::nullopt),
              (root / "7/1.original-3.jpg").string());
}

TEST(SidecarWrite, ReadingStopsAtTwoMebibytesAndAtTextThatIsNotUTF8) {
    testing_support::TempDir dir;
    // The limit is inclusive: 2 * 1024 * 1024 = 2097152 bytes are read, one more is refused.
    write_file(dir / "exact.xmp", std::string(2097152, 'x'));
    write_file(dir / "over.xmp", std::string(2097153, 'x'));
    write_file(dir / "empty.xmp", "");
    // In UTF-8 the byte E9 opens a three-byte sequence, and here nothing follows it.
    write_file(dir / "latin1.xmp", "caf\xE9");
    EXPECT_EQ(origmeta::read_sidecar_text(dir / "exact.xmp").value_or("").size(), 2097152u);
    auto over = origmeta::read_sidecar_text(dir / "over.xmp");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().sentence, "that sidecar is larger than Orrerium will read");
    EXPECT_FALSE(over.error().passing);
    // An empty sidecar is a successful read of empty text; the "?" would show up only if the read
    // had failed.
    EXPECT_EQ(origmeta::read_sidecar_text(dir / "empty.xmp").value_or("?"), "");
    auto latin = origmeta::read_sidecar_text(dir / "latin1.xmp");
    ASSERT_FALSE(latin);
    EXPECT_FALSE(latin.error().passing);
    auto gone = origmeta::read_sidecar_text(dir / "gone.xmp");
    ASSERT_FALSE(gone);
    // A missing file may come back, so this refusal is passing, unlike those for size and
    // encoding.
    EXPECT_TRUE(gone.error().passing);
}

TEST(SidecarWrite, AdditionsEscapeTheirTextAndANewPacketTakesDateAndPlace) {
    origmeta::PhotoMetaFields f;
    f.title = "A & <b>";
    f.description = "D";
    f.taken_at = "2019-07-14 16:05:31";
    f.location = {-33.8568, 151.2153};
    // Title and description become elements, date and place become attributes, which the checks on
    // the new packet look for.
    const auto add = origmeta::additions_for(f, {"title", "description", "taken_at", "gps_lat"});
    EXPECT_EQ(add.elements,
              "<dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">A &amp; &lt;b&gt;</rdf:li></rdf:Alt></dc:title>"
              "<dc:description><rdf:Alt><rdf:li xml:lang=\"x-default\">D</rdf:li></rdf:Alt></dc:description>");
    const std::string fresh = origmeta::add_props_to_new_packet(
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF><rdf:Description rdf:about=\"\"/></rdf:RDF></x:xmpmeta>", add);
    EXPECT_NE(fresh.find("photoshop:DateCreated=\"2019-07-14T16:05:31\""), std::string::npos) << fresh;
    // Degrees and decimal minutes, with the hemisphere as a letter: 0.8568 * 60 = 51.4080 south,
    // 0.2153 * 60 = 12.9180 east.
    EXPECT_NE(fresh.find("exif:GPSLatitude=\"33,51.4080S\" exif:GPSLongitude=\"151,12.9180E\""), std::string::npos);
    EXPECT_NE(fresh.find("xmlns:photoshop="), std::string::npos);
    EXPECT_EQ(fresh.find("dc:title"), std::string::npos) << "elements come from the packet builder, not from here";

    origmeta::PhotoMetaFields dateless;
    dateless.taken_at = "2019-07-14";
    EXPECT_TRUE(origmeta::additions_for(dateless, {"taken_at"}).empty());
}

TEST(SidecarWrite, TheReadBackNeedsEverythingThatWasThereAndWhatWasWritten) {
    // The text passed in starts inside the opening rdf:Description tag, so each caller closes that
    // tag itself: ">" alone for no attributes, or an attribute followed by ">".
    const auto packet = [](const std::string& inside) {
        return "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
               "<rdf:Description xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
               "xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\"" +
               inside + "</rdf:Description></rdf:RDF></x:xmpmeta>";
    };
    const auto title = [](const std::string& t) {
        return "<dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">" + t + "</rdf:li></rdf:Alt></dc:title>";
    };
    origmeta::PhotoMetaFields f;
    f.rating = 3;
    f.title = "New";
    // No field was to be written, yet the title already there changed from Old to Other, which is
    // enough to fail the proof.
    EXPECT_FALSE(origmeta::sidecar_reads_back(packet(">" + title("Old")), packet(">" + title("Other")), f, {}));
    EXPECT_TRUE(origmeta::sidecar_reads_back(packet(">"), packet(">" + title("New")), f, {"title"}));
    // The title arrived but the rating of 3 did not: one field missing from the new text fails the
    // whole proof.
    EXPECT_FALSE(origmeta::sidecar_reads_back(packet(">"), packet(">" + title("New")), f, {"title", "rating"}));
    EXPECT_TRUE(origmeta::sidecar_reads_back(packet(">"), packet(" xmp:Rating=\"3\">"), f, {"rating"}));
}

}  // namespace
