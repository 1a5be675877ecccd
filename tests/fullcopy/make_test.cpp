// A RAW photo's full-quality copy from generated DNG files that LibRaw develops: the copy
// rendered, recorded and carrying the catalog's values (the detail panel sees the automatic
// description written), the camera's preview adopted when it is large enough, the turns and
// the TIFF form, the cases that make no copy, the failures, and one hash never rendered twice.
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fullcopy/make.h"
#include "fullcopy/read_head.h"
#include "fullcopy/render.h"
#include "fullcopy/srgb_icc.h"
#include "imaging/decode.h"
#include "library/folders.h"
#include "platform/digest.h"
#include "support/derived_rows.h"
#include "support/picture_files.h"
#include "support/tiff_builder.h"
#include "settings/published.h"
#include "settings/settings.h"
#include "support/library_test.h"
#include "support/killed_at_record.h"
#include "support/meta_fixtures.h"
#include "fullcopy/make.h"
#include "umbra/colormanage.h"

namespace fullcopy_make_test {

namespace fs = std::filesystem;
using core::Json;
using fullcopy::FullCopyOrigin;
using Kind = fullcopy::FullCopyResult::Kind;

constexpr const char kHash[] = "ab0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcd";

class FullCopyMake : public testing_support::LibraryTest {
  protected:
    bool switch_was = settings::AUTO_DESCRIBE_ACTIVE.load();
    settings::Settings s;

    void SetUp() override {
        LibraryTest::SetUp();
        settings::AUTO_DESCRIBE_ACTIVE = false;
        s = c.state.settings_copy();
        s.governor.disk_floor_enforced = false;
    }
    void TearDown() override {
        settings::AUTO_DESCRIBE_ACTIVE = switch_was;
        decode::forget_codec_extensions();
        fullcopy::close_deferral_list();
    }

    // A DNG in the library and its photo row; the photo id.
    int64_t raw_photo(const std::string& rel, tiff_test::Dng dng = {}, const std::string& hash = kHash,
                      const std::string& extra = "") {
        picture_files::write_file_making_folders(lib / rel, tiff_test::camera_dng(dng));
        return row(rel, hash, extra);
    }
    int64_t row(const std::string& rel, const std::string& hash, const std::string& extra = "") {
        const std::string name = fs::path(rel).filename().string();
        auto conn = catalog();
        auto ok = conn.exec("INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name) VALUES ('" +
                            hash + "', 1, '2024-01-01 00:00:00', 2024, 1, '" + rel + "', '" + name + "')");
        EXPECT_TRUE(ok) << (ok ? "" : ok.error());
        const int64_t id = conn.last_insert_rowid();
        // The row describes the RAW written for it: a copy is made only of the photo's proven file.
        if (fs::is_regular_file(lib / rel)) {
            const auto raw = picture_files::read_file(lib / rel);
            testing_support::describe_file(conn, id, std::string(raw.begin(), raw.end()));
        }
        if (!extra.empty()) {
            auto up = conn.exec("UPDATE photos SET " + extra + " WHERE id=" + std::to_string(id));
            EXPECT_TRUE(up) << (up ? "" : up.error());
        }
        return id;
    }
    fullcopy::FullCopyResult make(int64_t id) {
        auto conn = catalog();
        auto rel = conn.query_text("SELECT rel_path FROM photos WHERE id=" + std::to_string(id));
        auto hash = conn.query_text("SELECT hash FROM photos WHERE id=" + std::to_string(id));
        return fullcopy::make_full_copy(conn, lib, s, id, lib / **rel, **hash);
    }
    std::string text(const std::string& sql) {
        auto v = catalog().query_text(sql);
        EXPECT_TRUE(v) << (v ? "" : v.error()) << sql;
        return v && *v ? **v : "<null>";
    }
    fs::path full_dir() const { return lib / ".orrerium" / "derived" / "full" / "ab"; }
    std::vector<std::string> files_in(const fs::path& dir) const {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(FullCopyMake, ARawIsDevelopedRecordedAndCarriesItsAutomaticDescription) {
    settings::AUTO_DESCRIBE_ACTIVE = true;
    const int64_t id = raw_photo("2024/01/IMG_1.dng", {}, kHash,
                                 "camera_make='Canon', camera_model='Canon EOS R5', width=64, height=48");
    const auto made = make(id);
    ASSERT_EQ(made.kind, Kind::Made) << fullcopy::failure_text(made.failure);
    EXPECT_EQ(made.made.origin, FullCopyOrigin::Rendered);
    EXPECT_EQ(made.made.path, full_dir() / (std::string(kHash) + ".jpg"));
    EXPECT_EQ(made.made.dimensions, (std::pair<uint32_t, uint32_t>{64, 48}));

    // Only the copy is left in its folder: no temporary of the render or the embedding.
    EXPECT_EQ(files_in(full_dir()), std::vector<std::string>{std::string(kHash) + ".jpg"});
    const auto bytes = picture_files::read_file(made.made.path);
    EXPECT_EQ(umbra::colormanage::read_jpeg_icc_bytes(bytes), fullcopy::srgb_icc_profile());
    EXPECT_EQ(fullcopy::read_head(made.made.path)->width, 64);

    EXPECT_EQ(text("SELECT rel_path||'|'||gen_quality||'|'||bytes FROM artifacts WHERE tier='full'"),
              ".orrerium/derived/full/ab/" + std::string(kHash) + ".jpg|q92|" +
                  std::to_string(fs::file_size(made.made.path)));
    EXPECT_EQ(text("SELECT fullcopy_state FROM photos"), "present");
    EXPECT_EQ(text("SELECT COUNT(*) FROM working_copy_decisions WHERE measured_ms IS NOT NULL"), "1");

    // The detail panel and the settings' status both see the description in the copy.
    EXPECT_EQ(ok("photo_description", Json{{"photoId", id}})["embed"]["state"], "written");
    const Json status = ok("full_copy_status");
    EXPECT_EQ(status["with_full"], 1);
    EXPECT_EQ(status["with_xmp"], 1);
    EXPECT_EQ(status["raw_photos"], 1);
}

TEST_F(FullCopyMake, NoCopyForWhatIsNotARawOrWantsNone) {
    struct Case {
        const char* name;
        std::string rel;
        std::string extra;
        std::string state;
    };
    const Case cases[] = {
        {"a JPEG", "2024/01/IMG_2.jpg", "", "<null>"},
        {"only a folder has a dot", "Shots.2024/IMG_3", "", "<null>"},
        {"a RAW filed as a meme", "2024/01/IMG_4.dng", "routed_kind='memes'", "policy_excluded"},
        {"a RAW in a category that wants none", "2024/01/IMG_5.dng", "routed_kind='raw'", "policy_excluded"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const int64_t id = raw_photo(k.rel, {}, kHash, k.extra);
        EXPECT_EQ(make(id).kind, Kind::NotApplicable);
        EXPECT_EQ(text("SELECT COALESCE(fullcopy_state,'<null>') FROM photos WHERE id=" + std::to_string(id)), k.state);
    }
    EXPECT_FALSE(fs::exists(full_dir()));
    EXPECT_EQ(text("SELECT COUNT(*) FROM artifacts"), "0");
    EXPECT_EQ(text("SELECT COUNT(*) FROM working_copy_decisions"), "0");
}

TEST_F(FullCopyMake, AThreadThatDefersQueuesInsteadOfRendering) {
    const int64_t id = raw_photo("2024/01/IMG_1.dng");
    fullcopy::open_deferral_list();
    EXPECT_EQ(make(id).kind, Kind::Deferred);
    EXPECT_EQ(text("SELECT fullcopy_state FROM photos"), "pending");
    EXPECT_FALSE(fs::exists(full_dir()));
    // Another thread is not deferring.
    std::thread([&] { EXPECT_FALSE(fullcopy::deferral_list_open()); }).join();
    const auto queued = fullcopy::take_deferred_copies();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].photo_id, id);
    EXPECT_EQ(queued[0].hash, kHash);
    EXPECT_EQ(queued[0].source, lib / "2024/01/IMG_1.dng");
    EXPECT_FALSE(queued[0].in_raw_vault);
    EXPECT_TRUE(fullcopy::deferral_list_open());
    fullcopy::close_deferral_list();
    EXPECT_EQ(make(id).kind, Kind::Made);
}

TEST_F(FullCopyMake, ARecordedCopyIsReusedAndOneDeletedByHandIsMadeAgain) {
    const int64_t id = raw_photo("2024/01/IMG_1.dng");
    ASSERT_EQ(make(id).made.origin, FullCopyOrigin::Rendered);
    exec("DELETE FROM working_copy_decisions");
    exec("UPDATE photos SET fullcopy_state=NULL");

    const auto again = make(id);
    EXPECT_EQ(again.made.origin, FullCopyOrigin::Reused);
    EXPECT_EQ(again.made.dimensions, (std::pair<uint32_t, uint32_t>{64, 48}));
    EXPECT_EQ(text("SELECT fullcopy_state FROM photos"), "present");
    EXPECT_EQ(text("SELECT COUNT(*) FROM working_copy_decisions"), "0");

    fs::remove(again.made.path);
    const auto remade = make(id);
    EXPECT_EQ(remade.made.origin, FullCopyOrigin::Rendered);
    EXPECT_TRUE(fs::exists(remade.made.path));
    EXPECT_EQ(text("SELECT COUNT(*) FROM artifacts WHERE tier='full'"), "1");
}

TEST_F(FullCopyMake, TheCameraPreviewIsAdoptedWhenNearlyAsLongAsThePhoto) {
    struct Case {
        const char* name;
        std::vector<std::vector<uint8_t>> previews;
        FullCopyOrigin origin;
        std::pair<uint32_t, uint32_t> size;
        int written;  // index of the preview written out byte for byte, -1 none
    };
    const auto p98 = picture_files::jpeg_bytes(98, 49);
    const auto p97 = picture_files::jpeg_bytes(97, 48);
    const auto p49x98 = picture_files::jpeg_bytes(49, 98);
    const auto grey = picture_files::jpeg_bytes(100, 50, 1);
    const Case cases[] = {
        {"98 of 100", {p98}, FullCopyOrigin::CameraPreview, {98, 49}, 0},
        {"97 of 100", {p97}, FullCopyOrigin::Rendered, {100, 50}, -1},
        {"the later of equal areas", {p98, p49x98}, FullCopyOrigin::CameraPreview, {49, 98}, 1},
        {"a grey preview never", {grey}, FullCopyOrigin::Rendered, {100, 50}, -1},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const fs::path raw = lib / "in" / "IMG.dng";
        picture_files::write_file_making_folders(raw, tiff_test::camera_dng({100, 50, std::nullopt, k.previews}));
        fs::remove_all(lib / ".orrerium" / "derived");
        const auto r = fullcopy::render_full_copy(s, raw, kHash, false);
        ASSERT_EQ(r.kind, Kind::Made) << fullcopy::failure_text(r.failure);
        EXPECT_EQ(r.made.origin, k.origin);
        EXPECT_EQ(r.made.dimensions, k.size);
        if (k.written >= 0) {
            EXPECT_EQ(picture_files::read_file(r.made.path), k.previews[k.written]);
        }
    }
}

TEST_F(FullCopyMake, TurnedUprightByItsOrientationAndWrittenAsTiffWhenAskedFor) {
    const fs::path raw = lib / "in" / "IMG.dng";
    picture_files::write_file_making_folders(raw, tiff_test::camera_dng({64, 48, 6, {}}));
    auto r = fullcopy::render_full_copy(s, raw, kHash, false);
    ASSERT_EQ(r.kind, Kind::Made) << fullcopy::failure_text(r.failure);
    EXPECT_EQ(r.made.dimensions, (std::pair<uint32_t, uint32_t>{48, 64}));
    EXPECT_EQ(fullcopy::read_head(r.made.path)->height, 64);

    // TIFF: the copy is a .tiff carrying the profile, recorded as such and given no packet.
    fs::remove_all(lib / ".orrerium" / "derived");
    s.full_copy_quality = settings::FullCopyQuality::Tiff;
    const int64_t id = raw_photo("2024/01/IMG_1.dng", {}, kHash, "camera_make='Canon', rating=4");
    const auto made = make(id);
    ASSERT_EQ(made.kind, Kind::Made) << fullcopy::failure_text(made.failure);
    EXPECT_EQ(made.made.path, full_dir() / (std::string(kHash) + ".tiff"));
    EXPECT_EQ(fullcopy::copy_dimensions(made.made.path), (std::pair<uint32_t, uint32_t>{64, 48}));
    EXPECT_EQ(text("SELECT gen_quality||'|'||COALESCE(xmp_fp,'none') FROM artifacts"), "tiff|none");

    // A camera preview already kept (and recorded) as the .jpg stays the copy in TIFF mode.
    fs::remove_all(lib / ".orrerium" / "derived");
    const fs::path kept = full_dir() / (std::string(kHash) + ".jpg");
    picture_files::write_file_making_folders(kept, picture_files::jpeg_bytes(64, 48));
    exec(fmt::format("UPDATE artifacts SET rel_path='.orrerium/derived/full/ab/{}.jpg', bytes={}, content_hash='{}', "
                     "gen_quality=NULL WHERE photo_id={}",
                     kHash, fs::file_size(kept), *platform::blake3_file(kept), id));
    r = fullcopy::render_full_copy(s, lib / "2024/01/IMG_1.dng", kHash, false, id);
    EXPECT_EQ(r.made.origin, FullCopyOrigin::Reused);
    EXPECT_EQ(r.made.path, kept);
}

// A picture of the user's standing at the name a RAW's copy would take, before the RAW has any
// copy, is never taken for it: the RAW gets a copy of its own beside it, named by its row, and
// deleting the photo sends only that copy with it; the user's picture stays as it is.
TEST_F(FullCopyMake, APictureAlreadyAtTheCopysNameIsNeverTakenForTheRawsCopy) {
    const fs::path place = full_dir() / (std::string(kHash) + ".jpg");
    picture_files::write_file_making_folders(place, picture_files::jpeg_bytes(300, 300));
    const auto users = picture_files::read_file(place);
    const int64_t id = raw_photo("2024/01/DSC_0002.dng");
    setup_done();

    before_act();
    const auto made = make(id);
    ASSERT_EQ(made.kind, Kind::Made) << fullcopy::failure_text(made.failure);
    EXPECT_EQ(made.made.origin, FullCopyOrigin::Rendered);
    EXPECT_NE(made.made.path, place);
    EXPECT_EQ(fullcopy::copy_dimensions(made.made.path), (std::pair<uint32_t, uint32_t>{64, 48}));
    EXPECT_EQ(text(fmt::format("SELECT rel_path FROM artifacts WHERE photo_id={} AND tier='full'", id)),
              library::rel_path_under(lib, made.made.path));
    EXPECT_EQ(picture_files::read_file(place), users);

    const Json out = ok("delete_photo", Json{{"photoId", id}});
    ASSERT_EQ(out["photos_removed"], 1) << out.dump();
    EXPECT_FALSE(fs::exists(made.made.path));
    EXPECT_EQ(picture_files::read_file(place), users);
    // The user's picture is the test's own: it goes as it came.
    fs::remove(place);
    setup_done();
    EXPECT_TRUE(testing_support::library_is_consistent(lib, s));
}

// A RAW turned by hand carries its turn in the catalog (its own EXIF is never written): the copy
// made for it shows it turned, never as the sensor saw it.
TEST_F(FullCopyMake, ACopyShowsTheRawAtTheOrientationTheCatalogRecords) {
    const int64_t id = raw_photo("2024/01/IMG_1.dng", {64, 48, std::nullopt, {}}, kHash, "orientation=6");
    setup_done();
    before_act();
    const auto made = make(id);
    ASSERT_EQ(made.kind, Kind::Made) << fullcopy::failure_text(made.failure);
    EXPECT_EQ(fullcopy::copy_dimensions(made.made.path), (std::pair<uint32_t, uint32_t>{48, 64}));
    EXPECT_TRUE(testing_support::library_is_consistent(lib, s));
}

TEST_F(FullCopyMake, FailuresMakeNoCopyAndLeaveThePhotoPending) {
    const int64_t id = raw_photo("2024/01/IMG_1.dng");
    decode::set_codec_extensions({"jpg"});
    auto r = make(id);
    ASSERT_EQ(r.kind, Kind::Failed);
    EXPECT_EQ(fullcopy::failure_text(r.failure), "the LibRaw installed here cannot open .DNG files");
    EXPECT_EQ(fullcopy::quick_view_note(r.failure),
              "no Quick-View Copy yet \u2014 the LibRaw installed here cannot open .DNG files; with a LibRaw that opens "
              "them, run Reprocess library");
    EXPECT_EQ(text("SELECT fullcopy_state FROM photos"), "pending");
    EXPECT_EQ(text("SELECT COUNT(*) FROM artifacts"), "0");
    EXPECT_EQ(text("SELECT COUNT(*) FROM working_copy_decisions"), "1");  // recorded after every attempt
    decode::forget_codec_extensions();

    struct Case {
        const char* name;
        fs::path source;
        std::string hash;
        std::string text;
    };
    const Case cases[] = {
        {"missing", lib / "gone.dng", kHash, (lib / "gone.dng").string() + " is not on disk"},
        {"a folder", lib / "2024", kHash, (lib / "2024").string() + " is not on disk"},
        {"a hash that would leave the folder", lib / "2024/01/IMG_1.dng", "../../../../escape",
         "this photo's content hash is not one Orrerium could have written"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        r = fullcopy::render_full_copy(s, k.source, k.hash, false);
        ASSERT_EQ(r.kind, Kind::Failed);
        EXPECT_EQ(fullcopy::failure_text(r.failure), k.text);
        EXPECT_EQ(fullcopy::quick_view_note(r.failure), "no Quick-View Copy could be made from this RAW: " + k.text);
    }
    EXPECT_FALSE(fs::exists(lib / "escape"));
    EXPECT_FALSE(fs::exists(lib.parent_path() / "escape"));

    s.library_root.reset();
    r = fullcopy::render_full_copy(s, lib / "2024/01/IMG_1.dng", kHash, false);
    EXPECT_EQ(fullcopy::quick_view_note(r.failure), "no Quick-View Copy could be made: no library folder is configured");
}

// A file already at the copy's name that cannot be reused (a damaged copy, a link) is replaced
// by the new render only when it is the copy the photo's full row records, proven by its place
// and length right before the rename; anything else stays exactly as it is, and the copy takes a
// name of its own beside it, which the photo's row then names. Nothing else is left beside it.
TEST_F(FullCopyMake, AFileAtTheCopysNameIsReplacedOnlyWhenItIsTheRecordedCopy) {
    struct Case {
        const char* name;
        const char* at_place;          // nullptr: a link to the user's file
        std::optional<int64_t> row;    // the bytes the full row records; none: no row
        bool replaced;
    };
    const Case cases[] = {
        {"the recorded copy, damaged", "damaged!", 8, true},
        {"another length than recorded", "damaged, longer", 8, false},
        {"no row names it", "damaged!", std::nullopt, false},
        {"a link", nullptr, 8, false},
    };
    int n = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string rel = "2024/01/IMG_" + std::to_string(++n) + ".dng";
        const int64_t id = raw_photo(rel, {64, 48, std::nullopt, {}});
        const fs::path place = full_dir() / (std::string(kHash) + ".jpg");
        const fs::path users = lib.parent_path() / "elsewhere.jpg";
        fs::create_directories(place.parent_path());
        if (k.at_place) {
            meta_fixtures::write_file(place, k.at_place);
        } else {
            meta_fixtures::write_file(users, "the user's own");
            fs::create_symlink(users, place);
        }
        if (k.row) {
            auto conn = catalog();
            testing_support::record_derived_copy(conn, lib, id, "full", fmt::format(".orrerium/derived/full/ab/{}.jpg", kHash),
                                                 *k.row);
        }
        const auto r = fullcopy::render_full_copy(s, lib / rel, kHash, false, id);
        ASSERT_EQ(r.kind, Kind::Made) << fullcopy::failure_text(r.failure);
        EXPECT_EQ(r.made.origin, FullCopyOrigin::Rendered);
        EXPECT_EQ(fullcopy::read_head(r.made.path)->width, 64);
        EXPECT_EQ(text("SELECT COUNT(*) FROM file_intents"), "0");
        // The photo's row names the copy made, with its bytes.
        EXPECT_EQ(text(fmt::format("SELECT rel_path||'|'||bytes||'|'||content_hash FROM artifacts WHERE photo_id={}", id)),
                  fmt::format("{}|{}|{}", library::rel_path_under(lib, r.made.path), fs::file_size(r.made.path),
                              *platform::blake3_file(r.made.path)));
        if (k.replaced) {
            EXPECT_EQ(r.made.path, place);
            EXPECT_EQ(files_in(full_dir()), std::vector<std::string>{std::string(kHash) + ".jpg"});
        } else {
            EXPECT_NE(r.made.path, place);
            EXPECT_EQ(r.made.path.parent_path(), full_dir());
            EXPECT_EQ(files_in(full_dir()).size(), 2u);
            if (k.at_place) {
                EXPECT_EQ(meta_fixtures::read_file(place), k.at_place);
            } else {
                EXPECT_EQ(fs::read_symlink(place), users);
                EXPECT_EQ(meta_fixtures::read_file(users), "the user's own");
            }
            // The test's own file at the name goes, as it came.
            fs::remove(place);
            fs::remove(users);
        }
        EXPECT_TRUE(testing_support::library_is_consistent(lib, s));
        fs::remove_all(lib / ".orrerium" / "derived");
        (void)catalog().exec("DELETE FROM artifacts");
    }
}

// A recorded copy made again, killed right after the rename or once the render has ended and
// before its caller writes the row: the photo's row of the copy records the bytes the file now
// holds, that they are the camera's own preview, and that no details are embedded in them, so
// the copy can still be proven, replaced and given its details.
TEST_F(FullCopyMake, ACopyMadeAgainAndKilledBeforeItsCallersRowIsRecordedAsItStands) {
    fullcopy::register_landed_copies();
    struct Case {
        const char* name;
        bool at_rename;  // else once the render has returned
    };
    const Case cases[] = {{"killed right after the rename", true}, {"killed once the render ended", false}};
    int n = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string rel = "2024/01/IMG_" + std::to_string(++n) + ".dng";
        const int64_t id = raw_photo(rel, {100, 50, std::nullopt, {picture_files::jpeg_bytes(98, 49)}});
        {
            auto conn = catalog();
            const auto raw = picture_files::read_file(lib / rel);
            testing_support::describe_file(conn, id, std::string(raw.begin(), raw.end()));
        }
        const fs::path place = full_dir() / (std::string(kHash) + ".jpg");
        meta_fixtures::write_file(place, "damaged!");
        const std::vector<uint8_t> damaged{'d', 'a', 'm', 'a', 'g', 'e', 'd', '!'};
        ASSERT_TRUE(catalog().exec(fmt::format(
            "INSERT INTO artifacts(photo_id, tier, rel_path, bytes, gen_quality, xmp_fp, content_hash) VALUES ({}, "
            "'full', '.orrerium/derived/full/ab/{}.jpg', 8, 'q85', 'details of before', '{}')",
            id, kHash, platform::blake3_hex(damaged))));
        const auto render = [&](catalog::Connection&) {
            (void)fullcopy::render_full_copy(s, lib / rel, kHash, false, id);
            ::_exit(9);
        };
        const auto repaired = k.at_rename ? testing_support::killed_after_the_rename_then_repaired(lib, s, render)
                                          : testing_support::killed_then_repaired(lib, s, [] {}, render, "the render's end");
        EXPECT_EQ(repaired.stuck, 0) << fmt::format("{}", fmt::join(repaired.notes, "\n"));
        EXPECT_EQ(repaired.completed, k.at_rename ? 1 : 0);
        EXPECT_EQ(text("SELECT COUNT(*) FROM file_intents"), "0");
        ASSERT_EQ(fullcopy::read_head(place)->width, 98);
        EXPECT_EQ(text(fmt::format("SELECT bytes||'|'||content_hash||'|'||quote(gen_quality)||'|'||quote(xmp_fp) FROM "
                                   "artifacts WHERE photo_id={} AND tier='full'",
                                   id)),
                  fmt::format("{}|{}|NULL|NULL", fs::file_size(place), *platform::blake3_file(place)));
        EXPECT_TRUE(testing_support::library_is_consistent(lib, s));
        fs::remove_all(lib / ".orrerium" / "derived");
        (void)catalog().exec("DELETE FROM artifacts");
    }
}

// A render killed once its copy is written under its temporary name, before that name becomes
// the copy's: the next launch removes the temporary by its record, and nothing else is left.
TEST_F(FullCopyMake, ARenderKilledBeforeItsCopyIsPlacedLeavesNothingBehind) {
    // The camera's preview is written as it is: the child that is killed decodes and encodes
    // nothing.
    const int64_t id = raw_photo("2024/01/IMG_1.dng", {100, 50, std::nullopt, {picture_files::jpeg_bytes(98, 49)}});
    {
        auto conn = catalog();
        const auto raw = picture_files::read_file(lib / "2024/01/IMG_1.dng");
        testing_support::describe_file(conn, id, std::string(raw.begin(), raw.end()));
    }
    const auto recovered = testing_support::killed_at_the_temporary_then_repaired(lib, s, [&](catalog::Connection&) {
        (void)fullcopy::render_full_copy(s, lib / "2024/01/IMG_1.dng", kHash, false, id);
    });
    EXPECT_EQ(recovered.stuck, 0);
    EXPECT_EQ(recovered.reversed, 1);
    EXPECT_EQ(files_in(full_dir()), std::vector<std::string>{});
    EXPECT_EQ(text("SELECT COUNT(*) FROM file_intents"), "0");
    EXPECT_TRUE(testing_support::library_is_consistent(lib, s));
}

TEST_F(FullCopyMake, OneHashIsNeverRenderedTwiceAtOnce) {
    const int64_t id = raw_photo("2024/01/IMG_1.dng", {200, 150, std::nullopt, {}});
    const fs::path raw = lib / "2024/01/IMG_1.dng";
    std::vector<fullcopy::FullCopyResult> results(6);
    {
        std::vector<std::jthread> threads;
        for (auto& r : results) threads.emplace_back([&] { r = fullcopy::render_full_copy(s, raw, kHash, false, id); });
    }
    int rendered = 0, reused = 0;
    for (const auto& r : results) {
        ASSERT_EQ(r.kind, Kind::Made) << fullcopy::failure_text(r.failure);
        if (r.made.origin == FullCopyOrigin::Rendered) ++rendered;
        if (r.made.origin == FullCopyOrigin::Reused) ++reused;
    }
    EXPECT_EQ(rendered, 1);
    EXPECT_EQ(reused, 5);
    EXPECT_EQ(files_in(full_dir()), std::vector<std::string>{std::string(kHash) + ".jpg"});
}

}  // namespace
