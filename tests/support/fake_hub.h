// The model publisher's hub for tests: HTTPS on 127.0.0.1 with a certificate from an
// authority the test makes, good for the hub's own host, its alias, some sub-domains of the
// hub and two hosts that are not the publisher, all of them answered from libcurl's resolve
// list. Each path answers what the test put there: a text, a redirect, or a file served from
// a byte offset (honouring Range or not, or answering it from another offset, in chunks
// without a length, cut off, ending early or going silent part-way); every other path is 404.
// Every request is logged.
#pragma once

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "ai/aicatalog.h"
#include "ai/hubsettings.h"
#include "platform/digest.h"
#include "support/tls_test_server.h"

namespace testing_support {

struct HubRequest : LoggedHeaders {
    std::string host;  // as sent, without the port
    std::string path;
};

struct HubFile {
    std::string bytes;
    bool honour_range = true;           // false: a ranged request gets the whole file with 200
    bool chunked = false;               // no Content-Length; a 206 still names the total
    std::optional<size_t> stall_after;  // send this many bytes, then nothing until the test ends
    std::optional<size_t> cut_after;    // send this many bytes, then drop the connection
    std::optional<size_t> end_after;    // chunked: send this many bytes, then end the body cleanly
    std::optional<std::string> total;   // the total a 206's Content-Range names; default the size
    std::optional<size_t> drip_after;   // send this many bytes, then the rest slowly, a little at a time
    size_t drip_piece = 512;            // how little: bytes every 100 ms once dripping
    std::optional<size_t> answer_from;  // a ranged request is answered 206 from this byte, not the one asked
};

// The SHA-256 digest of `bytes` in lower-case hexadecimal, as the hub's listing names it.
inline std::string hub_sha256(const std::string& bytes) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), out, &len, EVP_sha256(), nullptr);
    return platform::to_hex({out, len});
}

class FakeHub {
  public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    // The names the certificate and the resolve list cover.
    static std::vector<std::string> names() {
        return {"huggingface.co", "hf.co", "cdn-lfs.huggingface.co", "a.huggingface.co", "b.huggingface.co",
                "c.huggingface.co", "evilhuggingface.co", "elsewhere.example"};
    }

    explicit FakeHub(const std::filesystem::path& tls_dir) : http_(made(tls_dir), "hub", dns_names()) {
        http_.server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
        http_.start();
    }
    ~FakeHub() {
        release_stalls();
        http_.stop();
    }

    // The hub as the program knows it, with this server standing in for every name.
    hubsettings::Hub hub() const {
        hubsettings::Hub h = hubsettings::publisher_hub();
        h.base = origin("huggingface.co");
        h.ca_file = http_.authority().ca_file.string();
        h.resolve.clear();
        for (const auto& n : names()) h.resolve.push_back(n + ":" + std::to_string(http_.port()) + ":127.0.0.1");
        return h;
    }
    std::string origin(const std::string& host) const { return "https://" + host + ":" + std::to_string(http_.port()); }
    std::string url(const std::string& path, const std::string& host = "huggingface.co") const {
        return origin(host) + path;
    }

    void put(const std::string& path, std::string body, int status = 200) {
        on(path, [body = std::move(body), status](const httplib::Request&, httplib::Response& res) {
            res.status = status;
            res.set_content(body, "application/json");
        });
    }
    void redirect(const std::string& path, std::string target, int status = 302) {
        on(path, [target = std::move(target), status](const httplib::Request&, httplib::Response& res) {
            res.status = status;
            res.set_header("Location", target);
        });
    }
    void file(const std::string& path, HubFile f) {
        on(path, [this, f = std::move(f)](const httplib::Request& req, httplib::Response& res) { serve(f, req, res); });
    }
    // Serves a catalog model's files (local name -> bytes) at their pinned addresses and lists
    // them in its repository's listing, beside what other models of the same repository and
    // revision put there; a file the hub keeps without a published checksum goes without one.
    // `file_of` may change how a file is served.
    void serve_model(const aicatalog::CatalogModel& m, const std::map<std::string, std::string>& files,
                     const std::function<void(const std::string& name, HubFile&)>& file_of = {}) {
        const std::string listing = fmt::format("/api/models/{}/revision/{}", m.repo, m.revision);
        std::map<std::string, std::string>& siblings = listings_[listing];
        for (const auto& f : m.files) {
            const std::string& bytes = files.at(std::string(f.file_name));
            HubFile served{bytes};
            if (file_of) file_of(std::string(f.file_name), served);
            file(fmt::format("/{}/resolve/{}/{}", m.repo, m.revision, f.repo_path), std::move(served));
            siblings[std::string(f.repo_path)] =
                f.hash_source == aicatalog::HashSource::PinnedOnFirstDownload
                    ? fmt::format(R"({{"rfilename":"{}","size":{}}})", f.repo_path, bytes.size())
                    : fmt::format(R"({{"rfilename":"{}","lfs":{{"oid":"sha256:{}","size":{}}}}})", f.repo_path,
                                  hub_sha256(bytes), bytes.size());
        }
        std::string joined;
        for (const auto& [name, entry] : siblings) joined += (joined.empty() ? "" : ",") + entry;
        put(listing, "{\"siblings\":[" + joined + "]}");
    }
    void on(const std::string& path, Handler handler) {
        std::lock_guard lock(mutex_);
        routes_[path] = std::move(handler);
    }
    std::vector<HubRequest> log() const {
        std::lock_guard lock(mutex_);
        return log_;
    }
    void clear_log() {
        std::lock_guard lock(mutex_);
        log_.clear();
    }
    void release_stalls() {
        {
            std::lock_guard lock(stall_mutex_);
            released_ = true;
        }
        stall_cv_.notify_all();
    }

  private:
    TlsTestServer http_;
    mutable std::mutex mutex_;
    std::map<std::string, Handler> routes_;
    std::map<std::string, std::map<std::string, std::string>> listings_;  // listing path -> file -> entry
    std::vector<HubRequest> log_;
    std::mutex stall_mutex_;
    std::condition_variable stall_cv_;
    bool released_ = false;

    static const std::filesystem::path& made(const std::filesystem::path& dir) {
        std::filesystem::create_directories(dir);
        return dir;
    }
    static std::string dns_names() {
        std::string out;
        for (const auto& n : names()) out += (out.empty() ? "DNS:" : ",DNS:") + n;
        return out;
    }

    void wait_released() {
        std::unique_lock lock(stall_mutex_);
        stall_cv_.wait_for(lock, std::chrono::seconds(20), [this] { return released_; });
    }

  public:
    // Answers `req` with `f`, as a route made by `file` does.
    void serve(const HubFile& f, const httplib::Request& req, httplib::Response& res) {
        size_t from = 0;
        const std::string range = req.get_header_value("Range");
        if (f.honour_range && range.starts_with("bytes=") && range.ends_with("-"))
            from = std::min<size_t>(std::stoull(range.substr(6, range.size() - 7)), f.bytes.size());
        const bool ranged = from > 0;
        if (ranged && f.answer_from) from = std::min(*f.answer_from, f.bytes.size());
        const std::string body = f.bytes.substr(from);
        res.status = ranged ? 206 : 200;
        if (ranged)
            res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(f.bytes.size() - 1) +
                                                "/" + f.total.value_or(std::to_string(f.bytes.size())));
        const size_t limit = std::min({body.size(), f.stall_after.value_or(SIZE_MAX), f.cut_after.value_or(SIZE_MAX),
                                       f.end_after.value_or(SIZE_MAX)});
        const bool stall = f.stall_after.has_value(), cut = f.cut_after.has_value();
        const size_t drip = std::min(f.drip_after.value_or(SIZE_MAX), limit);
        const size_t piece = std::max<size_t>(f.drip_piece, 1);
        auto provider = [this, body, limit, drip, piece, stall, cut](size_t offset, httplib::DataSink& sink) {
            if (offset < drip) {
                sink.write(body.data() + offset, std::min<size_t>(drip - offset, 16384));
                return true;
            }
            if (offset < limit) {
                // A slow hub: a small piece every 100 ms, so that a person (or a test) can
                // pause the download while it is under way.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                return sink.write(body.data() + offset, std::min<size_t>(limit - offset, piece));
            }
            if (stall) wait_released();
            if (stall || cut) return false;
            sink.done();
            return true;
        };
        if (f.chunked) {
            res.set_chunked_content_provider("application/octet-stream",
                                             [provider](size_t offset, httplib::DataSink& sink) mutable {
                                                 return provider(offset, sink);
                                             });
        } else {
            res.set_content_provider(body.size(), "application/octet-stream",
                                     [provider](size_t offset, size_t, httplib::DataSink& sink) mutable {
                                         return provider(offset, sink);
                                     });
        }
    }

  private:
    void answer(const httplib::Request& req, httplib::Response& res) {
        // The server's own range handling would answer for the test (a 416 for a 404): the
        // test decides.
        const_cast<httplib::Request&>(req).ranges.clear();
        HubRequest logged{LoggedHeaders::of(req), req.get_header_value("Host"), req.path};
        if (auto colon = logged.host.rfind(':'); colon != std::string::npos) logged.host.resize(colon);
        Handler handler;
        {
            std::lock_guard lock(mutex_);
            log_.push_back(logged);
            if (auto it = routes_.find(req.path); it != routes_.end()) handler = it->second;
        }
        if (handler) return handler(req, res);
        res.status = 404;
        res.set_content("not here", "text/plain");
    }
};

}  // namespace testing_support
