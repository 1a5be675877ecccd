// The shelf check against a fake release shelf on 127.0.0.1: every outcome and sentence of
// the listing, the download of the base file, its proof, the refusal memo, and the adoption.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>

#include "core/text.h"
#include "steward/steward_adapter.h"
#include "steward/steward_consume.h"
#include "support/steward_models.h"

namespace shelf_check_test {

namespace sc = steward_consume;
namespace fs = std::filesystem;
using core::Json;
using testing_support::base_file;
using testing_support::FakeShelf;
using testing_support::Signer;
using testing_support::TempDir;

constexpr int64_t kNow = 1'800'000'000;

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}
const char* const kNothingPublished =
    "Nothing published yet: there is no trained Steward model on the release shelf, so there is nothing for Orrerium "
    "to download. Nothing is wrong, and nothing needs reinstalling. When a model appears, this check will simply start "
    "answering. What Steward knows on this computer is what you taught it.";

class ShelfCheck : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        signer = new Signer();
        other = new Signer();
    }
    static void TearDownTestSuite() {
        delete signer;
        delete other;
    }
    static Signer* signer;
    static Signer* other;
    TempDir tls, home;
    FakeShelf shelf{tls.path()};
    FakeShelf::Use use{shelf};
    Signer::Pin pin{*signer};
    fs::path base = sc::base_dir(home.path());

    void SetUp() override { ASSERT_TRUE(signer->ok() && other->ok()); }

    // A listing document that offers `file` at models/<name>, every check passing.
    Json listing(const std::string& file, const std::string& version, uint64_t seq = 3, const std::string& name = "b.json") {
        return Json{{"manifest_seq", seq},
                    {"expires_at_unix", kNow + 1},
                    {"min_client_version", "0.7.5"},
                    {"rollout_percent", 100},
                    {"deny_hashes", Json::array()},
                    {"artifact",
                     {{"url", shelf.url("/depot/steward/models/" + name)},
                      {"sha256", steward::sha256_hex(file)},
                      {"bytes", file.size()},
                      {"signature", signer->sign(file, false, fmt::format("timestamp:1 manifest_seq:{}", seq))}}},
                    {"model_version", version},
                    {"vocabulary_id", steward_adapter::vocabulary_id()},
                    {"feature_schema_version", 1},
                    {"trained_on_events", 4200},
                    {"trained_at", "2026-04-01"},
                    {"notes", "first"}};
    }
    void publish(const Json& l) { shelf.put("/depot/steward/latest.json", l.dump()); }
    void offer(const std::string& file, const std::string& version, uint64_t seq = 3) {
        publish(listing(file, version, seq));
        shelf.put("/depot/steward/models/b.json", file);
    }
    sc::ShelfCheckOutcome check(int64_t now = kNow) { return sc::check_shelf_in(home.path(), now); }
    int requests_for(const std::string& path) {
        int n = 0;
        for (const auto& r : shelf.log()) n += r.path == path;
        return n;
    }
};
Signer* ShelfCheck::signer = nullptr;
Signer* ShelfCheck::other = nullptr;

TEST_F(ShelfCheck, AdoptsThePublishedBaseAndThenAnswersItIsTheNewest) {
    const std::string file = base_file("2026.1");
    offer(file, "2026.1", 3);
    auto got = check();
    EXPECT_EQ(got.status, "up_to_date") << got.text;
    EXPECT_EQ(got.model_version, "2026.1");
    EXPECT_EQ(got.text, "Steward's shared base model 2026.1 is now in use.");
    EXPECT_EQ(got.to_json(), (Json{{"status", "up_to_date"}, {"model_version", "2026.1"}, {"note", got.text}}));
    auto record = sc::read_installed_record(base);
    ASSERT_TRUE(record);
    EXPECT_EQ(*record, (sc::InstallRecord{3, "2026.1", steward_adapter::vocabulary_id(), 1, steward::sha256_hex(file), kNow}));
    // The shelf check sends no user agent and no version header.
    for (const auto& r : shelf.log()) {
        EXPECT_FALSE(r.has_header("User-Agent"));
        EXPECT_FALSE(r.has_header("X-Steward-Model-Version"));
    }

    shelf.clear_log();
    got = check();
    EXPECT_EQ(got.text, "Steward's shared base model 2026.1 is the newest there is.");
    EXPECT_EQ(requests_for("/depot/steward/models/b.json"), 0);

    // A newer listing with a capital-letter checksum is adopted; the first base becomes previous.
    const std::string second = base_file("2026.2");
    Json l = listing(second, "", 4);
    l["artifact"]["sha256"] = upper(steward::sha256_hex(second));
    publish(l);
    shelf.put("/depot/steward/models/b.json", second);
    got = check();
    EXPECT_EQ(got.text, "Steward's shared base model 2026.2 is now in use.");
    EXPECT_EQ(sc::read_installed_record(base)->sha256, steward::sha256_hex(second));
    EXPECT_EQ((*sc::read_base_file(base, "previous.json"))->version, "2026.1");
    // An older listing afterwards is refused.
    publish(listing(second, "", 2));
    got = check();
    EXPECT_EQ(got.status, "refused");
    EXPECT_EQ(got.text, "the shelf is offering model listing 2 and this computer already holds 4. Orrerium never accepts "
                        "older listing information than it already has \u2014 to go back to an earlier model, use the "
                        "roll-back button, which uses the copy already on this computer.");
}

TEST_F(ShelfCheck, AListingNumberNobodySignedNeverLocksOutTheLaterOnes) {
    // A listing whose file is signed but whose number is not (the listing itself carries no
    // signature): the file is proven and adopted, but the number stays unrecorded.
    const std::string file = base_file("2026.1");
    Json l = listing(file, "2026.1", UINT64_MAX);
    l["artifact"]["signature"] = signer->sign(file);
    publish(l);
    shelf.put("/depot/steward/models/b.json", file);
    EXPECT_EQ(check().text, "Steward's shared base model 2026.1 is now in use.");
    ASSERT_TRUE(sc::read_installed_record(base));
    EXPECT_EQ(sc::read_installed_record(base)->manifest_seq, 0u);
    // Asked again, the same file is known by its checksum: nothing is downloaded twice.
    shelf.clear_log();
    EXPECT_EQ(check().text, "Steward's shared base model 2026.1 is the newest there is.");
    EXPECT_EQ(requests_for("/depot/steward/models/b.json"), 0);

    // The publisher's next listing, numbered 4 and signed as 4, still gets in.
    const std::string second = base_file("2026.2");
    publish(listing(second, "2026.2", 4));
    shelf.put("/depot/steward/models/b.json", second);
    EXPECT_EQ(check().text, "Steward's shared base model 2026.2 is now in use.");
    EXPECT_EQ(sc::read_installed_record(base)->manifest_seq, 4u);

    // A signed number must be the listing's own.
    const std::string third = base_file("2026.3");
    l = listing(third, "2026.3", 10);
    l["artifact"]["signature"] = signer->sign(third, false, "timestamp:1 manifest_seq:9");
    publish(l);
    shelf.put("/depot/steward/models/b.json", third);
    auto got = check();
    EXPECT_EQ(got.status, "refused");
    EXPECT_EQ(got.text, "the model listing calls itself listing 10 but its file was signed as listing \u201c9\u201d. "
                        "Nothing was installed.");
    EXPECT_EQ(sc::read_installed_record(base)->manifest_seq, 4u);
    EXPECT_EQ((*sc::read_base_file(base, "current.json"))->version, "2026.2");
}

TEST_F(ShelfCheck, NothingPublishedUnreadableAndOffline) {
    struct Case {
        const char* what;
        std::string body;
        int status;
        std::string outcome, text;
    };
    const Case cases[] = {
        {"no listing", "", 404, "nothing_published", kNothingPublished},
        {"an empty body", "", 200, "nothing_published", kNothingPublished},
        {"white space, form feed too", " \f\r\n\t", 200, "nothing_published", kNothingPublished},
        {"no artifact", "{\"manifest_seq\": 1}", 200, "nothing_published", kNothingPublished},
        {"artifact null", "{\"artifact\": null}", 200, "nothing_published", kNothingPublished},
        {"null", "null", 200, "refused", "the release shelf answered with something that is not a model listing ("},
        {"cut off", "{", 200, "refused", "the release shelf answered with something that is not a model listing (EOF"},
        {"a member twice", "{\"notes\":\"a\",\"notes\":\"b\"}", 200, "refused",
         "the release shelf answered with something that is not a model listing (duplicate field `notes`"},
        {"a rollout beyond a byte", "{\"rollout_percent\": 256}", 200, "refused",
         "the release shelf answered with something that is not a model listing (invalid value: integer `256`"},
        {"an artifact without a signature", "{\"artifact\": {\"url\": \"x\"}}", 200, "refused",
         "the release shelf answered with something that is not a model listing (missing field `signature`"},
        {"too deep", std::string(200, '[') + std::string(200, ']'), 200, "refused",
         "the release shelf answered with something that is not a model listing ("},
        {"busy", "", 503, "offline",
         "the release shelf answered 503. Orrerium could not find out whether there is an improved Steward."},
        {"too large", "{\"notes\":\"" + std::string(65537 - 12, 'x') + "\"}", 200, "offline",
         "The release shelf offered 65537 bytes, more than the 65536 Orrerium will accept. Nothing was downloaded."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        shelf.put("/depot/steward/latest.json", c.body, c.status);
        const auto got = check();
        EXPECT_EQ(got.status, c.outcome);
        EXPECT_TRUE(got.text.starts_with(c.text)) << got.text;
    }
    EXPECT_FALSE(fs::exists(base)) << "nothing is written for the listing";

    // A listing of exactly the limit is read (and found to offer nothing).
    shelf.put("/depot/steward/latest.json", "{\"notes\":\"" + std::string(65536 - 12, 'x') + "\"}");
    EXPECT_EQ(check().status, "nothing_published");
}

TEST_F(ShelfCheck, EachCheckOfTheListingRefusesBeforeAnyDownload) {
    const std::string file = base_file("2026.1");
    const std::string sha = steward::sha256_hex(file);
    struct Case {
        const char* what;
        std::function<void(Json&)> change;
        std::string text;
    };
    const Case cases[] = {
        {"expired now", [](Json& l) { l["expires_at_unix"] = kNow; },
         fmt::format("this model listing expired (it was good until {}, and it is now {}). An out-of-date pointer is "
                     "how a stale or replayed model looks from here, so Orrerium will not follow it.",
                     kNow, kNow)},
        {"expired long ago", [](Json& l) { l["expires_at_unix"] = -1; }, "this model listing expired (it was good until -1,"},
        {"a newer program", [](Json& l) { l["min_client_version"] = "0.7.6"; },
         "this model needs Orrerium 0.7.6 or newer and this is 0.7.5. Update Orrerium first \u2014 it will pick the model "
         "up afterwards."},
        {"a much newer program", [](Json& l) { l["min_client_version"] = "1.0.0"; }, "this model needs Orrerium 1.0.0 or newer"},
        {"two numbers", [](Json& l) { l["min_client_version"] = "0.8"; },
         "\u201c0.8\u201d is not a version Orrerium understands (it expects three numbers, like 0.5.0)"},
        {"a leading zero", [](Json& l) { l["min_client_version"] = "0.07.5"; }, "\u201c0.07.5\u201d has a leading zero in it."},
        {"too large", [](Json& l) { l["min_client_version"] = "0.18446744073709551616.0"; },
         "\u201c0.18446744073709551616.0\u201d has a number too large to be a version"},
        {"no schema", [](Json& l) { l.erase("feature_schema_version"); },
         "this model was written against Steward feature schema 0 and this build of Orrerium implements 1. Orrerium "
         "would rather hold back a model it cannot read correctly than serve you its guesses."},
        {"no vocabulary", [](Json& l) { l["vocabulary_id"] = "   "; },
         "this model was trained against Steward vocabulary \u201c(none stated)\u201d and this build of Orrerium speaks "
         "\u201c" + steward_adapter::vocabulary_id() + "\u201d. The evidence Orrerium measures and the evidence the model was "
         "taught to weigh are not the same list, so its numbers would be applied to the wrong things. Orrerium is "
         "holding it back rather than guessing; updating Orrerium is what closes the gap."},
        {"another vocabulary", [](Json& l) { l["vocabulary_id"] = "ABCDEF0123456789"; },
         "this model was trained against Steward vocabulary \u201cABCDEF0123456789\u201d"},
        {"paused", [](Json& l) { l["rollout_percent"] = 0; },
         "the trainer has paused this model's rollout, so Orrerium is not installing it. Nothing is wrong here."},
        {"a partial release", [](Json& l) { l["rollout_percent"] = 99; },
         "this model is being released to 99% of installs first, and Orrerium has no way to know whether this computer "
         "is one of them without an identifier it will not invent. It will install when the release reaches everybody."},
        {"withdrawn", [&](Json& l) { l["deny_hashes"] = Json::array({"x", upper(sha)}); },
         "the trainer has withdrawn this model (" + sha.substr(0, 12) +
             "\u2026). Orrerium will not install a model its own publisher has taken back."},
        {"outside models/", [&](Json& l) { l["artifact"]["url"] = shelf.url("/depot/steward/b.json"); },
         "the model listing points somewhere Orrerium does not download from ("},
        {"a climb", [&](Json& l) { l["artifact"]["url"] = shelf.url("/depot/steward/models/../b.json"); },
         "the model listing points somewhere Orrerium does not download from ("},
        {"an escaped climb", [&](Json& l) { l["artifact"]["url"] = shelf.url("/depot/steward/models/%2e%2E/b.json"); },
         "the model listing points somewhere Orrerium does not download from ("},
        {"a twice escaped climb",
         [&](Json& l) { l["artifact"]["url"] = shelf.url("/depot/steward/models/%252e%252e/b.json"); },
         "the model listing points somewhere Orrerium does not download from ("},
        {"a broken escape", [&](Json& l) { l["artifact"]["url"] = shelf.url("/depot/steward/models/b%2.json"); },
         "the model listing points somewhere Orrerium does not download from ("},
        {"another host", [&](Json& l) { l["artifact"]["url"] = "https://relay.example/depot/steward/models/b.json"; },
         "the model listing points somewhere Orrerium does not download from ("},
        {"too large", [](Json& l) { l["artifact"]["bytes"] = 8388609; },
         "the model listing claims a file of 8388609 bytes, and Orrerium will not download a Steward model larger than "
         "8388608. Nothing was downloaded."},
        {"no signature", [](Json& l) { l["artifact"]["signature"] = " \n"; },
         "this model has no signature in the listing. Orrerium will not download a model nobody signed."},
        {"no checksum", [](Json& l) { l["artifact"]["sha256"] = ""; },
         "this model listing carries no checksum. Orrerium will not download a model whose publisher did not say what "
         "it should contain."},
    };
    shelf.put("/depot/steward/models/b.json", file);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Json l = listing(file, "2026.1");
        c.change(l);
        publish(l);
        const auto got = check();
        EXPECT_EQ(got.status, "refused");
        EXPECT_TRUE(got.text.starts_with(c.text)) << got.text;
    }
    EXPECT_EQ(requests_for("/depot/steward/models/b.json"), 0);
    EXPECT_FALSE(fs::exists(base));

    // The edges that pass: a withdrawn hash with a trailing space, a rollout of 255, no
    // minimum version, a size of exactly the limit.
    Json l = listing(file, "2026.1");
    l["deny_hashes"] = Json::array({sha + " "});
    l["rollout_percent"] = 255;
    l.erase("min_client_version");
    l["artifact"]["bytes"] = 8388608;
    publish(l);
    EXPECT_EQ(check().text, "Steward's shared base model 2026.1 is now in use.");
}

TEST_F(ShelfCheck, ARefusedFileIsRememberedForAMonth) {
    const std::string file = base_file("2026.1");
    Json l = listing(file, "2026.1");
    l["artifact"]["signature"] = other->sign(file);
    l.erase("expires_at_unix");
    publish(l);
    shelf.put("/depot/steward/models/b.json", file);
    const std::string bad_signature =
        "the downloaded model's signature does not check out. It is not the model the trainer signed \u2014 it may have "
        "been damaged in transit, or replaced. Nothing was installed.";
    auto got = check();
    EXPECT_EQ(got.status, "refused");
    EXPECT_EQ(got.text, bad_signature);
    auto memo = sc::refusal_memo(base);
    EXPECT_EQ(memo.last, bad_signature);
    EXPECT_EQ(memo.last_at_unix, kNow);
    EXPECT_EQ(memo.denied, (std::map<std::string, int64_t>{{steward::sha256_hex(file), kNow}}));
    EXPECT_FALSE(fs::exists(base / "current.json"));

    shelf.clear_log();
    got = check(kNow + 2591999);
    EXPECT_EQ(got.text, "Orrerium already refused this exact model (" + steward::sha256_hex(file).substr(0, 12) +
                            "\u2026) on this computer and will not download it again for a month. Nothing is wrong with "
                            "your library.");
    EXPECT_EQ(requests_for("/depot/steward/models/b.json"), 0);
    // A month later it is fetched and proven again (and refused again).
    got = check(kNow + 2592000);
    EXPECT_EQ(got.text, bad_signature);
    EXPECT_EQ(requests_for("/depot/steward/models/b.json"), 1);
}

TEST_F(ShelfCheck, TheDownloadedFileIsProvenBeforeItIsAdopted) {
    const std::string file = base_file("2026.1");
    struct Case {
        const char* what;
        std::string served;  // the bytes the shelf sends for the base file
        std::function<void(Json&)> change;
        std::string text;
        bool denied = true;  // the offer's sha256 enters the memo
    };
    const std::string sha = steward::sha256_hex(file);
    const std::string other_file = base_file("2026.9");
    const std::string edited = [&] {
        std::string s = file;
        s.replace(s.find("4200"), 4, "4201");
        return s;
    }();
    auto signed_as = [&](const std::string& bytes) {
        return [&, bytes](Json& l) {
            l["artifact"]["sha256"] = steward::sha256_hex(bytes);
            l["artifact"]["signature"] = signer->sign(bytes);
        };
    };
    const Case cases[] = {
        {"empty", "", signed_as(""), "the download was empty. Nothing was installed."},
        {"another file than listed", other_file,
         [&](Json& l) { l["artifact"]["signature"] = signer->sign(other_file); },
         "the downloaded model does not match the checksum its own listing published (listing said " + sha.substr(0, 12) +
             "\u2026, the file is " + steward::sha256_hex(other_file).substr(0, 12) + "\u2026). Nothing was installed."},
        {"not text", "\xff\xfe{}", signed_as("\xff\xfe{}"), "the downloaded model is not text Orrerium can read. Nothing was installed."},
        {"edited after its checksum", edited, signed_as(edited), "this base model has been truncated or edited: its checksum says "},
        {"another domain", base_file("2026.1", "orrerium.sorts"), signed_as(base_file("2026.1", "orrerium.sorts")),
         "this model was trained for \u201correrium.sorts\u201d, not \u201correrium.sort\u201d (Orrerium's own sorting). "
         "Nothing was installed."},
        {"another version than listed", file, [](Json& l) { l["model_version"] = "2026.0"; },
         "the listing offered model 2026.0 and the file inside says it is 2026.1. Nothing was installed."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(base);
        Json l = listing(file, "2026.1");
        c.change(l);
        publish(l);
        shelf.put("/depot/steward/models/b.json", c.served);
        const auto got = check();
        EXPECT_EQ(got.status, "refused");
        EXPECT_TRUE(got.text.starts_with(c.text)) << got.text;
        const auto memo = sc::refusal_memo(base);
        EXPECT_EQ(memo.last, got.text);
        EXPECT_TRUE(memo.denied.contains(core::ascii_lower(l["artifact"]["sha256"].get<std::string>())));
        EXPECT_FALSE(fs::exists(base / "current.json"));
        EXPECT_FALSE(fs::exists(base / "installed.json"));
    }

    // A file the shelf does not have is recorded without a hash, so the next check asks again.
    fs::remove_all(base);
    publish(listing(file, "2026.1"));
    shelf.remove("/depot/steward/models/b.json");
    auto got = check();
    EXPECT_EQ(got.text, "the model listing points at a file the shelf does not have. Nothing was downloaded.");
    EXPECT_EQ(sc::refusal_memo(base).last, got.text);
    EXPECT_TRUE(sc::refusal_memo(base).denied.empty());
    shelf.put("/depot/steward/models/b.json", "", 500);
    got = check();
    EXPECT_EQ(got.status, "offline");
    EXPECT_EQ(got.text, "the release shelf answered 500. Nothing was downloaded.");

    // Adopting afterwards clears the last refusal and keeps what was denied.
    shelf.put("/depot/steward/models/b.json", file);
    ASSERT_TRUE(sc::write_refusal_memo(base, sc::RefusalMemo{"old", 5, {{"aa", 1}}}));
    EXPECT_EQ(check().status, "up_to_date");
    EXPECT_EQ(sc::refusal_memo(base), (sc::RefusalMemo{std::nullopt, std::nullopt, {{"aa", 1}}}));
}

TEST_F(ShelfCheck, AnAdoptionWhoseRecordCannotBeWrittenKeepsTheBaseBefore) {
    offer(base_file("2026.1"), "2026.1", 3);
    ASSERT_EQ(check().status, "up_to_date");
    offer(base_file("2026.2"), "2026.2", 4);
    // installed.json cannot be replaced: a folder with something in it stands in its way.
    fs::remove(base / "installed.json");
    fs::create_directories(base / "installed.json" / "x");
    const auto got = check();
    EXPECT_EQ(got.status, "refused");
    EXPECT_TRUE(got.text.starts_with("could not finish writing ")) << got.text;
    EXPECT_EQ((*sc::read_base_file(base, "current.json"))->version, "2026.1");
    EXPECT_FALSE(fs::exists(base / "previous.json"));
}

TEST(ShelfCheckShipped, WithTheBuildsEmptyKeyAsksNothing) {
    // The build's own key: this build, like the shipped one, has none.
    ASSERT_FALSE(sc::model_key());
    TempDir tls, home;
    FakeShelf shelf(tls.path());
    FakeShelf::Use use(shelf);
    shelf.put("/depot/steward/latest.json", "{}");
    const auto got = sc::check_shelf_in(home.path(), kNow);
    EXPECT_EQ(got.status, "no_key_pinned");
    EXPECT_EQ(got.text, "No public key pinned: the shared trainer has never published the key a Steward model would be "
                        "signed with, so Orrerium would have no way to tell a real model from one somebody made up. It "
                        "will not download or install one until that key exists, and it did not ask the shelf.");
    EXPECT_TRUE(shelf.log().empty());
}

}  // namespace shelf_check_test

namespace shelf_check_test {

TEST(ShelfCheckOffline, NoConnectionIsOfflineAndWritesNothing) {
    TempDir tls, home;
    Signer signer;
    ASSERT_TRUE(signer.ok());
    Signer::Pin pin(signer);
    std::string origin;
    {
        FakeShelf gone(tls.path());
        origin = gone.origin();
    }
    updater::set_relay_for_tests(updater::RelayEndpoint{origin, (tls.path() / "shelf-ca.pem").string()});
    const auto got = sc::check_shelf_in(home.path(), kNow);
    updater::set_relay_for_tests(std::nullopt);
    EXPECT_EQ(got.status, "offline");
    EXPECT_TRUE(got.text.starts_with("Orrerium could not reach the release shelf (")) << got.text;
    EXPECT_TRUE(got.text.ends_with("). This is what it looks like with no internet connection, and nothing is wrong "
                                   "with your library."))
        << got.text;
    EXPECT_FALSE(fs::exists(sc::base_dir(home.path())));
}

}  // namespace shelf_check_test
