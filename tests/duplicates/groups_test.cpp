// The group rebuild on small catalogs: look-alike chains make one group, a RAW+JPEG pair of
// one shot makes none, exact groups come from the archived copies' hashes and skip hashes a
// resolution settled, groups with a note and resolved groups survive, ids are never handed
// out twice, and a stop or a pause ends the run as asked. Also the group readers.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <fstream>

#include "support/derived_rows.h"
#include "support/fresh_catalog.h"
#include "catalog/catalog.h"
#include "backfill/rescan.h"
#include "duplicates/groups.h"
#include "massdelete/group_resolve.h"
#include "support/job_fixture.h"
#include "support/library_consistency.h"
#include "support/lookalike_pair.h"
#include "imaging/phash.h"
#include "settings/settings.h"
#include "support/temp_dir.h"

namespace duplicates_groups_test {

namespace fs = std::filesystem;
using core::Json;
using Kind = jobs::JobOutcome::Kind;

constexpr uint64_t kBase = 0x0123456789ABCDEFull & ~(uint64_t{1} << 63);
uint64_t flip(uint64_t h, std::initializer_list<int> bits) {
    for (int b : bits) h ^= uint64_t{1} << b;
    return h;
}

struct Scene {
    testing_support::TempDir dir;
    fs::path root = dir / "library";
    catalog::Connection conn;
    core::SharedFlag stop = core::make_flag(), pause = core::make_flag();
    lookalike_index::LockedIndex shared;

    Scene() {
        auto c = testing_support::fresh_catalog(root);
        EXPECT_TRUE(c) << (c ? "" : c.error());
        conn = std::move(*c);
    }
    void exec(const std::string& sql) {
        auto r = conn.exec(sql);
        ASSERT_TRUE(r) << r.error() << "\n" << sql;
    }
    std::vector<std::string> strings(const std::string& sql) {
        std::vector<std::string> out;
        auto st = conn.prepare(sql);
        EXPECT_TRUE(st) << (st ? "" : st.error());
        if (!st) return out;
        while (true) {
            auto row = st->step();
            EXPECT_TRUE(row);
            if (!row || !*row) return out;
            out.push_back(st->column_text(0));
        }
    }
    int64_t number(const std::string& sql) { return conn.query_int(sql).value().value_or(-1); }

    // A library photo whose analysis is complete (so the reprocessing pass leaves it alone).
    void photo(int64_t id, const std::string& name, std::optional<uint64_t> phash, const std::string& taken_at = "2024-05-01 10:00:00",
               const std::string& hash = "") {
        exec(fmt::format(
            "INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, source_path, phash, "
            "width, height, camera_make) VALUES ({0}, '{1}', {0}00, '{2}', 2024, 5, '2024/05/{3}', '{3}', '/card/{3}', "
            "{4}, 40, 300, 'Cam')",
            id, hash.empty() ? fmt::format("{:064x}", id) : hash, taken_at, name,
            phash ? std::to_string(static_cast<int64_t>(*phash)) : "NULL"));
    }
    void archived(int64_t id, const std::string& hash, const std::string& name) {
        exec(fmt::format("INSERT INTO duplicates(id, hash, size, original_name, source_path, archive_path, matched_photo_id) "
                         "VALUES ({0}, '{1}', 7{0}, '{2}', '/card/{2}', '/arch/{2}', NULL)",
                         id, hash, name));
    }

    jobs::JobOutcome rescan(int64_t threshold = 98) {
        auto heartbeat = std::make_shared<std::atomic<uint64_t>>(0);
        jobs::ProgressReporter progress("rescan", 1, heartbeat, jobs::system_clock().now(), jobs::system_clock());
        settings::Settings settings;
        settings.library_root = root.string();
        groups::RescanInputs in{conn, root, settings, threshold, stop, pause, shared, progress};
        return rescan::run_rescan_job(in);
    }
    // Each open similar group as "photo ids:likenesses".
    std::vector<std::string> similar() {
        return strings(
            "SELECT group_concat(photo_id || ':' || likeness, ' ') FROM (SELECT m.group_id, m.photo_id, m.likeness FROM "
            "dup_members m JOIN dup_groups g ON g.id = m.group_id WHERE g.kind='similar' AND g.resolved_at IS NULL AND "
            "g.note='' ORDER BY m.group_id, m.id) GROUP BY group_id ORDER BY MIN(photo_id)");
    }
};

TEST(GroupRebuild, ChainsGroupTogetherAndAPairOfOneShotDoesNot) {
    Scene s;
    // A–B and B–C one bit apart, A–C two: one group at 98, C's likeness measured to A.
    s.photo(1, "a.jpg", kBase);
    s.photo(2, "b.jpg", flip(kBase, {3}));
    s.photo(3, "c.jpg", flip(kBase, {3, 40}));
    // A RAW and its camera JPEG of one shot: no group.
    s.photo(4, "DSC_0001.NEF", 0x00FF00FF00FF00FFull);
    s.photo(5, "DSC_0001.JPG", 0x00FF00FF00FF00FFull, "2024-05-01 10:00:01");
    // Two JPEGs with one name and moment: a group (the pair test needs exactly one RAW).
    s.photo(6, "IMG_1.JPG", 0x0F0F0F0F0F0F0F0Full);
    s.photo(7, "IMG_1.JPG", 0x0F0F0F0F0F0F0F0Full);
    // Far from everything, and a photo without a hash.
    s.photo(8, "lone.jpg", 0x3333333333333333ull);
    s.photo(9, "nohash.jpg", std::nullopt);
    s.exec("UPDATE photos SET width=40 WHERE id=9");
    // An icon and a strip whose fingerprints an earlier version stored, though both are too
    // small for one: they join no group, however alike their stored hashes.
    s.photo(11, "icon.png", kBase);
    s.photo(12, "strip.png", flip(kBase, {3}));
    s.exec("UPDATE photos SET width=16, height=16 WHERE id=11; UPDATE photos SET width=800, height=31 WHERE id=12");

    auto out = s.rescan(98);
    ASSERT_EQ(out.kind, Kind::Done) << out.error;
    EXPECT_EQ(out.progress, (Json{{"similar_groups", 2}, {"threshold", 98}}));
    EXPECT_EQ(s.similar(), (std::vector<std::string>{"1:100 2:98 3:97", "6:100 7:100"}));
    EXPECT_EQ(s.strings("SELECT threshold || '|' || key_hash || '|' || quote(created_job_id) FROM dup_groups WHERE "
                        "kind='similar' LIMIT 1"),
              std::vector<std::string>{"98||NULL"});
    // Member rows carry the photo's facts, and the catalog's triggers count them.
    EXPECT_EQ(s.strings("SELECT bytes || '|' || width || 'x' || height || '|' || format || '|' || taken_at || '|' || "
                        "source_path || '|' || is_raw_linked FROM dup_members WHERE photo_id=2"),
              std::vector<std::string>{"200|40x300|jpg|2024-05-01 10:00:00|/card/b.jpg|0"});
    EXPECT_EQ(s.number("SELECT member_count FROM dup_groups g JOIN dup_members m ON m.group_id=g.id WHERE m.photo_id=1"), 3);

    // A third look-alike turns the RAW+JPEG pair into a group of three.
    s.photo(10, "DSC_0001-edit.jpg", flip(0x00FF00FF00FF00FFull, {0}));
    out = s.rescan(98);
    ASSERT_EQ(out.kind, Kind::Done) << out.error;
    EXPECT_EQ(s.similar(), (std::vector<std::string>{"1:100 2:98 3:97", "4:100 5:100 10:98", "6:100 7:100"}));

    // At 100 only identical hashes group; the chain falls apart.
    out = s.rescan(100);
    ASSERT_EQ(out.kind, Kind::Done) << out.error;
    EXPECT_EQ(out.progress["threshold"], 100);
    EXPECT_EQ(s.similar(), (std::vector<std::string>{"6:100 7:100"}));
}

TEST(GroupRebuild, ACopyIsGroupedWhicheverOrientationWonInEachPicture) {
    // Photos and their half-size copies whose kept hashes lie 20 bits or more apart: the copy's
    // smallest orientation hash is another orientation's than the photo's.
    using lookalike_pair::kFoundByTheCopysEight, lookalike_pair::kFoundByThePhotosEight;
    struct Case {
        const char* what;
        lookalike_pair::Pair pair;
        bool copy_first;  // the copy has the lower id
        bool photo_eight, copy_eight;
        std::vector<std::string> groups;
    };
    const std::vector<Case> cases = {
        {"both with their eight", kFoundByThePhotosEight, false, true, true, {"1:100 2:100"}},
        {"both with their eight, the other pair", kFoundByTheCopysEight, true, true, true, {"1:100 2:100"}},
        {"the photo's eight only, the copy first", kFoundByThePhotosEight, true, true, false, {"1:100 2:100"}},
        {"the photo's eight only, the copy last", kFoundByThePhotosEight, false, true, false, {"1:100 2:100"}},
        {"the copy's eight only, the copy last", kFoundByTheCopysEight, false, false, true, {"1:100 2:100"}},
        {"the copy's eight only, the copy first", kFoundByTheCopysEight, true, false, true, {"1:100 2:100"}},
        {"neither with its eight (hashed before they were kept)", kFoundByThePhotosEight, false, false, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto photo = phash::lookalike_fingerprint(c.pair.photo());
        const auto copy = phash::lookalike_fingerprint(c.pair.copy());
        ASSERT_TRUE(photo && copy);
        ASSERT_GE(std::popcount(photo->hash ^ copy->hash), 20);
        Scene s;
        const auto put = [&](int64_t id, const std::string& name, const phash::Fingerprint& f, bool eight) {
            s.photo(id, name, f.hash);
            if (!eight) return;
            auto st = s.conn.prepare("UPDATE photos SET phash_orientations=?1 WHERE id=?2");
            ASSERT_TRUE(st);
            st->bind_blob(1, phash::orientations_blob(f.orientations)).bind(2, id);
            ASSERT_TRUE(st->run());
        };
        put(c.copy_first ? 2 : 1, "photo.png", *photo, c.photo_eight);
        put(c.copy_first ? 1 : 2, "copy.png", *copy, c.copy_eight);
        // Another picture, with its eight: like neither.
        put(3, "other.png", *phash::lookalike_fingerprint(lookalike_pair::soft_picture(7, 96, 72)), true);
        const auto out = s.rescan(98);
        ASSERT_EQ(out.kind, Kind::Done) << out.error;
        EXPECT_EQ(s.similar(), c.groups);
    }
}

TEST(GroupRebuild, ExactGroupsComeFromArchivedCopiesAndSkipSettledHashes) {
    Scene s;
    const std::string kept(64, 'a'), orphan(64, 'b'), settled(64, 'c');
    s.photo(1, "kept.JPG", kBase, "2023-01-02 03:04:05", kept);
    s.exec("UPDATE photos SET source_path=NULL WHERE id=1");
    s.photo(2, "same-bytes.jpg", std::nullopt, "2023-01-02 03:04:05", kept);  // library photos never group by hash
    s.exec("UPDATE photos SET width=40 WHERE id=2");
    s.archived(11, kept, "copy1.Jpeg");
    s.archived(12, kept, "copy2.png");
    s.archived(13, orphan, "gone.jpg");
    s.archived(14, settled, "again.jpg");
    s.exec("INSERT INTO dup_groups(kind, key_hash, resolved_at) VALUES ('exact', '" + settled + "', '2024-01-01 00:00:00')");
    // An open exact group from before is replaced, a note does not save it.
    s.exec("INSERT INTO dup_groups(kind, key_hash, note) VALUES ('exact', '" + orphan + "', 'stale')");

    auto out = s.rescan();
    ASSERT_EQ(out.kind, Kind::Done) << out.error;
    EXPECT_EQ(s.strings("SELECT key_hash || ':' || member_count FROM dup_groups WHERE kind='exact' AND resolved_at IS NULL "
                        "ORDER BY key_hash"),
              (std::vector<std::string>{kept + ":3", orphan + ":1"}));
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM dup_groups WHERE key_hash='" + settled + "'"), 1);
    EXPECT_EQ(s.strings("SELECT coalesce(photo_id, 'd' || duplicate_id) || '|' || bytes || '|' || quote(width) || '|' || "
                        "format || '|' || taken_at || '|' || source_path || '|' || likeness FROM dup_members m JOIN "
                        "dup_groups g ON g.id=m.group_id WHERE g.kind='exact' ORDER BY g.key_hash, m.id"),
              (std::vector<std::string>{"1|100|40|jpg|2023-01-02 03:04:05||100",
                                        "d11|711|40|jpeg|2023-01-02 03:04:05|/card/copy1.Jpeg|100",
                                        "d12|712|40|png|2023-01-02 03:04:05|/card/copy2.png|100",
                                        "d13|713|NULL|jpg||/card/gone.jpg|100"}));

    // The readers: members in member order with their files joined, open groups without a note.
    const int64_t group = s.number("SELECT id FROM dup_groups WHERE key_hash='" + kept + "' AND resolved_at IS NULL");
    auto members = groups::load_group_members(s.conn, group);
    ASSERT_TRUE(members) << members.error();
    ASSERT_EQ(members->size(), 3u);
    EXPECT_EQ((*members)[0].rel_path, "2024/05/kept.JPG");
    EXPECT_EQ((*members)[1].archive_path, "/arch/copy1.Jpeg");
    EXPECT_EQ((*members)[1].hash, kept);
    EXPECT_EQ((*members)[2].original_name, "copy2.png");
    EXPECT_TRUE(groups::load_group_members(s.conn, 999999)->empty());
    auto open = groups::unresolved_group_ids(s.conn, std::nullopt);
    ASSERT_TRUE(open) << open.error();
    EXPECT_EQ(open->size(), 2u);
    EXPECT_TRUE(groups::unresolved_group_ids(s.conn, std::vector<int64_t>{})->empty());
    EXPECT_EQ(*groups::unresolved_group_ids(s.conn, std::vector<int64_t>{7, 3}), (std::vector<int64_t>{7, 3}));
}

TEST(GroupRebuild, GroupsOfOtherFeaturesAndResolvedGroupsStayAndIdsAreNeverReused) {
    Scene s;
    s.photo(1, "a.jpg", kBase);
    s.photo(2, "b.jpg", kBase);
    s.exec("INSERT INTO dup_groups(id, kind, threshold, note) VALUES (1, 'similar', 100, 'edited_derivative')");
    s.exec("INSERT INTO dup_members(group_id, photo_id) VALUES (1, 1), (1, 2)");
    s.exec("INSERT INTO dup_groups(id, kind, threshold, resolved_at) VALUES (2, 'similar', 98, '2024-01-01 00:00:00')");

    ASSERT_EQ(s.rescan().kind, Kind::Done);
    const auto first = s.strings("SELECT id FROM dup_groups WHERE kind='similar' AND note='' AND resolved_at IS NULL");
    ASSERT_EQ(first.size(), 1u);
    const int64_t first_member = s.number("SELECT MAX(id) FROM dup_members");
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM dup_groups WHERE id IN (1, 2)"), 2);
    EXPECT_EQ(s.number("SELECT member_count FROM dup_groups WHERE id=1"), 2);

    // The next rebuild drops that group and makes its successor under a new id; so do the
    // members.
    ASSERT_EQ(s.rescan().kind, Kind::Done);
    const auto second = s.strings("SELECT id FROM dup_groups WHERE kind='similar' AND note='' AND resolved_at IS NULL");
    ASSERT_EQ(second.size(), 1u);
    EXPECT_GT(std::stoll(second[0]), std::stoll(first[0]));
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM dup_groups WHERE id=" + first[0]), 0);
    EXPECT_GT(s.number("SELECT MIN(id) FROM dup_members WHERE group_id=" + second[0]), first_member);
}

// Two different captures alike enough to be grouped: the user keeps both, which closes the
// set without sending anything, and no later rebuild offers the two as a set again. A third
// look-alike that arrives later makes a new set with them, so it can be decided.
TEST(GroupRebuild, ASetKeptWholeStaysDecidedAcrossRebuilds) {
    Scene s;
    s.photo(1, "Screenshot_20230404-120303.png", kBase);
    s.photo(2, "Screenshot_20231010-180909.png", flip(kBase, {5}));
    const auto file = [&](int64_t id, const std::string& name) {
        fs::create_directories(s.root / "2024/05");
        std::ofstream(s.root / "2024/05" / name) << name;
        testing_support::describe_file(s.conn, id, name);  // the row describes the bytes written
    };
    file(1, "Screenshot_20230404-120303.png");
    file(2, "Screenshot_20231010-180909.png");
    ASSERT_EQ(s.rescan().kind, Kind::Done);
    ASSERT_EQ(s.similar(), (std::vector<std::string>{"1:100 2:98"}));
    const int64_t group = s.number("SELECT id FROM dup_groups WHERE kind='similar' AND resolved_at IS NULL");
    const auto members = groups::load_group_members(s.conn, group);
    ASSERT_TRUE(members && members->size() == 2u);

    settings::Settings settings;
    settings.library_root = s.root.string();
    auto kept = group_resolve::resolve_one_group(s.conn, s.root, settings, s.shared, group,
                                                 {(*members)[0].id, (*members)[1].id}, {});
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(kept->files_recycled, 0);
    EXPECT_EQ(kept->error_count, 0);
    EXPECT_EQ(s.number(fmt::format("SELECT resolved_at IS NOT NULL FROM dup_groups WHERE id={}", group)), 1);
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM photos"), 2);

    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(s.rescan().kind, Kind::Done);
        EXPECT_TRUE(s.similar().empty()) << round;
    }

    s.photo(3, "Screenshot_new.png", kBase);
    file(3, "Screenshot_new.png");
    ASSERT_EQ(s.rescan().kind, Kind::Done);
    EXPECT_EQ(s.similar(), (std::vector<std::string>{"1:100 2:98 3:100"}));
}

TEST(GroupRebuild, StopAndPauseEndTheRunAndAFailedReadFailsIt) {
    Scene s;
    s.photo(1, "a.jpg", kBase);
    s.photo(2, "b.jpg", kBase);
    ASSERT_EQ(s.rescan().kind, Kind::Done);
    const auto before = s.similar();

    // A stop seen during the reprocessing pass: cancelled, groups as they were.
    s.stop->store(true);
    s.pause->store(true);
    s.exec("UPDATE photos SET width=NULL WHERE id=1");  // gives the reprocessing pass an item
    EXPECT_EQ(s.rescan().kind, Kind::Cancelled);
    EXPECT_EQ(s.similar(), before);
    s.stop->store(false);
    EXPECT_EQ(s.rescan().kind, Kind::Paused);
    EXPECT_EQ(s.similar(), before);
    s.pause->store(false);

    // A list the rebuild cannot read fails it with the sentence that names it.
    s.exec("UPDATE photos SET width=40");
    s.exec("CREATE TABLE duplicates_saved AS SELECT * FROM duplicates; DROP TABLE duplicates");
    auto failed = s.rescan();
    EXPECT_EQ(failed.kind, Kind::Failed);
    EXPECT_NE(failed.error.find("no such table: duplicates"), std::string::npos) << failed.error;
}

// A content's thumbnail is the one a photo of that content records, proven by its bytes, under
// its own name or the content's; a file at the content's name that no row records, or one whose
// bytes changed since, is none, and a hash that could step out of the folder names nothing.
TEST(GroupRebuild, AContentsThumbnailIsTheOneAPhotosRowRecords) {
    testing_support::TempDir dir;
    const fs::path lib = dir / "lib";
    auto conn = testing_support::fresh_catalog(lib);
    ASSERT_TRUE(conn) << conn.error();
    settings::Settings st;
    st.library_root = lib.string();
    const auto roots = groups::thumbnail_dirs(lib, st);
    EXPECT_EQ(roots.library, lib);
    const std::string hash = "ab" + std::string(62, '0');
    const fs::path named = lib / ".orrerium/thumbs/ab" / (hash + ".jpg"), own = lib / ".orrerium/thumbs/ab" / (hash + ".1f2e.jpg");
    fs::create_directories(named.parent_path());
    std::ofstream(named) << "another program's file";
    std::ofstream(own) << "the photo's thumbnail";
    EXPECT_FALSE(groups::thumbnail_for_hash(*conn, roots, hash)) << "no row records the file at the content's name";
    ASSERT_TRUE(conn->exec(fmt::format("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, "
                                       "original_name, has_thumb) VALUES (1, '{}', 1, '2024-01-01', 2024, 1, "
                                       "'2024/a.jpg', 'a.jpg', 1)",
                                       hash)));
    testing_support::record_derived_copy(*conn, lib, 1, "thumb", ".orrerium/thumbs/ab/" + own.filename().string());
    EXPECT_EQ(groups::thumbnail_for_hash(*conn, roots, hash), own);
    std::ofstream(own) << "the photo's Thumbnail";  // the length kept, the bytes not
    EXPECT_FALSE(groups::thumbnail_for_hash(*conn, roots, hash));
    for (std::string_view bad : {"a", "", "../ab", "ab/../../x", ".."}) EXPECT_FALSE(groups::thumbnail_for_hash(*conn, roots, bad)) << bad;
}

// Started as the page starts it: the rebuild runs in the program's job table, reports its
// clustering, and its result is the job's final record.
TEST(GroupRebuild, RescanStartBuildsTheGroupsThroughTheJobMachinery) {
    testing_support::JobLibrary lib;
    testing_support::JobCommands commands(lib);
    lib.bodies = jobs::program_kind_table();
    lib.install();
    for (int i = 1; i <= 3; ++i)
        lib.exec(fmt::format("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, phash, "
                             "width, height, camera_make) VALUES ({0}, 'h{0}', 1, '2024-01-01 00:00:00', 2024, 1, "
                             "'x{0}.jpg', 'x{0}.jpg', {1}, 64, 48, 'Cam')",
                             i, static_cast<int64_t>(flip(kBase, {i}))));
    auto started = commands.call("rescan_start", Json{{"threshold", 97}});
    ASSERT_TRUE(started) << started.error();
    lib.wait_gate_free();
    const int64_t id = started->get<int64_t>();
    EXPECT_EQ(lib.job_state(id), "done");
    EXPECT_EQ(lib.text(fmt::format("SELECT progress_json FROM jobs WHERE id={}", id)),
              R"({"similar_groups":1,"threshold":97})");
    EXPECT_EQ(lib.number("SELECT member_count FROM dup_groups WHERE kind='similar'"), 3);
    bool clustering = false;
    for (auto& p : lib.host.payloads("job_progress"))
        if (p["job_id"] == id && p["detail"].contains("phase") && p["detail"]["phase"] == "clustering") clustering = true;
    EXPECT_TRUE(clustering);
}

}  // namespace
