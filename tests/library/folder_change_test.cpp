// A change of the library's folder settings against the files its rows name by their whole
// path: refused while such a file still stands in a folder the change takes away (each of the
// folders the guard reaches files through, and each kind of row, a file on its way in or out of
// it included), accepted when every recorded file stays within reach, and refused while work
// that may be filing into such a folder runs.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "library/folder_change.h"
#include "support/fresh_catalog.h"
#include "support/temp_dir.h"

namespace library_folder_change_test {

namespace fs = std::filesystem;
using Field = std::optional<std::string> settings::Settings::*;

// One row of the table below. `before` and `after` are turned into paths by `place` in the loop,
// while `row` has its paths filled in as the table is built and reaches the database as finished
// SQL.
struct Case {
    const char* name;
    // A pointer to member, so one loop can set whichever folder setting the case is about through
    // `before.*c.field`.
    Field field;
    std::string before;        // below the test's folder; empty: the setting is blank
    std::string after;         // likewise
    std::string row;           // the INSERT, with {} for the test's folder
    bool work_running = false;
    // Either the counted words that `sentence` starts with, such as "1 file", or the word "work",
    // which selects the message about running work instead.
    std::string refusal;       // with {} for the test's folder; empty: the change goes ahead
};

// Builds the whole expected message, so a change of wording in the guard has to be made here too.
// `what` must start with the count: "1 video" gives "stands" and "it", "3 videos" gives "stand"
// and "them".
std::string sentence(std::string_view what, std::string_view label, const fs::path& folder) {
    // The space after the digit matters: "10 files" also starts with a 1 but must stay plural.
    const bool one = what.starts_with("1 ");
    return fmt::format(
        "{} Orrerium keeps still {} in {} at {}. Changing that folder now would leave {} outside every folder of "
        "this library, where Orrerium could no longer check, move or remove {}, so nothing was changed. Move {} out "
        "of that folder first, or keep the folder as it is.",
        what, one ? "stands" : "stand", label, folder.string(), one ? "it" : "them", one ? "it" : "them",
        one ? "it" : "them");
}

TEST(FolderChange, RefusedWhileRecordedFilesStandInTheFolderItTakesAway) {
    testing_support::TempDir dir;
    // The outside folders lie below `dir`, while each case's library gets a temporary folder of
    // its own. The test puts no file at these paths, so the expected refusals rest on what the
    // rows record.
    const fs::path out = dir / "Drive";
    const std::string photo =
        "INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name, is_video, raw_linked) VALUES ('h', 1, '2021-07-04 10:00:00', 2021, 7, '{}', 'a', 0, 0)";
    // With `is_video` set to 1 and the file in the video folder, the expected message counts "1
    // video" rather than "1 file".
    const std::string video =
        "INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name, is_video) VALUES ('h', 1, '2021-07-04 10:00:00', 2021, 7, '{}', 'a', 1)";
    // `{0}` puts the same path in both columns. With `raw_linked` 1 the row does not hold the
    // folder back, though its path lies in the old vault just like the plain photo's.
    const std::string linked =
        "INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name, raw_linked, original_abs_path) VALUES ('h', 1, '2021-07-04 10:00:00', 2021, 7, '{0}', 'a', 1, '{0}')";
    const std::string duplicate =
        "INSERT INTO duplicates(hash, size, original_name, source_path, archive_path) VALUES ('h', 1, 'a', 's', '{}')";
    // A move still to be finished (or one a launch could not decide), from one place to the other.
    const std::string on_the_way =
        "INSERT INTO file_intents(kind, from_path, to_path, token, state) VALUES ('video_folder_move', '{}', '{}', 't', "
        "'begun')";
    // Differs from `on_the_way` only in its state: 'begun' makes the guard refuse, 'stuck' does
    // not.
    const std::string undecided =
        "INSERT INTO file_intents(kind, from_path, to_path, token, state) VALUES ('video_folder_move', '{}', '{}', 't', "
        "'stuck')";
    // The second placeholder is `sent`: with 0 the file still counts as standing in the folder,
    // with 1 it no longer does.
    const std::string leaving =
        "INSERT INTO intent_files(intent_id, path, sent) VALUES (1, '{}', {})";
    // What counts is whether the recorded path is still covered after the change. From "Memes" to
    // "Memes/2021", Memes/a.png falls outside and the change is refused; from "RAW/Inner" to
    // "RAW", RAW/Inner/a.cr2 is still below the new folder and it is accepted. A relative path
    // such as 2021/07/a.mp4 lies in the library itself, so no outside folder holds it.
    const Case cases[] = {
        {"a photo in the RAW vault", &settings::Settings::raw_vault_dir, "RAW", "RAW 2",
         fmt::format(fmt::runtime(photo), (out / "RAW/2021/a.cr2").string()), false, "1 file"},
        {"a video in the video folder, set back to the default", &settings::Settings::video_folder_dir, "Film", "",
         fmt::format(fmt::runtime(video), (out / "Film/2021/a.mp4").string()), false, "1 video"},
        {"an archived duplicate", &settings::Settings::archive_dir, "Dups", "Dups 2",
         fmt::format(fmt::runtime(duplicate), (out / "Dups/a.jpg").string()), false, "1 file"},
        {"a screenshot filed outside the library", &settings::Settings::screenshots_dir, "Shots", "",
         fmt::format(fmt::runtime(photo), (out / "Shots/a.png").string()), false, "1 file"},
        {"a folder inside the old one", &settings::Settings::memes_dir, "Memes", "Memes/2021",
         fmt::format(fmt::runtime(photo), (out / "Memes/a.png").string()), false, "1 file"},
        {"a folder that holds the old one", &settings::Settings::raw_vault_dir, "RAW/Inner", "RAW",
         fmt::format(fmt::runtime(photo), (out / "RAW/Inner/a.cr2").string()), false, ""},
        {"nothing recorded in the old folder", &settings::Settings::video_folder_dir, "Film", "Film 2",
         fmt::format(fmt::runtime(video), "2021/07/a.mp4"), false, ""},
        {"a row out of reach already", &settings::Settings::unsure_dir, "Unsure", "Unsure 2",
         fmt::format(fmt::runtime(photo), (dir / "Elsewhere/a.jpg").string()), false, ""},
        {"a file a move left on its way into the folder", &settings::Settings::video_folder_dir, "Film", "Film 2",
         fmt::format(fmt::runtime(on_the_way), "2021/07/a.mp4", (out / "Film/2021/a.mp4").string()), false, "1 file"},
        {"a file a move left on its way out of the folder", &settings::Settings::archive_dir, "Dups", "",
         fmt::format(fmt::runtime(on_the_way), (out / "Dups/a.jpg").string(), "2021/07/a.jpg"), false, "1 file"},
        {"a move a launch could not decide, which nothing settles whatever the folder", &settings::Settings::video_folder_dir,
         "Film", "Film 2", fmt::format(fmt::runtime(undecided), "2021/07/a.mp4", (out / "Film/2021/a.mp4").string()),
         false, ""},
        {"a file a removal has still to send from the folder", &settings::Settings::raw_vault_dir, "RAW", "RAW 2",
         fmt::format(fmt::runtime(leaving), (out / "RAW/a.cr2").string(), 0), false, "1 file"},
        {"a file a removal sent from the folder", &settings::Settings::raw_vault_dir, "RAW", "RAW 2",
         fmt::format(fmt::runtime(leaving), (out / "RAW/a.cr2").string(), 1), false, ""},
        {"a RAW the user keeps where it lies", &settings::Settings::raw_vault_dir, "RAW", "RAW 2",
         fmt::format(fmt::runtime(linked), (out / "RAW/a.cr2").string()), false, ""},
        {"work running while an outside folder changes", &settings::Settings::video_folder_dir, "Film", "Film 2",
         fmt::format(fmt::runtime(video), "2021/07/a.mp4"), true, "work"},
        {"work running while a folder inside the library changes", &settings::Settings::video_folder_dir, "",
         "Library/Film", fmt::format(fmt::runtime(video), "2021/07/a.mp4"), true, ""},
    };
    for (const auto& c : cases) {
        // All cases share one test, so this name is what tells which of them failed.
        SCOPED_TRACE(c.name);
        // A new library for each case, so that no row of an earlier case is counted. Declared
        // before `conn`, it is also destroyed after it.
        testing_support::TempDir lib_dir;
        const fs::path lib = lib_dir / "Library";
        auto conn = testing_support::fresh_catalog(lib);
        ASSERT_TRUE(conn) << conn.error();
        auto ran = conn->exec(c.row);
        ASSERT_TRUE(ran) << ran.error();
        // The case's own folder below `dir`; a folder named "Library/..." lies inside the library.
        const auto place = [&](const std::string& rel) -> std::optional<std::string> {
            // A blank name becomes an unset option, not an empty path.
            if (rel.empty()) return std::nullopt;
            // "Library/" is 8 characters long, so "Library/Film" becomes `lib / "Film"`, while
            // plain "Film" becomes `out / "Film"`. The number has to change with the prefix.
            return (rel.starts_with("Library/") ? lib / rel.substr(8) : out / rel).string();
        };
        settings::Settings before;
        before.library_root = lib.string();
        before.*c.field = place(c.before);
        // Copied only once `before` is complete, so the two settings differ in the one field under
        // test.
        settings::Settings after = before;
        after.*c.field = place(c.after);
        // The result has two layers: the outer one says whether the check itself worked, the inner
        // one holds a message only when the change is refused.
        auto refusal = library::folder_change_refusal(*conn, lib, before, after, c.work_running);
        ASSERT_TRUE(refusal) << refusal.error();
        if (c.refusal.empty()) {
            EXPECT_FALSE(*refusal) << **refusal;
            continue;
        }
        EXPECT_TRUE(*refusal);
        // `EXPECT_TRUE` does not leave the loop body, and without this the comparison below would
        // read an empty optional.
        if (!*refusal) continue;  // the other cases are still judged
        // The last branch takes every field not named above it, so a new refused case for another
        // setting needs a branch of its own. The `unsure_dir` case expects no refusal and never
        // gets here.
        const std::string label = c.field == &settings::Settings::raw_vault_dir     ? "the RAW vault"
                                  : c.field == &settings::Settings::video_folder_dir ? "the video folder"
                                  : c.field == &settings::Settings::archive_dir      ? "the duplicates archive"
                                  : c.field == &settings::Settings::screenshots_dir  ? "the screenshots folder"
                                                                                     : "the memes folder";
        // This case's only row lies inside the library, so the refusal comes from the running work
        // alone and the message gives no count.
        if (c.refusal == "work")
            EXPECT_EQ(**refusal, fmt::format("Orrerium cannot change {} while other work runs: it may be putting files "
                                             "there right now. Pause or finish it first, then change the folder.",
                                             label));
        else
            EXPECT_EQ(**refusal, sentence(c.refusal, label, out / c.before));
    }
}

// Many rows in the folder are counted once each, a video's copy row with its video, and a
// folder that holds files of both kinds names them files.
TEST(FolderChange, CountsEachFileOnceWhateverNamesIt) {
    testing_support::TempDir dir;
    const fs::path lib = dir / "Library", film = dir / "Film";
    auto conn = testing_support::fresh_catalog(lib);
    ASSERT_TRUE(conn) << conn.error();
    // Each round writes two rows with one path, a photo and its copy, so six rows must still come
    // out as "3 videos".
    for (int i = 0; i < 3; ++i) {
        const std::string p = (film / fmt::format("2021/v{}.mp4", i)).string();
        ASSERT_TRUE(conn->exec(fmt::format(
            "INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name, is_video) VALUES ('h{0}', 1, '2021-07-04 10:00:00', 2021, 7, '{1}', 'v', 1)", i, p)));
        // `last_insert_rowid` is read before this INSERT runs, so it still gives the id of the
        // photo just added. Another insert in between would tie the copy to the wrong row.
        ASSERT_TRUE(conn->exec(fmt::format(
            "INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES ({}, 'original_copy', '{}', 1)",
            conn->last_insert_rowid(), p)));
    }
    settings::Settings before;
    before.library_root = lib.string();
    before.video_folder_dir = film.string();
    settings::Settings after = before;
    after.video_folder_dir = (dir / "Film 2").string();
    auto refusal = library::folder_change_refusal(*conn, lib, before, after, false);
    // Both layers are checked before `**refusal` is read: that the check worked, and that it
    // refused.
    ASSERT_TRUE(refusal && *refusal);
    EXPECT_EQ(**refusal, sentence("3 videos", "the video folder", film));

    // A fourth file in the same folder, not marked as a video. The earlier rows stay, so the count
    // goes from three to four and the word from "videos" to "files".
    ASSERT_TRUE(conn->exec(fmt::format("INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name) VALUES ('p', 1, '2021-07-04 10:00:00', 2021, 7, '{}', 'p')",
                                       (film / "stray.jpg").string())));
    // Asked again with the same settings, so only the added row can change the answer.
    refusal = library::folder_change_refusal(*conn, lib, before, after, false);
    ASSERT_TRUE(refusal && *refusal);
    EXPECT_EQ(**refusal, sentence("4 files", "the video folder", film));
}

}  // namespace library_folder_change_test
