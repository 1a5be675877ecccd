// An Immich server on 127.0.0.1 for tests, speaking the part of Immich's REST API Orrerium
// uses: ping, version, features, config, the key's permissions, statistics, and the asset
// listing by metadata search, paged by page number or by cursor. Every request is logged;
// any path can be given a handler of the test's own to answer what a real server would not.
#pragma once

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"

namespace testing_support {

struct LoggedRequest {
    std::string method;
    std::string path;
    std::string api_key;  // empty when none was sent
    bool had_key = false;
    std::string user_agent;
    std::string body;
};

// A self-signed certificate and its key written as PEM files, made at test time.
inline bool write_self_signed(const std::filesystem::path& cert, const std::filesystem::path& key) {
    EVP_PKEY* pkey = EVP_RSA_gen(2048);
    if (!pkey) return false;
    X509* x = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600 * 24);
    X509_set_pubkey(x, pkey);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509_sign(x, pkey, EVP_sha256());
    bool ok = false;
    if (FILE* f = std::fopen(cert.c_str(), "wb")) {
        ok = PEM_write_X509(f, x) == 1;
        std::fclose(f);
    }
    if (FILE* f = std::fopen(key.c_str(), "wb")) {
        ok = ok && PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr) == 1;
        std::fclose(f);
    }
    X509_free(x);
    EVP_PKEY_free(pkey);
    return ok;
}

class FakeImmich {
  public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    // What the server holds. Tests change these before the requests they affect.
    struct Data {
        std::string key = "good-key";
        std::vector<std::string> permissions{"asset.read", "asset.statistics"};
        core::Json version = {{"major", 1}, {"minor", 118}, {"patch", 2}};
        core::Json statistics = {{"total", 10}, {"images", 7}, {"videos", 3}};
        core::Json features = {{"trash", true}};
        core::Json config = {{"trashDays", 30}};
        std::vector<core::Json> assets;  // the listing, in order
        bool by_cursor = false;          // page by cursor instead of page number
        size_t page_size = 0;            // items per page; 0: as many as the request asks
    };

    // Plain http, or https with a self-signed certificate written under `tls_dir`.
    explicit FakeImmich(const std::filesystem::path* tls_dir = nullptr) {
        if (tls_dir) {
            const auto cert = *tls_dir / "fake-cert.pem", key = *tls_dir / "fake-key.pem";
            write_self_signed(cert, key);
            tls_ = true;
            server_ = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
        } else {
            server_ = std::make_unique<httplib::Server>();
        }
        server_->set_keep_alive_max_count(1000);
        // An answer goes out as its head and then its body; without this, the body of every
        // answer waits for the client's delayed acknowledgement of the head.
        server_->set_tcp_nodelay(true);
        auto route = [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); };
        server_->Get(".*", route);
        server_->Post(".*", route);
        port_ = server_->bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        // A stop before the accept loop runs would be missed and the loop would never end.
        while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~FakeImmich() {
        server_->stop();
        if (thread_.joinable()) thread_.join();
    }

    int port() const { return port_; }
    std::string address(const std::string& path = "") const {
        return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
    }

    // Answers `path` (the full path, with "/api") with the test's handler.
    void on(const std::string& path, Handler handler) {
        std::lock_guard lock(mutex_);
        overrides_[path] = std::move(handler);
    }

    // Called with every request before it is answered, on the server's thread.
    void before_each(std::function<void(const httplib::Request&)> hook) {
        std::lock_guard lock(mutex_);
        before_ = std::move(hook);
    }

    Data& data() { return data_; }
    std::vector<LoggedRequest> log() const {
        std::lock_guard lock(mutex_);
        return log_;
    }
    std::vector<LoggedRequest> log_of(const std::string& path) const {
        std::vector<LoggedRequest> out;
        for (auto& r : log())
            if (r.path == path) out.push_back(r);
        return out;
    }

  private:
    std::unique_ptr<httplib::Server> server_;
    bool tls_ = false;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::map<std::string, Handler> overrides_;
    std::function<void(const httplib::Request&)> before_;
    std::vector<LoggedRequest> log_;
    Data data_;

    static void json(httplib::Response& res, const core::Json& v, int status = 200) {
        res.status = status;
        res.set_content(v.dump(), "application/json");
    }

    bool has(const std::string& permission) const {
        for (auto& p : data_.permissions)
            if (p == permission || p == "all") return true;
        return false;
    }

    void answer(const httplib::Request& req, httplib::Response& res) {
        Handler handler;
        std::function<void(const httplib::Request&)> before;
        {
            std::lock_guard lock(mutex_);
            LoggedRequest r{req.method, req.path, req.get_header_value("x-api-key"), req.has_header("x-api-key"),
                            req.get_header_value("User-Agent"), req.body};
            log_.push_back(r);
            if (auto it = overrides_.find(req.path); it != overrides_.end()) handler = it->second;
            before = before_;
        }
        if (before) before(req);
        if (handler) return handler(req, res);
        const std::string& p = req.path;
        const bool key_ok = req.get_header_value("x-api-key") == data_.key;
        if (p == "/api/server/ping") return json(res, {{"res", "pong"}});
        if (p == "/api/server/version") return json(res, data_.version);
        if (p == "/api/server/features") return json(res, data_.features);
        if (p == "/api/server/config") return json(res, data_.config);
        if (p == "/api/api-keys/me") {
            if (!key_ok) return json(res, {{"message", "Invalid API key"}}, 401);
            return json(res, {{"id", "k1"}, {"name", "Orrerium"}, {"permissions", data_.permissions}});
        }
        if (p == "/api/assets/statistics") {
            if (!key_ok) return json(res, {{"message", "Invalid API key"}}, 401);
            if (!has("asset.statistics")) return json(res, {{"message", "Missing permission"}}, 403);
            return json(res, data_.statistics);
        }
        if (p == "/api/search/metadata" && req.method == "POST") {
            if (!key_ok) return json(res, {{"message", "Invalid API key"}}, 401);
            if (!has("asset.read")) return json(res, {{"message", "Missing permission"}}, 403);
            const auto body = core::Json::parse(req.body, nullptr, false);
            if (body.is_discarded() || !body.is_object()) return json(res, {{"message", "Bad body"}}, 400);
            const size_t size = data_.page_size ? data_.page_size : body.value("size", size_t{250});
            size_t start = 0;
            if (data_.by_cursor && body.contains("cursor")) start = std::stoul(body["cursor"].get<std::string>().substr(1));
            if (!data_.by_cursor && body.contains("page")) start = (body["page"].get<size_t>() - 1) * size;
            core::Json items = core::Json::array();
            for (size_t i = start; i < data_.assets.size() && i < start + size; ++i) items.push_back(data_.assets[i]);
            core::Json assets = {{"total", items.size()}, {"count", items.size()}, {"items", items}};
            const bool more = start + size < data_.assets.size();
            if (data_.by_cursor) assets["nextCursor"] = more ? core::Json("c" + std::to_string(start + size)) : core::Json(nullptr);
            else assets["nextPage"] = more ? core::Json(std::to_string(start / size + 2)) : core::Json(nullptr);
            return json(res, {{"albums", {{"items", core::Json::array()}}}, {"assets", assets}});
        }
        json(res, {{"message", "Not found"}}, 404);
    }
};

}  // namespace testing_support
