// The import queues through the dispatcher, as the page calls them: adding folders and
// archives with every refusal leaving the tables as they were, the rows as the page reads
// them and their order, preflight numbers, and removal in one transaction.
#include <sys/stat.h>

#include "catalog/catalog.h"
#include "queue/queue.h"
#include "queue/preflight.h"
#include "support/queue_fixtures.h"
#include "support/second_mount.h"
#include "jobs/gate.h"
#include "settings/settings.h"

namespace queue_queue_test {

namespace fs = std::filesystem;
using core::Json;
using queue_fixtures::QueueTest;
using testing_support::touch;

using ImportQueue = QueueTest;

// One folder is queued first, so both the duplicate refusals and the unchanged row count of 1 are
// measured against a real row. An empty table could not show that a refusal leaves existing rows
// alone.
TEST_F(ImportQueue, FolderRefusalsLeaveTheQueueUnchanged) {
    const fs::path src = sources / "Cards" / "Canon";
    fs::create_directories(src);
    touch(sources / "file.jpg");
    fs::create_symlink(src, sources / "card-link");
    // Staging lies outside the library here, so the refusal of its inside folder has to come from
    // the staging setting and cannot come from the path being below the library root.
    const fs::path staging = sources / "my staging";
    fs::create_directories(staging / "inside");
    set([&](settings::Settings& s) { s.staging_dir = staging.string(); });
    // The refusal has to name the vault, Family, although the path given is a folder one level
    // further down.
    const fs::path other_vault = home.vault_parent() / "Family" / "2019";
    fs::create_directories(other_vault);
    const fs::path data_home = home.data_home() / "models";
    fs::create_directories(data_home);

    ASSERT_EQ(ok("queue_add", {{"path", src.string()}})["state"], "queued");
    ASSERT_EQ(count("import_queue"), 1);

    struct Case {
        const char* name;
        std::string path;
        std::string refusal;  // the whole sentence, or its beginning when it ends with "…"
    };
    const std::string already = "That folder is already in the queue (queued).";
    // Three spellings of Canon (trailing slash, dot segment, symbolic link) must all match the one
    // queued row. The missing folder's name ends in a space, and the refusal has to echo it
    // untrimmed. The 2024 folder does not exist yet, so it is answered as no folder, not as part
    // of the library.
    const std::vector<Case> cases = {
        {"the library itself", lib.string(), "That folder is inside the Orrerium library \u2014 pick a source folder outside it."},
        {"inside the library", (lib / "2024").string(), "Not a folder: " + (lib / "2024").string()},
        {"inside a staging folder outside the library", (staging / "inside").string(),
         "That folder is inside the Orrerium library \u2014 pick a source folder outside it."},
        {"another vault", other_vault.string(),
         "That folder belongs to your Family vault \u2014 open that vault instead. Orrerium never imports one vault's "
         "photographs into another."},
        {"trailing slash", src.string() + "/", already},
        {"dot segment", (sources / "Cards" / "." / "Canon").string(), already},
        {"through a link", (sources / "card-link").string(), already},
        {"a file", (sources / "file.jpg").string(), "Not a folder: " + (sources / "file.jpg").string()},
        {"missing", (sources / "gone ").string(), "Not a folder: " + (sources / "gone ").string()},
        {"relative", "Cards/Canon", "Cards/Canon is not a full path. Pick the folder by its full path, like /media/you/Photos."},
        {"a system folder", "/etc", "/etc is inside the system folder /etc. Orrerium imports photographs from your own "
                                    "folders, not from system folders."},
        {"the whole system", "/", "/ is the top of the whole system. Pick the folder that holds your photographs."},
        {"the data home", data_home.string(), "…"},
    };
    for (const auto& k : cases) {
        const std::string got = refused("queue_add", {{"path", k.path}});
        // A bare ellipsis marks the case where only a phrase inside the sentence is pinned; the
        // other refusals are compared in full.
        if (k.refusal == "…")
            EXPECT_NE(got.find("Orrerium's own data folder"), std::string::npos) << k.name << ": " << got;
        else EXPECT_EQ(got, k.refusal) << k.name;
        // Counted after each case, so a path that slips into the queue is reported under its own
        // name rather than at the end of the loop.
        EXPECT_EQ(count("import_queue"), 1) << k.name;
    }
    // The same path as in the table, now an existing folder, gets the library refusal. Together
    // the two answers pin the order: existence is judged before membership in the library.
    fs::create_directories(lib / "2024");
    EXPECT_EQ(refused("queue_add", {{"path", (lib / "2024").string()}}),
              "That folder is inside the Orrerium library \u2014 pick a source folder outside it.");

    // Waiting in a state that no longer counts as waiting lets the folder in again.
    exec("UPDATE import_queue SET state='paused'");
    // The state in parentheses follows the row, and a paused row still blocks its folder just as a
    // queued one does.
    EXPECT_EQ(refused("queue_add", {{"path", src.string() + "//"}}), "That folder is already in the queue (paused).");
    // A failed row does not block its folder. The new row is added beside it rather than replacing
    // it, which is why the count becomes 2.
    exec("UPDATE import_queue SET state='failed'");
    Json again = ok("queue_add", {{"path", src.string() + "/"}});
    EXPECT_EQ(again["path"], src.string() + "/");  // kept as given
    EXPECT_EQ(count("import_queue"), 2);

    set([](settings::Settings& s) { s.library_root.reset(); });
    // The folder is queued again at this point and a.zip was never created, yet both commands
    // answer about the library setting. That check therefore comes before the duplicate and
    // existence checks.
    EXPECT_EQ(refused("queue_add", {{"path", src.string()}}), "Set a library folder in Settings first.");
    EXPECT_EQ(refused("archive_queue_add", {{"path", (sources / "a.zip").string()}}),
              "Set a library folder in Settings first.");
}

// The system reads a path only up to a NUL byte: the checks would see one folder and the
// queue would store another text. Every command that takes a source path refuses it.
// The library reached under a second name (a bind mount in a child of the test where it may
// mount, else a linked parent): queued as a source, or watched, it is refused as the library.
// Imported in Move mode it would have sent the library's own originals to the Trash.
TEST_F(ImportQueue, TheLibraryUnderASecondNameIsNoSourceAndNoWatchedFolder) {
    // The file also creates the 2024 folder, so the subfolder case below is refused for belonging
    // to the library and not for being absent.
    touch(lib / "2024" / "a.jpg");
    const auto before = testing_support::files_below(lib);
    const fs::path point = sources / "x" / "lib";
    fs::create_directories(point);
    // Tries two commands on two paths and returns the four answers as JSON text, keyed by command
    // and folder name. An accepted path is recorded as the word accepted, so it fails the
    // comparison below with a readable value.
    const auto answer = [&](const fs::path& library) {
        testing_support::Commands own;  // the child's own command threads
        // The separate command state needs the fixture's settings; without a copy it would not
        // know which folder is the library.
        own.state.replace_settings(c.state.settings_copy());
        Json said = Json::object();
        for (const fs::path& p : {library, library / "2024"})
            for (const char* command : {"queue_add", "watched_folder_add"}) {
                auto a = own.call(command, {{"path", p.string()}});
                said[std::string(command) + " " + p.filename().string()] = a ? std::string("accepted") : a.error();
            }
        return said.dump();
    };
    before_act();  // the commands run in a child of the test
    std::string said = testing_support::in_second_mount(lib, point, answer);
    // Where the mount could not be made, a link to the library's parent gives the library its
    // second name. The placeholder tree has to go first, because a link cannot be created where x
    // already exists.
    if (testing_support::skipped(said)) {
        fs::remove_all(sources / "x");
        fs::create_directory_symlink(lib.parent_path(), sources / "x");
        said = answer(sources / "x" / lib.filename());
    }
    // Parsing without exceptions turns unreadable text into a value that is not an object, so the
    // next assertion can print what came back instead of the test ending in a throw.
    const Json a = Json::parse(said, nullptr, false);
    ASSERT_TRUE(a.is_object()) << said;
    // Two paths times two commands. Without this count an empty object would pass the loop below,
    // which would have nothing to compare.
    ASSERT_EQ(a.size(), 4u) << said;
    for (const auto& [key, refusal] : a.items()) EXPECT_EQ(refusal, queue::kInsideLibrary) << key;
    EXPECT_EQ(count("import_queue"), 0);
    // The refusals must also leave the library's files as they were, so the listing is compared
    // with the one taken before the commands ran.
    EXPECT_EQ(testing_support::files_below(lib), before);
}

TEST_F(ImportQueue, APathHoldingANulByteIsRefusedBeforeAnythingIsStored) {
    const fs::path trip = sources / "Trip";
    fs::create_directories(trip);
    touch(sources / "a.zip");
    // The explicit length matters: built from the literal alone, the string would stop at the NUL
    // and be empty, and the cases below would test ordinary paths.
    const std::string nul("\0", 1);
    const std::string folder_refusal =
        "That path holds a NUL character, which no folder or file name can hold. Pick the folder by its full path, "
        "like /media/you/Photos.";
    const std::string archive_refusal =
        "That path holds a NUL character, which no folder or file name can hold. Pick the archive by its full path, "
        "like /media/you/Photos.";
    // The byte is placed in the middle, at the end, at the start and alone. Cut at the NUL, the
    // first path would read as the existing Trip folder and look like a good source, while the
    // text to be stored still went on to /etc.
    const struct {
        const char* command;
        std::string path;
        std::string refusal;
    } cases[] = {
        {"queue_add", trip.string() + nul + "/etc", folder_refusal},
        {"queue_add", trip.string() + nul, folder_refusal},
        {"queue_add", nul + trip.string(), folder_refusal},
        {"queue_add", nul, folder_refusal},
        {"import_preflight", trip.string() + nul + "/etc", folder_refusal},
        {"archive_queue_add", (sources / "a.zip").string() + nul + "/etc/x.zip", archive_refusal},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(refused(k.command, {{"path", k.path}}), k.refusal) << k.command;
        EXPECT_EQ(count("import_queue"), 0) << k.command;
        // Both tables are checked for every command, so a refusal cannot leave a row in the other
        // queue either.
        EXPECT_EQ(count("archive_queue"), 0) << k.command;
    }
    // The same folder without the byte is a fine source.
    EXPECT_EQ(ok("queue_add", {{"path", trip.string()}})["path"], trip.string());
}

TEST_F(ImportQueue, ANewFolderRowAsThePageReadsIt) {
    fs::create_directories(sources / "Trip");
    Json row = ok("queue_add", {{"path", (sources / "Trip").string()}});
    // The field count pins the whole shape: a field added to or dropped from the row fails here
    // even if no line below mentions it.
    ASSERT_EQ(row.size(), 27u);
    EXPECT_EQ(row.begin().key(), "id");
    EXPECT_EQ(row["state"], "queued");
    // A total of -1 means not counted yet, which keeps a new row apart from a folder that was
    // counted and found empty.
    EXPECT_EQ(row["total"], -1);
    for (const char* k : {"processed", "new_count", "exact_dup_count", "review_count", "error_count", "total_bytes",
                          "raw_count", "raw_bytes", "nonraw_count", "nonraw_bytes", "likely_screenshot_count",
                          "likely_screenshot_bytes", "video_count", "video_bytes", "other_count", "other_bytes"})
        EXPECT_EQ(row[k], 0) << k;
    EXPECT_EQ(row["errors_json"], "[]");  // the stored text, not an array
    EXPECT_EQ(row["error_summary_json"], "{}");
    for (const char* k : {"started_at", "finished_at", "folder_id", "transfer_mode"}) EXPECT_TRUE(row[k].is_null()) << k;
    // The comparable form used to find duplicates is stored separately from the path as given. For
    // a path without links, dots or a trailing slash the two are equal.
    EXPECT_EQ(text("SELECT norm_path FROM import_queue"), (sources / "Trip").string());
    // Adding and listing must produce the same row, field for field.
    EXPECT_EQ(ok("queue_list"), Json::array({row}));
}

TEST_F(ImportQueue, ArchiveRefusalsLeaveTheQueueUnchanged) {
    touch(sources / "Holiday.CBZ");
    touch(sources / "scan.cbr");
    // A name that is only .zip has no extension in the filesystem library's terms, so it is
    // refused as the wrong type even though the file exists.
    touch(sources / ".zip");
    touch(sources / "photos.7z");
    touch(sources / "noext");
    fs::create_directories(sources / "photos.zip");
    // A pipe has an accepted extension but is no regular file. Opening one for reading with no
    // writer would block, so it has to be turned away by its type.
    ASSERT_EQ(::mkfifo((sources / "pipe.zip").c_str(), 0600), 0);
    // The link has a different name and extension from its target but leads to the archive already
    // queued, so it must be refused as a duplicate.
    fs::create_symlink(sources / "Holiday.CBZ", sources / "link.zip");

    Json zip = ok("archive_queue_add", {{"path", (sources / "Holiday.CBZ").string()}});
    EXPECT_EQ(zip["kind"], "zip");
    Json rar = ok("archive_queue_add", {{"path", (sources / "scan.cbr").string()}});
    EXPECT_EQ(rar["kind"], "rar");
    ASSERT_EQ(zip.size(), 27u);
    EXPECT_FALSE(zip.contains("folder_id"));
    auto key = zip.begin();
    // Five steps from the first key reach the sixth, so this checks the order of the fields and
    // not just their presence.
    std::advance(key, 5);
    EXPECT_EQ(key.key(), "total_bytes");  // right after total
    EXPECT_EQ(zip["total"], -1);
    ASSERT_EQ(count("archive_queue"), 2);

    const std::string only = "Only .zip and .rar files are accepted.";
    // The path below /proc names no existing file, yet its refusal is about the place, so the
    // place is judged before the file is looked for. The relative path is likewise refused for its
    // form.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {(sources / ".zip").string(), only},
        {(sources / "photos.7z").string(), only},
        {(sources / "noext").string(), only},
        {(sources / "photos.zip").string(), "Not a file: " + (sources / "photos.zip").string()},
        {(sources / "pipe.zip").string(), "Not a file: " + (sources / "pipe.zip").string()},
        {(sources / "missing.rar").string(), "Not a file: " + (sources / "missing.rar").string()},
        {(sources / "link.zip").string(), "That archive is already in the queue (queued)."},
        {(sources / "." / "scan.cbr").string(), "That archive is already in the queue (queued)."},
        {"photos.zip", "photos.zip is not a full path. Pick the archive by its full path, like /media/you/Photos."},
        {"/proc/self/x.zip", "/proc/self/x.zip is inside the system folder /proc. Orrerium imports photographs from "
                             "your own folders, not from system folders."},
    };
    for (const auto& [path, sentence] : cases) {
        EXPECT_EQ(refused("archive_queue_add", {{"path", path}}), sentence) << path;
        EXPECT_EQ(count("archive_queue"), 2) << path;
    }
    // An archive may lie anywhere the user keeps files, the library included.
    touch(lib / "old.zip");
    EXPECT_EQ(ok("archive_queue_add", {{"path", (lib / "old.zip").string()}})["kind"], "zip");
}

// Photographs kept in /srv (a household's share on the computer's own disk) are the user's to
// import; the system's folders stay refused, however a path climbs out of /srv to reach them.
TEST(ImportSourcePlace, SiteDataInSrvIsASourceButNoSystemFolderIs) {
    struct Case {
        std::string path;
        std::optional<std::string> refusal;  // the whole sentence, or its end when it starts with "…"
    };
    const std::string system = "Orrerium imports photographs from your own folders, not from system folders.";
    // An empty refusal means the place is accepted. The climbing paths resolve to /etc/photos and
    // /usr/share, so a check of the leading /srv text alone would let them through.
    const std::vector<Case> cases = {
        {"/srv/photos/2019", std::nullopt},
        {"/srv", std::nullopt},
        {"/srvx/photos", std::nullopt},
        {"/srv/../etc/photos", "…" + system},
        {"/srv/photos/../../usr/share", "…" + system},
        {"/usr/share/pixmaps", "/usr/share/pixmaps is inside the system folder /usr. " + system},
        {"/opt/photos", "/opt/photos is inside the system folder /opt. " + system},
        {"/", "/ is the top of the whole system. Pick the folder that holds your photographs."},
    };
    for (const auto& c : cases) {
        const auto got = queue::source_place_refusal(c.path, "folder");
        // Accepted places and whole sentences are compared exactly; only the cases marked with an
        // ellipsis go on to the comparison of endings.
        if (!c.refusal || !c.refusal->starts_with("…")) {
            EXPECT_EQ(got, c.refusal) << c.path;
            continue;
        }
        ASSERT_TRUE(got) << c.path;
        // The ellipsis takes several bytes in UTF-8, so its full size is cut off rather than one
        // character. The name of the case is not part of the expected ending.
        EXPECT_TRUE(got->ends_with(c.refusal->substr(std::string("…").size()))) << c.path << ": " << *got;
    }
}

TEST_F(ImportQueue, ListingOrderRunningThenPausedThenQueuedNewestFirst) {
    for (const char* table : {"import_queue", "archive_queue"}) {
        // Both tables receive the same five rows; the archive table also needs a kind, so that
        // column and its value are added only there.
        const std::string kind = std::string(table) == "archive_queue" ? ", kind" : "";
        const std::string k = kind.empty() ? "" : ",'zip'";
        exec("INSERT INTO " + std::string(table) + "(id, path, state" + kind + ") VALUES (1,'/a','scanning'" + k +
             "),(2,'/b','paused'" + k + "),(3,'/c','queued'" + k + "),(4,'/d','failed'" + k + "),(5,'/e','queued'" + k +
             ")");
    }
    for (const char* command : {"queue_list", "archive_queue_list"}) {
        std::vector<int64_t> ids;
        for (const auto& r : ok(command)) ids.push_back(r["id"].get<int64_t>());
        // Scanning (1) comes first, then paused (2), then the queued rows with the higher id first
        // (5, 3), and failed (4) last although it is newer than 3.
        EXPECT_EQ(ids, (std::vector<int64_t>{1, 2, 5, 3, 4})) << command;
    }
    // SQLite keeps text that is no number even in an integer column, so this makes one row
    // unreadable. The list must then fail as a whole with a message, not quietly leave the row
    // out.
    exec("UPDATE archive_queue SET total='lots' WHERE id=3");
    EXPECT_EQ(refused("archive_queue_list").rfind("Orrerium could not read the archive queue: ", 0), 0u);
}

TEST_F(ImportQueue, PreflightNumbersOfAFolder) {
    const fs::path src = sources / "Card";
    // Ten files of 5,000,000 bytes and four RAW files of 26,214,400 make 50,000,000 + 104,857,600
    // = 154,857,600 bytes in 14 files. The preview folder, the README, the link and, at first, the
    // video must add nothing.
    for (int i = 0; i < 10; ++i) queue_fixtures::sized(src / ("IMG_" + std::to_string(i) + ".jpg"), 5000000);
    for (int i = 0; i < 4; ++i) queue_fixtures::sized(src / "raw" / ("IMG_" + std::to_string(i) + ".CR2"), 26214400);
    queue_fixtures::sized(src / "Catalog Previews.lrdata" / "p.jpg", 1000);
    queue_fixtures::sized(src / "README", 1000);
    queue_fixtures::sized(src / "clip.mp4", 777);
    fs::create_symlink(src / "IMG_0.jpg", src / "link.jpg");

    Json p = ok("import_preflight", {{"path", src.string()}});
    EXPECT_EQ(p["candidate_files"], 14);
    EXPECT_EQ(p["candidate_bytes"], 154857600);
    EXPECT_EQ(p["raw_files"], 4);
    EXPECT_EQ(p["full_copy_bytes"], 52800000);
    // Free space depends on the machine running the test, so only the type of the value can be
    // checked.
    EXPECT_TRUE(p["library_free_bytes"].is_number_integer());
    EXPECT_EQ(p.begin().key(), "candidate_files");

    set([](settings::Settings& s) { s.include_videos = true; });
    p = ok("import_preflight", {{"path", src.string()}});
    // With videos included the clip adds exactly one file and its 777 bytes; the other skipped
    // entries stay out.
    EXPECT_EQ(p["candidate_files"], 15);
    EXPECT_EQ(p["candidate_bytes"], 154857600 + 777);

    EXPECT_EQ(refused("import_preflight", {{"path", (src / "README").string()}}),
              "Not a folder: " + (src / "README").string());
    EXPECT_NE(refused("import_preflight", {{"path", "/proc"}}).find("system folder /proc"), std::string::npos);
}

TEST(ImportPreflightRules, QuickViewEstimateAndLowSpace) {
    // The estimate follows the average RAW size, held between a lower and an upper bound per file.
    // Here the average is 26,214,400 bytes and each file counts as 13,200,000; below, averages of
    // 2,000,000 and 200,000,000 meet the bounds.
    EXPECT_EQ(queue::quick_view_estimate(4, 4 * 26214400LL), 52800000);
    EXPECT_EQ(queue::quick_view_estimate(4, 8000000), 13200000);     // lower bound, 3,300,000 each
    EXPECT_EQ(queue::quick_view_estimate(2, 400000000), 110000000);  // upper bound, 55,000,000 each
    EXPECT_EQ(queue::quick_view_estimate(0, 1000), 0);
    EXPECT_EQ(queue::quick_view_estimate(3, 0), 0);
    // Even at the lower bound per file this product is far beyond 64 bits, so the result has to
    // stop at the maximum instead of wrapping to a small or negative number.
    EXPECT_EQ(queue::quick_view_estimate(INT64_MAX, INT64_MAX), INT64_MAX);  // saturates
    // With 1,000,000,000 bytes free, a need of exactly 900,000,000 still fits and one byte more is
    // low space. An unknown amount of free space never counts as low, and the largest inputs must
    // not wrap round and look small.
    EXPECT_FALSE(queue::low_space(900000000, 0, 1000000000));
    EXPECT_TRUE(queue::low_space(900000001, 0, 1000000000));
    EXPECT_FALSE(queue::low_space(INT64_MAX, INT64_MAX, std::nullopt));
    EXPECT_TRUE(queue::low_space(INT64_MAX, INT64_MAX, 1));
}

TEST_F(ImportQueue, ArchivePreflightTakesTheStoredCountsAndListsRawEntries) {
    // Two of the four entries are RAW, one with an upper-case extension inside a folder. The
    // folder entry itself must not be counted.
    queue_fixtures::write_zip(sources / "a.zip", {{"d/", "", true}, {"d/x.NEF", std::string(3000, 'n')},
                                                  {"d/y.jpg", "jpg"}, {"z.dng", std::string(1000, 'd')}});
    Json row = ok("archive_queue_add", {{"path", (sources / "a.zip").string()}});
    Json p = ok("archive_preflight", {{"id", row["id"]}});
    EXPECT_EQ(p["candidate_files"], -1);  // not scanned yet
    EXPECT_EQ(p["candidate_bytes"], 0);
    EXPECT_EQ(p["raw_files"], 2);
    // The RAW entries hold only 3,000 and 1,000 bytes, so each is estimated at the lower bound of
    // 3,300,000.
    EXPECT_EQ(p["full_copy_bytes"], 2 * 3300000);

    // Stands in for a finished scan: three files of 3,000 + 3 + 1,000 bytes. These numbers come
    // from the row and outlive the archive, while the RAW count is read from the archive itself
    // and drops to 0 without it.
    exec("UPDATE archive_queue SET total=3, total_bytes=4003");
    fs::remove(sources / "a.zip");  // gone: still an answer, without RAW files
    p = ok("archive_preflight", {{"id", row["id"]}});
    EXPECT_EQ(p["candidate_files"], 3);
    EXPECT_EQ(p["candidate_bytes"], 4003);
    EXPECT_EQ(p["raw_files"], 0);
    EXPECT_EQ(refused("archive_preflight", {{"id", 99}}).rfind("archive queue entry 99 not found: ", 0), 0u);
}

TEST_F(ImportQueue, RemovingARowTakesItsNoticeAndAbandonsItsIdlePlans) {
    fs::create_directories(sources / "A");
    const int64_t id = ok("queue_add", {{"path", (sources / "A").string()}})["id"];
    const std::string path = (sources / "A").string();
    exec("INSERT INTO import_lrc(kind, queue_id) VALUES ('folder', " + std::to_string(id) + ")");
    // The four plans share one queue number and path and differ in kind, phase and job state. Plan
    // 13 shows that the number alone is not enough to match, since folder and archive entries are
    // numbered separately.
    add_plan(10, "folder", id, path, "scoring", "");          // no job: abandoned
    add_plan(11, "folder", id, path, "survey", "running");    // its job runs: kept
    add_plan(12, "folder", id, path, "done", "");             // finished: untouched
    add_plan(13, "archive", id, path, "survey", "");          // another entry's
    exec("UPDATE import_queue SET state='paused'");

    // Setting a plan's phase fails: the whole removal is rolled back.
    exec("CREATE TRIGGER no_abandon BEFORE UPDATE ON dup_plans BEGIN SELECT RAISE(ABORT, 'plans are frozen'); END");
    // The trigger's own text reaches the caller. The queue row and its notice are both still there
    // afterwards, so neither deletion may be committed before the plans are updated.
    EXPECT_EQ(refused("queue_delete", {{"id", id}}), "plans are frozen");
    EXPECT_EQ(count("import_queue"), 1);
    EXPECT_EQ(count("import_lrc"), 1);
    exec("DROP TRIGGER no_abandon");

    EXPECT_TRUE(ok("queue_delete", {{"id", id}}).is_null());
    EXPECT_EQ(count("import_queue"), 0);
    EXPECT_EQ(count("import_lrc"), 0);
    // Read in id order: plan 10 is abandoned, while 11, 12 and 13 keep the phases they had.
    EXPECT_EQ(text("SELECT group_concat(phase, ',') FROM (SELECT phase FROM dup_plans ORDER BY id)"),
              "abandoned,survey,done,survey");
    // An abandoned plan also gets a finishing time; the plan whose job still runs must not.
    EXPECT_NE(text("SELECT finished_at FROM dup_plans WHERE id=10"), "<none>");
    EXPECT_EQ(text("SELECT finished_at FROM dup_plans WHERE id=11"), "<none>");

    // The id is never handed out again.
    EXPECT_GT(ok("queue_add", {{"path", path}})["id"].get<int64_t>(), id);
    EXPECT_EQ(refused("queue_delete", {{"id", 999}}), "queue entry 999 not found");
}

TEST_F(ImportQueue, RemovingARowThatIsBeingCountedAsksTheScanToStop) {
    exec("INSERT INTO import_queue(id, path, state) VALUES (1, '/a', 'scanning')");
    exec("INSERT INTO archive_queue(id, path, kind, state) VALUES (1, '/a.zip', 'zip', 'scanning'), "
         "(2, '/b.zip', 'zip', 'running')");
    {
        // Holding the gate until the end of this block plays the part of a job at work, which is
        // what makes an archive row's scanning or running state believable.
        auto held = jobs::try_take_work_gate(c.state);
        ASSERT_TRUE(held);
        // The call succeeds with null although the row stays: it only raises the stop flag, and
        // the row must survive while the work on it winds down.
        EXPECT_TRUE(ok("queue_delete", {{"id", 1}}).is_null());
        EXPECT_TRUE(c.state.stop_requested->load());
        EXPECT_EQ(count("import_queue"), 1);
        // Cleared by hand between the calls; left set, it would let the next check pass without
        // the archive command having raised it.
        c.state.stop_requested->store(false);
        EXPECT_TRUE(ok("archive_queue_delete", {{"id", 2}}).is_null());
        EXPECT_TRUE(c.state.stop_requested->load());
        EXPECT_EQ(count("archive_queue"), 2);
        c.state.stop_requested->store(false);
    }
    // Nothing holds the gate: an archive row still marked scanning is a leftover.
    EXPECT_TRUE(ok("archive_queue_delete", {{"id", 1}}).is_null());
    EXPECT_FALSE(c.state.stop_requested->load());
    EXPECT_EQ(count("archive_queue"), 1);
    // A folder row marked scanning always answers with a stop request; once it is back to
    // queued the same call removes it.
    EXPECT_TRUE(ok("queue_delete", {{"id", 1}}).is_null());
    EXPECT_EQ(count("import_queue"), 1);
    exec("UPDATE import_queue SET state='queued'");
    EXPECT_TRUE(ok("queue_delete", {{"id", 1}}).is_null());
    EXPECT_EQ(count("import_queue"), 0);
}

TEST_F(ImportQueue, OlderCatalogsGetTheComparableFormOfTheirQueuedPaths) {
    fs::create_directories(sources / "Old");
    fs::create_symlink(sources / "Old", sources / "old-link");
    fs::remove_all(lib / ".orrerium");  // the set-up's current catalog gives way to an older one
    {
        // Builds a catalog only up to schema step 79, so the row inserted below has no comparable
        // path yet. The connection closes with the block, before the catalog is opened again in
        // its current form.
        auto old = catalog::open_catalog_until(lib, 79);
        ASSERT_TRUE(old) << old.error();
        ASSERT_TRUE(old->exec("INSERT INTO import_queue(path, total) VALUES ('" + (sources / "old-link").string() +
                              "/', -1)"));
    }
    // The old row was stored through a link and with a trailing slash. Bringing the catalog up to
    // date must resolve both, or the real folder could be queued a second time.
    EXPECT_EQ(text("SELECT norm_path FROM import_queue"), (sources / "Old").string());
    EXPECT_EQ(refused("queue_add", {{"path", (sources / "Old").string()}}), "That folder is already in the queue (queued).");
}

}  // namespace

namespace queue_queue_test {

using ImportQueueJobs = queue_fixtures::QueueTest;

TEST_F(ImportQueueJobs, AJobIsStillActiveOnlyWhileQueuedOrRunning) {
    exec("INSERT INTO jobs(id, kind, state, params_json) VALUES (1,'import_plan','paused','{}'),"
         "(2,'import_plan','done','{}'),(3,'import_plan','failed','{}'),(4,'import_plan','queued','{}'),"
         "(5,'import_plan','running','{}')");
    auto conn = catalog();
    // A paused job does not count as active, and neither does an id without a row (99) or no id at
    // all.
    const std::vector<std::pair<std::optional<int64_t>, bool>> cases = {
        {1, false}, {2, false}, {3, false}, {4, true}, {5, true}, {99, false}, {std::nullopt, false}};
    for (const auto& [id, active] : cases) EXPECT_EQ(queue::job_still_active(conn, id), active) << id.value_or(-1);
}

}  // namespace
