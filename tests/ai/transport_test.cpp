// The model hub transport against a fake HTTPS hub: the address rule on its own, then real
// requests that follow or refuse redirects, keep the Range header across them, report the
// head of a ranged answer, and fail with the client's texts on a 404, a refused redirect, a
// silent server and a client that could not be made.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ai/hubsettings.h"
#include "ai/hubtransport.h"
#include "support/fake_hub.h"
#include "support/temp_dir.h"

namespace ai_transport_test {

using namespace hubtransport;
using testing_support::FakeHub;
using testing_support::HubFile;
using testing_support::TempDir;

// Calls the address check directly with the host list below, then sends text fetches and streamed
// files through a client built from a local fake hub's settings. A test registers paths on the
// fake, sends a request, and compares the client's answer and often the fake's request log, so
// what was sent is checked beside what came back. The log keeps growing, so a test that counts
// entries a second time clears it first. The last two tests use no fake: one pins the host name to
// this computer, the other hands in a client already marked as failed.
const std::vector<std::string> kHosts{"huggingface.co", "hf.co"};

TEST(HubAddressCheck, AppliesItsRulesInOrder) {
    struct Case {
        std::string address;
        // Redirects followed so far, this one included: 0 is the address first asked for, 3 still
        // passes and 4 is refused.
        uint64_t count;
        std::string refusal;  // empty: passes
    };
    // A host must equal a listed name or end in a dot and that name, in either letter case. So
    // “evilhuggingface.co” fails although it ends in a listed name, as no dot comes before it, and
    // “huggingface.co.elsewhere.example” fails because the name stands at the front. The address
    // with count 4 also appears with 0 and passes, so the count alone refuses it.
    const std::vector<Case> cases{
        {"https://huggingface.co/x", 0, ""},
        {"https://cdn-lfs.huggingface.co/x", 3, ""},
        {"https://CDN-LFS.HuggingFace.CO/x", 1, ""},
        {"https://hf.co/x", 1, ""},
        {"https://a.b.hf.co:8443/x", 2, ""},
        {"https://huggingface.co/x", 4,
         "the download was redirected more than 3 times, which Orrerium refuses to follow. Nothing was downloaded."},
        {"http://huggingface.co/x", 1,
         "the download was redirected to a “http” address, and Orrerium follows encrypted web addresses only. Nothing "
         "was downloaded."},
        {"ftp://huggingface.co/x", 1,
         "the download was redirected to a “ftp” address, and Orrerium follows encrypted web addresses only. Nothing "
         "was downloaded."},
        {"https://evilhuggingface.co/x", 1,
         "the download was redirected to “evilhuggingface.co”, which is not the model publisher. Orrerium follows a "
         "redirect only to huggingface.co or hf.co. Nothing was downloaded."},
        {"https://huggingface.co.elsewhere.example/x", 1,
         "the download was redirected to “huggingface.co.elsewhere.example”, which is not the model publisher. "
         "Orrerium follows a redirect only to huggingface.co or hf.co. Nothing was downloaded."},
        {"https://.huggingface.co/x", 1, "?"},
    };
    for (const auto& c : cases) {
        auto r = check_address(c.address, c.count, kHosts);
        if (c.refusal.empty()) {
            EXPECT_TRUE(r.has_value()) << c.address << ": " << (r ? "" : r.error());
        } else if (c.refusal == "?") {
            // The mark “?” asks for a refusal of whatever wording, here for a host whose first
            // label is empty.
            EXPECT_FALSE(r.has_value()) << c.address;
        } else {
            ASSERT_FALSE(r.has_value()) << c.address;
            EXPECT_EQ(r.error(), c.refusal) << c.address;
        }
    }
    auto unreadable = check_address("not an address", 1, kHosts);
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_TRUE(unreadable.error().starts_with("the download was redirected to an address Orrerium could not read ("))
        << unreadable.error();
}

TEST(HubStatusText, NamesTheStandardPhrase) {
    EXPECT_EQ(status_text(404), "404 Not Found");
    EXPECT_EQ(status_text(503), "503 Service Unavailable");
    EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

TEST(HubSettings, TheShippedHubIsThePublishersOwn) {
    const auto& hub = hubsettings::publisher_hub();
    EXPECT_EQ(hub.base, "https://huggingface.co");
    EXPECT_EQ(hub.hosts, kHosts);
    EXPECT_FALSE(hub.ca_file.has_value());
    EXPECT_TRUE(hub.resolve.empty());
}

// GoogleTest makes a new fixture for each test, so routes, log and client start fresh. Members are
// built in the order written: the fake needs the folder, and the client needs the fake's settings.
struct HubRequests : ::testing::Test {
    TempDir dir;
    FakeHub fake{dir.path()};
    Timeouts quick{std::chrono::milliseconds(5000), std::chrono::milliseconds(1000)};
    DownloadClient client = DownloadClient::build(fake.hub(), quick);

    struct Got {
        FileHead head;
        std::string body;
        std::expected<void, StreamFailure> result;
    };
    Got stream(const std::string& url, uint64_t begin) {
        Got g;
        // Both callbacks answer true, which asks for more; false would end the stream early. Body
        // pieces are copied in order of arrival and stay in g even when the result is a failure.
        g.result = stream_file(
            client, url, begin, [&](const FileHead& h) { g.head = h; return true; },
            [&](std::string_view piece) { g.body.append(piece); return true; });
        return g;
    }
};

TEST_F(HubRequests, FetchesATextAndSaysWhatFailed) {
    fake.put("/api/listing", "{\"siblings\":[]}");
    auto text = fetch_text(client, fake.url("/api/listing"));
    ASSERT_TRUE(text.has_value()) << text.error();
    EXPECT_EQ(*text, "{\"siblings\":[]}");
    EXPECT_EQ(fake.log().back().header("User-Agent"), "Orrerium/" ORRERIUM_VERSION);

    auto missing = fetch_text(client, fake.url("/api/none"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "the publisher answered 404 Not Found");

    fake.put("/api/busy", "later", 503);
    EXPECT_EQ(fetch_text(client, fake.url("/api/busy")).error(), "the publisher answered 503 Service Unavailable");
}

TEST_F(HubRequests, FollowsThreeRedirectsKeepingTheRangeAndRefusesTheFourth) {
    HubFile f;
    f.bytes = std::string(10000, 'q');
    // The letters run a to z over and over, so a body that starts at a wrong offset shows. From
    // 5000 it must begin with “i”, since 5000 % 26 is 8.
    for (size_t i = 0; i < f.bytes.size(); ++i) f.bytes[i] = static_cast<char>('a' + i % 26);
    fake.file("/final", f);
    fake.redirect("/r1", fake.url("/r2", "a.huggingface.co"));
    fake.redirect("/r2", fake.url("/r3", "B.HUGGINGFACE.CO"));
    fake.redirect("/r3", fake.url("/final", "hf.co"), 307);

    auto got = stream(fake.url("/r1"), 5000);
    ASSERT_TRUE(got.result.has_value()) << got.result.error().sentence;
    EXPECT_TRUE(got.head.partial);
    EXPECT_EQ(got.head.total, 10000u);
    EXPECT_EQ(got.body, f.bytes.substr(5000));
    const auto log = fake.log();
    ASSERT_EQ(log.size(), 4u);
    for (const auto& r : log) EXPECT_EQ(r.header("Range"), "bytes=5000-") << r.path;
    EXPECT_EQ(log[3].host, "hf.co");

    fake.clear_log();
    // One more hop in front turns the same chain into four redirects. /r0 to /r3 are asked, and
    // following the answer of /r3 would be the fourth, so the sentence names /r3 and not /final.
    fake.redirect("/r0", fake.url("/r1", "c.huggingface.co"));
    auto four = stream(fake.url("/r0"), 0);
    ASSERT_FALSE(four.result.has_value());
    EXPECT_EQ(four.result.error().sentence, "error following redirect for url (" + fake.url("/r3", "B.HUGGINGFACE.CO") + ")");
    EXPECT_FALSE(four.result.error().part_way);
    EXPECT_EQ(fake.log().size(), 4u);  // the fourth target is never asked
    for (const auto& r : fake.log()) EXPECT_FALSE(r.has_header("Range"));
}

TEST_F(HubRequests, RefusesRedirectsToPlainOrForeignAddresses) {
    fake.put("/ok", "fine");
    for (const std::string& target : {std::string("http://huggingface.co/ok"), fake.url("/ok", "evilhuggingface.co"),
                                     fake.url("/ok", "elsewhere.example")}) {
        fake.redirect("/away", target);
        fake.clear_log();
        auto text = fetch_text(client, fake.url("/away"));
        ASSERT_FALSE(text.has_value()) << target;
        EXPECT_EQ(text.error(), "error following redirect for url (" + fake.url("/away") + ")");
        EXPECT_EQ(fake.log().size(), 1u) << target;
        auto file = stream(fake.url("/away"), 0);
        ASSERT_FALSE(file.result.has_value());
        EXPECT_EQ(file.result.error().sentence, text.error());
    }
}

TEST_F(HubRequests, ReadsTheHeadOfEveryKindOfAnswer) {
    HubFile whole;
    whole.bytes = std::string(10000, 'w');
    // The server ignores the Range header and sends the file from byte 0 although 5000 was asked
    // for. The caller learns this from partial: adding this body to 5000 bytes already kept would
    // repeat the first 5000.
    whole.honour_range = false;
    fake.file("/whole", whole);
    auto ignored = stream(fake.url("/whole"), 5000);
    ASSERT_TRUE(ignored.result.has_value());
    EXPECT_FALSE(ignored.head.partial);
    EXPECT_EQ(ignored.head.total, 10000u);
    EXPECT_EQ(ignored.body.size(), 10000u);

    HubFile star = whole;
    star.honour_range = true;
    // HTTP lets a ranged answer give “*” where the size of the whole file would stand. The total
    // must then be empty, not 0 or the part's length.
    star.total = "*";
    fake.file("/star", star);
    auto unknown = stream(fake.url("/star"), 4000);
    ASSERT_TRUE(unknown.result.has_value());
    EXPECT_TRUE(unknown.head.partial);
    EXPECT_FALSE(unknown.head.total.has_value());

    HubFile chunked = whole;
    chunked.chunked = true;
    fake.file("/chunked", chunked);
    auto no_length = stream(fake.url("/chunked"), 0);
    ASSERT_TRUE(no_length.result.has_value());
    EXPECT_FALSE(no_length.head.total.has_value());
    EXPECT_EQ(no_length.body.size(), 10000u);
    EXPECT_FALSE(fake.log().back().has_header("Range"));

    auto missing = stream(fake.url("/none"), 0);
    ASSERT_FALSE(missing.result.has_value());
    EXPECT_EQ(missing.result.error().sentence, "the publisher answered 404 Not Found");
}

TEST_F(HubRequests, ASilentOrDroppedBodyFailsPartWayKeepingWhatArrived) {
    HubFile silent;
    silent.bytes = std::string(100000, 's');
    // The fake sends 20000 of 100000 bytes and goes quiet, so the client's own time limit has to
    // end the request. The callback already has those bytes, and part_way tells this case from a
    // refusal before the body.
    silent.stall_after = 20000;
    fake.file("/silent", silent);
    auto got = stream(fake.url("/silent"), 0);
    ASSERT_FALSE(got.result.has_value());
    EXPECT_TRUE(got.result.error().part_way);
    EXPECT_EQ(got.result.error().sentence,
              "the connection failed part-way through: request or response body error for url (" + fake.url("/silent") + ")");
    EXPECT_EQ(got.body.size(), 20000u);
    fake.release_stalls();

    HubFile cut = silent;
    // cut is a copy of silent, so the stall has to be taken out or it would come at 20000, before
    // the cut at 30000.
    cut.stall_after.reset();
    cut.cut_after = 30000;
    fake.file("/cut", cut);
    auto dropped = stream(fake.url("/cut"), 0);
    ASSERT_FALSE(dropped.result.has_value());
    EXPECT_TRUE(dropped.result.error().part_way);
    EXPECT_EQ(dropped.body.size(), 30000u);
}

TEST_F(HubRequests, StoppingFromACallbackIsNoFailure) {
    HubFile f;
    f.bytes = std::string(200000, 'z');
    fake.file("/big", f);
    std::string body;
    // The piece callback answers false at once, and the stream still ends with a success result.
    // Success therefore does not prove that the file is complete; the caller must remember that it
    // stopped the stream itself.
    auto r = stream_file(
        client, fake.url("/big"), 0, [](const FileHead&) { return true; },
        [&](std::string_view piece) { body.append(piece); return false; });
    ASSERT_TRUE(r.has_value()) << r.error().sentence;
    EXPECT_LT(body.size(), f.bytes.size());
}

TEST(HubClient, AnUnreachableHubFailsBeforeTheHead) {
    hubsettings::Hub hub = hubsettings::publisher_hub();
    hub.base = "https://huggingface.co:1";
    // The entry reads host:port:address and sends the name to this computer, so the request does
    // not go out to the publisher, while the URL and the error text keep the real host name.
    hub.resolve = {"huggingface.co:1:127.0.0.1"};
    auto client = DownloadClient::build(hub, {std::chrono::milliseconds(2000), std::chrono::milliseconds(1000)});
    auto text = fetch_text(client, "https://huggingface.co:1/api");
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error(), "error sending request for url (https://huggingface.co:1/api)");
}

TEST(HubClient, AClientThatCouldNotBeMadeAnswersItsSentenceEverywhere) {
    DownloadClient client;
    client.setup_failure = "Orrerium could not open a secure connection (builder error), so it will not attempt a "
                           "download at all. Nothing was downloaded.";
    EXPECT_EQ(fetch_text(client, "https://huggingface.co/api").error(), *client.setup_failure);
    bool asked = false;
    auto r = stream_file(
        client, "https://huggingface.co/f", 0, [&](const FileHead&) { asked = true; return true; },
        [&](std::string_view) { asked = true; return true; });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().sentence, *client.setup_failure);
    EXPECT_FALSE(asked);
}

}  // namespace ai_transport_test
