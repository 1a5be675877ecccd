// Memory that held a secret is zeroed before it is given back: the JSON reader that leaves no
// scratch copy of a key it read (and reads every text as the library's own reader does), and
// the TLS library's buffers, which held a key that went over https and an answer that sent
// it back. This process's memory is searched for any piece of the key.
#include <gtest/gtest.h>

#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "platform/http_client.h"
#include "platform/wiped_json.h"
#include "support/process_memory.h"
#include "support/temp_dir.h"
#include "support/tls_test_server.h"

namespace platform_wiped_memory_test {

using core::Json;

void wipe_texts(Json& value) {
    if (value.is_string()) {
        auto& text = value.get_ref<std::string&>();
        if (text.capacity()) ::explicit_bzero(text.data(), text.capacity());
    } else if (value.is_array() || value.is_object()) {
        for (auto& item : value) wipe_texts(item);
    }
}

TEST(WipedJson, ReadsEveryTextAsTheLibrarysOwnReaderDoes) {
    const char* texts[] = {
        R"({"address":"http://10.0.0.5:2283","key":"abc","plainHttpOk":true})",
        R"({"b":1,"a":[1,-2,3.5,1e300,18446744073709551615,-9223372036854775808],"c":{"d":null,"e":false}})",
        R"({"same":1,"other":2,"same":3})",  // the last of a key given twice
        R"(["\u00e9\ud83d\ude00 tab\t quote\" slash\/ back\\",[],{},[[[]]],{"":""}])",
        R"(  "a bare text"  )",
        "42",
        "-0.0",
        "null",
        R"([{"x":[{"y":[{"z":"deep"}]}]},"after"])",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        const Json expected = Json::parse(text);
        const Json read = platform::parse_wiped(text);
        EXPECT_EQ(read, expected);
        EXPECT_EQ(read.dump(), expected.dump());  // the members' order kept too
        EXPECT_EQ(platform::parse_wiped_or_none(text), expected);
    }
}

TEST(WipedJson, AMalformedTextIsRefusedWithTheLibrarysOwnSentence) {
    const char* texts[] = {
        "", "{", R"({"a":})", R"({"a":1,})", R"({"a" 1})", "[1,2", "tru", R"("unended)", "{} {}", "\"\x01\"",
        R"("\ud800")", "[01]", "\xEF\xBB\xBF[1]x",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        std::string expected;
        try {
            const Json read = Json::parse(text);
            ADD_FAILURE() << "the library read it: " << read.dump();
        } catch (const nlohmann::json::parse_error& e) {
            expected = e.what();
        }
        try {
            (void)platform::parse_wiped(text);
            ADD_FAILURE() << "read";
        } catch (const nlohmann::json::parse_error& e) {
            EXPECT_EQ(e.what(), expected);
        }
        EXPECT_EQ(platform::parse_wiped_or_none(text), std::nullopt);
    }
}

TEST(WipedJson, NoPieceOfAKeyItReadStaysInMemoryOnceTheValueIsWiped) {
    // A key made now, on this thread's stack, which the search leaves out; the texts too.
    char key[41] = {};
    testing_support::random_secret(key, sizeof key - 1);
    const std::string_view needle(key, sizeof key - 1);
    // The key followed by a shorter token, last of all, and among the items of an array.
    const char* shapes[] = {R"({"address":"http://127.0.0.1:9/","key":"%s","plainHttpOk":true})",
                            R"({"name":"x","apiKey":"%s"})", R"({"keys":["one","%s","two"],"n":1})"};
    for (const char* shape : shapes) {
        SCOPED_TRACE(shape);
        char text[256];
        const int size = std::snprintf(text, sizeof text, shape, key);
        ASSERT_LT(size, static_cast<int>(sizeof text));
        {
            Json read = platform::parse_wiped(std::string_view(text, static_cast<std::size_t>(size)));
            EXPECT_TRUE(read.is_object());
            wipe_texts(read);
        }
        ::explicit_bzero(text, sizeof text);
        EXPECT_EQ(testing_support::memory_holding_part_of(needle), std::vector<std::string>{});
    }
    ::explicit_bzero(key, sizeof key);
}

// The client runs in a program of its own (tests/hosts/tls_memory_probe.cpp): this binary
// loads an HTTP server library that starts the TLS library before any of Orrerium's code runs.
TEST(HttpClient, OverHttpsNoPieceOfTheKeyStaysInTheTlsLibrarysMemory) {
    char key[41] = {};
    testing_support::random_secret(key, sizeof key - 1);
    testing_support::TempDir tls;
    // It sends the key back in its answer, as a hostile server may.
    testing_support::TlsTestServer https(tls.path(), "wipe");
    https.server().Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content("{\"key\":\"" + req.get_header_value("x-api-key") + "\"}", "application/json");
    });
    https.start();

    const std::string probe = (std::filesystem::path(ORRERIUM_BIN).parent_path() / "orrerium_tls_memory_probe").string();
    const std::string address = https.origin() + "/echo";
    const std::string ca_file = https.authority().ca_file.string();
    int in[2], out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::close(in[1]);
        ::close(out[0]);
        ::execl(probe.c_str(), probe.c_str(), address.c_str(), ca_file.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    (void)!::write(in[1], key, sizeof key - 1);
    ::close(in[1]);
    ::explicit_bzero(key, sizeof key);
    std::string said;
    char chunk[4096];
    for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) > 0;) said.append(chunk, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);

    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
    EXPECT_NE(said.find("tls memory wiped: yes\n"), std::string::npos) << said;
    EXPECT_NE(said.find("answer: 200 yes\n"), std::string::npos) << said;  // it went over https and came back
    EXPECT_EQ(said.find("found:"), std::string::npos) << said;
}

}  // namespace platform_wiped_memory_test
