// The one HTTP client of the program, on libcurl: every request Orrerium sends to another
// computer (a photo server of the user's, a registry, a release shelf) goes through it, so
// they all share one set of limits and one way of telling what went wrong.
//
// - Answers are bounded before they are held: a body announced larger than the limit is
//   refused before a byte of it is read, and one that grows past it (chunked, or longer
//   than announced) stops being read at the limit. A body of exactly the limit is accepted.
// - Three clocks: the connection, the longest silence while the answer comes in, and the
//   whole request.
// - Redirects are never followed by libcurl. A caller that allows them names, target by
//   target, which ones may be followed (so a secret header never leaves for a place the
//   caller did not approve); the rest come back as the 3xx answer they are.
// - A header marked sensitive is built in memory that is wiped afterwards and is never
//   logged; libcurl's verbose output is off.
// - Proxies come from the environment (http_proxy, https_proxy, no_proxy), unless the
//   caller turns them off, as it does for this computer.
// - Server certificates are checked against the system's trusted ones (or, for a test, a
//   certificate authority of its own); there is no switch to accept an untrusted one.
//
// A client keeps its connections open between requests. It is used by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Text that is overwritten with zeros before its memory is given back. Copies and moves
// leave no readable copy behind in the source.
class SecretText {
  public:
    SecretText() = default;
    explicit SecretText(std::string text) : text_(std::move(text)) {}
    SecretText(const SecretText& other) : text_(other.text_) {}
    SecretText(SecretText&& other) noexcept;
    SecretText& operator=(const SecretText& other);
    SecretText& operator=(SecretText&& other) noexcept;
    ~SecretText() { wipe(); }

    const std::string& view() const { return text_; }
    bool empty() const { return text_.empty(); }
    void wipe() noexcept;

  private:
    std::string text_;
};

// Overwrites the bytes with zeros in a way the compiler keeps.
void wipe_bytes(void* data, std::size_t size) noexcept;

// The limits of one request.
struct HttpLimits {
    uint64_t answer_limit = 1048576;                 // bytes of body accepted
    std::chrono::milliseconds connect_timeout{10000};
    std::chrono::milliseconds read_timeout{60000};  // longest silence while the answer comes in
    std::chrono::milliseconds total_timeout{30000}; // the whole request; 0: no limit
};

// A deadline for a whole request of at most `answer_limit` bytes: a minute for the exchange,
// then as long as the largest answer takes at 16 KB a second. A slow line still finishes; a
// server that sends a byte now and then, never silent long enough for the read timeout,
// does not hold on for ever.
inline std::chrono::milliseconds whole_request_deadline(uint64_t answer_limit) {
    return std::chrono::milliseconds(60000 + static_cast<int64_t>(answer_limit / 16));
}

enum class HttpMethod { Get, Post };

struct HttpAnswer;

struct HttpHeader {
    std::string name;
    SecretText value;
    bool sensitive = false;  // wiped after use, never logged
};

struct HttpRequest {
    HttpMethod method = HttpMethod::Get;
    std::string url;  // absolute http or https
    std::vector<HttpHeader> headers;
    std::optional<std::string> body;  // sent as it is; the caller names its Content-Type
    // The body of an answer outside 200-299 is read only when asked; otherwise the answer is
    // decided by its status and the connection is dropped without reading on.
    bool read_body_of_failures = false;
    // A body too large to hold (a model file) is handed over as it arrives instead: `on_head`
    // sees the head of a 200-299 answer before any of its body and `on_piece` each piece in
    // order; either answering false stops the request there, which is no failure (the answer
    // comes back with an empty body). The answer limit does not apply to such a body.
    std::function<bool(const HttpAnswer& head)> on_head;
    std::function<bool(std::string_view piece)> on_piece;
};

struct HttpAnswer {
    long status = 0;
    std::string url;       // the address that gave this answer, after the redirects followed
    std::string location;  // of a redirect that was not followed, read against `url`; else empty
    // Empty when it was not read, or handed over piece by piece. It is read into memory that
    // is zeroed as it grows and let go, and handed over in one block of its own size.
    std::string body;
    std::optional<uint64_t> content_length;  // as announced, when it was a plain number
    std::string content_range;               // the Content-Range header as sent, else empty
};

// Why a request got no answer.
struct HttpFailure {
    enum class Kind {
        TimedOut,          // a clock ran out: connecting, waiting, or the whole request
        Certificate,       // the server's certificate could not be verified
        Unreachable,       // refused, no such name, a TLS or connection failure of another kind
        TooManyRedirects,  // more redirects in a row than the client follows
        AnswerTooLarge,    // announced or grown past the limit
        HeaderRefused,     // a header value with a line break or another control character
        NoClient,          // the client could not be made
    };
    Kind kind = Kind::Unreachable;
    std::string detail;  // libcurl's own description, when there is one
    // AnswerTooLarge: the length the answer announced, when that alone refused it (no byte
    // of the body was read); none when the body grew past the limit while being read.
    std::optional<uint64_t> announced;
    // The final answer head had arrived: the failure came while the body was being read.
    bool head_seen = false;

    // A short plain description, for callers that show the failure as it is.
    std::string text() const;
};

struct HttpClientSettings {
    std::optional<std::string> user_agent;  // none: no User-Agent header at all
    bool use_proxy = true;                  // false: never through a proxy
    std::optional<std::string> ca_file;     // trust only this certificate authority (tests)
    // Whether a redirect to `target` (absolute, already read against the address that sent
    // it) is followed. None: no redirect is followed.
    std::function<bool(const std::string& target)> may_follow;
    int most_redirects = 10;  // in a row; one more fails with TooManyRedirects
    // Host names answered from this list instead of the name service, as libcurl's
    // "host:port:address" entries (tests that stand a server in for a named one).
    std::vector<std::string> resolve;
    // Hosts reached at another address and port, as libcurl's "host:port:address:port"
    // entries; the address still names the host, and its certificate must too.
    std::vector<std::string> connect_to;
};

struct CurlSession;

// Whether the TLS library's memory is zeroed before it is given back, as libcurl's is: it is
// set up as the program loads and refused if the TLS library had already allocated anything.
bool tls_memory_is_wiped();

class HttpClient {
  public:
    // Building sends nothing.
    static std::expected<HttpClient, HttpFailure> open(HttpClientSettings settings);

    // Blocks the calling thread until the whole answer is in or the request failed. Never
    // retries and leaves no state behind but the open connection.
    std::expected<HttpAnswer, HttpFailure> send(const HttpRequest& request, const HttpLimits& limits);

  private:
    HttpClientSettings settings_;
    std::shared_ptr<CurlSession> session_;
};

// `location` read against `from`, as an absolute address; empty when it cannot be read.
std::string resolve_url(const std::string& from, const std::string& location);

// The scheme (lower case) and host (as written) of an absolute address, any scheme; the
// error is the parser's description of the fault. An address without a host has an empty one.
struct UrlParts {
    std::string scheme;
    std::string host;
};
std::expected<UrlParts, std::string> parse_url(const std::string& address);

}  // namespace platform
