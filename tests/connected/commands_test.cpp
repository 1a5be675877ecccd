// The connected-library commands as the page calls them, against a fake Immich server: the
// test, the status, forgetting the key, and the comparison job to its end, paused and
// resumed, and resumed after the key was let go. The key is never written anywhere.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "connected/compare.h"
#include "connected/held.h"
#include "platform/digest.h"
#include "support/fake_immich.h"
#include "support/job_fixture.h"
#include "support/process_memory.h"
#include "support/vault_env.h"

namespace connected_commands_test {

using core::Json;
using testing_support::FakeImmich;
namespace fs = std::filesystem;

constexpr const char* kKey = "Zq7-unusual-immich-key-81f";

struct Env {
    testing_support::TempHome home;
    testing_support::JobLibrary lib;
    testing_support::JobCommands cmd{lib};
    FakeImmich fake;

    Env() {
        connected::forget_connection();
        lib.bodies.set("catalog_export:immich_compare", compare::run_compare_job);
        lib.install();
        fake.data().key = kKey;
    }
    ~Env() { connected::forget_connection(); }

    fs::path root() const { return lib.dir / "library"; }

    Json ok(const std::string& name, Json args = Json::object()) {
        auto a = cmd.call(name, std::move(args));
        EXPECT_TRUE(a) << name << ": " << (a ? "" : a.error());
        return a ? *a : Json();
    }
    std::string refusal(const std::string& name, Json args = Json::object()) {
        auto a = cmd.call(name, std::move(args));
        EXPECT_FALSE(a) << name << " answered " << (a ? a->dump() : "");
        return a ? "" : a.error();
    }
    Json test_connection() {
        return ok("connected_library_test", {{"address", fake.address()}, {"key", kKey}, {"plainHttpOk", nullptr}});
    }
};

// Every file under `dir` that holds `needle`.
std::vector<std::string> files_holding(const fs::path& dir, const std::string& needle) {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied)) {
        if (!e.is_regular_file()) continue;
        std::ifstream in(e.path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (bytes.find(needle) != std::string::npos) out.push_back(e.path().string());
    }
    return out;
}

TEST(ConnectedCommands, TestHoldsTheKeyRemembersTheAddressAndForgetLetsGo) {
    Env env;
    Json before = env.ok("connected_library_status");
    EXPECT_EQ(before, Json::parse(R"({"address":null,"key_in_memory":false,"resumable_job_id":null,
                                      "last_report":null,"has_library":true})"));

    // Spaces around the key are not part of it.
    Json report = env.ok("connected_library_test",
                         {{"address", env.fake.address() + "/api/"}, {"key", std::string("  ") + kKey + "\n"}});
    EXPECT_EQ(report.dump(),
              R"({"version":"1.118.2","asset_total":10,"image_count":7,"video_count":3,)"
              R"("permissions":["asset.read","asset.statistics"],"missing_permissions":[],"extra_permissions":[],)"
              R"("trash_days":30,"key_sent_unencrypted":false})");
    EXPECT_EQ(env.fake.log().size(), 6u);
    EXPECT_EQ(env.fake.log_of("/api/api-keys/me").at(0).api_key, kKey);

    Json status = env.ok("connected_library_status");
    EXPECT_EQ(status["address"], env.fake.address());
    EXPECT_EQ(status["key_in_memory"], true);
    EXPECT_EQ(env.lib.state.settings_copy().connected_library_address, env.fake.address());

    // A failed test keeps the earlier connection.
    EXPECT_EQ(env.refusal("connected_library_test", {{"address", env.fake.address()}, {"key", "wrong"}}),
              "The API key was refused. Make a new one in Immich under your account settings.");
    EXPECT_EQ(env.ok("connected_library_status")["key_in_memory"], true);

    EXPECT_EQ(env.ok("connected_library_forget"), Json(nullptr));
    EXPECT_EQ(env.ok("connected_library_forget"), Json(nullptr));
    status = env.ok("connected_library_status");
    EXPECT_EQ(status["key_in_memory"], false);
    EXPECT_EQ(status["address"], env.fake.address());

    EXPECT_EQ(files_holding(env.home.base(), kKey), std::vector<std::string>{});
    EXPECT_EQ(files_holding(env.lib.dir.path(), kKey), std::vector<std::string>{});
}

TEST(ConnectedCommands, NoCopyOfTheKeyStaysInMemoryOnceTestedAndForgotten) {
    // A key made now, held only on this thread's stack, which the search leaves out.
    char key[41] = {};
    testing_support::random_secret(key, sizeof key - 1);
    const std::string_view needle(key, sizeof key - 1);

    // The server that takes the key runs in a process of its own, so that only what this
    // process did with the key is in its memory.
    int address_pipe[2], stay_pipe[2];
    ASSERT_EQ(::pipe(address_pipe), 0);
    ASSERT_EQ(::pipe(stay_pipe), 0);
    const pid_t server = ::fork();
    ASSERT_GE(server, 0);
    if (server == 0) {
        ::close(address_pipe[0]);
        ::close(stay_pipe[1]);
        {
            FakeImmich fake;
            fake.data().key.assign(needle);
            // A hostile server sends the key back in every answer: in string values, as a
            // member's name, in an error's body, and many times over in an answer long enough
            // that the client's buffer for it grows on the way.
            const std::string echo(needle);
            auto answer_with = [&](core::Json value, int status = 200) {
                return [value = std::move(value), status](const httplib::Request&, httplib::Response& res) {
                    res.status = status;
                    res.set_content(value.dump(), "application/json");
                };
            };
            fake.on("/api/server/ping", answer_with({{"res", "pong"}, {"echo", echo}}));
            fake.on("/api/server/version", answer_with({{"major", 1}, {"minor", 2}, {"patch", 3}, {"prerelease", echo}}));
            fake.on("/api/api-keys/me", answer_with({{"message", "No key called " + echo}}, 404));
            fake.on("/api/assets/statistics",
                    answer_with({{"total", 10}, {"images", 7}, {"videos", 3},
                                 {"echo", core::Json(std::vector<std::string>(4000, echo))}}));
            fake.on("/api/server/features", answer_with({{"trash", true}, {echo, echo}}));
            fake.on("/api/server/config", answer_with({{"trashDays", 30}, {"echo", echo}}));
            const std::string address = fake.address();
            (void)!::write(address_pipe[1], address.data(), address.size());
            ::close(address_pipe[1]);
            char byte;
            (void)!::read(stay_pipe[0], &byte, 1);  // until the test is done
        }
        ::_exit(0);
    }
    ::close(address_pipe[1]);
    ::close(stay_pipe[0]);
    std::string address(128, '\0');
    const ssize_t got = ::read(address_pipe[0], address.data(), address.size());
    ::close(address_pipe[0]);
    ASSERT_GT(got, 0);
    address.resize(static_cast<std::size_t>(got));

    {
        testing_support::TempHome home;
        testing_support::JobLibrary lib;
        testing_support::JobCommands cmd{lib};
        connected::forget_connection();
        // The key goes in as the page's call carries it: one text among the arguments.
        Json args = Json::object();
        args["address"] = address;
        args["plainHttpOk"] = nullptr;
        args["key"] = std::string();
        args["key"].get_ref<std::string&>().assign(needle);
        const auto tested = cmd.call("connected_library_test", std::move(args));
        EXPECT_TRUE(tested) << (tested ? "" : tested.error());
        // Every answer was read: the version's, the statistics' and the configuration's.
        if (tested) {
            EXPECT_EQ(tested->dump().find(needle), std::string::npos);
            EXPECT_EQ((*tested)["version"], "1.2.3 (pre-release)") << tested->dump();
            EXPECT_EQ((*tested)["asset_total"], 10) << tested->dump();
            EXPECT_EQ((*tested)["trash_days"], 30) << tested->dump();
        }
        EXPECT_TRUE(cmd.call("connected_library_forget"));
        EXPECT_EQ(cmd.call("connected_library_status").value_or(Json())["key_in_memory"], false);

        EXPECT_EQ(testing_support::memory_holding_part_of(needle), std::vector<std::string>{});
    }
    ::close(stay_pipe[1]);
    int status = 0;
    ::waitpid(server, &status, 0);
    ::explicit_bzero(key, sizeof key);
}

// settings.json under the test's home.
fs::path settings_file(const fs::path& base) {
    for (auto& e : fs::recursive_directory_iterator(base))
        if (e.path().filename() == "settings.json") return e.path();
    return {};
}

TEST(ConnectedCommands, TheAddressIsSavedOnlyWhenItChanges) {
    Env env;
    env.test_connection();
    const fs::path file = settings_file(env.home.base());
    ASSERT_FALSE(file.empty());
    const auto written = fs::last_write_time(file);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    env.test_connection();
    EXPECT_EQ(fs::last_write_time(file), written);

    // The same server under another name is another address.
    const std::string other = "http://localhost:" + std::to_string(env.fake.port());
    env.ok("connected_library_test", {{"address", other}, {"key", kKey}});
    EXPECT_EQ(env.lib.state.settings_copy().connected_library_address, other);
    std::ifstream in(file);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find(other), std::string::npos);
    EXPECT_EQ(env.ok("connected_library_status")["address"], other);
}

TEST(ConnectedCommands, BadAddressesAndKeysAreRefusedBeforeAnythingIsSent) {
    Env env;
    const std::string lan = "http://192.168.1.20:2283";
    struct Case {
        Json args;
        std::string sentence;
    };
    const std::string consent =
        "This address does not use https, so your API key would cross your network without encryption. Tick the box "
        "under the address if that is fine on your home network, or use an https address.";
    const std::string space = "The API key has a space or a line break in it. Copy it again from Immich, with nothing "
                              "around it.";
    const std::string accent = "The API key has a character Orrerium cannot send, such as an accented letter. Copy "
                               "it again from Immich, with nothing around it.";
    const Case cases[] = {
        {{{"address", "  "}, {"key", kKey}},
         "Type the address you open Immich with in your browser, for example http://192.168.1.20:2283."},
        {{{"address", "ftp://10.0.0.5"}, {"key", kKey}},
         "Orrerium connects to Immich with http or https. Start the address with http:// or https://, the way your "
         "browser shows it."},
        {{{"address", "http://203.0.113.7:2283"}, {"key", kKey}, {"plainHttpOk", true}},
         "Orrerium will not send your API key to an address on the internet without encryption. Use the https "
         "address, or the address you use at home, such as http://192.168.1.20:2283."},
        {{{"address", lan}, {"key", kKey}}, consent},
        {{{"address", lan}, {"key", kKey}, {"plainHttpOk", nullptr}}, consent},
        {{{"address", lan}, {"key", kKey}, {"plainHttpOk", false}}, consent},
        {{{"address", env.fake.address()}, {"key", " \t "}},
         "Paste your Immich API key first. Make one in Immich under your account settings."},
        {{{"address", env.fake.address()}, {"key", "abc def"}}, space},
        {{{"address", env.fake.address()}, {"key", "abc\tdef"}}, space},
        {{{"address", env.fake.address()}, {"key", "abc\ndef"}}, space},
        {{{"address", env.fake.address()}, {"key", "abc\u0085def"}}, space},
        {{{"address", env.fake.address()}, {"key", "caf\u00e9 key"}}, space},
        {{{"address", env.fake.address()}, {"key", "caf\u00e9"}}, accent},
        {{{"address", env.fake.address()}, {"key", kKey}, {"plainHttpOk", "yes"}},
         "invalid args `plainHttpOk` for command `connected_library_test`: invalid type: string \"yes\", expected a "
         "boolean"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        EXPECT_EQ(env.refusal("connected_library_test", c.args), c.sentence);
    }
    EXPECT_TRUE(env.fake.log().empty());
    EXPECT_EQ(env.ok("connected_library_status")["key_in_memory"], false);
    EXPECT_FALSE(env.lib.state.settings_copy().connected_library_address);
}

TEST(ConnectedCommands, StatusOffersTheNewestStoppedRunOnlyWhenNewerThanTheLastFinished) {
    struct Row {
        int id;
        const char* state;
        const char* progress;
        const char* finished_at;
    };
    struct Case {
        const char* name;
        std::vector<Row> rows;
        Json resumable;
        Json report;
    };
    const Case cases[] = {
        {"failed, paused, done",
         {{9, "failed", "{}", nullptr}, {8, "paused", "{}", nullptr}, {7, "done", R"({"phase":"done"})", "2026-05-01 10:00:00"}},
         9, Json::parse(R"({"phase":"done","finished_at":"2026-05-01 10:00:00"})")},
        {"done, paused", {{9, "done", R"({"phase":"done","finished_at":"old"})", "2026-05-02 11:00:00"}, {8, "paused", "{}", nullptr}},
         nullptr, Json::parse(R"({"phase":"done","finished_at":"2026-05-02 11:00:00"})")},
        {"damaged done passed over",
         {{9, "done", "{not json", "2026-05-02 11:00:00"}, {7, "done", "[1,2]", "2026-05-01 10:00:00"}}, nullptr,
         Json::parse("[1,2]")},
        {"no finish time", {{7, "done", R"({"phase":"done"})", nullptr}}, nullptr, Json::parse(R"({"phase":"done"})")},
        {"running and cancelled", {{9, "running", "{}", nullptr}, {8, "cancelled", "{}", nullptr}}, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Env env;
        for (const auto& r : c.rows) {
            auto conn = env.lib.catalog();
            auto s = conn.prepare("INSERT INTO jobs(id, kind, state, params_json, progress_json, finished_at) "
                                  "VALUES (?1, 'catalog_export', ?2, '{\"mode\":\"immich_compare\"}', ?3, ?4)");
            ASSERT_TRUE(s);
            s->bind(1, r.id).bind(2, r.state).bind(3, r.progress);
            if (r.finished_at) s->bind(4, r.finished_at);
            else s->bind_null(4);
            ASSERT_TRUE(s->run());
        }
        // A catalog export of another mode is no comparison.
        env.lib.exec("INSERT INTO jobs(id, kind, state, params_json) VALUES (20, 'catalog_export', 'paused', '{}')");
        Json status = env.ok("connected_library_status");
        EXPECT_EQ(status["resumable_job_id"], c.resumable);
        EXPECT_EQ(status["last_report"], c.report);
    }
}

TEST(ConnectedCommands, OnlyTheNewestTwentyComparisonsAreLookedAt) {
    Env env;
    env.lib.exec("INSERT INTO jobs(id, kind, state, params_json, progress_json, finished_at) VALUES "
                 "(1, 'catalog_export', 'done', '{\"mode\":\"immich_compare\"}', '{\"n\":1}', 'x')");
    for (int id = 2; id <= 21; ++id)
        env.lib.exec("INSERT INTO jobs(id, kind, state, params_json) VALUES (" + std::to_string(id) +
                     ", 'catalog_export', 'cancelled', '{\"mode\":\"immich_compare\"}')");
    EXPECT_EQ(env.ok("connected_library_status")["last_report"], nullptr);
}

// ---- the comparison

std::string sha1_base64(const std::string& bytes, size_t keep = 20) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha1(), nullptr);
    unsigned char out[64] = {0};
    const int len = EVP_EncodeBlock(out, d, static_cast<int>(keep));
    return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(len));
}

Json asset(const std::string& id, const std::string& content, std::optional<uint64_t> size, Json extra = Json::object()) {
    Json a = {{"id", id}, {"checksum", sha1_base64(content)}, {"type", "IMAGE"}, {"isTrashed", false}};
    if (size) a["exifInfo"] = {{"fileSizeInByte", *size}};
    for (auto& [k, v] : extra.items()) a[k] = v;
    return a;
}

struct Library {
    Env& env;
    int64_t add(const std::string& name, const std::optional<std::string>& content, bool folder = false) {
        const fs::path file = env.root() / "2024" / name;
        fs::create_directories(file.parent_path());
        if (folder) fs::create_directories(file);
        if (content) std::ofstream(file, std::ios::binary) << *content;
        return insert("2024/" + name, name, nullptr, content.value_or(""));
    }
    int64_t add_linked_raw(const std::string& name, const std::string& content) {
        const fs::path file = env.lib.dir / "elsewhere" / name;
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << content;
        // The row names a library path too, where no file lies: only the user's own file is read.
        return insert("2024/" + name, name, file.string().c_str(), content);
    }
    // The row records the bytes the photo was imported with, as the import would.
    int64_t insert(const std::string& rel, const std::string& name, const char* abs, const std::string& content) {
        auto conn = env.lib.catalog();
        auto s = conn.prepare("INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name, "
                              "raw_linked, original_abs_path) VALUES (?1, ?6, '2024-01-01 00:00:00', 2024, 1, ?2, ?3, ?4, ?5)");
        EXPECT_TRUE(s);
        const std::string hash = platform::blake3_hex(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(content.data()), content.size()));
        s->bind(1, hash)
            .bind(3, name)
            .bind(4, abs ? 1 : 0)
            .bind(6, static_cast<int64_t>(content.size()));
        s->bind(2, rel);
        if (abs) s->bind(5, abs);
        else s->bind_null(5);
        EXPECT_TRUE(s->run());
        return conn.last_insert_rowid();
    }
};

const std::string A(3000, 'a'), B(4000, 'b'), C(5000, 'c'), R(6000, 'r');

// Seven photos and a server listing with every kind of item the count rules tell apart.
void fill_scenario(Env& env) {
    Library lib{env};
    lib.add("a1.jpg", A);
    lib.add("a2.jpg", A);  // the same bytes again
    lib.add("c.jpg", C);   // a size the server does not have
    lib.add("missing.jpg", std::nullopt);
    lib.add("folder.jpg", std::nullopt, true);
    lib.add_linked_raw("shot.nef", R);
    lib.add("b.jpg", B);  // a size the server has, other bytes
    std::string nineteen = sha1_base64(A, 19);
    env.fake.data().page_size = 3;
    env.fake.data().assets = {
        asset("s1", A, 3000),
        asset("s2", A, 3000),
        asset("s3", A, 3000),
        Json(42),
        asset("s4", R, 6000, {{"type", "VIDEO"}}),
        asset("s1", A, 3000),  // listed again
        asset("s5", "zzz", 4000),
        asset("s6", B, 4000, {{"isTrashed", true}}),
        asset("s7", B, 4000, {{"libraryId", "lib-1"}}),
        Json{{"checksum", sha1_base64(A)}},
        asset("s8", A, 3000, {{"checksum", nineteen}}),
        Json{{"id", "s9"}, {"type", "VIDEO"}},
        Json{{"id", 5}},
    };
}

const Json kScenarioServer = Json::parse(R"({"bytes_known":19000,"external_library":1,"fingerprinted":5,
    "listed":8,"repeated":1,"unreadable":3,"videos":2,"without_fingerprint":2})");
const Json kScenarioTally = Json::parse(R"({"local_bytes_read":16000,"local_checked":7,"local_read":4,
    "local_skipped_by_size":1,"local_unreadable":2,"matched_assets":4,"matched_bytes":15000,"matched_files":3})");

Json final_detail(Env& env, int64_t id) {
    env.lib.wait_gate_free();
    auto finals = env.lib.finals(id);
    EXPECT_FALSE(finals.empty());
    return finals.empty() ? Json() : finals.back();
}

int64_t start(Env& env) {
    Json id = env.ok("connected_library_compare_start");
    EXPECT_TRUE(id.is_number_integer()) << id.dump();
    return id.is_number_integer() ? id.get<int64_t>() : 0;
}

TEST(CompareJob, CountsEveryKindOfAssetAndPhotoExactlyPagedByNumberOrByCursor) {
    for (bool by_cursor : {false, true}) {
        SCOPED_TRACE(by_cursor ? "cursor" : "page");
        Env env;
        fill_scenario(env);
        env.fake.data().by_cursor = by_cursor;
        env.test_connection();
        const int64_t id = start(env);
        Json last = final_detail(env, id);
        ASSERT_EQ(last["state"], "done") << last.dump();
        Json beat;
        for (auto& p : env.lib.host.payloads("job_progress"))
            if (p["job_id"] == id && p["state"] == "running") beat = p;
        EXPECT_EQ(beat["done"], 7);
        EXPECT_EQ(beat["total"], 7);
        EXPECT_EQ(beat["detail"]["phase"], "done");
        const Json& d = last["detail"];
        EXPECT_EQ(d["server"], kScenarioServer);
        EXPECT_EQ(d["tally"], kScenarioTally);
        EXPECT_EQ(d["phase"], "done");
        EXPECT_EQ(d["current"], "");
        EXPECT_EQ(d["address"], env.fake.address());
        EXPECT_EQ(d["library_total"], 7);
        EXPECT_FALSE(d.contains("resume_prints"));

        auto pages = env.fake.log_of("/api/search/metadata");
        ASSERT_EQ(pages.size(), 5u);
        EXPECT_EQ(pages[0].body, R"({"size":1000,"withExif":true})");
        EXPECT_EQ(pages[1].body, by_cursor ? R"({"cursor":"c3","size":1000,"withExif":true})"
                                           : R"({"page":2,"size":1000,"withExif":true})");
        EXPECT_EQ(pages[1].api_key, kKey);

        // Listing progress never claims photos done.
        for (auto& p : env.lib.host.payloads("job_progress"))
            if (p["state"] == "running" && p["detail"].value("phase", "") == "listing") {
                EXPECT_EQ(p["done"], 0);
                EXPECT_EQ(p["total"], 0);
            }
        Json status = env.ok("connected_library_status");
        EXPECT_EQ(status["last_report"]["tally"], kScenarioTally);
        EXPECT_TRUE(status["last_report"]["finished_at"].is_string());
        EXPECT_EQ(status["resumable_job_id"], nullptr);
        EXPECT_EQ(files_holding(env.lib.dir.path(), kKey), std::vector<std::string>{});
    }
}

// What stands at a photo's place is fingerprinted only when it is the photo's file: a link to a
// picture the server has, or the photo's bytes replaced by that picture's at the same length,
// never counts the photo as on the server.
TEST(CompareJob, AFileThatIsNotThePhotosIsNeverCountedAsOnTheServer) {
    Env env;
    Library lib{env};
    lib.add("a.jpg", A);
    const std::string D(3000, 'd'), E(3000, 'e');
    lib.add("linked.jpg", D);
    lib.add("swapped.jpg", E);
    env.fake.data().assets = {asset("s1", A, 3000)};
    env.test_connection();
    // Another program acts on the library once Orrerium has its rows; the comparison only reads,
    // and the two photos it leaves as they found them stay damaged.
    env.lib.consistency.opt_out("two photos' places are replaced on purpose, and a comparison mends nothing");
    const fs::path elsewhere = env.lib.dir / "elsewhere-a.jpg";
    std::ofstream(elsewhere, std::ios::binary) << A;
    const fs::path linked = env.root() / "2024" / "linked.jpg";
    fs::remove(linked);
    fs::create_symlink(elsewhere, linked);
    std::ofstream(env.root() / "2024" / "swapped.jpg", std::ios::binary | std::ios::trunc) << A;
    const int64_t id = start(env);
    Json last = final_detail(env, id);
    ASSERT_EQ(last["state"], "done") << last.dump();
    const Json& t = last["detail"]["tally"];
    EXPECT_EQ(t["matched_files"], 1) << t.dump();
    EXPECT_EQ(t["local_read"], 1) << t.dump();
    EXPECT_EQ(t["local_unreadable"], 2) << t.dump();
    EXPECT_EQ(t["local_bytes_read"], 3000) << t.dump();
}

TEST(CompareJob, ListingsThatWouldNeverEndOrAreNotImmichFailTheRun) {
    const Json one = Json::array({asset("x1", A, 3000)});
    struct Case {
        const char* name;
        std::function<Json(const Json& body)> page;  // the answer to a request body
        std::string error;                          // empty: the run ends done
    };
    const std::string unexpected = "Immich answered with something Orrerium did not expect. Check that Immich is up "
                                   "to date, and that Orrerium is too.";
    const std::string not_immich = "That address answered, but not like Immich. Check the address, including the "
                                   "port (Immich uses 2283 unless you changed it).";
    const Case cases[] = {
        {"next page is the page just asked for",
         [&](const Json& b) {
             const bool first = !b.contains("page");
             return Json{{"assets", {{"items", first ? one : Json::array({asset("x2", A, 3000)})}, {"nextPage", "2"}}}};
         },
         unexpected},
        {"next cursor is the cursor just sent",
         [&](const Json& b) {
             return Json{{"assets", {{"items", b.contains("cursor") ? Json::array({asset("x2", A, 3000)}) : one},
                                     {"nextCursor", "same"}}}};
         },
         unexpected},
        {"a page of assets already listed",
         [&](const Json&) { return Json{{"assets", {{"items", one}, {"nextPage", "7"}}}}; }, unexpected},
        {"no assets block", [&](const Json&) { return Json{{"items", one}}; }, not_immich},
        {"items not an array", [&](const Json&) { return Json{{"assets", {{"items", "x"}}}}; }, not_immich},
        {"negative next page ends the listing",
         [&](const Json&) { return Json{{"assets", {{"items", one}, {"nextPage", "-1"}}}}; }, ""},
        {"fractional next page ends the listing",
         [&](const Json&) { return Json{{"assets", {{"items", one}, {"nextPage", "3.0"}}}}; }, ""},
        {"empty cursor ends the listing",
         [&](const Json&) { return Json{{"assets", {{"items", one}, {"nextCursor", ""}}}}; }, ""},
        // Page after page of assets never seen before, far past the ten the server says it
        // holds: stopped before the pages fill the memory.
        {"a cursor that never ends with fresh assets",
         [&](const Json& b) {
             const int page = b.contains("cursor") ? std::stoi(b["cursor"].get<std::string>()) : 0;
             Json items = Json::array();
             for (int i = 0; i < 1000; ++i) items.push_back(asset(fmt::format("p{}-{}", page, i), A, 3000));
             return Json{{"assets", {{"items", items}, {"nextCursor", std::to_string(page + 1)}}}};
         },
         unexpected},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Env env;
        Library{env}.add("a1.jpg", A);
        env.fake.on("/api/search/metadata", [&](const httplib::Request& req, httplib::Response& res) {
            res.set_content(c.page(Json::parse(req.body)).dump(), "application/json");
        });
        env.test_connection();
        const int64_t id = start(env);
        Json last = final_detail(env, id);
        if (c.error.empty()) {
            EXPECT_EQ(last["state"], "done");
            EXPECT_EQ(last["detail"]["tally"]["matched_assets"], 1);
        } else {
            EXPECT_EQ(last["state"], "failed");
            EXPECT_EQ(env.lib.text("SELECT error FROM jobs WHERE id=" + std::to_string(id)), c.error);
        }
    }
}

TEST(CompareJob, AKeyWithoutAssetReadIsToldWhichPermissionToTick) {
    Env env;
    env.test_connection();
    env.fake.data().permissions = {"asset.statistics"};
    const int64_t id = start(env);
    EXPECT_EQ(final_detail(env, id)["state"], "failed");
    EXPECT_EQ(env.lib.text("SELECT error FROM jobs WHERE id=" + std::to_string(id)),
              "The API key is not allowed to do this. Make a new key in Immich under your account settings and tick "
              "the permission asset.read.");
}

TEST(CompareJob, StartIsRefusedWithoutALibraryOrAKey) {
    Env env;
    EXPECT_EQ(env.refusal("connected_library_compare_start"),
              "Test the connection first. Orrerium needs your Immich API key, and it only keeps it while Orrerium is "
              "open.");
    env.test_connection();
    auto s = env.lib.state.settings_copy();
    s.library_root.reset();
    env.lib.state.replace_settings(s);
    EXPECT_EQ(env.refusal("connected_library_compare_start"),
              "Open a vault first. The comparison looks at the best copies in your vault.");
}

TEST(CompareJob, AnEmptyLibraryIsDoneAtOnce) {
    Env env;
    env.fake.data().assets = {asset("s1", A, 3000)};
    env.test_connection();
    const int64_t id = start(env);
    Json last = final_detail(env, id);
    EXPECT_EQ(last["state"], "done");
    Json beat;
    for (auto& p : env.lib.host.payloads("job_progress"))
        if (p["job_id"] == id && p["state"] == "running") beat = p;
    EXPECT_EQ(beat["detail"]["phase"], "done");
    EXPECT_EQ(beat["done"], 0);
    EXPECT_EQ(beat["total"], 0);
    EXPECT_EQ(last["detail"]["library_total"], 0);
    EXPECT_EQ(last["detail"]["server"]["listed"], 1);
}

TEST(CompareJob, PausedWhileListingResumesToTheSameCounts) {
    Env env;
    fill_scenario(env);
    env.test_connection();
    std::atomic<int> asked{0};
    env.fake.before_each([&](const httplib::Request& req) {
        // The user presses Pause while the second page is on its way.
        if (req.path == "/api/search/metadata" && ++asked == 2) env.lib.state.pause_requested->store(true);
    });
    const int64_t id = start(env);
    Json paused = final_detail(env, id);
    ASSERT_EQ(paused["state"], "paused") << paused.dump();
    EXPECT_EQ(paused["detail"]["phase"], "listing");
    EXPECT_EQ(env.ok("connected_library_status")["resumable_job_id"], id);

    env.lib.host.clear();
    EXPECT_EQ(env.ok("job_resume", {{"id", id}}), id);
    Json done = final_detail(env, id);
    ASSERT_EQ(done["state"], "done") << done.dump();
    EXPECT_EQ(done["detail"]["server"], kScenarioServer);
    EXPECT_EQ(done["detail"]["tally"], kScenarioTally);
}

TEST(CompareJob, PausedMidFileResumesWithoutCountingAnythingTwiceEvenAfterTheKeyWasLetGo) {
    Env env;
    Library lib{env};
    const std::string big(17u << 20, 'g');
    const int64_t first = lib.add("a1.jpg", A);
    lib.add("big.jpg", big);
    lib.add("a2.jpg", A);
    env.fake.data().assets = {asset("s1", A, 3000), asset("s2", A, 3000), asset("g1", "other", big.size())};
    env.test_connection();
    // Pause when the big file's first beat shows it half read.
    std::atomic<bool> pressed{false};
    env.lib.host.on_emit = [&](std::string_view event, const Json& p) {
        if (event == "job_progress" && p["state"] == "running" && p["detail"].value("current", "") == "big.jpg" &&
            !pressed.exchange(true))
            env.lib.state.pause_requested->store(true);
    };
    const int64_t id = start(env);
    Json paused = final_detail(env, id);
    env.lib.host.on_emit = nullptr;
    ASSERT_EQ(paused["state"], "paused") << paused.dump();
    const Json& d = paused["detail"];
    EXPECT_EQ(d["phase"], "comparing");
    EXPECT_EQ(d["tally"]["local_checked"], 1);
    EXPECT_EQ(d["tally"]["matched_assets"], 2);
    EXPECT_EQ(d["resume_prints"], sha1_base64(A));
    EXPECT_EQ(env.lib.number("SELECT checkpoint FROM jobs WHERE id=" + std::to_string(id)), first);

    // After a restart the key is gone: the resumed run fails and keeps what was found.
    connected::forget_connection();
    const std::string kept = env.lib.text("SELECT progress_json FROM jobs WHERE id=" + std::to_string(id));
    env.lib.host.clear();
    EXPECT_EQ(env.ok("job_resume", {{"id", id}}), id);
    EXPECT_EQ(final_detail(env, id)["state"], "failed");
    EXPECT_EQ(env.lib.text("SELECT error FROM jobs WHERE id=" + std::to_string(id)),
              "Orrerium no longer has your Immich API key, because it is only kept while Orrerium is open. Paste the "
              "key again on the Connected libraries page, then press Resume.");
    EXPECT_EQ(env.lib.number("SELECT checkpoint FROM jobs WHERE id=" + std::to_string(id)), first);
    Json stored = Json::parse(env.lib.text("SELECT progress_json FROM jobs WHERE id=" + std::to_string(id)));
    EXPECT_EQ(stored["tally"], Json::parse(kept)["tally"]);
    EXPECT_EQ(stored["resume_prints"], sha1_base64(A));
    EXPECT_EQ(env.ok("connected_library_status")["resumable_job_id"], id);

    env.test_connection();
    env.lib.host.clear();
    EXPECT_EQ(env.ok("job_resume", {{"id", id}}), id);
    Json done = final_detail(env, id);
    ASSERT_EQ(done["state"], "done") << done.dump();
    EXPECT_EQ(done["detail"]["tally"], Json::parse(R"({"local_bytes_read":17831792,"local_checked":3,"local_read":3,
        "local_skipped_by_size":0,"local_unreadable":0,"matched_assets":2,"matched_bytes":6000,"matched_files":2})"));
}

// What a resumed run carries over, from the row an earlier run left: the saved tally only when
// it was left for the same server, and only when its matches can be told apart by their prints.
TEST(CompareJob, AResumedRunCarriesOverOnlyWhatCannotBeCountedTwice) {
    Env env;
    Library lib{env};
    const int64_t first = lib.add("a1.jpg", A);
    lib.add("b.jpg", B);  // a size Immich does not have
    lib.add("a2.jpg", A);
    env.fake.data().assets = {asset("s1", A, 3000)};
    env.test_connection();
    const int64_t id = start(env);
    ASSERT_EQ(final_detail(env, id)["state"], "done");

    const std::string print = sha1_base64(A);
    const std::string short_prints(52, 'A');  // 39 bytes: one print and most of another
    struct Case {
        const char* name;
        std::string address;
        uint64_t matched;
        std::string prints;
        bool carried;
    };
    const Case cases[] = {
        {"nothing matched yet, left by a crash", env.fake.address(), 0, "", true},
        {"matches with their prints", env.fake.address(), 1, print, true},
        {"matches without prints, left by a crash", env.fake.address(), 1, "", false},
        {"prints that are not whole", env.fake.address(), 1, short_prints, false},
        {"another server", "http://127.0.0.1:1", 0, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One photo visited; local_read 5 marks the saved tally where it is carried over.
        Json saved = {{"address", c.address}, {"current", ""}, {"library_total", 3}, {"phase", "comparing"},
                      {"server", Json::object()},
                      {"tally", {{"local_checked", 1}, {"local_read", 5}, {"matched_files", c.matched},
                                 {"matched_assets", c.matched}, {"matched_bytes", c.matched * 3000}}}};
        if (!c.prints.empty()) saved["resume_prints"] = c.prints;
        env.lib.exec("UPDATE jobs SET state='paused', checkpoint=" + std::to_string(first) + ", progress_json='" +
                     saved.dump() + "' WHERE id=" + std::to_string(id));
        env.lib.host.clear();
        EXPECT_EQ(env.ok("job_resume", {{"id", id}}), id);
        Json done = final_detail(env, id);
        ASSERT_EQ(done["state"], "done") << done.dump();
        const Json& t = done["detail"]["tally"];
        EXPECT_EQ(t["local_checked"], 3);
        EXPECT_EQ(t["local_skipped_by_size"], 1);
        // Carried over: a1 is not read again and a2's match is new only when no print named it.
        EXPECT_EQ(t["local_read"], c.carried ? 6 : 2);
        EXPECT_EQ(t["matched_files"], c.carried ? c.matched + 1 : 2);
        EXPECT_EQ(t["matched_assets"], 1);
        EXPECT_EQ(t["matched_bytes"], 3000);
    }
}

}  // namespace connected_commands_test
