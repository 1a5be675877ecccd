// The registry exchange against a fake registry over HTTPS: the address check that keeps
// every request on the registry, redirects never followed, the answer cap (announced and
// counted), a stalled or untrusted server, what goes out on the wire, and the tables that
// turn each answer into an outcome word.
#include <gtest/gtest.h>

#include <string>

#include "catregistry/protocol.h"
#include "support/fake_registry.h"
#include "support/temp_dir.h"

namespace catregistry_protocol_test {

using catregistry::Answer;
using catregistry::ExchangeResult;
using core::Json;
using testing_support::FakeRegistry;

// The order of members is the order of set-up: folder, then server, then the redirection of the
// client to it. Destruction runs backwards, so the redirection ends before the server goes, and
// the server before its folder.
struct Registry {
    testing_support::TempDir dir;
    FakeRegistry fake{dir.path()};
    FakeRegistry::Use use{fake};
};

FakeRegistry::Handler answer(int status, std::string body) {
    // Status and body are captured by copy because the handler runs when a request arrives, long
    // after this function has returned.
    return [status, body](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        res.set_content(body, "application/json");
    };
}

// The client is made anew for each call, so it takes up the address and authority in force at that
// moment. The query is appended as it stands and must bring its own question mark. No headers and
// no body are given.
ExchangeResult get(const std::string& query) {
    auto client = catregistry::registry_client();
    return catregistry::exchange(client, platform::HttpMethod::Get, catregistry::registry_address() + query, {}, std::nullopt);
}

// An answer is turned into text as well, so a test that expected a failure reports the status it
// got. Other tests rely on the opening words to tell the two apart.
std::string failure_of(const ExchangeResult& r) {
    auto* s = std::get_if<std::string>(&r);
    return s ? *s : "(an answer of status " + std::to_string(std::get<Answer>(r).status) + ")";
}

TEST(RegistryExchange, OnlyAddressesUnderTheRegistryPrefixAreRequested) {
    Registry r;
    const std::string origin = r.fake.origin();
    // Each address is a near miss: the origin without a slash, the origin with a digit added (a
    // port 4433 would become 44330), another host, the same server over plain http, and nothing at
    // all. The digit matters most, since a bare comparison with the start of the text would let it
    // through.
    for (const std::string& address : std::vector<std::string>{origin, origin + "0/category/category.php", "https://example.org/category/",
                                      "http" + origin.substr(5) + "/category/category.php", std::string()}) {
        SCOPED_TRACE(address);
        auto client = catregistry::registry_client();
        auto result = catregistry::exchange(client, platform::HttpMethod::Get, address, {}, std::nullopt);
        EXPECT_EQ(failure_of(result), "Orrerium only talks to its own category registry, and \u201c" + address +
                                          "\u201d is not it. Nothing was requested.");
    }
    // The log is checked after all the addresses, so a single request from any of them would show.
    EXPECT_TRUE(r.fake.log().empty());
    // The path is not restricted to the registry's own folder; what the bare origin above lacked
    // is the slash after it.
    EXPECT_TRUE(catregistry::require_registry_url(origin + "/anything"));
}

TEST(RegistryExchange, ARedirectIsAnsweredNotFollowed) {
    Registry r;
    // The redirect leads to another address on the registry itself, which the address check would
    // accept. Only a client that does not follow redirects leaves the log at one request.
    r.fake.on("cat_list", [&](const httplib::Request&, httplib::Response& res) {
        res.status = 302;
        res.set_header("Location", r.fake.address("?action=cat_enrol"));
    });
    auto result = get("?action=cat_list");
    ASSERT_TRUE(std::holds_alternative<Answer>(result)) << failure_of(result);
    EXPECT_EQ(std::get<Answer>(result).status, 302);
    EXPECT_EQ(r.fake.log().size(), 1u);
    // A redirect has no word of its own and falls under the offline outcome, with the status named
    // in the reason.
    EXPECT_EQ(catregistry::list_outcome(result).to_json(),
              Json::parse(R"({"status":"offline","reason":"the registry answered 302"})"));
}

TEST(RegistryExchange, TheAnswerIsCappedByItsAnnouncedLengthAndByWhatArrives) {
    Registry r;
    // A body of `sent` bytes, announced as `length` bytes, or sent in chunks without a length.
    auto sized = [](size_t length, size_t sent, bool announce) {
        // Everything is copied into the handler, which outlives the call that made it.
        return [=](const httplib::Request&, httplib::Response& res) {
            res.status = 200;
            if (announce) {
                // The server asks for the body by offset. The inner minimum keeps the subtraction
                // from wrapping below zero when the offset is past the end. For 2000000 bytes that
                // makes 30 full pieces, 1966080 bytes, and a last one of 33920, if nobody hangs up
                // first. An empty piece returns false and breaks the answer off.
                res.set_content_provider(length, "application/json", [=](size_t offset, size_t, httplib::DataSink& sink) {
                    const std::string piece(std::min<size_t>(65536, sent - std::min(sent, offset)), 'x');
                    return !piece.empty() && sink.write(piece.data(), piece.size());
                });
                return;
            }
            // Without a length the provider has to keep its own count, so the lambda is mutable; a
            // new one is built for each request and starts from zero. 1048576 bytes go out as 16
            // full pieces, and 1048577 as 16 and one single byte. The empty piece after them ends
            // the body properly.
            res.set_chunked_content_provider("application/json", [=, done = size_t(0)](size_t, httplib::DataSink& sink) mutable {
                const std::string piece(std::min<size_t>(65536, sent - done), 'x');
                if (piece.empty()) {
                    sink.done();
                    return true;
                }
                done += piece.size();
                return sink.write(piece.data(), piece.size());
            });
        };
    };
    // The announced length alone is enough for a refusal, and the message says offered, because it
    // speaks of the announcement and not of bytes received.
    r.fake.on("cat_list", sized(2000000, 2000000, true));
    EXPECT_EQ(failure_of(get("?action=cat_list")),
              "the registry offered 2000000 bytes, more than the 1048576 Orrerium will accept.");

    // The length argument has no effect when nothing is announced. A body of exactly the limit is
    // still accepted, so the comparison must be greater than, not greater or equal.
    r.fake.on("cat_list", sized(0, 1048576, false));
    auto exact = get("?action=cat_list");
    ASSERT_TRUE(std::holds_alternative<Answer>(exact)) << failure_of(exact);
    EXPECT_EQ(std::get<Answer>(exact).body.size(), 1048576u);

    r.fake.on("cat_list", sized(1048576, 1048576, true));
    auto announced_exact = get("?action=cat_list");
    ASSERT_TRUE(std::holds_alternative<Answer>(announced_exact)) << failure_of(announced_exact);
    EXPECT_EQ(std::get<Answer>(announced_exact).body.size(), 1048576u);

    // One byte over, with no announcement: only counting what arrives can catch it, and the
    // message differs from the one for an announced length.
    r.fake.on("cat_list", sized(0, 1048577, false));
    EXPECT_EQ(failure_of(get("?action=cat_list")), "the response passed the 1048576-byte limit Orrerium accepts.");

    // A refusal answer is read under the same cap.
    r.fake.on("cat_create", [](const httplib::Request&, httplib::Response& res) {
        res.status = 400;
        res.set_content(std::string(1048577, ' '), "application/json");
    });
    // The status does not matter: a 400 has its body measured before anyone reads its meaning, so
    // the result is a failure and not an answer.
    EXPECT_EQ(failure_of(get("?action=cat_create")),
              "the registry offered 1048577 bytes, more than the 1048576 Orrerium will accept.");
}

TEST(RegistryExchange, AStalledAnswerEndsAtTheTimeLimitAsAFailurePartWay) {
    Registry r;
    r.fake.on("cat_list", r.fake.stall());
    auto client = catregistry::registry_client();
    // The limit is shortened on this one client, which is why the test does not use the helper
    // that makes its own.
    client.limits.total_timeout = std::chrono::milliseconds(2000);
    auto result = catregistry::exchange(client, platform::HttpMethod::Get, catregistry::registry_address() + "?action=cat_list",
                                        {}, std::nullopt);
    // The stalled handler is let go only after the exchange has returned; earlier, the server
    // could answer and there would be nothing to time out.
    r.fake.release();
    const std::string reason = failure_of(result);
    // The opening words are fixed; the detail after them is only searched for the mention of the
    // time limit.
    EXPECT_TRUE(reason.starts_with("the connection failed part-way through: ")) << reason;
    EXPECT_NE(reason.find("timed out"), std::string::npos) << reason;
}

TEST(RegistryExchange, AServerThisBuildDoesNotTrustIsNeverSentTheRequest) {
    testing_support::TempDir dir;
    FakeRegistry trusted(dir.path(), "trusted"), other(dir.path(), "other");
    // The other server's certificate, checked against the first one's authority.
    FakeRegistry::Use use(other.origin(), trusted.authority().ca_file.string());
    // The client is built inside this call, after the mismatched address and authority have been
    // put in force.
    auto result = get("?action=cat_list");
    const std::string reason = failure_of(result);
    EXPECT_FALSE(reason.empty());
    // The text of the failure is left open; what counts is that it is a failure with a reason and
    // not an answer of some status.
    EXPECT_FALSE(reason.starts_with("(an answer")) << reason;
    // The connection must fail while the certificate is being checked, before any request is
    // written.
    EXPECT_TRUE(other.log().empty());
}

TEST(RegistryExchange, AClientThatCannotBeBuiltIsReportedOnlyWhenItWouldSend) {
    Registry r;
    // This second redirection takes over from the one inside the fixture, with the same server but
    // an authority file that does not exist. It is declared later, so it ends first.
    FakeRegistry::Use broken(r.fake.origin(), (r.dir.path() / "no-such-authority.pem").string());
    auto client = catregistry::registry_client();
    // Building the client does not fail outright; it keeps the reason for later. The assertion has
    // to stop the test if there is none, since the next line reads it.
    ASSERT_TRUE(client.unusable);
    EXPECT_EQ(*client.unusable, "Orrerium could not open a secure connection to the category registry (the certificate "
                                "authority file " +
                                    (r.dir.path() / "no-such-authority.pem").string() + " cannot be read).");
    // The address check comes first.
    EXPECT_EQ(failure_of(catregistry::exchange(client, platform::HttpMethod::Get, "https://elsewhere.example/", {}, std::nullopt)),
              "Orrerium only talks to its own category registry, and \u201chttps://elsewhere.example/\u201d is not it. "
              "Nothing was requested.");
    // With an address that passes the check, the reason kept in the client comes back unchanged as
    // the failure.
    EXPECT_EQ(failure_of(catregistry::exchange(client, platform::HttpMethod::Get, catregistry::registry_address(), {}, std::nullopt)),
              *client.unusable);
    EXPECT_TRUE(r.fake.log().empty());
}

TEST(RegistryExchange, OnlyTheGivenHeadersGoOutAndNoUserAgent) {
    Registry r;
    r.fake.on("cat_create", answer(200, R"({"slug":"a","name":"b","root":"Other","created_on":"x"})"));
    auto client = catregistry::registry_client();
    const std::string body = R"({"name":"b","root":"Other"})";
    // The last value of each header is true for the secret and false for the other two.
    auto result = catregistry::post_json(client, catregistry::registry_address() + "?action=cat_create",
                                         {{"Content-Type", platform::SecretText("application/json"), false},
                                          {"X-Category-App", platform::SecretText("app-1"), false},
                                          {"X-Category-Secret", platform::SecretText("00ff"), true}},
                                         body);
    ASSERT_TRUE(std::holds_alternative<Answer>(result)) << failure_of(result);
    auto log = r.fake.log();
    // The assertion guards the lines below, which read the first entry.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "POST");
    EXPECT_EQ(log[0].body, body);
    std::vector<std::string> names;
    // Only the names are gathered, and the list is compared whole: one more header, a User-Agent
    // for instance, or a repeated one would fail it.
    for (const auto& [name, value] : log[0].headers) names.push_back(name);
    // Beside what HTTP needs, only libcurl's own Accept.
    EXPECT_EQ(names, (std::vector<std::string>{"Accept", "Content-Length", "Content-Type", "Host", "X-Category-App",
                                               "X-Category-Secret"}));
    EXPECT_EQ(log[0].header("X-Category-Secret"), "00ff");

    // A value that would start a header of its own is never sent.
    auto refused = catregistry::post_json(client, catregistry::registry_address() + "?action=cat_enrol",
                                          {{"X-Category-Enrol", platform::SecretText("code\r\nX-Evil: 1"), true}}, "{}");
    // Sent as it is, the line break would end this header and make X-Evil a header of its own. The
    // value is refused, not trimmed or escaped, and the log still holds only the first request.
    EXPECT_EQ(failure_of(refused), "a header held a line break or another control character");
    EXPECT_EQ(r.fake.log().size(), 1u);
}

// A null expectation stands for a malformed outcome whose exact reason is not fixed.
struct OutcomeCase {
    const char* name;
    int status;
    std::string body;
    const char* expect;  // the outcome as JSON
};

// The outcome function is a plain function pointer, so the lambdas passed in may capture nothing.
// Each case sets the handler for the action again and sends a real request, so the tables cover
// the exchange as well as the reading.
void check_table(Registry& r, const char* action, Json (*outcome)(const ExchangeResult&),
                 const std::vector<OutcomeCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        r.fake.on(action, answer(c.status, c.body));
        const Json got = outcome(get(std::string("?action=") + action));
        if (c.expect) {
            EXPECT_EQ(got, Json::parse(c.expect));
        } else {
            // Only the reader's own description varies: the word and the sentence around it are fixed.
            EXPECT_EQ(got["status"], "malformed") << got;
            // The fallback text makes a missing reason fail the expectation instead of throwing.
            // The closing bracket checked next belongs to the reader's description, which stands
            // in brackets at the end.
            EXPECT_TRUE(got.value("reason", "").starts_with("the registry's")) << got;
            EXPECT_TRUE(got.value("reason", "").ends_with(")")) << got;
        }
    }
}

TEST(RegistryOutcomes, EnrolAnswers) {
    Registry r;
    // Only a 200 counts as acceptance: the 201 carries a good body and still reads as offline. The
    // columns count from one and mark where reading stopped. In the text case, column 29 is the
    // closing quote of "yes"; in the one without an id, column 16 is the final brace, since only
    // there is it certain that the field is missing. Those reasons contain a bracket followed by a
    // quote, hence the longer raw-string delimiter.
    check_table(r, "cat_enrol", [](const ExchangeResult& x) { return catregistry::enrol_outcome(x).to_json(); },
                {
                    {"accepted", 200, R"({"id":"app-9","created":true,"extra":[1]})",
                     R"({"status":"enrolled","app":"app-9","created":true})"},
                    {"accepted as a list", 200, R"(["app-9",false])", R"({"status":"enrolled","app":"app-9","created":false})"},
                    {"created as text", 200, R"({"id":"app-9","created":"yes"})",
                     R"j({"status":"malformed","reason":"the registry's answer did not parse (invalid type: string \"yes\", expected a boolean at line 1 column 29)"})j"},
                    {"no id", 200, R"({"created":true})",
                     R"j({"status":"malformed","reason":"the registry's answer did not parse (missing field `id` at line 1 column 16)"})j"},
                    {"id twice", 200, R"({"id":"a","id":"b","created":true})", nullptr},
                    {"401", 401, "", R"({"status":"secret_mismatch"})"},
                    {"403", 403, "", R"({"status":"bad_operator_token"})"},
                    {"429", 429, "", R"({"status":"slow_down"})"},
                    {"507", 507, "", R"({"status":"registry_full"})"},
                    {"201", 201, R"({"id":"x","created":true})", R"({"status":"offline","reason":"the registry answered 201"})"},
                    {"500", 500, "", R"({"status":"offline","reason":"the registry answered 500"})"},
                });
}

TEST(RegistryOutcomes, ListAnswers) {
    Registry r;
    // The extra colour key must not reach the outcome. The same row also serves in the case with a
    // faulty neighbour.
    const std::string row = R"({"slug":"s1","name":"Trains","root":"Other","created_on":"2026-01-02","colour":"red"})";
    // One faulty row spoils the whole answer: s1 is good, yet no rows are returned beside s3. The
    // statuses 403 and 507, which have words of their own when enrolling, are merely offline here.
    check_table(r, "cat_list", [](const ExchangeResult& x) { return catregistry::list_outcome(x).to_json(); },
                {
                    {"rows with extra keys", 200, R"({"categories":[)" + row + R"(],"page":1})",
                     R"({"status":"ok","rows":[{"slug":"s1","name":"Trains","root":"Other","created_on":"2026-01-02"}]})"},
                    {"a row as a list", 200, R"({"categories":[["s2","Ferries","Boarding Passes","t"]]})",
                     R"({"status":"ok","rows":[{"slug":"s2","name":"Ferries","root":"Boarding Passes","created_on":"t"}]})"},
                    {"a row without created_on", 200, R"({"categories":[)" + row + R"(,{"slug":"s3","name":"n","root":"Other"}]})",
                     nullptr},
                    {"trailing text", 200, R"({"categories":[]} x)", nullptr},
                    {"a byte-order mark", 200, "\xEF\xBB\xBF{\"categories\":[]}", nullptr},
                    {"401", 401, "", R"({"status":"unauthorized"})"},
                    {"429", 429, "", R"({"status":"slow_down"})"},
                    {"403", 403, "", R"({"status":"offline","reason":"the registry answered 403"})"},
                    {"507", 507, "", R"({"status":"offline","reason":"the registry answered 507"})"},
                    {"204", 204, "", R"({"status":"offline","reason":"the registry answered 204"})"},
                });
}

TEST(RegistryOutcomes, ListRefusalsNameWhatIsWrong) {
    Registry r;
    // The table above leaves the reason open for this kind of body; here it has to name the
    // missing field.
    r.fake.on("cat_list", answer(200, R"({"categories":[{"slug":"s3","name":"n","root":"Other"}]})"));
    auto missing = catregistry::list_outcome(get("?action=cat_list")).to_json();
    EXPECT_EQ(missing["status"], "malformed");
    EXPECT_NE(missing["reason"].get<std::string>().find("missing field `created_on`"), std::string::npos) << missing;
    r.fake.on("cat_list", answer(200, R"({"categories":[]} x)"));
    auto trailing = catregistry::list_outcome(get("?action=cat_list")).to_json();
    EXPECT_EQ(trailing["status"], "malformed");
    // Text after a complete value is a parse failure, even though the list in front of it is good.
    EXPECT_TRUE(trailing["reason"].get<std::string>().starts_with("the registry's answer did not parse (")) << trailing;
}

TEST(RegistryOutcomes, CreateAnswers) {
    Registry r;
    // Three statuses depend on the body. A 400 is sorted by its field, matched with exact case, so
    // Root is not root. A 409 needs a readable slug, and an empty body makes it malformed. A 507
    // is more lenient: it means registry_full unless the error is exactly disk_full, so an empty
    // body or Disk_full still gives registry_full.
    check_table(r, "cat_create", [](const ExchangeResult& x) { return catregistry::create_outcome(x).to_json(); },
                {
                    {"created", 200, R"({"slug":"s9","name":"UK Trains","root":"Other","created_on":"today","by":"x"})",
                     R"({"status":"created","slug":"s9","name":"UK Trains","root":"Other","created_on":"today"})"},
                    {"400 root", 400, R"({"error":"bad","field":"root"})", R"({"status":"invalid_root"})"},
                    {"400 Root", 400, R"({"error":"bad","field":"Root"})",
                     R"({"status":"malformed","reason":"the registry refused this request"})"},
                    {"400 name", 400, R"({"field":"name"})", R"({"status":"invalid_name"})"},
                    {"400 no field", 400, R"({"error":"bad"})", R"({"status":"malformed","reason":"the registry refused this request"})"},
                    {"400 not json", 400, "nope", R"({"status":"malformed","reason":"the registry refused this request"})"},
                    {"401", 401, "", R"({"status":"unauthorized"})"},
                    {"409", 409, R"({"slug":"s1"})", R"({"status":"offer","slug":"s1"})"},
                    {"409 empty", 409, "", nullptr},
                    {"429", 429, "", R"({"status":"slow_down"})"},
                    {"507 empty", 507, "", R"({"status":"registry_full"})"},
                    {"507 disk_full", 507, R"({"error":"disk_full"})", R"({"status":"disk_full"})"},
                    {"507 Disk_full", 507, R"({"error":"Disk_full"})", R"({"status":"registry_full"})"},
                    {"403", 403, "", R"({"status":"offline","reason":"the registry answered 403"})"},
                });
}

}  // namespace catregistry_protocol_test
