// A vault is proven before it is deleted, moved aside or moved: the folder standing at its
// path must be the vault the registry recorded (its folder's device and inode and the id its
// catalog keeps), and it must hold no folder of another vault. Through the dispatcher as the
// page calls the commands, on a temporary HOME with the test's own Trash and a fake mount table.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "core/paths.h"
#include "settings/settings.h"
#include "settings/store.h"
#include "support/fresh_catalog.h"
#include "support/library_consistency.h"
#include "vaults/delete_cooling.h"
#include "vaults/identity.h"
#include "vaults/records.h"
#include "support/vault_env.h"

namespace vaults_vault_proof_test {

namespace fs = std::filesystem;
using core::Json;

void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every entry below `folder` with its bytes, for "nothing changed" checks.
std::map<std::string, std::string> contents(const fs::path& folder) {
    std::map<std::string, std::string> out;
    if (!fs::exists(folder)) return out;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        out[e.path().lexically_relative(folder).string()] = e.is_regular_file() ? read(e.path()) : "<folder>";
    return out;
}

// The sentence of a refused call; a call that went through is named so, never read as one.
std::string refusal(const command::Answer& a) { return a ? "answered " + a->dump() : a.error(); }

int64_t now_unix() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class VaultProof : public ::testing::Test {
  protected:
    testing_support::TempHome home;
    testing_support::FakeDrives drives{home.base() / "drives"};
    testing_support::Commands c;

    // A vault with a catalog that records one photo, and its file; its identity recorded as
    // the program records it when the vault is opened.
    vaults::VaultRecord vault(const fs::path& folder, const std::string& name, const std::string& state = "archived") {
        auto conn = testing_support::fresh_catalog(folder);
        EXPECT_TRUE(conn) << conn.error();
        if (conn) add_photo(*conn, folder, "2024/05/IMG_0001.jpg", "the bytes of " + name + "'s photo");
        vaults::VaultRecord r;
        r.path = folder.string();
        r.name = name;
        r.created_at = "2024-01-01 10:00:00";
        r.state = state;
        EXPECT_TRUE(vaults::note_vault_identity(r)) << "no identity for " << folder;
        return r;
    }
    // A photo row naming `rel` (inside `folder`, or a whole path) and its file.
    static int64_t add_photo(catalog::Connection& conn, const fs::path& folder, const std::string& rel,
                             const std::string& bytes) {
        const fs::path file = fs::path(rel).is_absolute() ? fs::path(rel) : folder / rel;
        write(file, bytes);
        auto st = conn.prepare(
            "INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name) "
            "VALUES(?1, ?2, '2024-05-01 10:00:00', 2024, 5, ?3, ?4)");
        EXPECT_TRUE(st);
        st->bind(1, "import-" + rel).bind(2, static_cast<int64_t>(bytes.size())).bind(3, rel);
        st->bind(4, file.filename().string());
        EXPECT_TRUE(st->run());
        const int64_t id = conn.last_insert_rowid();
        testing_support::describe_file(conn, id, bytes);
        return id;
    }
    void save(const std::vector<vaults::VaultRecord>& records, std::optional<std::string> current = std::nullopt) {
        vaults::Registry r;
        r.vaults = records;
        r.current = std::move(current);
        ASSERT_TRUE(vaults::save_registry(home.data_home(), r));
    }
    // The registered vault at `folder` asked to be deleted two days ago (whatever stands there now).
    void ready(const fs::path& folder) {
        std::string id;
        for (const auto& v : vaults::load_registry(home.data_home()).registry.vaults)
            if (core::normalize_path(v.path) == core::normalize_path(folder) && v.identity) id = v.identity->vault_id;
        ASSERT_TRUE(vaults::save_delete_cooling(
            home.data_home(), vaults::CoolingFile{{{core::normalize_path(folder), {now_unix() - 2 * 86'400, id}}}}));
    }
    std::vector<std::string> registered() const {
        std::vector<std::string> out;
        for (const auto& v : vaults::load_registry(home.data_home()).registry.vaults) out.push_back(v.path);
        return out;
    }
    fs::path trash_files() const { return home.home() / ".local/share/Trash/files"; }
    bool trash_empty() const { return !fs::exists(trash_files()) || fs::is_empty(trash_files()); }
};

// The user renamed the archived vault away and something else stands at its path: a folder of
// their own with three pictures, their cp -a backup of the vault, the empty folder an
// unplugged drive leaves, another library. The preview says so, and neither the deletion nor
// the move aside touches it; the vault stays listed, and the real vault is whole.
TEST_F(VaultProof, AFolderThatIsNotTheVaultIsNeitherDeletedNorMovedAside) {
    const fs::path audit = home.vault_parent() / "Audit";
    const fs::path away = home.vault_parent() / "Audit (mine now)";
    const vaults::VaultRecord record = vault(audit, "Audit");
    save({record, vault(home.vault_parent() / "Open", "Open", "active")});
    const std::string tail = " Orrerium will not {}.";
    struct Case {
        std::string what;
        std::function<void()> stand;  // what the user puts at the vault's path
        std::string said;             // the start of the refusal
    };
    const std::string at = audit.string();
    const std::vector<Case> cases = {
        {"a folder of the user's with three pictures",
         [&] {
             for (int i = 1; i <= 3; ++i) write(audit / fmt::format("DSC_{:04}.JPG", i), fmt::format("mine {}", i));
         },
         at + " is not the vault \u201cAudit\u201d: it holds no Orrerium catalog."},
        {"the user's cp -a copy of the vault",
         [&] { fs::copy(away, audit, fs::copy_options::recursive | fs::copy_options::copy_symlinks); },
         at + " is not the folder Orrerium recorded for the vault \u201cAudit\u201d: it holds a copy of its catalog"},
        {"the empty mount point of a drive not connected", [&] { fs::create_directories(audit); },
         at + " is not the vault \u201cAudit\u201d: it holds no Orrerium catalog."},
        {"another library", [&] { ASSERT_TRUE(testing_support::fresh_catalog(audit)); },
         at + " is not the vault \u201cAudit\u201d: the catalog in it is another library's."},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        fs::rename(audit, away);
        k.stand();
        const auto standing = contents(audit);
        const auto real = contents(away);
        ready(audit);

        auto preview = c.call("vault_delete_preview", {{"path", at}});
        ASSERT_TRUE(preview) << preview.error();
        ASSERT_FALSE((*preview)["blockers"].empty());
        const std::string blocker = (*preview)["blockers"][0];
        EXPECT_TRUE(blocker.starts_with(k.said)) << blocker;
        EXPECT_NE(blocker.find(fmt::format(fmt::runtime(tail), "send it to the Trash")), std::string::npos) << blocker;
        EXPECT_TRUE(blocker.ends_with(" Nothing has been touched.")) << blocker;
        for (const char* name : {"vault_delete_guarded", "vault_delete"})
            EXPECT_EQ(refusal(c.call(name, {{"path", at}, {"confirm", "Audit"}})), blocker) << name;
        const auto aside = c.call("vault_rename_aside", {{"path", at}, {"confirm", "MOVE"}});
        ASSERT_FALSE(aside) << aside->dump();
        EXPECT_TRUE(aside.error().starts_with(k.said)) << aside.error();
        EXPECT_NE(aside.error().find(fmt::format(fmt::runtime(tail), "move it aside")), std::string::npos)
            << aside.error();

        EXPECT_EQ(contents(audit), standing) << "what stands at the path was touched";
        EXPECT_EQ(contents(away), real) << "the vault itself was touched";
        EXPECT_TRUE(trash_empty());
        EXPECT_EQ(registered().front(), at) << "the vault is still listed";
        EXPECT_TRUE(testing_support::library_is_consistent(away));
        fs::remove_all(audit);
        fs::rename(away, audit);
    }
    // The vault itself, back at its place, goes.
    ready(audit);
    auto report = c.call("vault_delete_guarded", {{"path", at}, {"confirm", "Audit"}});
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ((*report)["errors"], Json::array());
    EXPECT_FALSE(fs::exists(audit));
    EXPECT_EQ(read(trash_files() / "Audit" / "2024/05/IMG_0001.jpg"), "the bytes of Audit's photo");
    EXPECT_EQ(registered(), std::vector<std::string>{(home.vault_parent() / "Open").string()});
}

// A record written before identities were kept is never taken on trust: it is refused with the
// sentence that says to open the vault once. Opening it records which folder it is, and then
// it may go.
TEST_F(VaultProof, ARecordWithoutAnIdentityIsRefusedUntilTheVaultIsOpenedOnce) {
    const fs::path old = home.vault_parent() / "Old";
    const fs::path other = home.vault_parent() / "Other";
    vaults::VaultRecord legacy = vault(old, "Old");
    legacy.identity.reset();
    save({legacy, vault(other, "Other", "active")});
    ready(old);
    const std::string said =
        "Orrerium has no record of which folder is the vault \u201cOld\u201d (it was listed before Orrerium kept "
        "one), so it cannot tell " +
        old.string() +
        " from a copy of it or another folder at that place, and will not send it to the Trash. Open the vault "
        "once, so that Orrerium records which folder it is, then try again. Nothing has been touched.";
    EXPECT_EQ((*c.call("vault_delete_preview", {{"path", old.string()}}))["blockers"], Json::array({said}));
    EXPECT_EQ(refusal(c.call("vault_delete_guarded", {{"path", old.string()}, {"confirm", "Old"}})), said);
    EXPECT_TRUE(fs::exists(old / "2024/05/IMG_0001.jpg"));

    ASSERT_TRUE(c.call("vault_open", {{"path", old.string()}}));
    EXPECT_TRUE(vaults::load_registry(home.data_home()).registry.vaults.at(0).identity.has_value());
    ASSERT_TRUE(c.call("vault_open", {{"path", other.string()}}));
    ASSERT_TRUE(c.call("vault_archive", {{"path", old.string()}}));
    // The request made while nothing said which folder the vault was names no vault: the
    // deletion is asked for again, now of the vault recorded.
    EXPECT_EQ(refusal(c.call("vault_delete_guarded", {{"path", old.string()}, {"confirm", "Old"}})),
              "Ask for this vault to be deleted first \u2014 the wait starts then, and nothing has been touched.");
    ready(old);
    auto report = c.call("vault_delete_guarded", {{"path", old.string()}, {"confirm", "Old"}});
    ASSERT_TRUE(report) << report.error();
    EXPECT_FALSE(fs::exists(old));
    EXPECT_TRUE(testing_support::library_is_consistent(other, c.state.settings_copy()));
}

// Vault B, open, keeps its RAW files in a folder inside vault A's folder (set before the
// settings refused it), two of them filed there. The settings now refuse such a folder, and A
// is neither deleted, moved nor moved aside while it holds it: B's files stay where its rows
// say they are.
TEST_F(VaultProof, AVaultHoldingAnotherVaultsFolderStaysWhereItIs) {
    const fs::path a = home.base() / "Vaults" / "A";  // where a move to the default place takes it from
    const fs::path b = home.vault_parent() / "B";
    const fs::path raw = a / "B RAW files";
    const vaults::VaultRecord record_a = vault(a, "A");
    save({record_a, vault(b, "B", "active")}, core::normalize_path(b));
    settings::Settings s;
    s.library_root = b.string();
    s.raw_vault_enabled = true;
    s.raw_vault_dir = raw.string();
    s.governor.disk_floor_enforced = false;
    {
        auto conn = testing_support::fresh_catalog(b);
        ASSERT_TRUE(conn);
        for (const char* name : {"IMG_0001.CR3", "IMG_0002.CR3"})
            add_photo(*conn, b, (raw / "2024" / name).string(), std::string("raw bytes of ") + name);
    }
    ASSERT_TRUE(settings::save_settings(s));
    c.state.replace_settings(s);
    ready(a);
    const auto before_a = contents(a);
    const auto before_b = contents(b);

    // The settings refuse it now, as every other vault's folder: inside one, and holding one.
    auto refused = c.call("set_settings", {{"newSettings", Json(s)}, {"libraryChosen", false}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              raw.string() + " is inside the vault \u201cA\u201d (" + a.string() +
                  "). The RAW vault has to lie outside every other vault's folder: that vault's catalog knows "
                  "nothing of what is filed there, and deleting or moving that vault would take it along. Choose a "
                  "folder outside it.");
    settings::Settings around = s;
    around.raw_vault_dir.reset();
    around.archive_dir = (home.base() / "Vaults").string();
    refused = c.call("set_settings", {{"newSettings", Json(around)}, {"libraryChosen", false}});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with((home.base() / "Vaults").string() + " holds the vault \u201cA\u201d"))
        << refused.error();

    const std::string held = a.string() + " holds the RAW vault of the vault \u201cB\u201d (" + raw.string() +
                             "). That vault's files are not part of \u201cA\u201d, and they would go with it, so "
                             "\u201cA\u201d is not {}. Choose another folder for the RAW vault in that vault's "
                             "settings first. Nothing has been touched.";
    auto preview = c.call("vault_delete_preview", {{"path", a.string()}});
    ASSERT_TRUE(preview);
    EXPECT_EQ((*preview)["blockers"], Json::array({fmt::format(fmt::runtime(held), "deleted")}));
    EXPECT_EQ(refusal(c.call("vault_delete_guarded", {{"path", a.string()}, {"confirm", "A"}})),
              fmt::format(fmt::runtime(held), "deleted"));
    EXPECT_EQ(refusal(c.call("vault_rename_aside", {{"path", a.string()}, {"confirm", "MOVE"}})),
              fmt::format(fmt::runtime(held), "moved aside"));
    EXPECT_EQ(refusal(c.call("vault_move_preview", {{"path", a.string()}})), fmt::format(fmt::runtime(held), "moved"));
    EXPECT_EQ(refusal(c.call("vault_move_start", {{"path", a.string()}, {"confirm", "MOVE"}})),
              fmt::format(fmt::runtime(held), "moved"));

    EXPECT_EQ(contents(a), before_a);
    EXPECT_EQ(contents(b), before_b);
    EXPECT_TRUE(trash_empty());
    EXPECT_EQ(registered().size(), 2u);
    EXPECT_TRUE(testing_support::library_is_consistent(b, s));
}

}  // namespace vaults_vault_proof_test
