// Whether a folder may be straightened, and the plan its walk records: refusals that name the
// folder and leave nothing behind, the rows of a generated tree with what the walk passes
// over, a stopped walk continued without a second row, overlapping plans, and the card.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fmt/format.h>

#include "straighten_fixture.h"
#include "support/second_mount.h"
#include "support/vault_env.h"
#include "vaults/records.h"

namespace straighten_plan_test {

namespace fs = std::filesystem;
using core::Json;
using straighten_testing::Archive;
using straighten_testing::write;

// gtest builds a new fixture for each test, so each starts with its own Archive: settings in a.s,
// the catalog connection a.conn and the folder a.root. Tests change a.s freely to shape a refusal,
// since no other test sees the change.
class StraightenPlan : public ::testing::Test {
  protected:
    Archive a;
    Json preflight(const std::string& root) { return straighten::preflight(a.s, root, a.conn); }
    // Checks the shape that a refused preflight shares whatever the reason, then returns the
    // sentence for the caller to compare. The checks are EXPECTs because gtest's ASSERT macros
    // cannot be used in a function that returns a value, so a wrong shape is reported and the
    // sentence still comes back.
    std::string refusal(const std::string& root) {
        const Json j = preflight(root);
        EXPECT_EQ(j["ok"], false) << root;
        EXPECT_EQ(j["root"], root);
        EXPECT_EQ(j["categories"], Json::array());
        EXPECT_EQ(j["confirm_phrase"], "MOVE");
        return j["refusal"];
    }
    // Plans a.root and returns the plan's id. A failure is reported with its error and progress,
    // and the id falls back to 0 when the progress carries none, so the calling test runs on
    // rather than throwing here.
    int64_t plan_ok() {
        auto out = a.plan();
        EXPECT_EQ(out.kind, jobs::JobOutcome::Kind::Done) << out.error << out.progress.dump();
        return out.progress.value("plan_id", int64_t{0});
    }
};

// Points every outside setting at a folder under one parent, so that the same parent can be
// refused for several reasons in turn. The settings come off one by one until nothing is left to
// refuse it.
TEST_F(StraightenPlan, RefusedRootsSayWhyAndNameTheFolder) {
    const fs::path outside = a.dir / "outside";
    const fs::path file = a.dir / "a-file";
    write(file, "x");
    fs::create_directories(a.library / "2024");
    fs::create_directories(outside / "Staging");
    fs::create_directories(outside / "Videos");
    fs::create_directories(outside / "Vault");
    fs::create_directories(outside / "Memes here");
    // The setting names only Backup, while the folder refused as the protected copy lies well
    // below it, so this tree has to exist for the case to get past the check that a folder can be
    // opened.
    fs::create_directories(outside / "Backup" / "orrerium" / "pictures" / "originals" / "2020");
    a.s.staging_dir = (outside / "Staging").string();
    a.s.video_folder_dir = (outside / "Videos").string();
    a.s.raw_vault_dir = (outside / "Vault").string();
    a.s.memes_dir = (outside / "Memes here").string();
    a.s.originals_vault_dir = (outside / "Backup").string();
    const std::string lib = a.library.string();
    // says is the start of the expected sentence, not all of it. What follows, such as the path in
    // brackets after "inside the video folder (", is left unchecked.
    struct Case {
        std::string root, says;
    };
    // The first three cases are roots that cannot be opened at all: empty, a file, and a missing
    // path. The rest exist and are refused for where they lie: at or below a folder Orrerium uses,
    // or above one.
    const Case cases[] = {
        {"", "Choose a folder to straighten first."},
        {file.string(), file.string() + " is not a folder Orrerium can open. Nothing has been touched."},
        {(a.dir / "missing").string(), (a.dir / "missing").string() + " is not a folder Orrerium can open."},
        {lib, lib + " is inside Orrerium's own folders."},
        {lib + "/2024", lib + "/2024 is inside Orrerium's own folders."},
        {lib + "/.orrerium", lib + "/.orrerium is inside Orrerium's own folders."},
        {a.dir.path().string(), a.dir.path().string() + " CONTAINS Orrerium's own folders."},
        {(outside / "Staging").string(), (outside / "Staging").string() + " is inside Orrerium's own folders."},
        {(outside / "Videos").string(), (outside / "Videos").string() + " is inside the video folder ("},
        {(outside / "Backup/orrerium/pictures/originals/2020").string(),
         (outside / "Backup/orrerium/pictures/originals/2020").string() + " is inside the protected copy."},
        // Above the folders Orrerium files into, whichever comes first in the list.
        {outside.string(), outside.string() + " CONTAINS Orrerium's own folders."},
    };
    // The trace puts the root into failures raised inside refusal() too, which would otherwise not
    // tell which case they belong to.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.root);
        const std::string why = refusal(c.root);
        EXPECT_TRUE(why.starts_with(c.says)) << why;
    }
    // With staging back inside the library, the others are each refused from above.
    a.s.staging_dir.reset();
    // Only one reason is given at a time, so each reset removes the one that won and lets the next
    // show: Orrerium's own folders, the protected copy, the video folder, the RAW vault, then a
    // category folder. Changing the order of the checks breaks this chain.
    const std::string why = refusal(outside.string());
    EXPECT_TRUE(why.starts_with(outside.string() + " CONTAINS the protected copy (")) << why;
    a.s.originals_vault_dir.reset();
    EXPECT_TRUE(refusal(outside.string()).starts_with(outside.string() + " CONTAINS the video folder (")) << why;
    a.s.video_folder_dir.reset();
    EXPECT_TRUE(refusal(outside.string()).starts_with(outside.string() + " CONTAINS the RAW vault ("));
    a.s.raw_vault_dir.reset();
    EXPECT_TRUE(refusal(outside.string()).starts_with(outside.string() + " CONTAINS a category folder ("));
    a.s.memes_dir.reset();
    // With all five settings cleared the same folder passes, which shows that the settings caused
    // the refusals and not the folder itself. The count after it shows that neither a refusal nor
    // an accepted preflight records a plan.
    EXPECT_EQ(preflight(outside.string())["ok"], true);
    EXPECT_EQ(a.number("SELECT COUNT(*) FROM straighten_plans"), 0);
}

// The test makes no preflight call of its own, so the refusal has to come out of the planning job,
// as a plain failure with no plan row written.
TEST_F(StraightenPlan, TheWalkChecksItsRootAgainAndFollowsNoLinkOutOfIt) {
    // A planning job whose root became a link to a system folder after it was queued.
    const fs::path link = a.dir / "was-a-folder";
    fs::create_directory_symlink("/etc", link);
    auto out = a.plan(link.string());
    EXPECT_EQ(out.kind, jobs::JobOutcome::Kind::Failed);
    // The message names /etc and not the link, so the root was resolved before it was judged. A
    // system folder counts as inside itself.
    EXPECT_EQ(out.error, "/etc is inside the system folder /etc. Orrerium straightens only folders of your own, never "
                         "the system's or its own data. Nothing has been touched.");
    EXPECT_EQ(a.number("SELECT COUNT(*) FROM straighten_plans"), 0);
}

// No registry is handed to preflight; the other vault is known only through the registry saved
// under the temporary home. That is why the save is an ASSERT: without it the refusals below would
// have nothing to find.
TEST_F(StraightenPlan, AnotherRegisteredVaultIsRefusedFromInsideAndFromAbove) {
    testing_support::TempHome home;
    const fs::path other = a.dir / "elsewhere" / "Family";
    fs::create_directories(other / "2019");
    fs::create_directories(home.data_home());
    vaults::Registry r;
    r.vaults.push_back(vaults::VaultRecord{.path = other.string(), .name = "Family", .state = "active"});
    // The open library is registered as well, so that the last check can show it is reported as
    // Orrerium's own folder and not as another vault.
    r.vaults.push_back(vaults::VaultRecord{.path = a.library.string(), .name = "Open", .state = "active"});
    ASSERT_TRUE(vaults::save_registry(home.data_home(), r));
    const std::string inside = (other / "2019").string(), above = (a.dir / "elsewhere").string();
    EXPECT_TRUE(refusal(inside).starts_with(inside + " is inside another of your Orrerium vaults (" + other.string() + ")"));
    EXPECT_TRUE(refusal(above).starts_with(above + " CONTAINS another of your Orrerium vaults (" + other.string() + ")"));
    // The open library is refused as Orrerium's own, as before.
    EXPECT_TRUE(refusal(a.library.string()).starts_with(a.library.string() + " is inside Orrerium's own folders."));
    EXPECT_EQ(a.number("SELECT COUNT(*) FROM straighten_plans"), 0);
}

// A folder Orrerium files into (here the video folder, kept outside the archive) reached inside
// the archive under another name, as a bind mount shows it, is that folder: the walk passes over
// it by what it is, even where the mount table does not list the mount (read from another
// place, or the mount made after it was read), and none of its files is planned to move.
TEST_F(StraightenPlan, AFolderOrrieriumFilesIntoReachedUnderAnotherNameIsPassedOver) {
    const fs::path videos = a.dir / "videos";
    write(videos / "clip.mp4", "a video the library files");
    a.s.video_folder_dir = videos.string();
    const fs::path r = a.root;
    write(r / "shoot/a.jpg", "a photo");
    const fs::path point = r / "shoot" / "vids";
    fs::create_directories(point);
    testing_support::TempDir proc;
    // This table lists the root file system alone, so the mount at shoot/vids cannot be recognised
    // from it and the folder must be known by its identity.
    write(proc / "self" / "mountinfo", "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n");
    // The callback may run in a child process, where a failed EXPECT would not reach this one. It
    // therefore returns its findings as text, and the checks are made on that text afterwards.
    const std::string said = testing_support::in_second_mount(videos, point, [&](const fs::path&) -> std::string {
        straighten::WalkOptions o;
        o.system.proc = proc.path();
        auto out = a.plan(r.string(), "fast", o);
        if (out.kind != jobs::JobOutcome::Kind::Done) return "walk: " + out.error;
        // The expected "0|1" needs both halves: 0 rows for the clip shows that the mounted folder
        // was passed over, and 1 row for a.jpg beside it shows that the walk did enter shoot.
        return fmt::format("{}|{}", a.number("SELECT COUNT(*) FROM straighten_moves WHERE src_name='clip.mp4'"),
                           a.number("SELECT COUNT(*) FROM straighten_moves WHERE src_name='a.jpg'"));
    });
    if (testing_support::skipped(said)) GTEST_SKIP() << said;
    EXPECT_EQ(said, "0|1");
    EXPECT_EQ(straighten_testing::read(videos / "clip.mp4"), "a video the library files");
}

// The same name is tried twice, first as a file, which blocks the whole root, then as a folder,
// which is taken over as the bucket it is named for.
TEST_F(StraightenPlan, ABucketNameTakenByAFileIsRefusedAndAFolderAdopted) {
    write(a.root / "Memes", "not a folder");
    EXPECT_EQ(refusal(a.root.string()), (a.root / "Memes").string() +
                                            " already exists and is a file, not a folder. Orrerium will not rename or "
                                            "replace it. Nothing has been touched.");
    fs::remove(a.root / "Memes");
    fs::create_directories(a.root / "Memes");
    const Json j = preflight(a.root.string());
    ASSERT_EQ(j["ok"], true);
    EXPECT_EQ(j["refusal"], "");
    // The order of the buckets is part of the contract: other tests here read RAW at index 0 and
    // Others at index 4. Only Memes, index 3, exists beforehand, so it alone is marked adopted,
    // and preflight reports no files in any of them.
    ASSERT_EQ(j["categories"].size(), 5u);
    const char* labels[] = {"RAW", "NON-RAW", "Screenshots", "Memes", "Others"};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(j["categories"][i]["label"], labels[i]);
        EXPECT_EQ(j["categories"][i]["path"], (a.root / labels[i]).string());
        EXPECT_EQ(j["categories"][i]["adopted"], i == 3);
        EXPECT_EQ(j["categories"][i]["files"], 0);
    }
}

TEST_F(StraightenPlan, TheFileSystemNoteWarnsWherePermissionsAreNotKept) {
    testing_support::TempDir proc;
    // Rewrites the whole table with a.root mounted as the given type. The note is read afresh on
    // each call, so one test can go through several file systems without mounting any.
    const auto mounts = [&](const std::string& type) {
        write(proc / "self" / "mountinfo",
              fmt::format("1 0 8:1 / / rw - ext4 /dev/sda1 rw\n2 1 8:17 / {} rw - {} /dev/sdb1 rw\n", a.root.string(),
                          type));
    };
    platform::SystemRoots roots;
    roots.proc = proc.path();
    mounts("exfat");
    EXPECT_EQ(straighten::filesystem_note(a.root.string(), roots),
              a.root.string() + " is formatted exfat. File permissions are not carried on a exfat volume, so anything "
                                "Orrerium has to copy rather than rename there takes the destination folder's "
                                "permissions.");
    mounts("vfat");
    EXPECT_NE(straighten::filesystem_note(a.root.string(), roots).find("formatted vfat"), std::string::npos);
    mounts("ext4");
    // A file system that keeps permissions gives an empty note, not a reassuring one.
    EXPECT_EQ(straighten::filesystem_note(a.root.string(), roots), "");
}

// One tree holds each kind of entry the walk must plan, leave and count, or not enter at all.
// These are three separate tallies: planned rows, untouched files by reason, and pruned folders
// whose contents are never counted.
TEST_F(StraightenPlan, AGeneratedTreeIsPlannedWithWhatTheWalkLeavesAlone) {
    const fs::path r = a.root;
    write(r / "shoot/IMG_1.CR2", "raw-bytes");
    write(r / "shoot/IMG_1.JPG", "jpeg");
    write(r / "shoot/IMG_1.xmp", "<x/>");
    write(r / "shoot/desktop.ini", "h");
    write(r / "shoot/Thumbs.db", "h");
    write(r / "shoot/.DS_Store", "h");
    write(r / "shoot/empty.jpg", "");
    write(r / "downloads/Screenshot 2024.png", "png");
    write(r / "downloads/notes.txt", "t");
    write(r / "outside-target.jpg", "o");
    // A link to a file and a link to a folder are treated alike: each is seen, counted under the
    // symbolic link reason and not followed.
    fs::create_symlink(r / "outside-target.jpg", r / "downloads/link.jpg");
    fs::create_directory_symlink(a.dir.path(), r / "looped");
    write(r / "Cat.lrdata/preview.jpg", "p");
    write(r / ".Trash-1000/files/gone.jpg", "g");
    write(r / "lost+found/x.jpg", "l");
    // The exact name RAW is a bucket of this root, so the folder is pruned and its file stays
    // where it is. The card later shows the bucket as adopted.
    write(r / "RAW/already.CR2", "a");
    write(r / "raw/lower.jpg", "w");  // not a bucket as written: walked
    write(r / "mnt/other-fs.jpg", "m");

    // The mount table says another file system is mounted at <root>/mnt.
    testing_support::TempDir proc;
    write(proc / "self" / "mountinfo",
          fmt::format("1 0 8:1 / / rw - ext4 /dev/sda1 rw\n2 1 8:17 / {} rw - ext4 /dev/sdb1 rw\n", (r / "mnt").string()));
    straighten::WalkOptions o;
    o.system.proc = proc.path();
    auto out = a.plan(r.string(), "fast", o);
    ASSERT_EQ(out.kind, jobs::JobOutcome::Kind::Done) << out.error;
    const Json p = out.progress;
    EXPECT_EQ(p["phase"], "planned");
    EXPECT_EQ(p["can_resume"], false);
    const int64_t plan = p["plan_id"];
    // Seen: 7 in shoot, 4 in downloads (two links among them), 1 at the root, 1 in raw.
    EXPECT_EQ(p["files_seen"], 13);
    EXPECT_EQ(p["dirs_pruned"], 5);  // the .lrdata, the Trash, lost+found, RAW and the mount
    // The tallies add up: 13 seen less 3 housekeeping files, 1 empty file and 2 links leaves 7 to
    // move.
    EXPECT_EQ(p["files_total"], 7);
    EXPECT_EQ(p["files_done"], 7);
    // Companions take the category of their principal, so the JPG and the xmp beside the CR2 count
    // as raw, making 3.
    EXPECT_EQ(p["raw"], 3);

    // Two columns are joined into one string: "planned1" is state planned with scan_done 1, and a
    // walk cut short reads "planning0".
    EXPECT_EQ(a.text(fmt::format("SELECT state || scan_done FROM straighten_plans WHERE id={}", plan)), "planned1");
    const auto untouched =
        nlohmann::json::parse(a.text(fmt::format("SELECT untouched_json FROM straighten_plans WHERE id={}", plan)));
    // Both sides are parsed before they are compared, so the order in which the reasons were
    // stored does not matter.
    EXPECT_EQ(untouched, nlohmann::json::parse(R"({"Windows housekeeping files":3,"empty (0-byte) files":1,
                                          "a symbolic link, never followed":2})"));
    // The CR2 is written first and the other two travel with it.
    auto st = a.conn.prepare(
        "SELECT m.src_name, m.category, m.dest_name, IFNULL(p.src_name,''), m.state FROM straighten_moves m LEFT JOIN "
        "straighten_moves p ON p.id=m.companion_of ORDER BY m.id");
    // The self join shows each companion's principal by name. It is a LEFT JOIN with IFNULL so
    // that rows without a principal stay in the result, with an empty third field, as in
    // "notes.txt>others>>pending".
    ASSERT_TRUE(st);
    std::vector<std::string> rows;
    while (*st->step())
        rows.push_back(st->column_text(0) + ">" + st->column_text(1) + ">" + st->column_text(3) + ">" + st->column_text(4));
    // Sorted because the order in which folders are walked is no part of what is tested. The one
    // order that matters, principal before companions, is checked by id below.
    std::sort(rows.begin() + 0, rows.end());
    EXPECT_EQ(rows, (std::vector<std::string>{"IMG_1.CR2>raw>>pending", "IMG_1.JPG>raw>IMG_1.CR2>pending",
                                              "IMG_1.xmp>raw>IMG_1.CR2>pending", "Screenshot 2024.png>screenshots>>pending",
                                              "lower.jpg>non_raw>>pending", "notes.txt>others>>pending",
                                              "outside-target.jpg>non_raw>>pending"}));
    EXPECT_LT(a.number("SELECT id FROM straighten_moves WHERE src_name='IMG_1.CR2'"),
              a.number("SELECT MIN(id) FROM straighten_moves WHERE src_name IN ('IMG_1.JPG','IMG_1.xmp')"));

    auto card = straighten::plan_card(a.conn, plan);
    ASSERT_TRUE(card) << card.error();
    EXPECT_EQ((*card)["state"], "planned");
    EXPECT_EQ((*card)["categories"][0]["files"], 3);
    // The sizes of the CR2, the JPG and the xmp as written above. already.CR2 is not in the sum,
    // since the walk never entered RAW.
    EXPECT_EQ((*card)["categories"][0]["bytes"], 9 + 4 + 4);
    EXPECT_EQ((*card)["categories"][0]["adopted"], true);  // RAW was there already
    EXPECT_EQ((*card)["categories"][4]["files"], 1);
    // The plan has one principal with two companion rows. Both count as kept together, and the xmp
    // is counted once more as a sidecar, so the two figures overlap and must not be added.
    EXPECT_EQ((*card)["pairs_kept_together"], 2);
    EXPECT_EQ((*card)["sidecars_kept_together"], 1);
    // The sum of the three reasons, 3 + 1 + 2. The reason with the most files comes first in the
    // list.
    EXPECT_EQ((*card)["untouched_total"], 6);
    EXPECT_EQ((*card)["untouched"][0]["reason"], "Windows housekeeping files");
    EXPECT_EQ((*card)["dirs_pruned"], 5);
    EXPECT_EQ((*card)["approved"], false);
    // Planning touched nothing.
    EXPECT_TRUE(fs::exists(r / "shoot/IMG_1.CR2"));
    // Two rows are planned for NON-RAW, yet the folder is not there: planning does not create the
    // buckets.
    EXPECT_FALSE(fs::exists(r / "NON-RAW"));
}

TEST_F(StraightenPlan, ARowTheCatalogRefusesIsDroppedAloneAndItsCompanionNamesNoPrincipal) {
    // Enough files that rows are written many to a statement, and refused ones among them.
    for (int i = 0; i < 190; ++i) write(a.root / fmt::format("roll/DSC_{:04}.JPG", i), "jpeg");
    for (int i = 0; i < 10; ++i) {
        write(a.root / fmt::format("roll/RAW_{}.CR2", i), "raw!!");
        write(a.root / fmt::format("roll/RAW_{}.xmp", i), "x");
    }
    // ABORT undoes the whole INSERT statement, so one refused CR2 would take its neighbours with
    // it if the rows of a failed statement were not saved some other way. The trigger is TEMP and
    // so exists on this connection only.
    ASSERT_TRUE(a.conn.exec("CREATE TEMP TRIGGER refuse_raw BEFORE INSERT ON main.straighten_moves WHEN NEW.src_name "
                            "LIKE '%.CR2' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    const int64_t plan = plan_ok();
    // 210 files are written and the 10 CR2 rows refused, which leaves 190 JPG and 10 xmp rows.
    EXPECT_EQ(a.number("SELECT COUNT(*) FROM straighten_moves"), 200);
    EXPECT_EQ(a.number("SELECT COUNT(*) FROM straighten_moves WHERE src_name LIKE '%.JPG' AND companion_of IS NULL"), 190);
    // Their principals were never stored, so the sidecars must carry NULL; an id kept here would
    // point at no row.
    EXPECT_EQ(a.number("SELECT COUNT(*) FROM straighten_moves WHERE src_name LIKE '%.xmp' AND companion_of IS NULL"), 10);
    EXPECT_EQ(a.number(fmt::format("SELECT files_planned FROM straighten_plans WHERE id={}", plan)), 200);
    // The totals cover stored rows only: 190 pictures of 4 bytes and 10 sidecars of 1 byte make
    // 770, without the 5 bytes of each refused CR2.
    EXPECT_EQ(a.number(fmt::format("SELECT bytes_planned FROM straighten_plans WHERE id={}", plan)), 190 * 4 + 10);
    // Ids are the walk's own and unique; the next plan's rows carry on after them.
    ASSERT_TRUE(a.conn.exec("DROP TRIGGER refuse_raw"));
    // Abandoning the plan closes it, so it cannot stand in the way of the next one. Its rows stay,
    // which the comparison of ids below depends on.
    ASSERT_TRUE(a.conn.exec("UPDATE straighten_plans SET state='abandoned'"));
    write(a.dir / "more/one.jpg", "1");
    auto more = a.plan((a.dir / "more").string());
    ASSERT_EQ(more.kind, jobs::JobOutcome::Kind::Done) << more.error;
    EXPECT_GT(a.number("SELECT id FROM straighten_moves WHERE src_name='one.jpg'"),
              a.number(fmt::format("SELECT MAX(id) FROM straighten_moves WHERE plan_id={}", plan)));
}

TEST_F(StraightenPlan, AStoppedWalkIsContinuedWithoutASecondRow) {
    for (int f = 0; f < 4; ++f)
        for (int i = 0; i < 3; ++i) write(a.root / fmt::format("d{}/p{}.jpg", f, i), "jpeg");
    // Thorough depth looks at every picture: the first look raises the stop flag, which the
    // walk sees at the next folder.
    straighten::WalkOptions o;
    int looked = 0;
    // Raises the flag in the middle of a folder, on the first of its three pictures. Returning no
    // look does not keep a picture out of the plan.
    o.look = [&](const fs::path&, const straighten::PlannedFile&) {
        if (++looked == 1) a.stop->store(true);
        return std::optional<straighten::PictureLook>();
    };
    auto first = a.plan(a.root.string(), "thorough", o);
    ASSERT_EQ(first.kind, jobs::JobOutcome::Kind::Cancelled) << first.error;
    EXPECT_EQ(first.progress["phase"], "cancelled");
    EXPECT_EQ(first.progress["stopped_early"], true);
    EXPECT_EQ(first.progress["can_resume"], true);
    const int64_t plan = first.progress["plan_id"];
    EXPECT_EQ(a.text("SELECT state || scan_done FROM straighten_plans"), "planning0");
    const int64_t rows_before = a.number("SELECT COUNT(*) FROM straighten_moves");
    // The folder in hand is finished before the stop is obeyed, so exactly one folder of three
    // pictures is on file and no folder is left half recorded.
    EXPECT_EQ(rows_before, 3);
    // A card of the unfinished plan cannot be confirmed yet, but shows what is there.
    EXPECT_EQ((*straighten::plan_card(a.conn, plan))["scan_done"], false);

    // The flags are shared by all runs of this Archive, so a stop left raised would end the next
    // walk as well.
    a.stop->store(false);
    o.look = nullptr;
    auto pause_first = o;
    // The pause is up before the walk begins and gives its own outcome, Paused and not Cancelled.
    // The plan must survive this second interruption too.
    a.pause->store(true);
    auto paused = a.plan(a.root.string(), "thorough", pause_first);
    EXPECT_EQ(paused.kind, jobs::JobOutcome::Kind::Paused);
    EXPECT_EQ(paused.progress["paused_reason"], "paused part-way through the walk \u2014 nothing has been moved");
    a.pause->store(false);

    auto second = a.plan(a.root.string(), "thorough", o);
    ASSERT_EQ(second.kind, jobs::JobOutcome::Kind::Done) << second.error;
    // The same id comes back: a plan whose walk is unfinished is taken up again for the same root,
    // not refused as overlapping and not replaced by a new one.
    EXPECT_EQ(second.progress["plan_id"], plan);
    EXPECT_EQ(a.number("SELECT COUNT(*) FROM straighten_plans"), 1);
    EXPECT_EQ(a.number("SELECT COUNT(*) FROM straighten_moves"), 12);
    // Folder and name together identify a source file. As many distinct pairs as rows, 12 for 4
    // folders of 3, means that the folder walked before the stop was not recorded twice.
    EXPECT_EQ(a.number("SELECT COUNT(DISTINCT src_dir_id || '/' || src_name) FROM straighten_moves"), 12);
    EXPECT_EQ(a.text("SELECT state || scan_done FROM straighten_plans"), "planned1");
}

TEST_F(StraightenPlan, OverlappingOpenPlansAreRefusedAndUnrelatedOnesAllowed) {
    write(a.root / "2019/a.jpg", "a");
    write(a.dir / "archive2/b.jpg", "b");
    const int64_t first = plan_ok();
    auto inside = a.plan((a.root / "2019").string());
    EXPECT_EQ(inside.kind, jobs::JobOutcome::Kind::Failed);
    EXPECT_EQ(inside.error, fmt::format("There is already an unfinished straightening plan (#{}) for {}. Finish or "
                                        "abandon it before planning another over the same files.",
                                        first, a.root.string()));
    // The same root once more. Its walk is complete, so the request is refused, whereas a plan
    // stopped part-way is continued.
    auto above = a.plan(a.root.string());
    EXPECT_EQ(above.kind, jobs::JobOutcome::Kind::Failed);
    auto neighbour = a.plan((a.dir / "archive2").string());
    EXPECT_EQ(neighbour.kind, jobs::JobOutcome::Kind::Done) << neighbour.error;
    // Two plans are open by now, and the later one is returned.
    EXPECT_EQ(straighten::newest_open_plan(a.conn), std::optional<int64_t>(neighbour.progress["plan_id"]));
    EXPECT_EQ(a.number("SELECT COUNT(*) FROM straighten_plans"), 2);
}

// The same folder under a second name (a bind mount, in a child of the test that may mount) is
// the same files: a second plan over them was taken, and running it after the first, every file
// already moved, made its own undo the one kept and the first run could no longer be undone.
TEST_F(StraightenPlan, APlanOverTheSameFilesUnderASecondNameIsRefused) {
    write(a.root / "2019/a.jpg", "a");
    const int64_t first = plan_ok();
    const fs::path point = a.dir / "x" / "archive";
    fs::create_directories(point);
    const std::string said = testing_support::in_second_mount(a.root, point, [&](const fs::path& second) {
        auto out = a.plan(second.string());
        // Outcome and error travel back as one JSON string, so that the checks can be made outside
        // the callback.
        return Json{{"failed", out.kind == jobs::JobOutcome::Kind::Failed}, {"error", out.error}}.dump();
    });
    if (testing_support::skipped(said)) GTEST_SKIP() << said;
    // Parsing without exceptions turns text that is not JSON into a discarded value. The ASSERT
    // then fails and prints what was really said.
    const Json out = Json::parse(said, nullptr, false);
    ASSERT_TRUE(out.is_object()) << said;
    EXPECT_EQ(out["failed"], true) << said;
    // The refusal names the root of the first plan, the path the user knows it by, although the
    // request came in under the second name.
    EXPECT_EQ(out["error"], fmt::format("There is already an unfinished straightening plan (#{}) for {}. Finish or "
                                        "abandon it before planning another over the same files.",
                                        first, a.root.string()));
    EXPECT_EQ(a.number("SELECT COUNT(*) FROM straighten_plans"), 1);
}

TEST_F(StraightenPlan, AnUnreadableRootFailsTheWalkWithOneError) {
    // Permission bits do not stop the superuser, so perms::none would leave the folder readable.
    // This branch calls plan_moves directly and checks the error it collects in Progress.
    if (::geteuid() == 0) {
        // Root reads every folder; a root that vanishes after the check stands in for it.
        straighten::Progress p;
        auto out = straighten::plan_moves(a.conn, a.s, 1, (a.dir / "vanished").string(), false, a.stop, a.pause, nullptr, p);
        EXPECT_FALSE(out);
        EXPECT_EQ(p.error_count, 1u);
        EXPECT_TRUE(p.errors[0].starts_with("could not read " + (a.dir / "vanished").string() + ": ")) << p.errors[0];
        return;
    }
    fs::permissions(a.root, fs::perms::none);
    auto out = a.plan();
    // Restored before any check, so that the folder can be read and cleaned up again whatever the
    // checks find.
    fs::permissions(a.root, fs::perms::owner_all);
    EXPECT_EQ(out.kind, jobs::JobOutcome::Kind::FailedWithProgress);
    // The one failure counted is the root folder itself, which could not be read.
    EXPECT_EQ(out.error, "Nothing could be done: all 1 files failed. Nothing was lost \u2014 see the details below "
                         "for why, fix it, and press Resume.");
}

TEST_F(StraightenPlan, ADestinationTooLongToNameIsSkippedAndCountedApart) {
    // A root deep enough that <root>/Others/<name> passes what one path may hold, while the
    // source itself still fits.
    fs::path deep = a.root;
    // Pieces of 200 stay under the 255 bytes one name may have. The loop stops short of 3840, and
    // the last piece fills the gap exactly: from 3700, for example, a slash and 139 letters.
    const std::string piece(200, 'd');
    while (deep.string().size() + 1 + piece.size() < 3840) deep /= piece;
    if (deep.string().size() + 1 < 3840) deep /= std::string(3840 - deep.string().size() - 1, 'e');
    ASSERT_EQ(deep.string().size(), 3840u);
    std::error_code ec;
    fs::create_directories(deep, ec);
    if (ec) GTEST_SKIP() << "this file system will not hold so deep a folder";
    // Linux allows 4095 bytes in a path. The source takes 3840 + 1 + 250 = 4091 and fits; the
    // destination adds "/Others/", giving 3840 + 8 + 250 = 4098, and does not.
    write(deep / std::string(250, 'n'), "long");
    auto out = a.plan(deep.string());
    ASSERT_EQ(out.kind, jobs::JobOutcome::Kind::Done) << out.error;
    const int64_t plan = out.progress["plan_id"];
    ASSERT_EQ(a.text("SELECT state FROM straighten_moves"), "skipped");
    EXPECT_NE(a.text("SELECT why FROM straighten_moves").find("past what Linux can address"), std::string::npos);
    // The skipped file keeps its row and counts as a file, but its 4 bytes are left out of the
    // total. The card lists it under refused_rows and not under Others.
    EXPECT_EQ(out.progress["files_total"], 1);
    EXPECT_EQ(out.progress["bytes_total"], 0);
    auto card = straighten::plan_card(a.conn, plan);
    EXPECT_EQ((*card)["refused_rows"], 1);
    EXPECT_EQ((*card)["categories"][4]["files"], 0);
}

TEST_F(StraightenPlan, TheCardOfAMissingAbandonedOrOddPlan) {
    auto none = straighten::plan_card(a.conn, 42);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "straightening plan 42 is not on file: Query returned no rows");
    EXPECT_FALSE(straighten::newest_open_plan(a.conn));
    // Written by hand to get a plan with totals but no move rows. It is the first row in the
    // table, so its id is 1.
    ASSERT_TRUE(a.conn.exec(
        "INSERT INTO straighten_plans(root, root_volume, state, files_planned, bytes_planned, untouched_json, scan_done) "
        "VALUES ('/gone', '', 'abandoned', 4, 40, '{\"Windows housekeeping files\":3,\"empty (0-byte) files\":7}', 1)"));
    auto card = straighten::plan_card(a.conn, 1);
    ASSERT_TRUE(card);
    EXPECT_EQ((*card)["state"], "abandoned");
    EXPECT_EQ((*card)["files_planned"], 4);
    // The bucket figures come from the move rows, of which there are none, while files_planned
    // above is read from the plan itself and stays 4.
    for (const auto& b : (*card)["categories"]) EXPECT_EQ(b["files"], 0);
    // Stored second but listed first, because 7 is more than 3: the card orders reasons by count,
    // not as they were stored.
    EXPECT_EQ((*card)["untouched"][0]["reason"], "empty (0-byte) files");
    EXPECT_EQ((*card)["untouched_total"], 10);
    EXPECT_FALSE(straighten::newest_open_plan(a.conn));
    // Valid JSON of the wrong shape must not break the card: a list in place of an object gives no
    // reasons at all.
    ASSERT_TRUE(a.conn.exec("UPDATE straighten_plans SET untouched_json='[1,2]'"));
    EXPECT_EQ((*straighten::plan_card(a.conn, 1))["untouched"], Json::array());
    // A count that is text and not a number adds nothing to the total.
    ASSERT_TRUE(a.conn.exec("UPDATE straighten_plans SET untouched_json='{\"x\":\"DROP TABLE jobs\"}'"));
    EXPECT_EQ((*straighten::plan_card(a.conn, 1))["untouched_total"], 0);
}

}  // namespace straighten_plan_test
