// The library measurement and the home statistics, on a fixture library whose catalog and
// files are made in a temporary folder, called through the dispatcher as the page calls them.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "settings/settings.h"
#include "core/filekinds.h"
#include "stats/stats.h"
#include "support/library_test.h"
#include "support/vault_env.h"

namespace stats_stats_test {

namespace fs = std::filesystem;
using core::Json;
using FB = std::pair<int64_t, int64_t>;  // a bucket's files and bytes

class Stats : public testing_support::LibraryTest {
  protected:
    Stats() { consistency.opt_out("the figures only read rows whose sizes the tests make up"); }
    // A photo row and its library file. The file on disk is deliberately not the size the
    // catalog records: the measurement must take the catalog's word and never walk folders.
    void add_photo(int64_t id, const std::string& name, int64_t size, bool is_video = false) {
        const std::string rel = "2024/05/" + name;
        fs::create_directories(lib / "2024/05");
        std::ofstream(lib / rel, std::ios::binary) << std::string(7, 'x');
        auto conn = catalog();
        auto st = conn.prepare(
            "INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, is_video)"
            " VALUES (?1, ?2, ?3, '2024-05-01 10:00:00', 2024, 5, ?4, ?5, ?6)");
        ASSERT_TRUE(st);
        st->bind(1, id).bind(2, "h" + std::to_string(id)).bind(3, size).bind(4, rel).bind(5, name).bind(6, is_video ? 1 : 0);
        ASSERT_TRUE(st->run());
    }
    Json call(const std::string& name) {
        auto a = c.call(name);
        EXPECT_TRUE(a) << name << ": " << (a ? "" : a.error());
        return a ? *a : Json();
    }
    // bucket -> [files, bytes] from an answer's `library`.
    static std::map<std::string, std::pair<int64_t, int64_t>> buckets(const Json& home_stats) {
        std::map<std::string, std::pair<int64_t, int64_t>> out;
        for (const auto& b : home_stats["library"]) out[b["bucket"]] = {b["files"], b["bytes"]};
        return out;
    }
    static std::vector<std::string> bucket_order(const Json& home_stats) {
        std::vector<std::string> out;
        for (const auto& b : home_stats["library"]) out.push_back(b["bucket"]);
        return out;
    }
    const std::vector<std::string> kAllBuckets = {"photos", "raw", "screenshots", "videos", "other", "derived", "catalog"};
};

TEST(FileKind, DecidedByExtensionThenByScreenshotWords) {
    using core::FileKind;
    struct Case {
        const char* name;
        FileKind kind;
    };
    for (const Case& c : {Case{"IMG_0001.JPG", FileKind::nonraw}, Case{"DSC_1.NEF", FileKind::raw},
                          Case{"x.dng", FileKind::raw}, Case{"Screenshot_2024.cr3", FileKind::raw},
                          Case{"clip.MOV", FileKind::video}, Case{"a.m2ts", FileKind::video},
                          Case{"design.PSB", FileKind::other}, Case{"Screen Shot 2024-01-01.png", FileKind::likely_screenshot},
                          Case{"my_screencap.jpg", FileKind::likely_screenshot}, Case{"SCRNSHOT", FileKind::likely_screenshot},
                          Case{"meme.jpg", FileKind::nonraw}, Case{"noextension", FileKind::nonraw},
                          Case{"archive.mp4.jpg", FileKind::nonraw}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(core::file_kind(c.name), c.kind);
    }
}

TEST_F(Stats, RefreshSortsEveryPhotoIntoOneBucketFromTheCatalogSizes) {
    add_photo(1, "IMG_1.jpg", 100);
    add_photo(2, "DSC_2.NEF", 2000);
    add_photo(3, "Screenshot 2024-03-01.png", 50);  // a screenshot's name, left among the photographs
    add_photo(10, "IMG_5001.PNG", 60);               // filed in Screenshots: a screenshot
    exec("UPDATE photos SET routed_kind='screenshots' WHERE id=10");
    add_photo(4, "clip.mov", 300);                // a video by its name
    add_photo(5, "looks_like_photo.jpg", 70, true);  // a video by its flag
    add_photo(6, "design.psd", 400);
    add_photo(7, "screenshot_of_raw.cr2", 10);    // RAW wins over the name
    add_photo(8, "zero.jpg", 0);                  // counts, adds no bytes
    add_photo(9, "negative.jpg", -5);
    exec("INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES (1,'thumb','t1',11),(2,'hq','q2',22)");
    // The row an import writes for the photo's own file: the photo, already counted above,
    // not a preview made from it.
    exec("INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES (1,'original_copy','IMG_1.jpg',100),"
         "(2,'original_copy','DSC_2.NEF',2000)");

    Json h = call("refresh_library_stats");
    EXPECT_EQ(bucket_order(h), kAllBuckets);
    auto b = buckets(h);
    EXPECT_EQ(b["photos"], FB(4, 150));
    EXPECT_EQ(b["raw"], FB(2, 2010));
    // Screenshots are what the Screenshots folder holds, whatever the names say.
    EXPECT_EQ(b["screenshots"], FB(1, 60));
    EXPECT_EQ(b["videos"], FB(2, 370));
    EXPECT_EQ(b["other"], FB(1, 400));
    EXPECT_EQ(b["derived"], FB(2, 33));
    EXPECT_EQ(b["catalog"].first, 1);
    EXPECT_GT(b["catalog"].second, 0);
    int64_t image_files = 0;
    for (const char* k : {"photos", "raw", "screenshots", "videos", "other"}) image_files += b[k].first;
    EXPECT_EQ(image_files, 10);
    EXPECT_FALSE(h["library_measured_at"].is_null());

    // The answer is what the catalog now holds.
    auto conn = catalog();
    auto rows = conn.query_int("SELECT COUNT(*) FROM stat_library");
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->value_or(-1), 7);
    auto raw_bytes = conn.query_int("SELECT bytes FROM stat_library WHERE bucket='raw'");
    ASSERT_TRUE(raw_bytes);
    EXPECT_EQ(raw_bytes->value_or(-1), 2010);
}

TEST_F(Stats, EmptyLibraryMeasuresOnlyItsCatalogFile) {
    Json h = call("refresh_library_stats");
    auto b = buckets(h);
    ASSERT_EQ(b.size(), 7u);
    for (const char* k : {"photos", "raw", "screenshots", "videos", "other", "derived"})
        EXPECT_EQ(b[k], FB(0, 0)) << k;
    EXPECT_EQ(b["catalog"].first, 1);
    EXPECT_GT(b["catalog"].second, 0);
}

TEST_F(Stats, ASecondRefreshOverwritesAllSevenRows) {
    add_photo(1, "a.jpg", 10);
    add_photo(2, "b.jpg", 20);
    call("refresh_library_stats");
    exec("UPDATE stat_library SET measured_at='2000-01-01 00:00:00';"
         "INSERT INTO stat_library(bucket, files, bytes, measured_at) VALUES ('retired', 5, 5, '2000-01-01')");
    exec("DELETE FROM photos WHERE id=2;"
         "INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES (1,'thumb','t',4)");

    Json h = call("refresh_library_stats");
    auto b = buckets(h);
    EXPECT_EQ(b["photos"], FB(1, 10));
    EXPECT_EQ(b["derived"], FB(1, 4));
    EXPECT_EQ(bucket_order(h), kAllBuckets);  // a row outside the vocabulary is not shown

    auto conn = catalog();
    auto stale = conn.query_int("SELECT COUNT(*) FROM stat_library WHERE measured_at='2000-01-01 00:00:00'");
    ASSERT_TRUE(stale);
    EXPECT_EQ(stale->value_or(-1), 0);
    auto times = conn.query_int(
        "SELECT COUNT(DISTINCT measured_at) FROM stat_library WHERE bucket<>'retired'");
    ASSERT_TRUE(times);
    EXPECT_EQ(times->value_or(-1), 1);  // one measurement, one time
    EXPECT_EQ(h["library_measured_at"], *conn.query_text("SELECT measured_at FROM stat_library WHERE bucket='photos'").value());
}

TEST_F(Stats, AFailedMeasurementLeavesThePreviousRows) {
    add_photo(1, "a.jpg", 10);
    call("refresh_library_stats");
    add_photo(2, "b.jpg", 20);
    // A write refused half-way through: the rows already written in this run roll back.
    exec("CREATE TRIGGER refuse_derived BEFORE UPDATE ON stat_library WHEN NEW.bucket='derived'"
         " BEGIN SELECT RAISE(ABORT, 'derived row refused'); END");
    auto a = c.call("refresh_library_stats");
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), "derived row refused");
    auto conn = catalog();
    EXPECT_EQ(conn.query_int("SELECT files FROM stat_library WHERE bucket='photos'")->value_or(-1), 1);

    // A catalog whose photos cannot be read fails with the database's words, rows untouched.
    ASSERT_TRUE(conn.exec("DROP TRIGGER refuse_derived; ALTER TABLE photos RENAME TO photos_gone"));
    auto st = stats::refresh_library_stats(conn, lib);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().find("no such table: photos"), std::string::npos) << st.error();
    EXPECT_EQ(conn.query_int("SELECT files FROM stat_library WHERE bucket='photos'")->value_or(-1), 1);
}

TEST_F(Stats, TotalsCountTheCatalogAndMeasureTheCatalogFileAndStaging) {
    add_photo(1, "a.jpg", 1000);
    add_photo(2, "clip.mp4", 250000, true);  // videos count among the photos too
    add_photo(3, "b.cr2", 0);
    exec("INSERT INTO duplicates(hash, size, original_name, source_path, archive_path) VALUES"
         " ('h1', 1000, 'a copy.jpg', '/cards/a copy.jpg', 'Duplicates Archive/a copy.jpg'),"
         " ('h1', 1000, 'a again.jpg', '/cards/a again.jpg', 'Duplicates Archive/a again.jpg');"
         "INSERT INTO batches(sources) VALUES ('[\"/cards\"]'), ('[\"/b\"]'), ('[\"/c\"]')");
    // Staging holds two files, a folder with its own contents (counted once) and a dangling
    // link, which lists but cannot be read.
    const fs::path staging = lib / ".orrerium" / "staging";
    fs::create_directories(staging / "plan-4");
    std::ofstream(staging / "qz_1.part") << "x";
    std::ofstream(staging / "leftover.jpg") << "x";
    std::ofstream(staging / "plan-4" / "inner.jpg") << "x";
    fs::create_symlink(staging / "gone", staging / "dangling");

    Json t = call("get_stats");
    std::vector<std::string> keys;
    for (auto it = t.begin(); it != t.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"photos", "duplicates", "batches", "library_bytes", "catalog_bytes",
                                              "staging_files"}));
    EXPECT_EQ(t["photos"], 3);
    EXPECT_EQ(t["duplicates"], 2);
    EXPECT_EQ(t["batches"], 3);
    EXPECT_EQ(t["library_bytes"], 251000);  // the catalog's sizes, not the 7-byte files on disk
    EXPECT_EQ(t["catalog_bytes"], static_cast<int64_t>(fs::file_size(catalog::catalog_path(lib))));
    EXPECT_GT(t["catalog_bytes"], 0);
    EXPECT_EQ(t["staging_files"], 4);

    // A deleted photo shows at once, with no measurement in between.
    exec("DELETE FROM photos WHERE id=2");
    t = call("get_stats");
    EXPECT_EQ(t["photos"], 2);
    EXPECT_EQ(t["library_bytes"], 1000);
}

TEST_F(Stats, TotalsOfAnEmptyLibraryAndOfACountThatCannotBeTaken) {
    Json t = call("get_stats");
    EXPECT_EQ(t["photos"], 0);
    EXPECT_EQ(t["library_bytes"], 0);
    EXPECT_EQ(t["duplicates"], 0);
    EXPECT_EQ(t["batches"], 0);
    EXPECT_EQ(t["staging_files"], 0);  // the staging folder does not exist yet

    // A table the catalog has lost reads as 0; the other totals still come back.
    add_photo(1, "a.jpg", 5);
    exec("ALTER TABLE duplicates RENAME TO duplicates_gone");
    t = call("get_stats");
    EXPECT_EQ(t["duplicates"], 0);
    EXPECT_EQ(t["photos"], 1);
    EXPECT_EQ(t["library_bytes"], 5);
}

TEST_F(Stats, TotalsCountTheStagingFolderTheSettingsName) {
    const fs::path own = home.base() / "fast-disk" / "staging";
    fs::create_directories(own);
    std::ofstream(own / "qz_a") << "x";
    fs::create_directories(lib / ".orrerium" / "staging");
    std::ofstream(lib / ".orrerium" / "staging" / "not-counted") << "x";
    std::ofstream(lib / ".orrerium" / "staging" / "not-counted-either") << "x";
    struct Case {
        std::optional<std::string> staging_dir;
        int64_t expected;
    };
    const Case cases[] = {
        {own.string(), 1},
        {"   ", 2},                                           // blank: the library's own staging folder
        {(home.base() / "nowhere").string(), 0},              // a chosen folder that is missing
        {(own / "qz_a").string(), 0},                         // a file, not a folder
    };
    for (const Case& k : cases) {
        auto s = c.state.settings_copy();
        s.staging_dir = k.staging_dir;
        c.state.replace_settings(s);
        EXPECT_EQ(call("get_stats")["staging_files"], k.expected) << k.staging_dir.value_or("(none)");
    }
}

TEST_F(Stats, WithoutALibraryEveryCommandRefuses) {
    auto s = c.state.settings_copy();
    s.library_root.reset();
    c.state.replace_settings(s);
    for (const char* name : {"refresh_library_stats", "home_stats", "get_stats"}) {
        auto a = c.call(name);
        ASSERT_FALSE(a) << name;
        EXPECT_EQ(a.error(), "no library configured");
    }
}

TEST_F(Stats, HomeStatsOfALibraryWithoutHistory) {
    exec("DELETE FROM counters WHERE key='undos_ever_run'");
    Json h = call("home_stats");
    std::vector<std::string> keys;
    for (auto it = h.begin(); it != h.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"counters", "running_since", "runs_recorded", "runs_timed",
                                              "files_recorded", "bytes_recorded", "seconds_timed", "last", "fastest",
                                              "biggest_run", "biggest_day", "windows", "library",
                                              "library_measured_at"}));
    EXPECT_EQ(h["counters"].size(), 6u);
    EXPECT_EQ(h["counters"][5], Json::array({"undos_ever_run", 0}));
    EXPECT_TRUE(h["running_since"].is_null());
    EXPECT_EQ(h["runs_recorded"], 0);
    EXPECT_TRUE(h["seconds_timed"].is_number_float());
    EXPECT_EQ(h["seconds_timed"], 0.0);
    EXPECT_TRUE(h["last"].is_null());
    EXPECT_TRUE(h["biggest_run"].is_null());
    EXPECT_TRUE(h["biggest_day"].is_null());
    EXPECT_EQ(h["fastest"], Json::array());
    EXPECT_EQ(h["windows"].dump(),
              R"([{"label":"24 hours","runs":0,"files":0,"bytes":0},{"label":"7 days","runs":0,"files":0,"bytes":0},)"
              R"({"label":"30 days","runs":0,"files":0,"bytes":0},{"label":"all time","runs":0,"files":0,"bytes":0}])");
    EXPECT_EQ(h["library"], Json::array());
    EXPECT_TRUE(h["library_measured_at"].is_null());
}

TEST_F(Stats, HomeStatsWorkOutRecordsAndWindowsFromTheImportHistory) {
    exec("UPDATE counters SET value=12 WHERE key='photos_ever_added';"
         "INSERT INTO stat_imports(id, kind, source, files, bytes, secs, outcome, at, day) VALUES"
         // rebuilt from old records: never timed
         " (1,'folder','/old',50,5000,NULL,'done',datetime('now','localtime','-40 days'),'2000-01-01'),"
         " (2,'folder','/old2',30,100,NULL,'done',datetime('now','localtime','-10 days'),'2000-01-02'),"
         // timed: 10 files/s, 20 files/s, 1 file/s, and one of 0 s which cannot be among the fastest
         " (3,'archive','/a.zip',50,9000,5.0,'done',datetime('now','localtime','-25 hours'),'2000-01-03'),"
         " (4,'folder','/b',40,10,2.0,'done',datetime('now','localtime','-23 hours'),'2000-01-03'),"
         " (5,'folder','/c',3,3,3.0,'done',datetime('now','localtime','-1 hours'),'2000-01-04'),"
         " (6,'folder','/d',8,8,0.0,'done',datetime('now','localtime','-1 hours'),'2000-01-04'),"
         // the latest run imported nothing
         " (7,'folder','/e',0,0,1.5,'stopped',datetime('now','localtime'),'2000-01-04')");
    Json h = call("home_stats");
    EXPECT_EQ(h["counters"][0], Json::array({"photos_ever_added", 12}));
    EXPECT_EQ(h["runs_recorded"], 7);
    EXPECT_EQ(h["runs_timed"], 5);
    EXPECT_EQ(h["files_recorded"], 181);
    EXPECT_EQ(h["bytes_recorded"], 14121);
    EXPECT_DOUBLE_EQ(h["seconds_timed"].get<double>(), 11.5);
    EXPECT_FALSE(h["running_since"].is_null());
    EXPECT_EQ(h["last"]["source"], "/e");
    EXPECT_EQ(h["last"]["outcome"], "stopped");
    EXPECT_EQ(h["last"]["secs"], 1.5);
    std::vector<std::string> fastest;
    for (const auto& r : h["fastest"]) fastest.push_back(r["source"]);
    EXPECT_EQ(fastest, (std::vector<std::string>{"/b", "/a.zip", "/c"}));
    // Two runs of 50 files: the one with more bytes is the biggest.
    EXPECT_EQ(h["biggest_run"]["source"], "/a.zip");
    EXPECT_EQ(h["biggest_day"].dump(), R"({"day":"2000-01-03","runs":2,"files":90,"bytes":9010})");
    EXPECT_EQ(h["windows"][0].dump(), R"({"label":"24 hours","runs":4,"files":51,"bytes":21})");
    EXPECT_EQ(h["windows"][1]["runs"], 5);
    EXPECT_EQ(h["windows"][2]["runs"], 6);
    EXPECT_EQ(h["windows"][3].dump(), R"({"label":"all time","runs":7,"files":181,"bytes":14121})");
    EXPECT_EQ(h["biggest_run"]["secs"], 5.0);

    // A run that was never timed shows its duration as null.
    exec("UPDATE stat_imports SET files=500 WHERE id=1");
    Json again = call("home_stats");
    EXPECT_EQ(again["biggest_run"]["source"], "/old");
    EXPECT_TRUE(again["biggest_run"]["secs"].is_null());
}

}  // namespace
