// Counting an archive that cannot be imported whole: damaged, cut short, holding links,
// impossible names or entries larger than the limit, or more entries than are looked at.
// The queue row's card must say which entries were not counted and why.
#include <gtest/gtest.h>

#include "support/queue_fixtures.h"
#include "queue/archive_scan.h"
#include "queue/archive_walk.h"
#include "support/hostile_zip.h"

namespace queue_archive_problems_test {

namespace fs = std::filesystem;
using core::Json;
using hostile_zip::Entry;

// Each test adds an archive through the queue's commands, runs the scan and then reads the stored
// row back, so the checks cover what was saved as well as what was counted.
class ArchiveProblems : public queue_fixtures::QueueTest {
  protected:
    // The archive row as the page reads it.
    Json archive_row(int64_t id) {
        // The lookup goes through the list command and compares ids one by one. An id that is not
        // listed gives a null Json, not an error.
        for (const Json& row : ok("archive_queue_list"))
            if (row["id"] == id) return row;
        return Json();
    }
};

// Five entries of four bytes each, in a fixed order, so the expected numbers are easy to follow:
// an archive where only a.jpg can be counted has total 1 and 4 bytes.
std::vector<Entry> five_photos() {
    return {{"a.jpg", "aaaa"}, {"b.jpg", "bbbb"}, {"c.jpg", "cccc"}, {"d.jpg", "dddd"}, {"e.jpg", "eeee"}};
}

// errors_json is a string that itself holds JSON, so it has to be parsed again. The order of the
// list is kept, which lets a test pair path i here with sentence i from error_texts.
std::vector<std::string> error_paths(const Json& row) {
    std::vector<std::string> out;
    for (const Json& e : Json::parse(row["errors_json"].get<std::string>())) out.push_back(e["path"]);
    return out;
}

std::vector<std::string> error_texts(const Json& row) {
    std::vector<std::string> out;
    for (const Json& e : Json::parse(row["errors_json"].get<std::string>())) out.push_back(e["error"]);
    return out;
}

// The order of the expected paths matters as much as their content, because the lists are compared
// position by position with the order the row keeps.
TEST_F(ArchiveProblems, EveryEntryThatIsNotCountedIsNamedWithWhy) {
    auto damaged = five_photos();
    // Index 1 is b.jpg. Only a.jpg before it is counted; b.jpg gets the sentence for the damage
    // itself, and c, d and e get the one that blames an earlier entry.
    damaged[1].broken_local = true;
    // The name with a NUL is built with its length, 8, because a plain literal would end after
    // "nul". The last entry holds three bytes but declares 10 << 30, so the declared size alone
    // must rule it out.
    std::vector<Entry> odd = {{"ok.jpg", "12345"},
                              {"shortcut.jpg", "../../etc/passwd", std::nullopt, true},
                              {std::string("nul\0.jpg", 8), "nnnn"},
                              {"huge.jpg", "xyz", uint64_t{10} << 30}};
    struct Case {
        std::string label;
        std::vector<Entry> entries;
        int64_t total, total_bytes;
        std::vector<std::string> paths;  // after "<archive>::"
        std::vector<std::string> texts;  // each sentence's start
    };
    // In the third case the total is ok.jpg with 5 bytes plus the old-character-set name with 2,
    // which makes 2 entries and 7 bytes. The two entries under .orrerium are neither counted nor
    // named as problems.
    const std::vector<Case> cases = {
        {"second local header damaged",
         damaged,
         1,
         4,
         {"b.jpg", "c.jpg", "d.jpg", "e.jpg"},
         {"the archive is damaged at this entry (", "the archive is damaged at an earlier entry (",
          "the archive is damaged at an earlier entry (", "the archive is damaged at an earlier entry ("}},
        {"link, NUL in the name, 10 GB declared",
         odd,
         1,
         5,
         {"shortcut.jpg", "nul\uFFFD.jpg", "huge.jpg"},
         {queue::kEntryIsLink, queue::kEntryBadName, queue::too_large_sentence(uint64_t{10} << 30)}},
        {"empty, in a zipped vault's own folder, named in the PC's old character set",
         {{"ok.jpg", "12345"},
          {"empty.jpg", ""},
          {"Old vault/.orrerium/thumbs/ab/x.jpg", "xxxx"},
          {".orrerium/y.jpg", "yyyy"},
          {"caf\x82.jpg", "cc"}},
         2,
         7,
         {"empty.jpg"},
         {queue::kEntryEmpty}},
    };
    for (const Case& c : cases) {
        // The case's index, taken from its address in the vector, names the file. This needs c to
        // be a reference into cases, not a copy.
        const fs::path zip = sources / (std::to_string(&c - cases.data()) + ".zip");
        hostile_zip::write(zip, hostile_zip::bytes(c.entries));
        const int64_t id = ok("archive_queue_add", {{"path", zip.string()}})["id"];
        events.clear();
        scan_all();
        const Json row = archive_row(id);
        // Problems with single entries do not fail the row: it stays queued with whatever could be
        // counted.
        EXPECT_EQ(row["state"], "queued") << c.label;
        EXPECT_EQ(row["total"], c.total) << c.label;
        EXPECT_EQ(row["total_bytes"], c.total_bytes) << c.label;
        std::vector<std::string> paths;
        for (const auto& p : c.paths) paths.push_back(zip.string() + "::" + p);
        EXPECT_EQ(error_paths(row), paths) << c.label;
        const auto texts = error_texts(row);
        // The sizes must match before the loop below uses one index for both lists.
        ASSERT_EQ(texts.size(), c.texts.size()) << c.label;
        // rfind with position 0 tests for a prefix, so the details that follow an opening bracket
        // may vary.
        for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(texts[i].rfind(c.texts[i], 0), 0u) << texts[i];
    }
}

TEST_F(ArchiveProblems, AnArchiveCutShortFailsWithASentence) {
    const std::string whole = hostile_zip::bytes(five_photos());
    const fs::path zip = sources / "cut.zip";
    // A ZIP keeps its list of contents at the end, so keeping the first 60 percent loses it.
    // Unlike a single bad entry, this fails the whole row.
    hostile_zip::write(zip, whole.substr(0, whole.size() * 6 / 10));
    const int64_t id = ok("archive_queue_add", {{"path", zip.string()}})["id"];
    scan_all();
    const Json row = archive_row(id);
    EXPECT_EQ(row["state"], "failed");
    const auto texts = error_texts(row);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].rfind("this archive is damaged or incomplete, and its list of contents could not be read (", 0),
              0u)
        << texts[0];
    // The problem concerns the archive as a whole, so its path has no "::" and entry name after
    // it.
    EXPECT_EQ(error_paths(row), std::vector<std::string>{zip.string()});
    EXPECT_TRUE(events.payloads("import_error").empty());
}

TEST_F(ArchiveProblems, DamageWithNothingListedBehindItIsTold) {
    const fs::path rar = sources / "damaged.rar";
    fs::copy(queue_fixtures::fixture("damaged.rar"), rar);
    const int64_t id = ok("archive_queue_add", {{"path", rar.string()}})["id"];
    scan_all();
    const Json row = archive_row(id);
    // Entries read before the damage are worth importing, so the row is queued, not failed, and a
    // single problem under the archive's own path tells of the rest.
    EXPECT_EQ(row["state"], "queued");
    EXPECT_EQ(row["total"], 2);  // what lay before the damage
    EXPECT_EQ(error_paths(row), std::vector<std::string>{rar.string()});
    const auto texts = error_texts(row);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].rfind("the archive is damaged after the entries counted here (", 0), 0u) << texts[0];
}

TEST(ArchiveEntryLimit, WhatTheLimitLeavesOutIsTold) {
    testing_support::TempDir tmp;
    const fs::path zip = tmp.path() / "many.zip";
    hostile_zip::write(zip, hostile_zip::bytes(five_photos()));
    auto stop = core::make_flag();
    // The last argument is the entry limit. With 2, the five entries give a total of 2 and one
    // problem that speaks for the other 3.
    const auto counted = queue::count_archive_entries(zip, queue::ArchiveFormat::Zip, false, {}, stop, 2);
    ASSERT_TRUE(counted) << counted.error();
    EXPECT_EQ(counted->total, 2u);
    ASSERT_EQ(counted->problems.size(), 1u);
    EXPECT_EQ(counted->problems[0].path, zip.string());
    EXPECT_EQ(counted->problems[0].sentence,
              "3 entries after the first 2 were left out: Orrerium looks at no more than 2 entries of one archive. "
              "Split the archive into smaller ones to import the rest");
    // An archive the limit does not reach says nothing.
    const auto all = queue::count_archive_entries(zip, queue::ArchiveFormat::Zip, false, {}, stop, 5);
    ASSERT_TRUE(all);
    // A limit equal to the number of entries leaves nothing out, which guards the boundary against
    // being off by one.
    EXPECT_EQ(all->total, 5u);
    EXPECT_TRUE(all->problems.empty());
}

}  // namespace queue_archive_problems_test
