// What the catalog still owes to photos' files, the table of the nine write-back fields, and
// the two commands of the merge sweep of archived duplicates through the dispatcher, as the
// Duplicates page calls them: the census, hostile arguments, the busy refusal, a real run.
#include <gtest/gtest.h>

#include "platform/digest.h"

#include <fmt/format.h>

#include "cleanup/meta.h"
#include "support/meta_fixtures.h"
#include "jobs/gate.h"
#include "support/job_fixture.h"
#include "settings/settings.h"

namespace cleanup_meta_test {

namespace fs = std::filesystem;
using core::Json;

// Flattens the owed fields into one string, so that a single comparison checks the order of the
// photos, the order of their fields and all four parts of each field. An empty path leaves nothing
// after the last bar, as in "9: rating<duplicate|m.jpg|;".
std::string owed_text(const std::vector<origmeta::OwedFields>& owed) {
    std::string out;
    for (const auto& photo : owed) {
        out += fmt::format("{}:", photo.photo_id);
        for (const auto& f : photo.fields) out += fmt::format(" {}<{}|{}|{}", f.field, f.from_kind, f.from_name, f.from_path);
        out += ";";
    }
    return out;
}

TEST(OwedFields, EachOwedFieldIsListedOnceFromItsOldestMergeAndOnlyWhileNoOutcomeIsRecorded) {
    testing_support::JobLibrary lib;
    lib.consistency.opt_out("the owed fields are read from rows that stand for files the test never writes");
    // Photo 8 is left out on purpose: provenance row 5 below names it and must not surface in the
    // result.
    for (int id : {7, 9, 12, 20})
        lib.exec(fmt::format("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name) VALUES "
                             "({0}, 'h{0}', 1, '', 2020, 1, 'p{0}.jpg', 'p{0}.jpg')",
                             id));
    // The first row belongs to photo 12, so the expected order 7, 9, 12 cannot come from the order
    // of insertion.
    lib.exec(
        "INSERT INTO meta_provenance(id, photo_id, field, value_text, from_kind, from_id, from_name, from_path) VALUES "
        "(1, 12, 'title', 'T', 'duplicate', 3, 'c.jpg', '/a/c.jpg'),"
        "(2, 7, 'title', 'Harbour', 'duplicate', 1, 'a.jpg', '/a/a.jpg'),"
        "(3, 7, 'keywords', 'sea', 'photo', 4, 'b.jpg', '/src/b.jpg'),"
        "(4, 7, 'title', 'Later', 'duplicate', 2, 'z.jpg', '/a/z.jpg'),"   // the older title stands
        "(5, 8, 'title', 'Gone', 'duplicate', 5, 'g.jpg', '/a/g.jpg'),"    // no photo 8 any more
        "(6, 9, 'camera_make', 'ACME', 'duplicate', 6, 'm.jpg', ''),"      // not a write-back field
        "(7, 9, 'Title', 'x', 'duplicate', 6, 'm.jpg', ''),"               // names compare exactly
        "(8, 9, 'rating', '4', 'duplicate', 6, 'm.jpg', ''),"
        "(9, 12, 'description', 'D', 'duplicate', 3, 'c.jpg', '/a/c.jpg'),"
        "(10, 20, 'gps_lat', '1.5', 'duplicate', 8, 'w.jpg', '')");
    // Any recorded outcome settles the field, a refusal too; photo 20 owes nothing at all.
    lib.exec("INSERT INTO original_meta_writes(run_id, photo_id, field, written_to, reason) VALUES "
             "(1, 12, 'description', 'refused', 'locked'), (1, 20, 'gps_lat', 'sidecar', '')");

    auto c = lib.catalog();
    // Photo 12 keeps only its title, since its description has a recorded refusal. Photo 20 drops
    // out altogether, because its one field was written to a sidecar.
    const std::string all = "7: title<duplicate|a.jpg|/a/a.jpg keywords<photo|b.jpg|/src/b.jpg;9: rating<duplicate|m.jpg|;"
                            "12: title<duplicate|c.jpg|/a/c.jpg;";
    // The limit counts photos, not fields: 1 still returns both fields of photo 7. Zero and
    // negative values mean no limit, and 3 is exactly the number of photos that owe something.
    const std::pair<int64_t, std::string> cases[] = {
        {0, all},
        {-1, all},
        {3, all},
        {2, "7: title<duplicate|a.jpg|/a/a.jpg keywords<photo|b.jpg|/src/b.jpg;9: rating<duplicate|m.jpg|;"},
        {1, "7: title<duplicate|a.jpg|/a/a.jpg keywords<photo|b.jpg|/src/b.jpg;"},
    };
    for (const auto& [limit, expected] : cases) EXPECT_EQ(owed_text(origmeta::load_meta_fields(c, limit)), expected) << limit;

    // This has to come last, because the cases above need the recorded outcomes to tell settled
    // fields from owed ones.
    ASSERT_TRUE(c.exec("DROP TABLE original_meta_writes"));
    EXPECT_TRUE(origmeta::load_meta_fields(c, 0).empty());  // a catalog it cannot read owes nothing
}

TEST(WriteBackFields, TheNineAreLookedUpByExactName) {
    // Each row holds the field name, the label shown for it, and whether it has an EXIF and an XMP
    // form. All nine have an XMP form; title, keywords, rating and label have no EXIF one.
    const std::tuple<const char*, const char*, bool, bool> known[] = {
        {"description", "Caption", true, true}, {"title", "Title", false, true},    {"keywords", "Keywords", false, true},
        {"rating", "Star rating", false, true}, {"label", "Colour label", false, true}, {"artist", "Creator", true, true},
        {"copyright", "Copyright", true, true}, {"taken_at", "Date taken", true, true}, {"gps_lat", "Location", true, true},
    };
    for (const auto& [name, label, exif, xmp] : known) {
        const auto e = planexec::meta_field_entry(name);
        // A fatal assertion, because the lines below dereference the entry.
        ASSERT_TRUE(e) << name;
        EXPECT_EQ(e->label, label);
        EXPECT_EQ(e->exif, exif) << name;
        EXPECT_EQ(e->xmp, xmp) << name;
    }
    // Near misses must find nothing: another case, a trailing space, the empty name. The location
    // is known only under gps_lat, so gps_lon is refused too.
    for (const char* other : {"Title", "gps_lon", "", "title ", "camera_make", "meta_json"})
        EXPECT_FALSE(planexec::meta_field_entry(other)) << other;
}

// A library with an archive folder and the commands bound to it. Tests fill it through photo() and
// duplicate(), then call a command through ok() or refused(). `lib` must stay the first member,
// because `commands` and `root` are initialised from it.
struct Sweep {
    testing_support::JobLibrary lib;
    testing_support::JobCommands commands{lib};
    fs::path root = lib.dir / "library";
    fs::path archive = root / "Duplicates Archive";

    Sweep() {
        lib.bodies = jobs::program_kind_table();
        lib.install();
        // duplicate() writes its files straight into this folder, so it must exist before the
        // first call.
        fs::create_directories(archive);
    }
    // Expects the command to succeed and returns its answer. A failure is recorded but does not
    // end the test; the caller then goes on with a null value.
    Json ok(const std::string& name, Json args = Json::object()) {
        auto a = commands.call(name, std::move(args));
        EXPECT_TRUE(a) << name << ": " << (a ? "" : a.error());
        return a ? *a : Json();
    }
    // The reverse of ok(): an unexpected success gives an empty string, so a comparison with the
    // expected message fails as well.
    std::string refused(const std::string& name, Json args = Json::object()) {
        auto a = commands.call(name, std::move(args));
        EXPECT_FALSE(a) << name << " answered " << (a ? a->dump() : "");
        return a ? std::string() : a.error();
    }
    // `set` is a raw SQL assignment list, such as "camera_make='Other'". The hash is made from the
    // id, so photo 2 bears 'hash2', which a duplicate can name to share its content.
    void photo(int64_t id, const std::string& set = "") {
        lib.exec(fmt::format("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name) VALUES "
                             "({0}, 'hash{0}', 1, '', 2020, 1, '2020/p{0}.jpg', 'p{0}.jpg')",
                             id));
        if (!set.empty()) lib.exec(fmt::format("UPDATE photos SET {} WHERE id={}", set, id));
    }
    // An archived copy with a camera make in its EXIF, unless `file` is false.
    fs::path duplicate(int64_t id, const std::string& hash, std::optional<int64_t> matched, bool file = true) {
        const fs::path path = archive / fmt::format("IMG_{}.jpg", id);
        // Without a file the row keeps the test's own hash and a size of 1, as there are no bytes
        // to measure.
        std::string recorded = hash;
        int64_t size = 1;
        if (file) {
            meta_fixtures::exif_jpeg(path, [](Exiv2::ExifData& ed) { ed["Exif.Image.Make"] = "ACME"; });
            // The row records the copy written for it: its length and content (a photo that
            // bears the test's hash bears the copy's, and the copy a name of its own).
            meta_fixtures::write_file(path, meta_fixtures::read_file(path) + std::to_string(id));
            const std::string bytes = meta_fixtures::read_file(path);
            recorded = platform::blake3_hex(
                std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
            size = static_cast<int64_t>(bytes.size());
            // Keeps a match by content intact once the real digest replaces the test's hash: for
            // 'hash2', photo 2 takes the digest of the new file. For a hash such as 'x1', which no
            // photo bears, this changes nothing.
            lib.exec(fmt::format("UPDATE photos SET hash='{}' WHERE hash='{}'", recorded, hash));
        }
        lib.exec(fmt::format("INSERT INTO duplicates(id, hash, size, original_name, source_path, archive_path, "
                             "matched_photo_id) VALUES ({0}, '{1}', {4}, 'IMG_{0}.jpg', '/card/IMG_{0}.jpg', '{2}', {3})",
                             id, recorded, path.string(), matched ? std::to_string(*matched) : "NULL", size));
        return path;
    }
};

TEST(MergeSweepCommands, TheAnalysisCountsTheArchiveAndIgnoresWhateverArgumentsItIsGiven) {
    Sweep s;
    s.photo(1);
    s.photo(2);
    s.duplicate(1, "x1", 1);
    s.duplicate(2, "hash2", 99);          // its photo is gone; the same content is photo 2
    s.duplicate(3, "x3", std::nullopt);   // no photo to fill
    s.duplicate(4, "x4", 1, false);       // the file is missing
    fs::create_directory(s.archive / "IMG_5.jpg");
    s.duplicate(5, "x5", 1, false);       // a folder stands where the file was
    s.lib.exec("INSERT INTO duplicates(id, hash, size, original_name, source_path, archive_path) VALUES "
               "(6, 'x6', 1, 'r.nef', '', '')");  // no archived file at all

    // Rows 1 and 2 are available, 4, 5 and 6 lack a file, and 3 has no photo. Row 6 has no photo
    // either but counts only as missing its file, so the three groups do not overlap and add up to
    // the 6 scanned.
    const Json expected = Json::parse(
        R"({"donors_available":2,"donors_missing_file":3,"donors_without_steward":1,"duplicates_scanned":6})");
    // The answer must be the same for an array, for SQL text and for a foreign id and path; the
    // row count below shows that the table is still whole.
    for (const Json& args : {Json::object(), Json::array(), Json{{"limit", "1; DROP TABLE duplicates"}},
                             Json{{"id", -1}, {"path", "/etc/passwd"}}})
        EXPECT_EQ(s.ok("merge_sweep_analyze", args), expected) << args.dump();
    EXPECT_EQ(s.lib.number("SELECT COUNT(*) FROM duplicates"), 6);
    EXPECT_EQ(s.lib.number("SELECT COUNT(*) FROM jobs"), 0);  // a preview starts nothing
}

TEST(MergeSweepCommands, WithoutALibraryBothCommandsSaySoAndAnEmptyArchiveCountsZero) {
    Sweep s;
    // Asked while the library root is still set, since the loop below blanks it. An empty archive
    // is an answer with zeros, not an error.
    EXPECT_EQ(s.ok("merge_sweep_analyze"),
              Json::parse(R"({"donors_available":0,"donors_missing_file":0,"donors_without_steward":0,)"
                          R"("duplicates_scanned":0})"));
    // A root made only of spaces is treated like an empty one.
    for (const char* blank : {"", "   "}) {
        auto settings = s.lib.state.settings_copy();
        settings.library_root = blank;
        s.lib.state.replace_settings(settings);
        EXPECT_EQ(s.refused("merge_sweep_analyze"), "no library configured");
        EXPECT_EQ(s.refused("merge_sweep_start"), "no library configured");
    }
}

TEST(MergeSweepCommands, StartingWhileWorkRunsIsRefusedAndStartsNothing) {
    Sweep s;
    s.photo(1);
    s.duplicate(1, "x1", 1);
    {
        // Held until the end of this block, so both commands below run against a busy gate.
        auto gate = jobs::try_take_work_gate(s.lib.state);
        ASSERT_TRUE(gate);
        // A "force" argument does not get past the gate.
        EXPECT_EQ(s.refused("merge_sweep_start", Json{{"force", true}}),
                  "An import is running \u2014 pause it before deleting.");
        // The preview only reads, so it answers while the gate is held.
        EXPECT_EQ(s.ok("merge_sweep_analyze")["donors_available"], 1);
    }
    EXPECT_EQ(s.lib.number("SELECT COUNT(*) FROM jobs"), 0);
    // COALESCE turns an unset make into an empty string, so this shows that the photo was not
    // filled.
    EXPECT_EQ(s.lib.text("SELECT COALESCE(camera_make, '') FROM photos WHERE id=1"), "");
}

TEST(MergeSweepCommands, StartingRunsTheMergeJobOverTheArchive) {
    Sweep s;
    s.photo(1);
    s.photo(2, "camera_make='Other'");
    s.duplicate(1, "x1", 1);
    s.duplicate(2, "x2", 2);  // photo 2 has a make already: nothing to fill
    s.duplicate(3, "x3", 1, false);

    // The answer is the bare id of the new job. The argument passed here leaves no trace: the job
    // row below holds empty parameters.
    const Json id = s.ok("merge_sweep_start", Json{{"ignored", Json::array()}});
    ASSERT_TRUE(id.is_number_integer()) << id.dump();
    // The job may still be running when the command returns, so its row and the photos are read
    // only after it has let go of the gate.
    s.lib.wait_gate_free();
    const std::string job = std::to_string(id.get<int64_t>());
    EXPECT_EQ(s.lib.text("SELECT kind || '|' || state || '|' || params_json FROM jobs WHERE id=" + job),
              "merge_dup_meta|done|{}");
    const Json progress = Json::parse(s.lib.text("SELECT progress_json FROM jobs WHERE id=" + job));
    // The copy with no file is not in the total. The other two are both done: copy 1 fills photo
    // 1, and copy 2 is skipped because photo 2 already has a make.
    EXPECT_EQ(progress["donors_total"], 2);
    EXPECT_EQ(progress["donors_done"], 2);
    EXPECT_EQ(progress["photos_enriched"], 1);
    EXPECT_EQ(progress["skipped"], 1);
    EXPECT_EQ(s.lib.text("SELECT camera_make FROM photos WHERE id=1"), "ACME");
    // The copy says "ACME" here too, but a value the photo already has is never overwritten.
    EXPECT_EQ(s.lib.text("SELECT camera_make FROM photos WHERE id=2"), "Other");
    // The undo entry bears the same name as the job's kind.
    EXPECT_EQ(s.lib.text("SELECT action || '|' || state FROM undo_journal"), "merge_dup_meta|restorable");
}

}  // namespace
