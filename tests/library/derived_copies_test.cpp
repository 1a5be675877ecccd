// A derived copy retired with its row: set aside under a name of the act's own, only as the very
// copy its row proves, before the row goes.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "library/derived_copies.h"
#include "library/file_acts.h"
#include "library/guarded_library.h"
#include "library/move_intent.h"
#include "library/own_file.h"
#include "support/file_fixtures.h"
#include "support/library_consistency.h"

namespace library_derived_copies_test {

namespace fs = std::filesystem;
using file_fixtures::read;
using file_fixtures::write;
using guarded_library::digest_of;

// Another program puts a file of its own at the copy's name between the last look at it and the
// rename that sets it aside: that file goes back where it stood and stays there, nothing is set
// aside under the act's own name, and the row goes alone, saying why the file stayed.
TEST(RetireDerivedCopy, OnlyTheCopyProvenIsSetAside) {
    for (const bool meanwhile : {false, true}) {
        SCOPED_TRACE(meanwhile ? "another file put at the copy's name after the last look" : "nothing meanwhile");
        guarded_library::Library lib;
        const int64_t id = lib.photo("2024/a.jpg", "photo A");
        const std::string copy = "photo A's Quick-View Copy";
        const std::string rel = ".orrerium/derived/full/a.jpg";
        const fs::path place = lib.root / rel, aside = lib.dir / "aside.jpg";
        write(place, copy);
        lib.exec(fmt::format("INSERT INTO artifacts(photo_id, tier, rel_path, bytes, content_hash) VALUES ({}, 'full', "
                             "'{}', {}, '{}')",
                             id, rel, copy.size(), digest_of(copy)));
        bool acted = false;
        const file_acts::BeforeProvenRenameForTests between([&] {
            if (!meanwhile) return;
            acted = true;
            fs::rename(place, aside);
            write(place, "another program's file");
        });
        auto retired = library::retire_derived_copy(lib.conn, lib.roots, id, "full");
        ASSERT_TRUE(retired) << retired.error();
        EXPECT_EQ(acted, meanwhile) << "the copy was set aside without a last look at it";
        EXPECT_TRUE(retired->row_gone);
        EXPECT_EQ(retired->file_gone, !meanwhile);
        EXPECT_EQ(retired->kept.empty(), !meanwhile) << retired->kept;
        EXPECT_EQ(lib.text(fmt::format("SELECT COUNT(*) FROM artifacts WHERE photo_id={} AND tier='full'", id)), "0");
        for (const auto& e : fs::directory_iterator(place.parent_path()))
            EXPECT_FALSE(own_file::is_staging_name(e.path().filename().string())) << e.path();
        EXPECT_EQ(lib.text("SELECT COUNT(*) FROM file_intents"), "0");
        if (meanwhile) {
            EXPECT_EQ(read(place), "another program's file");
            EXPECT_EQ(read(aside), copy);
            // The other program takes its file away again, for the check.
            fs::remove(place);
        } else {
            EXPECT_FALSE(fs::exists(place));
        }
        EXPECT_TRUE(testing_support::library_is_consistent(lib.root));
    }
}

// A grey copy's send to the Trash cut short, as the next launch finds it: a copy still standing
// at its place as recorded was never sent and keeps every row naming it; with nothing there it
// went, and every row naming it goes; another file there keeps the rows and the record, said,
// until that file is gone at a later launch.
TEST(TrashDerivedCopy, ASendCutShortIsSettledByWhatStandsAtTheCopysPlace) {
    library::register_trashed_copy_recovery();
    const struct {
        const char* name;
        std::optional<std::string> standing;  // what is at the copy's place at the launch
        bool rows_stay;
    } cases[] = {
        {"the copy still there: never sent", "the shared grey copy", true},
        {"nothing there: sent", std::nullopt, false},
        {"another program's file there", "another program's file", true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        guarded_library::Library lib;
        const std::string copy = "the shared grey copy";
        const int64_t a = lib.photo("2024/a.jpg", "photo A");
        const int64_t b = lib.photo("2024/b.jpg", "photo A");
        const std::string rel = ".orrerium/derived/full/a.jpg";
        const fs::path place = lib.root / rel;
        for (const int64_t id : {a, b})
            lib.exec(fmt::format("INSERT INTO artifacts(photo_id, tier, rel_path, bytes, content_hash) VALUES ({}, "
                                 "'full', '{}', {}, '{}')",
                                 id, rel, copy.size(), digest_of(copy)));
        move_intent::Intent sent;
        sent.kind = std::string(library::kTrashedCopyKind);
        sent.from_path = sent.to_path = rel;
        sent.content_hash = digest_of(copy);
        sent.size = copy.size();
        sent.payload["tier"] = "full";
        sent.payload["photo_id"] = a;
        ASSERT_TRUE(move_intent::begin(lib.conn, sent));
        if (k.standing) write(place, *k.standing);

        auto settled = move_intent::recover(lib.conn, lib.roots);
        const bool foreign = k.standing && *k.standing != copy;
        EXPECT_EQ(settled.stuck, foreign ? 1 : 0);
        EXPECT_EQ(lib.text("SELECT COUNT(*) FROM artifacts WHERE tier='full'"), k.rows_stay ? "2" : "0");
        if (k.standing) EXPECT_EQ(read(place), *k.standing);
        if (foreign) {
            // The other program takes its file away: the next launch finishes the act.
            fs::remove(place);
            settled = move_intent::recover(lib.conn, lib.roots);
            EXPECT_EQ(settled.stuck, 0);
            EXPECT_EQ(lib.text("SELECT COUNT(*) FROM artifacts WHERE tier='full'"), "0");
        }
        EXPECT_EQ(lib.text("SELECT COUNT(*) FROM file_intents"), "0");
        EXPECT_TRUE(testing_support::library_is_consistent(lib.root));
    }
}

// Who holds a content: the library photos of that identity (less those leaving), the files held
// for review and the archived duplicates. A count the catalog cannot take is an error, never a
// zero that would let a copy go.
TEST(ContentHolders, CountsEveryRowOfTheContentButThePhotosLeaving) {
    guarded_library::Library lib;
    lib.exec("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name) VALUES "
             "(1,'only',1,'t',2024,1,'a','a'),(2,'twin',1,'t',2024,1,'b','b'),(3,'twin',1,'t',2024,1,'c','c'),"
             "(4,'archived',1,'t',2024,1,'d','d'),(5,'held',1,'t',2024,1,'e','e')");
    lib.exec("INSERT INTO duplicates(hash, size, original_name, source_path, archive_path) VALUES "
             "('archived',1,'n','s','a'),('no photo',1,'n','s','a')");
    lib.exec("INSERT INTO review_queue(held_rel_path, hash, phash, size, original_name, source_path, match_photo_id, "
             "likeness, taken_at, year, month) VALUES ('', 'held', 0, 1, 'n', 's', 1, 90, 't', 2024, 1)");
    struct Case {
        const char* what;
        std::string hash;
        std::vector<int64_t> leaving;
        int64_t want;
    };
    const Case cases[] = {
        {"a lone photo leaving", "only", {1}, 0},
        {"a lone photo staying", "only", {}, 1},
        {"one of two photos of the content leaving", "twin", {2}, 1},
        {"both photos of the content leaving together", "twin", {2, 3}, 0},
        {"a photo leaving beside an archived duplicate", "archived", {4}, 1},
        {"an archived duplicate whose photo is gone", "no photo", {}, 1},
        {"a photo leaving beside a file held for review", "held", {5}, 1},
        {"a content no row holds", "nobody", {1}, 0},
        {"a blank hash", "  ", {}, 0},
    };
    for (const auto& k : cases) {
        auto held = library::content_holders(lib.conn, k.hash, k.leaving);
        ASSERT_TRUE(held) << k.what << ": " << held.error();
        EXPECT_EQ(*held, k.want) << k.what;
    }
    lib.exec("DROP TABLE review_queue");
    EXPECT_FALSE(library::content_holders(lib.conn, "nobody")) << "a count that cannot be taken answered a number";
}

// A thumbnail two photos of one content shared went to the Trash with one of them, and the other
// stayed: its rows naming the thumbnail go only on the removal's own record that this very file
// went (marked sent, at that place, the bytes the rows recorded). A place found empty is no such
// record (another program may have taken the file while the Trash refused it), and a file found
// standing there does not keep the rows once the record says the copy went.
TEST(ForgetCopyGoneWithAnother, OnlyTheRemovalsRecordThatTheVeryCopyWentDropsTheRows) {
    const std::string rel = ".orrerium/thumbs/ab/abcdef.jpg";
    const std::string thumb = "the shared thumbnail";
    const std::string hash = digest_of(thumb);
    struct Case {
        const char* what;
        bool marked_sent;
        std::string recorded_place;  // below the library
        int64_t recorded_bytes;
        bool stranger_at_place;
        std::string rows_left;  // the photos whose rows still name the copy
    };
    const int64_t size = static_cast<int64_t>(thumb.size());
    const Case cases[] = {
        {"recorded sent, nothing at its place", true, rel, size, false, "3"},
        {"recorded sent, another file put at its place since", true, rel, size, true, "3"},
        {"never marked sent, its place found empty", false, rel, size, false, "2,3"},
        {"marked sent, but the record is of another place", true, ".orrerium/thumbs/ab/other.jpg", size, false, "2,3"},
        {"marked sent as other bytes than the rows recorded", true, rel, size + 1, false, "2,3"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        guarded_library::Library lib;
        // Photo 2 recorded the copy's bytes; photo 3 recorded another content at that name.
        lib.exec(fmt::format("INSERT INTO artifacts(photo_id, tier, rel_path, bytes, content_hash) VALUES "
                             "(2, 'thumb', '{0}', {1}, '{2}'), (3, 'thumb', '{0}', {1}, '{3}'), "
                             "(2, 'original_copy', '2024/b.jpg', 5, '')",
                             rel, size, hash, digest_of("another thumbnail")));
        if (k.stranger_at_place) write(lib.root / rel, "a file of another program");
        move_intent::Intent removal{.kind = "forget_copy_test", .from_path = rel, .to_path = rel};
        ASSERT_TRUE(move_intent::begin(lib.conn, removal));
        move_intent::IntentFile file;
        file.intent_id = removal.id;
        file.path = lib.root / k.recorded_place;
        file.bytes = static_cast<uint64_t>(k.recorded_bytes);
        file.sent = k.marked_sent;
        auto sent_file = move_intent::add_file(lib.conn, file);
        ASSERT_TRUE(sent_file) << sent_file.error();
        const std::vector<int64_t> stayed{2, 3};
        auto forgot = library::forget_copy_gone_with_another(lib.conn, lib.root, stayed, rel, *sent_file, hash);
        ASSERT_TRUE(forgot) << forgot.error();
        EXPECT_EQ(lib.text(fmt::format("SELECT group_concat(photo_id) FROM (SELECT photo_id FROM artifacts WHERE "
                                       "rel_path='{}' ORDER BY photo_id)",
                                       rel)),
                  k.rows_left);
        EXPECT_EQ(lib.text("SELECT COUNT(*) FROM artifacts WHERE tier='original_copy'"), "1");
        if (k.stranger_at_place) EXPECT_EQ(read(lib.root / rel), "a file of another program");
    }
}

}  // namespace library_derived_copies_test
