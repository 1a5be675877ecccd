// The minisign check against signatures minisign itself made, the shelf-address guard, and
// the fetch against a fake shelf: statuses, redirects, the byte limit, and what it sends.
#include <gtest/gtest.h>

#include <sodium.h>

#include "support/fake_shelf.h"
#include "updates/updater.h"

namespace updater_test {

using testing_support::FakeShelf;
using testing_support::Signer;
using Kind = updater::FetchOutcome::Kind;

// Both signers are made once for the whole suite and shared by its tests, so a test must leave
// them unchanged. key() comes from signer alone, which makes whatever other signs a well-formed
// signature by the wrong key.
class Signatures : public ::testing::Test {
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
    // Dereferences the decoded key without a check, so a test asserts signer->ok() before calling
    // it.
    updater::MinisignKey key() const { return *updater::decode_public_key(signer->public_key()); }
};
Signer* Signatures::signer = nullptr;
Signer* Signatures::other = nullptr;

std::string base64(const std::string& bytes) {
    // The length macro counts a terminating NUL, which the last resize drops: 11 bytes of input
    // give 17, and 16 characters are kept. Left in, the NUL would become part of the text under
    // test.
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
}

TEST_F(Signatures, KeysDecodeOnlyInTheirOneForm) {
    ASSERT_TRUE(signer->ok());
    EXPECT_TRUE(updater::decode_public_key(signer->public_key()));
    // In turn: empty, one character short, padding the key does not need, the right length of 56
    // but outside the base64 alphabet, and the right length with a leading space. The last shows
    // that a key is not trimmed, though a signature is.
    for (const std::string& bad : {std::string(), signer->public_key().substr(1), signer->public_key() + "=",
                                  std::string(56, '!'), " " + signer->public_key().substr(1)}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(updater::decode_public_key(bad));
    }
}

TEST_F(Signatures, BothFormsOfTheRightKeyVerifyAndNothingElseDoes) {
    ASSERT_TRUE(signer->ok() && other->ok());
    const std::string file = "the release\n";
    const std::string hashed = signer->sign(file), legacy = signer->sign(file, true);
    ASSERT_FALSE(hashed.empty());
    EXPECT_TRUE(updater::verify_signature(file, hashed, key()));
    EXPECT_TRUE(updater::verify_signature(file, legacy, key()));
    EXPECT_TRUE(updater::verify_signature(file, "\n  " + hashed + "\n\n", key()));
    // A listing may carry the whole signature file as one base64 text, wrapped or not.
    const std::string wrapped = base64(hashed);
    EXPECT_TRUE(updater::verify_signature(file, wrapped.substr(0, 40) + "\r\n" + wrapped.substr(40), key()));

    const auto sig = updater::read_signature(hashed);
    ASSERT_TRUE(sig);
    EXPECT_TRUE(sig->prehashed);
    // The same legacy signature that passes verify_signature above fails here, so accepting the
    // older form is the caller's choice and not a property of the signature.
    EXPECT_TRUE(updater::signature_holds(file, *sig, key(), updater::Legacy::Refused));
    EXPECT_FALSE(updater::signature_holds(file, *updater::read_signature(legacy), key(), updater::Legacy::Refused));

    struct Case {
        const char* what;
        std::string bytes, signature, sentence;
    };
    std::string edited_comment = hashed;
    // Swaps 11 characters for 11, changing just the first digit of the time. The signature over
    // the file still matches, so the mismatch has to come from the second signature, which covers
    // the trusted comment. The signer's timestamp must start with 1, or find() returns npos and
    // replace() throws.
    edited_comment.replace(edited_comment.find("timestamp:1"), 11, "timestamp:2");
    // Blank text counts as no signature, while text that cannot be parsed is unreadable. The
    // garbage case has the right four lines, so it fails on their content. In the last case rfind
    // starts before the final character, skipping a closing newline, so the cut removes the whole
    // fourth line.
    const Case cases[] = {
        {"other bytes", "the release!\n", hashed, updater::kSignatureMismatch},
        {"another key", file, other->sign(file), updater::kSignatureMismatch},
        {"an edited trusted comment", file, edited_comment, updater::kSignatureMismatch},
        {"blank", file, " \n\t", updater::kNoSignature},
        {"garbage", file, "untrusted comment: x\nnot base64\ntrusted comment: y\nzz", updater::kUnreadableSignature},
        {"base64 of garbage", file, base64("hello there"), updater::kUnreadableSignature},
        {"three lines", file, hashed.substr(0, hashed.rfind('\n', hashed.size() - 2)), updater::kUnreadableSignature},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = updater::verify_signature(c.bytes, c.signature, key());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.sentence);
    }
}

TEST(ShelfAddress, OnlyTheRelayOriginAndASlashPass) {
    // The relay is shared state outside the test, so it is put back to nullopt at the end for the
    // tests that follow.
    updater::set_relay_for_tests(updater::RelayEndpoint{"https://relay.example", {}});
    EXPECT_TRUE(updater::require_shelf_url("https://relay.example/depot/x"));
    // The second and last addresses begin with the whole origin, so a bare prefix check would pass
    // them; the slash after the origin is what rules them out. The host is compared with its case,
    // too.
    for (const char* bad : {"https://relay.example", "https://relay.example.evil/x", "https://RELAY.example/x",
                            "http://relay.example/x", "https://relay.example@evil/x"}) {
        SCOPED_TRACE(bad);
        auto r = updater::require_shelf_url(bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), std::string("Orrerium only talks to its own release shelf, and \u201c") + bad +
                                 "\u201d is not it. Nothing was requested.");
    }
    EXPECT_EQ(updater::relay_host(), "relay.example");
    updater::set_relay_for_tests(std::nullopt);
}

// Members are built in this order and destroyed in reverse: the shelf needs the folder, and use
// needs the shelf. Each test gets its own shelf, so its request log starts empty.
class Fetch : public ::testing::Test {
  protected:
    testing_support::TempDir tls;
    FakeShelf shelf{tls.path()};
    FakeShelf::Use use{shelf};
    updater::ShelfClient client = updater::shelf_client(std::nullopt);
};

TEST_F(Fetch, StatusesRedirectsAndTheLimit) {
    const std::string exact(1000, 'a');
    shelf.put("/depot/exact", exact);
    shelf.put("/depot/exact-chunked", exact, 200, true);
    shelf.put("/depot/over", exact + "b");
    shelf.put("/depot/over-chunked", exact + "b", 200, true);
    shelf.put("/depot/empty", "");
    shelf.put("/depot/gone", "a body the client never reads", 404);
    shelf.put("/depot/busy", "", 503);
    // The target is on the shelf itself and would pass the address guard, so the 302 comes back
    // only if the client does not follow redirects.
    shelf.on("/depot/moved", [&](const httplib::Request&, httplib::Response& res) {
        res.status = 302;
        res.set_header("Location", shelf.url("/depot/exact"));
    });

    // The limit is inclusive: 1000 bytes pass and 1001 do not.
    auto got = updater::block_on_fetch(client, shelf.url("/depot/exact"), 1000);
    EXPECT_EQ(got.kind, Kind::Body);
    EXPECT_EQ(got.body, exact);
    got = updater::block_on_fetch(client, shelf.url("/depot/exact-chunked"), 1000);
    EXPECT_EQ(got.kind, Kind::Body);
    EXPECT_EQ(got.body, exact);
    got = updater::block_on_fetch(client, shelf.url("/depot/over"), 1000);
    EXPECT_EQ(got.kind, Kind::Refused);
    EXPECT_EQ(got.text, "The release shelf offered 1001 bytes, more than the 1000 Orrerium will accept. Nothing was downloaded.");
    // A chunked reply declares no length, so the limit is found by counting while reading, and the
    // part already received is discarded.
    got = updater::block_on_fetch(client, shelf.url("/depot/over-chunked"), 1000);
    EXPECT_EQ(got.kind, Kind::Refused);
    EXPECT_EQ(got.text, "The download passed the 1000-byte limit Orrerium accepts. Nothing was downloaded.");
    EXPECT_TRUE(got.body.empty());
    got = updater::block_on_fetch(client, shelf.url("/depot/empty"), 1000);
    EXPECT_EQ(got.kind, Kind::Body);
    EXPECT_TRUE(got.body.empty());
    EXPECT_EQ(updater::block_on_fetch(client, shelf.url("/depot/gone"), 1000).kind, Kind::NotFound);
    got = updater::block_on_fetch(client, shelf.url("/depot/busy"), 1000);
    EXPECT_EQ(got.kind, Kind::HttpStatus);
    EXPECT_EQ(got.status, 503);
    got = updater::block_on_fetch(client, shelf.url("/depot/moved"), 1000);
    EXPECT_EQ(got.kind, Kind::HttpStatus);
    EXPECT_EQ(got.status, 302);
    // The redirect's target was not asked for.
    int exact_asked = 0;
    // Compares the full path, so the chunked variant is not counted; the one request is the first
    // fetch above.
    for (const auto& r : shelf.log()) exact_asked += r.path == "/depot/exact";
    EXPECT_EQ(exact_asked, 1);
    // The bare client sends no user agent and no header of its own.
    for (const auto& r : shelf.log()) {
        EXPECT_FALSE(r.has_header("User-Agent")) << r.path;
        EXPECT_FALSE(r.has_header("X-Steward-Model-Version")) << r.path;
    }
}

TEST_F(Fetch, NothingIsSentOffTheShelfOrWithoutAClient) {
    auto got = updater::block_on_fetch(client, "https://127.0.0.2/depot/x", 1000);
    EXPECT_EQ(got.kind, Kind::Refused);
    EXPECT_NE(got.text.find("is not it. Nothing was requested."), std::string::npos);
    updater::ShelfClient none = std::unexpected(std::string("Orrerium could not open a secure connection (x). Nothing was checked."));
    // This address is on the shelf, so only the missing client stops the request, and its error
    // becomes the outcome's text.
    got = updater::block_on_fetch(none, shelf.url("/depot/x"), 1000);
    EXPECT_EQ(got.kind, Kind::Refused);
    EXPECT_EQ(got.text, "Orrerium could not open a secure connection (x). Nothing was checked.");
    EXPECT_TRUE(shelf.log().empty());
}

TEST(FetchOffline, ARefusedConnectionIsAFailure) {
    // Declared outside the inner block so the certificate file outlives the shelf. Once that block
    // ends nothing listens at the saved origin, yet the address still passes the guard, so the
    // outcome is Failed rather than Refused.
    testing_support::TempDir tls;
    std::string origin;
    {
        FakeShelf gone(tls.path());
        origin = gone.origin();
    }
    updater::set_relay_for_tests(updater::RelayEndpoint{origin, (tls.path() / "shelf-ca.pem").string()});
    auto client = updater::shelf_client(std::nullopt);
    auto got = updater::block_on_fetch(client, origin + "/depot/x", 10);
    EXPECT_EQ(got.kind, Kind::Failed);
    EXPECT_FALSE(got.text.empty());
    updater::set_relay_for_tests(std::nullopt);
}

}  // namespace updater_test
