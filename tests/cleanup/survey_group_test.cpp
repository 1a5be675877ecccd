// Surveying duplicate groups into a cleanup plan, on a small library of real files: which
// copy is kept, the rows each member's files give (own file, sidecar, linked RAW, derived
// copies found through the catalog or by their hash name), the notes, the metadata checks
// queued, and a second survey of a group replacing the first.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/digest.h"

#include <fmt/format.h>

#include "support/fresh_catalog.h"
#include "support/file_substitutes.h"
#include "support/library_consistency.h"
#include "catalog/catalog.h"
#include "cleanup/survey_phase.h"
#include "importplan/plan_model.h"
#include "settings/settings.h"
#include "support/temp_dir.h"

namespace cleanup_survey_group_test {

namespace fs = std::filesystem;
using testing_support::touch;

struct Library {
    testing_support::TempDir dir;
    fs::path root = dir / "library";
    catalog::Connection conn;
    int64_t plan = 0;
    cleanup::SurveyStats stats;

    Library() {
        auto c = testing_support::fresh_catalog(root);
        EXPECT_TRUE(c) << (c ? "" : c.error());
        conn = std::move(*c);
        auto p = importplan::insert_plan(conn, "cleanup", "smart", 0, "");
        EXPECT_TRUE(p);
        plan = p ? *p : 0;
    }
    void exec(const std::string& sql) {
        auto r = conn.exec(sql);
        ASSERT_TRUE(r) << r.error() << "\n" << sql;
    }
    std::vector<std::string> rows(const std::string& sql) {
        std::vector<std::string> out;
        auto st = conn.prepare(sql);
        EXPECT_TRUE(st) << (st ? "" : st.error());
        for (auto r = st->step(); r && *r; r = st->step()) out.push_back(st->column_text(0));
        return out;
    }
    // A library photo at `rel` (its file written when `on_disk`), with its member in `group`.
    void photo(int64_t id, const std::string& rel, const std::string& hash, bool on_disk = true) {
        exec(fmt::format("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, source_path) "
                         "VALUES ({0}, '{1}', 10, '2024-05-01 10:00:00', 2024, 5, '{2}', '{3}', '/card/{3}')",
                         id, hash, rel, fs::path(rel).filename().string()));
        if (on_disk) touch(root / rel, "photo " + std::to_string(id));
    }
    void archived(int64_t id, const fs::path& file, const std::string& hash) {
        exec(fmt::format("INSERT INTO duplicates(id, hash, size, original_name, source_path, archive_path) VALUES "
                         "({0}, '{1}', 10, '{2}', '/card/{2}', '{3}')",
                         id, hash, file.filename().string(), file.string()));
        touch(file, "archived " + std::to_string(id));
    }
    void group(int64_t id, const std::string& kind = "exact") {
        exec(fmt::format("INSERT INTO dup_groups(id, kind, threshold) VALUES ({}, '{}', 98)", id, kind));
    }
    // A member; the one with the most bytes is the copy the smart rule keeps.
    void member(int64_t id, int64_t group_id, std::optional<int64_t> photo_id, std::optional<int64_t> dup_id,
                int64_t bytes, const std::string& format = "jpg") {
        exec(fmt::format("INSERT INTO dup_members(id, group_id, photo_id, duplicate_id, bytes, width, height, format, "
                         "taken_at) VALUES ({}, {}, {}, {}, {}, 40, 30, '{}', '2024-05-01 10:00:00')",
                         id, group_id, photo_id ? std::to_string(*photo_id) : "NULL",
                         dup_id ? std::to_string(*dup_id) : "NULL", bytes, format));
    }
    // The rows describe the files written for them (a photo keeps its made-up import hash, its
    // content recorded beside it; an archived copy is recorded by its bytes): the survey reads
    // each copy as its row proves it.
    void describe_files() {
        for (const auto& line : rows("SELECT id || '|' || rel_path FROM photos")) {
            const auto cut = line.find('|');
            const fs::path file = root / line.substr(cut + 1);
            if (fs::is_regular_file(file)) testing_support::describe_file(conn, std::stoll(line.substr(0, cut)), read(file));
        }
        for (const auto& line : rows("SELECT id || '|' || archive_path FROM duplicates")) {
            const auto cut = line.find('|');
            const fs::path file = line.substr(cut + 1);
            if (!fs::is_regular_file(file)) continue;
            const std::string bytes = read(file);
            exec(fmt::format("UPDATE duplicates SET size={}, hash='{}' WHERE id={}", bytes.size(),
                             platform::blake3_hex(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())),
                             line.substr(0, cut)));
        }
    }
    static std::string read(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // `describe`: the rows are made to describe the files first (a test that changes a file
    // after describing it says false).
    Result<cleanup::GroupTally> survey(int64_t group_id, bool describe = true) {
        if (describe) describe_files();
        // The archive the copies were archived into, where the survey proves them.
        settings::Settings s;
        s.library_root = root.string();
        s.archive_dir = (dir / "Archive").string();
        return cleanup::survey_group(conn, file_guard::Roots::of(root, s), root,
                                     cleanup::working_folders(root, settings::Settings{}), plan, group_id, "smart",
                                     stats);
    }
    // Each row as "member role folder/name bytes action".
    std::vector<std::string> plan_rows() {
        return rows(
            "SELECT f.member_id || ' ' || f.role || ' ' || CASE d.rel_dir WHEN '' THEN '' ELSE d.rel_dir || '/' END || "
            "f.name || ' ' || f.bytes || ' ' || f.action FROM dup_plan_files f JOIN dup_plan_dirs d ON d.id = f.dir_id "
            "ORDER BY f.id");
    }
};

const std::string kHashA = std::string(64, 'a');
const std::string kHashB = "bb" + std::string(62, 'c');

TEST(SurveyGroup, KeepsTheBestCopyAndListsEveryMembersOwnFiles) {
    Library lib;
    lib.group(1);
    lib.photo(10, "2024/05/IMG_1.jpg", kHashA);
    lib.photo(11, "2024/05/copy/IMG_1.jpg", kHashA);
    lib.archived(20, lib.dir / "Archive" / "IMG_1.jpg", kHashA);
    lib.member(1, 1, 10, std::nullopt, 500);
    lib.member(2, 1, 11, std::nullopt, 900);  // the biggest: kept
    lib.member(3, 1, std::nullopt, 20, 100);
    auto tally = lib.survey(1);
    ASSERT_TRUE(tally) << tally.error();
    EXPECT_EQ(tally->rows, 3);
    EXPECT_EQ(tally->files, 3 * (2 + 6));
    EXPECT_EQ(lib.plan_rows(), (std::vector<std::string>{
                                   "1 duplicate 2024/05/IMG_1.jpg 8 undecided",
                                   "2 original 2024/05/copy/IMG_1.jpg 8 undecided",
                                   "3 duplicate " + (lib.dir / "Archive").string() + "/IMG_1.jpg 11 undecided"}));
    // Every row names the kept photo, its member's photo or archived record, and the content hash.
    EXPECT_EQ(lib.rows("SELECT group_concat(quote(photo_id) || ':' || quote(dup_id) || ':' || steward_photo_id || ':' || "
                       "length(hash), ' ') FROM dup_plan_files"),
              std::vector<std::string>{"10:NULL:11:64 11:NULL:11:64 NULL:20:11:64"});
    // A metadata check for each copy given up, against the kept photo.
    EXPECT_EQ(lib.rows("SELECT group_concat(member_id || '>' || steward_photo_id || ':' || carries, ' ') FROM "
                       "dup_meta_scan WHERE plan_id=" + std::to_string(lib.plan)),
              std::vector<std::string>{"1>11:-1 3>11:-1"});
    EXPECT_EQ(lib.stats.groups_surveyed, 1);
    EXPECT_EQ(lib.stats.last_group_id, 1);
    EXPECT_TRUE(lib.stats.notes.empty());
}

TEST(SurveyGroup, GroupsThatCannotBeCrownedWriteNothing) {
    Library lib;
    lib.group(1);  // no members
    lib.group(2);
    lib.photo(10, "2024/05/a.jpg", kHashA, false);
    lib.photo(11, "2024/05/b.jpg", kHashA, false);
    lib.member(1, 2, 10, std::nullopt, 5);
    lib.member(2, 2, 11, std::nullopt, 6);
    for (int64_t g : {1, 2}) {
        auto tally = lib.survey(g);
        ASSERT_TRUE(tally) << tally.error();
        EXPECT_EQ(tally->rows, 0);
    }
    EXPECT_EQ(lib.stats.groups_without_a_crown, 2);
    EXPECT_EQ(lib.stats.groups_surveyed, 0);
    EXPECT_EQ(lib.stats.notes,
              (std::vector<std::string>{"group 1 has no members to link",
                                        "group 2 cannot be crowned yet (not one member's file is on disk) — nothing is "
                                        "planned for it"}));
    EXPECT_TRUE(lib.plan_rows().empty());
    EXPECT_EQ(lib.rows("SELECT COUNT(*) FROM dup_meta_scan"), std::vector<std::string>{"0"});
}

// The copy the survey crowns is told by what each member's file says of itself, read from the
// bytes its row proves: a member whose file was replaced since (other bytes of its length,
// another length, a link to its very bytes) leaves its group uncrowned, with the guard's
// sentence, and nothing planned for it.
TEST(SurveyGroup, AMemberWhoseFileIsNotItsOwnLeavesTheGroupUncrowned) {
    for (const auto& sub : testing_support::file_substitutes()) {
        SCOPED_TRACE(sub.name);
        Library lib;
        lib.group(1);
        lib.photo(10, "2024/05/IMG_1.jpg", kHashA);
        lib.photo(11, "2024/05/copy/IMG_1.jpg", kHashA);
        lib.member(1, 1, 10, std::nullopt, 500);
        lib.member(2, 1, 11, std::nullopt, 900);
        lib.describe_files();
        const fs::path place = lib.root / "2024/05/IMG_1.jpg";
        const std::string own = Library::read(place);
        sub.apply(place, own, lib.dir / "aside.jpg");
        auto tally = lib.survey(1, false);
        ASSERT_TRUE(tally) << tally.error();
        EXPECT_EQ(tally->rows, 0);
        EXPECT_TRUE(lib.plan_rows().empty());
        EXPECT_EQ(lib.rows("SELECT COUNT(*) FROM dup_meta_scan"), std::vector<std::string>{"0"});
        EXPECT_EQ(lib.stats.groups_without_a_crown, 1);
        ASSERT_EQ(lib.stats.notes.size(), 1u);
        const std::string& note = lib.stats.notes.front();
        EXPECT_TRUE(note.starts_with("group 1 cannot be crowned yet (Orrerium did not read 2024/05/IMG_1.jpg")) << note;
        EXPECT_NE(note.find(sub.what), std::string::npos) << note;
        testing_support::restore_file(place, own);
        EXPECT_TRUE(testing_support::library_is_consistent(lib.root));
    }
}

TEST(SurveyGroup, NamesDifferingOnlyInCaseAreTwoFilesAndASharedFileIsListedOnce) {
    Library lib;
    lib.group(1);
    lib.photo(10, "2024/05/IMG_1.jpg", kHashA);
    lib.photo(11, "2024/05/img_1.JPG", kHashA);
    lib.photo(12, "2024/05/IMG_1.jpg", kHashA);  // the same file as photo 10
    lib.member(1, 1, 10, std::nullopt, 9);
    lib.member(2, 1, 11, std::nullopt, 5);
    lib.member(3, 1, 12, std::nullopt, 5);
    ASSERT_TRUE(lib.survey(1));
    EXPECT_EQ(lib.plan_rows(), (std::vector<std::string>{"1 original 2024/05/IMG_1.jpg 8 undecided",
                                                         "2 duplicate 2024/05/img_1.JPG 8 undecided"}));
}

TEST(SurveyGroup, ALinkedRawFileIsListedAndNeverActedOn) {
    Library lib;
    lib.group(1);
    lib.photo(10, "2024/05/DSC_1.jpg", kHashA);
    lib.photo(11, "2024/05/DSC_1 copy.jpg", kHashA);
    const fs::path raw = lib.dir / "Card" / "DSC_1.NEF";
    lib.exec(fmt::format("UPDATE photos SET original_abs_path='{}' WHERE id=10", raw.string()));
    lib.member(1, 1, 10, std::nullopt, 9);
    lib.member(2, 1, 11, std::nullopt, 5);
    lib.exec("UPDATE dup_members SET is_raw_linked=1 WHERE id=1");
    ASSERT_TRUE(lib.survey(1));
    const std::string refusal =
        "this is the photographer's own RAW file, linked and never owned by Orrerium — it is listed so the catalog "
        "knows where it is, and it is never acted on";
    // The RAW file is missing: still listed, with 0 bytes.
    EXPECT_EQ(lib.rows("SELECT f.name || ' ' || f.bytes || ' ' || f.action || ' ' || f.refusal || ' ' || "
                       "quote(f.hash) || ' ' || d.rel_dir FROM dup_plan_files f JOIN dup_plan_dirs d ON d.id=f.dir_id "
                       "WHERE role='raw_companion'"),
              std::vector<std::string>{"DSC_1.NEF 0 keep " + refusal + " NULL " + (lib.dir / "Card").string()});
}

TEST(SurveyGroup, SidecarsAreRecordedWithTheirSpellingAndListed) {
    Library lib;
    lib.group(1);
    lib.photo(10, "2024/05/IMG_1.jpg", kHashA);
    lib.photo(11, "2024/06/IMG_1.jpg", kHashA);
    touch(lib.root / "2024/05/IMG_1.jpg.xmp", "<x:xmpmeta/>");
    touch(lib.root / "2024/06/IMG_1.xmp", "<x/>");
    touch(lib.root / "2024/06/IMG_1.CR2", "raw");  // shares the stem
    lib.member(1, 1, 10, std::nullopt, 9);
    lib.member(2, 1, 11, std::nullopt, 5);
    ASSERT_TRUE(lib.survey(1));
    EXPECT_EQ(lib.rows("SELECT photo_id || ' ' || rel_path || ' ' || spelling || ' ' || bytes || ' ' || shared || ' ' "
                       "|| (mtime_ns > 1000000000000000000) FROM photo_sidecars ORDER BY id"),
              (std::vector<std::string>{"10 2024/05/IMG_1.jpg.xmp full 12 0 1", "11 2024/06/IMG_1.xmp stem 4 1 1"}));
    EXPECT_EQ(lib.rows("SELECT member_id || ' ' || name FROM dup_plan_files WHERE role='sidecar' ORDER BY id"),
              (std::vector<std::string>{"1 IMG_1.jpg.xmp", "2 IMG_1.xmp"}));
    // What each holds as the plan looked at it, for the sweep to prove it by.
    const auto hash_of = [](const std::string& text) {
        return platform::blake3_hex(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    };
    EXPECT_EQ(lib.rows("SELECT hash FROM dup_plan_files WHERE role='sidecar' ORDER BY id"),
              (std::vector<std::string>{hash_of("<x:xmpmeta/>"), hash_of("<x/>")}));
}

// The side file listed to go after a copy is the one the catalog pairs with the copy's photo:
// its own side file under a free name (its name was taken) goes with it, and a file at its
// side-file name that is not its own (one no row records while its row names another, or
// another photo's side file) is never listed, so the sweep never sends it.
TEST(SurveyGroup, TheSideFileListedIsTheOneItsRowNamesNeverAStrangerAtItsName) {
    struct Case {
        const char* name;
        bool own_under_free_name;  // photo 10's side file, recorded, at IMG_1.jpg_0001.xmp
        bool stranger_is_recorded;  // the file at IMG_1.xmp is photo 12's side file
        std::vector<std::string> listed;
    };
    const Case cases[] = {
        {"its own under a free name, a file no row records at its name", true, false, {"1 IMG_1.jpg_0001.xmp"}},
        {"another photo's side file at its name, none of its own", false, true, {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Library lib;
        lib.group(1);
        lib.photo(10, "2024/05/IMG_1.jpg", kHashA);
        lib.photo(11, "2024/06/IMG_1.jpg", kHashA);
        lib.photo(12, "2024/05/IMG_1.png", kHashB);
        const fs::path at_name = lib.root / "2024/05/IMG_1.xmp", own = lib.root / "2024/05/IMG_1.jpg_0001.xmp";
        touch(at_name, "<x:xmpmeta>a stranger</x:xmpmeta>");
        const auto companion = [&](int64_t photo, const fs::path& file) {
            lib.exec(fmt::format("INSERT INTO photo_companions(photo_id, kind, source_name, path, staged) VALUES ({}, "
                                 "'xside', '{}', '{}', 0)",
                                 photo, file.filename().string(), file.string()));
        };
        if (k.own_under_free_name) {
            touch(own, "<x:xmpmeta>its own</x:xmpmeta>");
            companion(10, own);
        }
        if (k.stranger_is_recorded) companion(12, at_name);
        lib.member(1, 1, 10, std::nullopt, 5);
        lib.member(2, 1, 11, std::nullopt, 9);  // kept
        testing_support::ConsistencyCheck check;
        check.checkpoint(lib.root, settings::Settings{});
        ASSERT_TRUE(lib.survey(1));
        EXPECT_EQ(lib.rows("SELECT member_id || ' ' || name FROM dup_plan_files WHERE role='sidecar' AND member_id=1"),
                  k.listed);
        check.finish(lib.root, settings::Settings{});
    }
}

TEST(SurveyGroup, DerivedCopiesComeFromTheCatalogAndFromTheirHashNames) {
    Library lib;
    lib.group(1);
    lib.photo(10, "2024/05/a.jpg", kHashB);
    lib.photo(11, "2024/05/b.jpg", kHashB);
    lib.photo(12, "2024/05/c.jpg", kHashB);
    lib.member(1, 1, 10, std::nullopt, 9);
    lib.member(2, 1, 11, std::nullopt, 5);
    lib.member(3, 1, 12, std::nullopt, 5);
    const fs::path work = lib.root / ".orrerium";
    // The hash-named copies every member of the exact group shares.
    touch(work / "thumbs/bb" / (kHashB + ".jpg"));
    touch(work / "derived/full/bb" / (kHashB + ".camera.jpg"));
    // Photo 10's thumbnail row points elsewhere; its daily row at the hash-named file; its hq
    // row at nothing; the enhanced tier has a row-only file of photo 11.
    touch(lib.root / "2024/05/.a-thumb.jpg");
    touch(work / "derived/daily/bb" / (kHashB + ".jpg"));
    touch(work / "derived/enhanced/b.jpg");
    lib.exec("INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES (10, 'thumb', '2024/05/.a-thumb.jpg', 1), "
             "(10, 'daily', '.orrerium/derived/daily/bb/" + kHashB + ".jpg', 1), (10, 'hq', 'gone/hq.jpg', 1), "
             "(11, 'enhanced', '.orrerium/derived/enhanced/b.jpg', 1)");
    ASSERT_TRUE(lib.survey(1));
    EXPECT_EQ(lib.rows("SELECT member_id || ' ' || role || ' ' || name FROM dup_plan_files WHERE role NOT IN "
                       "('original','duplicate') ORDER BY id"),
              (std::vector<std::string>{"1 thumb .a-thumb.jpg", "1 thumb " + kHashB + ".jpg",
                                        "1 daily " + kHashB + ".jpg", "1 full " + kHashB + ".camera.jpg",
                                        "2 enhanced b.jpg"}));
    // A copy its artifacts row names is proven by that row; one no row names has nothing to be
    // proven by, whatever it holds.
    EXPECT_EQ(lib.rows("SELECT hash IS NOT NULL FROM dup_plan_files WHERE role NOT IN ('original','duplicate') ORDER BY id"),
              (std::vector<std::string>{"0", "0", "0", "0", "0"}));
    EXPECT_EQ(lib.stats.agree, 3);             // thumb, daily (same file both ways), enhanced
    EXPECT_EQ(lib.stats.row_without_file, 1);  // hq
    // Photo 10: the thumbnail's second scheme and the full copy; photos 11 and 12: thumb, daily
    // and full each, counted although the shared files were already listed.
    EXPECT_EQ(lib.stats.file_without_row, 2 + 3 + 3);
    EXPECT_EQ(lib.stats.row_only_tier, 2);      // enhanced of photos 10 and 12
    ASSERT_EQ(lib.stats.notes.size(), 2u);
    EXPECT_EQ(lib.stats.notes[0], "thumb: `artifacts` points at " + (lib.root / "2024/05/.a-thumb.jpg").string() +
                                      " but the hash convention also has " +
                                      (work / "thumbs/bb" / (kHashB + ".jpg")).string() +
                                      " — two addressing schemes, both listed");
    EXPECT_EQ(lib.stats.notes[1], "hq: `artifacts` has a row for " + (lib.root / "gone/hq.jpg").string() +
                                      " but the file is not there");
}

TEST(SurveyGroup, AnArchivedBestCopyQueuesNoMetadataCheck) {
    Library lib;
    lib.group(1);
    lib.photo(10, "2024/05/a.jpg", kHashA);
    lib.archived(20, lib.dir / "Archive" / "a.jpg", kHashA);
    lib.member(1, 1, 10, std::nullopt, 5);
    lib.member(2, 1, std::nullopt, 20, 9);
    ASSERT_TRUE(lib.survey(1));
    EXPECT_EQ(lib.rows("SELECT COUNT(*) FROM dup_meta_scan"), std::vector<std::string>{"0"});
    EXPECT_EQ(lib.stats.notes, std::vector<std::string>{"group 1's best copy is an archived record, not a library "
                                                        "photo — no metadata check is queued for member 1"});
    EXPECT_EQ(lib.rows("SELECT quote(steward_photo_id) FROM dup_plan_files LIMIT 1"), std::vector<std::string>{"NULL"});
}

TEST(SurveyGroup, ASecondSurveyReplacesTheFirst) {
    Library lib;
    lib.group(1);
    lib.photo(10, "2024/05/a.jpg", kHashA);
    lib.photo(11, "2024/05/b.jpg", kHashA);
    lib.photo(12, "2024/05/c.jpg", kHashA);
    lib.member(1, 1, 10, std::nullopt, 9);
    lib.member(2, 1, 11, std::nullopt, 5);
    lib.member(3, 1, 12, std::nullopt, 5);
    ASSERT_TRUE(lib.survey(1));
    // A member left the group since: neither its rows nor its metadata check stay behind.
    lib.exec("DELETE FROM dup_members WHERE id=3");
    ASSERT_TRUE(lib.survey(1));
    EXPECT_EQ(lib.plan_rows(), (std::vector<std::string>{"1 original 2024/05/a.jpg 8 undecided",
                                                         "2 duplicate 2024/05/b.jpg 8 undecided"}));
    EXPECT_EQ(lib.rows("SELECT group_concat(member_id, ' ') FROM dup_meta_scan"), std::vector<std::string>{"2"});
}

}  // namespace
