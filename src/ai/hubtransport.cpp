/*
 * Fetches a model's file listing as text and streams its files through one HTTP client, accepting
 * an answer only from an https address of the hub's hosts. DownloadClient::build makes the client
 * together with a Trail that the redirect rule shares. fetch_text and stream_file reset that Trail
 * before they send, the rule advances it on each redirect it allows, and the failure sentences
 * take the last address from it. check_address runs at two points: in the rule before a redirect
 * is followed, and again on the address that answered. Since the Trail is rewritten per request,
 * requests on one client must not overlap.
 */
#include "ai/hubtransport.h"

#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "core/text.h"
#include "core/utf8.h"

namespace hubtransport {

namespace {

// A listing is a few kilobytes; this only bounds a hub gone wrong.
constexpr uint64_t kListingLimit = 16ull * 1024 * 1024;

// The deadline for the whole request is worked out from the answer limit, so changing the limit a
// caller passes can also change how long its request may run.
platform::HttpLimits limits_of(const Timeouts& t, uint64_t answer_limit) {
    platform::HttpLimits l;
    l.answer_limit = answer_limit;
    l.connect_timeout = t.connect;
    l.read_timeout = t.read;
    l.total_timeout = platform::whole_request_deadline(answer_limit);
    return l;
}

// The client's own description of a failure, with the address it concerns.
std::string client_text(const platform::HttpFailure& f, const std::string& url) {
    using Kind = platform::HttpFailure::Kind;
    std::string_view what;
    switch (f.kind) {
        case Kind::NoClient:
        case Kind::HeaderRefused: what = "builder error"; break;
        case Kind::TooManyRedirects: what = "error following redirect"; break;
        case Kind::AnswerTooLarge: what = "request or response body error"; break;
        // What remains is split by head_seen: without a head the request itself failed, with one
        // the body broke off.
        default: what = f.head_seen ? "request or response body error" : "error sending request"; break;
    }
    // build passes an empty url because no address has been asked for yet when opening the client
    // fails.
    return url.empty() ? std::string(what) : fmt::format("{} for url ({})", what, url);
}

// Writes through the pointer instead of replacing it, because the redirect rule holds its own
// shared_ptr to the same Trail and would keep counting on the old one. visited starts at 1: the
// starting address counts as a visit.
void start_trail(DownloadClient& c, const std::string& address) {
    *c.trail = Trail{1, address, false};
}

// A redirect answer that came back unfollowed: the rule refused it.
bool refused_redirect(const platform::HttpAnswer& a) { return a.status >= 300 && a.status <= 399 && !a.location.empty(); }

// The whole text must be digits. from_chars stops at the first other character, so the end pointer
// is compared too: "12x", an empty text and a number too large for uint64_t all give none.
std::optional<uint64_t> whole_number(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
    return v;
}

// What a Content-Range of the form "bytes <first>-<last>/<total>" says: the first byte sent
// (none when it cannot be read) and the total (none when unknown or unreadable).
struct RangeSaid {
    std::optional<uint64_t> first;
    std::optional<uint64_t> total;
};

RangeSaid range_said(std::string_view value) {
    // One control or non-ASCII byte makes the whole value unreadable, total included.
    for (unsigned char ch : value)
        if (!(ch == '\t' || (ch >= 0x20 && ch <= 0x7E))) return {};
    RangeSaid said;
    const auto slash = value.rfind('/');
    if (slash == std::string_view::npos) return {};
    std::string_view digits = value.substr(slash + 1);
    // from_chars takes no plus sign, so "/+200" is read as 200 only because the sign is dropped
    // here.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    said.total = whole_number(digits);
    std::string_view span = core::trim_ascii_space(value.substr(0, slash));
    if (span.size() < 5 || core::ascii_lower(span.substr(0, 5)) != "bytes") return said;
    span = core::trim_ascii_space(span.substr(5));
    const auto dash = span.find('-');
    if (dash == std::string_view::npos) return said;
    const auto first = whole_number(core::trim_ascii_space(span.substr(0, dash)));
    const auto last = whole_number(core::trim_ascii_space(span.substr(dash + 1)));
    // The last byte is not handed on; it only vouches for the first. "bytes 200-100/300" runs
    // backwards, so it keeps the total 300 and has no first.
    if (first && last && *first <= *last) said.first = first;
    return said;
}

}  // namespace

std::string status_text(long status) {
    static constexpr std::pair<long, std::string_view> kPhrases[] = {
        {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non Authoritative Information"}, {204, "No Content"},
        {205, "Reset Content"}, {206, "Partial Content"}, {300, "Multiple Choices"}, {301, "Moved Permanently"},
        {302, "Found"}, {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"},
        {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"},
        {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
        {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
        {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
        {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
        {424, "Failed Dependency"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
        {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
        {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"}, {508, "Loop Detected"}, {510, "Not Extended"},
        {511, "Network Authentication Required"},
    };
    for (const auto& [code, phrase] : kPhrases)
        if (code == status) return fmt::format("{} {}", status, phrase);
    return fmt::format("{} <unknown status code>", status);
}

// The redirect rule passes the visits made before the new address, starting at 1. The third
// redirect therefore arrives with 3 and may pass, while the fourth arrives with 4 and is refused.
Status check_address(const std::string& address, uint64_t redirects, std::span<const std::string> allowed_hosts) {
    if (redirects > kMostRedirects)
        return fail(fmt::format(
            "the download was redirected more than {} times, which Orrerium refuses to follow. Nothing was downloaded.",
            kMostRedirects));
    auto parts = platform::parse_url(address);
    if (!parts)
        return fail(fmt::format(
            "the download was redirected to an address Orrerium could not read ({}). Nothing was downloaded.",
            parts.error()));
    if (parts->scheme != "https")
        return fail(fmt::format(
            "the download was redirected to a “{}” address, and Orrerium follows encrypted web addresses only. "
            "Nothing was downloaded.",
            parts->scheme));
    if (parts->host.empty())
        return fail("the download was redirected to an address with no host in it. Nothing was downloaded.");
    const std::string host = core::ascii_lower(parts->host);
    // Either the host itself or a sub-domain matches. For the allowed host "hf.co", "cdn.hf.co"
    // passes because the character before the suffix is a dot; "myhf.co" has the same ending but a
    // "y" there, so it fails. The entries must already be lower case, since only the address's
    // host is lowered here.
    for (const auto& allowed : allowed_hosts)
        if (host == allowed || (host.size() > allowed.size() + 1 && host.ends_with(allowed) &&
                                host[host.size() - allowed.size() - 1] == '.'))
            return {};
    std::string joined;
    for (const auto& allowed : allowed_hosts) {
        if (!joined.empty()) joined += " or ";
        joined += allowed;
    }
    return fail(fmt::format(
        "the download was redirected to “{}”, which is not the model publisher. Orrerium follows a redirect only to "
        "{}. Nothing was downloaded.",
        host, joined));
}

DownloadClient DownloadClient::build(const hubsettings::Hub& hub, Timeouts timeouts) {
    DownloadClient c;
    for (const auto& h : hub.hosts) c.allowed_hosts.push_back(core::ascii_lower(h));
    c.timeouts = timeouts;
    c.trail = std::make_shared<Trail>();
    platform::HttpClientSettings s;
    s.user_agent = std::string("Orrerium/" ORRERIUM_VERSION);
    s.ca_file = hub.ca_file;
    s.resolve = hub.resolve;
    // The rule decides every redirect; libcurl's own limit stays out of its way.
    s.most_redirects = 1000;
    // The rule keeps its own copies of the hosts and of the shared pointer, so it stays valid
    // after build returns and the DownloadClient is moved or copied.
    s.may_follow = [trail = c.trail, hosts = c.allowed_hosts](const std::string& target) {
        if (!check_address(target, trail->visited, hosts)) {
            trail->refused = true;
            return false;
        }
        // Counted only once the target has passed, so a refused address never becomes the trail's
        // current one.
        ++trail->visited;
        trail->current = target;
        return true;
    };
    auto opened = platform::HttpClient::open(std::move(s));
    if (!opened) {
        // http stays null on this path. Both request functions look at setup_failure before they
        // touch http, and any new one must do the same.
        c.setup_failure = fmt::format(
            "Orrerium could not open a secure connection ({}), so it will not attempt a download at all. Nothing was "
            "downloaded.",
            client_text(opened.error(), {}));
        return c;
    }
    c.http = std::make_shared<platform::HttpClient>(std::move(*opened));
    return c;
}

Result<std::string> fetch_text(DownloadClient& client, const std::string& address) {
    if (client.setup_failure) return fail(*client.setup_failure);
    start_trail(client, address);
    platform::HttpRequest req;
    req.url = address;
    auto answer = client.http->send(req, limits_of(client.timeouts, kListingLimit));
    if (!answer) return fail(client_text(answer.error(), client.trail->current));
    // Must come before the status check, which would otherwise report a refused redirect as an
    // ordinary answer such as "302 Found".
    if (refused_redirect(*answer)) return fail(fmt::format("error following redirect for url ({})", answer->url));
    if (answer->status < 200 || answer->status > 299)
        return fail(fmt::format("the publisher answered {}", status_text(answer->status)));
    // The count was already enforced while redirects were followed, so 0 leaves just the scheme
    // and host to be checked.
    if (auto ok = check_address(answer->url, 0, client.allowed_hosts); !ok) return fail(ok.error());
    return core::utf8_lossy(answer->body);
}

std::expected<void, StreamFailure> stream_file(DownloadClient& client, const std::string& address, uint64_t begin,
                                               const std::function<bool(const FileHead&)>& on_head,
                                               const std::function<bool(std::string_view)>& on_piece) {
    if (client.setup_failure) return std::unexpected(StreamFailure{*client.setup_failure, false});
    start_trail(client, address);
    platform::HttpRequest req;
    req.url = address;
    // A begin of 1000 sends "bytes=1000-", everything from that offset on. At 0 no Range is sent
    // and the file is asked for whole.
    if (begin > 0) req.headers.push_back({"Range", platform::SecretText(fmt::format("bytes={}-", begin)), false});
    // Answering false from on_head ends the request without making it a failure, so the reason is
    // kept here and turned into one after send returns.
    std::optional<std::string> refusal;
    bool body_begun = false;
    req.on_head = [&](const platform::HttpAnswer& head) {
        if (auto ok = check_address(head.url, 0, client.allowed_hosts); !ok) {
            refusal = ok.error();
            return false;
        }
        FileHead fh;
        // The head is passed on as announced. The offset sent is not compared with begin here, so
        // a caller resuming a file has to look at partial and first before it appends.
        if (head.status == 206 && !head.content_range.empty()) {
            const RangeSaid said = range_said(head.content_range);
            fh.partial = true;
            fh.first = said.first;
            fh.total = said.total;
        } else {
            fh.total = head.content_length;
        }
        // Set before the caller is asked, so a failure from here on is reported as part-way even
        // when no piece has arrived yet.
        body_begun = true;
        return on_head(fh);
    };
    req.on_piece = on_piece;
    auto answer = client.http->send(req, limits_of(client.timeouts, 0));
    // Looked at before the answer, so the address refusal wins over whatever send reports for the
    // request it ended.
    if (refusal) return std::unexpected(StreamFailure{*refusal, false});
    if (!answer) {
        const std::string text = client_text(answer.error(), client.trail->current);
        if (body_begun) return std::unexpected(StreamFailure{"the connection failed part-way through: " + text, true});
        return std::unexpected(StreamFailure{text, false});
    }
    if (refused_redirect(*answer))
        return std::unexpected(StreamFailure{fmt::format("error following redirect for url ({})", answer->url), false});
    if (answer->status < 200 || answer->status > 299)
        return std::unexpected(StreamFailure{fmt::format("the publisher answered {}", status_text(answer->status)), false});
    return {};
}

}  // namespace hubtransport
