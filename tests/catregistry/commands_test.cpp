// The registry commands as the page calls them, against a fake registry over HTTPS: every
// outcome word of an enrolment and the files it leaves, the secret kept for a retry, the list
// recorded in the mirror, category creation with its local checks, and no request unless a
// command that sends one was called.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include "catregistry/commands.h"
#include "platform/durable.h"
#include "platform/random.h"
#include "support/fake_registry.h"
#include "support/temp_dir.h"
#include "support/vault_env.h"

namespace catregistry_commands_test {

namespace fs = std::filesystem;
using catregistry::EnrolmentRecord;
using catregistry::RegistryMirror;
using core::Json;
using testing_support::FakeRegistry;

// The list and create commands must give this exact wording as their reason before enrolment, so
// changing a single character in the product text breaks several tests here.
constexpr const char* kNotEnrolled =
    "Orrerium has not enrolled with the shared category registry yet. Type the enrolment code in Settings first.";

// Binary mode keeps the bytes as they are on disk, which the before-and-after comparisons need. A
// file that cannot be opened reads as an empty string, not as an error.
std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Replacing a file by renaming a new one over it gives the path another inode, so comparing inodes
// can reveal a rewrite even when the text is identical.
ino_t inode_of(const fs::path& file) {
    // Zeroed first, so a path that cannot be examined gives inode 0 instead of leftover memory.
    struct stat st {};
    ::stat(file.c_str(), &st);
    return st.st_ino;
}

// Whole seconds since the Unix epoch, the unit of the saved timestamps. Tests compare against it
// with 60 seconds of slack because the clock moves on between the save and the check.
int64_t now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Status and body are captured by value, since the handler runs later, when a request arrives, and
// the arguments of this call are gone by then.
FakeRegistry::Handler answer(int status, std::string body) {
    return [status, body](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        res.set_content(body, "application/json");
    };
}

// Everything one test needs, built afresh for each test or table row. Members are constructed in
// the order written and destroyed in reverse: the fake takes the path of tls, and use takes the
// fake, so neither may be moved above what it depends on.
struct Env {
    testing_support::TempHome home;
    testing_support::Commands c;
    testing_support::TempDir tls;
    FakeRegistry fake{tls.path()};
    FakeRegistry::Use use{fake};

    fs::path base() const { return home.data_home(); }
    fs::path folder() const { return home.data_home() / "category-registry"; }

    // Success here means that the command answered, not that the outcome was good: a wrong
    // enrolment code still arrives through this helper as a status word. A command error marks the
    // test failed and yields a null Json, so the remaining checks still run.
    Json ok(const std::string& name, Json args = Json::object()) {
        auto a = c.call(name, std::move(args));
        EXPECT_TRUE(a) << name << ": " << (a ? "" : a.error());
        return a ? *a : Json();
    }
    // The counterpart of ok, for calls that must end in a command error. It returns the error
    // text, or an empty string if the command unexpectedly answered.
    std::string refused(const std::string& name, Json args = Json::object()) {
        auto a = c.call(name, std::move(args));
        EXPECT_FALSE(a) << name << " answered " << (a ? a->dump() : "");
        return a ? std::string() : a.error();
    }
    Json enrol(const std::string& code) { return ok("category_registry_enrol", {{"operatorToken", code}}); }
    Json create(const std::string& name, const std::string& root) {
        return ok("category_registry_create", {{"name", name}, {"root", root}});
    }
    // Takes the secret from the body of the enrolment request at this index, counted from 0. With
    // too few requests it returns a text that cannot equal a hex secret, so the comparison fails
    // instead of reading past the end of the log.
    std::string sent_token(size_t index = 0) {
        auto log = fake.log_of("cat_enrol");
        if (index >= log.size()) return "(not sent)";
        return Json::parse(log[index].body).value("token", "");
    }
    // Sorted because directory iteration has no fixed order. The error_code overload makes a
    // missing folder give an empty list rather than an exception.
    std::vector<std::string> files() {
        std::vector<std::string> out;
        std::error_code ec;
        for (auto& e : fs::directory_iterator(folder(), ec)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

// regex_match must cover the whole string, so both the length and the alphabet are checked. A
// length of 64 stands for 32 random bytes at two digits each.
bool lower_hex(const std::string& s, size_t length) { return std::regex_match(s, std::regex("[0-9a-f]{" + std::to_string(length) + "}")); }

TEST(RegistryCommands, AFreshInstallationIsNotEnrolledAndSendsNothing) {
    Env env;
    // The whole object is compared, so an added or missing key fails too. App and fetch time are
    // explicit nulls rather than absent keys.
    EXPECT_EQ(env.ok("category_registry_status"),
              Json::parse(R"({"enrolled":false,"app":null,"online":"absent","last_fetch_unix":null})"));
    // Without an enrolment the list is still a normal answer: a verdict giving the reason, and an
    // empty array of rows from a mirror that does not exist yet.
    EXPECT_EQ(env.ok("category_registry_list"), (Json{{"verdict", {{"status", "offline"}, {"reason", kNotEnrolled}}},
                                                      {"rows", Json::array()}}));
    // Not enrolled comes before any check of what was typed.
    EXPECT_EQ(env.create("\x07", "Photographs"), (Json{{"status", "offline"}, {"reason", kNotEnrolled}}));
    // The ideographic space U+3000 counts as white space along with the space and tab, so nothing
    // is left of this code after trimming and it is refused before any file is written.
    EXPECT_EQ(env.refused("category_registry_enrol", {{"operatorToken", " \t\u3000 "}}), "Type the enrolment code first.");
    // Leaving the argument out is a different error from leaving it blank: the text must name the
    // argument.
    EXPECT_EQ(env.refused("category_registry_enrol", Json::object()).find("operatorToken") != std::string::npos, true);
    // Neither the queries nor the refused enrolments may create the registry folder as a side
    // effect.
    EXPECT_FALSE(fs::exists(env.folder()));
    EXPECT_TRUE(env.fake.log().empty());
}

TEST(RegistryCommands, ARefusedCodeKeepsTheNewSecretForTheRetry) {
    Env env;
    // Two spaces before and one after are trimmed while the inner space stays, as the header check
    // below shows. The refusal is an ordinary answer with a status, not a command error.
    EXPECT_EQ(env.enrol("  wrong code "), Json::parse(R"({"status":"bad_operator_token"})"));
    const fs::path pending = env.folder() / "pending-secret.json";
    ASSERT_TRUE(fs::exists(pending));
    const std::string secret = Json::parse(read(pending))["secret"];
    EXPECT_TRUE(lower_hex(secret, 64)) << secret;
    auto log = env.fake.log_of("cat_enrol");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "POST");
    // Compared as text rather than as parsed JSON, which also pins the key order and the absence
    // of spaces. The token is the secret already found on disk.
    EXPECT_EQ(log[0].body, R"({"app":"orrerium","token":")" + secret + R"("})");
    // The typed code travels in a header, apart from the body that carries the secret.
    EXPECT_EQ(log[0].header("X-Category-Enrol"), "wrong code");
    EXPECT_EQ(log[0].header("Content-Type"), "application/json");
    EXPECT_FALSE(log[0].has_header("User-Agent"));
    EXPECT_EQ(env.files(), std::vector<std::string>{"pending-secret.json"});

    env.fake.data().operator_token = "right";
    EXPECT_EQ(env.enrol("right"), Json::parse(R"({"status":"enrolled","app":"app-7f3a","created":true})"));
    // Index 1 is the second attempt. Presenting the same secret means that an answer lost on the
    // way cannot leave the registry holding one secret and this computer another.
    EXPECT_EQ(env.sent_token(1), secret);
    // Acceptance turns the pending secret into an enrolment and removes the pending file. The
    // mirror is there because a successful enrolment goes straight on to fetch the list.
    EXPECT_EQ(env.files(), (std::vector<std::string>{"enrolment.json", "mirror.json"}));
    auto saved = catregistry::load_enrolment(env.base());
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->secret, secret);
    EXPECT_NEAR(static_cast<double>(saved->enrolled_at_unix), static_cast<double>(now()), 60.0);
    // That first fetch succeeded, so the status is live without a separate list command.
    EXPECT_EQ(env.ok("category_registry_status")["online"], "live");
}

TEST(RegistryCommands, ARetryDoesNotRewriteTheSecretItPresents) {
    Env env;
    (void)env.enrol("wrong");
    const fs::path pending = env.folder() / "pending-secret.json";
    const std::string text = read(pending);
    // Taken after the first refusal, when the pending file exists, and compared after the second
    // one.
    const ino_t before = inode_of(pending);
    EXPECT_EQ(env.enrol("wrong again"), Json::parse(R"({"status":"bad_operator_token"})"));
    // The same inode shows that the file was not swapped for a new one, and the text check that
    // follows covers a write in place.
    EXPECT_EQ(inode_of(pending), before);
    EXPECT_EQ(read(pending), text);
    EXPECT_EQ(env.sent_token(0), env.sent_token(1));
}

// A stored secret is reused when it has 32 to 128 hex digits, in either case. Anything else is
// replaced by a new one of 64 lower-case digits.
TEST(RegistryCommands, APendingSecretIsUsedOnlyWhenItLooksLikeOne) {
    struct Case {
        const char* name;
        std::string secret;
        bool used;
    };
    // The rows sit on both sides of each limit: 31 fails and 32 passes, 128 passes and 129 fails.
    // The row ending in g has an acceptable length of 64, so its alphabet alone disqualifies it.
    const Case cases[] = {
        {"31 characters", std::string(31, 'a'), false},
        {"129 characters", std::string(129, 'a'), false},
        {"a letter beyond f", std::string(63, 'a') + "g", false},
        {"an empty text", "", false},
        {"exactly 32", std::string(32, 'b'), true},
        {"exactly 128 with capitals", std::string(64, 'A') + std::string(64, '9'), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Env env;
        // Saving does not judge the text, so unusable secrets can be planted here. The check
        // happens when an enrolment reads the file back.
        ASSERT_TRUE(catregistry::save_pending_secret(env.base(), c.secret));
        (void)env.enrol("wrong");
        const std::string sent = env.sent_token();
        const std::string kept = *catregistry::load_pending_secret(env.base());
        // Whichever secret was sent must also be the one on disk, otherwise a retry after a lost
        // answer would present a different one.
        EXPECT_EQ(kept, sent);
        if (c.used) {
            EXPECT_EQ(sent, c.secret);
        } else {
            EXPECT_NE(sent, c.secret);
            EXPECT_TRUE(lower_hex(sent, 64)) << sent;
        }
    }
}

TEST(RegistryCommands, EveryRefusalWordLeavesThePendingSecretAndNoEnrolment) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        // Null where the parser's wording is not pinned; such a row checks the status word alone.
        const char* expect;
    };
    // In the last row the body is 10 characters long, and the missing field is noticed at its
    // closing brace, hence column 10. A 302 has no status word of its own, so it reads as offline
    // with the number in the reason.
    const Case cases[] = {
        {"another installation's secret", 401, "", R"({"status":"secret_mismatch"})"},
        {"full", 507, "", R"({"status":"registry_full"})"},
        {"slow down", 429, "", R"({"status":"slow_down"})"},
        {"a redirect", 302, "", R"({"status":"offline","reason":"the registry answered 302"})"},
        {"text after the answer", 200, R"({"id":"x","created":true}!)", nullptr},
        {"no flag", 200, R"({"id":"x"})",
         R"j({"status":"malformed","reason":"the registry's answer did not parse (missing field `created` at line 1 column 10)"})j"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Env env;
        env.fake.on("cat_enrol", answer(c.status, c.body));
        const Json got = env.enrol("let-me-in");
        // Chooses between the exact answer and the status alone. The text after a complete object
        // must spoil an answer that would otherwise have been an acceptance.
        if (c.expect) EXPECT_EQ(got, Json::parse(c.expect));
        else EXPECT_EQ(got["status"], "malformed") << got;
        EXPECT_EQ(env.files(), std::vector<std::string>{"pending-secret.json"});
        // The list is fetched after an acceptance that was saved, so a refusal must end the
        // exchange at the enrolment request.
        EXPECT_TRUE(env.fake.log_of("cat_list").empty());
        EXPECT_EQ(env.ok("category_registry_status")["enrolled"], false);
    }
}

TEST(RegistryCommands, AnOversizeOrStalledAcceptanceSavesNothing) {
    Env env;
    env.fake.on("cat_enrol", [](const httplib::Request&, httplib::Response& res) {
        res.status = 200;
        // The announced length of 2000000 exceeds the limit of 1048576 bytes, and the refusal
        // quotes that announced figure.
        res.set_content_provider(2000000, "application/json", [](size_t, size_t, httplib::DataSink& sink) {
            const std::string piece(65536, ' ');
            return sink.write(piece.data(), piece.size());
        });
    });
    EXPECT_EQ(env.enrol("let-me-in"),
              Json::parse(R"({"status":"offline","reason":"the registry offered 2000000 bytes, more than the 1048576 Orrerium will accept."})"));
    EXPECT_EQ(env.files(), std::vector<std::string>{"pending-secret.json"});

    // The registry stops half-way through its answer: the exchange ends at its time limit.
    env.fake.on("cat_enrol", env.fake.stall());
    // Calls the function beneath the command, because the command takes nothing but the code and
    // the time limit has to be shortened to two seconds for this test.
    auto client = catregistry::registry_client();
    client.limits.total_timeout = std::chrono::milliseconds(2000);
    auto outcome = catregistry::enrol(env.base(), client, "let-me-in", platform::random_bytes);
    env.fake.release();
    EXPECT_EQ(outcome.status, "offline");
    // What follows the colon is left open, so only the fixed beginning of the sentence is
    // compared.
    EXPECT_TRUE(outcome.extra.value("reason", "").starts_with("the connection failed part-way through: ")) << outcome.to_json();
    EXPECT_EQ(env.files(), std::vector<std::string>{"pending-secret.json"});
}

TEST(RegistryCommands, AnEnrolmentWhoseFirstListFailsReadsUnreachable) {
    Env env;
    // The enrolment itself goes to the fake's normal handling; just the list request that follows
    // it fails.
    env.fake.on("cat_list", answer(500, ""));
    EXPECT_EQ(env.enrol("let-me-in")["status"], "enrolled");
    // Exactly one request: a failed first list is not tried again within the same command, and it
    // does not turn the enrolment into a failure.
    EXPECT_EQ(env.fake.log_of("cat_list").size(), 1u);
    const Json status = env.ok("category_registry_status");
    EXPECT_EQ(status["enrolled"], true);
    EXPECT_EQ(status["app"], "app-7f3a");
    EXPECT_EQ(status["online"], "unreachable");
    // A failed attempt is stamped with its time as well, so this value tells when the registry was
    // last tried, not when it last answered well.
    EXPECT_NEAR(status["last_fetch_unix"].get<double>(), static_cast<double>(now()), 60.0);
}

TEST(RegistryCommands, EnrollingAgainPresentsTheStoredSecret) {
    Env env;
    // The early time 5 and the old app name make it visible below that both are replaced by the
    // new enrolment.
    ASSERT_TRUE(catregistry::save_enrolment(env.base(), EnrolmentRecord{"old-app", std::string(64, 'c'), 5}));
    // The fake already knows this secret, which is why the answer says created false: an existing
    // enrolment was recognised, not a new one made.
    env.fake.data().secret = std::string(64, 'c');
    env.fake.data().app_id = "new-app";
    EXPECT_EQ(env.enrol("let-me-in"), Json::parse(R"({"status":"enrolled","app":"new-app","created":false})"));
    EXPECT_EQ(env.sent_token(), std::string(64, 'c'));
    auto e = catregistry::load_enrolment(env.base());
    EXPECT_EQ(e->app, "new-app");
    EXPECT_GT(e->enrolled_at_unix, 5);
    // With a usable secret in the enrolment file there is no need for a pending one, so none may
    // be left behind.
    EXPECT_FALSE(fs::exists(env.folder() / "pending-secret.json"));

    // A wrong code now changes nothing.
    const std::string before = read(env.folder() / "enrolment.json");
    EXPECT_EQ(env.enrol("nope"), Json::parse(R"({"status":"bad_operator_token"})"));
    // Compared byte for byte, so a mistyped code cannot cost an installation its working
    // connection, not even its recorded time.
    EXPECT_EQ(read(env.folder() / "enrolment.json"), before);
    EXPECT_EQ(env.ok("category_registry_status")["enrolled"], true);
}

TEST(RegistryCommands, AClientThatCannotBeBuiltStillSavesTheNewSecretFirst) {
    Env env;
    // A second Use placed over the one in Env. It keeps the fake's address but names a certificate
    // authority file that does not exist, so building a client fails before any connection.
    FakeRegistry::Use broken(env.fake.origin(), (env.tls.path() / "missing-ca.pem").string());
    const std::string sentence = "Orrerium could not open a secure connection to the category registry (the certificate "
                                 "authority file " +
                                 (env.tls.path() / "missing-ca.pem").string() + " cannot be read).";
    EXPECT_EQ(env.enrol("let-me-in"), (Json{{"status", "offline"}, {"reason", sentence}}));
    // The secret is saved before the client is built, so it is on disk even though this attempt
    // never got as far as a request.
    EXPECT_TRUE(lower_hex(*catregistry::load_pending_secret(env.base()), 64));

    // Not enrolled: the list says so, not the client's sentence, and the mirror is untouched.
    EXPECT_EQ(env.ok("category_registry_list")["verdict"]["reason"], kNotEnrolled);
    EXPECT_FALSE(fs::exists(env.folder() / "mirror.json"));

    ASSERT_TRUE(catregistry::save_enrolment(env.base(), EnrolmentRecord{"app-1", std::string(64, 'd'), 1}));
    // The same command after an enrolment exists: it now gets as far as building the client and
    // reports that failure instead.
    EXPECT_EQ(env.ok("category_registry_list")["verdict"], (Json{{"status", "offline"}, {"reason", sentence}}));
    const RegistryMirror m = catregistry::load_mirror(env.base());
    // A client that could not be built counts as a failed fetch and is recorded with a time,
    // although nothing was sent.
    EXPECT_EQ(m.last_fetch_ok, std::optional<bool>(false));
    EXPECT_TRUE(m.last_fetch_unix);
    EXPECT_TRUE(env.fake.log().empty());
}

TEST(RegistryCommands, TheListAnswersTheMirrorWhateverTheFetchGave) {
    Env env;
    env.fake.data().secret = std::string(64, 'e');
    ASSERT_TRUE(catregistry::save_enrolment(env.base(), EnrolmentRecord{"app-7f3a", std::string(64, 'e'), 1}));
    // The mirror starts with a row the registry no longer lists, to show that a fetch merges into
    // the mirror instead of replacing it.
    ASSERT_TRUE(catregistry::save_mirror(env.base(), RegistryMirror{{{"old", "Kept", "Other", "c"}}, 10, true}));
    env.fake.data().categories = Json::parse(R"([{"slug":"new","name":"Ferry","root":"Boarding Passes","created_on":"d"}])");

    const Json listed = env.ok("category_registry_list");
    // The verdict holds what the registry just sent, one row, while the rows checked next are the
    // mirror after the merge, two rows.
    EXPECT_EQ(listed["verdict"], Json::parse(R"({"status":"ok","rows":[{"slug":"new","name":"Ferry","root":"Boarding Passes","created_on":"d"}]})"));
    EXPECT_EQ(listed["rows"], Json::parse(R"([{"slug":"new","name":"Ferry","root":"Boarding Passes","created_on":"d"},
                                             {"slug":"old","name":"Kept","root":"Other","created_on":"c"}])"));
    auto log = env.fake.log_of("cat_list");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "GET");
    // Listing identifies the installation by app and secret in headers; the enrolment code plays
    // no part after enrolment.
    EXPECT_EQ(log[0].header("X-Category-App"), "app-7f3a");
    EXPECT_EQ(log[0].header("X-Category-Secret"), std::string(64, 'e'));
    EXPECT_EQ(env.ok("category_registry_status")["online"], "live");

    // A failed attempt keeps every row and records itself.
    env.fake.on("cat_list", answer(401, ""));
    const Json refused = env.ok("category_registry_list");
    EXPECT_EQ(refused["verdict"], Json::parse(R"({"status":"unauthorized"})"));
    // A refused fetch still answers with both rows from the mirror, so the page keeps its
    // categories while the registry rejects the credentials.
    EXPECT_EQ(refused["rows"], listed["rows"]);
    const RegistryMirror m = catregistry::load_mirror(env.base());
    EXPECT_EQ(m.last_fetch_ok, std::optional<bool>(false));
    EXPECT_NEAR(static_cast<double>(*m.last_fetch_unix), static_cast<double>(now()), 60.0);
    EXPECT_EQ(env.ok("category_registry_status")["online"], "unreachable");

    // A mirror that cannot be saved: the answer is the file as it still is.
    env.fake.clear("cat_list");
    env.fake.data().categories.push_back(Json::parse(R"({"slug":"n2","name":"Bus","root":"Other","created_on":"e"})"));
    // Stays in force until the end of the test and makes replacing any file named mirror.json
    // fail, whatever its folder.
    const platform::ReplacementFailureForTests full_disk(
        [](const fs::path& target) { return target.filename() == "mirror.json"; });
    const Json unsaved = env.ok("category_registry_list");
    // The registry now sends new and n2, two rows. The mirror could not take them in, so the rows
    // below are still new and old, without n2.
    EXPECT_EQ(unsaved["verdict"]["rows"].size(), 2u);
    EXPECT_EQ(unsaved["rows"], listed["rows"]);
}

TEST(RegistryCommands, StatusOfAnInstallationNotEnrolledStillGivesTheLastFetchTime) {
    Env env;
    // A mirror without an enrolment. Its last fetch is marked as successful, yet the status must
    // say absent, because being enrolled is decided first.
    ASSERT_TRUE(catregistry::save_mirror(env.base(), RegistryMirror{{}, 1234, true}));
    EXPECT_EQ(env.ok("category_registry_status"),
              Json::parse(R"({"enrolled":false,"app":null,"online":"absent","last_fetch_unix":1234})"));
}

TEST(RegistryCommands, NoRequestGoesOutWithoutThirtyTwoRandomBytes) {
    Env env;
    auto client = catregistry::registry_client();
    // The random source is a parameter of enrol, so a failing one can be passed in without
    // touching the system. Its error text must reappear inside the reason.
    const catregistry::RandomSource none = [](std::span<uint8_t>) -> Status { return fail("Function not implemented"); };
    auto outcome = catregistry::enrol(env.base(), client, "let-me-in", none);
    EXPECT_EQ(outcome.to_json(),
              Json::parse(R"({"status":"malformed","reason":"Orrerium could not make its connection key on this computer (Function not implemented). Nothing was sent."})"));
    // No weaker secret is made up in its place: nothing is stored and nothing is sent.
    EXPECT_FALSE(fs::exists(env.folder() / "pending-secret.json"));
    EXPECT_TRUE(env.fake.log().empty());

    // The kernel's bytes: 32 of them, a new secret each time.
    std::array<uint8_t, 32> a{}, b{};
    ASSERT_TRUE(platform::random_bytes(a));
    ASSERT_TRUE(platform::random_bytes(b));
    // Two equal draws of 256 random bits are too unlikely to matter, so equality would mean that
    // the bytes are not being filled in.
    EXPECT_NE(a, b);
}

TEST(RegistryCommands, SavesThatFailAreSaidAndTheSecretStaysForTheNextAttempt) {
    Env env;
    // No folder for the registry files can be made: nothing is sent.
    fs::create_directories(env.base());
    // A plain file occupies the path where the folder belongs, so creating the folder fails and
    // the secret cannot be saved.
    std::ofstream(env.folder()) << "a file";
    const Json unsaved = env.enrol("let-me-in");
    EXPECT_EQ(unsaved["status"], "malformed");
    const std::string reason = unsaved["reason"];
    EXPECT_TRUE(reason.starts_with("Orrerium could not save its connection key on this computer (")) << reason;
    EXPECT_TRUE(reason.ends_with("). Nothing was sent. Free some space, then press Enrol again.")) << reason;
    // The secret must be on disk before it is sent, so a failed save stops the attempt before the
    // network is used.
    EXPECT_TRUE(env.fake.log().empty());
    // Clears the path so that the next attempt can create the real folder.
    fs::remove(env.folder());

    // Accepted, but the enrolment cannot be saved: the pending secret stays.
    std::optional<platform::ReplacementFailureForTests> full_disk;
    // Held in an optional so the failure can be lifted in the middle of the test. It matches
    // enrolment.json alone, which lets the pending secret be saved as usual.
    full_disk.emplace([](const fs::path& target) { return target.filename() == "enrolment.json"; });
    const Json accepted = env.enrol("let-me-in");
    EXPECT_EQ(accepted["status"], "malformed");
    EXPECT_TRUE(accepted.value("reason", "").starts_with(
        "the registry accepted Orrerium, but Orrerium could not save the connection on this computer (could not write "))
        << accepted;
    EXPECT_TRUE(accepted.value("reason", "").ends_with("). Free some space, then press Enrol again.")) << accepted;
    // The pending secret is removed after the enrolment is saved, not before; otherwise this
    // failure would lose the one secret the registry has accepted.
    const std::string secret = *catregistry::load_pending_secret(env.base());
    EXPECT_FALSE(catregistry::load_enrolment(env.base()));
    EXPECT_TRUE(env.fake.log_of("cat_list").empty());

    // The registry kept the enrolment; the next attempt presents the same secret.
    full_disk.reset();
    // Created is false because the registry recorded this secret in the attempt before, which
    // shows that a half-finished enrolment can be completed by trying again.
    EXPECT_EQ(env.enrol("let-me-in"), Json::parse(R"({"status":"enrolled","app":"app-7f3a","created":false})"));
    EXPECT_EQ(catregistry::load_enrolment(env.base())->secret, secret);
}

TEST(RegistryCommands, AnEnrolmentInTheLibraryIsCarriedOverByTheFirstCommand) {
    Env env;
    const fs::path library = env.home.base() / "library";
    fs::create_directories(library);
    // Saved under the library's .orrerium folder instead of the data folder, so the first command
    // has something to carry over.
    ASSERT_TRUE(catregistry::save_enrolment(library / ".orrerium", EnrolmentRecord{"lib-app", std::string(64, 'f'), 3}));
    // Settings are changed on a copy and then put back as a whole; this is how the commands learn
    // where the library is.
    auto s = env.c.state.settings_copy();
    s.library_root = library.string();
    env.c.state.replace_settings(s);
    // A status query is enough to trigger the move. Enrolled with no fetch on record reads as
    // unreachable, not live, and the fetch time stays null.
    EXPECT_EQ(env.ok("category_registry_status"),
              Json::parse(R"({"enrolled":true,"app":"lib-app","online":"unreachable","last_fetch_unix":null})"));
    // The enrolment is moved, not copied, so the secret does not remain in the library folder.
    EXPECT_FALSE(fs::exists(library / ".orrerium/category-registry/enrolment.json"));
    EXPECT_TRUE(env.fake.log().empty());
}

TEST(RegistryCommands, TheSecretIsNeverInAnAnswer) {
    Env env;
    // Braced initialisers are evaluated from left to right, so the enrolment is complete before
    // status, list and create run. The whole of each answer is searched, not just known fields.
    std::vector<Json> answers{env.enrol("let-me-in"), env.ok("category_registry_status"), env.ok("category_registry_list"),
                              env.create("Trains", "Other")};
    const std::string secret = catregistry::load_enrolment(env.base())->secret;
    for (const auto& a : answers) EXPECT_EQ(a.dump().find(secret), std::string::npos) << a;
}

// An Env that is already enrolled, for the creation tests. The base is fully built first, so the
// fake and the folders are usable in this constructor.
struct Enrolled : Env {
    Enrolled() {
        // The fake and the saved enrolment must hold the same secret, because the requests that
        // follow present the saved one.
        fake.data().secret = std::string(64, '1');
        // EXPECT rather than ASSERT, because a fatal assertion returns from the function and
        // cannot be used in a constructor.
        EXPECT_TRUE(catregistry::save_enrolment(base(), EnrolmentRecord{"app-7f3a", std::string(64, '1'), 1}));
    }
    // The body of the last create request, or none when no request was made.
    std::optional<Json> sent() {
        auto log = fake.log_of("cat_create");
        // No growth since the previous call means that no request was made. Call this once after
        // every create, or an earlier request will be taken for a new one.
        if (log.size() <= seen) return std::nullopt;
        seen = log.size();
        return Json::parse(log.back().body);
    }
    // How many create requests earlier calls of sent have already accounted for.
    size_t seen = 0;
};

TEST(RegistryCreate, TheRootAndNameAreCheckedAndCleanedHere) {
    Enrolled env;
    struct Case {
        const char* name;
        std::string typed_name, typed_root;
        const char* sent;  // the body sent, or null for a refusal without a request
        const char* status;
    };
    const std::string e_acute = "\u00e9";
    // Each of these letters takes two bytes in UTF-8, so 33 of them make 66 bytes, over the limit
    // of 64, although there are just 33 letters.
    std::string thirty_three;
    for (int i = 0; i < 33; ++i) thirty_three += e_acute;
    // Roots match in any case after trimming and are sent in their standard spelling. In names,
    // runs of white space shrink to one space and other control characters are refused; U+0085
    // counts as white space, U+0090 does not. The 300 spaces would trim down to a valid name, so
    // the typed text has a length limit of its own.
    const Case cases[] = {
        {"root in any case", "Bus", " \tboarding PASSES \u00a0", R"({"name":"Bus","root":"Boarding Passes"})", "created"},
        {"root other", "Tram", "other", R"({"name":"Tram","root":"Other"})", "created"},
        {"a root of our own", "Trains", "Photographs", nullptr, "invalid_root"},
        {"a root that only begins right", "Trains", "Other things", nullptr, "invalid_root"},
        {"spaces and a tab inside", "  UK   Train\tTickets \n", "Other", R"({"name":"UK Train Tickets","root":"Other"})", "created"},
        {"only white space", " \t\u2003 ", "Other", nullptr, "invalid_name"},
        {"a bell", "Bell\u0007s", "Other", nullptr, "invalid_name"},
        {"a C1 control", "Bad\u0090s", "Other", nullptr, "invalid_name"},
        {"a next-line is white space", "Night\u0085Buses", "Other", R"({"name":"Night Buses","root":"Other"})", "created"},
        {"64 letters", std::string(64, 'a'), "Other", nullptr, "created"},
        {"65 letters", std::string(65, 'b'), "Other", nullptr, "invalid_name"},
        {"33 accented letters are 66 bytes", thirty_three, "Other", nullptr, "invalid_name"},
        {"300 spaces before one letter", std::string(300, ' ') + "x", "Other", nullptr, "invalid_name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Json got = env.create(c.typed_name, c.typed_root);
        EXPECT_EQ(got["status"], c.status) << got;
        auto body = env.sent();
        // Taken from the status and not from the expected body, because the row with 64 letters is
        // sent although its body is not compared.
        const bool expect_request = std::string(c.status) == "created";
        EXPECT_EQ(body.has_value(), expect_request);
        if (body && c.sent) EXPECT_EQ(*body, Json::parse(c.sent));
    }
    auto log = env.fake.log_of("cat_create");
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0].header("Content-Type"), "application/json");
    EXPECT_EQ(log[0].header("X-Category-App"), "app-7f3a");
    EXPECT_EQ(log[0].header("X-Category-Secret"), std::string(64, '1'));
    EXPECT_FALSE(log[0].has_header("User-Agent"));
}

TEST(RegistryCreate, WhatTheRegistryRecordedGoesIntoTheMirror) {
    Enrolled env;
    // Slug s5 is already in the mirror with other details, and the 77 and false of the last fetch
    // are there to show whether creating a category disturbs them.
    ASSERT_TRUE(catregistry::save_mirror(env.base(), RegistryMirror{{{"s5", "Old name", "Other", "x"}}, 77, false}));
    env.fake.on("cat_create", answer(200, R"({"slug":"s5","name":"Renamed by registry","root":"Boarding Passes","created_on":"2026-05-01"})"));
    // The answer carries the name and root the registry recorded, not the typed ones: trains under
    // other comes back under both a new name and another root.
    EXPECT_EQ(env.create("trains", "other"),
              Json::parse(R"({"status":"created","slug":"s5","name":"Renamed by registry","root":"Boarding Passes","created_on":"2026-05-01"})"));
    // The row with the same slug is overwritten rather than added a second time. The fetch time
    // and result stay at 77 and false, since creating is not a fetch.
    EXPECT_EQ(catregistry::load_mirror(env.base()),
              (RegistryMirror{{{"s5", "Renamed by registry", "Boarding Passes", "2026-05-01"}}, 77, false}));

    // An offer changes nothing.
    const std::string mirror = read(env.folder() / "mirror.json");
    env.fake.on("cat_create", answer(409, R"({"slug":"s5"})"));
    // A 409 becomes an offer of the existing category named by its slug, and the user's request
    // has created nothing.
    EXPECT_EQ(env.create("Trains", "Other"), Json::parse(R"({"status":"offer","slug":"s5"})"));
    EXPECT_EQ(read(env.folder() / "mirror.json"), mirror);

    // A mirror that cannot be saved does not undo what the registry made.
    env.fake.on("cat_create", answer(200, R"({"slug":"s6","name":"Bus","root":"Other","created_on":"d"})"));
    const platform::ReplacementFailureForTests full_disk(
        [](const fs::path& target) { return target.filename() == "mirror.json"; });
    // The category exists at the registry by now, so the answer stays created even though the
    // local copy could not be updated.
    EXPECT_EQ(env.create("Bus", "Other")["status"], "created");
    EXPECT_EQ(read(env.folder() / "mirror.json"), mirror);
}

}  // namespace catregistry_commands_test
