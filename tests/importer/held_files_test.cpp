// Keeping and refusing a held file through the page's commands: where the file goes, the
// rows it leaves, the example remembered for the pair, and the refusals that change nothing.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "../support/library_test.h"
#include "catalog/catalog.h"
#include "importer/go_run.h"
#include "importer/held_files.h"
#include "importer/hold.h"
#include "importer/pair_helpers.h"
#include "importer/prepare.h"
#include "importer/recorded_placement.h"
#include "library/file_guard.h"
#include "library/move_intent.h"
#include "library/placing.h"
#include "library/transfer.h"
#include "support/killed_at_record.h"
#include "support/gate_wait.h"
#include "support/file_fixtures.h"
#include "jobs/gate.h"
#include "platform/digest.h"
#include "support/meta_fixtures.h"
#include "metadata/file_meta.h"
#include "support/photo_fixtures.h"
#include "library/folders.h"
#include "importer/photo_row.h"

namespace importer_held_files_test {

namespace fs = std::filesystem;
using core::Json;

const std::string kHash = "3fa85f64" + std::string(56, '0');

// What the fixture writes for a held file, and the hash its review row records for it.
std::string held_bytes(const std::string& name) { return "held bytes of " + name; }
std::string held_hash(const std::string& name) {
    platform::Blake3 h;
    h.update(held_bytes(name));
    return h.hex();
}
// The name a refused held file gets in the archive.
std::string archived_name(const std::string& name) { return importer::archive_file_name(name, held_hash(name)); }

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
    return out;
}

class HeldFiles : public testing_support::LibraryTest {
  protected:
    int64_t photo(const std::string& name, int w, int h, bool raw = false) {
        exec("INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name, source_path, width, "
             "height, raw_linked) VALUES ('" + std::string(64, 'f') + "', 1, '2024-01-01 00:00:00', 2024, 1, 'p/" +
             name + "', '" + name + "', '/old/" + name + "', " + std::to_string(w) + ", " + std::to_string(h) + ", " +
             (raw ? "1" : "0") + ")");
        return std::stoll(q("SELECT MAX(id) FROM photos"));
    }
    // A held file in the review area (or, for a RAW, where it lies), its row recording the
    // length and hash of the bytes written for it (a made-up hash when none are written).
    int64_t held(const std::string& name, std::optional<int64_t> match, std::optional<std::pair<int, int>> size = {},
                 const std::string& rel = "", bool raw = false, const std::string& source = "/card/x") {
        const std::string held_rel = raw ? "" : (rel.empty() ? ".orrerium/review/" + kHash + ".jpg" : rel);
        const bool written = !raw && rel.empty();
        if (written) meta_fixtures::write_file(lib / held_rel, held_bytes(name));
        const std::string hash = written ? held_hash(name) : kHash;
        const std::string bytes = written ? std::to_string(held_bytes(name).size()) : "14";
        exec("INSERT INTO review_queue(held_rel_path, hash, phash, size, original_name, source_path, match_photo_id, "
             "likeness, taken_at, year, month, raw_linked, width, height) VALUES ('" + held_rel + "', '" + hash +
             "', 12345, " + bytes + ", '" + name + "', '" + source + "', " + (match ? std::to_string(*match) : "NULL") +
             ", 93, '2024-01-01 00:00:00', 2024, 1, " + (raw ? "1" : "0") + ", " +
             (size ? std::to_string(size->first) : "NULL") + ", " + (size ? std::to_string(size->second) : "NULL") + ")");
        return std::stoll(q("SELECT MAX(id) FROM review_queue"));
    }
    std::string q(const std::string& sql) {
        auto conn = catalog();
        auto v = conn.query_text(sql);
        EXPECT_TRUE(v) << (v ? "" : v.error()) << "\n" << sql;
        return v && *v ? **v : "<null>";
    }
};

TEST_F(HeldFiles, RefusingArchivesTheFileAsADuplicateAndRemembersThePair) {
    const int64_t match = photo("IMG_0001.jpeg", 2000, 1500);
    const int64_t id = held("IMG_0001.JPG", match, std::pair{4000, 3000});
    const std::string hash = held_hash("IMG_0001.JPG");
    const fs::path thumb = lib / ".orrerium/thumbs" / hash.substr(0, 2) / (hash + ".jpg");
    meta_fixtures::write_file(thumb, "thumbnail");
    ok("review_refuse", Json{{"id", id}});
    EXPECT_TRUE(fs::exists(thumb)) << "the archived duplicate still uses its bytes' thumbnail";

    const fs::path archived = lib / "Duplicates Archive" / archived_name("IMG_0001.JPG");
    EXPECT_EQ(meta_fixtures::read_file(archived), "held bytes of IMG_0001.JPG");
    EXPECT_FALSE(fs::exists(lib / ".orrerium/review" / (kHash + ".jpg")));
    EXPECT_EQ(q("SELECT COUNT(*) FROM review_queue"), "0");
    EXPECT_EQ(q("SELECT (matched_photo_id = " + std::to_string(match) + ") || '|' || raw_linked || '|' || "
                "(archive_path = '" + archived.string() + "') || '|' || source_path FROM duplicates"),
              "1|0|1|/card/x");
    EXPECT_EQ(q("SELECT resolution || '|' || source || '|' || pixel_gap || '|' || aspect_delta || '|' || held_format "
                "|| '|' || match_format || '|' || filenames_related || '|' || likeness || '|' || match_name FROM "
                "dup_corrections"),
              "refuse|single|9000000|0.0|jpg|jpeg|1|93|IMG_0001.jpeg");
    EXPECT_EQ(q("SELECT COALESCE(photo_id,'null') || '|' || reason FROM photo_events WHERE kind='duplicate'"),
              "null|you confirmed it was a duplicate of photo " + std::to_string(match) +
                  " \u2014 moved out of review into the archive");

    // A name without a dot, whose archive name is taken: a numbered variant beside it.
    const fs::path taken = lib / "Duplicates Archive" / archived_name("scan");
    meta_fixtures::write_file(taken, "someone else's");
    const int64_t second = held("scan", match);
    ok("review_refuse", Json{{"id", second}});
    EXPECT_EQ(meta_fixtures::read_file(taken), "someone else's");
    EXPECT_TRUE(fs::exists(taken.string() + "_0001"));
    EXPECT_EQ(q("SELECT COALESCE(pixel_gap,'null') || '|' || COALESCE(aspect_delta,'null') || '|' || held_format "
                "FROM dup_corrections ORDER BY id DESC LIMIT 1"),
              "null|null|");
}

TEST_F(HeldFiles, RefusingFillsTheMatchedPhotosBlanksWithTheHeldFilesDetails) {
    const int64_t match = photo("IMG_0002.jpeg", 2000, 1500);
    exec("UPDATE photos SET title='Kept title', lens_model='  ' WHERE id=" + std::to_string(match));
    const int64_t id = held("IMG_0002.JPG", match);
    exec("UPDATE review_queue SET title='Held title', lens_model='RF 24-70', iso=400, gps_lat=51.5, "
         "taken_at='1999-09-09 09:09:09' WHERE id=" + std::to_string(id));
    ok("review_refuse", Json{{"id", id}});
    // Only the blanks are filled; the kept title and the kept date stay.
    EXPECT_EQ(q("SELECT title || '|' || lens_model || '|' || iso || '|' || gps_lat || '|' || taken_at FROM photos "
                "WHERE id=" + std::to_string(match)),
              "Kept title|RF 24-70|400|51.5|2024-01-01 00:00:00");
    EXPECT_EQ(q("SELECT group_concat(field || ':' || value_text || ':' || from_kind || ':' || from_id || ':' || "
                "from_path, ',') FROM (SELECT * FROM meta_provenance WHERE photo_id=" + std::to_string(match) +
                " ORDER BY id)"),
              "lens_model:RF 24-70:review:" + std::to_string(id) + ":/card/x,iso:400:review:" + std::to_string(id) +
                  ":/card/x,gps_lat:51.5:review:" + std::to_string(id) + ":/card/x");
}

TEST_F(HeldFiles, ARefusedRawStaysWhereItLiesAndAnUnmatchedHoldCannotBeRefused) {
    const int64_t match = photo("DSC_1.JPG", 10, 10);
    const int64_t raw = held("DSC_1.NEF", match, {}, "", true, "/card/DSC_1.NEF");
    ok("review_refuse", Json{{"id", raw}});
    EXPECT_EQ(q("SELECT archive_path || '|' || raw_linked FROM duplicates"), "/card/DSC_1.NEF|1");
    EXPECT_FALSE(fs::exists(lib / "Duplicates Archive/DSC_1_3fa85f64.NEF"));

    const int64_t unmatched = held("lonely.jpg", std::nullopt);
    const std::string why = refused("review_refuse", Json{{"id", unmatched}});
    EXPECT_NE(why.find("matched with no photo"), std::string::npos) << why;
    EXPECT_EQ(why.find("photo 0"), std::string::npos) << why;
    EXPECT_EQ(q("SELECT COUNT(*) FROM review_queue"), "1");
    EXPECT_TRUE(fs::exists(lib / ".orrerium/review" / (kHash + ".jpg")));
}

TEST_F(HeldFiles, KeepingFilesTheHeldFileAsANewPhoto) {
    const int64_t match = photo("IMG_1234.JPG", 100, 100);
    const int64_t id = held("img_1234 (1).jpeg", match, std::pair{100, 100});
    const Json kept = ok("review_keep", Json{{"id", id}});
    ASSERT_TRUE(kept.is_number_integer()) << kept.dump();
    const std::string pid = std::to_string(kept.get<int64_t>());
    const std::string rel = q("SELECT rel_path FROM photos WHERE id=" + pid);
    EXPECT_EQ(meta_fixtures::read_file(lib / rel), "held bytes of img_1234 (1).jpeg");
    EXPECT_EQ(q("SELECT hash || '|' || phash || '|' || source_path FROM photos WHERE id=" + pid),
              held_hash("img_1234 (1).jpeg") + "|12345|/card/x");
    EXPECT_EQ(q("SELECT COUNT(*) FROM review_queue"), "0");
    EXPECT_EQ(q("SELECT resolution || '|' || source || '|' || filenames_related || '|' || pixel_gap FROM "
                "dup_corrections"),
              "keep|single|1|0");

    // A hold that matched nothing is kept without an example row.
    const int64_t lonely = held("a.jpg", std::nullopt);
    ok("review_keep", Json{{"id", lonely}});
    EXPECT_EQ(q("SELECT COUNT(*) FROM dup_corrections"), "1");
}

// A kept file's thumbnail: the one its hold placed at its name is the photo's (it holds exactly
// the bytes the thumbnail is made of), and nothing else is made; a file someone else put at that
// name stays as it is, and the photo's thumbnail takes a name of its own beside it.
TEST_F(HeldFiles, AKeptFileTakesTheThumbnailItsHoldMadeAndNeverAnotherFileAtItsName) {
    for (const bool stranger : {false, true}) {
        SCOPED_TRACE(stranger ? "someone else's file at the name" : "the hold's thumbnail");
        const std::string name = stranger ? "IMG_0002.jpg" : "IMG_0001.jpg";
        const fs::path staged = home.base() / name;
        photo_fixtures::card_jpeg(staged, 320 + (stranger ? 16 : 0), 240);
        const std::string hash = library::hash_hex(*library::hash_file(staged));
        const std::string held_rel = ".orrerium/review/" + hash + ".jpg";
        fs::create_directories((lib / held_rel).parent_path());
        fs::copy_file(staged, lib / held_rel);
        const fs::path thumbs = lib / ".orrerium/thumbs";
        const fs::path standard = library::bucketed_path(thumbs, hash);
        fs::create_directories(standard.parent_path());
        if (stranger) {
            meta_fixtures::write_file(standard, "someone else's file");
        } else {
            // What the hold placed: the thumbnail made the way Go makes it.
            auto made = importer::import_thumbnail_draft(lib / held_rel, thumbs, hash, name,
                                                         metadata::read_metadata(lib / held_rel, staged));
            ASSERT_TRUE(made);
            fs::rename(made->path(), standard);
            made->taken();
        }
        const std::string before = meta_fixtures::read_file(standard);
        exec("INSERT INTO review_queue(held_rel_path, hash, phash, size, original_name, source_path, likeness, taken_at, "
             "year, month) VALUES ('" + held_rel + "', '" + hash + "', 1, " + std::to_string(fs::file_size(staged)) +
             ", '" + name + "', '" + staged.string() + "', 90, '2024-01-01 00:00:00', 2024, 1)");
        const int64_t id = std::stoll(q("SELECT MAX(id) FROM review_queue"));

        const Json kept = ok("review_keep", Json{{"id", id}});
        ASSERT_TRUE(kept.is_number_integer()) << kept.dump();
        const std::string pid = std::to_string(kept.get<int64_t>());
        EXPECT_EQ(q("SELECT has_thumb FROM photos WHERE id=" + pid), "1");
        const fs::path at = lib / q("SELECT rel_path FROM artifacts WHERE tier='thumb' AND photo_id=" + pid);
        EXPECT_EQ(at == standard, !stranger) << at;
        EXPECT_EQ(meta_fixtures::read_file(standard), before);
        EXPECT_EQ(names_in(standard.parent_path()).size(), stranger ? 2u : 1u);
        EXPECT_EQ(q("SELECT COUNT(*) FROM file_intents"), "0");
        // Someone else's file stays at the content's name, which no row records now that nothing
        // is held under it: its owner takes it away.
        if (stranger) fs::remove(standard);
    }
}

// A better copy swapped in for a library photo while someone else's file stood at its content's
// thumbnail name, then undone: the photo's thumbnail took a name of its own, which only its row
// named. Back on hold, the copy's thumbnail is looked up by the content's name alone, so the undo
// takes that thumbnail away with the photo's rows; the other file at the content's name stays.
TEST_F(HeldFiles, AnUndoneSwapTakesAwayTheThumbnailThePhotoTookUnderANameOfItsOwn) {
    const fs::path old_file = lib / "2024/01/IMG_1.jpg";
    fs::create_directories(old_file.parent_path());
    photo_fixtures::card_jpeg(old_file, 320, 240);
    const std::string old_hash = library::hash_hex(*library::hash_file(old_file));
    exec("INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name, source_path, width, height) "
         "VALUES ('" + old_hash + "', " + std::to_string(fs::file_size(old_file)) +
         ", '2024-01-01 00:00:00', 2024, 1, '2024/01/IMG_1.jpg', 'IMG_1.jpg', '/card/IMG_1.jpg', 320, 240)");
    const std::string match = q("SELECT MAX(id) FROM photos");

    const fs::path staged = home.base() / "IMG_1_full.jpg";
    photo_fixtures::card_jpeg(staged, 640, 480);
    const std::string hash = library::hash_hex(*library::hash_file(staged));
    const std::string held_rel = ".orrerium/review/" + hash + ".jpg";
    fs::create_directories((lib / held_rel).parent_path());
    fs::copy_file(staged, lib / held_rel);
    exec("INSERT INTO review_queue(held_rel_path, hash, phash, size, original_name, source_path, match_photo_id, "
         "likeness, taken_at, year, month, width, height) VALUES ('" + held_rel + "', '" + hash + "', 1, " +
         std::to_string(fs::file_size(staged)) + ", 'IMG_1_full.jpg', '" + staged.string() + "', " + match +
         ", 95, '2024-01-01 00:00:00', 2024, 1, 640, 480)");
    const fs::path standard = library::bucketed_path(lib / ".orrerium/thumbs", hash);
    fs::create_directories(standard.parent_path());
    meta_fixtures::write_file(standard, "someone else's file");
    setup_done();

    ok("apply_keep_review_start", Json{{"rule", "largest"}});
    ASSERT_TRUE(testing_support::wait_gate_free(c.state));
    const std::string pid = q("SELECT id FROM photos WHERE hash='" + hash + "'");
    ASSERT_NE(pid, "<null>") << "the better copy was not swapped in";
    const fs::path own = lib / q("SELECT rel_path FROM artifacts WHERE tier='thumb' AND photo_id=" + pid);
    ASSERT_NE(own, standard);
    ASSERT_TRUE(fs::is_regular_file(own)) << own;

    // Someone else's file at the content's name is named as no row's thumbnail while a photo has
    // that content: the test put it there, and it stays there for the undo.
    setup_done();
    ok("undo_last_action_start");
    ASSERT_TRUE(testing_support::wait_gate_free(c.state));
    EXPECT_EQ(q("SELECT COUNT(*) FROM undo_items WHERE restore_error IS NOT NULL"), "0")
        << q("SELECT group_concat(restore_error, ' / ') FROM undo_items");
    EXPECT_EQ(q("SELECT held_rel_path FROM review_queue"), held_rel);
    EXPECT_EQ(q("SELECT hash FROM photos"), old_hash);
    EXPECT_FALSE(fs::exists(own)) << own;
    EXPECT_EQ(meta_fixtures::read_file(standard), "someone else's file");
}

TEST_F(HeldFiles, AKeepOrRefusalThatCannotBeMadeChangesNothing) {
    const int64_t match = photo("m.jpg", 1, 1);
    // The held file went missing from the review area.
    exec("INSERT INTO review_queue(held_rel_path, hash, phash, size, original_name, source_path, match_photo_id, "
         "likeness, taken_at, year, month) VALUES ('.orrerium/review/gone.jpg', '" + kHash +
         "', 1, 1, 'gone.jpg', '/card/gone.jpg', " + std::to_string(match) + ", 90, '', 2024, 1)");
    const std::string gone = q("SELECT MAX(id) FROM review_queue");
    EXPECT_EQ(refused("review_keep", Json{{"id", std::stoll(gone)}}), importer::kHeldFileGone);

    // A recorded place that climbs out of the library is never moved into it or archived.
    const fs::path outside = home.base() / "outside.jpg";
    meta_fixtures::write_file(outside, "not the library's");
    const int64_t climbing = held("outside.jpg", match, {}, "../outside.jpg");
    setup_done();  // the hostile row is the test's own
    EXPECT_FALSE(refused("review_keep", Json{{"id", climbing}}).empty());
    EXPECT_FALSE(refused("review_refuse", Json{{"id", climbing}}).empty());
    EXPECT_EQ(meta_fixtures::read_file(outside), "not the library's");

    EXPECT_NE(refused("review_refuse", Json{{"id", 999}}).find("review queue"), std::string::npos);
    EXPECT_NE(refused("review_keep", Json{{"id", "7"}}).find("invalid args `id` for command `review_keep`"),
              std::string::npos);
    EXPECT_EQ(q("SELECT COUNT(*) FROM photos"), "1");
    EXPECT_EQ(q("SELECT COUNT(*) FROM review_queue"), "2");

    // While other work holds the gate nothing is decided.
    auto gate = jobs::begin_exclusive_change(c.state);
    ASSERT_TRUE(gate);
    EXPECT_EQ(refused("review_refuse", Json{{"id", climbing}}), jobs::kGateBusy);
}

// A page left open names a held file by its id. Once that file is decided (in another window)
// and another file is held, the page's request finds nothing rather than the file held since,
// which the user never saw: it stays in review, neither archived nor filed.
TEST_F(HeldFiles, ARequestNamingAHeldFileDecidedSinceNeverActsOnOneHeldAfterIt) {
    const int64_t match = photo("IMG_0003.jpeg", 2000, 1500);
    const int64_t first = held("IMG_0003.JPG", match);
    ok("review_refuse", Json{{"id", first}});
    const int64_t second = held("IMG_0004.JPG", match);
    EXPECT_NE(second, first);
    for (const char* command : {"review_refuse", "review_keep"})
        EXPECT_NE(refused(command, Json{{"id", first}}).find("review queue"), std::string::npos) << command;
    EXPECT_EQ(q("SELECT id || '|' || original_name FROM review_queue"), std::to_string(second) + "|IMG_0004.JPG");
    EXPECT_EQ(meta_fixtures::read_file(lib / ".orrerium/review" / (kHash + ".jpg")), held_bytes("IMG_0004.JPG"));
    EXPECT_EQ(q("SELECT group_concat(original_name) FROM duplicates"), "IMG_0003.JPG");
    EXPECT_EQ(q("SELECT COUNT(*) FROM photos"), "1");
}

// A held file refused into an archive on another drive, killed when its copy is handed to
// the record: the next launch removes that copy by what the refusal recorded. The archive
// holds nothing no record names, the held file still waits in review with its row, and no
// duplicates row was written.
TEST_F(HeldFiles, ARefusalCopiedToAnotherDriveAndKilledAtItsRecordLeavesNothingUnrecorded) {
    file_fixtures::OtherVolumeDir other(lib);
    if (other.path().empty()) GTEST_SKIP() << "/dev/shm is not a second file system here";
    auto s = c.state.settings_copy();
    s.archive_dir = (other / "Archive").string();
    fs::create_directories(other / "Archive");  // made when the user chose it
    c.state.replace_settings(s);
    const int64_t match = photo("IMG_0001.jpeg", 2000, 1500);
    const int64_t id = held("IMG_0001.JPG", match, std::pair{4000, 3000});
    before_act();

    const auto recovered = testing_support::killed_at_the_record_then_repaired(lib, s, [&](catalog::Connection& conn) {
        (void)importer::refuse_held_file(conn, lib, s, id, std::nullopt, "single");
    });
    EXPECT_EQ(recovered.reversed, 1) << fmt::format("{}", fmt::join(recovered.notes, "\n"));
    EXPECT_EQ(recovered.stuck, 0);
    EXPECT_EQ(q("SELECT COUNT(*) FROM file_intents"), "0");
    EXPECT_EQ(names_in(other / "Archive"), std::vector<std::string>{});
    EXPECT_EQ(meta_fixtures::read_file(lib / ".orrerium/review" / (kHash + ".jpg")), "held bytes of IMG_0001.JPG");
    EXPECT_EQ(q("SELECT COUNT(*) FROM review_queue"), "1");
    EXPECT_EQ(q("SELECT COUNT(*) FROM duplicates"), "0");
}

// A file at the held file's recorded place that is not the one its review row records (other
// bytes of the same length, another length) is never sent to the archive, nor filed into the
// library as the held photo: the keep or refusal names the file and what differs, and nothing
// changes (no photo row, no file filed, the review row waiting).
TEST_F(HeldFiles, AKeepOrRefusalOfAFileThatIsNotTheOneItsRowRecordsChangesNothing) {
    const int64_t match = photo("IMG_0001.jpeg", 2000, 1500);
    const fs::path place = lib / ".orrerium/review" / (kHash + ".jpg");
    for (const std::string command : {"review_refuse", "review_keep"})
        for (const auto& [what, bytes, differs] : std::vector<std::tuple<std::string, std::string, std::string>>{
                 {"other bytes", "held bytes of IMG_0001.JP_", "its content is not"},
                 {"another length", "held bytes of IMG_0001.JPG, and more", "bytes"}}) {
            SCOPED_TRACE(command + ", " + what);
            const int64_t id = held("IMG_0001.JPG", match);
            meta_fixtures::write_file(place, bytes);
            setup_done();  // the other file at the held place is the test's own doing
            const std::string why = refused(command, Json{{"id", id}});
            EXPECT_TRUE(why.starts_with("Orrerium did not move " + place.string() + ": ")) << why;
            EXPECT_TRUE(why.ends_with("Nothing was changed.")) << why;
            EXPECT_NE(why.find(differs), std::string::npos) << why;
            EXPECT_EQ(meta_fixtures::read_file(place), bytes);
            EXPECT_EQ(q("SELECT COUNT(*) FROM review_queue WHERE id=" + std::to_string(id)), "1");
            EXPECT_EQ(q("SELECT COUNT(*) FROM photos"), "1");
            exec("DELETE FROM review_queue WHERE id=" + std::to_string(id));
            fs::remove(place);
        }
    EXPECT_EQ(q("SELECT COUNT(*) FROM duplicates"), "0");
    EXPECT_EQ(q("SELECT COUNT(*) FROM file_intents"), "0");
    EXPECT_EQ(names_in(lib / "Duplicates Archive"), std::vector<std::string>{});
    EXPECT_EQ(names_in(lib / "Photographs"), std::vector<std::string>{});
}

// A refusal killed after the held file went into the archive and before its rows commit (as
// its duplicates row is written, or as its review row goes in the same step): the next launch
// puts the file back in review, where its review row still names it, and no duplicates row
// names a file; refused again, it goes once.
TEST_F(HeldFiles, ARefusalKilledBeforeItsRowsCommitLeavesTheFileInReviewUnderItsRow) {
    const int64_t match = photo("IMG_0001.jpeg", 2000, 1500);
    const fs::path place = lib / ".orrerium/review" / (kHash + ".jpg");
    const fs::path archived = lib / "Duplicates Archive" / archived_name("IMG_0001.JPG");
    for (const std::string when : {"BEFORE INSERT ON duplicates", "BEFORE DELETE ON review_queue"}) {
        SCOPED_TRACE(when);
        const int64_t id = held("IMG_0001.JPG", match);
        const auto s = c.state.settings_copy();
        before_act();
        const auto recovered = testing_support::killed_at_the_write_then_repaired(
            lib, s, when,
            [&](catalog::Connection& conn) { (void)importer::refuse_held_file(conn, lib, s, id, std::nullopt, "single"); });
        EXPECT_EQ(recovered.stuck, 0) << fmt::format("{}", fmt::join(recovered.notes, "\n"));
        EXPECT_EQ(q("SELECT COUNT(*) FROM file_intents"), "0");
        EXPECT_EQ(meta_fixtures::read_file(place), "held bytes of IMG_0001.JPG");
        EXPECT_FALSE(fs::exists(archived));
        EXPECT_EQ(q("SELECT COUNT(*) FROM review_queue WHERE id=" + std::to_string(id)), "1");
        EXPECT_EQ(q("SELECT COUNT(*) FROM duplicates"), "0");

        ok("review_refuse", Json{{"id", id}});
        EXPECT_EQ(meta_fixtures::read_file(archived), "held bytes of IMG_0001.JPG");
        EXPECT_EQ(q("SELECT COUNT(*) FROM review_queue"), "0");
        EXPECT_EQ(q("SELECT COUNT(*) FROM duplicates WHERE archive_path='" + archived.string() + "'"), "1");
        exec("DELETE FROM duplicates");
        fs::remove(archived);
        setup_done();
    }
}

// A keep killed as the review row goes: the photo's row and the review row's removal are one
// step, so the next launch finds either the held file in review under its row or the photo in
// the library with no review row, never the photo filed while its hold still waits (which a
// later refusal would record as an archived copy that is nowhere).
TEST_F(HeldFiles, AKeepKilledAsItsReviewRowGoesLeavesTheHoldOrThePhotoNeverBoth) {
    const int64_t match = photo("IMG_0001.jpeg", 2000, 1500);
    const int64_t id = held("IMG_0001.JPG", match, std::pair{4000, 3000});
    const fs::path place = lib / ".orrerium/review" / (kHash + ".jpg");
    const auto s = c.state.settings_copy();
    before_act();
    const auto recovered = testing_support::killed_at_the_write_then_repaired(
        lib, s, "BEFORE DELETE ON review_queue", [&](catalog::Connection& conn) {
            (void)importer::keep_held_file(conn, lib, s, lookalike_index::process_index(), id, "keep", "single");
        });
    EXPECT_EQ(recovered.stuck, 0) << fmt::format("{}", fmt::join(recovered.notes, "\n"));
    EXPECT_EQ(q("SELECT COUNT(*) FROM file_intents"), "0");
    EXPECT_EQ(q("SELECT COUNT(*) FROM photos WHERE id<>" + std::to_string(match)), "0");
    EXPECT_EQ(q("SELECT COUNT(*) FROM review_queue WHERE id=" + std::to_string(id)), "1");
    EXPECT_EQ(meta_fixtures::read_file(place), "held bytes of IMG_0001.JPG");

    // The hold waits whole: keeping it again files it once.
    const Json kept = ok("review_keep", Json{{"id", id}});
    ASSERT_TRUE(kept.is_number_integer()) << kept.dump();
    EXPECT_EQ(meta_fixtures::read_file(lib / q("SELECT rel_path FROM photos WHERE id=" + kept.dump())),
              "held bytes of IMG_0001.JPG");
    EXPECT_EQ(q("SELECT COUNT(*) FROM review_queue"), "0");
    EXPECT_FALSE(fs::exists(place));
}

// A file held for review from a staging folder on another drive, killed when its copy is
// handed to the record: the next launch removes that copy by what the hold recorded (it never
// places it, as only the import writes the review row). The review folder holds nothing no
// record names, no review row names a missing file, and the staged file is still whole.
TEST_F(HeldFiles, AHoldCopiedFromAnotherDriveAndKilledAtItsRecordLeavesNothingUnrecorded) {
    file_fixtures::OtherVolumeDir other(lib);
    if (other.path().empty()) GTEST_SKIP() << "/dev/shm is not a second file system here";
    const auto s = c.state.settings_copy();
    importer::StagedFile file;
    file.path = other / "Staging/qz_3.tmp";
    meta_fixtures::write_file(file.path, "staged bytes of IMG_0003.JPG");
    file.hash = library::hash_hex(*library::hash_file(file.path));
    file.bytes = 28;
    file.name = "IMG_0003.JPG";
    file.source = "/card/IMG_0003.JPG";
    fs::create_directories(lib / ".orrerium/review");
    before_act();

    const auto recovered = testing_support::killed_at_the_record_then_repaired(lib, s, [&](catalog::Connection& conn) {
        importer::GoRun run;
        run.library_root = lib;
        run.settings = s;
        (void)importer::hold_for_review(conn, run, file, std::nullopt);
    });
    EXPECT_EQ(recovered.reversed, 1) << fmt::format("{}", fmt::join(recovered.notes, "\n"));
    EXPECT_EQ(recovered.stuck, 0);
    EXPECT_EQ(q("SELECT COUNT(*) FROM file_intents"), "0");
    EXPECT_EQ(names_in(lib / ".orrerium/review"), std::vector<std::string>{});
    EXPECT_EQ(q("SELECT COUNT(*) FROM review_queue"), "0");
    EXPECT_EQ(meta_fixtures::read_file(file.path), "staged bytes of IMG_0003.JPG");
}

// A hold killed once its file stands in review and before its row is written, or between its
// review row and the end of the held file's record: the row and the record's end are one step,
// so the next launch finds the staged copy back where it was with no row, never a row waiting
// for a file the launch took back (and then removed with the run's other staging copies).
TEST_F(HeldFiles, AHoldKilledBeforeItsRowIsKeptLeavesNoRowAndTheStagedCopyWhole) {
    const auto s = c.state.settings_copy();
    importer::StagedFile file;
    file.path = lib / ".orrerium/staging/qz_4.tmp";
    file.bytes = 28;
    file.name = "IMG_0004.JPG";
    file.source = "/card/IMG_0004.JPG";
    const auto hold = [&](catalog::Connection& conn) {
        importer::GoRun run;
        run.library_root = lib;
        run.settings = s;
        (void)importer::hold_for_review(conn, run, file, std::nullopt);
    };
    for (const bool row_written : {false, true}) {
        SCOPED_TRACE(row_written ? "the row written, the record not yet ended" : "the file in review, no row yet");
        meta_fixtures::write_file(file.path, "staged bytes of IMG_0004.JPG");
        file.hash = library::hash_hex(*library::hash_file(file.path));
        before_act();
        const auto recovered =
            row_written ? testing_support::killed_at_the_write_then_repaired(lib, s, "BEFORE DELETE ON file_intents", hold)
                        : testing_support::killed_then_repaired(
                              lib, s, [] { importer::observe_placements([](const fs::path&) { ::_exit(9); }); }, hold,
                              "the placement");
        EXPECT_EQ(recovered.stuck, 0) << fmt::format("{}", fmt::join(recovered.notes, "\n"));
        EXPECT_EQ(q("SELECT COUNT(*) FROM file_intents"), "0");
        EXPECT_EQ(q("SELECT COUNT(*) FROM review_queue"), "0");
        EXPECT_EQ(names_in(lib / ".orrerium/review"), std::vector<std::string>{});
        EXPECT_EQ(meta_fixtures::read_file(file.path), "staged bytes of IMG_0004.JPG");
    }
}

// A file placed whose row the catalog refuses (a trigger aborts the row's insert) goes back
// where it came from and the placement's record ends, and the answer names the failure: a
// refusal into the archive (the held file back in review under its row), a hold of the user's
// own file (back where the user keeps it) and an exact duplicate archived at import (its
// staged copy goes as on any failure). Nothing is left where it went that no row names.
TEST_F(HeldFiles, AFilePlacedWhoseRowCannotBeWrittenGoesBackWhereItCameFrom) {
    const int64_t match = photo("IMG_0001.jpeg", 2000, 1500);
    const fs::path review = lib / ".orrerium/review", archive = lib / "Duplicates Archive";
    struct Case {
        std::string name, table;
        fs::path went_to;                      // the folder the file was placed in
        fs::path came_from;                    // where it came from
        std::optional<std::string> kept_back;  // its bytes back there, or none when the copy goes
        std::function<std::string()> act;      // the failure's sentence
    };
    const int64_t refused_id = held("IMG_0001.JPG", match);
    const fs::path users_file = home.base() / "card/IMG_0005.JPG";
    meta_fixtures::write_file(users_file, "the user's own IMG_0005");
    const fs::path staged_file = lib / ".orrerium/staging/qz_7.tmp";
    meta_fixtures::write_file(staged_file, "jpeg seven");
    fs::create_directories(review);
    fs::create_directories(archive);
    const std::vector<Case> cases{
        {"a refusal", "duplicates", archive, review / (kHash + ".jpg"), "held bytes of IMG_0001.JPG",
         [&] { return refused("review_refuse", Json{{"id", refused_id}}); }},
        {"a hold", "review_queue", review, users_file, "the user's own IMG_0005",
         [&] {
             importer::StagedFile file;
             file.path = users_file;
             file.source = users_file.string();
             file.hash = library::hash_hex(*library::hash_file(users_file));
             file.bytes = 23;
             file.name = "IMG_0005.JPG";
             importer::GoRun run;
             run.library_root = lib;
             run.settings = c.state.settings_copy();
             auto conn = catalog();
             auto held_id = importer::hold_for_review(conn, run, file, std::nullopt);
             return held_id ? std::string("held as ") + std::to_string(*held_id) : held_id.error();
         }},
        {"a duplicate", "duplicates", archive, staged_file, std::nullopt,
         [&] {
             const importer::ImportItem item{staged_file, "/card/IMG_0007.JPG", "IMG_0007.JPG",
                                             library::hash_hex(*library::hash_file(staged_file)), 10, false};
             importer::FileTallies t;
             core::Json errors = core::Json::array();
             auto conn = catalog();
             importer::archive_exact_duplicate(conn, file_guard::Roots::of(lib, c.state.settings_copy()), c.state.settings_copy(), archive, item, std::nullopt, match, t, errors);
             EXPECT_EQ(t.errors, 1u);
             EXPECT_EQ(t.duplicates, 0u);
             return errors.empty() ? std::string() : errors[0].value("error", std::string());
         }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const auto before = names_in(k.went_to);
        exec("CREATE TRIGGER refuse_the_row BEFORE INSERT ON " + k.table +
             " BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
        before_act();
        const std::string sentence = k.act();
        exec("DROP TRIGGER refuse_the_row");
        EXPECT_NE(sentence.find("refused by the test"), std::string::npos) << sentence;
        EXPECT_EQ(sentence.find("could not be moved back"), std::string::npos) << sentence;
        EXPECT_EQ(names_in(k.went_to), before);
        if (k.kept_back) EXPECT_EQ(meta_fixtures::read_file(k.came_from), *k.kept_back);
        else EXPECT_FALSE(fs::exists(k.came_from));
        EXPECT_EQ(q("SELECT COUNT(*) FROM file_intents"), "0");
    }
    EXPECT_EQ(q("SELECT COUNT(*) FROM review_queue WHERE id=" + std::to_string(refused_id)), "1");
    EXPECT_EQ(q("SELECT COUNT(*) FROM duplicates"), "0");
}

// A held file takes a name nothing stands at and no row holds: another held file's row keeps its
// name while its file is away (moved off by hand), and a file of someone else's standing there
// is never replaced. The newcomer takes the next numbered name and its row says so.
TEST_F(HeldFiles, AHoldNeverTakesANameAnotherRowKeepsOrAFileStandsAt) {
    const fs::path review = lib / ".orrerium/review";
    struct Case {
        std::string name;
        std::function<void(const std::string& held_rel)> occupy;
    };
    const std::vector<Case> cases{
        {"a held file's row while its file is away",
         [&](const std::string& held_rel) {
             exec("INSERT INTO review_queue(held_rel_path, hash, phash, size, original_name, source_path, likeness, "
                  "taken_at, year, month, raw_linked) VALUES ('" + held_rel + "', '" + std::string(64, 'e') +
                  "', 1, 5, 'away.JPG', '/card/away.JPG', 0, '2024-01-01 00:00:00', 2024, 1, 0)");
         }},
        {"a file standing there", [&](const std::string& held_rel) { meta_fixtures::write_file(lib / held_rel, "mine"); }},
    };
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ++n;
        const fs::path staged = lib / ".orrerium/staging" / fmt::format("qz_1_{}.tmp", n);
        const std::string bytes = "staged bytes " + std::to_string(n);
        meta_fixtures::write_file(staged, bytes);
        importer::StagedFile file;
        file.path = staged;
        file.hash = library::hash_hex(*library::hash_file(staged));
        file.bytes = bytes.size();
        file.name = "IMG_0009.JPG";
        file.source = "/card/IMG_0009.JPG";
        const std::string wanted = ".orrerium/review/" + file.hash + ".jpg";
        fs::create_directories(review);
        k.occupy(wanted);
        const auto others = names_in(review);
        importer::GoRun run;
        run.library_root = lib;
        run.settings = c.state.settings_copy();
        setup_done();
        auto conn = catalog();
        auto id = importer::hold_for_review(conn, run, file, std::nullopt);
        ASSERT_TRUE(id) << id.error();
        const std::string took = ".orrerium/review/" + file.hash + "_0001.jpg";
        EXPECT_EQ(q("SELECT held_rel_path FROM review_queue WHERE id=" + std::to_string(*id)), took);
        EXPECT_EQ(meta_fixtures::read_file(lib / took), bytes);
        if (fs::exists(lib / wanted)) EXPECT_EQ(meta_fixtures::read_file(lib / wanted), "mine");
        EXPECT_EQ(names_in(review).size(), others.size() + 1);
        EXPECT_FALSE(fs::exists(staged));
    }
}

// A link swapped in at the review folder once the hold has made it (the folder taken away, or
// renamed away, and a link to another folder put at its name) never leads the held file into the
// folder it points at, and one placed in the folder renamed away is taken back: no review row
// names a path that leads elsewhere.
TEST_F(HeldFiles, ALinkSwappedInAtTheReviewFolderNeverLeadsTheHeldFileElsewhere) {
    const fs::path review = lib / ".orrerium/review";
    int n = 0;
    for (const bool renamed : {false, true}) {
        SCOPED_TRACE(renamed ? "renamed away" : "taken away");
        ++n;
        const fs::path staged = lib / ".orrerium/staging" / fmt::format("qz_2_{}.tmp", n);
        const std::string bytes = "staged bytes to hold " + std::to_string(n);
        meta_fixtures::write_file(staged, bytes);
        importer::StagedFile file;
        file.path = staged;
        file.hash = library::hash_hex(*library::hash_file(staged));
        file.bytes = bytes.size();
        file.name = "IMG_0010.JPG";
        file.source = "/card/IMG_0010.JPG";
        const fs::path elsewhere = lib.parent_path() / fmt::format("elsewhere-{}", n);
        const fs::path aside = lib / ".orrerium" / fmt::format("review-aside-{}", n);
        fs::create_directories(elsewhere);
        importer::GoRun run;
        run.library_root = lib;
        run.settings = c.state.settings_copy();
        setup_done();
        bool swapped = false;
        importer::observe_placing_folder([&](const fs::path& folder) {
            if (folder.lexically_normal() != review.lexically_normal()) return;
            std::error_code ec;
            if (renamed) fs::rename(review, aside, ec);
            else fs::remove_all(review, ec);
            if (!ec) fs::create_directory_symlink(elsewhere, review, ec);
            swapped = !ec;
        });
        auto conn = catalog();
        auto id = importer::hold_for_review(conn, run, file, std::nullopt);
        importer::observe_placing_folder(nullptr);
        ASSERT_TRUE(swapped);
        EXPECT_FALSE(id) << "held through a folder no longer at its path";
        EXPECT_TRUE(fs::is_empty(elsewhere)) << "the held file followed the link";
        if (renamed) EXPECT_TRUE(names_in(aside).empty()) << "the held file stayed in the folder renamed away";
        EXPECT_EQ(q("SELECT COUNT(*) FROM review_queue"), "0");
        EXPECT_EQ(q("SELECT COUNT(*) FROM file_intents"), "0");
        fs::remove(review);
        fs::remove_all(aside);
    }
}

// An exact duplicate archived at import takes a name no other archived duplicate's row keeps
// while its file is away (moved off by hand), so that row never comes to name the newcomer.
TEST_F(HeldFiles, AnArchivedDuplicateNeverTakesANameAnotherDuplicatesRowKeeps) {
    const int64_t match = photo("IMG_0008.jpeg", 2000, 1500);
    const fs::path archive = lib / "Duplicates Archive";
    fs::create_directories(archive);
    const fs::path staged = lib / ".orrerium/staging/qz_1_8.tmp";
    meta_fixtures::write_file(staged, "jpeg eight");
    const std::string hash = library::hash_hex(*library::hash_file(staged));
    const fs::path kept = archive / importer::archive_file_name("IMG_0008.JPG", hash);
    exec("INSERT INTO duplicates(hash, size, original_name, source_path, archive_path, matched_photo_id) VALUES ('" +
         hash + "', 10, 'IMG_0008.JPG', '/card/old/IMG_0008.JPG', '" + kept.string() + "', " + std::to_string(match) +
         ")");
    setup_done();
    const importer::ImportItem item{staged, "/card/IMG_0008.JPG", "IMG_0008.JPG", hash, 10, false};
    importer::FileTallies t;
    core::Json errors = core::Json::array();
    auto conn = catalog();
    importer::archive_exact_duplicate(conn, file_guard::Roots::of(lib, c.state.settings_copy()), c.state.settings_copy(), archive, item,
                                      std::nullopt, match, t, errors);
    EXPECT_EQ(t.duplicates, 1u) << errors.dump();
    const std::string took =
        q("SELECT archive_path FROM duplicates WHERE source_path='/card/IMG_0008.JPG'");
    EXPECT_NE(took, kept.string());
    EXPECT_EQ(meta_fixtures::read_file(took), "jpeg eight");
    EXPECT_FALSE(fs::exists(kept));
    EXPECT_FALSE(fs::exists(staged));
}

// A duplicates archive set outside the library, met by a held file's refusal and by an exact
// duplicate archived at import: one whose drive is away (the folder gone from its mount point)
// is never made again where its path leads, and one swapped for a link into the library is not
// the archive, so nothing is filed among the library's photos under a name no row knows; the
// file stays where it was and nothing is recorded. One that leads into a folder of the user's
// is theirs, and the file goes where it leads.
TEST_F(HeldFiles, AnArchiveWhoseDriveIsAwayOrThatLeadsIntoTheLibraryIsNeverFiledInto) {
    const int64_t match = photo("IMG_0001.jpeg", 2000, 1500);
    const fs::path drive = home.base() / "usb", archive = drive / "Archive";
    const fs::path library_folder = lib / "2024", users_folder = home.base() / "elsewhere";
    fs::create_directories(drive);
    fs::create_directories(library_folder);
    meta_fixtures::write_file(library_folder / "keep.txt", "the library's");
    fs::create_directories(users_folder);
    auto s = c.state.settings_copy();
    s.archive_dir = archive.string();
    c.state.replace_settings(s);

    const std::string gone = "Your library's duplicates archive " + archive.string() +
                             " is not there (its drive may not be connected, or the folder was moved or deleted), so "
                             "nothing was put in it and it was not made again. Connect its drive, or choose another "
                             "folder for it in Settings.";
    const std::string into_library = "Your library's duplicates archive " + archive.string() +
                                     " now leads into your Orrerium library (a link may stand at its place), so "
                                     "nothing was put in it. Choose the folder again in Settings.";
    const struct {
        const char* name;
        std::optional<fs::path> leads_to;  // none: the folder is gone
        std::string refusal;               // empty: the file goes in
    } situations[] = {
        {"the drive away", std::nullopt, gone},
        {"a link into the library's folder", library_folder, into_library},
        {"a link into a folder of the user's", users_folder, ""},
    };

    std::optional<int64_t> pending;  // a held file waiting in review, kept while a refusal fails
    int n = 0;
    const struct {
        const char* name;
        // The sentence when it failed, else the archive's name of the file and its bytes.
        std::function<Result<std::pair<std::string, std::string>>()> act;
        std::function<void()> stayed;  // the file where it was
    } acts[] = {
        {"a held file's refusal",
         [&]() -> Result<std::pair<std::string, std::string>> {
             if (!pending) pending = held("IMG_0001.JPG", match);
             auto a = c.call("review_refuse", Json{{"id", *pending}});
             if (!a) return fail(a.error());
             pending.reset();
             return std::pair{archived_name("IMG_0001.JPG"), held_bytes("IMG_0001.JPG")};
         },
         [&] {
             EXPECT_EQ(meta_fixtures::read_file(lib / ".orrerium/review" / (kHash + ".jpg")),
                       held_bytes("IMG_0001.JPG"));
             EXPECT_EQ(q("SELECT COUNT(*) FROM review_queue"), "1");
         }},
        {"an exact duplicate archived at import",
         [&]() -> Result<std::pair<std::string, std::string>> {
             const fs::path staged = lib / ".orrerium/staging" / fmt::format("qz_9_{}.tmp", ++n);
             const std::string bytes = fmt::format("duplicate bytes {}", n);
             meta_fixtures::write_file(staged, bytes);
             const std::string hash = library::hash_hex(*library::hash_file(staged));
             const importer::ImportItem item{staged, "/card/IMG_0009.JPG", "IMG_0009.JPG", hash, bytes.size(), false};
             importer::FileTallies t;
             core::Json errors = core::Json::array();
             setup_done();
             auto conn = catalog();
             importer::archive_exact_duplicate(conn, file_guard::Roots::of(lib, c.state.settings_copy()),
                                               c.state.settings_copy(), archive, item, std::nullopt, match, t, errors);
             if (t.duplicates == 0) return fail(errors.empty() ? std::string() : errors[0].value("error", std::string()));
             return std::pair{importer::archive_file_name("IMG_0009.JPG", hash), bytes};
         },
         [] {}},
    };
    for (const auto& a : acts)
        for (const auto& k : situations) {
            SCOPED_TRACE(std::string(a.name) + ", " + k.name);
            std::error_code ec;
            fs::remove_all(archive, ec);  // a link only, or a folder made by mistake
            if (k.leads_to) fs::create_directory_symlink(*k.leads_to, archive);
            setup_done();
            const auto library_names = names_in(library_folder);
            const std::string archived_before = q("SELECT COUNT(*) FROM duplicates");
            auto done = a.act();
            before_act();  // what the act left is judged here
            if (!k.refusal.empty()) {
                if (done) {
                    ADD_FAILURE() << "the file went into " << archive / done->first;
                    continue;
                }
                EXPECT_NE(done.error().find(k.refusal), std::string::npos) << done.error();
                EXPECT_EQ(names_in(library_folder), library_names);
                EXPECT_EQ(names_in(drive), k.leads_to ? std::vector<std::string>{"Archive"} : std::vector<std::string>{});
                EXPECT_EQ(q("SELECT COUNT(*) FROM duplicates"), archived_before);
                EXPECT_EQ(q("SELECT COUNT(*) FROM file_intents"), "0");
                a.stayed();
                continue;
            }
            ASSERT_TRUE(done) << done.error();
            EXPECT_EQ(meta_fixtures::read_file(users_folder / done->first), done->second);
            EXPECT_EQ(q("SELECT COUNT(*) FROM duplicates WHERE archive_path='" + (archive / done->first).string() + "'"),
                      "1");
        }
}

TEST(HeldFileNames, KeysFormatsAndArchiveNames) {
    EXPECT_EQ(importer::name_key("IMG_1234 (2).JPG"), "img12342");
    EXPECT_EQ(importer::name_key("\u00c9t\u00e9.jpg"), "t");
    EXPECT_EQ(importer::name_key(".hidden"), "hidden");
    EXPECT_TRUE(importer::filenames_related("IMG_1234.JPG", "img_1234 (1).jpeg"));
    EXPECT_FALSE(importer::filenames_related("a.jpg", "a-copy.jpg"));
    EXPECT_EQ(importer::name_format("x.tar.GZ"), "gz");
    EXPECT_EQ(importer::name_format("trailing."), "");
    EXPECT_EQ(importer::archive_file_name("IMG_0001.JPG", kHash), "IMG_0001_3fa85f64.JPG");
    EXPECT_EQ(importer::archive_file_name("scan", kHash), "scan_3fa85f64");
}

}  // namespace
