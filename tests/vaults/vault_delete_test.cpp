// Deleting a vault's folder: the cooling-off record, the Trash each volume has on Linux,
// the space verdicts, the plan, and the two commands the page calls, through the dispatcher
// on a temporary HOME and a fake mount table.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include <fmt/format.h>

#include "core/dates.h"
#include "core/paths.h"
#include "support/fake_system.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "trashroom/trash_fit.h"
#include "vaults/delete_cooling.h"
#include "vaults/records.h"
#include "support/vault_env.h"

namespace vaults_vault_delete_test {

namespace fs = std::filesystem;
using trashroom::BinVerdict;
using trashroom::CoolingState;
using core::Json;

// The shift is done on an unsigned 64-bit one, so products such as 6 * GiB in the cases below stay
// 64-bit and do not overflow an int.
constexpr uint64_t GiB = 1ull << 30;
constexpr uint64_t MiB = 1ull << 20;

// Makes the missing parent folders first and truncates a file already there, so a second call
// replaces the content. The stream is a temporary: it is flushed and closed when the statement
// ends, before a later line reads the file.
void touch(const fs::path& p, const std::string& text = "x") {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

// Reads byte by byte through the stream buffer, so blanks and line ends survive and the damaged
// files can be compared exactly. A file that cannot be opened gives an empty string.
std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Fractions of a second are cut off, so a start recorded between two calls can equal either one;
// comparisons against it have to include both ends.
int64_t now_unix() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// ---- the cooling-off record

TEST(DeleteCooling, ARepeatedRequestKeepsTheFirstTimeAndADamagedFileIsNeverReplaced) {
    testing_support::TempDir dir;
    auto first = vaults::note_delete_request(dir.path(), "/v/Old", 1000);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, 1000);
    // The later time, 5000, is dropped: the call answers with the start that counts, 1000, not
    // with the time passed in.
    auto second = vaults::note_delete_request(dir.path(), "/v/Old", 5000);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, 1000);
    // Another path gets a start of its own and leaves the first record alone.
    ASSERT_TRUE(vaults::note_delete_request(dir.path(), "/v/Other", 7000));
    auto file = vaults::load_delete_cooling(dir.path());
    ASSERT_TRUE(file);
    EXPECT_EQ(file->vaults, (std::map<std::string, vaults::CoolingRecord>{{"/v/Old", {1000}}, {"/v/Other", {7000}}}));
    EXPECT_EQ(Json::parse(read_file(dir.path() / vaults::kCoolingFile)),
              Json::parse(R"({"vaults": {"/v/Old": {"started_at": 1000}, "/v/Other": {"started_at": 7000}}})"));

    // The record of the vault asked for keeps its catalog's id; asked again for that vault, the
    // first time stands; asked for another vault made since at the same path, its wait begins.
    ASSERT_TRUE(vaults::note_delete_request(dir.path(), "/v/Kept", 2000, "id-of-kept"));
    EXPECT_EQ(*vaults::note_delete_request(dir.path(), "/v/Kept", 3000, "id-of-kept"), 2000);
    EXPECT_EQ(*vaults::note_delete_request(dir.path(), "/v/Kept", 4000, "id-of-new"), 4000);
    // The record made at 7000 has no id, and that does not match "id-of-other", so the wait begins
    // again at 8000 and the id is stored from then on.
    EXPECT_EQ(*vaults::note_delete_request(dir.path(), "/v/Other", 8000, "id-of-other"), 8000) << "a record of no id";
    // The whole file is compared: vault_id appears just for records that have one, and /v/Old,
    // untouched by these calls, still has its first start.
    EXPECT_EQ(Json::parse(read_file(dir.path() / vaults::kCoolingFile))["vaults"],
              Json::parse(R"({"/v/Kept": {"started_at": 4000, "vault_id": "id-of-new"}, "/v/Old": {"started_at": 1000},
                              "/v/Other": {"started_at": 8000, "vault_id": "id-of-other"}})"));
    EXPECT_EQ(vaults::load_delete_cooling(dir.path())->vaults.at("/v/Kept"), (vaults::CoolingRecord{4000, "id-of-new"}));
    ASSERT_TRUE(vaults::clear_delete_cooling(dir.path(), "/v/Kept"));

    ASSERT_TRUE(vaults::clear_delete_cooling(dir.path(), "/v/Old"));
    // Clearing a vault that has no record counts as success, so a caller need not look first.
    // After this, /v/Other is the one record left.
    ASSERT_TRUE(vaults::clear_delete_cooling(dir.path(), "/v/Absent"));
    EXPECT_EQ(vaults::load_delete_cooling(dir.path())->vaults.size(), 1u);

    // A file that cannot be read is reported and never replaced by a fresh one: the waits
    // it holds are not silently dropped.
    for (const char* damaged : {"{not json", R"({"vaults": {"/v/Old": {"started_at": "soon"}}})", "[1]",
                                R"({"vaults": {"/v/Old": {"started_at": 1, "vault_id": 7}}})"}) {
        // The four texts fail at different depths: no JSON at all, a start that is a string, a top
        // level that is a list, and an id that is a number. One bad field makes the whole request
        // fail, though its start of 1 could be read.
        touch(dir.path() / vaults::kCoolingFile, damaged);
        EXPECT_FALSE(vaults::note_delete_request(dir.path(), "/v/Old", 9000)) << damaged;
        EXPECT_EQ(read_file(dir.path() / vaults::kCoolingFile), damaged);
    }
}

// A regular file stands where a parent folder is needed, which makes creation fail whatever rights
// the test runs with; a folder with its write permission removed would not stop root.
TEST(DeleteCooling, AFolderThatCannotBeCreatedIsNamed) {
    testing_support::TempDir dir;
    touch(dir.path() / "file");
    auto saved = vaults::save_delete_cooling(dir.path() / "file" / "home", vaults::CoolingFile{});
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().starts_with("could not create " + (dir.path() / "file" / "home").string() + ": "))
        << saved.error();
}

TEST(RenameAsideTarget, TakesTheFirstFreeNameAndTheRootHasNone) {
    testing_support::TempDir dir;
    const fs::path trip = dir.path() / "Trip";
    fs::create_directories(trip);
    EXPECT_EQ(vaults::rename_aside_target(trip, "2024-05-01"), dir.path() / "Trip (pending delete 2024-05-01)");
    fs::create_directories(dir.path() / "Trip (pending delete 2024-05-01)");
    // A link that leads nowhere still holds its name.
    fs::create_symlink(dir.path() / "gone", dir.path() / "Trip (pending delete 2024-05-01) (2)");
    // With a trailing "/" the last component of the path is empty, so the name must still come out
    // as "Trip". The plain name is taken by a folder and (2) by a dangling link, which a check
    // that follows links would report as free; the answer is therefore (3).
    EXPECT_EQ(vaults::rename_aside_target(trip.string() + "/", "2024-05-01"),
              dir.path() / "Trip (pending delete 2024-05-01) (3)");
    // The root has no name of its own and no parent to be renamed in, hence no suggestion rather
    // than an odd path.
    EXPECT_EQ(vaults::rename_aside_target("/", "2024-05-01"), std::nullopt);
}

// ---- the plan, on a fake volume

// One volume mounted at /vol holding every absolute path, with a Trash of the given use.
struct FakeProbe final : trashroom::BinProbe {
    // The defaults describe an empty Trash on a 5 GiB volume, where the test folder fits. A test
    // changes just the fields it is about.
    bool has_trash = true;
    uint64_t size = 5 * GiB;
    uint64_t used = 0;
    bool size_known = true;
    // Relative paths have no volume, which is how the report test below reaches the case of a file
    // that belongs to none.
    std::optional<std::string> volume_of_path(const fs::path& p) const override {
        if (!p.is_absolute()) return std::nullopt;
        return std::string("/vol");
    }
    // Names the folder without creating it; nothing on disk is touched at /vol.
    Result<fs::path> trash_folder(const std::string& root) const override {
        if (!has_trash) return fail("no Trash");
        return fs::path(root) / ".Trash-1000";
    }
    // The 3 items are a fixed filler: the file counts in the expected explanations come from the
    // folder to be deleted, not from here.
    Result<trashroom::BinUsage> query_bin_usage(const fs::path&) const override { return trashroom::BinUsage{used, 3}; }
    Result<uint64_t> volume_size(const std::string&) const override {
        if (!size_known) return fail("no size");
        return size;
    }
};

// The folder is real, so its size is measured by walking it, while the volume and the clock are
// supplied by the test. That makes each verdict and each second of the wait exact.
class VaultDeleteFit : public ::testing::Test {
  protected:
    testing_support::TempDir dir;
    fs::path trip = dir.path() / "Trip";
    // Not created here. Saving a record makes the folder, and a plan without one finds no request.
    fs::path cooling = dir.path() / "home";
    FakeProbe probe;
    // Passed in as the current time, so the boundary of the wait can be tested to the second
    // without the system clock.
    static constexpr int64_t kNow = 1'714'550'400;

    void SetUp() override {
        // Ten files of 1 MiB each, as sparse files so the test writes almost nothing.
        for (int i = 0; i < 10; ++i) {
            // Each photo lies in a subfolder of its own, 00 to 09, so the total is right just when
            // the walk goes below the top level.
            const fs::path f = trip / fmt::format("{:02}/photo.jpg", i);
            touch(f, "");
            fs::resize_file(f, MiB);
        }
    }
    // The key "/key/Trip" differs from the real path of the folder on purpose: the record is found
    // by the key given, the size by the path. Leaving out the argument means the usual record
    // folder, so the case of no record folder at all has to call vault_delete_fit directly.
    trashroom::VaultDeletePlan plan(std::optional<fs::path> dir_of_record = std::nullopt) {
        return trashroom::vault_delete_fit(trip, dir_of_record ? dir_of_record : cooling, "/key/Trip", kNow,
                                          "2024-05-01", probe);
    }
};

TEST_F(VaultDeleteFit, CoolingOffIsCountedFromTheFirstRequest) {
    // An empty start writes no record for the vault asked about; the file then holds another
    // vault's record alone.
    struct Case {
        std::optional<int64_t> started;
        Json cooling_off;
    };
    // The wait is 86,400 seconds and its end is inclusive: after 86,399 seconds one remains and
    // the state is waiting, after 86,400 it is ready. For a start 100 seconds ahead, 100 + 86,400
    // = 86,500 remain. A ready answer has no remaining_seconds key.
    const std::vector<Case> cases = {
        {std::nullopt, {{"state", "not_started"}}},
        {kNow - 86'399, {{"state", "waiting"}, {"started_at", kNow - 86'399}, {"remaining_seconds", 1}}},
        {kNow - 86'400, {{"state", "ready"}, {"started_at", kNow - 86'400}}},
        {kNow - 200'000, {{"state", "ready"}, {"started_at", kNow - 200'000}}},
        {kNow, {{"state", "waiting"}, {"started_at", kNow}, {"remaining_seconds", 86'400}}},
        // A start in the future (the clock was put back) waits a full day after it.
        {kNow + 100, {{"state", "waiting"}, {"started_at", kNow + 100}, {"remaining_seconds", 86'500}}},
    };
    for (const auto& c : cases) {
        vaults::CoolingFile file;
        // This start is long past. If the plan took the wrong record, the cases that expect
        // not_started or waiting would come out ready.
        file.vaults["/key/Other"] = {1};
        if (c.started) file.vaults["/key/Trip"] = {*c.started};
        // Saving replaces the whole file, so no start from the previous case carries over.
        ASSERT_TRUE(vaults::save_delete_cooling(cooling, file));
        const auto p = plan();
        const Json j = p;
        EXPECT_EQ(j["cooling_off"], c.cooling_off) << j.dump();
        // The fake volume has plenty of room, so here the wait alone decides whether the Trash is
        // allowed.
        EXPECT_EQ(j["recycle_allowed"], c.cooling_off["state"] == "ready") << j.dump();
    }
}

TEST_F(VaultDeleteFit, NoRecordFolderOrADamagedRecordMeansNoRequest) {
    EXPECT_EQ(trashroom::vault_delete_fit(trip, std::nullopt, "/key/Trip", kNow, "2024-05-01", probe).state,
              CoolingState::not_started);
    touch(cooling / vaults::kCoolingFile, "{broken");
    // A plan takes an unreadable record as no request, which keeps recycling closed; starting a
    // request on the same file is an error instead.
    EXPECT_EQ(plan().state, CoolingState::not_started);
    EXPECT_EQ(read_file(cooling / vaults::kCoolingFile), "{broken");  // the plan writes nothing
}

TEST_F(VaultDeleteFit, SpaceVerdictsFromTheTrashOfTheVolume) {
    // Exactly one day old, so the wait is over in all cases and the space verdict alone decides
    // the rest.
    ASSERT_TRUE(vaults::save_delete_cooling(cooling, vaults::CoolingFile{{{"/key/Trip", {kNow - 86'400}}}}));
    struct Case {
        bool has_trash;
        uint64_t used;
        bool size_known;
        BinVerdict verdict;
        std::string explanation;
    };
    // The folder needs 10 MiB, about 0.01 GiB, and 1 GiB is held back. With 3.5 of 5 GiB used, 1.5
    // are free, and 1.5 - 1 - 0.0098 leaves 0.49 to spare. With 4.5 used, 0.5 are free, and 1.0098
    // - 0.5 is short by 0.51. With 6 used, the free room counts as 0, so the shortage is 1.01 and
    // not 2.01.
    const std::vector<Case> cases = {
        {true, 3 * GiB + GiB / 2, true, BinVerdict::FITS,
         "10 file(s), 0.01 GiB, all fit the Trash. [/vol: quota 5.00 GiB, already used 3.50 GiB, this run needs "
         "0.01 GiB \u2014 0.49 GiB to spare beyond the 1.00 GiB reserved safety margin]"},
        {true, 4 * GiB + GiB / 2, true, BinVerdict::WILL_NOT_FIT,
         "10 file(s), 0.01 GiB, will NOT fit the Trash. [/vol: quota 5.00 GiB, already used 4.50 GiB, this run "
         "needs 0.01 GiB \u2014 short by 0.51 GiB, of which 1.00 GiB is the reserved safety margin]"},
        // A Trash holding more than the volume's size leaves no room, never a negative one.
        {true, 6 * GiB, true, BinVerdict::WILL_NOT_FIT,
         "10 file(s), 0.01 GiB, will NOT fit the Trash. [/vol: quota 5.00 GiB, already used 6.00 GiB, this run "
         "needs 0.01 GiB \u2014 short by 1.01 GiB, of which 1.00 GiB is the reserved safety margin]"},
        // A volume whose size cannot be read is never taken to have room.
        {true, 0, false, BinVerdict::WILL_NOT_FIT,
         "10 file(s), 0.01 GiB, will NOT fit the Trash. [/vol: quota 0.00 GiB, already used 0.00 GiB, this run "
         "needs 0.01 GiB \u2014 short by 1.01 GiB, of which 1.00 GiB is the reserved safety margin]"},
        {false, 0, true, BinVerdict::NO_BIN_ON_VOLUME,
         "at least one of these paths is on a volume with NO Trash \u2014 anything deleted there is gone for good. "
         "[/vol: no Trash on this volume]"},
    };
    for (const auto& c : cases) {
        probe.has_trash = c.has_trash;
        probe.used = c.used;
        probe.size_known = c.size_known;
        const auto p = plan();
        EXPECT_EQ(p.verdict, c.verdict) << p.explanation;
        EXPECT_EQ(p.explanation, c.explanation);
        // The size is reported in every case, also where the volume has no Trash and there is no
        // quota to compare it with.
        EXPECT_EQ(p.total_bytes, 10 * MiB);
        EXPECT_EQ(p.state, CoolingState::ready);
        // Ready, yet only a fitting folder may go to the Trash; otherwise moving it aside is
        // the advice.
        EXPECT_EQ(p.recycle_allowed, c.verdict == BinVerdict::FITS);
        EXPECT_EQ(p.rename_aside_recommended, c.verdict != BinVerdict::FITS);
        const Json j = p;
        EXPECT_EQ(j["space"]["verdict"], trashroom::verdict_name(c.verdict));
    }
}

TEST_F(VaultDeleteFit, AnswerKeysAndTheRenameAsideSuggestion) {
    // Takes the first name, so the suggestion at the end has to move on to (2).
    fs::create_directories(dir.path() / "Trip (pending delete 2024-05-01)");
    const Json j = plan();
    std::vector<std::string> keys;
    // The keys are compared in the order the answer is written, which is not alphabetical, so
    // moving a field in the serializer fails this test.
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"space", "cooling_off", "recycle_allowed", "rename_aside_suggestion",
                                              "rename_aside_recommended"}));
    EXPECT_EQ(j["space"], (Json{{"verdict", "FITS"},
                                {"explanation", plan().explanation},
                                {"total_bytes", 10 * MiB}}));
    EXPECT_EQ(j["rename_aside_suggestion"], (dir.path() / "Trip (pending delete 2024-05-01) (2)").string());
    // No request was made, so recycling is not allowed yet; still, moving aside is not advised,
    // because that advice follows the space verdict and not the wait.
    EXPECT_EQ(j["rename_aside_recommended"], false);
}

TEST(BinFitReport, MissingPathsAndPathsWithoutAVolume) {
    testing_support::TempDir dir;
    FakeProbe probe;
    touch(dir.path() / "a.jpg", std::string(100, 'x'));
    // A path that does not exist still names its volume, with no file; a relative path
    // with files has no volume and so no Trash.
    const auto report = trashroom::read_bin_policy({dir.path() / "a.jpg", dir.path() / "gone"}, probe);
    EXPECT_EQ(report.unreadable, 1u);
    EXPECT_EQ(report.total_files, 1u);
    EXPECT_EQ(report.total_bytes, 100u);
    EXPECT_EQ(report.verdict, BinVerdict::FITS);

    const auto before = fs::current_path();
    fs::current_path(dir.path());
    // The current folder was changed so that "a.jpg" names a real file; otherwise it would be
    // counted as missing and the case of a file without a volume would not arise.
    const auto relative = trashroom::read_bin_policy({"a.jpg", dir.path() / "a.jpg"}, probe);
    // Restored before the assertions: a failing ASSERT leaves the function at once and would leave
    // later tests in a temporary folder.
    fs::current_path(before);
    ASSERT_EQ(relative.volumes.size(), 2u);
    // With no volume to name, the path itself stands as the root, and it comes after /vol although
    // it was passed first.
    EXPECT_EQ(relative.volumes[1].quota.root, "a.jpg");
    // One volume without a Trash settles the verdict for the whole set, even though the other file
    // fits with 4 GiB to spare.
    EXPECT_EQ(relative.verdict, BinVerdict::NO_BIN_ON_VOLUME);
    EXPECT_EQ(relative.total_files, 1u);  // the file without a volume is not counted
    EXPECT_TRUE(relative.explanation.ends_with("[/vol: quota 5.00 GiB, already used 0.00 GiB, this run needs 0.00 "
                                               "GiB \u2014 4.00 GiB to spare beyond the 1.00 GiB reserved safety "
                                               "margin] [a.jpg: no Trash on this volume]"))
        << relative.explanation;
}

// ---- which Trash a volume has on Linux

class TrashFolders : public ::testing::Test {
  protected:
    testing_support::FakeSystem sys;
    testing_support::TempDir place;
    fs::path home_trash = place.path() / "home/.local/share/Trash";
    fs::path disk = place.path() / "disk";
    fs::path nas = place.path() / "nas";
    fs::path cdrom = place.path() / "cdrom";
    // The per-user Trash names end in this number, so the expected paths are built from the user
    // running the test.
    uid_t uid = ::getuid();

    void SetUp() override {
        for (const auto& d : {disk, nas, cdrom}) fs::create_directories(d);
        fs::create_directories(place.path() / "home");
        // Each line follows the layout of /proc/self/mountinfo: the fifth field is the mount
        // point, the sixth its options, and the type comes after the dash. A path below none of
        // the four inner mounts belongs to "/", which here holds the home folder.
        sys.set_mountinfo(fmt::format("1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
                                      "3 1 8:17 / {} rw,nosuid - ext4 /dev/sdb1 rw\n"
                                      "4 1 0:50 / {} rw - nfs4 server:/photos rw\n"
                                      "5 1 0:51 / {} ro,relatime - iso9660 /dev/sr0 ro\n"
                                      "6 1 0:52 / {} rw - fuse.sshfs me@host:/ rw\n",
                                      disk.string(), nas.string(), cdrom.string(), place.path().string() + "/sshfs"));
    }
    // Built on the fake mount table and on the home Trash of this fixture, so the real mounts and
    // the real Trash of the user are not consulted.
    trashroom::SystemBinProbe probe() const {
        return trashroom::SystemBinProbe(platform::VolumeRoots{sys.roots(), sys.path() / "udev"}, home_trash, uid);
    }
};

TEST_F(TrashFolders, HomeFileSystemUsesTheHomeTrashOtherMountsTheirOwn) {
    const auto p = probe();
    // The folder asked about does not exist; its volume is found from the path and the mount
    // table.
    EXPECT_EQ(p.volume_of_path(place.path() / "home/Pictures/Trip"), "/");
    EXPECT_EQ(p.trash_folder("/"), home_trash);
    EXPECT_EQ(p.volume_of_path(disk / "Vaults/Trip"), disk.string());
    // The path is given although the folder has not been made yet. The same probe object is asked
    // again after each change below, so it has to look at the disk anew on every call.
    EXPECT_EQ(p.trash_folder(disk.string()), disk / (".Trash-" + std::to_string(uid)));

    // A shared .Trash without the sticky bit is passed over; with it, the user's folder
    // inside is the Trash.
    fs::create_directories(disk / ".Trash");
    ::chmod((disk / ".Trash").c_str(), 0777);
    EXPECT_EQ(p.trash_folder(disk.string()), disk / (".Trash-" + std::to_string(uid)));
    ::chmod((disk / ".Trash").c_str(), 01777);
    EXPECT_EQ(p.trash_folder(disk.string()), disk / ".Trash" / std::to_string(uid));
    // A link in its place is not a Trash folder.
    fs::remove(disk / ".Trash");
    fs::create_directories(place.path() / "elsewhere");
    ::chmod((place.path() / "elsewhere").c_str(), 01777);
    // The target has the sticky bit, so the link itself is the one reason left to refuse it and
    // fall back to the user's own folder.
    fs::create_directory_symlink(place.path() / "elsewhere", disk / ".Trash");
    EXPECT_EQ(p.trash_folder(disk.string()), disk / (".Trash-" + std::to_string(uid)));
}

TEST_F(TrashFolders, RemoteAndReadOnlyFileSystemsHaveNone) {
    const auto p = probe();
    // The reasons differ: nfs4 and fuse.sshfs are remote, the disc is mounted read-only, and
    // /nowhere is not a mount point in the table.
    for (const std::string& root :
         std::vector<std::string>{nas.string(), cdrom.string(), place.path().string() + "/sshfs", "/nowhere"})
        EXPECT_FALSE(p.trash_folder(root)) << root;
}

TEST_F(TrashFolders, UsageCountsTheFilesTheTrashHolds) {
    const auto p = probe();
    // A Trash that does not exist yet is an empty one, not an error; otherwise a volume where
    // nothing was ever deleted could not get a verdict.
    auto empty = p.query_bin_usage(home_trash);  // not made yet
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->bytes, 0u);
    touch(home_trash / "files/a.jpg", std::string(1000, 'a'));
    touch(home_trash / "files/Folder/b.jpg", std::string(24, 'b'));
    touch(home_trash / "info/a.jpg.trashinfo", std::string(500, 'i'));
    auto used = p.query_bin_usage(home_trash);
    ASSERT_TRUE(used);
    // 1000 + 24 bytes: the file inside Folder counts, the 500 bytes under info do not.
    EXPECT_EQ(used->bytes, 1024u);
    EXPECT_EQ(used->items, 2u);

    // Through the facts of the volume: the room is the volume's size.
    const auto facts = trashroom::volume_quota_facts(p, "/");
    EXPECT_FALSE(facts.no_bin);
    EXPECT_EQ(facts.trash, home_trash.string());
    EXPECT_EQ(facts.used_bytes, 1024u);
    // The size of the volume is not set by this test, so it is just required to be known and to
    // equal the quota.
    EXPECT_GT(facts.quota_bytes, 0u);
    EXPECT_EQ(facts.quota_bytes, facts.volume_bytes);
    EXPECT_TRUE(trashroom::volume_quota_facts(p, nas.string()).no_bin);
}

// ---- the commands, as the page calls them

class VaultDeleteCommands : public ::testing::Test {
  protected:
    testing_support::TempHome home;
    // Members are built in the order they are declared: drives needs the base folder of home, and
    // the vault paths below need both, so this order has to stay.
    testing_support::FakeDrives drives{home.base() / "drives"};
    testing_support::Commands c;
    fs::path trip = home.vault_parent() / "Trip";
    fs::path busy = home.vault_parent() / "Busy";
    fs::path shared = drives.nas() / "Shared";

    void SetUp() override {
        vaults::Registry r;
        // Each vault is a real folder with one file of 2048 bytes, the total the plan has to
        // report. The records are gathered first and saved together once.
        auto add = [&](const fs::path& folder, const std::string& name, const std::string& state) {
            fs::create_directories(folder);
            touch(folder / "photo.jpg", std::string(2048, 'p'));
            vaults::VaultRecord v;
            v.path = folder.string();
            v.name = name;
            v.created_at = "2024-01-01 10:00:00";
            v.state = state;
            r.vaults.push_back(v);
        };
        add(trip, "Trip", "archived");
        add(busy, "Busy", "active");
        add(shared, "Shared", "archived");
        ASSERT_TRUE(vaults::save_registry(home.data_home(), r));
    }
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a
    // failure the caller gets a null Json, and its own checks then fail too.
    Json ok(const std::string& name, const fs::path& path) {
        auto a = c.call(name, {{"path", path.string()}});
        EXPECT_TRUE(a) << name << ": " << (a ? "" : a.error());
        return a ? *a : Json();
    }
    // The reverse of ok: gives back the error text, or an empty string if the command unexpectedly
    // succeeded.
    std::string refused(const std::string& name, const std::string& path) {
        auto a = c.call(name, {{"path", path}});
        EXPECT_FALSE(a) << name << " answered " << (a ? a->dump() : "");
        return a ? std::string() : a.error();
    }
    fs::path record() const { return home.data_home() / vaults::kCoolingFile; }
};

TEST_F(VaultDeleteCommands, RefusalsWriteNothing) {
    for (const char* name : {"vault_delete_plan", "vault_delete_request"})
        EXPECT_EQ(refused(name, (home.base() / "nowhere").string()), "That vault is not in the list.");
    // The state is checked before a wait is started, so an active vault cannot use up its day in
    // advance and be ready the moment it is archived.
    EXPECT_EQ(refused("vault_delete_request", busy.string()),
              "Archive \u201cBusy\u201d first. Only an archived vault can be deleted.");
    // The plan is shown for any registered vault, and only reads.
    const Json plan = ok("vault_delete_plan", busy);
    EXPECT_EQ(plan["cooling_off"], (Json{{"state", "not_started"}}));
    EXPECT_EQ(plan["recycle_allowed"], false);
    EXPECT_FALSE(fs::exists(record()));
}

TEST_F(VaultDeleteCommands, TheFirstRequestStartsTheWaitAndARepeatedOneKeepsIt) {
    const int64_t before = now_unix();
    // The path as typed: blank around it and a trailing "/" name the same vault.
    auto a = c.call("vault_delete_request", {{"path", "  " + trip.string() + "/ "}});
    ASSERT_TRUE(a) << a.error();
    const int64_t after = now_unix();
    const Json& cooling = (*a)["cooling_off"];
    EXPECT_EQ(cooling["state"], "waiting");
    const int64_t started = cooling["started_at"].get<int64_t>();
    EXPECT_GE(started, before);
    EXPECT_LE(started, after);
    // The record and the answer are made at the same moment: the full day remains.
    EXPECT_EQ(cooling["remaining_seconds"], 86'400);
    EXPECT_EQ((*a)["recycle_allowed"], false);
    EXPECT_EQ((*a)["space"]["verdict"], "FITS") << (*a)["space"].dump();
    EXPECT_EQ((*a)["space"]["total_bytes"], 2048);
    EXPECT_EQ((*a)["rename_aside_suggestion"],
              (home.vault_parent() / ("Trip (pending delete " + core::today_ymd() + ")")).string());
    EXPECT_EQ((*a)["rename_aside_recommended"], false);
    // The key is the normalized path, so the blanks and the "/" typed above do not produce a
    // second record with a wait of its own.
    EXPECT_EQ(Json::parse(read_file(record())),
              (Json{{"vaults", {{core::normalize_path(trip), {{"started_at", started}}}}}}));

    // Asked again a while later: the first start stands.
    ASSERT_TRUE(vaults::save_delete_cooling(home.data_home(),
                                            vaults::CoolingFile{{{core::normalize_path(trip), {started - 5000}}}}));
    const Json again = ok("vault_delete_request", trip);
    EXPECT_EQ(again["cooling_off"]["started_at"], started - 5000);
    // The file is checked as well as the answer: a request that answered with the old start but
    // saved a new one would lengthen the wait unseen.
    EXPECT_EQ(vaults::load_delete_cooling(home.data_home())->vaults.at(core::normalize_path(trip)).started_at,
              started - 5000);
    EXPECT_EQ(ok("vault_delete_plan", trip)["cooling_off"]["started_at"], started - 5000);
}

TEST_F(VaultDeleteCommands, ReadyAfterADayAndOnlyWhereThereIsATrash) {
    const int64_t day_ago = now_unix() - 86'400;
    // Both vaults have waited the same full day, so the difference between the two answers comes
    // from their volumes alone. Time passing during the test makes the records older and keeps
    // them ready.
    ASSERT_TRUE(vaults::save_delete_cooling(
        home.data_home(),
        vaults::CoolingFile{{{core::normalize_path(trip), {day_ago}}, {core::normalize_path(shared), {day_ago}}}}));
    const Json ready = ok("vault_delete_plan", trip);
    EXPECT_EQ(ready["cooling_off"], (Json{{"state", "ready"}, {"started_at", day_ago}}));
    EXPECT_EQ(ready["recycle_allowed"], true) << ready.dump();

    // A vault on a network share: no Trash there, so never deleted, only moved aside.
    const Json remote = ok("vault_delete_plan", shared);
    EXPECT_EQ(remote["cooling_off"]["state"], "ready");
    EXPECT_EQ(remote["space"]["verdict"], "NO_BIN_ON_VOLUME");
    EXPECT_EQ(remote["space"]["explanation"],
              "at least one of these paths is on a volume with NO Trash \u2014 anything deleted there is gone for good. "
              "[" + drives.nas().string() + ": no Trash on this volume]");
    EXPECT_EQ(remote["recycle_allowed"], false);
    EXPECT_EQ(remote["rename_aside_recommended"], true);
    EXPECT_EQ(remote["rename_aside_suggestion"],
              (drives.nas() / ("Shared (pending delete " + core::today_ymd() + ")")).string());
}

TEST_F(VaultDeleteCommands, ADamagedRecordIsReportedAndKept) {
    touch(record(), "{half");
    // The plan can still be shown with a damaged record; it reads as not started, so it does not
    // open the way to the Trash.
    EXPECT_EQ(ok("vault_delete_plan", trip)["cooling_off"], (Json{{"state", "not_started"}}));
    const std::string error = refused("vault_delete_request", trip.string());
    // The message has to name the record file, so the user can tell which file is damaged.
    EXPECT_NE(error.find(vaults::kCoolingFile), std::string::npos) << error;
    EXPECT_EQ(read_file(record()), "{half");
}

TEST(VaultDeleteWithoutDataHome, NothingIsWrittenInTheCurrentFolder) {
    testing_support::TempDir cwd;
    // All three variables are emptied for the length of the test, which leaves no folder to derive
    // the data home from; the next line makes sure of it before a command runs.
    testing_support::ScopedEnv h("HOME", ""), cfg("XDG_CONFIG_HOME", ""), data("XDG_DATA_HOME", "");
    ASSERT_FALSE(vaults::cooling_dir());
    testing_support::Commands c;
    const auto before = fs::current_path();
    // A record written to a relative path would land in this empty folder, where the last check
    // finds it.
    fs::current_path(cwd.path());
    for (const char* name : {"vault_delete_request", "vault_delete_plan"}) {
        auto a = c.call(name, {{"path", "/media/me/Trip"}});
        // EXPECT rather than ASSERT, so that after a failure the loop goes on and the old current
        // folder is still restored.
        EXPECT_FALSE(a) << name;
    }
    fs::current_path(before);
    EXPECT_TRUE(fs::is_empty(cwd.path()));
}

}  // namespace
