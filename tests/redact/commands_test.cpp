// Redaction through the dispatcher, as the overlay calls it, on a temporary library, data
// home and Trash: the cut with its file, side file, record and queue entry; the black-out
// with the photo's new hash, the Trash and the ledger; the undo; refusals that change
// nothing; and a program killed in the middle of a swap, finished or undone at launch.
#include <gtest/gtest.h>

#include <map>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "fullcopy/camera_jpeg.h"
#include "imaging/thumbs.h"
#include "jobs/runner.h"
#include "library/file_guard.h"
#include "library/folders.h"
#include "library/move_intent.h"
#include "library/orphan_scan.h"
#include "vaults/move_checks.h"
#include "library/row_write.h"
#include "platform/digest.h"
#include "platform/trash.h"
#include "redact/codecs.h"
#include "redact/exif_clean.h"
#include "redact/redact.h"
#include "settings/published.h"
#include "support/catalog_support.h"
#include "support/derived_rows.h"
#include "support/gate_wait.h"
#include "support/library_test.h"
#include "support/photo_fixtures.h"
#include "support/test_child.h"

namespace redact_commands_test {

namespace fs = std::filesystem;
using core::Json;

std::string file_hash(const fs::path& p) {
    auto h = platform::blake3_file(p);
    return h ? *h : std::string();
}
std::vector<uint8_t> bytes_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

class Redaction : public testing_support::LibraryTest {
  protected:
    fs::path photo;
    int64_t photo_id = 0;

    void SetUp() override {
        LibraryTest::SetUp();
        photo = lib / "2024" / "05" / "IMG_0042.JPG";
        fs::create_directories(photo.parent_path());
        photo_fixtures::waves_jpeg(photo, 400, 300, {180, 90, 40}, {.orientation = 6});
        exec(fmt::format(
            "INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name, orientation) VALUES "
            "('{}', {}, '2021-06-05 14:03:59', 2024, 5, '2024/05/IMG_0042.JPG', 'IMG_0042.JPG', 6)",
            file_hash(photo), fs::file_size(photo)));
        auto conn = catalog();
        photo_id = catalog_test::scalar(conn, "SELECT id FROM photos");
    }
    int64_t number(const std::string& sql) {
        auto conn = catalog();
        return catalog_test::scalar(conn, sql);
    }
    // The swaps still recorded (settled or not), in the one store of acts of two steps.
    static constexpr const char* kSwapsLeft = "SELECT COUNT(*) FROM file_intents WHERE kind='redact_swap'";
    // The cuts still recorded as being written, in the same store.
    static constexpr const char* kCutsLeft = "SELECT COUNT(*) FROM file_intents WHERE kind='redact_cut'";
    // The launch's settling of what a kill left of a swap or a cut: the one pass of the recorded
    // acts, with the black-out's settler registered for these settings and the cut's.
    move_intent::Recovery settle(const settings::Settings& s) {
        auto conn = catalog();
        redact::register_swap_settler(s);
        redact::register_cut_settler();
        return move_intent::recover(conn, move_intent::launch_roots(conn, lib, s), &s);
    }
    // The catalog as the version before the one store held swaps left it: the swap recorded by
    // `insert` (into its own table, in that table's latest form) at the schema step before, then
    // brought up to date as a launch opens it.
    void recorded_by_older_version(const std::string& insert) {
        {
            auto conn = catalog::Connection::open_existing(catalog::catalog_path(lib));
            ASSERT_TRUE(conn);
            ASSERT_TRUE(conn->exec(std::string(kOlderSwapTable) + insert +
                                   ";UPDATE schema_meta SET value='116' WHERE key='schema_version';"));
        }
        auto conn = catalog::open_catalog(lib);
        ASSERT_TRUE(conn) << conn.error();
    }
    static constexpr const char* kOlderSwapTable =
        "CREATE TABLE redact_swaps(op_id INTEGER PRIMARY KEY, kind TEXT NOT NULL, photo_id INTEGER NOT NULL, photo_path "
        "TEXT NOT NULL, original_name TEXT NOT NULL, pre_hash TEXT NOT NULL, pre_size INTEGER NOT NULL, post_hash TEXT "
        "NOT NULL, post_size INTEGER NOT NULL, at TEXT NOT NULL DEFAULT (datetime('now','localtime')), part_path TEXT "
        "NOT NULL DEFAULT '', bin_item TEXT NOT NULL DEFAULT '', old_thumb TEXT NOT NULL DEFAULT '', derived_work TEXT "
        "NOT NULL DEFAULT '', old_thumb_bytes INTEGER NOT NULL DEFAULT 0, old_thumb_hash TEXT NOT NULL DEFAULT '');";
    std::string text(const std::string& sql) {
        auto conn = catalog();
        return catalog_test::text(conn, sql);
    }
    static Json quad(double u0, double v0, double u1, double v1) {
        return Json{{"corners", Json::array({Json{{"u", u0}, {"v", v0}}, Json{{"u", u1}, {"v", v0}}, Json{{"u", u1}, {"v", v1}},
                                             Json{{"u", u0}, {"v", v1}}})}};
    }
    Json cut() { return ok("redact_cut", Json{{"photoId", photo_id}, {"quad", quad(0.25, 0.25, 0.75, 0.75)}}); }
    std::size_t files_beside_photo() {
        std::size_t n = 0;
        for (const auto& e : fs::directory_iterator(photo.parent_path())) n += e.is_regular_file();
        return n;
    }
    // Where the library keeps the thumbnail of the content `hash`.
    fs::path thumbnail_of(const std::string& hash) const { return library::bucketed_path(lib / ".orrerium" / "thumbs", hash); }
    // A rendered copy and a camera JPEG of the photo's content `hash`, with their rows.
    struct Planted {
        fs::path hq, camera;
    };
    Planted plant_derived_copies(const std::string& hash) {
        const auto settings = c.state.settings_copy();
        Planted p{library::bucketed_path(lib / ".orrerium" / "derived" / "hq", hash), *fullcopy::camera_jpeg_path(settings, hash, false)};
        for (const auto& f : {p.hq, p.camera}) {
            fs::create_directories(f.parent_path());
            std::ofstream(f, std::ios::binary) << "copy of " << hash;
        }
        exec("DELETE FROM artifacts WHERE tier IN ('hq','full')");
        auto conn = catalog();
        for (const auto& [tier, f] : {std::pair{"hq", p.hq}, std::pair{"full", p.camera}})
            testing_support::record_derived_copy(conn, lib, photo_id, tier, f.lexically_relative(lib).string());
        return p;
    }
    // What this test sent to the Trash: the Trash of a drive another test uses at the same time
    // (the shared-memory one) holds that test's files too.
    std::vector<platform::TrashEntry> trash() {
        auto listed = platform::trash_list(platform::trash_places());
        std::vector<platform::TrashEntry> ours;
        const std::string base = home.base().string() + "/";
        if (listed)
            for (auto& e : *listed)
                if (e.original.string().starts_with(base)) ours.push_back(std::move(e));
        return ours;
    }
};

TEST_F(Redaction, PhotoInfoAndItsRefusals) {
    EXPECT_EQ(refused("redact_photo_info", Json{{"photoId", 999}}), "That photo is no longer in the catalog.");
    const Json info = ok("redact_photo_info", Json{{"photoId", photo_id}});
    EXPECT_EQ(info["name"], "IMG_0042.JPG");
    EXPECT_FALSE(info["is_video"].get<bool>());
    EXPECT_EQ(number("SELECT COUNT(*) FROM sqlite_master WHERE name='idx_redact_ops_photo'"), 1);
    exec("UPDATE photos SET is_video=1");
    const Json video = ok("redact_photo_info", Json{{"photoId", photo_id}});
    EXPECT_TRUE(video["view_path"].is_null());
    EXPECT_EQ(refused("redact_cut", Json{{"photoId", photo_id}, {"quad", quad(0.1, 0.1, 0.9, 0.9)}}),
              "Orrerium can cut a region out of a photograph, not a video.");
    EXPECT_FALSE(fs::exists(home.data_home() / "redact-cuts"));
}

TEST_F(Redaction, BadQuadsAreArgumentErrorsOrRefusals) {
    const Json three = Json{{"corners", Json::array({Json::array({0.1, 0.1}), Json::array({0.9, 0.1}), Json::array({0.9, 0.9})})}};
    EXPECT_NE(refused("redact_cut", Json{{"photoId", photo_id}, {"quad", three}}).find("invalid args `quad` for command `redact_cut`"),
              std::string::npos);
    const Json no_v = Json{{"corners", Json::array({Json{{"u", 0.1}}, Json{{"u", 0.2}}, Json{{"u", 0.3}}, Json{{"u", 0.4}}})}};
    EXPECT_NE(refused("redact_cut", Json{{"photoId", photo_id}, {"quad", no_v}}).find("missing field `v`"), std::string::npos);
    EXPECT_EQ(refused("redact_cut", Json{{"photoId", photo_id}, {"quad", quad(0.5, 0.5, 0.501, 0.501)}}),
              "That selection is too small to cut out. Draw a bigger box.");
    const Json arrays = Json{{"corners", Json::array({Json::array({0.1, 0.1}), Json::array({0.9, 0.1}), Json::array({0.9, 0.9}),
                                                      Json::array({0.1, 0.9})})}};
    EXPECT_TRUE(ok("redact_cut", Json{{"photoId", photo_id}, {"quad", arrays}}).contains("op_id"));
}

// A cut is made from the photo's own bytes only: another picture at its place, or a link to one,
// gives no cut of it (the cut would carry another photo's pixels and details as this one's).
TEST_F(Redaction, ACutIsMadeOnlyFromThePhotosOwnFile) {
    consistency.opt_out("the test puts another picture at the photo's place on purpose; it ends with the check once "
                        "the photo's own file is back");
    const fs::path other = home.base() / "other.jpg";
    photo_fixtures::waves_jpeg(other, 400, 300, {20, 160, 200}, {.orientation = 6});
    const std::vector<uint8_t> own = bytes_of(photo);
    const struct {
        const char* what;
        std::function<void()> put;
    } cases[] = {
        {"another picture at its place", [&] { fs::copy_file(other, photo, fs::copy_options::overwrite_existing); }},
        {"a link to another picture at its place",
         [&] {
             fs::remove(photo);
             fs::create_symlink(other, photo);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.put();
        const std::string said = refused("redact_cut", Json{{"photoId", photo_id}, {"quad", quad(0.25, 0.25, 0.75, 0.75)}});
        EXPECT_NE(said.find("Orrerium did not read " + std::string("2024/05/IMG_0042.JPG")), std::string::npos) << said;
        EXPECT_FALSE(fs::exists(home.data_home() / "redact-cuts" / "IMG_0042-cut-1.jpg"));
        fs::remove(photo);
        std::ofstream(photo, std::ios::binary).write(reinterpret_cast<const char*>(own.data()),
                                                     static_cast<std::streamsize>(own.size()));
    }
    EXPECT_EQ(number("SELECT COUNT(*) FROM redact_ops"), 0);
    EXPECT_TRUE(testing_support::library_is_consistent(lib, c.state.settings_copy()));
}

TEST_F(Redaction, CutBlackOutAndUndo) {
    const std::string before = file_hash(photo);
    const Json made = cut();
    const fs::path cut_path = made["cut_path"].get<std::string>();
    EXPECT_EQ(made["cut_name"], "IMG_0042-cut-1.jpg");
    EXPECT_EQ(cut_path.parent_path(), home.data_home() / "redact-cuts");
    EXPECT_EQ(made["cut_sha256"], file_hash(cut_path));
    EXPECT_EQ(made["note"], "This cut is queued to come into your library. Open Import and press Start scan.");
    // Shown upright the photo is 300 x 400: the middle half is 150 x 200.
    auto cut_picture = redact::decode_with_limit(bytes_of(cut_path), redact::ImageFormat::Jpeg);
    ASSERT_TRUE(cut_picture);
    EXPECT_EQ(cut_picture->width, 150u);
    EXPECT_EQ(cut_picture->height, 200u);
    EXPECT_EQ(redact::exif_orientation_of_bytes(bytes_of(cut_path)), 1u);
    const Json side = Json::parse(std::ifstream(cut_path.string() + ".redact.json"));
    EXPECT_EQ(side["sha256"], made["cut_sha256"]);
    EXPECT_EQ(side["quad_frame"], "upright");
    EXPECT_EQ(side["quad"]["corners"][0]["x"], 75.0);
    EXPECT_EQ(side["quad"]["corners"][0]["y"], 100.0);
    // Stored, the photo is 400 x 300 and turned by 6: upright (75, 100) is stored (100, 300 - 75).
    const auto stored = redact::read_quad_json(text("SELECT quad_json FROM redact_ops"));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->p[0].x, 100.0);
    EXPECT_EQ(stored->p[0].y, 225.0);
    EXPECT_EQ(text("SELECT state FROM redact_ops"), "cut");
    EXPECT_EQ(number("SELECT COUNT(*) FROM import_queue"), 1);
    EXPECT_EQ(cut()["note"], "This cut is already queued to come into your library. Open Import and press Start scan.");
    EXPECT_EQ(number("SELECT COUNT(*) FROM import_queue"), 1);
    EXPECT_TRUE(fs::exists(home.data_home() / "redact-cuts" / "IMG_0042-cut-2.jpg"));
    EXPECT_EQ(file_hash(photo), before);  // the cut changes nothing of the photo

    const int64_t op = made["op_id"].get<int64_t>();
    const Json black = ok("redact_blacken", Json{{"opId", op}});
    EXPECT_TRUE(black["blackened"].get<bool>());
    EXPECT_GT(black["pixels"].get<int64_t>(), 200 * 150 - 1000);
    const std::string after = file_hash(photo);
    EXPECT_NE(after, before);
    EXPECT_EQ(text("SELECT hash FROM photos"), after);
    EXPECT_EQ(number("SELECT size FROM photos"), static_cast<int64_t>(fs::file_size(photo)));
    EXPECT_EQ(text("SELECT state FROM redact_ops WHERE id=" + std::to_string(op)), "blackened");
    EXPECT_EQ(text("SELECT pre_hash FROM redact_ops WHERE id=" + std::to_string(op)), before);
    EXPECT_EQ(text("SELECT post_hash FROM redact_ops WHERE id=" + std::to_string(op)), after);
    EXPECT_EQ(number("SELECT COUNT(*) FROM photo_events WHERE kind='recycled' AND hash='" + before + "'"), 1);
    // Activity tells where the untouched copy went in the words of this system.
    EXPECT_EQ(number("SELECT COUNT(*) FROM photo_events WHERE kind='recycled' AND reason LIKE '%went to the Trash'"), 1);
    EXPECT_EQ(number(kSwapsLeft), 0);
    EXPECT_FALSE(fs::exists(photo.string() + ".part"));
    EXPECT_EQ(redact::exif_orientation_of_bytes(bytes_of(photo)), 6u);
    // The middle of the stored picture is black now.
    auto painted = redact::decode_with_limit(bytes_of(photo), redact::ImageFormat::Jpeg);
    ASSERT_TRUE(painted);
    const uint8_t* centre = painted->data.data() + (150 * 400 + 200) * 3;
    EXPECT_LT(centre[0] + centre[1] + centre[2], 30);
    const auto bin = trash();
    ASSERT_EQ(bin.size(), 1u);
    EXPECT_EQ(bin[0].original, photo);
    ASSERT_TRUE(testing_support::wait_gate_free(c.state));
    EXPECT_EQ(refused("redact_blacken", Json{{"opId", op}}), "That cut has already been acted on.");

    ASSERT_TRUE(testing_support::wait_gate_free(c.state));
    EXPECT_TRUE(ok("redact_undo_last", Json{{"opId", op}})["restored"].get<bool>());
    EXPECT_EQ(file_hash(photo), before);
    EXPECT_EQ(text("SELECT hash FROM photos"), before);
    EXPECT_EQ(text("SELECT state FROM redact_ops WHERE id=" + std::to_string(op)), "undone");
    EXPECT_EQ(number("SELECT COUNT(*) FROM photo_events WHERE kind='restored'"), 1);
    EXPECT_TRUE(fs::exists(cut_path));  // the cut stays
    ASSERT_TRUE(testing_support::wait_gate_free(c.state));
    EXPECT_EQ(refused("redact_undo_last", Json{{"opId", op}}), "There is nothing to undo for that cut.");
    EXPECT_EQ(refused("redact_blacken", Json{{"opId", op}}), "That cut has already been acted on.");
    EXPECT_EQ(refused("redact_undo_last", Json{{"opId", 12345}}), "Orrerium has no record of that action any more.");
}

// Nothing inside the protected copy is ever changed: a photo filed into a sorting folder that
// was chosen inside it is neither blacked out nor, once the copy's folder is chosen around it
// after a black-out, given its untouched copy back by the undo.
TEST_F(Redaction, NothingInsideTheProtectedCopyIsBlackedOutOrPutBack) {
    const fs::path chosen = home.base() / "Backup";
    const fs::path shots = chosen / "orrerium" / "pictures" / "originals" / "Screens";
    settings::Settings s = c.state.settings_copy();
    s.screenshots_dir = shots.string();
    c.state.replace_settings(s);
    struct Unpublish {
        ~Unpublish() { settings::refresh_managed_roots(settings::Settings{}); }
    } unpublish;
    const auto protect = [&](bool on) {
        settings::Settings now = c.state.settings_copy();
        if (on) now.originals_vault_dir = chosen.string();
        else now.originals_vault_dir.reset();
        settings::refresh_managed_roots(now);
        c.state.replace_settings(now);
    };
    std::vector<int64_t> ids;
    std::vector<fs::path> files;
    for (const char* name : {"Screenshot_1.jpg", "Screenshot_2.jpg"}) {
        const fs::path file = shots / "2024" / "05" / name;
        fs::create_directories(file.parent_path());
        photo_fixtures::waves_jpeg(file, 400, 300, {40, 90, 180});
        exec(fmt::format("INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name) VALUES "
                         "('{}', {}, '2021-06-05 14:03:59', 2024, 5, '{}', '{}')",
                         file_hash(file), fs::file_size(file), file.string(), name));
        ids.push_back(number(fmt::format("SELECT id FROM photos WHERE original_name='{}'", name)));
        files.push_back(file);
    }
    const auto cut_of = [&](int64_t id) {
        return ok("redact_cut", Json{{"photoId", id}, {"quad", quad(0.25, 0.25, 0.75, 0.75)}})["op_id"].get<int64_t>();
    };
    // Blacked out while no protected copy holds its folder.
    const int64_t first = cut_of(ids[0]);
    ASSERT_TRUE(ok("redact_blacken", Json{{"opId", first}})["blackened"].get<bool>());
    ASSERT_TRUE(testing_support::wait_gate_free(c.state));
    const std::string painted = file_hash(files[0]);

    protect(true);
    const std::string untouched = file_hash(files[1]);
    const int64_t second = cut_of(ids[1]);
    const std::string refusal = refused("redact_blacken", Json{{"opId", second}});
    EXPECT_NE(refusal.find(files[1].string() + " is inside the protected copy."), std::string::npos) << refusal;
    EXPECT_EQ(file_hash(files[1]), untouched);
    EXPECT_EQ(text("SELECT state FROM redact_ops WHERE id=" + std::to_string(second)), "cut");
    ASSERT_TRUE(testing_support::wait_gate_free(c.state));
    const std::string undo = refused("redact_undo_last", Json{{"opId", first}});
    EXPECT_NE(undo.find(files[0].string() + " is inside the protected copy."), std::string::npos) << undo;
    EXPECT_EQ(file_hash(files[0]), painted);
    EXPECT_EQ(text("SELECT state FROM redact_ops WHERE id=" + std::to_string(first)), "blackened");
    EXPECT_EQ(trash().size(), 1u) << "only the first photo's untouched copy went to the Trash";

    // With the protected copy elsewhere again, the undo goes through.
    protect(false);
    ASSERT_TRUE(testing_support::wait_gate_free(c.state));
    EXPECT_TRUE(ok("redact_undo_last", Json{{"opId", first}})["restored"].get<bool>());
    EXPECT_NE(file_hash(files[0]), painted);
    // The photo's thumbnail is made again behind the gate: the library is looked at once it is.
    ASSERT_TRUE(testing_support::wait_gate_free(c.state));
}

TEST_F(Redaction, TheBestCopyIsNotTouchedUnlessTheCutIsProved) {
    const Json made = cut();
    const int64_t op = made["op_id"].get<int64_t>();
    const fs::path cut_path = made["cut_path"].get<std::string>();
    const std::string before = file_hash(photo);
    {
        std::fstream f(cut_path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(100);
        f.put('\x01');
    }
    EXPECT_EQ(refused("redact_blacken", Json{{"opId", op}}),
              "The cut copy at " + cut_path.string() +
                  " is not the file that was filed (its contents changed), so its region was NOT blacked out on the best "
                  "copy.");
    fs::remove(cut_path);
    EXPECT_NE(refused("redact_blacken", Json{{"opId", op}}).find("it is still the only copy."), std::string::npos);
    EXPECT_EQ(file_hash(photo), before);
    EXPECT_EQ(text("SELECT state FROM redact_ops"), "cut");
    EXPECT_TRUE(trash().empty());
    // A file of the user's beside the photo, under any name the black-out might have used, is
    // never overwritten, removed or in its way.
    const Json again = cut();
    std::ofstream(photo.string() + ".part") << "mine";
    EXPECT_TRUE(ok("redact_blacken", Json{{"opId", again["op_id"]}})["blackened"].get<bool>());
    const auto left = bytes_of(photo.string() + ".part");
    EXPECT_EQ(std::string(left.begin(), left.end()), "mine");
    EXPECT_NE(file_hash(photo), before);
    EXPECT_EQ(text("SELECT hash FROM photos"), file_hash(photo));
    ASSERT_TRUE(testing_support::wait_gate_free(c.state));
}

// Whatever stands at the photo's place, the black-out paints only the photo's own file and
// only the bytes the region was cut from.
TEST_F(Redaction, TheBlackOutPaintsOnlyThePhotoItWasCutFrom) {
    const fs::path other = lib / "2024" / "05" / "IMG_0043.JPG";
    photo_fixtures::waves_jpeg(other, 320, 240, {20, 160, 90});
    const std::string before = file_hash(photo), other_bytes = file_hash(other);
    const struct {
        const char* what;
        std::function<void()> change;
        const char* refusal;  // empty: the black-out goes ahead
    } cases[] = {
        {"another photo's bytes put at its place",
         [&] { fs::copy_file(other, photo, fs::copy_options::overwrite_existing); }, "Nothing was changed."},
        {"rewritten in place since the cut, the catalog following",
         [&] {
             photo_fixtures::waves_jpeg(photo, 400, 300, {10, 10, 200}, {.orientation = 6});
             auto conn = catalog();
             ASSERT_TRUE(file_guard::record_content(conn, photo_id, file_hash(photo), fs::file_size(photo)));
         },
         "has changed since the region was cut out of it"},
        {"filed elsewhere since the cut", [&] {
             fs::create_directories(lib / "Filed");
             fs::rename(photo, lib / "Filed" / "IMG_0042.JPG");
             exec("UPDATE photos SET rel_path='Filed/IMG_0042.JPG'");
             exec("UPDATE artifacts SET rel_path='Filed/IMG_0042.JPG' WHERE tier='original_copy'");
         }, ""},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        // Each case starts from the untouched photo at its first place.
        fs::create_directories(photo.parent_path());
        if (!fs::exists(photo) && fs::exists(lib / "Filed" / "IMG_0042.JPG")) fs::rename(lib / "Filed" / "IMG_0042.JPG", photo);
        photo_fixtures::waves_jpeg(photo, 400, 300, {180, 90, 40}, {.orientation = 6});
        exec("UPDATE photos SET rel_path='2024/05/IMG_0042.JPG'");
        exec("UPDATE artifacts SET rel_path='2024/05/IMG_0042.JPG' WHERE tier='original_copy'");
        {
            auto conn = catalog();
            ASSERT_TRUE(file_guard::record_content(conn, photo_id, file_hash(photo), fs::file_size(photo)));
        }
        ASSERT_EQ(file_hash(photo), before);
        setup_done();
        const int64_t op = cut()["op_id"].get<int64_t>();
        k.change();
        const fs::path place = fs::exists(photo) ? photo : lib / "Filed" / "IMG_0042.JPG";
        const std::string standing = file_hash(place);
        const auto bin = trash().size();
        if (*k.refusal) {
            // Called directly: the library is out of step with its catalog on purpose here.
            auto said = redact::redact_blacken(c.ctx, op);
            ASSERT_FALSE(said);
            EXPECT_NE(said.error().find(k.refusal), std::string::npos) << said.error();
            EXPECT_EQ(file_hash(place), standing);
            EXPECT_EQ(trash().size(), bin);
            EXPECT_EQ(text("SELECT state FROM redact_ops WHERE id=" + std::to_string(op)), "cut");
        } else {
            EXPECT_TRUE(ok("redact_blacken", Json{{"opId", op}})["blackened"].get<bool>());
            EXPECT_NE(file_hash(place), standing);
            EXPECT_EQ(text("SELECT hash FROM photos"), file_hash(place));
            EXPECT_EQ(text("SELECT source_abs_path FROM redact_ops WHERE id=" + std::to_string(op)), place.string());
            ASSERT_TRUE(testing_support::wait_gate_free(c.state));
            EXPECT_TRUE(ok("redact_undo_last", Json{{"opId", op}})["restored"].get<bool>());
            EXPECT_EQ(file_hash(place), standing);
        }
        ASSERT_TRUE(testing_support::wait_gate_free(c.state));
        EXPECT_EQ(file_hash(other), other_bytes);
    }
}

TEST_F(Redaction, ASelectionOffThePictureIsRefused) {
    const struct {
        double u0, v0, u1, v1;
    } off[] = {{1.2, 1.2, 1.6, 1.6}, {-0.6, 0.2, -0.1, 0.6}, {0.5, 0.5, 1.3, 0.9}, {0.2, -0.01, 0.6, 0.5}};
    for (const auto& q : off) {
        SCOPED_TRACE(fmt::format("{} {} {} {}", q.u0, q.v0, q.u1, q.v1));
        EXPECT_EQ(refused("redact_cut", Json{{"photoId", photo_id}, {"quad", quad(q.u0, q.v0, q.u1, q.v1)}}),
                  "That selection reaches outside the picture. Draw the box on the photo itself.");
    }
    EXPECT_EQ(number("SELECT COUNT(*) FROM redact_ops"), 0);
    EXPECT_FALSE(fs::exists(home.data_home() / "redact-cuts" / "IMG_0042-cut-1.jpg"));
    // The whole picture, edge to edge, is a selection like any other.
    EXPECT_TRUE(ok("redact_cut", Json{{"photoId", photo_id}, {"quad", quad(0, 0, 1, 1)}}).contains("op_id"));
}

// The black-out takes away the thumbnail the photo's row records, wherever that is: under the
// name of the content as imported though the photo was turned since (its file rewritten, so
// the bytes blacked out are not that content), or under a name of its own beside a file of
// another program's that stood at the cache's name (which stays). A thumbnail another photo
// of the same content shows stays too.
TEST_F(Redaction, TheBlackOutTakesAwayOnlyThePhotosOwnThumbnail) {
    enum class Before { Turned, NameHeld, Shared };
    const struct {
        const char* what;
        Before before;
    } cases[] = {{"turned since its import", Before::Turned},
                 {"its thumbnail under a name of its own", Before::NameHeld},
                 {"its thumbnail shared with a photo of the same content", Before::Shared}};
    const std::string theirs = "another program's file";
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& k = cases[i];
        SCOPED_TRACE(k.what);
        const auto add = [&](const std::string& name) {
            exec(fmt::format("INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name) VALUES "
                             "('{}', {}, '2021-06-05 14:03:59', 2024, 6, '2024/06/{}', '{}')",
                             file_hash(lib / "2024" / "06" / name), fs::file_size(lib / "2024" / "06" / name), name, name));
            return number("SELECT MAX(id) FROM photos");
        };
        const std::string name = fmt::format("IMG_{}.JPG", 100 + i);
        const fs::path file = lib / "2024" / "06" / name;
        fs::create_directories(file.parent_path());
        photo_fixtures::waves_jpeg(file, 320, 240, {static_cast<uint8_t>(40 + 70 * i), 120, 200});
        const std::string imported = file_hash(file);
        const int64_t id = add(name);
        if (k.before == Before::Shared) {
            fs::copy_file(file, lib / "2024" / "06" / ("copy of " + name));
            add("copy of " + name);
        }
        setup_done();
        ASSERT_TRUE(jobs::start_thumb_regen(c.state, false, true));
        ASSERT_TRUE(testing_support::wait_gate_free(c.state));
        if (k.before == Before::NameHeld) {
            // As an import leaves it when another program's file stood at the cache's name.
            fs::path own = thumbnail_of(imported);
            own.replace_filename(imported + ".0123456789ab.jpg");
            fs::rename(thumbnail_of(imported), own);
            std::ofstream(thumbnail_of(imported), std::ios::binary) << theirs;
            auto conn = catalog();
            library::put_derived_artifact(conn, id, "thumb", own.lexically_relative(lib).string(), own);
            setup_done();
        }
        if (k.before == Before::Turned) {
            ok("rotate_photo", Json{{"photoId", id}, {"turn", "right"}});
            ASSERT_NE(file_hash(file), imported);
        }
        const fs::path thumb = lib / text(fmt::format("SELECT rel_path FROM artifacts WHERE tier='thumb' AND photo_id={}", id));
        ASSERT_TRUE(fs::is_regular_file(thumb));
        ASSERT_EQ(thumb == thumbnail_of(imported), k.before != Before::NameHeld);

        const Json made = ok("redact_cut", Json{{"photoId", id}, {"quad", quad(0.25, 0.25, 0.75, 0.75)}});
        EXPECT_TRUE(ok("redact_blacken", Json{{"opId", made["op_id"]}})["blackened"].get<bool>());
        ASSERT_TRUE(testing_support::wait_gate_free(c.state));
        EXPECT_EQ(fs::exists(thumb), k.before == Before::Shared);
        if (k.before == Before::NameHeld) {
            const auto left = bytes_of(thumbnail_of(imported));
            EXPECT_EQ(std::string(left.begin(), left.end()), theirs);
        }
        EXPECT_EQ(number(fmt::format("SELECT COUNT(*) FROM artifacts WHERE tier='thumb' AND photo_id={} AND rel_path='{}'", id,
                                     thumb.lexically_relative(lib).string())),
                  0);
    }
}

TEST_F(Redaction, UndoGivesBackTheReadTextAndLeavesNoPartFileInTheTrash) {
    exec(fmt::format("INSERT INTO photo_text(photo_id, text, word_count, line_count, engine) VALUES ({}, "
                     "'Boarding pass MARGARET HOLLOWAY', 4, 1, 'ocr')",
                     photo_id));
    const int64_t op = cut()["op_id"].get<int64_t>();
    ok("redact_blacken", Json{{"opId", op}});
    EXPECT_EQ(number("SELECT COUNT(*) FROM photo_text"), 0);
    const std::string blacked = file_hash(photo);
    ASSERT_TRUE(testing_support::wait_gate_free(c.state));
    ok("redact_undo_last", Json{{"opId", op}});
    EXPECT_EQ(text("SELECT text FROM photo_text WHERE photo_id=" + std::to_string(photo_id)), "Boarding pass MARGARET HOLLOWAY");
    EXPECT_EQ(number("SELECT word_count FROM photo_text"), 4);
    EXPECT_EQ(number("SELECT COUNT(*) FROM redact_saved_text"), 0);
    // The blacked-out copy is in the Trash under the photo's own name, as the best copy was.
    const auto bin = trash();
    ASSERT_EQ(bin.size(), 1u);
    EXPECT_EQ(bin[0].original, photo);
    EXPECT_EQ(file_hash(bin[0].stored), blacked);
    ASSERT_TRUE(testing_support::wait_gate_free(c.state));
}

// The photo's folder renamed away and a link to a folder outside put at its name after the photo
// was proven and before the new copy is written: nothing is ever written through the link, the
// black-out is refused, and the photo stays as it was in its folder.
TEST_F(Redaction, TheBlackedOutCopyIsNeverWrittenThroughAFolderSwappedAfterTheProof) {
    const int64_t op = cut()["op_id"].get<int64_t>();
    const std::string before = file_hash(photo);
    const fs::path folder = photo.parent_path(), away = folder.string() + "-away", outside = home.base() / "outside";
    fs::create_directories(outside);
    bool written_outside = false;
    redact::set_swap_step_hook([&](std::string_view step) {
        if (step == "recorded") {
            fs::rename(folder, away);
            fs::create_directory_symlink(outside, folder);
        }
        if (step == "written") written_outside = !fs::is_empty(outside);
    });
    const std::string why = refused("redact_blacken", Json{{"opId", op}});
    redact::set_swap_step_hook(nullptr);
    EXPECT_FALSE(written_outside) << "the new copy was written through the link";
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(why.empty());
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(away)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{photo.filename().string()}) << "only the photo stays in its folder";
    // The other program's act taken back: the photo as it was, where its row names it.
    fs::remove(folder);
    fs::rename(away, folder);
    EXPECT_EQ(file_hash(photo), before);
    EXPECT_EQ(text("SELECT state FROM redact_ops WHERE id=" + std::to_string(op)), "cut");
}

// The undo puts back only the Trash item that holds the best copy's bytes: one swapped for other
// bytes of the same length in the Trash, after the blacked-out copy left, never comes into the
// library, and the blacked-out copy comes back instead.
TEST_F(Redaction, UndoNeverPutsBackAnItemThatNoLongerHoldsTheBestCopy) {
    const int64_t op = cut()["op_id"].get<int64_t>();
    ok("redact_blacken", Json{{"opId", op}});
    ASSERT_TRUE(testing_support::wait_gate_free(c.state));
    const std::string blacked = file_hash(photo);
    const auto bin = trash();
    ASSERT_EQ(bin.size(), 1u);
    const fs::path best = bin[0].stored;
    const std::string stranger(fs::file_size(best), 's');
    std::string seen_at_photo;
    redact::set_swap_step_hook([&](std::string_view step) {
        if (step == "recycled-copy") std::ofstream(best, std::ios::binary | std::ios::trunc) << stranger;
        if (step == "restored") seen_at_photo = file_hash(photo);
    });
    const std::string why = refused("redact_undo_last", Json{{"opId", op}});
    redact::set_swap_step_hook(nullptr);
    EXPECT_NE(why.find("could not be taken back out of the Trash"), std::string::npos) << why;
    EXPECT_TRUE(seen_at_photo.empty()) << "the other file was put at the photo's place";
    EXPECT_EQ(file_hash(photo), blacked);
    EXPECT_EQ(text("SELECT hash FROM photos"), blacked);
    EXPECT_EQ(text("SELECT state FROM redact_ops WHERE id=" + std::to_string(op)), "blackened");
    // the other file stays in the Trash where it was put
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(std::ifstream(best, std::ios::binary).rdbuf()), {}), stranger);
    EXPECT_EQ(number(kSwapsLeft), 0);
    ASSERT_TRUE(testing_support::wait_gate_free(c.state));
    EXPECT_TRUE(testing_support::library_is_consistent(lib, c.state.settings_copy()));
}

// An undo the Trash cannot serve, neither the best copy nor the blacked-out copy coming back out
// of it (its items out of reach for a while), leaves the photo's file in the Trash: the undo says
// it could not finish and keeps its record, which holds the vault where it is, and asking again
// while the Trash still cannot serve changes nothing. Once the Trash serves again, the next launch
// or the undo asked again brings the best copy back whole and ends the record.
TEST_F(Redaction, AnUndoTheTrashCannotServeKeepsItsRecordUntilItServesAgain) {
    const struct {
        const char* how;
        bool at_launch;
    } cases[] = {{"the next launch", true}, {"the undo asked again", false}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.how);
        const std::string before = file_hash(photo);
        const int64_t op = cut()["op_id"].get<int64_t>();
        ok("redact_blacken", Json{{"opId", op}});
        ASSERT_TRUE(testing_support::wait_gate_free(c.state));
        // Every item this test has in the Trash taken out of its reach once the blacked-out copy
        // went in, and kept aside until the test gives them back.
        std::vector<std::pair<fs::path, fs::path>> away;
        redact::set_swap_step_hook([&](std::string_view step) {
            if (step != "recycled-copy") return;
            for (const auto& e : trash()) {
                const fs::path aside = home.base() / fmt::format("out-of-reach-{}", away.size());
                fs::rename(e.stored, aside);
                away.emplace_back(e.stored, aside);
            }
        });
        const std::string why = refused("redact_undo_last", Json{{"opId", op}});
        redact::set_swap_step_hook(nullptr);
        ASSERT_GE(away.size(), 2u) << "the best copy and the blacked-out copy were both in the Trash";
        EXPECT_NE(why.find("could not finish"), std::string::npos) << why;
        EXPECT_NE(why.find("tries it again the next time it starts, or when you ask for the undo again"), std::string::npos)
            << why;
        EXPECT_FALSE(fs::exists(photo));
        EXPECT_EQ(number(kSwapsLeft), 1) << "the undo let go of its record while the photo's file is in the Trash";
        EXPECT_EQ(text("SELECT state FROM redact_ops WHERE id=" + std::to_string(op)), "blackened");
        setup_done();  // the Trash out of reach is the test's own doing
        const auto refusal = vaults::waiting_acts_refusal(lib, "Family");
        EXPECT_TRUE(refusal) << "the vault could be moved while the undo waits";
        if (!k.at_launch) {
            const std::string again = refused("redact_undo_last", Json{{"opId", op}});
            EXPECT_NE(again.find("tries it again"), std::string::npos) << again;
            EXPECT_FALSE(fs::exists(photo));
            EXPECT_EQ(number(kSwapsLeft), 1);
        }

        for (const auto& [stored, aside] : away) fs::rename(aside, stored);
        if (k.at_launch) settle(c.state.settings_copy());
        else ASSERT_TRUE(ok("redact_undo_last", Json{{"opId", op}})["restored"].get<bool>());
        ASSERT_TRUE(testing_support::wait_gate_free(c.state));
        EXPECT_EQ(file_hash(photo), before);
        EXPECT_EQ(text("SELECT hash FROM photos"), before);
        EXPECT_EQ(text("SELECT state FROM redact_ops WHERE id=" + std::to_string(op)), "undone");
        EXPECT_EQ(number(kSwapsLeft), 0);
        EXPECT_FALSE(vaults::waiting_acts_refusal(lib, "Family"));
        EXPECT_TRUE(testing_support::library_is_consistent(lib, c.state.settings_copy()));
    }
}

// Another program takes one of the two copies out of the Trash back to the photo's place right
// after the undo sent the blacked-out copy there, so neither can come back: the undo goes by what
// stands there now, finishing with the best copy or leaving the black-out as it was with the
// blacked-out copy, and keeps no record that would wait for a copy already in place.
TEST_F(Redaction, AnUndoGoesByTheCopyAnotherProgramTookBackOutOfTheTrash) {
    const struct {
        const char* brought_back;
        bool best;  // the best copy taken back, else the blacked-out copy
    } cases[] = {{"the best copy", true}, {"the blacked-out copy", false}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.brought_back);
        const std::string before = file_hash(photo);
        const int64_t op = cut()["op_id"].get<int64_t>();
        ok("redact_blacken", Json{{"opId", op}});
        ASSERT_TRUE(testing_support::wait_gate_free(c.state));
        const std::string blacked = file_hash(photo);
        bool taken = false;
        redact::set_swap_step_hook([&](std::string_view step) {
            if (step != "recycled-copy") return;
            for (const auto& e : trash())
                if (!taken && file_hash(e.stored) == (k.best ? before : blacked)) {
                    fs::rename(e.stored, photo);
                    fs::remove(e.info);
                    taken = true;
                }
        });
        auto answer = c.call("redact_undo_last", Json{{"opId", op}});
        redact::set_swap_step_hook(nullptr);
        ASSERT_TRUE(taken);
        ASSERT_TRUE(testing_support::wait_gate_free(c.state));
        EXPECT_EQ(answer.has_value(), k.best) << (answer ? answer->dump() : answer.error());
        EXPECT_EQ(file_hash(photo), k.best ? before : blacked);
        EXPECT_EQ(text("SELECT hash FROM photos"), k.best ? before : blacked);
        EXPECT_EQ(text("SELECT state FROM redact_ops WHERE id=" + std::to_string(op)), k.best ? "undone" : "blackened");
        EXPECT_EQ(number(kSwapsLeft), 0) << "the undo kept a record though a copy of the photo is in place";
        EXPECT_TRUE(testing_support::library_is_consistent(lib, c.state.settings_copy()));
        if (!k.best) ASSERT_TRUE(ok("redact_undo_last", Json{{"opId", op}})["restored"].get<bool>());
        ASSERT_TRUE(testing_support::wait_gate_free(c.state));
        EXPECT_EQ(file_hash(photo), before);
    }
}

// Another picture put at the photo's place by another program right after the blacked-out copy
// was renamed into it is never recorded as the photo: the black-out says so and keeps its record
// of the swap, which the next launch completes once the copy is back.
TEST_F(Redaction, AFileSwappedInRightAfterTheBlackedOutCopyIsPlacedIsNotRecorded) {
    const int64_t op = cut()["op_id"].get<int64_t>();
    const fs::path aside = home.base() / "aside.jpg", other = home.base() / "other.jpg";
    photo_fixtures::waves_jpeg(other, 400, 300, {20, 200, 90}, {});
    const std::string stranger = file_hash(other);
    redact::set_swap_step_hook([&](std::string_view step) {
        if (step != "renamed") return;
        fs::rename(photo, aside);
        fs::copy_file(other, photo);
    });
    const std::string why = refused("redact_blacken", Json{{"opId", op}});
    redact::set_swap_step_hook(nullptr);
    EXPECT_NE(why.find("changed right after the blacked-out copy was put in place"), std::string::npos) << why;
    EXPECT_NE(text("SELECT hash FROM photos"), stranger);
    EXPECT_NE(text("SELECT COALESCE(content_hash, '') FROM photos"), stranger);
    EXPECT_EQ(file_hash(photo), stranger);  // the other program's file stays as it is
    // The other program's act taken back: the launch finishes the black-out.
    fs::remove(photo);
    fs::rename(aside, photo);
    ASSERT_TRUE(testing_support::wait_gate_free(c.state));
    settle(c.state.settings_copy());
    EXPECT_EQ(text("SELECT hash FROM photos"), file_hash(photo));
    EXPECT_EQ(text("SELECT state FROM redact_ops WHERE id=" + std::to_string(op)), "blackened");
    EXPECT_EQ(number(kSwapsLeft), 0);
}

// A file another program puts at the photo's place once the best copy went to the Trash keeps the
// blacked-out copy from its name: the black-out says the next start finishes it (nothing for the
// user to restore by hand), and that start does, once the place is free again.
TEST_F(Redaction, AFileAtThePhotosPlaceOnceTheBestCopyWentLeavesTheBlackOutToTheNextStart) {
    const int64_t op = cut()["op_id"].get<int64_t>();
    const fs::path other = home.base() / "other.jpg";
    photo_fixtures::waves_jpeg(other, 400, 300, {20, 200, 90}, {});
    redact::set_swap_step_hook([&](std::string_view step) {
        if (step == "recycled") fs::copy_file(other, photo);
    });
    const std::string why = refused("redact_blacken", Json{{"opId", op}});
    redact::set_swap_step_hook(nullptr);
    EXPECT_NE(why.find("finishes the black-out the next time it starts"), std::string::npos) << why;
    EXPECT_EQ(why.find("Restore the best copy"), std::string::npos) << why;
    EXPECT_EQ(file_hash(photo), file_hash(other));  // the other program's file stays as it is
    EXPECT_EQ(number(kSwapsLeft), 1);
    fs::remove(photo);
    ASSERT_TRUE(testing_support::wait_gate_free(c.state));
    settle(c.state.settings_copy());
    EXPECT_EQ(text("SELECT hash FROM photos"), file_hash(photo));
    EXPECT_EQ(text("SELECT state FROM redact_ops WHERE id=" + std::to_string(op)), "blackened");
    EXPECT_EQ(number(kSwapsLeft), 0);
}

// The best copy taken back out of the Trash by hand, to the photo's place, once the black-out had
// sent it there: the black-out is not made, and says so; the photo there is left as it is, its
// row still naming it, and the blacked-out copy goes with the swap's record rather than wait
// beside it for the next start.
TEST_F(Redaction, TheBestCopyTakenBackToItsPlaceAsTheBlackOutRunsUndoesTheBlackOutAtOnce) {
    const int64_t op = cut()["op_id"].get<int64_t>();
    const std::string best = file_hash(photo);
    const fs::path trash = home.home() / ".local/share/Trash";
    redact::set_swap_step_hook([&](std::string_view step) {
        if (step != "recycled") return;
        fs::rename(trash / "files" / photo.filename(), photo);
        fs::remove(trash / "info" / (photo.filename().string() + ".trashinfo"));
    });
    const std::string why = refused("redact_blacken", Json{{"opId", op}});
    redact::set_swap_step_hook(nullptr);
    EXPECT_NE(why.find("while Orrerium blacked it out, so the black-out was not made"), std::string::npos) << why;
    EXPECT_EQ(file_hash(photo), best);
    EXPECT_EQ(text("SELECT hash FROM photos"), best);
    EXPECT_NE(text("SELECT state FROM redact_ops WHERE id=" + std::to_string(op)), "blackened");
    EXPECT_EQ(number(kSwapsLeft), 0);
    for (const auto& e : fs::directory_iterator(photo.parent_path()))
        EXPECT_EQ(e.path().filename().string().find(".qz-own-"), std::string::npos) << e.path();
    EXPECT_TRUE(testing_support::library_is_consistent(lib, c.state.settings_copy()));
}

// The undo records the best copy, and its fingerprint, from the bytes it proved at the photo's
// place: another picture put there right after they were read is not taken for it, and the
// undo says so rather than record the other picture's fingerprint as the photo's.
TEST_F(Redaction, UndoRecordsOnlyTheBestCopyItProvedAtThePhotosPlace) {
    consistency.opt_out("another program's file is left at the photo's place, the best copy set aside");
    const int64_t op = cut()["op_id"].get<int64_t>();
    ok("redact_blacken", Json{{"opId", op}});
    ASSERT_TRUE(testing_support::wait_gate_free(c.state));
    const std::string blacked = file_hash(photo);
    const std::string phash_blacked = text("SELECT COALESCE(phash, '') FROM photos");
    const fs::path aside = home.base() / "aside.jpg", other = home.base() / "other.jpg";
    photo_fixtures::waves_jpeg(other, 400, 300, {20, 200, 90}, {});
    redact::set_swap_step_hook([&](std::string_view step) {
        if (step != "read") return;
        fs::rename(photo, aside);
        fs::copy_file(other, photo);
    });
    const std::string why = refused("redact_undo_last", Json{{"opId", op}});
    redact::set_swap_step_hook(nullptr);
    EXPECT_NE(why.find("changed right after the best copy came back from the Trash"), std::string::npos) << why;
    EXPECT_EQ(text("SELECT hash FROM photos"), blacked);
    EXPECT_EQ(text("SELECT COALESCE(phash, '') FROM photos"), phash_blacked);
    EXPECT_EQ(text("SELECT state FROM redact_ops WHERE id=" + std::to_string(op)), "blackened");
    EXPECT_EQ(file_hash(photo), file_hash(other));
    EXPECT_EQ(number(kSwapsLeft), 0);
}

// An undo an older version began (it moved the blacked-out copy aside to "<photo>.part") found at
// launch with a file of someone else's at the photo's place: that file is no copy of the photo's
// and stays where it is; once it is gone, the next launch puts the blacked-out copy back.
TEST_F(Redaction, AnOlderUndoCutShortNeverSendsAwayAFileOfAnotherAtThePhotosPlace) {
    const int64_t op = cut()["op_id"].get<int64_t>();
    ok("redact_blacken", Json{{"opId", op}});
    ASSERT_TRUE(testing_support::wait_gate_free(c.state));
    const std::string blacked = file_hash(photo);
    const fs::path part = photo.string() + ".part";
    fs::rename(photo, part);
    std::ofstream(photo, std::ios::binary) << "a picture of the user's, put here meanwhile";
    const std::string users = file_hash(photo);
    ASSERT_NO_FATAL_FAILURE(recorded_by_older_version(
        fmt::format("INSERT INTO redact_swaps(op_id, kind, photo_id, photo_path, original_name, pre_hash, pre_size, "
                    "post_hash, post_size, part_path, bin_item) SELECT id, 'undo', photo_id, source_abs_path, "
                    "'IMG_0042.JPG', pre_hash, pre_size, post_hash, post_size, '', '' FROM redact_ops WHERE id={}",
                    op)));
    const auto trashed_before = trash().size();
    settle(c.state.settings_copy());
    EXPECT_EQ(file_hash(photo), users);
    EXPECT_EQ(file_hash(part), blacked);
    EXPECT_EQ(trash().size(), trashed_before);
    EXPECT_EQ(number(kSwapsLeft), 1);

    // the user takes their picture away: the launch finishes what the swap's record says
    fs::rename(photo, home.base() / "users-picture.jpg");
    settle(c.state.settings_copy());
    EXPECT_EQ(file_hash(photo), blacked);
    EXPECT_FALSE(fs::exists(part));
    EXPECT_EQ(number(kSwapsLeft), 0);
    EXPECT_EQ(text("SELECT state FROM redact_ops WHERE id=" + std::to_string(op)), "blackened");
    EXPECT_TRUE(testing_support::library_is_consistent(lib, c.state.settings_copy()));
}

// Runs `call` in a child process that is killed at the swap step named `at`.
void killed_at(const std::string& at, const std::function<void()>& call) {
    testing_support::settle_threads_before_fork();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        redact::set_swap_step_hook([at](std::string_view step) {
            if (step == at) ::raise(SIGKILL);
        });
        call();
        ::_exit(4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "never reached " << at;
}

// The cuts folder and what it holds, by name.
std::map<std::string, std::string> files_in(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) {
        std::ifstream in(e.path(), std::ios::binary);
        out[e.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return out;
}

redact::QuadDto middle_box() {
    redact::QuadDto box;
    box.corners = {std::pair{0.25, 0.25}, std::pair{0.75, 0.25}, std::pair{0.75, 0.75}, std::pair{0.25, 0.75}};
    return box;
}

// The cuts folder may hold files of the user's beside the cuts: a cut is written under a name
// of its own and never over anything, and is recorded before that file is made. A kill at any
// step before its record ends keeps the vault where it is until the next launch, which removes
// what the cut left under its own name and nothing else; a cut that had taken its name stays.
TEST_F(Redaction, ACutKilledAtAnyStepLeavesOnlyWhatItHadFinishedAfterTheLaunch) {
    const fs::path cuts = home.data_home() / "redact-cuts";
    const std::map<std::string, std::string> users = {
        {"IMG_0042-cut-1.jpg.part", "the user's own half-downloaded picture"},
        {".qz-own-" + std::string(32, '0') + "-IMG_0042-cut-1.jpg", "a look-alike of a cut's own name"},
    };
    const struct {
        const char* step;
        bool half_written;  // the kill came while the cut's file was being written
        bool placed;        // the cut had its name when the kill came
    } cases[] = {{"cut recorded", false, false},
                 {"cut made", false, false},
                 {"cut made", true, false},
                 {"cut written", false, false},
                 {"cut placed", false, true}};
    for (const auto& k : cases) {
        SCOPED_TRACE(fmt::format("{}{}", k.step, k.half_written ? ", half written" : ""));
        fs::remove_all(cuts);
        fs::create_directories(cuts);
        for (const auto& [name, bytes] : users) std::ofstream(cuts / name, std::ios::binary) << bytes;

        killed_at(k.step, [&] { (void)redact::redact_cut(c.ctx, photo_id, middle_box()); });
        EXPECT_EQ(number(kCutsLeft), 1);
        if (k.half_written)
            for (const auto& e : fs::directory_iterator(cuts))
                if (!users.contains(e.path().filename().string()))
                    std::ofstream(e.path(), std::ios::binary | std::ios::app) << std::string(100, '\xff');
        const auto refusal = vaults::waiting_acts_refusal(lib, "Family");
        EXPECT_TRUE(refusal) << "a vault moved while a cut's record waits leaves its file a stranger to it";

        const auto settled = settle(c.state.settings_copy());
        EXPECT_EQ(settled.stuck, 0) << fmt::format("{}", fmt::join(settled.notes, "\n"));
        EXPECT_EQ(number(kCutsLeft), 0);
        EXPECT_FALSE(vaults::waiting_acts_refusal(lib, "Family"));
        auto left = files_in(cuts);
        if (k.placed) {
            ASSERT_EQ(left.count("IMG_0042-cut-1.jpg"), 1u);
            EXPECT_FALSE(left["IMG_0042-cut-1.jpg"].empty());
            left.erase("IMG_0042-cut-1.jpg");
        }
        EXPECT_EQ(left, users);

        const Json made = cut();
        EXPECT_EQ(made["cut_name"], k.placed ? "IMG_0042-cut-2.jpg" : "IMG_0042-cut-1.jpg");
        EXPECT_EQ(made["cut_sha256"], file_hash(made["cut_path"].get<std::string>()));
        for (const auto& [name, bytes] : users) EXPECT_EQ(files_in(cuts)[name], bytes) << name;
        EXPECT_EQ(number(kCutsLeft), 0);
        EXPECT_TRUE(testing_support::library_is_consistent(lib, c.state.settings_copy()));
    }
}

// A name proves nothing: once a kill has left a cut's own file under its recorded name, another
// program may put a file of its own there. The launch removes only the very file the cut made
// (by what it was made as, and what it was proven); what stands there instead stays, and the
// record ends all the same, so the vault is not kept for it.
TEST_F(Redaction, AFileAnotherProgramPutAtAKilledCutsOwnNameStays) {
    const fs::path cuts = home.data_home() / "redact-cuts";
    for (const char* step : {"cut made", "cut written"}) {
        SCOPED_TRACE(step);
        fs::remove_all(cuts);
        killed_at(step, [&] { (void)redact::redact_cut(c.ctx, photo_id, middle_box()); });
        auto left = files_in(cuts);
        ASSERT_EQ(left.size(), 1u);
        const fs::path staging = cuts / left.begin()->first;
        // Taken away and another file put at its name, as long as the cut was to be.
        const std::string others(left.begin()->second.empty() ? 64 : left.begin()->second.size(), 'x');
        fs::remove(staging);
        std::ofstream(staging, std::ios::binary) << others;

        const auto settled = settle(c.state.settings_copy());
        EXPECT_EQ(settled.stuck, 0) << fmt::format("{}", fmt::join(settled.notes, "\n"));
        EXPECT_EQ(number(kCutsLeft), 0);
        EXPECT_EQ(files_in(cuts), (std::map<std::string, std::string>{{staging.filename().string(), others}}));
        EXPECT_TRUE(testing_support::library_is_consistent(lib, c.state.settings_copy()));
    }
}

// A catalog an older version left with cuts being written in a table of its own has them carried
// into the one store by its schema step, and the next launch settles them as it settles its own:
// that version recorded only the name, so a file there is its own only while still as made
// (empty); one holding bytes might be anyone's and stays, and the records end.
TEST_F(Redaction, CutsAnOlderVersionWasWritingAreSettledFromTheOneStore) {
    const fs::path cuts = home.data_home() / "redact-cuts";
    fs::create_directories(cuts);
    const std::string made_only(32, 'a'), written(32, 'b'), gone(32, 'c');
    const auto staging_of = [&](const std::string& token, const char* name) {
        return cuts / (".qz-own-" + token + "-" + name);
    };
    std::ofstream(staging_of(made_only, "IMG_0042-cut-1.jpg"), std::ios::binary);
    std::ofstream(staging_of(written, "IMG_0042-cut-2.jpg"), std::ios::binary) << "bytes nothing recorded";
    {
        auto conn = catalog::Connection::open_existing(catalog::catalog_path(lib));
        ASSERT_TRUE(conn);
        std::string sql = "CREATE TABLE redact_cut_parts(token TEXT PRIMARY KEY, cut_path TEXT NOT NULL);";
        for (const auto& [token, name] : {std::pair{made_only, "IMG_0042-cut-1.jpg"}, std::pair{written, "IMG_0042-cut-2.jpg"},
                                          std::pair{gone, "IMG_0042-cut-3.jpg"}})
            sql += fmt::format("INSERT INTO redact_cut_parts(token, cut_path) VALUES ('{}', '{}');", token,
                               (cuts / name).string());
        sql += "UPDATE schema_meta SET value='121' WHERE key='schema_version';";
        ASSERT_TRUE(conn->exec(sql));
    }
    ASSERT_TRUE(catalog::open_catalog(lib));
    EXPECT_EQ(number("SELECT COUNT(*) FROM sqlite_master WHERE name='redact_cut_parts'"), 0);
    EXPECT_EQ(text("SELECT group_concat(token || ' ' || json_extract(payload, '$.cut'), ',') FROM (SELECT * FROM "
                   "file_intents WHERE kind='redact_cut' ORDER BY id)"),
              fmt::format("{} {},{} {},{} {}", made_only, (cuts / "IMG_0042-cut-1.jpg").string(), written,
                          (cuts / "IMG_0042-cut-2.jpg").string(), gone, (cuts / "IMG_0042-cut-3.jpg").string()));
    EXPECT_TRUE(vaults::waiting_acts_refusal(lib, "Family"));

    const auto settled = settle(c.state.settings_copy());
    EXPECT_EQ(settled.stuck, 0) << fmt::format("{}", fmt::join(settled.notes, "\n"));
    EXPECT_EQ(number(kCutsLeft), 0);
    EXPECT_EQ(files_in(cuts), (std::map<std::string, std::string>{
                                  {staging_of(written, "IMG_0042-cut-2.jpg").filename().string(), "bytes nothing recorded"}}));
    EXPECT_FALSE(vaults::waiting_acts_refusal(lib, "Family"));
    EXPECT_TRUE(testing_support::library_is_consistent(lib, c.state.settings_copy()));
}

// A cut's note beside it (its side file) outlives the cut when the cut leaves the folder (taken
// in by a Move import, removed by hand): the next cut never takes a name whose note stands, so
// the earlier note, the only one that says where that cut came from, stays as it was.
TEST_F(Redaction, ACutNeverWritesOverTheNoteOfAnEarlierCut) {
    const fs::path cuts = home.data_home() / "redact-cuts";
    const fs::path first_note = cuts / "IMG_0042-cut-1.jpg.redact.json";
    for (const bool earlier_cut : {true, false}) {
        SCOPED_TRACE(earlier_cut ? "the note of a cut that has left the folder" : "a note with no cut beside it");
        fs::remove_all(cuts);
        if (earlier_cut) {
            const Json first = cut();
            ASSERT_EQ(first["cut_name"], "IMG_0042-cut-1.jpg");
            fs::remove(first["cut_path"].get<std::string>());
        } else {
            fs::create_directories(cuts);
            std::ofstream(first_note, std::ios::binary) << R"({"note":"kept by hand"})";
        }
        std::ifstream in(first_note, std::ios::binary);
        const std::string note_before(std::istreambuf_iterator<char>(in), {});
        ASSERT_FALSE(note_before.empty());

        const Json next = ok("redact_cut", Json{{"photoId", photo_id}, {"quad", quad(0.1, 0.1, 0.6, 0.6)}});
        EXPECT_EQ(next["cut_name"], "IMG_0042-cut-2.jpg");
        std::ifstream again(first_note, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), {}), note_before);
        std::ifstream own(next["cut_path"].get<std::string>() + ".redact.json", std::ios::binary);
        const Json note = Json::parse(std::string(std::istreambuf_iterator<char>(own), {}), nullptr, false);
        EXPECT_EQ(note.value("sha256", ""), next["cut_sha256"]);
        EXPECT_EQ(next["cut_sha256"], file_hash(next["cut_path"].get<std::string>()));
    }
    EXPECT_TRUE(testing_support::library_is_consistent(lib, c.state.settings_copy()));
}

TEST_F(Redaction, AKilledBlackOutIsFinishedOrUndoneAtLaunch) {
    const struct {
        const char* step;
        bool finished;
    } cases[] = {{"recorded", false}, {"creating", false}, {"written", false},
                 {"recycled", true},  {"renamed", true},   {"followed", true}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.step);
        const std::string before = file_hash(photo);
        // The photo has its thumbnail, which a finished black-out leaves no photo to show.
        ASSERT_TRUE(jobs::start_thumb_regen(c.state, false, true));
        ASSERT_TRUE(testing_support::wait_gate_free(c.state));
        ASSERT_TRUE(fs::is_regular_file(thumbnail_of(before)));
        const int64_t op = cut()["op_id"].get<int64_t>();
        killed_at(k.step, [&] { (void)redact::redact_blacken(c.ctx, op); });
        EXPECT_EQ(number(kSwapsLeft), 1);
        settle(c.state.settings_copy());
        EXPECT_EQ(number(kSwapsLeft), 0);
        EXPECT_EQ(files_beside_photo(), 1u) << "a copy the black-out was writing is left beside the photo";
        EXPECT_EQ(text("SELECT hash FROM photos"), file_hash(photo));
        EXPECT_EQ(fs::exists(thumbnail_of(before)), !k.finished);
        EXPECT_TRUE(testing_support::library_is_consistent(lib, c.state.settings_copy()));
        if (k.finished) {
            EXPECT_NE(file_hash(photo), before);
            EXPECT_EQ(text("SELECT state FROM redact_ops WHERE id=" + std::to_string(op)), "blackened");
            ASSERT_TRUE(testing_support::wait_gate_free(c.state));
            ASSERT_TRUE(ok("redact_undo_last", Json{{"opId", op}})["restored"].get<bool>());
            ASSERT_TRUE(testing_support::wait_gate_free(c.state));
        } else {
            EXPECT_EQ(file_hash(photo), before);
            EXPECT_EQ(text("SELECT state FROM redact_ops WHERE id=" + std::to_string(op)), "cut");
        }
        EXPECT_EQ(file_hash(photo), before);  // every run ends with the untouched photo in place
    }
}

TEST_F(Redaction, AKilledUndoIsFinishedOrUndoneAtLaunch) {
    const struct {
        const char* step;
        const char* state;
    } cases[] = {{"recorded", "blackened"}, {"recycled-copy", "undone"}, {"restored", "undone"}, {"followed", "undone"}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.step);
        const int64_t op = cut()["op_id"].get<int64_t>();
        ok("redact_blacken", Json{{"opId", op}});
        ASSERT_TRUE(testing_support::wait_gate_free(c.state));
        const std::string blacked = file_hash(photo);
        // The rebuild after the black-out made the blacked-out content's thumbnail.
        ASSERT_TRUE(fs::is_regular_file(thumbnail_of(blacked)));
        killed_at(k.step, [&] { (void)redact::redact_undo_last(c.ctx, op); });
        settle(c.state.settings_copy());
        EXPECT_EQ(number(kSwapsLeft), 0);
        EXPECT_EQ(text("SELECT state FROM redact_ops WHERE id=" + std::to_string(op)), k.state);
        EXPECT_EQ(text("SELECT hash FROM photos"), file_hash(photo));
        EXPECT_EQ(files_beside_photo(), 1u);
        EXPECT_EQ(fs::exists(thumbnail_of(blacked)), std::string(k.state) == "blackened");
        EXPECT_TRUE(testing_support::library_is_consistent(lib, c.state.settings_copy()));
        if (std::string(k.state) == "blackened") {
            EXPECT_EQ(file_hash(photo), blacked);
            ASSERT_TRUE(ok("redact_undo_last", Json{{"opId", op}})["restored"].get<bool>());
        }
        ASSERT_TRUE(testing_support::wait_gate_free(c.state));
    }
}

// A file another program puts at the photo's place right after the launch looked at what a
// killed swap left there decides nothing: the launch ends no swap by the file it looked at once
// that file is no longer the one at the name, and leaves the swap's record and its own copy as
// they are; the next launch, the photo back in place, settles it.
TEST_F(Redaction, AFileSwappedInAfterTheLaunchLookedAtThePhotoDecidesNothing) {
    const struct {
        const char* what;
        bool undo;          // the undo killed, else the black-out
        const char* step;   // where it was killed
        const char* state;  // the operation's state once settled
    } cases[] = {{"a black-out killed before its copy took the photo's place", false, "written", "cut"},
                 {"an undo killed before it sent anything", true, "recorded", "blackened"}};
    const fs::path aside = home.base() / "aside.jpg", other = home.base() / "other.jpg";
    photo_fixtures::waves_jpeg(other, 400, 300, {20, 200, 90}, {});
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        const int64_t op = cut()["op_id"].get<int64_t>();
        if (k.undo) {
            ok("redact_blacken", Json{{"opId", op}});
            ASSERT_TRUE(testing_support::wait_gate_free(c.state));
        }
        const std::string before = file_hash(photo);
        killed_at(k.step, [&] {
            if (k.undo) (void)redact::redact_undo_last(c.ctx, op);
            else (void)redact::redact_blacken(c.ctx, op);
        });
        const std::size_t left = files_beside_photo();
        redact::set_swap_step_hook([&](std::string_view step) {
            if (step != "launch-looked") return;
            fs::rename(photo, aside);
            fs::copy_file(other, photo);
        });
        settle(c.state.settings_copy());
        redact::set_swap_step_hook(nullptr);
        EXPECT_EQ(number(kSwapsLeft), 1);
        EXPECT_EQ(files_beside_photo(), left);  // the swap's own copy is still there when it made one
        EXPECT_EQ(file_hash(photo), file_hash(other));
        EXPECT_EQ(text("SELECT hash FROM photos"), before);

        // The other program's act taken back: the next launch settles the swap.
        fs::remove(photo);
        fs::rename(aside, photo);
        settle(c.state.settings_copy());
        EXPECT_EQ(number(kSwapsLeft), 0);
        EXPECT_EQ(files_beside_photo(), 1u);
        EXPECT_EQ(text("SELECT state FROM redact_ops WHERE id=" + std::to_string(op)), k.state);
        EXPECT_EQ(file_hash(photo), before);
        EXPECT_EQ(text("SELECT hash FROM photos"), before);
        EXPECT_TRUE(testing_support::library_is_consistent(lib, c.state.settings_copy()));
        ASSERT_TRUE(testing_support::wait_gate_free(c.state));
    }
}

// A file another program puts at the name of the swap's blacked-out copy right after the launch
// looked at that copy never takes the photo's place: the launch puts back only the copy proven,
// so the other file stays where it was put, the photo's place stays empty and the swap recorded;
// once the copy is back at its name, the next launch puts it in place.
TEST_F(Redaction, AFileSwappedInForTheBlackedOutCopyNeverTakesThePhotosPlace) {
    const struct {
        const char* what;
        bool older_undo;  // an undo an older version began, which moved the copy aside to "<photo>.part"
        const char* state;
    } cases[] = {{"a black-out killed once the best copy was in the Trash", false, "blackened"},
                 {"an older version's undo cut short with the copy aside", true, "blackened"}};
    const fs::path aside = home.base() / "aside.jpg", other = home.base() / "other.jpg";
    photo_fixtures::waves_jpeg(other, 400, 300, {20, 200, 90}, {});
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        const int64_t op = cut()["op_id"].get<int64_t>();
        fs::path part;
        if (k.older_undo) {
            ok("redact_blacken", Json{{"opId", op}});
            ASSERT_TRUE(testing_support::wait_gate_free(c.state));
            part = photo.string() + ".part";
            fs::rename(photo, part);
            ASSERT_NO_FATAL_FAILURE(recorded_by_older_version(fmt::format(
                "INSERT INTO redact_swaps(op_id, kind, photo_id, photo_path, original_name, pre_hash, pre_size, "
                "post_hash, post_size, part_path, bin_item) SELECT id, 'undo', photo_id, source_abs_path, "
                "'IMG_0042.JPG', pre_hash, pre_size, post_hash, post_size, '', '' FROM redact_ops WHERE id={}",
                op)));
        } else {
            killed_at("recycled", [&] { (void)redact::redact_blacken(c.ctx, op); });
            part = text("SELECT json_extract(payload, '$.part') FROM file_intents WHERE kind='redact_swap'");
        }
        ASSERT_FALSE(fs::exists(photo));
        const std::string blacked = file_hash(part);
        redact::set_swap_step_hook([&](std::string_view step) {
            if (step != "launch-looked") return;
            fs::rename(part, aside);
            fs::copy_file(other, part);
        });
        settle(c.state.settings_copy());
        redact::set_swap_step_hook(nullptr);
        EXPECT_FALSE(fs::exists(photo)) << "another program's file took the photo's place";
        EXPECT_EQ(file_hash(part), file_hash(other));
        EXPECT_EQ(number(kSwapsLeft), 1);

        // The other program's act taken back: the next launch puts the copy in place.
        fs::remove(part);
        fs::rename(aside, part);
        settle(c.state.settings_copy());
        EXPECT_EQ(number(kSwapsLeft), 0);
        EXPECT_FALSE(fs::exists(part));
        EXPECT_EQ(file_hash(photo), blacked);
        EXPECT_EQ(text("SELECT hash FROM photos"), blacked);
        EXPECT_EQ(text("SELECT state FROM redact_ops WHERE id=" + std::to_string(op)), k.state);
        EXPECT_TRUE(testing_support::library_is_consistent(lib, c.state.settings_copy()));
        ASSERT_TRUE(testing_support::wait_gate_free(c.state));
        ok("redact_undo_last", Json{{"opId", op}});
        ASSERT_TRUE(testing_support::wait_gate_free(c.state));
    }
}

// A swap killed with its catalog writes made but not committed, or committed with the derived
// copies' file work not yet done: after the launch the photo's rendered copy is gone with its
// row, and its camera JPEG (which cannot be made again) is under the name of the photo's
// content now with its row naming it, whichever way the swap went.
TEST_F(Redaction, AKilledSwapLeavesTheDerivedCopiesInLineAtLaunch) {
    const auto settings = c.state.settings_copy();
    const struct {
        bool undo;
        const char* step;
    } cases[] = {{false, "refreshed"}, {false, "followed"}, {true, "refreshed"}, {true, "followed"}};
    for (const auto& k : cases) {
        SCOPED_TRACE(fmt::format("{} killed at {}", k.undo ? "undo" : "black-out", k.step));
        const int64_t op = cut()["op_id"].get<int64_t>();
        if (k.undo) {
            ok("redact_blacken", Json{{"opId", op}});
            ASSERT_TRUE(testing_support::wait_gate_free(c.state));
        }
        const Planted before = plant_derived_copies(file_hash(photo));
        killed_at(k.step, [&] {
            if (k.undo) (void)redact::redact_undo_last(c.ctx, op);
            else (void)redact::redact_blacken(c.ctx, op);
        });
        (void)library::remove_cache_leftovers(lib);
        thumbs::clear_interrupted_rebuilds(lib, settings);
        settle(settings);
        EXPECT_EQ(number(kSwapsLeft), 0);
        const std::string now = file_hash(photo);
        EXPECT_EQ(text("SELECT hash FROM photos"), now);
        EXPECT_EQ(text("SELECT state FROM redact_ops WHERE id=" + std::to_string(op)), k.undo ? "undone" : "blackened");
        EXPECT_FALSE(fs::exists(before.hq));
        EXPECT_EQ(number("SELECT COUNT(*) FROM artifacts WHERE tier='hq'"), 0);
        const fs::path camera = *fullcopy::camera_jpeg_path(settings, now, false);
        EXPECT_TRUE(fs::is_regular_file(camera));
        EXPECT_FALSE(fs::exists(before.camera));
        EXPECT_EQ(text("SELECT rel_path FROM artifacts WHERE tier='full'"), camera.lexically_relative(lib).string());
        EXPECT_TRUE(testing_support::library_is_consistent(lib, settings));
        ASSERT_TRUE(testing_support::wait_gate_free(c.state));
        if (!k.undo) {
            ok("redact_undo_last", Json{{"opId", op}});
            ASSERT_TRUE(testing_support::wait_gate_free(c.state));
        }
    }
}

// A swap an older version left recorded in a table of its own (a kill between its two files, or
// after its catalog writes with its derived copies' file work still to do) is carried into the
// one store by the schema step, in the table's latest form and in the form before it named the
// swap's own files, and the launch then settles it as that version's launch would have.
TEST_F(Redaction, AnOlderVersionsSwapCutShortIsCarriedIntoTheStoreAndSettled) {
    const auto settings = c.state.settings_copy();
    const std::string latest_form =
        "INSERT INTO redact_swaps(op_id, kind, photo_id, photo_path, original_name, pre_hash, pre_size, post_hash, "
        "post_size, part_path, bin_item, old_thumb, derived_work, old_thumb_bytes, old_thumb_hash) SELECT "
        "json_extract(payload, '$.op_id'), json_extract(payload, '$.swap'), photo_id, json_extract(payload, '$.photo'), "
        "json_extract(payload, '$.original_name'), json_extract(payload, '$.pre_hash'), json_extract(payload, "
        "'$.pre_size'), json_extract(payload, '$.post_hash'), json_extract(payload, '$.post_size'), json_extract(payload, "
        "'$.part'), json_extract(payload, '$.bin_item'), COALESCE(json_extract(payload, '$.old_thumb'), ''), "
        "COALESCE(json_extract(payload, '$.derived_work'), ''), COALESCE(json_extract(payload, '$.old_thumb_bytes'), 0), "
        "COALESCE(json_extract(payload, '$.old_thumb_hash'), '') FROM file_intents WHERE kind='redact_swap'";
    // The first form had no columns for the swap's own files: its copy was "<photo>.part".
    const std::string first_form =
        "CREATE TABLE redact_swaps(op_id INTEGER PRIMARY KEY, kind TEXT NOT NULL, photo_id INTEGER NOT NULL, "
        "photo_path TEXT NOT NULL, original_name TEXT NOT NULL, pre_hash TEXT NOT NULL, pre_size INTEGER NOT NULL, "
        "post_hash TEXT NOT NULL, post_size INTEGER NOT NULL, at TEXT NOT NULL DEFAULT (datetime('now','localtime')));"
        "INSERT INTO redact_swaps(op_id, kind, photo_id, photo_path, original_name, pre_hash, pre_size, post_hash, "
        "post_size) SELECT json_extract(payload, '$.op_id'), json_extract(payload, '$.swap'), photo_id, "
        "json_extract(payload, '$.photo'), json_extract(payload, '$.original_name'), json_extract(payload, "
        "'$.pre_hash'), json_extract(payload, '$.pre_size'), json_extract(payload, '$.post_hash'), "
        "json_extract(payload, '$.post_size') FROM file_intents WHERE kind='redact_swap'";
    const struct {
        const char* what;
        const char* step;   // where the black-out was killed
        bool first_form;    // recorded in the table's first form, its copy at "<photo>.part"
        const char* kind;   // the swap as the store holds it once carried over
    } cases[] = {{"between its two files, in the latest form", "recycled", false, "blacken"},
                 {"between its two files, in the first form", "recycled", true, "blacken"},
                 {"with its derived copies' file work to do", "followed", false, "finished"}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        const std::string before = file_hash(photo);
        const Planted planted = plant_derived_copies(before);
        const int64_t op = cut()["op_id"].get<int64_t>();
        killed_at(k.step, [&] { (void)redact::redact_blacken(c.ctx, op); });
        ASSERT_EQ(number(kSwapsLeft), 1);
        const std::string post = text("SELECT json_extract(payload, '$.post_hash') FROM file_intents");
        fs::path part = text("SELECT json_extract(payload, '$.part') FROM file_intents");
        {
            auto conn = catalog::Connection::open_existing(catalog::catalog_path(lib));
            ASSERT_TRUE(conn);
            const std::string records = k.first_form ? first_form : std::string(kOlderSwapTable) + latest_form;
            ASSERT_TRUE(conn->exec(records + ";DELETE FROM file_intents;"
                                             "UPDATE schema_meta SET value='116' WHERE key='schema_version';"));
        }
        if (k.first_form) {
            fs::rename(part, photo.string() + ".part");
            part = photo.string() + ".part";
        }
        {
            auto conn = catalog::open_catalog(lib);  // the schema step
            ASSERT_TRUE(conn) << conn.error();
        }
        EXPECT_EQ(number("SELECT COUNT(*) FROM sqlite_master WHERE name='redact_swaps'"), 0);
        ASSERT_EQ(number(kSwapsLeft), 1);
        EXPECT_EQ(number("SELECT photo_id FROM file_intents"), photo_id);
        EXPECT_EQ(text("SELECT json_extract(payload, '$.swap') || ' ' || json_extract(payload, '$.op_id') || ' ' || "
                       "json_extract(payload, '$.pre_hash') || ' ' || json_extract(payload, '$.post_hash') || ' ' || "
                       "json_extract(payload, '$.photo') FROM file_intents"),
                  fmt::format("{} {} {} {} {}", k.kind, op, before, post, photo.string()));
        EXPECT_EQ(text("SELECT json_extract(payload, '$.part') FROM file_intents"),
                  k.first_form ? std::string() : part.string());

        const auto settled = settle(settings);
        EXPECT_EQ(settled.stuck, 0) << fmt::format("{}", fmt::join(settled.notes, "\n"));
        EXPECT_EQ(number(kSwapsLeft), 0);
        EXPECT_EQ(text("SELECT state FROM redact_ops WHERE id=" + std::to_string(op)), "blackened");
        EXPECT_EQ(file_hash(photo), post);
        EXPECT_EQ(text("SELECT hash FROM photos"), post);
        EXPECT_FALSE(fs::exists(part));
        // The derived copies followed the photo's new content, whichever step the kill cut short.
        EXPECT_FALSE(fs::exists(planted.hq));
        EXPECT_TRUE(fs::is_regular_file(*fullcopy::camera_jpeg_path(settings, post, false)));
        EXPECT_TRUE(testing_support::library_is_consistent(lib, settings));
        ASSERT_TRUE(testing_support::wait_gate_free(c.state));
        ok("redact_undo_last", Json{{"opId", op}});
        ASSERT_TRUE(testing_support::wait_gate_free(c.state));
        EXPECT_EQ(file_hash(photo), before);
    }
}

// While a swap a kill cut short waits for its settling, the vault is not moved (its record knows
// the photo's files by where they stand on this drive), and no second swap of that operation
// begins beside it: the next black-out would be taken for the one recorded. Once settled, both
// are free again.
TEST_F(Redaction, ASwapCutShortKeepsTheVaultWhereItIsAndRefusesASecondSwapUntilSettled) {
    const int64_t op = cut()["op_id"].get<int64_t>();
    const std::string before = file_hash(photo);
    killed_at("written", [&] { (void)redact::redact_blacken(c.ctx, op); });
    ASSERT_EQ(number(kSwapsLeft), 1);
    setup_done();  // what the kill left, the swap's own copy and its record, until the settling
    const std::size_t left = files_beside_photo();

    const auto refusal = vaults::waiting_acts_refusal(lib, "Family");
    ASSERT_TRUE(refusal);
    EXPECT_NE(refusal->find("still holds work that was cut short and is not finished: 1 change of a file and its rows"),
              std::string::npos)
        << *refusal;
    const std::string why = refused("redact_blacken", Json{{"opId", op}});
    EXPECT_NE(why.find("cut short is still recorded"), std::string::npos) << why;
    EXPECT_EQ(file_hash(photo), before);
    EXPECT_EQ(files_beside_photo(), left);
    EXPECT_EQ(number(kSwapsLeft), 1);

    settle(c.state.settings_copy());
    EXPECT_EQ(number(kSwapsLeft), 0);
    EXPECT_FALSE(vaults::waiting_acts_refusal(lib, "Family"));
    EXPECT_EQ(file_hash(photo), before);
    ASSERT_TRUE(ok("redact_blacken", Json{{"opId", op}})["blackened"].get<bool>());
    ASSERT_TRUE(testing_support::wait_gate_free(c.state));
    EXPECT_NE(file_hash(photo), before);
    EXPECT_EQ(text("SELECT hash FROM photos"), file_hash(photo));
}

// Killed at random points of black-outs and undos, one after another, and started again each
// time: every photo holds the bytes its row records, the catalog is sound and the library
// consistent, nothing the swap was writing is left beside the photo, and the run goes on.
TEST_F(Redaction, KilledAtRandomPointsNothingIsLostOrLeftBehind) {
    const uint32_t seed = testing_support::kill_seed();
    SCOPED_TRACE(fmt::format("ORRERIUM_KILL_SEED={}", seed));
    std::mt19937 random(seed);
    const auto settings = c.state.settings_copy();
    // How long each command takes here, to kill it somewhere inside.
    const auto timed = [&](const char* name, int64_t op) {
        const auto start = std::chrono::steady_clock::now();
        ok(name, Json{{"opId", op}});
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_TRUE(testing_support::wait_gate_free(c.state));
        return std::chrono::duration_cast<std::chrono::microseconds>(took).count();
    };
    const int64_t first = cut()["op_id"].get<int64_t>();
    const int64_t blacken_us = timed("redact_blacken", first), undo_us = timed("redact_undo_last", first);
    const std::string untouched = file_hash(photo);

    int64_t op = cut()["op_id"].get<int64_t>();
    for (int round = 0; round < 20; ++round) {
        const std::string state = text("SELECT state FROM redact_ops WHERE id=" + std::to_string(op));
        const bool undoing = state == "blackened";
        const int64_t span = undoing ? undo_us : blacken_us;
        const auto delay = std::uniform_int_distribution<int64_t>(0, std::max<int64_t>(1, span * 9 / 10))(random);
        SCOPED_TRACE(fmt::format("round {}: {} killed after {} us", round, undoing ? "undo" : "black-out", delay));
        plant_derived_copies(file_hash(photo));
        before_act();
        testing_support::settle_threads_before_fork();
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (undoing) (void)redact::redact_undo_last(c.ctx, op);
            else (void)redact::redact_blacken(c.ctx, op);
            (void)testing_support::wait_gate_free(c.state);
            ::_exit(0);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delay));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);

        // Started again: the launch's settling of the data home's intents (a kill between a
        // derived copy's rename aside and its removal leaves it under its aside name), its repair
        // of the caches (a kill in the thumbnail rebuild that follows a swap leaves its
        // temporary), then of the swaps.
        (void)move_intent::recover_home(home.data_home());
        (void)library::remove_cache_leftovers(lib);
        thumbs::clear_interrupted_rebuilds(lib, settings);
        settle(settings);
        EXPECT_EQ(number(kSwapsLeft), 0);
        EXPECT_EQ(files_beside_photo(), 1u);
        {
            auto conn = catalog();
            EXPECT_EQ(catalog_test::text(conn, "PRAGMA quick_check"), "ok");
            auto rows = conn.prepare("SELECT rel_path, COALESCE(content_hash, hash) FROM photos");
            ASSERT_TRUE(rows);
            while (*rows->step()) EXPECT_EQ(file_hash(lib / rows->column_text(0)), rows->column_text(1)) << rows->column_text(0);
        }
        EXPECT_TRUE(testing_support::library_is_consistent(lib, settings));
        // The camera JPEG follows the photo's content, whichever way the swap went.
        EXPECT_EQ(text("SELECT rel_path FROM artifacts WHERE tier='full'"),
                  fullcopy::camera_jpeg_path(settings, file_hash(photo), false)->lexically_relative(lib).string());
        const std::string now = text("SELECT state FROM redact_ops WHERE id=" + std::to_string(op));
        if (now == "cut" || now == "undone") EXPECT_EQ(file_hash(photo), untouched);
        if (now == "undone") op = cut()["op_id"].get<int64_t>();
    }
    // Whatever the last kill left, the photo can still be taken back to its untouched bytes.
    if (text("SELECT state FROM redact_ops WHERE id=" + std::to_string(op)) == "blackened") {
        ASSERT_TRUE(testing_support::wait_gate_free(c.state));
        ok("redact_undo_last", Json{{"opId", op}});
    }
    EXPECT_EQ(file_hash(photo), untouched);
    ASSERT_TRUE(testing_support::wait_gate_free(c.state));
}

}  // namespace redact_commands_test
