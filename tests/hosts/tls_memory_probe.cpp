// A program of its own for the test of the TLS library's memory: the test binary loads an HTTP
// server library whose initialiser starts the TLS library before anything of Orrerium's runs,
// which makes the TLS library refuse memory functions set after it (as it must); this program
// links only what Orrerium does. It sends the key it reads from its input over https to the
// address it is given (trusting the authority file it is given), reads the answer, lets every
// copy go and searches its own memory for any piece of the key.
//
//   orrerium_tls_memory_probe <https address> <authority file>   (the key on standard input)
//
// It prints "tls memory wiped: yes|no", "answer: <status> <key sent back: yes|no>" and one
// "found: <where>" line per piece of the key still in memory; it ends 0 when it could ask.

#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "core/json.h"
#include "platform/http_client.h"
#include "platform/wiped_json.h"
#include "support/process_memory.h"

namespace {

void wipe_texts(core::Json& value) {
    if (value.is_string()) {
        auto& text = value.get_ref<std::string&>();
        if (text.capacity()) ::explicit_bzero(text.data(), text.capacity());
    } else if (value.is_array() || value.is_object()) {
        for (auto& item : value) wipe_texts(item);
    }
}

// The exchange, with every copy it made let go before it returns.
bool ask(const char* address, const char* ca_file, std::string_view key) {
    platform::HttpClientSettings settings;
    settings.use_proxy = false;
    settings.ca_file = ca_file;
    auto client = platform::HttpClient::open(settings);
    if (!client) {
        std::printf("no client: %s\n", client.error().text().c_str());
        return false;
    }
    platform::HttpRequest request;
    request.url = address;
    request.headers.push_back({"x-api-key", platform::SecretText(std::string(key)), true});
    auto answer = client->send(request, platform::HttpLimits{});
    if (!answer) {
        std::printf("no answer: %s\n", answer.error().text().c_str());
        return false;
    }
    auto read = platform::parse_wiped_or_none(answer->body);
    const bool sent_back = read && read->is_object() && read->contains("key") && (*read)["key"].is_string() &&
                           (*read)["key"].get_ref<const std::string&>() == key;
    std::printf("answer: %ld %s\n", answer->status, sent_back ? "yes" : "no");
    if (read) wipe_texts(*read);
    ::explicit_bzero(answer->body.data(), answer->body.capacity());
    return true;
}  // the client closes its connection and lets its TLS state go

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: orrerium_tls_memory_probe <https address> <authority file>\n");
        return 2;
    }
    std::printf("tls memory wiped: %s\n", platform::tls_memory_is_wiped() ? "yes" : "no");
    // The key on this thread's stack, which the search leaves out.
    char key[128] = {};
    std::size_t size = 0;
    for (ssize_t got; size < sizeof key && (got = ::read(0, key + size, sizeof key - size)) > 0;)
        size += static_cast<std::size_t>(got);
    const std::string_view needle(key, size);
    const bool asked = ask(argv[1], argv[2], needle);
    if (asked)
        for (const auto& where : testing_support::memory_holding_part_of(needle))
            std::printf("found: %s\n", where.c_str());
    ::explicit_bzero(key, sizeof key);
    std::fflush(stdout);
    return asked ? 0 : 1;
}
