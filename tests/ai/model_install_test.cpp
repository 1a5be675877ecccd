// The whole install run against a fake HTTPS hub serving a listing and the files of a small
// two-file model: the phases it publishes, the records and first active model it leaves,
// pause and a resume that asks for the rest with one Range request, cancel that removes only
// this run's files, a failed trial, the free-space rule at its edge, and refusals that fetch
// nothing.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ai/aicatalog.h"
#include "ai/hubtransport.h"
#include "ai/modelfetch.h"
#include "ai/modelinstall.h"
#include "platform/digest.h"
#include "support/fake_hub.h"
#include "support/temp_dir.h"

namespace ai_model_install_test {

namespace fs = std::filesystem;
using aicatalog::CatalogModel;
using aicatalog::CatalogModelFile;
using aicatalog::FileRole;
using aicatalog::HashSource;
using testing_support::FakeHub;
using testing_support::HubFile;
using testing_support::TempDir;

// Used for the checksum in the hub's listing as well as for the expected values, so a published
// checksum always belongs to the bytes it was computed from. Only the first len bytes of the
// buffer are filled.
std::string sha256_of(const std::string& bytes) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), out, &len, EVP_sha256(), nullptr);
    return platform::to_hex({out, len});
}
// A file that cannot be opened gives an empty string, so comparing with the expected content also
// proves that the file exists.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The second file has a folder in its repository path but not in its local name: it is asked for
// as onnx/enc.onnx and stored as enc.onnx. The sizes 40 and 1000 differ from what the hub serves,
// 38 and 300000, and the totals the tests expect come from the listing, not from here.
constexpr std::array<CatalogModelFile, 2> kFiles{{
    {"vocab.json", "vocab.json", 40, FileRole::Tokenizer, HashSource::PinnedOnFirstDownload},
    {"enc.onnx", "onnx/enc.onnx", 1000, FileRole::VisionEncoder, HashSource::PublishedSha256},
}};
// The revision is part of the listing path and of each file path, so a request for another
// revision would find nothing on the fake hub.
constexpr std::string_view kRev = "0123456789abcdef0123456789abcdef01234567";

// Only the licence varies between tests. The repository name Acct/tiny has to agree with the paths
// built in the fixture, and the id tiny with the folder the tests look into.
CatalogModel model_with(std::string_view licence) {
    return CatalogModel{"tiny", "Tiny search", "", licence, "", "", "Acct/tiny", kRev, kFiles, 4, 77, 8,
                        std::nullopt, aicatalog::ModelKind::Search, aicatalog::Tier::Everyday, true};
}

// A test changes these members and then calls run(), which reads them afresh each time. The hub
// needs dir and the client needs the hub, so their order of declaration matters.
struct ModelInstallRun : ::testing::Test {
    TempDir dir;
    FakeHub fake{dir / "tls"};
    fs::path models = dir / "models";
    hubtransport::DownloadClient client =
        hubtransport::DownloadClient::build(fake.hub(), {std::chrono::milliseconds(5000), std::chrono::milliseconds(1000)});
    CatalogModel model = model_with("MIT");
    std::string vocab = std::string(R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":66})");
    std::string enc = std::string(300000, 'e');
    std::atomic<bool> cancel{false}, pause{false};
    std::vector<aidownload::InstallProgress> events;
    // An optional hook called after each event is stored. Tests use it to set pause or cancel at a
    // chosen point of the download, and put nullptr back before a run that should finish.
    std::function<void(const aidownload::InstallProgress&)> also;
    // The free space is handed in as a value, so a test can place it one byte under the limit. An
    // empty value means that it could not be read, which is not the same as zero.
    std::optional<uint64_t> free_bytes = 1ull << 40;
    int trials = 0;
    Result<std::string> trial_answer = std::string("It loaded on the processor.");
    // Runs inside the trial, when the files are in place and recorded but the model isn't yet
    // accepted. It lets a test look at the disk at that moment or break the run off there.
    std::function<void()> in_trial;

    std::string base() const { return fake.url(""); }
    std::string listing_path() const { return "/api/models/Acct/tiny/revision/" + std::string(kRev); }
    std::string file_path(const std::string& f) const { return "/Acct/tiny/resolve/" + std::string(kRev) + "/" + f; }

    // Besides running before each test, this is called by hand to put back a listing or a file
    // that a case has replaced. Calling it again is harmless, since it produces the same bytes and
    // answers.
    void SetUp() override {
        // The value is cut to eight bits, so index 37 gives 259 and is stored as 3. As 7 is odd,
        // all 256 byte values come up before the pattern repeats.
        for (size_t i = 0; i < enc.size(); ++i) enc[i] = static_cast<char>(i * 7);
        // vocab.json is listed with a size but no checksum, while enc.onnx has both. This matches
        // the two hash sources in kFiles and makes one install cover pinning as well as checking
        // against a published value.
        fake.put(listing_path(), R"({"siblings":[{"rfilename":"vocab.json","size":)" + std::to_string(vocab.size()) +
                                     R"(},{"rfilename":"onnx/enc.onnx","lfs":{"sha256":")" + sha256_of(enc) +
                                     R"(","size":)" + std::to_string(enc.size()) + "}}]}");
        fake.file(file_path("vocab.json"), HubFile{vocab});
        fake.file(file_path("onnx/enc.onnx"), HubFile{enc});
    }

    // The events are cleared first, so front() and fixed positions refer to this run alone. Files,
    // index, flags and the hub's log carry over from the run before, and the tests for resuming
    // and reinstalling build on that.
    aidownload::Outcome run() {
        events.clear();
        modelinstall::InstallRun r{client,
                                   base(),
                                   models,
                                   model,
                                   free_bytes,
                                   [&](const aidownload::InstallProgress& p) {
                                       events.push_back(p);
                                       if (also) also(p);
                                   },
                                   cancel,
                                   pause,
                                   [&](const CatalogModel&, const fs::path&) {
                                       // The count goes up before the hook, so a trial that is
                                       // broken off still counts as one.
                                       ++trials;
                                       if (in_trial) in_trial();
                                       return trial_answer;
                                   },
                                   std::chrono::milliseconds(0)};
        return modelinstall::install_model(r);
    }
    // Only neighbouring repeats are merged: downloading, downloading, checking becomes two
    // entries. A phase that came back later would appear again, so comparing the list also checks
    // the order.
    std::vector<std::string> phases() const {
        std::vector<std::string> out;
        for (const auto& e : events)
            if (out.empty() || out.back() != e.phase) out.push_back(e.phase);
        return out;
    }
};

TEST_F(ModelInstallRun, InstallsRecordsAndChoosesTheFirstModelOfItsKind) {
    auto outcome = run();
    ASSERT_TRUE(std::holds_alternative<aidownload::Installed>(outcome)) << aidownload::finished_text(outcome);
    EXPECT_EQ(aidownload::finished_text(outcome), "installed " + std::to_string(vocab.size() + enc.size()) + " bytes");
    EXPECT_EQ(phases(), (std::vector<std::string>{"preparing", "downloading", "checking", "done"}));
    EXPECT_EQ(events.front().message, "Asking " + base() + " what “Tiny search” contains…");
    const auto& last = events.back();
    EXPECT_FALSE(last.running);
    // Only the file without a published checksum is named as pinned; enc.onnx was checked against
    // the listing.
    EXPECT_EQ(last.pinned_files, std::vector<std::string>{"vocab.json"});
    EXPECT_EQ(last.message, "“Tiny search” is installed, checked and working. It loaded on the processor. vocab.json "
                            "carried no published checksum, so Orrerium recorded the checksum of what it received and "
                            "will refuse anything different from now on.");
    EXPECT_EQ(last.bytes_done, vocab.size() + enc.size());
    // The total is 300038 bytes, the two sizes in the listing. The catalogue's own figures would
    // have given 1040.
    EXPECT_EQ(last.bytes_total, vocab.size() + enc.size());

    const auto index = aicatalog::read_installed_index(models);
    ASSERT_EQ(index.files.size(), 2u);
    EXPECT_EQ(index.files[0].file_name, "vocab.json");
    EXPECT_EQ(index.files[0].hash_source, HashSource::PinnedOnFirstDownload);
    EXPECT_EQ(index.files[0].sha256, sha256_of(vocab));
    EXPECT_EQ(index.files[1].file_name, "enc.onnx");
    EXPECT_EQ(index.files[1].hash_source, HashSource::PublishedSha256);
    EXPECT_EQ(index.files[1].source_url, base() + file_path("onnx/enc.onnx"));
    EXPECT_EQ(index.files[1].revision, kRev);
    // No search model was active before, so the first one installed is chosen without being asked
    // for.
    EXPECT_EQ(index.active_search_model, "tiny");
    EXPECT_EQ(read(models / "tiny" / "enc.onnx"), enc);

    // Again: nothing is fetched, the trial still runs, and the pinned checksum now guards the file.
    fake.clear_log();
    auto again = run();
    EXPECT_EQ(aidownload::finished_text(again), "installed 0 bytes");
    EXPECT_EQ(fake.log().size(), 1u);  // the listing only
    EXPECT_EQ(trials, 2);
    // The downloading phase is missing because both files were found in place, yet the trial is
    // still part of the checking.
    EXPECT_EQ(phases(), (std::vector<std::string>{"preparing", "checking", "done"}));
}

// The listing has no checksum for vocab.json, so the second run can only compare with the one
// recorded by the first. That record outlives the file it describes, which is why deleting the
// file doesn't open the way for another.
TEST_F(ModelInstallRun, APinnedChecksumRefusesAChangedFile) {
    ASSERT_TRUE(std::holds_alternative<aidownload::Installed>(run()));
    fs::remove(models / "tiny" / "vocab.json");
    // Only the last digit differs, 67 for 66. The length stays at 38 bytes as listed, so the size
    // check passes and the checksum alone has to notice the change.
    const std::string changed = std::string(R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":67})");
    fake.file(file_path("vocab.json"), HubFile{changed});
    auto outcome = run();
    ASSERT_TRUE(std::holds_alternative<aidownload::Failed>(outcome));
    EXPECT_EQ(std::get<aidownload::Failed>(outcome).reason,
              "vocab.json does not match the checksum its publisher published. Expected " + sha256_of(vocab) + ", got " +
                  sha256_of(changed) + ". Nothing was installed, and the partial file was deleted.");
    EXPECT_EQ(events.back().phase, "failed");
    EXPECT_EQ(events.back().error, events.back().message);
}

TEST_F(ModelInstallRun, PausesInTheSecondFileAndResumesWithOneRangeRequest) {
    also = [&](const aidownload::InstallProgress& p) {
        // The file name is part of the condition because vocab.json is fetched first. Without it
        // the run would stop in the wrong file, and there would be no finished file to keep.
        if (p.current_file == "enc.onnx" && p.file_bytes_done > 0) pause.store(true);
    };
    auto outcome = run();
    ASSERT_TRUE(std::holds_alternative<aidownload::Paused>(outcome)) << aidownload::finished_text(outcome);
    const uint64_t saved = std::get<aidownload::Paused>(outcome).bytes_saved;
    const uint64_t part = fs::file_size(modelfetch::partial_path(models, "tiny", "enc.onnx"));
    // The bytes saved are counted over the whole model: the 38 of the finished vocab.json plus the
    // partial enc.onnx.
    EXPECT_EQ(saved, vocab.size() + part);
    EXPECT_EQ(events.back().phase, "paused");
    EXPECT_FALSE(events.back().running);

    pause.store(false);
    also = nullptr;
    fake.clear_log();
    ASSERT_TRUE(std::holds_alternative<aidownload::Installed>(run()));
    EXPECT_EQ(events[2].message, "vocab.json is already here.");
    const auto log = fake.log();
    // The first request is the listing, which is asked for again on each run; the second is the
    // rest of enc.onnx. A third would mean that vocab.json was fetched twice.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].header("Range"), "bytes=" + std::to_string(part) + "-");
    EXPECT_EQ(read(models / "tiny" / "enc.onnx"), enc);
}

// The cancel comes in the second file, when the first is already finished and in place. Both must
// go, along with any record of them, because both belong to this run.
TEST_F(ModelInstallRun, CancelRemovesOnlyWhatThisRunWrote) {
    // A file of another model and a stray one stay whatever happens.
    fs::create_directories(models / "other");
    std::ofstream(models / "other" / "keep.onnx") << "keep";
    also = [&](const aidownload::InstallProgress& p) {
        if (p.current_file == "enc.onnx" && p.file_bytes_done > 0) cancel.store(true);
    };
    auto outcome = run();
    EXPECT_EQ(aidownload::finished_text(outcome), "stopped, nothing left behind");
    EXPECT_EQ(events.back().phase, "cancelled");
    EXPECT_FALSE(fs::exists(models / "tiny" / "vocab.json"));
    EXPECT_FALSE(fs::exists(modelfetch::partial_path(models, "tiny", "enc.onnx")));
    EXPECT_TRUE(aicatalog::read_installed_index(models).files.empty());
    EXPECT_TRUE(fs::exists(models / "other" / "keep.onnx"));

    // A file already here before the run survives its cancel.
    cancel.store(false);
    also = nullptr;
    ASSERT_TRUE(std::holds_alternative<aidownload::Installed>(run()));
    // Now vocab.json is there from an earlier run and only enc.onnx has to be fetched, so the same
    // cancel must spare the one and remove the other.
    fs::remove(models / "tiny" / "enc.onnx");
    also = [&](const aidownload::InstallProgress& p) {
        if (p.current_file == "enc.onnx" && p.file_bytes_done > 0) cancel.store(true);
    };
    EXPECT_TRUE(std::holds_alternative<aidownload::Stopped>(run()));
    EXPECT_EQ(read(models / "tiny" / "vocab.json"), vocab);
    const auto index = aicatalog::read_installed_index(models);
    ASSERT_EQ(index.files.size(), 2u);  // the enc.onnx record names a file now gone; the install state says so
}

// Here the download and the checksums succeed and the trial alone says no. The files and records
// are already in place by then and have to be taken out again, and the model must not have become
// the active one.
TEST_F(ModelInstallRun, AFailedTrialRemovesTheRunsFiles) {
    trial_answer = fail("the model would not load");
    auto outcome = run();
    ASSERT_TRUE(std::holds_alternative<aidownload::Failed>(outcome));
    EXPECT_EQ(std::get<aidownload::Failed>(outcome).reason,
              "“Tiny search” downloaded and matched its checksums, but would not run on this computer, so it was "
              "removed rather than left where something could try to use it: the model would not load");
    EXPECT_FALSE(fs::exists(models / "tiny" / "vocab.json"));
    EXPECT_FALSE(fs::exists(models / "tiny" / "enc.onnx"));
    const auto index = aicatalog::read_installed_index(models);
    EXPECT_TRUE(index.files.empty());
    EXPECT_FALSE(index.active_search_model.has_value());
}

TEST_F(ModelInstallRun, AModelCutShortInItsTrialIsNotReadyUntilAnInstallTriesItAgain) {
    // What a kill while the trial runs leaves on disk: every file fetched and recorded, the trial
    // not passed. The model must not read as ready then, nor after.
    std::optional<aicatalog::InstallState> during;
    // The state is read from disk, as a newly started program would see it. It is Partial only if
    // the mark for an untried model was saved before the trial began.
    in_trial = [&] {
        during = aicatalog::model_state(models, model, aicatalog::read_installed_index(models)).state;
        // The exception passes straight out of the install, so the clean-up that follows a failed
        // trial doesn't happen, just as after a kill.
        throw std::runtime_error("killed during the trial");
    };
    EXPECT_THROW(run(), std::runtime_error);
    // An empty value would mean that the trial was never reached, and the comparison after it
    // would have nothing to compare.
    ASSERT_TRUE(during.has_value());
    EXPECT_EQ(aicatalog::state_text(*during), aicatalog::state_text(aicatalog::InstallState::Partial));
    const auto left = aicatalog::model_state(models, model, aicatalog::read_installed_index(models));
    EXPECT_EQ(aicatalog::state_text(left.state), aicatalog::state_text(aicatalog::InstallState::Partial));
    EXPECT_EQ(left.blocked_reason, "All of its files are here, but Orrerium has not yet checked that it loads and runs "
                                   "on this computer. Install it again to finish — nothing is downloaded again.");
    EXPECT_EQ(read(models / "tiny" / "enc.onnx"), enc);

    // Installed again: nothing is fetched, the trial runs, and only now is the model ready.
    in_trial = nullptr;
    fake.clear_log();
    auto again = run();
    EXPECT_EQ(aidownload::finished_text(again), "installed 0 bytes");
    EXPECT_EQ(fake.log().size(), 1u);  // the listing only
    const auto index = aicatalog::read_installed_index(models);
    EXPECT_EQ(aicatalog::state_text(aicatalog::model_state(models, model, index).state),
              aicatalog::state_text(aicatalog::InstallState::Ready));
    EXPECT_TRUE(index.untried.empty());
    EXPECT_EQ(index.active_search_model, "tiny");
    // The mark is gone from the saved file itself, not just left out when the index is read.
    EXPECT_EQ(read(models / "installed.json").find("untried"), std::string::npos);
}

// The exact limit is tried first and must pass; then each case changes one thing and must fail
// before the model's folder exists.
TEST_F(ModelInstallRun, RefusesBeforeFetchingAFile) {
    const uint64_t d = vocab.size() + enc.size();
    // The download needs its own size, a tenth more, and 268435456 bytes on top. With d = 300038
    // the tenth is 30003 in whole numbers, so the limit is 268765497: that much free space is
    // enough, one byte less is not.
    const uint64_t need = d + d / 10 + 268435456ull;
    free_bytes = need;
    EXPECT_TRUE(std::holds_alternative<aidownload::Installed>(run()));
    // Without this the files just installed would still be there, and the check that no folder was
    // made would fail.
    fs::remove_all(models);

    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string starts;
        // The number of requests shows how far a run got. A refused licence costs none, as it is
        // known from the catalogue; the other cases need the listing, so they make one. None
        // reaches a file.
        size_t requests;
    };
    const std::vector<Case> cases{
        {"room", [&] { free_bytes = need - 1; }, "There is not enough room on the drive that holds ", 1},
        {"licence", [&] { model = model_with("MIT OR GPL-3.0"); },
         "Orrerium will not download “Tiny search”: “MIT OR GPL-3.0” is a compound SPDX expression", 0},
        {"listing missing", [&] { fake.put(listing_path(), "gone", 404); },
         "Orrerium could not reach " + base() + " to find out what “Tiny search” contains, so it has not downloaded "
         "anything: the publisher answered 404 Not Found", 1},
        {"listing unreadable", [&] { fake.put(listing_path(), "{\"siblings\":7}"); },
         "the publisher's file listing had no file list in it.", 1},
        {"weight unchecked", [&] {
             // Neither entry has a checksum, but only enc.onnx is refused: kFiles expects a
             // published one for it, whereas vocab.json may be pinned on arrival. The text names
             // the path in the repository, not the local name.
             fake.put(listing_path(), R"({"siblings":[{"rfilename":"vocab.json"},{"rfilename":"onnx/enc.onnx","size":5}]})");
         }, base() + " publishes no checksum for onnx/enc.onnx", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        free_bytes = 1ull << 40;
        model = model_with("MIT");
        // The defaults go back before arrange() makes its one change. In the other order, SetUp
        // would overwrite the broken listing a case has just put in place.
        SetUp();
        c.arrange();
        fake.clear_log();
        auto outcome = run();
        ASSERT_TRUE(std::holds_alternative<aidownload::Failed>(outcome));
        EXPECT_TRUE(std::get<aidownload::Failed>(outcome).reason.starts_with(c.starts)) << std::get<aidownload::Failed>(outcome).reason;
        EXPECT_EQ(fake.log().size(), c.requests);
        EXPECT_FALSE(fs::exists(models / "tiny"));
    }

    // Unknown free space doesn't stop the install. The run goes on and says in one of its events
    // that it could not read the figure.
    free_bytes = std::nullopt;
    model = model_with("MIT");
    SetUp();
    ASSERT_TRUE(std::holds_alternative<aidownload::Installed>(run()));
    bool said = false;
    for (const auto& e : events)
        said |= e.message.starts_with("Orrerium could not read how much free space the drive that holds ");
    EXPECT_TRUE(said);
}

// A file recorded at its full length but holding other bytes (swapped, or changed in place) is
// not one already here: the install proves it by its digest, finds it foreign and fetches the
// file again, instead of skipping it and trying, and declaring working, a model it never proved.
TEST_F(ModelInstallRun, AFileOfTheRecordedLengthWithOtherBytesIsFetchedAgain) {
    ASSERT_TRUE(std::holds_alternative<aidownload::Installed>(run()));
    struct Case {
        const char* file;
        const std::string& bytes;
        const char* served_as;
    };
    for (const Case& c : {Case{"enc.onnx", enc, "onnx/enc.onnx"}, Case{"vocab.json", vocab, "vocab.json"}}) {
        SCOPED_TRACE(c.file);
        std::string other = c.bytes;
        // An exclusive or with a value other than zero always changes the byte. In vocab.json the
        // middle is index 19, the quote before d, and 0x22 becomes 0x78, an x. The length stays
        // the same, so a check of the size alone would be satisfied.
        other[other.size() / 2] = static_cast<char>(other[other.size() / 2] ^ 0x5a);
        std::ofstream(models / "tiny" / c.file, std::ios::binary | std::ios::trunc) << other;
        ASSERT_EQ(fs::file_size(models / "tiny" / c.file), c.bytes.size());

        fake.clear_log();
        auto again = run();
        ASSERT_TRUE(std::holds_alternative<aidownload::Installed>(again)) << aidownload::finished_text(again);
        // Only the file fetched again is counted, 300000 bytes in the first case and 38 in the
        // second; the untouched one adds nothing.
        EXPECT_EQ(aidownload::finished_text(again), "installed " + std::to_string(c.bytes.size()) + " bytes");
        const auto log = fake.log();
        ASSERT_EQ(log.size(), 2u);  // the listing, then the file itself once more
        EXPECT_EQ(log[1].path, file_path(c.served_as));
        EXPECT_EQ(read(models / "tiny" / c.file), c.bytes);
        const auto index = aicatalog::read_installed_index(models);
        EXPECT_TRUE(std::holds_alternative<aicatalog::FilePresent>(
            aicatalog::check_model_file(models, "tiny", c.file, index.files, true)));
    }
}

// A stop removes what this run wrote and keeps files that were here before it started; what it
// then says is true of the disk: those files and their size, not a model gone without a trace.
TEST_F(ModelInstallRun, AStopSaysWhatStaysFromBeforeIt) {
    ASSERT_TRUE(std::holds_alternative<aidownload::Installed>(run()));
    // This leaves vocab.json as a file from before the run, while enc.onnx is fetched and then cut
    // off by the cancel.
    fs::remove(models / "tiny" / "enc.onnx");
    also = [&](const aidownload::InstallProgress& p) {
        if (p.current_file == "enc.onnx" && p.file_bytes_done > 0) cancel.store(true);
    };
    auto outcome = run();
    ASSERT_TRUE(std::holds_alternative<aidownload::Stopped>(outcome));
    EXPECT_EQ(read(models / "tiny" / "vocab.json"), vocab);
    EXPECT_FALSE(fs::exists(modelfetch::partial_path(models, "tiny", "enc.onnx")));
    EXPECT_EQ(events.back().phase, "cancelled");
    EXPECT_EQ(events.back().message,
              "Stopped, and everything this download had written was removed. “Tiny search” is not installed: 1 of "
              "its files (" + std::to_string(vocab.size()) + " bytes) was already here before this download "
              "started and is still on this computer. Remove the model on the AI page to free that space.");

    // With nothing of the model left, the stop says so.
    fs::remove_all(models / "tiny");
    cancel.store(false);
    also = [&](const aidownload::InstallProgress& p) {
        if (p.current_file == "enc.onnx" && p.file_bytes_done > 0) cancel.store(true);
    };
    ASSERT_TRUE(std::holds_alternative<aidownload::Stopped>(run()));
    EXPECT_EQ(events.back().message, "Stopped, and everything this download had written was removed. “Tiny search” "
                                     "is not installed and no space is being used by it.");
    // The run may leave the model's folder behind, but nothing in it.
    EXPECT_TRUE(fs::is_empty(models / "tiny"));
}

}  // namespace ai_model_install_test
