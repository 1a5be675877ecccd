// Updating the program against a fake relay over HTTPS: the relay's own name (no port)
// reached on 127.0.0.1 through libcurl's connect-to list, with a certificate authority the
// test makes, serving a release archive made and signed at test time with a throwaway key
// that the test puts in force as the release key. The commands are called as the page calls
// them.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <iterator>
#include <thread>

#include "command/restart.h"
#include "edition/edition.h"
#include "platform/digest.h"
#include "support/fake_release.h"
#include "support/fake_shelf.h"
#include "support/fake_system.h"
#include "support/program.h"
#include "support/scoped_env.h"
#include "support/vault_env.h"
#include "updates/staging.h"
#include "updates/update_check.h"
#include "updates/update_commands.h"
#include "updates/updater.h"
#include "updates/versions.h"

namespace release_test {

namespace fs = std::filesystem;
using core::Json;
using testing_support::FakeShelf;
using testing_support::SodiumSigner;
using testing_support::TempDir;

// The shelf's certificate is made for this name, and the Host header of a request is compared with
// it, so the certificate, the addresses and that check must all draw on this one constant. The
// origin built from it carries no port, so requests mean port 443, which a connect-to entry then
// leads elsewhere.
constexpr const char* kHost = "relay.orrerium.test";
const std::string kOrigin = std::string("https://") + kHost;

// Reads the file as raw bytes. A file that is not there reads as an empty string, with no failure
// of its own, so a comparison with text that is not empty also proves the file exists.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Member order matters here: the shelf is built from the folder in tls, and use from the shelf, so
// each must be declared before what takes it. Destruction runs the other way, so the shelf goes
// before the folder it was given, and the commands go before the home they ran in.
class Release : public ::testing::Test {
  protected:
    testing_support::TempHome home;
    testing_support::Commands c;
    TempDir tls, program;
    FakeShelf shelf{tls.path(), std::string("DNS:") + kHost};
    FakeShelf::Use use{shelf, kHost};
    SodiumSigner signer;
    // Version 0.8.0 is newer than the running 0.7.5, so it can be offered and installed as it
    // stands. A test that puts another version's archive here must publish and sign it under that
    // version itself, since publish_good says 0.8.0 whatever this holds.
    std::string archive = testing_support::release_archive("0.8.0");

    void SetUp() override {
        updater::set_update_key_for_tests(signer.public_key());
        update_commands::set_program_dir_for_tests(program.path());
    }
    // The key, the program folder and the restart program are held outside the fixture, so they
    // would outlive a test that did not give them back. For the key, nullopt ends the override,
    // while an empty string is an override too: it means a build with no release key.
    void TearDown() override {
        updater::set_update_key_for_tests(std::nullopt);
        update_commands::set_program_dir_for_tests(std::nullopt);
        command::set_restart_program(std::nullopt);
    }
    // Downloads wait in the vendor's folder of the XDG data home, not in the data home.
    fs::path updates() const { return home.home() / ".local/share" / "Tiberon Works" / "Orrerium" / "updates"; }
    // Applied versions live under the data home, apart from the downloads. Tests look for this
    // folder to tell whether an install got as far as unpacking.
    fs::path versions() const { return home.data_home() / "programs"; }
    // Calls a command that is expected to succeed. A failure is recorded and null comes back, so
    // the test runs on; a command may also answer null on success, and only the recorded failure
    // tells the two apart. A command that should be refused goes through c.call instead, where its
    // error can be read.
    Json ok(const std::string& name, Json args = Json::object()) {
        auto a = c.call(name, std::move(args));
        EXPECT_TRUE(a) << name << ": " << (a ? "" : a.error());
        return a ? *a : Json();
    }
    // The file name comes from the updater's own naming function, so the address in a listing, the
    // path on the shelf and the name of the staged file agree for a given version.
    std::string archive_url(const std::string& version = "0.8.0") const {
        return kOrigin + "/depot/orrerium/releases/" + updater::release_archive_name(version);
    }
    // The shelf offers `version` with the archive and a signature of `signed_bytes`.
    Json publish(const std::string& version, const std::string& body, const std::string& signature) {
        // Body and signature are separate arguments and are not compared here, so a test can
        // publish a pair that does not match. A second call for the same version replaces both the
        // archive and the listing.
        shelf.put("/depot/orrerium/releases/" + updater::release_archive_name(version), body);
        Json listing{{"version", version},
                     {"notes", "Faster imports."},
                     {"platforms", {{"linux-x86_64", {{"url", archive_url(version)}, {"signature", signature}}}}}};
        shelf.put("/depot/orrerium/latest.json", listing.dump());
        // The offer in the form update_stage takes, so staging can be tested with no check before
        // it. The listing above has no publication date, which an offer carries as null.
        return Json{{"version", version}, {"url", archive_url(version)}, {"signature", signature}, {"notes", "Faster imports."},
                    {"pub_date", nullptr}};
    }
    // The signature covers the archive's bytes and also carries a comment naming the version.
    // Staging looks at both, so bytes signed correctly under another version's comment are refused
    // all the same.
    Json publish_good() { return publish("0.8.0", archive, signer.sign(archive, SodiumSigner::release_comment("0.8.0"))); }
    Json check(bool force) { return ok("update_check", Json{{"force", force}}); }
};

// A new home holds no stamp, so even an unforced check is due and goes to the shelf. The second
// one is answered from the stamp alone, which the request log shows by staying at one entry until
// a check is forced.
TEST_F(Release, CheckAnswersAvailableThenNotDueAndSendsNothingOfItsOwn) {
    const Json offer = publish_good();
    Json j = check(false);
    ASSERT_EQ(j["status"], "available") << j.dump();
    EXPECT_EQ(j["offer"]["version"], "0.8.0");
    EXPECT_EQ(j["offer"]["url"], archive_url());
    EXPECT_EQ(j["offer"]["pub_date"], nullptr);
    EXPECT_EQ(j["offer"]["signature"], offer["signature"]);
    ASSERT_EQ(shelf.log().size(), 1u);
    EXPECT_EQ(shelf.log()[0].path, "/depot/orrerium/latest.json");
    EXPECT_FALSE(shelf.log()[0].has_header("User-Agent"));
    // The request reached the relay by its own name.
    EXPECT_EQ(shelf.log()[0].header("Host"), kHost);
    // Kept so that the answer of the next check can be compared with it exactly, whatever the
    // clock says by then.
    const auto stamp = update_check::read_stamp(updates());
    ASSERT_TRUE(stamp);

    j = check(false);
    EXPECT_EQ(j["status"], "not_due");
    EXPECT_EQ(j["last_check_unix"], *stamp);
    // A day is 24 * 3600 = 86400 seconds, the same interval the disclosure gives as 24 hours. A
    // stamp of 1000 would make the next check due at 87400.
    EXPECT_EQ(j["next_due_unix"], *stamp + 86400);
    EXPECT_EQ(shelf.log().size(), 1u);
    const Json d = ok("update_disclosure");
    EXPECT_EQ(d["manifest_url"], kOrigin + "/depot/orrerium/latest.json");
    EXPECT_EQ(d["interval_hours"], 24);
    EXPECT_TRUE(d["sentence"].get<std::string>().starts_with("Checking for a new version of Orrerium. Once a day, Orrerium asks " +
                                                             kOrigin + " for one small file"));
    // Asking now goes to the shelf whatever the stamp says.
    EXPECT_EQ(check(true)["status"], "available");
    EXPECT_EQ(shelf.log().size(), 2u);
}

// The cases run one after another on one shelf and one home, each leaving its listing for the next
// to replace. The checks are forced, because the stamp left by the first would otherwise make the
// later ones answer not_due without looking at their listing.
TEST_F(Release, CheckOutcomesOfTheListing) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        const char* status;
        std::string text;  // the start of the sentence
    };
    // A real signature over the real archive, so a case that uses it is turned down for the one
    // thing wrong in its listing and not for its signature.
    const std::string sig = signer.sign(archive, SodiumSigner::release_comment("0.8.0"));
    auto listing = [&](Json j) { shelf.put("/depot/orrerium/latest.json", j.dump()); };
    // The first case relies on nothing having been published by an earlier one. The oversized
    // listing is 65537 spaces, one byte over the limit of 65536. A short blank answer counts as
    // not published, so the offline status expected here shows that the size is judged before the
    // content.
    const Case cases[] = {
        {"nothing on the shelf", [&] { shelf.remove("/depot/orrerium/latest.json"); }, "not_published",
         "Orrerium asked the release shelf and found nothing published there yet"},
        {"an empty answer", [&] { shelf.put("/depot/orrerium/latest.json", " \n"); }, "not_published",
         "Orrerium asked the release shelf and found nothing"},
        {"the running version", [&] { listing(Json{{"version", updater::kRunningVersion}}); }, "up_to_date", ""},
        {"an older version", [&] { listing(Json{{"version", "0.7.4"}}); }, "regression", ""},
        {"no build for Linux", [&] {
             listing(Json{{"version", "0.8.0"}, {"platforms", {{"windows-x86_64", {{"url", archive_url()}, {"signature", sig}}}}}});
         }, "platform_missing", "Version 0.8.0 is published, but not for this kind of computer (linux-x86_64)."},
        {"a blank signature", [&] {
             // Two spaces count as no signature at all. The platform is listed, so the answer is
             // malformed and not platform_missing.
             listing(Json{{"version", "0.8.0"}, {"platforms", {{"linux-x86_64", {{"url", archive_url()}, {"signature", "  "}}}}}});
         }, "malformed", "Version has no signature in the release listing."},
        {"an address off the shelf", [&] {
             listing(Json{{"version", "0.8.0"},
                          {"platforms", {{"linux-x86_64", {{"url", "https://elsewhere.test/x.tar.gz"}, {"signature", sig}}}}}});
         }, "malformed", "The release listing points somewhere Orrerium does not download from"},
        {"a leading zero", [&] { listing(Json{{"version", "0.8.01"}}); }, "malformed", "\u201c0.8.01\u201d has a leading zero"},
        {"not a listing", [&] { shelf.put("/depot/orrerium/latest.json", "{\"version\": 8}"); }, "malformed",
         "The release shelf answered with something that is not a release listing"},
        {"a listing too large", [&] { shelf.put("/depot/orrerium/latest.json", std::string(65537, ' ')); }, "offline",
         "The release shelf offered 65537 bytes, more than the 65536"},
        {"a server error", [&] { shelf.put("/depot/orrerium/latest.json", "no", 503); }, "offline",
         "The release shelf answered 503."},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        k.arrange();
        const Json j = check(true);
        EXPECT_EQ(j["status"], k.status) << j.dump();
        if (!k.text.empty()) {
            // Some statuses explain themselves under note and others under reason. The answer is
            // const, and reading a missing key of a const Json is undefined, so a case whose
            // status carries neither must leave its text empty to keep out of this block.
            const Json& t = j.contains("note") ? j["note"] : j["reason"];
            EXPECT_TRUE(t.get<std::string>().starts_with(k.text)) << t;
        }
    }
}

// A shelf that sends its listing one byte now and then never falls silent long enough for the
// silence limit: the deadline on the whole request ends the check (here shortened to keep
// the test quick), and the check says it could not reach the shelf.
TEST_F(Release, AShelfThatDripsItsListingIsLeftAtTheRequestsDeadline) {
    // Against a drip of one byte every 50 ms, 400 ms allows about eight spaces out of forty, so
    // the deadline falls well inside the body and no single pause comes near it.
    updater::set_request_deadline_for_tests(std::chrono::milliseconds(400));
    // The flag and the counter are shared between the test and the shelf's thread, which runs the
    // provider below, so both are atomic.
    std::atomic<bool> done{false};
    std::atomic<int> drops{0};
    // Forty spaces over two seconds, then the end: waited out, it would read as nothing published.
    shelf.on("/depot/orrerium/latest.json", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/json", [&](size_t, httplib::DataSink& sink) {
            // Returning false makes the server give the response up, so the drip stops soon after
            // the test has its answer.
            if (done.load()) return false;
            // The count rises before the comparison: calls 1 to 40 each send one space, and the
            // 41st ends the body. Forty pauses of 50 ms make the two seconds.
            if (++drops > 40) {
                sink.done();
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return sink.write(" ", 1);
        });
    });
    const Json j = check(true);
    done = true;
    // The deadline is put back before the answer is looked at, so that it does not reach later
    // requests however the expectations turn out.
    updater::set_request_deadline_for_tests(std::nullopt);
    EXPECT_EQ(j["status"], "offline") << j.dump();
    EXPECT_TRUE(j["reason"].get<std::string>().starts_with("Orrerium could not reach the release shelf (")) << j;
}

TEST_F(Release, CheckIsOfflineWithoutTheRelayAndDisabledWhenSwitchedOff) {
    publish_good();
    // A connect-to entry reads name:port:address:port. This one leads the relay's port 443 to port
    // 1 of this computer and not to the shelf, so the connection fails. The name and the
    // certificate authority stay right, which leaves the connection as the only thing that can go
    // wrong.
    updater::set_relay_for_tests(updater::RelayEndpoint{kOrigin, shelf.authority().ca_file.string(),
                                                        {std::string(kHost) + ":443:127.0.0.1:1"}});
    Json j = check(true);
    EXPECT_EQ(j["status"], "offline");
    EXPECT_TRUE(j["reason"].get<std::string>().starts_with("Orrerium could not reach the release shelf (")) << j;
    // A failed attempt also waits a day before the next unforced one.
    EXPECT_EQ(check(false)["status"], "not_due");

    // The settings are handed out as a copy, so changing the field has no effect until the whole
    // set is put back with replace_settings.
    auto s = c.state.settings_copy();
    s.auto_update_check = false;
    c.state.replace_settings(s);
    // The failed attempt above left a stamp. With it gone, the file check at the end can show that
    // a switched-off check writes none. The check is forced, so the switch is also seen to outrank
    // force.
    fs::remove(updates() / "check-stamp.json");
    j = check(true);
    EXPECT_EQ(j["status"], "disabled");
    EXPECT_EQ(j["note"],
              "Automatic update checks are switched off, so Orrerium did not ask. Turn them back on at Settings \u2192 What "
              "leaves this computer \u2192 Checking for updates.");
    EXPECT_FALSE(fs::exists(updates() / "check-stamp.json"));
}

TEST_F(Release, StageWritesOnlyWhatVerifiesAndMinisignAgrees) {
    const Json offer = publish_good();
    // Debian's minisign verifies the signature our throwaway key made over the same bytes.
    {
        TempDir d;
        // Both streams are temporaries that close at the end of their own statement, so the two
        // files are complete before minisign reads them. It is given only the archive's name and
        // looks for the signature beside it, under that name with .minisig added.
        std::ofstream(d.path() / "a.tar.gz", std::ios::binary) << archive;
        std::ofstream(d.path() / "a.tar.gz.minisig", std::ios::binary) << offer["signature"].get<std::string>();
        const std::string cmd = "minisign -V -q -P '" + signer.public_key() + "' -m '" + (d.path() / "a.tar.gz").string() +
                                "' >/dev/null 2>&1";
        // Zero comes back only when the shell ran and minisign accepted the signature, so this
        // test needs minisign installed.
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
    struct Refusal {
        const char* what;
        Json offer;
        std::string body;  // what the shelf serves instead of the archive
        const char* status;
        std::string reason_start;
    };
    // The same bytes under a signature whose comment names 0.6.0. This also leaves the shelf's
    // listing with that signature, and the good offer still stages further down: staging works
    // from the signature in the offer it is handed.
    Json older = publish("0.8.0", archive, signer.sign(archive, SodiumSigner::release_comment("0.6.0")));
    std::string tampered = archive;
    // One bit flipped in the middle leaves the length as it was, so only the signature can tell
    // this body from the real one.
    tampered[tampered.size() / 2] ^= 0x01;
    // This offer and the next keep the good signature and the good archive and change one field
    // each, so the refusal has to come from that field.
    Json same = offer;
    same["version"] = updater::kRunningVersion;
    Json bad_name = offer;
    bad_name["url"] = kOrigin + "/depot/orrerium/releases/setup.sh.tar.gz";
    const Refusal refusals[] = {
        {"a tampered body", offer, tampered, "bad_signature", "The downloaded file's signature does not check out"},
        {"an older release's signature", older, archive, "bad_signature",
         "The downloaded file is signed, but its signature does not say it is version 0.8.0"},
        {"the running version", same, archive, "refused", "Version 0.7.5 is not newer than the 0.7.5 you are running"},
        {"a script's name", bad_name, archive, "refused", "The release listing names a file Orrerium will not download"},
        {"an empty body", offer, "", "refused", "The download was empty."},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.what);
        // The body is set anew for each case, because the offers share one archive address except
        // for the one with the script's name.
        shelf.put("/depot/orrerium/releases/" + updater::release_archive_name("0.8.0"), r.body);
        const Json j = ok("update_stage", Json{{"offer", r.offer}});
        EXPECT_EQ(j["status"], r.status) << j.dump();
        EXPECT_TRUE(j["reason"].get<std::string>().starts_with(r.reason_start)) << j["reason"];
        // Nothing was written: no version folder, no record.
        EXPECT_FALSE(fs::exists(updates() / "0.8.0"));
        EXPECT_FALSE(fs::exists(updates() / "pending.json"));
    }

    // A build that trusts no release key downloads nothing.
    updater::set_update_key_for_tests("");
    // The refusals above have already made requests. Emptying the log first lets the empty log
    // below prove that a build without a key is refused before anything is fetched.
    shelf.clear_log();
    Json none = ok("update_stage", Json{{"offer", offer}});
    EXPECT_EQ(none["status"], "refused");
    EXPECT_TRUE(none["reason"].get<std::string>().starts_with("This copy of Orrerium was built without a release key")) << none;
    EXPECT_TRUE(shelf.log().empty());
    updater::set_update_key_for_tests(signer.public_key());

    // The last refusal left an empty body at this address, so the archive has to be put back
    // before a staging can succeed.
    shelf.put("/depot/orrerium/releases/" + updater::release_archive_name("0.8.0"), archive);
    const fs::path staged = updates() / "0.8.0" / updater::release_archive_name("0.8.0");
    // Links planted under every name the staging could have written through lead to a file
    // of the user's; the staging goes around them and the file keeps its bytes.
    TempDir victim_dir;
    const fs::path victim = victim_dir / "IMG_0001.jpg";
    std::ofstream(victim, std::ios::binary) << "the photo's own bytes";
    // The version's folder is made as a real folder here, so that a link can be planted inside it.
    // A link in place of the folder itself is another matter, with a test of its own.
    fs::create_directories(staged.parent_path());
    const std::vector<fs::path> planted{fs::path(staged.string() + ".part"), updates() / "pending.tmp",
                                        updates() / "pending.json.tmp"};
    for (const auto& link : planted) fs::create_symlink(victim, link);
    const Json j = ok("update_stage", Json{{"offer", offer}});
    ASSERT_EQ(j["status"], "staged") << j.dump();
    EXPECT_EQ(slurp(victim), "the photo's own bytes");
    // Each name must still be a link: the staging neither wrote through it nor replaced it with a
    // file. Removing it takes the link and not the photo, and clears the name, so the check below
    // that no .part file is left speaks of the staging alone.
    for (const auto& link : planted) {
        EXPECT_TRUE(fs::is_symlink(link)) << link;
        fs::remove(link);
    }
    EXPECT_EQ(j["staged"]["installer_path"], staged.string());
    EXPECT_EQ(j["staged"]["bytes"], archive.size());
    EXPECT_EQ(slurp(staged), archive);
    EXPECT_FALSE(fs::exists(staged.string() + ".part"));
    // The record on disk is the same object the command answered, so what update_pending reads
    // later is what the page was told.
    EXPECT_EQ(Json::parse(slurp(updates() / "pending.json")), j["staged"]);

    // An argument that is not an offer is refused by the command layer.
    auto bad = c.call("update_stage", Json{{"offer", Json{{"version", "0.8.0"}}}});
    // The offer has its version but no url, and the error names that first missing field. This is
    // a failed command, unlike the refusals above, which are successful answers with a status.
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("invalid args `offer` for command `update_stage`: missing field `url`")) << bad.error();
}

TEST_F(Release, AVersionFolderThatIsALinkIsNeverWrittenThrough) {
    // A link planted at the version's folder leads to a folder of the user's: the download is
    // not written there, nothing is recorded, and the user's folder keeps only its own file.
    const Json offer = publish_good();
    TempDir victim_dir;
    std::ofstream(victim_dir / "IMG_0001.jpg", std::ios::binary) << "the photo's own bytes";
    // Nothing has been staged in this home yet, so the updates folder has to be made before a link
    // can be put in it.
    fs::create_directories(updates());
    fs::create_directory_symlink(victim_dir.path(), updates() / "0.8.0");
    const Json j = ok("update_stage", Json{{"offer", offer}});
    // The offer and the archive are both good here, so the status is write_failed and not one of
    // the refusals: what stops the staging is the place it would write to.
    EXPECT_EQ(j["status"], "write_failed") << j.dump();
    EXPECT_NE(j["reason"].get<std::string>().find("a link stands in its place"), std::string::npos) << j.dump();
    // Counting the entries catches a file written under any name, which a look for the archive's
    // own name would miss.
    EXPECT_EQ(std::distance(fs::directory_iterator(victim_dir.path()), fs::directory_iterator()), 1);
    EXPECT_EQ(slurp(victim_dir / "IMG_0001.jpg"), "the photo's own bytes");
    EXPECT_FALSE(fs::exists(updates() / "pending.json"));
    EXPECT_TRUE(fs::is_symlink(updates() / "0.8.0"));
}

TEST_F(Release, PendingIsReadyThenCorruptAfterAByteChangesAndDiscardDeletes) {
    EXPECT_EQ(ok("update_pending")["status"], "none");
    EXPECT_EQ(ok("update_apply")["status"], "nothing_staged");
    ASSERT_EQ(ok("update_stage", Json{{"offer", publish_good()}})["status"], "staged");
    const fs::path staged = updates() / "0.8.0" / updater::release_archive_name("0.8.0");
    Json j = ok("update_pending");
    ASSERT_EQ(j["status"], "ready") << j.dump();
    EXPECT_EQ(j["staged"]["version"], "0.8.0");

    // The changed archive has the same length as the real one, so a size comparison alone would
    // pass it and the digest has to find the difference.
    std::string flipped = archive;
    flipped[10] ^= 0x20;
    std::ofstream(staged, std::ios::binary | std::ios::trunc) << flipped;
    j = ok("update_pending");
    EXPECT_EQ(j["status"], "corrupt");
    EXPECT_EQ(j["reason"], "The staged update no longer matches what Orrerium verified when it downloaded it. Nothing was installed.");
    EXPECT_EQ(ok("update_apply")["status"], "refused");
    // The versions folder is still missing after the apply, so the staged file was checked again
    // before anything was unpacked.
    EXPECT_FALSE(fs::exists(versions()));

    // The byte is added to the file already changed, so now both its size and its digest are
    // wrong. The sentence speaks of the size, which shows that it is compared first: an archive of
    // 5000 bytes would be reported as 5001 where 5000 was expected.
    std::ofstream(staged, std::ios::binary | std::ios::app) << "x";
    EXPECT_EQ(ok("update_pending")["reason"],
              "The staged update is " + std::to_string(archive.size() + 1) + " bytes but should be " +
                  std::to_string(archive.size()) + ". Nothing was installed.");

    // The version folder swapped for a link elsewhere: refused, and discard keeps the record.
    TempDir elsewhere;
    // A rename cannot cross file systems, so the two temporary folders have to lie on the same
    // one. The moved archive is still the damaged one, yet the reason given next is the link, so
    // where the folder leads is settled before the file is judged.
    fs::rename(updates() / "0.8.0", elsewhere.path() / "moved");
    fs::create_directory_symlink(elsewhere.path() / "moved", updates() / "0.8.0");
    EXPECT_EQ(ok("update_pending")["reason"],
              "The folder holding the downloaded update now points somewhere else, so Orrerium will not run it. Nothing "
              "was installed; download the update again.");
    auto refused = c.call("update_discard");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("Orrerium refused to delete \u201c")) << refused.error();
    // A refused discard must change nothing: the record stays, and the archive behind the link is
    // still there.
    EXPECT_TRUE(fs::exists(updates() / "pending.json"));
    EXPECT_TRUE(fs::exists(elsewhere.path() / "moved" / updater::release_archive_name("0.8.0")));

    // This removes the link and not what it leads to, which frees the name for the real folder to
    // come back. The staging that follows finds the damaged archive in place and replaces it with
    // a good one.
    fs::remove(updates() / "0.8.0");
    fs::rename(elsewhere.path() / "moved", updates() / "0.8.0");
    ASSERT_EQ(ok("update_stage", Json{{"offer", publish_good()}})["status"], "staged");
    EXPECT_EQ(ok("update_discard"), nullptr);
    EXPECT_FALSE(fs::exists(updates() / "pending.json"));
    EXPECT_FALSE(fs::exists(staged));
    EXPECT_EQ(ok("update_pending")["status"], "none");
}

TEST_F(Release, PendingRecordsThatCannotBeTrusted) {
    fs::create_directories(updates());
    std::ofstream(updates() / "pending.json") << "not json";
    Json j = ok("update_pending");
    EXPECT_EQ(j["status"], "corrupt");
    EXPECT_TRUE(j["reason"].get<std::string>().starts_with("Orrerium could not read its own update record (")) << j;
    // An unreadable record cannot say which archive it belongs to, but discarding must still
    // remove it, or the corrupt answer would return at each look.
    EXPECT_EQ(ok("update_discard"), nullptr);
    EXPECT_FALSE(fs::exists(updates() / "pending.json"));

    // The fields are filled by position, so a field added or moved in StagedUpdate shifts these
    // values. The path leads nowhere on purpose: the answer is already_applied and not corrupt, so
    // the version is compared with the running one before the file is looked for.
    staging::StagedUpdate s{"0.7.5", "Orrerium_0.7.5_linux-x86_64.tar.gz", "/nowhere", 1, "00", 0, "sig"};
    ASSERT_TRUE(staging::write_pending(updates(), s));
    j = ok("update_pending");
    EXPECT_EQ(j, (Json{{"status", "already_applied"}, {"staged_version", "0.7.5"}, {"running", "0.7.5"}}));

    // A record of an earlier version, without a signature, is removed with its archive.
    fs::create_directories(updates() / "0.9.0");
    std::ofstream(updates() / "0.9.0" / "Orrerium_0.9.0_linux-x86_64.tar.gz") << "old";
    // The size of 3 is that of the text "old" just written, so it is not what gives the record
    // away. The empty signature at the end is what marks it as an earlier version's.
    s = {"0.9.0", "Orrerium_0.9.0_linux-x86_64.tar.gz", (updates() / "0.9.0" / "Orrerium_0.9.0_linux-x86_64.tar.gz").string(),
         3, "00", 0, ""};
    ASSERT_TRUE(staging::write_pending(updates(), s));
    EXPECT_TRUE(ok("update_pending")["reason"].get<std::string>().starts_with("This update was downloaded by an earlier version"));
    EXPECT_FALSE(fs::exists(updates() / "pending.json"));
    EXPECT_FALSE(fs::exists(updates() / "0.9.0"));

    // Repeated keys and missing ones do not read.
    EXPECT_FALSE(staging::parse_staged_update(R"({"version":"1.0.0","version":"1.0.0"})"));
    // This record lacks, among others, the bytes key, without which the size of a staged archive
    // could not be compared.
    EXPECT_FALSE(staging::parse_staged_update(R"({"version":"1.0.0","file_name":"a.tar.gz","installer_path":"x","blake3":"0","staged_at_unix":0})"));
}

TEST_F(Release, AnAppliedUpdateIsStartedByTheRestartAndEveryStartAfterIt) {
    EXPECT_FALSE(fs::exists(home.data_home() / "updates"));
    ASSERT_EQ(ok("update_stage", Json{{"offer", publish_good()}})["status"], "staged");
    EXPECT_TRUE(fs::exists(updates() / "pending.json"));
    EXPECT_FALSE(fs::exists(home.data_home() / "updates"));  // never into the data home under Pictures

    // Installing unpacks the release among the applied versions, puts it in force and names it
    // for the restart.
    const Json j = ok("update_apply");
    ASSERT_EQ(j["status"], "launched") << j.dump();
    // The release unpacks into a folder named after its version, and the links in front of it
    // decide which one is in force. Putting another version in force changes a link and leaves the
    // files of the earlier one alone.
    const fs::path program_file = versions() / "orrerium-0.8.0" / "orrerium";
    EXPECT_EQ(j["program"], program_file.string());
    EXPECT_EQ(command::restart_program(), program_file);
    struct stat st {};
    ASSERT_EQ(::stat(program_file.c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR);
    EXPECT_EQ(slurp(versions() / "orrerium-0.8.0" / "share" / "NOTES.txt"), "Orrerium 0.8.0\n");
    // The link is relative, a bare folder name beside it, so it holds if the data home is moved.
    // The check for previous that follows asks about the link itself, because a plain exists
    // follows links and would call a dangling one absent.
    EXPECT_EQ(fs::read_symlink(versions() / "current"), "orrerium-0.8.0");
    EXPECT_FALSE(fs::exists(fs::symlink_status(versions() / "previous")));
    // The stable entry a launcher starts leads to the version in force.
    EXPECT_EQ(fs::read_symlink(home.data_home() / "orrerium"), fs::path("programs") / "current" / "orrerium");
    // Following the whole chain, from the stable entry through current to the version's folder,
    // has to end at the real program; comparing the links' texts alone would not show that they
    // resolve.
    EXPECT_EQ(fs::canonical(home.data_home() / "orrerium"), fs::canonical(program_file));
    EXPECT_TRUE(fs::is_empty(program.path()));  // nothing beside the running program

    // Pressed again before the restart, the install takes the release already unpacked.
    command::set_restart_program(std::nullopt);
    // The restart program was cleared just above, so finding it set again proves this second apply
    // named it. The release's folder is already there, and the apply succeeds because it holds
    // this very release.
    const Json again = ok("update_apply");
    EXPECT_EQ(again["status"], "launched") << again.dump();
    EXPECT_EQ(command::restart_program(), program_file);

    // The first restart runs 0.8.0, which finds its own update applied and clears it.
    versions::clear_applied_update(updates(), "0.8.0");
    // Clearing takes the record and the download but leaves the unpacked version, which the
    // program still has to start from.
    EXPECT_FALSE(fs::exists(updates() / "pending.json"));
    EXPECT_FALSE(fs::exists(updates() / "0.8.0"));
    EXPECT_EQ(ok("update_pending")["status"], "none");
    EXPECT_EQ(ok("update_apply")["status"], "nothing_staged");

    // The next start of the program first installed (0.7.5) hands over to 0.8.0, again and
    // again; 0.8.0 itself starts as it is, and so does any start told to stay.
    EXPECT_EQ(versions::newer_applied_program(versions(), "0.7.5"), program_file);
    // The same question asked twice must get the same answer, since each start of the first
    // installed program asks it anew and asking must not use the update up.
    EXPECT_EQ(versions::newer_applied_program(versions(), "0.7.5"), program_file);
    EXPECT_EQ(versions::newer_applied_program(versions(), "0.8.0"), std::nullopt);
    // A program newer than the version in force is not handed back to an older one, and the line
    // above shows that an equal version is not handed over to itself.
    EXPECT_EQ(versions::newer_applied_program(versions(), "0.9.1"), std::nullopt);
    {
        testing_support::ScopedEnv stay(versions::kStay, "1");
        EXPECT_EQ(versions::newer_applied_program(versions(), "0.7.5"), std::nullopt);
    }

    // Two later releases: the one before is kept for going back, no more.
    for (const std::string version : {"0.9.0", "1.0.0"}) {
        SCOPED_TRACE(version);
        // This process still runs as 0.7.5, so both versions count as newer. After 0.9.0, current
        // is 0.9.0 and previous is 0.8.0; after 1.0.0 they are 1.0.0 and 0.9.0, no link names
        // 0.8.0 any more and its folder is gone.
        archive = testing_support::release_archive(version);
        ASSERT_EQ(ok("update_stage", Json{{"offer", publish(version, archive,
                                                             signer.sign(archive, SodiumSigner::release_comment(version)))}})["status"],
                  "staged");
        ASSERT_EQ(ok("update_apply")["status"], "launched");
        // This does what the new version would do at its first start, so the next round begins
        // with nothing staged.
        versions::clear_applied_update(updates(), version);
    }
    EXPECT_EQ(fs::read_symlink(versions() / "current"), "orrerium-1.0.0");
    EXPECT_EQ(fs::read_symlink(versions() / "previous"), "orrerium-0.9.0");
    EXPECT_FALSE(fs::exists(versions() / "orrerium-0.8.0"));
    EXPECT_EQ(versions::newer_applied_program(versions(), "0.7.5"), versions() / "orrerium-1.0.0" / "orrerium");

    // A folder of that name that holds something else is never taken for the release.
    fs::create_directories(versions() / "orrerium-2.0.0");
    // The folder just made is empty, unlike the one of 0.8.0 that was accepted when the install
    // was pressed twice. The download itself is good, so the staging succeeds and only the apply
    // can notice.
    archive = testing_support::release_archive("2.0.0");
    ASSERT_EQ(ok("update_stage", Json{{"offer", publish("2.0.0", archive,
                                                         signer.sign(archive, SodiumSigner::release_comment("2.0.0")))}})["status"],
              "staged");
    const Json taken = ok("update_apply");
    EXPECT_EQ(taken["status"], "launch_failed");
    EXPECT_NE(taken["reason"].get<std::string>().find("is already there"), std::string::npos) << taken;
    // The failed apply leaves the version in force where it was, so the next start still finds a
    // program that works.
    EXPECT_EQ(fs::read_symlink(versions() / "current"), "orrerium-1.0.0");
}

TEST(ReleaseStart, TheProgramFirstInstalledStartsTheVersionInForce) {
    // The real program, started twice as a menu entry would start it, with 0.8.0 applied: each
    // start is the new version's (its stand-in writes what it was started with).
    testing_support::TempDir home;
    // There is no fixture here: the started program works out its data home from the home folder
    // it is given, so this path has to match the one it arrives at.
    const fs::path data_home = home.path() / ".local" / "share" / "Orrerium";
    const fs::path folder = data_home / "programs" / "orrerium-0.8.0";
    auto unpacked = staging::unpack_release(testing_support::release_archive("0.8.0"), folder.parent_path(), "0.8.0");
    ASSERT_TRUE(unpacked) << unpacked.error();
    ASSERT_TRUE(versions::make_current(folder.parent_path(), "orrerium-0.8.0"));
    const fs::path mark = home.path() / "mark";
    // Set in this process so that the started programs inherit it. The released program writes its
    // version and its arguments to the file named here, which is how the test learns which of the
    // two ran.
    testing_support::ScopedEnv marked("ORRERIUM_TEST_MARK", mark.string());
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        // Without this the second round could pass on the mark the first one left.
        fs::remove(mark);
        auto p = testing_support::start_program(home.path(), {"--list-commands"});
        ASSERT_GT(p.pid, 0);
        // The mark is complete only once the program has ended, so the wait comes before the read.
        EXPECT_EQ(testing_support::wait_exit(p.pid), 0);
        EXPECT_EQ(slurp(mark), "0.8.0 --list-commands\n");
        std::fclose(p.out);
        ::close(p.err_fd);
    }
    // Told to stay, the program first installed starts itself: going back is starting it so.
    fs::remove(mark);
    testing_support::ScopedEnv stay(versions::kStay, "1");
    auto p = testing_support::start_program(home.path(), {"--list-commands"});
    // The program told to stay writes its commands to its output and leaves no mark, so a first
    // line together with a missing mark shows that the first installed program ran, and not the
    // released one.
    const std::string first = testing_support::read_line(p.out);
    EXPECT_EQ(testing_support::wait_exit(p.pid), 0);
    EXPECT_FALSE(first.empty());
    EXPECT_FALSE(fs::exists(mark));
    std::fclose(p.out);
    ::close(p.err_fd);
}

TEST_F(Release, HostileArchivesUnpackNothing) {
    using testing_support::tar_gz;
    struct Case {
        const char* what;
        std::string archive;
        std::string why;
    };
    const std::string program_script = "#!/bin/sh\n";
    // The first three archives begin with a good program, so what refuses them is the entry after
    // it. The folder must still be empty afterwards, so that first good entry may not stay behind
    // either. The one with mode 0644 holds the same script as the good ones and differs only in
    // not being executable.
    const Case cases[] = {
        {"a name climbing out", tar_gz({{"orrerium", program_script, 0755}, {"../escape", "x"}}), "a name outside"},
        {"an absolute name", tar_gz({{"orrerium", program_script, 0755}, {"/tmp/escape", "x"}}), "a name outside"},
        {"a symbolic link", tar_gz({{"orrerium", program_script, 0755}, {"lib", "/etc", 0777, 'l'}}), "which is not a plain file"},
        {"no program", tar_gz({{"share/x", "x"}}), "no program named"},
        {"a program that cannot run", tar_gz({{"orrerium", program_script, 0644}}), "no program named"},
        {"not an archive", "plain bytes", "it is not a release archive"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        auto r = staging::unpack_release(k.archive, program.path(), "0.8.0");
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().find(k.why), std::string::npos) << r.error();
        EXPECT_TRUE(fs::is_empty(program.path()));
        // A look inside the folder cannot see a name that climbed out of it, so the place beside
        // it is checked as well.
        EXPECT_FALSE(fs::exists(program.path().parent_path() / "escape"));
    }
}

TEST(ReleaseAddresses, OnlyTheShelfsTwoForms) {
    // Only addresses are compared here and nothing is fetched, so the relay gets its origin but no
    // certificate authority and no connect-to entry.
    updater::set_relay_for_tests(updater::RelayEndpoint{kOrigin, {}, {}});
    const std::string depot = kOrigin + "/depot/depot.php?";
    const std::string good = "action=fetch&kind=release&app=orrerium&version=0.8.0&file=Orrerium_0.8.0_linux-x86_64.tar.gz";
    EXPECT_TRUE(updater::check_release_url(kOrigin + "/depot/orrerium/releases/a.tar.gz"));
    EXPECT_TRUE(updater::check_release_url(depot + good));
    // The same fields in another order, with the hyphen written as %2D: the query is judged by its
    // decoded fields and not as a fixed text.
    EXPECT_TRUE(updater::check_release_url(
        depot + "file=Orrerium_0.8.0_linux%2Dx86_64.tar.gz&version=0.8.0&app=orrerium&kind=release&action=fetch"));
    EXPECT_EQ(updater::release_file_name(depot + good), "Orrerium_0.8.0_linux-x86_64.tar.gz");
    // Each address departs from an accepted one in a single respect: a step up the path, an
    // unknown field, a repeated field, plain http, a fragment, a version of two parts, a file name
    // in the wrong case, and another host.
    for (const std::string& bad :
         {kOrigin + "/depot/orrerium/releases/../x.tar.gz", depot + good + "&extra=1", depot + good + "&app=orrerium",
          "http://relay.orrerium.test/depot/depot.php?" + good, depot + good + "#top",
          depot + "action=fetch&kind=release&app=orrerium&version=0.8&file=Orrerium_0.8_linux-x86_64.tar.gz",
          depot + "action=fetch&kind=release&app=orrerium&version=0.8.0&file=orrerium_0.8.0_linux-x86_64.tar.gz",
          std::string("https://other.test/depot/orrerium/releases/a.tar.gz")}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(updater::check_release_url(bad));
    }
    updater::set_relay_for_tests(std::nullopt);
    // The ending is accepted in capitals as well.
    for (const char* name : {"Orrerium_0.8.0_linux-x86_64.TAR.GZ", "a.tar.gz"}) EXPECT_TRUE(staging::is_safe_archive_name(name)) << name;
    // The long name is 122 letters and an ending of 7, 129 characters in all, and is refused for
    // its length alone. The script names show that an allowed ending does not excuse what stands
    // before it.
    for (const std::string& name : {std::string("setup.php.tar.gz"), std::string("sh.tar.gz"), std::string(".a.tar.gz"),
                                    std::string("a..tar.gz"), std::string("a.zip"), std::string("a b.tar.gz"),
                                    std::string(122, 'a') + ".tar.gz", std::string()}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(staging::is_safe_archive_name(name));
    }
}

TEST(EditionStatus, NvidiaCardOnAFakeSysfs) {
    testing_support::FakeSystem sys;
    // Lays a card out as sysfs does: the files are in the device's folder, the entry under
    // class/drm is a link into it, and the card's device link leads two levels up, back to that
    // folder. The links are relative, so they resolve inside the fake root and not in the real
    // /sys.
    auto card = [&](unsigned n, const std::string& bus, const std::string& vendor, const std::string& device) {
        const std::string dev = "devices/pci0000:00/" + bus;
        sys.write("sys/" + dev + "/vendor", vendor + "\n");
        sys.write("sys/" + dev + "/device", device + "\n");
        sys.write("sys/" + dev + "/drm/card" + std::to_string(n) + "/dev", "226:0\n");
        sys.link("sys/" + dev + "/drm/card" + std::to_string(n) + "/device", "../..");
        sys.link("sys/class/drm/card" + std::to_string(n), "../../" + dev + "/drm/card" + std::to_string(n));
        return dev;
    };
    card(0, "0000:00:02.0", "0x8086", "0x9a49");
    const auto nv = card(1, "0000:01:00.0", "0x10de", "0x2c05");
    sys.write("sys/" + nv + "/mem_info_vram_total", "12884901888\n");
    // This file is found by the card's bus address, so the address has to be the one given to the
    // card above. The id list below knows only the first card's vendor, so the name expected for
    // the second can come only from here.
    sys.write("proc/driver/nvidia/gpus/0000:01:00.0/information", "Model: \t\t NVIDIA GeForce RTX 5070\n");
    sys.write("pci.ids", "8086  Intel Corporation\n\t9a49  UHD Graphics\n");
    const auto adapters = platform::list_gpu_adapters(sys.roots(), {sys.path() / "pci.ids"});

    const Json j = edition::edition_status_json(settings::ProcessingDevice::Gpu, adapters);
    // The keys are compared in order as well. The expected order is not alphabetical, so it holds
    // only because Json keeps keys in the order they were added; moving a key in the answer fails
    // this test.
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"edition", "edition_label", "app_version", "upgrade_applies", "summit_would_help",
                                              "nvidia_adapters", "nvidia_note", "manifest_url", "relay_base",
                                              "download_mb_estimate", "installed_mb_estimate", "everyday_download_mb",
                                              "needs_admin", "device"}));
    EXPECT_EQ(j["summit_would_help"], true);
    EXPECT_EQ(j["nvidia_adapters"], Json::array({"NVIDIA GeForce RTX 5070"}));
    EXPECT_TRUE(j["nvidia_note"].get<std::string>().starts_with(
        "Found NVIDIA GeForce RTX 5070. Orrerium has no graphics-card path today, so nothing in this build uses it."));
    EXPECT_EQ(j["device"]["requested"], "gpu");
    // What was asked for and what is used are answered separately: a request for the graphics card
    // is kept as made even though the work runs on the processor.
    EXPECT_EQ(j["device"]["effective"], "cpu");
    EXPECT_EQ(j["device"]["gpu_selectable"], false);
    EXPECT_EQ(j["device"]["nvidia_adapters"], j["nvidia_adapters"]);
    EXPECT_EQ(j["download_mb_estimate"], 400);

    // Case does not matter, and names are answered as the list spells them.
    std::vector<platform::GpuAdapter> named{{"QUADRO P2000"}, {"Intel(R) UHD Graphics"}, {"geforce gtx 1060"}};
    // The first and third names do not contain the vendor's name, so the product family is enough
    // to match. The answer keeps the order of the list.
    EXPECT_EQ(edition::nvidia_adapters(named), (std::vector<std::string>{"QUADRO P2000", "geforce gtx 1060"}));
    const Json none = edition::edition_status_json(settings::ProcessingDevice::Cpu, {});
    EXPECT_EQ(none["summit_would_help"], false);
    EXPECT_TRUE(none["nvidia_note"].get<std::string>().starts_with("Orrerium found no NVIDIA graphics card on this computer."));
    EXPECT_EQ(none["upgrade_applies"], true);
}

TEST_F(Release, EditionStatusAnswersThroughTheCommand) {
    const Json j = ok("edition_status");
    EXPECT_EQ(j["edition"], "everyday");
    EXPECT_EQ(j["manifest_url"], kOrigin + "/orreriumrelay/summit/latest.json");
    EXPECT_EQ(j["device"]["effective"], "cpu");
}

}  // namespace release_test

namespace release_test {

// Takes over the fixture's relay, key and cleanup, and adds a second shelf folder with its own
// listing. Only what the tests damage varies: the integrity block is passed in, while address and
// signature are made to match the archive.
class Summit : public Release {
  protected:
    std::string summit = testing_support::release_archive("0.9.0");
    const std::string path = "/orreriumrelay/summit/Orrerium_0.9.0_summit_linux-x86_64.tar.gz";
    // The signature is made at the call with the version asked for in its comment, so a manifest
    // for another version is still consistently signed and is judged by its version alone.
    Json manifest(Json block, const std::string& version = "0.9.0") {
        return Json{{"version", version},
                    {"notes", "The NVIDIA path."},
                    {"platforms",
                     {{"linux-x86_64",
                       {{"url", kOrigin + path}, {"signature", signer.sign(summit, SodiumSigner::release_comment(version))}}}}},
                    {"orrerium_summit", std::move(block)}};
    }
    // Valid but untidy on purpose: the digest is in capitals with spaces around it, the yes is a
    // string and the driver version is blank. The install at the end succeeds with this block, so
    // a digest must be trimmed and its case ignored before it is compared.
    Json good_block() const {
        return Json{{"download_bytes", summit.size()},
                    {"blake3", "  " + upper(platform::blake3_hex(std::span(reinterpret_cast<const uint8_t*>(summit.data()),
                                                                             summit.size()))) + " "},
                    {"requires_nvidia", "yes"},
                    {"min_driver", "   "}};
    }
    static std::string upper(std::string s) {
        // toupper is defined only for values of an unsigned char, so a plain char that might be
        // negative is converted first.
        for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
    }
    // This hides the three-argument publish of the base fixture. It puts the good archive back
    // with each manifest, so a tampered body left by one case does not reach the next, and a test
    // that wants a bad body must put it after this call.
    void publish(const Json& m) {
        shelf.put("/orreriumrelay/summit/latest.json", m.dump());
        shelf.put(path, summit);
    }
};

TEST_F(Summit, CheckAnswersComingSoonAvailableOrError) {
    Json j = ok("summit_check");
    EXPECT_EQ(j["status"], "coming_soon");
    EXPECT_TRUE(j["note"].get<std::string>().starts_with("The Summit edition has not been published yet.")) << j;
    // A manifest that offers no more than the running version reads as nothing published yet, even
    // though its block and signature are good.
    publish(manifest(good_block(), updater::kRunningVersion));
    EXPECT_EQ(ok("summit_check")["status"], "coming_soon");
    publish(manifest(good_block()));
    j = ok("summit_check");
    ASSERT_EQ(j["status"], "available") << j;
    EXPECT_EQ(j["offer"]["version"], "0.9.0");
    EXPECT_EQ(j["offer"]["download_bytes"], summit.size());
    EXPECT_EQ(j["offer"]["requires_nvidia"], true);  // a string reads as true
    EXPECT_EQ(j["offer"]["min_driver"], nullptr);    // only spaces
    shelf.put("/orreriumrelay/summit/latest.json", "{ not json");
    EXPECT_EQ(ok("summit_check")["status"], "error");
}

TEST_F(Summit, InstallProvesTheDownloadAndUnpacksItForTheRestart) {
    std::vector<Json> events;
    auto emit = [&](const Json& e) { events.push_back(e); };
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string sentence_start;
        // Set for refusals that come from the manifest's block or the final checksum, which must
        // also reach the page as a last event marked done. For the others only the returned error
        // is checked.
        bool done_event;  // the refusal is the last event's label
    };
    // The short digest has 63 of the 64 hex digits that 32 bytes need. The wrong digest comes with
    // a good signature, so the checksum is a proof of its own. The tampered body fails both, and
    // the error speaks of the signature, so that is checked first.
    const Case cases[] = {
        {"no download_bytes", [&] { Json b = good_block(); b.erase("download_bytes"); publish(manifest(b)); },
         "This Summit release's manifest is missing its integrity block", true},
        {"a short digest", [&] { Json b = good_block(); b["blake3"] = std::string(63, 'a'); publish(manifest(b)); },
         "This Summit release's manifest is missing its checksum", true},
        {"a wrong digest", [&] { Json b = good_block(); b["blake3"] = std::string(64, 'a'); publish(manifest(b)); },
         "The download does not match its checksum. Expected " + std::string(64, 'a'), true},
        {"a larger body than promised", [&] { Json b = good_block(); b["download_bytes"] = summit.size() - 1; publish(manifest(b)); },
         "Download or signature check failed: the download passed the", false},
        {"a tampered body", [&] { publish(manifest(good_block())); std::string t = summit; t[30] ^= 1; shelf.put(path, t); },
         "Download or signature check failed: The downloaded file's signature does not check out", false},
        {"an address off the summit folder", [&] {
             Json m = manifest(good_block());
             // The address is on the relay itself, and in the folder that ordinary updates come
             // from, yet it is refused: the Summit install accepts only its own folder.
             m["platforms"]["linux-x86_64"]["url"] = kOrigin + "/depot/orrerium/releases/x.tar.gz";
             publish(m);
         }, "The Summit listing points somewhere Orrerium does not download from", false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        // Emptied for each case, so that the last event cannot be one left by the case before.
        events.clear();
        k.arrange();
        auto r = edition::install_summit(emit, program.path());
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with(k.sentence_start)) << r.error();
        if (k.done_event) {
            ASSERT_FALSE(events.empty());
            EXPECT_EQ(events.back()["label"], r.error());
            EXPECT_EQ(events.back()["done"], true);
        }
        EXPECT_TRUE(fs::is_empty(program.path()));
        // A refused install must not name a program for the restart, or the next restart would try
        // to start something that was never unpacked.
        EXPECT_FALSE(command::restart_program());
    }

    events.clear();
    publish(manifest(good_block()));
    auto r = edition::install_summit(emit, program.path());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, program.path() / "orrerium-summit-0.9.0" / "orrerium");
    EXPECT_EQ(command::restart_program(), *r);
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events.front(), (Json{{"pct", 0}, {"label", "Starting download\u2026"}, {"done", false}}));
    // The test's archive is far smaller than a megabyte, so both figures come out as zero.
    EXPECT_TRUE(events[1]["label"].get<std::string>().starts_with("Downloading\u2026 0 MB of 0 MB")) << events[1];
    for (const auto& e : events) EXPECT_LE(e["pct"].get<int>(), 100);
    EXPECT_EQ(events.back()["done"], true);
}

// A relay that sends the Summit archive one byte now and then never falls silent long enough
// for the silence limit: the deadline on the whole request ends the download (here shortened
// to keep the test quick) and nothing is installed. Waited out, the drip would end in the
// whole, proved archive.
TEST_F(Summit, ADownloadThatDripsIsLeftAtTheRequestsDeadline) {
    // The manifest has to be published first: publishing also puts the archive at its address, and
    // the slow answer set up below is meant to take its place there.
    publish(manifest(good_block()));
    // The shelf's thread may still be dripping after the test has ended: it holds its own
    // copy of the archive and of the flag that stops it.
    auto done = std::make_shared<std::atomic<bool>>(false);
    // A copy of the archive, because the fixture's own string ends with the test while the shelf's
    // thread may still be reading.
    auto archive = std::make_shared<const std::string>(summit);
    shelf.on(path, [done, archive](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream", [done, archive](size_t offset, httplib::DataSink& sink) {
            if (done->load()) return false;
            // The offset counts the bytes already sent, so no counter is needed here: reaching the
            // archive's size means the whole body is out and can be closed.
            if (offset >= archive->size()) {
                sink.done();
                return true;
            }
            // Forty bytes over two seconds, then the rest at once.
            if (offset >= 40) return sink.write(archive->data() + offset, archive->size() - offset);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            // Asked again after the pause, since the test may have ended during it, and then
            // nothing more should be sent.
            if (done->load()) return false;
            return sink.write(archive->data() + offset, 1);
        });
    });
    updater::set_request_deadline_for_tests(std::chrono::milliseconds(400));
    std::vector<Json> events;
    auto r = edition::install_summit([&](const Json& e) { events.push_back(e); }, program.path());
    done->store(true);
    // Put back before the assertion below, which leaves the test at once when it fails and would
    // otherwise leave the short deadline in force for later tests.
    updater::set_request_deadline_for_tests(std::nullopt);
    ASSERT_FALSE(r) << *r;
    // The part that arrived could have been reported as a bad signature or a wrong size. The error
    // has to name the time, which shows that it was the deadline that ended the download.
    EXPECT_TRUE(r.error().starts_with("Download or signature check failed: no answer in time")) << r.error();
    EXPECT_TRUE(fs::is_empty(program.path()));
    EXPECT_FALSE(command::restart_program());
}

}  // namespace release_test
