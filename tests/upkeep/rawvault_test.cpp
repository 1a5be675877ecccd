// Bringing the RAW vault back, as Settings › Vault & folders calls it: the analysis of what
// the vault holds, the move job with sidecars (one renamed with its photo) and derived files,
// a pause and a resume under one undo entry, and the finish that forgets the vault only when
// neither the catalog nor the disk holds anything in it.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/wait.h>
#include <sys/stat.h>

#include <cstdlib>

#include "catalog/catalog.h"
#include "jobs/clock.h"
#include "jobs/progress.h"
#include "library/move_intent.h"
#include "library/own_file.h"
#include "library/placing.h"
#include "library/transfer.h"
#include "support/derived_rows.h"
#include "support/file_fixtures.h"
#include "support/file_substitutes.h"
#include "support/fresh_catalog.h"
#include "support/job_fixture.h"
#include "support/library_consistency.h"
#include "support/meta_fixtures.h"
#include "support/published_switches.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_child.h"
#include "settings/store.h"
#include "upkeep/rawvault.h"

namespace upkeep_rawvault_test {

namespace fs = std::filesystem;
using core::Json;

class RawReturn : public ::testing::Test {
  protected:
    // The settings the finish saves and the test loads are published: put back at its end,
    // after the jobs.
    testing_support::KeptPublishedSwitches switches;
    // The finish saves the settings: into a data home of the test's own.
    testing_support::TempDir data_home;
    testing_support::ScopedEnv home{"HOME", (data_home / "home").string()};
    testing_support::ScopedEnv config{"XDG_CONFIG_HOME", (data_home / "home/.config").string()};
    testing_support::ScopedEnv data{"XDG_DATA_HOME", (data_home / "home/.local/share").string()};
    testing_support::JobLibrary lib;
    testing_support::JobCommands commands{lib};
    fs::path root = lib.dir / "library";
    fs::path vault = root / "RAW Vault";
    int next = 0;

    void SetUp() override {
        lib.bodies = jobs::program_kind_table();
        lib.install();
        auto s = lib.state.settings_copy();
        s.raw_vault_enabled = true;
        lib.state.replace_settings(s);
    }
    // A photo recorded at <library>/<rel>, its file written unless `on_disk` is false.
    int64_t photo(const std::string& rel, const std::string& bytes, bool on_disk = true) {
        if (on_disk) meta_fixtures::write_file(root / rel, bytes);
        const std::string name = fs::path(rel).filename().string();
        auto conn = lib.catalog();
        auto st = conn.prepare(
            "INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name, source_path) VALUES "
            "(?1, ?2, '2024-03-07 10:00:00', 2024, 3, ?3, ?4, '/card')");
        ++next;
        st->bind(1, fmt::format("{:02x}{:062}", next, next))
            .bind(2, static_cast<int64_t>(bytes.size()))
            .bind(3, rel)
            .bind(4, name);
        EXPECT_TRUE(st->run());
        return conn.last_insert_rowid();
    }
    std::string hash_of(int64_t id) { return lib.text(fmt::format("SELECT hash FROM photos WHERE id={}", id)); }
    // A thumbnail of the photo kept in the vault's own working folder.
    fs::path vault_thumb(int64_t id) {
        const std::string h = hash_of(id);
        const fs::path p = vault / ".orrerium/thumbs" / h.substr(0, 2) / (h + ".jpg");
        meta_fixtures::write_file(p, "thumb " + h);
        auto conn = lib.catalog();
        testing_support::record_derived_copy(conn, root, id, "thumb", p.lexically_relative(root).string());
        return p;
    }
    Json final_of(int64_t id) {
        lib.wait_gate_free();
        const auto finals = lib.finals(id);
        EXPECT_FALSE(finals.empty());
        return finals.empty() ? Json() : finals.back();
    }
};

TEST_F(RawReturn, AnalysisCountsWhatTheVaultHoldsAndTheJobBringsItBackWithItsSidecarsAndThumbnails) {
    const int64_t one = photo("RAW Vault/2024/03/IMG_1.CR2", "raw one");
    meta_fixtures::write_file(vault / "2024/03/IMG_1.xmp", "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>");
    const fs::path thumb = vault_thumb(one);
    // IMG_2's name is taken in the library: it arrives numbered and its sidecar follows suit.
    const int64_t two = photo("RAW Vault/2024/03/IMG_2.CR2", "raw two");
    meta_fixtures::write_file(vault / "2024/03/IMG_2.CR2.xmp", "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>");
    meta_fixtures::write_file(root / "Photographs/Originals/2024/03 MAR/IMG_2.CR2", "someone else");
    photo("RAW Vault/2024/03/IMG_3.CR2", "gone", false);
    photo("Photographs/Originals/2024/03 MAR/IMG_4.JPG", "outside the vault");

    auto analysed = commands.call("raw_return_analyze");
    ASSERT_TRUE(analysed) << analysed.error();
    Json a = *analysed;
    EXPECT_EQ(a["vault_path"], vault.string());
    EXPECT_EQ(a["vault_exists"], true);
    EXPECT_EQ(a["library_path"], root.string());
    EXPECT_EQ(a["same_volume"], true);
    EXPECT_EQ(a["photos"], 2);
    EXPECT_EQ(a["photo_bytes"], 14);
    EXPECT_EQ(a["xsides"], 2);
    EXPECT_EQ(a["derived_files"], 1);
    EXPECT_EQ(a["cannot_move"], 1);
    EXPECT_EQ(a["cannot"], (Json::array({Json{{"reason", rawvault::kCannotFind},
                                             {"count", 1},
                                             {"samples", {(vault / "2024/03/IMG_3.CR2").string()}}}})));
    EXPECT_EQ(a["bytes_required"], 0);  // one device: a rename needs no room
    EXPECT_EQ(a["fits"], true);
    EXPECT_EQ(a["photos_scanned"], 4);
    EXPECT_EQ(a["finished"], false);

    auto refused = commands.call("raw_return_finish");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), fmt::format("3 files are still in {}. Orrerium will not forget the folder while it "
                                           "holds anything.",
                                           vault.string()));

    auto id = commands.call("raw_return_start");
    ASSERT_TRUE(id) << id.error();
    const Json end = final_of(id->get<int64_t>());
    EXPECT_EQ(end["kind"], "raw_vault_move");
    EXPECT_EQ(end["state"], "done");
    const Json& d = end["detail"];
    EXPECT_EQ(d["phase"], "done");
    EXPECT_EQ(d["photos_total"], 2);
    EXPECT_EQ(d["photos_done"], 3);
    EXPECT_EQ(d["moved"], 2);
    EXPECT_EQ(d["xsides_moved"], 2);
    EXPECT_EQ(d["derived_moved"], 1);
    EXPECT_EQ(d["bytes_moved"], 14);
    EXPECT_EQ(d["skipped"], 1);
    EXPECT_EQ(d["folder_removed"], false);  // a photo the catalog still places there keeps it
    EXPECT_EQ(d["errors"], (Json::array({fmt::format("IMG_3.CR2: Orrerium cannot find it at {}, so it was left alone.",
                                                     (vault / "2024/03/IMG_3.CR2").string())})));

    const fs::path home = root / "Photographs/Originals/2024/03 MAR";
    EXPECT_EQ(meta_fixtures::read_file(home / "IMG_1.CR2"), "raw one");
    EXPECT_TRUE(fs::exists(home / "IMG_1.xmp"));
    const std::string two_rel = lib.text(fmt::format("SELECT rel_path FROM photos WHERE id={}", two));
    EXPECT_NE(two_rel, "Photographs/Originals/2024/03 MAR/IMG_2.CR2");
    const fs::path two_path = root / two_rel;
    EXPECT_EQ(meta_fixtures::read_file(two_path), "raw two");
    EXPECT_TRUE(fs::exists(two_path.string() + ".xmp")) << two_path;
    EXPECT_EQ(meta_fixtures::read_file(home / "IMG_2.CR2"), "someone else");
    const std::string h1 = hash_of(one);
    const fs::path new_thumb = root / ".orrerium/thumbs" / h1.substr(0, 2) / (h1 + ".jpg");
    EXPECT_EQ(meta_fixtures::read_file(new_thumb), "thumb " + h1);
    EXPECT_FALSE(fs::exists(thumb));
    EXPECT_EQ(lib.text(fmt::format("SELECT rel_path FROM artifacts WHERE photo_id={} AND tier='thumb'", one)),
              new_thumb.lexically_relative(root).string());
    EXPECT_EQ(lib.text("SELECT summary FROM undo_journal WHERE action='library_restructure'"),
              "Moved 2 RAW files back into the library");

    // The photo that was never there is dealt with elsewhere; then only empty folders remain,
    // and the finish removes them and forgets the vault.
    lib.exec("DELETE FROM photos WHERE original_name='IMG_3.CR2'");
    a = *commands.call("raw_return_analyze");
    EXPECT_EQ(a["finished"], true);
    auto finished = commands.call("raw_return_finish");
    ASSERT_TRUE(finished) << finished.error();
    EXPECT_EQ(*finished, true);
    EXPECT_FALSE(fs::exists(vault));
    const auto live = lib.state.settings_copy();
    EXPECT_FALSE(live.raw_vault_enabled);
    EXPECT_FALSE(live.raw_vault_dir);
    EXPECT_FALSE(settings::load_settings().settings.raw_vault_enabled);
}

// Another program's file at the name the photo's recorded sidecar would take beside it: the
// sidecar goes with its photo under a free name, and the run says and counts what it did; it
// does not tell of a sidecar left in the vault, and the emptied vault goes.
TEST_F(RawReturn, ARecordedSidecarWhoseNameIsTakenGoesWithItsPhotoAndIsToldAsMoved) {
    const int64_t id = photo("RAW Vault/2024/03/IMG_5.CR2", "raw five");
    const fs::path side = vault / "2024/03/IMG_5.xmp";
    const std::string side_text = "<x:xmpmeta xmlns:x='adobe:ns:meta/'>five</x:xmpmeta>";
    meta_fixtures::write_file(side, side_text);
    lib.exec(fmt::format("INSERT INTO photo_companions(photo_id, kind, source_name, path, staged, bytes, hash) VALUES "
                         "({}, 'xside', 'IMG_5.xmp', '{}', 0, {}, '{}')",
                         id, side.string(), side_text.size(), library::hash_hex(*library::hash_file(side))));
    const fs::path home = root / "Photographs/Originals/2024/03 MAR";
    meta_fixtures::write_file(home / "IMG_5.xmp", "another program's sidecar");

    auto started = commands.call("raw_return_start");
    ASSERT_TRUE(started) << started.error();
    const Json end = final_of(started->get<int64_t>());
    const Json& d = end["detail"];
    EXPECT_EQ(end["state"], "done") << d.dump();
    EXPECT_EQ(d["moved"], 1);
    EXPECT_EQ(d["errors"], Json::array());
    EXPECT_EQ(d["xsides_moved"], 1);
    EXPECT_EQ(d["folder_removed"], true);
    EXPECT_EQ(meta_fixtures::read_file(home / "IMG_5.CR2"), "raw five");
    EXPECT_EQ(meta_fixtures::read_file(home / "IMG_5.xmp"), "another program's sidecar");
    const fs::path went = lib.text(fmt::format("SELECT path FROM photo_companions WHERE photo_id={}", id));
    EXPECT_EQ(went.parent_path(), home);
    EXPECT_NE(went.filename(), "IMG_5.xmp");
    EXPECT_EQ(meta_fixtures::read_file(went), side_text);
    EXPECT_FALSE(fs::exists(vault));
}

TEST_F(RawReturn, ThePhotosDayIsReadAsEveryFilingReadsIt) {
    // A daily layout, and capture times whose day the one day-of-month reader takes from
    // characters 9 and 10, whatever stands between the numbers.
    auto s = lib.state.settings_copy();
    s.library_layout = "yyyy_mm_dd";
    lib.state.replace_settings(s);
    const std::pair<const char*, const char*> times[] = {
        {"2024:03:07 10:00:00", "2024/03/07"}, {"2024-03- 9 10:00:00", "2024/03/09"}, {"2024-03-xx", "2024/03/01"}};
    std::vector<int64_t> ids;
    for (const auto& [taken, folder] : times) {
        ids.push_back(photo(fmt::format("RAW Vault/D_{}.CR2", ids.size()), "raw"));
        lib.exec(fmt::format("UPDATE photos SET taken_at='{}' WHERE id={}", taken, ids.back()));
    }
    auto id = commands.call("raw_return_start");
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(final_of(id->get<int64_t>())["state"], "done");
    for (std::size_t i = 0; i < ids.size(); ++i)
        EXPECT_EQ(lib.text(fmt::format("SELECT rel_path FROM photos WHERE id={}", ids[i])),
                  fmt::format("Photographs/Originals/{}/D_{}.CR2", times[i].second, i))
            << times[i].first;
}

TEST_F(RawReturn, APausedReturnResumesWithWhatIsLeftUnderTheSameUndoEntry) {
    for (int i = 1; i <= 3; ++i) photo(fmt::format("RAW Vault/2024/03/P_{}.CR2", i), "raw");
    // The user presses Pause as the first photo goes.
    std::atomic<bool> paused_once{false};
    lib.host.on_emit = [&](std::string_view event, const Json& payload) {
        if (event == "job_progress" && payload["detail"].value("phase", "") == "moving" && !paused_once.exchange(true))
            lib.state.pause_requested->store(true);
    };
    auto id = commands.call("raw_return_start");
    ASSERT_TRUE(id) << id.error();
    Json end = final_of(id->get<int64_t>());
    lib.host.on_emit = nullptr;
    EXPECT_EQ(end["state"], "paused");
    EXPECT_EQ(end["detail"]["phase"], "paused");
    EXPECT_EQ(end["detail"]["stopped_early"], true);
    EXPECT_EQ(end["detail"]["current"], "");
    EXPECT_EQ(end["detail"]["moved"], 1);
    EXPECT_EQ((*commands.call("raw_return_analyze"))["photos"], 2);

    lib.host.clear();
    auto resumed = commands.call("job_resume", Json{{"id", *id}});
    ASSERT_TRUE(resumed) << resumed.error();
    end = final_of(id->get<int64_t>());
    EXPECT_EQ(end["state"], "done");
    EXPECT_EQ(end["detail"]["photos_total"], 2);
    EXPECT_EQ(end["detail"]["moved"], 2);
    EXPECT_EQ(end["detail"]["folder_removed"], true);
    EXPECT_FALSE(fs::exists(vault));
    EXPECT_EQ(lib.text("SELECT COUNT(*) || '|' || summary FROM undo_journal WHERE action='library_restructure'"),
              "1|Moved 3 RAW files back into the library");
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM photos WHERE rel_path LIKE 'Photographs/Originals/2024/03 MAR/P_%'"),
              3);
}

// A file at a vault photo's place that is not the photo its row means (other bytes, another
// length, a link to its very bytes) never comes home: the job says the guard's sentence, and
// the file, its row, the library's folder and the other photo's move are as they should be.
TEST_F(RawReturn, AFileThatIsNotThePhotoItsRowMeansStaysInTheVaultUntouched) {
    const int64_t kept = photo("RAW Vault/2024/03/IMG_7.CR2", "raw seven");
    const int64_t fine = photo("RAW Vault/2024/03/IMG_8.CR2", "raw eight");
    const fs::path place = vault / "2024/03/IMG_7.CR2";
    const fs::path home = root / "Photographs/Originals/2024/03 MAR";
    lib.before_act();  // the rows now describe the files written above
    lib.consistency.opt_out("each case stands another file at the photo's place; the library is checked whole once "
                            "the photo's bytes are back");
    for (const auto& sub : testing_support::file_substitutes()) {
        SCOPED_TRACE(sub.name);
        sub.apply(place, "raw seven", data_home / "aside.CR2");
        const bool link = fs::is_symlink(fs::symlink_status(place));
        const std::string standing = link ? std::string() : meta_fixtures::read_file(place);

        auto id = commands.call("raw_return_start");
        ASSERT_TRUE(id) << id.error();
        const Json end = final_of(id->get<int64_t>());
        const Json& d = end["detail"];
        ASSERT_EQ(d["errors"].size(), 1u) << d.dump();
        const std::string error = d["errors"][0];
        EXPECT_TRUE(error.starts_with("IMG_7.CR2: Orrerium did not move ")) << error;
        EXPECT_NE(error.find(sub.what), std::string::npos) << error;
        EXPECT_TRUE(error.ends_with("Nothing was changed.")) << error;
        EXPECT_EQ(fs::is_symlink(fs::symlink_status(place)), link);
        if (!link) EXPECT_EQ(meta_fixtures::read_file(place), standing);
        EXPECT_FALSE(fs::exists(home / "IMG_7.CR2"));
        EXPECT_EQ(lib.text(fmt::format("SELECT rel_path FROM photos WHERE id={}", kept)), "RAW Vault/2024/03/IMG_7.CR2");
        EXPECT_EQ(lib.number(fmt::format("SELECT COUNT(*) FROM photo_events WHERE photo_id={}", kept)), 0);
        EXPECT_EQ(lib.number("SELECT COUNT(*) FROM file_intents"), 0);
        // The other photo came home with the first case and stays there.
        EXPECT_EQ(meta_fixtures::read_file(home / "IMG_8.CR2"), "raw eight");
        EXPECT_EQ(lib.text(fmt::format("SELECT rel_path FROM photos WHERE id={}", fine)),
                  "Photographs/Originals/2024/03 MAR/IMG_8.CR2");

        testing_support::restore_file(place, "raw seven");
        EXPECT_TRUE(testing_support::library_is_consistent(root, lib.state.settings_copy()));
    }
}

// A derived copy is proven by its length and place (it carries no hash of its own): one of
// another length or a link at its place stays where it is with its row, told, while its photo
// comes home.
TEST_F(RawReturn, ADerivedFileThatIsNotTheOneItsRowMeansStaysWithItsRowAndIsTold) {
    lib.before_act();
    lib.consistency.opt_out("each case stands another file at a thumbnail's place; the library is checked whole "
                            "once its bytes are back");
    int n = 0;
    for (const auto& sub : testing_support::file_substitutes()) {
        if (std::string_view(sub.name) == "other bytes of the same length") continue;  // a length proves a derived copy
        SCOPED_TRACE(sub.name);
        // A photo of this case's own, with its thumbnail in the vault's working folder.
        const std::string bytes = fmt::format("raw six {}", ++n);
        const int64_t id = photo(fmt::format("RAW Vault/2024/03/IMG_6{}.CR2", n), bytes);
        {
            auto conn = lib.catalog();
            testing_support::describe_file(conn, id, bytes);
        }
        const fs::path thumb = vault_thumb(id);
        const std::string thumb_bytes = meta_fixtures::read_file(thumb);
        const std::string thumb_rel = thumb.lexically_relative(root).string();
        const std::string h = hash_of(id);
        const fs::path home_thumb = root / ".orrerium/thumbs" / h.substr(0, 2) / (h + ".jpg");
        sub.apply(thumb, thumb_bytes, data_home / "aside.jpg");
        const bool link = fs::is_symlink(fs::symlink_status(thumb));
        const std::string standing = link ? std::string() : meta_fixtures::read_file(thumb);

        auto started = commands.call("raw_return_start");
        ASSERT_TRUE(started) << started.error();
        const Json d = final_of(started->get<int64_t>())["detail"];
        EXPECT_EQ(d["moved"], 1) << d.dump();
        EXPECT_EQ(d["derived_moved"], 0) << d.dump();
        ASSERT_EQ(d["errors"].size(), 1u) << d.dump();
        const std::string error = d["errors"][0];
        EXPECT_TRUE(error.starts_with(fmt::format("thumb for photo {}: Orrerium did not move ", id))) << error;
        EXPECT_NE(error.find(sub.what), std::string::npos) << error;
        EXPECT_EQ(fs::is_symlink(fs::symlink_status(thumb)), link);
        if (!link) EXPECT_EQ(meta_fixtures::read_file(thumb), standing);
        EXPECT_FALSE(fs::exists(home_thumb));
        EXPECT_EQ(lib.text(fmt::format("SELECT rel_path FROM artifacts WHERE photo_id={} AND tier='thumb'", id)),
                  thumb_rel);
        EXPECT_EQ(lib.number("SELECT COUNT(*) FROM file_intents"), 0);

        testing_support::restore_file(thumb, thumb_bytes);
        EXPECT_TRUE(testing_support::library_is_consistent(root, lib.state.settings_copy()));
    }
}

// A file already standing at a derived copy's new place is used in its stead only when it is a
// plain file of the same bytes: a link there (even one leading to the copy itself, which goes
// once the row points at the new place) is not, and the copy stays where it is.
TEST_F(RawReturn, AFileAtADerivedCopysNewPlaceIsUsedOnlyWhenItIsThoseBytes) {
    lib.before_act();
    lib.consistency.opt_out("a link stands at a thumbnail's place on purpose");
    for (const bool link : {false, true}) {
        SCOPED_TRACE(link ? "a link to the copy" : "a plain file of the same bytes");
        const std::string bytes = link ? "raw seven link" : "raw seven plain";
        const int64_t id = photo(link ? "RAW Vault/2024/03/IMG_71.CR2" : "RAW Vault/2024/03/IMG_70.CR2", bytes);
        {
            auto conn = lib.catalog();
            testing_support::describe_file(conn, id, bytes);
        }
        const fs::path thumb = vault_thumb(id);
        const std::string thumb_bytes = meta_fixtures::read_file(thumb);
        const std::string h = hash_of(id);
        const fs::path home_thumb = root / ".orrerium/thumbs" / h.substr(0, 2) / (h + ".jpg");
        fs::create_directories(home_thumb.parent_path());
        if (link) fs::create_symlink(thumb, home_thumb);
        else meta_fixtures::write_file(home_thumb, thumb_bytes);

        auto started = commands.call("raw_return_start");
        ASSERT_TRUE(started) << started.error();
        const Json d = final_of(started->get<int64_t>())["detail"];
        EXPECT_EQ(d["moved"], 1) << d.dump();
        const std::string rel = lib.text(fmt::format("SELECT COALESCE((SELECT rel_path FROM artifacts WHERE "
                                                     "photo_id={} AND tier='thumb'), '')", id));
        if (link) {
            EXPECT_EQ(d["derived_moved"], 0) << d.dump();
            EXPECT_EQ(d["errors"], Json::array({fmt::format("thumb for photo {}: the copy did not verify", id)}));
            EXPECT_NE(rel, home_thumb.lexically_relative(root).string());
            EXPECT_EQ(meta_fixtures::read_file(thumb), thumb_bytes);
            EXPECT_TRUE(fs::is_symlink(fs::symlink_status(home_thumb)));
        } else {
            EXPECT_EQ(d["derived_moved"], 1) << d.dump();
            EXPECT_EQ(rel, home_thumb.lexically_relative(root).string());
            EXPECT_FALSE(fs::exists(thumb));
            EXPECT_EQ(meta_fixtures::read_file(home_thumb), thumb_bytes);
        }
    }
}

// A vault photo's thumbnail that took a name of its own (a file stood at its content's name)
// serves that photo alone: once it is copied home, the vault's one goes, also while another
// photo of the same bytes keeps its own thumbnail at the content's name.
TEST_F(RawReturn, AThumbnailOfANameOfItsOwnLeavesTheVaultWhileAnotherPhotoOfItsBytesStays) {
    lib.before_act();
    const std::string bytes = "raw eight";
    const int64_t id = photo("RAW Vault/2024/03/IMG_80.CR2", bytes);
    const std::string h = hash_of(id);
    const fs::path twin_rel = "Photographs/2024/03/IMG_80.CR2";
    meta_fixtures::write_file(root / twin_rel, bytes);
    const fs::path own = vault / ".orrerium/thumbs" / h.substr(0, 2) / (h + ".0123456789ab.jpg");
    const fs::path shared = root / ".orrerium/thumbs" / h.substr(0, 2) / (h + ".jpg");
    meta_fixtures::write_file(own, "the vault photo's own thumbnail");
    meta_fixtures::write_file(shared, "the twin's thumbnail");
    {
        auto conn = lib.catalog();
        testing_support::describe_file(conn, id, bytes);
        ASSERT_TRUE(conn.exec(fmt::format(
            "INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name, source_path) VALUES "
            "('{}', {}, '2024-03-07 10:00:00', 2024, 3, '{}', 'IMG_80.CR2', '/card')",
            h, bytes.size(), twin_rel.string())));
        const int64_t twin = conn.last_insert_rowid();
        testing_support::describe_file(conn, twin, bytes);
        testing_support::record_derived_copy(conn, root, id, "thumb", own.lexically_relative(root).string());
        testing_support::record_derived_copy(conn, root, twin, "thumb", shared.lexically_relative(root).string());
    }

    auto started = commands.call("raw_return_start");
    ASSERT_TRUE(started) << started.error();
    const Json d = final_of(started->get<int64_t>())["detail"];
    EXPECT_EQ(d["derived_moved"], 1) << d.dump();
    const fs::path home_own = shared.parent_path() / own.filename();
    EXPECT_EQ(lib.text(fmt::format("SELECT rel_path FROM artifacts WHERE photo_id={} AND tier='thumb'", id)),
              home_own.lexically_relative(root).string());
    EXPECT_EQ(meta_fixtures::read_file(home_own), "the vault photo's own thumbnail");
    EXPECT_FALSE(fs::exists(own));
    EXPECT_EQ(meta_fixtures::read_file(shared), "the twin's thumbnail");
}

TEST_F(RawReturn, TheFinishRefusesWhileAnythingIsLeftAndEachCommandNeedsALibrary) {
    // One photo: the singular sentence, and nothing changes.
    photo("RAW Vault/IMG_9.CR2", "raw");
    auto refused = commands.call("raw_return_finish");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), fmt::format("1 file is still in {}. Orrerium will not forget the folder while it holds "
                                           "anything.",
                                           vault.string()));
    EXPECT_TRUE(lib.state.settings_copy().raw_vault_enabled);

    // A stray file the catalog does not know: the second refusal, nothing removed.
    lib.exec("DELETE FROM photos");
    fs::remove(vault / "IMG_9.CR2");
    meta_fixtures::write_file(vault / "deep/er/notes.txt", "mine");
    refused = commands.call("raw_return_finish");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), fmt::format("{} still holds files Orrerium did not put there. Move them somewhere you "
                                           "want them, then press this again.",
                                           vault.string()));
    EXPECT_EQ(meta_fixtures::read_file(vault / "deep/er/notes.txt"), "mine");
    EXPECT_TRUE(lib.state.settings_copy().raw_vault_enabled);

    // A vault that no longer exists: nothing to keep, the settings forget it.
    fs::remove_all(vault);
    auto done = commands.call("raw_return_finish");
    ASSERT_TRUE(done) << done.error();
    EXPECT_FALSE(lib.state.settings_copy().raw_vault_enabled);

    auto s = lib.state.settings_copy();
    s.library_root.reset();
    s.raw_vault_dir.reset();
    lib.state.replace_settings(s);
    for (const auto& [name, sentence] : {std::pair{"raw_return_analyze", "no library configured"},
                                         std::pair{"raw_return_finish", "no library configured"},
                                         std::pair{"raw_return_start", rawvault::kSetLibraryFirst}}) {
        auto answer = commands.call(name);
        ASSERT_FALSE(answer) << name;
        EXPECT_EQ(answer.error(), sentence) << name;
    }
}

TEST_F(RawReturn, AVaultOnAnotherDeviceNeedsRoomAndNothingMovesWithoutIt) {
    // Another mount is another volume, however alike the two paths look.
    char pattern[] = "/dev/shm/orrerium-rawvault-XXXXXX";
    if (!fs::is_directory("/dev/shm") || !mkdtemp(pattern)) GTEST_SKIP() << "no second file system here";
    const fs::path other(pattern);
    struct Cleanup {
        fs::path p;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(p, ec);
        }
    } cleanup{other};
    struct stat a {}, b {};
    if (::stat(other.c_str(), &a) != 0 || ::stat(root.c_str(), &b) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "/dev/shm is on the library's own device here";
    const fs::path far_vault = other / "RAW Vault";
    auto s = lib.state.settings_copy();
    s.raw_vault_dir = far_vault.string();
    lib.state.replace_settings(s);
    meta_fixtures::write_file(far_vault / "IMG_1.CR2", "raw");
    const int64_t id = photo((far_vault / "IMG_1.CR2").string(), "raw", false);
    lib.exec(fmt::format("UPDATE photos SET size=1000000000000000 WHERE id={}", id));
    lib.consistency.opt_out("the test records a made-up size to see the room check refuse");

    const Json a_json = *commands.call("raw_return_analyze");
    EXPECT_EQ(a_json["same_volume"], false);
    EXPECT_EQ(a_json["bytes_required"], 1020000000000000);
    EXPECT_EQ(a_json["fits"], false);

    auto started = commands.call("raw_return_start");
    ASSERT_TRUE(started) << started.error();
    const Json end = final_of(started->get<int64_t>());
    EXPECT_EQ(end["state"], "failed");
    const std::string error = lib.text("SELECT error FROM jobs");
    EXPECT_EQ(error.rfind("There is not enough room in the library for this. The move needs about 927.7 TB and " +
                              root.string() + " has ",
                          0),
              0u)
        << error;
    EXPECT_NE(error.find(" free. Nothing was moved. Free some space, then start the move again."), std::string::npos);
    EXPECT_EQ(meta_fixtures::read_file(far_vault / "IMG_1.CR2"), "raw");
}

settings::Settings far_vault_settings(const fs::path& lib, const fs::path& vault) {
    settings::Settings s;
    s.library_root = lib.string();
    s.raw_vault_enabled = true;
    s.raw_vault_dir = vault.string();
    s.governor.disk_floor_enforced = false;
    return s;
}

// The child of the kill test below: the return's job body, ended the moment a sidecar's copy
// is proven under its staging name and handed to the record.
TEST(RawReturnKillChild, BringsTheVaultHome) {
    const char* lib = std::getenv("ORR_RAWVAULT_CHILD_LIBRARY");
    if (!lib) GTEST_SKIP() << "only run as the kill test's child";
    const auto s = far_vault_settings(lib, std::getenv("ORR_RAWVAULT_CHILD_VAULT"));
    auto conn = catalog::open_catalog(lib);
    if (!conn) ::_exit(2);
    library::observe_staged([](const fs::path& staged) {
        if (staged.extension() == ".xmp") ::_exit(9);
    });
    jobs::ProgressReporter progress("raw_vault_move", 1, std::make_shared<std::atomic<uint64_t>>(0),
                                    jobs::system_clock().now(), jobs::system_clock());
    const std::string kind = "raw_vault_move";
    const fs::path root = lib;
    const Json params = Json::object();
    const jobs::BodyChoice choice{kind};
    jobs::JobInputs in{*conn, kind, root, s, params, choice, core::make_flag(), core::make_flag(), progress};
    (void)rawvault::run_raw_vault_move(in);
    ::_exit(0);
}

// A vault on another drive: the photo's copy is home, and the program is killed while its
// sidecar is copied after it, before the move is recorded. The next launch tells both copies
// as the move's own by what the move recorded and takes the two back as one: nothing is left
// in the library that no record names, photo and sidecar are whole in the vault with the
// photo's row naming it there, and the library is consistent.
TEST(RawReturnKill, ASidecarCopyCutShortByAKillLeavesNothingUnrecorded) {
    testing_support::TempDir tmp;
    const fs::path lib = tmp / "library";
    fs::create_directories(lib);
    file_fixtures::OtherVolumeDir other(lib);
    if (other.path().empty()) GTEST_SKIP() << "/dev/shm is not a second file system here";
    const fs::path vault = other / "RAW Vault";
    const auto s = far_vault_settings(lib, vault);
    const std::string xmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>";
    meta_fixtures::write_file(vault / "IMG_1.CR2", "raw one");
    meta_fixtures::write_file(vault / "IMG_1.xmp", xmp);
    {
        auto conn = testing_support::fresh_catalog(lib);
        ASSERT_TRUE(conn) << conn.error();
        auto st = conn->prepare(
            "INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name, source_path) VALUES "
            "(?1, 7, '2024-03-07 10:00:00', 2024, 3, ?2, 'IMG_1.CR2', '/card')");
        ASSERT_TRUE(st);
        st->bind(1, std::string(64, 'a')).bind(2, (vault / "IMG_1.CR2").string());
        ASSERT_TRUE(st->run());
    }
    testing_support::record_files_as_they_are(lib, s);
    ASSERT_TRUE(testing_support::library_is_consistent(lib, s));

    const int status = testing_support::run_test_child(
        "RawReturnKillChild.BringsTheVaultHome",
        {"ORR_RAWVAULT_CHILD_LIBRARY=" + lib.string(), "ORR_RAWVAULT_CHILD_VAULT=" + vault.string()});
    ASSERT_TRUE(WIFEXITED(status)) << status;
    ASSERT_EQ(WEXITSTATUS(status), 9) << "the child did not reach the sidecar's copy";

    auto conn = catalog::open_catalog(lib);
    ASSERT_TRUE(conn) << conn.error();
    const auto recovered = move_intent::recover(*conn, file_guard::Roots::of(lib, s));
    EXPECT_EQ(recovered.stuck, 0) << fmt::format("{}", fmt::join(recovered.notes, "\n"));
    EXPECT_EQ(recovered.reversed, 2) << fmt::format("{}", fmt::join(recovered.notes, "\n"));
    EXPECT_EQ(**conn->query_text("SELECT COUNT(*) FROM file_intents"), "0");

    const auto rel = conn->query_text("SELECT rel_path FROM photos");
    ASSERT_TRUE(rel && *rel);
    EXPECT_EQ(**rel, (vault / "IMG_1.CR2").string());
    EXPECT_EQ(meta_fixtures::read_file(vault / "IMG_1.CR2"), "raw one");
    EXPECT_EQ(meta_fixtures::read_file(vault / "IMG_1.xmp"), xmp);
    for (const fs::path& folder : {lib, vault})
        for (const auto& e : fs::recursive_directory_iterator(folder)) {
            EXPECT_FALSE(own_file::is_staging_name(e.path().filename().string())) << e.path();
            if (folder == lib) EXPECT_EQ(e.path().filename().string().find("IMG_1"), std::string::npos) << e.path();
        }
    EXPECT_TRUE(testing_support::library_is_consistent(lib, s));
}

TEST(RawVaultFolders, OnlyEmptyFoldersGoAndALinkCountsAsAFile) {
    testing_support::TempDir dir;
    fs::create_directories(dir / "v/a/b");
    fs::create_directories(dir / "v/c");
    EXPECT_FALSE(rawvault::folder_holds_files(dir / "v"));
    fs::create_symlink(dir / "elsewhere", dir / "v/c/link");
    EXPECT_TRUE(rawvault::folder_holds_files(dir / "v"));
    EXPECT_FALSE(rawvault::remove_empty_folders(dir / "v"));
    EXPECT_FALSE(fs::exists(dir / "v/a"));
    EXPECT_TRUE(fs::is_symlink(dir / "v/c/link"));
    fs::remove(dir / "v/c/link");
    EXPECT_TRUE(rawvault::remove_empty_folders(dir / "v"));
    EXPECT_FALSE(rawvault::folder_holds_files(dir / "missing"));
}

}  // namespace upkeep_rawvault_test
