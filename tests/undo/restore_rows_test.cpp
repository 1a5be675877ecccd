// Putting each kind of undo item's rows back, and the files that actions moved rather than
// recycled, without ever putting anything over what stands in the way.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <span>

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "catalog/photo_rows.h"
#include "journal/journal.h"
#include "library/file_guard.h"
#include "library/own_file.h"
#include "library/placing.h"
#include "library/transfer.h"
#include "platform/digest.h"
#include "support/file_fixtures.h"
#include "support/photo_fixtures.h"
#include "support/second_mount.h"
#include "support/test_child.h"
#include "settings/folders.h"
#include "settings/settings.h"
#include "support/temp_dir.h"
#include "restructure/restructure.h"
#include "undo/restore_rows.h"
#include "support/undo_fixture.h"

namespace undo_restore_rows_test {

namespace fs = std::filesystem;
using testing_support::touch;
using journal::RowSnapshot;
using undo_test::Library;

std::string hash_of(const fs::path& p) { return library::hash_hex(*library::hash_file(p)); }
std::string hash_of_text(const std::string& text) {
    return platform::blake3_hex(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}
std::string read(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Rows : Library {
    settings::Settings settings;
    lookalike_index::LockedIndex index;
    int64_t item_id = 0;  // the undo item's number, which names its copies
    Rows() { settings.library_root = root.string(); }

    Result<std::optional<int64_t>> restore(const RowSnapshot& s, std::optional<fs::path> file = std::nullopt,
                                           std::vector<std::string>* notes = nullptr) {
        undo::RestoreItem item;
        item.snapshot = s;
        item.file_path = std::move(file);
        item.ready = true;
        item.item_id = item_id;
        before_act();
        auto back = undo::restore_item_rows(item, conn, root, settings, &index, notes);
        // As the restore job does once the rows have committed.
        if (back && *back && undo::brings_back_a_photo(s)) undo::make_missing_thumbnails(conn, root, settings, {**back});
        return back;
    }

    journal::PhotoSnapshot photo(const std::string& rel, const std::string& content) {
        journal::PhotoSnapshot p;
        touch(root / rel, content);
        p.hash = hash_of(root / rel);
        p.size = static_cast<int64_t>(content.size());
        p.taken_at = "2024-05-01 10:00:00";
        p.year = 2024;
        p.month = 5;
        p.rel_path = rel;
        p.original_name = fs::path(rel).filename().string();
        p.phash = 0x1234;
        p.folder_id = 3;
        p.batch_id = 4;
        return p;
    }
};

TEST(UndoRestoreRows, APhotoComesBackOnceAndJoinsTheLookAlikeIndex) {
    Rows lib;
    lib.consistency.opt_out("rows come back from snapshots whose files the test never writes");
    auto p = lib.photo("2024/05/a.jpg", "abc");
    auto first = lib.restore(RowSnapshot{p});
    ASSERT_TRUE(first && *first) << (first ? "" : first.error());
    // The folder and the batch it named are gone: the row comes back without them.
    EXPECT_EQ(lib.text("SELECT COALESCE(folder_id,'null')||'|'||COALESCE(batch_id,'null')||'|'||phash FROM photos"),
              "null|null|4660");
    EXPECT_EQ(lib.text("SELECT rel_path||'|'||bytes FROM artifacts WHERE tier='original_copy'"), "2024/05/a.jpg|3");
    {
        std::lock_guard lock(lib.index.mutex);
        EXPECT_EQ(lib.index.index.size(), 1u);
    }
    // Restored again (an earlier run's row survived): the same row is reused, its size the
    // snapshot's.
    touch(lib.root / "2024/05/a.jpg", "abc");
    lib.exec("UPDATE photos SET size=99");
    auto second = lib.restore(RowSnapshot{p});
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM photos"), 1);
    EXPECT_EQ(lib.number("SELECT size FROM photos"), 3);

    // Other bytes of the same length at its place are not the photo: the row is not reused.
    touch(lib.root / "2024/05/a.jpg", "abd");
    auto other = lib.restore(RowSnapshot{p});
    ASSERT_TRUE(other && *other);
    EXPECT_NE(**other, *first);

    // Its file gone, the row is not reused: a new one is inserted.
    fs::remove(lib.root / "2024/05/a.jpg");
    auto fresh = lib.restore(RowSnapshot{p});
    ASSERT_TRUE(fresh && *fresh);
    EXPECT_NE(**fresh, *first);

    // A blank rel_path never looks for a row to reuse.
    auto blank = p;
    blank.rel_path = "  ";
    auto inserted = lib.restore(RowSnapshot{blank});
    ASSERT_TRUE(inserted && *inserted);
    EXPECT_NE(**inserted, *first);
}

// A photo whose row never left (the Trash refused its file, or an earlier run put the row back)
// keeps the lengths of its own bytes when another program's file of another length stands at its
// place: the row goes on naming the photo, and the check sees the stranger.
TEST(UndoRestoreRows, AStandingRowKeepsItsPhotosLengthsWhateverStandsAtItsPlace) {
    Rows lib;
    lib.consistency.opt_out("another program's file stands at the photo's place on purpose");
    auto p = lib.photo("2024/05/a.jpg", "abc");
    auto first = lib.restore(RowSnapshot{p});
    ASSERT_TRUE(first && *first) << (first ? "" : first.error());
    p.photo_id = *first;
    touch(lib.root / "2024/05/a.jpg", "another program's much longer picture");
    auto again = lib.restore(RowSnapshot{p});
    ASSERT_TRUE(again && *again) << (again ? "" : again.error());
    EXPECT_EQ(**again, *first);
    EXPECT_EQ(lib.text("SELECT size FROM photos"), "3");
    EXPECT_EQ(lib.text("SELECT bytes FROM artifacts WHERE tier='original_copy'"), "3");
}

// A photo's own rows as its snapshot kept them come back under its own id, each only where it
// still belongs: no membership of an album deleted since, its place in a duplicate group once
// (a resolution put back after it does not attach it again), its stored bytes byte for byte.
TEST(UndoRestoreRows, APhotosOwnRowsComeBackUnderItsIdOnlyWhereTheyStillBelong) {
    Rows lib;
    const int64_t id = lib.add_photo("2024/05/a.jpg", std::string(64, 'e'), 3);
    touch(lib.root / "2024/05/a.jpg", "abc");
    lib.exec(fmt::format(
        "INSERT INTO albums(id, name) VALUES (1, 'Holiday'), (2, 'Gone');"
        "INSERT INTO album_photos(album_id, photo_id, added_at) VALUES (1, {0}, '2024-06-01 09:00:00'), (2, {0}, 'x');"
        "INSERT INTO dup_groups(id, kind) VALUES (7, 'exact');"
        "INSERT INTO dup_members(id, group_id, photo_id, bytes) VALUES (70, 7, {0}, 3);"
        "INSERT INTO photo_embedding(photo_id, model_id, model_version, dim, dtype, vec) VALUES ({0}, 'm', '1', 2, "
        "'f32le', x'00ff10ab');"
        "UPDATE photos SET orientation=6, quality_user_tier='high', phash_orientations=x'0102' WHERE id={0};"
        "INSERT INTO photo_rotation(photo_id, previous_orientation, applied_orientation, set_by) VALUES ({0}, 1, 6, "
        "'you')",
        id));
    lib.setup_done();
    auto snapshot = journal::snapshot_photo(lib.conn, id);
    ASSERT_TRUE(snapshot && snapshot->rows);
    EXPECT_EQ(snapshot->photo_id, id);
    ASSERT_TRUE(catalog::remove_photo_rows(lib.conn, id));
    for (const char* table : {"album_photos", "dup_members", "photo_embedding", "photo_rotation", "artifacts"})
        EXPECT_EQ(lib.number(fmt::format("SELECT COUNT(*) FROM {} WHERE photo_id={}", table, id)), 0) << table;
    lib.exec("DELETE FROM albums WHERE id=2");
    lib.setup_done();  // the rows went by the test's own hand, the file stayed

    auto back = lib.restore(RowSnapshot{*snapshot});
    ASSERT_TRUE(back && *back) << (back ? "" : back.error());
    EXPECT_EQ(**back, id);
    EXPECT_EQ(lib.text(fmt::format("SELECT group_concat(album_id||'|'||added_at) FROM album_photos WHERE photo_id={}", id)),
              "1|2024-06-01 09:00:00");
    EXPECT_EQ(lib.text(fmt::format("SELECT hex(vec) FROM photo_embedding WHERE photo_id={}", id)), "00FF10AB");
    EXPECT_EQ(lib.text(fmt::format("SELECT orientation||'|'||quality_user_tier||'|'||hex(phash_orientations) FROM photos "
                                   "WHERE id={}",
                                   id)),
              "6|high|0102");
    EXPECT_EQ(lib.text(fmt::format("SELECT previous_orientation||'|'||applied_orientation||'|'||set_by FROM "
                                   "photo_rotation WHERE photo_id={}",
                                   id)),
              "1|6|you");
    EXPECT_EQ(lib.text("SELECT group_concat(id||'|'||photo_id) FROM dup_members"), fmt::format("70|{}", id));
    EXPECT_EQ(lib.number("SELECT member_count FROM dup_groups WHERE id=7"), 1);

    // The group's resolution put back after it, naming it as a member that left: attached once.
    lib.exec(fmt::format("INSERT INTO undo_journal(id, action, summary, started_at, state) VALUES (9, 'resolve_group', "
                         "'', 1, 'restoring');"
                         "INSERT INTO undo_items(id, journal_id, seq, row_json, restored, restored_new_id) VALUES (90, 9, "
                         "0, '{{}}', 1, {})",
                         id));
    const journal::RecycledMemberSnapshot member{90, true, 3, std::nullopt, std::nullopt, "jpeg", "", "", 100, 0};
    ASSERT_TRUE(lib.restore(RowSnapshot{RowSnapshot::GroupResolved{7, {}, {member}}}));
    EXPECT_EQ(lib.number(fmt::format("SELECT COUNT(*) FROM dup_members WHERE group_id=7 AND photo_id={}", id)), 1);
}

// A photo's derived copy gets its row back with the photo only when the file at its place proves
// to be the copy its snapshot recorded, by the content hash the snapshot keeps. A snapshot of a
// row from before copies kept their hash proves nothing of a file of the copy's length there (its
// bytes or a stranger's): that row stays out, and the undo says which copy did not come back; a
// copy that is not there at all is made again when needed, without a word.
TEST(UndoRestoreRows, ADerivedCopysRowComesBackOnlyByTheContentItsSnapshotKept) {
    const std::string copy_bytes = "the screen copy";
    const struct {
        const char* name;
        const char* standing;  // null: nothing there
        bool hash_kept;
        bool back;
    } cases[] = {{"the copy's bytes, their hash kept", "the screen copy", true, true},
                 {"a stranger of the copy's length, the copy's hash kept", "a stranger here", true, false},
                 {"a stranger of the copy's length, no hash kept", "a stranger here", false, false},
                 {"the copy's bytes, no hash kept", "the screen copy", false, false},
                 {"nothing there", nullptr, false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rows lib;
        journal::PhotoSnapshot p = lib.photo("2024/05/a.jpg", "abc");
        const std::string rel = ".orrerium/derived/screen/" + p.hash.substr(0, 2) + "/" + p.hash + ".jpg";
        if (c.standing) touch(lib.root / rel, c.standing);
        p.artifacts.push_back({"screen", rel, static_cast<int64_t>(copy_bytes.size()),
                               c.hash_kept ? std::optional<std::string>(hash_of_text(copy_bytes)) : std::nullopt});
        lib.setup_done();
        std::vector<std::string> notes;
        auto back = lib.restore(RowSnapshot{p}, lib.root / "2024/05/a.jpg", &notes);
        ASSERT_TRUE(back && *back) << (back ? "" : back.error());
        EXPECT_EQ(lib.number(fmt::format("SELECT COUNT(*) FROM artifacts WHERE photo_id={} AND tier='screen'", **back)),
                  c.back ? 1 : 0);
        if (c.standing) EXPECT_EQ(read(lib.root / rel), c.standing);
        std::string said;
        for (const auto& n : notes) said += n + "\n";
        if (c.back || !c.standing) {
            EXPECT_EQ(said, "");
        } else {
            EXPECT_NE(said.find("the screen copy at " + rel + " did not come back with its photo: "), std::string::npos)
                << said;
        }
    }
}

TEST(UndoRestoreRows, LinkedRawPhotosAndMissingFiles) {
    Rows lib;
    lib.consistency.opt_out("rows come back from snapshots whose files the test never writes");
    journal::PhotoSnapshot raw;
    raw.hash = "r";
    raw.rel_path = "2024/05/x.cr3";
    raw.raw_linked = 1;
    auto id = lib.restore(RowSnapshot{raw});
    ASSERT_TRUE(id && *id);
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM artifacts"), 0);

    // A photo whose file is missing: the original_copy records the length the row recorded (what
    // the photo was when it went, not a length no file has) and no thumbnail is made.
    journal::PhotoSnapshot gone;
    gone.hash = std::string(64, 'a');
    gone.rel_path = "2024/05/gone.jpg";
    gone.size = 10;
    auto g = lib.restore(RowSnapshot{gone});
    ASSERT_TRUE(g && *g);
    EXPECT_EQ(lib.text(fmt::format("SELECT group_concat(tier||':'||bytes) FROM artifacts WHERE photo_id={}", **g)),
              "original_copy:10");
    EXPECT_EQ(undo::thumb_path("/t", "abcdef"), fs::path("/t/ab/abcdef.jpg"));
}

// The photo's thumbnail came back from the Trash with it, to the name its row recorded: the row
// brought back records it again, so that the photo's next removal takes it along. Only the
// bytes that row recorded are taken for it: another file at that name stays as it is, named by
// no row of the photo's.
TEST(UndoRestoreRows, APhotoBroughtBackRecordsTheThumbnailThatCameBackWithIt) {
    const struct {
        const char* what;
        const char* standing;
        bool recorded;
    } cases[] = {{"the thumbnail its row recorded", "thumbnail of a", true},
                 {"another file of the same length", "THUMBNAIL OF A", false}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Rows lib;
        auto p = lib.photo("2024/05/a.jpg", "abc");
        const fs::path thumb = undo::thumb_path(*settings::thumbs_dir(lib.settings), p.hash);
        const std::string rel = thumb.lexically_relative(lib.root).string();
        p.artifacts = {{"thumb", rel, 14, hash_of_text("thumbnail of a")}};
        touch(thumb, k.standing);
        auto id = lib.restore(RowSnapshot{p}, lib.root / p.rel_path);
        ASSERT_TRUE(id && *id) << (id ? "" : id.error());
        EXPECT_EQ(lib.text(fmt::format("SELECT COALESCE(group_concat(rel_path||'|'||content_hash), '') FROM artifacts "
                                       "WHERE photo_id={} AND tier='thumb'",
                                       **id)),
                  k.recorded ? rel + "|" + hash_of_text("thumbnail of a") : "");
        EXPECT_EQ(read(thumb), k.standing);
    }
}

// A photo whose thumbnail did not come back gets one made from its file, and only from the
// photo's own bytes: when its file had gone before it was removed and another picture stands at
// its place now, that picture would be shown as the photo.
TEST(UndoRestoreRows, APhotosThumbnailIsMadeOnlyFromThePhotosOwnFile) {
    const struct {
        const char* what;
        bool stranger;  // the photo's file replaced by another picture
    } cases[] = {{"the photo's own file at its place", false}, {"another picture at its place", true}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Rows lib;
        const std::string rel = "2024/05/a.jpg";
        const fs::path file = lib.root / rel;
        fs::create_directories(file.parent_path());
        photo_fixtures::solid_jpeg(file, 64, 48, {200, 30, 30});
        journal::PhotoSnapshot p = lib.photo(rel, read(file));
        if (k.stranger) {
            photo_fixtures::solid_jpeg(file, 64, 48, {30, 30, 200});
            lib.consistency.opt_out("the row comes back naming a place another picture took meanwhile");
        }
        const std::string stranger = hash_of(file);
        const fs::path thumb = undo::thumb_path(*settings::thumbs_dir(lib.settings), p.hash);
        auto id = lib.restore(RowSnapshot{p});
        ASSERT_TRUE(id && *id) << (id ? "" : id.error());
        EXPECT_EQ(fs::exists(thumb), !k.stranger);
        EXPECT_EQ(lib.number(fmt::format("SELECT COUNT(*) FROM artifacts WHERE photo_id={} AND tier='thumb'", **id)),
                  k.stranger ? 0 : 1);
        EXPECT_EQ(hash_of(file), stranger);  // the file at the place is only read
    }
}

TEST(UndoRestoreRows, DuplicatesReviewsGroupsMergesAndPlainFiles) {
    Rows lib;
    lib.consistency.opt_out("duplicates and review rows come back from snapshots whose files the test never writes");
    journal::DuplicateSnapshot d{"dd", 5, "a.jpg", "/src/a.jpg", "/old/archive/a.jpg", 7, 8, 0};
    auto dup = lib.restore(RowSnapshot{d}, fs::path("/now/archive/a.jpg"));
    ASSERT_TRUE(dup && *dup);
    auto dup2 = lib.restore(RowSnapshot{d});
    EXPECT_EQ(lib.text("SELECT group_concat(archive_path||':'||matched_photo_id||':'||batch_id, ' ') FROM duplicates"),
              "/now/archive/a.jpg:7:8 /old/archive/a.jpg:7:8");

    journal::ReviewSnapshot r{"review/a.jpg", "ee", 9, 5, "a.jpg", "/s", 404, 1, 96, "t", 2024, 5, 0, 10, 20, 1.5, 2.5};
    auto review = lib.restore(RowSnapshot{r});
    ASSERT_TRUE(review);
    EXPECT_FALSE(*review);
    EXPECT_EQ(lib.text("SELECT COALESCE(folder_id,'null')||'|'||gps_lat FROM review_queue"), "null|1.5");

    EXPECT_EQ(lib.restore(RowSnapshot{RowSnapshot::GroupResolved{404, {1}, {}}}).error(),
              "the group no longer exists (it may have changed since)");
    lib.exec("INSERT INTO dup_groups(id, kind, resolved_at, note) VALUES (9, 'exact', 'yesterday', '')");
    lib.exec("INSERT INTO dup_members(id, group_id, photo_id, bytes, format, taken_at, source_path, likeness, kept) "
             "VALUES (1, 9, 77, 1, 'jpeg', 't', '/s', 100, 1)");
    lib.exec("INSERT INTO undo_journal(id, action, summary, started_at) VALUES (50, 'resolve_group', '', 1)");
    lib.exec("INSERT INTO undo_items(id, journal_id, seq, row_json, restored, restored_new_id) VALUES (1, 50, 0, '{}', "
             "1, 600), (2, 50, 1, '{}', 0, NULL), (3, 50, 2, '{}', 1, 700)");
    journal::RecycledMemberSnapshot photo_member{1, true, 10, 4, 3, "jpeg", "t", "/s/1", 99, 0};
    journal::RecycledMemberSnapshot failed_member{2, true, 10, 4, 3, "jpeg", "t", "/s/2", 99, 0};
    journal::RecycledMemberSnapshot archived_member{3, false, 10, std::nullopt, std::nullopt, "jpeg", "t", "/s/3", 98, 1};
    ASSERT_TRUE(lib.restore(RowSnapshot{RowSnapshot::GroupResolved{9, {1}, {photo_member, failed_member, archived_member}}}));
    EXPECT_EQ(lib.text("SELECT COALESCE(resolved_at,'open') FROM dup_groups"), "open");
    EXPECT_EQ(lib.text("SELECT group_concat(COALESCE(photo_id,'-')||'/'||COALESCE(duplicate_id,'-')||'/'||kept||'/'||"
                       "is_raw_linked, ' ') FROM (SELECT * FROM dup_members ORDER BY id)"),
              "77/-/0/0 600/-/0/0 -/700/0/1");

    lib.exec("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, title, keywords) "
             "VALUES (5, 'h', 1, 't', 2024, 5, 'a.jpg', 'a.jpg', 'New', 'new')");
    core::Json before = core::Json::object();
    before["title"] = nullptr;
    before["keywords"] = core::Json::array({"a", "b"});
    before["year"] = 2019;
    before["gps_lat"] = 48;
    ASSERT_TRUE(lib.restore(RowSnapshot{RowSnapshot::MetaMerge{5, before}}));
    EXPECT_EQ(lib.text("SELECT COALESCE(title,'null')||'|'||keywords||'|'||year||'|'||typeof(gps_lat) FROM photos WHERE "
                       "id=5"),
              R"(null|["a","b"]|2019|real)");
    EXPECT_EQ(lib.restore(RowSnapshot{RowSnapshot::MetaMerge{404, before}}).error(),
              "the photo whose metadata was merged no longer exists");

    auto plain = lib.restore(RowSnapshot{RowSnapshot::PlainFile{}}, fs::path("/x"));
    ASSERT_TRUE(plain);
    EXPECT_FALSE(*plain);
}

TEST(UndoRestoreRows, MovedFilesGoHomeAndNeverOverSomethingElse) {
    Rows lib;
    const fs::path away = lib.dir / "Videos/clip.mp4";
    auto video = lib.photo("2024/05/clip.mp4", "video bytes");
    fs::create_directories(away.parent_path());
    fs::rename(lib.root / video.rel_path, away);
    RowSnapshot moved_out{RowSnapshot::VideoMovedOut{12, video, away.string()}};

    // Home holds a stranger's file of the same size while ours is still away: nothing moves.
    touch(lib.root / video.rel_path, "other bytes");
    EXPECT_EQ(lib.restore(moved_out).error(), "something else already sits where this video belongs in the library");
    EXPECT_TRUE(fs::exists(away));
    EXPECT_EQ(read(lib.root / video.rel_path), "other bytes");

    fs::remove(lib.root / video.rel_path);
    auto back = lib.restore(moved_out);
    ASSERT_TRUE(back && *back) << (back ? "" : back.error());
    EXPECT_EQ(read(lib.root / video.rel_path), "video bytes");
    EXPECT_FALSE(fs::exists(away));
    // Run again after the catalog change was lost: the file is home already and stays.
    lib.exec("DELETE FROM photos; DELETE FROM artifacts");
    EXPECT_TRUE(lib.restore(moved_out));
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM photos"), 1);
    fs::remove(lib.root / video.rel_path);
    EXPECT_EQ(lib.restore(moved_out).error(),
              fmt::format("the video is no longer at {}, where the move-out put it", away.string()));

    // A camera JPEG adopted as its RAW's full-quality copy.
    lib.exec("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name) VALUES (40, 'raw', 1, "
             "'t', 2024, 5, 'r.cr3', 'r.cr3')");
    lib.exec("INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES (40, 'full', 'x', 1)");
    auto jpeg = lib.photo("2024/05/r.jpg", "jpeg bytes");
    const fs::path beside = lib.root / ".orrerium/full/r.jpg";
    fs::create_directories(beside.parent_path());
    fs::rename(lib.root / jpeg.rel_path, beside);
    auto adopted = lib.restore(RowSnapshot{RowSnapshot::PairAdoption{jpeg, 40, beside.string()}});
    ASSERT_TRUE(adopted && *adopted) << (adopted ? "" : adopted.error());
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM artifacts WHERE photo_id=40 AND tier='full'"), 0);
    EXPECT_EQ(read(lib.root / jpeg.rel_path), "jpeg bytes");
}

// A copy home (or away again) cut short by a kill is made under a name the undo item's number
// fixes, and the next try clears it first: only as what it proves to be, the start of the moved
// file's bytes, copied from where it stands. Another program's file at such a name stays as it was, and the file still goes
// home.
TEST(UndoRestoreRows, AFileAtTheNameOfAnItemsCopyStaysUnlessItIsThatCopy) {
    const std::string ours = "video bytes";
    const struct {
        const char* what;
        bool home_side;  // beside the video's place in the library, else beside where it was moved
        const char* standing;
        bool stays;
    } cases[] = {{"another program's file beside home", true, "their bytes", true},
                 {"another program's file beside the moved file", false, "their bytes", true},
                 {"a copy home cut short", true, "video b", false},
                 {"a copy away again cut short", false, "vide", false}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Rows lib;
        lib.item_id = 12;
        const fs::path away = lib.dir / "Videos/clip.mp4";
        auto video = lib.photo("2024/05/clip.mp4", ours);
        fs::create_directories(away.parent_path());
        // A copy away again starts from the file home (the catalog refused it), so there it is.
        if (k.home_side) fs::rename(lib.root / video.rel_path, away);
        const fs::path home = lib.root / video.rel_path;
        const fs::path named = k.home_side ? own_file::staging_path(home, fmt::format("{:032x}", lib.item_id))
                                           : own_file::staging_path(away, fmt::format("b{:031x}", lib.item_id));
        touch(named, k.standing);
        auto back = lib.restore(RowSnapshot{RowSnapshot::VideoMovedOut{12, video, away.string()}});
        ASSERT_TRUE(back && *back) << (back ? "" : back.error());
        EXPECT_EQ(read(home), ours);
        EXPECT_FALSE(fs::exists(away));
        EXPECT_EQ(fs::exists(named), k.stays);
        if (k.stays) EXPECT_EQ(read(named), k.standing);
    }
}

// A link put at the name of the folder a moved file goes back into (the folder renamed away)
// never takes the file: it would land wherever the link leads, outside the library, while its row
// names the library's place. The item fails, the file stays where the action left it.
TEST(UndoRestoreRows, AMovedFileNeverGoesHomeThroughALinkAtItsFoldersName) {
    const struct {
        const char* what;
        std::function<RowSnapshot(Rows&, fs::path& away)> item;
    } cases[] = {
        {"a video moved out",
         [](Rows& lib, fs::path& away) {
             away = lib.dir / "Kept/clip.mp4";
             auto video = lib.photo("2024/05/clip.mp4", "video bytes");
             fs::create_directories(away.parent_path());
             fs::rename(lib.root / video.rel_path, away);
             return RowSnapshot{RowSnapshot::VideoMovedOut{12, video, away.string()}};
         }},
        {"a reorganised photo",
         [](Rows& lib, fs::path& away) {
             away = lib.root / "2024/a.jpg";
             touch(away, "abcd");
             lib.exec(fmt::format("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name) "
                                  "VALUES (3, '{}', 4, 't', 2024, 5, '2024/a.jpg', 'a.jpg')",
                                  hash_of(away)));
             return RowSnapshot{RowSnapshot::FileRelocated{3, "2024/05/a.jpg", "2024/a.jpg", 4}};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rows lib;
        fs::path away;
        const RowSnapshot item = c.item(lib, away);
        const std::string bytes = read(away);
        const fs::path folder = lib.root / "2024/05", elsewhere = lib.dir / "Elsewhere";
        fs::create_directories(folder);
        fs::create_directories(elsewhere);
        lib.setup_done();
        fs::rename(folder, lib.root / "2024/05.away");
        fs::create_directory_symlink(elsewhere, folder);
        lib.consistency.opt_out("the test puts a link at a library folder's name");
        auto back = lib.restore(item);
        EXPECT_FALSE(back);
        EXPECT_TRUE(fs::is_empty(elsewhere));
        EXPECT_EQ(read(away), bytes);
        EXPECT_EQ(lib.number("SELECT COUNT(*) FROM photos WHERE rel_path='2024/05/clip.mp4' OR rel_path='2024/05/a.jpg'"), 0);
    }
}

// A reorganised photo whose home lies below a folder the settings set outside the library goes
// back through the folder walked from that settings folder: a link put at its dated folder's
// name is refused and leads nothing into the folder it points at, the photo staying where it
// is. With no link there the photo goes home, its dated folder made again below the settings
// folder.
TEST(UndoRestoreRows, APhotoGoesHomeBelowAFolderSetOutsideTheLibraryNeverThroughALink) {
    const struct {
        const char* what;
        std::function<void(settings::Settings&, const fs::path&)> set;
    } cases[] = {
        {"video folder", [](settings::Settings& s, const fs::path& f) { s.video_folder_dir = f.string(); }},
        {"RAW vault",
         [](settings::Settings& s, const fs::path& f) {
             s.raw_vault_enabled = true;
             s.raw_vault_dir = f.string();
         }},
        {"duplicates archive", [](settings::Settings& s, const fs::path& f) { s.archive_dir = f.string(); }},
        {"sorting folder", [](settings::Settings& s, const fs::path& f) { s.screenshots_dir = f.string(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const bool linked : {true, false}) {
            SCOPED_TRACE(linked ? "a link at the dated folder" : "the dated folder gone");
            Rows lib;
            const fs::path outside = lib.dir / "Drive" / "Set";
            c.set(lib.settings, outside);
            lib.checked_with = lib.settings;
            const fs::path home = outside / "2024/05/a.jpg", elsewhere = lib.dir / "Elsewhere";
            fs::create_directories(elsewhere);
            fs::create_directories(home.parent_path().parent_path());
            if (linked) fs::create_directory_symlink(elsewhere, home.parent_path());
            const fs::path away = lib.root / "2024/a.jpg";
            touch(away, "abcd");
            lib.exec(fmt::format("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name) "
                                 "VALUES (3, '{}', 4, 't', 2024, 5, '2024/a.jpg', 'a.jpg')",
                                 hash_of(away)));
            lib.setup_done();
            auto back = lib.restore(RowSnapshot{RowSnapshot::FileRelocated{3, home.string(), "2024/a.jpg", 4}});
            if (linked) {
                ASSERT_FALSE(back);
                EXPECT_NE(back.error().find("a link or a file stands where a folder belongs"), std::string::npos)
                    << back.error();
                EXPECT_TRUE(fs::is_empty(elsewhere)) << "the photo followed the link";
                EXPECT_EQ(read(away), "abcd");
                EXPECT_EQ(lib.text("SELECT rel_path FROM photos WHERE id=3"), "2024/a.jpg");
            } else {
                ASSERT_TRUE(back) << back.error();
                EXPECT_EQ(read(home), "abcd");
                EXPECT_FALSE(fs::exists(away));
                EXPECT_EQ(lib.text("SELECT rel_path FROM photos WHERE id=3"), home.string());
            }
        }
    }
}

// The file an action moved counts home or away only with the bytes the undo item recorded
// (for a file moved by a rename without its bytes, the identity the rename kept). A stranger of
// the same length at home, once the moved file is gone, keeps its place and the item fails with
// its sentence, no row naming it; a stranger away is never carried into the library.
TEST(UndoRestoreRows, OnlyTheMovedFileItselfCountsHomeOrAway) {
    const std::string ours = "video bytes", stranger = "their bytes";  // the same length
    ASSERT_EQ(ours.size(), stranger.size());
    struct Case {
        const char* name;
        std::string home_taken;  // the kind's sentence
        std::function<RowSnapshot(Rows&, const fs::path& home, const fs::path& away)> item;
    };
    const auto video = [&](Rows& lib, const char* rel) {
        auto p = lib.photo(rel, ours);
        fs::remove(lib.root / rel);
        return p;
    };
    const std::vector<Case> cases{
        {"a video moved out", "something else already sits where this video belongs in the library",
         [&](Rows& lib, const fs::path&, const fs::path& away) {
             return RowSnapshot{RowSnapshot::VideoMovedOut{12, video(lib, "2024/05/clip.mp4"), away.string()}};
         }},
        {"a camera JPEG adopted by its RAW", "something else already sits where this camera JPEG belongs in the library",
         [&](Rows& lib, const fs::path&, const fs::path& away) {
             return RowSnapshot{RowSnapshot::PairAdoption{video(lib, "2024/05/clip.mp4"), 40, away.string()}};
         }},
        {"a held file refused as a duplicate", "something else already sits where this held file waited for review",
         [&](Rows&, const fs::path&, const fs::path& away) {
             journal::ReviewSnapshot r{".orrerium/review/clip.mp4", hash_of_text(ours), 9, 11, "clip.mp4", "/s",
                                       std::nullopt, 1, 96, "t", 2024, 5, 0, std::nullopt, std::nullopt,
                                       std::nullopt, std::nullopt};
             return RowSnapshot{RowSnapshot::HeldRefused{r, 3, away.string()}};
         }},
        {"a file straightened by a rename", "", [&](Rows& lib, const fs::path& home, const fs::path& away) {
             lib.exec("INSERT INTO straighten_moves(id, plan_id, src_dir_id, src_name, dest_dir_id, dest_name, "
                      "category, size, mtime_ns, hash, state, error, moved_at) VALUES (8, 2, 1, 'clip.mp4', 2, "
                      "'clip.mp4', 'non_raw', 11, 0, NULL, 'done', NULL, 'then')");
             lib.exec("CREATE TABLE straighten_move_owns(move_id INTEGER PRIMARY KEY, token TEXT NOT NULL, "
                      "source_identity TEXT, source_size INTEGER, source_mtime_ns INTEGER, copy_identity TEXT, "
                      "copy_hash TEXT)");
             // The identity of the file as the straighten renamed it, since moved elsewhere (kept, so
             // that no file made later takes its inode).
             touch(away, ours);
             lib.exec(fmt::format("INSERT INTO straighten_move_owns(move_id, token, source_identity) VALUES (8, 't', '{}')",
                                  own_file::identity_of(away)->text()));
             fs::rename(away, lib.dir / "elsewhere.mp4");
             return RowSnapshot{RowSnapshot::ArchiveFileRelocated{2, 8, home.string(), away.string(), 11}};
         }},
    };
    for (const auto& c : cases) {
        Rows lib;
        const bool inside = std::string_view(c.name).find("straightened") == std::string_view::npos;
        const fs::path home = inside ? lib.root / (std::string_view(c.name).find("held") != std::string_view::npos
                                                       ? ".orrerium/review/clip.mp4"
                                                       : "2024/05/clip.mp4")
                                     : lib.dir / "Scans/clip.mp4";
        const fs::path away = lib.dir / "Away/clip.mp4";
        fs::create_directories(away.parent_path());
        const RowSnapshot item = c.item(lib, home, away);
        const std::string home_taken =
            c.home_taken.empty() ? fmt::format("something else already sits at {}, where this file was before "
                                               "Orrerium straightened the archive \u2014 nothing was overwritten",
                                               home.string())
                                 : c.home_taken;

        // The moved file is gone; a stranger of its length stands at home.
        touch(home, stranger);
        lib.setup_done();
        auto taken = lib.restore(item);
        ASSERT_FALSE(taken) << c.name;
        EXPECT_EQ(taken.error(), home_taken) << c.name;
        EXPECT_EQ(read(home), stranger) << c.name;
        EXPECT_EQ(lib.number("SELECT COUNT(*) FROM photos"), 0) << c.name;
        EXPECT_EQ(lib.number("SELECT COUNT(*) FROM review_queue"), 0) << c.name;

        // Home free, a stranger of that length away: it stays there, and nothing names it.
        fs::remove(home);
        touch(away, stranger);
        lib.setup_done();
        auto carried = lib.restore(item);
        ASSERT_FALSE(carried) << c.name;
        EXPECT_NE(carried.error().find(away.string()), std::string::npos) << c.name << ": " << carried.error();
        EXPECT_FALSE(fs::exists(home)) << c.name;
        EXPECT_EQ(read(away), stranger) << c.name;
        EXPECT_EQ(lib.number("SELECT COUNT(*) FROM photos"), 0) << c.name;
        fs::remove(away);
        lib.setup_done();
    }
}

// The moved file still away, and a copy of its very bytes made at home since (the user copied
// it back by hand): the copy is not the file the action moved, so it is neither taken for it
// nor given the photo's row, which would leave the photo's own file away with no row naming it.
TEST(UndoRestoreRows, ACopyOfTheMovedFileAtHomeIsNotTakenForItWhileTheFileStandsAway) {
    const std::string ours = "the moved file's bytes";
    struct Case {
        const char* name;
        std::string home_taken;
        std::function<RowSnapshot(Rows&, const fs::path& away)> item;  // the file made away
        const char* photo_rows_after;  // the photos' rel_paths once refused
    };
    const std::vector<Case> cases{
        {"a reorganised photo", "something else already sits where this photo was before it was reorganised",
         [&](Rows& lib, const fs::path&) {
             touch(lib.root / "2024/a.jpg", ours);
             const int64_t id = lib.add_photo("2024/a.jpg", hash_of_text(ours), static_cast<int64_t>(ours.size()));
             EXPECT_TRUE(file_guard::record_content(lib.conn, id, hash_of_text(ours), ours.size()));
             return RowSnapshot{RowSnapshot::FileRelocated{id, "2024/05/a.jpg", "2024/a.jpg",
                                                           static_cast<int64_t>(ours.size())}};
         },
         "2024/a.jpg"},
        {"a video moved out", "something else already sits where this video belongs in the library",
         [&](Rows& lib, const fs::path& away) {
             auto video = lib.photo("2024/05/a.jpg", ours);
             fs::rename(lib.root / video.rel_path, away);
             return RowSnapshot{RowSnapshot::VideoMovedOut{12, video, away.string()}};
         },
         ""},
        {"a camera JPEG adopted by its RAW", "something else already sits where this camera JPEG belongs in the library",
         [&](Rows& lib, const fs::path& away) {
             auto jpeg = lib.photo("2024/05/a.jpg", ours);
             fs::rename(lib.root / jpeg.rel_path, away);
             return RowSnapshot{RowSnapshot::PairAdoption{jpeg, 40, away.string()}};
         },
         ""},
    };
    for (const auto& c : cases) {
        Rows lib;
        const bool in_library = std::string_view(c.name).find("reorganised") != std::string_view::npos;
        const fs::path away = in_library ? lib.root / "2024/a.jpg" : lib.dir / "Away/a.jpg";
        fs::create_directories(away.parent_path());
        const RowSnapshot item = c.item(lib, away);
        const fs::path home = lib.root / "2024/05/a.jpg";
        ASSERT_TRUE(library::same_volume(home.parent_path(), away.parent_path())) << c.name;
        touch(home, ours);
        lib.setup_done();

        auto refused = lib.restore(item);
        ASSERT_FALSE(refused) << c.name;
        EXPECT_EQ(refused.error(), c.home_taken) << c.name;
        EXPECT_EQ(read(home), ours) << c.name;
        EXPECT_EQ(read(away), ours) << c.name;
        EXPECT_EQ(lib.text("SELECT COALESCE(group_concat(rel_path), '') FROM photos"), c.photo_rows_after) << c.name;

        // The copy gone, the file itself goes home as ever.
        fs::remove(home);
        lib.setup_done();
        auto back = lib.restore(item);
        ASSERT_TRUE(back) << c.name << ": " << back.error();
        EXPECT_EQ(read(home), ours) << c.name;
        EXPECT_FALSE(fs::exists(away)) << c.name;
        EXPECT_EQ(lib.text("SELECT group_concat(rel_path) FROM photos"), "2024/05/a.jpg") << c.name;
    }
}

TEST(UndoRestoreRows, ReorganisedAndStraightenedFilesGoBack) {
    Rows lib;
    lib.exec("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name) VALUES (3, 'h', 4, "
             "'t', 2024, 5, '2024/a.jpg', 'a.jpg')");
    touch(lib.root / "2024/a.jpg", "abcd");
    touch(lib.root / "2024/a.xmp", "side");
    lib.exec(fmt::format("INSERT INTO photo_companions(photo_id, kind, source_name, path) VALUES (3, 'xside', 'a.xmp', "
                         "'{}')",
                         (lib.root / "2024/a.xmp").string()));
    auto relocated = lib.restore(RowSnapshot{RowSnapshot::FileRelocated{3, "2024/05/a.jpg", "2024/a.jpg", 4}});
    ASSERT_TRUE(relocated) << relocated.error();
    EXPECT_EQ(read(lib.root / "2024/05/a.jpg"), "abcd");
    EXPECT_EQ(lib.text("SELECT rel_path FROM photos WHERE id=3"), "2024/05/a.jpg");
    EXPECT_EQ(lib.text("SELECT rel_path||':'||bytes FROM artifacts WHERE photo_id=3 AND tier='original_copy'"),
              "2024/05/a.jpg:4");
    EXPECT_EQ(lib.text("SELECT path FROM photo_companions"), (lib.root / "2024/05/a.xmp").string());
    EXPECT_TRUE(fs::exists(lib.root / "2024/05/a.xmp"));
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM photo_events WHERE kind='moved' AND photo_id=3"), 1);

    // The photo's row is gone: nothing proves the file is the photo's, so it stays where it is.
    touch(lib.root / "2024/b.jpg", "bb");
    lib.setup_done();  // a file whose photo row is gone, on purpose
    auto refused = lib.restore(RowSnapshot{RowSnapshot::FileRelocated{404, "2024/05/b.jpg", "2024/b.jpg", 2}});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("photo 404 is no longer in the catalog"), std::string::npos) << refused.error();
    EXPECT_TRUE(fs::exists(lib.root / "2024/b.jpg"));
    EXPECT_FALSE(fs::exists(lib.root / "2024/05/b.jpg"));

    // A file straightened outside the library, its bytes recorded by the copy that moved it,
    // goes back and its move is pending again.
    const fs::path from = lib.dir / "Scans/c.jpg", to = lib.dir / "Scans/2019/c.jpg";
    touch(to, "cc");
    lib.exec(fmt::format("INSERT INTO straighten_moves(id, plan_id, src_dir_id, src_name, dest_dir_id, dest_name, "
                         "category, size, mtime_ns, hash, state, error, moved_at) VALUES (8, 2, 1, 'c.jpg', 2, "
                         "'c.jpg', 'non_raw', 2, 0, '{}', 'done', 'x', 'then')",
                         hash_of(to)));
    ASSERT_TRUE(lib.restore(RowSnapshot{RowSnapshot::ArchiveFileRelocated{2, 8, from.string(), to.string(), 2}}));
    EXPECT_EQ(read(from), "cc");
    EXPECT_EQ(lib.text("SELECT state||COALESCE(error,'-')||COALESCE(hash,'-')||COALESCE(moved_at,'-') FROM "
                       "straighten_moves"),
              "pending---");
    touch(to, "other");
    EXPECT_EQ(lib.restore(RowSnapshot{RowSnapshot::ArchiveFileRelocated{2, 8, from.string(), to.string(), 2}}).error(),
              fmt::format("something else already sits at {}, where this file was before Orrerium straightened the "
                          "archive \u2014 nothing was overwritten",
                          from.string()));
    EXPECT_EQ(read(from), "cc");
}

// A photo turned after it was reorganised has a new length, which its row records: its undo
// item still holds the length from before the turn, and the library copy's row named the
// photo's file with that stale length once the file was back.
TEST(UndoRestoreRows, AReorganisedPhotoRewrittenSinceGoesBackWithTheLengthItsRowRecords) {
    Rows lib;
    const std::string turned = "the photo's bytes once turned";
    touch(lib.root / "2024/a.jpg", turned);
    const int64_t id = lib.add_photo("2024/a.jpg", hash_of_text("abcd"), 4);
    ASSERT_TRUE(file_guard::record_content(lib.conn, id, hash_of_text(turned), turned.size()));
    auto back = lib.restore(RowSnapshot{RowSnapshot::FileRelocated{id, "2024/05/a.jpg", "2024/a.jpg", 4}});
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(read(lib.root / "2024/05/a.jpg"), turned);
    EXPECT_EQ(lib.text(fmt::format("SELECT rel_path||':'||bytes FROM artifacts WHERE photo_id={} AND "
                                   "tier='original_copy'",
                                   id)),
              fmt::format("2024/05/a.jpg:{}", turned.size()));
}

// A straightened file goes back only to the archive it came from: when the folder it left was
// renamed away and a way into the library (a link to a library folder) put at its name, the
// way back would lead it into the library at a name no row holds. It stays where the
// straighten put it, and the undo says why.
TEST(UndoRestoreRows, AStraightenedFileNeverGoesBackIntoTheLibrary) {
    Rows lib;
    lib.exec("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name) VALUES (3, 'h', 4, "
             "'t', 2024, 5, '2024/a.jpg', 'a.jpg')");
    touch(lib.root / "2024/a.jpg", "abcd");
    const fs::path from = lib.dir / "Scans/trip/d.jpg", to = lib.dir / "Scans/NON-RAW/d.jpg";
    touch(to, "dd");
    lib.exec(fmt::format("INSERT INTO straighten_moves(id, plan_id, src_dir_id, src_name, dest_dir_id, dest_name, "
                         "category, size, mtime_ns, hash, state, moved_at) VALUES (9, 2, 1, 'd.jpg', 2, 'd.jpg', "
                         "'non_raw', 2, 0, '{}', 'done', 'then')",
                         hash_of(to)));
    fs::create_directory_symlink(lib.root / "2024", lib.dir / "Scans/trip");
    auto refused = lib.restore(RowSnapshot{RowSnapshot::ArchiveFileRelocated{2, 9, from.string(), to.string(), 2}});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("Orrerium's own folders"), std::string::npos) << refused.error();
    EXPECT_EQ(read(to), "dd");
    EXPECT_FALSE(fs::exists(lib.root / "2024/d.jpg"));
    EXPECT_EQ(lib.text("SELECT state FROM straighten_moves WHERE id=9"), "done");
}

// The same way into the library made by a bind mount of a library folder at the name of the
// folder the file left (run where a mount can be made).
TEST(UndoRestoreRows, AStraightenedFileNeverGoesBackThroughAMountIntoTheLibrary) {
    Rows lib;
    lib.exec("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name) VALUES (3, 'h', 4, "
             "'t', 2024, 5, '2024/a.jpg', 'a.jpg')");
    touch(lib.root / "2024/a.jpg", "abcd");
    const fs::path from = lib.dir / "Scans/trip/d.jpg", to = lib.dir / "Scans/NON-RAW/d.jpg";
    touch(to, "dd");
    fs::create_directories(from.parent_path());
    lib.exec(fmt::format("INSERT INTO straighten_plans(id, root, root_volume) VALUES (2, '{}', '')",
                         (lib.dir / "Scans").string()));
    lib.exec(fmt::format("INSERT INTO straighten_moves(id, plan_id, src_dir_id, src_name, dest_dir_id, dest_name, "
                         "category, size, mtime_ns, hash, state, moved_at) VALUES (9, 2, 1, 'd.jpg', 2, 'd.jpg', "
                         "'non_raw', 2, 0, '{}', 'done', 'then')",
                         hash_of(to)));
    lib.before_act();
    const std::string said = testing_support::in_second_mounts({{lib.root / "2024", from.parent_path(), false}}, [&] {
        auto own = catalog::open_catalog(lib.root);
        if (!own) return "no catalog: " + own.error();
        lib.conn = std::move(*own);
        auto r = lib.restore(RowSnapshot{RowSnapshot::ArchiveFileRelocated{2, 9, from.string(), to.string(), 2}});
        return r ? std::string("restored") : r.error();
    });
    if (testing_support::skipped(said)) GTEST_SKIP() << said;
    EXPECT_NE(said.find("mounted on its way"), std::string::npos) << said;
    EXPECT_EQ(read(to), "dd");
    EXPECT_FALSE(fs::exists(lib.root / "2024/d.jpg"));
    EXPECT_EQ(lib.text("SELECT state FROM straighten_moves WHERE id=9"), "done");
}

// A side file the user edited after the program last wrote it stays where it is when the
// photo goes back; the photo still comes back, and the restore says why the side file did not
// follow instead of leaving it behind in silence.
TEST(UndoRestoreRows, AnEditedSideFileStaysAndTheRestoreSaysSo) {
    Rows lib;
    lib.exec("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name) VALUES (3, 'h', 4, "
             "'t', 2024, 5, '2024/a.jpg', 'a.jpg')");
    touch(lib.root / "2024/a.jpg", "abcd");
    const std::string written = "<x:xmpmeta>written</x:xmpmeta>";
    const fs::path side = lib.root / "2024/a.xmp";
    touch(side, written);
    lib.exec(fmt::format("INSERT INTO photo_companions(photo_id, kind, source_name, path, staged, bytes, hash) VALUES "
                         "(3, 'xside', 'a.xmp', '{}', 0, {}, '{}')",
                         side.string(), written.size(), hash_of(side)));
    touch(side, "<x:xmpmeta>the user's own</x:xmpmeta>");
    std::vector<std::string> notes;
    auto relocated =
        lib.restore(RowSnapshot{RowSnapshot::FileRelocated{3, "2024/05/a.jpg", "2024/a.jpg", 4}}, std::nullopt, &notes);
    ASSERT_TRUE(relocated) << relocated.error();
    EXPECT_EQ(read(lib.root / "2024/05/a.jpg"), "abcd");
    EXPECT_EQ(read(side), "<x:xmpmeta>the user's own</x:xmpmeta>");
    EXPECT_FALSE(fs::exists(lib.root / "2024/05/a.xmp"));
    EXPECT_EQ(lib.text("SELECT path FROM photo_companions"), side.string());
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0], fmt::format("a.jpg: Orrerium did not move {}: the sidecar was changed after Orrerium last "
                                    "placed or wrote it, so it was kept as it is. Nothing was changed.",
                                    side.string()));
}

// A reorganised photo that a duplicate move put on another drive goes back home by a copy;
// the program killed when that copy is proven under its staging name: the next try of the
// same undo item tells the leftover as its own, removes it and brings the photo home. Nothing
// under a staging name is left in the library, the row names the photo's home and the file
// there holds its bytes.
TEST(UndoRestoreRows, AMoveBackFromAnotherDriveCutShortByAKillIsFinishedByTheNextTry) {
    Rows lib;
    file_fixtures::OtherVolumeDir other(lib.dir.path());
    if (other.path().empty()) GTEST_SKIP() << "/dev/shm is not a second file system here";
    lib.settings.archive_dir = (other / "Archive").string();
    const fs::path away = other / "Archive/a.jpg";
    touch(away, "abcd");
    lib.exec(fmt::format("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, "
                         "content_hash) VALUES (3, '{0}', 4, 't', 2024, 5, '{1}', 'a.jpg', '{0}')",
                         hash_of(away), away.string()));
    const RowSnapshot moved{RowSnapshot::FileRelocated{3, "2024/05/a.jpg", away.string(), 4}};
    lib.before_act();

    lib.conn = catalog::Connection{};  // the child works on a connection of its own
    testing_support::settle_threads_before_fork();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        library::observe_staged([](const fs::path&) { ::_exit(9); });
        auto conn = catalog::open_catalog(lib.root);
        if (!conn) ::_exit(2);
        undo::RestoreItem item;
        item.snapshot = moved;
        item.item_id = 41;
        item.ready = true;
        (void)undo::restore_item_rows(item, *conn, lib.root, lib.settings, nullptr);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << "the child did not reach the copy: " << status;
    auto reopened = catalog::open_catalog(lib.root);
    ASSERT_TRUE(reopened) << reopened.error();
    lib.conn = std::move(*reopened);
    EXPECT_EQ(lib.text("SELECT rel_path FROM photos WHERE id=3"), away.string());

    undo::RestoreItem again;
    again.snapshot = moved;
    again.item_id = 41;
    again.ready = true;
    auto back = undo::restore_item_rows(again, lib.conn, lib.root, lib.settings, nullptr);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(read(lib.root / "2024/05/a.jpg"), "abcd");
    EXPECT_FALSE(fs::exists(away));
    EXPECT_EQ(lib.text("SELECT rel_path FROM photos WHERE id=3"), "2024/05/a.jpg");
    for (const auto& f : fs::recursive_directory_iterator(lib.root))
        EXPECT_FALSE(own_file::is_staging_name(f.path().filename().string())) << f.path() << " is left behind";
}

// A straightened file put back across drives whose plan will not take the move back goes away
// again by a copy; the program killed when that copy is proven under its staging name. The
// next try of the same undo item removes that leftover as its own and finds the file home:
// the move is pending again and nothing under a staging name is left in either folder.
TEST(UndoRestoreRows, ACopyAwayAgainCutShortByAKillIsClearedByTheNextTry) {
    Rows lib;
    file_fixtures::OtherVolumeDir other(lib.dir.path());
    if (other.path().empty()) GTEST_SKIP() << "/dev/shm is not a second file system here";
    const fs::path from = other / "Scans/c.jpg", to = lib.dir / "Scans/2019/c.jpg";
    touch(to, "cc");
    lib.exec(fmt::format("INSERT INTO straighten_moves(id, plan_id, src_dir_id, src_name, dest_dir_id, dest_name, "
                         "category, size, mtime_ns, hash, state, error, moved_at) VALUES (8, 2, 1, 'c.jpg', 2, "
                         "'c.jpg', 'non_raw', 2, 0, '{}', 'done', NULL, 'then')",
                         hash_of(to)));
    fs::create_directories(from.parent_path());
    const RowSnapshot straightened{RowSnapshot::ArchiveFileRelocated{2, 8, from.string(), to.string(), 2}};
    lib.before_act();

    lib.conn = catalog::Connection{};  // the child works on a connection of its own
    testing_support::settle_threads_before_fork();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const fs::path away_folder = to.parent_path();
        library::observe_staged([away_folder](const fs::path& staged) {
            if (staged.parent_path() == away_folder) ::_exit(9);
        });
        auto conn = catalog::open_catalog(lib.root);
        if (!conn) ::_exit(2);
        if (!conn->exec("CREATE TEMP TRIGGER refuse BEFORE UPDATE ON straighten_moves BEGIN SELECT RAISE(ABORT, "
                        "'disk I/O error'); END"))
            ::_exit(3);
        undo::RestoreItem item;
        item.snapshot = straightened;
        item.item_id = 52;
        item.ready = true;
        (void)undo::restore_item_rows(item, *conn, lib.root, lib.settings, nullptr);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << "the child did not reach the copy: " << status;
    auto reopened = catalog::open_catalog(lib.root);
    ASSERT_TRUE(reopened) << reopened.error();
    lib.conn = std::move(*reopened);

    undo::RestoreItem again;
    again.snapshot = straightened;
    again.item_id = 52;
    again.ready = true;
    auto back = undo::restore_item_rows(again, lib.conn, lib.root, lib.settings, nullptr);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(read(from), "cc");
    EXPECT_EQ(lib.text("SELECT state FROM straighten_moves WHERE id=8"), "pending");
    for (const fs::path& folder : {from.parent_path(), to.parent_path()})
        for (const auto& f : fs::directory_iterator(folder))
            EXPECT_FALSE(own_file::is_staging_name(f.path().filename().string())) << f.path() << " is left behind";
}

TEST(UndoRestoreRows, CompanionsFollowUnlessAnotherPhotosCompanionIsInTheWay) {
    Rows lib;
    lib.consistency.opt_out("the side files' rows name photos the test never writes: only how the files follow counts");
    const fs::path photo = lib.root / "2024/05/IMG_1.JPG";
    touch(lib.root / "old/IMG_1.xmp", "mine");
    touch(lib.root / "2024/05/IMG_1.aae", "theirs");
    touch(lib.root / "old/IMG_1.aae", "my edit");
    lib.exec(fmt::format("INSERT INTO photo_companions(photo_id, kind, source_name, path) VALUES (1, 'xside', "
                         "'IMG_1.xmp', '{}'), (2, 'edit', 'IMG_1.aae', '{}'), (1, 'edit', 'IMG_1.aae', '{}'), (1, "
                         "'thumb', 'IMG_1.THM', '{}')",
                         (lib.root / "old/IMG_1.xmp").string(), (lib.root / "2024/05/IMG_1.aae").string(),
                         (lib.root / "old/IMG_1.aae").string(), (lib.root / "2024/05/IMG_1.thm").string()));
    touch(lib.root / "2024/05/IMG_1.thm", "t");  // already at its place
    EXPECT_EQ(restructure::follow_companions(lib.conn, 1, photo), 2);
    EXPECT_EQ(read(lib.root / "2024/05/IMG_1.xmp"), "mine");
    EXPECT_EQ(read(lib.root / "2024/05/IMG_1.aae"), "theirs");
    EXPECT_TRUE(fs::exists(lib.root / "old/IMG_1.aae"));
}

}  // namespace
