// The vault files: the registry's lenient reader, unreadable files set aside rather than
// read as empty and overwritten, the drive list and the re-point journal.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "support/temp_dir.h"
#include "vaults/delete_cooling.h"
#include "vaults/records.h"
#include "vaults/repoint.h"

namespace vaults_records_test {

namespace fs = std::filesystem;
using testing_support::TempDir;

void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<fs::path> set_aside_files(const fs::path& dir, const std::string& name) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with(name + ".corrupt-")) out.push_back(e.path());
    return out;
}

TEST(VaultRegistryReader, AcceptsObjectsArraysAndDefaults) {
    auto r = vaults::parse_registry(R"({"version":7,"current":null,"vaults":[
        {"path":"/p/A","extra":{"x":1}},
        ["/p/B","Bee","2024-01-01 00:00:00"],
        {"path":"/p/C","state":"ARCHIVED","folders":{"staging_dir":"/s","raw_vault_enabled":true}}]})");
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->vaults.size(), 3u);
    EXPECT_EQ(r->vaults[0].path, "/p/A");
    EXPECT_EQ(r->vaults[0].name, "");
    EXPECT_EQ(r->vaults[0].photo_count, 0);
    EXPECT_FALSE(r->vaults[0].last_opened_at);
    EXPECT_EQ(r->vaults[1].name, "Bee");
    EXPECT_EQ(r->vaults[1].created_at, "2024-01-01 00:00:00");
    EXPECT_EQ(r->vaults[2].folders.staging_dir, "/s");
    EXPECT_TRUE(r->vaults[2].folders.raw_vault_enabled);
    // Written back: version 1, every key of every record, unknown keys gone.
    const std::string text = vaults::serialize_registry(*r);
    EXPECT_NE(text.find("\"version\": 1"), std::string::npos);
    EXPECT_EQ(text.find("extra"), std::string::npos);
    EXPECT_NE(text.find("\"library_layout\": null"), std::string::npos);
}

TEST(VaultRegistryReader, RefusesWhatIsNotARegistry) {
    for (const char* bad : {"{", R"({"version":"1"})", R"({"vaults":[{"path":"/a","path":"/b"}]})", R"({} x)",
                            R"({"vaults":[["/a","n","c",null,"active",1,2,null,{},"too many"]]})"}) {
        EXPECT_FALSE(vaults::parse_registry(bad)) << bad;
    }
}

TEST(VaultRegistryFile, LoadingNormalisesRecords) {
    TempDir dir;
    write(dir / "vaults.json", R"({"vaults":[
        {"path":"/v/Family","name":"   ","state":"ARCHIVED"},
        {"path":"  ","name":"gone"},
        {"path":"/v/Trip","name":"Trip","state":"archived"}]})");
    auto loaded = vaults::load_registry(dir.path());
    EXPECT_FALSE(loaded.set_aside);
    ASSERT_EQ(loaded.registry.vaults.size(), 2u);
    EXPECT_EQ(loaded.registry.vaults[0].name, "Family");
    EXPECT_EQ(loaded.registry.vaults[0].state, "active");
    EXPECT_EQ(loaded.registry.vaults[1].state, "archived");
    EXPECT_EQ(loaded.registry.version, 1u);
}

TEST(VaultRegistryFile, UnreadableFileIsSetAsideNotOverwritten) {
    TempDir dir;
    write(dir / "vaults.json", "{");
    auto loaded = vaults::load_registry(dir.path());
    EXPECT_TRUE(loaded.registry.vaults.empty());
    ASSERT_TRUE(loaded.set_aside);
    EXPECT_FALSE(fs::exists(dir / "vaults.json"));
    auto aside = set_aside_files(dir.path(), "vaults.json");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read(aside[0]), "{");
    // A missing file is simply empty, with nothing reported.
    auto again = vaults::load_registry(dir.path());
    EXPECT_FALSE(again.set_aside);
}

// Text that is not UTF-8 is damage like any other: both files are kept aside byte for byte
// and reported, never read as empty (which the next save would make final).
TEST(VaultFiles, TextThatIsNotUtf8IsSetAsideAndReported) {
    const std::string registry = R"({"version":1,"current":null,"vaults":[{"path":"/v/NAME","name":"NAME"}]})";
    const std::string roots =
        R"({"roots":[{"drive":"/media/NAME","label":"NAME","volume_serial":"1","removable":false,"added_at":"x"}]})";
    struct Case {
        const char* what;
        std::string name;  // put in place of NAME
        bool cut;          // the file ends inside the name's last character
    };
    const Case cases[] = {
        {"a stray byte", "Fam\xffily", false},
        {"a cut inside a character", "Caf\xc3\xa9", true},
        {"an overlong form", "a\xc0\xaf" "b", false},
        {"a surrogate", "a\xed\xa0\x80" "b", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& [file, text] : {std::pair{"vaults.json", registry}, std::pair{"vault-roots.json", roots}}) {
            TempDir dir;
            std::string bytes = text;
            for (auto at = bytes.find("NAME"); at != std::string::npos; at = bytes.find("NAME"))
                bytes.replace(at, 4, c.name);
            if (c.cut) bytes = bytes.substr(0, bytes.find(c.name) + c.name.size() - 1);
            write(dir / file, bytes);
            std::optional<std::string> reported;
            if (std::string_view(file) == "vaults.json") {
                auto loaded = vaults::load_registry(dir.path());
                EXPECT_TRUE(loaded.registry.vaults.empty());
                reported = loaded.set_aside;
            } else {
                auto loaded = vaults::load_vault_roots(dir.path());
                EXPECT_TRUE(loaded.roots.empty());
                reported = loaded.set_aside;
            }
            ASSERT_TRUE(reported) << file;
            EXPECT_NE(reported->find("it is not UTF-8 text"), std::string::npos) << *reported;
            EXPECT_FALSE(fs::exists(dir / file)) << file;
            auto aside = set_aside_files(dir.path(), file);
            ASSERT_EQ(aside.size(), 1u) << file;
            EXPECT_EQ(read(aside[0]), bytes) << file;
        }
    }
}

TEST(VaultRegistryFile, SaveAndLoadRoundTrip) {
    TempDir dir;
    vaults::Registry r;
    r.current = "/v/A";
    vaults::VaultRecord rec;
    rec.path = "/v/A";
    rec.name = "A";
    rec.state = "active";
    rec.photo_count = 12;
    rec.folders.archive_dir = "/x/archive";
    r.vaults.push_back(rec);
    ASSERT_TRUE(vaults::save_registry(dir / "home", r));
    auto loaded = vaults::load_registry(dir / "home");
    ASSERT_EQ(loaded.registry.vaults.size(), 1u);
    EXPECT_EQ(loaded.registry.vaults[0], rec);
    EXPECT_EQ(loaded.registry.current, "/v/A");
    for (const auto& e : fs::directory_iterator(dir / "home"))  // no temporary file left behind
        EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

// A list of vaults the program may not read (a data home restored by root, or by another
// account) is no empty list: every vault command saves the registry it loaded, so reading it as
// empty replaced the file with one naming only the open vault, and every other vault was gone
// from the list without a word.
TEST(VaultRegistryFile, ListThatCannotBeReadIsSetAsideNotReplaced) {
    TempDir dir;
    vaults::Registry r;
    for (const char* name : {"Family", "Trip"}) {
        vaults::VaultRecord rec;
        rec.path = std::string("/v/") + name;
        rec.name = name;
        rec.state = "active";
        r.vaults.push_back(rec);
    }
    ASSERT_TRUE(vaults::save_registry(dir.path(), r));
    const std::string bytes = read(dir / "vaults.json");
    ASSERT_EQ(::chmod((dir / "vaults.json").c_str(), 0), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);

    // Loaded and saved again as a vault command does, by an account that may change the data
    // home's folder but not read the file (root passes every permission test, so it reads as
    // nobody).
    const pid_t child = ::fork();
    if (child == 0) {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(90);
        auto loaded = vaults::load_registry(dir.path());
        const bool told = loaded.set_aside && loaded.set_aside->find("it cannot be read") != std::string::npos;
        if (!loaded.registry.vaults.empty()) ::_exit(91);
        loaded.registry.vaults.push_back(r.vaults[0]);
        if (!vaults::save_registry(dir.path(), loaded.registry)) ::_exit(92);
        ::_exit(told ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ::chmod(dir.path().c_str(), 0755);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the unreadable list was not reported: " << status;
    auto aside = set_aside_files(dir.path(), "vaults.json");
    ASSERT_EQ(aside.size(), 1u) << "the list that could not be read was replaced";
    ::chmod(aside[0].c_str(), 0600);
    EXPECT_EQ(read(aside[0]), bytes);
}

TEST(VaultDriveList, ReadsWholeEntriesAndSetsAsideTheRest) {
    TempDir dir;
    const std::string good =
        R"({"roots":[{"drive":"/media/me/Backup","label":"Backup","volume_serial":"1111","removable":false,"added_at":"07MAR2025","more":1}],"x":2})";
    write(dir / "vault-roots.json", good);
    auto ok = vaults::load_vault_roots(dir.path());
    ASSERT_EQ(ok.roots.size(), 1u);
    EXPECT_EQ(ok.roots[0].drive, "/media/me/Backup");
    EXPECT_FALSE(ok.set_aside);

    // An entry lacking a key, or the list given twice, is not a drive list: it is kept
    // aside (so no later save can drop the user's drives) and reported.
    for (const char* bad :
         {R"({"roots":[{"drive":"/m","label":"","volume_serial":"","added_at":"07MAR2025"}]})",
          R"({"roots":[],"roots":[]})", "not json"}) {
        write(dir / "vault-roots.json", bad);
        auto loaded = vaults::load_vault_roots(dir.path());
        EXPECT_TRUE(loaded.roots.empty()) << bad;
        EXPECT_TRUE(loaded.set_aside) << bad;
        EXPECT_FALSE(fs::exists(dir / "vault-roots.json")) << bad;
    }
    EXPECT_EQ(set_aside_files(dir.path(), "vault-roots.json").size(), 3u);
}

TEST(VaultDriveList, SavedWithKeysInOrder) {
    TempDir dir;
    ASSERT_TRUE(vaults::save_vault_roots(dir.path(), {{"/media/me/B", "B", "u-1", true, "05DEC2026"}}));
    EXPECT_EQ(read(dir / "vault-roots.json"),
              "{\n  \"roots\": [\n    {\n      \"drive\": \"/media/me/B\",\n      \"label\": \"B\",\n      "
              "\"volume_serial\": \"u-1\",\n      \"removable\": true,\n      \"added_at\": \"05DEC2026\"\n    }\n  ]\n}");
}

TEST(RepointJournal, SkipsUnreadableLinesAndKeepsOrder) {
    TempDir dir;
    write(dir / "drive-repoints.jsonl",
          R"({"when":"01JAN2026","from":"/a","to":"/b","serial":"s","vaults":["One"]})"
          "\n{broken\n"
          R"({"when":"02JAN2026","from":"/b","to":"/c","serial":"s"})"
          "\n"
          R"({"when":"03JAN2026","from":"/c","to":"/d","serial":"s","vaults":[]})"
          "\r\n"
          R"({"when":"04JAN2026","from":"/d","to":"/e","serial":"s","vaults":["Two"]})");
    auto entries = vaults::load_drive_repoints(dir.path());
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].when, "01JAN2026");
    EXPECT_EQ(entries[1].when, "03JAN2026");
    EXPECT_EQ(entries[2].vaults, std::vector<std::string>{"Two"});
}

// A link planted at one of the data home's vault records never leads a write into a file of
// the user's: the record refuses or replaces the link itself.
TEST(VaultFiles, ALinkAtARecordsNameNeverLeadsTheWriteElsewhere) {
    struct Case {
        const char* name;
        std::function<Status(const fs::path&)> write;
    };
    const std::vector<Case> cases{
        {"drive-repoints.jsonl",
         [](const fs::path& home) {
             return vaults::append_repoint_record(home, {"01JAN2026", "/media/a", "/media/b", "s", {"One"}});
         }},
        {"vaults.json", [](const fs::path& home) { return vaults::save_registry(home, vaults::Registry{}); }},
        {"vault-roots.json", [](const fs::path& home) { return vaults::save_vault_roots(home, {}); }},
        {"vaultdelete-cooling.json",
         [](const fs::path& home) {
             vaults::CoolingFile file;
             file.vaults["/media/a/Orrerium/Family"] = vaults::CoolingRecord{1};
             return vaults::save_delete_cooling(home, file);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path home = dir / "home";
        write(dir / "mine" / "notes.txt", "the user's own words");
        fs::create_directories(home);
        fs::create_symlink(dir / "mine" / "notes.txt", home / c.name);
        (void)c.write(home);
        EXPECT_EQ(read(dir / "mine" / "notes.txt"), "the user's own words");
    }
}

TEST(VaultTexts, FileNameAndDay) {
    EXPECT_EQ(vaults::file_name_or_path("/media/me/Disk/Orrerium/Family"), "Family");
    EXPECT_EQ(vaults::file_name_or_path("/media/me/Disk/Orrerium/Family/"), "Family");
    EXPECT_EQ(vaults::file_name_or_path("/"), "/");
    const std::string day = vaults::today_tag();
    ASSERT_EQ(day.size(), 9u);
    for (char c : day) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c)) || std::isupper(static_cast<unsigned char>(c)));
}

}  // namespace
