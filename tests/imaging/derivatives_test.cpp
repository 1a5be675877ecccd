// Screen-size working copies: where they live, the two render slots, what ensure_screen
// answers for each kind of photo, when a copy goes stale, the guarded recording, and the
// size-capped cache with its status and clearing commands.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "catalog/sqlite.h"
#include "imaging/derivatives.h"
#include "library/folders.h"
#include "library/own_file.h"
#include "library/transfer.h"
#include "support/derived_rows.h"
#include "support/photo_fixtures.h"
#include "support/picture_files.h"
#include "settings/settings.h"
#include "support/library_test.h"
#include "support/tiff_builder.h"

namespace imaging_derivatives_test {

namespace fs = std::filesystem;
using core::Json;
using photo_fixtures::read_back;

std::string hash_of(int64_t id) { return fmt::format("{:02x}", id * 17) + std::string(62, 'e'); }

struct Photo {
    std::string rel;
    std::optional<int> orientation;
    std::optional<std::string> color_space;
    std::optional<int> width, height;
    bool video = false;
    bool raw_linked = false;
    std::optional<std::string> abs_path;
};

struct ScreenCopies : testing_support::LibraryTest {
    // Screen copies are made for photo rows whose files the tests mostly never write, and
    // recorded for rows they leave out of the catalog on purpose.
    ScreenCopies() { consistency.opt_out("the derived copies tested belong to made-up photo rows"); }
    void add(int64_t id, const Photo& p) {
        auto text = [](const std::optional<std::string>& v) { return v ? "'" + *v + "'" : std::string("NULL"); };
        auto num = [](const std::optional<int>& v) { return v ? std::to_string(*v) : std::string("NULL"); };
        exec(fmt::format("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, orientation, "
                         "color_space, width, height, is_video, raw_linked, original_abs_path) VALUES ({}, '{}', 1, "
                         "'2024-01-01 00:00:00', 2024, 1, '{}', '{}', {}, {}, {}, {}, {}, {}, {})",
                         id, hash_of(id), p.rel, fs::path(p.rel).filename().string(), num(p.orientation),
                         text(p.color_space), num(p.width), num(p.height), p.video ? 1 : 0, p.raw_linked ? 1 : 0,
                         text(p.abs_path)));
        // The row describes the file written for it (its made-up import hash stays): a copy is
        // rendered only from a file proven to be the photo.
        const fs::path file = p.raw_linked && p.abs_path ? fs::path(*p.abs_path) : lib / p.rel;
        if (fs::is_regular_file(file)) {
            const auto bytes = picture_files::read_file(file);
            auto conn = catalog();
            testing_support::describe_file(conn, id, std::string(bytes.begin(), bytes.end()));
        }
    }
    void set(const std::function<void(settings::Settings&)>& change) {
        auto s = c.state.settings_copy();
        change(s);
        c.state.replace_settings(s);
    }
    Json screen(int64_t id) { return ok("ensure_screen", Json{{"photoId", id}}); }
    fs::path copy_of(int64_t id) {
        return library::bucketed_path(lib / ".orrerium" / "derived" / "screen", hash_of(id));
    }
    int64_t number(const std::string& sql) {
        auto conn = catalog();
        auto v = conn.query_int(sql);
        return v && *v ? **v : -1;
    }
    int64_t screen_rows() { return number("SELECT COUNT(*) FROM artifacts WHERE tier='screen'"); }
};

TEST(ScreenPlaces, RawVaultTestAndCopyPaths) {
    testing_support::TempDir dir;
    settings::Settings s;
    s.library_root = (dir / "Library").string();
    const std::string vault = (dir / "Photos" / "RAW Vault").string();
    s.raw_vault_dir = vault;
    fs::create_directories(vault);
    struct Case {
        std::string path;
        bool inside;
    };
    const Case cases[] = {
        {vault, true},
        {vault + "/", true},
        {vault + "/2021/a.nef", true},
        {vault + "//2021/a.nef", true},
        {(dir / "Photos" / "RAW Vault 2" / "a.nef").string(), false},  // shares only the start of its name
        {(dir / "Photos" / "raw vault" / "a.nef").string(), false},    // another folder on Linux
        {(dir / "Photos").string(), false},
    };
    for (const auto& c : cases) EXPECT_EQ(derivatives::is_in_raw_vault(c.path, s), c.inside) << c.path;
    settings::Settings none;
    EXPECT_FALSE(derivatives::is_in_raw_vault(vault + "/a.nef", none));

    const std::string key = "ab" + std::string(62, '0');
    EXPECT_EQ(derivatives::screen_copy_path(s, key, false), dir / "Library/.orrerium/derived/screen/ab" / (key + ".jpg"));
    EXPECT_EQ(derivatives::screen_copy_path(s, key, true), fs::path(vault) / ".orrerium/derived/screen/ab" / (key + ".jpg"));
    EXPECT_EQ(derivatives::full_copy_path(s, key, true), fs::path(vault) / ".orrerium/derived/full/ab" / (key + ".jpg"));
    EXPECT_EQ(derivatives::full_copy_path_with_ext(s, key, true), fs::path(vault) / ".orrerium/derived/full/ab" / (key + ".tiff"));
    EXPECT_EQ(derivatives::screen_copy_path(none, key, false), std::nullopt);

    // Only the screen folders count, and ".." cannot climb out of them.
    const fs::path root = dir / "Library";
    EXPECT_TRUE(derivatives::screen_dir(root, s, root / ".orrerium/derived/screen/ab/x.jpg"));
    EXPECT_TRUE(derivatives::screen_dir(root, s, fs::path(vault) / ".orrerium/derived/screen/x.jpg"));
    EXPECT_FALSE(derivatives::screen_dir(root, s, root / ".orrerium/derived/screen/../full/x.jpg"));
    EXPECT_FALSE(derivatives::screen_dir(root, s, root / ".orrerium/derived/screenshots/x.jpg"));
    EXPECT_FALSE(derivatives::screen_dir(root, s, root / "2024/photo.jpg"));
}

TEST(RenderSlots, AThirdRenderWaitsForOneOfTheFirstTwo) {
    derivatives::take_render_slot();
    derivatives::take_render_slot();
    std::atomic<bool> third{false};
    std::thread waiter([&] {
        derivatives::take_render_slot();
        third = true;
        derivatives::release_render_slot();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(third.load());
    derivatives::release_render_slot();
    waiter.join();
    EXPECT_TRUE(third.load());
    derivatives::release_render_slot();
    // Both slots are free again: two takes do not wait.
    derivatives::take_render_slot();
    derivatives::take_render_slot();
    derivatives::release_render_slot();
    derivatives::release_render_slot();
}

TEST_F(ScreenCopies, ATurnedSixByFourThousandPhotoGetsAnUprightCopyReusedAfterwards) {
    photo_fixtures::card_jpeg(lib / "big.jpg", 6000, 4000, {6, {}});
    add(1, {"big.jpg", 6, std::nullopt, 6000, 4000});
    const Json first = screen(1);
    ASSERT_TRUE(first.is_string()) << first.dump();
    EXPECT_EQ(fs::path(first.get<std::string>()), copy_of(1));
    const auto t = read_back(copy_of(1));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->width, 2560);
    EXPECT_EQ(t->height, 3840);
    EXPECT_LT(t->at(0, 0)[0], 48);   // the card's top-left corner came from its bottom-left
    EXPECT_GT(t->at(0, 0)[1], 200);
    EXPECT_EQ(number("SELECT gen_long_edge FROM artifacts WHERE tier='screen' AND photo_id=1"), 3840);
    EXPECT_EQ(number("SELECT bytes FROM artifacts WHERE tier='screen' AND photo_id=1"),
              static_cast<int64_t>(fs::file_size(copy_of(1))));
    EXPECT_EQ(number("SELECT content_hash = '" + library::hash_hex(*library::hash_file(copy_of(1))) +
                     "' FROM artifacts WHERE tier='screen' AND photo_id=1"),
              1);
    // The time it took to open decided its working copy, and the decision was recorded.
    EXPECT_EQ(number("SELECT COUNT(*) FROM working_copy_decisions WHERE photo_id=1 AND rule='measured' AND "
                     "measured_ms IS NOT NULL"),
              1);
    EXPECT_EQ(number("SELECT COUNT(*) FROM photos WHERE id=1 AND fullcopy_state='on_demand_only'"), 1);

    // Asked again: the same file, not made anew, and its use is stamped.
    exec("UPDATE artifacts SET last_used_at='2000-01-01 00:00:00' WHERE tier='screen'");
    struct stat before {};
    ::stat(copy_of(1).c_str(), &before);
    EXPECT_EQ(screen(1), first);
    struct stat after {};
    ::stat(copy_of(1).c_str(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    EXPECT_EQ(number("SELECT COUNT(*) FROM artifacts WHERE tier='screen' AND last_used_at > '2001'"), 1);

    // Deleted by hand: the row is dropped and the copy made again.
    fs::remove(copy_of(1));
    EXPECT_EQ(screen(1), first);
    EXPECT_TRUE(fs::is_regular_file(copy_of(1)));
    EXPECT_EQ(screen_rows(), 1);
}

TEST_F(ScreenCopies, ThePhotosOwnFileOnlyWhenThePageCanShowItAsItIs) {
    photo_fixtures::card_jpeg(lib / "plain.jpg", 3000, 2000);
    photo_fixtures::card_jpeg(lib / "turned.jpg", 3000, 2000, {6, {}});
    ASSERT_TRUE(picture_files::write_card(lib / "scan.tif", 3000, 2000));
    photo_fixtures::solid_jpeg(lib / "wide.jpg", 300, 200, {200, 100, 50}, photo_fixtures::adobe_rgb_icc());
    photo_fixtures::solid_jpeg(lib / "noted.jpg", 300, 200, {200, 100, 50});
    photo_fixtures::solid_jpeg(lib / "srgb.jpg", 300, 200, {200, 100, 50}, photo_fixtures::srgb_icc());
    struct Case {
        const char* what;
        Photo photo;
        bool own;
    };
    const Case cases[] = {
        {"size recorded", {"plain.jpg", std::nullopt, std::nullopt, 3000, 2000}, true},
        {"size not recorded: decoded once", {"plain.jpg"}, true},
        {"orientation 1", {"plain.jpg", 1, std::nullopt, 3000, 2000}, true},
        {"needs a turn", {"turned.jpg", 6, std::nullopt, 3000, 2000}, false},
        {"a format the page cannot show", {"scan.tif", std::nullopt, std::nullopt, 3000, 2000}, false},
        {"a wide-gamut profile", {"wide.jpg", std::nullopt, std::nullopt, 300, 200}, false},
        {"an Adobe RGB note", {"noted.jpg", std::nullopt, std::string("2"), 300, 200}, false},
        {"an sRGB profile", {"srgb.jpg", std::nullopt, std::string("1"), 300, 200}, true},
    };
    int64_t id = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        add(id, c.photo);
        const Json got = screen(id);
        ASSERT_TRUE(got.is_string()) << got.dump();
        if (c.own) {
            EXPECT_EQ(fs::path(got.get<std::string>()), lib / c.photo.rel);
            EXPECT_EQ(number(fmt::format("SELECT COUNT(*) FROM artifacts WHERE photo_id={}", id)), 0);
        } else {
            EXPECT_EQ(fs::path(got.get<std::string>()), copy_of(id));
            const auto t = read_back(copy_of(id));
            ASSERT_TRUE(t);
            EXPECT_EQ(t->bands, 3);
            EXPECT_EQ(number(fmt::format("SELECT COUNT(*) FROM artifacts WHERE photo_id={} AND tier='screen'", id)), 1);
        }
        ++id;
    }
}

TEST_F(ScreenCopies, TheLongEdgeInForceAndACopyThatWentStale) {
    photo_fixtures::card_jpeg(lib / "p.jpg", 5000, 2500);
    add(1, {"p.jpg", std::nullopt, std::nullopt, 5000, 2500});
    struct Case {
        std::optional<uint32_t> setting;
        int long_edge;
    };
    const Case cases[] = {{std::nullopt, 3840}, {639, 3840}, {32001, 3840}, {640, 640}, {32000, 5000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting ? std::to_string(*c.setting) : "absent");
        const fs::path before = copy_of(1);
        set([&](settings::Settings& s) { s.working_copy_long_edge = c.setting; });
        const Json got = screen(1);
        ASSERT_TRUE(got.is_string()) << got.dump();
        if (c.long_edge >= 5000) {
            // Larger than the photo: its own file, and the stale copy is gone.
            EXPECT_EQ(fs::path(got.get<std::string>()), lib / "p.jpg");
            EXPECT_FALSE(fs::exists(before));
            EXPECT_EQ(screen_rows(), 0);
            continue;
        }
        const auto t = read_back(got.get<std::string>());
        ASSERT_TRUE(t);
        EXPECT_EQ(t->width, c.long_edge);
        EXPECT_EQ(t->height, c.long_edge / 2);
        EXPECT_EQ(number("SELECT gen_long_edge FROM artifacts WHERE tier='screen'"), c.long_edge);
    }
}

TEST_F(ScreenCopies, VideosRawFilesAndMissingPhotos) {
    // A video, and a library file that is not there.
    add(1, {"clip.mov", std::nullopt, std::nullopt, 1920, 1080, true});
    add(2, {"gone.jpg", std::nullopt, std::nullopt, 6000, 4000});
    EXPECT_EQ(screen(1), Json(nullptr));
    EXPECT_EQ(screen(2), Json(nullptr));

    // A linked RAW with no recorded place answers nothing, even with a full copy.
    const fs::path full = library::bucketed_path(lib / ".orrerium/derived/full", hash_of(3));
    fs::create_directories(full.parent_path());
    photo_fixtures::card_jpeg(full, 5000, 3000);
    add(3, {"x.nef", std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, true, std::string("  ")});
    {
        auto conn = catalog();
        testing_support::record_derived_copy(conn, lib, 3, "full", fs::relative(full, lib).string());
    }
    EXPECT_EQ(screen(3), Json(nullptr));

    // A RAW with a full copy: the copy is used as it is (no second turn), scaled to the edge.
    tiff_test::TiffBuilder b;
    b.add_ifd(tiff_test::rgb_dir(b, picture_files::card_pixels(16, 12, 3), 16, 12));
    picture_files::write_file(lib / "nopreview.cr2", b.build());
    add(4, {"nopreview.cr2", 6});
    const fs::path full4 = library::bucketed_path(lib / ".orrerium/derived/full", hash_of(4));
    fs::create_directories(full4.parent_path());
    photo_fixtures::card_jpeg(full4, 5000, 3000);
    {
        auto conn = catalog();
        testing_support::record_derived_copy(conn, lib, 4, "full", fs::relative(full4, lib).string());
    }
    auto got = screen(4);
    ASSERT_TRUE(got.is_string()) << got.dump();
    auto t = read_back(got.get<std::string>());
    ASSERT_TRUE(t);
    EXPECT_EQ(t->width, 3840);
    EXPECT_EQ(t->height, 2304);
    // Without its full copy (the file went away) and without a preview: nothing, and the
    // stale full row is gone.
    fs::remove(copy_of(4));
    exec("DELETE FROM artifacts WHERE tier='screen'");
    fs::remove(full4);
    EXPECT_EQ(screen(4), Json(nullptr));
    EXPECT_EQ(number("SELECT COUNT(*) FROM artifacts WHERE photo_id=4"), 0);

    // A RAW with the camera's preview: turned by the photo's orientation.
    tiff_test::TiffBuilder p;
    auto first = tiff_test::rgb_dir(p, picture_files::card_pixels(16, 12, 3), 16, 12);
    first.push_back(p.sub_ifds({1}));
    p.add_ifd(first);
    p.add_ifd(tiff_test::jpeg_dir(p, picture_files::jpeg_bytes(1200, 800), 1200, 800));
    picture_files::write_file(lib / "cam.nef", p.build());
    add(5, {"cam.nef", 6});
    got = screen(5);
    ASSERT_TRUE(got.is_string()) << got.dump();
    t = read_back(got.get<std::string>());
    ASSERT_TRUE(t);
    EXPECT_EQ(t->width, 800);
    EXPECT_EQ(t->height, 1200);

    // Not in the catalog, and arguments the page should never send.
    EXPECT_EQ(refused("ensure_screen", Json{{"photoId", 99}}),
              "photo 99 not found: no such photo in this library's catalog");
    for (const Json& bad : {Json::object(), Json{{"photoId", "1"}}, Json{{"photoId", nullptr}}, Json{{"photoId", 1e300}}})
        EXPECT_NE(refused("ensure_screen", bad).find("invalid args"), std::string::npos) << bad.dump();
}

// Until a render has read its photo and waits for one of the slots the test holds.
static void wait_for_a_render_waiting() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (derivatives::render_slot_waiters() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GT(derivatives::render_slot_waiters(), 0) << "no render came to wait for a slot";
}

TEST_F(ScreenCopies, APhotoTurnedWhileItsCopyIsMadeIsRenderedOnceMore) {
    photo_fixtures::card_jpeg(lib / "p.jpg", 4000, 3000);
    add(1, {"p.jpg", 1, std::nullopt, 4000, 3000});
    // Both render slots busy: the request reads the photo, then waits for a slot.
    derivatives::take_render_slot();
    derivatives::take_render_slot();
    Json got;
    std::thread request([&] { got = screen(1); });
    wait_for_a_render_waiting();
    exec("UPDATE photos SET orientation=6 WHERE id=1");  // a turn lands meanwhile
    derivatives::release_render_slot();
    request.join();
    derivatives::release_render_slot();
    ASSERT_TRUE(got.is_string()) << got.dump();
    const auto t = read_back(got.get<std::string>());
    ASSERT_TRUE(t);
    EXPECT_EQ(t->width, 2880);  // the copy of the turned photo
    EXPECT_EQ(t->height, 3840);
    EXPECT_EQ(number("SELECT COUNT(*) FROM artifacts WHERE tier='screen' AND photo_id=1"), 1);
}

TEST_F(ScreenCopies, APhotoTurnedAgainDuringTheSecondRenderAnswersNothing) {
    photo_fixtures::card_jpeg(lib / "p.jpg", 4000, 3000);
    add(1, {"p.jpg", 1, std::nullopt, 4000, 3000});
    derivatives::take_render_slot();
    derivatives::take_render_slot();
    Json got = "unanswered";
    std::thread request([&] { got = screen(1); });
    wait_for_a_render_waiting();  // it has read the photo and waits
    exec("UPDATE photos SET orientation=6 WHERE id=1");
    // The first copy is held the moment it stands at its name, before it is recorded, until the
    // test has the free slot; the test then takes the other as the render leaves it, so the
    // second call cannot start before the test holds both slots again.
    std::promise<void> placed, go;
    auto placed_seen = placed.get_future();
    std::shared_future<void> going = go.get_future().share();
    std::atomic<bool> held_once{false};
    own_file::observe_temporary_placed([&](const fs::path&) {
        if (held_once.exchange(true)) return;
        placed.set_value();
        going.wait();
    });
    derivatives::release_render_slot();
    derivatives::release_render_slot();
    EXPECT_EQ(placed_seen.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    derivatives::take_render_slot();
    go.set_value();
    derivatives::take_render_slot();
    own_file::observe_temporary_placed(nullptr);
    wait_for_a_render_waiting();                         // the second call has read the photo
    exec("UPDATE photos SET orientation=3 WHERE id=1");  // and it is turned again
    derivatives::release_render_slot();
    derivatives::release_render_slot();
    request.join();
    EXPECT_EQ(got, Json(nullptr));
    EXPECT_EQ(screen_rows(), 0);
    // Neither copy could be recorded for the photo as it then was: each went again, so no copy
    // stands that no row names.
    EXPECT_FALSE(fs::exists(copy_of(1)));
    // The next request makes the copy of the photo as it now is, under the same name.
    const Json next = screen(1);
    ASSERT_TRUE(next.is_string()) << next.dump();
    EXPECT_EQ(fs::path(next.get<std::string>()), copy_of(1));
    const auto t = read_back(copy_of(1));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->width, 3840);  // turned half round: landscape again
    EXPECT_EQ(screen_rows(), 1);
}

// Screen copies of photos whose rows describe the files written for them, so that each test
// ends with the library consistency check.
struct ScreenCopyPlaces : ScreenCopies {
    ScreenCopyPlaces() { consistency = testing_support::ConsistencyCheck{}; }
    void photo(int64_t id, const std::string& rel) {
        photo_fixtures::card_jpeg(lib / rel, 1000, 750);
        add(id, {rel, std::nullopt, std::nullopt, 1000, 750});
        const auto bytes = picture_files::read_file(lib / rel);
        auto conn = catalog();
        testing_support::describe_file(conn, id, std::string(bytes.begin(), bytes.end()));
    }
    std::vector<std::string> names_beside(const fs::path& p) {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(p.parent_path())) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

// A copy written again replaces only the copy its row records, proven: a stale recorded copy
// gives way to the new one under its name; a file no row names, a recorded copy someone changed
// since, or a link at the name stays as it is (and what the link leads to), and the new copy
// takes a name of its own beside it, which its row records.
TEST_F(ScreenCopyPlaces, ACopyWrittenAgainReplacesOnlyTheRecordedProvenCopy) {
    enum class At { RecordedStale, Unrecorded, ChangedSince, Link };
    struct Case {
        const char* name;
        At at;
    };
    const Case cases[] = {{"the recorded copy, gone stale", At::RecordedStale},
                          {"a file no row names", At::Unrecorded},
                          {"the recorded copy, changed since", At::ChangedSince},
                          {"a link to the user's file", At::Link}};
    int64_t id = 10;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        ++id;
        set([](settings::Settings& s) { s.working_copy_long_edge = 640; });
        photo(id, fmt::format("p{}.jpg", id));
        const fs::path name = copy_of(id);
        const fs::path users = home.base() / fmt::format("users-{}.jpg", id);
        const std::string theirs = "not a copy Orrerium made";
        if (k.at == At::RecordedStale || k.at == At::ChangedSince) {
            const Json first = screen(id);
            ASSERT_EQ(first, Json(name.string()));
            if (k.at == At::ChangedSince) picture_files::write_file(name, std::vector<uint8_t>(theirs.begin(), theirs.end()));
        } else {
            fs::create_directories(name.parent_path());
            if (k.at == At::Unrecorded) {
                picture_files::write_file(name, std::vector<uint8_t>(theirs.begin(), theirs.end()));
            } else {
                picture_files::write_file(users, std::vector<uint8_t>(theirs.begin(), theirs.end()));
                fs::create_symlink(users, name);
            }
        }
        setup_done();
        // The long edge changes: the copy must be written again.
        set([](settings::Settings& s) { s.working_copy_long_edge = 800; });
        const Json again = screen(id);
        ASSERT_TRUE(again.is_string()) << again.dump();
        const fs::path answered = again.get<std::string>();
        const auto t = read_back(answered);
        ASSERT_TRUE(t);
        EXPECT_EQ(t->width, 800);
        EXPECT_EQ(number(fmt::format("SELECT COUNT(*) FROM artifacts WHERE tier='screen' AND photo_id={} AND rel_path='{}' "
                                     "AND gen_long_edge=800",
                                     id, fs::relative(answered, lib).string())),
                  1);
        EXPECT_EQ(number("SELECT COUNT(*) FROM file_intents"), 0);
        if (k.at == At::RecordedStale) {
            EXPECT_EQ(answered, name);
            EXPECT_EQ(names_beside(name).size(), 1u);
            continue;
        }
        EXPECT_NE(answered, name);
        EXPECT_EQ(answered.parent_path(), name.parent_path());
        if (k.at == At::Link) {
            EXPECT_TRUE(fs::is_symlink(name));
            EXPECT_EQ(picture_files::read_file(users), std::vector<uint8_t>(theirs.begin(), theirs.end()));
        } else {
            EXPECT_EQ(picture_files::read_file(name), std::vector<uint8_t>(theirs.begin(), theirs.end()));
        }
        // Asked again, the copy of its own is the one reused.
        EXPECT_EQ(screen(id), again);
        EXPECT_EQ(names_beside(name).size(), 2u);
    }
}

// A photo's file that holds other bytes than its row records (photo B's, put in its place) is
// not the photo: no working copy is made from it, the answer says why, and none is served for
// it later; once the photo's own bytes are back, its copy is made from them.
TEST_F(ScreenCopyPlaces, ACopyIsRenderedOnlyFromTheFileProvenToBeThePhoto) {
    set([](settings::Settings& s) { s.working_copy_long_edge = 640; });
    photo(1, "a.jpg");
    photo_fixtures::card_jpeg(home.base() / "b.jpg", 600, 800);
    const auto own = picture_files::read_file(lib / "a.jpg");
    fs::copy_file(home.base() / "b.jpg", lib / "a.jpg", fs::copy_options::overwrite_existing);
    // The fixture's check would take the stranger's bytes for the photo's; the library is
    // checked below, once the photo's own bytes are back.
    consistency.opt_out("photo A's file holds photo B's bytes on purpose until the end");

    const std::string refused_with = refused("ensure_screen", Json{{"photoId", 1}});
    EXPECT_TRUE(refused_with.starts_with("Orrerium did not make a picture from a.jpg: the file there holds "))
        << refused_with;
    EXPECT_EQ(screen_rows(), 0);
    EXPECT_FALSE(fs::exists(copy_of(1).parent_path()));
    EXPECT_EQ(number("SELECT COUNT(*) FROM file_intents"), 0);

    picture_files::write_file(lib / "a.jpg", own);
    const Json made = screen(1);
    ASSERT_TRUE(made.is_string()) << made.dump();
    const auto t = read_back(made.get<std::string>());
    ASSERT_TRUE(t);
    EXPECT_EQ(t->width, 640);  // photo A's 1000 × 750, not B's 600 × 800
    EXPECT_EQ(t->height, 480);
    EXPECT_TRUE(testing_support::library_is_consistent(lib, c.state.settings_copy()));
}

// A photo small enough to be shown as it is gets its own file handed to the page only once that
// file is proven to be the photo's: photo B's bytes copied over photo A's file, or a link to B put
// at A's place, is refused with the guard's sentence, never shown as A; with A's own bytes back,
// A's file is answered again.
TEST_F(ScreenCopyPlaces, ASmallPhotosOwnFileIsShownOnlyOnceProvenToBeThePhoto) {
    // The fixture's check would take the stranger's bytes for the photo's; the library is
    // checked below, once the photo's own bytes are back.
    consistency.opt_out("photo A's file holds photo B's bytes, or is a link to B, on purpose until the end");
    photo_fixtures::card_jpeg(lib / "a.jpg", 320, 240);
    photo_fixtures::card_jpeg(lib / "b.jpg", 200, 300);
    add(1, {"a.jpg", std::nullopt, std::nullopt, 320, 240});
    add(2, {"b.jpg", std::nullopt, std::nullopt, 200, 300});
    const auto own = picture_files::read_file(lib / "a.jpg");
    struct Case {
        const char* name;
        bool link;
        const char* refusal;
    };
    const Case cases[] = {
        {"photo B's bytes over A's file", false, "the file there holds "},
        {"a link to photo B at A's place", true, "link"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        fs::remove(lib / "a.jpg");
        if (k.link) fs::create_symlink(lib / "b.jpg", lib / "a.jpg");
        else fs::copy_file(lib / "b.jpg", lib / "a.jpg");
        const std::string refused_with = refused("ensure_screen", Json{{"photoId", 1}});
        EXPECT_TRUE(refused_with.starts_with("Orrerium did not make a picture from a.jpg: ")) << refused_with;
        EXPECT_NE(refused_with.find(k.refusal), std::string::npos) << refused_with;
        EXPECT_EQ(screen_rows(), 0);
        // Photo B itself is still shown as it is.
        EXPECT_EQ(fs::path(screen(2).get<std::string>()), lib / "b.jpg");
    }
    fs::remove(lib / "a.jpg");
    picture_files::write_file(lib / "a.jpg", own);
    EXPECT_EQ(fs::path(screen(1).get<std::string>()), lib / "a.jpg");
    EXPECT_EQ(screen_rows(), 0);
    EXPECT_TRUE(testing_support::library_is_consistent(lib, c.state.settings_copy()));
}

// Eviction removes a copy only when it is the one its row records: a copy someone wrote over,
// or a link put at its place, stays as it is (its row goes: it no longer describes the file),
// while a proven copy goes.
TEST_F(ScreenCopyPlaces, TheCacheEvictsOnlyTheCopyItsRowRecords) {
    set([](settings::Settings& s) { s.working_copy_long_edge = 640; });
    for (int64_t id = 1; id <= 4; ++id) {
        photo(id, fmt::format("p{}.jpg", id));
        ASSERT_TRUE(screen(id).is_string());
    }
    const std::string theirs = "the user's own notes, saved where a copy was";
    picture_files::write_file(copy_of(1), std::vector<uint8_t>(theirs.begin(), theirs.end()));
    const fs::path users = home.base() / "users.jpg";
    picture_files::write_file(users, std::vector<uint8_t>(theirs.begin(), theirs.end()));
    fs::remove(copy_of(2));
    fs::create_symlink(users, copy_of(2));
    exec("UPDATE artifacts SET last_used_at='2020-01-0' || photo_id WHERE tier='screen'");
    setup_done();

    set([](settings::Settings& s) { s.derivative_cache_mb = 0; });
    photo(5, "p5.jpg");
    ASSERT_TRUE(screen(5).is_string());
    EXPECT_EQ(screen_rows(), 1);
    EXPECT_EQ(picture_files::read_file(copy_of(1)), std::vector<uint8_t>(theirs.begin(), theirs.end()));
    EXPECT_TRUE(fs::is_symlink(copy_of(2)));
    EXPECT_EQ(picture_files::read_file(users), std::vector<uint8_t>(theirs.begin(), theirs.end()));
    EXPECT_FALSE(fs::exists(copy_of(3)));
    EXPECT_FALSE(fs::exists(copy_of(4)));
}

// Emptying the cache removes only copies its rows prove, and counts only what it removed: a
// copy whose row an older version wrote without its content stays with that row (the row going
// alone would leave a file in the cache that no row names, counted as freed), another file at a
// copy's place stays while the row that no longer describes it goes, and a row whose file is
// gone goes too, freeing nothing.
TEST_F(ScreenCopyPlaces, ClearingTheCacheKeepsWhatItCannotProveAndCountsOnlyWhatItRemoved) {
    set([](settings::Settings& s) { s.working_copy_long_edge = 640; });
    for (int64_t id = 1; id <= 4; ++id) {
        photo(id, fmt::format("p{}.jpg", id));
        ASSERT_TRUE(screen(id).is_string());
    }
    exec("UPDATE artifacts SET content_hash=NULL WHERE tier='screen' AND photo_id=1");
    const auto older = picture_files::read_file(copy_of(1));
    const std::string theirs = "the user's own notes, saved where a copy was";
    picture_files::write_file(copy_of(2), std::vector<uint8_t>(theirs.begin(), theirs.end()));
    fs::remove(copy_of(3));
    const int64_t fourth = static_cast<int64_t>(fs::file_size(copy_of(4)));
    setup_done();

    EXPECT_EQ(ok("screen_cache_clear").dump(), fmt::format(R"({{"evicted":1,"bytes_freed":{}}})", fourth));
    EXPECT_EQ(picture_files::read_file(copy_of(1)), older);
    EXPECT_EQ(number("SELECT COUNT(*) FROM artifacts WHERE tier='screen' AND photo_id=1"), 1);
    EXPECT_EQ(picture_files::read_file(copy_of(2)), std::vector<uint8_t>(theirs.begin(), theirs.end()));
    EXPECT_FALSE(fs::exists(copy_of(4)));
    EXPECT_EQ(screen_rows(), 1);
    // The other program takes its file away again, for the check.
    fs::remove(copy_of(2));
}

TEST(ScreenWorkTiming, RecordedDurationFirstThenTheTimeSinceTheStart) {
    using namespace std::chrono_literals;
    using derivatives::WorkTiming;
    EXPECT_EQ(derivatives::measured_ms(WorkTiming{}), 0u);
    EXPECT_EQ(derivatives::measured_ms(WorkTiming{2'500'999'999ns, std::nullopt}), 2500u);
    EXPECT_EQ(derivatives::measured_ms(WorkTiming{-5ms, std::nullopt}), 0u);
    const auto now = std::chrono::steady_clock::now();
    EXPECT_EQ(derivatives::measured_ms(WorkTiming{40ms, now - 10s}), 40u);  // the recorded one wins
    const uint64_t since = derivatives::measured_ms(WorkTiming{std::nullopt, now - 1500ms});
    EXPECT_GE(since, 1500u);
    EXPECT_LT(since, 60'000u);
}

TEST_F(ScreenCopies, ACopyIsRecordedOnlyForThePhotoItWasMadeFrom) {
    add(1, {"a.jpg", 6});
    auto conn = catalog();
    const auto s = c.state.settings_copy();
    const std::string rel = ".orrerium/derived/screen/11/" + hash_of(1) + ".jpg";
    // Rotated meanwhile (orientation 6 now 3): nothing is written.
    EXPECT_EQ(derivatives::record_screen_artifact(conn, 1, rel, 10, 3840, hash_of(1), 3), false);
    EXPECT_EQ(derivatives::record_screen_artifact(conn, 1, rel, 10, 3840, "other", 6), false);
    EXPECT_EQ(derivatives::record_screen_artifact(conn, 2, rel, 10, 3840, hash_of(1), 6), false);
    EXPECT_EQ(screen_rows(), 0);
    EXPECT_EQ(derivatives::record_screen_artifact(conn, 1, rel, 10, 3840, hash_of(1), 6), true);
    add(2, {"b.jpg"});
    EXPECT_EQ(derivatives::record_screen_artifact(conn, 2, "x.jpg", 10, 3840, hash_of(2), std::nullopt), true);
    EXPECT_EQ(screen_rows(), 2);
}

TEST_F(ScreenCopies, TheCapEvictsLeastRecentlyUsedButNeverTheCopyJustMade) {
    for (int64_t id = 1; id <= 3; ++id) {
        photo_fixtures::card_jpeg(lib / fmt::format("p{}.jpg", id), 2000, 1500, {6, {}});
        add(id, {fmt::format("p{}.jpg", id), 6, std::nullopt, 2000, 1500});
        ASSERT_TRUE(screen(id).is_string());
    }
    exec("UPDATE artifacts SET last_used_at='2020-01-0' || photo_id WHERE tier='screen'");
    exec("UPDATE artifacts SET last_used_at='2020-01-09' WHERE tier='screen' AND photo_id=1");  // used lately
    // A cap of nothing: everything older goes, the copy just made stays and is answered.
    set([](settings::Settings& s) { s.derivative_cache_mb = 0; });
    photo_fixtures::card_jpeg(lib / "p4.jpg", 2000, 1500, {6, {}});
    add(4, {"p4.jpg", 6, std::nullopt, 2000, 1500});
    const Json got = screen(4);
    ASSERT_TRUE(got.is_string()) << got.dump();
    EXPECT_TRUE(fs::is_regular_file(got.get<std::string>()));
    EXPECT_EQ(screen_rows(), 1);
    EXPECT_EQ(number("SELECT photo_id FROM artifacts WHERE tier='screen'"), 4);
    for (int64_t id = 1; id <= 3; ++id) EXPECT_FALSE(fs::exists(copy_of(id))) << id;

    // 300 MiB of copies against a 256 MiB cap: the least recently used go until it fits; a
    // row outside the screen folders cannot be removed and its bytes still count. (Copies of
    // rows without a hash are proven by their length: the files are sparse.)
    exec("DELETE FROM artifacts");
    const int64_t mib = 1 << 20;
    struct Row {
        int64_t photo;
        std::string rel;
        int64_t mib;
        const char* used;
    };
    const Row rows[] = {
        {11, ".orrerium/derived/screen/aa/11.jpg", 40, "2020-01-01"},
        {12, "2024/not-a-copy.jpg", 40, "2020-01-02"},
        {13, ".orrerium/derived/screen/aa/13.jpg", 40, "2020-01-03"},
        {14, ".orrerium/derived/screen/aa/14.jpg", 80, "2020-01-04"},
        {15, ".orrerium/derived/screen/aa/15.jpg", 100, "2020-01-05"},
    };
    fs::create_directories(lib / ".orrerium/derived/screen/aa");
    fs::create_directories(lib / "2024");
    for (const auto& r : rows) {
        picture_files::write_file(lib / r.rel, std::vector<uint8_t>{1});
        fs::resize_file(lib / r.rel, static_cast<uintmax_t>(r.mib * mib));
        {
            auto conn = catalog();
            testing_support::record_derived_copy(conn, lib, r.photo, "screen", r.rel);
        }
        exec(fmt::format("UPDATE artifacts SET last_used_at='{}' WHERE photo_id={} AND tier='screen'", r.used, r.photo));
    }
    set([](settings::Settings& s) { s.derivative_cache_mb = 256; });
    auto conn = catalog();
    derivatives::evict_screen_cache(conn, lib, c.state.settings_copy(), std::nullopt);
    // 300 − 40 (11) = 260, 12 cannot go, − 40 (13) = 220: within the cap.
    auto left = conn.query_text("SELECT group_concat(photo_id, ',') FROM (SELECT photo_id FROM artifacts ORDER BY photo_id)");
    ASSERT_TRUE(left && *left);
    EXPECT_EQ(**left, "12,14,15");
    EXPECT_TRUE(fs::exists(lib / "2024/not-a-copy.jpg"));
    EXPECT_FALSE(fs::exists(lib / ".orrerium/derived/screen/aa/11.jpg"));
    EXPECT_TRUE(fs::exists(lib / ".orrerium/derived/screen/aa/14.jpg"));
}

TEST_F(ScreenCopies, StatusAndClearing) {
    EXPECT_EQ(ok("screen_cache_clear").dump(), R"({"evicted":0,"bytes_freed":0})");
    EXPECT_EQ(ok("screen_cache_status").dump(), R"({"bytes":0,"count":0,"cap_mb":25600})");
    photo_fixtures::card_jpeg(lib / "p.jpg", 4000, 3000, {3, {}});
    add(1, {"p.jpg", 3, std::nullopt, 4000, 3000});
    ASSERT_TRUE(screen(1).is_string());
    const int64_t bytes = static_cast<int64_t>(fs::file_size(copy_of(1)));
    // A row naming the user's own photo, as a damaged catalog might.
    exec("INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES (2, 'screen', 'p.jpg', 5)");
    exec("INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES (3, 'screen', '../../outside.jpg', 6)");
    EXPECT_EQ(ok("screen_cache_status").dump(), fmt::format(R"({{"bytes":{},"count":3,"cap_mb":25600}})", bytes + 11));
    EXPECT_EQ(ok("screen_cache_clear").dump(), fmt::format(R"({{"evicted":1,"bytes_freed":{}}})", bytes));
    EXPECT_FALSE(fs::exists(copy_of(1)));
    EXPECT_TRUE(fs::exists(lib / "p.jpg"));
    EXPECT_EQ(screen_rows(), 2);

    // Such a row never passes for a copy: asked for, photo 2 gets a real answer and p.jpg stays.
    add(2, {"p.jpg", 3, std::nullopt, 4000, 3000});
    exec("UPDATE artifacts SET gen_long_edge=3840 WHERE photo_id=2");
    const Json got = screen(2);
    ASSERT_TRUE(got.is_string());
    EXPECT_EQ(fs::path(got.get<std::string>()), copy_of(2));
    EXPECT_TRUE(fs::exists(lib / "p.jpg"));

    // No table to read: nothing counted.
    auto conn = catalog();
    ASSERT_TRUE(conn.exec("ALTER TABLE artifacts RENAME TO artifacts_away"));
    EXPECT_EQ(derivatives::screen_cache_usage(conn), (std::pair<int64_t, int64_t>{0, 0}));
    ASSERT_TRUE(conn.exec("ALTER TABLE artifacts_away RENAME TO artifacts"));

    // Without a library, every command says so.
    set([](settings::Settings& s) { s.library_root.reset(); });
    for (const char* name : {"screen_cache_status", "screen_cache_clear"}) EXPECT_EQ(refused(name), "no library configured");
    EXPECT_EQ(refused("ensure_screen", Json{{"photoId", 1}}), "no library configured");
}

}  // namespace
