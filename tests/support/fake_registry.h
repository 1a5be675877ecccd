// A shared category registry on 127.0.0.1 for tests, over HTTPS with a certificate signed by
// a certificate authority the test makes itself. It answers the three actions of
// `/category/category.php` the way the real registry does (enrol, list, create), logs every
// request, and takes a handler of the test's own for any action to answer what the real one
// would not. `Use` puts it in force as the program's registry until the object goes away.
#pragma once

#include <httplib.h>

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
#include "support/tls_test_server.h"

namespace testing_support {

struct RegistryRequest : LoggedHeaders {
    std::string method;
    std::string action;
    std::string body;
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
        : http_(tls_dir, name) {
        http_.server().set_keep_alive_max_count(1000);
        auto route = [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); };
        http_.server().Get(".*", route);
        http_.server().Post(".*", route);
        http_.start();
    }
    ~FakeRegistry() {
        release();
        http_.stop();
    }

    std::string origin() const { return http_.origin(); }
    std::string address(const std::string& query = "") const { return origin() + "/category/category.php" + query; }
    const TestAuthority& authority() const { return http_.authority(); }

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
    TlsTestServer http_;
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
        RegistryRequest logged{LoggedHeaders::of(req), req.method, req.get_param_value("action"), req.body};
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
