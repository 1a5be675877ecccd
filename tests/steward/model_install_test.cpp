// Installing a downloaded model ZIP held in memory, and going back one step: the refusals in
// their order (nothing written by any of them), the folder swap, the record and the ledger.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "steward/steward_consume.h"
#include "support/steward_models.h"

namespace model_install_test {

namespace sc = steward_consume;
namespace fs = std::filesystem;
using hostile_zip::Entry;
using testing_support::model_listing;
using testing_support::model_zip;
using testing_support::Signer;
using testing_support::TempDir;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every folder and file under `dir`, as relative paths, for "nothing was written".
std::vector<std::string> tree(const fs::path& dir) {
    std::vector<std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(fs::relative(e.path(), dir).string());
    std::sort(out.begin(), out.end());
    return out;
}

class Install : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        signer = new Signer();
        other = new Signer();
    }
    static void TearDownTestSuite() {
        delete signer;
        delete other;
    }
    void SetUp() override {
        ASSERT_TRUE(signer->ok() && other->ok());
        updater::set_relay_for_tests(updater::RelayEndpoint{"https://relay.example", {}});
    }
    void TearDown() override { updater::set_relay_for_tests(std::nullopt); }

    static Signer* signer;
    static Signer* other;
    Signer::Pin pin{*signer};
    TempDir home;
    fs::path models = sc::model_dir(home.path());

    static std::string url(int64_t v) { return "https://relay.example/depot/steward/model-" + std::to_string(v) + ".zip"; }

    sc::InstallOutcome install(const std::string& zip, int64_t listed, uint64_t now = 1000) {
        return sc::install_model(home.path(), zip, model_listing(*signer, zip, listed, url(listed)), now);
    }
    sc::InstallOutcome install(int64_t version, uint64_t now = 1000) { return install(model_zip(*signer, version), version, now); }
    // Installs a ZIP that is expected to be refused, and returns its sentence.
    std::string refusal(const std::string& zip, int64_t listed = 4) {
        const auto before = tree(models);
        auto r = install(zip, listed);
        EXPECT_FALSE(r.installed);
        EXPECT_EQ(tree(models), before) << "a refusal wrote something";
        return r.sentence;
    }
};
Signer* Install::signer = nullptr;
Signer* Install::other = nullptr;

TEST_F(Install, RefusesADownloadItCannotProveAndWritesNothing) {
    const std::string sound = model_zip(*signer, 4);
    const std::string nothing = "Nothing was installed and nothing changed.";
    auto listing = model_listing(*signer, sound, 4, url(4));

    listing.url = "https://relay.example/depot/steward/../model.zip";
    EXPECT_EQ(sc::install_model(home.path(), sound, listing, 1).sentence,
              "Orrerium only downloads Steward models from its own shelf, and \u201chttps://relay.example/depot/steward/"
              "../model.zip\u201d is not on it. Nothing was downloaded.");
    listing.url = url(4);
    EXPECT_EQ(sc::install_model(home.path(), "", listing, 1).sentence, "The download was empty. " + nothing);
    const std::string bad_signature = "The download did not match Mossgate's signature. " + nothing + " Try again later.";
    EXPECT_EQ(sc::install_model(home.path(), sound + " ", listing, 1).sentence, bad_signature);
    listing.signature = other->sign(sound);
    EXPECT_EQ(sc::install_model(home.path(), sound, listing, 1).sentence, bad_signature);
    listing.signature = "";
    EXPECT_EQ(sc::install_model(home.path(), sound, listing, 1).sentence, bad_signature);
    EXPECT_FALSE(fs::exists(models));

    struct Case {
        const char* what;
        std::string zip;
        std::string sentence;
        int64_t listed = 4;
    };
    const std::string manifest = testing_support::model_manifest(4, {{"weights.bin", "w"}});
    const uint64_t room = 268435456ull - manifest.size() - signer->sign(manifest).size() - 1;
    const Case cases[] = {
        {"not a zip", "PK\x03\x04 but nothing more", "The download is not a zip file Orrerium can open. Nothing was installed."},
        {"a folder entry and a file inside it", model_zip(*signer, 4, {{"weights.bin", "w"}}, {{"weights/", ""}, {"weights/a.bin", "a"}}),
         "The model zip carries \u201cweights/a.bin\u201d, which is not a file at its root. Nothing was installed."},
        {"two full stops in a name", model_zip(*signer, 4, {{"weights.bin", "w"}}, {{"model..bin", "x"}}),
         "The model zip carries \u201cmodel..bin\u201d, which is not a file at its root. Nothing was installed."},
        // The ZIP reader gives a backslash as the separator it stands for.
        {"a backslash", model_zip(*signer, 4, {{"weights.bin", "w"}}, {{"a\\b", "x"}}),
         "The model zip carries \u201ca/b\u201d, which is not a file at its root. Nothing was installed."},
        {"a link", model_zip(*signer, 4, {{"weights.bin", "w"}}, {Entry{"link", "/etc/passwd", {}, true}}),
         "The model zip carries \u201clink\u201d, which is not a file at its root. Nothing was installed."},
        // The last entry's declared size takes the running total to the limit, or one byte past it.
        {"entries over the limit together", model_zip(*signer, 4, {{"weights.bin", "w"}}, {Entry{"big", "x", room + 1}}),
         "The model zip unpacks to more than Orrerium will accept. Nothing was installed."},
        {"one entry over the limit", model_zip(*signer, 4, {{"weights.bin", "w"}}, {Entry{"big", "x", 268435457ull}}),
         "The model zip unpacks to more than Orrerium will accept. Nothing was installed."},
        // Exactly the limit passes the size check; the short data then does not read.
        {"entries of exactly the limit", model_zip(*signer, 4, {{"weights.bin", "w"}}, {Entry{"big", "x", room}}),
         "The model zip could not be read. Nothing was installed."},
        {"a damaged checksum", model_zip(*signer, 4, {{"weights.bin", "w"}}, {Entry{"x", "data", {}, false, false, true}}),
         "The model zip could not be read. Nothing was installed."},
        {"a damaged local header", model_zip(*signer, 4, {{"weights.bin", "w"}}, {Entry{"x", "data", {}, false, true}}),
         "The download's zip is damaged. Nothing was installed."},
        {"no manifest", hostile_zip::bytes({{"weights.bin", "w"}}), "The model zip is missing \u201cmanifest.json\u201d. " + nothing},
        {"no signature", hostile_zip::bytes({{"manifest.json", manifest}, {"weights.bin", "w"}}),
         "The model zip is missing \u201cmanifest.json.sig\u201d. " + nothing},
        {"a signature that is not text",
         hostile_zip::bytes({{"manifest.json", manifest}, {"manifest.json.sig", "\xff\xfe"}, {"weights.bin", "w"}}),
         "The model zip is missing \u201cmanifest.json.sig\u201d. " + nothing},
        {"a manifest signed by another key",
         hostile_zip::bytes({{"manifest.json", manifest}, {"manifest.json.sig", other->sign(manifest)}, {"weights.bin", "w"}}),
         "The download did not match Mossgate's signature. " + nothing + " Try again later."},
        {"a file twice", model_zip(*signer, 4, {{"weights.bin", "w"}}, {{"weights.bin", "w"}}),
         "The model zip holds \u201cweights.bin\u201d twice. " + nothing},
        {"a second manifest", model_zip(*signer, 4, {{"weights.bin", "w"}}, {{"manifest.json", "{}"}}),
         "The model zip holds \u201cmanifest.json\u201d twice. " + nothing},
        {"a listed file missing",
         hostile_zip::bytes({{"manifest.json", manifest}, {"manifest.json.sig", signer->sign(manifest)}, {"other.bin", "w"}}),
         "The model zip is missing \u201cweights.bin\u201d. " + nothing},
        {"other contents",
         hostile_zip::bytes({{"manifest.json", manifest}, {"manifest.json.sig", signer->sign(manifest)}, {"weights.bin", "W"}}),
         "The download did not match its published checksum. " + nothing + " Try again later."},
        {"a newer program wanted", model_zip(*signer, 4, {{"weights.bin", "w"}}, {}, "0.7.6"),
         "Steward v4 needs Orrerium 0.7.6 or newer. You have 0.7.5. Update Orrerium first. Nothing changed."},
        {"another version than listed", model_zip(*signer, 4), "The shelf listed Steward v5 but the zip holds v4. " + nothing, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(refusal(c.zip, c.listed), c.sentence);
    }
    EXPECT_FALSE(fs::exists(models));
}

TEST_F(Install, InstallsKeepsOnePreviousAndRecordsEachInstall) {
    auto first = install(model_zip(*signer, 4, {{"weights.bin", "w4"}, {".hidden", "h"}}), 4, 1000);
    ASSERT_TRUE(first.installed) << first.sentence;
    EXPECT_EQ(first.model_version, 4);
    EXPECT_FALSE(first.previous_version);
    EXPECT_EQ(first.sentence, "Steward v4 is downloaded and checked. It is not sorting yet \u2014 Orrerium still sorts "
                              "with the weights it shipped with.");
    EXPECT_EQ(tree(models), (std::vector<std::string>{"current", "current/.hidden", "current/install.json",
                                                      "current/manifest.json", "current/manifest.json.sig",
                                                      "current/weights.bin", "ledger.jsonl"}));
    EXPECT_EQ(slurp(models / "current" / "weights.bin"), "w4");
    auto record = sc::read_install_record(models / "current");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->model_version, 4);
    EXPECT_EQ(record->installed_at_unix, 1000);
    EXPECT_EQ(record->from_version, 0);
    EXPECT_EQ(record->trained_on, 104);
    EXPECT_EQ(record->trained_at, "2026-06-04");
    EXPECT_EQ(record->notes, "sharper on screenshots");
    EXPECT_EQ(record->zip_sha256.size(), 64u);

    EXPECT_EQ(install(4).sentence, "Steward v4 is already installed. Nothing changed.");
    auto second = install(model_zip(*signer, 5, {{"weights.bin", "w5"}}, {{"install.json", "{\"forged\": true}"}}), 5, 2000);
    ASSERT_TRUE(second.installed) << second.sentence;
    EXPECT_EQ(second.previous_version, 4);
    EXPECT_TRUE(second.sentence.ends_with(" Steward v4 is kept so you can go back with one click.")) << second.sentence;
    EXPECT_EQ(sc::read_install_record(models / "current")->from_version, 4);  // the bundle's own install.json is replaced
    EXPECT_EQ(sc::read_install_record(models / "previous")->model_version, 4);

    auto third = install(6, 3000);
    ASSERT_TRUE(third.installed) << third.sentence;
    EXPECT_EQ(third.previous_version, 5);
    EXPECT_EQ(sc::read_install_record(models / "previous")->model_version, 5);
    EXPECT_EQ(slurp(models / "previous" / "weights.bin"), "w5");
    // v4 is gone, and no staging or discarded folder is left.
    std::vector<std::string> top;
    for (const auto& e : fs::directory_iterator(models)) top.push_back(e.path().filename().string());
    std::sort(top.begin(), top.end());
    EXPECT_EQ(top, (std::vector<std::string>{"current", "ledger.jsonl", "previous"}));
    EXPECT_EQ(slurp(models / "ledger.jsonl"),
              "{\"from_version\":0,\"installed_at_unix\":1000,\"model_version\":4}\n"
              "{\"from_version\":4,\"installed_at_unix\":2000,\"model_version\":5}\n"
              "{\"from_version\":5,\"installed_at_unix\":3000,\"model_version\":6}\n");

    // Older models are refused, naming the one to go back to on purpose.
    EXPECT_EQ(refusal(model_zip(*signer, 3), 3),
              "Steward v3 is older than the Steward v6 on this computer. Orrerium does not replace a model with an "
              "earlier one. Nothing was installed and nothing changed. To go back on purpose, use \u201cGo back to "
              "Steward v5\u201d.");
    fs::remove(models / "previous" / "install.json");
    EXPECT_EQ(refusal(model_zip(*signer, 3), 3),
              "Steward v3 is older than the Steward v6 on this computer. Orrerium does not replace a model with an "
              "earlier one. Nothing was installed and nothing changed.");
}

// The models folder is the program's own: a link planted at the ledger's name or at the next
// install's staging name never leads a write into a file or a folder of the user's.
TEST_F(Install, ALinkInTheModelsFolderIsNeverWrittenThrough) {
    fs::create_directories(models);
    fs::create_directories(home.path() / "mine" / "folder");
    {
        std::ofstream(home.path() / "mine" / "notes.txt") << "the user's own words";
    }
    fs::create_symlink(home.path() / "mine" / "notes.txt", models / "ledger.jsonl");
    fs::create_directory_symlink(home.path() / "mine" / "folder", models / "staging-1000");
    (void)install(4, 1000);
    EXPECT_EQ(slurp(home.path() / "mine" / "notes.txt"), "the user's own words");
    EXPECT_TRUE(fs::is_empty(home.path() / "mine" / "folder"));
    // The next install, under a name of its own, is made and recorded as ever.
    auto again = install(4, 2000);
    EXPECT_TRUE(again.installed) << again.sentence;
    EXPECT_EQ(slurp(home.path() / "mine" / "notes.txt"), "the user's own words");
}

// Nor does a link planted at the models folder itself or at the folder that holds it: the
// install reaches its folder from the data home without following a link, so it refuses and
// writes nothing where the link leads, and a go back and the launch's settling move nothing there.
TEST_F(Install, ALinkAtTheModelsFolderOrAboveItIsNeverWrittenThrough) {
    for (const fs::path link : {fs::path("steward") / "model", fs::path("steward")}) {
        SCOPED_TRACE(link.string());
        fs::remove_all(home.path() / "steward");
        const fs::path theirs = home.path() / "theirs";
        fs::remove_all(theirs);
        // What the link leads to looks like a models folder with a model to go back to.
        const fs::path lead = link == fs::path("steward") ? theirs / "steward" : theirs;
        const fs::path their_models = link == fs::path("steward") ? theirs / "steward" / "model" : theirs;
        fs::create_directories(their_models / "previous");
        { std::ofstream(their_models / "previous" / "install.json") << "{}"; }
        fs::create_directories((home.path() / link).parent_path());
        fs::create_directory_symlink(lead, home.path() / link);
        const auto before = tree(theirs);

        auto r = install(4, 1000);
        EXPECT_FALSE(r.installed) << r.sentence;
        EXPECT_TRUE(r.sentence.starts_with("Orrerium could not write the model to ")) << r.sentence;
        (void)sc::go_back(home.path(), 2000);
        sc::settle_model_folders(home.path());
        EXPECT_EQ(tree(theirs), before) << "nothing written, moved or removed where the link leads";
        EXPECT_TRUE(fs::is_symlink(home.path() / link)) << "the link itself stays";
    }
}

TEST_F(Install, ACurrentWithoutARecordIsStillKeptAsPrevious) {
    fs::create_directories(models / "current");
    std::ofstream(models / "current" / "weights.bin") << "mine";
    auto r = install(2);
    ASSERT_TRUE(r.installed) << r.sentence;
    EXPECT_FALSE(r.previous_version);
    EXPECT_EQ(sc::read_install_record(models / "current")->from_version, 0);
    EXPECT_EQ(slurp(models / "previous" / "weights.bin"), "mine");
    // Version 0 is never "already installed".
    fs::remove_all(models);
    ASSERT_TRUE(install(0).installed);
    EXPECT_TRUE(install(0, 1001).installed);
}

TEST_F(Install, AFileThatCannotBeWrittenLeavesBothModelsAsTheyWere) {
    ASSERT_TRUE(install(4, 100).installed);
    ASSERT_TRUE(install(5, 200).installed);
    const auto before = tree(models);
    // A name too long for the file system passes every check and fails to be written.
    auto r = install(model_zip(*signer, 6, {{std::string(300, 'n'), "w"}}), 6, 300);
    EXPECT_FALSE(r.installed);
    EXPECT_TRUE(r.sentence.starts_with("Orrerium could not write the model to ")) << r.sentence;
    EXPECT_TRUE(r.sentence.ends_with(". Nothing changed.")) << r.sentence;
    EXPECT_EQ(tree(models), before);
    // Something else under the same second's staging name is neither reused nor removed.
    { std::ofstream(models / "staging-400") << "x"; }
    r = install(6, 400);
    EXPECT_FALSE(r.installed);
    EXPECT_EQ(sc::installed_version(home.path()), 5);
    EXPECT_TRUE(fs::is_regular_file(models / "staging-400"));
}

TEST_F(Install, GoingBackExchangesTheTwoAndAgain) {
    auto nothing = sc::go_back(home.path(), 10);
    EXPECT_EQ(nothing.status, "nothing_to_go_back_to");
    EXPECT_EQ(nothing.sentence, "There is no earlier model on this computer to go back to.");
    ASSERT_TRUE(install(4, 100).installed);
    EXPECT_EQ(sc::go_back(home.path(), 110).status, "nothing_to_go_back_to");
    ASSERT_TRUE(install(5, 200).installed);

    auto back = sc::go_back(home.path(), 300);
    EXPECT_EQ(back.status, "went_back");
    EXPECT_EQ(back.model_version, 4);
    EXPECT_EQ(back.sentence, "Steward v4 is back in use.");
    EXPECT_EQ(sc::read_install_record(models / "current")->installed_at_unix, 300);
    EXPECT_EQ(sc::read_install_record(models / "previous")->model_version, 5);
    auto again = sc::go_back(home.path(), 400);
    EXPECT_EQ(again.model_version, 5);
    EXPECT_EQ(sc::read_install_record(models / "previous")->model_version, 4);
    EXPECT_FALSE(fs::exists(models / "swap-300"));
    EXPECT_FALSE(fs::exists(models / "swap-400"));

    // Something else of that second's swap name in the way: nothing moves, and the answer says so.
    { std::ofstream(models / "swap-500") << "x"; }
    auto failed = sc::go_back(home.path(), 500);
    EXPECT_EQ(failed.status, "failed");
    EXPECT_TRUE(failed.sentence.starts_with("Orrerium could not switch models (")) << failed.sentence;
    EXPECT_TRUE(failed.sentence.ends_with("). Nothing changed.")) << failed.sentence;
    EXPECT_EQ(sc::installed_version(home.path()), 5);
    EXPECT_EQ(sc::read_install_record(models / "previous")->model_version, 4);

    // Only a previous: it becomes current, and nothing is left to go back to.
    fs::remove_all(models / "current");
    back = sc::go_back(home.path(), 600);
    EXPECT_EQ(back.model_version, 4);
    EXPECT_FALSE(fs::exists(models / "previous"));
    EXPECT_EQ(sc::go_back(home.path(), 700).status, "nothing_to_go_back_to");
}

// What an install or a go back cut short by a kill leaves under its working names is put back
// or removed before the next one: the model that was in use is in use again, the one kept for
// going back is kept again, and no leftover folder stays.
TEST_F(Install, WhatAKilledInstallOrGoBackLeftIsPutBackOrSwept) {
    const struct {
        const char* when;
        std::vector<std::pair<std::string, int64_t>> folders;  // name, model version
        int64_t in_use, kept;                                  // after settling
    } cases[] = {
        {"an install killed while it unpacked", {{"current", 3}, {"previous", 2}, {"staging-10", 4}}, 3, 2},
        {"an install killed after it set the kept model aside",
         {{"current", 3}, {"discard-10", 2}, {"staging-10", 4}}, 3, 2},
        {"an install killed between its renames", {{"previous", 3}, {"discard-10", 2}, {"staging-10", 4}}, 3, 2},
        {"an install killed before it removed the replaced model",
         {{"current", 4}, {"previous", 3}, {"discard-10", 2}}, 4, 3},
        {"a go back killed after it set the model in use aside", {{"previous", 2}, {"swap-10", 3}}, 3, 2},
        {"a go back killed before its last rename", {{"current", 2}, {"swap-10", 3}}, 2, 3},
        {"several runs killed", {{"current", 3}, {"previous", 2}, {"staging-8", 4}, {"discard-9", 1}, {"swap-7", 1}},
         3, 2},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.when);
        fs::remove_all(models);
        for (const auto& [name, version] : k.folders) {
            fs::create_directories(models / name);
            sc::ModelInstallRecord r{version, 5, 0, 0, "", "", "sha"};
            std::ofstream(models / name / "install.json") << *r.serialize();
            std::ofstream(models / name / "weights.bin") << std::string(1024, 'w');
        }
        // Going back is the lighter of the two runs that settle first; it exchanges the two.
        const auto back = sc::go_back(home.path(), 1000);
        EXPECT_EQ(back.status, "went_back") << back.sentence;
        EXPECT_EQ(back.model_version, k.kept);
        EXPECT_EQ(tree(models), (std::vector<std::string>{"current", "current/install.json", "current/weights.bin",
                                                          "previous", "previous/install.json", "previous/weights.bin"}));
        EXPECT_EQ(sc::read_install_record(models / "previous")->model_version, k.in_use);
    }
    // An install settles first too.
    fs::create_directories(models / "staging-20");
    fs::create_directories(models / "discard-20");
    ASSERT_TRUE(install(6, 2000).installed);
    for (const auto& name : tree(models)) EXPECT_EQ(name.find("-20"), std::string::npos) << name;
}

// With no model in use, a staging folder beside the kept model is told by its record: an install
// that had moved the model in use to "previous" names it as the one it replaces, and that model
// is in use again; one cut short before any rename leaves the kept model kept, never taken for
// the one in use.
TEST_F(Install, AStagingFolderBesideOnlyAKeptModelIsToldByTheModelItReplaces) {
    struct Folder {
        std::string name;
        int64_t version;
        std::optional<int64_t> from;  // none: no record written yet
    };
    const struct {
        const char* when;
        std::vector<Folder> folders;
        int64_t in_use, kept;  // after settling; 0: none there
    } cases[] = {
        {"only a kept model, an install killed while it unpacked", {{"previous", 2, 0}, {"staging-10", 4, std::nullopt}}, 0, 2},
        {"only a kept model, an install killed before its rename", {{"previous", 2, 0}, {"staging-10", 4, 0}}, 0, 2},
        {"an install killed once the model in use was moved", {{"previous", 3, 2}, {"staging-10", 4, 3}}, 3, 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.when);
        fs::remove_all(models);
        for (const auto& f : k.folders) {
            fs::create_directories(models / f.name);
            std::ofstream(models / f.name / "weights.bin") << std::string(1024, 'w');
            if (!f.from) continue;
            sc::ModelInstallRecord r{f.version, 5, *f.from, 0, "", "", "sha"};
            std::ofstream(models / f.name / "install.json") << *r.serialize();
        }
        {
            std::lock_guard lock(sc::folders_lock());
            sc::settle_model_folders(home.path());
        }
        const auto in_use = sc::read_install_record(models / "current");
        const auto kept = sc::read_install_record(models / "previous");
        EXPECT_EQ(in_use ? in_use->model_version : 0, k.in_use);
        EXPECT_EQ(kept ? kept->model_version : 0, k.kept);
        for (const auto& name : tree(models)) EXPECT_EQ(name.find("staging-"), std::string::npos) << name;
    }
}

TEST(InstallWithoutKey, RefusesBeforeLookingAtTheDownload) {
    TempDir home;
    steward_consume::set_model_key_for_tests(std::string());
    sc::ModelListing l{4, "https://elsewhere.example/x.zip", "", std::nullopt, ""};
    auto r = sc::install_model(home.path(), "", l, 1);
    EXPECT_EQ(r.sentence, "Orrerium cannot check the signature on a Steward model yet. Mossgate has not published the "
                          "key that signs them. Nothing was downloaded and nothing changed.");
    steward_consume::set_model_key_for_tests(std::nullopt);
}

}  // namespace model_install_test
