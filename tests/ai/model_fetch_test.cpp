// One model file fetched from a fake HTTPS hub into its partial file and put into place:
// resume with one Range request, a hub that ignores the range or answers it from another
// offset, partial files too long or exactly whole, and one table of the ways a file is refused
// (checksum, size, early end, dropped or silent connection, 404, refused redirect), each with
// what becomes of the partial file. Also pause and cancel between pieces, the record and the
// run's clean-up.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "ai/aicatalog.h"
#include "ai/hubtransport.h"
#include "ai/installplan.h"
#include "ai/modelfetch.h"
#include "core/text.h"
#include "platform/digest.h"
#include "support/fake_hub.h"
#include "support/temp_dir.h"

namespace ai_model_fetch_test {

namespace fs = std::filesystem;
using namespace modelfetch;
using testing_support::FakeHub;
using testing_support::HubFile;
using testing_support::TempDir;

// The digest comes out as raw bytes, and only the first len of them, 32 for SHA-256, go to to_hex,
// which makes 64 characters. The tests work out their expected checksums here straight from
// OpenSSL, so they don't lean on the checksum code of the fetch they check.
std::string sha256_of(const std::string& bytes) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), out, &len, EVP_sha256(), nullptr);
    return platform::to_hex({out, len});
}
// Binary mode keeps line ends and zero bytes as they are on disk. A file that cannot be opened
// reads as an empty string, so a missing file shows up as a failed comparison, not as an error of
// its own.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
// The parent folders are made first because a test may plant a partial file before any run has
// created the model's folder. An existing file is overwritten. The stream is a temporary, closed
// at the end of its statement, so the bytes are on disk before the next call looks for them.
void write(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// The same n gives the same bytes in every run, and the pattern doesn't repeat within the 200000
// bytes used here. A piece written at the wrong offset therefore changes the content, which a file
// filled with one value would hide.
std::string model_bytes(size_t n) {
    std::string s(n, '\0');
    uint32_t x = 12345;
    for (auto& c : s) {
        // The unsigned product wraps modulo 2^32, which is well defined. The first step gives x =
        // 3554416254; shifted right by 16 that is 54236, whose low eight bits, 220, become the
        // first byte.
        x = x * 1103515245 + 12345;
        c = static_cast<char>(x >> 16);
    }
    return s;
}

// Members are built in the order they are declared: the hub needs a folder inside dir, and the
// client is built from the hub. They are destroyed in reverse, so the folder outlives both. Keep
// that order when adding members.
struct ModelFetch : ::testing::Test {
    TempDir dir;
    FakeHub fake{dir / "tls"};
    fs::path models = dir / "models";
    hubtransport::DownloadClient client =
        hubtransport::DownloadClient::build(fake.hub(), {std::chrono::milliseconds(5000), std::chrono::milliseconds(1000)});
    std::string bytes = model_bytes(200000);
    // Both flags are shared with the fetch, and a callback can set them while it runs. A set
    // cancel flag still counts in the next run, so a test that goes on after a stop has to clear
    // the flag itself.
    std::atomic<bool> cancel{false}, pause{false};
    aidownload::InstallProgress progress;
    // This list is never cleared between runs of one test, so back() is the latest event of the
    // latest run, while the front still belongs to the first.
    std::vector<aidownload::InstallProgress> published;
    std::function<void(const aidownload::InstallProgress&)> on_publish;

    // Only the URL follows the argument. File name, checksum and size always describe bytes, so a
    // plan for another path still uses the same partial and final file, and a hub that serves
    // something else is caught against these values.
    installplan::FilePlan plan(const std::string& path = "/m/resolve/rev/enc.onnx") {
        installplan::FilePlan p;
        p.file_name = "enc.onnx";
        p.url = fake.url(path);
        p.sha256 = sha256_of(bytes);
        p.size = bytes.size();
        return p;
    }
    fs::path part() const { return partial_path(models, "tiny", "enc.onnx"); }
    fs::path final_file() const { return models / "tiny" / "enc.onnx"; }
    // One call is one fetch attempt. The before value stands for bytes already counted ahead of
    // this file: with before = 1000 the last event reports 201000 bytes done overall but 200000
    // for the file.
    FileResult run(const installplan::FilePlan& p, uint64_t before = 0) {
        FetchInputs in{p, models, "tiny", client, progress,
                       [&](const aidownload::InstallProgress& r) {
                           // The event is stored before the hook runs, so a hook that sets pause
                           // or cancel leaves the event that triggered it in the list. It acts
                           // from inside the fetch, which is how the tests stop a run part-way
                           // without a second thread or a sleep.
                           published.push_back(r);
                           if (on_publish) on_publish(r);
                       },
                       before, cancel, pause, std::chrono::milliseconds(0)};
        return fetch_file(in);
    }
};

TEST_F(ModelFetch, StreamsVerifiesAndPlacesAFile) {
    HubFile f;
    f.bytes = bytes;
    fake.file("/m/resolve/rev/enc.onnx", f);
    auto r = run(plan(), 1000);
    ASSERT_TRUE(std::holds_alternative<Done>(r)) << std::get<Failed>(r).sentence;
    const auto& done = std::get<Done>(r);
    EXPECT_EQ(done.bytes, bytes.size());
    EXPECT_EQ(done.sha256, sha256_of(bytes));
    EXPECT_EQ(done.blake3, platform::blake3_hex({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}));
    EXPECT_EQ(read(final_file()), bytes);
    // The partial file must be gone once the final one is there; one left behind would be taken
    // for a whole download by the next run.
    EXPECT_FALSE(fs::exists(part()));
    ASSERT_EQ(fake.log().size(), 1u);
    EXPECT_FALSE(fake.log()[0].has_header("Range"));
    ASSERT_FALSE(published.empty());
    EXPECT_EQ(published.back().file_bytes_done, bytes.size());
    EXPECT_EQ(published.back().bytes_done, 1000 + bytes.size());

    // An expected checksum in capitals matches; a file already in place is replaced.
    auto upper = plan();
    upper.sha256 = core::ascii_upper(*upper.sha256);
    EXPECT_TRUE(std::holds_alternative<Done>(run(upper)));
}

// The model's folder, or its partial file, a link to a place of the user's: the fetch writes
// nothing there and leaves the user's files as they were.
TEST_F(ModelFetch, NeverWritesThroughALinkAtTheModelsFolderOrItsPartialFile) {
    HubFile f;
    f.bytes = bytes;
    fake.file("/m/resolve/rev/enc.onnx", f);
    const fs::path theirs = dir / "Documents";
    write(theirs / "notes.txt", "the user's notes");
    fs::create_directories(models);
    fs::create_directory_symlink(theirs, models / "tiny");
    auto r = run(plan());
    ASSERT_TRUE(std::holds_alternative<Failed>(r));
    // One entry means that only notes.txt is there: neither a partial nor a finished file came in
    // through the linked folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(theirs), fs::directory_iterator()), 1);
    EXPECT_EQ(read(theirs / "notes.txt"), "the user's notes");

    // Removing a link takes away the link, not the folder it points to, so notes.txt is still
    // there for the second half.
    fs::remove(models / "tiny");
    fs::create_directories(models / "tiny");
    fs::create_symlink(theirs / "notes.txt", part());
    r = run(plan());
    ASSERT_TRUE(std::holds_alternative<Failed>(r));
    EXPECT_EQ(read(theirs / "notes.txt"), "the user's notes");
    // The status is taken of the name itself, without following it, so even a link moved into the
    // final place would count as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(final_file())));
}

TEST_F(ModelFetch, ResumesWithOneRangeRequestAndStartsOverWhenTheHubIgnoresIt) {
    HubFile f;
    f.bytes = bytes;
    fake.file("/m/resolve/rev/enc.onnx", f);
    // These are the true first 70000 bytes, so the hub has to send only the other 130000, and the
    // joined file still matches the checksum.
    write(part(), bytes.substr(0, 70000));
    ASSERT_TRUE(std::holds_alternative<Done>(run(plan())));
    ASSERT_EQ(fake.log().size(), 1u);
    EXPECT_EQ(fake.log()[0].header("Range"), "bytes=70000-");
    EXPECT_EQ(read(final_file()), bytes);

    // The hub answers the ranged request with the whole file: the wrong bytes on disk go.
    f.honour_range = false;
    fake.file("/m/resolve/rev/whole", f);
    // The planted bytes are wrong on purpose. If the whole-file answer were appended to them, or
    // written only from offset 70000 on, the checksum would fail; the run passes only when writing
    // starts again at zero.
    write(part(), std::string(70000, 'X'));
    fake.clear_log();
    ASSERT_TRUE(std::holds_alternative<Done>(run(plan("/m/resolve/rev/whole"))));
    EXPECT_EQ(fake.log()[0].header("Range"), "bytes=70000-");
    EXPECT_EQ(read(final_file()), bytes);

    // A whole partial file needs no request; one longer than planned is fetched afresh.
    fake.clear_log();
    write(part(), bytes);
    ASSERT_TRUE(std::holds_alternative<Done>(run(plan())));
    EXPECT_TRUE(fake.log().empty());
    // The partial file is now 200005 bytes against a plan of 200000. No range could complete it,
    // so the request goes out without one.
    write(part(), bytes + "extra");
    ASSERT_TRUE(std::holds_alternative<Done>(run(plan())));
    ASSERT_EQ(fake.log().size(), 1u);
    EXPECT_FALSE(fake.log()[0].has_header("Range"));
}

// A file whose checksum is only pinned once it has arrived (no published one to catch a fault):
// a resume the hub answers from another offset than the one asked must not have its bytes
// appended after those on disk. The file starts over and arrives whole and right.
TEST_F(ModelFetch, AResumeAnsweredFromAnotherOffsetStartsTheFileOver) {
    // An answer from offset 0 is the whole file, so it can be used at once and one request is
    // enough. An answer from 30000 would overlap the 70000 bytes on disk, and one from 120000
    // would leave a gap of 50000, so each of those needs a second request with no range.
    struct Case {
        size_t answered_from;
        std::vector<std::string> ranges;  // the Range of each request made, "" for none
    };
    const std::vector<Case> cases{
        {0, {"bytes=70000-"}},
        {30000, {"bytes=70000-", ""}},
        {120000, {"bytes=70000-", ""}},
    };
    auto unpinned = plan();
    // With the checksum taken out of the plan, the fetch has nothing to compare the result with.
    // Only its handling of the offset can keep the file right, and the test compares the bytes
    // itself.
    unpinned.sha256.reset();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answered_from);
        HubFile f;
        f.bytes = bytes;
        f.answer_from = c.answered_from;
        fake.file("/m/resolve/rev/enc.onnx", f);
        // The previous case left a finished file and its folder behind; clearing them gives each
        // case just the 70000 bytes written next.
        fs::remove_all(models);
        write(part(), bytes.substr(0, 70000));
        fake.clear_log();
        auto r = run(unpinned);
        ASSERT_TRUE(std::holds_alternative<Done>(r)) << std::get<Failed>(r).sentence;
        EXPECT_EQ(std::get<Done>(r).sha256, sha256_of(bytes));
        // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of 200000 bytes.
        EXPECT_TRUE(read(final_file()) == bytes) << "the file in place is not the hub's";
        EXPECT_FALSE(fs::exists(part()));
        std::vector<std::string> ranges;
        for (const auto& logged : fake.log()) ranges.push_back(logged.header("Range"));
        EXPECT_EQ(ranges, c.ranges);
    }
}

// A partial file stays only when the connection failed and the bytes so far are a true beginning
// of the file. After a wrong checksum, a wrong announced size or a body that ended early, it must
// be gone, or the next run would build on it.
TEST_F(ModelFetch, RefusesWhatItCannotTrustAndKeepsOnlyResumableBytes) {
    struct Case {
        std::string name;
        HubFile file;
        std::optional<std::string> sha256;  // the plan's; default the right one
        // An empty text marks the one case that is expected to succeed. The others are compared by
        // their beginning, so a text may stop short where the reported cause of the failure
        // follows.
        std::string sentence_starts;
        bool part_kept;
    };
    HubFile plain;
    plain.bytes = bytes;
    // This body is chunked and so announces no length. The fetch takes the 200000 planned bytes,
    // which match the checksum, and the tail does no harm.
    HubFile longer = plain;
    longer.bytes = bytes + "tail that must never be read";
    longer.chunked = true;
    // Here the hub states 200001 bytes up front, so the file is refused on its size alone, before
    // any partial file is left.
    HubFile announced = plain;
    announced.bytes = bytes + "x";
    HubFile early = plain;
    early.chunked = true;
    early.end_after = 150000;
    HubFile cut = plain;
    cut.cut_after = 90000;
    HubFile silent = plain;
    silent.stall_after = 60000;
    const std::string url = fake.url("/m/resolve/rev/enc.onnx");
    const std::vector<Case> cases{
        {"checksum", plain, std::string(64, 'a'),
         "enc.onnx does not match the checksum its publisher published. Expected " + std::string(64, 'a') + ", got " +
             sha256_of(bytes) + ". Nothing was installed, and the partial file was deleted.",
         false},
        {"longer body", longer, std::nullopt, "", false},
        {"announced size", announced, std::nullopt,
         url + " is 200001 bytes, but its publisher's own file listing said 200000. Orrerium will not download a file "
               "it cannot price honestly, so nothing was fetched.",
         false},
        {"early end", early, std::nullopt,
         "enc.onnx arrived as 150000 bytes but should be 200000. It is incomplete, and nothing was installed.", false},
        {"dropped", cut, std::nullopt, "The download stopped part-way through (the connection failed part-way through: ",
         true},
        {"silent", silent, std::nullopt,
         "The download stopped part-way through (the connection failed part-way through: request or response body "
         "error for url (" + url + ")). 60000 of 200000 bytes are saved; starting it again continues from there rather "
         "than beginning over.",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(models);
        fake.file("/m/resolve/rev/enc.onnx", c.file);
        auto p = plan();
        // A case without its own checksum keeps the right one from plan().
        if (c.sha256) p.sha256 = c.sha256;
        auto r = run(p);
        if (c.sentence_starts.empty()) {
            ASSERT_TRUE(std::holds_alternative<Done>(r)) << std::get<Failed>(r).sentence;
            EXPECT_EQ(read(final_file()), bytes);
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<Failed>(r));
        EXPECT_TRUE(std::get<Failed>(r).sentence.starts_with(c.sentence_starts)) << std::get<Failed>(r).sentence;
        EXPECT_EQ(fs::exists(part()), c.part_kept);
        EXPECT_FALSE(fs::exists(final_file()));
        if (c.part_kept) {
            // How much was saved before the break may vary, so the kept bytes are compared with a
            // beginning of the file of the same length, and then checked not to be empty.
            EXPECT_EQ(read(part()), bytes.substr(0, fs::file_size(part())));
            EXPECT_GT(fs::file_size(part()), 0u);
        }
    }
    // The silent case returned on its own while the hub was still holding back its answer; that
    // answer is let go only here, after the loop.
    fake.release_stalls();
}

TEST_F(ModelFetch, ARequestThatFailsLeavesThePartialFileAsItWas) {
    write(part(), bytes.substr(0, 1000));
    // The redirect leads to another host name, which the client refuses to follow. The sentence
    // names the address that was asked for, not the one it was sent to.
    fake.redirect("/away", fake.url("/m", "elsewhere.example"));
    for (const std::string path : {"/m/resolve/rev/none", "/away"}) {
        auto r = run(plan(path));
        ASSERT_TRUE(std::holds_alternative<Failed>(r));
        const std::string expected = path == "/away"
                                         ? fake.url(path) + " could not be read: error following redirect for url (" + fake.url(path) + ")"
                                         : fake.url(path) + " could not be read: the publisher answered 404 Not Found";
        EXPECT_EQ(std::get<Failed>(r).sentence, expected);
        EXPECT_EQ(read(part()), bytes.substr(0, 1000));
    }
}

TEST_F(ModelFetch, PausesKeepingThePartialFileAndCancelsRemovingIt) {
    HubFile f;
    f.bytes = bytes;
    fake.file("/m/resolve/rev/enc.onnx", f);
    // An event with no bytes of this file yet doesn't set the flag. Waiting for the first bytes
    // makes sure there is something to save, so the pause lands inside the file.
    on_publish = [&](const aidownload::InstallProgress& r) {
        if (r.file_bytes_done > 0) pause.store(true);
    };
    auto paused = run(plan());
    ASSERT_TRUE(std::holds_alternative<Paused>(paused));
    const uint64_t saved = std::get<Paused>(paused).bytes_saved;
    EXPECT_GT(saved, 0u);
    EXPECT_LT(saved, bytes.size());
    // The number reported must equal the size on disk, because the next run asks for its range
    // from that size.
    EXPECT_EQ(fs::file_size(part()), saved);

    pause.store(false);
    on_publish = nullptr;
    fake.clear_log();
    ASSERT_TRUE(std::holds_alternative<Done>(run(plan())));
    ASSERT_EQ(fake.log().size(), 1u);
    EXPECT_EQ(fake.log()[0].header("Range"), "bytes=" + std::to_string(saved) + "-");
    EXPECT_EQ(read(final_file()), bytes);

    fs::remove(final_file());
    on_publish = [&](const aidownload::InstallProgress& r) {
        if (r.file_bytes_done > 0) cancel.store(true);
    };
    EXPECT_TRUE(std::holds_alternative<Cancelled>(run(plan())));
    EXPECT_FALSE(fs::exists(part()));
    // The cancel flag is still set, so this run stops at once; it nevertheless removes a partial
    // file that it did not write itself.
    write(part(), "abc");
    EXPECT_TRUE(std::holds_alternative<Cancelled>(run(plan())));  // before anything is asked
    EXPECT_FALSE(fs::exists(part()));
}

// Every file of the catalogue's first model is written and recorded, then the clean-up is given
// two of the three names. What remains must agree on disk and in the saved index.
TEST(ModelFetchRecords, ARunTakesAwayOnlyItsOwnFiles) {
    TempDir dir;
    const auto& model = aicatalog::catalog()[0];
    aicatalog::InstalledIndex index;
    for (const auto& file : model.files) {
        write(dir / std::string(model.id) / std::string(file.file_name), "bytes");
        installplan::FilePlan p;
        p.url = "https://hub.example/" + std::string(file.repo_path);
        auto r = record_for(model, file, p, Done{5, std::string(64, 'a'), std::string(64, 'b')});
        EXPECT_EQ(r.revision, model.revision);
        EXPECT_EQ(r.hash_source, file.hash_source);
        EXPECT_EQ(r.installed_utc.size(), 20u);
        put_record(index, r);
        // Adding the same record again must replace the first one; otherwise the index would hold
        // six entries here, not three.
        put_record(index, r);  // once only
    }
    ASSERT_EQ(index.files.size(), 3u);
    // text.onnx now has both a finished and a partial file. The clean-up goes by file name and has
    // to remove the partial one as well.
    write(partial_path(dir.path(), model.id, "text.onnx"), "par");
    const std::vector<std::string> run_files{"vision.onnx", "text.onnx"};
    // The index is saved before the clean-up because that works on the copy on disk, not on the
    // index variable held here; the test reads the file again afterwards.
    ASSERT_TRUE(aicatalog::save_installed_index(dir.path(), index).has_value());
    remove_run_files(dir.path(), model, run_files);
    EXPECT_FALSE(fs::exists(dir / std::string(model.id) / "vision.onnx"));
    EXPECT_FALSE(fs::exists(partial_path(dir.path(), model.id, "text.onnx")));
    EXPECT_TRUE(fs::exists(dir / std::string(model.id) / "tokenizer.json"));
    const auto saved = aicatalog::read_installed_index(dir.path());
    ASSERT_EQ(saved.files.size(), 1u);
    EXPECT_EQ(saved.files[0].file_name, "tokenizer.json");
}

}  // namespace ai_model_fetch_test
