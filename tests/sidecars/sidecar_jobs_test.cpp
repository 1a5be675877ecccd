// The sidecar tools through the dispatcher, as the page calls them: the scan grades every
// kind of sidecar of a small library, the analysis sums them up, the embed moves the
// movable data into the library's JPEGs with verified backups (adding to a JPEG's own
// packet, never replacing it), the undo puts the bytes back or keeps a backup that
// changed, and the viewer shows one photo's sidecar.
#include <gtest/gtest.h>

#include <exiv2/exiv2.hpp>

#include <atomic>
#include <map>
#include <memory>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/fresh_catalog.h"
#include "fullcopy/jpeg_xmp.h"
#include "support/meta_fixtures.h"
#include "jobs/gate.h"
#include "library/own_file.h"
#include "support/recording_host.h"
#include "metadata/xmp.h"
#include "platform/digest.h"
#include "settings/published.h"
#include "settings/settings.h"
#include "sidecars/sidecar_analysis.h"
#include "sidecars/sidecar_embed.h"
#include "sidecars/sidecar_scan.h"
#include "sidecars/sidecar_tables.h"
#include "sidecars/sidecar_undo.h"
#include "sidecars/sidecars.h"
#include "sidecars/sidecarview.h"
#include "support/gate_wait.h"
#include "support/killed_at_temporary.h"
#include "support/library_consistency.h"
#include "support/library_test.h"
#include "support/place_substitutes.h"

namespace sidecars_sidecar_jobs_test {

namespace fs = std::filesystem;
using core::Json;
using meta_fixtures::read_file;
using meta_fixtures::write_file;

// Builds a complete XMP packet around one rdf:Description. The first argument lands inside that
// element's start tag as attributes, the second becomes its child elements. Nothing is escaped, so
// callers pass well-formed XML and may use the prefixes declared here: xmp, dc, crs and exif.
// packet("") gives a valid packet that holds no values at all.
std::string packet(const std::string& description_attrs, const std::string& body = "") {
    return "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>"
           "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
           "<rdf:Description rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" "
           "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\" "
           "xmlns:exif=\"http://ns.adobe.com/exif/1.0/\" " +
           description_attrs + ">" + body + "</rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>";
}

// Wraps the words in a dc:subject bag, the XMP form of keywords, to be passed as the body of
// packet(). The words go in as they are, so one containing & or < would break the XML.
std::string keywords(std::initializer_list<const char*> words) {
    std::string s = "<dc:subject><rdf:Bag>";
    for (auto w : words) s += std::string("<rdf:li>") + w + "</rdf:li>";
    return s + "</rdf:Bag></dc:subject>";
}

// Turns the byte vector that the JPEG splicing returns into the string that write_file is given.
std::string bytes_of(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// The fixture for nearly all tests here. It adds catalog rows, drives a job to its end and reads
// single values back. GoogleTest builds a new object for each test, so a catalog row, a recorded
// event or the id counter does not carry over through this class from one test to the next.
class SidecarTools : public testing_support::LibraryTest {
  protected:
    // Collects the events that jobs send. finish() searches its job_progress payloads for the last
    // word on a job.
    testing_support::RecordingHost host;
    // The id the next photo() call uses. It starts at 1 in each test, and several tests rely on
    // that by naming photos 1 and 2 outright, in SQL or in a backup path such as 1/1.JPG.
    int64_t next_id = 1;

    // Adds a catalog row and returns its id; it writes no file, so a test that wants the photo on
    // disk makes it separately. The row does not describe real bytes: its hash is "h" plus the id,
    // and its size is 1000 unless given. A test that needs row and file to agree has to correct
    // the row itself.
    int64_t photo(const std::string& rel, const std::string& source = "", int64_t size = 1000) {
        const int64_t id = next_id++;
        auto conn = catalog();
        auto st = conn.prepare("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, "
                               "source_path) VALUES (?1, ?2, ?3, '2024-01-01 00:00:00', 2024, 1, ?4, ?5, ?6)");
        EXPECT_TRUE(st);
        st->bind(1, id).bind(2, "h" + std::to_string(id)).bind(3, size).bind(4, rel);
        st->bind(5, fs::path(rel).filename().string());
        // An empty source is stored as NULL, not as an empty path, so the row says that no import
        // source is known.
        if (source.empty()) st->bind_null(6);
        else st->bind(6, source);
        EXPECT_TRUE(st->run());
        return id;
    }
    // Joins a library-relative name to the library folder; it does not look at the disk, so the
    // file need not exist.
    fs::path at(const std::string& rel) const { return lib / rel; }

    // The final event of a job started through the dispatcher.
    Json finish(const std::string& command) {
        // Commands that start a job answer at once with the job's number, while the work goes on
        // in the background. The number is what tells this job's events from those of earlier jobs
        // in the same test.
        const Json id = ok(command);
        EXPECT_TRUE(id.is_number_integer()) << id.dump();
        // The job holds the work gate while it runs, so the recorded events are read once the gate
        // is free. Reading them sooner could find nothing but "running" events.
        EXPECT_TRUE(testing_support::wait_gate_free(c.state));
        for (const auto& p : host.payloads("job_progress"))
            if (p["job_id"] == id && p["state"] != "running") return p;
        // Reaching this line means the gate came free without a closing event for this job. The
        // test is marked failed and goes on with a null value, so later expectations on it fail as
        // well.
        ADD_FAILURE() << "no final event for " << command;
        return {};
    }
    // Reads the scan's rows as a map from sidecar path to state. Paths are made relative to the
    // library by text alone, without touching the disk, so rows of deleted files still appear and
    // a sidecar beside the library folder reads as "../elsewhere.xmp".
    std::map<std::string, std::string> states() {
        std::map<std::string, std::string> out;
        auto conn = catalog();
        auto st = conn.prepare("SELECT sidecar_path, state FROM sidecar_scan");
        while (st && *st->step()) out[fs::path(st->column_text(0)).lexically_relative(lib).string()] = st->column_text(1);
        return out;
    }
    std::string one_text(const std::string& sql) {
        auto conn = catalog();
        auto v = conn.query_text(sql);
        return v && *v ? **v : std::string("<none>");
    }
};

// Lays out eleven photos with twelve sidecars, one for each grade the scan can give and some
// extra, and follows them through a first scan, a repeated scan, a scan after a deletion, and the
// analysis.
TEST_F(SidecarTools, ScanGradesEveryKindOfSidecarAndTwoSpellingsAreTwoSidecars) {
    photo("2024/01/ready.jpg");
    meta_fixtures::write_jpeg(at("2024/01/ready.jpg"));
    write_file(at("2024/01/ready.xmp"), packet("xmp:Rating=\"3\""));
    // A raw file keeps its sidecar's values countable as portable, but its state is "raw": the
    // analysis lists it as skipped and not as ready.
    photo("2024/01/raw.CR2");
    meta_fixtures::write_tiff(at("2024/01/raw.CR2"));
    write_file(at("2024/01/raw.xmp"), packet("", keywords({"a", "b"})));
    photo("2024/01/other.png");
    meta_fixtures::write_png(at("2024/01/other.png"));
    write_file(at("2024/01/other.xmp"), packet("", "<dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">T</rdf:li>"
                                                   "</rdf:Alt></dc:title>"));
    // This photo has a catalog row and a sidecar but no image file, which is what the state
    // "missing" stands for.
    photo("2024/01/gone.jpg");
    write_file(at("2024/01/gone.xmp"), packet("xmp:Rating=\"2\""));
    photo("2024/01/develop.jpg");
    meta_fixtures::write_jpeg(at("2024/01/develop.jpg"));
    // Both attributes are develop settings from the crs namespace. With no other value beside
    // them, the sidecar is graded "unportable", which is different from "empty".
    write_file(at("2024/01/develop.xmp"), packet("crs:Exposure2012=\"+0.50\" crs:HasSettings=\"True\""));
    photo("2024/01/nothing.jpg");
    meta_fixtures::write_jpeg(at("2024/01/nothing.jpg"));
    write_file(at("2024/01/nothing.xmp"), packet(""));
    photo("2024/01/zero.jpg");
    write_file(at("2024/01/zero.xmp"), "");
    photo("2024/01/big.jpg");
    // One byte over the limit, the smallest size that has to be turned away. The content is plain
    // spaces, so size is what sets this sidecar apart from a blank text file.
    write_file(at("2024/01/big.xmp"), std::string(sidecars::kMaxSidecarBytes + 1, ' '));
    photo("2024/01/latin1.jpg");
    // The byte E9 is a Latin-1 letter and is not valid UTF-8 when followed by "d". The literal is
    // split because a hex escape takes as many hex digits as follow, and "d" would be read as one
    // of them.
    write_file(at("2024/01/latin1.xmp"), packet("xmp:Label=\"R\xE9" "d\""));
    photo("2024/01/IMG_1.JPG");
    meta_fixtures::write_jpeg(at("2024/01/IMG_1.JPG"));
    write_file(at("2024/01/IMG_1.JPG.xmp"), packet("xmp:Rating=\"4\""));
    // Differs from the sidecar before it in the case of the extension alone. The two are separate
    // files on a case-sensitive file system; elsewhere this write would replace the first one and
    // the counts below would not hold.
    write_file(at("2024/01/IMG_1.JPG.XMP"), packet("xmp:Rating=\"5\""));
    // A sidecar beside the file the photo came from is found too.
    const fs::path outside = home.base() / "card";
    // The photo's library copy has no sidecar beside it. Its source path points into the "card"
    // folder, and the sidecar is there, so it can be found through source_path and not through
    // rel_path.
    photo("2024/01/from-card.jpg", (outside / "from-card.jpg").string());
    meta_fixtures::write_jpeg(at("2024/01/from-card.jpg"));
    write_file(outside / "from-card.xmp", packet("xmp:Rating=\"1\""));

    const Json end = finish("sidecar_scan_start");
    EXPECT_EQ(end["state"], "done");
    EXPECT_EQ(end["kind"], "sidecar_scan");
    const Json& d = end["detail"];
    EXPECT_EQ(d["phase"], "done");
    // IMG_1.JPG has two sidecars, hence 11 photos and 12 sidecars. The four grade counts add up to
    // the sidecars: 7 + 1 + 1 + 3 = 12. The seven portable ones are ready, raw, other, gone, the
    // two of IMG_1.JPG, and the one from the card, so a portable sidecar need not be one that can
    // be embedded.
    EXPECT_EQ(d["photos_examined"], 11);
    EXPECT_EQ(d["sidecars_found"], 12);
    EXPECT_EQ(d["with_portable"], 7);
    EXPECT_EQ(d["unportable_only"], 1);
    EXPECT_EQ(d["empty"], 1);
    EXPECT_EQ(d["unreadable"], 3);

    const auto s = states();
    EXPECT_EQ(s.at("2024/01/ready.xmp"), "ready");
    EXPECT_EQ(s.at("2024/01/raw.xmp"), "raw");
    EXPECT_EQ(s.at("2024/01/other.xmp"), "format");
    EXPECT_EQ(s.at("2024/01/gone.xmp"), "missing");
    EXPECT_EQ(s.at("2024/01/develop.xmp"), "unportable");
    EXPECT_EQ(s.at("2024/01/nothing.xmp"), "empty");
    EXPECT_EQ(s.at("2024/01/zero.xmp"), "unreadable");
    EXPECT_EQ(s.at("2024/01/big.xmp"), "unreadable");
    EXPECT_EQ(s.at("2024/01/latin1.xmp"), "unreadable");
    EXPECT_EQ(s.at("2024/01/IMG_1.JPG.xmp"), "ready");
    EXPECT_EQ(s.at("2024/01/IMG_1.JPG.XMP"), "ready");
    // The fingerprint of an unreadable sidecar is stored as empty text. That is why the expected
    // string has two spaces in a row: "library", a space, nothing, a space, and 0 target bytes.
    EXPECT_EQ(one_text("SELECT place || ' ' || fp || ' ' || target_bytes FROM sidecar_scan WHERE sidecar_path LIKE "
                       "'%zero.xmp'"),
              "library  0");
    EXPECT_EQ(one_text("SELECT place FROM sidecar_scan WHERE sidecar_path LIKE '%card/from-card.xmp'"), "source");

    // Nothing changed: found again, graded nothing, no row rewritten.
    const std::string at_before = one_text("SELECT group_concat(at) FROM sidecar_scan");
    // The second scan still counts all twelve as found, while the grade counts cover just what it
    // graded anew, so they are all zero. The joined "at" values stay the same, which shows that
    // rows of unchanged sidecars were not written again.
    const Json again = finish("sidecar_scan_start")["detail"];
    EXPECT_EQ(again["sidecars_found"], 12);
    for (const char* k : {"with_portable", "unportable_only", "empty", "unreadable"}) EXPECT_EQ(again[k], 0) << k;
    EXPECT_EQ(one_text("SELECT group_concat(at) FROM sidecar_scan"), at_before);

    // A sidecar deleted since is forgotten by the next complete scan.
    fs::remove(at("2024/01/nothing.xmp"));
    (void)finish("sidecar_scan_start");
    // The row goes away because this scan ran to its end. A scan that was stopped leaves such rows
    // in place, as a later test shows.
    EXPECT_FALSE(states().contains("2024/01/nothing.xmp"));

    // The analysis works from the stored rows, now eleven without nothing.xmp. They split into 4
    // ready, 1 raw, 1 other format, 1 missing, 1 unportable and 3 unreadable. The four ready ones
    // are ready.xmp, the two of IMG_1.JPG, and from-card.xmp.
    const Json a = ok("sidecar_analyze");
    EXPECT_EQ(a["scanned"], 11);
    EXPECT_EQ(a["ready"], 4);
    EXPECT_EQ(a["skipped_raw"], 1);
    EXPECT_EQ(a["skipped_format"], 1);
    EXPECT_EQ(a["missing"], 1);
    EXPECT_EQ(a["unportable_only"], 1);
    EXPECT_EQ(a["unreadable"], 3);
    // The field list has a fixed length and order, whether or not a field occurs in the scan, so
    // entries can be addressed by position: 2 is keywords and 9 is develop.
    ASSERT_EQ(a["fields"].size(), 12u);
    EXPECT_EQ(a["fields"][2]["code"], "keywords");
    EXPECT_EQ(a["fields"][2]["files"], 1);
    // "files" counts sidecars that carry the field and "items" counts the values in them: raw.xmp
    // holds the two keywords a and b, so one file and two items.
    EXPECT_EQ(a["fields"][2]["items"], 2);
    EXPECT_EQ(a["fields"][9]["code"], "develop");
    EXPECT_EQ(a["fields"][9]["files"], 1);
    EXPECT_EQ(a["fields"][9]["portable"], false);
}

// Feeds the analysis hand-written rows instead of scanned files, so that sizes and free space are
// exact numbers and both sides of the limit can be tried.
TEST_F(SidecarTools, AnalysisSumsTheBackupsItWouldNeedAndTellsWhetherTheyFit) {
    auto conn = catalog();
    // No scan has run in this test, so the sidecar tables are created here before rows can go into
    // them.
    ASSERT_TRUE(sidecars::create_sidecar_tables(conn));
    ASSERT_TRUE(conn.exec("INSERT INTO sidecar_scan(sidecar_path, photo_id, state, target_bytes, fp) VALUES "
                          "('/a.xmp', 1, 'ready', 400, 'x'), ('/b.xmp', 2, 'ready', 600, 'y'), "
                          "('/c.xmp', 3, 'ready', 999, 'z'), ('/d.xmp', 4, 'unreadable', 0, '')"));
    // Gives the unreadable row values that a real scan would hardly leave there, to pin down how
    // the analysis sums flags and counts by different conditions.
    ASSERT_TRUE(conn.exec("UPDATE sidecar_scan SET has_rating=1, keyword_count=3 WHERE sidecar_path='/d.xmp'"));
    // Photo 3 already carries this very content; an undone or changed embed does not count.
    ASSERT_TRUE(conn.exec("INSERT INTO sidecar_embed(photo_id, run_id, state, fp) VALUES (3, 1, 'kept', 'z'), "
                          "(2, 1, 'undone', 'y'), (1, 1, 'embedded', 'old')"));
    auto with_free = [](uint64_t n) { return [n](const fs::path&) { return std::optional<uint64_t>(n); }; };
    auto a = sidecars::analyze_scan(conn, lib, with_free(590));
    // a.xmp and b.xmp are ready. The embed row for photo 1 has the fingerprint "old", not "x", so
    // that sidecar has changed since; the row for photo 2 matches but is undone. Photo 3 matches
    // "z" in state "kept" and counts as already embedded.
    EXPECT_EQ(a.ready, 2);
    EXPECT_EQ(a.already, 1);
    // Only the two ready targets need backups: 400 + 600 = 1000 bytes, and the margin of 2 percent
    // makes 1020. The 999 bytes of c.xmp stay out, since nothing would be written into that photo.
    EXPECT_EQ(a.backup_bytes, 1020);
    EXPECT_FALSE(a.fits);
    EXPECT_EQ(a.fields[0].files, 0);  // an unreadable row's flags are not counted ...
    EXPECT_EQ(a.fields[2].files, 1);  // ... but its keyword count still names the file
    EXPECT_EQ(a.fields[2].items, 0);
    EXPECT_EQ(a.last_run_id, 1);
    // Free space of exactly the needed amount is enough. If the free space cannot be learned, the
    // answer is that the backups do not fit.
    EXPECT_TRUE(sidecars::analyze_scan(conn, lib, with_free(1020)).fits);
    EXPECT_FALSE(sidecars::analyze_scan(conn, lib, [](const fs::path&) { return std::nullopt; }).fits);

    // Sizes are shown in steps of 1024 with one decimal: 1610612736 is 1.5 times 1024 cubed, and
    // 536870912 is 512 times 1024 squared.
    EXPECT_EQ(sidecars::backup_room_refusal(1610612736, 536870912),
              "Undo backups for this need about 1.5 GB and that drive has 512.0 MB free. Nothing was changed.");
    EXPECT_EQ(sidecars::size_text(0), "0.0 B");
    // The margin is one fiftieth on top: 1000000 gains 20000, and 50 gains 1.
    EXPECT_EQ(sidecars::with_backup_margin(1000000), 1020000);
    EXPECT_EQ(sidecars::with_backup_margin(50), 51);

    // The command itself refuses a run whose backups would not fit on the library's drive.
    ASSERT_TRUE(conn.exec("UPDATE sidecar_scan SET target_bytes = 4000000000000000 WHERE sidecar_path='/a.xmp'"));
    // The need is (4000000000000000 + 600) times 1.02, about 4.08e15 bytes, which divided by 1024
    // to the fourth power is 3710.7 TB. The free space in the middle of the sentence depends on
    // the machine, so just the beginning and the end are compared.
    const std::string refusal = refused("sidecar_embed_start");
    EXPECT_TRUE(refusal.starts_with("Undo backups for this need about 3710.7 TB and that drive has ")) << refusal;
    EXPECT_TRUE(refusal.ends_with(" free. Nothing was changed.")) << refusal;
    // A refused start must not leave the work gate held, or every later job that needs the gate
    // would be turned away.
    EXPECT_FALSE(c.state.work_gate->load());
}

// The fingerprint is what ties a scanned sidecar to an embed already made, so it has to change
// with movable values and stay the same when develop settings alone are edited. Otherwise an edit
// in a raw developer would offer the same values for embedding again.
TEST_F(SidecarTools, FingerprintCoversOnlyWhatCanMoveIn) {
    const std::string a = packet("xmp:Rating=\"3\" exif:GPSLatitude=\"40,42.7683N\" exif:GPSLongitude=\"74,0.36W\"");
    const std::string b = packet("xmp:Rating=\"3\" exif:GPSLatitude=\"40,42.7683N\" exif:GPSLongitude=\"74,0.36W\" "
                                 "crs:Exposure2012=\"+1.0\"");
    EXPECT_EQ(sidecars::sidecar_fingerprint(a), sidecars::sidecar_fingerprint(b));
    EXPECT_NE(sidecars::sidecar_fingerprint(a), sidecars::sidecar_fingerprint(packet("xmp:Rating=\"4\"")));
    // A packet without movable values has a fingerprint too, the BLAKE3 digest of ten zero bytes.
    // It therefore differs from the empty text stored for an unreadable sidecar. The exact digest
    // is pinned because stored fingerprints from earlier scans are compared with new ones.
    EXPECT_EQ(sidecars::sidecar_fingerprint(packet("")), platform::blake3_hex(std::vector<uint8_t>(10, 0)));
}

// Walks the whole path on three JPEGs: scan, embed, analysis, undo and discard. own.jpg has the
// hard case, a packet of its own; two.jpg and three.jpg are there so that their backups can be
// removed and altered before the undo.
TEST_F(SidecarTools, EmbedAddsToTheJpegsOwnPacketKeepsItsBytesAndUndoPutsEveryFileBack) {
    // One JPEG carries another editor's packet with develop settings and a rating of its own.
    const std::string own = packet("xmp:Rating=\"5\" crs:Exposure2012=\"+0.50\"", "<crs:ToneCurve><rdf:Seq>"
                                   "<rdf:li>0, 0</rdf:li></rdf:Seq></crs:ToneCurve>");
    meta_fixtures::exif_jpeg(at("2024/02/own.jpg"), [](Exiv2::ExifData& ed) { ed["Exif.Image.Make"] = "Canon"; });
    {
        auto with_exif = read_file(at("2024/02/own.jpg"));
        // Adds the packet to a file that already holds Exif data, so the embed meets both kinds of
        // metadata and has to keep both.
        auto both = fullcopy_xmp::splice_xmp_jpeg(std::vector<uint8_t>(with_exif.begin(), with_exif.end()), own);
        ASSERT_TRUE(both);
        write_file(at("2024/02/own.jpg"), bytes_of(*both));
    }
    const int64_t own_id = photo("2024/02/own.jpg");
    // The sidecar's rating of 3 competes with the 5 in the file, while keywords, title and
    // position are things the file lacks. The coordinates are in the XMP form of degrees, decimal
    // minutes and hemisphere: 40,42.7683N is about 40.7128 degrees north.
    const std::string sidecar_text =
        packet("xmp:Rating=\"3\" exif:GPSLatitude=\"40,42.7683N\" exif:GPSLongitude=\"74,0.36W\"",
               keywords({"family", "vacation"}) +
                   "<dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">Beach</rdf:li></rdf:Alt></dc:title>");
    write_file(at("2024/02/own.xmp"), sidecar_text);

    meta_fixtures::exif_jpeg(at("2024/02/two.jpg"), [](Exiv2::ExifData& ed) { ed["Exif.Image.Make"] = "Nikon"; });
    photo("2024/02/two.jpg");
    write_file(at("2024/02/two.xmp"), packet("xmp:Label=\"Red\""));
    meta_fixtures::exif_jpeg(at("2024/02/three.jpg"), [](Exiv2::ExifData& ed) { ed["Exif.Image.Make"] = "Sony"; });
    photo("2024/02/three.jpg");
    write_file(at("2024/02/three.xmp"), packet("", "<dc:creator><rdf:Seq><rdf:li>Ann</rdf:li></rdf:Seq></dc:creator>"));

    std::map<std::string, std::string> before;
    for (const char* f : {"2024/02/own.jpg", "2024/02/two.jpg", "2024/02/three.jpg"}) before[f] = read_file(at(f));
    // Taken before the embed and compared afterwards, to show that the compressed picture data
    // went through the rewrite unchanged although the file's metadata grew.
    const auto picture_before = sidecars::jpeg_scan_fingerprint(
        std::span(reinterpret_cast<const uint8_t*>(before["2024/02/own.jpg"].data()), before["2024/02/own.jpg"].size()));

    (void)finish("sidecar_scan_start");
    const Json end = finish("sidecar_embed_start");
    EXPECT_EQ(end["state"], "done");
    EXPECT_EQ(end["detail"]["embedded"], 3) << end.dump();
    EXPECT_EQ(end["detail"]["failed"], 0) << end.dump();
    EXPECT_EQ(end["detail"]["run_id"], 1);

    // The file's own packet: every byte still there, only what it lacked added.
    const std::string after = read_file(at("2024/02/own.jpg"));
    const std::vector<uint8_t> after_bytes(after.begin(), after.end());
    const auto landed = fullcopy_xmp::extract_jpeg_xmp(after_bytes);
    ASSERT_TRUE(landed);
    // The end of the start tag of rdf:Description in the packet as it was. New attributes have to
    // go before this point and new child elements right after it.
    const auto tag_end = own.find('>', own.find("<rdf:Description"));
    // The number 16 is the length of "<rdf:Description". The landed packet must begin as the old
    // one did up to there and, by the next expectation, end with everything that followed the
    // start tag. So additions can sit inside that tag or directly behind it, and the tone curve
    // stays where it was, byte for byte.
    EXPECT_EQ(landed->substr(0, own.find("<rdf:Description") + 16), own.substr(0, own.find("<rdf:Description") + 16));
    EXPECT_TRUE(landed->ends_with(own.substr(tag_end + 1))) << *landed;
    const auto read = xmp::parse_packet(*landed);
    EXPECT_EQ(read.rating, 5);  // its own rating stays
    EXPECT_EQ(read.keywords, "[\"family\",\"vacation\"]");
    EXPECT_EQ(read.title, "Beach");
    EXPECT_EQ(sidecars::jpeg_scan_fingerprint(after_bytes), picture_before);
    {
        // The file is opened again with Exiv2 to read the Exif side: the camera make survives, and
        // the sidecar's position was written into the Exif GPS fields as well, with the
        // hemispheres as separate N and W references.
        auto image = Exiv2::ImageFactory::open(at("2024/02/own.jpg").string());
        image->readMetadata();
        auto& ed = image->exifData();
        EXPECT_EQ(ed["Exif.Image.Make"].toString(), "Canon");
        EXPECT_EQ(ed["Exif.GPSInfo.GPSLatitudeRef"].toString(), "N");
        EXPECT_EQ(ed["Exif.GPSInfo.GPSLongitudeRef"].toString(), "W");
    }
    // The sidecars themselves are never written.
    EXPECT_EQ(read_file(at("2024/02/own.xmp")), sidecar_text);
    // Each backup holds the old bytes and is recorded with their hash.
    const std::string backup = one_text("SELECT backup_path FROM sidecar_embed WHERE photo_id=" + std::to_string(own_id));
    EXPECT_EQ(read_file(backup), before["2024/02/own.jpg"]);
    // The recorded hash is computed over the bytes from before the embed. The undo needs it to
    // tell an intact backup from one that changed, which is tried below with three.jpg.
    EXPECT_EQ(one_text("SELECT before_hash FROM sidecar_embed WHERE photo_id=" + std::to_string(own_id)),
              platform::blake3_hex(std::vector<uint8_t>(before["2024/02/own.jpg"].begin(),
                                                        before["2024/02/own.jpg"].end())));
    EXPECT_EQ(one_text("SELECT kind || ' ' || to_path FROM photo_events WHERE photo_id=" + std::to_string(own_id)),
              "copied 2024/02/own.jpg");

    // No new scan has run, yet nothing is ready any more: the scanned fingerprints now match those
    // of the embed rows, so all three count as already embedded and another start is refused.
    const Json a = ok("sidecar_analyze");
    EXPECT_EQ(a["ready"], 0);
    EXPECT_EQ(a["already"], 3);
    EXPECT_EQ(a["backups_held"], 3);
    EXPECT_EQ(a["last_run_id"], 1);
    EXPECT_EQ(refused("sidecar_embed_start"), sidecars::kNothingToMoveIn);

    // One backup deleted by hand, one altered, one intact.
    const std::string two_backup = one_text("SELECT backup_path FROM sidecar_embed WHERE rel_path='2024/02/two.jpg'");
    const std::string three_backup =
        one_text("SELECT backup_path FROM sidecar_embed WHERE rel_path='2024/02/three.jpg'");
    fs::remove(two_backup);
    // One added byte is enough to make the backup's hash differ from the recorded one.
    write_file(three_backup, read_file(three_backup) + "x");

    // Held work keeps the undo out with the gate's sentence.
    {
        // The guard holds the gate for this block alone and frees it at the closing brace, so the
        // undo that follows can run.
        auto guard = jobs::enter_work_gate(c.state, jobs::GateHolder{"import_plan", "Importing your photos", "Import"});
        ASSERT_TRUE(guard);
        EXPECT_EQ(refused("sidecar_undo_last"), "Importing your photos is running \u2014 pause or finish it on the "
                                                "Import page first.");
        EXPECT_EQ(refused("sidecar_discard_backups"), jobs::gate_refusal_message(false));
    }

    // The undo answers directly with its totals and is not a job. Each photo has its own outcome:
    // own.jpg is restored, two.jpg is counted missing because its backup is gone, and three.jpg
    // fails because its backup no longer matches. One photo's trouble does not keep the others
    // from being put back.
    const Json undo = ok("sidecar_undo_last");
    EXPECT_EQ(undo["run_id"], 1);
    EXPECT_EQ(undo["restored"], 1);
    EXPECT_EQ(undo["missing"], 1);
    EXPECT_EQ(undo["failed"], 1);
    EXPECT_EQ(undo["errors"], Json::array({"2024/02/three.jpg: the backup no longer matches what was saved"}));
    EXPECT_FALSE(c.state.work_gate->load());
    EXPECT_EQ(read_file(at("2024/02/own.jpg")), before["2024/02/own.jpg"]);
    EXPECT_NE(read_file(at("2024/02/three.jpg")), before["2024/02/three.jpg"]);  // never restored from a changed backup
    EXPECT_TRUE(fs::exists(three_backup));
    // A backup that was used is deleted, whereas the changed one stays on disk for the user to
    // look at.
    EXPECT_FALSE(fs::exists(backup));
    EXPECT_EQ(one_text("SELECT state FROM sidecar_embed WHERE photo_id=" + std::to_string(own_id)), "undone");
    // The artifacts row must follow the file back to its old size, or the catalog would go on
    // describing the embedded version.
    EXPECT_EQ(one_text("SELECT bytes FROM artifacts WHERE tier='original_copy' AND photo_id=" + std::to_string(own_id)),
              std::to_string(before["2024/02/own.jpg"].size()));

    // Undone content counts as ready again; the two rows still embedded are what a discard frees.
    EXPECT_EQ(ok("sidecar_analyze")["ready"], 1);
    // The answer is the number of bytes freed. two.jpg's backup was already deleted by hand, so
    // what counts here is the altered one of three.jpg.
    const Json freed = ok("sidecar_discard_backups");
    EXPECT_GT(freed.get<int64_t>(), 0);
    EXPECT_FALSE(fs::exists(lib / ".orrerium/sidecar-backups"));
    // Discarding gives up the undo but not the embed: the rows become "kept" with an empty backup
    // path, so their content still counts as already embedded.
    EXPECT_EQ(one_text("SELECT group_concat(state || ':' || backup_path) FROM sidecar_embed WHERE state <> 'undone'"),
              "kept:,kept:");
    // With one row undone and two kept, no run is left to take back. The answer is then run 0 with
    // all counts at zero, not a refusal.
    EXPECT_EQ(ok("sidecar_undo_last"), Json::parse(R"({"run_id":0,"restored":0,"missing":0,"failed":0,"errors":[],
                                                       "error_count":0})"));
}

// Two photos the embed has to leave alone, each tried with the scan done first, so that the
// refusals come from the embed's own look at the path and not from a missing scan.
TEST_F(SidecarTools, EmbedRefusesFilesItMayNotTouch) {
    // A photo whose library file is the very file it was imported from.
    meta_fixtures::exif_jpeg(at("same.jpg"), [](Exiv2::ExifData& ed) { ed["Exif.Image.Make"] = "Canon"; });
    write_file(at("same.xmp"), packet("xmp:Rating=\"2\""));
    // The source path equals the photo's path in the library, so a rewrite would change the user's
    // original and not a copy of it.
    photo("same.jpg", at("same.jpg").string());
    // A catalog row that climbs out of the library is never graded ready by the scan ...
    meta_fixtures::exif_jpeg(home.base() / "elsewhere.jpg", [](Exiv2::ExifData& ed) { ed["Exif.Image.Make"] = "Canon"; });
    write_file(home.base() / "elsewhere.xmp", packet("xmp:Rating=\"2\""));
    const int64_t climbing = photo("../elsewhere.jpg");
    (void)finish("sidecar_scan_start");
    // The file does exist one level above the library, but its path leaves the library folder, so
    // the scan treats the photo as having no file there.
    EXPECT_EQ(states().at("../elsewhere.xmp"), "missing");
    // ... and a journal row that says so anyway is refused by the embed itself.
    exec("INSERT INTO sidecar_scan(sidecar_path, photo_id, state, target_rel, fp) VALUES ('" +
         (home.base() / "elsewhere.xmp").string() + "', " + std::to_string(climbing) + ", 'ready', '../elsewhere.jpg', 'x')");
    const std::string outside_before = read_file(home.base() / "elsewhere.jpg");
    const std::string same_before = read_file(at("same.jpg"));

    const Json d = finish("sidecar_embed_start")["detail"];
    EXPECT_EQ(d["embedded"], 0) << d.dump();
    // Each refused photo counts as failed and adds its own line to the errors; the run itself goes
    // on after the first refusal.
    EXPECT_EQ(d["failed"], 2) << d.dump();
    EXPECT_EQ(d["errors"][0],
              "same.jpg: that path is the file you imported FROM, not Orrerium's own copy \u2014 refused");
    EXPECT_EQ(d["errors"][1], "../elsewhere.jpg: that path lies outside the library folder \u2014 refused");
    EXPECT_EQ(read_file(home.base() / "elsewhere.jpg"), outside_before);
    EXPECT_EQ(read_file(at("same.jpg")), same_before);
}

// What the embed writes into a photo is the side file the scan read: one another program
// rewrote since, with other values, or one put at its name, gives the photo nothing, and a new
// scan offers what stands there now.
TEST_F(SidecarTools, ASidecarChangedSinceTheScanIsNotEmbedded) {
    meta_fixtures::exif_jpeg(at("2024/03/p.jpg"), [](Exiv2::ExifData& ed) { ed["Exif.Image.Make"] = "Canon"; });
    photo("2024/03/p.jpg");
    write_file(at("2024/03/p.xmp"), packet("xmp:Rating=\"2\""));
    (void)finish("sidecar_scan_start");
    // Written after the scan, with other values. The fingerprint stored by the scan no longer
    // describes this file, which is how the embed can tell.
    write_file(at("2024/03/p.xmp"), packet("xmp:Rating=\"1\"", keywords({"not", "these"})));
    const std::string before = read_file(at("2024/03/p.jpg"));

    const Json d = finish("sidecar_embed_start")["detail"];
    EXPECT_EQ(d["embedded"], 0) << d.dump();
    EXPECT_EQ(d["failed"], 1) << d.dump();
    EXPECT_NE(d["errors"][0].get<std::string>().find("the sidecar changed after the sidecar scan read it"),
              std::string::npos)
        << d.dump();
    EXPECT_EQ(read_file(at("2024/03/p.jpg")), before);

    (void)finish("sidecar_scan_start");
    // The new scan stores the fingerprint of the present content, and the embed then accepts it
    // and writes these newer keywords.
    ASSERT_EQ(finish("sidecar_embed_start")["detail"]["embedded"], 1);
    const std::string after = read_file(at("2024/03/p.jpg"));
    const auto landed = fullcopy_xmp::extract_jpeg_xmp(std::vector<uint8_t>(after.begin(), after.end()));
    ASSERT_TRUE(landed);
    EXPECT_EQ(xmp::parse_packet(*landed).keywords, "[\"not\",\"these\"]");
}

// Puts the library itself inside the protected copy, an arrangement where the photo's path is
// within the library and still may not be written.
TEST_F(SidecarTools, EmbedLeavesAFileInsideTheProtectedCopyAlone) {
    settings::Settings s = c.state.settings_copy();
    s.originals_vault_dir = lib.parent_path().string();
    // Publishes the folders that count as protected, worked out from the settings passed in. It
    // comes after the vault folder is set, since that is what it reads.
    settings::refresh_managed_roots(s);
    const fs::path inside = lib.parent_path() / "orrerium/pictures/originals";
    // The library folder itself sits inside the protected copy here.
    s.library_root = inside.string();
    c.state.replace_settings(s);
    meta_fixtures::write_jpeg(inside / "p.jpg");
    write_file(inside / "p.xmp", packet("xmp:Rating=\"4\""));
    {
        // The moved library root needs a catalog of its own. The block closes this connection
        // before the scan starts.
        auto conn = testing_support::fresh_catalog(inside);
        ASSERT_TRUE(conn);
        ASSERT_TRUE(conn->exec("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name) "
                               "VALUES (1, 'h', 1, '2024-01-01 00:00:00', 2024, 1, 'p.jpg', 'p.jpg')"));
    }
    const std::string before = read_file(inside / "p.jpg");
    (void)finish("sidecar_scan_start");
    const Json d = finish("sidecar_embed_start")["detail"];
    // Publishes the protected folders again from blank settings. This comes before the
    // expectations, so that the folders of this test do not stay in force once it is over.
    settings::refresh_managed_roots(settings::Settings{});
    EXPECT_EQ(d["failed"], 1) << d.dump();
    EXPECT_NE(d["errors"][0].get<std::string>().find("is inside the protected copy"), std::string::npos);
    EXPECT_EQ(read_file(inside / "p.jpg"), before);
}

// Takes the viewer through one photo's possible sidecars by rewriting the files between calls.
// Each call has to read the disk anew, because the same photo id gives a different answer each
// time.
TEST_F(SidecarTools, ViewerShowsStarsKeywordsAndPlaceAndRefusesBadArguments) {
    const int64_t id = photo("2019/07/sunset.jpg");
    meta_fixtures::write_jpeg(at("2019/07/sunset.jpg"));
    write_file(at("2019/07/sunset.jpg.xmp"), packet("xmp:Rating=\"1\""));
    write_file(at("2019/07/sunset.xmp"),
               packet("xmp:Rating=\"3\" exif:GPSLatitude=\"40.7128\" exif:GPSLongitude=\"-74.006\"",
                      keywords({"family", "vacation"})));
    const Json v = ok("sidecar_view_for_photo", {{"photoId", id}});
    EXPECT_EQ(v["found"], true);
    EXPECT_EQ(v["sidecar_path"], at("2019/07/sunset.xmp").string());  // the stem form comes first
    EXPECT_EQ(v["notice"], nullptr);
    ASSERT_EQ(v["groups"].size(), 4u) << v.dump();
    // Three filled stars and two hollow ones. The label beside it is absent from the sidecar, and
    // its field is still listed, with a null value.
    EXPECT_EQ(v["groups"][0]["fields"][0]["value"], "\u2605\u2605\u2605\u2606\u2606 (3/5)");
    EXPECT_EQ(v["groups"][0]["fields"][1]["value"], nullptr);
    EXPECT_EQ(v["groups"][1]["fields"][0]["label"], "2 keyword(s)");
    EXPECT_EQ(v["groups"][1]["fields"][0]["value"], "family, vacation");
    EXPECT_EQ(v["groups"][2]["code"], "where_when");
    // Plain decimal degrees are accepted in the sidecar as well as the form with minutes, and the
    // place is shown with six decimals, south and west being negative.
    EXPECT_EQ(v["groups"][2]["fields"][1]["value"], "40.712800, -74.006000");
    EXPECT_EQ(v["groups"][3]["code"], "edits");
    EXPECT_EQ(v["total"], 6);  // rating, keywords, place, and the three edit fields
    EXPECT_TRUE(v["checked_at"].get<std::string>().starts_with("epoch:"));

    // Develop settings only: the edits group and its notice.
    write_file(at("2019/07/sunset.xmp"), packet("crs:Exposure2012=\"+0.50\" crs:HasSettings=\"True\""));
    const Json dev = ok("sidecar_view_for_photo", {{"photoId", id}});
    // The sidecar named after the full file name, with its rating of 1, is still on disk. It is
    // not merged in: a single group appears, the one for the edits of the first sidecar found.
    ASSERT_EQ(dev["groups"].size(), 1u);
    EXPECT_EQ(dev["groups"][0]["fields"][0]["value"], "Yes");
    EXPECT_EQ(dev["groups"][0]["fields"][0]["portable"], false);
    EXPECT_NE(dev["notice"].get<std::string>().find("develop settings"), std::string::npos);

    // Unreadable everywhere it is found.
    fs::remove(at("2019/07/sunset.jpg.xmp"));
    // The other sidecar was removed just before, so this empty file is the one candidate left. The
    // notice has to say that a file exists but cannot be read, which is not the same as having no
    // sidecar.
    write_file(at("2019/07/sunset.xmp"), "");
    EXPECT_EQ(ok("sidecar_view_for_photo", {{"photoId", id}})["notice"],
              "A sidecar file exists here, but Orrerium could not read it (too large, or not valid text).");
    fs::remove(at("2019/07/sunset.xmp"));
    // The name is right but it belongs to a directory, so the answer is the one for a photo
    // without a sidecar.
    fs::create_directories(at("2019/07/sunset.xmp"));  // a folder is no sidecar
    EXPECT_EQ(ok("sidecar_view_for_photo", {{"photoId", id}})["notice"], "No .xmp sidecar was found for this photo.");

    EXPECT_EQ(refused("sidecar_view_for_photo", {{"photoId", 999}}), "That photo could not be found.");
    // Text, a fraction, a number far beyond 64 bits, null, a missing argument and an array are all
    // refused with the same message, before any of them is used as a photo id. The count at the
    // end shows that the text with SQL in it did nothing to the table.
    for (const Json& bad : {Json{{"photoId", "1; DROP TABLE photos"}}, Json{{"photoId", 1.5}}, Json{{"photoId", 1e30}},
                            Json{{"photoId", nullptr}}, Json::object(), Json{{"photoId", Json::array({1})}}}) {
        const std::string r = refused("sidecar_view_for_photo", bad);
        EXPECT_NE(r.find("invalid args `photoId` for command `sidecar_view_for_photo`"), std::string::npos)
            << bad.dump() << " -> " << r;
    }
    EXPECT_EQ(one_text("SELECT COUNT(*) FROM photos"), "1");
}

// The viewer shows the side file the photo's companion row names, whatever its name; without
// one, the first at its names that no row records as another photo's. A recorded side file
// that is gone means it has none: a file found at its names now is not shown as its.
TEST_F(SidecarTools, TheViewerShowsTheSideFileItsRowNamesNeverAnotherPhotosOrAStrangers) {
    const std::string stars_4 = packet("xmp:Rating=\"4\""), stars_1 = packet("xmp:Rating=\"1\""),
                      stars_2 = packet("xmp:Rating=\"2\"");
    struct Case {
        // Printed through SCOPED_TRACE, so a failure names the case it belongs to.
        const char* what;
        // own_row gives the photo a companion row and own_gone leaves out the file it names.
        // another_at_stem records sunset.xmp as belonging to the PNG. stranger_at_full puts an
        // unrecorded file at sunset.jpg.xmp. If another_at_stem is false, sunset.xmp is written as
        // an unrecorded file as well.
        bool own_row, own_gone, another_at_stem, stranger_at_full;
        const char* shown;  // below 2019/07, or empty for none
        const char* value;  // its stars, or the notice
    };
    const Case cases[] = {
        {"its own under a free name, another photo's at its name", true, false, true, false, "sunset.jpg_0001.xmp",
         "\u2605\u2605\u2605\u2605\u2606 (4/5)"},
        {"its own gone, a stranger's at its name", true, true, false, true, "",
         "The sidecar Orrerium recorded for this photo is no longer there, so none is shown: a file found under its "
         "sidecar names now is not the one it recorded."},
        {"no row of its own, another photo's and an unrecorded one at its names", false, false, true, true,
         "sunset.jpg.xmp", "\u2605\u2605\u2606\u2606\u2606 (2/5)"},
    };
    // Inside the loop "c" is the case and hides the fixture's member of that name; ok() is a
    // member function and still works with the fixture's own.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto conn = catalog();
        // Each case starts without rows and without the 2019 folder. The id counter is not reset,
        // so the photos get new ids in every round, and the code below uses the returned ids
        // instead of fixed numbers.
        ASSERT_TRUE(conn.exec("DELETE FROM photo_companions; DELETE FROM photos"));
        std::error_code ec;
        fs::remove_all(at("2019"), ec);
        const int64_t id = photo("2019/07/sunset.jpg");
        const int64_t other = photo("2019/07/sunset.png");
        meta_fixtures::write_jpeg(at("2019/07/sunset.jpg"));
        // Records a side file for a photo with the size and digest of the given text. When write
        // is false, the row is made but the file is not, which is how the case of a recorded file
        // that has gone is set up.
        const auto recorded = [&](int64_t owner, const std::string& name, const std::string& text, bool write) {
            if (write) write_file(at("2019/07/" + name), text);
            ASSERT_TRUE(conn.exec(fmt::format(
                "INSERT INTO photo_companions(photo_id, kind, source_name, path, staged, bytes, hash) VALUES "
                "({}, 'xside', 'x.xmp', '{}', 0, {}, '{}')",
                owner, at("2019/07/" + name).string(), text.size(),
                platform::blake3_hex(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())))));
        };
        if (c.own_row) recorded(id, "sunset.jpg_0001.xmp", stars_4, !c.own_gone);
        if (c.another_at_stem) recorded(other, "sunset.xmp", stars_1, true);
        else write_file(at("2019/07/sunset.xmp"), stars_1);  // a stranger's, at the name shown first before
        // In the third case sunset.xmp is the PNG's by its row and is passed over, so the search
        // goes on to this file at the second name, which no row claims, and its two stars are
        // shown.
        if (c.stranger_at_full) write_file(at("2019/07/sunset.jpg.xmp"), stars_2);
        const Json v = ok("sidecar_view_for_photo", {{"photoId", id}});
        // An empty "shown" means that no sidecar may be displayed; "value" is then compared with
        // the notice instead of with the stars.
        if (*c.shown) {
            EXPECT_EQ(v["sidecar_path"], at(std::string("2019/07/") + c.shown).string()) << v.dump();
            ASSERT_FALSE(v["groups"].empty()) << v.dump();
            EXPECT_EQ(v["groups"][0]["fields"][0]["value"], c.value);
        } else {
            EXPECT_EQ(v["found"], false) << v.dump();
            EXPECT_EQ(v["notice"], c.value);
        }
    }
}

// With no library chosen, each command has to refuse before it looks for a catalog or takes the
// gate. The last expectation shows that the gate was left free.
TEST_F(SidecarTools, EveryCommandWantsALibraryFirst) {
    auto s = c.state.settings_copy();
    s.library_root.reset();
    c.state.replace_settings(s);
    for (const char* name : {"sidecar_scan_start", "sidecar_embed_start", "sidecar_analyze", "sidecar_undo_last",
                             "sidecar_discard_backups"})
        EXPECT_EQ(refused(name), "Choose a library folder first.") << name;
    EXPECT_EQ(refused("sidecar_view_for_photo", {{"photoId", 1}}), "Choose a library folder first.");
    EXPECT_FALSE(c.state.work_gate->load());
}

// Combines three things: sidecars with difficult content or names, a scan that is stopped at once,
// and the limit on stored failure lines.
TEST_F(SidecarTools, AStoppedScanForgetsNothingAndHostileSidecarsAreOnlyGraded) {
    // A sidecar whose entities would expand without end, and one named with quotes.
    photo("2024/03/bomb.jpg");
    std::string bomb = "<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY a \"aaaaaaaaaa\">";
    // The entity a is ten letters, and each one from b to j refers ten times to the one before.
    // Fully expanded, &j; would be ten to the tenth power letters, so a scan that expanded
    // entities would run out of memory or time here.
    for (char e = 'b'; e <= 'j'; ++e) {
        bomb += std::string("<!ENTITY ") + e + " \"";
        for (int k = 0; k < 10; ++k) bomb += std::string("&") + static_cast<char>(e - 1) + ";";
        bomb += "\">";
    }
    bomb += "]>" + packet("xmp:Label=\"&j;\"");
    write_file(at("2024/03/bomb.xmp"), bomb);
    photo("2024/03/it's \"mine\".jpg");
    write_file(at("2024/03/it's \"mine\".xmp"), packet("xmp:Rating=\"2\""));
    const Json d = finish("sidecar_scan_start")["detail"];
    EXPECT_EQ(d["phase"], "done");
    EXPECT_EQ(d["sidecars_found"], 2);
    // No image was written for this photo, so "missing" is the right grade. The name with both
    // kinds of quotes came through the SQL unchanged, as the lookup by its exact text shows.
    EXPECT_EQ(states().at("2024/03/it's \"mine\".xmp"), "missing");

    // Stop raised before the first photo: the run ends stopped and prunes nothing, even
    // though the sidecars it found before are gone now.
    fs::remove(at("2024/03/bomb.xmp"));
    auto conn = catalog();
    // Both flags are already raised when the scan is called, so it has to give up before its first
    // photo and choose between the two ways of ending.
    auto stop = core::make_flag(true);
    auto pause = core::make_flag(true);
    // Called directly and not through the dispatcher, because the flags must be up before the run
    // begins. The two callbacks do nothing, since the returned value holds all that is looked at.
    const auto end = sidecars::run_scan(
        conn, lib, stop, pause, [](uint64_t, uint64_t, const Json&) {}, [](const std::string&) {});
    EXPECT_EQ(end.end, "stopped");  // Stop wins over Pause
    EXPECT_TRUE(end.record.stopped_early);
    EXPECT_EQ(end.record.photos_examined, 0);
    // Both rows are still there although bomb.xmp was deleted. A stopped run has not looked
    // everywhere, so a sidecar it did not meet may well exist, and forgetting it would be wrong.
    EXPECT_EQ(states().size(), 2u);

    std::vector<std::string> errors;
    int64_t count = 0;
    // Sixty failures are counted, but just the first fifty lines are kept, so the last stored line
    // is number 49. A long run of failures keeps the list short and the count true.
    for (int i = 0; i < 60; ++i) sidecars::add_failure_line(errors, count, "line " + std::to_string(i));
    EXPECT_EQ(errors.size(), 50u);
    EXPECT_EQ(count, 60);
    EXPECT_EQ(errors.back(), "line 49");
}

// The second embed of the run meets a photo the first has already changed. A backup made at that
// point would hold the half-done state and not the original.
TEST_F(SidecarTools, TwoSidecarsOfOnePhotoInOneRunKeepTheFirstBackupSoUndoGivesTheOriginalBack) {
    meta_fixtures::exif_jpeg(at("IMG_1.JPG"), [](Exiv2::ExifData& ed) { ed["Exif.Image.Make"] = "Canon"; });
    photo("IMG_1.JPG");
    write_file(at("IMG_1.JPG.xmp"), packet("xmp:Rating=\"4\""));
    write_file(at("IMG_1.JPG.XMP"), packet("xmp:Label=\"Green\""));
    const std::string original = read_file(at("IMG_1.JPG"));
    (void)finish("sidecar_scan_start");
    const Json d = finish("sidecar_embed_start")["detail"];
    // "embedded" counts sidecars, so one photo gives 2, while backup_bytes equals the original's
    // size once: no second backup was made.
    EXPECT_EQ(d["embedded"], 2) << d.dump();
    EXPECT_EQ(d["backup_bytes"], static_cast<int64_t>(original.size()));
    const auto landed = xmp::parse_packet(*fullcopy_xmp::extract_jpeg_xmp(
        [&] { auto b = read_file(at("IMG_1.JPG")); return std::vector<uint8_t>(b.begin(), b.end()); }()));
    EXPECT_EQ(landed.rating, 4);
    EXPECT_EQ(landed.label, "Green");
    const Json undo = ok("sidecar_undo_last");
    // The undo counts photos, not sidecars, so this is 1 and both additions are gone together.
    EXPECT_EQ(undo["restored"], 1) << undo.dump();
    EXPECT_EQ(read_file(at("IMG_1.JPG")), original);
}

// A photo a later run embeds into again (its sidecar edited since the first run) keeps its
// bytes from before the first run within reach: the later run's undo gives them back, and the
// first run's undo still puts back the other photos it changed.
TEST_F(SidecarTools, ALaterRunIntoAPhotoAnEarlierRunChangedKeepsItsOriginalWithinTheUndosReach) {
    for (const char* f : {"IMG_1.JPG", "IMG_3.JPG"}) {
        meta_fixtures::exif_jpeg(at(f), [](Exiv2::ExifData& ed) { ed["Exif.Image.Make"] = "Canon"; });
        photo(f);
        write_file(at(std::string(f) + ".xmp"), packet("xmp:Rating=\"4\""));
    }
    const std::string original = read_file(at("IMG_1.JPG"));
    const std::string other_original = read_file(at("IMG_3.JPG"));
    (void)finish("sidecar_scan_start");
    ASSERT_EQ(finish("sidecar_embed_start")["detail"]["embedded"], 2);
    const std::string after_first = read_file(at("IMG_1.JPG"));
    ASSERT_NE(after_first, original);

    // Adds a label to the first photo's sidecar alone. The second sidecar keeps its fingerprint
    // and counts as already embedded, so the next run has one photo to do.
    write_file(at("IMG_1.JPG.xmp"), packet("xmp:Rating=\"4\" xmp:Label=\"Green\""));
    (void)finish("sidecar_scan_start");
    const Json second = finish("sidecar_embed_start")["detail"];
    ASSERT_EQ(second["run_id"], 2) << second.dump();
    ASSERT_EQ(second["embedded"], 1) << second.dump();
    ASSERT_NE(read_file(at("IMG_1.JPG")), after_first);

    // Undoing run 2 gives the bytes from before run 1, not the state between the runs. The photo's
    // oldest backup is carried along to the later run.
    const Json undo = ok("sidecar_undo_last");
    EXPECT_EQ(undo["run_id"], 2) << undo.dump();
    EXPECT_EQ(undo["restored"], 1) << undo.dump();
    EXPECT_EQ(read_file(at("IMG_1.JPG")), original) << "back as it was before any embed";
    EXPECT_NE(read_file(at("IMG_3.JPG")), other_original) << "the first run is not undone by the second's undo";

    // With run 2 taken back, the next undo reaches run 1. It restores one photo and not two,
    // because IMG_1.JPG was already put back and is left as it is.
    const Json first = ok("sidecar_undo_last");
    EXPECT_EQ(first["run_id"], 1) << first.dump();
    EXPECT_EQ(first["restored"], 1) << first.dump();
    EXPECT_EQ(read_file(at("IMG_3.JPG")), other_original);
    EXPECT_EQ(read_file(at("IMG_1.JPG")), original);
    EXPECT_FALSE(fs::exists(lib / ".orrerium/sidecar-backups/1")) << "every backup of the first run was used";
    EXPECT_TRUE(testing_support::library_is_consistent(lib, c.state.settings_copy()));
}

// Whatever already stands under the undo backup's name (here an older backup of the same run
// and photo) is kept byte for byte; the backup takes another name and the undo still works.
TEST_F(SidecarTools, AFileAtTheUndoBackupsNameIsKeptAndTheUndoStillPutsTheOriginalBack) {
    meta_fixtures::exif_jpeg(at("IMG_1.JPG"), [](Exiv2::ExifData& ed) { ed["Exif.Image.Make"] = "Canon"; });
    photo("IMG_1.JPG");
    write_file(at("IMG_1.JPG.xmp"), packet("xmp:Rating=\"4\""));
    const std::string original = read_file(at("IMG_1.JPG"));
    // The name a backup would normally take: the run's number as the folder, then the photo's id
    // with the file's extension. Both are 1 here, as this is the first run and the first photo.
    const fs::path held = lib / ".orrerium/sidecar-backups/1/1.JPG";
    fs::create_directories(held.parent_path());
    write_file(held, "an older backup that is the only copy of something");
    (void)finish("sidecar_scan_start");
    const Json d = finish("sidecar_embed_start")["detail"];
    EXPECT_EQ(d["run_id"], 1);
    EXPECT_EQ(d["embedded"], 1) << d.dump();
    EXPECT_EQ(read_file(held), "an older backup that is the only copy of something");
    EXPECT_NE(read_file(at("IMG_1.JPG")), original);
    const Json undo = ok("sidecar_undo_last");
    EXPECT_EQ(undo["restored"], 1) << undo.dump();
    EXPECT_EQ(read_file(at("IMG_1.JPG")), original);
    EXPECT_EQ(read_file(held), "an older backup that is the only copy of something");
}

// A writer that rewrote the photo after the embed (here a turn written into the file) keeps
// its change: the undo refuses, says why, and keeps the backup for later.
TEST_F(SidecarTools, UndoAfterALaterRotationKeepsTheRotationAndTheBackup) {
    meta_fixtures::exif_jpeg(at("IMG_2.JPG"), [](Exiv2::ExifData& ed) { ed["Exif.Image.Make"] = "Canon"; });
    const int64_t id = photo("IMG_2.JPG");
    write_file(at("IMG_2.JPG.xmp"), packet("xmp:Rating=\"5\""));
    (void)finish("sidecar_scan_start");
    ASSERT_EQ(finish("sidecar_embed_start")["detail"]["embedded"], 1);
    const std::string embedded = read_file(at("IMG_2.JPG"));
    const Json turned = ok("rotate_photo", {{"photoId", id}, {"turn", "right"}});
    // The Exif orientation 6 means that the picture is to be shown turned a quarter clockwise. The
    // turn is written as metadata into the same file, so its bytes are no longer those the embed
    // left.
    ASSERT_EQ(turned["orientation"], 6) << turned.dump();
    const std::string rotated = read_file(at("IMG_2.JPG"));
    ASSERT_NE(rotated, embedded) << "the turn is written into the file itself";

    const Json undo = ok("sidecar_undo_last");
    EXPECT_EQ(undo["restored"], 0) << undo.dump();
    EXPECT_EQ(undo["failed"], 1) << undo.dump();
    ASSERT_EQ(undo["errors"].size(), 1u) << undo.dump();
    const std::string line = undo["errors"][0];
    EXPECT_TRUE(line.starts_with("IMG_2.JPG: the file was changed after the embed")) << line;
    EXPECT_NE(line.find("that later change was kept"), std::string::npos) << line;
    EXPECT_EQ(read_file(at("IMG_2.JPG")), rotated);
    // The row stays "embedded" and its backup stays on disk. Were it marked undone, the way back
    // to the original would be lost without having been used.
    EXPECT_EQ(one_text("SELECT state FROM sidecar_embed WHERE photo_id=" + std::to_string(id)), "embedded");
    const std::string backup = one_text("SELECT backup_path FROM sidecar_embed WHERE photo_id=" + std::to_string(id));
    EXPECT_TRUE(fs::is_regular_file(backup)) << backup;
    EXPECT_TRUE(testing_support::library_is_consistent(lib, c.state.settings_copy()));
}

// The embed and its undo rewrite a photo's own file: whatever else stands at its place is
// refused, written into or through by neither, and the catalog stays as it was.
TEST_F(SidecarTools, AnotherFileAtThePhotosPlaceIsNeitherEmbeddedIntoNorPutBackOver) {
    meta_fixtures::exif_jpeg(at("2024/05/a.jpg"), [](Exiv2::ExifData& ed) { ed["Exif.Image.Make"] = "Canon"; });
    const int64_t a = photo("2024/05/a.jpg");
    write_file(at("2024/05/a.xmp"), packet("xmp:Rating=\"3\""));
    // A second, perfectly good JPEG with a different make and model. It has no sidecar, so it adds
    // nothing to the embed counts and serves as the other file to be put at the first photo's
    // place.
    meta_fixtures::exif_jpeg(at("2024/06/b.jpg"), [](Exiv2::ExifData& ed) {
        ed["Exif.Image.Make"] = "Nikon";
        ed["Exif.Image.Model"] = "A camera of another make";
    });
    photo("2024/06/b.jpg");
    const std::string other = read_file(at("2024/06/b.jpg"));
    (void)finish("sidecar_scan_start");  // the rows describe their files from here on
    consistency.opt_out("each case stands another file at the photo's place; the library is checked whole once "
                        "the photo's bytes are back");

    const fs::path place = at("2024/05/a.jpg");
    const fs::path aside = home.base() / "aside.jpg";
    // One string with everything the two commands could change about the photo: its hashes and
    // size, the embed rows with their states, its history, and its recorded file size. Comparing
    // it before and after shows that a refusal wrote none of these.
    const auto catalog_now = [&] {
        return one_text("SELECT hash || '|' || COALESCE(content_hash,'-') || '|' || size FROM photos WHERE id=" +
                        std::to_string(a)) +
               " " + one_text("SELECT group_concat(run_id || ':' || state, ',') FROM sidecar_embed") + " " +
               one_text("SELECT group_concat(kind, ',') FROM photo_events WHERE photo_id=" + std::to_string(a)) + " " +
               one_text("SELECT bytes FROM artifacts WHERE tier='original_copy' AND photo_id=" + std::to_string(a));
    };
    // The order matters. While the embed is being refused, no embed exists yet; the undo's round
    // first makes one, and so it has something to take back.
    const struct {
        const char* command;
        const char* count;  // the outcome the refusal is counted under
    } commands[] = {{"sidecar_embed_start", "failed"}, {"sidecar_undo_last", "failed"}};
    for (const auto& cmd : commands) {
        SCOPED_TRACE(cmd.command);
        if (std::string_view(cmd.command) == "sidecar_undo_last") {
            // Something to undo: the embed of the photo's own file.
            ASSERT_EQ(finish("sidecar_embed_start")["detail"]["embedded"], 1);
        }
        // The photo's bytes at the start of the round: the untouched file for the embed and the
        // embedded file for the undo. They are put back after each substitute, so all the
        // substitutes of a round meet the same starting point.
        const std::string bytes = read_file(place);
        for (const auto& sub : testing_support::place_substitutes(other)) {
            SCOPED_TRACE(sub.name);
            sub.apply(place, bytes, aside);
            const std::string standing = testing_support::what_stands_at(place);
            const std::string before = catalog_now();
            const auto folder = testing_support::names_under(place.parent_path());
            // Lists the library's private folder, where the backups are, to show that a refused
            // embed leaves no backup behind and a refused undo removes none.
            const auto backups = testing_support::names_under(lib / ".orrerium");

            Json d;
            if (std::string_view(cmd.command) == "sidecar_embed_start") d = finish(cmd.command)["detail"];
            else d = ok(cmd.command);
            // A vanished file is treated differently by the two commands: the embed counts the
            // photo as missing, while the undo reports it as a failure with a sentence like the
            // rest.
            if (sub.name == "nothing" && std::string_view(cmd.command) == "sidecar_embed_start") {
                EXPECT_EQ(d["missing"], 1) << d.dump();  // a photo without its file is counted as such
            } else {
                EXPECT_EQ(d[cmd.count], 1) << d.dump();
                ASSERT_EQ(d["errors"].size(), 1u) << d.dump();
                const std::string line = d["errors"][0];
                EXPECT_TRUE(line.starts_with("2024/05/a.jpg: Orrerium did not ")) << line;
                EXPECT_NE(line.find(sub.what), std::string::npos) << line;
                EXPECT_TRUE(line.ends_with("Nothing was changed.")) << line;
            }
            // Each command reports one of these two counts, so the absent one is read as 0.
            EXPECT_EQ(d.value("embedded", 0) + d.value("restored", 0), 0) << d.dump();
            EXPECT_EQ(testing_support::what_stands_at(place), standing);
            // The file aside exists for those substitutes that move the photo away or lead to it;
            // there it must still hold the photo's own bytes, unchanged.
            if (fs::exists(aside)) EXPECT_EQ(read_file(aside), bytes);  // nothing written through the link
            EXPECT_EQ(catalog_now(), before);
            EXPECT_EQ(testing_support::names_under(place.parent_path()), folder);
            EXPECT_EQ(testing_support::names_under(lib / ".orrerium"), backups) << "no backup made, none taken away";
            testing_support::restore_file(place, bytes);
            fs::remove(aside);
            EXPECT_TRUE(testing_support::library_is_consistent(lib, c.state.settings_copy()));
        }
    }
    // With its own bytes back the undo puts the photo's first bytes back.
    EXPECT_EQ(ok("sidecar_undo_last")["restored"], 1);
    // The rating came into the file with the embed, so the word must be gone again once the first
    // bytes are back.
    EXPECT_EQ(read_file(place).find("Rating"), std::string::npos);
    EXPECT_TRUE(testing_support::library_is_consistent(lib, c.state.settings_copy()));
}

// The same tools in a library whose folder name contains a quote. It has no finish() helper, so
// its test waits for the gate itself after each job.
class QuotedSidecarTools : public testing_support::QuotedLibraryTest {
  protected:
    testing_support::RecordingHost host;
};

TEST_F(QuotedSidecarTools, AnApostropheInTheLibraryPathChangesNothing) {
    meta_fixtures::exif_jpeg(lib / "o'brien.jpg", [](Exiv2::ExifData& ed) { ed["Exif.Image.Make"] = "Canon"; });
    write_file(lib / "o'brien.xmp", packet("xmp:Rating=\"2\""));
    // The doubled quotes are SQL's way of writing one apostrophe inside text; the stored name is
    // o'brien.jpg, as on disk.
    exec("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name) VALUES (1, 'h', 1, "
         "'2024-01-01 00:00:00', 2024, 1, 'o''brien.jpg', 'o''brien.jpg')");
    (void)ok("sidecar_scan_start");
    // The analysis reads what the scan stored, so it has to wait for the job to end. The same goes
    // for reading the photo after the embed.
    ASSERT_TRUE(testing_support::wait_gate_free(c.state));
    EXPECT_EQ(ok("sidecar_analyze")["ready"], 1);
    (void)ok("sidecar_embed_start");
    ASSERT_TRUE(testing_support::wait_gate_free(c.state));
    const auto read = xmp::parse_packet(*fullcopy_xmp::extract_jpeg_xmp(
        [&] { auto s = meta_fixtures::read_file(lib / "o'brien.jpg"); return std::vector<uint8_t>(s.begin(), s.end()); }()));
    EXPECT_EQ(read.rating, 2);
}

// A file of the user's under the name the embed's temporary used to have beside the photo
// keeps its bytes while the embed goes through, and no temporary or record of one is left.
TEST_F(SidecarTools, AFileOfTheUsersUnderTheOldTemporaryNameStaysWhileTheEmbedGoesThrough) {
    meta_fixtures::exif_jpeg(at("IMG_1.JPG"), [](Exiv2::ExifData& ed) { ed["Exif.Image.Make"] = "Canon"; });
    photo("IMG_1.JPG");
    write_file(at("IMG_1.xmp"), packet("xmp:Rating=\"4\""));
    write_file(at("IMG_1.qz_sidecar_tmp.JPG"), "the user's own IMG_1.qz_sidecar_tmp.JPG");
    (void)finish("sidecar_scan_start");
    const Json d = finish("sidecar_embed_start")["detail"];
    EXPECT_EQ(d["embedded"], 1) << d.dump();
    const auto landed = xmp::parse_packet(*fullcopy_xmp::extract_jpeg_xmp(
        [&] { auto b = read_file(at("IMG_1.JPG")); return std::vector<uint8_t>(b.begin(), b.end()); }()));
    EXPECT_EQ(landed.rating, 4);
    EXPECT_EQ(read_file(at("IMG_1.qz_sidecar_tmp.JPG")), "the user's own IMG_1.qz_sidecar_tmp.JPG");
    // Looks through the library folder for names of the form temporaries have now, and then makes
    // sure that no record of an unfinished replacement remains in the catalog.
    for (const auto& e : fs::directory_iterator(lib))
        EXPECT_FALSE(own_file::is_staging_name(e.path().filename().string())) << e.path();
    EXPECT_EQ(one_text("SELECT COUNT(*) FROM file_intents"), "0");
}

// A kill after the embed's temporary is written, before it replaces the photo: the next
// launch removes that temporary, by its record, and nothing else.
TEST_F(SidecarTools, AKillBeforeTheEmbedIsPlacedLeavesOnlyItsTemporaryWhichTheNextLaunchRemoves) {
    meta_fixtures::exif_jpeg(at("IMG_1.JPG"), [](Exiv2::ExifData& ed) { ed["Exif.Image.Make"] = "Canon"; });
    photo("IMG_1.JPG");
    write_file(at("IMG_1.xmp"), packet("xmp:Rating=\"4\""));
    write_file(at("IMG_1.qz_sidecar_tmp.JPG"), "the user's own IMG_1.qz_sidecar_tmp.JPG");
    // Shaped like one of the embed's temporaries, but no record mentions it. It has to survive the
    // repair, because the repair goes by the recorded names and not by how a name looks.
    write_file(at(".qz-own-" + std::string(32, '0') + "-IMG_1.JPG"), "a look-alike of a temporary's name");
    (void)finish("sidecar_scan_start");
    // Names and contents of the regular files directly in the library folder. Comparing two such
    // maps shows an added, removed or changed file alike.
    const auto beside = [&] {
        std::map<std::string, std::string> out;
        for (const auto& e : fs::directory_iterator(lib))
            if (e.is_regular_file()) out[e.path().filename().string()] = read_file(e.path());
        return out;
    };
    const auto before = beside();

    const auto repaired = testing_support::killed_at_the_temporary_then_repaired(
        lib, c.state.settings_copy(), [&](catalog::Connection& conn) {
            // One flag that is never raised serves as both stop and pause, so nothing but the kill
            // can end the run early.
            const auto never = std::make_shared<std::atomic<bool>>(false);
            (void)sidecars::run_embed(conn, lib, 1, never, never, [](uint64_t, uint64_t, const Json&) {},
                                      [](const std::string&) {});
        });
    // "reversed" means that the unfinished step was taken back: the photo still had its old bytes,
    // so the temporary was removed and the embed did not take place. A kill after the rename is
    // "completed" instead, as the next test shows.
    EXPECT_EQ(repaired.reversed, 1) << fmt::format("{}", fmt::join(repaired.notes, "\n"));
    EXPECT_EQ(repaired.stuck, 0);
    EXPECT_EQ(beside(), before);
    EXPECT_EQ(one_text("SELECT COUNT(*) FROM file_intents"), "0");

    // The sidecar is still ready after the repair, so a normal run embeds it, without a new scan.
    EXPECT_EQ(finish("sidecar_embed_start")["detail"]["embedded"], 1);
    EXPECT_EQ(read_file(at("IMG_1.qz_sidecar_tmp.JPG")), "the user's own IMG_1.qz_sidecar_tmp.JPG");
}

// A kill right after the embed's new bytes were renamed over the photo, before its rows were
// written: the next launch finds exactly those bytes there and records them with the rest of
// the embed (the undo's row and backup, the photo's history), so the undo still gives the
// photo's own bytes back.
TEST_F(SidecarTools, AKillAfterTheEmbedIsPlacedIsRecordedWholeAndCanStillBeUndone) {
    meta_fixtures::exif_jpeg(at("IMG_1.JPG"), [](Exiv2::ExifData& ed) { ed["Exif.Image.Make"] = "Canon"; });
    const int64_t id = photo("IMG_1.JPG");
    {
        auto conn = catalog();
        // photo() gave the row an invented hash and size. Here it is made to describe the real
        // file, so that the catalog and the disk agree before the kill and the later comparison of
        // the two means something.
        testing_support::describe_file(conn, id, read_file(at("IMG_1.JPG")));
    }
    write_file(at("IMG_1.xmp"), packet("xmp:Rating=\"4\""));
    (void)finish("sidecar_scan_start");
    const std::string before = read_file(at("IMG_1.JPG"));

    // The helper ends the run right after the rename and then carries out the repair of the next
    // launch. If the embed returned all the same, ::_exit would end that process at once, without
    // any cleanup that could hide an unfinished state.
    const auto repaired = testing_support::killed_after_the_rename_then_repaired(
        lib, c.state.settings_copy(), [&](catalog::Connection& conn) {
            const auto never = std::make_shared<std::atomic<bool>>(false);
            (void)sidecars::run_embed(conn, lib, 1, never, never, [](uint64_t, uint64_t, const Json&) {},
                                      [](const std::string&) {});
            ::_exit(5);
        });
    EXPECT_EQ(repaired.completed, 1) << fmt::format("{}", fmt::join(repaired.notes, "\n"));
    EXPECT_EQ(repaired.stuck, 0);
    const std::string after = read_file(at("IMG_1.JPG"));
    ASSERT_NE(after, before);
    const std::string after_hash = platform::blake3_hex(std::span(reinterpret_cast<const uint8_t*>(after.data()), after.size()));
    // The digest and size are taken from the file as it stands now. The repaired row has to hold
    // the same values, because the undo later uses them to see that nobody changed the photo after
    // the embed.
    EXPECT_EQ(one_text("SELECT after_hash||'|'||after_bytes||'|'||state FROM sidecar_embed"),
              fmt::format("{}|{}|embedded", after_hash, after.size()));
    EXPECT_EQ(read_file(fs::path(one_text("SELECT backup_path FROM sidecar_embed"))), before);
    EXPECT_EQ(one_text(fmt::format("SELECT content_hash FROM photos WHERE id={}", id)), after_hash);
    EXPECT_EQ(one_text("SELECT COUNT(*) FROM file_intents"), "0");
    EXPECT_TRUE(testing_support::library_is_consistent(lib, c.state.settings_copy()));

    const Json undo = ok("sidecar_undo_last");
    EXPECT_EQ(undo["restored"], 1) << undo.dump();
    EXPECT_EQ(read_file(at("IMG_1.JPG")), before);
}

// An undo while another program holds the catalog's write lock: nothing can be recorded, so
// every file and backup is left exactly as the embed left it, and no photo is counted put back.
// Once the catalog can be written, the same undo puts both back.
TEST_F(SidecarTools, AnUndoThatCannotWriteTheCatalogLeavesEveryFileAndBackupAsItIs) {
    for (const char* f : {"IMG_1.JPG", "IMG_2.JPG"}) {
        meta_fixtures::exif_jpeg(at(f), [](Exiv2::ExifData& ed) { ed["Exif.Image.Make"] = "Canon"; });
        photo(f);
        write_file(at(fs::path(f).replace_extension("xmp").string()), packet("xmp:Rating=\"4\""));
    }
    // Kept from before the embed for the final comparison. The bytes after the embed are kept too,
    // since the undo that fails has to leave exactly those.
    const std::string one = read_file(at("IMG_1.JPG")), two = read_file(at("IMG_2.JPG"));
    (void)finish("sidecar_scan_start");
    ASSERT_EQ(finish("sidecar_embed_start")["detail"]["embedded"], 2);
    const std::string one_embedded = read_file(at("IMG_1.JPG")), two_embedded = read_file(at("IMG_2.JPG"));

    {
        auto holder = catalog();
        // BEGIN IMMEDIATE takes SQLite's write lock at once, without writing anything. Other
        // connections can still read, so the undo finds its rows but cannot record a change.
        ASSERT_TRUE(holder.exec("BEGIN IMMEDIATE"));
        auto conn = catalog();
        // With a timeout of zero, a locked catalog is an immediate failure. Otherwise the undo
        // would wait for a lock that this same thread will not release until the undo returns.
        ASSERT_TRUE(conn.set_busy_timeout(0));
        before_act();
        const auto out = sidecars::undo_last_run(conn, lib);
        EXPECT_EQ(out.restored, 0);
        // Both photos are tried and both are reported. The intention has to be recorded before a
        // file is touched, and as that already fails, neither file is replaced.
        EXPECT_EQ(out.failed, 2);
        ASSERT_EQ(out.errors.size(), 2u);
        EXPECT_NE(out.errors[0].find("could not record putting the file back, so it was left as it is"),
                  std::string::npos)
            << out.errors[0];
        // Gives the lock back, so that the undo at the end can write.
        ASSERT_TRUE(holder.exec("ROLLBACK"));
    }
    EXPECT_EQ(read_file(at("IMG_1.JPG")), one_embedded);
    EXPECT_EQ(read_file(at("IMG_2.JPG")), two_embedded);
    EXPECT_EQ(one_text("SELECT group_concat(state) FROM sidecar_embed"), "embedded,embedded");
    for (const char* id : {"1", "2"})
        EXPECT_TRUE(fs::is_regular_file(one_text(std::string("SELECT backup_path FROM sidecar_embed WHERE photo_id=") + id)));
    EXPECT_TRUE(testing_support::library_is_consistent(lib, c.state.settings_copy()));

    const Json undo = ok("sidecar_undo_last");
    EXPECT_EQ(undo["restored"], 2) << undo.dump();
    EXPECT_EQ(read_file(at("IMG_1.JPG")), one);
    EXPECT_EQ(read_file(at("IMG_2.JPG")), two);
    EXPECT_EQ(one_text("SELECT group_concat(state) FROM sidecar_embed"), "undone,undone");
}

// A kill right after the first photo's old bytes were renamed back over it, before its rows
// followed: the next launch finds exactly those bytes there and records them with the rest of
// the undo, and the next undo puts the second photo back.
TEST_F(SidecarTools, AKillAfterTheFirstFileIsPutBackIsRecordedWholeAtTheNextLaunch) {
    for (const char* f : {"IMG_1.JPG", "IMG_2.JPG"}) {
        meta_fixtures::exif_jpeg(at(f), [](Exiv2::ExifData& ed) { ed["Exif.Image.Make"] = "Canon"; });
        photo(f);
        write_file(at(fs::path(f).replace_extension("xmp").string()), packet("xmp:Rating=\"4\""));
    }
    // Keyed by photo id: IMG_1.JPG was added first and has id 1, IMG_2.JPG has id 2.
    const std::map<int64_t, std::string> before{{1, read_file(at("IMG_1.JPG"))}, {2, read_file(at("IMG_2.JPG"))}};
    (void)finish("sidecar_scan_start");
    ASSERT_EQ(finish("sidecar_embed_start")["detail"]["embedded"], 2);
    const std::map<int64_t, std::string> embedded{{1, read_file(at("IMG_1.JPG"))}, {2, read_file(at("IMG_2.JPG"))}};

    before_act();
    const auto repaired = testing_support::killed_after_the_rename_then_repaired(
        lib, c.state.settings_copy(), [&](catalog::Connection& conn) {
            (void)sidecars::undo_last_run(conn, lib);
            ::_exit(5);
        });
    EXPECT_EQ(repaired.completed, 1) << fmt::format("{}", fmt::join(repaired.notes, "\n"));
    EXPECT_EQ(repaired.stuck, 0);
    EXPECT_EQ(one_text("SELECT COUNT(*) FROM file_intents"), "0");
    // The test does not rely on which photo the undo takes first. It asks the catalog which one is
    // undone and derives the other: the ids are 1 and 2, so 3 minus one of them gives the other.
    const std::string undone = one_text("SELECT photo_id FROM sidecar_embed WHERE state='undone'");
    ASSERT_TRUE(undone == "1" || undone == "2") << undone;
    const int64_t first = std::stoll(undone), second = 3 - first;
    const auto file_of = [&](int64_t id) { return at(fmt::format("IMG_{}.JPG", id)); };
    EXPECT_EQ(read_file(file_of(first)), before.at(first));
    EXPECT_EQ(read_file(file_of(second)), embedded.at(second));
    EXPECT_EQ(one_text(fmt::format("SELECT state FROM sidecar_embed WHERE photo_id={}", second)), "embedded");
    // The last entry in the photo's history is the one for the undo. It was written by the repair,
    // since the kill came before the undo could write it.
    EXPECT_EQ(one_text(fmt::format("SELECT kind FROM photo_events WHERE photo_id={} ORDER BY id DESC LIMIT 1", first)),
              "restored");
    EXPECT_TRUE(testing_support::library_is_consistent(lib, c.state.settings_copy()));

    const Json undo = ok("sidecar_undo_last");
    // One photo is left to put back. The one the repair completed is not counted again, and its
    // bytes stay as they are.
    EXPECT_EQ(undo["restored"], 1) << undo.dump();
    EXPECT_EQ(undo["failed"], 0) << undo.dump();
    EXPECT_EQ(read_file(file_of(first)), before.at(first));
    EXPECT_EQ(read_file(file_of(second)), before.at(second));
}

// The catalog taken by another program right after the embed's new bytes were renamed over the
// photo: the photo is not counted embedded, and its record stays for the next launch, which
// finds exactly those bytes there and records them with the rest of the embed.
TEST_F(SidecarTools, AnEmbedWhoseRowsCannotFollowIsRecordedAtTheNextLaunch) {
    meta_fixtures::exif_jpeg(at("IMG_1.JPG"), [](Exiv2::ExifData& ed) { ed["Exif.Image.Make"] = "Canon"; });
    const int64_t id = photo("IMG_1.JPG");
    write_file(at("IMG_1.xmp"), packet("xmp:Rating=\"4\""));
    const std::string before = read_file(at("IMG_1.JPG"));
    (void)finish("sidecar_scan_start");

    // Two connections to one catalog: one plays the other program that takes the lock, the other
    // does the embed and later the repair.
    auto holder = catalog();
    auto conn = catalog();
    ASSERT_TRUE(conn.set_busy_timeout(0));
    // Runs at the moment the new bytes have taken the photo's place. The lock is taken there and
    // not earlier, because the embed must still be able to record its intention before the rename;
    // what fails is the writing of the rows after it.
    own_file::observe_temporary_placed([&](const fs::path&) { ASSERT_TRUE(holder.exec("BEGIN IMMEDIATE")); });
    before_act();
    const auto never = std::make_shared<std::atomic<bool>>(false);
    const auto end = sidecars::run_embed(conn, lib, 1, never, never, [](uint64_t, uint64_t, const Json&) {},
                                         [](const std::string&) {});
    // The observer refers to a local variable of this test, so it is removed before that variable
    // is gone and before any other file is placed.
    own_file::observe_temporary_placed({});
    ASSERT_TRUE(holder.exec("ROLLBACK"));
    EXPECT_EQ(end.record.embedded, 0);
    // The photo does have its new bytes on disk, yet it counts as failed, since the catalog does
    // not know of them. The intention's record is what allows this to be settled later.
    EXPECT_EQ(end.record.failed, 1);
    ASSERT_EQ(end.record.errors.size(), 1u);
    EXPECT_NE(end.record.errors[0].find("the catalog could not follow"), std::string::npos) << end.record.errors[0];
    EXPECT_EQ(one_text("SELECT COUNT(*) FROM file_intents"), "1");

    // Does by hand what a launch does: first the handling for this kind of record is registered,
    // then the records are gone through. Here the embed's rows are completed from the record, and
    // the undo afterwards works as after an ordinary run.
    own_file::register_temporary_recovery();
    const auto repaired =
        move_intent::recover(conn, move_intent::launch_roots(conn, lib, c.state.settings_copy()));
    EXPECT_EQ(repaired.completed, 1) << fmt::format("{}", fmt::join(repaired.notes, "\n"));
    EXPECT_EQ(one_text(fmt::format("SELECT state FROM sidecar_embed WHERE photo_id={}", id)), "embedded");
    EXPECT_TRUE(testing_support::library_is_consistent(lib, c.state.settings_copy()));
    const Json undo = ok("sidecar_undo_last");
    EXPECT_EQ(undo["restored"], 1) << undo.dump();
    EXPECT_EQ(read_file(at("IMG_1.JPG")), before);
}

}  // namespace
