// One plan row at Go, row by row over the decisions a plan makes: what each row ends as (its
// sentence and code), which tally it raises, and what it leaves in import_declined,
// review_queue, duplicates and photos. Each case has a library of its own.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <functional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/killed_at_record.h"
#include "support/photo_fixtures.h"
#include "../support/temp_dir.h"
#include "catalog/catalog.h"
#include "support/fresh_catalog.h"
#include "fullcopy/make.h"
#include "importer/copy_in.h"
#include "importer/import_file.h"
#include "queue/known_sources.h"
#include "importer/pair_resolve.h"
#include "library/file_guard.h"
#include "library/move_intent.h"
#include "library/own_file.h"
#include "library/placing.h"
#include "library/transfer.h"
#include "support/file_fixtures.h"
#include "support/library_consistency.h"
#include "support/meta_fixtures.h"
#include "support/raw_fixtures.h"
#include "settings/folders.h"
#include "settings/settings.h"

namespace importer_go_row_test {

namespace fs = std::filesystem;
using importer::GoPlanRow;
using importer::RowOutcome;
using Code = RowOutcome::Code;

// Serves both as the refusal a case puts on its plan row and as the text expected back. An
// ordinary decline returns it unchanged and its event appends " (lower_quality)"; a declined RAW
// carries the same refusal but must answer with a sentence of its own.
constexpr const char kLowerQuality[] =
    "Not imported: this is the same photograph at lower quality than the copy Orrerium already holds. Its details "
    "were merged into the kept copy. No second copy was written.";

// A temporary card and library, one catalog connection and one GoRun, which each call to go()
// shares. What an earlier row leaves in the run (tallies, look-alike index, listed sources) is
// therefore still there for the next one. Member order matters: card and lib are built from dir,
// and the reverse order of destruction closes the connection before the folder is removed.
struct Env {
    testing_support::TempDir dir;
    fs::path card = dir / "card";
    fs::path lib = dir / "lib";
    importer::GoRun run;
    catalog::Connection c;

    Env() {
        fs::create_directories(card);
        settings::Settings s;
        s.library_root = lib.string();
        // With this layout and the EXIF date that jpeg() writes, an imported file lands under
        // 2024/03, which is the path the first case compares.
        s.library_layout = "yyyy_mm";
        run.library_root = lib;
        run.settings = s;
        run.staging_folder = *settings::staging_folder(s);
        run.thumbs_folder = *settings::thumbs_dir(s);
        // The batch and folder numbers are arbitrary but distinct, so the queries can tell which
        // one reached which column: the first case expects "7|3" at the end of its answer, and a
        // decline stores 7 as its run_id.
        run.batch_id = 7;
        run.folder_id = 3;
        // staged_files() iterates this folder, and a directory_iterator on a missing folder
        // throws, so it has to exist before the first count.
        fs::create_directories(run.staging_folder);
        auto conn = testing_support::fresh_catalog(lib);
        // A constructor cannot use the ASSERT macros, which return from the function they stand
        // in, so a catalog that fails to open is reported by throwing.
        if (!conn) throw std::runtime_error(conn.error());
        c = std::move(*conn);
    }
    std::string q(const std::string& sql) {
        auto v = c.query_text(sql);
        EXPECT_TRUE(v) << (v ? "" : v.error()) << "\n" << sql;
        // A failed query and an SQL NULL both come back as "<null>", so a caller can compare the
        // answer without checking for an empty one. A case that expects NULL itself spells it out
        // in SQL with COALESCE.
        return v && *v ? **v : "<null>";
    }
    void exec(const std::string& sql) {
        auto ok = c.exec(sql);
        // The ASSERT leaves this helper only, not the test that called it: the test is marked
        // failed and then carries on with its next statement.
        ASSERT_TRUE(ok) << ok.error() << "\n" << sql;
    }
    // A dated JPEG of its own size on the card.
    fs::path jpeg(const std::string& name, int w, int h = 0) {
        const fs::path p = card / name;
        // Without a height the picture is 4:3, so a width of 640 gives 640x480 and 700 gives 525
        // rows. Cases where the size decides the outcome pass both numbers.
        photo_fixtures::card_jpeg(p, w, h ? h : w * 3 / 4);
        meta_fixtures::set_exif(p, [](Exiv2::ExifData& ed) {
            // The same moment as the default taken_at of library_photo() and the date in
            // library_file(), so a card file and a library photo agree on their date unless a case
            // asks for another.
            meta_fixtures::add(ed, "Exif.Photo.DateTimeOriginal", Exiv2::asciiString, "2024:03:07 10:00:00");
        });
        return p;
    }
    fs::path raw(const std::string& name) {
        const fs::path p = card / name;
        // The embedded preview is 600x400 and no EXIF date is written. That is why the case that
        // imports such a file matches its year and month folders with a digit pattern instead of
        // fixed numbers.
        picture_files::write_file(p, raw_fixtures::camera_raw(raw_fixtures::blocks_jpeg(600, 400, 95), 600, 400));
        return p;
    }
    std::string hash_of(const fs::path& p) {
        auto d = library::hash_file(p);
        EXPECT_TRUE(d);
        // A file that cannot be read gives an empty hash after the recorded failure, so the caller
        // does not dereference a missing digest.
        return d ? library::hash_hex(*d) : std::string();
    }
    // What preparing the file learns (its fingerprint), leaving nothing in staging.
    importer::StagedFile learn(const fs::path& p) {
        // Runs the real preparation step, so the hash and fingerprint a case works with are the
        // ones Go will compute for the same file.
        auto out = importer::prepare_staged_file(run, std::nullopt, p.string(), p.filename().string(), p);
        EXPECT_EQ(out.kind, importer::PrepareOutcome::Kind::Prepared) << out.sentence;
        importer::StagedFile f = std::move(*out.file);
        // A RAW is prepared where it lies, so its path is the card file itself and must not be
        // deleted; a JPEG gets a staged copy, which goes here. The returned record then still
        // names that removed copy, so callers use its hash and fingerprint, or set the path
        // themselves.
        if (f.path != p) fs::remove(f.path);
        return f;
    }
    // A library photo standing in for one imported earlier.
    int64_t library_photo(const std::string& name, std::optional<uint64_t> phash, const std::string& hash = "",
                          const std::string& taken_at = "2024-03-07 10:00:00") {
        const std::string h = hash.empty() ? std::string(64, 'e') + std::to_string(name.size()) : hash;
        // Its file is gone from a folder that is there: a missing folder would say nothing of
        // the file (a drive away for a moment), and a removal would rightly keep the photo.
        fs::create_directories(lib / "old");
        // SQLite integers are signed 64-bit, so the unsigned fingerprint is cast to the signed
        // type with the same bits; one whose top bit is set is stored as a negative number.
        exec("INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name, source_path, phash) "
             "VALUES ('" + h + "', 1, '" + taken_at + "', 2024, 3, 'old/" + name + "', '" + name + "', '/old/" + name +
             "', " + (phash ? std::to_string(static_cast<int64_t>(*phash)) : "NULL") + ")");
        const int64_t id = c.last_insert_rowid();
        // The row above goes in by plain SQL, which the run's index in memory does not see, so the
        // fingerprint is added here too. A photo without one stays out of the index, and a case
        // must then name it through the plan row.
        if (phash) run.lookalikes->index.insert(id, *phash);
        return id;
    }
    // A camera RAW dated like `jpeg` files, whose EXIF gives its sensor as `w` x `h`.
    fs::path dated_raw(const std::string& name, int w = 600, int h = 400) {
        const fs::path p = raw(name);
        meta_fixtures::set_exif(p, [&](Exiv2::ExifData& ed) {
            meta_fixtures::add(ed, "Exif.Photo.DateTimeOriginal", Exiv2::asciiString, "2024:03:07 10:00:00");
            // The defaults equal the 600x400 preview that raw() embeds, so a camera JPEG of
            // 600x400 counts as full size beside this RAW and one of 300x200 as a smaller preview.
            meta_fixtures::add(ed, "Exif.Photo.PixelXDimension", Exiv2::unsignedLong, std::to_string(w));
            meta_fixtures::add(ed, "Exif.Photo.PixelYDimension", Exiv2::unsignedLong, std::to_string(h));
        });
        return p;
    }
    // A dated RAW whose preview is far smaller than its 600x400 sensor and whose sensor data
    // nothing can develop: no Quick-View Copy can be made of it.
    fs::path undevelopable_raw(const std::string& name) {
        const fs::path p = card / name;
        // The preview is a quarter of the stated sensor size on each side, 150 against 600 and 100
        // against 400, so it cannot stand in for a full-size copy.
        picture_files::write_file(p, raw_fixtures::camera_raw(raw_fixtures::blocks_jpeg(150, 100, 95), 150, 100));
        meta_fixtures::set_exif(p, [&](Exiv2::ExifData& ed) {
            meta_fixtures::add(ed, "Exif.Photo.DateTimeOriginal", Exiv2::asciiString, "2024:03:07 10:00:00");
            meta_fixtures::add(ed, "Exif.Photo.PixelXDimension", Exiv2::unsignedLong, "600");
            meta_fixtures::add(ed, "Exif.Photo.PixelYDimension", Exiv2::unsignedLong, "400");
        });
        return p;
    }
    // A library photo with its file: a copy of `from` under old/, its recorded pixel size and
    // the fingerprint under which the run's index knows it.
    int64_t library_file(const std::string& name, const fs::path& from, std::optional<int> w, std::optional<int> h,
                         uint64_t phash) {
        fs::create_directories(lib / "old");
        // copy_file throws when the target is already there, so a name can be used once per
        // library. The original on the card stays, and a case that wants the library copy alone
        // removes it afterwards.
        fs::copy_file(from, lib / "old" / name);
        // An unknown dimension becomes SQL NULL; the cases pass none for a RAW and the real
        // numbers for a JPEG.
        const auto num = [](std::optional<int> v) { return v ? std::to_string(*v) : std::string("NULL"); };
        exec("INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name, source_path, phash, "
             "width, height) VALUES ('" + hash_of(from) + "', " + std::to_string(fs::file_size(from)) +
             ", '2024-03-07 10:00:00', 2024, 3, 'old/" + name + "', '" + name + "', '/old/" + name + "', " +
             std::to_string(static_cast<int64_t>(phash)) + ", " + num(w) + ", " + num(h) + ")");
        const int64_t id = c.last_insert_rowid();
        // The fingerprint is the caller's, not one computed from the copied file. The pair cases
        // pass that of the arriving file, so the two agree exactly and the pairing does not depend
        // on how alike the generated pictures are.
        run.lookalikes->index.insert(id, phash);
        return id;
    }
    GoPlanRow row(const fs::path& p, const std::string& action, bool embedded = false) {
        // The file is hashed here and again below, so it must exist and already have its final
        // bytes: EXIF written after this call would leave the plan with a hash the file no longer
        // has.
        exec("INSERT INTO dup_plan_files(plan_id, role, dir_id, name, action, hash, has_embedded_original) VALUES (1, "
             "'original', 1, '" + p.filename().string() + "', '" + action + "', '" + hash_of(p) + "', " +
             (embedded ? "1" : "0") + ")");
        GoPlanRow r;
        // Taken straight after the INSERT, before another statement can change the last row id.
        // The cases use it to check that the plan row was linked to its photo.
        r.id = c.last_insert_rowid();
        r.action = action;
        r.hash = hash_of(p);
        r.name = p.filename().string();
        r.source_path = p;
        // The match (steward_photo_id) and the refusal sentence are left unset, and a case that
        // needs them fills them in on the returned struct. They are not written to the
        // dup_plan_files row.
        return r;
    }
    RowOutcome go(const GoPlanRow& r) { return importer::go_row(run, c, r); }
    std::size_t staged_files() {
        std::size_t n = 0;
        // Looks at the top level only and counts regular files, so a subfolder does not raise the
        // number. Cases expect 0, as a finished row must leave no staged copy behind.
        for (const auto& e : fs::directory_iterator(run.staging_folder)) n += e.is_regular_file() ? 1 : 0;
        return n;
    }
};

// The four counts stand in the order the cases write them: {1, 0, 0, 0} is one import and {0, 0,
// 0, 1} one decline.
struct Tallies {
    uint64_t imported = 0, held = 0, replaced = 0, declined = 0;
    bool operator==(const Tallies&) const = default;
};
Tallies tallies(const importer::GoRun& r) { return {r.imported, r.held, r.replaced, r.declined}; }
// Lets GoogleTest print the counts by name when two sets of tallies differ, where it would
// otherwise show raw bytes.
std::ostream& operator<<(std::ostream& o, const Tallies& t) {
    return o << "imported " << t.imported << ", held " << t.held << ", replaced " << t.replaced << ", declined "
             << t.declined;
}

// One row of the table behind GoRow. The setup builds the files, the catalog rows and the plan
// row; the other fields say what a single go() on that row must return, raise and leave behind.
struct Case {
    const char* label;
    std::function<GoPlanRow(Env&)> setup;  // earlier rows it needs run here, before the tallies are read
    Code code;
    // Compared as a prefix, so a case may give the start of a sentence whose end varies, or the
    // whole sentence.
    std::string text_start;
    // What the row under test adds, not the run's totals: an import made inside the setup is
    // already in the tallies when they are first read.
    Tallies raised;
    std::vector<std::pair<std::string, std::string>> sql;  // query, answer ("{row}" and "{p}" filled in)
    // Runs after the queries, for checks that SQL cannot make, such as which files exist. As the
    // tallies have been compared by then, it may send further rows through go(), as the second
    // held copy does. Left empty, it is skipped.
    std::function<void(Env&, const GoPlanRow&)> extra = {};
};

// The setup writes it and fill() reads it later, so it has to outlive the setup's lambda. The
// table test sets it back to 0 before each case; otherwise a case that forgot to set it would be
// checked against the photo id of the case before.
int64_t g_matched = 0;  // the library photo a case's row points at, for "{p}" in its queries

// Applied to the expected answers as well as the queries, since an answer may name the photo too,
// as in "75% like photo {p}".
std::string fill(std::string sql, const GoPlanRow& row) {
    for (auto [key, value] : {std::pair{std::string("{row}"), std::to_string(row.id)},
                              std::pair{std::string("{p}"), std::to_string(g_matched)}})
        for (auto at = sql.find(key); at != std::string::npos; at = sql.find(key)) sql.replace(at, key.size(), value);
    // Each search starts again from the front and still ends, because the digits put in cannot
    // contain a key in braces.
    return sql;
}

// A static inside a function, built on the first call. The test body and the instantiation both
// reach the table through here, so neither can meet it half built, whatever the order of static
// initialisation.
const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        {"import_new files the file, links the row and carries the embedded-original flag",
         [](Env& e) { return e.row(e.jpeg("IMG_0001.jpg", 640), "import_new", true); }, Code::Done,
         importer::kImportedText, {1, 0, 0, 0},
         {{"SELECT rel_path || '|' || has_embedded_original || '|' || batch_id || '|' || folder_id FROM photos",
           "Photographs/Originals/2024/03/IMG_0001.jpg|1|7|3"},
          {"SELECT photo_id = (SELECT id FROM photos) FROM dup_plan_files WHERE id={row}", "1"},
          {"SELECT COUNT(*) FROM review_queue", "0"}},
         [](Env& e, const GoPlanRow&) {
             // The bytes must have moved out of staging, while the card file stays and is not
             // listed among the moved sources: the import is a copy.
             EXPECT_EQ(e.staged_files(), 0u);
             EXPECT_TRUE(fs::exists(e.card / "IMG_0001.jpg"));
             EXPECT_TRUE(e.run.moved_sources.empty());
         }},
        {"hold_review moves the file into the review area, matched with its likeness",
         [](Env& e) {
             const auto p = e.jpeg("IMG_0002.jpg", 600);
             // Flipping the low 16 of the 64 fingerprint bits leaves 48 that agree, and 48 / 64 is
             // the 75 per cent expected in review_queue and in the event.
             g_matched = e.library_photo("other.jpg", *e.learn(p).phash ^ 0xFFFFull);
             auto r = e.row(p, "hold_review");
             // Go takes the match from the plan row, and the next case leaves this unset to show
             // what a hold without a match stores.
             r.steward_photo_id = g_matched;
             return r;
         },
         Code::Done, importer::kHeldText, {0, 1, 0, 0},
         {{"SELECT match_photo_id = {p} AND likeness = 75 AND held_rel_path LIKE '.orrerium/review/%.jpg' AND "
           "raw_linked = 0 AND folder_id = 3 FROM review_queue",
           "1"},
          {"SELECT reason FROM photo_events WHERE kind='held'", "held for review \u2014 75% like photo {p}"},
          {"SELECT COUNT(*) FROM photos", "1"}},
         [](Env& e, const GoPlanRow&) {
             // held_rel_path is relative to the library root, so it has to be joined to it before
             // the file can be looked up.
             EXPECT_TRUE(fs::is_regular_file(e.lib / e.q("SELECT held_rel_path FROM review_queue")));
             EXPECT_EQ(e.staged_files(), 0u);
         }},
        {"a hold that matched no photo stores no match and its event names none",
         [](Env& e) { return e.row(e.jpeg("IMG_0003.jpg", 560), "hold_review"); }, Code::Done, importer::kHeldText,
         {0, 1, 0, 0},
         {{"SELECT COALESCE(match_photo_id, 'null') || '|' || likeness FROM review_queue", "null|0"},
          {"SELECT reason FROM photo_events WHERE kind='held'",
           "held for review \u2014 no library photo was named as its match"}},
         [](Env& e, const GoPlanRow& first) {
             // The same bytes from elsewhere land beside the first under a numbered variant.
             fs::create_directories(e.card / "again");
             // The same bytes give the same hash, and held files are named by their hash, so the
             // second one collides with the first and must take the "_0001" suffix instead of
             // overwriting it.
             fs::copy_file(e.card / "IMG_0003.jpg", e.card / "again/IMG_0003.jpg");
             EXPECT_EQ(e.go(e.row(e.card / "again/IMG_0003.jpg", "hold_review")).text, importer::kHeldText);
             // The inner SELECT puts the rows in id order before group_concat joins them; without
             // it the order of the two names would be left to SQLite.
             EXPECT_EQ(e.q("SELECT group_concat(held_rel_path, ',') FROM (SELECT held_rel_path FROM review_queue "
                           "ORDER BY id)"),
                       ".orrerium/review/" + *first.hash + ".jpg,.orrerium/review/" + *first.hash + "_0001.jpg");
         }},
        {"import_replace takes the library photo's place when the keep rule prefers the newcomer",
         [](Env& e) {
             const auto p = e.jpeg("IMG_0004.jpg", 700);
             // Same fingerprint as the newcomer, but recorded with a size of 1 byte, no dimensions
             // and no file on disk. The 700x525 newcomer wins, and as there is no old file to put
             // away, duplicates stays empty.
             g_matched = e.library_photo("small.jpg", *e.learn(p).phash);
             auto r = e.row(p, "import_replace");
             r.steward_photo_id = g_matched;
             return r;
         },
         Code::Done, "Imported as the best copy", {0, 0, 1, 0},
         {{"SELECT COUNT(*) FROM review_queue", "0"},
          {"SELECT COUNT(*) FROM photos WHERE id = {p}", "0"},
          {"SELECT COUNT(*) FROM photos", "1"},
          {"SELECT COUNT(*) FROM duplicates", "0"}}},
        {"import_replace holds the file when the keep rule prefers the library photo, and archives nothing",
         [](Env& e) {
             const auto p = e.jpeg("IMG_0014.jpg", 700);
             g_matched = e.library_photo("big.jpg", *e.learn(p).phash);
             // The library photo needs a real file here, of the 5000 bytes its row is about to
             // claim, so that it is a copy that can be kept.
             meta_fixtures::write_file(e.lib / "old/big.jpg", std::string(5000, 'x'));
             // 9000x6000 against the newcomer's 700x525 turns the keep rule round: the planned
             // swap must not happen, and the newcomer is held with likeness 100, because both have
             // the same fingerprint.
             e.exec("UPDATE photos SET width=9000, height=6000, size=5000 WHERE id=" + std::to_string(g_matched));
             auto r = e.row(p, "import_replace");
             r.steward_photo_id = g_matched;
             return r;
         },
         Code::Done, "Held for review: Orrerium imported this file but the swap it planned", {0, 1, 0, 0},
         {{"SELECT match_photo_id = {p} AND likeness = 100 FROM review_queue", "1"},
          {"SELECT COUNT(*) FROM duplicates", "0"},
          {"SELECT COUNT(*) FROM photos", "1"}}},
        {"decline_skip records the decline against the kept photo and lists the source in a move run",
         [](Env& e) {
             // In a move run a declined source is put on declined_sources. The row itself must not
             // remove the file, so the last check still finds it on the card.
             e.run.move = true;
             const auto p = e.jpeg("IMG_0005.jpg", 520);
             // With no fingerprint and a made-up hash, neither the index nor the bytes lead to
             // this photo; the decline can be tied to it by the plan row's steward_photo_id.
             g_matched = e.library_photo("kept.jpg", std::nullopt);
             auto r = e.row(p, "decline_skip");
             r.steward_photo_id = g_matched;
             r.refusal = kLowerQuality;
             return r;
         },
         Code::Declined, kLowerQuality, {0, 0, 0, 1},
         {{"SELECT run_id || '|' || (matched_photo_id = {p}) || '|' || disposition || '|' || harvested || '|' || "
           "reason_code FROM import_declined",
           "7|1|left_in_place|1|lower_quality"},
          // What the declined file carried and the kept photo lacked was taken into it.
          {"SELECT COUNT(*) > 0 AND SUM(from_kind = 'import') = COUNT(*) FROM meta_provenance WHERE photo_id={p}",
           "1"},
          {"SELECT reason FROM photo_events WHERE kind='duplicate'", std::string(kLowerQuality) + " (lower_quality)"}},
         [](Env& e, const GoPlanRow&) {
             // Fatal, because the next line indexes the first entry.
             ASSERT_EQ(e.run.declined_sources.size(), 1u);
             EXPECT_EQ(e.run.declined_sources[0].source_path, (e.card / "IMG_0005.jpg").string());
             // Goes with harvested = 1 in import_declined: the newcomer's details were written
             // into the kept photo, and the run has to remember that the library changed although
             // no file was added.
             EXPECT_TRUE(e.run.details_merged_into_library);
             EXPECT_TRUE(fs::exists(e.card / "IMG_0005.jpg"));
         }},
        {"a declined RAW gets its own sentence and is never listed for the Trash",
         [](Env& e) {
             // The same move run in which a declined JPEG is listed. For a RAW the list must stay
             // empty, so a move cannot carry it off.
             e.run.move = true;
             // No match is set on the row, so import_declined stores NULL for it, yet the reason
             // code is still lower_quality.
             auto r = e.row(e.raw("DSC_0005.NEF"), "decline_skip");
             r.refusal = kLowerQuality;
             return r;
         },
         Code::Declined, "Declined, and left exactly where it is:", {0, 0, 0, 1},
         {{"SELECT COALESCE(matched_photo_id,'null') || '|' || reason_code FROM import_declined", "null|lower_quality"}},
         [](Env& e, const GoPlanRow&) { EXPECT_TRUE(e.run.declined_sources.empty()); }},
        {"decline_harvest fills the held review file's empty fields and matches no photo",
         [](Env& e) {
             const auto p = e.jpeg("IMG_0006.jpg", 480);
             // The sidecar shares the picture's stem and carries a label. The held row has no
             // label but has a title, so the harvest must bring in "Red" and leave "Kept title" as
             // it is: it fills gaps and does not overwrite.
             meta_fixtures::write_file(e.card / "IMG_0006.xmp",
                                       "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
                                       "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
                                       "xmlns:xmp='http://ns.adobe.com/xap/1.0/' xmp:Label='Red'/></rdf:RDF></x:xmpmeta>");
             // The row has the hash of the card file, which makes it the held copy of the same
             // bytes. It is a review file and not a library photo, so the decline reports
             // harvested = 1 with no matched photo.
             e.exec("INSERT INTO review_queue(held_rel_path, hash, phash, size, original_name, source_path, likeness, "
                    "taken_at, year, month, label, title) VALUES ('r.jpg', '" + e.hash_of(p) +
                    "', 0, 1, 'r.jpg', '/x/r.jpg', 0, '', 2024, 3, NULL, 'Kept title')");
             auto r = e.row(p, "decline_harvest");
             r.refusal = "Not imported: a copy of this photograph is already held for review.";
             return r;
         },
         Code::Declined, "Not imported: a copy of this photograph is already held", {0, 0, 0, 1},
         {{"SELECT COALESCE(label,'null') || '|' || title FROM review_queue", "Red|Kept title"},
          {"SELECT COALESCE(matched_photo_id,'null') || '|' || harvested FROM import_declined", "null|1"}}},
        {"a harvesting decline whose file cannot be read is refused and declines nothing",
         [](Env& e) {
             e.run.archive_source = true;
             // The key 41 is the id of the plan row below, which is how Go finds an archive
             // entry's staged file. No file was written for this entry, so its details cannot be
             // read.
             e.run.staged_entries[41] = {"/cards/a.zip::IMG_0007.jpg", "IMG_0007.jpg", std::nullopt, std::nullopt};
             GoPlanRow r;
             // Built by hand, without row(), which would need a file to hash. Though refused, the
             // id must still appear in handled_rows, so the run counts the row as dealt with.
             r.id = 41;
             r.action = "decline_harvest";
             r.name = "IMG_0007.jpg";
             return r;
         },
         Code::Refused, importer::kUnreadableHarvestRefusal, {0, 0, 0, 0},
         {{"SELECT COUNT(*) FROM import_declined", "0"}},
         [](Env& e, const GoPlanRow&) { EXPECT_EQ(e.run.handled_rows, std::vector<int64_t>{41}); }},
        {"a twin earlier in the same import is declined in favour of the first photo",
         [](Env& e) {
             const auto first = e.jpeg("IMG_0008.jpg", 440);
             fs::create_directories(e.card / "copy");
             // Same bytes from another path. From the same path the answer would be "Nothing to
             // do", as in the next case, and no decline would be counted.
             fs::copy_file(first, e.card / "copy/IMG_0008 (1).jpg");
             // The first twin goes through Go inside the setup, so its import is in the starting
             // tallies and the case sees the one decline. The second row still says import_new:
             // the clash is found at Go, not by the plan.
             EXPECT_EQ(e.go(e.row(first, "import_new")).code, Code::Done);
             // Photos holds exactly one row at this point, so the query needs no condition.
             g_matched = std::stoll(e.q("SELECT id FROM photos"));
             return e.row(e.card / "copy/IMG_0008 (1).jpg", "import_new");
         },
         Code::Declined, "Declined at Go: by the time this file was copied", {0, 0, 0, 1},
         {{"SELECT (matched_photo_id = {p}) || '|' || reason_code || '|' || (source_path LIKE '%copy/IMG_0008 (1).jpg') "
           "FROM import_declined",
           "1|exact_duplicate|1"},
          {"SELECT COUNT(*) FROM photos", "1"}},
         [](Env& e, const GoPlanRow&) { EXPECT_EQ(e.staged_files(), 0u); }},
        {"a Go that walks the same source again has nothing to do",
         [](Env& e) {
             const auto p = e.jpeg("IMG_0009.jpg", 420);
             // The first pass imports the file; the row returned next names the same path and
             // bytes. Such a repeat ends as Declined but raises no tally and writes nothing to
             // import_declined, unlike a twin from another folder.
             EXPECT_EQ(e.go(e.row(p, "import_new")).code, Code::Done);
             return e.row(p, "import_new");
         },
         Code::Declined, "Nothing to do: this exact file, from this exact place", {0, 0, 0, 0},
         {{"SELECT COUNT(*) FROM photos", "1"}, {"SELECT COUNT(*) FROM import_declined", "0"}},
         [](Env& e, const GoPlanRow&) { EXPECT_EQ(e.staged_files(), 0u); }},
        {"a vanished library copy is put back into its old catalog entry",
         [](Env& e) {
             const auto p = e.jpeg("IMG_0010.jpg", 400);
             EXPECT_EQ(e.go(e.row(p, "import_new")).code, Code::Done);
             g_matched = std::stoll(e.q("SELECT id FROM photos"));
             // Removes the file and leaves its row, which is what a lost library copy looks like
             // to Go. The file must come back under the same photo id, and it counts as an import
             // although no photo is added.
             fs::remove(e.lib / e.q("SELECT rel_path FROM photos"));
             return e.row(p, "import_new");
         },
         Code::Done, "Restored: Orrerium already had this photograph", {1, 0, 0, 0},
         {{"SELECT COUNT(*) || '|' || (id = {p}) FROM photos", "1|1"},
          {"SELECT reason FROM photo_events WHERE kind='restored' AND photo_id={p}",
           "its library copy had gone missing; the same file was re-imported from the source folder and verified "
           "byte for byte"},
          {"SELECT photo_id = {p} FROM dup_plan_files WHERE id={row}", "1"}},
         [](Env& e, const GoPlanRow&) {
             const fs::path back = e.lib / e.q("SELECT rel_path FROM photos");
             // Checks the bytes on disk against the catalog, since a restored file of other
             // content would satisfy the path alone.
             EXPECT_EQ(e.hash_of(back), e.q("SELECT hash FROM photos"));
         }},
        {"a RAW read where it lies is copied in, proven, and its own file left as it was",
         [](Env& e) { return e.row(e.raw("DSC_0011.NEF"), "import_new"); }, Code::Done, importer::kImportedRawText,
         {1, 0, 0, 0},
         {{"SELECT raw_linked || '|' || (original_abs_path = source_path) || '|' || "
           "(rel_path GLOB 'Photographs/Originals/[0-9][0-9][0-9][0-9]/[0-9][0-9]/DSC_0011.NEF') FROM photos",
           "0|1|1"},
          {"SELECT reason FROM photo_events WHERE kind='imported'",
           "imported by copying the RAW into the library \u2014 the source file was copied, never moved"}},
         [](Env& e, const GoPlanRow& r) {
             EXPECT_TRUE(fs::exists(e.card / "DSC_0011.NEF"));
             // Compares the library copy with the hash the plan took from the card, so the copy is
             // proven against the source and not against what the import recorded.
             EXPECT_EQ(e.hash_of(e.lib / e.q("SELECT rel_path FROM photos")), *r.hash);
         }},
        {"a RAW whose bytes are only held for review is recorded where it lies, not reported imported",
         [](Env& e) {
             const auto p = e.raw("DSC_0012.NEF");
             // The held entry has this RAW's hash but another name and source, so the bytes are
             // what match. The RAW stays on the card: duplicates stores its own path as
             // archive_path with raw_linked = 1, and the row counts as declined.
             e.exec("INSERT INTO review_queue(held_rel_path, hash, phash, size, original_name, source_path, likeness, "
                    "taken_at, year, month) VALUES ('h.NEF', '" + e.hash_of(p) +
                    "', 0, 1, 'h.NEF', '/elsewhere/h.NEF', 0, '', 2024, 3)");
             return e.row(p, "import_new");
         },
         Code::Declined, "Recorded, not imported: Orrerium already holds these exact bytes", {0, 0, 0, 1},
         {{"SELECT raw_linked || '|' || (archive_path = source_path) || '|' || batch_id FROM duplicates", "1|1|7"},
          {"SELECT COUNT(*) FROM photos", "0"},
          {"SELECT reason FROM photo_events WHERE kind='duplicate'",
           "an exact byte-duplicate of a RAW already known \u2014 recorded where it lies, nothing was moved"}}},
        {"a RAW that looks like a library photo is held where it lies, not reported imported",
         [](Env& e) {
             const auto p = e.raw("DSC_0013.NEF");
             // The fingerprint is identical, hence likeness 100, while name and date differ, so
             // the two are not taken for a RAW and its camera JPEG.
             g_matched = e.library_photo("landscape.jpg", *e.learn(p).phash, "", "2019-01-01 00:00:00");
             auto r = e.row(p, "hold_review");
             r.steward_photo_id = g_matched;
             return r;
         },
         Code::Done, "Held for review where it lies:", {0, 1, 0, 0},
         {{"SELECT held_rel_path || '|' || raw_linked || '|' || (match_photo_id = {p}) || '|' || likeness FROM "
           "review_queue",
           "|1|1|100"},
          {"SELECT COUNT(*) FROM photos", "1"}},
         [](Env& e, const GoPlanRow&) {
             // A held RAW is recorded by reference: held_rel_path is empty, raw_linked is 1, the
             // file stays on the card and the review folder is not even created.
             EXPECT_TRUE(fs::exists(e.card / "DSC_0013.NEF"));
             EXPECT_FALSE(fs::exists(e.lib / ".orrerium/review"));
         }},
        {"a file whose RAW partner cannot be judged is found as the pair sibling and imported as its own, never held",
         [](Env& e) {
             const auto p = e.jpeg("IMG_0014.jpg", 380);
             // Name stem, date and fingerprint all fit a pair, but the CR2 exists as a row without
             // a file, so there is nothing to judge the JPEG against.
             g_matched = e.library_photo("IMG_0014.CR2", *e.learn(p).phash);
             e.exec("UPDATE photos SET title='Pier' WHERE id=" + std::to_string(g_matched));
             return e.row(p, "import_new");
         },
         Code::Done, importer::kImportedText, {1, 0, 0, 0},
         {{"SELECT COUNT(*) FROM photos", "2"},
          {"SELECT COUNT(*) FROM review_queue", "0"},
          {"SELECT COUNT(*) FROM dup_groups", "0"},
          // Not a pair after all: each photo takes what the other has and it lacks.
          {"SELECT title FROM photos WHERE id<>{p}", "Pier"}},
         [](Env& e, const GoPlanRow&) {
             // Asks the two lookups directly after the import. The pair lookup must still name the
             // CR2, so the row was imported because the pair could not be judged, not because the
             // partner was missed.
             importer::StagedFile f = e.learn(e.card / "IMG_0014.jpg");
             EXPECT_EQ(importer::pair_sibling_candidate(e.c, *e.run.lookalikes, f, false), g_matched);
             // Its own partner is never the look-alike a RAW or JPEG is held against.
             const auto like = importer::lookalike_candidates(e.c, *e.run.lookalikes, 90, f, false);
             // No candidate at all is fine, and so is another photo; what must not come back is
             // the partner, or the JPEG could be held for review against its own RAW.
             EXPECT_TRUE(!like || like->id != g_matched);
         }},
        {"a RAW arriving beside its full-size camera JPEG takes that JPEG as its Quick-View Copy",
         [](Env& e) {
             const auto p = e.dated_raw("DSC_0020.NEF");
             const auto jpeg = e.jpeg("DSC_0020.JPG", 600, 400);
             // The JPEG is already in the library at the full 600x400, filed under the RAW's
             // fingerprint so that the two are found as a pair.
             const int64_t j = e.library_file("DSC_0020.JPG", jpeg, 600, 400, *e.learn(p).phash);
             e.exec("UPDATE photos SET title='Harbour' WHERE id=" + std::to_string(j));
             // The library copy exists by now. With the card's JPEG gone, the Quick-View Copy can
             // come from the library's file alone.
             fs::remove(jpeg);
             return e.row(p, "import_new");
         },
         Code::Done, importer::kImportedRawText, {1, 0, 0, 0},
         {{"SELECT original_name || '|' || title FROM photos", "DSC_0020.NEF|Harbour"},
          {"SELECT (rel_path LIKE '%.camera.jpg') || '|' || (photo_id = (SELECT id FROM photos)) FROM artifacts "
           "WHERE tier='full'",
           "1|1"},
          {"SELECT photo_id = (SELECT id FROM photos) FROM dup_plan_files WHERE id={row}", "1"}},
         [](Env& e, const GoPlanRow&) {
             const fs::path copy = e.lib / e.q("SELECT rel_path FROM artifacts WHERE tier='full'");
             EXPECT_TRUE(fs::is_regular_file(copy));
             // The JPEG was moved, not copied: its old place is empty, its photo row is gone, its
             // title "Harbour" went to the RAW, and the file now serves as the "full" artifact.
             EXPECT_FALSE(fs::exists(e.lib / "old/DSC_0020.JPG"));
             EXPECT_TRUE(fs::exists(e.card / "DSC_0020.NEF"));
         }},
        {"a camera JPEG arriving beside its RAW becomes the RAW's Quick-View Copy, not a second photo",
         [](Env& e) {
             const auto p = e.jpeg("DSC_0021.JPG", 600, 400);
             // Written before row() hashes the file, because a changed tag changes the bytes. The
             // artist is how the queries see that the JPEG's details reached the RAW's row, with
             // "import" recorded as their origin.
             meta_fixtures::set_exif(p, [](Exiv2::ExifData& ed) {
                 meta_fixtures::add(ed, "Exif.Image.Artist", Exiv2::asciiString, "Ann");
             });
             const auto raw = e.dated_raw("DSC_0021.NEF");
             // The RAW stands in the library with no recorded width or height, so full size has to
             // be judged from the RAW file and not from its row.
             g_matched = e.library_file("DSC_0021.NEF", raw, std::nullopt, std::nullopt, *e.learn(p).phash);
             return e.row(p, "import_new");
         },
         Code::Done, importer::kJoinedPairText, {1, 0, 0, 0},
         {{"SELECT COUNT(*) || '|' || artist FROM photos", "1|Ann"},
          {"SELECT (rel_path LIKE '%.camera.jpg') || '|' || (photo_id = {p}) FROM artifacts WHERE tier='full'", "1|1"},
          // The placed camera JPEG carries the RAW photo's details as XMP, like every JPEG copy.
          {"SELECT xmp_fp IS NOT NULL FROM artifacts WHERE tier='full'", "1"},
          {"SELECT photo_id = {p} FROM dup_plan_files WHERE id={row}", "1"},
          {"SELECT from_kind || '|' || (from_path LIKE '%card/DSC_0021.JPG') FROM meta_provenance WHERE "
           "field='artist'",
           "import|1"}},
         [](Env& e, const GoPlanRow&) {
             EXPECT_TRUE(fs::is_regular_file(e.lib / e.q("SELECT rel_path FROM artifacts WHERE tier='full'")));
             // The copy that became the artifact was the staged one, so the user's JPEG remains on
             // the card while staging is empty.
             EXPECT_TRUE(fs::exists(e.card / "DSC_0021.JPG"));
             EXPECT_EQ(e.staged_files(), 0u);
         }},
        {"a RAW arriving beside a smaller camera preview gets its Quick-View Copy and the preview is archived",
         [](Env& e) {
             const auto p = e.dated_raw("DSC_0022.NEF");
             // Half the RAW's 600x400 on each side, so it is too small to serve as the Quick-View
             // Copy. One is made from the RAW, and after that the preview can go to the archive.
             const auto jpeg = e.jpeg("DSC_0022.JPG", 300, 200);
             const int64_t j = e.library_file("DSC_0022.JPG", jpeg, 300, 200, *e.learn(p).phash);
             e.exec("UPDATE photos SET title='Dunes' WHERE id=" + std::to_string(j));
             fs::remove(jpeg);
             return e.row(p, "import_new");
         },
         Code::Done, importer::kImportedRawText, {1, 0, 0, 0},
         {{"SELECT original_name || '|' || title FROM photos", "DSC_0022.NEF|Dunes"},
          {"SELECT photo_id = (SELECT id FROM photos) FROM artifacts WHERE tier='full'", "1"},
          {"SELECT original_name || '|' || (matched_photo_id = (SELECT id FROM photos)) FROM duplicates",
           "DSC_0022.JPG|1"}},
         [](Env& e, const GoPlanRow&) {
             EXPECT_TRUE(fs::is_regular_file(e.lib / e.q("SELECT rel_path FROM artifacts WHERE tier='full'")));
             EXPECT_FALSE(fs::exists(e.lib / "old/DSC_0022.JPG"));
             // archive_path is used as it stands, without the library root in front, unlike the
             // relative paths in photos and artifacts.
             EXPECT_TRUE(fs::is_regular_file(e.q("SELECT archive_path FROM duplicates")));
             // The archived preview is no longer a look-alike candidate; the RAW is.
             EXPECT_EQ(e.run.lookalikes->index.size(), 1u);
         }},
        {"a RAW that cannot be developed arriving beside a smaller preview leaves both, each with the other's details",
         [](Env& e) {
             const auto p = e.undevelopable_raw("DSC_0025.NEF");
             meta_fixtures::set_exif(p, [](Exiv2::ExifData& ed) {
                 // Each side has one detail the other lacks, the artist in the RAW and the title
                 // "Dunes" on the JPEG's row. The expected answer shows both on both photos.
                 meta_fixtures::add(ed, "Exif.Image.Artist", Exiv2::asciiString, "Ann");
             });
             const auto jpeg = e.jpeg("DSC_0025.JPG", 300, 200);
             g_matched = e.library_file("DSC_0025.JPG", jpeg, 300, 200, *e.learn(p).phash);
             e.exec("UPDATE photos SET title='Dunes' WHERE id=" + std::to_string(g_matched));
             // Without a Quick-View Copy to replace it, the preview is the one viewable picture of
             // this shot, so it must stay in the library: no "full" artifact, nothing in
             // duplicates, and the file under old/ still in place.
             fs::remove(jpeg);
             return e.row(p, "import_new");
         },
         Code::Done, importer::kImportedRawText, {1, 0, 0, 0},
         {{"SELECT group_concat(original_name || ':' || COALESCE(title, '') || ':' || COALESCE(artist, ''), ',') "
           "FROM (SELECT * FROM photos ORDER BY id)",
           "DSC_0025.JPG:Dunes:Ann,DSC_0025.NEF:Dunes:Ann"},
          {"SELECT COUNT(*) FROM artifacts WHERE tier='full'", "0"},
          {"SELECT COUNT(*) FROM duplicates", "0"}},
         [](Env& e, const GoPlanRow&) { EXPECT_TRUE(fs::exists(e.lib / "old/DSC_0025.JPG")); }},
        {"a smaller camera preview arriving beside its RAW is archived once the RAW has its Quick-View Copy",
         [](Env& e) {
             // The same sizes as in the DSC_0022 case but in the other order of arrival: here the
             // RAW is in the library and the preview comes in. The result must be the same, one
             // photo with its copy and an archived preview.
             const auto p = e.jpeg("DSC_0023.JPG", 300, 200);
             meta_fixtures::set_exif(p, [](Exiv2::ExifData& ed) {
                 meta_fixtures::add(ed, "Exif.Image.Artist", Exiv2::asciiString, "Ann");
             });
             const auto raw = e.dated_raw("DSC_0023.NEF");
             g_matched = e.library_file("DSC_0023.NEF", raw, std::nullopt, std::nullopt, *e.learn(p).phash);
             return e.row(p, "import_new");
         },
         Code::Done, importer::kJoinedPairText, {1, 0, 0, 0},
         {{"SELECT COUNT(*) || '|' || artist FROM photos", "1|Ann"},
          {"SELECT photo_id = {p} FROM artifacts WHERE tier='full'", "1"},
          {"SELECT original_name || '|' || (matched_photo_id = {p}) FROM duplicates", "DSC_0023.JPG|1"},
          {"SELECT photo_id = {p} FROM dup_plan_files WHERE id={row}", "1"}},
         [](Env& e, const GoPlanRow&) {
             EXPECT_TRUE(fs::is_regular_file(e.lib / e.q("SELECT rel_path FROM artifacts WHERE tier='full'")));
             const fs::path archived = e.q("SELECT archive_path FROM duplicates");
             // Checks the start of the archived name up to the underscore: the original stem is
             // kept and something is added after it, so the full name is not fixed here.
             EXPECT_EQ(archived.filename().string().rfind("DSC_0023_", 0), 0u) << archived;
             EXPECT_TRUE(fs::is_regular_file(archived));
             EXPECT_TRUE(fs::exists(e.card / "DSC_0023.JPG"));  // the user's own file stays where it was
             EXPECT_EQ(e.staged_files(), 0u);
         }},
        {"a smaller camera preview whose RAW cannot be developed is kept as its own photo",
         [](Env& e) {
             const auto p = e.jpeg("DSC_0026.JPG", 300, 200);
             // The counterpart of DSC_0025 with the preview arriving second. The outcome is
             // kImportedText and not the joined-pair text, because the preview becomes a photo of
             // its own.
             const auto raw = e.undevelopable_raw("DSC_0026.NEF");
             g_matched = e.library_file("DSC_0026.NEF", raw, std::nullopt, std::nullopt, *e.learn(p).phash);
             return e.row(p, "import_new");
         },
         Code::Done, importer::kImportedText, {1, 0, 0, 0},
         {{"SELECT COUNT(*) FROM photos", "2"},
          {"SELECT COUNT(*) FROM artifacts WHERE tier='full'", "0"},
          {"SELECT COUNT(*) FROM duplicates", "0"}}},
        {"a JPEG whose writer names an image editor is an edit: both stay, grouped with the RAW first",
         [](Env& e) {
             const auto p = e.jpeg("DSC_0024.JPG", 600, 400);
             meta_fixtures::set_exif(p, [](Exiv2::ExifData& ed) {
                 // The size is the RAW's own 600x400, which in the DSC_0021 case made the JPEG a
                 // Quick-View Copy. The Software tag is what turns it into an edit, so both photos
                 // stay in one open group with the RAW as first member.
                 meta_fixtures::add(ed, "Exif.Image.Software", Exiv2::asciiString, "Adobe Photoshop 25.0");
             });
             const auto raw = e.dated_raw("DSC_0024.NEF");
             g_matched = e.library_file("DSC_0024.NEF", raw, std::nullopt, std::nullopt, *e.learn(p).phash);
             return e.row(p, "import_new");
         },
         Code::Done, importer::kImportedText, {1, 0, 0, 0},
         {{"SELECT COUNT(*) FROM photos", "2"},
          {"SELECT kind || '|' || threshold || '|' || note || '|' || COALESCE(resolved_at, 'open') FROM dup_groups",
           "similar|100|edited_derivative|open"},
          {"SELECT group_concat(format || ':' || likeness, ',') FROM (SELECT * FROM dup_members ORDER BY rowid)",
           "nef:100,jpg:100"},
          {"SELECT photo_id = {p} FROM dup_members ORDER BY rowid LIMIT 1", "1"},
          {"SELECT software FROM photos WHERE id={p}", "Adobe Photoshop 25.0"}}},
        {"an action Go has no meaning for is refused, also one differing only in case",
         [](Env& e) {
             // The catalog itself accepts no such action; a row read from an older plan could carry one.
             GoPlanRow r = e.row(e.jpeg("IMG_0015.jpg", 360), "import_new");
             // Changed on the struct alone, so the stored plan row still says import_new. Go acts
             // on the struct it is given, and the comparison must be exact: a tolerant one would
             // import the file.
             r.action = "Import_New";
             return r;
         },
         Code::Refused,
         importer::kNoMeaningRefusal, {0, 0, 0, 0}, {{"SELECT COUNT(*) FROM photos", "0"}}},
        {"an undecided row is refused",
         [](Env& e) { return e.row(e.jpeg("IMG_0016.jpg", 340), "undecided"); }, Code::Refused,
         importer::kUndecidedRefusal, {0, 0, 0, 0}, {}},
    };
    return all;
}

// The parameter is an index into cases(), so GoogleTest shows a number in the test's name; the
// label in the trace says which case it was.
class GoRow : public ::testing::TestWithParam<std::size_t> {};

TEST_P(GoRow, EndsAsThePlanAndTheCatalogSay) {
    const Case& k = cases()[GetParam()];
    SCOPED_TRACE(k.label);
    Env e;
    g_matched = 0;
    const GoPlanRow row = k.setup(e);
    // Must follow the setup, which may already have sent rows through Go. In the twin case the
    // imported count is 1 here and still 1 afterwards, so just the decline shows.
    const Tallies before = tallies(e.run);
    const RowOutcome out = e.go(row);
    // Compared as integers so that a failure prints the two values, with the sentence Go gave
    // beside them.
    EXPECT_EQ(static_cast<int>(out.code), static_cast<int>(k.code)) << out.text;
    // rfind with position 0 can match at the very start or not at all, so this is a prefix test.
    EXPECT_EQ(out.text.rfind(k.text_start, 0), 0u) << out.text;
    const Tallies after = tallies(e.run);
    // The counts are unsigned, so a tally that went down would wrap to a huge number and fail the
    // comparison instead of passing unnoticed.
    EXPECT_EQ((Tallies{after.imported - before.imported, after.held - before.held, after.replaced - before.replaced,
                       after.declined - before.declined}),
              k.raised);
    for (const auto& [sql, want] : k.sql) EXPECT_EQ(e.q(fill(sql, row)), fill(want, row)) << sql;
    if (k.extra) k.extra(e, row);
}

// The end of the range is exclusive, so the indices run from 0 to size() - 1 and a case added to
// the table is picked up without a change here.
INSTANTIATE_TEST_SUITE_P(Rows, GoRow, ::testing::Range<std::size_t>(0, cases().size()));

// A vanished library copy put back from a staging folder on another drive, the program killed
// when its copy is proven under its staging name and handed to the record: the next launch
// removes that copy by what the import recorded. Nothing is left in the library that no record
// names, the photo's row still names its old place, and the library holds no discrepancy the
// test did not make itself (the vanished copy).
TEST(GoRowKill, AVanishedCopyPutBackFromAnotherDriveAndKilledAtItsRecordLeavesNothingUnrecorded) {
    Env e;
    file_fixtures::OtherVolumeDir other(e.dir.path());
    // The test needs two file systems, because a rename cannot cross from one to another and the
    // copy has to be made anew inside the library. An empty path means no second one was found,
    // and the test is skipped.
    if (other.path().empty()) GTEST_SKIP() << "/dev/shm is not a second file system here";
    const auto p = e.jpeg("IMG_0010.jpg", 400);
    ASSERT_EQ(e.go(e.row(p, "import_new")).code, Code::Done);
    const std::string rel = e.q("SELECT rel_path FROM photos");
    fs::remove(e.lib / rel);
    const GoPlanRow again = e.row(p, "import_new");
    // Changed after the first import, so that import uses the ordinary staging folder and just the
    // restore has to cross drives.
    e.run.staging_folder = other / "Staging";
    fs::create_directories(e.run.staging_folder);
    // Taken with the file already missing, so the list contains the discrepancy the test made
    // itself. Comparing against it at the end shows that the kill and the repair added none.
    const auto before = testing_support::library_discrepancies(e.lib, e.run.settings);
    // An SQLite connection must not be carried over into a forked process, so it is closed first
    // and the catalog is opened again once the repair is done.
    e.c = catalog::Connection{};  // the child works on a connection of its own
    const auto recovered = testing_support::killed_at_the_record_then_repaired(
        e.lib, e.run.settings, [&](catalog::Connection& conn) { (void)importer::go_row(e.run, conn, again); });
    // Stops here if the helper recorded a failure, since the checks below would then describe a
    // run that did not take place.
    ASSERT_FALSE(HasFailure());
    auto reopened = catalog::open_catalog(e.lib);
    ASSERT_TRUE(reopened) << reopened.error();
    e.c = std::move(*reopened);
    // One recorded placement taken back and none stuck. The emptied file_intents table then shows
    // that the repair finished its record, and so will not act on it again at a later launch.
    EXPECT_EQ(recovered.reversed, 1) << fmt::format("{}", fmt::join(recovered.notes, "\n"));
    EXPECT_EQ(recovered.stuck, 0);
    EXPECT_EQ(e.q("SELECT COUNT(*) FROM file_intents"), "0");
    EXPECT_EQ(e.q("SELECT rel_path FROM photos"), rel);
    // Walks the whole library, because the half-placed copy stands in the photo's folder under a
    // staging name and not in the staging folder.
    for (const auto& f : fs::recursive_directory_iterator(e.lib))
        EXPECT_FALSE(own_file::is_staging_name(f.path().filename().string())) << f.path();
    // The kill came before the rows were committed, so the restore must count as not done: the
    // place stays empty, ready for another try.
    EXPECT_FALSE(fs::exists(e.lib / rel));
    EXPECT_EQ(testing_support::library_discrepancies(e.lib, e.run.settings), before);
}

// A vanished library copy put back, the program killed once the rows that take it back have
// committed: the placement's record ends with them, so the next launch leaves the file, which
// the row names and whose bytes it records, where it is rather than take it back as unrowed
// (and remove it with the run's staging copies).
TEST(GoRowKill, AVanishedCopyPutBackAndKilledAfterItsRowsStaysPutBack) {
    Env e;
    const auto p = e.jpeg("IMG_0013.jpg", 400);
    ASSERT_EQ(e.go(e.row(p, "import_new")).code, Code::Done);
    const std::string rel = e.q("SELECT rel_path FROM photos");
    const std::string hash = e.q("SELECT hash FROM photos");
    fs::remove(e.lib / rel);
    const GoPlanRow again = e.row(p, "import_new");
    testing_support::ConsistencyCheck check;
    check.checkpoint(e.lib, e.run.settings);
    e.c = catalog::Connection{};  // the child works on a connection of its own
    // The kill is tied to the insert of an "original_copy" artifact row. By then the file stands
    // in its place and the photo's rows have committed, which is the other side of the moment the
    // test above stops at.
    const auto recovered = testing_support::killed_at_the_write_then_repaired(
        e.lib, e.run.settings, "BEFORE INSERT ON artifacts WHEN NEW.tier='original_copy'",
        [&](catalog::Connection& conn) { (void)importer::go_row(e.run, conn, again); });
    ASSERT_FALSE(HasFailure());
    auto reopened = catalog::open_catalog(e.lib);
    ASSERT_TRUE(reopened) << reopened.error();
    e.c = std::move(*reopened);
    EXPECT_EQ(recovered.stuck, 0) << fmt::format("{}", fmt::join(recovered.notes, "\n"));
    // An entry left here would let a later launch take the file back, although the photo's row
    // names it.
    EXPECT_EQ(e.q("SELECT COUNT(*) FROM file_intents"), "0");
    EXPECT_EQ(e.q("SELECT rel_path FROM photos"), rel);
    // Fatal, because the hash below can be taken only from a file that is there.
    ASSERT_TRUE(fs::exists(e.lib / rel));
    EXPECT_EQ(e.hash_of(e.lib / rel), hash);
    check.finish(e.lib, e.run.settings);
}

// A vanished library copy is put back only from a staged copy that still holds the bytes the
// import took its hash of: a file of other bytes at the staging name (of the same length) is
// neither moved into the library nor deleted, and the photo's place stays empty.
TEST(GoRowKill, AVanishedCopyIsPutBackOnlyFromAStagedCopyHoldingItsBytes) {
    Env e;
    const auto p = e.jpeg("IMG_0011.jpg", 400);
    ASSERT_EQ(e.go(e.row(p, "import_new")).code, Code::Done);
    const std::string rel = e.q("SELECT rel_path FROM photos");
    fs::remove(e.lib / rel);
    const GoPlanRow again = e.row(p, "import_new");
    auto prepared = importer::prepare_staged_file(e.run, std::nullopt, p.string(), p.filename().string(), p);
    ASSERT_EQ(prepared.kind, importer::PrepareOutcome::Kind::Prepared) << prepared.sentence;
    const importer::StagedFile staged = std::move(*prepared.file);
    // The staged file is about to be replaced, so it must not be the card's own file.
    ASSERT_NE(staged.path, p);
    std::string other = meta_fixtures::read_file(staged.path);
    // XOR with a non-zero mask changes the middle byte whatever it was, and the length stays the
    // same. A check of the size alone would let the altered file through; just its content gives
    // it away.
    other[other.size() / 2] = static_cast<char>(other[other.size() / 2] ^ 0x5a);
    // Removed first, so that a new file stands at the staging name and the staged one is not
    // merely rewritten.
    fs::remove(staged.path);
    meta_fixtures::write_file(staged.path, other);
    const auto before = testing_support::library_discrepancies(e.lib, e.run.settings);

    // Called directly, because go_row would prepare the source itself and so would not meet the
    // altered file.
    const auto outcome = importer::resolve_known_bytes(e.run, e.c, again.id, staged);
    // No outcome at all is accepted, and so is one other than Done. The text is read only when the
    // check fails, and then an outcome is sure to be there.
    EXPECT_FALSE(outcome && outcome->code == Code::Done) << outcome->text;
    EXPECT_FALSE(fs::exists(e.lib / rel));
    // The altered file must survive byte for byte: its content is not what the import staged, so
    // it is not the import's to delete.
    EXPECT_EQ(meta_fixtures::read_file(staged.path), other);
    EXPECT_EQ(e.q("SELECT rel_path FROM photos"), rel);
    EXPECT_EQ(e.q("SELECT COUNT(*) FROM file_intents"), "0");
    EXPECT_EQ(testing_support::library_discrepancies(e.lib, e.run.settings), before);
}

// A vanished library copy put back whose thumbnail stands under a name of its own (another
// program's file holds the content's name): the photo keeps the thumbnail its row names, and
// no second one is made beside it that would leave the first with no row.
TEST(GoRowKill, AVanishedCopyPutBackKeepsTheThumbnailItsRowNames) {
    Env e;
    const auto p = e.jpeg("IMG_0012.jpg", 400);
    // The name a thumbnail would normally get follows from the content hash, so the hash has to be
    // learned before the import to occupy that name first.
    const fs::path plain = library::bucketed_path(e.run.thumbs_folder, e.learn(p).hash);
    fs::create_directories(plain.parent_path());
    meta_fixtures::write_file(plain, "another program's file\n");
    ASSERT_EQ(e.go(e.row(p, "import_new")).code, Code::Done);
    const std::string thumb = e.q("SELECT rel_path FROM artifacts WHERE tier='thumb'");
    // Makes sure the setup worked: had the thumbnail taken the plain name after all, the rest
    // would prove nothing.
    ASSERT_NE(e.lib / thumb, plain);
    const std::string rel = e.q("SELECT rel_path FROM photos");
    fs::remove(e.lib / rel);
    testing_support::ConsistencyCheck check;
    check.checkpoint(e.lib, e.run.settings);

    const RowOutcome out = e.go(e.row(p, "import_new"));
    EXPECT_EQ(out.code, Code::Done) << out.text;
    EXPECT_EQ(e.q("SELECT rel_path FROM artifacts WHERE tier='thumb'"), thumb);
    EXPECT_EQ(e.q("SELECT has_thumb FROM photos"), "1");
    std::size_t thumbs = 0;
    // Counts what stands beside the foreign file. One is the thumbnail the row names; two would
    // mean the restore made another and left the first without a row.
    for (const auto& f : fs::directory_iterator(plain.parent_path())) thumbs += f.path() != plain ? 1 : 0;
    EXPECT_EQ(thumbs, 1u);
    EXPECT_EQ(e.q("SELECT COUNT(*) FROM file_intents"), "0");
    check.finish(e.lib, e.run.settings);
}

// Go opens a deferral list for its Quick-View Copies; a pair that needs its RAW's copy makes
// it now, and what was already put off stays put off.
TEST(PairSmallerPreview, IsArchivedWhileGoPutsCopiesOff) {
    Env e;
    const auto other = e.dated_raw("DSC_0030.NEF");
    // Given the fingerprint 1 and a different name stem, so that this RAW plays no part in the
    // pair of DSC_0031 below.
    const int64_t other_id = e.library_file("DSC_0030.NEF", other, std::nullopt, std::nullopt, 1);
    const auto p = e.jpeg("DSC_0031.JPG", 300, 200);
    g_matched = e.library_file("DSC_0031.NEF", e.dated_raw("DSC_0031.NEF"), std::nullopt, std::nullopt,
                               *e.learn(p).phash);
    fullcopy::open_deferral_list();
    const auto put_off = fullcopy::make_full_copy_for_photo(e.c, e.lib, e.run.settings, other_id);
    // Shows that the list is really open: asked for a copy now, the maker puts it off.
    EXPECT_EQ(put_off.kind, fullcopy::FullCopyResult::Kind::Deferred);
    const RowOutcome out = e.go(e.row(p, "import_new"));
    const auto deferred = fullcopy::take_deferred_copies();
    // Read after the deferred entries were taken and before the list is closed, so it tells
    // whether the pair left the list open for the rest of Go.
    const bool still_open = fullcopy::deferral_list_open();
    // The list belongs to no object here and would stay open for the tests that follow. It is
    // closed before the checks, because the fatal one below could leave the test early.
    fullcopy::close_deferral_list();
    EXPECT_EQ(out.text, importer::kJoinedPairText);
    // The pair's RAW has its copy although the list was open, and the other RAW has none: its
    // entry is still the single one on the list.
    EXPECT_EQ(e.q("SELECT group_concat(photo_id) FROM artifacts WHERE tier='full'"), std::to_string(g_matched));
    EXPECT_EQ(e.q("SELECT matched_photo_id FROM duplicates"), std::to_string(g_matched));
    EXPECT_TRUE(still_open);
    ASSERT_EQ(deferred.size(), 1u);
    EXPECT_EQ(deferred[0].photo_id, other_id);
}

// A smaller preview read where it lies is the user's own file: it is never archived, and the
// pair leaves it to be imported as a photo of its own, touching nothing.
TEST(PairSmallerPreview, TheUsersOwnJpegIsNeverArchived) {
    Env e;
    const auto p = e.jpeg("DSC_0050.JPG", 300, 200);
    auto arriving = e.learn(p);
    // Points the record at the card file, since the staged copy was removed in learn(). This makes
    // it a JPEG read where it lies, which the pair must not archive.
    arriving.path = p;
    g_matched = e.library_file("DSC_0050.NEF", e.dated_raw("DSC_0050.NEF"), std::nullopt, std::nullopt,
                               *arriving.phash);
    importer::PairContext ctx;
    ctx.library_root = e.lib;
    ctx.settings = e.run.settings;
    ctx.lookalikes = e.run.lookalikes.get();
    importer::FileTallies tallies;
    core::Json errors = core::Json::array();
    // The last argument is called when the pair needs the arriving file to have a photo of its
    // own. That is not expected here, so it answers with an error.
    const auto r = importer::resolve_raw_jpeg_pair(e.c, ctx, arriving, g_matched, tallies, errors,
                                                   []() -> Result<int64_t> { return fail("not asked for"); });
    // NotHandled hands the file back to the caller for an ordinary import, so at this point there
    // must be no error, no duplicate and no change to the file.
    EXPECT_EQ(static_cast<int>(r.outcome), static_cast<int>(importer::PairResolution::Outcome::NotHandled));
    EXPECT_TRUE(errors.empty()) << errors.dump();
    EXPECT_TRUE(fs::is_regular_file(p));
    EXPECT_EQ(e.q("SELECT COUNT(*) FROM duplicates"), "0");
}

// The same RAW read again from the same folder, handed to the per-file import (Go declines it
// earlier, but other callers reach this step), gets a Quick-View Copy lost since back.
TEST(RawAgainFromItsSource, GetsALostQuickViewCopyBack) {
    Env e;
    const auto p = e.dated_raw("DSC_0040.NEF");
    ASSERT_EQ(static_cast<int>(e.go(e.row(p, "import_new")).code), static_cast<int>(Code::Done));
    const fs::path copy = e.lib / e.q("SELECT rel_path FROM artifacts WHERE tier='full'");
    ASSERT_TRUE(fs::is_regular_file(copy));
    // Deletes the file and leaves its artifact row, so the catalog still claims a copy that is
    // gone.
    fs::remove(copy);

    const auto file = e.learn(p);
    // Confirms that the RAW was read in place, as the repeated import is about the same file at
    // the same source.
    ASSERT_TRUE(file.at_source);
    // Skips go_row, which would answer "Nothing to do" before this step. The result is still
    // Declined and no photo is added, but the lost copy must be made again on the way.
    const RowOutcome again = importer::import_file(e.run, e.c, e.row(p, "import_new").id, file, importer::kImportedRawText);
    EXPECT_EQ(static_cast<int>(again.code), static_cast<int>(Code::Declined)) << again.text;
    EXPECT_EQ(e.q("SELECT COUNT(*) FROM photos"), "1");
    // The path is read from the catalog again, because the new copy need not stand under the name
    // the old one had.
    EXPECT_TRUE(fs::is_regular_file(e.lib / e.q("SELECT rel_path FROM artifacts WHERE tier='full'")));
    EXPECT_TRUE(fs::exists(p));
}

// A smaller preview whose RAW has no Quick-View Copy stays a photo; the pair's note says why, in
// both directions, and nothing is archived.
TEST(PairSmallerPreview, WithoutAQuickViewCopyTheNoteSaysWhy) {
    for (const bool raw_arrives : {true, false}) {
        SCOPED_TRACE(raw_arrives ? "the RAW arrives" : "the JPEG arrives");
        Env e;
        const auto raw = e.undevelopable_raw("DSC_0027.NEF");
        const auto jpeg = e.jpeg("DSC_0027.JPG", 300, 200);
        // Learned before the library is filled, because its fingerprint is what the sibling is
        // filed under.
        const auto arriving = e.learn(raw_arrives ? raw : jpeg);
        const int64_t sibling = raw_arrives ? e.library_file("DSC_0027.JPG", jpeg, 300, 200, *arriving.phash)
                                            : e.library_file("DSC_0027.NEF", raw, std::nullopt, std::nullopt,
                                                             *arriving.phash);
        importer::PairContext ctx;
        ctx.library_root = e.lib;
        ctx.settings = e.run.settings;
        ctx.lookalikes = e.run.lookalikes.get();
        ctx.batch_id = e.run.batch_id;
        importer::FileTallies tallies;
        core::Json errors = core::Json::array();
        // Gives the arriving RAW its own photo when the pair asks for one. It is meant for the
        // direction in which the RAW arrives; in the other the file is already under old/, and
        // copying it again would throw.
        const auto own = [&]() -> Result<int64_t> {
            return e.library_file("DSC_0027.NEF", raw, std::nullopt, std::nullopt, *arriving.phash);
        };
        const auto r = importer::resolve_raw_jpeg_pair(e.c, ctx, arriving, sibling, tallies, errors, own);

        // LibRaw's own words close the sentence.
        const std::string why =
            "no Quick-View Copy could be made from this RAW: the image data could not be decoded: LibRaw could not "
            "open this image: ";
        // Fatal, since the next line reads the first entry. Both directions must leave exactly one
        // note.
        ASSERT_EQ(errors.size(), 1u) << errors.dump();
        const std::string said = errors[0]["error"].get<std::string>();
        if (raw_arrives) {
            EXPECT_EQ(static_cast<int>(r.outcome), static_cast<int>(importer::PairResolution::Outcome::Handled));
            // Handled but not joined: the pairing step itself gave the RAW its photo, and the JPEG
            // stays beside it as a photo of its own.
            EXPECT_FALSE(r.joined);
            // Counted as an error in this direction alone. When the JPEG arrives the same reason
            // is noted in errors but the tally stays at 0, since the file goes on to an ordinary
            // import.
            EXPECT_EQ(tallies.errors, 1u);
            // Checked as a prefix, because the sentence ends with the words of the LibRaw library.
            EXPECT_EQ(said.rfind("its camera JPEG was left in place \u2014 no Quick-View Copy yet: " + why, 0), 0u)
                << said;
        } else {
            EXPECT_EQ(static_cast<int>(r.outcome), static_cast<int>(importer::PairResolution::Outcome::NotHandled));
            EXPECT_EQ(tallies.errors, 0u);
            EXPECT_EQ(said.rfind("kept as its own photo \u2014 its RAW has no Quick-View Copy yet: " + why, 0), 0u)
                << said;
        }
        EXPECT_EQ(tallies.duplicates, 0u);
        EXPECT_EQ(e.q("SELECT COUNT(*) FROM duplicates"), "0");
        EXPECT_EQ(e.q("SELECT COUNT(*) FROM artifacts WHERE tier='full'"), "0");
        // The sibling is the file that was in the library first, so its name depends on the
        // direction; either way it must still be where it was.
        EXPECT_TRUE(fs::exists(e.lib / (raw_arrives ? "old/DSC_0027.JPG" : "old/DSC_0027.NEF")));
        EXPECT_TRUE(fs::exists(jpeg));
    }
}

}  // namespace
