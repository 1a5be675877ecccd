// A shared category registry on 127.0.0.1 for tests, over HTTPS with a certificate signed by
// a certificate authority the test makes itself. It answers the three actions of
// `/category/category.php` the way the real registry does (enrol, list, create), logs every
// request, and takes a handler of the test's own for any action to answer what the real one
// would not. `Use` puts it in force as the program's registry until the object goes away.
#pragma once

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <strings.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "catregistry/protocol.h"
#include "core/json.h"

namespace testing_support {

// A certificate authority and one server certificate it signed for 127.0.0.1, as PEM files.
struct TestAuthority {
    std::filesystem::path ca_file, cert_file, key_file;

    static TestAuthority make(const std::filesystem::path& dir, const std::string& name = "registry") {
        TestAuthority t{dir / (name + "-ca.pem"), dir / (name + "-cert.pem"), dir / (name + "-key.pem")};
        EVP_PKEY* ca_key = EVP_EC_gen("P-256");
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* ca = certificate(ca_key, nullptr, ca_key, ("Orrerium test authority " + name).c_str(), true);
        X509* cert = certificate(key, ca, ca_key, "127.0.0.1", false);
        write(t.ca_file, [&](FILE* f) { return PEM_write_X509(f, ca); });
        write(t.cert_file, [&](FILE* f) { return PEM_write_X509(f, cert); });
        write(t.key_file, [&](FILE* f) { return PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr); });
        X509_free(cert);
        X509_free(ca);
        EVP_PKEY_free(key);
        EVP_PKEY_free(ca_key);
        return t;
    }

  private:
    static void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
    static X509* certificate(EVP_PKEY* key, X509* issuer, EVP_PKEY* signer, const char* cn, bool authority) {
        static long serial = 1;
        X509* x = X509_new();
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
        X509_gmtime_adj(X509_getm_notBefore(x), -3600);
        X509_gmtime_adj(X509_getm_notAfter(x), 3600 * 24);
        X509_set_pubkey(x, key);
        X509_NAME* name = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
        X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
        add_extension(x, issuer, NID_subject_key_identifier, "hash");
        if (authority) {
            add_extension(x, issuer, NID_basic_constraints, "critical,CA:TRUE");
            add_extension(x, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
        } else {
            add_extension(x, issuer, NID_authority_key_identifier, "keyid:always");
            add_extension(x, issuer, NID_basic_constraints, "critical,CA:FALSE");
            add_extension(x, issuer, NID_key_usage, "critical,digitalSignature");
            add_extension(x, issuer, NID_ext_key_usage, "serverAuth");
            add_extension(x, issuer, NID_subject_alt_name, "IP:127.0.0.1");
        }
        X509_sign(x, signer, EVP_sha256());
        return x;
    }
    template <class F>
    static void write(const std::filesystem::path& path, F&& f) {
        if (FILE* file = std::fopen(path.c_str(), "wb")) {
            f(file);
            std::fclose(file);
        }
    }
};

struct RegistryRequest {
    std::string method;
    std::string action;
    std::map<std::string, std::string> headers;  // the request's own headers, names as sent
    std::string body;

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

class FakeRegistry {
  public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    // What the registry holds; tests change it before the requests it affects.
    struct Data {
        std::string operator_token = "let-me-in";
        std::string app_id = "app-7f3a";
        std::optional<std::string> secret;  // of the one enrolled installation
        core::Json categories = core::Json::array();
        int next_slug = 1;
    };

    explicit FakeRegistry(const std::filesystem::path& tls_dir, const std::string& name = "registry")
        : authority_(TestAuthority::make(tls_dir, name)),
          server_(authority_.cert_file.c_str(), authority_.key_file.c_str()) {
        server_.set_keep_alive_max_count(1000);
        // An answer goes out as its head and then its body; without this, the body of every
        // answer waits for the client's delayed acknowledgement of the head.
        server_.set_tcp_nodelay(true);
        auto route = [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); };
        server_.Get(".*", route);
        server_.Post(".*", route);
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // A stop before the accept loop runs would be missed and the loop would never end.
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~FakeRegistry() {
        release();
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }

    std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
    std::string address(const std::string& query = "") const { return origin() + "/category/category.php" + query; }
    const TestAuthority& authority() const { return authority_; }

    // Answers `action` ("cat_enrol", "cat_list", "cat_create") with the test's handler.
    void on(const std::string& action, Handler handler) {
        std::lock_guard lock(mutex_);
        overrides_[action] = std::move(handler);
    }
    void clear(const std::string& action) {
        std::lock_guard lock(mutex_);
        overrides_.erase(action);
    }
    Data& data() { return data_; }
    std::vector<RegistryRequest> log() const {
        std::lock_guard lock(mutex_);
        return log_;
    }
    std::vector<RegistryRequest> log_of(const std::string& action) const {
        std::vector<RegistryRequest> out;
        for (auto& r : log())
            if (r.action == action) out.push_back(r);
        return out;
    }

    // A handler that sends the head and a few bytes of a body, then nothing until `release`.
    Handler stall() {
        return [this](const httplib::Request&, httplib::Response& res) {
            res.status = 200;
            res.set_chunked_content_provider("application/json", [this](size_t, httplib::DataSink& sink) {
                sink.write("{\"categ", 7);
                std::unique_lock lock(stall_mutex_);
                stall_cv_.wait(lock, [this] { return released_; });
                return false;
            });
        };
    }
    void release() {
        {
            std::lock_guard lock(stall_mutex_);
            released_ = true;
        }
        stall_cv_.notify_all();
    }

    // Puts this registry in force as the program's (its origin and authority) for a scope.
    class Use {
      public:
        explicit Use(const FakeRegistry& r) {
            catregistry::set_endpoint_for_tests(catregistry::Endpoint{r.origin(), r.authority().ca_file.string()});
        }
        Use(std::string origin, std::string ca_file) {
            catregistry::set_endpoint_for_tests(catregistry::Endpoint{std::move(origin), std::move(ca_file)});
        }
        ~Use() { catregistry::set_endpoint_for_tests(std::nullopt); }
    };

  private:
    TestAuthority authority_;
    httplib::SSLServer server_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::map<std::string, Handler> overrides_;
    std::vector<RegistryRequest> log_;
    Data data_;
    std::mutex stall_mutex_;
    std::condition_variable stall_cv_;
    bool released_ = false;

    static void json(httplib::Response& res, int status, const core::Json& v) {
        res.status = status;
        res.set_content(v.dump(), "application/json");
    }

    void answer(const httplib::Request& req, httplib::Response& res) {
        RegistryRequest logged{req.method, req.get_param_value("action"), {}, req.body};
        for (const auto& [k, v] : req.headers)
            if (k != "REMOTE_ADDR" && k != "REMOTE_PORT" && k != "LOCAL_ADDR" && k != "LOCAL_PORT") logged.headers[k] = v;
        Handler handler;
        {
            std::lock_guard lock(mutex_);
            log_.push_back(logged);
            if (auto it = overrides_.find(logged.action); it != overrides_.end()) handler = it->second;
        }
        if (req.path != "/category/category.php") return json(res, 404, {{"error", "not_found"}});
        if (handler) return handler(req, res);
        std::lock_guard lock(mutex_);
        if (logged.action == "cat_enrol") {
            if (req.get_header_value("X-Category-Enrol") != data_.operator_token) return json(res, 403, {{"error", "bad_token"}});
            auto body = core::Json::parse(req.body, nullptr, false);
            if (!body.is_object() || !body.contains("token") || !body["token"].is_string())
                return json(res, 400, {{"error", "bad_body"}});
            const std::string token = body["token"];
            if (data_.secret && *data_.secret != token) return json(res, 401, {{"error", "secret_mismatch"}});
            const bool created = !data_.secret;
            data_.secret = token;
            return json(res, 200, {{"id", data_.app_id}, {"created", created}});
        }
        const bool authorised = data_.secret && req.get_header_value("X-Category-App") == data_.app_id &&
                                req.get_header_value("X-Category-Secret") == *data_.secret;
        if (logged.action == "cat_list") {
            if (!authorised) return json(res, 401, {{"error", "unauthorized"}});
            return json(res, 200, {{"categories", data_.categories}});
        }
        if (logged.action == "cat_create") {
            if (!authorised) return json(res, 401, {{"error", "unauthorized"}});
            auto body = core::Json::parse(req.body, nullptr, false);
            const std::string name = body.value("name", ""), root = body.value("root", "");
            for (const auto& c : data_.categories)
                if (c["name"] == name) return json(res, 409, {{"slug", c["slug"]}});
            core::Json row = {{"slug", "s" + std::to_string(data_.next_slug++)},
                              {"name", name},
                              {"root", root},
                              {"created_on", "2026-05-01"}};
            data_.categories.push_back(row);
            return json(res, 200, row);
        }
        json(res, 400, {{"error", "unknown_action"}});
    }
};

}  // namespace testing_support
