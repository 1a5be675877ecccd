// Everything a model install says to the network: one download client per install run, the
// fetch of a small text (the publisher's file listing), the streaming of a model file from a
// byte offset, and the address check every redirect and every answering address must pass.
//
// Redirects are followed by our own rule, never libcurl's: at most three, to https addresses
// of the hub's hosts or their sub-domains only, with the request's headers (a Range among
// them) carried along. Failures come back as one sentence each; nothing is retried here.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ai/hubsettings.h"
#include "core/result.h"
#include "platform/http_client.h"

namespace hubtransport {

inline constexpr uint64_t kMostRedirects = 3;

// The two clocks of a request: connecting, and the longest wait for data (the answer's head
// or the next piece of its body). There is no clock on the whole request.
struct Timeouts {
    std::chrono::milliseconds connect{30000};
    std::chrono::milliseconds read{120000};
};

// Nothing, or why `address` may not be followed; `redirects` is how many addresses the
// request has visited (0 for the address that finally answered: scheme and host only).
Status check_address(const std::string& address, uint64_t redirects, std::span<const std::string> allowed_hosts);

// The addresses one request has visited, shared with the redirect rule of its client.
struct Trail {
    uint64_t visited = 0;
    std::string current;  // the last address followed
    bool refused = false;
};

// One per install run; used by one thread, one request at a time.
struct DownloadClient {
    std::vector<std::string> allowed_hosts;  // lower case, in order
    Timeouts timeouts;
    // Set when the client could not be made: every request answers it, sending nothing.
    std::optional<std::string> setup_failure;
    std::shared_ptr<platform::HttpClient> http;
    std::shared_ptr<Trail> trail;

    // Never fails: a client that cannot be made keeps the sentence instead.
    static DownloadClient build(const hubsettings::Hub& hub, Timeouts timeouts = {});
};

// The whole body of `address` as text (invalid UTF-8 replaced), or the sentence.
Result<std::string> fetch_text(DownloadClient& client, const std::string& address);

// What the head of a file's answer said.
struct FileHead {
    bool partial = false;           // 206 with a Content-Range: a part of the file, from `first`
    std::optional<uint64_t> first;  // the offset of the part's first byte as announced; none when unreadable
    std::optional<uint64_t> total;  // the file's full size as announced
};

struct StreamFailure {
    std::string sentence;
    bool part_way = false;  // the body had begun: the bytes handed on so far stay the caller's
};

// Streams `address` from byte `begin` (an open-ended Range when above 0). `on_head` is asked
// once before any body; `on_piece` gets every piece as it arrives. Either answering false
// ends the request at once, which is not a failure. Success also means the body ended.
std::expected<void, StreamFailure> stream_file(DownloadClient& client, const std::string& address, uint64_t begin,
                                               const std::function<bool(const FileHead&)>& on_head,
                                               const std::function<bool(std::string_view)>& on_piece);

// "404 Not Found"; a code without a standard phrase is followed by "<unknown status code>".
std::string status_text(long status);

}  // namespace hubtransport
