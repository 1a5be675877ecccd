// The library consistency check: every way a library can disagree with its catalog is one
// readable line, and the end-of-test hook tells a test's own setup from what its commands did.
#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "catalog/catalog.h"
#include "catalog/migrations.h"
#include "library/consistency.h"
#include "platform/digest.h"
#include "platform/file_locks.h"
#include "support/lock_readings.h"
#include "support/file_fixtures.h"
#include "support/fresh_catalog.h"
#include "support/library_consistency.h"

namespace library_consistency_test {

namespace fs = std::filesystem;
using file_fixtures::write;

// The same function fills the hash columns and builds the expected paths and lines, so rows and
// files agree by computation and no digest is written out by hand.
std::string digest_of(std::string_view bytes) {
    return platform::blake3_hex(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// A library in a temporary directory, with helpers that write a file and its matching row
// together. What they build agrees with the catalog until a test damages it. The root is a folder
// inside the directory, which leaves room beside it for files that must lie outside the library.
struct Library {
    testing_support::TempDir dir;
    fs::path root = dir / "library";
    catalog::Connection conn;
    Library() {
        fs::create_directories(root);
        conn = std::move(*testing_support::fresh_catalog(root));
    }
    // ASSERT_TRUE returns from this method alone, so after a failed statement the calling test
    // still runs on. The SQL is printed to show which statement it was.
    void exec(const std::string& sql) { ASSERT_TRUE(conn.exec(sql)) << sql; }
    // Writes the bytes, then a photo row with their true digest and length, then an original_copy
    // artifact at the same path. Both rows must name the same place, since the check compares
    // them. No thumbnail is made or recorded, which some cases below depend on.
    int64_t photo(const std::string& rel, const std::string& bytes) {
        write(root / rel, bytes);
        exec(fmt::format("INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name) VALUES ('{}', "
                         "{}, '2024-05-01 10:00:00', 2024, 5, '{}', '{}')",
                         digest_of(bytes), bytes.size(), rel, fs::path(rel).filename().string()));
        // The id has to be read before the artifact is inserted, because that insert would replace
        // the connection's last row id.
        const int64_t id = conn.last_insert_rowid();
        exec(fmt::format("INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES ({}, 'original_copy', '{}', {})",
                         id, rel, bytes.size()));
        return id;
    }
    // A file held for review beside photo `match`, and an archived duplicate of it, each with
    // its row.
    void held(const std::string& rel, const std::string& bytes, int64_t match) {
        // The row keeps the path relative to the library root, so the expected lines for held
        // files show it without the root.
        write(root / rel, bytes);
        exec(fmt::format("INSERT INTO review_queue(held_rel_path, hash, phash, size, original_name, source_path, "
                         "match_photo_id, likeness, taken_at, year, month) VALUES ('{}', '{}', 0, {}, 'h.jpg', "
                         "'/card/h.jpg', {}, 90, '2024-05-01 10:00:00', 2024, 5)",
                         rel, digest_of(bytes), bytes.size(), match));
    }
    void archived(const std::string& rel, const std::string& bytes, int64_t match) {
        // Here the row keeps the absolute path, unlike a held file's row, so lines about archived
        // duplicates begin with the root.
        write(root / rel, bytes);
        exec(fmt::format("INSERT INTO duplicates(hash, size, original_name, source_path, archive_path, "
                         "matched_photo_id) VALUES ('{}', {}, 'd.jpg', '/card/d.jpg', '{}', {})",
                         digest_of(bytes), bytes.size(), (root / rel).string(), match));
    }
    // A side file of photo `id` with its row, which records its content when `recorded`.
    void side_file(int64_t id, const std::string& rel, const std::string& bytes, bool recorded) {
        // With `recorded` false the file is still written in full, but its row says 0 bytes and an
        // empty hash. The check can then tell that the file is gone but has no content to compare.
        write(root / rel, bytes);
        exec(fmt::format("INSERT INTO photo_companions(photo_id, kind, path, bytes, hash) VALUES ({}, 'xside', '{}', {}, "
                         "'{}')",
                         id, (root / rel).string(), recorded ? bytes.size() : 0, recorded ? digest_of(bytes) : ""));
    }
    // The user's answer on a detected pass, stamped filed or not.
    void pass(int64_t id, const std::string& verdict, bool filed) {
        // The verdict is stored as the code too, so the answer agrees with what was detected. An
        // unfiled answer gets an SQL NULL, which is why the quotes are part of the argument and
        // not of the format.
        exec(fmt::format("INSERT INTO photo_passes(photo_id, code, verdict, decided_at, filed_at) VALUES ({}, '{}', '{}', "
                         "'now', {})",
                         id, verdict, verdict, filed ? "'now'" : "NULL"));
    }
    // Runs the check on the root and keeps the text of each discrepancy in the order found. A
    // check that fails gives an empty list as well, so the expectation is what keeps that from
    // passing as a consistent library.
    std::vector<std::string> lines() {
        auto found = library::consistency_discrepancies(root);
        EXPECT_TRUE(found) << (found ? "" : found.error());
        std::vector<std::string> out;
        if (found)
            for (auto& d : *found) out.push_back(d.text);
        return out;
    }
};

TEST(LibraryConsistency, AConsistentLibraryHasNothingToSay) {
    Library lib;
    // Photo A's id is the anchor for most rows below: its thumbnail, filing move, companions and
    // duplicates refer to it. The check runs at the end, so the order in which files and rows are
    // added does not matter.
    const int64_t a = lib.photo("2024/05 MAY/a.jpg", "photo A");
    lib.photo("Memes/Originals/2024/05 MAY/b.png", "photo B");
    write(lib.root / "2024/05 MAY/a.jpg.xmp", "<x/>");                         // a side file
    // Photo A's thumbnail, recorded by its row; the held file's, by its content's name alone.
    const std::string thumb_a = ".orrerium/thumbs/" + digest_of("photo A").substr(0, 2) + "/" + digest_of("photo A") + ".jpg";
    // The thumbnail lies in a folder named by the first two digits of the digest, under the whole
    // digest as its name. Its row records 1 byte and the digest of "t", which is what is written
    // here.
    write(lib.root / thumb_a, "t");
    lib.exec(fmt::format("INSERT INTO artifacts(photo_id, tier, rel_path, bytes, content_hash) VALUES ({}, 'thumb', '{}', "
                         "1, '{}')",
                         a, thumb_a, digest_of("t")));
    // No artifact row is added for this thumbnail or the next. Each is accounted for by the digest
    // of content recorded further down: "held A" by the review row, "photo D" by the archived
    // duplicate.
    write(lib.root / ".orrerium/thumbs" / digest_of("held A").substr(0, 2) / (digest_of("held A") + ".jpg"), "h");
    write(lib.root / ".orrerium/thumbs" / digest_of("photo D").substr(0, 2) / (digest_of("photo D") + ".jpg"), "d");
    // The move's target is where photo A stands now, so the move and the photo row agree. The
    // doubled braces are fmt's escape and store a plain {} as the previous state.
    lib.exec(fmt::format("INSERT INTO meme_moves(batch, action, photo_id, from_rel, to_rel, prev_state) VALUES (1, "
                         "'route', {}, '2024/a.jpg', '2024/05 MAY/a.jpg', '{{}}')",
                         a));
    lib.held(".orrerium/review/2024/h.jpg", "held A", a);
    lib.archived("Duplicates Archive/d_0123.jpg", "photo A", a);
    // No photo has the content "photo D". This duplicate's row alone accounts for both the
    // archived file and the thumbnail written above.
    lib.archived("Duplicates Archive/d_0124.jpg", "photo D", a);
    // A photo moved aside into the archive is named there by its own row; an edited copy that
    // came in beside photo A, a picture itself, by its companion row.
    lib.photo("Duplicates Archive/aside.jpg", "photo E");
    // This picture has no photo row of its own, so the companion row is what keeps it from being
    // reported as a file no row names. The 8 bytes in that row are the length of "edited A".
    write(lib.root / "2024/05 MAY/IMG_E0001.JPG", "edited A");
    lib.exec(fmt::format("INSERT INTO photo_companions(photo_id, kind, path, bytes, hash) VALUES ({}, 'edit', '{}', 8, "
                         "'{}')",
                         a, (lib.root / "2024/05 MAY/IMG_E0001.JPG").string(), digest_of("edited A")));
    // The side file's row records what it holds; a boarding pass filed by its answer is
    // stamped filed, and the photo is where that move put it.
    lib.exec(fmt::format("INSERT INTO photo_companions(photo_id, kind, path, bytes, hash) VALUES ({}, 'xside', '{}', 4, "
                         "'{}')",
                         a, (lib.root / "2024/05 MAY/a.jpg.xmp").string(), digest_of("<x/>")));
    // Three records have to agree for a filed pass: the photo's path, the target of its filing
    // move, and an answer with a filing stamp. Cases in the next test break them one at a time.
    const int64_t pass = lib.photo("Boarding Passes/c.jpg", "photo C");
    lib.exec(fmt::format("INSERT INTO meme_moves(batch, action, photo_id, from_rel, to_rel, prev_state) VALUES (2, "
                         "'to_boarding_passes', {}, '2024/c.jpg', 'Boarding Passes/c.jpg', '{{}}')",
                         pass));
    lib.exec(fmt::format("INSERT INTO photo_passes(photo_id, code, verdict, decided_at, filed_at) VALUES ({}, "
                         "'boarding_passes', 'boarding_passes', 'now', 'now')",
                         pass));
    // A RAW held or recorded as a duplicate where the user keeps it is the user's own file.
    lib.exec(fmt::format("INSERT INTO review_queue(held_rel_path, hash, phash, size, original_name, source_path, "
                         "match_photo_id, likeness, taken_at, year, month, raw_linked) VALUES ('/card/r.cr2', '{}', 0, "
                         "9, 'r.cr2', '/card/r.cr2', {}, 90, '2024-05-01 10:00:00', 2024, 5, 1)",
                         std::string(64, 'e'), a));
    lib.exec(fmt::format("INSERT INTO duplicates(hash, size, original_name, source_path, archive_path, raw_linked) "
                         "VALUES ('{}', 9, 'r.cr2', '/card/r.cr2', '/card/r.cr2', 1)",
                         std::string(64, 'e')));
    // The list is compared first so that a failure prints the unwanted lines; the helper after it
    // gives a plain yes or no.
    EXPECT_EQ(lib.lines(), std::vector<std::string>{});
    EXPECT_TRUE(testing_support::library_is_consistent(lib.root));
}

// Each case starts from a new library with one sound photo, does one kind of damage and expects
// exactly one line. Comparing the whole list means that a second line about the same damage fails
// the case too, so the damage must leave everything else in agreement.
TEST(LibraryConsistency, EveryDisagreementIsALineNamingWhatAndWhere) {
    struct Case {
        const char* name;
        // Receives the library and the id of its photo, after that photo's file and rows exist.
        std::function<void(Library&, int64_t)> damage;
        // The text may also hold {root}, {dir}, {hash} and {bucket}, which are known once the
        // case's library has been built.
        std::string line;  // with {id} for the photo's id
    };
    // The photo in each case is 2024/a.jpg, holding the 7 bytes "photo A". Replacing them with
    // "photo Z" keeps the length, so that case can be caught by content and not by size.
    const std::vector<Case> cases = {
        {"a photo's file gone", [](Library& l, int64_t) { fs::remove(l.root / "2024/a.jpg"); },
         "photo {id} (2024/a.jpg): the file is no longer there"},
        {"other bytes at its place", [](Library& l, int64_t) { write(l.root / "2024/a.jpg", "photo Z"); },
         "photo {id} (2024/a.jpg): the file there is not this photo: its content is not what the catalog records"},
        {"a link at its place",
         [](Library& l, int64_t) {
             // The link's target holds the photo's own bytes, so reading through the link would
             // find the right content. What is wrong is the link itself, and the target lies
             // outside the library so that it is not reported as a stray file.
             write(l.dir / "outside.jpg", "photo A");
             fs::remove(l.root / "2024/a.jpg");
             fs::create_symlink(l.dir / "outside.jpg", l.root / "2024/a.jpg");
         },
         "photo {id} (2024/a.jpg): a link stands there in place of the file"},
        {"a photo file no row names", [](Library& l, int64_t) { write(l.root / "2024/stray.jpg", "x"); },
         "2024/stray.jpg: no row names this file"},
        {"a copy in the duplicates archive no row names",
         [](Library& l, int64_t) { write(l.root / "Duplicates Archive/a_0123.jpg", "photo A"); },
         "Duplicates Archive/a_0123.jpg: no row names this file"},
        {"a picture beside a photo whose companion row is another photo's, gone",
         [](Library& l, int64_t) {
             // The companion row does name this file, so it is not reported as one that no row
             // names. The disagreement is that the row belongs to photo 99, which does not exist.
             write(l.root / "2024/IMG_E0002.JPG", "edited");
             l.exec(fmt::format("INSERT INTO photo_companions(photo_id, kind, path, bytes, hash) VALUES (99, 'edit', "
                                "'{}', 6, '')",
                                (l.root / "2024/IMG_E0002.JPG").string()));
         },
         "{root}/2024/IMG_E0002.JPG: a side file's row names a photo that is not in the catalog"},
        {"a thumbnail nothing accounts for",
         [](Library& l, int64_t) { write(l.root / ".orrerium/thumbs/ff/ff00.jpg", "t"); },
         ".orrerium/thumbs/ff/ff00.jpg: a derived copy no photo accounts for"},
        {"a thumbnail at the photo's content name that no row records",
         [](Library& l, int64_t) {
             // Photo A has no thumbnail row, so its content name alone does not account for this
             // file. A held file's thumbnail in the test above is accepted by name without a row.
             write(l.root / ".orrerium/thumbs" / digest_of("photo A").substr(0, 2) / (digest_of("photo A") + ".jpg"), "t");
         },
         ".orrerium/thumbs/{bucket}/{hash}.jpg: a file at the thumbnail name of content {hash} that no row records as "
         "its thumbnail"},
        {"a thumbnail at the photo's content name while its row records one of its own beside it",
         [](Library& l, int64_t id) {
             // The photo's recorded thumbnail has an extra part before its extension. File and row
             // agree on 1 byte and on the digest of "t", so it draws no line of its own.
             const std::string own = ".orrerium/thumbs/" + digest_of("photo A").substr(0, 2) + "/" + digest_of("photo A") +
                                     ".0123456789ab.jpg";
             write(l.root / own, "t");
             l.exec(fmt::format("INSERT INTO artifacts(photo_id, tier, rel_path, bytes, content_hash) VALUES ({}, 'thumb', "
                                "'{}', 1, '{}')",
                                id, own, digest_of("t")));
             // The second file has the plain content name. The photo having a recorded thumbnail
             // elsewhere must not excuse it.
             write(l.root / ".orrerium/thumbs" / digest_of("photo A").substr(0, 2) / (digest_of("photo A") + ".jpg"), "x");
         },
         ".orrerium/thumbs/{bucket}/{hash}.jpg: a file at the thumbnail name of content {hash} that no row records as "
         "its thumbnail"},
        {"a side file of no photo that no row names",
         [](Library& l, int64_t) { write(l.root / "2024/IMG_9.JPG.json", "{}"); },
         "2024/IMG_9.JPG.json: a side file no row names, of no photo beside it"},
        {"a side file's row whose photo is gone",
         [](Library& l, int64_t) {
             // There is no 2024/b.jpg beside this side file, yet the expected line is about the
             // row's absent photo, because a row does name the file.
             write(l.root / "2024/b.jpg.json", "{}");
             l.exec(fmt::format("INSERT INTO photo_companions(photo_id, kind, path, bytes, hash) VALUES (99, 'export', "
                                "'{}', 2, '')",
                                (l.root / "2024/b.jpg.json").string()));
         },
         "{root}/2024/b.jpg.json: a side file's row names a photo that is not in the catalog"},
        {"an artifact of no photo",
         [](Library& l, int64_t) {
             // The file is written with the 1 byte its row records, so the missing photo 99 is the
             // one thing wrong.
             write(l.root / ".orrerium/derived/screen/aa/x.jpg", "s");
             l.exec("INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES (99, 'screen', "
                    "'.orrerium/derived/screen/aa/x.jpg', 1)");
         },
         "the screen copy .orrerium/derived/screen/aa/x.jpg belongs to photo 99, which is not in the catalog"},
        {"a derived copy whose row records its length alone",
         [](Library& l, int64_t id) {
             // The length is right, but the insert leaves out content_hash. A matching size is not
             // enough for a derived copy: without a recorded digest the check reports it.
             write(l.root / ".orrerium/derived/screen/aa/s.jpg", "s");
             l.exec(fmt::format("INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES ({}, 'screen', "
                                "'.orrerium/derived/screen/aa/s.jpg', 1)",
                                id));
         },
         "the screen copy .orrerium/derived/screen/aa/s.jpg of photo {id}: the catalog records no content for it, so "
         "nothing says it is the copy Orrerium made"},
        {"an original_copy naming another file",
         [](Library& l, int64_t id) {
             // The photo's file and its own row stay as they were, and no 2024/b.jpg is made. The
             // expected line is the mismatch between the two rows, with no second one about a
             // missing file.
             l.exec(fmt::format("UPDATE artifacts SET rel_path='2024/b.jpg' WHERE photo_id={}", id));
         },
         "photo {id}: its original_copy names 2024/b.jpg but the photo is at 2024/a.jpg"},
        {"a filing move whose photo is elsewhere",
         [](Library& l, int64_t id) {
             // The move is not marked as reversed, so its target should be the photo's present
             // place. The photo never left 2024/a.jpg.
             l.exec(fmt::format("INSERT INTO meme_moves(batch, action, photo_id, from_rel, to_rel, prev_state) VALUES "
                                "(1, 'route', {}, '2024/a.jpg', 'Memes/a.jpg', '{{}}')",
                                id));
         },
         "filing move 1 put photo {id} at Memes/a.jpg, but the photo is at 2024/a.jpg"},
        {"an undo entry whose removed file is nowhere",
         [](Library& l, int64_t) {
             // The item below has no Trash location and its file was never written, so there is no
             // place left where it could be found. Its seq is 0 while the line says item 1: the
             // text counts from one.
             l.exec("INSERT INTO undo_journal(id, action, summary, started_at, state) VALUES (5, 'delete_photo', 's', 1, "
                    "'restorable')");
             l.exec(fmt::format("INSERT INTO undo_items(journal_id, seq, row_json, file_real_path, file_bytes, "
                                "recycle_mode) VALUES (5, 0, '{{\"kind\":\"plain_file\"}}', '{}', 1, 'direct')",
                                (l.root / "2024/gone.jpg").string()));
         },
         "undo entry 5 item 1: the file it removed from {root}/2024/gone.jpg is neither in the Trash nor in its "
         "quarantine folder"},
        {"an undo entry whose recorded Trash item holds other bytes than it sent",
         [](Library& l, int64_t) {
             // The Trash is built under the temporary directory in the usual desktop layout, the
             // file in files/ and its description in info/ under the same name plus .trashinfo.
             // The item's trash_dir and trash_name point to it.
             const fs::path trash = l.dir / "home/.local/share/Trash";
             write(trash / "files/gone.jpg", "not ours at all");
             write(trash / "info/gone.jpg.trashinfo",
                   fmt::format("[Trash Info]\nPath={}\nDeletionDate=2024-05-01T10:00:00\n",
                               (l.root / "2024/gone.jpg").string()));
             l.exec("INSERT INTO undo_journal(id, action, summary, started_at, state) VALUES (5, 'delete_photo', 's', 1, "
                    "'restorable')");
             // The item records 4 bytes and the digest of "ours", while the Trash holds "not ours
             // at all", which is 15 bytes. The recorded name alone does not prove that the file
             // there is the one removed.
             l.exec(fmt::format("INSERT INTO undo_items(journal_id, seq, row_json, file_real_path, file_bytes, "
                                "recycle_mode, file_hash, trash_dir, trash_name) VALUES (5, 0, '{{\"kind\":\"plain_file\"}}', "
                                "'{}', 4, 'direct', '{}', '{}', 'gone.jpg')",
                                (l.root / "2024/gone.jpg").string(), digest_of("ours"), trash.string()));
         },
         "undo entry 5 item 1: the file it sent to the Trash as {dir}/home/.local/share/Trash/files/gone.jpg is not the "
         "one it removed from {root}/2024/gone.jpg: the file there holds 15 bytes where the catalog records 4"},
        {"an undo entry's derived copy at its place again, named by a row, holding other bytes than it removed",
         [](Library& l, int64_t id) {
             // The new copy and its artifact row agree, so the copy itself is in order. Its 10
             // bytes equal the length recorded by the undo item, whose digest is that of "the
             // copy!!", so only the content shows that the removed file has not come back.
             const std::string rel = ".orrerium/derived/screen/aa/s.jpg";
             write(l.root / rel, "made again");
             l.exec(fmt::format("INSERT INTO artifacts(photo_id, tier, rel_path, bytes, content_hash) VALUES ({}, "
                                "'screen', '{}', 10, '{}')",
                                id, rel, digest_of("made again")));
             l.exec("INSERT INTO undo_journal(id, action, summary, started_at, state) VALUES (5, 'resolve_pairs', 's', 1, "
                    "'partially_restored')");
             l.exec(fmt::format("INSERT INTO undo_items(journal_id, seq, row_json, file_real_path, file_bytes, "
                                "recycle_mode, file_hash) VALUES (5, 0, '{{\"kind\":\"plain_file\"}}', '{}', 10, "
                                "'direct', '{}')",
                                (l.root / rel).string(), digest_of("the copy!!")));
         },
         "undo entry 5 item 1: the file it removed from {root}/.orrerium/derived/screen/aa/s.jpg is neither in the "
         "Trash nor in its quarantine folder"},
        {"a file held for review gone",
         [](Library& l, int64_t id) {
             // The helper has to run before the removal, since it writes the file along with the
             // row. What remains is a row without its file.
             l.held(".orrerium/review/h.jpg", "held A", id);
             fs::remove(l.root / ".orrerium/review/h.jpg");
         },
         "the file held for review 1 (.orrerium/review/h.jpg): the file is no longer there"},
        {"a file held for review with other bytes of its length",
         [](Library& l, int64_t id) {
             // "held A" and "held Z" are both 6 bytes long, so the line speaks of content and not
             // of length.
             l.held(".orrerium/review/h.jpg", "held A", id);
             write(l.root / ".orrerium/review/h.jpg", "held Z");
         },
         "the file held for review 1 (.orrerium/review/h.jpg): the file there is not this photo: its content is not "
         "what the catalog records"},
        {"an archived duplicate gone",
         [](Library& l, int64_t id) {
             l.archived("Duplicates Archive/d.jpg", "photo A", id);
             fs::remove(l.root / "Duplicates Archive/d.jpg");
         },
         "the archived duplicate 1 ({root}/Duplicates Archive/d.jpg): the file is no longer there"},
        {"an archived duplicate that holds other bytes",
         [](Library& l, int64_t id) {
             // The new text is 13 bytes against the 7 recorded for "photo A". A difference in
             // length gets a line with both numbers, where equal lengths with other bytes get the
             // line about content.
             l.archived("Duplicates Archive/d.jpg", "photo A", id);
             write(l.root / "Duplicates Archive/d.jpg", "another photo");
         },
         "the archived duplicate 1 ({root}/Duplicates Archive/d.jpg): the file there holds 13 bytes where the catalog "
         "records 7"},
        {"a side file gone",
         [](Library& l, int64_t id) { l.side_file(id, "2024/a.jpg.xmp", "<x/>", true); fs::remove(l.root / "2024/a.jpg.xmp"); },
         "side file 1 of photo {id} ({root}/2024/a.jpg.xmp): the file is no longer there"},
        {"a side file recorded without its content gone",
         [](Library& l, int64_t id) { l.side_file(id, "2024/a.jpg.xmp", "<x/>", false); fs::remove(l.root / "2024/a.jpg.xmp"); },
         "side file 1 of photo {id} ({root}/2024/a.jpg.xmp): the file is no longer there"},
        {"a side file that holds other bytes of its length",
         [](Library& l, int64_t id) { l.side_file(id, "2024/a.jpg.xmp", "<x/>", true); write(l.root / "2024/a.jpg.xmp", "<y/>"); },
         "side file 1 of photo {id} ({root}/2024/a.jpg.xmp): the file there is not this photo: its content is not what "
         "the catalog records"},
        {"a pass answer stamped filed that no move filed",
         [](Library& l, int64_t id) { l.pass(id, "tickets", true); },
         "photo {id}: its answer (tickets) is stamped filed, but no move filed it there"},
        {"a pass answer stamped filed whose move was put back",
         [](Library& l, int64_t id) {
             // The target Tickets/a.jpg is not where the photo is, yet no line about the move is
             // expected: with reversed_at set, the photo is rightly back at 2024/a.jpg. What
             // disagrees is the answer, still stamped filed.
             l.exec(fmt::format("INSERT INTO meme_moves(batch, action, photo_id, from_rel, to_rel, prev_state, "
                                "reversed_at) VALUES (1, 'to_tickets', {}, '2024/a.jpg', 'Tickets/a.jpg', '{{}}', 'then')",
                                id));
             l.pass(id, "tickets", true);
         },
         "photo {id}: its answer (tickets) is stamped filed, but its filing move was put back"},
        {"a pass filed by its answer and not stamped",
         [](Library& l, int64_t id) {
             // The move ends at 2024/a.jpg, where the photo is, and was not reversed. Move and
             // photo agree, which leaves the missing stamp on the answer as the one discrepancy.
             l.exec(fmt::format("INSERT INTO meme_moves(batch, action, photo_id, from_rel, to_rel, prev_state) VALUES "
                                "(1, 'to_boarding_passes', {}, '2023/a.jpg', '2024/a.jpg', '{{}}')",
                                id));
             l.pass(id, "boarding_passes", false);
         },
         "photo {id}: it was filed as one of the boarding_passes, but its answer is not stamped filed"},
        {"a move left half done",
         [](Library& l, int64_t id) {
             // A remaining intent row is enough to be reported, even though the photo is still at
             // its starting place with its bytes intact. The insert names no state, and the line
             // reports it as begun.
             l.exec(fmt::format("INSERT INTO file_intents(kind, photo_id, from_path, to_path, token) VALUES ('filing', {}, "
                                "'2024/a.jpg', 'Memes/a.jpg', 't')",
                                id));
         },
         "a filing move of 2024/a.jpg to Memes/a.jpg was left unfinished (begun)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A library built anew for each case keeps the damage from adding up, and row numbers
        // written into expected lines, such as "side file 1", depend on it.
        Library lib;
        const int64_t id = lib.photo("2024/a.jpg", "photo A");
        c.damage(lib, id);
        std::string want = c.line;
        // Each placeholder is replaced wherever it occurs. With id 1, "photo {id} (2024/a.jpg)"
        // becomes "photo 1 (2024/a.jpg)". The search starts again from the beginning after each
        // replacement, so a value must not contain its own placeholder or the loop would not end.
        for (const auto& [key, value] : {std::pair<std::string, std::string>{"{id}", std::to_string(id)},
                                         {"{root}", lib.root.string()}, {"{dir}", lib.dir.path().string()},
                                         {"{hash}", digest_of("photo A")}, {"{bucket}", digest_of("photo A").substr(0, 2)}})
            for (auto at = want.find(key); at != std::string::npos; at = want.find(key)) want.replace(at, key.size(), value);
        EXPECT_EQ(lib.lines(), std::vector<std::string>{want});
    }
}

// A derived copy an undo item sent to the Trash, taken out of it by hand to its place, holding
// the bytes the item recorded, and named by its photo's row again: nothing is lost, and the
// check says nothing of it. Without a row naming it, the item still promises a file in the Trash.
TEST(LibraryConsistency, ADerivedCopyPutBackByHandWithItsBytesIsNotMissing) {
    // Both runs have the same file and the same undo item. The artifact row is the one difference,
    // so it alone decides whether the item counts as missing.
    for (const bool named : {true, false}) {
        SCOPED_TRACE(named ? "named by its photo's row" : "named by no row");
        Library lib;
        const int64_t id = lib.photo("2024/a.jpg", "photo A");
        const std::string rel = ".orrerium/derived/screen/aa/s.jpg";
        // These 8 bytes are what the undo item records, in length and in digest, and what the
        // artifact row records when there is one.
        write(lib.root / rel, "the copy");
        if (named)
            lib.exec(fmt::format("INSERT INTO artifacts(photo_id, tier, rel_path, bytes, content_hash) VALUES ({}, "
                                 "'screen', '{}', 8, '{}')",
                                 id, rel, digest_of("the copy")));
        lib.exec("INSERT INTO undo_journal(id, action, summary, started_at, state) VALUES (5, 'resolve_pairs', 's', 1, "
                 "'partially_restored')");
        // The item points to s.jpg in a Trash that the test never creates. The file at its old
        // place is therefore the only one that could satisfy it.
        lib.exec(fmt::format("INSERT INTO undo_items(journal_id, seq, row_json, file_real_path, file_bytes, recycle_mode, "
                             "file_hash, trash_dir, trash_name) VALUES (5, 0, '{{\"kind\":\"plain_file\"}}', '{}', 8, "
                             "'direct', '{}', '{}', 's.jpg')",
                             (lib.root / rel).string(), digest_of("the copy"),
                             (lib.dir / "home/.local/share/Trash").string()));
        const std::string missing = fmt::format(
            "undo entry 5 item 1: the file it removed from {} is neither in the Trash nor in its quarantine folder",
            (lib.root / rel).string());
        const auto lines = lib.lines();
        // The expected line is counted here because, in the run without a row, the unnamed copy
        // may draw other lines beside it. The run with a row is held to more: its whole list must
        // be empty.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), missing), named ? 0 : 1) << fmt::format("{}", fmt::join(lines, "\n"));
        if (named) EXPECT_EQ(lines, std::vector<std::string>{});
    }
}

// The duplicates archive the settings name, wherever it lies: a copy there that no row names
// is the check's to say, in full when the archive is outside the library; the archived copy its
// row names and a file that is no picture are not.
TEST(LibraryConsistency, TheDuplicatesArchiveTheSettingsNameIsCheckedWhereverItLies) {
    Library lib;
    const int64_t a = lib.photo("2024/a.jpg", "photo A");
    // The archive is a sibling of the library root, so walking the root alone would not reach it.
    // The settings are what lead the check there.
    const fs::path archive = lib.dir / "Elsewhere Archive";
    settings::Settings s;
    s.library_root = lib.root.string();
    s.archive_dir = archive.string();
    write(archive / "a_0123.jpg", "photo A");
    lib.exec(fmt::format("INSERT INTO duplicates(hash, size, original_name, source_path, archive_path, "
                         "matched_photo_id) VALUES ('{}', 7, 'a.jpg', '/card/a.jpg', '{}', {})",
                         digest_of("photo A"), (archive / "a_0123.jpg").string(), a));
    // The same bytes as the recorded copy, one folder deeper. This shows that subfolders are
    // searched and that content matching a known photo does not stand in for a row naming the
    // file.
    write(archive / "2024/a_0124.jpg", "photo A");
    write(archive / "notes.txt", "not a picture");
    // One line in all: the copy with a row and the text file are passed over. The path is absolute
    // because it has no form relative to the library.
    EXPECT_EQ(testing_support::library_discrepancies(lib.root, s),
              std::vector<std::string>{(archive / "2024/a_0124.jpg").string() + ": no row names this file"});
}

TEST(LibraryConsistency, TheCheckNeverUpgradesACatalog) {
    // The catalog is made by hand here, stopped at schema step 80, because the usual helper gives
    // no control over the step. The result is dropped inside its own block, so no connection from
    // it is open when the check runs.
    testing_support::TempDir dir;
    { ASSERT_TRUE(catalog::open_catalog_until(dir / "lib", 80)); }
    auto found = library::consistency_discrepancies(dir / "lib");
    // A catalog at an older step makes the check fail with an error that names the step, instead
    // of giving an empty list that would look like a consistent library.
    ASSERT_FALSE(found);
    EXPECT_NE(found.error().find("schema step 80"), std::string::npos) << found.error();
    // The refusal alone does not prove that the catalog was left as it was, so its version is read
    // again through a separate connection.
    auto conn = catalog::Connection::open_existing(catalog::catalog_path(dir / "lib"));
    ASSERT_TRUE(conn);
    EXPECT_EQ(catalog::schema_version(*conn), 80);
}

// The look runs in the test's own process, beside the connections of the commands it checks:
// it reads nothing of the catalog's through a descriptor of its own, since closing one would
// give up every lock those connections hold (on the catalog, or on its index).
TEST(LibraryConsistency, ALookLeavesTheLocksOfTheConnectionsHere) {
    Library lib;
    lib.photo("2024/a.jpg", "photo A");
    ASSERT_TRUE(lib.conn.query_text("SELECT COUNT(*) FROM photos"));
    const fs::path db = catalog::catalog_path(lib.root);
    // Second names, outside the library, tell whether the locks stay.
    const std::pair<fs::path, fs::path> files[] = {{db, lib.dir / "catalog-name"},
                                                   {db.string() + "-shm", lib.dir / "index-name"}};
    for (const auto& [file, second] : files) {
        fs::create_hard_link(file, second);
        // The locks must be there before the look, or finding them afterwards would prove nothing
        // about it. Comparing with an optional that holds true also fails the test when no reading
        // could be made.
        ASSERT_EQ(testing_support::this_process_holds_a_lock(second), std::optional<bool>(true)) << file;
    }
    testing_support::ConsistencyCheck check;
    check.checkpoint(lib.root, {});
    // A photo is added between the looks so that the second one has a change to examine and does
    // not pass over an unchanged library.
    lib.photo("2024/b.jpg", "photo B");
    check.checkpoint(lib.root, {});
    check.finish(lib.root, {});
    for (const auto& [file, second] : files)
        EXPECT_EQ(testing_support::this_process_holds_a_lock(second), std::optional<bool>(true)) << "the look gave up the lock on " << file;
}

// The hook: a test's own shortcuts before a command are its setup; what a command breaks fails it.
TEST(LibraryConsistency, TheHookTellsTheTestsSetupFromWhatItsCommandsDid) {
    {
        Library lib;
        // Rows written by hand with a made-up hash and size, and one for a file never written.
        write(lib.root / "2024/a.jpg", "photo A");
        // Row 1 says 1 byte where the file has 7, and its hash is no digest. Row 2 has no file at
        // all. Both would be discrepancies if a command had caused them.
        lib.exec("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name) VALUES (1, 'h-a', "
                 "1, 't', 2024, 5, '2024/a.jpg', 'a.jpg'), (2, 'h-b', 1, 't', 2024, 5, '2024/b.jpg', 'b.jpg')");
        testing_support::ConsistencyCheck check;
        // The first checkpoint takes the library as the test's setup left it. What is already
        // wrong at this point is not held against the commands that follow.
        check.checkpoint(lib.root, {});
        // A command moves the photo whose file is missing: the same discrepancy, not a new one.
        lib.exec("UPDATE photos SET rel_path='Memes/b.jpg' WHERE id=2");
        check.finish(lib.root, {});  // no failure
        // The insert gave no content_hash, so finding the digest of the real bytes shows that the
        // hook filled it in from the file. That gives later looks something to compare with, in
        // spite of the made-up hash.
        EXPECT_EQ(*lib.conn.query_text("SELECT content_hash FROM photos WHERE id=1"), digest_of("photo A"));
    }
    // The macro requires exactly one non-fatal failure containing the given text. Here the second
    // checkpoint meets the damage, so finish must not report it again. "photo B" is as long as
    // "photo A", so noticing it takes the content the first checkpoint recorded.
    EXPECT_NONFATAL_FAILURE(
        {
            Library lib;
            write(lib.root / "2024/a.jpg", "photo A");
            lib.exec("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name) VALUES (1, "
                     "'h-a', 7, 't', 2024, 5, '2024/a.jpg', 'a.jpg')");
            testing_support::ConsistencyCheck check;
            check.checkpoint(lib.root, {});
            // A command puts other bytes under the photo's row.
            write(lib.root / "2024/a.jpg", "photo B");
            check.checkpoint(lib.root, {});
            check.finish(lib.root, {});
        },
        "photo 1 (2024/a.jpg): the file there is not this photo");
    // What changed after the last look is looked at again when the test ends.
    EXPECT_NONFATAL_FAILURE(
        {
            Library lib;
            write(lib.root / "2024/a.jpg", "photo A");
            lib.exec("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name) VALUES (1, "
                     "'h-a', 7, 't', 2024, 5, '2024/a.jpg', 'a.jpg')");
            testing_support::ConsistencyCheck check;
            check.checkpoint(lib.root, {});
            check.checkpoint(lib.root, {});  // nothing changed: nothing to look at
            write(lib.root / "2024/a.jpg", "photo B");
            check.finish(lib.root, {});
        },
        "photo 1 (2024/a.jpg): the file there is not this photo");
    // A file taken out of its folder into a new one, and its old folder removed, after a look
    // that found everything in order: the next look is a whole one.
    EXPECT_NONFATAL_FAILURE(
        {
            Library lib;
            write(lib.root / "2024/05/a.jpg", "photo A");
            lib.exec("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name) VALUES (1, "
                     "'h-a', 7, 't', 2024, 5, '2024/05/a.jpg', 'a.jpg')");
            testing_support::ConsistencyCheck check;
            check.checkpoint(lib.root, {});
            check.checkpoint(lib.root, {});
            fs::create_directories(lib.root / "2025/05");
            fs::rename(lib.root / "2024/05/a.jpg", lib.root / "2025/05/a.jpg");
            fs::remove(lib.root / "2024/05");
            check.checkpoint(lib.root, {});
            check.finish(lib.root, {});
        },
        "photo 1 (2024/05/a.jpg)");
    {
        Library lib;
        write(lib.root / "2024/a.jpg", "photo A");
        testing_support::ConsistencyCheck check;
        // Opting out comes before the damage and before finish. The row's made-up hash then goes
        // unreported, though no checkpoint has accepted it as setup.
        check.opt_out("the test breaks the library on purpose");
        lib.exec("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name) VALUES (1, 'h-a', "
                 "7, 't', 2024, 5, '2024/a.jpg', 'a.jpg')");
        check.finish(lib.root, {});  // opted out: no failure
    }
}

}  // namespace library_consistency_test
