// The vendor relay's release shelf for tests: HTTPS on 127.0.0.1 with a certificate from a
// certificate authority the test makes. Each path answers what the test put there (a body, a
// status, a body sent in chunks without a length, or a handler of its own); every other path
// is 404. Every request is logged with its headers. `Use` puts it in force as the program's
// relay until the object goes away; `Signer` is a throwaway minisign key made by Debian's
// `minisign`, pinned as the Steward model key while `Pin` lives.
#pragma once

#include <httplib.h>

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
#include "support/tls_test_server.h"
#include "support/temp_dir.h"
#include "updates/updater.h"

namespace testing_support {

struct ShelfRequest : LoggedHeaders {
    std::string path;
};

class FakeShelf {
  public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    // `also` names further hosts its certificate is good for ("DNS:relay.orrerium.test").
    explicit FakeShelf(const std::filesystem::path& tls_dir, const std::string& also = "") : http_(tls_dir, "shelf", also) {
        http_.server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
        http_.start();
    }
    ~FakeShelf() { http_.stop(); }

    std::string origin() const { return http_.origin(); }
    std::string url(const std::string& path) const { return origin() + path; }
    const TestAuthority& authority() const { return http_.authority(); }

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

    // The relay as the program names it, `https://<host>` without a port, reached at this
    // server through libcurl's connect-to list.
    updater::RelayEndpoint named(const std::string& host) const {
        return updater::RelayEndpoint{"https://" + host, authority().ca_file.string(),
                                      {host + ":443:127.0.0.1:" + std::to_string(http_.port())}};
    }

    class Use {
      public:
        explicit Use(const FakeShelf& s) {
            updater::set_relay_for_tests(updater::RelayEndpoint{s.origin(), s.authority().ca_file.string()});
        }
        Use(const FakeShelf& s, const std::string& host) { updater::set_relay_for_tests(s.named(host)); }
        ~Use() { updater::set_relay_for_tests(std::nullopt); }
    };

  private:
    TlsTestServer http_;
    mutable std::mutex mutex_;
    std::map<std::string, Handler> routes_;
    std::vector<ShelfRequest> log_;

    void answer(const httplib::Request& req, httplib::Response& res) {
        ShelfRequest logged{LoggedHeaders::of(req), req.path};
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
