// The library check: a library with planted missing, orphan and untracked files, checked
// through `verify_library` as the page calls it, the list caps, and the orphan clean-up job
// that sends the orphans (and nothing else) to the test's own Trash.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <chrono>
#include <set>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "support/derived_rows.h"
#include "support/fresh_catalog.h"
#include "jobs/runner.h"
#include "platform/trash.h"
#include "library/folders.h"
#include "library/file_acts.h"
#include "library/orphan_scan.h"
#include "settings/settings.h"
#include "support/gate_wait.h"
#include "support/library_test.h"
#include "support/trash_env.h"

namespace library_orphan_scan_test {

namespace fs = std::filesystem;
using core::Json;
using testing_support::TrashEnv;

const std::string kLive(64, 'a');      // a photo's hash
const std::string kArchived(64, 'b');  // only an archived duplicate carries it
const std::string kHeld(64, 'c');      // only a held review file carries it
const std::string kGone(64, 'd');      // nothing carries it any more

std::string thumb(const std::string& hash, const std::string& cache = "thumbs") {
    return fmt::format(".orrerium/{}/{}/{}.jpg", cache, hash.substr(0, 2), hash);
}

class LibraryCheck : public testing_support::LibraryTest {
  protected:
    void put(const fs::path& p) { TrashEnv::write(p.is_absolute() ? p : lib / p, "x"); }

    // The planted library. Missing: one library copy, one protected-copy file. Orphans: a
    // thumbnail and an hq copy of a hash nothing holds, an hq copy at a live photo's name that
    // no row records. Untracked: a photo and a video in a
    // year folder, a photo in an Originals year folder and one in the review folder.
    void plant() {
        exec("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name) VALUES "
             "(1,'" + kLive + "',1,'t',2024,5,'2024/05/IMG_1.JPG','IMG_1.JPG'),"
             "(2,'" + std::string(64, 'e') + "',1,'t',2024,5,'2024/05/gone.jpg','gone.jpg'),"
             "(3,'" + std::string(64, 'f') + "',1,'t',2024,6,'2024/06/Mixed.JPG','Mixed.JPG')");
        exec("INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES "
             "(1,'original_copy','2024/05/IMG_1.JPG',1),(1,'thumb','" + thumb(kLive) + "',1),"
             "(2,'original_copy','2024/05/gone.jpg',1),(2,'daily','   ',1)");
        exec("INSERT INTO duplicates(hash, size, original_name, source_path, archive_path) VALUES ('" + kArchived +
             "',1,'d.jpg','/card/d.jpg','')");
        exec("INSERT INTO review_queue(held_rel_path, hash, phash, size, original_name, source_path, match_photo_id, "
             "likeness, taken_at, year, month) VALUES ('.orrerium/review/held.jpg','" + kHeld +
             "',0,1,'h.jpg','/card/h.jpg',1,99,'t',2024,5)");
        exec("INSERT INTO originals_files(photo_id, hash, bytes, vault_path) VALUES "
             "(1,'" + kLive + "',1,'" + (home.base() / "second/orrerium/pictures/originals/IMG_1.JPG").string() + "')");

        put("2024/05/IMG_1.JPG");
        put("2024/06/mixed.jpg");  // a catalogued photo found with another letter case
        put(thumb(kLive));
        put(thumb(kLive, "derived/hq"));  // no row records it: not the photo's copy
        put(thumb(kArchived));
        put(thumb(kHeld, "derived/daily"));
        put(".orrerium/review/held.jpg");
        put(thumb(kGone));
        put(thumb(kGone, "derived/hq"));
        put(".orrerium/derived/full/zz/unknown.jpg");  // a Quick-View Copy no row names
        put(thumb(kLive, "derived/full"));             // named for a live photo, but no row names it either
        put(".orrerium/derived/screen/zz/unknown.jpg");  // that cache is never judged
        put("2024/05/new.jpg");
        put("2024/05/clip.mp4");
        put("2024/05/IMG_1.xmp");          // beside its photo: no stray
        put("2024/05/IMG_1.JPG.json");     // the same
        put("2024/05/DSC_7.JPG.json");     // no photo it belongs to, no row names it: a stray
        put("2024/05/DSC_8.JPG.json");     // its row names a photo that is gone
        exec("INSERT INTO photo_companions(photo_id, kind, path, bytes, hash) VALUES (99, 'export', '" +
             (lib / "2024/05/DSC_8.JPG.json").string() + "', 1, ''), (1, 'xside', '" +
             (lib / "2024/05/IMG_1.xmp").string() + "', 1, '')");
        // An edited copy that came in with photo 1, a picture named by its companion row: not
        // untracked.
        put("2024/05/IMG_E1.JPG");
        exec("INSERT INTO photo_companions(photo_id, kind, path, bytes, hash) VALUES (1, 'edit', '" +
             (lib / "2024/05/IMG_E1.JPG").string() + "', 1, '')");
        put("2024/05/README");
        put("Trip/Originals/2019/01/old.JPG");
        put("Trip/notes/2019/01/skip.jpg");       // only originals, thumbnails and Quick-View Copies are searched
        put(".hidden/Originals/2019/skip.jpg");   // hidden top-level folders are not searched
        put(".orrerium/review/stray.jpg");
        fs::create_directories(home.base() / "elsewhere/2021");
        put(home.base() / "elsewhere/2021/linked.jpg");
        fs::create_directory_symlink(home.base() / "elsewhere/2021", lib / "2021");  // links are not entered
    }
};

TEST_F(LibraryCheck, VerifyListsMissingOrphanAndUntrackedFilesInOrder) {
    plant();
    const Json got = ok("verify_library");
    const Json want = Json::parse(fmt::format(
        R"({{"missing":[{{"photo_id":2,"tier":"original_copy","rel_path":"2024/05/gone.jpg"}},
                       {{"photo_id":1,"tier":"original_vault","rel_path":"{}"}}],
            "missing_truncated":false,
            "orphans_truncated":false,"orphans_found":5,
            "untracked_truncated":false}})",
        (home.base() / "second/orrerium/pictures/originals/IMG_1.JPG").string()));
    // Keys in the record's order.
    std::vector<std::string> keys;
    for (auto it = got.begin(); it != got.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"missing", "missing_truncated", "orphans", "orphans_truncated",
                                              "orphans_found", "orphans_beside_library", "untracked_photos",
                                              "untracked_truncated",
                                              "stray_side_files", "stray_side_files_truncated",
                                              "stray_side_file_rows", "stray_side_file_rows_truncated"}));
    // The side files of photos that are gone: one no row names, one whose row names a gone photo.
    EXPECT_EQ(got["stray_side_files"], Json::array({"2024/05/DSC_7.JPG.json"}));
    EXPECT_EQ(got["stray_side_file_rows"], Json::array({(lib / "2024/05/DSC_8.JPG.json").string()}));
    EXPECT_EQ(got["missing"], want["missing"]);
    EXPECT_EQ(got["missing_truncated"], false);
    EXPECT_EQ(got["orphans_found"], 5);
    EXPECT_EQ(got["orphans_beside_library"], 0);
    EXPECT_EQ(got["orphans_truncated"], false);
    EXPECT_EQ(got["untracked_truncated"], false);
    const auto as_set = [](const Json& a) { return std::set<std::string>(a.begin(), a.end()); };
    EXPECT_EQ(as_set(got["orphans"]), (std::set<std::string>{thumb(kGone), thumb(kGone, "derived/hq"),
                                                             thumb(kLive, "derived/hq"),
                                                             ".orrerium/derived/full/zz/unknown.jpg",
                                                             thumb(kLive, "derived/full")}));
    // The thumbs cache is walked before derived/hq.
    EXPECT_EQ(got["orphans"][0], thumb(kGone));
    EXPECT_EQ(as_set(got["untracked_photos"]),
              (std::set<std::string>{"2024/05/new.jpg", "2024/05/clip.mp4", "Trip/Originals/2019/01/old.JPG",
                                     ".orrerium/review/stray.jpg"}));
    // The review folder comes last.
    EXPECT_EQ(got["untracked_photos"].back(), ".orrerium/review/stray.jpg");
}

TEST_F(LibraryCheck, LiveCachedFilesOfARawVaultAreKnownAndItsStrayPhotosNamedInFull) {
    // The RAW vault on another folder outside the library: the thumbnails its rows record are
    // no orphans, a photo in its year folders that no row knows is listed by its full path.
    const fs::path vault = home.base() / "raw-vault";
    auto s = c.state.settings_copy();
    s.raw_vault_dir = vault.string();
    c.state.replace_settings(s);
    exec("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name) VALUES "
         "(1,'" + kLive + "',1,'t',2024,5,'" + (vault / "2024/05/a.CR2").string() + "','a.CR2')");
    exec("INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES (1,'thumb','" + (vault / thumb(kLive)).string() +
         "',1)");
    put(vault / "2024/05/a.CR2");
    put(vault / "2024/05/b.CR2");
    put(vault / thumb(kLive));
    put(vault / thumb(kGone));
    const Json got = ok("verify_library");
    EXPECT_EQ(got["missing"], Json::array());
    EXPECT_EQ(got["orphans"], Json::array({(vault / thumb(kGone)).string()}));
    // The leftover clean-up sends only the library folder's own: the page is told how many of
    // those found it would leave.
    EXPECT_EQ(got["orphans_found"], 1);
    EXPECT_EQ(got["orphans_beside_library"], 1);
    EXPECT_EQ(got["untracked_photos"], Json::array({(vault / "2024/05/b.CR2").string()}));

    // Inside the library, the same files are named relative to it.
    s.raw_vault_dir.reset();
    c.state.replace_settings(s);
    exec("UPDATE photos SET rel_path='RAW Vault/2024/05/a.CR2'");
    exec("UPDATE artifacts SET rel_path='RAW Vault/" + thumb(kLive) + "'");
    put("RAW Vault/2024/05/a.CR2");
    put("RAW Vault/" + thumb(kLive));
    put("RAW Vault/" + thumb(kGone));
    put(thumb(kGone));
    setup_done();
    const Json inside = ok("verify_library");
    EXPECT_EQ(inside["orphans"], Json::array({thumb(kGone), "RAW Vault/" + thumb(kGone)}));
    EXPECT_EQ(inside["orphans_found"], 2);
    EXPECT_EQ(inside["orphans_beside_library"], 1);
    fs::remove(lib / "RAW Vault" / thumb(kGone));
    fs::remove(lib / thumb(kGone));
    setup_done();
    const Json inside_clean = ok("verify_library");
    EXPECT_EQ(inside_clean["orphans"], Json::array());
    EXPECT_EQ(inside_clean["untracked_photos"], Json::array());
}

TEST_F(LibraryCheck, ListsStopAtTheirCapWhileTheOrphanCountGoesOn) {
    // Missing artifacts and protected-copy files share one list; artifacts come first.
    for (int i = 0; i < 4; ++i)
        exec(fmt::format("INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES ({},'original_copy','m{}.jpg',1)",
                         i + 1, i));
    for (int i = 0; i < 2; ++i)
        exec(fmt::format("INSERT INTO originals_files(photo_id, hash, bytes, vault_path) VALUES ({},'h',1,'/nowhere/v{}.jpg')",
                         i + 10, i));
    for (int i = 0; i < 7; ++i) put(thumb(fmt::format("{:02}ff", i)));
    for (int i = 0; i < 5; ++i) put(fmt::format("2020/01/u{}.jpg", i));

    auto scan = library::scan_orphans(lib, std::nullopt, std::nullopt, 5);
    ASSERT_TRUE(scan) << scan.error();
    ASSERT_EQ(scan->missing.size(), 5u);
    EXPECT_EQ(scan->missing[3].tier, "original_copy");
    EXPECT_EQ(scan->missing[4], (library::MissingFile{10, "original_vault", "/nowhere/v0.jpg"}));
    EXPECT_TRUE(scan->missing_truncated);
    EXPECT_EQ(scan->orphans.size(), 5u);
    EXPECT_TRUE(scan->orphans_truncated);
    EXPECT_EQ(scan->orphans_found, 7u);
    EXPECT_EQ(scan->untracked_photos.size(), 5u);
    EXPECT_FALSE(scan->untracked_truncated);  // exactly at the cap

    // The command's cap is 500.
    for (int i = 7; i < 600; ++i) put(thumb(fmt::format("{:03}f", i)));
    const Json got = ok("verify_library");
    EXPECT_EQ(got["orphans"].size(), 500u);
    EXPECT_EQ(got["orphans_truncated"], true);
    EXPECT_EQ(got["orphans_found"], 600);
}

TEST_F(LibraryCheck, RefusalsAndUnreadableCatalogTables) {
    exec("DROP TABLE originals_files");
    EXPECT_EQ(refused("verify_library"),
              "Orrerium could not read the protected copy's index: the library's catalog has no table "
              "\u201coriginals_files\u201d");

    auto s = c.state.settings_copy();
    s.library_root.reset();
    c.state.replace_settings(s);
    EXPECT_EQ(refused("verify_library"), "no library configured");
    EXPECT_EQ(refused("recycle_orphans"), "no library configured");
}

// Names an attacker could plant in the caches: quotes, a leading dash, non-UTF-8 bytes, a
// name of only spaces. None of them escapes the scan or breaks the answer.
// A thumbnail or derived copy a kill cut short leaves its writer's temporary; the launch
// takes away exactly those whose writer is gone, never a living writer's, never another name.
TEST_F(LibraryCheck, TheLaunchTakesAwayOnlyTheTemporariesOfWritersThatAreGone) {
    consistency.opt_out("it plants in the caches the names only the launch's sweep is about, and keeps those it must keep");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);  // its id names a writer that is gone
    const long me = static_cast<long>(::getpid());
    const long gone = static_cast<long>(child);

    struct Case {
        std::string rel;
        bool removed;
    };
    const std::vector<Case> cases = {
        {fmt::format(".orrerium/thumbs/80/{}.{}.10.tmp", kGone, gone), true},
        {fmt::format(".orrerium/derived/hq/dd/{}.qz_{}_3.tmp", kGone, gone), true},
        {fmt::format(".orrerium/derived/daily/dd/{}.{}.0.tmp", kGone, gone), true},
        {fmt::format(".orrerium/thumbs/80/{}.{}.11.tmp", kGone, me), false},           // this process may be writing it
        {fmt::format(".orrerium/thumbs/80/{}.1.2.tmp", kGone), false},                  // pid 1 always runs
        {fmt::format(".orrerium/thumbs/80/{}.tmp", kGone), false},                      // not a writer's name
        {fmt::format(".orrerium/thumbs/80/{}.x{}.10.tmp", kGone, gone), false},
        {fmt::format(".orrerium/thumbs/80/.{}.10.tmp", gone), false},
        {fmt::format(".orrerium/thumbs/80/{}.{}.10.tmp.jpg", kGone, gone), false},
        {fmt::format("2024/01/IMG_1.{}.10.tmp", gone), false},                          // outside the caches
        {thumb(kGone), false},
    };
    for (const auto& c : cases) put(c.rel);
    // A link of a leftover's name is neither followed nor removed; nor is a folder of one.
    const fs::path aim = lib / "2024" / "01" / "aim.jpg";
    put(aim);
    const fs::path link = lib / fmt::format(".orrerium/thumbs/80/{}.{}.12.tmp", kGone, gone);
    fs::create_symlink(aim, link);
    fs::create_directories(lib / fmt::format(".orrerium/thumbs/80/{}.{}.13.tmp", kGone, gone));

    std::set<std::string> expected;
    for (const auto& c : cases)
        if (c.removed) expected.insert(c.rel);
    const auto removed = library::remove_cache_leftovers(lib);
    EXPECT_EQ(std::set<std::string>(removed.begin(), removed.end()), expected);
    for (const auto& c : cases) EXPECT_EQ(fs::exists(lib / c.rel), !c.removed) << c.rel;
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::exists(aim));
    EXPECT_TRUE(library::remove_cache_leftovers(lib).empty()) << "a second launch finds nothing more";
    EXPECT_TRUE(library::remove_cache_leftovers(lib / "no such folder").empty());
}

// The launch's sweep takes a gone writer's temporary only as the very file it looked at: another
// program's file put at that name between the look and the removal stays where it was put.
TEST_F(LibraryCheck, TheLaunchTakesAwayALeftoverOnlyAsTheFileItLookedAt) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);  // its id names a writer that is gone
    const fs::path leftover = lib / fmt::format(".orrerium/thumbs/80/{}.{}.10.tmp", kGone, static_cast<long>(child));
    const fs::path moved = home.base() / "moved by another program";
    TrashEnv::write(leftover, "a gone writer's half-made thumbnail");
    bool swapped = false;
    const file_acts::BeforeRemovalForTests between([&](const fs::path& at) {
        if (swapped || at != leftover) return;
        swapped = true;
        fs::rename(leftover, moved);
        TrashEnv::write(leftover, "another program's file");
    });
    EXPECT_TRUE(library::remove_cache_leftovers(lib).empty());
    EXPECT_TRUE(swapped);
    std::ifstream in(leftover, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "another program's file");
    EXPECT_TRUE(fs::exists(moved));
    // The test's own planted file goes before the consistency check.
    fs::remove(leftover);
}

// A cache folder or the review folder that is a link (a cache moved to another drive, or a
// link planted there) leads outside the library: what lies through it is not the library's,
// so the check names none of it, and the launch's sweep of leftovers takes none of it away.
TEST_F(LibraryCheck, WhatACacheFolderThatIsALinkLeadsToIsNotTheLibrarys) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);  // its id names a writer that is gone
    const fs::path mine = home.base() / "my pictures";
    const std::string leftover = fmt::format("{}.{}.10.tmp", kGone, static_cast<long>(child));
    const std::vector<std::string> theirs{"holiday.jpg", "80/" + kGone + ".jpg", "80/" + leftover, "clip.mp4"};
    for (const auto& rel : theirs) TrashEnv::write(mine / rel, "the user's own " + rel);
    fs::create_directories(lib / ".orrerium/derived");
    fs::remove_all(lib / ".orrerium/review");
    put(thumb(kGone, "derived/daily"));  // a real orphan beside them, still named
    // Each of the library's folders in turn a link to the user's folder.
    for (const std::string link : {".orrerium/thumbs", ".orrerium/derived/hq", ".orrerium/review"}) {
        SCOPED_TRACE(link);
        fs::remove_all(lib / link);
        fs::create_directory_symlink(mine, lib / link);
        const Json got = ok("verify_library");
        EXPECT_EQ(got["orphans"], Json::array({thumb(kGone, "derived/daily")}));
        EXPECT_EQ(got["orphans_found"], 1);
        EXPECT_EQ(got["untracked_photos"], Json::array());
        EXPECT_TRUE(library::remove_cache_leftovers(lib).empty());
        EXPECT_TRUE(fs::exists(mine / "80" / leftover));
        fs::remove(lib / link);
    }
    // A folder of the way that is a link leads outside too: the derived folder itself.
    fs::rename(lib / ".orrerium/derived", home.base() / "derived elsewhere");
    fs::create_directory_symlink(home.base() / "derived elsewhere", lib / ".orrerium/derived");
    EXPECT_EQ(ok("verify_library")["orphans_found"], 0);
    fs::remove(lib / ".orrerium/derived");
    fs::rename(home.base() / "derived elsewhere", lib / ".orrerium/derived");
    fs::create_directories(lib / ".orrerium/review");
    for (const auto& rel : theirs)
        EXPECT_EQ(TrashEnv::read(mine / rel), "the user's own " + rel);
}

TEST_F(LibraryCheck, HostileFileNamesAreReportedAsTheyAre) {
    for (const std::string name : {"it's.jpg", "-rf.jpg", "\xff\xfe.jpg", "   ", "a\nb.jpg"}) put(".orrerium/thumbs/zz/" + name);
    const Json got = ok("verify_library");
    EXPECT_EQ(got["orphans_found"], 5);
    EXPECT_EQ(got["orphans"].size(), 5u);
    EXPECT_NO_THROW((void)got.dump(-1, ' ', false, Json::error_handler_t::strict));
}

TEST_F(LibraryCheck, EveryCachedFileOfAHeldHashIsKnownWhateverTheHashOrTheFoldersLookLike) {
    // The cached files of each hash an archived duplicate's row holds (known by their content's
    // name alone), where the writers put them, in the library and in a RAW vault named with a
    // separator too many; each hash's twin that no row holds leaves its files as orphans. Hashes
    // of every shape a catalog may hold.
    const fs::path vault_as_set = fs::path(home.base().string() + "//vault/");
    const struct {
        const char* name;
        std::string held, gone;
    } hashes[] = {
        {"lower-case hex", "ab" + std::string(62, '1'), "ab" + std::string(62, '2')},
        {"upper-case letters", "AB" + std::string(30, 'C'), "AB" + std::string(30, 'D')},
        {"two characters", "q7", "q8"},
        {"a separator inside", "ab/cd", "ab/ce"},
        {"dots", "..x", "..y"},
        {"letters outside ASCII", "\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa0"},
    };
    std::set<std::string> want_orphans;
    int id = 0;
    for (const auto& h : hashes) {
        ++id;
        exec(fmt::format("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name) VALUES "
                         "({}, '{}', 1, 't', 2024, 5, '2024/05/p{}.jpg', 'p.jpg')",
                         id, h.held, id));
        put(fmt::format("2024/05/p{}.jpg", id));
        exec(fmt::format("INSERT INTO duplicates(id, hash, size, original_name, source_path, archive_path) VALUES "
                         "({}, '{}', 1, 'd.jpg', '/card/d.jpg', '')",
                         id, h.held));
        for (const fs::path& root : {lib, vault_as_set})
            for (const char* cache : {"thumbs", "derived/daily", "derived/hq"}) {
                put(library::bucketed_path(root / ".orrerium" / cache, h.held));
                const fs::path orphan = library::bucketed_path(root / ".orrerium" / cache, h.gone);
                put(orphan);
                // Outside the library a file is named in full, as the folder was given.
                want_orphans.insert(root == lib ? orphan.lexically_relative(lib).string() : orphan.string());
            }
    }
    // A row's hash meets its files in any letter case.
    exec("UPDATE duplicates SET hash=upper(hash) WHERE id=1");

    before_act();
    const auto scan = library::scan_orphans(lib, vault_as_set, std::nullopt, library::kNoScanLimit);
    ASSERT_TRUE(scan) << scan.error();
    const std::set<std::string> got(scan->orphans.begin(), scan->orphans.end());
    EXPECT_EQ(got, want_orphans);
    EXPECT_EQ(scan->orphans_found, want_orphans.size());
    EXPECT_EQ(scan->untracked_photos, std::vector<std::string>{});
}

// A file at a photo's content's name in a cache is the photo's copy only as a row records it. The
// photo's own thumbnail took a name of its own (someone's file stood at the content's name first),
// another photo's row from before rows recorded contents names its file, a held file's and an
// archived duplicate's thumbnails go by their content's name alone: those are the library's. The
// file at the first photo's thumbnail name and an hq copy no row records are not: the check lists
// them, and the clean-up of leftovers, the user's choice on that list, sends them to the Trash
// (held from the look) and nothing else.
TEST_F(LibraryCheck, AFileAtAPhotosContentNameThatNoRowRecordsIsALeftoverNotItsCopy) {
    jobs::install_job_environment({});
    const std::string kOld(64, '0');  // a photo whose thumbnail row an older version wrote
    const std::string own_name = fmt::format(".orrerium/thumbs/aa/{}.0123456789ab.jpg", kLive);
    exec("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name) VALUES "
         "(1,'" + kLive + "',5,'t',2024,5,'2024/05/a.jpg','a.jpg'),"
         "(2,'" + kOld + "',5,'t',2024,5,'2024/05/b.jpg','b.jpg')");
    exec("INSERT INTO duplicates(hash, size, original_name, source_path, archive_path) VALUES ('" + kArchived +
         "',1,'d.jpg','/card/d.jpg','')");
    exec("INSERT INTO review_queue(held_rel_path, hash, phash, size, original_name, source_path, match_photo_id, "
         "likeness, taken_at, year, month) VALUES ('.orrerium/review/held.jpg','" + kHeld +
         "',0,5,'h.jpg','/card/h.jpg',1,99,'t',2024,5)");
    struct Planted {
        std::string rel;
        bool leftover;
    };
    const std::vector<Planted> planted = {
        {"2024/05/a.jpg", false},
        {"2024/05/b.jpg", false},
        {own_name, false},                    // the photo's thumbnail, under a name of its own
        {thumb(kLive), true},                 // at its thumbnail name, recorded by no row
        {thumb(kLive, "derived/hq"), true},   // at its hq copy's name, recorded by no row
        {thumb(kOld), false},                 // recorded by a row without its content
        {thumb(kHeld), false},                // a held file's thumbnail: its name alone
        {thumb(kArchived), false},            // an archived duplicate's: the same
        {".orrerium/review/held.jpg", false},
    };
    for (const auto& p : planted) TrashEnv::write(lib / p.rel, "bytes of " + p.rel);
    {
        auto conn = catalog();
        for (const auto& [id, rel] : {std::pair<int64_t, std::string>{1, "2024/05/a.jpg"}, {2, "2024/05/b.jpg"}})
            testing_support::record_derived_copy(conn, lib, id, "original_copy", rel);
        testing_support::record_derived_copy(conn, lib, 1, "thumb", own_name);
    }
    exec("INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES (2,'thumb','" + thumb(kOld) + "',1)");

    std::set<std::string> leftovers;
    for (const auto& p : planted)
        if (p.leftover) leftovers.insert(p.rel);
    const Json got = ok("verify_library");
    EXPECT_EQ(std::set<std::string>(got["orphans"].begin(), got["orphans"].end()), leftovers);
    EXPECT_EQ(got["orphans_found"], leftovers.size());

    const Json started = ok("recycle_orphans");
    ASSERT_TRUE(started.is_number_integer()) << started.dump();
    const auto job_state = [&] {
        auto conn = catalog();
        auto v = conn.query_text(fmt::format("SELECT state FROM jobs WHERE id={}", started.get<int64_t>()));
        return v && *v ? **v : std::string("<none>");
    };
    ASSERT_EQ(testing_support::wait_job_final(c.state, job_state), "done");
    std::set<std::string> trashed;
    for (const auto& e : testing_support::trash_entries_from(lib)) {
        trashed.insert(e.original.lexically_relative(lib).string());
        EXPECT_EQ(TrashEnv::read(e.stored), "bytes of " + e.original.lexically_relative(lib).string());
    }
    EXPECT_EQ(trashed, leftovers);
    for (const auto& p : planted)
        if (!p.leftover) EXPECT_EQ(TrashEnv::read(lib / p.rel), "bytes of " + p.rel) << p.rel;
    EXPECT_EQ(ok("verify_library")["orphans"], Json::array());
}

class OrphanCleanup : public ::testing::Test {
  protected:
    TrashEnv env;
    std::unique_ptr<testing_support::Commands> c;
    fs::path lib = env.first() / "library";

    void SetUp() override {
        fs::create_directories(lib);
        jobs::install_job_environment({});
        c = std::make_unique<testing_support::Commands>();
        auto s = c->state.settings_copy();
        s.library_root = lib.string();
        s.governor.disk_floor_enforced = false;
        c->state.replace_settings(s);
    }
    void TearDown() override {
        testing_support::wait_gate_free(c->state);
    }
    void exec(const std::string& sql) {
        auto conn = testing_support::fresh_catalog(lib);
        ASSERT_TRUE(conn) << conn.error();
        auto done = conn->exec(sql);
        ASSERT_TRUE(done) << done.error();
    }
    std::string text(const std::string& sql) {
        auto conn = testing_support::fresh_catalog(lib);
        auto v = conn->query_text(sql);
        return v && *v ? **v : "<null>";
    }
    // What this library sent to the Trash. Other tests running at the same time may use the
    // Trash of the same shared-memory file system, so entries from elsewhere are not ours.
    std::set<std::string> trashed() {
        std::set<std::string> out;
        if (auto listed = platform::trash_list(platform::trash_places()))
            for (const auto& e : *listed)
                if (e.original.string().starts_with(lib.string() + "/"))
                    out.insert(e.original.lexically_relative(lib).string());
        return out;
    }
};

TEST_F(OrphanCleanup, OnlyTheOrphansGoToTheTrashAndNoUndoEntryIsWritten) {
    exec("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name) VALUES "
         "(1,'" + kLive + "',1,'t',2024,5,'2024/05/a.jpg','a.jpg')");
    exec("INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES (1,'original_copy','2024/05/a.jpg',1),"
         "(1,'hq','2024/05/missing.jpg',1),(1,'thumb','" + thumb(kLive) + "',4)");
    TrashEnv::write(lib / "2024/05/a.jpg", "photo");
    TrashEnv::write(lib / "2024/05/untracked.jpg", "photo");
    TrashEnv::write(lib / thumb(kLive), "live");
    // More orphans than the check lists: the clean-up takes them all.
    for (int i = 0; i < 520; ++i) TrashEnv::write(lib / thumb(fmt::format("{:03}f", i)), "stale");
    TrashEnv::write(lib / thumb(kGone, "derived/daily"), "stale");

    c->state.work_gate->store(true);
    auto busy = c->call("recycle_orphans");
    c->state.work_gate->store(false);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), "An import is running \u2014 pause it before deleting.");
    EXPECT_EQ(text("SELECT COUNT(*) FROM jobs"), "0");

    auto started = c->call("recycle_orphans", Json{{"ignored", "extra keys are not read"}});
    ASSERT_TRUE(started) << started.error();
    const int64_t job = started->get<int64_t>();
    std::string state;
    for (int i = 0; i < 3000; ++i) {
        state = text(fmt::format("SELECT state FROM jobs WHERE id={}", job));
        if (state != "running" && !c->state.work_gate->load()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(state, "done") << text(fmt::format("SELECT error FROM jobs WHERE id={}", job));
    const auto in_trash = trashed();
    EXPECT_EQ(in_trash.size(), 521u);
    EXPECT_TRUE(in_trash.contains(thumb(kGone, "derived/daily")));
    EXPECT_TRUE(fs::exists(lib / "2024/05/a.jpg"));
    EXPECT_TRUE(fs::exists(lib / "2024/05/untracked.jpg"));
    EXPECT_TRUE(fs::exists(lib / thumb(kLive)));
    EXPECT_EQ(text("SELECT COUNT(*) FROM undo_journal"), "0");
    EXPECT_EQ(text("SELECT COUNT(*) FROM artifacts"), "3");  // the missing file's row stays
    const Json outcome = Json::parse(text(fmt::format("SELECT progress_json FROM jobs WHERE id={}", job)));
    EXPECT_EQ(outcome["files_recycled"], 521) << outcome.dump();
}

// The clean-up takes only what the library's own caches hold: a cache folder that is a link
// to the user's folder is passed over, and the run ends without a refusal for each file there.
TEST_F(OrphanCleanup, AFolderOfTheUsersLinkedAsACacheIsPassedOver) {
    exec("SELECT 1");
    TrashEnv::write(lib / thumb(kGone), "stale");
    const fs::path mine = env.first() / "my pictures";
    TrashEnv::write(mine / "holiday.jpg", "the user's own");
    TrashEnv::write(mine / "dd" / (kGone + ".jpg"), "the user's own too");
    fs::create_directories(lib / ".orrerium/derived");
    fs::create_directory_symlink(mine, lib / ".orrerium/derived/hq");
    testing_support::ConsistencyCheck consistency;
    consistency.checkpoint(lib, c->state.settings_copy());

    auto started = c->call("recycle_orphans");
    ASSERT_TRUE(started) << started.error();
    const int64_t job = started->get<int64_t>();
    std::string state;
    for (int i = 0; i < 3000; ++i) {
        state = text(fmt::format("SELECT state FROM jobs WHERE id={}", job));
        if (state != "running" && !c->state.work_gate->load()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(state, "done") << text(fmt::format("SELECT progress_json FROM jobs WHERE id={}", job));
    const Json outcome = Json::parse(text(fmt::format("SELECT progress_json FROM jobs WHERE id={}", job)));
    EXPECT_EQ(outcome["files_recycled"], 1) << outcome.dump();
    EXPECT_EQ(outcome["error_count"], 0) << outcome.dump();
    EXPECT_EQ(trashed(), (std::set<std::string>{thumb(kGone)}));
    EXPECT_EQ(TrashEnv::read(mine / "holiday.jpg"), "the user's own");
    EXPECT_EQ(TrashEnv::read(mine / "dd" / (kGone + ".jpg")), "the user's own too");
    consistency.finish(lib, c->state.settings_copy());
}

}  // namespace
