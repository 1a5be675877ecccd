// What the fake HTTPS servers of the tests share: a certificate authority the test makes with
// one server certificate for 127.0.0.1, the server itself on a free port of 127.0.0.1, and
// the headers of a logged request.
#pragma once

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <strings.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>

namespace testing_support {

// A certificate authority and one server certificate it signed for 127.0.0.1, as PEM files.
struct TestAuthority {
    std::filesystem::path ca_file, cert_file, key_file;

    // `also` names further hosts the server certificate is good for ("DNS:hub.example,...").
    static TestAuthority make(const std::filesystem::path& dir, const std::string& name = "registry",
                              const std::string& also = "") {
        TestAuthority t{dir / (name + "-ca.pem"), dir / (name + "-cert.pem"), dir / (name + "-key.pem")};
        EVP_PKEY* ca_key = EVP_EC_gen("P-256");
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* ca = certificate(ca_key, nullptr, ca_key, ("Orrerium test authority " + name).c_str(), true);
        X509* cert = certificate(key, ca, ca_key, "127.0.0.1", false, also);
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
    static X509* certificate(EVP_PKEY* key, X509* issuer, EVP_PKEY* signer, const char* cn, bool authority,
                             const std::string& also = "") {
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
            add_extension(x, issuer, NID_subject_alt_name, ("IP:127.0.0.1" + (also.empty() ? "" : "," + also)).c_str());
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

// The headers of a logged request, names as sent, looked up without regard to case.
struct LoggedHeaders {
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
    // The request's own headers, without the addresses the server adds to them.
    static LoggedHeaders of(const httplib::Request& req) {
        LoggedHeaders out;
        for (const auto& [k, v] : req.headers)
            if (k != "REMOTE_ADDR" && k != "REMOTE_PORT" && k != "LOCAL_ADDR" && k != "LOCAL_PORT") out.headers[k] = v;
        return out;
    }
};

// An HTTPS server on 127.0.0.1 with its own authority's certificate. The owner adds its routes
// to `server()`, then calls `start`; it calls `stop` first thing in its own destructor, so that
// no request is still being answered while its members go away.
class TlsTestServer {
  public:
    TlsTestServer(const std::filesystem::path& tls_dir, const std::string& name, const std::string& also = "")
        : authority_(TestAuthority::make(tls_dir, name, also)),
          server_(authority_.cert_file.c_str(), authority_.key_file.c_str()) {
        // An answer goes out as its head and then its body; without this, the body of every
        // answer waits for the client's delayed acknowledgement of the head.
        server_.set_tcp_nodelay(true);
    }
    ~TlsTestServer() { stop(); }
    TlsTestServer(const TlsTestServer&) = delete;
    TlsTestServer& operator=(const TlsTestServer&) = delete;

    httplib::SSLServer& server() { return server_; }
    void start() {
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // A stop before the accept loop runs would be missed and the loop would never end.
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    void stop() {
        if (!thread_.joinable()) return;
        server_.stop();
        thread_.join();
    }

    std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }
    const TestAuthority& authority() const { return authority_; }

  private:
    TestAuthority authority_;
    httplib::SSLServer server_;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace testing_support
