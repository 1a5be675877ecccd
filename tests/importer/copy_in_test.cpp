// Filing by a verified copy and the look-alike tests around it: a copy that is not the
// source's bytes leaves nothing behind, a RAW vault gets the dated folder directly, a copy a
// kill cut short before its row is undone at the next launch so that the import again files
// it under the same name, a user's file at the name is never touched, a library deleted under
// the copy is not made again, and a file's own RAW or JPEG partners are never the look-alike it
// is measured against.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "support/fresh_catalog.h"
#include "../support/library_consistency.h"
#include "../support/temp_dir.h"
#include "catalog/catalog.h"
#include "importer/copy_in.h"
#include "importer/photo_row.h"
#include "imaging/pictures.h"
#include "library/file_guard.h"
#include "library/folders.h"
#include "library/move_intent.h"
#include "library/own_file.h"
#include "library/transfer.h"
#include "support/meta_fixtures.h"
#include "support/picture_files.h"
#include "settings/settings.h"

namespace importer_copy_in_test {

namespace fs = std::filesystem;

class CopyIn : public ::testing::Test {
  protected:
    testing_support::TempDir dir;
    fs::path lib;
    settings::Settings s;
    catalog::Connection c;
    void SetUp() override {
        lib = dir / "lib";
        s.library_root = lib.string();
        s.library_layout = "yyyy_mm";
        auto conn = testing_support::fresh_catalog(lib);
        ASSERT_TRUE(conn) << conn.error();
        c = std::move(*conn);
    }
    std::string q(const std::string& sql) {
        auto v = c.query_text(sql);
        EXPECT_TRUE(v) << (v ? "" : v.error());
        return v && *v ? **v : "<null>";
    }
    importer::CopyIn request(const fs::path& from, const metadata::FileMeta& meta) {
        importer::CopyIn r;
        r.from = from;
        auto d = library::hash_file(from);
        EXPECT_TRUE(d);
        r.hash = d ? library::hash_hex(*d) : "";
        r.size = fs::file_size(from);
        r.original_name = from.filename().string();
        r.meta = &meta;
        return r;
    }
};

TEST_F(CopyIn, AProvenCopyIsFiledAndAnUnprovenOneLeavesNothing) {
    metadata::FileMeta meta;
    meta.taken_at = "2023-07-04 10:00:00";
    meta.year = 2023;
    meta.month = 7;
    const fs::path own = dir / "card/DSC_1.NEF";
    meta_fixtures::write_file(own, "raw sensor bytes");

    auto wrong = request(own, meta);
    wrong.hash = std::string(64, '0');
    auto refused = importer::copy_in_as_photo(c, lib, s, wrong);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the copy of this RAW did not match the source file byte for byte \u2014 nothing was "
                               "catalogued and your file at " + own.string() + " was not touched");
    EXPECT_FALSE(fs::exists(lib / "Photographs/Originals/2023/07/DSC_1.NEF"));
    EXPECT_EQ(q("SELECT COUNT(*) FROM photos"), "0");

    // With the RAW vault in use: its dated folder directly, and the thumbnail made ahead in the
    // library's thumbnail folder placed in the vault's under its name, recorded with the row. A
    // file that stood at the library's own thumbnail name is not taken for it and stays.
    s.raw_vault_enabled = true;
    auto r = request(own, meta);
    const fs::path standing = library::bucketed_path(lib / ".orrerium/thumbs", r.hash);
    meta_fixtures::write_file(standing, "someone's file");
    const fs::path draft = imaging::thumbnail_draft_path(lib / ".orrerium/thumbs", r.hash);
    picture_files::write_file(draft, picture_files::jpeg_bytes(36, 24));
    const auto drawn = picture_files::read_file(draft);
    r.thumbnail = std::make_shared<imaging::ThumbnailDraft>(draft, own_file::identity_of(draft));
    auto id = importer::copy_in_as_photo(c, lib, s, r);
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(q("SELECT rel_path || '|' || has_thumb || '|' || raw_linked || '|' || (original_abs_path = source_path) "
                "FROM photos"),
              "RAW Vault/2023/07/DSC_1.NEF|1|0|1");
    EXPECT_EQ(meta_fixtures::read_file(own), "raw sensor bytes");
    EXPECT_EQ(q("SELECT group_concat(tier) FROM (SELECT tier FROM artifacts ORDER BY tier)"), "original_copy,thumb");
    const fs::path vault_thumb = library::bucketed_path(lib / "RAW Vault/.orrerium/thumbs", r.hash);
    EXPECT_EQ(q("SELECT rel_path FROM artifacts WHERE tier='thumb'"), fs::relative(vault_thumb, lib).string());
    EXPECT_EQ(picture_files::read_file(vault_thumb), drawn);
    EXPECT_FALSE(fs::exists(draft));
    EXPECT_EQ(meta_fixtures::read_file(standing), "someone's file");
    EXPECT_EQ(q("SELECT COUNT(*) FROM file_intents"), "0");
}

// A link swapped in at the RAW's dated folder once it is made (the folder taken away, or renamed
// away, and a link to another folder put at its name) never leads the copy into the folder it
// points at, in the library or in a RAW vault set outside it, and a copy made in the folder
// renamed away is taken back: nothing is catalogued, and the card's file stays as it is.
TEST_F(CopyIn, ALinkSwappedInAtTheDatedFolderAfterItIsMadeNeverLeadsTheCopyElsewhere) {
    metadata::FileMeta meta;
    meta.taken_at = "2023-07-04 10:00:00";
    meta.year = 2023;
    meta.month = 7;
    const fs::path own = dir / "card/DSC_2.NEF";
    meta_fixtures::write_file(own, "raw sensor bytes of two");
    for (const bool vault : {false, true}) {
        for (const bool renamed : {false, true}) {
            SCOPED_TRACE(fmt::format("{}, the folder {}", vault ? "a RAW vault outside the library" : "the library",
                                     renamed ? "renamed away" : "taken away"));
            settings::Settings here = s;
            if (vault) {
                here.raw_vault_enabled = true;
                here.raw_vault_dir = (dir / "out/RAW").string();
                fs::create_directories(dir / "out/RAW");
            }
            const fs::path dated = vault ? dir / "out/RAW/2023/07" : lib / "Photographs/Originals/2023/07";
            const fs::path aside = dated.parent_path() / "aside";
            const fs::path elsewhere = dir / fmt::format("elsewhere-{}-{}", vault, renamed);
            fs::create_directories(elsewhere);
            testing_support::ConsistencyCheck check;
            check.setup_done(lib, here);
            bool swapped = false;
            importer::observe_placing_folder([&](const fs::path& folder) {
                if (folder.lexically_normal() != dated.lexically_normal()) return;
                std::error_code ec;
                if (renamed) fs::rename(dated, aside, ec);
                else fs::remove(dated, ec);
                if (!ec) fs::create_directory_symlink(elsewhere, dated, ec);
                swapped = !ec;
            });
            auto id = importer::copy_in_as_photo(c, lib, here, request(own, meta));
            importer::observe_placing_folder(nullptr);
            ASSERT_TRUE(swapped);
            EXPECT_FALSE(id) << "filed through a folder no longer at its path";
            EXPECT_TRUE(fs::is_empty(elsewhere)) << "the copy followed the link";
            if (renamed) EXPECT_TRUE(fs::is_empty(aside)) << "the copy stayed in the folder renamed away";
            EXPECT_EQ(meta_fixtures::read_file(own), "raw sensor bytes of two");
            EXPECT_EQ(q("SELECT COUNT(*) FROM photos"), "0");
            EXPECT_EQ(q("SELECT COUNT(*) FROM file_intents"), "0");
            fs::remove(dated);
            fs::remove(aside);
            check.finish(lib, here);
        }
    }
}

// A dated RAW on a card, its month's folder in the library, and the library's files listed.
class CopyInCrash : public CopyIn {
  protected:
    metadata::FileMeta meta;
    fs::path raw;
    fs::path month;
    void SetUp() override {
        CopyIn::SetUp();
        month = lib / "Photographs/Originals/2023/07";
        meta.taken_at = "2023-07-04 10:00:00";
        meta.year = 2023;
        meta.month = 7;
        raw = dir / "card/DCIM/DSC_3001.dng";
        meta_fixtures::write_file(raw, std::string(200000, 'r') + "sensor");
        importer::register_copy_in_recovery();
    }
    std::vector<std::string> files_in_month() {
        std::vector<std::string> out;
        std::error_code ec;
        for (fs::directory_iterator it(month, ec), end; !ec && it != end; it.increment(ec))
            out.push_back(it->path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    // The copy in, in a child that dies at `step` with its own connection to the catalog.
    void copy_in_killed_at(importer::CopyInStep step) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            auto own = catalog::open_catalog(lib);
            if (!own) ::_exit(3);
            importer::observe_copy_in_steps([step](importer::CopyInStep at) {
                if (at == step) ::_exit(9);
            });
            (void)importer::copy_in_as_photo(*own, lib, s, request(raw, meta));
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 9);
    }
    move_intent::Recovery launch() { return move_intent::recover(c, file_guard::Roots::of(lib, s)); }
};

TEST_F(CopyInCrash, AKilledCopyIsUndoneAtLaunchAndTheImportAgainFilesItUnderTheSameName) {
    using Step = importer::CopyInStep;
    struct Case {
        Step step;
        const char* left;  // what the kill leaves in the month's folder
    };
    const std::string staged = ".qz-own-";
    for (const Case& k : {Case{Step::Staged, "staged"}, Case{Step::Placed, "placed"}}) {
        SCOPED_TRACE(k.left);
        ASSERT_TRUE(c.exec("DELETE FROM photos; DELETE FROM file_intents; DELETE FROM photo_events; DELETE FROM artifacts"));
        fs::remove_all(month);
        testing_support::ConsistencyCheck check;
        check.setup_done(lib, s);

        copy_in_killed_at(k.step);
        const auto left = files_in_month();
        ASSERT_EQ(left.size(), 1u);
        if (k.step == Step::Staged) EXPECT_TRUE(left[0].starts_with(staged)) << left[0];
        else EXPECT_EQ(left[0], "DSC_3001.dng");
        EXPECT_EQ(q("SELECT COUNT(*) FROM photos"), "0");
        EXPECT_EQ(q("SELECT kind || '|' || to_path FROM file_intents"), "raw_copy_in|Photographs/Originals/2023/07/DSC_3001.dng");

        const auto repaired = launch();
        EXPECT_EQ(repaired.reversed, 1);
        EXPECT_EQ(repaired.stuck, 0);
        EXPECT_EQ(files_in_month(), std::vector<std::string>{});
        EXPECT_EQ(q("SELECT COUNT(*) FROM file_intents"), "0");

        check.checkpoint(lib, s);
        auto id = importer::copy_in_as_photo(c, lib, s, request(raw, meta));
        ASSERT_TRUE(id) << id.error();
        EXPECT_EQ(files_in_month(), std::vector<std::string>{"DSC_3001.dng"});
        EXPECT_EQ(q("SELECT COUNT(*) || '|' || rel_path FROM photos"), "1|Photographs/Originals/2023/07/DSC_3001.dng");
        EXPECT_EQ(q("SELECT COUNT(*) FROM file_intents"), "0");
        EXPECT_EQ(meta_fixtures::read_file(month / "DSC_3001.dng"), meta_fixtures::read_file(raw));
        check.finish(lib, s);
    }
}

TEST_F(CopyInCrash, AUsersFileAtTheNameIsNeverTouched) {
    // Already there when the copy starts: another name is taken.
    meta_fixtures::write_file(month / "DSC_3001.dng", "the user's own file");
    testing_support::ConsistencyCheck check;
    check.setup_done(lib, s);
    auto id = importer::copy_in_as_photo(c, lib, s, request(raw, meta));
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(q("SELECT rel_path FROM photos"), "Photographs/Originals/2023/07/DSC_3001_0001.dng");
    EXPECT_EQ(meta_fixtures::read_file(month / "DSC_3001.dng"), "the user's own file");
    check.finish(lib, s);

    // Saved at the name after a kill left the run's staging copy: the launch removes only that.
    ASSERT_TRUE(c.exec("DELETE FROM photos; DELETE FROM photo_events; DELETE FROM artifacts"));
    fs::remove_all(month);
    copy_in_killed_at(importer::CopyInStep::Staged);
    meta_fixtures::write_file(month / "DSC_3001.dng", "saved meanwhile");
    testing_support::ConsistencyCheck after;
    after.setup_done(lib, s);
    const auto repaired = launch();
    EXPECT_EQ(repaired.reversed, 1);
    EXPECT_EQ(files_in_month(), std::vector<std::string>{"DSC_3001.dng"});
    EXPECT_EQ(meta_fixtures::read_file(month / "DSC_3001.dng"), "saved meanwhile");
    EXPECT_EQ(q("SELECT COUNT(*) FROM file_intents"), "0");
    after.finish(lib, s);
}

// Another program deletes the library (here: moves it aside, as to the Trash) after the copy
// in has made its month's folder and recorded its name, before the copy is made: the copy is
// refused, and neither the library nor its folders are made again where they were.
TEST_F(CopyInCrash, ALibraryDeletedAsItsRawIsCopiedInIsNotMadeAgain) {
    const fs::path aside = dir / "deleted-library";
    struct Deleter {
        fs::path lib, aside;
        bool done = false;
    } deleter{lib, aside};
    // The moment between the two: the copy's record going into the catalog.
    ::sqlite3_update_hook(
        c.handle(),
        [](void* arg, int op, const char*, const char* table, sqlite3_int64) {
            auto* d = static_cast<Deleter*>(arg);
            if (d->done || op != SQLITE_INSERT || std::string_view(table) != "file_intents") return;
            d->done = ::rename(d->lib.c_str(), d->aside.c_str()) == 0;
        },
        &deleter);
    testing_support::ConsistencyCheck check;
    check.setup_done(lib, s);

    auto id = importer::copy_in_as_photo(c, lib, s, request(raw, meta));
    ::sqlite3_update_hook(c.handle(), nullptr, nullptr);
    ASSERT_TRUE(deleter.done);
    EXPECT_FALSE(id);
    std::vector<std::string> made;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(lib, ec), end; !ec && it != end; it.increment(ec))
        made.push_back(it->path().lexically_relative(lib).string());
    EXPECT_FALSE(fs::exists(lib)) << "made again, holding " << ::testing::PrintToString(made);
    EXPECT_EQ(meta_fixtures::read_file(raw), std::string(200000, 'r') + "sensor");

    // Put back as from the Trash: the library as it was, the copy's record ended.
    fs::remove_all(lib);
    fs::rename(aside, lib);
    EXPECT_EQ(files_in_month(), std::vector<std::string>{});
    EXPECT_EQ(q("SELECT COUNT(*) FROM photos"), "0");
    EXPECT_EQ(q("SELECT COUNT(*) FROM file_intents"), "0");
    check.finish(lib, s);
}

TEST_F(CopyInCrash, ACatalogThatRefusesTheRowLeavesNeitherCopyNorIntent) {
    ASSERT_TRUE(c.exec("CREATE TRIGGER refuse BEFORE INSERT ON photos BEGIN SELECT RAISE(ABORT, 'disk is full'); END"));
    testing_support::ConsistencyCheck check;
    check.setup_done(lib, s);
    auto id = importer::copy_in_as_photo(c, lib, s, request(raw, meta));
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error(), "catalog insert failed: disk is full");
    EXPECT_EQ(files_in_month(), std::vector<std::string>{});
    EXPECT_EQ(q("SELECT COUNT(*) FROM file_intents"), "0");
    check.finish(lib, s);
}

TEST_F(CopyIn, PartnersAreNeverTheLookAlikeAndOnlyThirtyTwoAreTested) {
    lookalike_index::LockedIndex index;
    importer::StagedFile f;
    f.name = "IMG_0001.jpg";
    f.phash = 0x0123456789abcdefull;
    f.meta.taken_at = "2024-03-07 10:00:00";
    f.meta.date_from_exif = true;
    const auto partner = [&](int n) {
        for (int i = 0; i < n; ++i) {
            ASSERT_TRUE(c.exec("INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name) VALUES "
                               "('h', 1, '2024-03-07 10:00:01', 2024, 3, 'r', 'IMG_0001.CR2')"));
            index.index.insert(c.last_insert_rowid(), *f.phash);
        }
    };
    partner(32);
    EXPECT_FALSE(importer::lookalike_candidates(c, index, 90, f, false));
    EXPECT_EQ(importer::pair_sibling_candidate(c, index, f, false), 1);

    partner(8);
    const auto like = importer::lookalike_candidates(c, index, 90, f, false);
    ASSERT_TRUE(like);
    EXPECT_EQ(like->id, 33);
    EXPECT_EQ(like->likeness, 100);

    // A JPEG arriving beside another JPEG of the same name is no partner of it.
    f.name = "IMG_0001.jpeg";
    ASSERT_TRUE(c.exec("UPDATE photos SET original_name='IMG_0001.JPG'"));
    EXPECT_EQ(importer::lookalike_candidates(c, index, 90, f, false)->id, 1);
    EXPECT_FALSE(importer::pair_sibling_candidate(c, index, f, false));
}

}  // namespace
