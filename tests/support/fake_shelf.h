// The vendor relay's release shelf for tests: HTTPS on 127.0.0.1 with a certificate from a
// certificate authority the test makes. Each path answers what the test put there (a body, a
// status, a body sent in chunks without a length, or a handler of its own); every other path
// is 404. Every request is logged with its headers. `Use` puts it in force as the program's
// relay until the object goes away; `Signer` is a throwaway minisign key made by Debian's
// `minisign`, pinned as the Steward model key while `Pin` lives.
#pragma once

#include <httplib.h>
#include <strings.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "steward/steward_consume.h"
#include "support/fake_registry.h"
#include "support/temp_dir.h"
#include "updates/updater.h"

namespace testing_support {

struct ShelfRequest {
    std::string path;
    std::map<std::string, std::string> headers;
    std::string header(const std::string& name) const {
        for (const auto& [k, v] : headers)
            if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
        return {};
    }
    bool has_header(const std::string& name) const {
        for (const auto& [k, v] : headers)
            if (strcasecmp(k.c_str(), name.c_str()) == 0) return true;
        return false;
    }
};

class FakeShelf {
  public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    explicit FakeShelf(const std::filesystem::path& tls_dir)
        : authority_(TestAuthority::make(tls_dir, "shelf")),
          server_(authority_.cert_file.c_str(), authority_.key_file.c_str()) {
        // Small answers go out at once rather than waiting on the client's delayed acknowledgement.
        server_.set_tcp_nodelay(true);
        server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~FakeShelf() {
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }

    std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
    std::string url(const std::string& path) const { return origin() + path; }
    const TestAuthority& authority() const { return authority_; }

    // `path` answers `status` with `body`, with its length announced, or sent in chunks with none.
    void put(const std::string& path, std::string body, int status = 200, bool chunked = false) {
        on(path, [body = std::move(body), status, chunked](const httplib::Request&, httplib::Response& res) {
            res.status = status;
            if (!chunked) return res.set_content(body, "application/octet-stream");
            res.set_chunked_content_provider("application/octet-stream", [body](size_t offset, httplib::DataSink& sink) {
                if (offset < body.size()) sink.write(body.data() + offset, std::min<size_t>(body.size() - offset, 4096));
                else sink.done();
                return true;
            });
        });
    }
    void on(const std::string& path, Handler handler) {
        std::lock_guard lock(mutex_);
        routes_[path] = std::move(handler);
    }
    void remove(const std::string& path) {
        std::lock_guard lock(mutex_);
        routes_.erase(path);
    }
    std::vector<ShelfRequest> log() const {
        std::lock_guard lock(mutex_);
        return log_;
    }
    void clear_log() {
        std::lock_guard lock(mutex_);
        log_.clear();
    }

    class Use {
      public:
        explicit Use(const FakeShelf& s) {
            updater::set_relay_for_tests(updater::RelayEndpoint{s.origin(), s.authority().ca_file.string()});
        }
        ~Use() { updater::set_relay_for_tests(std::nullopt); }
    };

  private:
    TestAuthority authority_;
    httplib::SSLServer server_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::map<std::string, Handler> routes_;
    std::vector<ShelfRequest> log_;

    void answer(const httplib::Request& req, httplib::Response& res) {
        ShelfRequest logged{req.path, {}};
        for (const auto& [k, v] : req.headers)
            if (k != "REMOTE_ADDR" && k != "REMOTE_PORT" && k != "LOCAL_ADDR" && k != "LOCAL_PORT") logged.headers[k] = v;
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

// A minisign key pair made for one test, and signatures made with it by minisign itself.
class Signer {
  public:
    Signer() {
        const std::string cmd = "minisign -G -W -p '" + (dir_ / "key.pub").string() + "' -s '" +
                                (dir_ / "key.sec").string() + "' </dev/null >/dev/null 2>&1";
        ok_ = std::system(cmd.c_str()) == 0;
        std::ifstream in(dir_ / "key.pub");
        std::getline(in, public_key_);  // the untrusted comment
        std::getline(in, public_key_);
    }
    bool ok() const { return ok_ && public_key_.size() == 56; }
    const std::string& public_key() const { return public_key_; }

    // The .minisig text of `bytes`: pre-hashed, or the legacy form.
    std::string sign(const std::string& bytes, bool legacy = false, const std::string& trusted = "timestamp:1") const {
        const auto file = dir_ / ("m" + std::to_string(count_++));
        std::ofstream(file, std::ios::binary) << bytes;
        const std::string cmd = "minisign -S " + std::string(legacy ? "-l " : "") + "-s '" + (dir_ / "key.sec").string() +
                                "' -m '" + file.string() + "' -t '" + trusted + "' </dev/null >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) return {};
        std::ifstream in(file.string() + ".minisig", std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    // Pins this key as the Steward model key for a scope.
    class Pin {
      public:
        explicit Pin(const Signer& s) { steward_consume::set_model_key_for_tests(s.public_key()); }
        ~Pin() { steward_consume::set_model_key_for_tests(std::nullopt); }
    };

  private:
    TempDir dir_;
    bool ok_ = false;
    std::string public_key_;
    mutable int count_ = 0;
};

}  // namespace testing_support
