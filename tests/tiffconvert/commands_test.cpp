// The TIFF conversion commands through the dispatcher, as Settings › Health & tools calls
// them: the status, the run with its files, names and queue, and recycling a converted
// source TIFF once its JPEG is proven in the library.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <jpeglib.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csetjmp>
#include <exiv2/exiv2.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "fullcopy/jpeg_xmp.h"
#include "jobs/gate.h"
#include "library/destination.h"
#include "platform/digest.h"
#include "settings/published.h"
#include "support/derived_rows.h"
#include "support/libtiff_files.h"
#include "support/photo_fixtures.h"
#include "library/move_intent.h"
#include "support/library_test.h"
#include "support/test_child.h"
#include "recycle/mass_run.h"
#include "support/second_mount.h"
#include "support/temp_dir.h"
#include "support/tiff_builder.h"
#include "tiffconvert/commands.h"
#include "tiffconvert/convert.h"
#include "tiffconvert/pending.h"
#include "tiffconvert/structure.h"
#include "undo/restore_job.h"

namespace tiffconvert_commands_test {

namespace fs = std::filesystem;
using core::Json;

// The folder a conversion writes into, made and held as the command holds it.
library::HeldFolder held_folder(const fs::path& p) {
    fs::create_directories(p);
    auto held = library::HeldFolder::open(p);
    EXPECT_TRUE(held) << p;
    return held ? std::move(*held) : library::HeldFolder();
}

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string hash_of(const std::string& bytes) {
    return platform::blake3_hex(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// A scan in a folder of its own, proven by the bytes it holds now, as a photo's row proves it.
tiffconvert::Scan scan_in(const fs::path& file) {
    const std::string bytes = read_text(file);
    return {file, [file, size = bytes.size(), hash = hash_of(bytes)] {
                return file_guard::prove_file_named(file_guard::Roots::library_only(file.parent_path()), file.filename(),
                                                    size, hash, file_guard::Act::Export);
            }};
}

void set_artist(const fs::path& file, const std::string& artist) {
    auto image = Exiv2::ImageFactory::open(file.string());
    image->readMetadata();
    image->exifData()["Exif.Image.Artist"] = artist;
    image->writeMetadata();
}

struct Decoded {
    uint32_t width = 0, height = 0;
    int components = 0;
    std::vector<uint8_t> pixels;
    std::vector<uint8_t> icc;
};

struct JumpError {
    jpeg_error_mgr base;
    std::jmp_buf jump;
};

// libjpeg's own reading of the file: its size, its pixels and its colour profile.
std::optional<Decoded> decode_jpeg(const fs::path& p) {
    const std::string bytes = read_text(p);
    jpeg_decompress_struct cinfo{};
    JumpError err{};
    cinfo.err = jpeg_std_error(&err.base);
    err.base.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<JumpError*>(c->err)->jump, 1); };
    Decoded out;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return std::nullopt;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    jpeg_save_markers(&cinfo, JPEG_APP0 + 2, 0xFFFF);
    jpeg_read_header(&cinfo, TRUE);
    JOCTET* icc = nullptr;
    unsigned int icc_len = 0;
    if (jpeg_read_icc_profile(&cinfo, &icc, &icc_len)) {
        out.icc.assign(icc, icc + icc_len);
        std::free(icc);
    }
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    out.width = cinfo.output_width;
    out.height = cinfo.output_height;
    out.components = cinfo.num_components;
    out.pixels.resize(std::size_t{out.width} * out.height * 3);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = out.pixels.data() + std::size_t{cinfo.output_scanline} * out.width * 3;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return out;
}

const std::string kPacket =
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
    "<rdf:Description xmlns:dc=\"http://purl.org/dc/elements/1.1/\" dc:format=\"scan\"/></rdf:RDF></x:xmpmeta>";

class TiffConvert : public testing_support::LibraryTest {
  protected:
    fs::path data_home() const { return home.data_home(); }
    fs::path dest() const { return data_home() / "tiff-converted"; }
    fs::path pending_file() const { return data_home() / "pending" / "tiff-convert-pending.json"; }

    // A TIFF in the library with its catalog row.
    fs::path tiff(const std::string& rel, const libtiff_files::Shape& shape = {}) {
        const fs::path p = lib / rel;
        fs::create_directories(p.parent_path());
        libtiff_files::write(p, shape);
        photo_row(rel, fmt::format("{:064x}", std::hash<std::string>{}(rel)));
        return p;
    }
    int64_t photo_row(const std::string& rel, const std::string& hash) {
        auto conn = catalog();
        auto ok = conn.exec(fmt::format(
            "INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name) VALUES "
            "('{}', 1, '2024-05-01 10:00:00', 2024, 5, '{}', '{}')",
            hash, rel, fs::path(rel).filename().string()));
        EXPECT_TRUE(ok) << ok.error();
        return conn.last_insert_rowid();
    }
    std::vector<tiffconvert::PendingTiffConversion> pending() const { return tiffconvert::load_pending(pending_file()); }
};

TEST_F(TiffConvert, StatusCountsTheLibrarysTiffsAndSaysWhatTheRuleDecided) {
    const fs::path flat = tiff("2024/05/flat.tif");
    tiff("2024/05/deep.TIFF", {.bits = 16});
    tiff("2024/05/pages.TiFf", {.pages = 2});
    tiff("2024/05/big.tif", {.bigtiff = true});  // a BigTIFF is no source at all
    fs::create_directories(lib / "2024/06");
    std::ofstream(lib / "2024/06/not.tif") << "\xFF\xD8\xFF\xE0 a JPEG named .tif";
    photo_row("2024/06/not.tif", "h-not");
    std::ofstream(lib / "2024/06/.tif") << "II*";
    photo_row("2024/06/.tif", "h-bare");
    // The protected copy is never a source: a JPEG photo whose protected copy is a TIFF is
    // not listed.
    const fs::path backup = home.base() / "backup/p.tif";
    fs::create_directories(backup.parent_path());
    libtiff_files::write(backup, {});
    fs::copy_file(backup, lib / "2024/06/p.jpg");
    const int64_t p = photo_row("2024/06/p.jpg", "h-p");
    exec(fmt::format("INSERT INTO originals_files(photo_id, hash, bytes, vault_path) VALUES ({}, 'h-p', 1, '{}')", p,
                     backup.string()));

    const Json status = ok("tiff_convert_status");
    EXPECT_EQ(status["tiffs_found"], 3);
    EXPECT_EQ(status["classified"], 3);
    EXPECT_EQ(status["convertible"], 1);
    EXPECT_EQ(status["keep_as_is"], 2);
    EXPECT_EQ(status["not_yet_classified"], 0);
    EXPECT_EQ(status["dest_dir"], dest().string());
    EXPECT_EQ(status["quality"], 92);
    EXPECT_EQ(status["quality_note"], "");
    ASSERT_EQ(status["sample"].size(), 3u);
    EXPECT_EQ(status["sample"][0]["path"], flat.string());
    EXPECT_EQ(status["sample"][0]["target"], "jpeg");
    EXPECT_EQ(status["sample"][1]["target"], "keep");
    EXPECT_EQ(status["sample"][1]["why"].size(), 1u);

    auto s = c.state.settings_copy();
    s.full_copy_quality = settings::FullCopyQuality::Tiff;
    c.state.replace_settings(s);
    const Json tiff_setting = ok("tiff_convert_status");
    EXPECT_EQ(tiff_setting["quality"], 95);
    EXPECT_NE(tiff_setting["quality_note"].get<std::string>().find("Converting a TIFF into a TIFF"), std::string::npos);

    s.library_root.reset();
    c.state.replace_settings(s);
    EXPECT_EQ(refused("tiff_convert_status"), "Choose a library folder first.");
    EXPECT_EQ(refused("tiff_convert_run", {{"limit", nullptr}}), "Choose a library folder first.");
}

// A scan is judged and converted only as the file its photo's row means: a link at its place, a
// scan of someone's of the same length there, or a link put at a folder on its way gives the
// status no verdict for the photo (it is not classified) and the run no JPEG, only the guard's
// sentence; what stands there is never read as the photo, and stays as it was.
TEST_F(TiffConvert, AScanThatIsNotTheFileItsRowMeansIsNeitherJudgedNorConverted) {
    consistency.opt_out("the test puts other files at the scan's place on purpose; it ends with the check once the "
                        "scan is back");
    const fs::path scan = tiff("2024/05/scan.tif");
    const std::string original = read_text(scan);
    {
        auto conn = catalog();
        testing_support::describe_file(conn, **conn.query_int("SELECT id FROM photos WHERE rel_path='2024/05/scan.tif'"),
                                       original);
    }
    // Someone's scan: the same structure and length, other pixels.
    std::string other = original;
    for (std::size_t i = other.size() / 2; i < other.size() / 2 + 32; ++i) other[i] = static_cast<char>(other[i] ^ 0x33);
    const fs::path theirs = home.base() / "theirs";
    fs::create_directories(theirs);
    std::ofstream(theirs / "scan.tif", std::ios::binary) << other;
    const fs::path folder = lib / "2024/05", aside = home.base() / "folder-aside";
    const struct {
        const char* what;
        std::function<void()> put, back;
    } cases[] = {
        {"a link to someone's scan at its place",
         [&] {
             fs::remove(scan);
             fs::create_symlink(theirs / "scan.tif", scan);
         },
         [&] {
             fs::remove(scan);
             std::ofstream(scan, std::ios::binary) << original;
         }},
        {"someone's scan of the same length at its place",
         [&] { std::ofstream(scan, std::ios::binary | std::ios::trunc) << other; },
         [&] { std::ofstream(scan, std::ios::binary | std::ios::trunc) << original; }},
        {"a link to someone's folder at a folder on its way",
         [&] {
             fs::rename(folder, aside);
             fs::create_directory_symlink(theirs, folder);
         },
         [&] {
             fs::remove(folder);
             fs::rename(aside, folder);
         }},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        k.put();
        const Json status = ok("tiff_convert_status");
        EXPECT_EQ(status["tiffs_found"], 1) << status.dump();
        EXPECT_EQ(status["classified"], 0) << status.dump();
        EXPECT_EQ(status["not_yet_classified"], 1);
        EXPECT_EQ(status["sample"], Json::array());
        const Json run = ok("tiff_convert_run", {{"limit", nullptr}});
        EXPECT_EQ(run["converted_to_jpeg"], 0) << run.dump();
        ASSERT_EQ(run["errors"].size(), 1u) << run.dump();
        EXPECT_EQ(run["errors"][0].get<std::string>().rfind(scan.string() + " \u2014 not converted: ", 0), 0u)
            << run["errors"][0];
        EXPECT_FALSE(fs::exists(dest() / "scan.jpg"));
        EXPECT_TRUE(pending().empty());
        EXPECT_TRUE(read_text(theirs / "scan.tif") == other);
        k.back();
    }
    // The scan itself, back in place, is judged and converted.
    EXPECT_EQ(ok("tiff_convert_status")["classified"], 1);
    EXPECT_EQ(ok("tiff_convert_run", {{"limit", nullptr}})["converted_to_jpeg"], 1);
    EXPECT_TRUE(read_text(scan) == original);
    EXPECT_TRUE(testing_support::library_is_consistent(lib, c.state.settings_copy()));
}

TEST_F(TiffConvert, RunWritesAJpegThatKeepsTheScansPictureProfileExifAndXmp) {
    const std::vector<uint8_t> icc = photo_fixtures::adobe_rgb_icc();
    const fs::path scan = tiff("2024/05/scan.tif", {.icc = icc});
    {
        auto image = Exiv2::ImageFactory::open(scan.string());
        image->readMetadata();
        image->exifData()["Exif.Image.Artist"] = "Grandad";
        image->writeMetadata();
    }
    std::ofstream(lib / "2024/05/scan.xmp") << kPacket;
    const std::string tiff_bytes = read_text(scan);
    tiff("2024/05/deep.tif", {.bits = 16});

    const Json run = ok("tiff_convert_run", {{"limit", nullptr}});
    EXPECT_EQ(run["scanned"], 2);
    EXPECT_EQ(run["converted_to_jpeg"], 1);
    EXPECT_EQ(run["kept"], 1);
    ASSERT_EQ(run["kept_notes"].size(), 1u);
    EXPECT_EQ(run["kept_notes"][0].get<std::string>().rfind((lib / "2024/05/deep.tif").string() + " \u2014 16-bit", 0), 0u);
    EXPECT_EQ(run["errors"], Json::array());
    EXPECT_EQ(run["dest_dir"], dest().string());
    EXPECT_EQ(run["queued_for_import"], true) << run["queue_note"];
    EXPECT_EQ(run["queue_note"],
              "The converted copies are queued. Open Import and press Start to bring them into the vault the ordinary way.");
    EXPECT_EQ(run["quality"], 92);

    const fs::path jpeg = dest() / "scan.jpg";
    auto decoded = decode_jpeg(jpeg);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, 40u);
    EXPECT_EQ(decoded->height, 30u);
    EXPECT_EQ(decoded->components, 3);
    EXPECT_EQ(decoded->icc, icc);
    // The pixels are the scan's, within what quality 92 loses.
    double error = 0;
    for (uint32_t y = 0; y < 30; ++y)
        for (uint32_t x = 0; x < 40; ++x)
            for (uint16_t s = 0; s < 3; ++s)
                error += std::abs(int(decoded->pixels[(std::size_t{y} * 40 + x) * 3 + s]) - int(libtiff_files::pattern(x, y, s)));
    EXPECT_LT(error / (40 * 30 * 3), 4.0);

    const std::string jpeg_bytes = read_text(jpeg);
    const std::span<const uint8_t> span(reinterpret_cast<const uint8_t*>(jpeg_bytes.data()), jpeg_bytes.size());
    EXPECT_EQ(fullcopy_xmp::extract_jpeg_xmp(span), kPacket);
    EXPECT_EQ(read_text(dest() / "scan.xmp"), kPacket);
    {
        auto image = Exiv2::ImageFactory::open(jpeg.string());
        image->readMetadata();
        EXPECT_EQ(image->exifData()["Exif.Image.Artist"].toString(), "Grandad");
        EXPECT_EQ(image->exifData().findKey(Exiv2::ExifKey("Exif.Image.StripOffsets")), image->exifData().end());
    }
    EXPECT_EQ(read_text(scan), tiff_bytes);  // the source is untouched

    auto list = pending();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].source_tiff, scan.string());
    EXPECT_EQ(list[0].staged_jpeg, jpeg.string());
    EXPECT_EQ(list[0].jpeg_hash, platform::blake3_hex(span));
    EXPECT_FALSE(list[0].recycled);
    EXPECT_FALSE(fs::exists(pending_file().string() + ".tmp"));
    for (const auto& e : fs::directory_iterator(dest()))
        EXPECT_EQ(e.path().string().find("qz_tiffconvert_tmp"), std::string::npos) << e.path();

    // Again: the scan is converted already and its JPEG still waits for the import, so it is
    // passed over and no second copy is made.
    const Json again = ok("tiff_convert_run", {{"limit", nullptr}});
    EXPECT_EQ(again["converted_to_jpeg"], 0);
    EXPECT_EQ(again["already_converted"], 1);
    EXPECT_EQ(read_text(jpeg), jpeg_bytes);
    EXPECT_FALSE(fs::exists(dest() / "scan (2).jpg"));
    EXPECT_EQ(pending(), list);

    // Once that JPEG is gone (taken away by hand), the scan is converted again.
    fs::remove(jpeg);
    const Json third = ok("tiff_convert_run", {{"limit", nullptr}});
    EXPECT_EQ(third["converted_to_jpeg"], 1);
    EXPECT_EQ(third["already_converted"], 0);
    EXPECT_EQ(third["queued_for_import"], true);
    EXPECT_EQ(third["queue_note"], "That folder was already in the import queue; the new copies are in it. Open Import and press Start.");
    list = pending();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(fs::exists(list[0].staged_jpeg));
}

// The import brings a JPEG in with whatever stands at its side files' names. A file already
// there (an earlier photograph's sidecar or export JSON left in the folder) is never the
// converted copy's: the copy takes a name none of whose side-file names is taken, so it is not
// imported with another photograph's keywords, captions and dates, and the scan's own packet
// lands beside it.
TEST_F(TiffConvert, ACopyIsNeverNamedBesideASideFileThatIsNotItsOwn) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a", "a.xmp"}, {"b", "b.jpg.xmp"}, {"c", "c.XMP"}, {"d", "d.jpg.json"}, {"e", "e.json"}};
    for (const auto& [stem, stranger] : cases) {
        tiff("2024/05/" + stem + ".tif");
        std::ofstream(lib / "2024/05" / (stem + ".xmp")) << kPacket;
        fs::create_directories(dest());
        std::ofstream(dest() / stranger) << "another photograph's " << stranger;
    }
    const Json run = ok("tiff_convert_run", {{"limit", nullptr}});
    EXPECT_EQ(run["converted_to_jpeg"], cases.size()) << run.dump();
    for (const auto& [stem, stranger] : cases) {
        SCOPED_TRACE(stranger);
        EXPECT_EQ(read_text(dest() / stranger), "another photograph's " + stranger);
        EXPECT_FALSE(fs::exists(dest() / (stem + ".jpg")));
        const fs::path jpeg = dest() / (stem + " (2).jpg");
        EXPECT_TRUE(decode_jpeg(jpeg));
        EXPECT_EQ(read_text(dest() / (stem + " (2).xmp")), kPacket);
    }
    EXPECT_TRUE(testing_support::library_is_consistent(lib, c.state.settings_copy()));
}

// The side file that travels with a scan is the one the catalog pairs with its photo, read as
// the bytes its row records: its own under a free name (its name was taken when it came) goes,
// and a file at its side-file name that is not its own (no row's while its row names another,
// another photo's), or its own changed since its row was written, gives the copy nothing.
TEST_F(TiffConvert, TheSideFileThatTravelsIsTheOneItsRowProves) {
    const std::string stranger = std::string(kPacket).replace(kPacket.find("scan"), 4, "somebody else's");
    struct Case {
        const char* what;
        const char* own;        // its side file, recorded by its row holding kPacket (none: it has none)
        bool own_changed;       // ... but holding other bytes now
        const char* at_name;    // a stranger's packet at this name beside it
        bool at_name_recorded;  // ... recorded as another photo's side file
        bool travels;           // kPacket goes with the copy (else no side file at all)
    };
    const Case cases[] = {
        {"its own under a free name, a file no row records at its name", "scan1.tif_0001.xmp", false, "scan1.xmp", false,
         true},
        {"another photo's side file at its name", nullptr, false, "scan2.xmp", true, false},
        {"its own, changed since its row was written", "scan3.xmp", true, nullptr, false, false},
    };
    const fs::path folder = lib / "2024/05";
    const auto record = [&](int64_t photo, const fs::path& side) {
        exec(fmt::format("INSERT INTO photo_companions(photo_id, kind, source_name, path, staged, bytes, hash) VALUES "
                         "({}, 'xside', 'scan.xmp', '{}', 0, {}, '{}')",
                         photo, side.string(), kPacket.size(),
                         platform::blake3_hex(std::span(reinterpret_cast<const uint8_t*>(kPacket.data()), kPacket.size()))));
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string name = fmt::format("scan{}", ++n);
        fs::create_directories(folder);
        libtiff_files::write(folder / (name + ".tif"), {});
        const int64_t photo = photo_row("2024/05/" + name + ".tif", fmt::format("{:064x}", n));
        if (c.at_name) {
            std::ofstream(folder / c.at_name) << stranger;
            if (c.at_name_recorded) {
                std::ofstream(folder / (name + ".png")) << "another photo";
                record(photo_row("2024/05/" + name + ".png", std::string(64, 'e')), folder / c.at_name);
            }
        }
        if (c.own) {
            std::ofstream(folder / c.own) << kPacket;
            record(photo, folder / c.own);
            if (c.own_changed) std::ofstream(folder / c.own) << stranger;
        }
    }

    const Json run = ok("tiff_convert_run", {{"limit", nullptr}});
    EXPECT_EQ(run["converted_to_jpeg"], 3) << run.dump();
    n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = fmt::format("scan{}", ++n);
        const std::string jpeg = read_text(dest() / (name + ".jpg"));
        const auto packet = fullcopy_xmp::extract_jpeg_xmp(std::span(reinterpret_cast<const uint8_t*>(jpeg.data()), jpeg.size()));
        if (c.travels) {
            EXPECT_EQ(packet, kPacket);
            EXPECT_EQ(read_text(dest() / (name + ".xmp")), kPacket);
        } else {
            EXPECT_FALSE(packet);
            EXPECT_FALSE(fs::exists(dest() / (name + ".xmp")));
        }
    }
}

TEST_F(TiffConvert, APipeNamedLikeATiffIsPassedOverWithoutWaitingForIt) {
    fs::create_directories(lib / "2024/05");
    ASSERT_EQ(::mkfifo((lib / "2024/05/pipe.tif").c_str(), 0600), 0);
    photo_row("2024/05/pipe.tif", "h-pipe");
    tiff("2024/05/scan.tif");
    EXPECT_EQ(ok("tiff_convert_status")["tiffs_found"], 1);
    auto facts = tiffconvert::read_tiff_facts(lib / "2024/05/pipe.tif");
    ASSERT_FALSE(facts);
    EXPECT_EQ(facts.error().text(), "not a TIFF file");
    EXPECT_EQ(ok("tiff_convert_run", {{"limit", nullptr}})["converted_to_jpeg"], 1);
}

TEST_F(TiffConvert, RunRefusesAFolderInsideTheLibraryAndWhileTheGateIsHeld) {
    tiff("2024/05/scan.tif");
    const std::string inside =
        "That folder is inside the Orrerium library \u2014 converted copies have to land outside it so the ordinary "
        "import can bring them in. Pick another folder.";
    for (const std::string& d : {lib.string(), lib.string() + "/", (lib / "2024/out").string(), "  " + lib.string() + "/x  "}) {
        SCOPED_TRACE(d);
        EXPECT_EQ(refused("tiff_convert_run", {{"limit", nullptr}, {"destDir", d}}), inside);
    }
    EXPECT_EQ(refused("tiff_convert_run", {{"limit", nullptr}, {"destDir", "out/here"}}),
              "Give the folder for the converted copies as a full path, starting with /.");
    {
        auto held = jobs::enter_work_gate(c.state, jobs::GateHolder{"import_plan", "Importing photos", "Import", false});
        ASSERT_TRUE(held);
        EXPECT_FALSE(refused("tiff_convert_run", {{"limit", nullptr}}).empty());
    }
    EXPECT_FALSE(fs::exists(dest()));
    EXPECT_FALSE(fs::exists(pending_file()));

    // Spaces alone mean the default folder.
    const Json run = ok("tiff_convert_run", {{"limit", nullptr}, {"destDir", "   "}});
    EXPECT_EQ(run["dest_dir"], dest().string());
    EXPECT_TRUE(fs::exists(dest() / "scan.jpg"));
}

// Folders built here that lead into the library or nowhere: a link to the library with a new
// sub-folder, a detour through folders that do not exist, the library's data folder, a
// drive that is not connected. Each refused before anything is made or converted.
TEST_F(TiffConvert, RunRefusesEveryFolderThatLeadsIntoTheLibraryOrNowhere) {
    tiff("2024/05/scan.tif");
    fs::create_directory_symlink(lib, home.base() / "shortcut");
    const std::string inside =
        "That folder is inside the Orrerium library \u2014 converted copies have to land outside it so the ordinary "
        "import can bring them in. Pick another folder.";
    const std::string detour =
        (home.base() / "x" / "nonexistent" / ".." / ".." / lib.filename() / "new").string();
    struct Case {
        std::string dest;
        std::string starts;
    };
    const std::vector<Case> cases = {
        {(home.base() / "shortcut" / "new").string(), inside},
        {(home.base() / "shortcut" / "a" / "b").string(), inside},
        {detour, inside},
        {(home.base() / "shortcut" / ".." / "library" / "new").string(), inside},
        {home.data_home().string(), home.data_home().string() + " is inside Orrerium's own data folder"},
        {"/media/orrerium-no-such-drive-4c1e/Scans", "/media/orrerium-no-such-drive-4c1e/Scans cannot be reached"},
        {"/proc/self/new", "/proc/self/new leads to /proc/"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.dest);
        const std::string refusal = refused("tiff_convert_run", {{"limit", nullptr}, {"destDir", k.dest}});
        EXPECT_TRUE(refusal.starts_with(k.starts)) << refusal;
    }
    EXPECT_FALSE(fs::exists(lib / "new"));
    EXPECT_FALSE(fs::exists(lib / "a"));
    EXPECT_FALSE(fs::exists(home.base() / "x"));
    EXPECT_FALSE(fs::exists("/media/orrerium-no-such-drive-4c1e"));
    // A run that wrongly made the missing drive's folder takes it away again: the next run of
    // this test must find the drive missing too.
    std::error_code ec;
    fs::remove_all("/media/orrerium-no-such-drive-4c1e", ec);
    EXPECT_FALSE(fs::exists(pending_file()));
}

constexpr const char* kInsideTheLibrary =
    "That folder is inside the Orrerium library \u2014 converted copies have to land outside it so the ordinary "
    "import can bring them in. Pick another folder.";

// The library reached under a second name (a bind mount in a child of the test where it may
// mount, else a linked parent): the conversion refuses a folder in it as the library and
// converts nothing.
TEST_F(TiffConvert, RunRefusesTheLibraryReachedThroughASecondMount) {
    tiff("2024/05/scan.tif");
    const auto before = testing_support::files_below(lib);
    const fs::path point = home.base() / "x" / "lib";
    fs::create_directories(point);
    const auto answer = [&](const fs::path& library) {
        testing_support::Commands own;  // the child's own command threads
        own.state.replace_settings(c.state.settings_copy());
        auto a = own.call("tiff_convert_run", {{"limit", nullptr}, {"destDir", (library / "out").string()}});
        return a ? "converted: " + a->dump() : a.error();
    };
    before_act();  // the commands run in a child of the test
    std::string said = testing_support::in_second_mount(lib, point, answer);
    if (testing_support::skipped(said)) {
        fs::remove_all(home.base() / "x");
        fs::create_directory_symlink(home.base(), home.base() / "x");
        said = answer(home.base() / "x" / lib.filename());
    }
    EXPECT_EQ(said, kInsideTheLibrary);
    EXPECT_EQ(testing_support::files_below(lib), before);
    EXPECT_FALSE(fs::exists(pending_file()));
}

// A destination <mine>/par/Out whose `par` is renamed aside and replaced by a link to the
// library while the run works: between the check and the opening of the folder the run refuses
// it as the library and converts nothing; once it holds the folder the copies go into the folder
// it holds, and the import queue, which looks at the path again, refuses what it leads to now.
TEST_F(TiffConvert, AParentSwappedForALinkToTheLibraryLeadsNoCopyIntoIt) {
    tiff("2024/05/scan.tif");
    const auto before = testing_support::files_below(lib);
    for (const auto at : {library::HoldPoint::Checked, library::HoldPoint::Held}) {
        const bool checked = at == library::HoldPoint::Checked;
        SCOPED_TRACE(checked ? "between the check and the hold" : "after the hold");
        const fs::path mine = home.base() / (checked ? "mine1" : "mine2");
        fs::create_directories(mine / "par");
        const fs::path dest = mine / "par" / "Out";
        bool swapped = false;
        library::observe_hold([&](library::HoldPoint point, const fs::path& given) {
            if (point != at || given != dest || swapped) return;
            swapped = true;
            fs::rename(mine / "par", mine / "aside");
            fs::create_directory_symlink(lib, mine / "par");
        });
        auto a = c.call("tiff_convert_run", {{"limit", nullptr}, {"destDir", dest.string()}});
        library::observe_hold(nullptr);
        EXPECT_TRUE(swapped);
        if (checked) {
            ASSERT_FALSE(a) << a->dump();
            EXPECT_EQ(a.error(), kInsideTheLibrary);
            EXPECT_FALSE(fs::exists(mine / "aside" / "Out"));
        } else {
            ASSERT_TRUE(a) << a.error();
            EXPECT_EQ((*a)["converted_to_jpeg"], 1);
            EXPECT_EQ((*a)["queued_for_import"], false);
            EXPECT_TRUE(decode_jpeg(mine / "aside" / "Out" / "scan.jpg"));
        }
        EXPECT_EQ(testing_support::files_below(lib), before);
        fs::remove(mine / "par");
    }
}

// Anyone who can write the destination folder may plant links under the names a careless run
// would write its temporary copy through. The run goes around them; the photo they lead to
// keeps its bytes.
TEST_F(TiffConvert, ALinkPlantedAtATemporaryNameLeadsNoWriteIntoAnotherFile) {
    const fs::path scan = tiff("2024/05/scan.tif");
    std::ofstream(lib / "2024/05/scan.xmp") << kPacket;
    const fs::path photo = lib / "2024/05/IMG_0001.jpg";
    std::ofstream(photo, std::ios::binary) << "the photo's own bytes";
    photo_row("2024/05/IMG_0001.jpg", "h-photo");
    setup_done();
    const fs::path out = home.base() / "shared scans";
    fs::create_directories(out);
    for (const std::string& name :
         {fmt::format("scan.qz_tiffconvert_tmp.{}.jpg", ::getpid()), fmt::format("scan.xmp.qz_tiffconvert_tmp.{}", ::getpid())})
        fs::create_symlink(photo, out / name);
    const Json run = ok("tiff_convert_run", {{"limit", nullptr}, {"destDir", out.string()}});
    EXPECT_EQ(run["converted_to_jpeg"], 1) << run.dump();
    EXPECT_EQ(read_text(photo), "the photo's own bytes");
    EXPECT_TRUE(decode_jpeg(out / "scan.jpg"));
    EXPECT_EQ(read_text(out / "scan.xmp"), kPacket);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(out)) ++entries;
    EXPECT_EQ(entries, 4u);  // the copy, its side file and the two links, nothing of the run's left
}

// A process swapping each conversion's temporary for a link to a library photo the moment the
// JPEG is written into it: the scan's EXIF goes into the JPEG's bytes in memory and the copy is
// read back through the descriptor it was written with, so nothing is written into the photo
// the link leads to; the link is never placed under a converted name, and nothing is queued.
TEST_F(TiffConvert, ATemporarySwappedForALinkToALibraryPhotoLeadsNoWriteIntoIt) {
    const fs::path scan = tiff("2024/05/scan.tif");
    {
        auto image = Exiv2::ImageFactory::open(scan.string());
        image->readMetadata();
        image->exifData()["Exif.Image.Artist"] = "Grandad";
        image->writeMetadata();
    }
    const fs::path photo = lib / "2024/05/IMG_0001.jpg";
    photo_fixtures::card_jpeg(photo, 64, 48);
    photo_row("2024/05/IMG_0001.jpg", "h-photo");
    const std::string before = read_text(photo);
    setup_done();
    int swapped = 0;
    tiffconvert::observe_temporary_written([&](const fs::path& temporary) {
        fs::remove(temporary);
        fs::create_symlink(photo, temporary);
        ++swapped;
    });
    const Json run = ok("tiff_convert_run", {{"limit", nullptr}});
    tiffconvert::observe_temporary_written({});
    EXPECT_EQ(swapped, 1);
    EXPECT_EQ(read_text(photo), before);
    EXPECT_EQ(run["converted_to_jpeg"], 0) << run.dump();
    ASSERT_EQ(run["errors"].size(), 1u) << run.dump();
    EXPECT_NE(run["errors"][0].get<std::string>().find("replaced by another file before it took its name; nothing was kept"),
              std::string::npos)
        << run["errors"][0];
    if (fs::exists(dest()))
        for (const auto& e : fs::directory_iterator(dest())) ADD_FAILURE() << "left in the destination: " << e.path();
    EXPECT_TRUE(pending().empty());
}

// Another program swapping the scan at its name while it is converted: before its pixels are
// decoded (and the scan put back once the JPEG is written, before anything could hash the name
// again), or once the JPEG is written. The scan is read once, as proven, so no picture, EXIF or
// hash of the other file is ever recorded as its conversion; a scan whose name no longer leads
// to the file proven when its JPEG would take a name gives no conversion, and the run says so.
TEST_F(TiffConvert, AFileSwappedInAtTheScansNameMidConversionIsNeverRecordedAsItsCopy) {
    const fs::path scan = tiff("2024/05/scan.tif");
    set_artist(scan, "Grandad");
    const std::string scan_hash = hash_of(read_text(scan));
    // The same size, another picture (grey) and another artist.
    const fs::path stranger = home.base() / "stranger.tif";
    libtiff_files::write(stranger, {.samples = 1, .photometric = PHOTOMETRIC_MINISBLACK});
    set_artist(stranger, "Someone else");
    const std::string stranger_hash = hash_of(read_text(stranger));
    const fs::path aside = home.base() / "aside.tif", aside_folder = home.base() / "aside";
    const auto swap_in = [&] {
        fs::rename(scan, aside);
        fs::copy_file(stranger, scan);
    };
    const auto put_back = [&] {
        fs::remove(scan);
        fs::rename(aside, scan);
    };
    // The scan's folder swapped for one holding the other file, and put back: the scan itself is
    // never renamed (which would move its inode change time, so that it could have been
    // rewritten meanwhile as far as anything can tell).
    const auto swap_folder_in = [&] {
        fs::rename(scan.parent_path(), aside_folder);
        fs::create_directories(scan.parent_path());
        fs::copy_file(stranger, scan);
    };
    const auto put_folder_back = [&] {
        fs::remove_all(scan.parent_path());
        fs::rename(aside_folder, scan.parent_path());
    };
    enum class At { Decoding, Written };
    const struct {
        const char* what;
        At in;
        bool back_once_written;
    } cases[] = {
        {"swapped in before the decode, put back once the JPEG is written", At::Decoding, true},
        {"swapped in before the decode and left there", At::Decoding, false},
        {"swapped in once the JPEG is written", At::Written, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dest());
        fs::remove(pending_file());
        setup_done();
        tiffconvert::observe_decoding([&](const fs::path& at) {
            ASSERT_EQ(at, scan);
            if (c.in == At::Decoding) c.back_once_written ? swap_folder_in() : swap_in();
        });
        tiffconvert::observe_temporary_written([&](const fs::path&) {
            if (c.in == At::Written) swap_in();
            else if (c.back_once_written) put_folder_back();
        });
        const Json run = ok("tiff_convert_run", {{"limit", nullptr}});
        tiffconvert::observe_decoding({});
        tiffconvert::observe_temporary_written({});
        const bool left = fs::exists(aside);
        for (const auto& p : pending()) EXPECT_NE(p.source_hash, stranger_hash);
        if (!left) {
            // The scan is back as it was: its own picture, EXIF and hash are what was recorded.
            EXPECT_EQ(run["converted_to_jpeg"], 1) << run.dump();
            const auto list = pending();
            ASSERT_EQ(list.size(), 1u);
            EXPECT_EQ(list[0].source_hash, scan_hash);
            EXPECT_EQ(list[0].jpeg_hash, hash_of(read_text(dest() / "scan.jpg")));
            auto decoded = decode_jpeg(dest() / "scan.jpg");
            ASSERT_TRUE(decoded);
            double error = 0;
            for (uint32_t y = 0; y < 30; ++y)
                for (uint32_t x = 0; x < 40; ++x)
                    for (uint16_t s = 0; s < 3; ++s)
                        error += std::abs(int(decoded->pixels[(std::size_t{y} * 40 + x) * 3 + s]) -
                                          int(libtiff_files::pattern(x, y, s)));
            EXPECT_LT(error / (40 * 30 * 3), 4.0);
            auto image = Exiv2::ImageFactory::open((dest() / "scan.jpg").string());
            image->readMetadata();
            EXPECT_EQ(image->exifData()["Exif.Image.Artist"].toString(), "Grandad");
        } else {
            EXPECT_EQ(run["converted_to_jpeg"], 0) << run.dump();
            ASSERT_EQ(run["errors"].size(), 1u) << run.dump();
            EXPECT_EQ(run["errors"][0], scan.string() + " \u2014 the TIFF changed while it was being converted, so the "
                                                        "JPEG made from it was not kept; convert it again once it stays "
                                                        "as it is");
            EXPECT_TRUE(pending().empty());
            if (fs::exists(dest()))
                for (const auto& e : fs::directory_iterator(dest())) ADD_FAILURE() << "left in the destination: " << e.path();
            EXPECT_EQ(hash_of(read_text(scan)), stranger_hash);  // the other program's file stays as it is
            put_back();
        }
        EXPECT_EQ(hash_of(read_text(scan)), scan_hash);
    }
    EXPECT_TRUE(testing_support::library_is_consistent(lib, c.state.settings_copy()));
}

TEST_F(TiffConvert, LimitCutsTheListAndNothingConvertibleQueuesNothing) {
    for (const char* name : {"a.tif", "b.tif", "c.tif"}) tiff(std::string("2024/05/") + name, {.bits = 16});
    const fs::path other = home.base() / "elsewhere";
    for (const auto& [limit, scanned] : std::vector<std::pair<Json, int>>{{1, 1}, {0, 3}, {-5, 3}, {nullptr, 3}}) {
        SCOPED_TRACE(limit.dump());
        const Json run = ok("tiff_convert_run", {{"limit", limit}, {"destDir", other.string()}});
        EXPECT_EQ(run["scanned"], scanned);
        EXPECT_EQ(run["converted_to_jpeg"], 0);
        EXPECT_EQ(run["kept"], scanned);
        EXPECT_EQ(run["queued_for_import"], false);
        EXPECT_EQ(run["queue_note"], "Nothing was converted, so nothing was queued. The source TIFFs are untouched.");
    }
    EXPECT_FALSE(fs::exists(other));
    EXPECT_FALSE(fs::exists(pending_file()));
}

std::vector<uint8_t> grey_icc() {
    cmsToneCurve* gamma = cmsBuildGamma(nullptr, 2.2);
    cmsHPROFILE profile = cmsCreateGrayProfile(cmsD50_xyY(), gamma);
    cmsFreeToneCurve(gamma);
    cmsUInt32Number size = 0;
    cmsSaveProfileToMem(profile, nullptr, &size);
    std::vector<uint8_t> bytes(size);
    cmsSaveProfileToMem(profile, bytes.data(), &size);
    cmsCloseProfile(profile);
    return bytes;
}

TEST(TiffConversion, TheJpegCarriesTheScansProfileOnlyWhereItFitsItsChannels) {
    const std::vector<uint8_t> grey = grey_icc(), rgb = photo_fixtures::adobe_rgb_icc();
    struct Case {
        const char* name;
        libtiff_files::Shape shape;
        int components;
        std::vector<uint8_t> icc;  // what the JPEG carries
    };
    const libtiff_files::Shape grey_scan{.samples = 1, .photometric = PHOTOMETRIC_MINISBLACK};
    auto with = [](libtiff_files::Shape shape, const std::vector<uint8_t>& icc) {
        shape.icc = icc;
        return shape;
    };
    const std::vector<Case> cases = {
        {"grey scan, grey profile: a grey JPEG that keeps it", with(grey_scan, grey), 1, grey},
        {"grey scan, no profile: three equal channels", grey_scan, 3, {}},
        {"grey scan, colour profile", with(grey_scan, rgb), 3, rgb},
        {"colour scan, grey profile: left out", with({}, grey), 3, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::TempDir dir;
        const fs::path scan = dir.path() / "scan.tif";
        libtiff_files::write(scan, c.shape);
        const auto report = tiffconvert::convert_tiffs({scan_in(scan)}, held_folder(dir.path() / "out"), 92);
        ASSERT_EQ(report.converted.size(), 1u) << (report.errors.empty() ? "" : report.errors[0].second);
        auto decoded = decode_jpeg(report.converted[0].jpeg);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->components, c.components);
        EXPECT_EQ(decoded->icc, c.icc);
        ASSERT_EQ(decoded->width, 40u);
        double error = 0;
        for (uint32_t y = 0; y < 30; ++y)
            for (uint32_t x = 0; x < 40; ++x)
                for (uint16_t s = 0; s < 3; ++s)
                    error += std::abs(int(decoded->pixels[(std::size_t{y} * 40 + x) * 3 + s]) -
                                      int(libtiff_files::pattern(x, y, c.shape.samples == 1 ? 0 : s)));
        EXPECT_LT(error / (40 * 30 * 3), 4.0);
    }
}

TEST(TiffConversion, TheTiffsOwnPacketTravelsInsideTheJpegWhenItFitsAndBesideItAlways) {
    struct Case {
        const char* name;
        std::optional<std::string> packet;
        bool inside;
    };
    std::string huge = kPacket;
    huge.insert(huge.size() - std::string("</x:xmpmeta>").size(), fullcopy_xmp::kMaxJpegPacketBytes + 1 - huge.size(), ' ');
    ASSERT_EQ(huge.size(), 65505u);
    const std::vector<Case> cases = {
        {"tag 700 and no side file", kPacket, true},
        {"no XMP anywhere", std::nullopt, false},
        {"a packet one byte past what a JPEG segment holds", huge, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::TempDir dir;
        const fs::path scan = dir.path() / "scan.tif";
        libtiff_files::write(scan, {.xmp = c.packet});
        const fs::path out = dir.path() / "out";
        const auto report = tiffconvert::convert_tiffs({scan_in(scan)}, held_folder(out), 92);
        ASSERT_EQ(report.converted.size(), 1u) << (report.errors.empty() ? "" : report.errors[0].second);
        const std::string bytes = read_text(out / "scan.jpg");
        const auto in_file =
            fullcopy_xmp::extract_jpeg_xmp(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
        EXPECT_EQ(in_file.has_value(), c.inside);
        if (c.inside) EXPECT_EQ(*in_file, *c.packet);
        EXPECT_EQ(fs::exists(out / "scan.xmp"), c.packet.has_value());
        if (c.packet) EXPECT_EQ(read_text(out / "scan.xmp"), *c.packet);
    }
}

TEST(TiffConversion, AHeaderClaimingMorePixelsThanAnyDecodeTakesIsRefusedBeforeItsMemory) {
    // 20,000 × 20,000 flat 8-bit RGB (1.6 GB of pixels) over a file of a few hundred bytes.
    testing_support::TempDir dir;
    tiff_test::TiffBuilder b;
    b.add_ifd({b.longs(256, {20000}), b.longs(257, {20000}), b.shorts(258, {8, 8, 8}), b.shorts(259, {1}),
               b.shorts(262, {2}), b.longs(273, {8}), b.shorts(277, {3}), b.longs(278, {20000}), b.longs(279, {64})});
    const fs::path scan = dir.path() / "claims.tif";
    const auto bytes = b.build();
    std::ofstream(scan, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    auto facts = tiffconvert::read_tiff_facts(scan);
    ASSERT_TRUE(facts) << facts.error().text();
    ASSERT_FALSE(tiffconvert::classify(*facts).keep);

    const fs::path out = dir.path() / "out";
    const auto report = tiffconvert::convert_tiffs({scan_in(scan)}, held_folder(out), 92);
    EXPECT_EQ(report.converted_count, 0u);
    ASSERT_EQ(report.errors.size(), 1u);
    EXPECT_EQ(report.errors[0].second,
              "decode failed: the TIFF claims 20000x20000 pixels, past the size Orrerium will decode");
    EXPECT_TRUE(fs::is_empty(out));
}

TEST_F(TiffConvert, EveryKeptTiffIsCountedAndFiftyAreListed) {
    for (int i = 0; i < 52; ++i) tiff(fmt::format("2024/05/deep {:02}.tif", i), {.width = 4, .height = 4, .bits = 16});
    const Json run = ok("tiff_convert_run", {{"limit", nullptr}});
    EXPECT_EQ(run["scanned"], 52);
    EXPECT_EQ(run["kept"], 52);
    EXPECT_EQ(run["kept_notes"].size(), 50u);
    EXPECT_EQ(run["converted_to_jpeg"], 0);
    EXPECT_FALSE(fs::exists(dest()));
}

class TiffRecycle : public TiffConvert {
  protected:
    fs::path scan;
    fs::path staged;
    std::string hash;

    void SetUp() override {
        TiffConvert::SetUp();
        scan = tiff("2024/05/scan.tif");
        const Json run = ok("tiff_convert_run", {{"limit", nullptr}});
        ASSERT_EQ(run["converted_to_jpeg"], 1);
        staged = dest() / "scan.jpg";
        hash = pending().at(0).jpeg_hash;
    }
    // What the ordinary import does with the staged JPEG: a library file and its row.
    void import_staged(const std::string& rel = "2024/05/scan-1.jpg") {
        fs::copy_file(staged, lib / rel);
        const int64_t id = photo_row(rel, hash);
        auto conn = catalog();
        testing_support::describe_file(conn, id, read_text(lib / rel));
    }
    Json recycle(const std::string& path, const std::string& typed) {
        return ok("tiff_convert_recycle_original", {{"path", path}, {"confirm", typed}});
    }
    std::string refuse(const std::string& path, const std::string& typed) {
        return refused("tiff_convert_recycle_original", {{"path", path}, {"confirm", typed}});
    }
};

TEST_F(TiffRecycle, NothingIsRecycledWithoutARecordTheRightWordAndAProvenCopy) {
    const std::string q = "\"" + scan.string() + "\"";
    const std::string upper = (lib / "2024/05/SCAN.tif").string();
    EXPECT_EQ(refuse(upper, "DELETE"), "\"" + upper +
                                           "\" was KEPT: Orrerium has no record of ever converting this TIFF, so it "
                                           "cannot prove a library copy exists. Nothing was recycled.");
    for (const std::string typed : {"delete", "DELETE please", ""}) {
        SCOPED_TRACE(typed);
        EXPECT_EQ(refuse(scan.string(), typed), "Typed-word gate failed: expected the exact word \"DELETE\", got \"" +
                                                    typed + "\". Nothing was recycled \u2014 the source TIFF is untouched.");
    }
    EXPECT_EQ(refuse(scan.string(), "DELETE"),
              q + " was KEPT: its converted copy is not in the library yet \u2014 the queued JPEG has not been "
                  "imported. Nothing was recycled. Open Import and press Start, then try again.");

    // Imported, but the library's copy was emptied since.
    import_staged();
    std::ofstream(lib / "2024/05/scan-1.jpg", std::ios::trunc).flush();
    EXPECT_EQ(refuse(scan.string(), "DELETE"),
              q + " was KEPT: the converted copy's catalog row exists but its file is not the copy it records (the "
                  "file there holds 0 bytes where the catalog records " +
                  std::to_string(fs::file_size(staged)) +
                  "). Nothing was recycled \u2014 recycling the source TIFF now would lose the photograph.");
    EXPECT_TRUE(fs::exists(scan));
    EXPECT_FALSE(pending().at(0).recycled);
}

// The converted copy is proven by the bytes its row records, not by being there: a copy cut
// short, another picture of the same length or a link at its place lets no TIFF go.
TEST_F(TiffRecycle, ACopyThatIsNotTheBytesItsRowRecordsKeepsTheTiff) {
    consistency.opt_out("the test spoils the converted copy on purpose; it ends with the check once the copy is back");
    import_staged();
    const fs::path copy = lib / "2024/05/scan-1.jpg";
    const std::string bytes = read_text(copy);
    ASSERT_GT(bytes.size(), 256u);
    const std::size_t half = bytes.size() / 2;
    std::string other = bytes;
    for (size_t i = half; i < half + 64; ++i) other[i] = static_cast<char>(other[i] ^ 0x5a);
    const struct {
        const char* what;
        std::function<void()> spoil;
        std::string why;
    } cases[] = {
        {"cut to its first half", [&] { fs::resize_file(copy, half); }, "holds " + std::to_string(half) + " bytes"},
        {"another picture of the same length", [&] { std::ofstream(copy, std::ios::binary | std::ios::trunc) << other; },
         "its content is not what the catalog records"},
        {"a link to the staged JPEG at its place",
         [&] {
             fs::remove(copy);
             fs::create_symlink(staged, copy);
         },
         "link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.spoil();
        const std::string refusal = refuse(scan.string(), "DELETE");
        EXPECT_NE(refusal.find("was KEPT: the converted copy's catalog row exists but its file is not the copy it "
                               "records"),
                  std::string::npos)
            << refusal;
        EXPECT_NE(refusal.find(c.why), std::string::npos) << refusal;
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(scan)));
        EXPECT_EQ(**catalog().query_int("SELECT COUNT(*) FROM photos WHERE rel_path='2024/05/scan.tif'"), 1);
        EXPECT_FALSE(pending().at(0).recycled);
        fs::remove(copy);
        std::ofstream(copy, std::ios::binary) << bytes;
    }
    EXPECT_TRUE(testing_support::library_is_consistent(lib, c.state.settings_copy()));
}

TEST_F(TiffRecycle, AVanishedUnimportedJpegIsReportedWhateverWasTyped) {
    fs::remove(staged);
    for (const std::string typed : {"nope", "DELETE"})
        EXPECT_EQ(refuse(scan.string(), typed).find("was KEPT, and it is the only copy of this photograph"),
                  scan.string().size() + 3);
    EXPECT_TRUE(fs::exists(scan));
}

TEST_F(TiffRecycle, AProvenCopyLetsTheSourceGoToTheTrashOnceWithUndo) {
    // The first photo with the hash has lost its file; the next one proves the copy.
    photo_row("2024/05/gone.jpg", hash);
    import_staged();
    // The TIFF is in an album and tagged: those rows leave with it and come back with the undo.
    {
        auto conn = catalog();
        const std::string tiff_id = std::to_string(**conn.query_int("SELECT id FROM photos WHERE rel_path='2024/05/scan.tif'"));
        ASSERT_TRUE(conn.exec("INSERT INTO albums(id, name) VALUES (7, 'Scans')"));
        ASSERT_TRUE(conn.exec("INSERT INTO album_photos(album_id, photo_id) VALUES (7, " + tiff_id + ")"));
        ASSERT_TRUE(conn.exec("INSERT INTO photo_tag(photo_id, tag, score, state) VALUES (" + tiff_id +
                              ", 'family', 0.9, 'confirmed')"));
    }
    const auto size = fs::file_size(scan);
    const Json out = recycle("  " + scan.string() + "  ", "  DELETE ");
    EXPECT_EQ(out["files_recycled"], 1);
    EXPECT_EQ(out["bytes_recycled"], size);
    EXPECT_EQ(out["verdict"], "FITS");
    EXPECT_EQ(out["errors"], Json::array());
    EXPECT_FALSE(fs::exists(scan));
    EXPECT_TRUE(pending().at(0).recycled);
    const fs::path journals = data_home() / "recycle-journals";
    ASSERT_TRUE(fs::exists(journals));
    EXPECT_EQ(std::distance(fs::directory_iterator(journals), fs::directory_iterator()), 1);
    {
        auto conn = catalog();
        auto summary = conn.query_text("SELECT summary FROM undo_journal ORDER BY id DESC LIMIT 1");
        ASSERT_TRUE(summary && *summary);
        EXPECT_EQ(**summary,
                  "Recycled the source TIFF \"scan.tif\" now that its converted copy is proven in the library");
    }
    EXPECT_EQ(refuse(scan.string(), "DELETE"), scan.string() + " is not a file; nothing to recycle.");
    EXPECT_EQ(std::distance(fs::directory_iterator(journals), fs::directory_iterator()), 1);

    // The TIFF's photo row left with its file, and the undo brings both back.
    auto conn = catalog();
    EXPECT_EQ(**conn.query_int("SELECT COUNT(*) FROM photos WHERE rel_path='2024/05/scan.tif'"), 0);
    EXPECT_EQ(**conn.query_int("SELECT (SELECT COUNT(*) FROM album_photos) + (SELECT COUNT(*) FROM photo_tag)"), 0);
    const int64_t entry = **conn.query_int("SELECT MAX(id) FROM undo_journal");
    before_act();
    undo::RestoreRun undo{conn, entry};
    undo.library_root = lib;
    undo.settings = c.state.settings_copy();
    undo.stop = core::make_flag();
    undo.pause = core::make_flag();
    const auto restored = undo::run_undo_restore_job(undo);
    const auto why = conn.query_text("SELECT group_concat(restore_error, '; ') FROM undo_items");
    EXPECT_EQ(restored.kind, jobs::JobOutcome::Kind::Done)
        << restored.error << "\n"
        << (why && *why ? **why : std::string());
    EXPECT_TRUE(fs::exists(scan));
    EXPECT_EQ(**conn.query_int("SELECT COUNT(*) FROM photos WHERE rel_path='2024/05/scan.tif'"), 1);
    EXPECT_EQ(**conn.query_text("SELECT (SELECT group_concat(album_id) FROM album_photos a JOIN photos p ON p.id=a.photo_id "
                                "WHERE p.rel_path='2024/05/scan.tif') || '|' || (SELECT group_concat(tag) FROM photo_tag t "
                                "JOIN photos p ON p.id=t.photo_id WHERE p.rel_path='2024/05/scan.tif')"),
              "7|family");
}

// A kill the moment the source TIFF reached the Trash, before its row was removed (the command
// stopped there: the Trash's own thread cannot be forked, so the real program's kill at this
// point is the crash point "tiff.source_sent"): the next launch finishes the removal from its
// record. The row that named the TIFF goes, its undo entry is closed as the command would have
// closed it (and brings the TIFF back with its row), and no row names a file in the Trash.
TEST_F(TiffRecycle, ATiffSentAndStoppedBeforeItsRowWentIsFinishedAtTheNextLaunch) {
    import_staged();
    before_act();
    struct Stopped {};
    tiffconvert::observe_source_sent([] { throw Stopped{}; });
    try {
        (void)c.call("tiff_convert_recycle_original", {{"path", scan.string()}, {"confirm", "DELETE"}});
    } catch (const Stopped&) {
    }
    tiffconvert::observe_source_sent({});
    const auto recovered = [&] {
        auto conn = catalog();
        return move_intent::recover(conn, move_intent::launch_roots(conn, lib, c.state.settings_copy()));
    }();
    EXPECT_EQ(recovered.stuck, 0) << fmt::format("{}", fmt::join(recovered.notes, "\n"));
    EXPECT_FALSE(fs::exists(scan));
    auto conn = catalog();
    EXPECT_EQ(**conn.query_int("SELECT COUNT(*) FROM photos WHERE rel_path='2024/05/scan.tif'"), 0);
    EXPECT_EQ(**conn.query_int("SELECT COUNT(*) FROM file_intents"), 0);
    EXPECT_EQ(**conn.query_text("SELECT state || '|' || summary FROM undo_journal ORDER BY id DESC LIMIT 1"),
              "restorable|Recycled the source TIFF \"scan.tif\" now that its converted copy is proven in the library");
    EXPECT_TRUE(pending().at(0).recycled);

    // The library as the launch left it is judged here, and again after the undo.
    const int64_t entry = **conn.query_int("SELECT MAX(id) FROM undo_journal");
    before_act();
    undo::RestoreRun undo{conn, entry};
    undo.library_root = lib;
    undo.settings = c.state.settings_copy();
    undo.stop = core::make_flag();
    undo.pause = core::make_flag();
    const auto restored = undo::run_undo_restore_job(undo);
    EXPECT_EQ(restored.kind, jobs::JobOutcome::Kind::Done) << restored.error;
    EXPECT_TRUE(fs::exists(scan));
    EXPECT_EQ(**conn.query_int("SELECT COUNT(*) FROM photos WHERE rel_path='2024/05/scan.tif'"), 1);
}

// Recycling a converted TIFF, killed as the record of its send is about to be written (nothing
// has left yet): the next launch finds the TIFF with its row and the undo the user had before
// still on offer. Before, the undo entry and its item were written in commits of their own
// ahead of that record: the kill left the entry open with its item and no record naming it, the
// earlier undo retired, and the undo banner offered "Interrupted before it finished" for a TIFF
// that never left, whose undo then said it had brought back one file.
TEST_F(TiffRecycle, ARecycleKilledAsItsRecordIsWrittenLeavesTheEarlierUndoOnOffer) {
    import_staged();
    exec("INSERT INTO undo_journal(id, action, summary, started_at, state) VALUES (7, 'apply_keep', 'earlier', 100, "
         "'restorable')");
    // The kill: the child's connections end the process as they are about to write the record.
    exec("CREATE TRIGGER qz_test_end_here BEFORE INSERT ON file_intents BEGIN SELECT qz_test_end_here(); END");
    setup_done();
    testing_support::settle_threads_before_fork();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(60);
        using Entry = int (*)(sqlite3*, char**, const sqlite3_api_routines*);
        const Entry end_here = [](sqlite3* db, char**, const sqlite3_api_routines*) {
            return ::sqlite3_create_function(
                db, "qz_test_end_here", 0, SQLITE_UTF8, nullptr,
                [](sqlite3_context*, int, sqlite3_value**) { ::_exit(9); }, nullptr, nullptr);
        };
        ::sqlite3_auto_extension(reinterpret_cast<void (*)()>(end_here));
        // On this thread: the dispatcher's workers are not in the child.
        const auto* command = c.table.find("tiff_convert_recycle_original");
        if (!command) ::_exit(2);
        (void)command->handler(c.ctx, command::Invocation{"tiff_convert_recycle_original",
                                                          Json{{"path", scan.string()}, {"confirm", "DELETE"}}});
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    exec("DROP TRIGGER qz_test_end_here");
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << "the recycle was not cut short: " << status;

    // The launch.
    {
        auto conn = catalog();
        const auto recovered = move_intent::recover(conn, move_intent::launch_roots(conn, lib, c.state.settings_copy()));
        EXPECT_EQ(recovered.stuck, 0) << fmt::format("{}", fmt::join(recovered.notes, "\n"));
        (void)recycle::settle_interrupted_sends(conn, lib, c.state.settings_copy());
    }
    EXPECT_TRUE(fs::exists(scan));
    EXPECT_FALSE(pending().at(0).recycled);
    auto conn = catalog();
    EXPECT_EQ(**conn.query_int("SELECT COUNT(*) FROM photos WHERE rel_path='2024/05/scan.tif'"), 1);
    EXPECT_EQ(**conn.query_int("SELECT COUNT(*) FROM undo_journal WHERE action='recycle_meme_files'"), 0);
    EXPECT_EQ(**conn.query_text("SELECT state FROM undo_journal WHERE id=7"), "restorable");
    const Json offered = ok("undo_status");
    ASSERT_TRUE(offered.is_object()) << offered.dump();
    EXPECT_EQ(offered["journal_id"], 7) << offered.dump();
}

TEST_F(TiffRecycle, ADerivedCopyThatIsNotTheOneItsRowRecordsStaysWhileTheTiffGoes) {
    import_staged();
    // The TIFF's quick view, its row recording another length than the file standing there.
    const std::string rel = "derived/full/scan-view.jpg";
    fs::create_directories(lib / "derived/full");
    std::ofstream(lib / rel, std::ios::binary) << "a view of another photo";
    exec("INSERT INTO artifacts(photo_id, tier, rel_path, bytes) SELECT id, 'full', '" + rel +
         "', 5 FROM photos WHERE rel_path='2024/05/scan.tif'");
    const Json out = recycle(scan.string(), "DELETE");
    EXPECT_EQ(out["files_recycled"], 1);
    EXPECT_EQ(out["errors"], (Json{"Orrerium did not send to the Trash " + rel +
                                   ": the file there holds 23 bytes where the catalog records 5. Nothing was changed."}))
        << out.dump();
    EXPECT_FALSE(fs::exists(scan));
    std::ifstream in(lib / rel, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "a view of another photo");
    // The file stays, named by no row now: the user decides about it.
    consistency.opt_out("the derived copy that was not the one its row recorded is left in place, its row gone");
}

// Photos of one content share the thumbnail at their content's own name; a TIFF whose thumbnail
// took a name of its own (another file stood at that name) is the only photo it serves. With
// another photo of the TIFF's bytes staying, that thumbnail goes to the Trash with the TIFF, and
// the one at the content's name stays for the photo that stays.
TEST_F(TiffRecycle, ATiffsThumbnailOfANameOfItsOwnGoesWithItWhileAnotherPhotoOfItsBytesStays) {
    import_staged();
    const std::string tiff_hash = **catalog().query_text("SELECT hash FROM photos WHERE rel_path='2024/05/scan.tif'");
    const std::string twin = "2024/06/scan.tif";
    fs::create_directories(lib / "2024/06");
    fs::copy_file(scan, lib / twin);
    const int64_t twin_id = photo_row(twin, tiff_hash);
    const std::string shared = fmt::format(".orrerium/thumbs/{}/{}.jpg", tiff_hash.substr(0, 2), tiff_hash);
    const std::string own = fmt::format(".orrerium/thumbs/{}/{}.0123456789ab.jpg", tiff_hash.substr(0, 2), tiff_hash);
    fs::create_directories((lib / shared).parent_path());
    std::ofstream(lib / shared, std::ios::binary) << "the twin's thumbnail";
    std::ofstream(lib / own, std::ios::binary) << "the scan's own thumbnail";
    {
        auto conn = catalog();
        const int64_t scan_id = **conn.query_int("SELECT id FROM photos WHERE rel_path='2024/05/scan.tif'");
        testing_support::record_derived_copy(conn, lib, scan_id, "thumb", own);
        testing_support::record_derived_copy(conn, lib, twin_id, "thumb", shared);
    }

    const Json out = recycle(scan.string(), "DELETE");
    EXPECT_EQ(out["errors"], Json::array()) << out.dump();
    EXPECT_FALSE(fs::exists(scan));
    EXPECT_FALSE(fs::exists(lib / own));
    EXPECT_EQ(read_text(lib / shared), "the twin's thumbnail");
    EXPECT_EQ(**catalog().query_text("SELECT group_concat(rel_path) FROM artifacts WHERE tier='thumb'"), shared);
}

// The undo entry is written before the file goes to the Trash; a recycle that ends up
// removing nothing takes its entry back and leaves the user's earlier undo on offer. While a
// job holds the work gate, nothing is recycled at all.
TEST_F(TiffRecycle, ARecycleThatRemovesNothingLeavesTheEarlierUndoOnOffer) {
    import_staged();
    exec("INSERT INTO undo_journal(id, action, summary, started_at, state) VALUES (7, 'apply_keep', 'earlier', 100, "
         "'restorable')");
    setup_done();
    {
        auto held = jobs::try_take_work_gate(c.state);
        ASSERT_TRUE(held);
        EXPECT_EQ(refuse(scan.string(), "DELETE"), jobs::kGateBusy);
    }
    // A Trash that cannot be made: its place is taken by a plain file.
    const fs::path trash = home.home() / ".local/share/Trash";
    fs::remove_all(trash);
    fs::create_directories(trash.parent_path());
    std::ofstream(trash) << "not a folder";
    const auto answer = c.call("tiff_convert_recycle_original", {{"path", scan.string()}, {"confirm", "DELETE"}});
    if (answer) EXPECT_EQ((*answer)["files_recycled"], 0) << answer->dump();
    EXPECT_TRUE(fs::exists(scan));
    EXPECT_FALSE(pending().at(0).recycled);
    auto conn = catalog();
    EXPECT_EQ(**conn.query_int("SELECT COUNT(*) FROM undo_journal"), 1);
    EXPECT_EQ(**conn.query_text("SELECT state FROM undo_journal WHERE id=7"), "restorable");
    EXPECT_EQ(**conn.query_int("SELECT COUNT(*) FROM photos WHERE rel_path='2024/05/scan.tif'"), 1);
    fs::remove(trash);
}

TEST_F(TiffRecycle, ATiffThatIsNotTheFileItsRowOrItsConversionMeansStays) {
    consistency.opt_out("the test changes the library's TIFF behind the catalog's back, on purpose");
    import_staged();
    const std::string q = "\"" + scan.string() + "\"";
    const struct {
        const char* what;
        bool older_list;  // a list written before the TIFF's own hash was kept
        std::string refusal;
    } cases[] = {
        {"changed since it was converted", false,
         q + " was KEPT: it has changed since it was converted, so its JPEG is no longer a copy of it. Nothing was "
             "recycled. Convert it again, import the new JPEG, and then it can go."},
        {"not the bytes its row records", true, q + " was KEPT: "},
    };
    const std::string original = read_text(scan);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.older_list) {
            auto list = pending();
            list.at(0).source_hash.clear();
            ASSERT_TRUE(tiffconvert::save_pending(pending_file(), list));
        }
        std::ofstream(scan, std::ios::binary | std::ios::app) << "edited";
        const std::string refusal = refuse(scan.string(), "DELETE");
        EXPECT_EQ(refusal.substr(0, c.refusal.size()), c.refusal);
        EXPECT_NE(refusal.find("Nothing was recycled."), std::string::npos) << refusal;
        EXPECT_TRUE(fs::exists(scan));
        EXPECT_EQ(**catalog().query_int("SELECT COUNT(*) FROM photos WHERE rel_path='2024/05/scan.tif'"), 1);
        std::ofstream(scan, std::ios::binary | std::ios::trunc) << original;
    }
    EXPECT_FALSE(pending().at(0).recycled);
}

// The TIFF proven, then another file put at its name before the Trash call: the proof goes
// down with the path, so what stands there now (the same length of other bytes, or a link to
// someone's file) stays where it is, the row with it, and the sentence says why.
TEST_F(TiffRecycle, AFileSwappedInAtTheTiffsNameAfterItsProofStays) {
    import_staged();
    const std::string original = read_text(scan);
    std::string other = original;
    for (std::size_t i = other.size() / 2; i < other.size() / 2 + 32; ++i) other[i] = static_cast<char>(other[i] ^ 0x33);
    const fs::path someones = home.base() / "someones.tif";
    std::ofstream(someones, std::ios::binary) << other;
    const fs::path binned = home.home() / ".local/share/Trash/files/scan.tif";
    const std::string q = "\"" + scan.string() + "\"";
    for (const bool link : {false, true}) {
        SCOPED_TRACE(link ? "a link to someone's file" : "another file of the same length");
        tiffconvert::observe_source_sending([&] {
            fs::remove(scan);
            if (link) fs::create_symlink(someones, scan);
            else std::ofstream(scan, std::ios::binary) << other;
        });
        const std::string refusal = refuse(scan.string(), "DELETE");
        tiffconvert::observe_source_sending({});
        EXPECT_EQ(refusal.rfind(q + " was KEPT: ", 0), 0u) << refusal;
        EXPECT_NE(refusal.find("Nothing was recycled."), std::string::npos) << refusal;
        EXPECT_EQ(fs::is_symlink(scan), link);
        EXPECT_TRUE(read_text(scan) == other);
        EXPECT_TRUE(read_text(someones) == other);
        EXPECT_FALSE(fs::exists(fs::symlink_status(binned)));
        EXPECT_EQ(**catalog().query_int("SELECT COUNT(*) FROM photos WHERE rel_path='2024/05/scan.tif'"), 1);
        EXPECT_EQ(**catalog().query_int("SELECT COUNT(*) FROM file_intents"), 0);
        EXPECT_FALSE(pending().at(0).recycled);
        // The TIFF back as it was, before the library is checked.
        fs::remove(scan);
        std::ofstream(scan, std::ios::binary) << original;
    }
    EXPECT_TRUE(testing_support::library_is_consistent(lib, c.state.settings_copy()));
}

// A source TIFF no row names (converted from outside the library) is recorded for its undo by
// the bytes its proof found, never by a read of its name again: another file put at its name
// right after the proof, and the TIFF put back before the Trash call (so the TIFF is what goes),
// leaves an undo that knows the TIFF's bytes and brings it back.
TEST_F(TiffRecycle, ATiffNoRowNamesIsRecordedForItsUndoByTheBytesProven) {
    import_staged();
    const fs::path outside = home.base() / "scans/scan.tif";
    fs::create_directories(outside.parent_path());
    fs::copy_file(scan, outside);
    auto list = pending();
    list.at(0).source_tiff = outside.string();
    ASSERT_TRUE(tiffconvert::save_pending(pending_file(), list));
    const std::string original = read_text(outside);
    std::string other = original;
    for (std::size_t i = other.size() / 2; i < other.size() / 2 + 32; ++i) other[i] = static_cast<char>(other[i] ^ 0x33);
    // Its folder is swapped, so the TIFF itself is never renamed (which would move its inode
    // change time, and make it a file that may have been rewritten meanwhile).
    const fs::path aside = home.base() / "scans-aside";
    tiffconvert::observe_source_proven([&] {
        fs::rename(outside.parent_path(), aside);
        fs::create_directories(outside.parent_path());
        std::ofstream(outside, std::ios::binary) << other;
    });
    tiffconvert::observe_source_sending([&] {
        fs::remove_all(outside.parent_path());
        fs::rename(aside, outside.parent_path());
    });
    const Json out = recycle(outside.string(), "DELETE");
    tiffconvert::observe_source_proven({});
    tiffconvert::observe_source_sending({});
    EXPECT_EQ(out["files_recycled"], 1) << out.dump();
    EXPECT_FALSE(fs::exists(fs::symlink_status(outside)));
    auto conn = catalog();
    EXPECT_EQ(**conn.query_text("SELECT COALESCE(file_hash, '') FROM undo_items WHERE file_real_path='" +
                                outside.string() + "'"),
              hash_of(original));
    const int64_t entry = **conn.query_int("SELECT MAX(id) FROM undo_journal");
    before_act();
    undo::RestoreRun undo{conn, entry};
    undo.library_root = lib;
    undo.settings = c.state.settings_copy();
    undo.stop = core::make_flag();
    undo.pause = core::make_flag();
    const auto restored = undo::run_undo_restore_job(undo);
    EXPECT_EQ(restored.kind, jobs::JobOutcome::Kind::Done) << restored.error;
    EXPECT_TRUE(read_text(outside) == original);
    EXPECT_TRUE(testing_support::library_is_consistent(lib, c.state.settings_copy()));
}

TEST_F(TiffRecycle, AFileInsideTheProtectedCopyIsNeverRecycled) {
    settings::Settings vault;
    vault.originals_vault_dir = (home.base() / "vault").string();
    settings::refresh_managed_roots(vault);
    const fs::path root = settings::protected_copy_roots().front();
    const fs::path kept = root / "2024/05/scan.tif";
    fs::create_directories(kept.parent_path());
    fs::copy_file(scan, kept);
    auto list = pending();
    list.push_back({kept.string(), hash, staged.string(), 1, false});
    ASSERT_TRUE(tiffconvert::save_pending(pending_file(), list));
    import_staged();
    const std::string refusal = refuse(kept.string(), "DELETE");
    settings::refresh_managed_roots(settings::Settings{});
    EXPECT_FALSE(refusal.empty());
    EXPECT_TRUE(fs::exists(kept));
}

}  // namespace tiffconvert_commands_test
