// The Steward model commands and the photo-training consent commands, called as the page
// calls them, with the release shelf a fake on 127.0.0.1.
#include <gtest/gtest.h>

#include <fstream>

#include "steward/steward_adapter.h"
#include "steward/steward_consume.h"
#include "support/steward_models.h"
#include "support/vault_env.h"

namespace model_commands_test {

namespace sc = steward_consume;
namespace fs = std::filesystem;
using core::Json;
using testing_support::FakeShelf;
using testing_support::Signer;
using testing_support::TempDir;

// Two kinds of model are tested here and kept apart on disk. steward_model_check,
// steward_model_status and steward_model_rollback deal with the shared base, a JSON file under
// base(). steward_model_check_now, steward_model_install, steward_model_installed and
// steward_model_go_back deal with the model zip under models(). Both checks read the same listing
// address. gtest builds a new fixture for each test, so home, shelf and log start fresh and only
// the signing key is shared.
class ModelCommands : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { signer = new Signer(); }
    static void TearDownTestSuite() { delete signer; }
    static Signer* signer;

    testing_support::TempHome home;
    testing_support::Commands c;
    // The order of these members matters: shelf is built from the path of tls, and use from shelf,
    // and they are torn down in reverse.
    TempDir tls;
    FakeShelf shelf{tls.path()};
    FakeShelf::Use use{shelf};
    // An optional, so that a test can drop the key halfway with pin.reset() and go on as a build
    // without one.
    std::optional<Signer::Pin> pin{std::in_place, *signer};

    // A fatal failure in SetUp keeps the test body from running, so a key that couldn't be made
    // shows up here and not as a string of odd refusals.
    void SetUp() override { ASSERT_TRUE(signer->ok()); }
    fs::path base() const { return sc::base_dir(home.data_home()); }
    fs::path models() const { return sc::model_dir(home.data_home()); }
    // Expects the call itself to succeed. A refusal such as an address off the shelf is still a
    // successful call and is told in status; errors of the command layer fail here. After a
    // failure the null value lets the test go on.
    Json ok(const std::string& name, Json args = Json::object()) {
        auto a = c.call(name, std::move(args));
        EXPECT_TRUE(a) << name << ": " << (a ? "" : a.error());
        return a ? *a : Json();
    }
    // Both kinds of check read this one path, so a later call replaces what was offered before.
    void listing(const Json& body) { shelf.put("/depot/steward/latest.json", body.dump()); }
    // A model of `version` on the shelf, and the listing that offers it.
    Json publish_model(int64_t version) {
        // The zip is put on the shelf but the listing is not: the caller passes the returned
        // object to listing(), or takes url and signature from it for a direct install. The
        // signature covers the whole zip.
        const std::string zip = testing_support::model_zip(*signer, version);
        const std::string path = "/depot/steward/model-" + std::to_string(version) + ".zip";
        shelf.put(path, zip);
        return Json{{"version", std::to_string(version) + ".0.0"},
                    {"url", shelf.url(path)},
                    {"signature", signer->sign(zip)},
                    {"notes", "better"},
                    {"pub_date", "2026-06-01"}};
    }
};
Signer* ModelCommands::signer = nullptr;

// steward_model_install and steward_model_check_now must give the same words when no key is
// pinned.
const char* const kNoKey =
    "Orrerium cannot check the signature on a Steward model yet. Mossgate has not published the key that signs them. "
    "Nothing was downloaded and nothing changed.";

TEST_F(ModelCommands, StatusReadsOnlyTheLocalFiles) {
    Json j = ok("steward_model_status");
    const std::string origin = shelf.origin();
    std::vector<std::string> keys;
    // The keys are compared in the order they come out, so moving a field in the answer fails here
    // just as adding or losing one does.
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"domain", "channel", "manifest_url", "key_pinned", "feature_schema_version",
                                              "vocabulary_id", "installed_version", "installed_manifest_seq",
                                              "installed_at_unix", "trained_on_events", "previous_version", "last_refusal",
                                              "last_refusal_at_unix", "disclosure", "sentence"}));
    EXPECT_EQ(j["domain"], "orrerium.sort");
    EXPECT_EQ(j["manifest_url"], origin + "/depot/steward/latest.json");
    EXPECT_EQ(j["key_pinned"], true);
    EXPECT_EQ(j["vocabulary_id"], steward_adapter::vocabulary_id());
    for (const char* k : {"installed_version", "installed_manifest_seq", "trained_on_events", "previous_version", "last_refusal"})
        EXPECT_TRUE(j[k].is_null()) << k;
    EXPECT_TRUE(j["sentence"].get<std::string>().starts_with("Nothing published yet: "));
    EXPECT_NE(j["disclosure"].get<std::string>().find("It asks " + origin + " for one small file"), std::string::npos);
    EXPECT_TRUE(j["disclosure"].get<std::string>().ends_with(
        " The trainer's signing key is pinned now, but the trainer has not published a model yet, so today's real "
        "answer is: nothing published, and nothing downloaded."));
    // Reading the status must not touch the network: the shelf has seen no request so far.
    EXPECT_TRUE(shelf.log().empty());

    // With no base installed, the stored refusal becomes the sentence. Once b1 is adopted below,
    // the sentence speaks of the base instead.
    ASSERT_TRUE(sc::write_refusal_memo(base(), sc::RefusalMemo{"it was bad", 77, {}}));
    j = ok("steward_model_status");
    EXPECT_EQ(j["sentence"], "Refused: it was bad");
    EXPECT_EQ(j["last_refusal_at_unix"], 77);

    std::optional<std::string> detail;
    ASSERT_TRUE(sc::adopt_base(base(), *steward::read_base_bundle(testing_support::base_file("b1")), "", detail));
    j = ok("steward_model_status");
    EXPECT_EQ(j["sentence"], "Base b1 installed. There is no previous base to go back to. This is the first one. Your own "
                             "corrections still outrank it.");
    EXPECT_EQ(j["trained_on_events"], 4200);
    // Adopting b2 moves b1 into the place of the previous base, so the sentence now has something
    // to go back to.
    ASSERT_TRUE(sc::adopt_base(base(), *steward::read_base_bundle(testing_support::base_file("b2")), "", detail));
    // Sequence and install time are taken from this record: 5 and 123 are read back below.
    ASSERT_TRUE(sc::write_installed_record(base(), sc::InstallRecord{5, "b2", "v", 1, "s", 123}));
    j = ok("steward_model_status");
    EXPECT_EQ(j["sentence"], "Base b2 installed, previous b1 available to go back to. Your own corrections still outrank both.");
    EXPECT_EQ(j["installed_manifest_seq"], 5);
    EXPECT_EQ(j["installed_at_unix"], 123);
    EXPECT_TRUE(j["disclosure"].get<std::string>().ends_with(
        " The trainer's signing key is pinned, and the base model in use here was checked against it."));

    // A damaged current.json is no base, not an error.
    std::ofstream(base() / "current.json") << "{";
    EXPECT_TRUE(ok("steward_model_status")["installed_version"].is_null());

    // The key is looked up anew for each status call, so the same process now answers as a build
    // without it.
    pin.reset();
    j = ok("steward_model_status");
    EXPECT_EQ(j["key_pinned"], false);
    EXPECT_TRUE(j["sentence"].get<std::string>().starts_with("No public key pinned: "));
    // A build without the key never says it has one.
    const std::string said = j["disclosure"];
    EXPECT_EQ(said.find("pinned now"), std::string::npos) << said;
    EXPECT_TRUE(said.ends_with(" None of this happens in this build: it has no signing key of the trainer's pinned, so it "
                               "could not tell a real model from one somebody made up, and it neither asks nor downloads "
                               "anything."));
}

TEST_F(ModelCommands, CheckNowOffersANewerModelAndInstallTakesItBack) {
    // A shelf with no listing is an ordinary answer and not a failure to reach it.
    ASSERT_TRUE(ok("steward_model_check_now") == (Json{{"status", "nothing_published"},
                                                       {"sentence", "No Steward model has been published yet. Nothing changed."}}));
    Json offered = publish_model(3);
    // The zip holds model 3 while the listing says 3.1.0. The number before the first dot is the
    // model version, so the check must answer 3.
    offered["version"] = "3.1.0";
    listing(offered);
    Json j = ok("steward_model_check_now");
    ASSERT_EQ(j["status"], "available") << j.dump();
    EXPECT_EQ(j["sentence"], "A new Steward model is ready: v3, published 2026-06-01.");
    EXPECT_EQ(j["listing"]["model_version"], 3);
    EXPECT_EQ(j["listing"]["notes"], "better");
    // The header tells the shelf which model is installed; 0 stands for none yet.
    const auto checked = shelf.log().back();
    EXPECT_EQ(checked.header("User-Agent"), "Orrerium/0.7.5");
    EXPECT_EQ(checked.header("X-Steward-Model-Version"), "0");

    // The listing from the check goes into the install just as it came, which is how the two
    // commands fit together.
    j = ok("steward_model_install", Json{{"listing", j["listing"]}});
    ASSERT_EQ(j["status"], "installed") << j.dump();
    EXPECT_EQ(j, (Json{{"status", "installed"},
                       {"model_version", 3},
                       {"previous_version", nullptr},
                       {"sentence", "Steward v3 is downloaded and checked. It is not sorting yet \u2014 Orrerium still "
                                    "sorts with the weights it shipped with."}}));
    // The download itself still reports 0, since the new model counts as installed only after it
    // has arrived.
    EXPECT_EQ(shelf.log().back().header("X-Steward-Model-Version"), "0");

    // A model is its first number, as the install counts it: 3.1.0 over the 3 installed is
    // model 3 again, the newest there is, and nothing is offered to download.
    const std::size_t asked = shelf.log().size();
    for (const char* version : {"3.1.0", "3.0.0", "2.9.9"}) {
        SCOPED_TRACE(version);
        offered["version"] = version;
        listing(offered);
        EXPECT_EQ(ok("steward_model_check_now"), (Json{{"status", "up_to_date"},
                                                       {"model_version", 3},
                                                       {"sentence", "Steward v3 is the newest model."}}));
        EXPECT_EQ(shelf.log().back().header("X-Steward-Model-Version"), "3");
    }
    EXPECT_EQ(shelf.log().size(), asked + 3);  // the listing each time, never the model

    // v4 as an array argument, then going back and again.
    const Json four = publish_model(4);
    // The listing may also be an array, read by position: model version, address, signature.
    j = ok("steward_model_install", Json{{"listing", Json::array({4, four["url"], four["signature"]})}});
    ASSERT_EQ(j["status"], "installed") << j.dump();
    EXPECT_EQ(j["previous_version"], 3);
    Json view = ok("steward_model_installed");
    EXPECT_EQ(view["model_version"], 4);
    EXPECT_EQ(view["previous_version"], 3);
    EXPECT_EQ(view["trained_on"], 104);
    EXPECT_EQ(view["key_present"], true);
    EXPECT_EQ(view["manifest_url"], shelf.origin() + "/depot/steward/latest.json");
    // Going back swaps current and previous, so the step can be undone: from 4 the first call
    // gives 3, the second gives 4 again, and 3 is once more the previous one.
    EXPECT_EQ(ok("steward_model_go_back"), (Json{{"status", "went_back"}, {"model_version", 3}, {"sentence", "Steward v3 is back in use."}}));
    EXPECT_EQ(ok("steward_model_go_back")["model_version"], 4);
    EXPECT_EQ(ok("steward_model_installed")["previous_version"], 3);
}

TEST_F(ModelCommands, CheckNowChoosesTheArtifactAndWordsEachAnswer) {
    // Nothing is put at this address. The check judges the listing alone, so it can say available
    // without asking for the zip.
    const std::string zip_a = shelf.url("/depot/steward/a.zip");
    struct Case {
        const char* what;
        Json body;
        std::string status, sentence, url;
    };
    // Platforms are taken by name, not in the order written. With no .zip among them a comes
    // before b, so y.tar is the one refused; in the first case a is a .tar, so b is taken. A
    // leading zero is refused even in the last part, which has no bearing on the model number.
    // %2E%2e is an encoded climb to the parent folder, so that address is off the shelf although
    // its host and first folders match.
    const Case cases[] = {
        {"the first .zip platform", Json{{"version", "2.0.0"}, {"platforms", {{"b", {{"url", zip_a}, {"signature", "s"}}},
                                                                                {"a", {{"url", zip_a + ".tar"}}}}}},
         "available", "A new Steward model is ready: v2.", zip_a},
        {"no .zip platform: the first", Json{{"version", "2.0.0"}, {"platforms", {{"b", {{"url", "x.tar"}}}, {"a", {{"url", "y.tar"}}}}}},
         "refused", "Orrerium only downloads Steward models from its own shelf, and \u201cy.tar\u201d is not on it. Nothing was downloaded.", ""},
        {"files", Json{{"version", "2.0.0"}, {"files", Json::array({{{"url", zip_a}}})}}, "available", "A new Steward model is ready: v2.", zip_a},
        {"top level", Json{{"version", "2.0.0"}, {"url", zip_a}}, "available", "A new Steward model is ready: v2.", zip_a},
        {"no address", Json{{"version", "2.0.0"}}, "nothing_published", "No Steward model has been published yet. Nothing changed.", ""},
        {"an array", Json::array({1, 2}), "nothing_published", "No Steward model has been published yet. Nothing changed.", ""},
        {"a leading zero", Json{{"version", "0.5.01"}, {"url", zip_a}}, "refused",
         "\u201c0.5.01\u201d has a leading zero in it. \u201c0.5.01\u201d and \u201c0.5.1\u201d would mean the same thing to "
         "a person and different things to a computer, so Orrerium refuses the ambiguous one rather than guessing.", ""},
        {"an escaped climb", Json{{"version", "2.0.0"}, {"url", shelf.url("/depot/steward/%2E%2e/a.zip")}}, "refused",
         "Orrerium only downloads Steward models from its own shelf, and \u201c" + shelf.url("/depot/steward/%2E%2e/a.zip") +
             "\u201d is not on it. Nothing was downloaded.", ""},
        {"off the shelf", Json{{"version", "2.0.0"}, {"url", "https://elsewhere.example/depot/steward/a.zip"}}, "refused",
         "Orrerium only downloads Steward models from its own shelf, and \u201chttps://elsewhere.example/depot/steward/a.zip\u201d "
         "is not on it. Nothing was downloaded.", ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        listing(k.body);
        const Json j = ok("steward_model_check_now");
        EXPECT_EQ(j["status"], k.status);
        EXPECT_EQ(j["sentence"], k.sentence);
        if (!k.url.empty()) {
            EXPECT_EQ(j["listing"]["url"], k.url);
            // The listings here have no pub_date, so the field is null and the sentence ends after
            // the version.
            EXPECT_TRUE(j["listing"]["pub_date"].is_null());
        }
    }
    shelf.put("/depot/steward/latest.json", "{not json");
    EXPECT_EQ(ok("steward_model_check_now")["sentence"], "The shelf's listing was not something Orrerium can read.");
    // A server error means the shelf could not be asked, so the answer is offline, unlike the
    // missing listing, which is nothing_published.
    shelf.put("/depot/steward/latest.json", "", 502);
    EXPECT_EQ(ok("steward_model_check_now"), (Json{{"status", "offline"},
                                                   {"sentence", "Could not reach 127.0.0.1. Nothing changed. Try again later."}}));
}

TEST_F(ModelCommands, InstallRefusesBeforeDownloadingWhatItCannotCheck) {
    const Json four = publish_model(4);
    // The signature is the one made for model 4, so the address alone causes the refusal.
    Json l = {{"model_version", 4}, {"url", "https://elsewhere.example/depot/steward/model-4.zip"}, {"signature", four["signature"]}};
    EXPECT_EQ(ok("steward_model_install", Json{{"listing", l}}),
              (Json{{"status", "refused"},
                    {"sentence", "Orrerium only downloads Steward models from its own shelf, and \u201chttps://elsewhere."
                                 "example/depot/steward/model-4.zip\u201d is not on it. Nothing was downloaded."}}));
    // The address is on the shelf but no file is there: that is offline, not a refusal.
    l["url"] = shelf.url("/depot/steward/missing.zip");
    EXPECT_EQ(ok("steward_model_install", Json{{"listing", l}})["status"], "offline");
    // A bad argument is the command layer's refusal.
    for (const Json& bad : {Json{{"url", "x"}}, Json{{"model_version", "4"}, {"url", "x"}, {"signature", ""}}, Json("x")}) {
        SCOPED_TRACE(bad.dump());
        // In turn: fields missing, a version given as text, and a listing that is neither object
        // nor array. They come back as errors, with no status to read.
        EXPECT_FALSE(c.call("steward_model_install", Json{{"listing", bad}}));
    }
    pin.reset();
    // The calls above may have left requests behind. With the log cleared, the empty log below
    // speaks for the calls made without a key.
    shelf.clear_log();
    l["url"] = four["url"];
    EXPECT_EQ(ok("steward_model_install", Json{{"listing", l}}), (Json{{"status", "refused"}, {"sentence", kNoKey}}));
    EXPECT_EQ(ok("steward_model_check_now"), (Json{{"status", "no_key"}, {"sentence", kNoKey}}));
    EXPECT_EQ(ok("steward_model_check")["status"], "no_key_pinned");
    EXPECT_TRUE(shelf.log().empty());
    // Neither the refused installs nor the failed download may leave a model folder behind.
    EXPECT_FALSE(fs::exists(models()));
}

TEST_F(ModelCommands, CheckAdoptsTheBaseAndRollbackGoesBackOne) {
    EXPECT_EQ(ok("steward_model_rollback"),
              (Json{{"status", "nothing_to_roll_back_to"},
                    {"note", "There is no earlier base model on this computer to go back to. Orrerium keeps exactly one "
                             "previous version, and there has not been a second one yet."}}));
    EXPECT_EQ(ok("steward_model_check")["status"], "nothing_published");
    // The higher manifest_seq makes b2 the newer base. Digest and signature are made over the same
    // bytes the shelf serves, so file must not change between these steps.
    for (const std::string version : {"b1", "b2"}) {
        const std::string file = testing_support::base_file(version);
        shelf.put("/depot/steward/models/" + version + ".json", file);
        listing(Json{{"manifest_seq", version == "b1" ? 1 : 2},
                     {"artifact",
                      {{"url", shelf.url("/depot/steward/models/" + version + ".json")},
                       {"sha256", steward::sha256_hex(file)},
                       {"signature", signer->sign(file)}}},
                     {"model_version", version},
                     {"vocabulary_id", steward_adapter::vocabulary_id()},
                     {"feature_schema_version", 1}});
        // up_to_date is also the status right after a new base has been adopted; the note tells
        // the two apart.
        const Json j = ok("steward_model_check");
        EXPECT_EQ(j, (Json{{"status", "up_to_date"}, {"model_version", version},
                           {"note", "Steward's shared base model " + version + " is now in use."}}));
    }
    const Json j = ok("steward_model_rollback");
    EXPECT_EQ(j["status"], "rolled_back");
    EXPECT_EQ(j["model_version"], "b1");
    // The two bases swap places, so b2 is kept and becomes the previous one.
    EXPECT_EQ(ok("steward_model_status")["previous_version"], "b2");
    // The listing rolled away from is not downloaded again.
    EXPECT_EQ(ok("steward_model_check")["note"], "Steward's shared base model b1 is the newest there is.");
}

TEST_F(ModelCommands, PhotoTrainingIsSwitchedOnOnlyWithTheWord) {
    Json d = ok("training_consent_disclosure");
    EXPECT_EQ(d["fields"].size(), 14u);
    EXPECT_EQ(d["fields"][0]["key"], "install_id");
    EXPECT_EQ(d["confidence_buckets"].size(), 6u);
    EXPECT_EQ(d["share_phrase"], "SHARE");
    EXPECT_EQ(d["photos_on"], false);

    const std::string refusal = "Type SHARE to confirm. Nothing was turned on, and nothing was sent.";
    // The word must match exactly, capitals included, and blanks inside it count. Blanks and line
    // ends around it are trimmed, as the accepted call below shows.
    for (const char* word : {"share", "SHARE!", "", "S H A R E"}) {
        SCOPED_TRACE(word);
        auto r = c.call("training_photos_set", Json{{"on", true}, {"confirm", word}});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), refusal);
    }
    // Read back through another command, so a refused call that flipped the setting all the same
    // would be noticed.
    EXPECT_EQ(ok("training_consent_disclosure")["photos_on"], false);
    EXPECT_EQ(ok("training_photos_set", Json{{"on", true}, {"confirm", "  SHARE \n"}}), true);
    EXPECT_EQ(ok("training_consent_disclosure")["photos_on"], true);
    EXPECT_TRUE(c.state.settings_copy().training_photos_opt_in);
    // Switching off needs no particular word. The two calls at the end are bad arguments, confirm
    // missing and on given as text, and fail as errors.
    EXPECT_EQ(ok("training_photos_set", Json{{"on", false}, {"confirm", "anything"}}), false);
    EXPECT_EQ(ok("training_consent_disclosure")["photos_on"], false);
    EXPECT_FALSE(c.call("training_photos_set", Json{{"on", true}}));
    EXPECT_FALSE(c.call("training_photos_set", Json{{"on", "yes"}, {"confirm", "SHARE"}}));
}

}  // namespace model_commands_test
