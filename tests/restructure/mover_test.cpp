// Moving one photo within the library: the free numbered name, the recorded side files and
// companions that travel with it (and an XMP file no row names, which stays), the undo item and the `moved` event, a catalog
// that refuses (the file goes back, no trace is left), the protected copy that nothing
// moves out of, and adopting a file an interrupted run had already moved.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <span>

#include "journal/journal.h"
#include "library/move_intent.h"
#include "library/own_file.h"
#include "library/placing.h"
#include "platform/digest.h"
#include "restructure/analysis.h"
#include "restructure/layout_library.h"
#include "restructure/restructure.h"
#include "settings/published.h"
#include "sidecars/sidecars.h"
#include "support/file_fixtures.h"
#include "support/file_substitutes.h"
#include "support/place_substitutes.h"
#include "support/library_consistency.h"

namespace restructure_mover_test {

using layout_test::Json;
using layout_test::LayoutLibrary;
using layout_test::read_file;
using layout_test::write_file;
namespace fs = std::filesystem;

class Mover : public LayoutLibrary {
  protected:
    catalog::Connection conn = lib.catalog();
    restructure::PhotoRow row(int64_t id) { return *restructure::read_layout_photo(conn, id); }
    int64_t entry() {
        auto e = journal_entry();
        EXPECT_TRUE(e);
        return e.value_or(0);
    }
    std::optional<int64_t> journal_entry();
};

std::optional<int64_t> Mover::journal_entry() { return journal::open_journal_entry(conn, "library_restructure", std::nullopt); }

TEST_F(Mover, APhotoMovesUnderAFreeNameWithItsCompanionsItsUndoItemAndItsEvent) {
    const int64_t id = photo("2024/07 JUL/IMG_1.JPG", "photo bytes");
    // No row names this one: it is not the photo's to move.
    write_file(root / "2024/07 JUL/IMG_1.JPG.xmp", "someone's sidecar");
    write_file(root / "2024/07 JUL/IMG_1.dop", "edit");
    lib.exec(fmt::format("INSERT INTO photo_companions(photo_id, kind, source_name, path) VALUES ({}, 'edit', 'IMG_1.dop', '{}')",
                         id, (root / "2024/07 JUL/IMG_1.dop").string()));
    write_file(root / "2024/07/IMG_1.JPG", "someone else");
    const int64_t e = entry();

    restructure::RestructureProgress p;
    lib.before_act();
    restructure::relocate_photo_file(conn, root, e, 77, row(id), root / "2024/07 JUL/IMG_1.JPG", root / "2024/07", p);
    EXPECT_EQ(p.moved, 1u);
    EXPECT_EQ(p.errors, std::vector<std::string>{fmt::format(
                            "IMG_1.JPG: 1 side file no row names was left at {}; Orrerium moves only the side files "
                            "its catalog records",
                            (root / "2024/07 JUL/IMG_1.JPG.xmp").string())});
    EXPECT_EQ(read_file(root / "2024/07/IMG_1_0001.JPG"), "photo bytes");
    EXPECT_EQ(read_file(root / "2024/07/IMG_1.JPG"), "someone else");
    EXPECT_EQ(read_file(root / "2024/07/IMG_1_0001.dop"), "edit");
    EXPECT_EQ(read_file(root / "2024/07 JUL/IMG_1.JPG.xmp"), "someone's sidecar");
    EXPECT_FALSE(fs::exists(root / "2024/07/IMG_1_0001.JPG.xmp"));
    EXPECT_EQ(rel_of(id), "2024/07/IMG_1_0001.JPG");
    EXPECT_EQ(artifact_of(id), "2024/07/IMG_1_0001.JPG");
    EXPECT_EQ(lib.text(fmt::format("SELECT path FROM photo_companions WHERE photo_id={}", id)),
              (root / "2024/07/IMG_1_0001.dop").string());
    EXPECT_EQ(lib.text(fmt::format("SELECT row_json FROM undo_items WHERE journal_id={}", e)),
              fmt::format("{{\"kind\":\"file_relocated\",\"photo_id\":{},\"from_rel\":\"2024/07 JUL/IMG_1.JPG\","
                          "\"to_rel\":\"2024/07/IMG_1_0001.JPG\",\"bytes\":11}}",
                          id));
    EXPECT_EQ(lib.text("SELECT kind || '|' || from_path || '|' || to_path || '|' || reason || '|' || job_id || '|' || "
                       "ref_table || '|' || ref_id FROM photo_events WHERE to_path LIKE '%IMG_1_0001.JPG'"),
              fmt::format("moved|2024/07 JUL/IMG_1.JPG|2024/07/IMG_1_0001.JPG|library restructure to 2024/07|77|undo_journal|{}", e));
    EXPECT_EQ(restructure::move_event_reason("IMG_1.JPG"), "library restructure");
    // Its owner's to clear up; the library check names it as a side file of no photo.
    fs::remove(root / "2024/07 JUL/IMG_1.JPG.xmp");
}

// A recorded side file moves with its photo only while it holds what its row records: one the
// user edited since stays where it is with its row, and the run says why; an older row that
// records no hash moves its file as it always did.
TEST_F(Mover, ARecordedSideFileEditedSinceStaysWhereItIs) {
    struct Case {
        const char* name;
        bool recorded_hash;
        bool edited;
        bool moves;
    };
    for (const auto& c : {Case{"as written", true, false, true}, Case{"edited since", true, true, false},
                          Case{"older row, edited", false, true, true}}) {
        SCOPED_TRACE(c.name);
        const std::string stem = fmt::format("IMG_{}", c.recorded_hash ? (c.edited ? 21 : 20) : 22);
        const int64_t id = photo(fmt::format("2024/07 JUL/{}.NEF", stem), "raw bytes of " + stem);
        const fs::path side = root / "2024/07 JUL" / (stem + ".xmp");
        const std::string written = "<x:xmpmeta>written</x:xmpmeta>\n";
        write_file(side, written);
        lib.exec(fmt::format("INSERT INTO photo_companions(photo_id, kind, source_name, path, staged, bytes, hash) "
                             "VALUES ({}, 'xside', '{}.xmp', '{}', 0, {}, '{}')",
                             id, stem, side.string(), written.size(),
                             c.recorded_hash ? platform::blake3_hex(std::span<const uint8_t>(
                                                   reinterpret_cast<const uint8_t*>(written.data()), written.size()))
                                             : std::string()));
        const std::string now = c.edited ? "<x:xmpmeta>the user's own</x:xmpmeta>\n" : written;
        write_file(side, now);

        restructure::RestructureProgress p;
        lib.before_act();
        restructure::relocate_photo_file(conn, root, std::nullopt, std::nullopt, row(id),
                                         root / "2024/07 JUL" / (stem + ".NEF"), root / "2024/07", p);
        EXPECT_EQ(p.moved, 1u);
        EXPECT_EQ(rel_of(id), "2024/07/" + stem + ".NEF");
        const fs::path beside = root / "2024/07" / (stem + ".xmp");
        const std::string row_path = lib.text(fmt::format("SELECT path FROM photo_companions WHERE photo_id={}", id));
        if (c.moves) {
            EXPECT_EQ(p.error_count, 0u);
            EXPECT_EQ(read_file(beside), now);
            EXPECT_FALSE(fs::exists(side));
            EXPECT_EQ(row_path, beside.string());
        } else {
            ASSERT_EQ(p.errors.size(), 1u);
            EXPECT_EQ(p.errors[0], fmt::format("{}.NEF: Orrerium did not move {}: the sidecar was changed after "
                                               "Orrerium last placed or wrote it, so it was kept as it is. Nothing "
                                               "was changed.",
                                               stem, side.string()));
            EXPECT_EQ(read_file(side), now);
            EXPECT_FALSE(fs::exists(beside));
            EXPECT_EQ(row_path, side.string());
        }
    }
}

// A photo whose recorded side file is gone has none: a file another program put at its side-file
// name since is not carried with it as its own.
TEST_F(Mover, AFileAtTheNameOfAPhotosGoneSideFileStays) {
    const int64_t id = photo("2024/07 JUL/IMG_30.NEF", "raw bytes");
    const fs::path own = root / "2024/07 JUL/IMG_30.NEF_0001.xmp";
    const std::string written = "<x:xmpmeta>its own</x:xmpmeta>\n";
    lib.exec(fmt::format("INSERT INTO photo_companions(photo_id, kind, source_name, path, staged, bytes, hash) "
                         "VALUES ({}, 'xside', 'IMG_30.NEF.xmp', '{}', 0, {}, '{}')",
                         id, own.string(), written.size(),
                         platform::blake3_hex(std::span<const uint8_t>(
                             reinterpret_cast<const uint8_t*>(written.data()), written.size()))));
    const fs::path stranger = root / "2024/07 JUL/IMG_30.NEF.xmp";
    write_file(stranger, "another program's");

    restructure::RestructureProgress p;
    lib.before_act();
    restructure::relocate_photo_file(conn, root, std::nullopt, std::nullopt, row(id), root / "2024/07 JUL/IMG_30.NEF",
                                     root / "2024/07", p);
    EXPECT_EQ(p.moved, 1u);
    EXPECT_EQ(rel_of(id), "2024/07/IMG_30.NEF");
    EXPECT_EQ(read_file(stranger), "another program's");
    for (const auto& beside : sidecars::sidecar_path_variants(root / "2024/07/IMG_30.NEF"))
        EXPECT_FALSE(fs::exists(beside)) << beside;
    // The other program's file is its own to clear up; the library check would name it as a side
    // file of no photo.
    fs::remove(stranger);
}

// A photo whose recorded side file took a name of its own beside it, and an XMP file no row
// names at its full side-file name: the recorded one moves with the photo (and takes the name
// that pairs with it), the other stays where it stands, and the run says where.
TEST_F(Mover, AnXmpFileNoRowNamesStaysWhileTheRecordedSideFileMoves) {
    const int64_t id = photo("2024/07 JUL/IMG_50.NEF", "raw bytes fifty");
    const fs::path own = root / "2024/07 JUL/IMG_50.NEF_0001.xmp";
    const std::string written = "<x:xmpmeta>its own</x:xmpmeta>\n";
    write_file(own, written);
    lib.exec(fmt::format("INSERT INTO photo_companions(photo_id, kind, source_name, path, staged, bytes, hash) "
                         "VALUES ({}, 'xside', 'IMG_50.NEF.xmp', '{}', 0, {}, '{}')",
                         id, own.string(), written.size(),
                         platform::blake3_hex(std::span<const uint8_t>(
                             reinterpret_cast<const uint8_t*>(written.data()), written.size()))));
    const fs::path stranger = root / "2024/07 JUL/IMG_50.NEF.xmp";
    write_file(stranger, "another program's");

    restructure::RestructureProgress p;
    lib.before_act();
    restructure::relocate_photo_file(conn, root, std::nullopt, std::nullopt, row(id), root / "2024/07 JUL/IMG_50.NEF",
                                     root / "2024/07", p);
    EXPECT_EQ(p.moved, 1u);
    EXPECT_EQ(rel_of(id), "2024/07/IMG_50.NEF");
    EXPECT_EQ(read_file(stranger), "another program's");
    const std::string moved_to = lib.text(fmt::format("SELECT path FROM photo_companions WHERE photo_id={}", id));
    EXPECT_EQ(fs::path(moved_to).parent_path(), root / "2024/07");
    EXPECT_EQ(read_file(moved_to), written);
    EXPECT_FALSE(fs::exists(own));
    for (const auto& beside : sidecars::sidecar_path_variants(root / "2024/07/IMG_50.NEF"))
        if (beside != fs::path(moved_to)) EXPECT_FALSE(fs::exists(beside)) << beside;
    EXPECT_EQ(p.errors, std::vector<std::string>{fmt::format(
                            "IMG_50.NEF: 1 side file no row names was left at {}; Orrerium moves only the side files "
                            "its catalog records",
                            stranger.string())});
    fs::remove(stranger);  // its owner's to clear up: the library check names it as a side file of no photo
}

// A photo whose recorded side file is gone, with a file at that side file's name in the folder the
// photo moves into: the file there is taken for the side file only when it holds the bytes the
// row records (an earlier move put it there and was cut off before the row followed). Another
// program's file at that name, or any file beside a row that records nothing of its bytes, is not
// the photo's: the row goes on naming the gone side file, the file stays as it is and, moved
// outside the photo's own move, the run says so. Both ways a photo moves are tried: its own move
// (the job's), and the side files following it once it stands elsewhere (the staged run's, the
// undo's).
TEST_F(Mover, AFileAtTheNewPlaceIsTakenForAGoneSideFileOnlyAsTheBytesItsRowRecords) {
    struct Case {
        const char* name;
        bool recorded_hash;
        bool same_bytes;
        bool own_move;
        bool taken;
    };
    int n = 80;
    for (const Case& c : {Case{"the very bytes, its own move", true, true, true, true},
                          Case{"the very bytes, following it", true, true, false, true},
                          Case{"another program's file, its own move", true, false, true, false},
                          Case{"another program's file, following it", true, false, false, false},
                          Case{"an older row, its own move", false, true, true, false},
                          Case{"an older row, following it", false, true, false, false}}) {
        SCOPED_TRACE(c.name);
        const std::string stem = fmt::format("IMG_{}", n++);
        const int64_t id = photo(fmt::format("2024/07 JUL/{}.JPG", stem), "bytes of " + stem);
        const fs::path gone = root / "2024/07 JUL" / (stem + ".xmp");
        const std::string written = "<x:xmpmeta>" + stem + "</x:xmpmeta>\n";
        lib.exec(fmt::format("INSERT INTO photo_companions(photo_id, kind, source_name, path, staged, bytes, hash) "
                             "VALUES ({}, 'xside', '{}.xmp', '{}', 0, {}, '{}')",
                             id, stem, gone.string(), written.size(),
                             c.recorded_hash ? platform::blake3_hex(std::span<const uint8_t>(
                                                   reinterpret_cast<const uint8_t*>(written.data()), written.size()))
                                             : std::string()));
        // Same length, other bytes: only the content tells it apart.
        std::string other = written;
        other[12] = other[12] == 'x' ? 'y' : 'x';
        const fs::path there = root / "2024/07" / (stem + ".xmp");
        write_file(there, c.same_bytes ? written : other);
        const std::string before = read_file(there);

        // The gone side file and the file at the new place are the case's own setup.
        lib.setup_done();
        std::vector<std::string> said;
        if (c.own_move) {
            restructure::RestructureProgress p;
            restructure::relocate_photo_file(conn, root, std::nullopt, std::nullopt, row(id),
                                             root / "2024/07 JUL" / (stem + ".JPG"), root / "2024/07", p);
            EXPECT_EQ(p.moved, 1u);
            said = p.errors;
        } else {
            const fs::path photo_file = root / "2024/07" / (stem + ".JPG");
            fs::rename(root / "2024/07 JUL" / (stem + ".JPG"), photo_file);
            lib.exec(fmt::format("UPDATE photos SET rel_path='2024/07/{}.JPG' WHERE id={}", stem, id));
            lib.exec(fmt::format("UPDATE artifacts SET rel_path='2024/07/{}.JPG' WHERE photo_id={}", stem, id));
            EXPECT_EQ(restructure::follow_companions(conn, id, photo_file, std::nullopt, &said), c.taken ? 1 : 0);
        }
        EXPECT_EQ(rel_of(id), fmt::format("2024/07/{}.JPG", stem));
        EXPECT_EQ(read_file(there), before);
        EXPECT_EQ(lib.text(fmt::format("SELECT path FROM photo_companions WHERE photo_id={}", id)),
                  (c.taken ? there : gone).string());
        if (!c.taken) {
            ASSERT_EQ(said.size(), 1u);
            EXPECT_NE(said[0].find(fmt::format("{} was not taken for its side file", there.string())), std::string::npos)
                << said[0];
            // The other program's file is its own to clear up; the library check would name it
            // as a side file of no photo.
            fs::remove(there);
        } else {
            EXPECT_TRUE(said.empty()) << fmt::format("{}", fmt::join(said, "; "));
        }
    }
    // The fixture's check at the end holds what the cases left: a row named a file other than
    // the one it records would be its fault (a gone side file's row is the cases' own setup).
}

// A photo filed into a category and then moved by a new layout: its filing move, not yet put
// back, names where the photo is now, so that undoing the filing still finds the photo (the
// consistency check at the end of every test holds this too). An older move it was filed by
// stays as it was.
TEST_F(Mover, AFiledPhotoTakesItsFilingMoveAlong) {
    const int64_t id = photo("Memes/2024/07 JUL/IMG_5.JPG", "filed bytes");
    lib.exec(fmt::format("INSERT INTO meme_moves(id, batch, action, photo_id, from_rel, to_rel, reversed_at) VALUES "
                         "(1, 1, 'to_memes', {0}, 'old/IMG_5.JPG', 'Memes/2024/07 JUL/IMG_5.JPG', datetime('now')), "
                         "(2, 2, 'to_memes', {0}, '2024/07 JUL/IMG_5.JPG', 'Memes/2024/07 JUL/IMG_5.JPG', NULL)",
                         id));
    const int64_t e = entry();
    restructure::RestructureProgress p;
    lib.before_act();
    restructure::relocate_photo_file(conn, root, e, std::nullopt, row(id), root / "Memes/2024/07 JUL/IMG_5.JPG",
                                     root / "Memes/2024/07", p);
    EXPECT_EQ(p.moved, 1u);
    EXPECT_EQ(rel_of(id), "Memes/2024/07/IMG_5.JPG");
    EXPECT_EQ(lib.text("SELECT group_concat(id || ':' || to_rel, ' ') FROM meme_moves ORDER BY id"),
              "1:Memes/2024/07 JUL/IMG_5.JPG 2:Memes/2024/07/IMG_5.JPG");
}

// A photo's side files move with it as one recorded unit: a kill when the photo is placed and
// its side files not yet, when they are placed and the catalog not yet written, or right after
// the commit, and the next launch leaves the photo and its recorded companion side by side at
// the new place, each row naming the file it means; an XMP file no row names stays where it was.
TEST_F(Mover, AKillAroundThePhotosCommitLeavesItsSideFilesBesideIt) {
    enum class At { PhotoPlaced, BeforeCommit, AfterCommit };
    struct Case {
        const char* name;
        At at;
    };
    for (const Case c : {Case{"photo placed", At::PhotoPlaced}, Case{"before the commit", At::BeforeCommit},
                         Case{"after the commit", At::AfterCommit}}) {
        SCOPED_TRACE(c.name);
        const std::string stem = fmt::format("IMG_{}", 40 + static_cast<int>(c.at));
        const int64_t id = photo(fmt::format("2024/07 JUL/{}.NEF", stem), "raw bytes of " + stem);
        const fs::path old_folder = root / "2024/07 JUL", new_folder = root / "2024/07";
        write_file(old_folder / (stem + ".NEF.xmp"), "unrecorded sidecar");
        const std::string edit = "<x:xmpmeta>recorded</x:xmpmeta>\n";
        write_file(old_folder / (stem + ".xmp"), edit);
        lib.exec(fmt::format("INSERT INTO photo_companions(photo_id, kind, source_name, path, staged, bytes, hash) "
                             "VALUES ({}, 'xside', '{}.xmp', '{}', 0, {}, '{}')",
                             id, stem, (old_folder / (stem + ".xmp")).string(), edit.size(),
                             platform::blake3_hex(std::span<const uint8_t>(
                                 reinterpret_cast<const uint8_t*>(edit.data()), edit.size()))));
        lib.before_act();
        const restructure::PhotoRow moving = row(id);

        const pid_t child = ::fork();
        if (child == 0) {
            move_intent::observe_steps([&](move_intent::Step step) {
                if ((c.at == At::PhotoPlaced && step == move_intent::Step::Placed) ||
                    (c.at == At::AfterCommit && step == move_intent::Step::Committed))
                    ::_exit(9);
            });
            restructure::MoveHooks hooks;
            if (c.at == At::BeforeCommit) hooks.after_rename = [] { ::_exit(9); };
            auto own = catalog::open_catalog(root);
            if (!own) ::_exit(2);
            restructure::RestructureProgress p;
            restructure::relocate_photo_file(*own, file_guard::Roots::library_only(root), std::nullopt, std::nullopt,
                                             moving, old_folder / (stem + ".NEF"), new_folder, p, hooks);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << "the child was not stopped: " << status;

        {
            auto again = lib.catalog();
            restructure::register_move_recovery();
            const auto recovered = move_intent::recover(again, file_guard::Roots::library_only(root));
            EXPECT_EQ(recovered.stuck, 0) << fmt::format("{}", fmt::join(recovered.notes, "; "));
        }
        EXPECT_EQ(rel_of(id), fmt::format("2024/07/{}.NEF", stem));
        EXPECT_EQ(read_file(new_folder / (stem + ".NEF")), "raw bytes of " + stem);
        EXPECT_EQ(read_file(old_folder / (stem + ".NEF.xmp")), "unrecorded sidecar");
        EXPECT_FALSE(fs::exists(new_folder / (stem + ".NEF.xmp")));
        EXPECT_EQ(read_file(new_folder / (stem + ".xmp")), edit);
        EXPECT_EQ(lib.text(fmt::format("SELECT path FROM photo_companions WHERE photo_id={}", id)),
                  (new_folder / (stem + ".xmp")).string());
        for (const char* left : {".NEF", ".xmp"}) EXPECT_FALSE(fs::exists(old_folder / (stem + left))) << left;
        fs::remove(old_folder / (stem + ".NEF.xmp"));  // not the library's: the check would name it
        EXPECT_EQ(lib.number("SELECT COUNT(*) FROM file_intents"), 0);
        EXPECT_TRUE(testing_support::library_is_consistent(root, lib.state.settings_copy()));
    }
}

TEST_F(Mover, ACatalogThatRefusesLeavesTheFileItsSidecarAndTheJournalAsTheyWere) {
    const int64_t id = photo("2024/07 JUL/IMG_2.JPG", "bytes two");
    write_file(root / "2024/07 JUL/IMG_2.xmp", "stem sidecar");
    lib.exec("CREATE TRIGGER no_moves BEFORE UPDATE OF rel_path ON photos BEGIN SELECT RAISE(ABORT, 'read only'); END");
    const int64_t e = entry();
    restructure::RestructureProgress p;
    lib.before_act();
    restructure::relocate_photo_file(conn, root, e, std::nullopt, row(id), root / "2024/07 JUL/IMG_2.JPG", root / "2024/07", p);
    EXPECT_EQ(p.moved, 0u);
    EXPECT_EQ(p.skipped, 1u);
    ASSERT_EQ(p.errors.size(), 1u);
    EXPECT_TRUE(p.errors[0].starts_with("IMG_2.JPG: the catalog would not accept the move, so the file stayed where it was"))
        << p.errors[0];
    EXPECT_EQ(read_file(root / "2024/07 JUL/IMG_2.JPG"), "bytes two");
    EXPECT_EQ(read_file(root / "2024/07 JUL/IMG_2.xmp"), "stem sidecar");
    EXPECT_TRUE(fs::is_empty(root / "2024/07"));
    EXPECT_EQ(rel_of(id), "2024/07 JUL/IMG_2.JPG");
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM undo_items"), 0);
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM photo_events"), 0);
}

TEST_F(Mover, RefusalsLeaveEverythingWhereItWas) {
    // A folder that cannot be made (a file stands in its way), and the protected copy.
    const int64_t id = photo("2024/07 JUL/IMG_3.JPG", "three");
    write_file(root / "blocked", "a file");
    restructure::RestructureProgress p;
    lib.before_act();
    restructure::relocate_photo_file(conn, root, std::nullopt, std::nullopt, row(id), root / rel_of(id), root / "blocked/2024", p);
    ASSERT_EQ(p.errors.size(), 1u);
    EXPECT_TRUE(p.errors[0].starts_with(fmt::format("IMG_3.JPG: could not create {}: ", (root / "blocked/2024").string())))
        << p.errors[0];

    auto s = lib.state.settings_copy();
    s.originals_vault_dir = (root / "Backup").string();
    settings::refresh_managed_roots(s);
    const int64_t kept = photo("Backup/orrerium/pictures/originals/2024/JUL/P.JPG", "protected");
    lib.before_act();
    restructure::relocate_photo_file(conn, root, std::nullopt, std::nullopt, row(kept), root / rel_of(kept), root / "2024/07", p);
    lib.before_act();
    restructure::relocate_photo_file(conn, root, std::nullopt, std::nullopt, row(id), root / rel_of(id),
                                     root / "Backup/orrerium/pictures/originals/2024/07", p);
    settings::refresh_managed_roots(settings::Settings{});
    EXPECT_EQ(p.skipped, 3u);
    EXPECT_EQ(p.moved, 0u);
    EXPECT_TRUE(p.errors[1].find("is inside the protected copy") != std::string::npos) << p.errors[1];
    EXPECT_TRUE(fs::exists(root / "Backup/orrerium/pictures/originals/2024/JUL/P.JPG"));
    EXPECT_TRUE(fs::exists(root / "2024/07 JUL/IMG_3.JPG"));
    EXPECT_FALSE(fs::exists(root / "Backup/orrerium/pictures/originals/2024/07"));

    // The 51st error line is counted but not kept.
    restructure::RestructureProgress many;
    for (int i = 0; i < 51; ++i) many.error(std::to_string(i));
    EXPECT_EQ(many.error_count, 51u);
    EXPECT_EQ(many.errors.size(), 50u);
}

TEST_F(Mover, AFileAnInterruptedRunMovedIsAdoptedUnlessAnotherPhotoOwnsIt) {
    const int64_t id = photo("2024/07 JUL/IMG_4.JPG", "four");
    fs::create_directories(root / "2024/07");
    fs::rename(root / "2024/07 JUL/IMG_4.JPG", root / "2024/07/IMG_4.JPG");
    const int64_t e = entry();
    restructure::RestructureProgress p;
    lib.before_act();
    restructure::move_photo_to_layout(conn, root, e, std::nullopt, row(id), root / "2024/07/IMG_4.JPG", p);
    EXPECT_EQ(p.recovered, 1u);
    EXPECT_EQ(rel_of(id), "2024/07/IMG_4.JPG");
    EXPECT_EQ(lib.number(fmt::format("SELECT COUNT(*) FROM undo_items WHERE journal_id={}", e)), 1);
    EXPECT_EQ(lib.text("SELECT reason FROM photo_events"),
              "library restructure to 2024/07 (adopted after an interrupted run had already moved the file)");

    const int64_t other = photo("2024/07 JUL/IMG_5.JPG", "five");
    fs::remove(root / "2024/07 JUL/IMG_5.JPG");
    lib.before_act();
    restructure::move_photo_to_layout(conn, root, e, std::nullopt, row(other), root / "2024/07/IMG_4.JPG", p);
    EXPECT_EQ(p.skipped, 1u);
    EXPECT_EQ(p.errors.back(), fmt::format("IMG_5.JPG: not on disk at {}, and the copy at {} already belongs to another "
                                           "photo \u2014 left alone",
                                           (root / "2024/07 JUL/IMG_5.JPG").string(), (root / "2024/07/IMG_4.JPG").string()));
    EXPECT_EQ(rel_of(other), "2024/07 JUL/IMG_5.JPG");
}

// A file standing at the photo's place that is not the photo (other bytes, another length, a
// link to its very bytes) is never moved by a new layout, nor taken for the photo where an
// interrupted run would have put it: the guard's sentence, nothing moved, nothing recorded.
TEST_F(Mover, AFileThatIsNotThePhotosIsNeitherMovedNorAdopted) {
    const int64_t id = photo("2024/07 JUL/IMG_6.JPG", "the photo's own bytes");
    const fs::path place = root / "2024/07 JUL/IMG_6.JPG";
    const fs::path found = root / "2024/07/IMG_6.JPG";
    const std::string bytes = read_file(place);
    const int64_t e = entry();
    lib.before_act();
    for (const auto& sub : testing_support::file_substitutes()) {
        SCOPED_TRACE(sub.name);
        sub.apply(place, bytes, lib.dir / "aside.jpg");
        restructure::RestructureProgress p;
        restructure::relocate_photo_file(conn, root, e, std::nullopt, row(id), place, root / "2024/07", p);
        EXPECT_EQ(p.moved, 0u);
        EXPECT_EQ(p.skipped, 1u);
        ASSERT_EQ(p.errors.size(), 1u);
        EXPECT_TRUE(p.errors[0].starts_with("IMG_6.JPG: Orrerium did not move ")) << p.errors[0];
        EXPECT_NE(p.errors[0].find(sub.what), std::string::npos) << p.errors[0];
        EXPECT_TRUE(fs::is_symlink(place) || fs::is_regular_file(place));
        EXPECT_FALSE(fs::exists(found));
        EXPECT_EQ(rel_of(id), "2024/07 JUL/IMG_6.JPG");

        // The same file where the new layout puts the photo, the photo's own place empty.
        fs::create_directories(found.parent_path());
        fs::rename(place, found);
        restructure::RestructureProgress adopt;
        restructure::move_photo_to_layout(conn, root, e, std::nullopt, row(id), found, adopt);
        EXPECT_EQ(adopt.recovered, 0u);
        ASSERT_EQ(adopt.errors.size(), 1u);
        EXPECT_NE(adopt.errors[0].find(sub.what), std::string::npos) << adopt.errors[0];
        EXPECT_EQ(rel_of(id), "2024/07 JUL/IMG_6.JPG");
        EXPECT_EQ(lib.number("SELECT COUNT(*) FROM undo_items"), 0);
        EXPECT_EQ(lib.number("SELECT COUNT(*) FROM photo_events"), 0);
        EXPECT_EQ(lib.number("SELECT COUNT(*) FROM file_intents"), 0);

        fs::remove(found);
        testing_support::restore_file(place, bytes);
        EXPECT_TRUE(testing_support::library_is_consistent(root, lib.state.settings_copy()));
    }
    // With its own bytes back the photo moves.
    restructure::RestructureProgress p;
    lib.before_act();
    restructure::relocate_photo_file(conn, root, e, std::nullopt, row(id), place, root / "2024/07", p);
    EXPECT_EQ(p.moved, 1u);
    EXPECT_EQ(read_file(found), bytes);
}

// The side files a photo's file is followed by when it is found elsewhere (or put back) are
// taken only for what they are: a link or a folder at a side file's name is never carried as
// the side file, whatever its row records, and one edited since its row recorded it stays;
// each that stays is said. An ordinary file of an older row moves, and its row follows.
TEST_F(Mover, SideFilesThatFollowAPhotoAreTakenOnlyForWhatTheyAre) {
    enum class Stands { File, Edited, Link, Folder };
    struct Case {
        const char* name;
        bool recorded_hash;
        Stands stands;
        bool moves;
        bool in_transaction = false;  // an undo batch's: nothing can be recorded ahead there
    };
    int n = 60;
    for (const Case& c : {Case{"older row, its file", false, Stands::File, true},
                          Case{"recorded row, edited since", true, Stands::Edited, false},
                          Case{"older row, a link to its bytes", false, Stands::Link, false},
                          Case{"recorded row, a link to its bytes", true, Stands::Link, false},
                          Case{"older row, a folder", false, Stands::Folder, false},
                          Case{"older row, its file, in a transaction", false, Stands::File, true, true},
                          Case{"older row, a link, in a transaction", false, Stands::Link, false, true}}) {
        SCOPED_TRACE(c.name);
        const std::string stem = fmt::format("IMG_{}", n++);
        const int64_t id = photo(fmt::format("2024/07/{}.JPG", stem), "bytes of " + stem);
        const fs::path side = root / "2024/07 JUL" / (stem + ".xmp");
        const std::string written = "<x:xmpmeta>" + stem + "</x:xmpmeta>\n";
        write_file(side, written);
        lib.exec(fmt::format("INSERT INTO photo_companions(photo_id, kind, source_name, path, staged, bytes, hash) "
                             "VALUES ({}, 'xside', '{}.xmp', '{}', 0, {}, '{}')",
                             id, stem, side.string(), written.size(),
                             c.recorded_hash ? platform::blake3_hex(std::span<const uint8_t>(
                                                   reinterpret_cast<const uint8_t*>(written.data()), written.size()))
                                             : std::string()));
        const fs::path aside = lib.dir / (stem + ".outside.xmp");
        switch (c.stands) {
            case Stands::File: break;
            case Stands::Edited: write_file(side, "<x:xmpmeta>the user's own</x:xmpmeta>\n"); break;
            case Stands::Link:
                write_file(aside, written);
                fs::remove(side);
                fs::create_symlink(aside, side);
                break;
            case Stands::Folder:
                fs::remove(side);
                fs::create_directories(side / "inside");
                break;
        }
        const std::string before = testing_support::what_stands_at(side);
        lib.before_act();
        std::vector<std::string> kept;
        const fs::path beside = root / "2024/07" / (stem + ".xmp");
        if (c.in_transaction) ASSERT_TRUE(conn.exec("BEGIN IMMEDIATE"));
        EXPECT_EQ(restructure::follow_companions(conn, id, root / "2024/07" / (stem + ".JPG"), std::nullopt, &kept),
                  c.moves ? 1 : 0);
        if (c.in_transaction) ASSERT_TRUE(conn.exec("COMMIT"));
        const std::string row_path = lib.text(fmt::format("SELECT path FROM photo_companions WHERE photo_id={}", id));
        if (c.moves) {
            EXPECT_TRUE(kept.empty()) << fmt::format("{}", fmt::join(kept, "; "));
            EXPECT_EQ(read_file(beside), written);
            EXPECT_FALSE(fs::exists(fs::symlink_status(side)));
            EXPECT_EQ(row_path, beside.string());
        } else {
            ASSERT_EQ(kept.size(), 1u);
            EXPECT_TRUE(kept[0].starts_with(fmt::format("Orrerium did not move {}", side.string()))) << kept[0];
            EXPECT_EQ(testing_support::what_stands_at(side), before);
            EXPECT_FALSE(fs::exists(fs::symlink_status(beside)));
            EXPECT_EQ(row_path, side.string());
        }
        if (c.stands == Stands::Link) EXPECT_EQ(read_file(aside), written);
        EXPECT_EQ(lib.number("SELECT COUNT(*) FROM file_intents"), 0);
        // A side file kept for what stands there now (the user's edit, a link, a folder) is the one
        // thing the library check finds: it stays the user's.
        // (the cases share one library, so the side files the cases before kept are found too)
        const auto found = testing_support::library_discrepancies(root, lib.state.settings_copy());
        for (const auto& line : found) EXPECT_TRUE(line.starts_with("side file ")) << line;
        EXPECT_EQ(std::ranges::any_of(found,
                                      [&](const std::string& line) {
                                          return line.find(fmt::format("({}): ", side.string())) != std::string::npos;
                                      }),
                  !c.moves);
    }
}

// A kill while a side file follows its photo outside the photo's own move: after the rename
// and before its row names the new place, or when its copy to another drive is proven under
// its staging name. The next launch settles it from what was recorded before the file moved:
// the renamed file's row names it where it went; the unfinished copy goes, and the file and its
// row stay where they were. Nothing is left that no row names.
TEST_F(Mover, AKillWhileASideFileFollowsItsPhotoIsSettledAtTheNextLaunch) {
    file_fixtures::OtherVolumeDir other(root);
    struct Case {
        const char* name;
        bool across;
    };
    int n = 70;
    for (const Case& c : {Case{"a rename, killed before its row", false}, Case{"a copy, killed at its record", true}}) {
        SCOPED_TRACE(c.name);
        if (c.across && other.path().empty()) GTEST_SKIP() << "/dev/shm is not a second file system here";
        const std::string stem = fmt::format("IMG_{}", n++);
        const int64_t id = photo(fmt::format("2024/07/{}.JPG", stem), "bytes of " + stem);
        const fs::path side = (c.across ? other.path() : root / "2024/07 JUL") / (stem + ".xmp");
        const std::string written = "<x:xmpmeta>" + stem + "</x:xmpmeta>\n";
        write_file(side, written);
        lib.exec(fmt::format("INSERT INTO photo_companions(photo_id, kind, source_name, path, staged, bytes, hash) "
                             "VALUES ({}, 'xside', '{}.xmp', '{}', 0, {}, '{}')",
                             id, stem, side.string(), written.size(),
                             platform::blake3_hex(std::span<const uint8_t>(
                                 reinterpret_cast<const uint8_t*>(written.data()), written.size()))));
        lib.before_act();
        const fs::path photo_file = root / "2024/07" / (stem + ".JPG");
        const fs::path beside = root / "2024/07" / (stem + ".xmp");

        const pid_t child = ::fork();
        if (child == 0) {
            ::alarm(60);
            if (c.across) library::observe_staged([](const fs::path&) { ::_exit(9); });
            auto own = catalog::open_catalog(root);
            if (!own) ::_exit(2);
            const auto die = [](sqlite3_context*, int, sqlite3_value**) { ::_exit(9); };
            if (sqlite3_create_function(own->handle(), "die_here", 0, SQLITE_UTF8, nullptr, die, nullptr, nullptr) !=
                    SQLITE_OK ||
                !own->exec("CREATE TEMP TRIGGER die_at_the_row BEFORE UPDATE ON photo_companions BEGIN SELECT "
                           "die_here(); END"))
                ::_exit(3);
            (void)restructure::follow_companions(*own, id, photo_file);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << "the child was not stopped: " << status;
        {
            auto again = lib.catalog();
            restructure::register_move_recovery();
            file_guard::Roots roots = file_guard::Roots::library_only(root);
            if (c.across) roots.others.push_back(other.path());
            const auto recovered = move_intent::recover(again, roots);
            EXPECT_EQ(recovered.stuck, 0) << fmt::format("{}", fmt::join(recovered.notes, "; "));
            EXPECT_EQ(recovered.completed + recovered.reversed, 1) << fmt::format("{}", fmt::join(recovered.notes, "; "));
        }
        const std::string row_path = lib.text(fmt::format("SELECT path FROM photo_companions WHERE photo_id={}", id));
        if (c.across) {
            EXPECT_EQ(row_path, side.string());
            EXPECT_EQ(read_file(side), written);
            EXPECT_FALSE(fs::exists(beside));
        } else {
            EXPECT_EQ(row_path, beside.string());
            EXPECT_EQ(read_file(beside), written);
            EXPECT_FALSE(fs::exists(side));
        }
        for (const auto& e : fs::directory_iterator(beside.parent_path()))
            EXPECT_FALSE(own_file::is_staging_name(e.path().filename().string())) << e.path();
        EXPECT_EQ(lib.number("SELECT COUNT(*) FROM file_intents"), 0);
        EXPECT_TRUE(testing_support::library_is_consistent(root, lib.state.settings_copy()));
    }
    // Checked while the other drive, where a side file stays, is still there.
    lib.consistency.finish(root, lib.state.settings_copy());
    lib.consistency.opt_out("checked above, before the other drive a side file stays on went");
}

}  // namespace restructure_mover_test
