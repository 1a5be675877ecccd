// Guarded recycling in batches with its journal: the line format, the reader's tolerance of
// damage and hostile lines, refusals, failed batches, re-runs and what a sender leaves out.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <regex>

#include <fmt/format.h>

#include "library/file_guard.h"
#include "platform/digest.h"
#include "recycle/journal.h"
#include "recycle/recycle.h"
#include "settings/published.h"
#include "settings/settings.h"
#include "support/fresh_catalog.h"
#include "support/library_consistency.h"
#include "support/rewritten_in_place.h"
#include "support/trash_env.h"

namespace recycle_journal_test {

namespace fs = std::filesystem;
using recycle::JournalLine;
using testing_support::TrashEnv;

// One volume at "/" with a Trash of the given room (or none), for paths that really exist.
class OneVolume final : public trashroom::BinProbe {
  public:
    bool has_trash = true;
    uint64_t size = 1ull << 40;
    std::optional<std::string> volume_of_path(const fs::path& path) const override {
        if (!path.is_absolute()) return std::nullopt;
        return "/";
    }
    Result<fs::path> trash_folder(const std::string&) const override {
        if (!has_trash) return fail("no Trash here");
        return fs::path("/.Trash-test");
    }
    Result<trashroom::BinUsage> query_bin_usage(const fs::path&) const override { return trashroom::BinUsage{}; }
    Result<uint64_t> volume_size(const std::string&) const override { return size; }
};

// A sender that records its batches and fails the ones it is told to.
struct RecordingSender {
    std::vector<std::vector<fs::path>> batches;
    std::set<std::size_t> failing;
    recycle::SendBatch send() {
        return [this](const std::vector<fs::path>& batch) -> Result<std::vector<fs::path>> {
            batches.push_back(batch);
            if (failing.count(batches.size())) return fail("the Trash would not take them");
            return batch;
        };
    }
};

// The catalog that records which journals are the program's own.
catalog::Connection catalog_in(const fs::path& root) {
    auto conn = testing_support::fresh_catalog(root);
    EXPECT_TRUE(conn) << conn.error();
    return std::move(*conn);
}

std::vector<JournalLine> journal_of(const fs::path& p) { return recycle::read_journal_lines(TrashEnv::read(p)); }

std::vector<std::string> events(const std::vector<JournalLine>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l.event + (l.paths.empty() ? "" : fmt::format("({})", l.paths.size())));
    return out;
}

std::vector<fs::path> make_files(const fs::path& folder, std::size_t n, std::size_t bytes = 10) {
    std::vector<fs::path> out;
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(folder / fmt::format("IMG_{:04}.jpg", i));
        TrashEnv::write(out.back(), std::string(bytes, 'x'));
    }
    return out;
}

TEST(RecycleJournal, LinesAreCompactJsonInFieldOrder) {
    JournalLine batch{1, "moved-7", "2024-05-01T10:00:00.123+02:00", "batch", {"/a/b.jpg", "/a/\"c\".jpg"}, 42, {}};
    EXPECT_EQ(recycle::journal_line_text(batch),
              R"({"v":1,"op":"moved-7","ts":"2024-05-01T10:00:00.123+02:00","event":"batch","paths":["/a/b.jpg","/a/\"c\".jpg"],"bytes":42})");
    JournalLine close{1, "moved-7", "t", "close", {}, 0, "0 file(s) recycled, 0 error(s)"};
    EXPECT_EQ(recycle::journal_line_text(close),
              R"j({"v":1,"op":"moved-7","ts":"t","event":"close","bytes":0,"note":"0 file(s) recycled, 0 error(s)"})j");
    EXPECT_TRUE(std::regex_match(recycle::journal_timestamp(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)")));
    EXPECT_EQ(recycle::read_journal_lines(recycle::journal_line_text(batch)), std::vector<JournalLine>{batch});
}

TEST(RecycleJournal, TheReaderKeepsWhatParsesAndPassesOverTheRest) {
    const std::string text =
        "{\"v\":1,\"op\":\"o\",\"ts\":\"t\",\"event\":\"recycled\",\"paths\":[\"/a\"],\"bytes\":3}\n"
        "{\"v\":1,\"op\":\"o\",\"ts\":\"t\",\"event\":\"batch\",\"paths\":[\"/b\"\n"  // cut off
        "not json at all\n"
        "  [1, \"o\", \"t\", \"recycled\", [\"/c\"], 4, null]  \r\n"
        "{\"v\":2,\"op\":\"o\",\"ts\":\"t\",\"event\":\"close\",\"extra\":{\"x\":1}}\n"
        "{\"op\":\"o\",\"ts\":\"t\",\"event\":\"open\"}\n"                              // no v
        "{\"v\":1,\"op\":\"o\",\"ts\":\"t\",\"event\":\"recycled\",\"paths\":\"/d\"}\n" // paths not a list
        "{\"v\":1,\"op\":\"o\",\"ts\":\"t\",\"event\":\"recycled\",\"paths\":[7]}\n"
        "{\"v\":1,\"op\":\"o\",\"ts\":\"t\",\"event\":\"recycled\",\"bytes\":-1}\n"
        "{\"v\":-1,\"op\":\"o\",\"ts\":\"t\",\"event\":\"open\"}\n"
        "{\"v\":1,\"op\":5,\"ts\":\"t\",\"event\":\"open\"}\n"
        "{\"v\":1,\"op\":\"o\",\"ts\":\"t\",\"event\":\"open\",\"note\":3}\n"
        "[1,\"o\",\"t\"]\n"
        "\"just a string\"\n"
        "{\"v\":1,\"op\":\"o\",\"ts\":\"t\",\"event\":\"open\"} trailing\n"
        "\n   \n"
        "{\"v\":1,\"op\":\"o\",\"ts\":\"t\",\"event\":\"close\",\"note\":\"done\"}";
    const auto lines = recycle::read_journal_lines(text);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].paths, std::vector<std::string>{"/a"});
    EXPECT_EQ(lines[1].paths, std::vector<std::string>{"/c"});
    EXPECT_EQ(lines[1].bytes, 4u);
    EXPECT_FALSE(lines[1].note);
    EXPECT_EQ(lines[2].v, 2u);
    EXPECT_EQ(lines[2].bytes, 0u);
    EXPECT_EQ(lines[3].note, "done");
}

TEST(RecycleJournal, WriterFailuresAreNamed) {
    testing_support::TempDir dir;
    TrashEnv::write(dir / "file", "x");
    const JournalLine line{1, "o", "t", "open", {}, 0, {}};
    auto no_folder = recycle::append_journal_line(dir / "file/recycle-journals/o.jsonl", line);
    ASSERT_FALSE(no_folder);
    EXPECT_TRUE(no_folder.error().starts_with("could not create the journal folder " + (dir / "file/recycle-journals").string() + ": "))
        << no_folder.error();
    // A library deleted under the run: its own folder is not made again for the journal.
    auto gone = recycle::append_journal_line(dir / "gone/.orrerium/recycle-journals/o.jsonl", line);
    ASSERT_FALSE(gone);
    EXPECT_NE(gone.error().find("is not there any more"), std::string::npos) << gone.error();
    EXPECT_FALSE(fs::exists(dir / "gone"));
    fs::create_directories(dir / "j/o.jsonl");
    auto not_a_file = recycle::append_journal_line(dir / "j/o.jsonl", line);
    ASSERT_FALSE(not_a_file);
    EXPECT_EQ(not_a_file.error(), "could not open the journal " + (dir / "j/o.jsonl").string() + ": Is a directory");
    ASSERT_TRUE(recycle::append_journal_line(dir / "k/o.jsonl", line));
    ASSERT_TRUE(recycle::append_journal_line(dir / "k/o.jsonl", line));
    EXPECT_EQ(journal_of(dir / "k/o.jsonl").size(), 2u);
}

// A link planted at a journal's name (to a file of the user's) or in place of the journal
// folder (to a folder of the user's) is never written through, nor a file with a second name
// elsewhere: the line is refused and the user's file keeps its bytes. A guarded run leaves
// whatever stands at its journal's name as it is and writes its journal at the next free name;
// in place of the folder, it refuses before anything is sent. The library's journal folder is
// never a link either, nor made where the library's own folder is gone.
TEST(RecycleJournal, NoJournalIsWrittenThroughALink) {
    TrashEnv env;
    const fs::path diary = env.base() / "Documents" / "diary.txt";
    TrashEnv::write(diary, "dear diary");
    const JournalLine line{1, "moved-1", "t", "open", {}, 0, {}};
    const fs::path journals = env.base() / "lib/.orrerium/recycle-journals";
    fs::create_directories(journals);
    auto conn = catalog_in(env.base() / "lib");
    const auto sources = make_files(env.first() / "Import", 4);

    const struct {
        const char* name;
        std::function<fs::path()> plant;  // the journal to write
        bool run_goes_on;
    } cases[] = {
        {"a link at the journal's name",
         [&] {
             fs::create_symlink(diary, journals / "moved-1.jsonl");
             return journals / "moved-1.jsonl";
         },
         true},
        {"a dangling link at the journal's name",
         [&] {
             fs::create_symlink(env.base() / "Documents" / "new.txt", journals / "moved-2.jsonl");
             return journals / "moved-2.jsonl";
         },
         true},
        {"a second name of the user's file",
         [&] {
             fs::create_hard_link(diary, journals / "moved-3.jsonl");
             return journals / "moved-3.jsonl";
         },
         true},
        {"a link in place of the journal folder",
         [&] {
             fs::create_directory_symlink(diary.parent_path(), env.base() / "linked");
             return env.base() / "linked" / "diary.txt";
         },
         false},
    };
    std::size_t next_source = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const fs::path journal = k.plant();
        EXPECT_FALSE(recycle::append_journal_line(journal, line));
        RecordingSender sender;
        const fs::path source = sources[next_source++];
        auto run = recycle::recycle_with_quota_guard(conn, journal.stem().string(), journal, {source}, sender.send());
        EXPECT_EQ(bool(run), k.run_goes_on);
        if (run) {
            const fs::path written = journal.parent_path() / (journal.stem().string() + "-2.jsonl");
            EXPECT_EQ(run->journal, written.string());
            EXPECT_EQ(events(journal_of(written)), (std::vector<std::string>{"open", "batch(1)", "recycled(1)", "close"}));
            EXPECT_TRUE(fs::is_symlink(journal) || fs::equivalent(journal, diary));
        } else {
            EXPECT_TRUE(sender.batches.empty());
        }
        EXPECT_EQ(TrashEnv::read(diary), "dear diary");
        EXPECT_FALSE(fs::exists(env.base() / "Documents" / "new.txt"));
    }

    // The library's journal folder: made inside the library's own folder, never through a link.
    const fs::path library = env.base() / "lib";
    EXPECT_EQ(recycle::library_journal_folder(library).value_or(fs::path()), journals);
    fs::remove_all(journals);
    fs::create_directory_symlink(diary.parent_path(), journals);
    EXPECT_FALSE(recycle::library_journal_folder(library));
    fs::remove(journals);
    fs::remove(library / ".orrerium/catalog.db");
    fs::remove_all(library / ".orrerium");
    EXPECT_FALSE(recycle::library_journal_folder(library));
    EXPECT_FALSE(fs::exists(library / ".orrerium"));
}

// A journal is the run's own only as the catalog recorded it: a file another program put at its
// name before the first run is neither read nor written (its "recycled" lines send nothing
// back, skip nothing), the next run of the same journal appends to the file the first one made,
// and a file put in place of that one later is a stranger again.
TEST(GuardedRecycling, OnlyTheJournalFileTheCatalogRecordedIsReadOrWritten) {
    testing_support::TempDir dir;
    auto conn = catalog_in(dir / "lib");
    const auto paths = make_files(dir / "src", 3);
    const fs::path journals = dir / "lib/.orrerium/recycle-journals";
    const fs::path journal = journals / "moved-4.jsonl";
    const std::string planted =
        recycle::journal_line_text({1, "moved-4", "t", "recycled", {paths[0].string(), paths[1].string()}, 20, {}}) + "\n";
    TrashEnv::write(journal, planted);
    OneVolume probe;

    RecordingSender first;
    auto run = recycle::recycle_with_quota_guard(conn, "moved-4", journal, {paths[0]}, first.send(), probe);
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->skipped_already_recycled, 0u);
    EXPECT_EQ(first.batches, (std::vector<std::vector<fs::path>>{{paths[0]}}));
    EXPECT_EQ(run->journal, (journals / "moved-4-2.jsonl").string());
    EXPECT_EQ(TrashEnv::read(journal), planted);

    // Run again (a resumed import): the recorded file is read and appended to.
    RecordingSender again;
    auto rerun = recycle::recycle_with_quota_guard(conn, "moved-4", journal, {paths[0], paths[1]}, again.send(), probe);
    ASSERT_TRUE(rerun) << rerun.error();
    EXPECT_EQ(rerun->journal, run->journal);
    EXPECT_EQ(rerun->skipped_already_recycled, 1u);
    EXPECT_EQ(again.batches, (std::vector<std::vector<fs::path>>{{paths[1]}}));
    EXPECT_EQ(events(journal_of(journals / "moved-4-2.jsonl")).size(), 8u);
    EXPECT_EQ(TrashEnv::read(journal), planted);

    // Another program puts its own file in place of the run's journal: it stays as it was put.
    fs::remove(journals / "moved-4-2.jsonl");
    TrashEnv::write(journals / "moved-4-2.jsonl", planted);
    RecordingSender third;
    auto later = recycle::recycle_with_quota_guard(conn, "moved-4", journal, {paths[0], paths[2]}, third.send(), probe);
    ASSERT_TRUE(later) << later.error();
    EXPECT_EQ(later->journal, (journals / "moved-4-3.jsonl").string());
    EXPECT_EQ(later->skipped_already_recycled, 0u);
    EXPECT_EQ(third.batches, (std::vector<std::vector<fs::path>>{{paths[0], paths[2]}}));
    EXPECT_EQ(TrashEnv::read(journals / "moved-4-2.jsonl"), planted);
    EXPECT_EQ(TrashEnv::read(journal), planted);

    // Inside an open transaction a journal cannot be recorded before it is made: refused, nothing sent.
    auto tx = catalog::Transaction::begin(conn);
    ASSERT_TRUE(tx);
    RecordingSender inside;
    auto refused = recycle::recycle_with_quota_guard(conn, "moved-5", journals / "moved-5.jsonl", {paths[2]},
                                                     inside.send(), probe);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("recorded before it is made"), std::string::npos) << refused.error();
    EXPECT_TRUE(inside.batches.empty());
    EXPECT_FALSE(fs::exists(journals / "moved-5.jsonl"));
}

// The journal the catalog recorded is the run's own only while its whole identity holds, as the
// shared rule of owned files has it: a file whose modification time is not the one recorded
// (another program's, put on the recorded inode number once it was freed, or one that touched
// the journal) is neither read nor written, however its device, inode, length and bytes match.
TEST(GuardedRecycling, AJournalIsTheRunsOwnOnlyWhileItsWholeIdentityHolds) {
    testing_support::TempDir dir;
    auto conn = catalog_in(dir / "lib");
    const auto paths = make_files(dir / "src", 2);
    const fs::path journals = dir / "lib/.orrerium/recycle-journals";
    const fs::path journal = journals / "moved-6.jsonl";
    OneVolume probe;

    RecordingSender first;
    auto run = recycle::recycle_with_quota_guard(conn, "moved-6", journal, {paths[0]}, first.send(), probe);
    ASSERT_TRUE(run) << run.error();
    ASSERT_EQ(run->journal, journal.string());
    const std::string written = TrashEnv::read(journal);
    fs::last_write_time(journal, fs::last_write_time(journal) - std::chrono::hours(1));

    RecordingSender again;
    auto rerun = recycle::recycle_with_quota_guard(conn, "moved-6", journal, {paths[0], paths[1]}, again.send(), probe);
    ASSERT_TRUE(rerun) << rerun.error();
    EXPECT_EQ(rerun->journal, (journals / "moved-6-2.jsonl").string());
    EXPECT_EQ(rerun->skipped_already_recycled, 0u);
    EXPECT_EQ(again.batches, (std::vector<std::vector<fs::path>>{{paths[0], paths[1]}}));
    EXPECT_EQ(TrashEnv::read(journal), written);
    EXPECT_TRUE(testing_support::library_is_consistent(dir / "lib"));
}

TEST(GuardedRecycling, SixHundredFiftyPathsGoToTheTrashInThreeBatchesAndARerunSendsNone) {
    TrashEnv env;
    const auto paths = make_files(env.first() / "Import", 650, 10);
    const fs::path journal = env.base() / "lib/.orrerium/recycle-journals/moved-7.jsonl";
    // The library's own folder is there (its journal folder is made in it, never the library again).
    fs::create_directories(env.base() / "lib/.orrerium");
    auto conn = catalog_in(env.base() / "lib");
    auto report = recycle::recycle_with_quota_guard(conn, "moved-7", journal, paths, recycle::send_batch_to_bin);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->files_recycled, 650u);
    EXPECT_EQ(report->bytes_recycled, 6500u);
    EXPECT_TRUE(report->errors.empty());
    EXPECT_EQ(report->journal, journal.string());
    EXPECT_EQ(report->fit.verdict, trashroom::BinVerdict::FITS);
    for (const auto& p : paths) ASSERT_FALSE(fs::exists(p)) << p;
    EXPECT_TRUE(fs::exists(env.home_trash() / "files/IMG_0649.jpg"));

    auto lines = journal_of(journal);
    EXPECT_EQ(events(lines), (std::vector<std::string>{"open", "batch(300)", "recycled(300)", "batch(300)",
                                                       "recycled(300)", "batch(50)", "recycled(50)", "close"}));
    EXPECT_EQ(lines[0].bytes, 6500u);
    EXPECT_EQ(lines[0].note, report->fit.explanation);
    EXPECT_EQ(lines[5].paths.front(), paths[600].string());
    EXPECT_EQ(lines[6].bytes, 500u);
    EXPECT_EQ(lines[7].note, "650 file(s) recycled, 0 error(s)");
    EXPECT_EQ(lines[7].bytes, 6500u);
    for (const auto& l : lines) EXPECT_EQ(l.op, "moved-7");

    // The same run again: everything is already recycled, so nothing is sent.
    RecordingSender again;
    auto rerun = recycle::recycle_with_quota_guard(conn, "moved-7", journal, paths, again.send());
    ASSERT_TRUE(rerun);
    EXPECT_EQ(rerun->skipped_already_recycled, 650u);
    EXPECT_EQ(rerun->files_recycled, 0u);
    EXPECT_TRUE(again.batches.empty());
    EXPECT_EQ(events(journal_of(journal)).size(), 10u);  // open and close appended
}

TEST(GuardedRecycling, ARerunSkipsWhatAnEarlierRunRecycled) {
    testing_support::TempDir dir;
    auto conn = catalog_in(dir / "lib");
    const auto paths = make_files(dir / "src", 5);
    const fs::path journal = dir / "recycle-journals/declined-3.jsonl";
    OneVolume probe;
    RecordingSender earlier;  // reports them sent and leaves them, as a run killed before they went
    ASSERT_TRUE(recycle::recycle_with_quota_guard(conn, "declined-3", journal, {paths[0], paths[3]}, earlier.send(), probe));
    RecordingSender sender;
    auto report = recycle::recycle_with_quota_guard(conn, "declined-3", journal, paths, sender.send(), probe);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->skipped_already_recycled, 2u);
    ASSERT_EQ(sender.batches.size(), 1u);
    EXPECT_EQ(sender.batches[0], (std::vector<fs::path>{paths[1], paths[2], paths[4]}));
    EXPECT_EQ(report->fit.total_files, 3u);
}

TEST(GuardedRecycling, AFailedBatchIsCountedAndTheRunGoesOn) {
    testing_support::TempDir dir;
    auto conn = catalog_in(dir / "lib");
    const auto paths = make_files(dir / "src", 650, 1);
    OneVolume probe;
    RecordingSender sender;
    sender.failing = {2};
    auto report = recycle::recycle_with_quota_guard(conn, "moved-9", dir / "j.jsonl", paths, sender.send(), probe);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(sender.batches.size(), 3u);
    EXPECT_EQ(report->files_recycled, 350u);
    EXPECT_EQ(report->errors, std::vector<std::string>{"the Trash would not take them (300 path(s) left in place)"});
    const auto lines = journal_of(dir / "j.jsonl");
    EXPECT_EQ(events(lines), (std::vector<std::string>{"open", "batch(300)", "recycled(300)", "batch(300)", "batch(50)",
                                                       "recycled(50)", "close"}));
    EXPECT_EQ(lines.back().note, "350 file(s) recycled, 1 error(s)");
}

TEST(GuardedRecycling, ARunTheTrashCannotTakeIsRefusedBeforeAnythingIsSent) {
    testing_support::TempDir dir;
    auto conn = catalog_in(dir / "lib");
    const auto paths = make_files(dir / "src", 3);
    struct Case {
        bool has_trash;
        uint64_t size;
        const char* starts;
    };
    for (const Case& c : {Case{false, 1ull << 40, "Refusing: at least one of these paths is on a volume with NO Trash"},
                          Case{true, 1ull << 29, "Refusing: 3 file(s), 0.00 GiB, will NOT fit the Trash."}}) {
        OneVolume probe;
        probe.has_trash = c.has_trash;
        probe.size = c.size;
        RecordingSender sender;
        const fs::path journal = dir / fmt::format("refused-{}.jsonl", c.has_trash);
        auto report = recycle::recycle_with_quota_guard(conn, "moved-1", journal, paths, sender.send(), probe);
        ASSERT_FALSE(report);
        EXPECT_TRUE(report.error().starts_with(c.starts)) << report.error();
        EXPECT_TRUE(report.error().ends_with("\n\nNothing was deleted.")) << report.error();
        EXPECT_TRUE(sender.batches.empty());
        const auto lines = journal_of(journal);
        ASSERT_EQ(events(lines), std::vector<std::string>{"refused"});
        EXPECT_EQ(lines[0].note, report.error());
        EXPECT_EQ(lines[0].bytes, 30u);
        for (const auto& p : paths) EXPECT_TRUE(fs::exists(p));
    }
}

TEST(GuardedRecycling, GoneUnreadableAndEmptyInputs) {
    testing_support::TempDir dir;
    auto conn = catalog_in(dir / "lib");
    auto paths = make_files(dir / "src", 3);
    OneVolume probe;
    {
        RecordingSender sender;
        auto empty = recycle::recycle_with_quota_guard(conn, "o", dir / "empty.jsonl", {}, sender.send(), probe);
        ASSERT_TRUE(empty);
        EXPECT_EQ(events(journal_of(dir / "empty.jsonl")), (std::vector<std::string>{"open", "close"}));
        EXPECT_EQ(empty->files_recycled, 0u);
        EXPECT_TRUE(sender.batches.empty());
    }
    // A path with nothing there is passed over without a word; one that cannot be read is
    // an error line and is not sent.
    RecordingSender sender;
    const fs::path unreadable = paths[0] / "child";
    fs::remove(paths[1]);
    auto report = recycle::recycle_with_quota_guard(conn, "o", dir / "j.jsonl", {paths[0], paths[1], paths[2], unreadable},
                                                    sender.send(), probe);
    ASSERT_TRUE(report);
    ASSERT_EQ(sender.batches.size(), 1u);
    EXPECT_EQ(sender.batches[0], (std::vector<fs::path>{paths[0], paths[2]}));
    EXPECT_EQ(report->errors,
              std::vector<std::string>{fmt::format("could not read {}: Not a directory — left in place", unreadable.string())});
    EXPECT_EQ(journal_of(dir / "j.jsonl").back().note, "2 file(s) recycled, 1 error(s)");
}

TEST(GuardedRecycling, PathsTheSenderLeavesOutAreNeitherJournalledNorCountedAsRecycled) {
    TrashEnv env;
    const fs::path here = env.first();
    settings::Settings s;
    s.originals_vault_dir = (here / "Safe").string();
    settings::refresh_managed_roots(s);
    const fs::path kept = here / "Safe/orrerium/pictures/originals/IMG_1.jpg";
    TrashEnv::write(kept, "protected");
    TrashEnv::write(here / "IMG_2.jpg", "free");
    auto conn = catalog_in(env.base() / "lib");
    auto report = recycle::recycle_with_quota_guard(conn, "moved-2", env.base() / "j.jsonl", {kept, here / "IMG_2.jpg"},
                                                    recycle::send_unprotected_to_bin);
    settings::refresh_managed_roots(settings::Settings{});
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->files_recycled, 1u);
    EXPECT_EQ(report->bytes_recycled, 4u);
    EXPECT_TRUE(fs::exists(kept));
    const auto lines = journal_of(env.base() / "j.jsonl");
    ASSERT_EQ(events(lines), (std::vector<std::string>{"open", "batch(2)", "recycled(1)", "close"}));
    EXPECT_EQ(lines[2].paths, std::vector<std::string>{(here / "IMG_2.jpg").string()});
    EXPECT_EQ(lines[2].bytes, 4u);
}

// A Trash call refused for one file of its batch puts back what it had already taken of the
// others, and those renames move their inode change time: they are the files proven all the
// same, so none is said to have changed, and a later call sends them. The file that did change
// is said to have, and stays out.
TEST(GuardedRecycling, AFileATrashCallPutBackIsNeitherSaidChangedNorLeftOut) {
    testing_support::TempDir dir;
    const fs::path taken = dir / "IMG_1.jpg", refused = dir / "IMG_2.jpg";
    TrashEnv::write(taken, "the first photo");
    TrashEnv::write(refused, "the second one");
    const auto roots = file_guard::Roots::library_only(dir.path());
    recycle::ProvenBatch batch;
    for (const fs::path& p : {taken, refused}) {
        std::ifstream in(p, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto proven = file_guard::prove_file_named(
            roots, p.filename(), bytes.size(),
            platform::blake3_hex(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())),
            file_guard::Act::Recycle);
        ASSERT_TRUE(proven) << proven.error().sentence;
        batch.add(p.string(), std::move(*proven));
    }
    int calls = 0;
    std::vector<fs::path> went;
    const auto send = batch.sender([&](const std::vector<const file_guard::Proven*>& files) -> Status {
        if (++calls > 1) {
            for (const auto* f : files) went.push_back(f->path());
            return {};
        }
        // The first call took the first file, found the second rewritten (its times put back)
        // and put the first back where it was, as the Trash's own call does.
        struct stat before {};
        EXPECT_EQ(::stat(taken.c_str(), &before), 0);
        for (;;) {
            fs::rename(taken, dir / "in-the-Trash");
            fs::rename(dir / "in-the-Trash", taken);
            struct stat now {};
            EXPECT_EQ(::stat(taken.c_str(), &now), 0);
            if (now.st_ctim.tv_sec != before.st_ctim.tv_sec || now.st_ctim.tv_nsec != before.st_ctim.tv_nsec) break;
        }
        EXPECT_TRUE(testing_support::rewrite_keeping_times(refused, "other bytes!!"));
        return fail("could not send IMG_2.jpg to the Trash: it changed");
    });
    EXPECT_FALSE(send({taken, refused}));
    EXPECT_EQ(batch.changed(taken.string()), "");
    EXPECT_EQ(batch.changed(refused.string()), "the file was changed after Orrerium checked it");
    auto again = send({taken, refused});
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, std::vector<fs::path>{taken});
    EXPECT_EQ(went, std::vector<fs::path>{taken});
}

}  // namespace
