// Reading a typed Immich address: what is accepted and how it is written, where its host
// is, and which refusal the user reads; and the address check the page calls while typing.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "connected/connected.h"
#include "connected/weburl.h"
#include "support/vault_env.h"

namespace connected_address_test {

using connected::AddressProblem;
using connected::HostClass;
using core::Json;

struct Case {
    const char* typed;
    const char* clean;  // null: refused (or empty)
    HostClass host_class = HostClass::internet;
    bool unencrypted = false;
    std::optional<AddressProblem> problem = std::nullopt;
};

Case ok(const char* typed, const char* clean, HostClass c, bool unencrypted) {
    return Case{typed, clean, c, unencrypted, std::nullopt};
}
Case no(const char* typed, AddressProblem p) { return Case{typed, nullptr, HostClass::internet, false, p}; }

constexpr auto LO = HostClass::loopback;
constexpr auto LAN = HostClass::local_network;
constexpr auto NET = HostClass::internet;

TEST(ServerAddress, TypedAddressesAreNormalisedClassifiedOrRefused) {
    const Case cases[] = {
        // empty, with any kind of white space around it
        no("", AddressProblem::Empty),
        no("   ", AddressProblem::Empty),
        no("\t\u00a0\u3000\n", AddressProblem::Empty),
        // without a scheme: read as http
        ok("nas.lan:2283", "http://nas.lan:2283", LAN, true),
        ok("192.168.1.20:2283", "http://192.168.1.20:2283", LAN, true),
        ok("localhost:2283", "http://localhost:2283", LO, false),
        ok("\u00a0 photos:2283/ \u2003", "http://photos:2283", LAN, true),
        no("photos.example.com", AddressProblem::PlainHttpOnInternet),
        // https to the internet
        ok("https://photos.example.com/", "https://photos.example.com", NET, false),
        ok("https://203.0.113.7:2283", "https://203.0.113.7:2283", NET, false),
        ok("HTTPS://Photos.Example.COM:8443/Immich/", "https://photos.example.com:8443/Immich", NET, false),
        // http on the local network and this computer
        ok("http://10.1.2.3:2283", "http://10.1.2.3:2283", LAN, true),
        ok("http://172.16.0.1", "http://172.16.0.1", LAN, true),
        ok("http://172.31.255.254", "http://172.31.255.254", LAN, true),
        ok("http://192.168.0.9", "http://192.168.0.9", LAN, true),
        ok("http://169.254.1.1", "http://169.254.1.1", LAN, true),
        ok("http://100.100.1.1", "http://100.100.1.1", LAN, true),
        ok("http://immich.local:2283", "http://immich.local:2283", LAN, true),
        ok("http://NAS.Local.:2283", "http://nas.local.:2283", LAN, true),
        ok("http://x.home.arpa", "http://x.home.arpa", LAN, true),
        ok("http://box.intranet", "http://box.intranet", LAN, true),
        ok("http://box.localdomain", "http://box.localdomain", LAN, true),
        ok("http://box.internal", "http://box.internal", LAN, true),
        ok("http://box.home", "http://box.home", LAN, true),
        ok("http://[fd12::7]:2283", "http://[fd12::7]:2283", LAN, true),
        ok("http://[FE80::1]", "http://[fe80::1]", LAN, true),
        ok("http://[::ffff:192.168.7.7]", "http://[::ffff:c0a8:707]", LAN, true),
        ok("http://[::1]:2283", "http://[::1]:2283", LO, false),
        ok("http://127.0.0.1:2283", "http://127.0.0.1:2283", LO, false),
        ok("http://127.1", "http://127.0.0.1", LO, false),
        ok("http://0x7f.1:2283", "http://127.0.0.1:2283", LO, false),
        ok("http://immich.localhost", "http://immich.localhost", LO, false),
        ok("http://%6Eas.lan", "http://nas.lan", LAN, true),
        // http to the internet, whatever the consent
        no("http://203.0.113.7:2283", AddressProblem::PlainHttpOnInternet),
        no("http://172.32.0.1", AddressProblem::PlainHttpOnInternet),
        no("http://172.15.255.255", AddressProblem::PlainHttpOnInternet),
        no("http://100.128.0.1", AddressProblem::PlainHttpOnInternet),
        no("http://home.arpa", AddressProblem::PlainHttpOnInternet),
        no("http://[2001:db8::1]", AddressProblem::PlainHttpOnInternet),
        no("http://[::ffff:8.8.8.8]", AddressProblem::PlainHttpOnInternet),
        // names and passwords
        no("http://user:pass@10.0.0.5", AddressProblem::HasCredentials),
        no("http://user@nas.lan", AddressProblem::HasCredentials),
        no("https://:secret@photos.example.com", AddressProblem::HasCredentials),
        no("me:pw@nas.lan:2283", AddressProblem::HasCredentials),
        // other schemes, also when "://" only appears later in the text
        no("ftp://10.0.0.5", AddressProblem::WrongScheme),
        no("file:///etc/passwd", AddressProblem::WrongScheme),
        no("ws://nas.lan", AddressProblem::WrongScheme),
        no("javascript://alert(1)", AddressProblem::WrongScheme),
        no("nas.lan:2283/?next=http://x", AddressProblem::WrongScheme),
        // not an address
        no("://nas.lan", AddressProblem::Malformed),
        no("http://", AddressProblem::Malformed),
        no("http://0.0.0.0:2283", AddressProblem::Malformed),
        no("http://[::]:2283", AddressProblem::Malformed),
        no("http://[::ffff:0.0.0.0]", AddressProblem::Malformed),
        no("http://nas.lan:65536", AddressProblem::Malformed),
        no("http://nas.lan:22a", AddressProblem::Malformed),
        no("http://[fd12::7", AddressProblem::Malformed),
        no("http://nas lan", AddressProblem::Malformed),
        no("http://1.2.3.256", AddressProblem::Malformed),
        no("http://nas.09", AddressProblem::Malformed),
        no("http://münchen.lan", AddressProblem::Malformed),  // international names are not read
        // trailing slashes and a final lower-case "/api" go; ports other than the default stay
        ok("https://10.0.0.5:2283/api/", "https://10.0.0.5:2283", LAN, false),
        ok("HTTP://NAS.LAN:80/photos//?x=1#top", "http://nas.lan/photos", LAN, true),
        ok("https://10.0.0.5:443", "https://10.0.0.5", LAN, false),
        ok("https://10.0.0.5:80", "https://10.0.0.5:80", LAN, false),
        ok("http://10.0.0.5:443/", "http://10.0.0.5:443", LAN, true),
        ok("http://10.0.0.5/API", "http://10.0.0.5/API", LAN, true),
        ok("http://10.0.0.5/api/api/", "http://10.0.0.5/api", LAN, true),
        ok("http://10.0.0.5///api///", "http://10.0.0.5", LAN, true),
        ok("http://10.0.0.5/myapi", "http://10.0.0.5/myapi", LAN, true),
        ok("http://nas.lan:2283/immich/../photos/./api", "http://nas.lan:2283/photos", LAN, true),
        ok("http://nas.lan\\photos\\", "http://nas.lan/photos", LAN, true),
        ok("http://nas.lan/my photos", "http://nas.lan/my%20photos", LAN, true),
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        auto got = connected::parse_address(c.typed);
        if (c.problem) {
            ASSERT_FALSE(got) << "accepted as " << got->address;
            EXPECT_EQ(static_cast<int>(got.error()), static_cast<int>(*c.problem));
            continue;
        }
        ASSERT_TRUE(got) << "refused: " << connected::address_problem_sentence(got.error());
        EXPECT_EQ(got->address, c.clean);
        EXPECT_EQ(static_cast<int>(got->host_class), static_cast<int>(c.host_class));
        EXPECT_EQ(got->is_http, std::string(c.clean).starts_with("http:"));
        EXPECT_EQ(connected::key_travels_unencrypted(*got), c.unencrypted);
    }
}

TEST(ServerAddress, RefusalSentencesShowOneExampleAddress) {
    using enum AddressProblem;
    EXPECT_EQ(connected::address_problem_sentence(Empty),
              "Type the address you open Immich with in your browser, for example http://192.168.1.20:2283.");
    EXPECT_EQ(connected::address_problem_sentence(Malformed),
              "That server address does not look right. Type it the way you open Immich in your browser, for "
              "example http://192.168.1.20:2283.");
    EXPECT_EQ(connected::address_problem_sentence(WrongScheme),
              "Orrerium connects to Immich with http or https. Start the address with http:// or https://, the way "
              "your browser shows it.");
    EXPECT_EQ(connected::address_problem_sentence(HasCredentials),
              "Leave the name and password out of the address. Paste the API key in the key box instead.");
    EXPECT_EQ(connected::address_problem_sentence(PlainHttpOnInternet),
              "Orrerium will not send your API key to an address on the internet without encryption. Use the https "
              "address, or the address you use at home, such as http://192.168.1.20:2283.");
}

TEST(WebUrl, HostNumbersAreReadAndWrittenTheBrowserWay) {
    struct V4 {
        const char* text;
        std::optional<uint32_t> value;
    };
    for (const V4& c : {V4{"1.2.3.4", 0x01020304}, V4{"1.2.3.4.", 0x01020304}, V4{"0x7f.1", 0x7f000001},
                        V4{"017.0.0.1", 0x0f000001}, V4{"3232235777", 0xc0a80101}, V4{"1.16777216", std::nullopt}, V4{"1.65536", 0x01010000},
                        V4{"1.2.3.4.5", std::nullopt}, V4{"08.1.1.1", std::nullopt}, V4{"1..2", std::nullopt},
                        V4{"4294967296", std::nullopt}, V4{"99999999999999999999", std::nullopt}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(weburl::parse_ipv4(c.text), c.value);
    }
    struct V6 {
        const char* typed;
        const char* written;  // null: refused
    };
    for (const V6& c : {V6{"1:0:0:2:0:0:0:3", "[1:0:0:2::3]"}, V6{"0:0:1:0:0:0:0:0", "[0:0:1::]"},
                        V6{"1:0:0:2:0:0:3:4", "[1::2:0:0:3:4]"}, V6{"::ffff:1.2.3.4", "[::ffff:102:304]"},
                        V6{"ABCD::", "[abcd::]"}, V6{"1:2:3:4:5:6:7:8:9", nullptr}, V6{"1::2::3", nullptr},
                        V6{"12345::", nullptr}, V6{"::1.2.3", nullptr}, V6{"::01.2.3.4", nullptr}, V6{":1", nullptr},
                        V6{"1:", nullptr}}) {
        SCOPED_TRACE(c.typed);
        auto v6 = weburl::parse_ipv6(c.typed);
        if (!c.written) {
            EXPECT_FALSE(v6);
            continue;
        }
        ASSERT_TRUE(v6);
        weburl::Host h;
        h.kind = weburl::Host::Kind::Ipv6;
        h.ipv6 = *v6;
        EXPECT_EQ(weburl::serialize_host(h), c.written);
    }
}

TEST(AddressCheckCommand, AnswersCleanUnencryptedRefusedAndNeverAnError) {
    testing_support::TempHome home;
    testing_support::Commands c;
    auto check = [&](const Json& address) {
        auto a = c.call("connected_library_check_address", Json{{"address", address}});
        EXPECT_TRUE(a) << (a ? "" : a.error());
        return a ? *a : Json();
    };
    EXPECT_EQ(check("").dump(), R"({"clean":null,"unencrypted":false,"refused":null})");
    EXPECT_EQ(check("  ").dump(), R"({"clean":null,"unencrypted":false,"refused":null})");
    EXPECT_EQ(check("192.168.1.20:2283").dump(),
              R"({"clean":"http://192.168.1.20:2283","unencrypted":true,"refused":null})");
    EXPECT_EQ(check("192.168.1.20:2283/api/"), check("192.168.1.20:2283"));
    EXPECT_EQ(check("https://photos.example.com/api").dump(),
              R"({"clean":"https://photos.example.com","unencrypted":false,"refused":null})");
    EXPECT_EQ(check("http://localhost:2283")["unencrypted"], false);
    EXPECT_EQ(check("http://203.0.113.7:2283"),
              (Json{{"clean", nullptr},
                    {"unencrypted", false},
                    {"refused", connected::address_problem_sentence(AddressProblem::PlainHttpOnInternet)}}));
    EXPECT_EQ(check("ftp://nas.lan")["refused"],
              connected::address_problem_sentence(AddressProblem::WrongScheme));

    // Only an argument of the wrong kind is refused, by the shell's own sentence.
    auto bad = c.call("connected_library_check_address", Json{{"address", 5}});
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("invalid args `address` for command `connected_library_check_address`"))
        << bad.error();
}

}  // namespace
