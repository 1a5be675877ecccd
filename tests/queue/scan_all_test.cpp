// Counting queued sources: the scan-all runner over folders, ZIP (also Deflate64 and
// encrypted), RAR (also damaged half-way) and a Lightroom-style tree, with the events the
// page receives and the counts stored; stopping mid-run; answering a Lightroom notice; and
// archives and folders made to mislead the scans.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "governor/reports.h"
#include "app/app_state.h"
#include "queue/archive_scan.h"
#include "lightroom/catalog_notices.h"
#include "support/queue_fixtures.h"
#include "queue/folder_scan.h"
#include "jobs/gate.h"
#include "settings/settings.h"

namespace queue_scan_all_test {

namespace fs = std::filesystem;
using core::Json;
using queue_fixtures::QueueTest;
using queue_fixtures::sized;
using testing_support::touch;

using QueueScan = QueueTest;

// The states of the progress reports of one row, in the order sent.
std::vector<std::string> states_of(const std::vector<Json>& reports, int64_t id) {
    // The reports of all rows arrive in one list, so the row id picks out its own. An id that was
    // never reported gives an empty list, which is how a test sees that a source produced no
    // progress at all.
    std::vector<std::string> out;
    for (const auto& r : reports)
        if (r["queue_id"] == id) out.push_back(r["state"]);
    return out;
}

// Later matches overwrite earlier ones, so the result is the closing report. With no match it
// stays a null value, and reading a key from that is not valid, so the row must be known to have
// reported.
Json last_of(const std::vector<Json>& reports, int64_t id) {
    Json last;
    for (const auto& r : reports)
        if (r["queue_id"] == id) last = r;
    return last;
}

// Filled by position, so the order of the fields must stay that of the initialisers and of the
// queries below. In the expected rows the total is the sum of the five kinds: for the card folder
// 1 raw + 2 nonraw + 1 screenshot + 0 video + 1 other = 5.
struct Counts {
    int64_t total, total_bytes, raw, raw_bytes, nonraw, nonraw_bytes, shots, shots_bytes, video, video_bytes, other,
        other_bytes;
};

// Every source is prepared and queued first, then one run handles them all, so one broken source
// must not keep the others from being counted. Stored rows and sent reports are checked
// separately, because the page shows the reports while the queue keeps the rows.
TEST_F(QueueScan, ScanAllCountsEverySourceAndTellsThePage) {
    const fs::path folder = sources / "Card";
    // Each size is distinct among the wanted files, so a file put under the wrong kind shows in
    // the byte sums. The five wanted ones give 100 + 200 + 50 + 70 + 40 = 460.
    sized(folder / "a.jpg", 100);
    sized(folder / "b.CR2", 200);
    sized(folder / "Screenshot_2024.png", 50);
    sized(folder / "clip.mp4", 300);  // videos are not wanted
    sized(folder / "notes.txt", 10);
    sized(folder / "README", 10);
    sized(folder / "sub" / "c.JPEG", 70);
    sized(folder / "sub" / "deeper" / "d.psd", 40);
    // Both links lead to wanted files that are already in the tree. Following them would add
    // a.jpg, c.JPEG and d.psd a second time, giving 8 files and 670 bytes instead of 5 and 460.
    fs::create_symlink(folder / "a.jpg", folder / "link.jpg");
    fs::create_symlink(folder / "sub", folder / "linkdir");

    const fs::path zip = sources / "plain.zip";
    // The directory entry adds nothing, and the text and the video are passed over, which leaves
    // 11 + 22 = 33 bytes in two photos.
    queue_fixtures::write_zip(zip, {{"dir/", "", true}, {"dir/x.jpg", std::string(11, 'x')},
                                    {"y.NEF", std::string(22, 'y')}, {"z.txt", "zzzzz"}, {"v.mov", "vvvvvvvvv"}});
    const fs::path locked_zip = sources / "locked.zip";
    queue_fixtures::write_zip(locked_zip, {{"notes.txt", "secret words"}}, "pass");
    // The name has the ending of an archive but the content does not, so the row is queued
    // normally and fails only when it is scanned.
    touch(sources / "bad.zip", "this is no archive at all");
    fs::copy(queue_fixtures::fixture("deflate64.zip"), sources / "deflate64.zip");
    for (const char* r : {"photos.rar", "damaged.rar", "locked.rar"}) fs::copy(queue_fixtures::fixture(r), sources / r);
    const fs::path lightroom = sources / "Lightroom Backup";
    // Three signs in one tree: an image-files folder with a year below it, a catalogue file and a
    // preview store. They are what the three signals of the notice are counted from.
    touch(lightroom / "Pictures Image Files" / "2019" / "a.jpg");
    touch(lightroom / "Pictures.lrcat");
    touch(lightroom / "Pictures Previews.lrdata" / "x.jpg");
    // The folder is created, queued and then removed together with its parent, which stands for a
    // drive that was taken away between queueing and scanning.
    const fs::path gone = sources / "Unplugged" / "DCIM";
    fs::create_directories(gone);

    // Queues one source through the same command the page uses and returns the row id from the
    // reply.
    auto add = [&](const char* command, const fs::path& p) { return ok(command, {{"path", p.string()}})["id"].get<int64_t>(); };
    const int64_t f_card = add("queue_add", folder);
    const int64_t f_lr = add("queue_add", lightroom);
    const int64_t f_gone = add("queue_add", gone);
    fs::remove_all(sources / "Unplugged");
    const int64_t a_zip = add("archive_queue_add", zip);
    const int64_t a_d64 = add("archive_queue_add", sources / "deflate64.zip");
    const int64_t a_rar = add("archive_queue_add", sources / "photos.rar");
    const int64_t a_damaged = add("archive_queue_add", sources / "damaged.rar");
    const int64_t a_locked = add("archive_queue_add", locked_zip);
    const int64_t a_locked_rar = add("archive_queue_add", sources / "locked.rar");
    const int64_t a_bad = add("archive_queue_add", sources / "bad.zip");
    // Present only while it is being queued. It is removed before the run, so the row points at
    // nothing when its turn comes.
    touch(sources / "moved.zip");
    const int64_t a_gone = add("archive_queue_add", sources / "moved.zip");
    fs::remove(sources / "moved.zip");

    scan_all();

    const std::map<int64_t, Counts> counted = {
        {f_card, {5, 460, 1, 200, 2, 170, 1, 50, 0, 0, 1, 40}},
        {a_zip, {2, 33, 1, 22, 1, 11, 0, 0, 0, 0, 0, 0}},
        {a_d64, {2, 13000, 1, 9000, 1, 4000, 0, 0, 0, 0, 0, 0}},
        {a_rar, {3, 21, 1, 10, 1, 5, 1, 6, 0, 0, 0, 0}},
        {a_damaged, {2, 15, 1, 10, 1, 5, 0, 0, 0, 0, 0, 0}},  // what lay before the damage
    };
    const auto folder_reports = events.payloads("queue_progress");
    const auto archive_reports = events.payloads("archive_progress");
    // The same checks serve folders and archives. Only the table and the list of reports differ,
    // and both are chosen by whether the id is that of the card folder.
    for (const auto& [id, want] : counted) {
        const std::string table = id == f_card ? "import_queue" : "archive_queue";
        const std::string where = " FROM " + table + " WHERE id=" + std::to_string(id);
        EXPECT_EQ(text("SELECT state" + where), "queued") << id;
        const std::vector<int64_t> got = {
            integer("SELECT total" + where), integer("SELECT total_bytes" + where),
            integer("SELECT raw_count" + where), integer("SELECT raw_bytes" + where),
            integer("SELECT nonraw_count" + where), integer("SELECT nonraw_bytes" + where),
            integer("SELECT likely_screenshot_count" + where), integer("SELECT likely_screenshot_bytes" + where),
            integer("SELECT video_count" + where), integer("SELECT video_bytes" + where),
            integer("SELECT other_count" + where), integer("SELECT other_bytes" + where)};
        // Comparing the twelve values as one list prints them all on a failure, which shows at
        // once whether a file moved from one kind to another or was lost.
        EXPECT_EQ(got, (std::vector<int64_t>{want.total, want.total_bytes, want.raw, want.raw_bytes, want.nonraw,
                                             want.nonraw_bytes, want.shots, want.shots_bytes, want.video,
                                             want.video_bytes, want.other, want.other_bytes}))
            << id;
        const auto& reports = id == f_card ? folder_reports : archive_reports;
        const auto states = states_of(reports, id);
        // At least two, not exactly two, since reports may come between the first and the last. It
        // must be an ASSERT: the front and back of an empty list may not be read.
        ASSERT_GE(states.size(), 2u) << id;
        EXPECT_EQ(states.front(), "scanning") << id;
        EXPECT_EQ(states.back(), "queued") << id;
        // The size check above proves that this row has a report, so its keys can be read here.
        const Json end = last_of(reports, id);
        EXPECT_EQ(end["total"], want.total) << id;
        EXPECT_EQ(end["total_bytes"], want.total_bytes) << id;
        EXPECT_EQ(end["raw_bytes"], want.raw_bytes) << id;
    }
    EXPECT_EQ(states_of(archive_reports, a_zip), (std::vector<std::string>{"scanning", "queued"}));
    const Json card_end = last_of(folder_reports, f_card);
    // Seen means every regular file, eligible only those that are wanted. The video, notes.txt and
    // README make the difference of three, and the two links are in neither number.
    EXPECT_EQ(card_end["files_seen"], 8);
    EXPECT_EQ(card_end["eligible_found"], 5);
    // Folder and archive reports carry the same 38 keys, whatever the state, so the page can read
    // both kinds alike. A key added to the record changes this number here and in the last test.
    for (const auto& r : folder_reports) EXPECT_EQ(r.size(), 38u);
    for (const auto& r : archive_reports) EXPECT_EQ(r.size(), 38u);

    // Encrypted entries refuse the archive, even a text file that would never be counted.
    for (int64_t id : {a_locked, a_locked_rar}) {
        const std::string where = " FROM archive_queue WHERE id=" + std::to_string(id);
        EXPECT_EQ(text("SELECT state" + where), "failed") << id;
        const Json errors = Json::parse(text("SELECT errors_json" + where));
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0]["error"], "password-protected files aren't accepted");
        // Also fixes the order within the object: the sentence comes before any other key.
        EXPECT_EQ(errors[0].begin().key(), "error");
        EXPECT_EQ(states_of(archive_reports, id), (std::vector<std::string>{"scanning", "failed"})) << id;
    }
    // Not an archive: failed, uncounted, with the sentence kept on the row for its card.
    EXPECT_EQ(text("SELECT state FROM archive_queue WHERE id=" + std::to_string(a_bad)), "failed");
    // A total of -1 marks a row that has not been counted. It differs from 0, which would mean
    // counted and found empty.
    EXPECT_EQ(integer("SELECT total FROM archive_queue WHERE id=" + std::to_string(a_bad)), -1);
    const Json bad_errors = Json::parse(text("SELECT errors_json FROM archive_queue WHERE id=" + std::to_string(a_bad)));
    ASSERT_EQ(bad_errors.size(), 1u);
    // Searching backwards from position 0 can match only at the start, so this is a test for a
    // prefix. Whatever follows the opening words is left open.
    EXPECT_EQ(bad_errors[0]["error"].get<std::string>().rfind("this archive is damaged or incomplete", 0), 0u)
        << bad_errors[0];
    EXPECT_EQ(states_of(archive_reports, a_bad), (std::vector<std::string>{"scanning", "failed"}));
    // A source that fails during a scan is told through its own row and progress report, not
    // through the event for import errors.
    EXPECT_TRUE(events.payloads("import_error").empty());

    // Gone sources: a folder is paused with a sentence naming where its drive was mounted,
    // an archive is failed without a report.
    EXPECT_EQ(text("SELECT state FROM import_queue WHERE id=" + std::to_string(f_gone)), "paused");
    const Json gone_errors = Json::parse(text("SELECT errors_json FROM import_queue WHERE id=" + std::to_string(f_gone)));
    ASSERT_EQ(gone_errors.size(), 1u);
    EXPECT_EQ(gone_errors[0]["path"], gone.string());
    EXPECT_EQ(gone_errors[0]["error"],
              "source folder is not reachable \u2014 reconnect the drive mounted at " + (sources / "Unplugged").string() +
                  " (its mount point may have changed) and try again");
    // There is no "scanning" before it, so reachability is settled before the scan announces
    // itself.
    EXPECT_EQ(states_of(folder_reports, f_gone), (std::vector<std::string>{"paused"}));
    EXPECT_EQ(last_of(folder_reports, f_gone)["current_file"], "source folder not reachable");
    EXPECT_EQ(text("SELECT state FROM archive_queue WHERE id=" + std::to_string(a_gone)), "failed");
    // This differs from the bad archive above, which was there to be opened and so reported
    // "scanning" before it failed.
    EXPECT_TRUE(states_of(archive_reports, a_gone).empty());

    // The Lightroom tree asks first and stays uncounted.
    EXPECT_TRUE(states_of(folder_reports, f_lr).empty());
    EXPECT_EQ(integer("SELECT total FROM import_queue WHERE id=" + std::to_string(f_lr)), -1);
    const auto notices = events.payloads("lrc_notice");
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0]["kind"], "folder");
    EXPECT_EQ(notices[0]["image_files_rel"], "Pictures Image Files");
    // The relative path is what is kept for the scan, while the display path is joined with the
    // source for the reader.
    EXPECT_EQ(notices[0]["image_files_display"], (lightroom / "Pictures Image Files").string());
    EXPECT_EQ(notices[0]["signals"].size(), 3u);
    EXPECT_EQ(notices[0]["choice"], "pending");

    // The next run takes up exactly the rows still uncounted: the notice is raised again.
    events.clear();
    scan_all();
    EXPECT_EQ(events.payloads("lrc_notice").size(), 1u);
    EXPECT_EQ(events.payloads("import_error").size(), 0u);
    // The ZIP already has its count, so the second run does not scan it again.
    EXPECT_EQ(states_of(events.payloads("archive_progress"), a_zip).size(), 0u);
    ok("queue_delete", {{"id", f_lr}});
    ok("archive_queue_delete", {{"id", a_bad}});
    events.clear();
    // The unreachable folder and the other failed archives were not deleted, yet the command finds
    // no work. Rows that ended that way do not keep a new run possible.
    EXPECT_EQ(refused("scan_all_start"), "Nothing left to scan \u2014 every queued item already has its count.");
    // A refused start must not look like a finished run, so the closing event is not sent either.
    EXPECT_TRUE(events.payloads("scan_all_done").empty());
}

// Raises the stop flag when the first scan begins, as a Stop pressed at that moment would.
class StopOnFirstReport final : public command::Host {
  public:
    // Registering happens in the constructor's body, when all members already exist, so an event
    // may arrive at once. It replaces the host that was set before, and the destructor leaves
    // none, so whoever needs the earlier one has to store it again.
    explicit StopOnFirstReport(app::AppState& state) : state_(state) { command::store_host(this); }
    ~StopOnFirstReport() override { command::store_host(nullptr); }
    void emit(std::string_view event, const Json& payload) override {
        // Events can come from the thread doing the work while the test reads the list, so both
        // sides take this lock.
        std::lock_guard lock(mutex_);
        events.emplace_back(std::string(event), payload);
        // The unset holder makes this fire once. The event name is tested first, so the state is
        // read only from progress payloads.
        if (event == "queue_progress" && payload["state"] == "scanning" && !holder) {
            // Read while the run is still going, because the gate has no holder afterwards. If
            // nobody held it, an empty text is stored, which still counts as set and would fail
            // the comparison in the test.
            holder = jobs::gate_holder().value_or(jobs::GateHolder{}).what;
            state_.stop_requested->store(true);
        }
    }
    void set_asset_scope(std::vector<std::filesystem::path>) override {}
    std::vector<std::pair<std::string, Json>> events;
    std::optional<std::string> holder;
    std::mutex mutex_;

  private:
    app::AppState& state_;
};

// The stop arrives during the first of three folders. That folder must give up without a partial
// count, and the other two must not be started.
TEST_F(QueueScan, AStopMidRunLeavesRowsQueuedUncountedAndTheGateFree) {
    std::vector<int64_t> ids;
    for (const char* name : {"one", "two", "three"}) {
        sized(sources / name / "a.jpg", 10);
        ids.push_back(ok("queue_add", {{"path", (sources / name).string()}})["id"]);
    }
    // If the run did not lower it, no scan would begin, the host would never see a "scanning"
    // report and its holder would stay unset.
    c.state.stop_requested->store(true);  // left over from earlier work: lowered at the start
    {
        StopOnFirstReport host(c.state);
        ok("scan_all_start");
        wait_for_gate();
        // Declared after the host, so it is released before the host and its mutex are destroyed
        // at the end of the block.
        std::lock_guard lock(host.mutex_);
        EXPECT_EQ(host.holder, "Scanning 3 queued items");
        // Reports about the gate itself are left out, since this test does not fix how many there
        // are.
        std::vector<std::string> names;
        for (const auto& [name, payload] : host.events)
            if (name != "gate_status") names.push_back(name);
        // One report for the first folder and then the end of the run. The stopped folder sends no
        // closing report, and the run still says it is done so that the page does not wait.
        EXPECT_EQ(names, (std::vector<std::string>{"queue_progress", "scan_all_done"}));
    }
    for (int64_t id : ids) {
        EXPECT_EQ(text("SELECT state FROM import_queue WHERE id=" + std::to_string(id)), "queued");
        EXPECT_EQ(integer("SELECT total FROM import_queue WHERE id=" + std::to_string(id)), -1);
    }
    EXPECT_FALSE(c.state.work_gate->load());
    // The next run counts all three.
    command::store_host(&events);
    scan_all();
    // Three folders with one photo each. A row left uncounted would pull the sum down, for example
    // 1 + 1 - 1 = 1.
    EXPECT_EQ(integer("SELECT SUM(total) FROM import_queue"), 3);
}

TEST_F(QueueScan, ARunnerHoldingTheGateRefusesASecondStart) {
    sized(sources / "one" / "a.jpg", 10);
    ok("queue_add", {{"path", (sources / "one").string()}});
    {
        // Taken for the length of the block only. The second text of the holder becomes the start
        // of the refusal and the third names the page in it.
        auto held = jobs::enter_work_gate(c.state, jobs::GateHolder{"scan_all", "Scanning 1 queued items", "Import"});
        ASSERT_TRUE(held);
        EXPECT_EQ(refused("scan_all_start"),
                  "Scanning 1 queued items is running \u2014 pause or finish it on the Import page first.");
    }
    // The refused start did not touch the row.
    EXPECT_EQ(integer("SELECT total FROM import_queue"), -1);
    set([](settings::Settings& s) { s.library_root.reset(); });
    // The gate is free again here, so this refusal can come only from the library folder that was
    // just cleared.
    EXPECT_EQ(refused("scan_all_start"), "Set a library folder in Settings first.");
}

TEST_F(QueueScan, ALightroomAnswerCountsTheRowAgainUnderIt) {
    const fs::path lr = sources / "Backup";
    // The sizes tell which part was counted: 10 lies in the image-files folder, 20 in the preview
    // store and 40 beside them. The catalogue file is no photo and is not counted under either
    // answer.
    sized(lr / "Pictures Image Files" / "2019" / "a.jpg", 10);
    sized(lr / "Pictures.lrcat", 5);
    sized(lr / "Pictures Previews.lrdata" / "x.jpg", 20);
    sized(lr / "Other" / "e.jpg", 40);
    const int64_t id = ok("queue_add", {{"path", lr.string()}})["id"];
    fs::copy(queue_fixtures::fixture("lightroom.rar"), sources / "lightroom.rar");
    const int64_t rar = ok("archive_queue_add", {{"path", (sources / "lightroom.rar").string()}})["id"];

    // A notice exists only after a scan has found the signs, so an answer before that has nothing
    // to apply to.
    EXPECT_EQ(refused("lrc_choose", {{"kind", "folder"}, {"id", id}, {"choice", "everything"}}),
              "That Lightroom notice is no longer on the queue.");
    scan_all();
    Json notices = ok("lrc_notices");
    ASSERT_EQ(notices.size(), 2u);
    // Folders are listed before archives, which the index-based checks further down rely on.
    EXPECT_EQ(notices[0]["kind"], "folder");
    EXPECT_EQ(notices[1]["kind"], "archive");
    EXPECT_EQ(notices[1]["image_files_display"], "Pictures Image Files (inside " + (sources / "lightroom.rar").string() + ")");
    EXPECT_EQ(notices[1]["signals"],
              Json::array({"a \"Pictures Image Files\" folder with year folders inside it",
                           "a Lightroom catalogue file (Pictures.lrcat)",
                           "a preview store (Pictures Previews.lrdata) \u2014 the thumbnails and previews Lightroom built "
                           "for itself"}));

    // "pending" is the state before an answer and cannot be chosen, so a settled notice cannot be
    // put back to unanswered.
    EXPECT_EQ(refused("lrc_choose", {{"kind", "folder"}, {"id", id}, {"choice", "pending"}}), "unknown choice pending");
    EXPECT_EQ(refused("lrc_choose", {{"kind", "card"}, {"id", id}, {"choice", "everything"}}), "unknown queue kind card");

    // The reply is null because the count runs after the command returns, hence the wait for the
    // gate before the row is read.
    EXPECT_TRUE(ok("lrc_choose", {{"kind", "folder"}, {"id", id}, {"choice", "photos_only"}, {"bringAll", true}}).is_null());
    wait_for_gate();
    EXPECT_EQ(integer("SELECT total FROM import_queue WHERE id=" + std::to_string(id)), 1);
    // Only the photo in the image-files folder is counted. Bringing everything is stored with the
    // answer but does not widen this count.
    EXPECT_EQ(integer("SELECT total_bytes FROM import_queue WHERE id=" + std::to_string(id)), 10);
    ok("lrc_choose", {{"kind", "archive"}, {"id", rar}, {"choice", "photos_only"}});
    wait_for_gate();
    EXPECT_EQ(integer("SELECT total FROM archive_queue WHERE id=" + std::to_string(rar)), 2);  // a.jpg and b.nef
    EXPECT_EQ(integer("SELECT raw_count FROM archive_queue WHERE id=" + std::to_string(rar)), 1);

    // A settled answer changes again; the stored "bring everything" stays when not given.
    ok("lrc_choose", {{"kind", "folder"}, {"id", id}, {"choice", "everything"}});
    wait_for_gate();
    // The new answer replaces the count rather than adding to it: a.jpg, the preview x.jpg and
    // e.jpg make 3.
    EXPECT_EQ(integer("SELECT total FROM import_queue WHERE id=" + std::to_string(id)), 3);
    notices = ok("lrc_notices");
    EXPECT_EQ(notices[0]["choice"], "everything");
    EXPECT_EQ(notices[0]["bring_all"], true);
    EXPECT_EQ(notices[0]["locked"], false);

    // While the gate is busy the answer is still stored.
    {
        auto held = jobs::try_take_work_gate(c.state);
        ASSERT_TRUE(held);
        // A refusal here does not mean that nothing changed. The answer is written and only the
        // count that should follow it cannot start, so the stored choice and the totals may differ
        // until the next scan.
        EXPECT_EQ(refused("lrc_choose", {{"kind", "folder"}, {"id", id}, {"choice", "photos_only"}}), jobs::kGateBusy);
    }
    EXPECT_EQ(ok("lrc_notices")[0]["choice"], "photos_only");

    // An open plan whose job runs keeps the answer; an import that ran freezes it.
    add_plan(20, "folder", id, lr.string(), "survey", "running");
    EXPECT_EQ(refused("lrc_choose", {{"kind", "folder"}, {"id", id}, {"choice", "everything"}}),
              "Orrerium is scanning this folder right now. Stop the scan, then change your choice.");
    // The job is ended first, so that the next refusals come from the import that ran and not from
    // the running scan.
    exec("UPDATE jobs SET state='done'");
    add_plan(21, "folder", id, lr.string(), "done", "");
    const std::string frozen =
        "Orrerium has already started importing from here, so your Lightroom choice is now part of this import's "
        "record. It cannot change.";
    EXPECT_EQ(refused("lrc_choose", {{"kind", "folder"}, {"id", id}, {"choice", "everything"}}), frozen);
    EXPECT_EQ(refused("lrc_set_bring_all", {{"kind", "folder"}, {"id", id}, {"bringAll", false}}), frozen);
    EXPECT_EQ(ok("lrc_notices")[0]["locked"], true);
    // The refused changes leave the open plan in its phase.
    EXPECT_EQ(text("SELECT phase FROM dup_plans WHERE id=20"), "survey");

    // The freeze belongs to one source: the archive has no plan, so its setting can still change.
    EXPECT_TRUE(ok("lrc_set_bring_all", {{"kind", "archive"}, {"id", rar}, {"bringAll", true}}).is_null());
    EXPECT_EQ(ok("lrc_notices")[1]["bring_all"], true);
    EXPECT_EQ(refused("lrc_set_bring_all", {{"kind", "archive"}, {"id", 404}, {"bringAll", true}}),
              "That Lightroom notice is no longer on the queue.");
}

TEST(LightroomSigns, FoundInAListing) {
    using lightroom::find_catalog_signals;
    // Each entry is a path and whether it is a directory. The search works on this list alone and
    // needs no files on disk, so folders and archives can share it.
    auto lrc = find_catalog_signals({{"Pictures Image Files", true},
                                 {"Pictures Image Files/2019", true},
                                 {"Pictures Image Files/2019/a.jpg", false},
                                 {"Pictures.lrcat", false},
                                 {"Pictures Previews.lrdata", true}});
    ASSERT_TRUE(lrc);
    EXPECT_EQ(lrc->image_files_rel, "Pictures Image Files");
    ASSERT_EQ(lrc->signals.size(), 3u);
    EXPECT_EQ(lrc->signals[1], "a Lightroom catalogue file (Pictures.lrcat)");

    struct Case {
        const char* name;
        std::vector<std::pair<std::string, bool>> listing;
        std::optional<std::string> image_files;  // none: no signs at all
    };
    // The year may show only in the path of a file, without an entry for its folder. Matching
    // ignores case, but the result keeps the spelling found. With "//Pics Image Files//2021//" the
    // empty parts fall away and "Pics Image Files" remains.
    const std::vector<Case> cases = {
        {"year 1825 is too early", {{"Photos Image Files/1825/a.jpg", false}}, std::nullopt},
        {"not a year folder", {{"Photos Image Files/Trip/a.jpg", false}}, std::nullopt},
        {"year 2200 counts", {{"Photos Image Files/2200/a.jpg", false}}, "Photos Image Files"},
        {"only the ending", {{" image files/2019/a.jpg", false}}, std::nullopt},
        {"a folder named .lrcat", {{"Old.lrcat", true}}, std::nullopt},
        {"shallower wins", {{"Z/B image files/2019", true}, {"Y image files/2020/x.jpg", false}}, "Y image files"},
        {"byte order among equals", {{"B image files/2019", true}, {"A image files/2019", true}}, "A image files"},
        {"climbing out stays a name", {{"../Evil Image Files/2019/a.jpg", false}}, "../Evil Image Files"},
        {"empty components", {{"//Pics Image Files//2021//", true}}, "Pics Image Files"},
    };
    for (const auto& k : cases) {
        auto got = find_catalog_signals(k.listing);
        if (!k.image_files) {
            EXPECT_FALSE(got) << k.name;
            // No result is expected here, so there is nothing to look into below.
            continue;
        }
        ASSERT_TRUE(got) << k.name;
        EXPECT_EQ(got->image_files_rel, *k.image_files) << k.name;
    }
    auto file = find_catalog_signals({{"x.LRCAT", false}});
    ASSERT_TRUE(file);
    // A catalogue file alone is a sign, but it names no image-files folder, so that path may be
    // empty in a valid result.
    EXPECT_TRUE(file->image_files_rel.empty());
    EXPECT_EQ(file->signals, std::vector<std::string>{"a Lightroom catalogue file (x.LRCAT)"});
    // A name that is not UTF-8 reaches the page readable.
    auto bad = find_catalog_signals({{"\xff\xfe.lrcat", false}});
    ASSERT_TRUE(bad);
    // Writing JSON throws on text that is not valid UTF-8, so the name has to be made readable
    // before it goes into the signal.
    EXPECT_NO_THROW((void)Json(bad->signals).dump());

    // The source ends in a slash, and joining must not double it.
    EXPECT_EQ(lightroom::make_catalog_notice("folder", 1, "/media/me/Pictures/", "Pictures Image Files", {}, "pending")
                  .image_files_display,
              "/media/me/Pictures/Pictures Image Files");
}

TEST_F(QueueScan, HostileSourcesAreCountedWithoutHarm) {
    // Names that climb out, absolute names, backslashes and bytes that are not UTF-8: counted
    // from the directory, nothing written anywhere.
    const fs::path zip = sources / "hostile.zip";
    queue_fixtures::write_zip(zip, {{"../../outside.jpg", "a"},
                                    {"/abs/y.cr2", "bb"},
                                    {"a/../../b.png", "ccc"},
                                    {"C:\\Windows\\z.jpg", "dddd"},
                                    {"\xff\xfe.jpg", "eeeee"},
                                    {"Evil Image Files/../2019/x.jpg", "f"}});
    const int64_t id = ok("archive_queue_add", {{"path", zip.string()}})["id"];
    scan_all();
    // All six are photos by their endings, and the sizes are 1 + 2 + 3 + 4 + 5 + 1 = 16. An odd
    // name does not exclude an entry, because its path is never used to write.
    EXPECT_EQ(integer("SELECT total FROM archive_queue WHERE id=" + std::to_string(id)), 6);
    EXPECT_EQ(integer("SELECT total_bytes FROM archive_queue WHERE id=" + std::to_string(id)), 16);
    EXPECT_FALSE(fs::exists(sources.path().parent_path() / "outside.jpg"));
    // The archive itself is the only thing in the folder, so the scan unpacked nothing beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(sources.path()), fs::directory_iterator()), 1);

    // The entry limit: only that many headers are examined.
    auto stop = core::make_flag();
    // The limit is on headers examined, not on photos counted: the folder uses up one of the
    // three, so only two photos are reached.
    auto capped = queue::count_archive_entries(queue_fixtures::fixture("photos.rar"), queue::ArchiveFormat::Rar,
                                                  false, {}, stop, 3);
    ASSERT_TRUE(capped) << capped.error();
    EXPECT_EQ(capped->total, 2u);  // the folder, a.jpg and b.CR2 were examined
    auto all = queue::count_archive_entries(queue_fixtures::fixture("photos.rar"), queue::ArchiveFormat::Rar,
                                               false, {}, stop);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->total, 3u);
    // A ZIP read as a RAR, and a RAR read as a ZIP, are not archives of that kind.
    EXPECT_EQ(queue::count_archive_entries(zip, queue::ArchiveFormat::Rar, false, {}, stop)
                  .error()
                  .rfind("not a valid rar: ", 0),
              0u);
    EXPECT_EQ(queue::count_archive_entries(queue_fixtures::fixture("photos.rar"), queue::ArchiveFormat::Zip,
                                              false, {}, stop)
                  .error()
                  .rfind("not a valid zip: ", 0),
              0u);
}

TEST_F(QueueScan, AFolderScanStaysInsideTheQueuedFolder) {
    // A deep tree is walked without recursion, and a recorded image-files folder that
    // climbs out of the source is never walked.
    fs::path deep = sources / "Deep";
    // A chain of 150 nested folders with the only photo at its end, so a walk that gave up early
    // would count nothing.
    for (int i = 0; i < 150; ++i) deep /= "d";
    sized(deep / "bottom.jpg", 9);
    // This is where "../outside" leads from the queued folder. It holds a photo under a year
    // folder, so a walk that followed the record would find something to count.
    sized(sources / "outside" / "2019" / "o.jpg", 1);
    const int64_t id = ok("queue_add", {{"path", (sources / "Deep").string()}})["id"];
    {
        auto conn = catalog();
        lightroom::record_catalog_notice(conn, "folder", id, "../outside", {"a sign"});
        // The choice is written straight into the table, because no scan raised this notice and
        // the answer must already stand when the scan starts.
        ASSERT_TRUE(conn.exec("UPDATE import_lrc SET choice='photos_only'"));
    }
    std::vector<queue::QueueProgress> reports;
    auto status = queue::scan_queued_folder(c.state.settings_copy(), id, core::make_flag(),
                                               [&](queue::QueueProgress p) { reports.push_back(p); },
                                               [](lightroom::CatalogNotice) {});
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(integer("SELECT total FROM import_queue WHERE id=" + std::to_string(id)), 1);
    // The bytes decide this test. One photo would be counted in either folder, but the one inside
    // has 9 bytes and the one outside has 1.
    EXPECT_EQ(integer("SELECT total_bytes FROM import_queue WHERE id=" + std::to_string(id)), 9);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().state, "queued");

    // A stop between entries: queued, uncounted, no end report.
    exec("UPDATE import_queue SET total=-1");
    reports.clear();
    auto stop = core::make_flag();
    status = queue::scan_queued_folder(
        c.state.settings_copy(), id, stop,
        [&](queue::QueueProgress p) {
            reports.push_back(p);
            // Raised from inside the first report, so the scan meets the flag after it has begun
            // but before it can finish.
            stop->store(true);
        },
        [](lightroom::CatalogNotice) {});
    // Being stopped is not an error: the call succeeds and the row simply stays uncounted for a
    // later run.
    ASSERT_TRUE(status);
    EXPECT_EQ(reports.size(), 1u);
    EXPECT_EQ(integer("SELECT total FROM import_queue WHERE id=" + std::to_string(id)), -1);
    EXPECT_EQ(text("SELECT state FROM import_queue WHERE id=" + std::to_string(id)), "queued");

    // A row may be deleted before its turn comes, so an unknown id gives an error that names it.
    EXPECT_EQ(queue::scan_queued_folder(c.state.settings_copy(), 4242, core::make_flag(),
                                           [](queue::QueueProgress) {}, [](lightroom::CatalogNotice) {})
                  .error()
                  .rfind("queue entry 4242 not found: ", 0),
              0u);
}

TEST(QueueProgressRecord, BusiestStageLabel) {
    // These counters are shared by the whole process, so the test keeps their values, starts from
    // zero and puts them back at the end.
    auto& in_flight = governor::IMPORT_STAGE_IN_FLIGHT;
    std::array<uint64_t, governor::kImportStages> saved{};
    // The exchange reads the old value and stores zero in one step, so no change can slip in
    // between.
    for (std::size_t i = 0; i < saved.size(); ++i) saved[i] = in_flight[i].exchange(0);
    EXPECT_EQ(queue::busiest_stage_label(), "");
    in_flight[2] = 3;
    in_flight[5] = 3;
    EXPECT_EQ(queue::busiest_stage_label(), "copying + hashing");  // the lower stage wins a tie
    // With 4 against 3 and 3 the highest count wins, although its stage comes last.
    in_flight[9] = 4;
    EXPECT_EQ(queue::busiest_stage_label(), "copying the archive to this computer first");
    // The checks above are EXPECTs, so this is reached even if one fails and later tests do not
    // inherit the made-up numbers.
    for (std::size_t i = 0; i < saved.size(); ++i) in_flight[i] = saved[i];
    // A record with nothing filled in still writes every key, so unset values are sent and not
    // dropped.
    EXPECT_EQ(Json(queue::QueueProgress{}).size(), 38u);
}

}  // namespace
